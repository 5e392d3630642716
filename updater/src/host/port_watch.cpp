/*
 * Turns bursts of device notices into single page events. Each notice goes to the debounce held in
 * a shared Burst; when that gives a delay, a timer is posted, which asks the debounce again and
 * either waits longer or emits the event. The plug-in owns the Burst and the timers hold it
 * weakly.
 */
#include "host/port_watch.hpp"

#include <cstdio>

namespace velmora::host {
namespace {

// What the timer needs; it may fire after the plug-in has gone, and then finds nothing.
struct Burst {
  explicit Burst(Debounce::Timing timing) : debounce(timing) {}
  Debounce debounce;
  HostWindow* window = nullptr;
};

void wait_then_report(const std::shared_ptr<Burst>& burst, Debounce::Delay delay) {
  burst->window->ui_thread().post_after(delay, [weak = std::weak_ptr<Burst>(burst)] {
    const auto self = weak.lock();
    if (!self || !self->window) return;
    // Still too early: the timer posts itself again with the remaining delay instead of emitting.
    if (const auto later = self->debounce.due(Debounce::Clock::now())) return wait_then_report(self, *later);
    self->window->emit(serial_changed_event, "null");
  });
}

class PortWatch final : public Plugin {
 public:
  PortWatch(StartNotices start, Debounce::Timing timing)
      : start_(std::move(start)), burst_(std::make_shared<Burst>(timing)) {}

  std::string_view family() const override { return "port-watch"; }
  bool handle(HostWindow&, std::string_view, const nlohmann::json&, AnswerFn&) override { return false; }

  void attach(HostWindow& window) override {
    // Set before start_ runs, because wait_then_report uses the window without a null check.
    burst_->window = &window;
    auto started = start_(window, [burst = burst_] {
      if (const auto delay = burst->debounce.notice(Debounce::Clock::now())) wait_then_report(burst, *delay);
    });
    if (!started) {
      // The app works without it: the page lists the ports on start-up and on request.
      std::fprintf(stderr, "velmora updater: serial ports are not watched: %s\n", started.error().c_str());
      return;
    }
    watch_ = std::move(*started);
  }

  void detach(HostWindow&) override {
    // The watch ends first, so its notices stop before the window pointer is cleared; a timer
    // already posted then sees null and does nothing.
    watch_.reset();
    burst_->window = nullptr;
  }

 private:
  StartNotices start_;
  std::shared_ptr<Burst> burst_;
  std::unique_ptr<NoticeWatch> watch_;
};

}  // namespace

std::unique_ptr<Plugin> make_port_watch_plugin(StartNotices start, Debounce::Timing timing) {
  return std::make_unique<PortWatch>(std::move(start), timing);
}

}  // namespace velmora::host
