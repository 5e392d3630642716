#pragma once
// Holds the computer awake while a flash runs: a machine that sleeps halfway through a write
// leaves the board without a whole firmware. On Linux through logind's inhibitor lock over the
// system bus (DBUS_SYSTEM_BUS_ADDRESS names another bus); on Windows through the flashing thread's
// execution state, so the guard must be made and dropped on the same thread there. Where
// neither is to be had (a container without a system bus, a session without logind) the flash
// goes on all the same.

#include <optional>
#include <string>

namespace velmora {

class SleepGuard {
 public:
  // Asks for the lock at once; reason() says why it is not held.
  SleepGuard();
  // Releases the lock however the flash ended.
  ~SleepGuard();
  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;

  // Nothing while sleep is held off; else the system's words for why it is not.
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  std::optional<std::string> reason_;
  int held_ = -1;  // Linux: the inhibitor's file descriptor; Windows: 1 while set
};

}  // namespace velmora
