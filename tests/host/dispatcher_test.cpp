// The dispatcher without any GUI: argument rules, name matching, answers and the flash worker.
#include "commands/dispatcher.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Records events and answers in one sequence, the order the page would see them in.
class RecordingApp final : public AppHandle {
 public:
  // May be called from a flash worker while the test's thread reads, so every access to the list
  // takes the lock. The line is the event's name, a space and its JSON.
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    log_.push_back(std::string(event) + " " + payload);
  }
  // The helper `call` enters answers here, which puts them in the same sequence as the events.
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can go through it without the lock while a worker may still be
  // adding lines.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// One dispatched call and the answer it waits for. The promise is shared with the answer callback,
// which may run on another thread.
struct Call {
  bool handled = false;
  std::shared_ptr<std::promise<CallAnswer>> promise = std::make_shared<std::promise<CallAnswer>>();
  // Initialised from `promise`, so it must stay declared after it.
  std::future<CallAnswer> future = promise->get_future();

  // May be used once per call, since taking the value leaves the future empty.
  CallAnswer get() {
    // A missing answer would hang the page forever; fail instead of hanging the test.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }
};

// Dispatches one command and returns without waiting; use `get` for the answer. Its callback
// writes "resolve" or "reject" with the JSON into the app's log.
std::unique_ptr<Call> call(const CommandBodies& bodies, const std::shared_ptr<RecordingApp>& app, std::string_view name,
                           const json& args) {
  auto c = std::make_unique<Call>();
  // The callback holds its own share of the promise and of the app, so both exist for as long as
  // an answer may come.
  auto promise = c->promise;
  // The roots are a temporary: a flash must hold its own copy, as the call is over when it runs.
  c->handled = dispatch_command(bodies, ResourceRoots{{}, "/project"}, app, name, args, [promise, app](CallAnswer a) {
    // Noted before the promise is fulfilled: a test that returns from `get` must already find the
    // answer's line in the log.
    app->note(std::string(a.ok ? "resolve " : "reject ") + a.json);
    promise->set_value(std::move(a));
  });
  return c;
}

// Bodies that record what reached them; the flash body answers with an outcome.
struct Recorder {
  // The flash body runs on a thread other than the test's, and two flashes may overlap. Tests read
  // the lists without the lock, but after `get`, when the body is done.
  std::mutex mutex;
  std::vector<FlashRequest> flashes;
  std::vector<std::string> inspected;
  std::vector<std::string> boards;

  // The functions keep a pointer to this recorder, so it must outlive every call made with them.
  // They are given by position and must follow the member order of `CommandBodies`; the last two
  // are left empty.
  CommandBodies bodies() {
    return {[](const ResourceRoots&) -> std::expected<std::vector<ProductSummary>, FlashError> {
              return std::vector<ProductSummary>{{"velmora-one", "Velmora One"}};
            },
            []() -> std::expected<std::vector<SerialDeviceInfo>, FlashError> { return {}; },
            [this](std::string_view path) -> std::expected<FirmwareBundleInfo, FlashError> {
              std::lock_guard lock(mutex);
              // Recorded before failing, so a test can see that the body was reached although the
              // answer is a rejection.
              inspected.emplace_back(path);
              return std::unexpected(FlashError{"bundle_missing", "Firmware bundle not found.", {}});
            },
            [this](const ResourceRoots&, EventSink&, const FlashRequest& r,
                   const std::atomic<bool>&) -> std::expected<FlashOutcome, FlashError> {
              std::lock_guard lock(mutex);
              flashes.push_back(r);
              return FlashOutcome{true, "Flash complete."};
            },
            []() -> std::expected<std::vector<PortlessAdapter>, FlashError> {
              // The ids are written in hexadecimal here but come out as decimal JSON numbers:
              // 0x1a86 is 6790 and 0x7523 is 29987.
              return std::vector<PortlessAdapter>{
                  {"CH34x USB-serial adapter", 0x1a86, 0x7523, std::nullopt, "ch341", "claimed"}};
            },
            // A locked board at "locked"; no answer anywhere else.
            [this](EventSink& sink, const std::string& port,
                   const std::atomic<bool>&) -> std::expected<BoardInfo, FlashError> {
              {
                // Held for the list alone and released before the event is sent, so the recorder's
                // lock is not kept while the sink takes its own.
                std::lock_guard lock(mutex);
                boards.push_back(port);
              }
              // Sent for either port, so both the success and the failure have an event before
              // their answer.
              sink.emit(FlashEvent{"info", "Connecting...", "connecting", std::nullopt, std::nullopt});
              if (port != "locked") return std::unexpected(FlashError{"connect_failed", "No answer.", std::nullopt});
              // Just two fields are filled; the others must appear in the answer as null and not
              // be left out.
              BoardInfo board;
              board.chip = "ESP32-C3";
              board.isProtected = true;
              return board;
            },
            {},
            {}};
  }
};

// One case of the argument rules. The arguments are JSON text, so a row can hold shapes such as an
// array or a null exactly as a page would send them.
struct ArgumentRow {
  const char* label;
  const char* name;
  const char* args;
  // Empty: the call must pass; otherwise the rejection must name the command and this key.
  const char* rejected_key;
};

class ArgumentRules : public ::testing::TestWithParam<ArgumentRow> {};

// A rejected row must reach no body at all, while a passing row must reach its own body once. For
// `inspect_firmware_bundle` and `read_board` the recorder's bodies still answer with a failure, so
// there the recorded text is the proof and not `answer.ok`.
TEST_P(ArgumentRules, RejectBeforeTheBodyRunsOrPassTextsUnchanged) {
  const ArgumentRow& row = GetParam();
  Recorder recorder;
  auto app = std::make_shared<RecordingApp>();
  auto c = call(recorder.bodies(), app, row.name, json::parse(row.args));
  ASSERT_TRUE(c->handled);
  const CallAnswer answer = c->get();
  if (*row.rejected_key) {
    EXPECT_FALSE(answer.ok);
    // A refused argument is reported as a plain JSON string, unlike a body's failure, which is an
    // object with code, message and help.
    const json value = json::parse(answer.json);
    ASSERT_TRUE(value.is_string()) << answer.json;
    const auto text = value.get<std::string>();
    EXPECT_NE(text.find(row.name), std::string::npos) << text;
    // Looked for with its quotes, so "port" is not found by chance inside a longer word.
    EXPECT_NE(text.find(std::string("\"") + row.rejected_key + "\""), std::string::npos) << text;
    EXPECT_TRUE(recorder.flashes.empty());
    EXPECT_TRUE(recorder.inspected.empty());
    EXPECT_TRUE(recorder.boards.empty());
  } else if (std::string_view(row.name) == "read_board") {
    ASSERT_EQ(recorder.boards.size(), 1u);
    EXPECT_EQ(recorder.boards[0], " COM3 ");
    // Leaves before the count below: this call logs two lines, the "connecting" event and the
    // rejection.
    return;  // a flash task sends its events
  } else if (std::string_view(row.name) == "flash_device") {
    EXPECT_TRUE(answer.ok) << answer.json;
    ASSERT_EQ(recorder.flashes.size(), 1u);
  } else {
    ASSERT_EQ(recorder.inspected.size(), 1u);
  }
  // The one line is the answer itself, so an event would make it two.
  EXPECT_EQ(app->log().size(), 1u) << "no event may be sent for a call";
}

// A null `firmwarePath` counts as left out for a flash, but is refused for an inspection, which
// needs it. The row with several bad arguments lacks the port and has a wrong product and a wrong
// restore flag, and must name the port, which fixes the order of the checks. An array has no keys,
// so its port is missing too. Labels become test names: they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ArgumentRules,
    ::testing::Values(
        ArgumentRow{"flash_without_firmware_path", "flash_device",
                    R"({"port":"/dev/ttyUSB0","productId":"p","factoryRestore":false})", ""},
        ArgumentRow{"flash_with_null_firmware_path", "flash_device",
                    R"({"port":"/dev/ttyUSB0","productId":"p","firmwarePath":null,"factoryRestore":true})", ""},
        ArgumentRow{"flash_with_extra_keys", "flash_device",
                    R"({"port":"p","productId":"p","factoryRestore":true,"other":[1]})", ""},
        ArgumentRow{"flash_without_factory_restore", "flash_device",
                    R"({"port":"p","productId":"p","firmwarePath":"/a.zip"})", "factoryRestore"},
        ArgumentRow{"flash_with_factory_restore_text", "flash_device",
                    R"({"port":"p","productId":"p","factoryRestore":"true"})", "factoryRestore"},
        ArgumentRow{"flash_with_factory_restore_null", "flash_device",
                    R"({"port":"p","productId":"p","factoryRestore":null})", "factoryRestore"},
        ArgumentRow{"flash_with_null_port", "flash_device", R"({"port":null,"productId":"p","factoryRestore":true})",
                    "port"},
        ArgumentRow{"flash_without_port_checks_port_first", "flash_device", R"({"productId":1,"factoryRestore":"x"})",
                    "port"},
        ArgumentRow{"flash_with_numeric_product", "flash_device", R"({"port":"p","productId":7,"factoryRestore":true})",
                    "productId"},
        ArgumentRow{"flash_with_numeric_firmware_path", "flash_device",
                    R"({"port":"p","productId":"p","firmwarePath":3,"factoryRestore":true})", "firmwarePath"},
        ArgumentRow{"flash_with_array_arguments", "flash_device", R"([])", "port"},
        ArgumentRow{"inspect_without_path", "inspect_firmware_bundle", R"({})", "firmwarePath"},
        ArgumentRow{"inspect_with_null_path", "inspect_firmware_bundle", R"({"firmwarePath":null})", "firmwarePath"},
        ArgumentRow{"inspect_with_path", "inspect_firmware_bundle", R"({"firmwarePath":" /tmp/A B.ZIP "})", ""},
        ArgumentRow{"read_board_with_port", "read_board", R"({"port":" COM3 ","other":1})", ""},
        ArgumentRow{"read_board_without_port", "read_board", R"({})", "port"},
        ArgumentRow{"read_board_with_numeric_port", "read_board", R"({"port":3})", "port"}),
    [](const auto& test_info) { return std::string(test_info.param.label); });

// Spaces at the ends, capitals and "./x/../y.zip" must all survive: the dispatcher may not trim,
// change case or tidy a path, since the bodies are to judge the text the page sent.
TEST(Dispatcher, PassesTextsExactlyAsReceived) {
  Recorder recorder;
  auto app = std::make_shared<RecordingApp>();
  // Waiting for each answer also ensures that the body has finished with the recorder before its
  // lists are read.
  call(recorder.bodies(), app, "inspect_firmware_bundle", {{"firmwarePath", " /tmp/A B.ZIP "}})->get();
  call(recorder.bodies(), app, "flash_device",
       {{"port", " COM3 "}, {"productId", "Velmora-One"}, {"firmwarePath", "./x/../y.zip"}, {"factoryRestore", true}})
      ->get();
  ASSERT_EQ(recorder.inspected, std::vector<std::string>{" /tmp/A B.ZIP "});
  ASSERT_EQ(recorder.flashes.size(), 1u);
  EXPECT_EQ(recorder.flashes[0].port, " COM3 ");
  EXPECT_EQ(recorder.flashes[0].productId, "Velmora-One");
  EXPECT_EQ(recorder.flashes[0].firmwarePath, "./x/../y.zip");
  EXPECT_TRUE(recorder.flashes[0].factoryRestore);
}

TEST(Dispatcher, ReadBoardAnswersTheBoardRecordAfterItsEventsOrTheFailureRecord) {
  Recorder recorder;
  auto app = std::make_shared<RecordingApp>();
  const CallAnswer locked = call(recorder.bodies(), app, "read_board", {{"port", "locked"}})->get();
  EXPECT_TRUE(locked.ok);
  // Compared as text, not parsed, so the order of the keys is fixed as well. The field
  // `isProtected` appears as "protected".
  EXPECT_EQ(locked.json, R"({"chip":"ESP32-C3","revision":null,"mac":null,"flashSize":null,"protected":true,)"
                         R"("partitions":null,"running":null,"app":null,"bootloader":null})");
  const CallAnswer silent = call(recorder.bodies(), app, "read_board", {{"port", "/dev/ttyUSB0"}})->get();
  EXPECT_FALSE(silent.ok);
  EXPECT_EQ(silent.json, R"({"code":"connect_failed","message":"No answer.","help":null})");
  const auto log = app->log();
  // Two lines for each call: event, resolve, event, reject. The answers are therefore at 1 and 3.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with(std::string(flash_event_name) + " ")) << log[0];
  EXPECT_TRUE(log[1].starts_with("resolve ")) << log[1];
  EXPECT_TRUE(log[3].starts_with("reject ")) << log[3];
}

TEST(Dispatcher, MatchesTheNamesExactly) {
  Recorder recorder;
  auto app = std::make_shared<RecordingApp>();
  // Near misses: other capitals, a trailing space, another spelling, another plug-in's command and
  // no name at all. Each must be left alone.
  for (const char* name : {"Flash_Device", "LIST_PRODUCTS", "list_products ", "listProducts", "Find_Portless_Adapters",
                           "plugin:event|listen", ""}) {
    bool answered = false;
    // False tells the caller that the command is not the dispatcher's, so the callback must stay
    // unused; an answer as well would mean two for one call if another handler takes it.
    EXPECT_FALSE(dispatch_command(recorder.bodies(), {}, app, name, json::object(), [&](CallAnswer) {
      answered = true;
    })) << name;
    EXPECT_FALSE(answered) << name;
  }
}

TEST(Dispatcher, WritesResultsAndFailuresAsJson) {
  Recorder recorder;
  auto app = std::make_shared<RecordingApp>();
  auto products = call(recorder.bodies(), app, "list_products", json::object())->get();
  EXPECT_TRUE(products.ok);
  EXPECT_EQ(products.json, R"([{"id":"velmora-one","displayName":"Velmora One"}])");
  // The null pointer becomes JSON null: a command without arguments must accept that as well as an
  // empty object.
  auto devices = call(recorder.bodies(), app, "list_serial_devices", nullptr)->get();
  EXPECT_TRUE(devices.ok);
  EXPECT_EQ(devices.json, "[]");
  auto adapters = call(recorder.bodies(), app, "find_portless_adapters", json::object())->get();
  EXPECT_TRUE(adapters.ok);
  EXPECT_EQ(adapters.json, R"([{"name":"CH34x USB-serial adapter","vid":6790,"pid":29987,"product":null,)"
                           R"("module":"ch341","cause":"claimed"}])");
  auto failed = call(recorder.bodies(), app, "inspect_firmware_bundle", {{"firmwarePath", "/x"}})->get();
  EXPECT_FALSE(failed.ok);
  // Parsed before comparing, so here the order of the keys does not matter.
  EXPECT_EQ(json::parse(failed.json),
            json::parse(R"({"code":"bundle_missing","message":"Firmware bundle not found.","help":null})"));
}

// The exception must not leave the dispatcher, or the page would wait for an answer that does not
// come. It becomes a rejection that carries the exception's text.
TEST(Dispatcher, SyncBodyThatThrowsIsStillAnswered) {
  Recorder recorder;
  CommandBodies bodies = recorder.bodies();
  // Replaces one body and keeps the recorder's others.
  bodies.list_serial_devices = []() -> std::expected<std::vector<SerialDeviceInfo>, FlashError> {
    throw std::runtime_error("enumerator exploded");
  };
  auto app = std::make_shared<RecordingApp>();
  auto answer = call(bodies, app, "list_serial_devices", json::object())->get();
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("enumerator exploded"), std::string::npos) << answer.json;
}

// A flash body that throws, in the ways a worker can end without a result.
TEST(FlashWorker, AbnormalEndBecomesFlashTaskFailedWithTheWorkersDescription) {
  // `fail` throws inside the body, and `help` is the text expected in the answer's help field.
  struct Row {
    std::function<void()> fail;
    std::string help;
  };
  // The text of `bad_alloc` differs between standard libraries, so it is asked for and not written
  // out. The thrown number has no description at all and must get the fixed sentence.
  const std::vector<Row> rows = {
      {[] { throw std::runtime_error("tool lookup crashed"); }, "tool lookup crashed"},
      {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {[] { throw 42; }, "the flashing task ended with an unknown exception"},
  };
  for (const Row& row : rows) {
    Recorder recorder;
    CommandBodies bodies = recorder.bodies();
    // Holding `row` and `recorder` by reference works because `get` waits for the answer before
    // this round of the loop ends.
    bodies.run_flash = [&row](const ResourceRoots&, EventSink& sink, const FlashRequest&,
                              const std::atomic<bool>&) -> std::expected<FlashOutcome, FlashError> {
      // An event goes out first, so the failure comes in the middle of a run that has already
      // reported something.
      sink.emit({"info", "Starting flash sequence.", {}, 0.0f, std::string("flash")});
      row.fail();
      // Not reached, as each row throws; it completes the function for the compiler.
      return FlashOutcome{};
    };
    auto app = std::make_shared<RecordingApp>();
    auto answer =
        call(bodies, app, "flash_device", {{"port", "p"}, {"productId", "x"}, {"factoryRestore", false}})->get();
    EXPECT_FALSE(answer.ok);
    // Code and message are the same for every kind of exception; the help text alone tells them
    // apart.
    EXPECT_EQ(json::parse(answer.json),
              (json{{"code", "flash_task_failed"}, {"message", "Flashing task failed to run."}, {"help", row.help}}));
  }
}

TEST(FlashWorker, RunsOffTheCallingThreadAndSendsEveryEventBeforeTheAnswer) {
  // Holds the body back until the test has seen that dispatching returned. If the body ran on the
  // calling thread, the test would stop here for good, as `count_down` comes after the call.
  std::latch release(1);
  // Written by the worker and read after `get`; the promise and future order the two, so no lock
  // is needed.
  std::thread::id body_thread;
  Recorder recorder;
  CommandBodies bodies = recorder.bodies();
  bodies.run_flash = [&](const ResourceRoots& roots, EventSink& sink, const FlashRequest&,
                         const std::atomic<bool>&) -> std::expected<FlashOutcome, FlashError> {
    body_thread = std::this_thread::get_id();
    // Checks the worker's copy of the roots: the object handed to the dispatcher was a temporary
    // in `call` and is gone by the time the latch opens.
    EXPECT_EQ(roots.project_dir, "/project");
    release.wait();  // the dispatcher must have returned while the run goes on
    sink.emit({"info", "Connecting to device.", std::string("connecting"), 0.0f, std::string("flash")});
    sink.emit(
        {"info", "Writing at 0x00010000... (50 %)", std::string("writing firmware"), 50.0f, std::string("image")});
    // The empty progress and scope must appear as null, where the 0.0f above must stay a number.
    sink.emit({"error", "A fatal error occurred.", std::string("error"), {}, {}});
    return std::unexpected(FlashError{"connect_failed", "Could not connect.", "Check the cable."});
  };
  auto app = std::make_shared<RecordingApp>();
  auto c = call(bodies, app, "flash_device", {{"port", "p"}, {"productId", "x"}, {"factoryRestore", false}});
  // The body is still waiting, so neither an event nor an answer can be there yet.
  EXPECT_TRUE(app->log().empty());
  release.count_down();
  c->get();
  EXPECT_NE(body_thread, std::this_thread::get_id());
  // The exact sequence: three events in the order sent, then the answer. One literal uses the
  // delimiter x because its text contains a bracket followed by a quote, which would end a plain
  // raw string.
  EXPECT_EQ(
      app->log(),
      (std::vector<std::string>{
          R"(flash:event {"level":"info","message":"Connecting to device.","stage":"connecting","progress":0.0,"progressScope":"flash"})",
          R"x(flash:event {"level":"info","message":"Writing at 0x00010000... (50 %)","stage":"writing firmware","progress":50.0,"progressScope":"image"})x",
          R"(flash:event {"level":"error","message":"A fatal error occurred.","stage":"error","progress":null,"progressScope":null})",
          R"(reject {"code":"connect_failed","message":"Could not connect.","help":"Check the cable."})"}));
}

TEST(FlashWorker, TwoFlashesInQuickSuccessionRunTogetherAndBothAnswer) {
  // A mutex and condition variable rather than std::latch, whose arrive_and_wait misses the
  // second arrival with MinGW's runtime.
  std::mutex mutex;
  // Shared by both bodies, which meet here: each counts itself in, then waits for the other.
  std::condition_variable arrived;
  int running = 0;
  Recorder recorder;
  CommandBodies bodies = recorder.bodies();
  bodies.run_flash = [&](const ResourceRoots&, EventSink&, const FlashRequest& r,
                         const std::atomic<bool>&) -> std::expected<FlashOutcome, FlashError> {
    std::unique_lock lock(mutex);
    // Not lowered again, so the first body still finds 2 however late it wakes.
    ++running;
    arrived.notify_all();
    // The wait gives up the mutex, which lets the second body in. The first finds 1 and sleeps;
    // the second makes it 2, wakes the first and passes straight through.
    arrived.wait(lock, [&] { return running == 2; });  // deadlocks unless the two runs overlap
    // The port in the message shows that each answer belongs to its own request.
    return FlashOutcome{true, "Flash complete. " + r.port};
  };
  auto app = std::make_shared<RecordingApp>();
  auto first = call(bodies, app, "flash_device", {{"port", "A"}, {"productId", "x"}, {"factoryRestore", false}});
  // Dispatched before the first answer is awaited; waiting in between would hold up the very run
  // the first one needs.
  auto second = call(bodies, app, "flash_device", {{"port", "B"}, {"productId", "x"}, {"factoryRestore", true}});
  EXPECT_EQ(json::parse(first->get().json)["message"], "Flash complete. A");
  EXPECT_EQ(json::parse(second->get().json)["message"], "Flash complete. B");
}

}  // namespace
}  // namespace velmora
