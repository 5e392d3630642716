// The app's own page in the host: its controller lists the ports, takes a dropped bundle,
// inspects it and flashes it, all through the real bridge, and shows the run's events.
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "host/gtk/gtk_host.hpp"
#include "host_fixture.hpp"
#include "support/bundles.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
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

// Only the page and the bridge are real here: the bodies are lambdas that record what the page
// asked for and give fixed answers.
TEST(RealPage, ListsPortsTakesADroppedBundleAndShowsTheFlashEvents) {
  std::mutex mutex;
  std::vector<std::string> inspected;
  std::vector<FlashRequest> flashed;
  PageRun run;
  run.content = &host::app_content_table();
  run.bodies.list_serial_devices = []() -> std::expected<std::vector<SerialDeviceInfo>, FlashError> {
    return std::vector<SerialDeviceInfo>{{"/dev/ttyUSB0", "Velmora One", "usb", 0x303a, 0x1001}};
  };
  // Velmora One is the name the page must show before the script goes on to flash, and the
  // recorded path shows which of the dropped files was inspected.
  run.bodies.inspect_firmware_bundle = [&](std::string_view path) -> std::expected<FirmwareBundleInfo, FlashError> {
    inspected.emplace_back(path);
    return FirmwareBundleInfo{"velmora-one", "esp32s3", "Velmora One"};
  };
  run.bodies.run_flash = [&](const ResourceRoots&, EventSink& sink, const FlashRequest& request,
                             const std::atomic<bool>&) -> std::expected<FlashOutcome, FlashError> {
    {
      // The lock covers only the append and is released before the events are emitted.
      std::lock_guard lock(mutex);
      flashed.push_back(request);
    }
    sink.emit({"info", "Connecting to device.", std::string("connecting"), 0.0f, std::string("flash")});
    sink.emit(
        {"info", "Writing at 0x00010000... (50 %)", std::string("writing firmware"), 50.0f, std::string("image")});
    sink.emit({"info", "Flash complete.", std::string("complete"), 100.0f, std::string("flash")});
    return FlashOutcome{true, "Flash complete."};
  };
  // Runs before the page script: it waits until the page has selected the port, then makes the
  // drop, then calls next to go on. The result comes back as JSON text, hence the comparison with
  // the string true, and EXPECT does not return, so next is called even when the wait failed.
  run.before = [](host::HostWindow& w, std::function<void()> next) {
    w.evaluate(std::string(wait_until) + R"JS(return await until(() => $("port-select").value === "/dev/ttyUSB0");)JS",
               [&w, next](auto listed) {
                 EXPECT_TRUE(listed && *listed == "true");
                 auto& drop = static_cast<host::detail::GtkHost&>(w).file_drop();
                 // The first file is no bundle, and the second has an encoded space and an
                 // upper-case ending. The page should pass over the text file and inspect only
                 // /tmp/Velmora FW.ZIP, with %20 decoded.
                 const std::vector<std::string> uris = {"file:///tmp/notes.txt", "file:///tmp/Velmora%20FW.ZIP"};
                 drop.entered(uris);
                 drop.moved();
                 drop.dropped(uris);
                 next();
               });
  };
  // The button is clicked after the wait for it to be enabled, because a click on a disabled
  // button does nothing. Splitting the log at newlines can leave empty strings, which the filter
  // takes out.
  const json got = must_run(run, std::string(wait_until) + R"JS(
    const detected = await until(() => $("product-name").textContent === "Velmora One" && !$("flash-btn").disabled);
    $("flash-btn").click();
    const done = await until(() => $("result-banner").textContent === "Flash complete.");
    return { detected, done, path: $("firmware-path").value, progress: $("progress-text").textContent,
             log: $("log-output").textContent.split("\n").filter((line) => line !== ""),
             platform: $("platform").textContent };
  )JS");
  EXPECT_EQ(got["detected"], true);
  EXPECT_EQ(got["done"], true);
  EXPECT_EQ(got["path"], "/tmp/Velmora FW.ZIP");
  EXPECT_EQ(got["progress"], "100%");
  EXPECT_EQ(got["log"],
            json::parse(R"x(["Connecting to device.","Writing at 0x00010000... (50 %)","Flash complete."])x"));
  // What WebKitGTK tells the page of the system it runs on.
  EXPECT_EQ(got["platform"], "Linux MVP");
  EXPECT_EQ(inspected, std::vector<std::string>{"/tmp/Velmora FW.ZIP"});
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(flashed[0].productId, "velmora-one");
  EXPECT_EQ(flashed[0].firmwarePath, "/tmp/Velmora FW.ZIP");
  EXPECT_FALSE(flashed[0].factoryRestore);
}

// Everything real but the serial enumerator and the board: the app's page and content table,
// the real command bodies, a bundle made with zip, and the fake tool as the flashing tool. One
// board flashes; the other answers in the wrong boot mode.
TEST(RealPage, EndToEndWithTheRealBackEnd) {
  using namespace velmora::testing;
  TempDir tmp;
  // The manifest has no eraseFirst, which the erase warning below depends on. The images do not
  // overlap: 0x2000 bytes at 0x1000 end at 0x3000, below the 0x10000 where app.bin starts.
  const fs::path bundle = make_bundle(
      tmp.path(),
      R"({"productId":"velmora-s3-devkit","displayName":"Velmora S3 DevKit",)"
      R"("chip":"esp32s3","files":[{"path":"bootloader.bin","address":"0x1000"},)"
      R"({"path":"app.bin","address":"0x10000"}]})",
      {{"bootloader.bin", std::string(0x2000, 'b')}, {"app.bin", std::string(0x8000, 'a')}}, "velmora-s3.zip");
  // Both boards have the same ids, 12346 and 4097, which are 0x303a and 0x1001. They differ in the
  // description, and the null one makes the page fall back to the port's full name.
  write_file(tmp / "ports.json",
             R"([{"name":"/dev/ttyUSB0","description":"Velmora S3 DevKit","portType":"usb","vid":12346,"pid":4097},)"
             R"({"name":"/dev/ttyUSB1","description":null,"portType":"usb","vid":12346,"pid":4097}])");
  FakeTool tool(tmp / "res");
  ask_for_the_tool(tmp / "res");
  tool.scenario(
      "out Connecting....\\n\nout Writing at 0x00001000... (100 %)\\n\nout Writing at 0x00010000... (50 %)\\n\n"
      "out Writing at 0x00014000... (100 %)\\n\nout Hash of data verified.\\n\nout Hard resetting via RTS pin...\\n\n");
  // A scenario named after the port, with its slashes turned into underscores, applies to that
  // port only, so /dev/ttyUSB1 fails while /dev/ttyUSB0 uses the general scenario.
  write_file(tool.file().parent_path() / "scenario._dev_ttyUSB1.txt",
             "out Connecting....\\n\nerr A fatal error occurred: Wrong boot mode detected (0x13)!\\n\nexit 2\n");
  fs::create_directories(tmp / "tmp");
  ::setenv("TMPDIR", (tmp / "tmp").c_str(), 1);
  ::setenv("VELMORA_TEST_SERIAL_PORTS", (tmp / "ports.json").c_str(), 1);
  // No system bus here, whatever the machine has: the flash goes on and says why in its log.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (tmp / "no-system-bus").string()).c_str(), 1);

  PageRun run;
  run.content = &host::app_content_table();
  run.bodies = real_command_bodies();
  run.roots = roots_at(tmp / "res");
  run.before = [&bundle](host::HostWindow& w, std::function<void()> next) {
    // Three options are the two listed ports and the entry for another port, so the wait ends once
    // the list has been filled in.
    w.evaluate(std::string(wait_until) + R"JS(return await until(() => $("port-select").options.length === 3);)JS",
               [&w, &bundle, next](auto listed) {
                 EXPECT_TRUE(listed && *listed == "true");
                 auto& drop = static_cast<host::detail::GtkHost&>(w).file_drop();
                 const std::vector<std::string> uris = {"file://" + bundle.string()};
                 drop.entered(uris);
                 drop.dropped(uris);
                 next();
               });
  };
  // Both flashes write to the same elements, so the first result is copied into a snapshot before
  // the second flash starts. The second wait accepts only Needs attention, because the pill still
  // reads Complete from the first flash when the button is clicked.
  const json got = must_run(run, std::string(wait_until) + R"JS(
    const snapshot = () => ({
      banner: $("result-banner").textContent, kind: $("result-banner").className, pill: $("status-pill").textContent,
      progress: $("progress-text").textContent, stage: $("stage-text").textContent,
      active: [...document.querySelectorAll("#step-list .active")].map((li) => li.dataset.stage),
      log: $("log-output").textContent.split("\n").filter((line) => line !== "") });
    const ports = [...$("port-select").options].map((o) => o.textContent);
    await until(() => $("product-name").textContent === "Velmora S3 DevKit" && !$("flash-btn").disabled);
    const eraseWarned = !$("erase-warning").hidden;
    $("flash-btn").click();
    // The banner says what is happening during the flash; the pill tells when it has ended.
    await until(() => ["Complete", "Needs attention"].includes($("status-pill").textContent));
    const flashed = snapshot();
    $("port-select").value = "/dev/ttyUSB1";
    $("port-select").dispatchEvent(new Event("change"));
    $("flash-btn").click();
    await until(() => $("status-pill").textContent === "Needs attention");
    return { ports, eraseWarned, flashed, failed: snapshot() };
  )JS");
  ::unsetenv("VELMORA_TEST_SERIAL_PORTS");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::unsetenv("TMPDIR");

  EXPECT_EQ(got["ports"], json::parse(R"(["Velmora S3 DevKit, ttyUSB0","/dev/ttyUSB1","Other port…"])"));
  // The manifest does not say, so the flash erases everything, and the page says so first.
  EXPECT_EQ(got["eraseWarned"], true);
  const json& ok = got["flashed"];
  EXPECT_EQ(ok["banner"], "Flash complete.");
  EXPECT_EQ(ok["kind"], "result-banner success");
  EXPECT_EQ(ok["pill"], "Complete");
  EXPECT_EQ(ok["progress"], "100%");
  EXPECT_EQ(ok["stage"], "Complete");
  EXPECT_EQ(ok["active"], json::parse(R"(["complete"])"));
  // The engine's line names the tool by its full path, which is the test's own folder.
  json log = ok["log"];
  // log is a copy, since two lines are taken out of it, and the sizes are asserted first because
  // indexing a non-const JSON array past its end would add nulls. The sleep line stands at index 3
  // at first; once the line at index 1 is erased it is at index 2.
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[1].get<std::string>().starts_with("Flasher: esptool at ")) << log;
  log.erase(1);
  ASSERT_GE(log.size(), 3u);
  EXPECT_TRUE(log[2].get<std::string>().starts_with("Sleep is not held off during this flash (no system bus: ")) << log;
  log.erase(2);
  // What is left must match in full and in order. The line about the port that could not be opened
  // needs a machine without a /dev/ttyUSB0.
  EXPECT_EQ(log, json::parse(R"x([
    "Starting flash sequence.", "Connecting to device.", "Connecting....",
    "Writing at 0x00001000... (100 %)", "Writing at 0x00010000... (50 %)", "Writing at 0x00014000... (100 %)",
    "Hash of data verified.", "Hard resetting via RTS pin...",
    "The port could not be opened to see the new firmware start (No such file or directory); that check is skipped.",
    "Flash complete."])x"));

  const json& bad = got["failed"];
  // The tool's own text is turned into advice for the user, and the log repeats it behind an
  // [error] mark.
  EXPECT_EQ(bad["banner"], "Device is in the wrong boot mode. Hold the BOOT button while connecting USB.");
  EXPECT_EQ(bad["kind"], "result-banner error");
  EXPECT_EQ(bad["stage"], "Failed");
  EXPECT_EQ(bad["active"], json::array());
  ASSERT_FALSE(bad["log"].empty());
  EXPECT_EQ(bad["log"].front(), "Starting flash sequence.");
  EXPECT_EQ(bad["log"].back(), "[error] Device is in the wrong boot mode. Hold the BOOT button while connecting USB.");
  // These arguments come from the second flash: the fourth one, at index 3, is the port, which
  // shows that the page's change of board reached the tool.
  const std::vector<std::string> args = tool.arguments();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[3], "/dev/ttyUSB1");
}

}  // namespace
}  // namespace velmora::testing
