#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os_error.hpp"
#include "serial/device_notices.hpp"

namespace velmora {
namespace {

class UdevNotices final : public DeviceNotices {
 public:
  UdevNotices(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
  ~UdevNotices() override {
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }
  UdevNotices(const UdevNotices&) = delete;
  UdevNotices& operator=(const UdevNotices&) = delete;

  int descriptor() const override { return udev_monitor_get_fd(monitor_); }

  bool take() override {
    bool changed = false;
    // The monitor's socket does not block: nullptr once nothing is left.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      const char* action = udev_device_get_action(device);
      // "change", "bind" and the like leave the set of ports as it was.
      if (action != nullptr && (std::string_view(action) == "add" || std::string_view(action) == "remove"))
        changed = true;
      udev_device_unref(device);
    }
    return changed;
  }

 private:
  udev* context_;
  udev_monitor* monitor_;
};

}  // namespace

std::expected<std::unique_ptr<DeviceNotices>, std::string> open_device_notices() {
  errno = 0;
  udev* context = udev_new();
  if (context == nullptr) return std::unexpected(os_error_text(errno != 0 ? errno : ENOMEM));
  // Without the daemon nothing is ever sent on udev's own channel.
  const bool daemon = access("/run/udev/control", F_OK) == 0;
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, daemon ? "udev" : "kernel");
  if (monitor == nullptr) {
    const int error = errno != 0 ? errno : ENOMEM;
    udev_unref(context);
    return std::unexpected(os_error_text(error));
  }
  auto notices = std::make_unique<UdevNotices>(context, monitor);
  // Ports, and USB devices so that an adapter that got no port is noticed too.
  int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr);
  if (rc >= 0) rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
  if (rc >= 0) rc = udev_monitor_enable_receiving(monitor);
  if (rc < 0) return std::unexpected(os_error_text(-rc));
  return notices;
}

}  // namespace velmora
