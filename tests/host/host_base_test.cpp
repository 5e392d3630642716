// The window base every back end shares, over a back end of the test's own: closing the window
// while the close guard says work would be lost asks first, and only "close anyway" closes.
#include "host/host_base.hpp"

#include <gtest/gtest.h>

#include "fake_window.hpp"

namespace velmora::testing {
namespace {

// Each toolkit step that matters here becomes a line in the fixture's log, so one vector shows
// what happened and in which order. The log is held by reference and must outlive the window, as
// the fixture's member does.
class BackEnd final : public host::HostBase {
 public:
  BackEnd(const host::AppContext& context, host::HostParts& parts, std::vector<std::string>& log)
      : HostBase(context, parts, "velmora://localhost", std::make_shared<ManualUi>()), log_(log) {}

  void user_closes() { close_requested(); }  // as the toolkit reports it
  // The callback is taken out before it is called, so asking() is already false while the answer
  // runs, and a question stored meanwhile would not be wiped. Call it while a question is pending:
  // an empty std::function throws.
  void answer(bool close) { std::exchange(question_, nullptr)(close); }
  bool asking() const { return static_cast<bool>(question_); }

  void* native_window() override { return nullptr; }
  void* native_webview() override { return nullptr; }
  void evaluate(std::string, std::function<void(std::expected<std::string, std::string>)>) override {}
  void close() override { user_closes(); }

 private:
  std::expected<void, std::string> open_window() override { return {}; }
  void run_script(const std::string&) override {}
  void ask_to_close(const host::CloseGuard& guard, std::function<void(bool)> done) override {
    log_.push_back("asked: " + guard.question + " [" + guard.close_label + "] [" + guard.keep_label + "]");
    question_ = std::move(done);
  }
  void destroy_window() override { log_.push_back("destroyed"); }

  std::vector<std::string>& log_;
  std::function<void(bool)> question_;
};

class CloseGuard : public ::testing::Test {
 protected:
  void guard(bool busy) {
    // The guard reads busy_ whenever it is called, so the value set below counts even though it is
    // set after the lambda is made.
    parts_.close_guard = {[this] { return busy_; }, "Work is under way.", "Keep working", "Close anyway",
                          [this] { log_.push_back("stopped"); }};
    busy_ = busy;
  }
  host::AppContext context_;
  host::HostParts parts_;
  bool busy_ = false;
  std::vector<std::string> log_;
};

TEST_F(CloseGuard, WithNothingUnderWayTheWindowClosesAtOnce) {
  // The unguarded pass must come first: parts_ lives through both passes and nothing takes the
  // guard off again.
  for (const bool guarded : {false, true}) {
    log_.clear();
    if (guarded) guard(false);
    BackEnd window(context_, parts_, log_);
    window.user_closes();
    EXPECT_EQ(log_, std::vector<std::string>{"destroyed"}) << "guarded " << guarded;
  }
}

TEST_F(CloseGuard, WhileWorkIsUnderWayTheUserIsAskedAndKeepingIsTheWayOut) {
  guard(true);
  BackEnd window(context_, parts_, log_);
  const std::string asked = "asked: Work is under way. [Close anyway] [Keep working]";

  window.user_closes();
  window.user_closes();  // again while the question shows: one question only
  EXPECT_EQ(log_, std::vector<std::string>{asked});
  window.answer(false);
  EXPECT_EQ(log_, std::vector<std::string>{asked}) << "kept: nothing stopped, nothing closed";

  window.user_closes();
  ASSERT_TRUE(window.asking());
  window.answer(true);
  // The log was not cleared in between, so it holds both questions, then the work being stopped
  // before the window is destroyed.
  EXPECT_EQ(log_, (std::vector<std::string>{asked, asked, "stopped", "destroyed"}));
}

}  // namespace
}  // namespace velmora::testing
