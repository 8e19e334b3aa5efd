/*
 * Holds the process-wide hook slots and installs a hook by atomic exchange from null.
 */
#include "platform/os/hooks.h"

#include <atomic>

namespace tavrel::platform::os {

namespace internal {
std::atomic<DialHook> dial_hook{nullptr};
std::atomic<FileHook> file_hook{nullptr};
}  // namespace internal

namespace {

template <class Hook>
bool SetOnce(std::atomic<Hook>& slot, Hook hook) {
  // A failed exchange overwrites this local with the installed hook; the slot keeps its value.
  Hook expected = nullptr;
  return slot.compare_exchange_strong(expected, hook);
}
}  // namespace

bool SetDialHook(DialHook hook) { return SetOnce(internal::dial_hook, hook); }
bool SetFileHook(FileHook hook) { return SetOnce(internal::file_hook, hook); }

}  // namespace tavrel::platform::os
