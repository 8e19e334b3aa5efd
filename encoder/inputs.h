// The images that the program reads in its arguments form: the INPUT files one after another,
// each a PNG file or a stream of them; a directory stands for the .png files in it in natural
// order, and "-" for standard input.
//
// NaturalLess and ResolveInputs are safe to call from any thread. An InputStream is used by one
// thread at a time; when it joins several inputs, a thread of its own copies them into a pipe.
#ifndef TAVREL_ENCODER_INPUTS_H_
#define TAVREL_ENCODER_INPUTS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tavrel::encoder {

// Natural order of names: runs of digits compare as numbers ("f2.png" before "f10.png"), the rest
// byte by byte; of two names that differ only in leading zeros, the one with fewer comes first.
bool NaturalLess(std::string_view a, std::string_view b);

// The inputs that names stand for, in order: "-" stays, a directory gives its entries whose
// names end in ".png" (in any case) in natural order, anything else is itself. Fails, naming it,
// on an input that does not exist or cannot be read, and on a directory without a .png file.
[[nodiscard]] platform::Result<std::vector<std::string>> ResolveInputs(
    const std::vector<std::string>& names);

// One descriptor that yields the inputs one after another.
class InputStream {
 public:
  // The stream of inputs (as ResolveInputs gives them; none: standard input), where "-" reads
  // stdinFd: stdinFd itself for standard input alone, the file opened for a single file, else a
  // pipe filled from each in turn. Fails when a single file cannot be opened.
  [[nodiscard]] static platform::Result<InputStream> Open(const std::vector<std::string>& inputs,
                                                          int stdinFd);

  InputStream(InputStream&&) noexcept;
  InputStream& operator=(InputStream&&) = delete;
  // Stops the copying and closes what the stream opened.
  ~InputStream();

  int fd() const;

  // Why an input could not be read to its end ("read <name>: ..."); empty otherwise. Final once
  // fd has reached its end.
  platform::Error Err() const;

 private:
  struct State;
  explicit InputStream(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace tavrel::encoder

#endif  // TAVREL_ENCODER_INPUTS_H_
