/*
 * Keeps Windows awake for a guard's lifetime; the request is per thread, so destroy it where it
 * was made.
 */
#include <windows.h>

#include "platform/sleep_guard.hpp"

namespace velmora {

SleepGuard::SleepGuard() {
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0)
    reason_ = "the system refused to keep awake";
  else
    held_ = 1;
}

SleepGuard::~SleepGuard() {
  if (held_ == 1) SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace velmora
