// The port check before a flash, on real pseudo-terminals: a node of another group seen by an
// unprivileged user, a node another process holds open, a gone device. And the search for
// USB-serial adapters without a port, over fake sysfs trees.
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "serial/port_check.hpp"
#include "support/environment.hpp"
#include "support/fake_tool.hpp"
#include "support/files.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace velmora::testing {
namespace {

struct NullSink final : EventSink {
  void emit(const FlashEvent& event) override { events.push_back(event); }
  std::vector<FlashEvent> events;
};

// A pseudo-terminal pair; its follower side stands in for a serial port's device node.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (openpty(&leader_, &follower_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
  }
  ~Pty() {
    ::close(leader_);
    ::close(follower_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& path() const { return path_; }

 private:
  int leader_ = -1;
  int follower_ = -1;
  std::string path_;
};

// The outside tool asked for, so that a run past the check ends at the (missing) tool.
FlashRequest request_for(const std::string& port) {
  FlashRequest request{port, "velmora-s3-devkit", "/none.zip", false};
  request.flasher = "esptool";
  return request;
}

// The whole flash run in a forked child that has given up root for nobody, the way a user
// without the port's group runs the app. Gives the run's failure (nothing when it succeeded)
// and how many events it sent.
std::pair<std::optional<FlashError>, std::size_t> run_as_nobody(const std::string& port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    NullSink sink;
    const auto result = run_flash(roots_at("/nonexistent"), sink, request_for(port));
    const std::string text =
        nlohmann::json{{"error", result ? nullptr : to_json(result.error())}, {"events", sink.events.size()}}.dump();
    _exit(::write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return {std::nullopt, 0};
  const auto& e = json["error"];
  std::optional<FlashError> error;
  if (e.is_object())
    error =
        FlashError{e["code"], e["message"], e["help"].is_null() ? std::nullopt : std::optional<std::string>(e["help"])};
  return {error, json["events"].get<std::size_t>()};
}

class PortCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the node to another group and to drop privileges";
  }
  // No listed ports: the check looks at the machine itself.
  ScopedEnv seam_{"VELMORA_TEST_SERIAL_PORTS", std::nullopt};
};

TEST_F(PortCheck, ANodeThisUserMayNotUseNamesTheGroupToJoin) {
  const group* dialout = ::getgrnam("dialout");
  ASSERT_NE(dialout, nullptr) << "Debian has a dialout group";
  struct Row {
    gid_t group;
    mode_t mode;
    std::string help;  // with {port} for the node's path
  };
  const std::vector<Row> rows = {
      {dialout->gr_gid, 0660,
       "Add your user to the dialout group (sudo usermod -aG dialout $USER), then log out and back in."},
      // A group that may only read is no remedy, nor is root's group.
      {dialout->gr_gid, 0640, "Your user may not read and write {port}. Ask the administrator for access to it."},
      {0, 0660, "Your user may not read and write {port}. Ask the administrator for access to it."},
  };
  for (const auto& row : rows) {
    Pty pty;
    ASSERT_EQ(::chown(pty.path().c_str(), 0, row.group), 0);
    ASSERT_EQ(::chmod(pty.path().c_str(), row.mode), 0);
    std::string help = row.help;
    if (const auto at = help.find("{port}"); at != std::string::npos) help.replace(at, 6, pty.path());
    // Refused before anything is announced or unpacked.
    EXPECT_EQ(run_as_nobody(pty.path()),
              std::make_pair(std::optional<FlashError>(FlashError{
                                 "permission_denied", "Permission denied when accessing the serial device.", help}),
                             std::size_t{0}))
        << row.help;
    // Root may use it: the check passes and the run goes on to the (missing) tool.
    EXPECT_EQ(find_port_problem(pty.path()), std::nullopt);
  }
  // Once the node lets everyone in, the unprivileged run gets past the check too.
  Pty open_to_all;
  ASSERT_EQ(::chmod(open_to_all.path().c_str(), 0666), 0);
  const auto [error, events] = run_as_nobody(open_to_all.path());
  EXPECT_EQ(error.value_or(FlashError{}).code, "tool_missing");
  EXPECT_EQ(events, 1u);  // "Starting flash sequence."
}

// A child holds the port open, under its own name or through a link to it (as /dev/serial/by-id
// names are); once it has ended the port is free.
TEST_F(PortCheck, APortHeldOpenNamesTheProgramAndItsProcessId) {
  TempDir tmp;
  Pty pty;
  fs::create_symlink(pty.path(), tmp / "by-id-link");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, pty.path().c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t holder = 0;
  char sleep_name[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&holder, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const FlashError busy{"port_busy", "The serial port is in use by another program.",
                        "Close sleep (pid " + std::to_string(holder) + ") and try again."};
  NullSink sink;
  for (const auto& port : std::vector<std::string>{pty.path(), (tmp / "by-id-link").string()}) {
    EXPECT_EQ(run_flash(roots_at(tmp.path()), sink, request_for(port)), std::unexpected(busy)) << port;
  }
  EXPECT_TRUE(sink.events.empty());

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(find_port_problem(pty.path()), std::nullopt);
}

// A port that has gone away says so (not "No serial device selected.", which is for no port).
TEST_F(PortCheck, AGoneDeviceIsMissingAndOtherNamesAreLeftToTheTool) {
  TempDir tmp;
  write_file(tmp / "ports.json",
             R"([{"name":"/dev/ttyVELMORA9","description":null,"portType":"usb","vid":12346,"pid":4097}])");
  const auto gone = [](const std::string& port) {
    return FlashError{"port_disconnected", "The serial device is not connected.",
                      "Nothing is connected at " + port + ". Reconnect the board, select its port and try again."};
  };
  EXPECT_EQ(check_port_for_flash("/dev/ttyVELMORA9"), gone("/dev/ttyVELMORA9"));
  EXPECT_EQ(check_port_for_flash("/dev/ttyVELMORA9/x"), gone("/dev/ttyVELMORA9/x"));
  NullSink sink;
  EXPECT_EQ(run_flash(roots_at(tmp.path()), sink, request_for("/dev/ttyVELMORA9")),
            std::unexpected(gone("/dev/ttyVELMORA9")));
  EXPECT_TRUE(sink.events.empty());
  // Addresses, names with blanks around them and files other than devices reach the tool.
  write_file(tmp / "plain-file", "");
  for (const auto& port :
       std::vector<std::string>{"rfc2217://10.0.0.7:4000", " /dev/ttyVELMORA9 ", "COM3", (tmp / "plain-file").string()})
    EXPECT_EQ(check_port_for_flash(port), std::nullopt) << port;
  // A port the test seam lists is present.
  seam_.set((tmp / "ports.json").string());
  EXPECT_EQ(check_port_for_flash("/dev/ttyVELMORA9"), std::nullopt);
  EXPECT_EQ(check_port_for_flash("/dev/ttyVELMORA8"), gone("/dev/ttyVELMORA8"));
}

// Only a serial line is handed to the tool: /dev/null (held open by nearly every program) is
// no busy port, and /dev/tty or /dev/zero no board. A pseudo-terminal's follower is a serial line
// (socat makes one for a board on the network), and so is a UART.
TEST(PortKind, ADeviceThatIsNoSerialLineIsRefused) {
  const ScopedEnv seam("VELMORA_TEST_SERIAL_PORTS", std::nullopt);
  const auto not_serial = [](const std::string& port) {
    return FlashError{"port_not_serial", "The selected device is not a serial port.",
                      port + " is not a serial line. Select the board's serial port and try again."};
  };
  for (const std::string device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/console"}) {
    if (!fs::exists(device)) continue;
    EXPECT_EQ(check_port_for_flash(device), not_serial(device)) << device;
  }
  Pty pty;
  EXPECT_EQ(check_port_for_flash(pty.path()), std::nullopt);
  if (fs::exists("/dev/ttyS0")) {
    EXPECT_EQ(check_port_for_flash("/dev/ttyS0"), std::nullopt);
  }

  // Refused before anything is announced or unpacked.
  TempDir tmp;
  NullSink sink;
  EXPECT_EQ(run_flash(roots_at(tmp.path()), sink, request_for("/dev/null")), std::unexpected(not_serial("/dev/null")));
  EXPECT_TRUE(sink.events.empty());
}

// --- adapters without a port -------------------------------------------------------------------

struct UsbDevice {
  std::string name;  // "1-2"
  std::string vid;
  std::string pid;
  std::optional<std::string> product;
  std::optional<std::string> driver;  // bound to interface 1.0
  bool tty = false;                   // a tty below interface 1.0
};

// Lays out a sysfs tree as the kernel shows it: devices and their interfaces below them, the
// interfaces also in bus/usb/devices, drivers as links, loaded modules under module/.
fs::path make_sysfs(const fs::path& root, const std::vector<UsbDevice>& devices,
                    const std::vector<std::string>& modules) {
  const fs::path bus = root / "bus/usb/devices";
  fs::create_directories(bus);
  for (const auto& d : devices) {
    const fs::path dir = root / "devices/pci0000:00/usb1" / d.name;
    const fs::path iface = dir / (d.name + ":1.0");
    fs::create_directories(iface);
    write_file(dir / "idVendor", d.vid + "\n");
    write_file(dir / "idProduct", d.pid + "\n");
    if (d.product) write_file(dir / "product", *d.product + "\n");
    if (d.driver) {
      fs::create_directories(root / "bus/usb/drivers" / *d.driver);
      fs::create_directory_symlink(root / "bus/usb/drivers" / *d.driver, iface / "driver");
    }
    if (d.tty) fs::create_directories(iface / "ttyUSB0/tty/ttyUSB0");
    fs::create_directory_symlink(dir, bus / d.name);
    fs::create_directory_symlink(iface, bus / (d.name + ":1.0"));
  }
  for (const auto& m : modules) fs::create_directories(root / "module" / m);
  return root;
}

TEST(PortlessAdapters, FoundFromSysfsWithTheirLikelyCause) {
  struct Row {
    std::string label;
    std::vector<UsbDevice> devices;
    std::vector<std::string> modules;
    std::vector<PortlessAdapter> expected;
  };
  const std::vector<Row> rows = {
      {"no USB devices", {}, {}, {}},
      {"an adapter with its port is not reported",
       {{"1-1", "10c4", "ea60", "CP2102 USB to UART", "cp210x", true}},
       {"cp210x"},
       {}},
      {"a braille service holds a CH340 through usbfs",
       {{"1-2", "1a86", "7523", "USB Serial", "usbfs", false}},
       {"ch341"},
       {{"CH34x USB-serial adapter", 0x1a86, 0x7523, "USB Serial", "ch341", "claimed"}}},
      {"no driver bound and the module not loaded",
       {{"3-1", "0403", "6001", std::nullopt, std::nullopt, false}},
       {"usbhid"},
       {{"FTDI USB-serial adapter", 0x0403, 0x6001, std::nullopt, "ftdi_sio", "no_driver"}}},
      {"no driver bound though the module is loaded",
       {{"1-4", "10c4", "ea60", "CP2102N", std::nullopt, false}},
       {"cp210x"},
       {{"CP210x USB-serial adapter", 0x10c4, 0xea60, "CP2102N", "cp210x", "unknown"}}},
      {"a board's own USB of any product id, beside devices that are no serial adapters",
       {{"1-3", "303a", "1001", "USB JTAG/serial debug unit", std::nullopt, false},
        {"1-1", "046d", "c52b", "Unifying Receiver", "usbhid", false},
        {"usb1", "1d6b", "0002", "xHCI Host Controller", "hub", false}},
       {},
       {{"board with native USB", 0x303a, 0x1001, "USB JTAG/serial debug unit", "cdc_acm", "no_driver"}}},
      {"several adapters come in the order of their device names",
       {{"2-1", "1a86", "55d4", std::nullopt, "cdc_acm", false}, {"1-9", "0403", "6015", std::nullopt, "usbfs", false}},
       {"cdc_acm", "ftdi_sio"},
       {{"FTDI USB-serial adapter", 0x0403, 0x6015, std::nullopt, "ftdi_sio", "claimed"},
        {"CH910x USB-serial adapter", 0x1a86, 0x55d4, std::nullopt, "cdc_acm", "unknown"}}},
      {"ids that are not hexadecimal are no known adapter",
       {{"1-5", "10c4 ", "ea60", std::nullopt, std::nullopt, false},
        {"1-6", "0x10c4", "ea60", std::nullopt, std::nullopt, false}},
       {},
       {}},
  };
  for (const auto& row : rows) {
    TempDir tmp;
    EXPECT_EQ(scan_portless_adapters_in(make_sysfs(tmp.path(), row.devices, row.modules)), row.expected) << row.label;
  }
  TempDir empty;
  EXPECT_EQ(scan_portless_adapters_in(empty / "no-sysfs-here"), std::vector<PortlessAdapter>{});
}

}  // namespace
}  // namespace velmora::testing
