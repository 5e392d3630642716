// The page calls through the real bridge of the real webview and gets JSON results or
// rejections; events arrive in order and before the flash's answer.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/inspect.hpp"
#include "host_fixture.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

TEST(Bridge, EachCallResolvesOrRejectsWithTheRightValue) {
  struct Row {
    const char* name;
    const char* args;
    json expected;  // {ok, value}; a string value starting with "~" must only contain the rest
  };
  // In nlohmann::json a braced list of pairs that each start with a string becomes an object, so
  // {{"ok", true}, {"value", 1}} is {"ok":true,"value":1}. Objects compare without regard to key
  // order.
  const std::vector<Row> rows = {
      {"list_products",
       "{}",
       {{"ok", true}, {"value", json::parse(R"([{"id":"velmora-one","displayName":"Velmora One"}])")}}},
      {"list_serial_devices", "{}", {{"ok", true}, {"value", json::array()}}},
      {"inspect_firmware_bundle",
       R"({"firmwarePath":"/tmp/b.zip"})",
       {{"ok", true},
        {"value",
         {{"productId", "velmora-one"},
          {"chip", "esp32s3"},
          {"displayName", "Velmora One"},
          {"eraseFirst", true},
          {"app", nullptr}}}}},
      {"inspect_firmware_bundle",
       R"({"firmwarePath":"/tmp/b.bin"})",
       {{"ok", false},
        {"value", {{"code", "bundle_missing"}, {"message", "Firmware bundle not found."}, {"help", nullptr}}}}},
      {"inspect_firmware_bundle", R"({"firmwarePath":null})", {{"ok", false}, {"value", "~\"firmwarePath\""}}},
      {"flash_device", R"({"port":"p","productId":"x"})", {{"ok", false}, {"value", "~\"factoryRestore\""}}},
      {"flash_device",
       R"({"port":"p","productId":"x","factoryRestore":"true"})",
       {{"ok", false}, {"value", "~\"factoryRestore\""}}},
      {"flash_device",
       R"({"port":"p","productId":"x","factoryRestore":false})",
       // The whole outcome record, as the page receives it.
       {{"ok", true}, {"value", json::parse(to_json_text(FlashOutcome{true, "Flash complete."}))}}},
      {"Flash_Device",
       R"({"port":"p","productId":"x","factoryRestore":false})",
       {{"ok", false}, {"value", "~not found"}}},
      {"get_config", "{}", {{"ok", false}, {"value", "~get_config"}}},
      {"plugin:fs|write_text_file", R"({"path":"/tmp/x","data":"y"})", {{"ok", false}, {"value", "~not allowed"}}},
      {"plugin:dialog|save", "{}", {{"ok", false}, {"value", "~not supported by this host"}}},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", {{"ok", false}, {"value", "~not allowed"}}},
      {"plugin:event|listen", R"({"event":"flash:event"})", {{"ok", true}, {"value", 1}}},
  };
  // One script makes the calls one after another in the order of the rows, so the result at index
  // i belongs to row i. Each is settled into an ok flag and a value, and a rejection does not end
  // the script.
  std::string script = "const r = [];\n";
  for (const Row& row : rows) {
    // The name is dumped as JSON to get its quotes and escapes. The arguments are already JSON
    // text and go in unquoted, where JavaScript reads them as an object literal.
    script += "r.push(await settle(ipc.call(" + json(row.name).dump() + "," + row.args + ")));\n";
  }
  script += "return r;";
  const json results = must_run({}, script);
  // An assertion, because the loop below indexes the results by row number.
  ASSERT_EQ(results.size(), rows.size()) << results.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& expected = rows[i].expected;
    const json& got = results[i];
    SCOPED_TRACE(std::string(rows[i].name) + " " + rows[i].args + " -> " + got.dump());
    EXPECT_EQ(got["ok"], expected["ok"]);
    const json& value = expected["value"];
    // The mark is cut off before the search: "~not found" passes for a message with "not found"
    // anywhere in it. This leaves the rest of the wording free.
    if (value.is_string() && value.get<std::string>().starts_with("~")) {
      // Error records are objects, and asking one for a string would throw, so the kind is checked
      // first.
      ASSERT_TRUE(got["value"].is_string());
      EXPECT_NE(got["value"].get<std::string>().find(value.get<std::string>().substr(1)), std::string::npos);
    } else {
      EXPECT_EQ(got["value"], value);
    }
  }
}

TEST(Bridge, FlashEventsArriveInOrderBeforeEachAnswerAndTwoFlashesBothAnswer) {
  PageRun run;
  run.bodies = test_bodies(25);
  // Listening is awaited before the first flash starts, so no early event can be missed. Both
  // flashes are then started without waiting for either, and each logs its answer into the same
  // list as the events.
  const json log = must_run(run, R"JS(
    const log = [];
    ipc.dispatch = (event, payload) => log.push(event + " " + payload.message + " " + payload.progress);
    await ipc.call("plugin:event|listen", { event: "flash:event" });
    const flash = (port) => ipc.call("flash_device", { port, productId: "velmora-one", factoryRestore: false })
      .then((answer) => log.push("answer " + port + " " + answer.message));
    await Promise.all([flash("A"), flash("B")]);
    return log;
  )JS");
  // Two flashes with 25 events and one answer each make 52 entries.
  ASSERT_EQ(log.size(), 52u) << log.dump();
  for (const std::string port : {"A", "B"}) {
    std::vector<std::string> seen;
    // The two flashes may interleave in any way, so each port's lines are picked out and only
    // their order within that port is checked.
    for (const auto& line : log) {
      const auto text = line.get<std::string>();
      if (text.starts_with("flash:event " + port + " ") || text.starts_with("answer " + port + " "))
        seen.push_back(text);
    }
    ASSERT_EQ(seen.size(), 26u);
    for (int i = 1; i <= 25; ++i) {
      EXPECT_EQ(seen[static_cast<std::size_t>(i - 1)],
                "flash:event " + port + " line " + std::to_string(i) + " " + std::to_string(i * 4));
    }
    // The answer being last shows that it did not overtake an event of its own flash.
    EXPECT_EQ(seen.back(), "answer " + port + " Flash complete.");
  }
}

TEST(Bridge, AThrowingFlashWorkerRejectsWithFlashTaskFailed) {
  PageRun run;
  // The return type is spelled out because the body only throws, and the type deduced from it
  // would be void.
  run.bodies.run_flash = [](const ResourceRoots&, EventSink&, const FlashRequest&,
                            const std::atomic<bool>&) -> std::expected<FlashOutcome, FlashError> {
    throw std::runtime_error("worker lost its plan");
  };
  const json got = must_run(run, R"JS(
    return await settle(ipc.call("flash_device", { port: "p", productId: "x", firmwarePath: null, factoryRestore: true }));
  )JS");
  // The exception does not escape to the host: its text arrives in help, while code and message
  // are fixed. The line break lies between two JSON members, where white space has no meaning.
  EXPECT_EQ(got, json::parse(R"({"ok":false,"value":{"code":"flash_task_failed",
      "message":"Flashing task failed to run.","help":"worker lost its plan"}})"));
}

TEST(Bridge, EventsReachOnlyAPageThatListensAndNotAfterUnlisten) {
  // Three flashes run, but only the middle one has a listener. Events sent before listening are
  // not kept for later, and the id that listen returned is what ends it.
  const json got = must_run({}, R"JS(
    const seen = [];
    ipc.dispatch = (event, payload) => seen.push(payload.message);
    const flash = () => ipc.call("flash_device", { port: "p", productId: "x", factoryRestore: false });
    await flash();                       // nobody listens yet
    const id = await ipc.call("plugin:event|listen", { event: "flash:event" });
    await flash();
    await ipc.call("plugin:event|unlisten", { event: "flash:event", eventId: id });
    await flash();
    return seen;
  )JS");
  // One flash of the default bodies sends three lines, so exactly three entries mean that the
  // first and last flash were not heard.
  EXPECT_EQ(got, json::parse(R"(["p line 1","p line 2","p line 3"])"));
}

// Runs a command line in a folder; true when it exits with 0.
bool run_in(const std::filesystem::path& folder, const std::string& command) {
  // The quotes keep a path with spaces in one piece, and && keeps the command from running in some
  // other folder when cd fails.
  return std::system(("cd '" + folder.string() + "' && " + command + " >/dev/null").c_str()) == 0;
}

TEST(Bridge, TheRealInspectionReadsABundleMadeWithZip) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("velmora-bridge-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before zip reads it.
  std::ofstream(folder / "manifest.json")
      << R"({"productId":"velmora-one","chip":"esp32s3","displayName":"Velmora One",)"
      << R"("files":[{"path":"app.bin","address":"0x10000"}]})";
  std::ofstream(folder / "app.bin") << std::string(4096, '\x5a');
  ASSERT_TRUE(run_in(folder, "zip -q good.zip manifest.json app.bin && zip -q no-manifest.zip app.bin"));
  PageRun run;
  // Puts the real function in place of the test body, so the path from the page reaches actual
  // archive reading.
  run.bodies.inspect_firmware_bundle = inspect_firmware_bundle;
  // Builds a JavaScript expression for one archive. Dumping the path as JSON escapes characters
  // that would break the string literal.
  auto inspect = [&](const char* name) {
    return "await settle(ipc.call('inspect_firmware_bundle', {firmwarePath: " + json((folder / name).string()).dump() +
           "}))";
  };
  const json got = must_run(run, "return [" + inspect("good.zip") + "," + inspect("no-manifest.zip") + "];");
  // Removed once the page has its answers and before the checks, so a failed check below does not
  // leave the folder behind.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(got.size(), 2u) << got.dump();
  // The manifest says nothing about eraseFirst, and the result still has it as true, so that is
  // what an absent key means. The app, 4096 bytes of 0x5A, yields no identity and reads null.
  EXPECT_EQ(
      got[0],
      json::parse(
          R"({"ok":true,"value":{"productId":"velmora-one","chip":"esp32s3","displayName":"Velmora One","eraseFirst":true,"app":null}})"));
  EXPECT_EQ(got[1]["ok"], false);
  EXPECT_EQ(got[1]["value"]["code"], "bundle_missing_manifest") << got[1].dump();
}

TEST(Bridge, MessagesThatDoNotComeFromTheInjectedBridgeAreRefused) {
  int products_listed = 0;
  PageRun run;
  // Counts the calls that get through. The messages below ask for this harmless command, so a
  // single accepted one would show in the counter.
  run.bodies.list_products = [&](const ResourceRoots&) -> std::expected<std::vector<ProductSummary>, FlashError> {
    ++products_listed;
    return std::vector<ProductSummary>{};
  };
  // The messages have, in order, no key, a wrong key, an object instead of text, a key that is a
  // number, and text that is not JSON. The iframe then shows that a subframe of the page does not
  // get the bridge object.
  const json got = must_run(run, R"JS(
    const handler = window.webkit.messageHandlers.velmora;
    handler.postMessage(JSON.stringify({ id: 900, name: "list_products", args: {} }));
    handler.postMessage(JSON.stringify({ key: "guessed", id: 901, name: "list_products", args: {} }));
    handler.postMessage({ id: 902, name: "list_products", args: {} });
    handler.postMessage(JSON.stringify({ key: 5, id: 903, name: "list_products", args: {} }));
    handler.postMessage("{ not json");
    const frame = document.createElement("iframe");
    document.body.append(frame);
    await barrier();
    return { subframeBridge: typeof frame.contentWindow.__VELMORA_IPC__ };
  )JS");
  EXPECT_EQ(products_listed, 0);
  EXPECT_EQ(got, json::parse(R"({"subframeBridge":"undefined"})"));
}

}  // namespace
}  // namespace velmora::testing
