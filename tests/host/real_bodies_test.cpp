// The real command bodies behind the real bridge: the catalogue, the port listing, and whole
// flash runs of a bundle made with zip by the fake flashing tool as a real child process.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "host_fixture.hpp"
#include "support/bundles.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using namespace velmora::testing;

TEST(RealBodies, CatalogueAndPortsAnswerThroughTheBridge) {
  PageRun run;
  run.bodies = real_command_bodies();
  run.roots = default_resource_roots();  // the project's own app-config.json
  const json got = must_run(run, R"JS(
    return [await settle(ipc.call("list_products", {})), await settle(ipc.call("list_serial_devices", {}))];
  )JS");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["ok"], true) << got[0].dump();
  ASSERT_TRUE(got[0]["value"].is_array());
  // With an empty catalogue the loop below would check nothing and still pass.
  ASSERT_FALSE(got[0]["value"].empty());
  for (const auto& product : got[0]["value"]) {
    EXPECT_TRUE(product["id"].is_string() && product["displayName"].is_string()) << product.dump();
  }
  EXPECT_EQ(got[1]["ok"], true) << got[1].dump();
  // Only the type is checked: which ports exist depends on the machine, and an empty list is a
  // valid answer.
  EXPECT_TRUE(got[1]["value"].is_array());
}

// Each test gets a fresh fixture with its own temporary folder for the bundle, the port list, the
// work folders and the tool's resources. The environment variables belong to the whole process, so
// they are unset again or later tests would use this folder.
class RealFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    // app.bin is 0x4000 bytes at 0x10000, so it fills 0x10000 to 0x13fff. eraseFirst is given as
    // false because a manifest without it asks for a full erase.
    bundle_ = make_bundle(tmp_.path(),
                          R"({"productId":"velmora-one","chip":"esp32s3","eraseFirst":false,)"
                          R"("files":[{"path":"app.bin","address":"0x10000"}]})",
                          {{"app.bin", std::string(0x4000, 'a')}});
    fs::create_directories(tmp_ / "tmp");
    ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);  // work folders stay in this test's folder
    // The board's port, which this machine does not have, is listed by the test seam.
    write_file(tmp_ / "ports.json",
               R"([{"name":"/dev/ttyUSB0","description":null,"portType":"usb","vid":12346,"pid":4097}])");
    ::setenv("VELMORA_TEST_SERIAL_PORTS", (tmp_ / "ports.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv("VELMORA_TEST_SERIAL_PORTS");
  }

  // Flashes through the page and returns the page's log of events and the answer.
  json flash(const std::string& scenario) {
    // The scenario is written before the page runs, because a tool reads it when it starts. The
    // listener is registered and awaited before flash_device is called, so the first event is not
    // missed. In the returned log an event is an array of message, stage and progress, and the
    // last entry is the answer, an object with ok and value.
    FakeTool tool(tmp_ / "res");
    ask_for_the_tool(tmp_ / "res");
    tool.scenario(scenario);
    PageRun run;
    run.bodies = real_command_bodies();
    run.roots = roots_at(tmp_ / "res");
    return must_run(run, R"JS(
      const log = [];
      ipc.dispatch = (event, payload) => log.push([payload.message, payload.stage, payload.progress]);
      await ipc.call("plugin:event|listen", { event: "flash:event" });
      const answer = await settle(ipc.call("flash_device", { port: "/dev/ttyUSB0", productId: "velmora-one",
                                                             firmwarePath: )JS" +
                             json(bundle_.string()).dump() + R"JS(,
                                                             factoryRestore: false }));
      log.push(answer);
      return log;
    )JS");
  }

  TempDir tmp_;
  fs::path bundle_;
};

TEST_F(RealFlash, EventsOfTheToolRunArriveInOrderBeforeTheAnswer) {
  // Each scenario command ends at a real newline, while the doubled backslash leaves a backslash
  // and an n for the tool to turn into the line end of its own output.
  const json log = flash("out Writing at 0x00010000... (50 %)\\n\nout Writing at 0x00014000... (100 %)\\n\n");
  ASSERT_GE(log.size(), 5u) << log.dump();
  EXPECT_EQ(log.front(), json::parse(R"(["Starting flash sequence.","connecting",0])"));
  EXPECT_EQ(log[log.size() - 2], json::parse(R"(["Flash complete.","complete",100])"));
  EXPECT_EQ(log.back()["ok"], true);
  EXPECT_EQ(log.back()["value"]["success"], true);
  EXPECT_EQ(log.back()["value"]["message"], "Flash complete.");
  // Returns the index of the first event with this message, or log.size() when there is none,
  // which fails the comparisons below: if only the second write were missing, the first comparison
  // would hold but the second would compare size() with size() - 2. The is_array test keeps the
  // answer object from being indexed by number, which would throw.
  const auto at = [&](const char* message) {
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].is_array() && log[i][0] == message) return i;
    return log.size();
  };
  EXPECT_LT(at("Writing at 0x00010000... (50 %)"), at("Writing at 0x00014000... (100 %)"));
  EXPECT_LT(at("Writing at 0x00014000... (100 %)"), log.size() - 2);
}

TEST_F(RealFlash, AFailedToolRunRejectsWithItsClassifiedErrorAfterItsEvents) {
  const json log = flash("err could not open port: Permission denied\\n\nexit 1\n");
  ASSERT_GE(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[log.size() - 2][1], "error");
  EXPECT_EQ(log.back()["ok"], false);
  EXPECT_EQ(log.back()["value"]["code"], "permission_denied") << log.back().dump();
}

// The processes running `program`, found by their executable.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // With an error_code an unreadable link counts as no match instead of throwing: /proc also
    // holds entries that are not processes, and other users' processes may refuse the read. The
    // self entries do have an exe link, but it leads to this test program, so they do not match
    // the tool and do not reach stoi.
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

std::string label_of(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// Cancel stops the flash as "Close anyway" does, and only that one: the next flash runs to its
// end. A cancel with nothing running says so.
TEST_F(RealFlash, CancelStopsTheRunningFlashAndTheNextOneRunsToItsEnd) {
  FakeTool tool(tmp_ / "res");
  ask_for_the_tool(tmp_ / "res");
  // The started file tells the test that the tool has read this scenario, the 10 % line tells the
  // page that a write is under way, and the long sleep keeps the tool alive until the cancel ends
  // it.
  tool.scenario("touch started\nout Writing at 0x00010000... (10 %)\\n\nsleep 60000\n");
  PageRun run;
  run.bodies = real_command_bodies();
  run.roots = roots_at(tmp_ / "res");
  run.during = [&](host::HostWindow&) {
    every_30ms([&] {
      // Returning false asks for another poll, so the scenario is replaced only after the first
      // tool has started.
      if (!tool.touched("started")) return false;
      // Read by the next tool started; the one running keeps its own.
      tool.scenario("out Writing at 0x00010000... (100 %)\\n\n");
      return true;
    });
  };
  const std::string request = R"JS({ port: "/dev/ttyUSB0", productId: "velmora-one", firmwarePath: )JS" +
                              json(bundle_.string()).dump() + R"JS(, factoryRestore: false })JS";
  // The first flash is settled at once but not awaited, so the page stays free to cancel it. The
  // wrote promise resolves on the event with progress 10, which makes the cancel meet a running
  // tool. The second flash starts only after the first has answered.
  const json got = must_run(run, R"JS(
    let writing;
    const wrote = new Promise((resolve) => { writing = resolve; });
    ipc.dispatch = (event, payload) => { if (payload.progress === 10) writing(); };
    await ipc.call("plugin:event|listen", { event: "flash:event" });
    const first = settle(ipc.call("flash_device", )JS" +
                                     request + R"JS());
    await wrote;
    const cancelled = await ipc.call("cancel_flash", {});
    const stopped = await first;
    const second = await settle(ipc.call("flash_device", )JS" +
                                     request + R"JS());
    const idle = await ipc.call("cancel_flash", {});
    return [cancelled, stopped, second, idle];
  )JS");
  ASSERT_EQ(got.size(), 4u) << got.dump();
  EXPECT_EQ(got[0], true);
  EXPECT_EQ(got[1]["ok"], false) << got.dump();
  EXPECT_EQ(got[1]["value"]["code"], "interrupted") << got.dump();
  EXPECT_EQ(got[2]["ok"], true) << got.dump();
  EXPECT_EQ(got[2]["value"]["success"], true) << got.dump();
  EXPECT_EQ(got[3], false);
  EXPECT_EQ(running(tool.file()).size(), 0u);
}

// Closing the window while the tool writes the board would leave it half written: the user is
// asked first; keeping the flash keeps the window, closing anyway stops the tool before the app ends.
TEST_F(RealFlash, ClosingTheWindowDuringAFlashAsksFirstAndClosingAnywayStopsTheTool) {
  FakeTool tool(tmp_ / "res");
  ask_for_the_tool(tmp_ / "res");
  // The finished file is created only if the tool outlives its sleep, so its absence at the end
  // shows that the tool was stopped early.
  tool.scenario("touch started\nsleep 60000\ntouch finished\n");
  PageRun run;
  run.bodies = real_command_bodies();
  run.roots = roots_at(tmp_ / "res");
  // Filled in while the window lives and checked after the run. The defaults differ from the
  // expected values, so a question that does not appear fails the test.
  struct Seen {
    std::string text, close, keep;
    bool keep_is_default = false;
    bool open_after_keeping = false;
    std::size_t tools_while_asked = 0;
  } seen;
  run.during = [&](host::HostWindow& window) {
    // step lives in the callback's own copy and is kept between polls, hence mutable: 0 waits for
    // the tool, 1 answers the first question with keep, 2 waits until that dialog has gone and
    // closes again, 3 confirms the closing. Without step 2 the first dialog could be taken for the
    // second.
    every_30ms([&, step = 0]() mutable {
      GtkDialog* question = shown_question();
      if (step == 0 && tool.touched("started")) {
        window.close();  // as the user closes it
        ++step;
      } else if (step == 1 && question) {
        gchar* text = nullptr;
        g_object_get(question, "text", &text, nullptr);
        seen.text = text ? text : "";
        g_free(text);
        seen.close = label_of(question, GTK_RESPONSE_ACCEPT);
        seen.keep = label_of(question, GTK_RESPONSE_CANCEL);
        seen.keep_is_default = gtk_window_get_default_widget(GTK_WINDOW(question)) ==
                               gtk_dialog_get_widget_for_response(question, GTK_RESPONSE_CANCEL);
        seen.tools_while_asked = running(tool.file()).size();
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(question, GTK_RESPONSE_CANCEL)));
        ++step;
      } else if (step == 2 && !question) {
        seen.open_after_keeping = gtk_widget_get_visible(GTK_WIDGET(window.native_window()));
        window.close();
        ++step;
      } else if (step == 3 && question) {
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(question, GTK_RESPONSE_ACCEPT)));
        return true;
      }
      return false;
    });
  };
  // The flash never answers the page: the window is gone first.
  (void)run_page(run, R"JS(
    return await ipc.call("flash_device", { port: "/dev/ttyUSB0", productId: "velmora-one", firmwarePath: )JS" +
                          json(bundle_.string()).dump() + R"JS(, factoryRestore: false });
  )JS");
  EXPECT_EQ(seen.text, "A flash is in progress. Closing now leaves the board unusable until it is flashed again.");
  EXPECT_EQ(seen.close, "Close anyway");
  EXPECT_EQ(seen.keep, "Keep flashing");
  EXPECT_TRUE(seen.keep_is_default);
  EXPECT_EQ(seen.tools_while_asked, 1u) << "asking stops nothing";
  EXPECT_TRUE(seen.open_after_keeping);
  EXPECT_TRUE(running(tool.file()).empty()) << "the tool still runs after the app closed";
  EXPECT_FALSE(tool.touched("finished"));
}

}  // namespace
}  // namespace velmora::testing
