#include "platform/os/hooks.h"

#include <atomic>

namespace tavrel::platform::os {

namespace {
std::atomic<DialHook> dial_hook{nullptr};
std::atomic<FileHook> file_hook{nullptr};

template <class Hook>
bool SetOnce(std::atomic<Hook>& slot, Hook hook) {
  Hook expected = nullptr;
  return slot.compare_exchange_strong(expected, hook);
}
}  // namespace

bool SetDialHook(DialHook hook) { return SetOnce(dial_hook, hook); }
bool SetFileHook(FileHook hook) { return SetOnce(file_hook, hook); }

Error CheckDial(std::string_view network, std::string_view address) {
  DialHook hook = dial_hook.load(std::memory_order_acquire);
  return hook ? hook(network, address) : Error();
}

Error CheckFile(int access, std::string_view path, int64_t operation,
                std::span<const std::string> args) {
  FileHook hook = file_hook.load(std::memory_order_acquire);
  return hook ? hook(access, path, operation, args) : Error();
}

}  // namespace tavrel::platform::os
