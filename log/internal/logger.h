// The parts of the log facade that its tests reach directly: the vmodule table and its parser,
// the caller lookup, the line layout, and the output descriptor.
//
// All functions are safe to call from any thread; the parsers and formatters are pure.
#ifndef TAVREL_LOG_INTERNAL_LOGGER_H_
#define TAVREL_LOG_INTERNAL_LOGGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavrel::log::internal {

// Verbosity levels by directory-name key.
using VmoduleMap = std::map<std::string, int64_t, std::less<>>;

// Splits text at "," into pieces and each piece at "="; a piece of exactly two parts gives the
// key (the first part, white space trimmed) and the level (the second part, untrimmed, as a
// 64-bit decimal integer; 0 when unreadable or out of range). A later piece with the same key
// replaces an earlier one.
VmoduleMap calculateVmoduleMap(std::string_view text);

// A key ending in "*" matches every name beginning with the rest of the key; any other key only
// the identical name.
bool vmoduleKeyMatches(std::string_view key, std::string_view name);

// Whether some entry of table whose key matches directory allows verbose lines of level.
bool vmoduleAllows(const VmoduleMap& table, std::string_view directory, int level);

// Whether some entry of table allows level, in whichever directory.
bool vmoduleAllowsSomewhere(const VmoduleMap& table, int level);

// The name of the directory that holds the file at path: the component before the last "/";
// empty when there is none.
std::string_view directoryName(std::string_view path);

// Where a line goes and whether it is written.
struct FileLine {
  std::string file;  // the base name of the source file; "???" when unknown
  int line = 0;
  bool write = false;
};

// The position of the caller depth call levels up from here (1 is the caller of fileLineHelper),
// and whether a line of level from there is written: always when level is 0 or less, else when
// the installed vmodule table allows it for the directory holding the source file.
FileLine fileLineHelper(int level, int depth);

// One whole line, newline included: a line feed in message is written as the two characters \n,
// so that every message is one line (errors from the page carry several).
std::string formatLine(char severityLetter, std::string_view time, int pid, std::string_view file,
                       int line, std::string_view message);

// Sends later lines to fd instead of standard error (2). For tests.
void SetOutputForTest(int fd);

}  // namespace tavrel::log::internal

#endif  // TAVREL_LOG_INTERNAL_LOGGER_H_
