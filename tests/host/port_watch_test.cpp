// The port watch in the real host with the app's own page: notices of ports coming and going
// reach the page as one "serial:changed" per burst, and the page rescans keeping its choice.
// The kernel is stood in for by a pipe; one opt-in test uses the kernel itself.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <glib.h>
#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

const SerialDeviceInfo port_a{"/dev/ttyUSB0", "Velmora A", "usb", 0x303a, 0x1001};
const SerialDeviceInfo port_b{"/dev/ttyACM1", "Velmora B", "usb", 0x303a, 0x1001};
const SerialDeviceInfo port_c{"/dev/ttyUSB3", std::nullopt, "usb", 0x10c4, 0xea60};

// The ports the page is shown, changed by the test, and how often it asked for them.
struct Ports {
  std::mutex mutex;
  std::vector<SerialDeviceInfo> present{port_a, port_b};
  int scans = 0;

  void install(PageRun& run) {
    run.content = &host::app_content_table();
    run.bodies.list_serial_devices = [this]() -> std::expected<std::vector<SerialDeviceInfo>, FlashError> {
      std::lock_guard lock(mutex);
      ++scans;
      return present;
    };
  }
  void set(std::vector<SerialDeviceInfo> ports) {
    std::lock_guard lock(mutex);
    present = std::move(ports);
  }
  int scan_count() {
    std::lock_guard lock(mutex);
    return scans;
  }
};

constexpr const char* page_tools = R"JS(
  const $ = (id) => document.getElementById(id);
  const until = async (condition) => {
    for (let i = 0; i < 200 && !condition(); ++i) await new Promise((resolve) => setTimeout(resolve, 50));
    return condition();
  };
  const log = () => $("log-output").textContent.split("\n").filter((line) => line !== "");
)JS";

// Writes `notices` to `feed` one at a time, `gap_ms` apart, on the main loop; then `done`.
void feed_slowly(int feed, std::string notices, guint gap_ms, std::function<void()> done) {
  struct Feed {
    int fd;
    std::string rest;
    std::function<void()> done;
  };
  g_timeout_add(
      gap_ms,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<Feed*>(data);
        if (f->rest.empty()) {
          f->done();
          delete f;
          return G_SOURCE_REMOVE;
        }
        EXPECT_EQ(::write(f->fd, f->rest.data(), 1), 1);
        f->rest.erase(0, 1);
        return G_SOURCE_CONTINUE;
      },
      new Feed{feed, std::move(notices), std::move(done)});
}

// A board chosen by the user; a burst of notices (a board re-enumerating, with notices that
// change no port among them) while the list changes; then notices that change no port.
TEST(PortWatch, ABurstOfNoticesGivesOneRescanThatKeepsTheChosenPort) {
  Ports ports;
  PageRun run;
  ports.install(run);
  int feed = -1;
  // A quiet time well beyond the 60 ms gaps of the burst: a busy machine that stalls the loop
  // feeding it must not split one burst into two.
  run.port_watch = [&feed] {
    return fed_port_watch(feed, {std::chrono::milliseconds(1500), std::chrono::milliseconds(5000)});
  };
  run.before = [&](host::HostWindow& w, std::function<void()> next) {
    w.evaluate(std::string(page_tools) + R"JS(
      await until(() => $("port-select").options.length === 3);  // two ports and "Other port…"
      $("port-select").value = "/dev/ttyACM1";
      $("port-select").dispatchEvent(new Event("change"));
      return $("port-select").value;)JS",
               [&, next](auto chosen) {
                 EXPECT_EQ(chosen.value_or(""), R"("/dev/ttyACM1")");
                 ports.set({port_c, port_b, port_a});
                 feed_slowly(feed, "+c++c+", 60, [&feed] { EXPECT_EQ(::write(feed, "ccc", 3), 3); });
                 next();
               });
  };
  const json got = must_run(run, std::string(page_tools) + R"JS(
    const listed = await until(() => $("port-select").options.length === 4);
    await new Promise((resolve) => setTimeout(resolve, 1500));  // room for a second rescan, which must not come
    return { listed, port: $("port-select").value, help: $("port-help").textContent,
             changed: log().filter((line) => line === "[info] A device was connected or removed.").length };
  )JS");
  ::close(feed);
  EXPECT_EQ(got["listed"], true);
  EXPECT_EQ(got["port"], "/dev/ttyACM1");
  EXPECT_EQ(got["changed"], 1);
  EXPECT_EQ(ports.scan_count(), 2);
}

// The real watch with the kernel's own notices: run by hand as root where re-announcing a
// terminal device is harmless, for example
//   VELMORA_TEST_UEVENT=/sys/class/tty/ttyS0/uevent ctest --test-dir build/release -R PortWatch.TheKernel
// (the release test preset leaves it out).
// Writing an action to a device's uevent file makes the kernel announce it: "change" leaves
// the ports as they were and must not rescan, "add" must.
TEST(PortWatch, TheKernelsNoticeOfAnAddedTerminalReachesThePage) {
  const char* uevent = std::getenv("VELMORA_TEST_UEVENT");
  if (uevent == nullptr || *uevent == '\0') GTEST_SKIP() << "set VELMORA_TEST_UEVENT to a tty's uevent file";
  Ports ports;
  PageRun run;
  ports.install(run);
  run.port_watch = [] { return host::make_port_watch_plugin(); };
  run.before = [&](host::HostWindow& w, std::function<void()> next) {
    w.evaluate(std::string(page_tools) + R"JS(return await until(() => $("port-select").options.length === 3);)JS",
               [uevent, next](auto listed) {
                 EXPECT_EQ(listed.value_or(""), "true");
                 std::ofstream(uevent) << "change";
                 next();
               });
  };
  run.during = [uevent](host::HostWindow&) {
    // Long after the quiet time of the "change" notice.
    g_timeout_add(
        1500,
        [](gpointer path) -> gboolean {
          std::ofstream(static_cast<const char*>(path)) << "add";
          return G_SOURCE_REMOVE;
        },
        const_cast<char*>(uevent));
  };
  const json got = must_run(run, std::string(page_tools) + R"JS(
    const changed = () => log().filter((line) => line === "[info] A device was connected or removed.").length;
    await new Promise((resolve) => setTimeout(resolve, 1200));
    const afterChange = changed();
    await until(() => changed() > 0);
    return { afterChange, afterAdd: changed() };
  )JS");
  EXPECT_EQ(got, json::parse(R"({"afterChange":0,"afterAdd":1})"));
  EXPECT_EQ(ports.scan_count(), 2);
}

}  // namespace
}  // namespace velmora::testing
