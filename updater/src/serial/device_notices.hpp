#pragma once
// The system's notices of serial ports and USB devices coming and going, read without blocking
// from a descriptor that an event loop watches. Linux only: the kernel's device events through
// libudev. The host's port watch puts this on its main loop.

#include <expected>
#include <memory>
#include <string>

namespace velmora {

class DeviceNotices {
 public:
  virtual ~DeviceNotices() = default;
  // Becomes readable while notices wait.
  virtual int descriptor() const = 0;
  // Reads every waiting notice; true when one told of a port or a USB device added or removed.
  // Never blocks.
  virtual bool take() = 0;
};

// Notices from udev once its daemon has handled them (device nodes then exist with their
// permissions); straight from the kernel on a system without the daemon. Fails with the
// system's description.
std::expected<std::unique_ptr<DeviceNotices>, std::string> open_device_notices();

}  // namespace velmora
