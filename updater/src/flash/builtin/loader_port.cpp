#include "flash/builtin/loader_port.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <utility>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// No answer comes near this (the largest, a stub's packet of read flash, is 4 KiB): a peer that
// sends more for one command floods the line.
constexpr std::size_t kMostBytesPerCommand = 64 * 1024;
// How long one wait on the link may last before the stop flag is looked at again.
constexpr auto kStopCheck = 100ms;

static_assert(std::is_standard_layout_v<LoaderPort::Handle>);

LoaderPort& self(esp_loader_port_t* port) { return *reinterpret_cast<LoaderPort::Handle*>(port)->self; }

const esp_loader_port_ops_t kOps = {
    .init = nullptr,
    .deinit = nullptr,
    .enter_bootloader = [](esp_loader_port_t* p) { self(p).enter_bootloader(); },
    .reset_target = [](esp_loader_port_t* p) { self(p).reset_target(); },
    .start_timer = [](esp_loader_port_t* p, uint32_t ms) { self(p).start_timer(ms); },
    .remaining_time = [](esp_loader_port_t* p) { return self(p).remaining_time(); },
    .delay_ms = [](esp_loader_port_t*, uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
    .log =
        [](esp_loader_port_t* p, esp_loader_log_level_t, const char* fmt, va_list args) {
          std::array<char, 512> line{};
          std::vsnprintf(line.data(), line.size(), fmt, args);
          self(p).log(line.data());
        },
    .log_hex = nullptr,
    .change_transmission_rate = [](esp_loader_port_t* p, uint32_t baud) { return self(p).change_rate(baud); },
    .write = [](esp_loader_port_t* p, const uint8_t* data, uint16_t size,
                uint32_t) { return self(p).write(data, size); },
    .read = [](esp_loader_port_t* p, uint8_t* data, uint16_t size,
               uint32_t timeout) { return self(p).read(data, size, timeout); },
    .spi_set_cs = nullptr,
    .sdio_write = nullptr,
    .sdio_read = nullptr,
    .sdio_card_init = nullptr,
};

}  // namespace

LoaderPort::LoaderPort(std::unique_ptr<Link> link, LogSink warnings, const std::atomic<bool>* stop)
    : handle_{{&kOps}, this}, link_(std::move(link)), warnings_(std::move(warnings)), stop_(stop) {}

std::optional<int> LoaderPort::take_link_error() { return std::exchange(link_error_, std::nullopt); }

void LoaderPort::note(std::expected<void, int> result) {
  if (!result && !link_error_) link_error_ = result.error();
}

bool LoaderPort::flush() {
  if (out_.empty()) return true;
  auto sent = link_->write(out_.data(), out_.size());
  out_.clear();
  note(sent);
  return sent.has_value();
}

void LoaderPort::enter_bootloader() {
  if (std::exchange(skip_reset_, false)) return;
  out_.clear();
  in_.clear();
  in_at_ = 0;
  link_->discard_input();
  boot_output_.clear();
  // Without a reset there is no boot to hear: the wait for the chip to fall quiet is saved.
  if (strategy_.kind == ResetKind::none) return;
  note(reset_into_loader(*link_, strategy_));
  auto printed = read_boot_output(*link_);
  if (!printed) note(std::unexpected(printed.error()));
  boot_output_ = printed.value_or(std::string());
}

void LoaderPort::reset_target() { note(reset_into_firmware(*link_)); }

void LoaderPort::start_timer(std::uint32_t ms) {
  // The library allows a command one second, which a 16 KiB block at 115200 baud takes only to
  // send, and the stub answers a block only once it has written the one before. Commands get
  // at least three seconds after they have left, as the chip maker's own tool allows; the
  // short waits of SYNC and detection stay as they are.
  timer_ = std::chrono::milliseconds(ms >= 1000 ? std::max<std::uint32_t>(ms, 3000) : ms);
  deadline_ = std::chrono::steady_clock::now() + timer_;
  rebase_ = true;
  taken_ = 0;
}

std::uint32_t LoaderPort::remaining_time() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
}

esp_loader_error_t LoaderPort::write(const std::uint8_t* data, std::uint16_t size) {
  // A command arrives in many small pieces (each escaped byte is one); they leave together
  // when the library starts to wait for the answer.
  out_.insert(out_.end(), data, data + size);
  if (out_.size() >= 64 * 1024 && !flush()) return ESP_LOADER_ERROR_FAIL;
  return ESP_LOADER_SUCCESS;
}

esp_loader_error_t LoaderPort::read(std::uint8_t* data, std::uint16_t size, std::uint32_t) {
  if (!flush()) return ESP_LOADER_ERROR_FAIL;
  if (std::exchange(rebase_, false)) deadline_ = std::chrono::steady_clock::now() + timer_;
  // The library reads one byte at a time until a frame ends: the deadline, the stop flag and
  // the command's share of bytes are checked for every byte, so a peer that never stops
  // sending cannot keep a command waiting.
  for (std::uint16_t done = 0; done < size;) {
    if (stopped()) return ESP_LOADER_ERROR_FAIL;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left <= 0ms) return ESP_LOADER_ERROR_TIMEOUT;
    if (taken_ >= kMostBytesPerCommand) return ESP_LOADER_ERROR_INVALID_RESPONSE;
    if (in_at_ == in_.size()) {
      in_.resize(4096);
      in_at_ = 0;
      auto n = link_->read(in_.data(), in_.size(), std::min(left, std::chrono::milliseconds(kStopCheck)));
      if (!n) {
        in_.clear();
        note(std::unexpected(n.error()));
        return ESP_LOADER_ERROR_FAIL;
      }
      in_.resize(*n);
      continue;
    }
    const std::size_t take = std::min({std::size_t{size} - done, in_.size() - in_at_, kMostBytesPerCommand - taken_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(in_at_), take, data + done);
    in_at_ += take;
    taken_ += take;
    done = static_cast<std::uint16_t>(done + take);
  }
  return ESP_LOADER_SUCCESS;
}

esp_loader_error_t LoaderPort::change_rate(std::uint32_t baud) {
  auto set = link_->set_baud(baud);
  note(set);
  if (!set) return ESP_LOADER_ERROR_FAIL;
  // The chip's UART settles; what it sent meanwhile is noise at the new speed.
  sleep_pause(50ms);
  in_.clear();
  in_at_ = 0;
  link_->discard_input();
  return ESP_LOADER_SUCCESS;
}

}  // namespace velmora
