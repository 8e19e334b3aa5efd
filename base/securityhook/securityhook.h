// Security checks at the platform's hook points before outgoing connections, file operations
// and process starts.
//
// Start occupies both hook points with CheckNetConnection and CheckFileOperation. Each check hands
// its question to the hook of its kind held in this package's slot and answers with that hook's
// answer, or allows the operation when the slot is empty; nothing in this program fills the
// slots. Start runs during single-threaded start-up; the checks are safe to call from any thread
// and cost one atomic load with an empty slot.
#ifndef TAVREL_BASE_SECURITYHOOK_SECURITYHOOK_H_
#define TAVREL_BASE_SECURITYHOOK_SECURITYHOOK_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavrel::base::securityhook {

// Answers whether a connection of the network kind ("tcp", "unixgram", ...) to address may be
// made; an error refuses it.
using DialHook = platform::Error (*)(std::string_view network, std::string_view address);
// Answers whether a file operation or process start may go ahead: access code (1 read, 2 write,
// 3 read and write, 4 remove, 8 execute), path, operation code (1 start, 2 open, 4 remove, 5
// link) and arguments (a link's old path, a process's arguments). An error refuses it.
using FileCheckHook = platform::Error (*)(int access, std::string_view path, int64_t operation,
                                          std::span<const std::string> args);

namespace internal {
// The slots, read with acquire to pair with the release of the setters, so that a check sees a
// hook fully set up. Defined here so that a check with an empty slot inlines to one load.
extern std::atomic<DialHook> dial_slot;
extern std::atomic<FileCheckHook> file_slot;
}  // namespace internal

// The dial slot's answer, or no error when the slot is empty.
inline platform::Error CheckNetConnection(std::string_view network, std::string_view address) {
  DialHook hook = internal::dial_slot.load(std::memory_order_acquire);
  if (hook == nullptr) [[likely]]
    return platform::Error();
  return hook(network, address);
}

// The file slot's answer, or no error when the slot is empty.
inline platform::Error CheckFileOperation(int access, std::string_view path, int64_t operation,
                                          std::span<const std::string> args) {
  FileCheckHook hook = internal::file_slot.load(std::memory_order_acquire);
  if (hook == nullptr) [[likely]]
    return platform::Error();
  return hook(access, path, operation, args);
}

// The package's start-up: installs the two checks at the platform's hook points. Ends the
// process with the unrecoverable failure "SetDialHook called more than once" (or "SetFileHook
// ...") when a hook point is already taken. Later calls do nothing.
void Start();

}  // namespace tavrel::base::securityhook

#endif  // TAVREL_BASE_SECURITYHOOK_SECURITYHOOK_H_
