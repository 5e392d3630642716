#include "app/run.hpp"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/interrupt.hpp"

namespace velmora {
namespace {

// The flashes under way, and the way to end them that Ctrl+C takes in the command line: the
// runs stop preparing and start no tool, their tools are asked to end and then made to. A stop
// (Cancel, or "Close anyway") ends the flashes already started; the next flash gets a fresh
// policy, as the old one keeps stopping every tool started while it lives.
class Flashes {
 public:
  // The policy the new flash answers to; the flash keeps it alive until it has answered.
  std::shared_ptr<InterruptPolicy> started() {
    std::lock_guard lock(mutex_);
    ++running_;
    return policy_;
  }
  void ended() {
    std::lock_guard lock(mutex_);
    --running_;
    all_ended_.notify_all();
  }
  bool any() {
    std::lock_guard lock(mutex_);
    return running_ > 0;
  }
  // True when a flash was running to be stopped.
  bool stop() {
    std::shared_ptr<InterruptPolicy> stopping;
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      running = running_ > 0;
      stop_requested_ = true;
      stopping = std::exchange(policy_, std::make_shared<InterruptPolicy>());
    }
    stopping->request(SIGINT);
    return running;
  }
  // Waits for the flashes that were told to stop, at most `limit` (the stop's grace and then
  // some): a run that will not end must not keep the process past its window for good.
  void wait_for_stopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!stop_requested_) return;
    all_ended_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_ended_;
  int running_ = 0;
  bool stop_requested_ = false;
  std::shared_ptr<InterruptPolicy> policy_ = std::make_shared<InterruptPolicy>();
};

host::CloseGuard close_guard(const std::shared_ptr<Flashes>& flashes) {
  return {[flashes] { return flashes->any(); },
          "A flash is in progress. Closing now leaves the board unusable until it is flashed again.", "Keep flashing",
          "Close anyway", [flashes] { (void)flashes->stop(); }};
}

}  // namespace

std::expected<void, std::string> run_host(RunParts parts) {
  auto flashes = std::make_shared<Flashes>();
  parts.bodies.cancel_flash = [weak = std::weak_ptr<Flashes>(flashes)] {
    const auto alive = weak.lock();
    return alive && alive->stop();
  };
  auto builder = host::make_host_builder();
  builder->add_plugin(host::make_dialog_plugin())
      .add_plugin(host::make_opener_plugin(parts.launcher ? std::move(parts.launcher) : host::system_link_launcher()))
      .add_plugin(parts.port_watch ? std::move(parts.port_watch) : host::make_port_watch_plugin())
      .add_plugin(host::make_desktop_plugin(host::system_desktop_services()))
      .set_command_handler([bodies = std::move(parts.bodies), roots = std::move(parts.roots), flashes](
                               const std::shared_ptr<AppHandle>& app, std::string_view name, const nlohmann::json& args,
                               AnswerFn answer) {
        const Command* command = find_command(name);
        if (!command || command->runs != CommandRun::flash_task)
          return dispatch_command(bodies, roots, app, name, args, std::move(answer));
        auto policy = flashes->started();
        const std::atomic<bool>* stop = &policy->interrupted();
        answer = [flashes, policy = std::move(policy), answer = std::move(answer)](CallAnswer a) {
          answer(std::move(a));
          flashes->ended();
        };
        return dispatch_command(bodies, roots, app, name, args, std::move(answer), stop);
      })
      .set_close_guard(close_guard(flashes));
  if (parts.on_page_loaded) builder->on_page_loaded(std::move(parts.on_page_loaded));

  host::AppContext context;
  context.content = parts.content;
  context.grant = &host::main_window_grant();
  context.icon_rgba = parts.icon_rgba;
  auto ran = builder->run(context);
  flashes->wait_for_stopped(std::chrono::seconds(10));
  return ran;
}

void run_with(RunParts parts) {
  if (auto ran = run_host(std::move(parts)); !ran) {
    std::fprintf(stderr, "error while running velmora updater application: %s\n", ran.error().c_str());
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace velmora
