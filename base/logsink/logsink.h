// Where log messages go: severities, the record of one message, the sink interfaces, the
// process-wide sink lists and the text line format.
//
// A text line is "Lmmdd hh:mm:ss.uuuuuu thread file:line] message\n": the severity's letter, the
// local date and time with microseconds, the thread number right-aligned in seven columns, the
// source file's last path element and line. Printf hands each message to every registered sink
// that wants it: text sinks get the finished line, format sinks the format and arguments.
//
// Thread safety: sinks are appended during start-up, on one thread, before anything is logged;
// afterwards the lists are only read, without a lock, and Printf may run on any number of threads
// at once. Each sink serialises its own output and answers Enabled without taking locks.
#ifndef TAVREL_BASE_LOGSINK_LOGSINK_H_
#define TAVREL_BASE_LOGSINK_LOGSINK_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/stackdump/stackdump.h"
#include "platform/error.h"
#include "platform/text/format.h"

namespace tavrel::platform {
class Context;
}

namespace tavrel::base::logsink {

// How severe a message is; higher is more severe.
struct Severity {
  int8_t value = 0;

  // "INFO", "WARNING", "ERROR" or "FATAL"; another value as "logsink.Severity(7)".
  std::string String() const;
  friend constexpr auto operator<=>(Severity, Severity) = default;
};

inline constexpr Severity kInfo{0}, kWarning{1}, kError{2}, kFatal{3};

struct ParsedSeverity {
  Severity severity;
  platform::Error err;
};

// The severity whose name equals text in upper case; otherwise -1 and the error
// `logsink: invalid severity "text"` (the text quoted as %q does).
[[nodiscard]] ParsedSeverity ParseSeverity(std::string_view text);

// A point in time with the offset from UTC of the clock that read it.
struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  std::chrono::seconds utcOffset{0};

  // instant in the machine's local time zone.
  static ZonedTime Local(std::chrono::system_clock::time_point instant);
};

// The record of one message. Sinks read it during their call and never keep it.
struct Meta {
  const platform::Context* Context = nullptr;  // the caller's; passed through, never read here
  ZonedTime Time;                              // when the logging call was made
  std::string File = "???";                    // the call site's source path
  int Line = 1;                                // the call site's line
  // Frames between the function that holds the record and the call site; each layer that
  // passes the record on first adds one.
  int Depth = 0;
  logsink::Severity Severity;
  bool Verbose = false;  // produced behind a verbosity check
  int64_t Thread = 0;    // the calling thread's number (platform::os::ThreadNumber)
  // A captured stack, attached only for format sinks that ask for one.
  const stackdump::Stack* Stack = nullptr;
};

// What a sink reports for one message: the bytes it wrote and its failure, if any.
struct Emitted {
  int64_t n = 0;
  platform::Error err;
};

// A sink that takes finished lines.
class Text {
 public:
  virtual ~Text() = default;
  // Whether the sink takes this message; asked once per message before any formatting.
  virtual bool Enabled(const Meta& meta) = 0;
  // Writes one line (header, message and a final newline), valid only during the call.
  virtual Emitted Emit(const Meta& meta, std::string_view line) = 0;
};

// What a format sink may also implement to have Meta.Stack filled.
class StackWanter {
 public:
  virtual ~StackWanter() = default;
  virtual bool WantStack(const Meta& meta) = 0;
};

// A sink that takes messages unformatted.
class FormatSink {
 public:
  virtual ~FormatSink() = default;
  virtual Emitted EmitFormat(const Meta& meta, std::string_view format,
                             std::span<const platform::FormatArg> args) = 0;
};

// Append a sink to its list. REQUIRES: start-up, before any message; the sink lives as long as
// the process.
void AppendTextSink(Text& sink);
void AppendFormatSink(FormatSink& sink);

// The lists, in the order of appending.
std::span<Text* const> TextSinks();
std::span<FormatSink* const> FormatSinks();

namespace internal {

// The return addresses of the first argument that is a Stack or an ArgStack; null when none is.
template <class... Args>
const std::vector<uintptr_t>* firstStack(const Args&... args) {
  const std::vector<uintptr_t>* found = nullptr;
  [[maybe_unused]] auto look = [&found](const auto& arg) {  // unused for no arguments
    using T = std::remove_cvref_t<decltype(arg)>;
    if constexpr (std::is_same_v<T, stackdump::Stack> || std::is_same_v<T, stackdump::ArgStack>) {
      if (found == nullptr) found = &arg.PC;
    }
  };
  (look(args), ...);
  return found;
}

// Printf over the given lists, with the arguments' first stack already found; meta.Depth counts
// from the caller of printf.
Emitted printf(Meta meta, std::span<Text* const> textSinks,
               std::span<FormatSink* const> formatSinks, std::string_view format,
               std::span<const platform::FormatArg> args, const std::vector<uintptr_t>* firstStack);

}  // namespace internal

// Writes the message to every text sink that is enabled for it, as one line, and hands it to
// every format sink; a format sink that wants a stack gets the first Stack or ArgStack argument's,
// or the stack from the call site (meta.Depth frames above the caller) outwards. Returns the
// largest count and the first error of any sink. Kept out of line: it is one frame of the depth.
template <class... Args>
[[gnu::noinline]] Emitted Printf(Meta meta, std::string_view format, const Args&... args) {
  ++meta.Depth;  // this frame
  const platform::FormatArg list[] = {platform::FormatArg(args)..., platform::FormatArg(0)};
  return internal::printf(std::move(meta), TextSinks(), FormatSinks(), format,
                          std::span<const platform::FormatArg>(list, sizeof...(Args)),
                          internal::firstStack(args...));
}

}  // namespace tavrel::base::logsink

#endif  // TAVREL_BASE_LOGSINK_LOGSINK_H_
