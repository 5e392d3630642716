#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/sleep_guard.hpp"

namespace velmora {
namespace {

constexpr int call_timeout_ms = 2000;

// The system bus's error in one line, and the error freed.
std::string take_error(DBusError& error) {
  std::string text = error.message != nullptr ? error.message : "unknown D-Bus error";
  dbus_error_free(&error);
  return text;
}

// A private connection, closed again by us: a shared one would outlive the guard.
struct Connection {
  DBusConnection* bus = nullptr;
  ~Connection() {
    if (bus == nullptr) return;
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
  }
};

}  // namespace

SleepGuard::SleepGuard() {
  DBusError error;
  dbus_error_init(&error);
  // The address is read at each flash: libdbus's own lookup of the system bus keeps the first
  // address it read for the life of the process.
  const char* named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char* address = named != nullptr && *named != '\0' ? named : "unix:path=/var/run/dbus/system_bus_socket";
  Connection connection;
  connection.bus = dbus_connection_open_private(address, &error);
  if (connection.bus == nullptr || !dbus_bus_register(connection.bus, &error)) {
    reason_ = "no system bus: " + take_error(error);
    return;
  }
  dbus_connection_set_exit_on_disconnect(connection.bus, false);
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "Inhibit");
  if (call == nullptr) {
    reason_ = "out of memory";
    return;
  }
  const char* what = "sleep:idle";
  const char* who = "Velmora Updater";
  const char* why = "Flashing a board";
  const char* mode = "block";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                           DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection.bus, call, call_timeout_ms, &error);
  dbus_message_unref(call);
  if (reply == nullptr) {
    reason_ = "logind refused: " + take_error(error);
    return;
  }
  int fd = -1;
  // The descriptor is the caller's own copy: the lock holds until it is closed.
  if (!dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
    reason_ = "logind answered without a lock: " + take_error(error);
  } else {
    held_ = fd;
  }
  dbus_message_unref(reply);
}

SleepGuard::~SleepGuard() {
  if (held_ >= 0) ::close(held_);
}

}  // namespace velmora
