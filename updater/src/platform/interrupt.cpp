#include "platform/interrupt.hpp"

namespace velmora {

InterruptPolicy::InterruptPolicy(ProcessLauncher& launcher, std::chrono::milliseconds grace)
    : launcher_(launcher), grace_(grace) {}

InterruptPolicy::~InterruptPolicy() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (stopper_.joinable()) stopper_.join();
}

void InterruptPolicy::request(int signal_number) {
  int none = 0;
  if (signal_.compare_exchange_strong(none, signal_number)) {
    interrupted_ = true;
    std::lock_guard lock(mutex_);
    // The polite stop waits out its grace period on a thread of its own, so that a second
    // request is still heard meanwhile.
    if (!ending_) stopper_ = std::thread([this] { keep_stopping(); });
    return;
  }
  {
    std::lock_guard lock(mutex_);
    impatient_ = true;
  }
  wake_.notify_all();
  // Now: a tool that ignored the polite request is not waited for any longer.
  launcher_.stop_children(std::chrono::milliseconds(0));
}

// Once interrupted, keep stopping tools: a run that was still preparing may start one later.
void InterruptPolicy::keep_stopping() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    const auto grace = impatient_ ? std::chrono::milliseconds(0) : grace_;
    lock.unlock();
    launcher_.stop_children(grace);
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return ending_; });
  }
}

}  // namespace velmora
