// Hand-offs through gRPC, told to ThreadSanitizer.
//
// gRPC is not built with the sanitizer: what this client prepares on one
// thread and gRPC runs on another (a callback and what it captures, a
// reactor, a timer) reaches that thread through synchronisation that the
// sanitizer does not see. HandOff() right before giving gRPC the work and
// TakeOver() first thing in the callback tell it; in other builds they are
// nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quillon::zeebe::internal {

#if defined(__SANITIZE_THREAD__)
inline char g_hand_off;
inline void HandOff() { __tsan_release(&g_hand_off); }
inline void TakeOver() { __tsan_acquire(&g_hand_off); }
#else
inline void HandOff() {}
inline void TakeOver() {}
#endif

}  // namespace quillon::zeebe::internal
