// The WebCodecs engine's page script, compiled into the program from webcodecs_script.js by the
// build. Immutable; safe to use from any thread.
#ifndef TAVREL_ENCODER_WEBCODECS_WEBCODECS_SCRIPT_TEXT_H_
#define TAVREL_ENCODER_WEBCODECS_WEBCODECS_SCRIPT_TEXT_H_

#include <string_view>

namespace tavrel::encoder::webcodecs {

std::string_view webcodecsScriptText();

}  // namespace tavrel::encoder::webcodecs

#endif  // TAVREL_ENCODER_WEBCODECS_WEBCODECS_SCRIPT_TEXT_H_
