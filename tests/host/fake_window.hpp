#pragma once
// A window without a toolkit for the host's own rules: its UI thread is a queue the test runs,
// its timers run when the test lets them, and what it sends the page is recorded.

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace velmora::testing {

class ManualUi final : public host::UiThread {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    timers_.emplace_back(delay, std::move(work));
  }
  // Runs the posted work, then each timer as it comes due, until nothing is left.
  void run() {
    for (;;) {
      std::function<void()> next;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mutex_);
        if (!work_.empty()) {
          next = std::move(work_.front());
          work_.pop_front();
        } else if (!timers_.empty()) {
          std::tie(delay, next) = std::move(timers_.front());
          timers_.pop_front();
        } else {
          return;
        }
      }
      // A timer runs no earlier than asked, as a real one.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      next();
    }
  }
  std::vector<std::chrono::milliseconds> pending_timers() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& [delay, work] : timers_) out.push_back(delay);
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  std::deque<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

class FakeWindow final : public host::HostWindow {
 public:
  void* native_window() override { return nullptr; }
  void* native_webview() override { return nullptr; }
  void evaluate(std::string, std::function<void(std::expected<std::string, std::string>)> done) override {
    done(std::unexpected(std::string("no page")));
  }
  void emit(std::string_view event, std::string payload_json) override {
    emitted.emplace_back(std::string(event), std::move(payload_json));
  }
  void close() override {}
  host::UiThread& ui_thread() override { return ui; }

  ManualUi ui;
  std::vector<std::pair<std::string, std::string>> emitted;
};

}  // namespace velmora::testing
