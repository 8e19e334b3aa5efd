// What the program tells a person when the browser or the recording cannot be set up: one line
// that says what failed, in words, and what to do about it. The causes it quotes speak of "the
// browser", not of the names of the program's layers that reach it; the line at encoder=1
// verbosity keeps the causes as they are.
//
// Pure functions; safe to call from any thread.
#ifndef TAVREL_ENCODER_SET_UP_FAILURE_H_
#define TAVREL_ENCODER_SET_UP_FAILURE_H_

#include <string>

#include "encoder/browser/launcher.h"
#include "platform/error.h"

namespace tavrel::encoder {

// How the person names the browser, as the messages quote it: a variable, or an option and the
// variable it stands for.
struct SettingNames {
  std::string browserPath = "KESTOR_PATH";
  std::string browserAddress = "OVK_BROWSER_WS_URL";
};

struct SetUpFailure {
  enum class Stage {
    kLaunch,  // starting a private browser
    kAttach,  // reaching the browser at an address
    kEngine,  // setting the recording up in the browser
  };
  Stage stage = Stage::kEngine;
  platform::Error err;
  browser::LaunchFailure launch{};  // kLaunch
  bool browserNamed = false;        // kLaunch: the person named the executable
  std::string address{};            // kAttach
};

// The line for a person, without a newline.
std::string DescribeSetUpFailure(const SetUpFailure& failure, const SettingNames& names);

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_SET_UP_FAILURE_H_
