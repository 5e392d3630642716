#include "flash/builtin/engine.hpp"

#include <esp_loader.h>
#include <protocol.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#include "board/board_info.hpp"
#include "flash/builtin/bundle_app.hpp"
#include "flash/builtin/changes.hpp"
#include "flash/builtin/failures.hpp"
#include "flash/builtin/loader_port.hpp"
#include "flash/builtin/report.hpp"
#include "flash/builtin/writer.hpp"
#include "flash/progress.hpp"
#include "records/errors.hpp"
#include "records/stages.hpp"
#include "serial/link.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kInitialBaud = 115200;
constexpr int kConnectAttempts = 7;
// What the library would assume for a flash that does not say its size.
constexpr std::uint32_t kUnsizedFlash = 2 * 1024 * 1024;

std::string mac_text(const std::uint8_t (&mac)[6]) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// One session with a board: the connect steps a flash and a read of the board share, then either
// the writing or the reading.
class BuiltinFlash {
 public:
  // `chip` null: any chip the engine knows (a read of the board, which has no bundle to match).
  BuiltinFlash(const FlashPlan& plan, const std::string& port, EngineReport& report, const ChipInfo* chip,
               HeaderSettings header, const BuiltinOptions& options, std::unique_ptr<Link> link, bool usb_jtag,
               const std::atomic<bool>* stop)
      : plan_(plan),
        where_(port),
        report_(report),
        chip_(chip),
        header_(header),
        options_(options),
        usb_jtag_(usb_jtag),
        port_(
            std::move(link), [this](std::string line) { report_.say(std::move(line)); }, stop) {}

  std::expected<FlashDone, FlashError> run() {
    if (auto started = start(false); !started) return std::unexpected(started.error());
    if (auto compared = compare(); !compared) return std::unexpected(compared.error());
    ImageWriter writer(loader_, port_, report_, plan_,
                       {where_, *chip_, detected_size_, room_, secure_, stub_running_, options_.skip_unchanged,
                        options_.compare_block == 0 ? kCompareBlock : options_.compare_block},
                       header_);
    if (auto fits = writer.check_fits(); !fits) return std::unexpected(fits.error());
    if (auto written = writer.write_all(); !written) return std::unexpected(written.error());
    FlashDone done{
        chip_name_, mac_, !hard_reset(), nullptr, installed_, app_identity(installing_), writer.wrote_nothing()};
    // The firmware speaks at the speed the chip's ROM starts at, whatever the flash ran at.
    (void)port_.link().set_baud(kInitialBaud);
    done.link = port_.release_link();
    return done;
  }

  // What the board holds, then the board reset back into its firmware.
  std::expected<BoardInfo, FlashError> read() {
    if (auto started = start(true); !started) return std::unexpected(started.error());
    if (!board_.isProtected)
      if (auto read = read_board(); !read) return std::unexpected(read.error());
    (void)hard_reset(false);
    return board_;
  }

 private:
  // Connect, identify, stub, speed, flash size. A read ends at a locked chip, which would refuse
  // the rest or give only ciphertext.
  std::expected<void, FlashError> start(bool read_only) {
    if (esp_loader_init_serial(&loader_, port_.port()) != ESP_LOADER_SUCCESS)
      return std::unexpected(errors::flash_failed());
    for (auto step : {&BuiltinFlash::connect, &BuiltinFlash::identify, &BuiltinFlash::baud_before_stub,
                      &BuiltinFlash::start_stub, &BuiltinFlash::change_baud, &BuiltinFlash::detect_flash}) {
      if (report_.stopped()) return std::unexpected(errors::interrupted());
      if (auto done = (this->*step)(); !done) return std::unexpected(done.error());
      if (read_only && board_.isProtected) return {};
    }
    return {};
  }

  std::expected<void, FlashError> read_board() {
    report_.say("Reading what the board holds...");
    const FlashReader reader = [this](std::uint32_t at,
                                      std::uint32_t size) -> std::expected<std::vector<std::uint8_t>, FlashError> {
      std::vector<std::uint8_t> bytes(size);
      const auto error = esp_loader_flash_read(&loader_, bytes.data(), at, size);
      if (error == ESP_LOADER_SUCCESS) return bytes;
      if (report_.stopped()) return std::unexpected(errors::interrupted());
      read_link_error_ = port_.take_link_error();
      return std::unexpected(
          engine_failure({EngineStep::configure, error, read_link_error_, BootLog::nothing}, where_, chip_name_));
    };
    return read_layout(board_, reader, chip_->bootloader_offset, room_);
  }

  // What the board holds against what the bundle installs, said before anything is written. A
  // board that refuses the reads is flashed all the same; one whose link broke is not.
  std::expected<void, FlashError> compare() {
    installing_ = bundle_app(plan_);
    if (!board_.isProtected) {
      if (auto read = read_board(); !read) {
        if (report_.stopped() || read_link_error_) return std::unexpected(read.error());
        report_.say("Installed: unknown (the board did not let its flash be read) \u2192 installing " +
                    app_phrase(installing_));
        return {};
      }
      installed_ = app_identity(board_.app);
    }
    report_.say(installed_line(board_, installing_));
    for (std::string& line : replacement_warnings(board_.app, installing_)) report_.say(std::move(line));
    return {};
  }

  std::unexpected<FlashError> fail(EngineStep step, esp_loader_error_t error) {
    // A stop request fails the command it interrupts: that is no fault of the board.
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    return std::unexpected(
        engine_failure({step, error, port_.take_link_error(), BootLog::nothing}, where_, chip_name_));
  }

  std::expected<void, FlashError> connect() {
    report_.say("Connecting...", stages::connecting);
    const Link& link = port_.link();
    const auto strategies = reset_strategies(link.can_reset(), link.lines_together(), usb_jtag_);
    EngineFault last{EngineStep::connect, ESP_LOADER_ERROR_TIMEOUT, std::nullopt, BootLog::nothing};
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (report_.stopped()) return std::unexpected(errors::interrupted());
      if (attempt > 0)
        report_.say("Connecting... (attempt " + std::to_string(attempt + 1) + " of " +
                    std::to_string(kConnectAttempts) + ")");
      port_.use_strategy(strategies[static_cast<std::size_t>(attempt) % strategies.size()]);
      esp_loader_connect_args_t args{100, 5};
      last.error = esp_loader_connect(&loader_, &args);
      last.link_error = port_.take_link_error();
      if (last.error == ESP_LOADER_SUCCESS) return {};
      if (const BootLog boot = read_boot_log(port_.boot_output()); boot != BootLog::nothing) last.boot = boot;
      // A port that went away does not come back by resetting it again; an answer from a chip
      // the library cannot name will not change either.
      if (last.link_error || last.error == ESP_LOADER_ERROR_INVALID_TARGET) break;
    }
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    if (last.error == ESP_LOADER_ERROR_INVALID_TARGET && !last.link_error)
      return std::unexpected(unknown_chip_failure(chip_ != nullptr ? chip_->display : "", where_));
    return std::unexpected(engine_failure(last, where_, ""));
  }

  std::expected<void, FlashError> identify() {
    const int target = esp_loader_get_target(&loader_);
    chip_name_ = std::string(target_display(target));
    const ChipInfo* detected = chip_for_target(target);
    if (chip_ == nullptr && detected == nullptr)
      return std::unexpected(errors::chip_unsupported(chip_name_, supported_chip_names()));
    if (chip_ == nullptr) chip_ = detected;
    if (detected != chip_) return std::unexpected(chip_mismatch_failure(chip_->display, where_, chip_name_));
    board_.chip = chip_name_;
    std::string line = "Chip is " + chip_name_;
    esp_loader_target_security_info_t info{};
    // The ESP32's loader has no such command and answers with an error, which says: nothing
    // is locked.
    if (esp_loader_get_security_info(&loader_, &info) == ESP_LOADER_SUCCESS) {
      secure_ = info.secure_boot_enabled || info.secure_download_mode_enabled;
      board_.isProtected = secure_ || flash_encrypted();
      if (target != ESP32S2_CHIP) {
        board_.revision = "v" + std::to_string(info.eco_version / 100) + "." + std::to_string(info.eco_version % 100);
        line += " (revision " + *board_.revision + ")";
      }
    }
    if (auto error = port_.take_link_error()) return fail(EngineStep::configure, ESP_LOADER_ERROR_FAIL);
    report_.say(line);
    std::uint8_t mac[6] = {};
    if (esp_loader_read_mac(&loader_, mac) == ESP_LOADER_SUCCESS) {
      mac_ = mac_text(mac);
      board_.mac = mac_;
      report_.say("MAC: " + *mac_);
    }
    return {};
  }

  // The library counts the bits of the key purposes; the chip's own word is its flash_crypt_cnt,
  // on while an odd number of its bits is set.
  bool flash_encrypted() {
    get_security_info_response_data_t info{};
    std::uint32_t size = 0;
    port_.start_timer(3000);
    if (loader_get_security_info_cmd(&loader_, &info, &size) != ESP_LOADER_SUCCESS || size < 5) return false;
    return std::popcount(info.flash_crypt_cnt) % 2 == 1;
  }

  std::expected<void, FlashError> start_stub() {
    if (!options_.use_stub) return {};
    report_.say("Uploading stub...");
    // The board answered its loader a moment ago: no second reset.
    port_.skip_next_reset();
    esp_loader_connect_args_t args{100, 5};
    if (const auto error = esp_loader_connect_with_stub(&loader_, &args); error != ESP_LOADER_SUCCESS)
      return fail(EngineStep::configure, error);
    stub_running_ = true;
    report_.say("Stub running...");
    return {};
  }

  // The stub is some 10 KB: at 115,200 baud its upload takes most of a second. Where the chip's
  // own loader sets the speed exactly, the speed changes first and the stub goes up fast; the
  // stub keeps the speed the loader left.
  std::expected<void, FlashError> baud_before_stub() {
    if (!options_.use_stub || !chip_->rom_sets_baud) return {};
    return change_baud();
  }

  // A speed the link or the chip does not take is no failure: the flash goes on, slower. A
  // chip's loader that refuses it is asked again once the stub runs.
  std::expected<void, FlashError> change_baud() {
    const std::uint32_t baud = plan_.baudRate;
    if (baud_settled_ || baud == 0 || baud == kInitialBaud) return {};
    Link& link = port_.link();
    if (auto can = link.set_baud(baud); !can) {
      (void)link.set_baud(kInitialBaud);
      baud_settled_ = true;
      report_.say("The link cannot run at " + std::to_string(baud) + " baud; staying at 115200.");
      return {};
    }
    (void)link.set_baud(kInitialBaud);
    report_.say("Changing baud rate to " + std::to_string(baud));
    if (const auto error = send_baud(baud); error != ESP_LOADER_SUCCESS) {
      if (auto broken = port_.take_link_error()) return fail(EngineStep::configure, error);
      (void)link.set_baud(kInitialBaud);
      if (!stub_running_ && options_.use_stub) {
        report_.say("The chip's loader did not take " + std::to_string(baud) + " baud; asking the stub.");
        return {};
      }
      baud_settled_ = true;
      report_.say("The board did not take " + std::to_string(baud) + " baud; staying at 115200.");
      return {};
    }
    baud_settled_ = true;
    report_.say("Changed.");
    return {};
  }

  esp_loader_error_t send_baud(std::uint32_t baud) {
    if (!stub_running_) return esp_loader_change_transmission_rate(&loader_, baud);
    // The stub takes the speed it runs at as the second argument (the library sends 0, the
    // chip's own loader's form), and it switches only after its answer has left, which the
    // port's settling pause covers.
    port_.start_timer(3000);
    if (const auto error = loader_change_baudrate_cmd(&loader_, baud, kInitialBaud); error != ESP_LOADER_SUCCESS)
      return error;
    return port_.change_rate(baud);
  }

  std::expected<void, FlashError> detect_flash() {
    report_.say("Configuring flash size...");
    std::uint32_t size = 0;
    const auto error = esp_loader_flash_detect_size(&loader_, &size);
    if (error == ESP_LOADER_SUCCESS) {
      report_.say("Auto-detected Flash size: " + flash_size_text(size));
      detected_size_ = size;
      board_.flashSize = flash_size_text(size);
    } else {
      if (error != ESP_LOADER_ERROR_UNSUPPORTED_CHIP || port_.take_link_error())
        return fail(EngineStep::configure, error);
      const auto code = flash_size_code(plan_.flashSize);
      size = code ? flash_size_of_code(*code) : kUnsizedFlash;
      report_.say(code ? "The flash chip does not say its size; going by the bundle's " + plan_.flashSize + "."
                       : "The flash chip does not say its size and the bundle names none; going by " +
                             flash_size_text(size) + ".");
    }
    if (size > chip_->max_flash) {
      // A size no such chip can have would also stretch the erase's wait to many minutes.
      size = chip_->max_flash;
      detected_size_ = std::min(detected_size_.value_or(size), size);
      board_.flashSize = flash_size_text(*detected_size_);
      report_.say("No " + std::string(chip_->display) + " addresses more than " + flash_size_text(size) +
                  " of flash; going by " + flash_size_text(size) + ".");
    }
    // The library checks addresses, sets the chip's SPI size and times the erase by this;
    // left to itself it would take 2 MB for a flash it cannot size, and say so.
    loader_._target_flash_size = size;
    room_ = size;
    return {};
  }

  // False when the link cannot reset the board.
  bool hard_reset(bool flashed = true) {
    report_.say("Leaving...");
    if (!port_.link().can_reset()) {
      report_.say(flashed ? "This link cannot reset the board: reset it by hand to start the new firmware."
                          : "This link cannot reset the board: reset it by hand to start its firmware.");
      return false;
    }
    report_.say("Hard resetting via RTS pin...", stages::complete);
    esp_loader_reset_target(&loader_);
    return true;
  }

  const FlashPlan& plan_;
  const std::string& where_;  // the port as the user gave it, for the messages
  EngineReport& report_;
  const ChipInfo* chip_;
  HeaderSettings header_;
  const BuiltinOptions& options_;
  bool usb_jtag_;
  LoaderPort port_;
  esp_loader_t loader_{};
  std::string chip_name_;
  std::optional<std::string> mac_;
  std::optional<std::uint32_t> detected_size_;
  std::uint32_t room_ = 0;  // the flash size the library was given
  bool secure_ = false;
  bool stub_running_ = false;
  BoardInfo board_;
  std::optional<int> read_link_error_;  // a read of the board failed because the link broke
  std::optional<AppIdentity> installed_;
  SlotContents installing_;
  bool baud_settled_ = false;  // the speed changed, or will not
};

}  // namespace

std::expected<void, FlashError> BuiltinEngine::prepare(const FlashPlan& plan) {
  const ChipInfo* chip = find_chip(plan.chip);
  if (chip == nullptr) return std::unexpected(errors::chip_unsupported(plan.chip, supported_chip_names()));
  auto settings = header_settings(*chip, plan.flashMode, plan.flashFreq, plan.flashSize);
  if (!settings) return std::unexpected(errors::manifest_invalid(settings.error()));
  if (auto apart = check_no_overlap(plan); !apart) return apart;
  chip_ = chip;
  header_ = *settings;
  return {};
}

std::expected<FlashDone, FlashError> BuiltinEngine::flash(const FlashPlan& plan, EventSink& sink,
                                                          const std::atomic<bool>* stop) {
  if (chip_ == nullptr)
    if (auto prepared = prepare(plan); !prepared) return std::unexpected(prepared.error());
  auto link = open_link(port_, kInitialBaud);
  if (!link) return std::unexpected(port_open_failure(link.error(), port_));
  EngineReport report(sink, stop);
  BuiltinFlash flash(plan, port_.text, report, chip_, header_, options_, std::move(*link), usb_jtag_, stop);
  return flash.run();
}

std::expected<BoardInfo, FlashError> BuiltinEngine::read_board(EventSink& sink, const std::atomic<bool>* stop) {
  auto link = open_link(port_, kInitialBaud);
  if (!link) return std::unexpected(port_open_failure(link.error(), port_));
  EngineReport report(sink, stop);
  // A few KiB are read: the speed change would cost more than it saves.
  FlashPlan plan;
  plan.baudRate = kInitialBaud;
  plan.flashSize = "detect";
  BuiltinFlash session(plan, port_.text, report, nullptr, {}, options_, std::move(*link), usb_jtag_, stop);
  return session.read();
}

}  // namespace velmora
