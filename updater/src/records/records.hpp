#pragma once
// The records that cross the command boundary, and how each is written as JSON.
// All functions here are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// JSON whose objects keep their keys in insertion order: records are written in table order.
using ordered_json = nlohmann::ordered_json;

// A text that may be missing, as JSON: the text or null.
ordered_json optional_text(const std::optional<std::string>& text);

// The one failure record of every command.
struct FlashError {
  std::string code;                 // lower-case words joined by "_"
  std::string message;              // one sentence for the user
  std::optional<std::string> help;  // remedy or the underlying error's own text

  friend bool operator==(const FlashError&, const FlashError&) = default;
};

struct FlashEvent {
  // "info" or "error"; "board" for a line the board printed; "progress" for the bar alone (no log line)
  std::string level;
  std::string message;
  std::optional<std::string> stage;
  std::optional<float> progress;
  // What `progress` measures: "image" (the image the stage names) or "flash" (the whole flash,
  // every image weighted by its size). The page says which next to its bar.
  std::optional<std::string> progressScope;

  friend bool operator==(const FlashEvent&, const FlashEvent&) = default;
};

struct ProductSummary {
  std::string id;
  std::string displayName;

  friend bool operator==(const ProductSummary&, const ProductSummary&) = default;
};

struct SerialDeviceInfo {
  std::string name;
  std::optional<std::string> description;
  std::string portType;  // "usb", "pci", "bluetooth" or "unknown"
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;

  friend bool operator==(const SerialDeviceInfo&, const SerialDeviceInfo&) = default;
};

// A known USB-serial adapter that is plugged in but has no serial port.
struct PortlessAdapter {
  std::string name;                    // "CP210x USB-serial adapter"
  std::uint16_t vid = 0;               // USB vendor id
  std::uint16_t pid = 0;               // USB product id
  std::optional<std::string> product;  // the device's product text
  // What gives it a port: the kernel module on Linux ("cp210x"), the driver to install on Windows
  // ("CP210x VCP driver from Silicon Labs").
  std::string module;
  // Linux: "claimed" (a program holds it), "no_driver" or "unknown". Windows: "driver_missing"
  // (none installed), "driver_failed" (installed but not working) or "no_port".
  std::string cause;

  friend bool operator==(const PortlessAdapter&, const PortlessAdapter&) = default;
};

// An application as a flash names what the board held and what it installs: project and version,
// each null where the image carries no description of itself.
struct AppIdentity {
  std::optional<std::string> project, version;

  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

struct FirmwareBundleInfo {
  std::string productId;
  std::string chip;
  std::string displayName;
  bool eraseFirst = true;  // the whole flash is erased before writing, factory restore or not
  // The application the bundle installs, as its own image describes it; null when none is found.
  std::optional<AppIdentity> app{};

  friend bool operator==(const FirmwareBundleInfo&, const FirmwareBundleInfo&) = default;
};

// The arguments of one flash, as the page or the command line gave them.
struct FlashRequest {
  std::string port;
  std::string productId;
  std::optional<std::string> firmwarePath;
  bool factoryRestore = false;
  // Whether the flash's work folder goes once the flash has succeeded (the command line's
  // choice). A failed flash always keeps it, to see what was unpacked.
  bool removeWorkFolderOnSuccess = false;
  // The engine the command line asked for ("auto", "builtin" or "esptool"); nothing takes the
  // app configuration's choice.
  std::optional<std::string> flasher{};
  // How long to listen for the new firmware's start, in seconds, 0 for not at all (the command
  // line's choice); nothing takes the app configuration's.
  std::optional<std::uint32_t> bootCheckSeconds{};
  // Whether images the board holds already are left as they are (the command line's --no-skip
  // says false); nothing takes the app configuration's.
  std::optional<bool> skipUnchanged{};
};

// What the board printed after the reset into its new firmware, and the verdict.
struct BootRecord {
  // "started", "reset_loop", "no_app", "crashed", "skipped" (no check), or "undecided" (the board
  // printed nothing that tells).
  std::string state = "skipped";
  std::optional<std::string> version;  // what the started firmware said its version is
  std::vector<std::string> lines;      // the first lines it printed (at most 200), safe to show

  friend bool operator==(const BootRecord&, const BootRecord&) = default;
};

struct FlashOutcome {
  bool success = true;
  std::string message;
  BootRecord boot{};
  std::optional<std::string> chip{};  // the chip the flasher detected; nothing from the outside tool
  std::optional<std::string> mac{};
  double durationSeconds = 0;  // the whole run
  bool resetByHand = false;    // the link could not reset the board into its new firmware
  // What the board held and what the bundle installs, as the built-in flasher read them; null
  // for an empty slot, and after the outside tool, which reads nothing.
  std::optional<AppIdentity> installed{};
  std::optional<AppIdentity> installing{};

  // The same result, however long each run took.
  friend bool operator==(const FlashOutcome& a, const FlashOutcome& b) {
    return a.success == b.success && a.message == b.message && a.boot == b.boot && a.chip == b.chip && a.mac == b.mac &&
           a.resetByHand == b.resetByHand && a.installed == b.installed && a.installing == b.installing;
  }
};

// JSON values with exactly the record's keys, in table order, absent optionals as null.
ordered_json to_json(const FlashError& e);
ordered_json to_json(const FlashEvent& e);
ordered_json to_json(const ProductSummary& p);
ordered_json to_json(const SerialDeviceInfo& d);
ordered_json to_json(const PortlessAdapter& a);
ordered_json to_json(const FirmwareBundleInfo& b);
ordered_json to_json(const BootRecord& b);
ordered_json to_json(const AppIdentity& a);
ordered_json to_json(const FlashOutcome& o);

template <typename T>
ordered_json to_json(const std::vector<T>& items) {
  ordered_json array = ordered_json::array();
  for (const auto& item : items) array.push_back(to_json(item));
  return array;
}

// Compact JSON text. Text that is not valid UTF-8 is written with U+FFFD in its place
// instead of failing, so a stray byte from a device or a file name never loses a record.
std::string dump_json(const ordered_json& value);

template <typename T>
std::string to_json_text(const T& record) {
  return dump_json(to_json(record));
}

// The same text as dump_json(to_json(event)), written directly: a flash sends one event per
// tool line, so this is on the hot path.
std::string to_json_text(const FlashEvent& event);

}  // namespace velmora
