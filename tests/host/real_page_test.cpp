// The app's own page in the host: its controller lists the ports, takes a dropped bundle,
// inspects it and flashes it, all through the real bridge, and shows the run's events.
#include <mutex>

#include <gtest/gtest.h>

#include "host/gtk/gtk_host.hpp"
#include "host_fixture.hpp"

namespace velmora::test {
namespace {

using json = nlohmann::json;

// Polls a condition in the page every 50 ms, for at most 10 s.
constexpr const char* wait_until = R"JS(
  const until = async (condition) => {
    for (let i = 0; i < 200 && !condition(); ++i) await new Promise((resolve) => setTimeout(resolve, 50));
    return condition();
  };
  const $ = (id) => document.getElementById(id);
)JS";

TEST(RealPage, ListsPortsTakesADroppedBundleAndShowsTheFlashEvents) {
  std::mutex mutex;
  std::vector<std::string> inspected;
  std::vector<FlashRequest> flashed;
  PageRun run;
  run.content = &host::app_content_table();
  run.bodies.list_serial_devices = []() -> std::expected<std::vector<SerialDeviceInfo>, FlashError> {
    return std::vector<SerialDeviceInfo>{{"/dev/ttyUSB0", "Velmora One", "usb", 0x303a, 0x1001}};
  };
  run.bodies.inspect_firmware_bundle = [&](std::string_view path) -> std::expected<FirmwareBundleInfo, FlashError> {
    inspected.emplace_back(path);
    return FirmwareBundleInfo{"velmora-one", "vx-s3", "Velmora One"};
  };
  run.bodies.run_flash = [&](const ResourceRoots&, EventSink& sink, const FlashRequest& request)
      -> std::expected<FlashOutcome, FlashError> {
    {
      std::lock_guard lock(mutex);
      flashed.push_back(request);
    }
    sink.emit({"info", "Connecting to device.", std::string("connecting"), 0.0f});
    sink.emit({"info", "Writing at 0x00010000... (50 %)", std::string("writing firmware"), 50.0f});
    sink.emit({"info", "Flash complete.", std::string("complete"), 100.0f});
    return FlashOutcome{true, "Flash complete."};
  };
  run.before = [](host::HostWindow& w, std::function<void()> next) {
    w.evaluate(std::string(wait_until) + R"JS(return await until(() => $("port-select").value === "/dev/ttyUSB0");)JS",
               [&w, next](auto listed) {
                 EXPECT_TRUE(listed && *listed == "true");
                 auto& drop = static_cast<host::detail::GtkHost&>(w).file_drop();
                 const std::vector<std::string> uris = {"file:///tmp/notes.txt", "file:///tmp/Velmora%20FW.ZIP"};
                 drop.entered(uris);
                 drop.moved();
                 drop.dropped(uris);
                 next();
               });
  };
  const json got = must_run(run, std::string(wait_until) + R"JS(
    const detected = await until(() => $("product-name").textContent === "Velmora One" && !$("flash-btn").disabled);
    $("flash-btn").click();
    const done = await until(() => $("result-banner").textContent === "Flash complete.");
    return { detected, done, path: $("firmware-path").value, progress: $("progress-text").textContent,
             log: $("log-output").textContent.split("\n").filter((line) => line !== "") };
  )JS");
  EXPECT_EQ(got["detected"], true);
  EXPECT_EQ(got["done"], true);
  EXPECT_EQ(got["path"], "/tmp/Velmora FW.ZIP");
  EXPECT_EQ(got["progress"], "100%");
  EXPECT_EQ(got["log"], json::parse(R"x(["Connecting to device.","Writing at 0x00010000... (50 %)","Flash complete."])x"));
  EXPECT_EQ(inspected, std::vector<std::string>{"/tmp/Velmora FW.ZIP"});
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(flashed[0].productId, "velmora-one");
  EXPECT_EQ(flashed[0].firmwarePath, "/tmp/Velmora FW.ZIP");
  EXPECT_FALSE(flashed[0].factoryRestore);
}

}  // namespace
}  // namespace velmora::test
