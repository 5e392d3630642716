// velmora-flash as a user runs it: the built executable started from a folder of the test's
// own, with the fake tool installed on PATH, and real bundles.
#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "commands/commands.hpp"
#include "flash/unfinished.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/bundles.hpp"
#include "support/environment.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"
#include "support/test_devices.hpp"
#include "support/wine.hpp"
#ifndef _WIN32
#include "sim_board/firmware.hpp"
#include "sim_board/firmware_bundle.hpp"
#include "sim_board/sim_board.hpp"
#endif

namespace velmora::testing {
namespace {

using nlohmann::json;

#ifdef _WIN32
constexpr const char* path_list_separator = ";";
#else
constexpr const char* path_list_separator = ":";
#endif

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
};

std::string drain(std::unique_ptr<OutputPipe> pipe) {
  std::string bytes;
  char buffer[4096];
  while (pipe) {
    const auto n = pipe->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

// velmora-flash started by the system's launcher, as a real child process, with both of its
// streams read to the end on threads of their own.
class Running {
 public:
  explicit Running(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {
    out_ = std::thread([this, pipe = child_->take_stdout()]() mutable { result_.out = drain(std::move(pipe)); });
    err_ = std::thread([this, pipe = child_->take_stderr()]() mutable { result_.err = drain(std::move(pipe)); });
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { finish(); }

  Result finish() {
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
    if (result_.status == -1) result_.status = child_->wait().value_or(-1);
    return result_;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  Result result_;
  std::thread out_;
  std::thread err_;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    bundle_ =
        make_bundle(dir_.path(),
                    R"({"productId":"velmora-s3-devkit","displayName":"Velmora S3 DevKit","chip":"esp32s3",)"
                    R"("files":[{"path":"bootloader.bin","address":"0x1000"},{"path":"app.bin","address":"0x10000"}]})",
                    {{"bootloader.bin", std::string(0x1000, 'b')}, {"app.bin", std::string(0x4000, 'a')}});
    // The boards' ports, which this machine does not have, are listed by the test seam.
    std::vector<std::string> boards = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"};
    for (int round = 0; round < 5; ++round)
      for (int i = 0; i < 6; ++i) boards.push_back("/dev/ttyR" + std::to_string(round) + "x" + std::to_string(i));
    json listed = json::array();
    for (const auto& port : boards)
      listed.push_back({{"name", port}, {"description", nullptr}, {"portType", "usb"}, {"vid", 12346}, {"pid", 4097}});
    write_file(dir_ / "boards.json", listed.dump());
    seam_.set((dir_ / "boards.json").string());
  }

  // Starts velmora-flash in the test folder, with its work folders in tmp/ and `env` added.
  std::unique_ptr<Running> launch(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {},
                                  const std::string& program = VELMORA_FLASH_PATH) {
    const InFolder here(dir_.path());
    const ScopedEnv tmpdir("TMPDIR", utf8_from_path(dir_ / "tmp"));
    const ScopedEnv tmp("TMP", utf8_from_path(dir_ / "tmp"));
    std::vector<std::unique_ptr<ScopedEnv>> added;
    for (const auto& [k, v] : env) added.push_back(std::make_unique<ScopedEnv>(k, v));
    auto child = system_process_launcher().spawn(program, with_tool_asked_for(args));
    if (!child) throw std::runtime_error(program + " did not start: error " + std::to_string(child.error()));
    return std::make_unique<Running>(std::move(*child));
  }

  // A flash in a test that has the fake tool asks for it, unless the test chose the flasher:
  // "auto" would take the built-in engine.
  std::vector<std::string> with_tool_asked_for(std::vector<std::string> args) const {
    const bool flash = std::ranges::find(args, "flash") != args.end();
    if (flash && std::ranges::find(args, "--flasher") == args.end() && fs::exists(tool_.file()))
      args.insert(args.end(), {"--flasher", "esptool"});
    return args;
  }

  Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    return launch(args, env)->finish();
  }

#ifndef _WIN32
  // Started without the launcher, for the tests that signal it: output goes to stdout.txt and
  // stderr.txt in the test folder.
  pid_t start(const std::vector<std::string>& given) {
    const std::vector<std::string> args = with_tool_asked_for(given);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir_.path().c_str()) != 0) _exit(127);
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      std::vector<char*> argv = {const_cast<char*>(VELMORA_FLASH_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VELMORA_FLASH_PATH, argv.data());
      _exit(127);
    }
    return pid;
  }
#endif

  std::string ports_file() {
    write_file(dir_ / "ports.json",
               R"([{"name":"/dev/ttyUSB0","description":"USB to UART bridge","portType":"usb","vid":4292,"pid":60000},)"
               R"({"name":"/dev/rfcomm0","description":null,"portType":"bluetooth","vid":null,"pid":null}])");
    return (dir_ / "ports.json").string();
  }

  TempDir dir_;
  FakeTool tool_{dir_.path(), "bin/esptool.exe"};
  fs::path bundle_;
  ScopedEnv seam_{"VELMORA_TEST_SERIAL_PORTS", std::nullopt};
  // Inherited by every velmora-flash the test starts: markers of unfinished flashes stay in the
  // test's folder.
#ifdef _WIN32
  ScopedEnv state_{"LOCALAPPDATA", utf8_from_path(dir_ / "state")};
#else
  ScopedEnv state_{"XDG_STATE_HOME", utf8_from_path(dir_ / "state")};
#endif
  ScopedEnv path_{"PATH", utf8_from_path(dir_ / "bin") + path_list_separator +
                              (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")};
};

TEST_F(Cli, ListsPortsAsTheAppDoesInBothModes) {
  const std::map<std::string, std::string> env = {{"VELMORA_TEST_SERIAL_PORTS", ports_file()}};
  const Result table = run({"ports"}, env);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("/dev/ttyUSB0"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("10c4:ea60"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("bluetooth"), std::string::npos) << table.out;

  const Result lines = run({"ports", "--json"}, env);
  const auto expected = [&] {
    const ScopedEnv seam("VELMORA_TEST_SERIAL_PORTS", ports_file());
    return list_serial_devices();
  }();
  ASSERT_TRUE(expected.has_value());
  std::vector<std::string> want;
  for (const auto& port : *expected) want.push_back(to_json_text(port));
  EXPECT_EQ(lines.lines(), want);
}

TEST_F(Cli, ProductsAndInspectionGiveTheCommandsOwnRecords) {
  const Result products = run({"--json", "products"});
  ASSERT_EQ(products.status, 0) << products.err;
  const auto catalogue = list_products(default_resource_roots());
  ASSERT_TRUE(catalogue.has_value());
  ASSERT_FALSE(catalogue->empty());
  std::vector<std::string> want;
  for (const auto& p : *catalogue) want.push_back(to_json_text(p));
  EXPECT_EQ(products.lines(), want);

  const Result inspected = run({"inspect", bundle_.string(), "--json"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.lines(), std::vector<std::string>{to_json_text(*inspect_firmware_bundle(bundle_.string()))});
  EXPECT_EQ(
      inspected.out,
      R"({"productId":"velmora-s3-devkit","chip":"esp32s3","displayName":"Velmora S3 DevKit","eraseFirst":true,"app":null})"
      "\n");

  const Result human = run({"inspect", bundle_.string()});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, "Product:  velmora-s3-devkit\nName:     Velmora S3 DevKit\nChip:     esp32s3\n");
}

TEST_F(Cli, BundleErrorsShowCodeMessageAndHelp) {
  write_file(dir_ / "notes.zip", "plain text, not an archive");
  const Result human = run({"inspect", "notes.zip"});
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out, "");
  EXPECT_TRUE(human.err.starts_with("error [bundle_invalid]: Firmware bundle is invalid.\n  invalid Zip archive: "))
      << human.err;

  const Result lines = run({"--json", "inspect", "notes.zip"});
  EXPECT_EQ(lines.status, 1);
  const auto expected = inspect_firmware_bundle((dir_ / "notes.zip").string());
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(lines.lines(), std::vector<std::string>{to_json_text(expected.error())});
}

TEST_F(Cli, UsageErrorsExitWithTwoAndTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"bogus"}, {"inspect"}, {"flash", "fw.zip"}, {"flash", "--port", "/dev/ttyUSB0"}, {"ports", "--colour"},
  };
  for (const auto& args : cases) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run({"--help"}).status, 0);
}

TEST_F(Cli, VersionIsTheBuildsOwnAndNeedsNoCommand) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--json", "--version"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "velmora-flash " VELMORA_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Three boards at once: one fails with a classified error, the other two complete.
class CliFlash : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    tool_.scenario(
        "out Connecting....\\n\nprogress 40\nout Hash of data verified.\\n\nout Hard resetting via RTS pin...\\n\n");
    write_file(tool_.file().parent_path() / "scenario._dev_ttyUSB2.txt",
               "out Connecting....\\n\nerr A fatal error occurred: Wrong boot mode detected (0x13)!\\n\nexit 2\n");
  }
  const std::vector<std::string> ports_ = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"};
  std::vector<std::string> flash_args(bool as_json) const {
    std::vector<std::string> args = {"flash", bundle_.string()};
    for (const auto& p : ports_) args.insert(args.end(), {"--port", p});
    if (as_json) args.push_back("--json");
    return args;
  }
  // What a terminal showed while `command` ran on it (script(1) gives it one); the command must
  // succeed.
  std::string on_terminal(const std::string& command) const {
    const std::string shell = "cd '" + dir_.path().string() + "' && TMPDIR=tmp script -qec '" + command +
                              "' /dev/null < /dev/null > terminal.txt 2>&1";
    EXPECT_EQ(std::system(shell.c_str()), 0);
    return read_file(dir_ / "terminal.txt");
  }
};

TEST_F(CliFlash, ParallelRunsReportEachPortInJsonLines) {
  const Result r = run(flash_args(true));
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, std::vector<json>> by_port;
  for (const auto& line : r.lines()) {
    const json parsed = json::parse(line);
    by_port[parsed.at("port").get<std::string>()].push_back(parsed);
  }
  ASSERT_EQ(by_port.size(), 3u) << r.out;
  std::set<std::string> work_folders;
  for (const auto& port : ports_) {
    const auto& records = by_port[port];
    ASSERT_GE(records.size(), 3u) << port;
    EXPECT_EQ(records.front()["event"]["message"], "Starting flash sequence.");
    const bool fails = port == "/dev/ttyUSB2";
    if (fails) {
      EXPECT_EQ(records.back()["error"]["code"], "boot_mode");
      EXPECT_EQ(records.back()["error"]["help"], "Hold the BOOT button while connecting USB.");
      EXPECT_EQ(records[records.size() - 2]["event"]["stage"], "error");
    } else {
      json outcome = records.back()["outcome"];
      EXPECT_TRUE(outcome["durationSeconds"].is_number());
      outcome.erase("durationSeconds");
      // The tool's board is nowhere to be opened: its start is not checked.
      EXPECT_EQ(outcome, json::parse(R"({"success":true,"message":"Flash complete.",)"
                                     R"("boot":{"state":"skipped","version":null,"lines":[]},)"
                                     R"("chip":null,"mac":null,"resetByHand":false,)"
                                     R"("installed":null,"installing":null})"));
      EXPECT_EQ(records[records.size() - 2]["event"]["progress"], 100.0);
    }
    std::string key = port;
    for (char& c : key) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::istringstream args(read_file(tool_.file().parent_path() / ("args." + key + ".txt")));
    std::vector<std::string> received;
    for (std::string a; std::getline(args, a, '\0');) received.push_back(a);
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(received[3], port);
    work_folders.insert(fs::path(received.back()).parent_path().string());
  }
  EXPECT_EQ(work_folders.size(), 3u) << "each run unpacks into a work folder of its own";
}

TEST_F(CliFlash, PlainLinesWithoutATerminalThenResultsAndSummary) {
  const Result r = run(flash_args(false));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("/dev/ttyUSB1: Starting flash sequence.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/dev/ttyUSB0: Writing at 0x"), std::string::npos) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("/dev/ttyUSB0: Flash complete.\n/dev/ttyUSB1: Flash complete.\n"
                      "Flashed 2 of 3 ports; 1 failed.\n"))
      << r.out;
  EXPECT_NE(r.err.find("/dev/ttyUSB2: error [boot_mode]: Device is in the wrong boot mode. Hold the BOOT button "
                       "while connecting USB.\n"),
            std::string::npos)
      << r.err;
}

#ifndef _WIN32
// A terminal and signals: POSIX systems.
TEST_F(CliFlash, OnATerminalEachPortHasOneLiveLine) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "script(1) is not installed";
  const std::string command =
      std::string(VELMORA_FLASH_PATH) + " flash " + bundle_.string() + " --port /dev/ttyUSB0 --flasher esptool";
  const std::string screen = on_terminal(command);
  EXPECT_NE(screen.find("/dev/ttyUSB0  [########################] 100%  Complete"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1b[1F"), std::string::npos) << "the live line is redrawn in place";
  EXPECT_NE(screen.find("/dev/ttyUSB0: Flash complete."), std::string::npos) << screen;
}

// A whole-chip erase prints nothing until it ends: the live line says it is erasing meanwhile,
// even when the erase began right after the connection.
TEST_F(CliFlash, TheLiveLineSaysEachNewStageAtOnce) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "script(1) is not installed";
  tool_.scenario(
      "out Connecting....\\n\nout Erasing flash (this may take a while)...\\n\nsleep 300\n"
      "out Writing at 0x00010000... (100 %)\\n\n");
  const std::string command =
      std::string(VELMORA_FLASH_PATH) + " flash " + bundle_.string() + " --port /dev/ttyUSB0 --flasher esptool";
  const std::string screen = on_terminal(command);
  EXPECT_NE(screen.find("%  Erasing flash\r\n"), std::string::npos) << screen;
}

TEST_F(CliFlash, CtrlCStopsTheToolsItStartedAndExitsWith130) {
  tool_.scenario("touch started\nsleep 60000\ntouch finished\n");
  const pid_t pid = start({"flash", bundle_.string(), "--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1"});
  for (int i = 0; i < 200 && !tool_.touched("started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(tool_.touched("started"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // The run waits for its tool to end, so the command ends only once the tools have gone.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) ::kill(pid, SIGKILL);
  ASSERT_EQ(done, pid) << "velmora-flash did not stop its tools";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(tool_.touched("finished"));
}

// Waits up to `seconds` for the child to end; kills it when it does not. Its status, or -1.
int wait_for_exit(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 20; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// A tool that works in a child process of its own, as wrapper scripts without exec do: Ctrl+C
// stops the worker too, and a second Ctrl+C does not wait out the grace period.
TEST_F(CliFlash, CtrlCStopsAToolsWorkerAndASecondOneStopsAtOnce) {
  for (const bool worker_ignores_term : {false, true}) {
    fs::remove(tool_.file().parent_path() / "started");
    tool_.scenario(std::string("fork\n") + (worker_ignores_term ? "ignore 15\n" : "") +
                   "touch started\nsleep 60000\ntouch finished\n");
    const pid_t pid = start({"flash", bundle_.string(), "--port", "/dev/ttyUSB0"});
    for (int i = 0; i < 200 && !tool_.touched("started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(tool_.touched("started"));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    if (worker_ignores_term) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(::kill(pid, SIGINT), 0);
    }
    // Without the second Ctrl+C the worker would be killed after 3 s; 2 s means at once.
    const int status = wait_for_exit(pid, worker_ignores_term ? 2 : 10);
    EXPECT_EQ(status, 130) << "worker ignores SIGTERM: " << worker_ignores_term;
    EXPECT_FALSE(tool_.touched("finished"));
    const std::string err = read_file(dir_ / "stderr.txt");
    EXPECT_NE(err.find("error [interrupted]"), std::string::npos) << err;
  }
}

#endif

#ifdef _WIN32
// Ctrl+C and Ctrl+Break at velmora-flash.exe's console, pressed by a helper that joins it: the
// command stops the tool it started (which would otherwise run for a minute) and ends with 130,
// or 143 for Ctrl+Break, a request to end.
class CliConsoleKeys : public CliFlash {
 protected:
  // The helper's report: "exit N" and whether the tool had ended by then.
  Result press(const std::string& key) {
    tool_.scenario("touch started\nsleep 60000\ntouch finished\n");
    return launch({key, utf8_from_path(tool_.file().parent_path() / "started"), VELMORA_FLASH_PATH, "flash",
                   bundle_.string(), "--port", "COM3"},
                  {}, CONSOLE_BREAK_PATH)
        ->finish();
  }
};

TEST_F(CliConsoleKeys, CtrlCStopsTheToolItStartedAndExitsWith130) {
  const Result r = press("c");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exit 130\ntool ended\n") << r.err;
  EXPECT_FALSE(tool_.touched("finished"));
}

// A CP210x adapter plugged in without its driver, registered for the test: the port list says
// which driver to install, as the page does.
TEST_F(Cli, PortsNameAnAdapterWithoutItsDriverAndTheDriverToInstall) {
  TestUsbDevice adapter(register_test_port_path(), L"USB\\VID_10C4&PID_EA60\\VELMORACLI", L"28");
  ASSERT_EQ(adapter.added(), 0u);
  const Result r = run({"ports"});
  const Result json_lines = run({"ports", "--json"});
  EXPECT_EQ(adapter.remove(), 0u);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nCP210x USB-serial adapter (10c4:ea60) is connected but has no serial port. Its driver is "
                       "not installed: install the CP210x VCP driver from Silicon Labs, then reconnect the device.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(json_lines.out.find("CP210x"), std::string::npos) << "JSON lines are port records only";
}

TEST_F(CliConsoleKeys, CtrlBreakStopsTheToolItStartedAndExitsWith143) {
  if (running_under_wine()) GTEST_SKIP() << "Wine's console refuses Ctrl+Break events (error 6); it sends only Ctrl+C";
  const Result r = press("break");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exit 143\ntool ended\n") << r.err;
  EXPECT_FALSE(tool_.touched("finished"));
}
#endif

// Two bundles flashed by several processes started together: every run has a work folder of
// its own and hands the tool its own bundle's images.
TEST_F(Cli, ConcurrentProcessesNeverShareAWorkFolder) {
  const std::string other =
      make_bundle(dir_.path(),
                  R"({"productId":"other","chip":"esp32s3","files":[)"
                  R"({"path":"bootloader.bin","address":"0x1000"},{"path":"app.bin","address":"0x10000"}]})",
                  {{"bootloader.bin", std::string(0x1000, 'B')}, {"app.bin", std::string(0x4000, 'A')}}, "other.zip")
          .string();
  // The tool fails each flash: a failed flash keeps its work folder, so its images can be read.
  tool_.scenario("exit 2\n");
  std::set<std::string> folders;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<Running>> runs;
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < 6; ++i) {
      const std::string port = "/dev/ttyR" + std::to_string(round) + "x" + std::to_string(i);
      ports.push_back(port);
      runs.push_back(
          launch({"--json", "flash", i % 2 ? other : bundle_.string(), "--port", port, "--flasher", "esptool"}));
    }
    for (auto& run : runs) {
      const Result r = run->finish();
      ASSERT_EQ(r.status, 1) << r.err;
      ASSERT_NE(r.err.find("error [flash_failed]"), std::string::npos) << r.err;
    }
    for (std::size_t i = 0; i < 6; ++i) {
      std::string key = ports[i];
      for (char& c : key) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      std::istringstream args(read_file(tool_.file().parent_path() / ("args." + key + ".txt")));
      std::vector<std::string> received;
      for (std::string a; std::getline(args, a, '\0');) received.push_back(a);
      ASSERT_GE(received.size(), 2u);
      const fs::path app = received.back();
      EXPECT_TRUE(read_file(app) == std::string(0x4000, i % 2 ? 'A' : 'a')) << "run " << i << " flashed another bundle";
      EXPECT_TRUE(folders.insert(app.parent_path().string()).second) << app;
    }
  }
  EXPECT_EQ(folders.size(), 30u);
}

TEST_F(CliFlash, TheSamePortTwiceIsAUsageError) {
#ifdef _WIN32
  // Port names ignore case, and the device namespace's prefix names the same port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"COM3", "COM3"}, {"COM3", "com3"}, {"COM3", "\\\\.\\COM3"}};
#else
  fs::create_directories(dir_ / "dev");
  write_file(dir_ / "dev" / "ttyX", "");
  fs::create_symlink(dir_ / "dev" / "ttyX", dir_ / "dev" / "link");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev/ttyX", "dev/ttyX"}, {"dev/ttyX", "./dev/../dev/ttyX"}, {"dev/ttyX", (dir_ / "dev" / "link").string()}};
#endif
  for (const auto& [first, second] : cases) {
    const Result r = run({"flash", bundle_.string(), "--port", first, "--port", second});
    EXPECT_EQ(r.status, 2) << second;
    EXPECT_NE(r.err.find("more than once"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tool_.file().parent_path() / "args.txt")) << "no tool started";
  }
}

#ifndef _WIN32
// Pseudo-terminals, fork and pipes through the shell: POSIX systems.
// A port another program holds open is reported with that program before any tool starts;
// the other board is flashed all the same.
TEST_F(CliFlash, APortInUseNamesTheProgramHoldingIt) {
  int leader = -1;
  int follower = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&leader, &follower, name, nullptr, nullptr), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(follower, STDIN_FILENO);
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(follower);
  // Until the child has become sleep, it holds the port under the test's own name.
  for (int i = 0; i < 200 && read_file("/proc/" + std::to_string(holder) + "/comm") != "sleep\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const Result r = run({"flash", bundle_.string(), "--port", name, "--port", "/dev/ttyUSB0"});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(leader);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(std::string(name) + ": error [port_busy]: The serial port is in use by another program. " +
                       "Close sleep (pid " + std::to_string(holder) + ") and try again.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("/dev/ttyUSB0: Flash complete.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(tool_.file().parent_path() / ("args." +
                                                        [&] {
                                                          std::string key = name;
                                                          for (char& c : key)
                                                            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                                                          return key;
                                                        }() +
                                                        ".txt")))
      << "no tool was started for the busy port";
}

// One board under two names (a second node of the same device, as a bind mount or a container's
// /dev makes) would get two tools at once: ports are compared as devices.
TEST_F(CliFlash, TheSameDeviceUnderTwoNamesIsAUsageError) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second device node needs root";
  int leader = -1;
  int follower = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&leader, &follower, name, nullptr, nullptr), 0);
  struct stat st {};
  ASSERT_EQ(::stat(name, &st), 0);
  const fs::path again = dir_ / "board-again";
  ASSERT_EQ(::mknod(again.c_str(), S_IFCHR | 0600, st.st_rdev), 0);
  const Result r = run({"flash", bundle_.string(), "--port", name, "--port", again.string()});
  ::close(follower);
  ::close(leader);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("the port " + again.string() + " is given more than once"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(tool_.file().parent_path() / "args.txt")) << "no tool started";
}

// A reader that goes away, or output that cannot be written, ends in a failure status; the
// running flash is not killed with it.
TEST_F(CliFlash, LostOutputIsAFailureButTheFlashFinishes) {
  tool_.scenario("progress 200\ntouch finished\n");
  const std::string command =
      "cd '" + dir_.path().string() + "' && TMPDIR=tmp " + VELMORA_FLASH_PATH + " --json flash " + bundle_.string() +
      " --port /dev/ttyUSB0 --flasher esptool | head -n 2 > /dev/null;" + " exit \\${PIPESTATUS[0]}";
  const int status = std::system(("bash -c \"" + command + "\"").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(tool_.touched("finished"));
  const int full = std::system(("cd '" + dir_.path().string() + "' && " + VELMORA_FLASH_PATH + " --json inspect " +
                                bundle_.string() + " > /dev/full 2>/dev/null")
                                   .c_str());
  ASSERT_TRUE(WIFEXITED(full));
  EXPECT_EQ(WEXITSTATUS(full), 1);
}

#endif

// C1 controls and bidirectional overrides become "?" for people; JSON keeps every character.
TEST_F(CliFlash, TerminalControlsFromTheToolAreReplaced) {
  tool_.scenario("out a\\xc2\\x9b31mb\\xe2\\x80\\xaec\\xe2\\x81\\xa6d\\xc3\\xa9\\n\n");
  const Result plain = run({"flash", bundle_.string(), "--port", "/dev/ttyUSB0"});
  EXPECT_NE(plain.out.find("/dev/ttyUSB0: a?31mb?c?d\xc3\xa9\n"), std::string::npos) << plain.out;
  const Result lines = run({"--json", "flash", bundle_.string(), "--port", "/dev/ttyUSB0"});
  EXPECT_NE(lines.out.find("a\xc2\x9b"
                           "31mb\xe2\x80\xae"
                           "c\xe2\x81\xa6"
                           "d\xc3\xa9"),
            std::string::npos)
      << lines.out;
}

// The work folders below the test's temporary folder, whatever the system names its root.
std::vector<fs::path> work_folders_in(const fs::path& tmp) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(tmp))
    if (e.is_directory() && e.path().filename().string().starts_with("flash-")) found.push_back(e.path());
  return found;
}

struct KeepEvents final : EventSink {
  void emit(const FlashEvent& event) override { events.push_back(event); }
  std::vector<FlashEvent> events;
};

// A production line flashes all day: a flash that succeeded leaves no work folder behind, a
// failed one keeps its images to look at. The app keeps every work folder.
TEST_F(CliFlash, AWorkFolderGoesAfterSuccessAndStaysAfterAFailure) {
  const Result r = run(flash_args(false));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<fs::path> kept = work_folders_in(dir_ / "tmp");
  ASSERT_EQ(kept.size(), 1u) << "the two boards flashed leave nothing";
  std::istringstream args(read_file(tool_.file().parent_path() / "args._dev_ttyUSB2.txt"));
  std::vector<std::string> received;
  for (std::string a; std::getline(args, a, '\0');) received.push_back(a);
  ASSERT_FALSE(received.empty());
  const fs::path image = path_from_utf8(received.back());
  EXPECT_EQ(image.parent_path(), kept.front()) << "the failed board's folder stays";
  EXPECT_TRUE(read_file(image) == std::string(0x4000, 'a'));

  const Result help = run({"flash", "--help"});
  EXPECT_NE(help.out.find("removed once that flash has succeeded, and kept after a failure"), std::string::npos)
      << help.out;

  const ScopedEnv tmpdir("TMPDIR", utf8_from_path(dir_ / "tmp"));
  const ScopedEnv tmp("TMP", utf8_from_path(dir_ / "tmp"));
  KeepEvents sink;
  FlashRequest request{"/dev/ttyUSB0", "", bundle_.string(), false};
  request.flasher = "esptool";
  const auto app_flash = run_flash(roots_at(dir_.path()), sink, request);
  ASSERT_TRUE(app_flash.has_value()) << app_flash.error().message;
  EXPECT_EQ(work_folders_in(dir_ / "tmp").size(), 2u) << "the app's flash keeps its folder";
}

// Names that Windows reads as another file ("app.bin." is "app.bin") or as a device are refused
// before any tool starts, on every system.
TEST_F(CliFlash, ImageNamesWindowsAltersAreRefusedBeforeAnyTool) {
  for (const std::string name : {"app.bin.", "app.bin ", "con.bin", "COM3"}) {
    const std::string manifest = R"({"productId":"velmora-s3-devkit","chip":"esp32s3","files":[)"
                                 R"({"path":"app.bin","address":"0x10000"},{"path":")" +
                                 name + R"(","address":"0x20000"}]})";
    const fs::path bundle = make_bundle(dir_.path(), manifest, {{"app.bin", "real"}, {name, "other"}}, "renamed.zip");
    const Result r = run({"flash", bundle.string(), "--port", "/dev/ttyUSB0"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("/dev/ttyUSB0: error [bundle_invalid]: Firmware bundle contains an unsafe file path. " + name +
                         "\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(tool_.file().parent_path() / "args.txt")) << name << ": a tool was started";
  }
}

// Bidirectional controls and invisible characters in a bundle's text are shown as "?", so that a
// name cannot read as another and two product ids that differ never print alike; JSON keeps them.
TEST_F(CliFlash, HiddenCharactersInABundlesTextAreShown) {
  const std::vector<std::string> hidden = {
      "\u202e", "\u202c", "\u2066", "\u2069", "\u200e", "\u200f", "\u061c",  // bidirectional controls
      "\u200b", "\u200c", "\u200d", "\u2060", "\ufeff", "\u00ad", "\u180e",  // zero-width, soft hyphen
      "\u3164", "\ufe0f", "\u2028", "\u2029", "\x1b",   "\t",                // filler, selector, breaks
  };
  std::string name = "Velmora";
  std::string shown = "Velmora";
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    const std::string letter(1, static_cast<char>('a' + i));
    name += hidden[i] + letter;
    shown += "?" + letter;
  }
  name += " \u00e9\u4e2d\u05d0";  // letters of any script stay
  shown += " \u00e9\u4e2d\u05d0";
  const std::string id = "velmora-s3\u200b-devkit";
  const json manifest = {{"productId", id},
                         {"displayName", name},
                         {"chip", "esp32s3"},
                         {"files", json::array({{{"path", "app.bin"}, {"address", "0x10000"}}})}};
  const fs::path bundle = make_bundle(dir_.path(), manifest.dump(), {{"app.bin", "A"}}, "look-alike.zip");

  const Result inspected = run({"inspect", bundle.string()});
  EXPECT_EQ(inspected.out, "Product:  velmora-s3?-devkit\nName:     " + shown + "\nChip:     esp32s3\n");
  const Result lines = run({"--json", "inspect", bundle.string()});
  EXPECT_EQ(
      json::parse(lines.out),
      json({{"productId", id}, {"chip", "esp32s3"}, {"displayName", name}, {"eraseFirst", true}, {"app", nullptr}}));

  const Result refused = run({"flash", bundle.string(), "--port", "/dev/ttyUSB0", "--product", "velmora-s3-devkit"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(
                "Expected velmora-s3-devkit, got velmora-s3?-devkit. Choose the bundle made for velmora-s3-devkit.\n"),
            std::string::npos)
      << refused.err;
}

// A downloads folder holding programs named like the tool: velmora-flash started from there runs
// the installed tool, never one of them.
TEST_F(Cli, ProgramsInTheCurrentFolderAreNeverRunAsTheTool) {
  std::vector<std::unique_ptr<FakeTool>> planted;
  for (const char* place : {"esptool.exe", "tools/esptool.exe", "resources/tools/esptool.exe"}) {
    planted.push_back(std::make_unique<FakeTool>(dir_.path(), place));
    planted.back()->scenario("touch planted-ran\nexit 3\n");
  }
  tool_.scenario("touch installed-ran\n");
  const Result r = run({"flash", bundle_.string(), "--port", "/dev/ttyUSB0", "--flasher", "esptool"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(tool_.touched("installed-ran"));
  for (const auto& tool : planted) EXPECT_FALSE(tool->touched("planted-ran")) << tool->file();
}

TEST_F(Cli, UsageAndFailuresSayWhatWentWrong) {
  const Result unknown = run({"flassh", "fw.zip"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("\"flassh\""), std::string::npos) << unknown.err;
  write_file(dir_ / "notes.zip", "plain text");
  const Result failed = run({"--json", "flash", "notes.zip", "--port", "/dev/ttyUSB0"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("error [bundle_invalid]"), std::string::npos) << failed.err;
}

#ifndef _WIN32
// The built-in flasher: nothing else installed, a simulated board on a pseudo-terminal or
// behind RFC 2217 on loopback.
class CliBuiltin : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    fs::remove_all(tool_.file().parent_path());  // no tool here, on PATH or in ~/.local/bin
    fs::create_directories(dir_ / "empty");
    boot_ = sim::boot_image(0x00, 0x21);
    app_ = sim::text_like(200 * 1024, 9);
    bundle_ =
        make_bundle(dir_.path(),
                    R"({"productId":"velmora-s3-devkit","chip":"esp32s3","baudRate":460800,"eraseFirst":false,)"
                    R"("files":[{"path":"bootloader.bin","address":"0x0"},{"path":"app.bin","address":"0x10000"}]})",
                    {{"bootloader.bin", std::string(boot_.begin(), boot_.end())},
                     {"app.bin", std::string(app_.begin(), app_.end())}},
                    "builtin.zip");
  }
  // Nothing on PATH and a home of the test's own: no esptool anywhere.
  std::map<std::string, std::string> bare() const {
    return {{"PATH", (dir_ / "empty").string()}, {"HOME", (dir_ / "empty").string()}};
  }
  // The pseudo-terminal is listed by the port seam: the board's own end, held open by this test,
  // is no other program holding the port.
  void list_port(const std::string& port) {
    write_file(
        dir_ / "pty.json",
        json::array(
            {{{"name", port}, {"description", nullptr}, {"portType", "usb"}, {"vid", nullptr}, {"pid", nullptr}}})
            .dump());
    seam_.set((dir_ / "pty.json").string());
  }

  sim::Bytes boot_;
  sim::Bytes app_;
};

TEST_F(CliBuiltin, FlashesTheBoardWithNothingElseInstalled) {
  auto board = sim::Board::on_pty({});
  list_port(board->path());
  const Result r = run({"--json", "flash", bundle_.string(), "--port", board->path()}, bare());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> messages;
  for (const auto& line : r.lines()) {
    const json record = json::parse(line);
    if (record.contains("event")) messages.push_back(record["event"]["message"]);
  }
  EXPECT_NE(std::ranges::find(messages, "Flasher: built-in"), messages.end()) << r.out;
  EXPECT_NE(std::ranges::find(messages, "Hash of data verified."), messages.end()) << r.out;
  EXPECT_EQ(messages.back(), "Flash complete.");
  // A pseudo-terminal cannot reset the board: its start is not listened for, and the log says so.
  EXPECT_NE(
      std::ranges::find(messages, "This link cannot reset the board, so the new firmware's start is not checked."),
      messages.end())
      << r.out;
  const json outcome = json::parse(r.lines().back())["outcome"];
  EXPECT_EQ(outcome["boot"]["state"], "skipped");
  EXPECT_EQ(outcome["resetByHand"], true);
  EXPECT_EQ(outcome["chip"], "ESP32-S3");
  sim::Bytes expected(4 * 1024 * 1024, 0xFF);
  sim::place(expected, 0x0, sim::boot_image(0x02, 0x2F));  // the manifest's defaults: dio, 80m, 4MB
  sim::place(expected, 0x10000, app_);
  EXPECT_TRUE(board->flash() == expected);
  EXPECT_EQ(board->counters().baud_asked, 460800u);
}

TEST_F(CliBuiltin, TheFlasherOptionChoosesTheEngine) {
  auto board = sim::Board::on_pty({});
  list_port(board->path());
  // Asked for esptool, which is nowhere: the one case that says the tool is missing.
  Result r = run({"flash", bundle_.string(), "--port", board->path(), "--flasher", "esptool"}, bare());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error [tool_missing]"), std::string::npos) << r.err;
  EXPECT_EQ(board->counters().bytes_received, 0u);
  // Asked for the built-in one while a tool is installed: the built-in one flashes.
  FakeTool installed(dir_.path());
  installed.scenario("touch started\n");
  r = run({"flash", bundle_.string(), "--port", board->path(), "--flasher", "builtin"}, bare());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(board->path() + ": Flasher: built-in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": Flash complete.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(": Flash complete.\n"), r.out.rfind(": Flash complete.\n")) << "said once: " << r.out;
  EXPECT_FALSE(installed.touched("started"));
  EXPECT_EQ(board->counters().blocks > 0, true);
  r = run({"flash", bundle_.string(), "--port", board->path(), "--flasher", "fast"}, bare());
  EXPECT_EQ(r.status, 2) << "a usage error";
}

// A board that has the bundle already (reset into its loader by hand: a pseudo-terminal cannot)
// is told so and nothing is written; --no-skip writes it all again.
TEST_F(CliBuiltin, ABoardThatHasTheBundleIsToldSoAndNoSkipWritesItAll) {
  sim::Bytes flashed;
  {
    auto board = sim::Board::on_pty({});
    list_port(board->path());
    const Result r = run({"flash", bundle_.string(), "--port", board->path()}, bare());
    ASSERT_EQ(r.status, 0) << r.err;
    flashed = board->flash();
  }
  for (const bool no_skip : {false, true}) {
    auto board = sim::Board::on_pty({});
    board->write_flash(0, flashed);
    list_port(board->path());
    std::vector<std::string> args = {"flash", bundle_.string(), "--port", board->path()};
    if (no_skip) args.push_back("--no-skip");
    const Result r = run(args, bare());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string ending = no_skip ? ": Flash complete.\n" : ": The board already has this firmware.\n";
    EXPECT_NE(r.out.find(ending), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("is already on the board") != std::string::npos, !no_skip) << r.out;
    EXPECT_EQ(board->counters().bytes_written > 0, no_skip);
    EXPECT_TRUE(board->flash() == flashed);
  }
}

TEST_F(CliBuiltin, WithoutAPortTheOneUsbPortIsTakenAndNamed) {
  auto board = sim::Board::on_pty({});
  list_port(board->path());
  Result r = run({"--json", "flash", bundle_.string()}, bare());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("using " + board->path() + ", the one USB serial port present"), std::string::npos) << r.err;
  EXPECT_GT(board->counters().blocks, 0);
  for (const auto& line : r.lines()) EXPECT_EQ(json::parse(line)["port"], board->path()) << line;

  // Two USB ports, or none: nothing is guessed.
  const json usb = {{"description", nullptr}, {"portType", "usb"}, {"vid", nullptr}, {"pid", nullptr}};
  json two = json::array({usb, usb});
  two[0]["name"] = "/dev/ttyUSB0";
  two[1]["name"] = "/dev/ttyACM0";
  json none = json::array({usb});
  none[0]["name"] = "/dev/ttyS0";
  none[0]["portType"] = "pci";
  for (const auto& [ports, says] : {std::pair{two, "several USB serial ports are present (/dev/ttyUSB0, /dev/ttyACM0)"},
                                    std::pair{none, "no USB serial port is present"}}) {
    write_file(dir_ / "pty.json", ports.dump());
    r = run({"flash", bundle_.string()}, bare());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
}

// After the flash the companion listens to the board starting what was written: a board that
// starts is a success with the boot record, one that crashes at start a failure ("boot_failed",
// exit 1), and --boot-check 0 does not listen at all.
TEST_F(CliBuiltin, TellsWhetherTheNewFirmwareStarted) {
  struct Case {
    const char* name;
    sim::StartFault fault;
    std::vector<std::string> extra;
    int status;
    const char* state;  // the outcome's boot state, or nullptr for a failure
  };
  for (const Case& c :
       {Case{"starts", sim::StartFault::none, {}, 0, "started"},
        Case{"crashes", sim::StartFault::crash, {}, 1, nullptr},
        Case{"crashes, not listened to", sim::StartFault::crash, {"--boot-check", "0"}, 0, "skipped"}}) {
    SCOPED_TRACE(c.name);
    sim::Config config;
    config.start_fault = c.fault;
    auto board = sim::Board::on_rfc2217(config);
    board->write_flash(0, sim::flash_with(4 * 1024 * 1024, sim::ota_firmware("esp32s3", "1.4.2")));
    const auto bundle = sim::bundle_of(dir_.path(), "esp32s3", sim::ota_firmware("esp32s3", "1.5.0"), "ota.zip");
    std::vector<std::string> args = {"--json",     "flash",     bundle.string(), "--port",
                                     board->url(), "--flasher", "builtin"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args, bare());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const json last = json::parse(r.lines().back());
    if (c.state) {
      ASSERT_TRUE(last.contains("outcome")) << last.dump();
      const json& boot = last["outcome"]["boot"];
      EXPECT_EQ(boot["state"], c.state);
      EXPECT_EQ(last["outcome"]["chip"], "ESP32-S3");
      EXPECT_EQ(last["outcome"]["resetByHand"], false);
      EXPECT_TRUE(last["outcome"]["durationSeconds"].is_number());
      EXPECT_EQ(last["outcome"]["installed"], json::parse(R"({"project":"hello_world","version":"1.4.2"})"));
      EXPECT_EQ(last["outcome"]["installing"], json::parse(R"({"project":"hello_world","version":"1.5.0"})"));
      EXPECT_NE(r.out.find("Installed: hello_world 1.4.2 (ota_0) \u2192 installing hello_world 1.5.0"),
                std::string::npos)
          << r.out;
      if (std::string(c.state) == "started") {
        EXPECT_EQ(boot["version"], "1.5.0");
        EXPECT_FALSE(boot["lines"].empty());
      } else {
        EXPECT_TRUE(boot["version"].is_null());
        EXPECT_TRUE(boot["lines"].empty());
      }
    } else {
      ASSERT_TRUE(last.contains("error")) << last.dump();
      EXPECT_EQ(last["error"]["code"], "boot_failed");
      EXPECT_NE(last["error"]["help"].get<std::string>().find("Guru Meditation Error"), std::string::npos)
          << last.dump();
      EXPECT_NE(r.err.find("error [boot_failed]"), std::string::npos) << r.err;
      // What the board said reached the records even though the flash failed.
      EXPECT_NE(r.out.find(R"("level":"board")"), std::string::npos);
    }
  }
}

// Inspection names the app a bundle installs, to set beside what `info` says the board runs.
TEST_F(CliBuiltin, InspectionNamesTheBundlesApp) {
  const auto bundle = sim::bundle_of(dir_.path(), "esp32c3", sim::ota_firmware("esp32c3", "1.5.0"), "app.zip");
  const Result text = run({"inspect", bundle.string()});
  EXPECT_NE(text.out.find("\nApp:      hello_world 1.5.0\n"), std::string::npos) << text.out;
  const Result record = run({"--json", "inspect", bundle.string()});
  EXPECT_EQ(json::parse(record.out)["app"], json::parse(R"({"project":"hello_world","version":"1.5.0"})"));
}

// `info` reads several boards at once: one record per port, the failed port's error record among
// them, and exit 1 for that failure.
TEST_F(CliBuiltin, InfoGivesOneRecordPerPortAndTheUsualErrors) {
  sim::Config c3;
  c3.chip = "esp32c3";
  c3.secure_download = true;
  sim::Config esp32;
  esp32.chip = "esp32";
  auto same = sim::Board::on_pty({});
  same->write_flash(0, sim::flash_with(4 * 1024 * 1024, sim::ota_firmware("esp32s3", "1.5.0", 2)));
  auto locked = sim::Board::on_pty(c3);
  auto fresh = sim::Board::on_pty(esp32);
  const std::string refused = "socket://127.0.0.1:1";  // nothing listens there
  write_file(
      dir_ / "pty.json",
      json::array(
          {{{"name", same->path()}, {"portType", "usb"}, {"description", nullptr}, {"vid", nullptr}, {"pid", nullptr}},
           {{"name", locked->path()},
            {"portType", "usb"},
            {"description", nullptr},
            {"vid", nullptr},
            {"pid", nullptr}},
           {{"name", fresh->path()},
            {"portType", "usb"},
            {"description", nullptr},
            {"vid", nullptr},
            {"pid", nullptr}}})
          .dump());
  seam_.set((dir_ / "pty.json").string());
  const Result r = run(
      {"info", "--json", "--port", same->path(), "--port", locked->path(), "--port", fresh->path(), "--port", refused},
      bare());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::map<std::string, json> records;
  for (const auto& line : r.lines()) {
    const json record = json::parse(line);
    records[record["port"]] = record;
  }
  ASSERT_EQ(records.size(), 4u) << r.out;
  const json& s3 = records[same->path()]["board"];
  EXPECT_EQ(s3["chip"], "ESP32-S3");
  EXPECT_EQ(s3["revision"], "v0.2");
  EXPECT_EQ(s3["flashSize"], "4MB");
  EXPECT_EQ(s3["running"], "ota_1");
  EXPECT_EQ(s3["app"]["project"], "hello_world");
  EXPECT_EQ(s3["app"]["version"], "1.5.0");
  EXPECT_EQ(s3["bootloader"], json::parse(R"({"version":1,"idf":"v5.1.2"})"));
  EXPECT_EQ(s3["partitions"].size(), 5u);
  EXPECT_EQ(records[locked->path()]["board"],
            json::parse(R"({"chip":"ESP32-C3","revision":"v0.4","mac":null,"flashSize":null,"protected":true,)"
                        R"("partitions":null,"running":null,"app":null,"bootloader":null})"));
  const json& e32 = records[fresh->path()]["board"];
  EXPECT_EQ(e32["chip"], "ESP32");
  EXPECT_EQ(e32["protected"], false);
  EXPECT_TRUE(e32["partitions"].is_null());
  EXPECT_TRUE(e32["app"].is_null());
  ASSERT_TRUE(records[refused].contains("error")) << r.out;
  EXPECT_EQ(records[refused]["error"]["code"], "connect_failed") << r.out;
  EXPECT_NE(r.err.find(refused + ": error ["), std::string::npos) << r.err;
  EXPECT_EQ(same->counters().blocks, 0) << "reading writes nothing";
}

TEST_F(CliBuiltin, InfoWithoutAPortReadsTheOneUsbBoardAndPrintsABlock) {
  auto board = sim::Board::on_pty({});
  board->write_flash(0, sim::flash_with(4 * 1024 * 1024, sim::ota_firmware("esp32s3", "1.4.2")));
  list_port(board->path());
  const Result r = run({"info"}, bare());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("using " + board->path() + ", the one USB serial port present"), std::string::npos) << r.err;
  for (const char* line :
       {"Chip:        ESP32-S3 (revision v0.2)", "MAC:         11:22:33:44:55:66", "Flash size:  4MB",
        "Protected:   no", "otadata          data  ota", "Running:     ota_0",
        "App:         hello_world 1.4.2 (built Dec 14 2026 10:00:00", "Bootloader:  version 1 (ESP-IDF v5.1.2)"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_TRUE(r.out.starts_with(board->path() + ":\n")) << r.out;
}

// Ctrl+C stops between two blocks and leaves the board in its loader, ready to be flashed again.
TEST_F(CliBuiltin, CtrlCStopsBetweenBlocksAndExitsWith130) {
  sim::Config paced;
  paced.pace = true;  // a flash of a few seconds, at the line's own speed
  auto board = sim::Board::on_rfc2217(paced);
  app_ = sim::noise(1024 * 1024, 5);
  bundle_ = make_bundle(dir_.path(),
                        R"({"productId":"p","chip":"esp32s3","eraseFirst":false,)"
                        R"("files":[{"path":"app.bin","address":"0x10000"}]})",
                        {{"app.bin", std::string(app_.begin(), app_.end())}}, "long.zip");
  const pid_t pid = start({"flash", bundle_.string(), "--port", board->url(), "--flasher", "builtin"});
  for (int i = 0; i < 1200 && board->counters().blocks < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(board->counters().blocks, 2) << read_file(dir_ / "stdout.txt") << read_file(dir_ / "stderr.txt");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(wait_for_exit(pid, 60), 130);
  EXPECT_NE(read_file(dir_ / "stderr.txt").find("error [interrupted]"), std::string::npos)
      << read_file(dir_ / "stderr.txt");
  const sim::Counters after = board->counters();
  EXPECT_LT(after.blocks, 64) << "stopped before the image was written";
  EXPECT_EQ(after.boots_into_firmware, 0) << "left in its loader, not reset into a half-written firmware";

  // The half-written board is remembered; the next flash says so, and its success forgets it.
  const fs::path state = dir_ / "state" / "velmora-updater";
  // No --product was given: the marker names none.
  EXPECT_EQ(read_unfinished(state), (std::vector<UnfinishedFlash>{{board->url(), ""}}));
  // The bundle holds no boot loader, so the board cannot start: the start is not listened for.
  const Result again =
      run({"flash", bundle_.string(), "--port", board->url(), "--flasher", "builtin", "--boot-check", "0"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.err.find("an earlier flash of " + board->url() + " was interrupted after it began to write"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(read_unfinished(state), std::vector<UnfinishedFlash>{});
}
#endif

}  // namespace
}  // namespace velmora::testing
