// Hook points consulted before outgoing connections, file operations and process starts.
//
// Each hook can be set once per process, during single-threaded start-up; the checks are safe to
// call from any thread and cost one atomic load when no hook is set.
#ifndef TAVREL_PLATFORM_OS_HOOKS_H_
#define TAVREL_PLATFORM_OS_HOOKS_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::platform::os {

// Answers whether a connection of the network kind ("tcp") to address may be made.
using DialHook = Error (*)(std::string_view network, std::string_view address);
// Answers whether a file operation or process start may go ahead.
using FileHook = Error (*)(int access, std::string_view path, int64_t operation,
                           std::span<const std::string> args);

// Access and operation codes passed to the file hook.
inline constexpr int kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3, kAccessRemove = 4,
                     kAccessExec = 8;
inline constexpr int64_t kOpStart = 1, kOpOpen = 2, kOpRemove = 4, kOpLink = 5;

// Installs the hook. Returns false, changing nothing, when one is already installed.
[[nodiscard]] bool SetDialHook(DialHook hook);
[[nodiscard]] bool SetFileHook(FileHook hook);

namespace internal {
// The hook points; acquire loads pair with the installing exchange.
extern std::atomic<DialHook> dial_hook;
extern std::atomic<FileHook> file_hook;
}  // namespace internal

// The installed hook's answer, or no error when none is installed.
inline Error CheckDial(std::string_view network, std::string_view address) {
  DialHook hook = internal::dial_hook.load(std::memory_order_acquire);
  if (hook == nullptr) [[likely]]
    return Error();
  return hook(network, address);
}
inline Error CheckFile(int access, std::string_view path, int64_t operation,
                       std::span<const std::string> args = {}) {
  FileHook hook = internal::file_hook.load(std::memory_order_acquire);
  if (hook == nullptr) [[likely]]
    return Error();
  return hook(access, path, operation, args);
}

}  // namespace tavrel::platform::os

#endif  // TAVREL_PLATFORM_OS_HOOKS_H_
