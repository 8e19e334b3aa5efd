// The recorder script's template text, compiled into the program from recorder_script.js by the
// build. Immutable; safe to use from any thread.
#ifndef TAVREL_ENCODER_RECORDER_RECORDER_SCRIPT_TEXT_H_
#define TAVREL_ENCODER_RECORDER_RECORDER_SCRIPT_TEXT_H_

#include <string_view>

namespace tavrel::encoder::recorder {

std::string_view recorderScriptText();

}  // namespace tavrel::encoder::recorder

#endif  // TAVREL_ENCODER_RECORDER_RECORDER_SCRIPT_TEXT_H_
