// Test-only access to the hook slots of securityhook; the program never fills them.
//
// Set the slots while no check runs (a check that runs meanwhile sees the old or the new hook).
#ifndef TAVREL_BASE_SECURITYHOOK_INTERNAL_TESTING_H_
#define TAVREL_BASE_SECURITYHOOK_INTERNAL_TESTING_H_

#include "base/securityhook/securityhook.h"

namespace tavrel::base::securityhook::internal {

// Puts hook into the slot of its kind (nullptr empties it). Always returns true, so that it can
// serve as a test recorder's installer.
bool SetDialHookForTest(DialHook hook);
bool SetFileCheckHookForTest(FileCheckHook hook);

}  // namespace tavrel::base::securityhook::internal

#endif  // TAVREL_BASE_SECURITYHOOK_INTERNAL_TESTING_H_
