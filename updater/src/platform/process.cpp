// The child wrapper and the launcher's registry of the children it started, the same on every
// system; the system's own part is process_system.hpp.
#include "platform/process.hpp"

#include <mutex>
#include <utility>

#include "platform/process_system.hpp"

namespace velmora {
namespace {

class Child final : public ChildProcess {
 public:
  explicit Child(detail::StartedChild started)
      : state_(std::move(started.child)), out_(std::move(started.out)), err_(std::move(started.err)) {}

  // Moving out leaves the member null, which is what makes a second take return null.
  std::unique_ptr<OutputPipe> take_stdout() override { return std::move(out_); }
  std::unique_ptr<OutputPipe> take_stderr() override { return std::move(err_); }
  std::expected<int, int> wait() override { return detail::wait_for_child(*state_); }
  void stop(std::chrono::milliseconds grace) override { detail::stop_children({state_}, grace); }

 private:
  std::shared_ptr<detail::SystemChild> state_;
  std::unique_ptr<OutputPipe> out_;
  std::unique_ptr<OutputPipe> err_;
};

class SystemLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, int> spawn(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const SpawnOptions& options) override {
    auto started = detail::start_child(program, arguments, options);
    if (!started) return std::unexpected(started.error());
    {
      std::lock_guard guard(lock_);
      // Dropping expired entries on each start keeps the registry from growing with every child
      // ever started.
      std::erase_if(children_, [](const auto& child) { return child.expired(); });
      // The registry takes its weak reference before `*started` is moved into the Child below,
      // which would leave `started->child` null.
      children_.push_back(started->child);
    }
    return std::make_unique<Child>(std::move(*started));
  }

  void stop_children(std::chrono::milliseconds grace) override {
    // Holding shared references keeps these children's states alive after the lock is released,
    // even if their ChildProcess is destroyed meanwhile.
    std::vector<std::shared_ptr<detail::SystemChild>> running;
    {
      std::lock_guard guard(lock_);
      for (const auto& child : children_)
        if (auto state = child.lock(); state && !detail::child_stopped(*state)) running.push_back(std::move(state));
    }
    // Called outside the lock, since stopping can last the whole grace period and would hold up
    // every spawn. A child registered after the list was taken is not stopped by this call.
    detail::stop_children(running, grace);
  }

 private:
  std::mutex lock_;
  // A child drops out when its ChildProcess is gone.
  std::vector<std::weak_ptr<detail::SystemChild>> children_;
};

}  // namespace

ProcessLauncher& system_process_launcher() {
  // Built on the first call; the language makes that initialization happen once even when several
  // threads arrive together.
  static SystemLauncher launcher;
  return launcher;
}

}  // namespace velmora
