#include "flash/flash_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "commands/commands.hpp"
#include "platform/paths.hpp"
#include "support/bundles.hpp"
#include "support/environment.hpp"
#include "support/fake_tool.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

using Events = std::vector<FlashEvent>;

// Records every event and whether one arrived on a thread other than the run's caller.
struct RecordingSink final : EventSink {
  void emit(const FlashEvent& event) override {
    if (std::this_thread::get_id() != caller) foreign_thread = true;
    events.push_back(event);
  }
  Events events;
  std::thread::id caller = std::this_thread::get_id();
  bool foreign_thread = false;
};

const FlashEvent kStarting{"info", "Starting flash sequence.", "connecting", 0.0f, "flash"};
const FlashEvent kConnecting{"info", "Connecting to device.", "connecting", std::nullopt, std::nullopt};
const FlashEvent kComplete{"info", "Flash complete.", "complete", 100.0f, "flash"};

// A tool line: the progress it carries (or the last one before it) is of one image.
FlashEvent line(std::string message, std::optional<std::string> stage = {}, std::optional<float> progress = {}) {
  std::optional<std::string> scope;
  if (progress) scope = "image";
  return {"info", std::move(message), std::move(stage), progress, std::move(scope)};
}

// A bundle of three images, the fake tool in "res/tools" and PATH pointing at an empty folder,
// so that only this run's tool can be found.
class FlashRun : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ =
        make_bundle(tmp_.path(),
                    R"({"productId":"velmora-s3-devkit","chip":"esp32s3","baudRate":460800,"eraseFirst":false,)"
                    R"("files":[{"path":"bootloader.bin","address":"0x1000"},)"
                    R"({"path":"partition-table.bin","address":"0x8000"},{"path":"app.bin","address":"0x10000"}]})",
                    {{"bootloader.bin", std::string(0x2000, 'b')},
                     {"partition-table.bin", std::string(0xc00, 'p')},
                     {"app.bin", std::string(0x30000, 'a')}});
  }

  // The board's port is only listed, never there to be opened: the check that the new firmware
  // started (tests/flash/boot_check_test.cpp) is off, so these runs show the tool's events alone.
  // The tool is asked for: "auto" would take the built-in engine.
  FlashRequest request(std::string port = "/dev/ttyUSB0") const {
    FlashRequest r{std::move(port), "velmora-s3-devkit", bundle_.string(), false};
    r.bootCheckSeconds = 0;
    r.flasher = "esptool";
    return r;
  }

  std::expected<FlashOutcome, FlashError> run(const std::string& scenario, const FlashRequest& req,
                                              const detail::FlashRunParts& parts = {}) {
    tool_.scenario(scenario);
    return detail::run_flash_with(roots_at(tmp_ / "res"), sink_, req, parts);
  }
  std::expected<FlashOutcome, FlashError> run(const std::string& scenario) { return run(scenario, request()); }

  // The run's own first events: the start, the engine it runs (this test's fake tool, found
  // through the resource lookup) and the connect; then the tool's lines and the last event.
  Events with_start(Events middle, std::optional<FlashEvent> last = kComplete) const {
    const std::string tool = utf8_from_path((tmp_ / "res" / "tools" / "esptool.exe").make_preferred());
    Events all = {
        kStarting, {"info", "Flasher: esptool at " + tool, "connecting", std::nullopt, std::nullopt}, kConnecting};
    all.insert(all.end(), middle.begin(), middle.end());
    if (last) all.push_back(*last);
    return all;
  }

  TempDir tmp_;
  FakeTool tool_{tmp_ / "res"};
  fs::path bundle_;
  RecordingSink sink_;
  FlashRunSurroundings surroundings_{tmp_.path()};
};

const FlashOutcome kSuccess{true, "Flash complete."};

// Once the user has interrupted, no tool is started, and a tool stopped on that request is
// reported as interrupted, not as a failure of the board.
TEST_F(FlashRun, InterruptedRunsStartNoToolAndSaySo) {
  std::atomic<bool> stop{true};
  detail::FlashRunParts parts;
  parts.stop = &stop;
  auto stopped = run("touch started\n", request(), parts);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "interrupted");
  EXPECT_FALSE(tool_.touched("started"));

  stop = false;
  std::thread user([&] {
    for (int i = 0; i < 400 && !tool_.touched("started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  tool_.scenario("sleep 300\ntouch started\nsleep 300\nexit 143\n");
  auto ended = detail::run_flash_with(roots_at(tmp_ / "res"), sink_, request(), parts);
  user.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "interrupted");
}

TEST_F(FlashRun, ASilentSuccessfulToolGivesExactlyFourEvents) {
  EXPECT_EQ(run("", request(" /dev/ttyUSB0 ")), kSuccess);
  EXPECT_EQ(sink_.events, with_start({}));
  EXPECT_FALSE(sink_.foreign_thread);

  const auto args = tool_.arguments();
  ASSERT_EQ(args.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"--chip", "esp32s3", "--port", " /dev/ttyUSB0 ", "--baud", "460800"}));
  EXPECT_EQ(args[17], "4MB");
  EXPECT_EQ(args[18], "0x00001000");
  EXPECT_EQ(read_file(args[19]), std::string(0x2000, 'b'));  // the unpacked image
  EXPECT_EQ(args[20], "0x00008000");
  EXPECT_EQ(args[22], "0x00010000");
}

// esptool reads an esptool.cfg from its current folder (its custom reset sequence is run as
// Python code) and takes options and a configuration file from ESPTOOL_* variables; TERM makes
// esptool 5 write for a terminal, and a piped Python tool holds its lines back. A flash started
// from a folder holding such a file, with such variables set, gives the tool none of them.
TEST_F(FlashRun, TheToolRunsInTheWorkFolderWithAPlainEnvironment) {
  write_file(tmp_ / "downloads/esptool.cfg", "[esptool]\ncustom_reset_sequence = D0|R1|W0.1\n");
  const InFolder downloads(tmp_ / "downloads");
  const ScopedEnv term("TERM", "xterm-256color");
  const ScopedEnv config("ESPTOOL_CFGFILE", (tmp_ / "downloads/esptool.cfg").string());
  const ScopedEnv baud("ESPTOOL_BAUD", "9600");
  const ScopedEnv no_color("NO_COLOR", "");
  const ScopedEnv unbuffered("PYTHONUNBUFFERED", std::nullopt);
  const ScopedEnv kept("VELMORA_KEPT", "kept");
  EXPECT_EQ(run("cwd\nenv TERM\nenv ESPTOOL_CFGFILE\nenv ESPTOOL_BAUD\nenv NO_COLOR\nenv PYTHONUNBUFFERED\n"
                "env VELMORA_KEPT\n"),
            kSuccess);
  // Starting, the flasher's name, connecting, then the tool's lines and the end.
  ASSERT_EQ(sink_.events.size(), 11u);
  std::vector<std::string> printed;
  for (std::size_t i = 4; i < 10; ++i) printed.push_back(sink_.events[i].message);
  EXPECT_EQ(printed, (std::vector<std::string>{"TERM unset", "ESPTOOL_CFGFILE unset", "ESPTOOL_BAUD unset",
                                               "NO_COLOR=1", "PYTHONUNBUFFERED=1", "VELMORA_KEPT=kept"}));
  // The folder the images were unpacked into, which holds nothing else.
  const fs::path work_folder = fs::path(tool_.arguments().back()).parent_path();
  EXPECT_TRUE(fs::equivalent(path_from_utf8(sink_.events[3].message), work_folder)) << sink_.events[3].message;
  EXPECT_FALSE(fs::exists(work_folder / "esptool.cfg"));
}

// The tool runs in the work folder, so the images must be named in full even when the
// temporary folder is given relative to the current one.
TEST_F(FlashRun, ImagesUnderARelativeTemporaryFolderAreNamedInFull) {
  const InFolder here(tmp_.path());
  const ScopedEnv relative("TMPDIR", "tmp");
  EXPECT_EQ(run(""), kSuccess);
  const auto args = tool_.arguments();
  ASSERT_EQ(args.size(), 24u);
  for (const std::size_t image : {19u, 21u, 23u}) {
    EXPECT_TRUE(path_from_utf8(args[image]).is_absolute()) << args[image];
    EXPECT_TRUE(fs::exists(path_from_utf8(args[image]))) << args[image];
  }
}

TEST_F(FlashRun, ABlankPortStopsTheRunBeforeAnyEvent) {
  for (const char* port : {"", "   ", "\t\xE3\x80\x80\n"}) {
    EXPECT_EQ(run("touch started\n", request(port)),
              std::unexpected(FlashError{"port_missing", "No serial device selected.",
                                         "Select the connected Velmora device and try again."}));
  }
  EXPECT_TRUE(sink_.events.empty());
  EXPECT_FALSE(tool_.touched("started"));
}

TEST_F(FlashRun, FailuresBeforeTheToolStartsFollowTheStartEvent) {
  FlashRequest no_bundle = request();
  no_bundle.firmwarePath.reset();
  EXPECT_EQ(run("", no_bundle).error().code, "bundle_missing");
  EXPECT_EQ(sink_.events, Events{kStarting});

  sink_.events.clear();
  fs::remove(tool_.file());
  // Only when the tool is asked for is a missing tool a failure; reported before the bundle is
  // looked at.
  EXPECT_EQ(run("", request()).error().code, "tool_missing");
  EXPECT_EQ(sink_.events, Events{kStarting});
}

// app-config.json chooses the engine; the request's own choice (the command line's) comes first.
TEST_F(FlashRun, TheCatalogueOrTheRequestChoosesTheEngine) {
  write_file(tmp_ / "res" / "app-config.json",
             R"({"esptoolPath":"","firmwareDir":"","products":[],"flasher":"builtin"})");
  FlashRequest configured = request();
  configured.flasher.reset();
  // The built-in engine opens the port itself: this machine has no /dev/ttyUSB0.
  EXPECT_EQ(run("touch started\n", configured).error().code, "port_disconnected");
  EXPECT_FALSE(tool_.touched("started"));
  EXPECT_EQ(sink_.events.at(1).message, "Flasher: built-in");

  sink_.events.clear();
  EXPECT_EQ(run("touch started\n", request()), kSuccess);
  EXPECT_TRUE(tool_.touched("started"));
  EXPECT_EQ(sink_.events, with_start({}));

  // A catalogue that cannot be parsed is said before anything else; one that is missing leaves
  // the choice to "auto".
  sink_.events.clear();
  write_file(tmp_ / "res" / "app-config.json", R"({"products":[],"flasher":"fast"})");
  EXPECT_EQ(run("", configured).error().code, "config_parse_failed");
  EXPECT_TRUE(sink_.events.empty());

  // "auto" takes the built-in engine, though the tool is installed...
  fs::remove(tmp_ / "res" / "app-config.json");
  fs::remove(tool_.file().parent_path() / "started");
  sink_.events.clear();
  EXPECT_EQ(run("touch started\n", configured).error().code, "port_disconnected");
  EXPECT_EQ(sink_.events.at(1).message, "Flasher: built-in");
  EXPECT_FALSE(tool_.touched("started"));
  // ...and hands the tool a chip the built-in engine does not flash.
  FlashRequest other_chip = configured;
  other_chip.firmwarePath = make_bundle(tmp_.path(),
                                        R"({"productId":"velmora-s3-devkit","chip":"esp8266","eraseFirst":false,)"
                                        R"("files":[{"path":"app.bin","address":"0x10000"}]})",
                                        {{"app.bin", std::string(0x4000, 'a')}}, "esp8266.zip")
                                .string();
  sink_.events.clear();
  EXPECT_EQ(run("touch started\n", other_chip), kSuccess);
  EXPECT_TRUE(tool_.touched("started"));
  EXPECT_TRUE(sink_.events.at(1).message.starts_with("Flasher: esptool at ")) << sink_.events.at(1).message;
  // Without a tool, the refusal stands.
  fs::remove(tool_.file());
  EXPECT_EQ(run("", other_chip).error().code, "chip_unsupported");
}

TEST_F(FlashRun, TheRealToolsLinesBecomeStagesAndProgress) {
  const auto result =
      run("out Serial port /dev/ttyUSB0\\n\n"
          "out Connecting....\\n\n"
          "out Chip is esp32s3 (revision v0.2)\\n\n"
          "out Compressed 8192 bytes to 5120...\\n\n"
          "out Writing at 0x00001000... (50 %)\\n\n"
          "out Writing at 0x00001c00... (100 %)\\n\n"
          "out Wrote 8192 bytes (5120 compressed) at 0x00001000 in 0.2 seconds (effective 327.5 kbit/s)...\\n\n"
          "out Hash of data verified.\\n\n"
          "out Writing at 0x00008000... (100 %)\\n\n"
          "out Writing at 0x00010000... (33 %)\\n\n"
          "out Leaving...\\n\n"
          "out Hard resetting via RTS pin...\\n\n");
  EXPECT_EQ(result, kSuccess);
  EXPECT_EQ(sink_.events,
            with_start({
                line("Serial port /dev/ttyUSB0"),
                line("Connecting....", "connecting"),
                line("Chip is esp32s3 (revision v0.2)", "connecting"),
                line("Compressed 8192 bytes to 5120...", "connecting"),
                line("Writing at 0x00001000... (50 %)", "writing bootloader", 50),
                line("Writing at 0x00001c00... (100 %)", "writing bootloader", 100),
                line("Wrote 8192 bytes (5120 compressed) at 0x00001000 in 0.2 seconds (effective 327.5 kbit/s)...",
                     "writing bootloader", 100),
                line("Hash of data verified.", "verifying", 100),
                line("Writing at 0x00008000... (100 %)", "writing partitions", 100),
                line("Writing at 0x00010000... (33 %)", "writing firmware", 33),
                line("Leaving...", "writing firmware", 33),
                line("Hard resetting via RTS pin...", "complete", 33),
            }));
}

// As a terminal shows them: a lone CR ends a line too, and escapes are gone before a line is an
// event or part of what is classified.
TEST_F(FlashRun, LinesAreCutAsATerminalShowsThemAndUndecodableOnesLeaveNoTrace) {
  // The undecodable line holds a failure phrase: it must not reach the classifier either; nor
  // may a phrase that only an escape sequence splits be lost.
  const auto result =
      run("out Connecting\\r\\nmid\\rdle\\n\\n\\xff timed out\\nafter\\r\\r\\n\\x1b[0;33mWarning:\\x1b[0m "
          "wrong \\x1b[1mboot\\x1b[0m mode\\n\\rfinal without LF\\r\nexit 1\n");
  EXPECT_EQ(result.error().code, "boot_mode");
  EXPECT_EQ(sink_.events,
            with_start({line("Connecting", "connecting"), line("mid", "connecting"), line("dle", "connecting"),
                        line("", "connecting"), line("after", "connecting"),
                        line("Warning: wrong boot mode", "connecting"), line("final without LF", "connecting")},
                       FlashEvent{"error", "Device is in the wrong boot mode.", "error", std::nullopt, std::nullopt}));
}

TEST_F(FlashRun, BothStreamsArriveEachInItsOwnOrder) {
  std::string scenario;
  for (int i = 0; i < 300; ++i) scenario += "out o" + std::to_string(i) + "\\n\nerr e" + std::to_string(i) + "\\n\n";
  EXPECT_EQ(run(scenario), kSuccess);
  ASSERT_EQ(sink_.events.size(), 604u);
  int next_out = 0;
  int next_err = 0;
  for (std::size_t i = 3; i + 1 < sink_.events.size(); ++i) {
    const FlashEvent& e = sink_.events[i];
    EXPECT_EQ(e.level, "info");
    int& next = e.message[0] == 'o' ? next_out : next_err;
    EXPECT_EQ(e.message.substr(1), std::to_string(next++));
  }
  EXPECT_EQ(next_out, 300);
  EXPECT_EQ(next_err, 300);
}

TEST_F(FlashRun, ATenMegabyteLineWithoutLineFeedIsOneEvent) {
  EXPECT_EQ(run("out Writing at 0x00001000... \nfill 10485760 out (\n"), kSuccess);
  ASSERT_EQ(sink_.events.size(), 5u);
  EXPECT_EQ(sink_.events[3].message.size(), 10485760u + 25u);
  EXPECT_EQ(sink_.events[3].stage, "writing bootloader");
  EXPECT_EQ(sink_.events[3].progress, std::nullopt);
}

TEST_F(FlashRun, AFailedToolIsClassifiedFromEverythingItPrinted) {
  struct Case {
    std::string scenario;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"exit 2\n", "flash_failed"},
      {"err could not open port: Permission denied\\n\nexit 1\n", "permission_denied"},
      {"out A fatal error occurred: Failed to connect\\n\nexit 2\n", "connect_failed"},
      {"out timed out\\n\nerr ACCESS IS DENIED\\n\nexit 2\n", "permission_denied"},
      {"out Wrong boot mode detected\\n\nexit 2\n", "boot_mode"},
      {"out Invalid head of packet (0x65)\\n\nout timed out\\n\nexit 2\n", "connect_failed"},
      {"out checksum mismatch\\n\nexit 2\n", "unstable_connection"},
      {"out Failed to connect\\n\nsignal 9\n", "connect_failed"},  // ended by a signal
      {"signal 15\n", "flash_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    sink_.events.clear();
    const auto result = run(c.scenario);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(sink_.events.back(), (FlashEvent{"error", result.error().message, "error", std::nullopt, std::nullopt}));
  }
}

TEST_F(FlashRun, TheExitCodeAloneDecides) {
  EXPECT_EQ(run("out Permission denied\\n\nout Hard resetting via RTS pin...\\n\n"), kSuccess);
  sink_.events.clear();
  const auto failed = run("out Hard resetting via RTS pin...\\n\nexit 2\n");
  EXPECT_EQ(failed.error().code, "flash_failed");
  EXPECT_EQ(sink_.events, with_start({line("Hard resetting via RTS pin...", "complete")},
                                     FlashEvent{"error", "Flash failed.", "error", std::nullopt, std::nullopt}));
}

// A folder or a file that cannot run where the tool would be is passed over: it does not block
// every flash while a working tool is installed.
TEST_F(FlashRun, APlaceHoldingNoRunnableToolIsPassedOver) {
  const FakeTool installed(tmp_.path(), "empty/esptool.exe");  // the folder PATH names
  installed.scenario("touch ran\n");
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a file that cannot run");
    fs::remove_all(installed.file().parent_path() / "ran");
    fs::remove_all(tool_.file());
    if (folder)
      fs::create_directories(tool_.file());
    else
      write_file(tool_.file(), "#!/bin/sh\n");
    EXPECT_EQ(detail::run_flash_with(roots_at(tmp_ / "res"), sink_, request(), {}), kSuccess);
    EXPECT_TRUE(installed.touched("ran"));
  }
}

#ifndef _WIN32
// Windows tells an executable image apart before starting it; the launcher's own tests cover
// its start failures.
TEST_F(FlashRun, AToolThatCannotStartIsASpawnFailure) {
  write_file(tool_.file(), "may be run, but is no program\n");
  fs::permissions(tool_.file(), fs::perms::owner_all);
  EXPECT_EQ(detail::run_flash_with(roots_at(tmp_ / "res"), sink_, request(), {}),
            std::unexpected(
                FlashError{"flash_spawn_failed", "Unable to start flashing tool.", "Exec format error (os error 8)"}));
  EXPECT_EQ(sink_.events, with_start({}, std::nullopt));
}
#endif

TEST_F(FlashRun, TheRunWaitsForAToolThatClosedItsOutput) {
  const auto result = run("out bye\\n\nclose out\nclose err\nsleep 300\ntouch ended\nexit 5\n");
  EXPECT_TRUE(tool_.touched("ended"));
  EXPECT_EQ(result.error().code, "flash_failed");
}

TEST_F(FlashRun, EveryEventArrivesInOrderOnTheCallersThreadBeforeTheAnswer) {
  // Two runs at once, each with its own tool: neither waits for nor sees the other.
  TempDir other_dir;
  FakeTool other_tool(other_dir / "res");
  std::string scenario;
  for (int i = 0; i < 2000; ++i) scenario += "out line " + std::to_string(i) + "\\n\n";
  other_tool.scenario(scenario);
  RecordingSink other_sink;
  std::expected<FlashOutcome, FlashError> other_result;
  std::thread other([&] {
    other_sink.caller = std::this_thread::get_id();
    other_result = detail::run_flash_with(roots_at(other_dir / "res"), other_sink, request(), {});
  });
  const auto result = run(scenario);
  other.join();

  for (const RecordingSink* sink : {&sink_, &other_sink}) {
    EXPECT_FALSE(sink->foreign_thread);
    ASSERT_EQ(sink->events.size(), 2004u);
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(sink->events[3 + std::size_t(i)].message, "line " + std::to_string(i));
    EXPECT_EQ(sink->events.back(), kComplete);
  }
  EXPECT_EQ(result, kSuccess);
  EXPECT_EQ(other_result, kSuccess);
}

// Wraps the system launcher and makes one step fail.
enum class Fault { Spawn, Stdout, Stderr, Wait };

class FaultyChild final : public ChildProcess {
 public:
  FaultyChild(std::unique_ptr<ChildProcess> real, Fault fault) : real_(std::move(real)), fault_(fault) {}
  std::unique_ptr<OutputPipe> take_stdout() override {
    auto pipe = real_->take_stdout();
    return fault_ == Fault::Stdout ? nullptr : std::move(pipe);
  }
  std::unique_ptr<OutputPipe> take_stderr() override {
    auto pipe = real_->take_stderr();
    return fault_ == Fault::Stderr ? nullptr : std::move(pipe);
  }
  std::expected<int, int> wait() override {
    const auto code = real_->wait();
    if (fault_ == Fault::Wait) return std::unexpected(ECHILD);
    return code;
  }
  void stop(std::chrono::milliseconds grace) override { real_->stop(grace); }

 private:
  std::unique_ptr<ChildProcess> real_;
  Fault fault_;
};

class FaultyLauncher final : public ProcessLauncher {
 public:
  explicit FaultyLauncher(Fault fault) : fault_(fault) {}
  std::expected<std::unique_ptr<ChildProcess>, int> spawn(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const SpawnOptions& options) override {
    if (fault_ == Fault::Spawn) return std::unexpected(EMFILE);
    auto child = system_process_launcher().spawn(program, arguments, options);
    if (!child) return child;
    return std::make_unique<FaultyChild>(std::move(*child), fault_);
  }
  void stop_children(std::chrono::milliseconds grace) override { system_process_launcher().stop_children(grace); }

 private:
  Fault fault_;
};

TEST_F(FlashRun, ProcessFailuresGiveTheirRecords) {
  struct Case {
    Fault fault;
    FlashError error;
    Events events;
  };
  const std::vector<Case> cases = {
      {Fault::Spawn,
       {"flash_spawn_failed", "Unable to start flashing tool.", "Too many open files (os error 24)"},
       with_start({}, std::nullopt)},
      {Fault::Stdout,
       {"flash_pipe_failed", "Unable to read flashing tool output.", std::nullopt},
       with_start({}, std::nullopt)},
      {Fault::Stderr,
       {"flash_pipe_failed", "Unable to read flashing tool output.", std::nullopt},
       with_start({}, std::nullopt)},
      {Fault::Wait,
       {"flash_wait_failed", "Flashing tool exited unexpectedly.", "No child processes (os error 10)"},
       with_start({line("Connecting....", "connecting")}, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code);
    sink_.events.clear();
    FaultyLauncher launcher(c.fault);
    detail::FlashRunParts parts;
    parts.tool.launcher = &launcher;
    EXPECT_EQ(run("out Connecting....\\n\n", request(), parts), std::unexpected(c.error));
    EXPECT_EQ(sink_.events, c.events);
  }
}

TEST_F(FlashRun, AReaderThatCannotBeCreatedEndsTheRunAbnormally) {
  for (const int failing_start : {1, 2}) {
    SCOPED_TRACE(failing_start);
    detail::FlashRunParts parts;
    parts.tool.start_thread = [calls = std::make_shared<int>(0), failing_start](std::function<void()> body) {
      if (++*calls == failing_start)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    // A started reader left running would end the process when its handle is destroyed.
    EXPECT_THROW(run("out Connecting....\\n\nsleep 100\n", request(), parts), std::system_error);
  }
}

}  // namespace
}  // namespace velmora::testing
