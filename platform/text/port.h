// Reading a TCP port number from text. Pure function, safe to call from any thread.
#ifndef TAVREL_PLATFORM_TEXT_PORT_H_
#define TAVREL_PLATFORM_TEXT_PORT_H_

#include <string_view>

namespace tavrel::platform {

// Whether text is a TCP port: decimal digits only (no sign, no space), of value 1 to 65535. Name
// resolution reads larger numbers modulo 65536, and an address built from anything else may
// name another host ("80@evil.example").
bool IsPort(std::string_view text);

}  // namespace tavrel::platform

#endif  // TAVREL_PLATFORM_TEXT_PORT_H_
