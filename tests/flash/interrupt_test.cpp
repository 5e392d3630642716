// The interrupt policy over a launcher that records how it is asked to stop its children: the
// first request stops them with the grace period and keeps doing so, a second one at once.
#include "platform/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

class RecordingLauncher final : public ProcessLauncher {
 public:
  using ProcessLauncher::spawn;
  std::expected<std::unique_ptr<ChildProcess>, int> spawn(const std::string&, const std::vector<std::string>&,
                                                          const SpawnOptions&) override {
    return std::unexpected(1);
  }
  void stop_children(milliseconds grace) override {
    std::lock_guard lock(mutex_);
    graces_.push_back(grace);
    changed_.notify_all();
  }
  // Waits until the stops asked for satisfy `done`; the stops seen by then.
  template <class Done>
  std::vector<milliseconds> wait_for(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(graces_); });
    return graces_;
  }
  std::vector<milliseconds> graces() {
    std::lock_guard lock(mutex_);
    return graces_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<milliseconds> graces_;
};

TEST(InterruptPolicy, TheFirstRequestStopsToolsPolitelyAndKeepsStoppingTheSecondStopsAtOnce) {
  RecordingLauncher launcher;
  {
    InterruptPolicy policy(launcher, milliseconds(3000));
    EXPECT_EQ(policy.signal_number(), 0);
    EXPECT_FALSE(policy.interrupted());
    EXPECT_TRUE(launcher.graces().empty());

    policy.request(SIGINT);
    EXPECT_TRUE(policy.interrupted());
    EXPECT_EQ(policy.signal_number(), SIGINT);
    // Again and again: a run still preparing may start a tool after the first stop.
    const auto polite = launcher.wait_for([](const auto& g) { return g.size() >= 3; });
    ASSERT_GE(polite.size(), 3u);
    for (const auto grace : polite) EXPECT_EQ(grace, milliseconds(3000));

    policy.request(SIGTERM);
    EXPECT_EQ(policy.signal_number(), SIGINT) << "the first request names the signal";
    const std::size_t before = launcher.graces().size();
    const auto after = launcher.wait_for([&](const auto& g) { return g.size() >= before + 3; });
    ASSERT_GE(after.size(), before + 3);
    EXPECT_EQ(after[before], milliseconds(0)) << "the second request stops at once";
    // The stops that follow give no more grace either.
    EXPECT_EQ(after.back(), milliseconds(0));
  }
}

TEST(InterruptPolicy, WithoutARequestNothingIsStopped) {
  RecordingLauncher launcher;
  { InterruptPolicy policy(launcher); }
  EXPECT_TRUE(launcher.graces().empty());
}

}  // namespace
}  // namespace velmora::testing
