// Sleep held off during a flash, against a real bus: a private dbus-daemon stands in for the
// system bus (through DBUS_SYSTEM_BUS_ADDRESS), and a stand-in for logind on it records the
// Inhibit call and hands out a pipe's end as the lock, so the test sees when the lock is let go.
#include "platform/sleep_guard.hpp"

#include <dbus/dbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.hpp"

namespace velmora::testing {
namespace {

// dbus-daemon with the session bus's rules (anyone of this user may own any name), ended with
// the test.
class PrivateBus {
 public:
  PrivateBus() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      const std::string print = "--print-address=" + std::to_string(pipe_fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", print.c_str(), nullptr);
      _exit(127);
    }
    ::close(pipe_fds[1]);
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(pipe_fds[0]);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct InhibitCall {
  std::string what, who, why, mode;
  bool operator==(const InhibitCall&) const = default;
};

// Owns org.freedesktop.login1 on the bus and answers Inhibit with one end of a pipe, keeping the
// other: when every copy of the handed-out end is closed, the kept end reads end-of-file.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address.c_str(), &error);
    if (bus_ == nullptr || !dbus_bus_register(bus_, &error) ||
        dbus_bus_request_name(bus_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      ADD_FAILURE() << "the stand-in for logind is not on the bus: " << (error.message ? error.message : "");
      dbus_error_free(&error);
      return;
    }
    serving_ = std::thread([this] { serve(); });
  }
  ~FakeLogind() {
    ending_ = true;
    if (serving_.joinable()) serving_.join();
    for (int fd : kept_) ::close(fd);
    if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  std::vector<InhibitCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether the lock handed out `index`-th is still held, waiting up to `limit` for it to go.
  bool released(std::size_t index, std::chrono::milliseconds limit) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (index >= kept_.size()) return false;
      fd = kept_[index];
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
  }

 private:
  void serve() {
    while (!ending_ && dbus_connection_read_write(bus_, 50)) {
      while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
        if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit")) answer(message);
        dbus_message_unref(message);
      }
    }
  }
  void answer(DBusMessage* call) {
    const char *what = "", *who = "", *why = "", *mode = "";
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                          DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({what, who, why, mode});
      kept_.push_back(ends[0]);
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);  // sends a copy
    ::close(ends[1]);
    dbus_connection_send(bus_, reply, nullptr);
    dbus_connection_flush(bus_);
    dbus_message_unref(reply);
  }

  DBusConnection* bus_ = nullptr;
  std::atomic<bool> ending_{false};
  std::thread serving_;
  std::mutex mutex_;
  std::vector<InhibitCall> calls_;
  std::vector<int> kept_;
};

constexpr std::chrono::milliseconds kNow{0};
constexpr std::chrono::seconds kPatience{20};

TEST(SleepGuard, HoldsLogindsLockUntilItEnds) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeLogind logind(bus.address());
  const ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  {
    SleepGuard guard;
    EXPECT_EQ(guard.reason(), std::nullopt);
    EXPECT_EQ(logind.calls(),
              (std::vector<InhibitCall>{{"sleep:idle", "Velmora Updater", "Flashing a board", "block"}}));
    EXPECT_FALSE(logind.released(0, kNow)) << "the lock is held while the guard lives";
  }
  EXPECT_TRUE(logind.released(0, kPatience)) << "the lock is let go with the guard";
  // A second flash asks again.
  {
    SleepGuard again;
    EXPECT_EQ(again.reason(), std::nullopt);
    EXPECT_EQ(logind.calls().size(), 2u);
    EXPECT_FALSE(logind.released(1, kNow));
  }
  EXPECT_TRUE(logind.released(1, kPatience));
}

TEST(SleepGuard, WithoutABusOrLogindTheFlashGoesOnAndSaysWhy) {
  {
    const ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus");
    SleepGuard guard;
    ASSERT_TRUE(guard.reason().has_value());
    EXPECT_TRUE(guard.reason()->starts_with("no system bus: ")) << *guard.reason();
  }
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  SleepGuard guard;  // a bus, but no logind on it
  ASSERT_TRUE(guard.reason().has_value());
  EXPECT_TRUE(guard.reason()->starts_with("logind refused: ")) << *guard.reason();
}

}  // namespace
}  // namespace velmora::testing
