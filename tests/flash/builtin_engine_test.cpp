// The built-in engine against the simulated board, over a pseudo-terminal (the board waits in
// its loader) and over RFC 2217 on loopback (resets reach it): what ends up in the flash, what
// the user is shown, and the record each fault gives.

#include "flash/builtin/engine.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "records/errors.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/sim_board.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

using sim::Bytes;

class Recorder final : public EventSink {
 public:
  void emit(const FlashEvent& event) override {
    events.push_back(event);
    if (stop_when && stop_when(event)) stop = true;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }
  bool said(std::string_view text) const {
    return std::ranges::any_of(events, [&](const FlashEvent& e) { return e.message.find(text) != std::string::npos; });
  }
  std::vector<FlashEvent> events;
  std::function<bool(const FlashEvent&)> stop_when;
  std::atomic<bool> stop{false};
};

enum class Over { pty, rfc2217 };

// The board works on its own thread: what it does after the engine returns (the boot that
// follows a hard reset) is waited for.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::unique_ptr<sim::Board> board(Over over, sim::Config config = {}) {
  return over == Over::pty ? sim::Board::on_pty(config) : sim::Board::on_rfc2217(config);
}

// Three images as a bundle for the ESP32-S3 lays them out: a boot image at 0x0 whose header
// says qio/26m/4MB (the plan asks for dio/80m/8MB), a partition table, and an application that
// compresses well; `noise` adds an image that does not compress at all.
struct Firmware {
  TempDir dir;
  std::string port;
  FlashPlan plan;
  Bytes flash_after;  // what a correct write leaves on a fresh 4 MB flash

  explicit Firmware(const std::string& port, bool with_noise = false, std::uint32_t flash_size = 4 * 1024 * 1024) {
    this->port = port;
    plan.chip = "esp32s3";
    plan.baudRate = 921600;
    plan.flashMode = "dio";
    plan.flashFreq = "80m";
    plan.flashSize = "4MB";
    plan.eraseAll = true;
    flash_after.assign(flash_size, 0xFF);
    add(0x0, "bootloader.bin", "writing bootloader", sim::boot_image(0x00, 0x21), sim::boot_image(0x02, 0x2F));
    add(0x8000, "partition-table.bin", "writing partitions", sim::text_like(3072, 1));
    add(0x10000, "app.bin", "writing firmware", sim::text_like(300 * 1024 + 3, 2));
    if (with_noise) add(0x90000, "assets.bin", "writing firmware", sim::noise(40 * 1024, 3));
  }

  void add(std::uint32_t address, const std::string& name, const std::string& stage, const Bytes& bytes,
           std::optional<Bytes> written = std::nullopt) {
    write_file(dir / name, std::string(bytes.begin(), bytes.end()));
    plan.images.push_back({address, (dir / name).string(), stage, bytes.size()});
    sim::place(flash_after, address, written.value_or(bytes));
  }
};

// The engine as the flash run makes it: the port parsed, the plan checked, then the flash.
std::expected<FlashDone, FlashError> flash_builtin(const Firmware& fw, EventSink& sink, const std::atomic<bool>* stop,
                                                   BuiltinOptions options = {}) {
  const auto port = parse_link_address(fw.port);
  if (!port) return std::unexpected(errors::port_invalid(fw.port, port.error()));
  BuiltinEngine engine(*port, options);
  if (auto prepared = engine.prepare(fw.plan); !prepared) return std::unexpected(prepared.error());
  return engine.flash(fw.plan, sink, stop);
}

struct Road {
  Over over;
  bool stub;
  const char* name;
};

class BuiltinFlash : public ::testing::TestWithParam<Road> {};

TEST_P(BuiltinFlash, LeavesTheFlashByteExactAndTellsEveryStep) {
  const Road road = GetParam();
  auto sim = board(road.over);
  Firmware fw(sim->path(), true);
  Recorder events;
  const auto result = flash_builtin(fw, events, nullptr, BuiltinOptions{road.stub});
  ASSERT_TRUE(result) << to_json_text(result.error());

  // Byte-exact, the boot image with its header patched and its digest recomputed.
  const Bytes flash = sim->flash();
  ASSERT_EQ(flash.size(), fw.flash_after.size());
  EXPECT_TRUE(flash == fw.flash_after) << "the flash differs from what was meant";
  EXPECT_EQ(flash[2], 0x02);
  EXPECT_EQ(flash[3], 0x2F);

  const sim::Counters c = sim->counters();
  EXPECT_EQ(c.erases, 1);
  EXPECT_EQ(c.stub_starts, road.stub ? 1 : 0);
  EXPECT_EQ(c.baud_asked, 921600u) << "the manifest's speed";
  if (road.over == Over::rfc2217) {
    EXPECT_GE(c.boots_into_loader, 1) << "reset into the loader through the modem lines";
    EXPECT_TRUE(eventually([&] { return sim->counters().boots_into_firmware == 1; })) << "the hard reset at the end";
  }

  // The tool's words, one stage after the other, the bar only forward over the whole flash.
  for (const char* line :
       {"Connecting...", "Chip is ESP32-S3 (revision v0.2)", "MAC: 11:22:33:44:55:66", "Changing baud rate to 921600",
        "Auto-detected Flash size: 4MB", "Erasing flash (this may take a while)...", "Hash of data verified."})
    EXPECT_TRUE(events.said(line)) << line;
  EXPECT_EQ(events.said("Hard resetting via RTS pin..."), road.over == Over::rfc2217);
  EXPECT_EQ(events.said("Uploading stub..."), road.stub);
  std::vector<std::string> stages;
  float last = 0;
  int writing_lines = 0;
  for (const FlashEvent& e : events.events) {
    ASSERT_TRUE(e.stage && e.progress) << e.message;
    EXPECT_EQ(e.progressScope, "flash");
    EXPECT_GE(*e.progress, last) << e.message;
    last = *e.progress;
    if (stages.empty() || stages.back() != *e.stage) stages.push_back(*e.stage);
    if (e.message.starts_with("Writing at 0x")) ++writing_lines;
  }
  EXPECT_FLOAT_EQ(last, 100.0f);
  std::vector<std::string> expected = {"connecting",         "erasing flash", "writing bootloader", "verifying",
                                       "writing partitions", "verifying",     "writing firmware",   "verifying",
                                       "writing firmware",   "verifying"};
  if (road.over == Over::rfc2217) expected.push_back("complete");
  EXPECT_EQ(stages, expected);
  EXPECT_GT(writing_lines, 3);
  EXPECT_LE(writing_lines, c.blocks) << "at most one progress line per block";
}

INSTANTIATE_TEST_SUITE_P(Roads, BuiltinFlash,
                         ::testing::Values(Road{Over::pty, true, "StubOverPty"}, Road{Over::pty, false, "RomOverPty"},
                                           Road{Over::rfc2217, true, "StubOverRfc2217"},
                                           Road{Over::rfc2217, false, "RomOverRfc2217"}),
                         [](const auto& road_info) { return std::string(road_info.param.name); });

struct FaultCase {
  const char* name;
  Over over;
  sim::Config config;
  const char* code;
  const char* help_says;  // part of the help, or ""
};

class BuiltinFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BuiltinFault, GivesItsRecord) {
  const FaultCase& c = GetParam();
  auto sim = board(c.over, c.config);
  Firmware fw(sim->path());
  Recorder events;
  const auto result = flash_builtin(fw, events, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, c.code) << to_json_text(result.error());
  ASSERT_TRUE(result.error().help);
  EXPECT_NE(result.error().help->find(c.help_says), std::string::npos) << *result.error().help;
  EXPECT_EQ(result.error().help->find("(os error"), std::string::npos) << "words, not numbers: " << *result.error().help;
  // A network link is no USB cable.
  if (c.over == Over::rfc2217 && c.code == std::string("unstable_connection"))
    EXPECT_EQ(result.error().message, "The network connection to the board was lost.");
}

sim::Config with(sim::Fault fault, int corrupt = 1000) {
  sim::Config config;
  config.fault = fault;
  config.corrupt_count = corrupt;
  return config;
}
sim::Config chip(const char* name, std::uint32_t flash_size = 4 * 1024 * 1024) {
  sim::Config config;
  config.chip = name;
  config.flash_size = flash_size;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BuiltinFault,
    ::testing::Values(
        FaultCase{"SilentOverPty", Over::pty, with(sim::Fault::silent), "connect_failed",
                  "Check that this is the board's port and that its USB cable carries data (some cables only "
                  "charge), then hold the BOOT button"},
        FaultCase{"SilentOverRfc2217", Over::rfc2217, with(sim::Fault::silent), "connect_failed",
                  "Nothing answered on"},
        // The chip said it started its firmware: esptool's text would have read "failed to connect".
        FaultCase{"WrongBootMode", Over::rfc2217, with(sim::Fault::wrong_boot_mode), "boot_mode",
                  "started its firmware, not its loader"},
        FaultCase{"CorruptedFrames", Over::pty, with(sim::Fault::corrupt_frames), "unstable_connection",
                  "arrived damaged"},
        FaultCase{"Md5Mismatch", Over::pty, with(sim::Fault::md5_mismatch), "verify_failed",
                  "The flash at 0x00000000 does not hold bootloader.bin as it was written. Flash again"},
        FaultCase{"LinkDropsOverPty", Over::pty, with(sim::Fault::drop_halfway), "unstable_connection",
                  "The board was erased and will not start until it is flashed again: reconnect it and press Flash "
                  "Device."},
        FaultCase{"LinkDropsOverRfc2217", Over::rfc2217, with(sim::Fault::drop_halfway), "unstable_connection",
                  "The board was erased and will not start until it is flashed again"},
        FaultCase{"AnotherChip", Over::pty, chip("esp32c3"), "chip_mismatch",
                  " is an ESP32-C3. Nothing was written. Choose the bundle made for the ESP32-C3."},
        FaultCase{"SmallFlash", Over::pty, chip("esp32s3", 256 * 1024), "flash_too_small",
                  "app.bin (307203 bytes at 0x00010000) does not fit the board's 256KB of flash. Nothing was "
                  "written. Choose the bundle made for a board with 256KB of flash."}),
    [](const auto& road_info) { return std::string(road_info.param.name); });

TEST(BuiltinFaults, NothingIsWrittenWhenTheChipOrTheFlashIsWrong) {
  for (const sim::Config& config : {chip("esp32c3"), chip("esp32s3", 256 * 1024)}) {
    auto sim = sim::Board::on_pty(config);
    Firmware fw(sim->path());
    Recorder events;
    ASSERT_FALSE(flash_builtin(fw, events, nullptr));
    EXPECT_EQ(sim->counters().erases, 0) << config.chip;
    EXPECT_EQ(sim->counters().blocks, 0) << config.chip;
    EXPECT_TRUE(std::ranges::all_of(sim->flash(), [](std::uint8_t b) { return b == 0xFF; }));
  }
}

TEST(BuiltinFaults, ASilentBoardIsTriedAsOftenAsTheLogSays) {
  auto sim = sim::Board::on_pty(with(sim::Fault::silent));
  Firmware fw(sim->path());
  Recorder events;
  ASSERT_FALSE(flash_builtin(fw, events, nullptr));
  std::vector<std::string> tries;
  for (const auto& line : events.lines())
    if (line.starts_with("Connecting...")) tries.push_back(line);
  ASSERT_EQ(tries.size(), 7u) << ::testing::PrintToString(tries);
  EXPECT_EQ(tries.front(), "Connecting...");
  EXPECT_EQ(tries[1], "Connecting... (attempt 2 of 7)");
  EXPECT_EQ(tries.back(), "Connecting... (attempt 7 of 7)");
}

TEST(BuiltinFaults, OneDamagedAnswerIsSentAgainAndTheFlashCompletes) {
  auto sim = sim::Board::on_pty(with(sim::Fault::corrupt_frames, 1));
  Firmware fw(sim->path());
  Recorder events;
  ASSERT_TRUE(flash_builtin(fw, events, nullptr));
  EXPECT_TRUE(sim->flash() == fw.flash_after);
  EXPECT_TRUE(events.said("retrying")) << "the library's retry is in the log";
}

TEST(BuiltinFaults, AMismatchNamesTheImageAndItsAddress) {
  auto sim = sim::Board::on_pty(with(sim::Fault::md5_mismatch));
  Firmware fw(sim->path());
  Recorder events;
  ASSERT_FALSE(flash_builtin(fw, events, nullptr));
  EXPECT_TRUE(events.said("The flash at 0x00000000 does not hold bootloader.bin as it was written"));
}

TEST(BuiltinChecks, RefusedBeforeThePortIsOpened) {
  struct Case {
    const char* chip;
    const char* port;
    const char* freq;
    const char* code;
    const char* help_says;
  };
  const Case cases[] = {
      {"esp8266", "/dev/velmora-no-such-port", "80m", "chip_unsupported",
       "\"esp8266\", and the built-in flasher knows esp32, "},
      {"vx-s3", "/dev/velmora-no-such-port", "80m", "chip_unsupported", "Install esptool"},
      {"esp32c2", "/dev/velmora-no-such-port", "80m", "bundle_invalid",
       "flashFreq \"80m\" is not one the esp32c2 takes"},
      {"esp32s3", "rfc2217://localhost", "80m", "port_invalid", "rfc2217://localhost: expected rfc2217://host:port."},
      {"esp32s3", "socket://host:99999", "80m", "port_invalid", "is not a TCP port number"},
      // A scheme in capitals is still a network link; empty brackets are no host.
      {"esp32s3", "RFC2217://localhost", "80m", "port_invalid", "RFC2217://localhost: expected RFC2217://host:port."},
      {"esp32s3", "rfc2217://[]:9", "80m", "port_invalid", "the address has no host"},
      // Only these reach the port.
      {"esp32s3", "/dev/velmora-no-such-port", "80m", "port_disconnected",
       "Nothing is connected at /dev/velmora-no-such-port."},
      {"esp32s3", "tcp://192.0.2.1:4000", "80m", "port_invalid",
       "tcp://192.0.2.1:4000: not a port this app can open; use rfc2217://host:port or socket://host:port."},
      {"esp32s3", "Socket://velmora-no-such-host.invalid:4000", "80m", "connect_failed",
       "Cannot open Socket://velmora-no-such-host.invalid:4000: cannot find host velmora-no-such-host.invalid."},
  };
  for (const Case& c : cases) {
    Firmware fw(c.port);
    fw.plan.chip = c.chip;
    fw.plan.flashFreq = c.freq;
    Recorder events;
    const auto result = flash_builtin(fw, events, nullptr);
    ASSERT_FALSE(result) << c.chip;
    EXPECT_EQ(result.error().code, c.code) << c.chip << " " << c.port;
    EXPECT_NE(result.error().help.value_or("").find(c.help_says), std::string::npos) << *result.error().help;
    EXPECT_TRUE(events.events.empty()) << "nothing happened yet to tell";
  }
}

TEST(BuiltinChecks, NothingListensAtTheNetworkPort) {
  // A port that was free a moment ago: a board that listened there and is gone.
  std::string url;
  {
    auto gone = sim::Board::on_rfc2217({});
    url = gone->url();
  }
  Firmware fw(url);
  Recorder events;
  const auto result = flash_builtin(fw, events, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "connect_failed");
  EXPECT_NE(result.error().help->find("Cannot open " + url), std::string::npos) << *result.error().help;
}

TEST(BuiltinStop, StopsBetweenBlocksAndTheBoardCanBeFlashedAgainAtOnce) {
  auto sim = sim::Board::on_rfc2217({});
  Firmware fw(sim->url());
  Recorder stopped;
  stopped.stop_when = [](const FlashEvent& e) { return e.message.starts_with("Writing at 0x0001"); };
  const auto result = flash_builtin(fw, stopped, &stopped.stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "interrupted");
  const int blocks = sim->counters().blocks;
  EXPECT_FALSE(stopped.said("Hard resetting"));
  EXPECT_EQ(sim->counters().boots_into_firmware, 0) << "left in its loader, not started";

  // A second flash at once completes.
  Recorder again;
  ASSERT_TRUE(flash_builtin(fw, again, nullptr));
  EXPECT_GT(sim->counters().blocks, blocks);
  EXPECT_TRUE(sim->flash() == fw.flash_after);
}

TEST(BuiltinBaud, ASpeedTheLinkCannotRunStaysAt115200AndSaysSo) {
  auto sim = sim::Board::on_pty({});
  Firmware fw(sim->path());
  fw.plan.baudRate = 123456;
  Recorder events;
  ASSERT_TRUE(flash_builtin(fw, events, nullptr));
  EXPECT_TRUE(events.said("The link cannot run at 123456 baud; staying at 115200."));
  EXPECT_EQ(sim->counters().baud_asked, 0u);
  EXPECT_TRUE(sim->flash() == fw.flash_after);
}

TEST(BuiltinChips, TheEsp32WithItsBootloaderAt0x1000AndNoSecurityInfo) {
  auto sim = sim::Board::on_rfc2217(chip("esp32"));
  Firmware fw(sim->url());
  fw.plan.chip = "esp32";
  fw.plan.images.clear();
  fw.flash_after.assign(fw.flash_after.size(), 0xFF);
  // Its header asks for 40m: the plan's 80m and 4MB give 0x2F.
  fw.add(0x1000, "bootloader.bin", "writing bootloader", sim::boot_image(0x00, 0x20), sim::boot_image(0x02, 0x2F));
  fw.add(0x10000, "app.bin", "writing firmware", sim::text_like(70000, 4));
  Recorder events;
  ASSERT_TRUE(flash_builtin(fw, events, nullptr)) << ::testing::PrintToString(events.lines());
  EXPECT_TRUE(sim->flash() == fw.flash_after);
  EXPECT_TRUE(events.said("Chip is ESP32"));
  EXPECT_FALSE(events.said("revision")) << "the ESP32's loader does not say";
}

// A peer on loopback that sends bytes without ever ending a frame, from the moment the engine
// connects until the engine lets go of the link, or for a minute at most.
class Flood {
 public:
  Flood() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    url_ = "socket://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  const std::string& url() const { return url_; }
  std::uint64_t sent() const { return sent_; }
  // Whether the flood ended on its own, not because the engine let go.
  bool gave_up() const { return gave_up_; }

 private:
  void run() {
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    const std::vector<std::uint8_t> junk(64 * 1024, 0x55);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      if (std::chrono::steady_clock::now() > until) {
        gave_up_ = true;
        break;
      }
      const ssize_t n = ::send(peer, junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<std::uint64_t>(n);
    }
    ::close(peer);
  }

  int listener_ = -1;
  std::string url_;
  std::thread thread_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> gave_up_{false};
};

enum class Peer { flood, erase_hangs, md5_hangs };

struct HostileCase {
  const char* name;
  Peer peer;
  bool stop;            // a stop request once the peer floods or hangs
  std::uint32_t flash;  // the board's flash: the erase waits 10 s per MB of it
  std::size_t app;      // the one image: the MD5 check waits 8 s per MB of it
  const char* code;
  const char* help_says;
};

class BuiltinHostile : public ::testing::TestWithParam<HostileCase> {};

// Every wait ends whatever the peer does: by the command's own deadline, or within moments of a
// stop request while a wait of many seconds is under way. The times are printed for the record.
TEST_P(BuiltinHostile, EndsWithinItsBound) {
  const HostileCase& c = GetParam();
  std::unique_ptr<Flood> flood;
  std::unique_ptr<sim::Board> sim;
  if (c.peer == Peer::flood) {
    flood = std::make_unique<Flood>();
  } else {
    sim::Config config;
    config.flash_size = c.flash;
    config.fault = c.peer == Peer::erase_hangs ? sim::Fault::erase_hangs : sim::Fault::md5_hangs;
    sim = sim::Board::on_pty(config);
  }
  Firmware fw(flood ? flood->url() : sim->path(), false, c.flash);
  fw.plan.images.clear();
  fw.plan.eraseAll = c.peer == Peer::erase_hangs;
  fw.add(0x10000, "app.bin", "writing firmware", sim::text_like(c.app, 7));

  Recorder events;
  const auto start = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] { return flash_builtin(fw, events, &events.stop); });
  auto stopped_at = start;
  if (c.stop) {
    const bool under_way =
        eventually([&] { return flood ? flood->sent() > 1024 * 1024 : sim->counters().unanswered > 0; });
    ASSERT_TRUE(under_way);
    stopped_at = std::chrono::steady_clock::now();
    events.stop = true;
  }
  const auto result = running.get();
  const auto end = std::chrono::steady_clock::now();
  const double total = std::chrono::duration<double>(end - start).count();
  const double after_stop = std::chrono::duration<double>(end - stopped_at).count();
  std::printf("[ timing   ] %s: %.2f s in all, %.2f s from the stop request\n", c.name, total,
              c.stop ? after_stop : 0.0);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, c.code) << to_json_text(result.error());
  if (*c.help_says) {
    EXPECT_NE(result.error().help.value_or("").find(c.help_says), std::string::npos) << *result.error().help;
  }
  if (flood) {
    EXPECT_FALSE(flood->gave_up()) << "the engine read for as long as the peer sent";
  } else {
    EXPECT_GT(sim->counters().unanswered, 0) << "the hang was reached";
  }
  // The waits under way were tens of seconds long: a stop ends them in moments, not at their end.
  if (c.stop) {
    EXPECT_LT(after_stop, 10.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BuiltinHostile,
    ::testing::Values(
        HostileCase{"Flood", Peer::flood, false, 4u << 20, 4096, "unstable_connection", "arrived damaged"},
        HostileCase{"FloodStopped", Peer::flood, true, 4u << 20, 4096, "interrupted", ""},
        // 10.5 s, the erase's own wait on a 1 MB flash.
        HostileCase{"EraseHangs", Peer::erase_hangs, false, 1u << 20, 4096, "unstable_connection", "stopped answering"},
        // The erase of 16 MB would wait 168 s.
        HostileCase{"EraseHangsStopped", Peer::erase_hangs, true, 16u << 20, 4096, "interrupted", ""},
        // 3 s, the floor of every wait.
        HostileCase{"Md5Hangs", Peer::md5_hangs, false, 4u << 20, 4096, "unstable_connection", "stopped answering"},
        // The MD5 of 3 MB would wait 25 s.
        HostileCase{"Md5HangsStopped", Peer::md5_hangs, true, 4u << 20, 3u << 20, "interrupted", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct BundleCase {
  const char* name;
  sim::Config board;
  std::function<void(Firmware&)> shape;
  const char* code;  // "" when the flash completes, byte-exact
  const char* help_says;
  const char* log_says = "";
};

class BuiltinBundle : public ::testing::TestWithParam<BundleCase> {};

// What the bundle asks against what the board is: refused with nothing written, or written as
// the engine said it would be, with one account of the flash size in the log.
TEST_P(BuiltinBundle, IsRefusedBeforeAnyWriteOrWrittenWhole) {
  const BundleCase& c = GetParam();
  auto sim = sim::Board::on_pty(c.board);
  Firmware fw(sim->path());
  c.shape(fw);
  Recorder events;
  const auto result = flash_builtin(fw, events, nullptr);
  EXPECT_FALSE(events.said("falling back")) << "the library's size and the engine's are one";
  if (*c.log_says != '\0') {
    EXPECT_TRUE(events.said(c.log_says)) << c.log_says;
  }
  if (*c.code == '\0') {
    ASSERT_TRUE(result) << to_json_text(result.error());
    EXPECT_TRUE(sim->flash() == fw.flash_after);
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, c.code) << to_json_text(result.error());
  EXPECT_NE(result.error().help.value_or("").find(c.help_says), std::string::npos) << *result.error().help;
  EXPECT_EQ(sim->counters().erases, 0);
  EXPECT_EQ(sim->counters().blocks, 0);
  EXPECT_TRUE(std::ranges::all_of(sim->flash(), [](std::uint8_t b) { return b == 0xFF; })) << "the flash untouched";
}

// A flash chip whose capacity code no table knows, or says another size.
sim::Config sized_by(std::uint8_t capacity_code) {
  sim::Config config;
  config.capacity_code = capacity_code;
  return config;
}
sim::Config unsized() { return sized_by(0x40); }
// An image written where a board of that size ends.
void far_image(Firmware& fw, std::uint32_t address, const char* size) {
  fw.plan.flashSize = size;
  fw.add(address, "far.bin", "writing firmware", sim::text_like(64 * 1024, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, BuiltinBundle,
    ::testing::Values(
        BundleCase{"Overlapping",
                   {},
                   [](Firmware& fw) {
                     fw.plan.images.push_back(fw.plan.images[1]);
                     fw.plan.images.back().address = 0x8400;
                     fw.plan.images.back().size = 1024;
                   },
                   "bundle_invalid",
                   "partition-table.bin (0x00008000 to 0x00008bff) and partition-table.bin (0x00008400 to "
                   "0x000087ff) overlap"},
        BundleCase{"UnsizedFlashGoesByTheBundle", unsized(), [](Firmware& fw) { far_image(fw, 0x300000, "4MB"); }, "",
                   "", "going by the bundle's 4MB"},
        // 256 MB, which no ESP32-S3 addresses: the erase is not given 43 minutes.
        BundleCase{"ImpossibleSizeIsNotBelieved", sized_by(0x1C), [](Firmware&) {}, "", "",
                   "No ESP32-S3 addresses more than 128MB of flash; going by 128MB."},
        BundleCase{"UnsizedFlashAndNoSizeInTheBundle", unsized(),
                   [](Firmware& fw) { far_image(fw, 0x300000, "detect"); }, "flash_too_small",
                   "far.bin (65536 bytes at 0x00300000) does not fit the board's 2MB of flash."},
        BundleCase{"AddressNear4GiB", unsized(),
                   [](Firmware& fw) {
                     fw.plan.flashSize = "keep";
                     fw.plan.images.push_back({0xFFFFF000, fw.plan.images[1].path, "writing firmware", 3072});
                   },
                   "flash_too_small", "(3072 bytes at 0xfffff000) does not fit the board's 2MB of flash."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing
