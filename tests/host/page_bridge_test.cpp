// The bridge protocol without a window: page messages go through the real PageBridge, whose
// hooks here queue the UI thread's work and record the scripts the page would run.
#include "host/page_bridge.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using host::AnswerFn;
using host::AppHandle;
using host::CallAnswer;

// A window whose members do nothing, so what the tests observe has to come through the PageHooks.
// evaluate drops its callback without calling it, so code that waits for that result would never
// get one.
class NoWindow final : public host::HostWindow {
 public:
  void* native_window() override { return nullptr; }
  void* native_webview() override { return nullptr; }
  void evaluate(std::string, std::function<void(std::expected<std::string, std::string>)>) override {}
  void emit(std::string_view, std::string) override {}
  void close() override {}
};

// A "dialog" family that implements "message" only.
class MessagePlugin final : public host::Plugin {
 public:
  std::string_view family() const override { return "dialog"; }
  std::string_view page_script() const override { return "/* message plug-in */"; }
  // Returning false leaves answer uncalled, and the bridge itself then answers that the operation
  // is not supported, as the "plugin:dialog|save" row below expects. An answer's value is JSON
  // text, so the string goes through dump(): hi becomes "hi" with its quotes. A missing "message"
  // gives an empty string.
  bool handle(host::HostWindow&, std::string_view operation, const json& args, AnswerFn& answer) override {
    if (operation != "message") return false;
    answer({true, json(args.value("message", "")).dump()});
    return true;
  }
};

class PageBridgeTest : public ::testing::Test {
 protected:
  // Two of the three hooks are given, so the bridge has no timer here and its work goes through
  // post alone; the PageBridgeTimer test passes the third. The hooks capture this, which ties the
  // bridge's callbacks to this fixture.
  PageBridgeTest() {
    plugins_.push_back(std::make_unique<MessagePlugin>());
    bridge_ = std::make_unique<host::PageBridge>(
        window_, "main", &host::main_window_grant(), plugins_, commands_,
        host::PageHooks{[this](std::function<void()> work) { post(work); }, [this](const std::string& s) { ran(s); }});
  }

  // Sends a message; "KEY" in it stands for the bridge's key.
  void send(std::string message, bool own_content = true) {
    // The key differs from bridge to bridge, so it can't be written into the test tables. Only the
    // first "KEY" is replaced, and a message without one goes out unchanged, which is how the rows
    // with a missing or wrong key are sent.
    if (auto at = message.find("KEY"); at != std::string::npos) message.replace(at, 3, bridge_->key());
    bridge_->receive(message, own_content);
  }

  // Runs the UI thread's queued work; gives the scripts the page ran meanwhile.
  std::vector<std::string> drain() {
    // Work that is posted while the queue is being run is picked up by the same call, because the
    // loop ends only when it finds the queue empty.
    for (;;) {
      std::function<void()> next;
      {
        // The lock covers taking the work out but not running it: the work may post again, and
        // post takes the same non-recursive mutex, so holding it across next() would deadlock.
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
    // Leaves scripts_ empty, so each drain reports only what ran since the one before.
    return std::exchange(scripts_, {});
  }

  // The value is pasted in as raw JSON, so a string has to bring its own quotes: answer(4, false,
  // R"("x")") ends in __answer(4,false,"x"); while answer(11, true, "1") passes the number 1.
  static std::string answer(int id, bool ok, const std::string& value) {
    return "window.__VELMORA_IPC__.__answer(" + std::to_string(id) + (ok ? ",true," : ",false,") + value + ");";
  }

  NoWindow window_;
  std::vector<std::unique_ptr<host::Plugin>> plugins_;
  std::vector<std::string> handled_;  // "name args" as the command handler got them
  std::vector<AnswerFn> held_;        // answers of "hold", for the test to give
  // The return value says whether the name is known, not whether it has been answered: "hold"
  // returns true and keeps its answer for later. False makes the bridge answer "command nope not
  // found", and an exception becomes "throws failed: out of paper".
  host::CommandHandler commands_ = [this](const std::shared_ptr<AppHandle>& app, std::string_view name,
                                          const json& args, AnswerFn answer) {
    // Recorded before the name is looked at, so unknown and throwing commands count as having
    // reached the handler too.
    handled_.push_back(std::string(name) + " " + args.dump());
    if (name == "echo") {
      answer({true, args.dump()});
    } else if (name == "throws") {
      throw std::runtime_error("out of paper");
    } else if (name == "emits") {
      // The event is emitted before the answer is given, so a test can check that the page gets
      // them in that order.
      app->emit("tick", R"({"n":1})");
      answer({true, "null"});
    } else if (name == "hold") {
      held_.push_back(std::move(answer));
    } else {
      return false;
    }
    return true;
  };
  // Held by pointer so that a test can destroy it early. It is declared after the window, plug-ins
  // and handler it is given, so it is destroyed before them.
  std::unique_ptr<host::PageBridge> bridge_;

 private:
  void post(std::function<void()> work) {
    // Emits and answers may come from a worker thread while the test thread drains, so the queue
    // is shared between threads.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  void ran(const std::string& script) {
    EXPECT_EQ(std::this_thread::get_id(), ui_thread_) << "a script ran off the UI thread: " << script;
    scripts_.push_back(script);
  }

  // Taken when the fixture is built, on the thread that later calls drain(); that thread plays the
  // UI thread.
  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> scripts_;
};

TEST_F(PageBridgeTest, EachWellFormedCallIsHandledAndAnsweredOnce) {
  struct Row {
    const char* message;
    const char* handled;  // what reached the command handler, or nullptr
    std::string script;
  };
  // The rows share one bridge, so their order matters: row 12 unlistens the id 1 that row 11 was
  // given. Left-out args reach the handler as {}, while an explicit null stays null.
  const std::vector<Row> rows = {
      {R"({"key":"KEY","id":1,"name":"echo","args":{"a":[1,"x"]}})", R"(echo {"a":[1,"x"]})",
       answer(1, true, R"({"a":[1,"x"]})")},
      {R"({"key":"KEY","id":2,"name":"echo"})", "echo {}", answer(2, true, "{}")},
      {R"({"key":"KEY","id":-3,"name":"echo","args":null})", "echo null", answer(-3, true, "null")},
      {R"({"key":"KEY","id":4,"name":"nope"})", "nope {}", answer(4, false, R"("command nope not found")")},
      {R"({"key":"KEY","id":5,"name":"throws"})", "throws {}", answer(5, false, R"("throws failed: out of paper")")},
      {R"({"key":"KEY","id":6,"name":"plugin:fs|write_text_file","args":{"path":"/etc/x"}})", nullptr,
       answer(6, false, R"("plugin:fs|write_text_file is not allowed in window main")")},
      {R"({"key":"KEY","id":7,"name":"plugin:dialog|message","args":{"message":"hi"}})", nullptr,
       answer(7, true, R"("hi")")},
      {R"({"key":"KEY","id":8,"name":"plugin:dialog|save"})", nullptr,
       answer(8, false, R"("plugin:dialog|save is not supported by this host")")},
      {R"({"key":"KEY","id":9,"name":"plugin:event|listen","args":{}})", nullptr,
       answer(9, false, R"("plugin:event|listen: missing event name")")},
      {R"({"key":"KEY","id":10,"name":"plugin:event|unlisten","args":{"event":5}})", nullptr,
       answer(10, false, R"("plugin:event|unlisten: missing event name")")},
      {R"({"key":"KEY","id":11,"name":"plugin:event|listen","args":{"event":"tick"}})", nullptr, answer(11, true, "1")},
      {R"({"key":"KEY","id":12,"name":"plugin:event|unlisten","args":{"event":"tick","eventId":1}})", nullptr,
       answer(12, true, "null")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    handled_.clear();
    send(row.message);
    // A null handled means that the bridge dealt with the call itself, so the command handler must
    // have seen nothing.
    EXPECT_EQ(handled_, row.handled ? std::vector<std::string>{row.handled} : std::vector<std::string>{});
    EXPECT_EQ(drain(), std::vector<std::string>{row.script});
  }
}

TEST_F(PageBridgeTest, AnythingButAWellFormedCallWithTheKeyFromOwnContentIsDroppedUnanswered) {
  // The last two rows are well formed and carry the right key; only own_content being false may
  // stop them.
  const std::vector<std::pair<std::string, bool>> messages = {
      {"{ not json", true},
      {R"([{"key":"KEY","id":1,"name":"echo"}])", true},
      {R"("KEY")", true},
      {R"({"id":1,"name":"echo"})", true},
      {R"({"key":"guessed","id":1,"name":"echo"})", true},
      {R"({"key":5,"id":1,"name":"echo"})", true},
      {R"({"key":"KEY","name":"echo"})", true},
      {R"({"key":"KEY","id":"1","name":"echo"})", true},
      {R"({"key":"KEY","id":1.5,"name":"echo"})", true},
      {R"({"key":"KEY","id":1})", true},
      {R"({"key":"KEY","id":1,"name":7})", true},
      {R"({"key":"KEY","id":1,"name":"echo"})", false},  // the window shows other content
      {R"({"key":"KEY","id":1,"name":"plugin:dialog|message","args":{"message":"hi"}})", false},
  };
  for (const auto& [message, own_content] : messages) {
    SCOPED_TRACE(message);
    send(message, own_content);
    EXPECT_EQ(handled_, std::vector<std::string>{});
    // This also covers the plug-in row, which would never show in handled_: had the message
    // plug-in been called, its answer would turn up here as a script.
    EXPECT_EQ(drain(), std::vector<std::string>{});
  }
}

TEST_F(PageBridgeTest, EventsReachOnlyListenedNamesInOrderWithAnswersUntilTheDocumentChanges) {
  const std::string ipc = "window.__VELMORA_IPC__.";
  const std::string tick = R"(["tick",{"n":1}])";
  bridge_->emit("tick", R"({"n":1})");
  EXPECT_EQ(drain(), std::vector<std::string>{}) << "nobody listens yet";

  // What piles up goes in as few scripts as order allows: each ends after an answer, so the
  // answered promise runs before later events arrive.
  send(R"({"key":"KEY","id":1,"name":"plugin:event|listen","args":{"event":"tick"}})");
  send(R"({"key":"KEY","id":2,"name":"emits"})");
  bridge_->emit("tock", "{}");
  bridge_->emit("tick", R"({"n":2})");
  bridge_->emit("tick", R"({"n":3})");
  // The queue holds answer 1, tick 1, answer 2, tick 2 and tick 3. Cutting after each answer gives
  // three scripts: answer 1 alone, tick 1 with answer 2, then ticks 2 and 3 together. "tock" has
  // no listener and appears nowhere.
  EXPECT_EQ(drain(),
            (std::vector<std::string>{answer(1, true, "1"), ipc + "__events([" + tick + "]);" + answer(2, true, "null"),
                                      ipc + R"(__events([["tick",{"n":2}],["tick",{"n":3}]]);)"}));

  // Unlistening needs the event's name along with the id.
  send(R"({"key":"KEY","id":3,"name":"plugin:event|unlisten","args":{"event":"tock","eventId":1}})");
  // The call above named "tock" for an id that belongs to "tick". It is answered with null all the
  // same, but the listener stays, so this event still arrives.
  bridge_->emit("tick", R"({"n":1})");
  EXPECT_EQ(drain(), (std::vector<std::string>{answer(3, true, "null"), ipc + "__events([" + tick + "]);"}));

  // Listeners belong to the document that registered them, so the same emit that was delivered a
  // moment ago now yields no script.
  bridge_->document_changed();
  bridge_->emit("tick", R"({"n":1})");
  EXPECT_EQ(drain(), std::vector<std::string>{});
}

// A long flash: thousands of events from the worker while the UI thread keeps delivering reach
// the page whole and in order, however the scripts happen to be cut.
TEST_F(PageBridgeTest, AFloodOfEventsFromAnotherThreadArrivesWholeAndInOrder) {
  send(R"({"key":"KEY","id":1,"name":"plugin:event|listen","args":{"event":"tick"}})");
  // Takes away the answer to the listen call, so the scripts collected below hold events only.
  drain();
  constexpr int count = 5000;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    for (int n = 0; n < count; ++n) bridge_->emit("tick", std::to_string(n));
    done = true;
  });
  std::vector<std::string> scripts;
  for (bool last = false; !last;) {
    // The flag is read before draining, not after. If it is already true, all the emits have
    // happened and this drain gets the rest; read afterwards, events queued between the drain and
    // the read could be missed.
    last = done;  // one more drain after the worker has finished
    for (std::string& script : drain()) scripts.push_back(std::move(script));
  }
  // Joined before the ASSERTs below, since they return from the test on failure and destroying a
  // joinable thread ends the process.
  worker.join();
  std::vector<int> seen;
  const std::string head = "window.__VELMORA_IPC__.__events(";
  for (const std::string& script : scripts) {
    ASSERT_TRUE(script.starts_with(head) && script.ends_with(");")) << script.substr(0, 80);
    // Cuts off the head and the two characters ");", which leaves the array of pairs, such as
    // [["tick",0],["tick",1]].
    for (const json& pair : json::parse(script.substr(head.size(), script.size() - head.size() - 2))) {
      ASSERT_EQ(pair[0], "tick");
      seen.push_back(pair[1].get<int>());
    }
  }
  std::vector<int> expected(count);
  std::iota(expected.begin(), expected.end(), 0);
  // Comparing with 0 to 4999 in sequence catches lost, repeated and reordered events alike.
  EXPECT_EQ(seen, expected);
}

// With a timer, the bridge hands the page what came within a frame of the last delivery in one
// go, a frame after it; after a quiet spell, it delivers at once.
TEST(PageBridgeTimer, DeliveriesAreAFrameApartAndTheFirstAfterAQuietSpellIsImmediate) {
  NoWindow window;
  std::vector<std::unique_ptr<host::Plugin>> plugins;
  // Left empty, as the only call made here is a listen, which the bridge answers without the
  // command handler.
  host::CommandHandler commands;
  std::vector<std::pair<int, std::function<void()>>> posted;  // delay in ms (-1: at once), work
  std::vector<std::string> scripts;
  host::PageBridge bridge(window, "main", &host::main_window_grant(), plugins, commands,
                          {[&](std::function<void()> work) { posted.emplace_back(-1, std::move(work)); },
                           [&](const std::string& script) { scripts.push_back(script); },
                           [&](std::chrono::milliseconds delay, std::function<void()> work) {
                             posted.emplace_back(static_cast<int>(delay.count()), std::move(work));
                           }});
  const auto run_posted = [&] {
    std::vector<int> delays;
    // The list is swapped out first, so work that posts more lands in the next run instead of
    // changing the vector being walked. The delays are only recorded; the work runs without
    // waiting for them.
    for (auto& [delay, work] : std::exchange(posted, {})) {
      delays.push_back(delay);
      work();
    }
    return delays;
  };
  bridge.receive(R"({"key":")" + bridge.key() + R"(","id":1,"name":"plugin:event|listen","args":{"event":"tick"}})",
                 true);
  EXPECT_EQ(run_posted(), std::vector<int>{-1});  // the first delivery goes at once
  bridge.emit("tick", "1");
  bridge.emit("tick", "2");
  const std::vector<int> delays = run_posted();
  ASSERT_EQ(delays.size(), 1u) << "one delivery for both events";
  // The exact delay depends on how much time has passed since the last delivery, so only its range
  // is checked: more than 0 and at most 16 ms.
  EXPECT_GT(delays[0], 0);
  EXPECT_LE(delays[0], 16);
  EXPECT_EQ(scripts.back(), R"(window.__VELMORA_IPC__.__events([["tick",1],["tick",2]]);)");
  // Longer than the 16 ms allowed above, so the next delivery must use the immediate hook,
  // recorded as -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bridge.emit("tick", "3");
  EXPECT_EQ(run_posted(), std::vector<int>{-1});
  EXPECT_EQ(scripts.back(), R"(window.__VELMORA_IPC__.__events([["tick",3]]);)");
}

TEST_F(PageBridgeTest, AnswersFromAnyThreadGoThroughTheUiQueueAndStopWhenThePageIsGone) {
  send(R"({"key":"KEY","id":1,"name":"hold"})");
  send(R"({"key":"KEY","id":2,"name":"hold"})");
  send(R"({"key":"KEY","id":3,"name":"hold"})");
  ASSERT_EQ(held_.size(), 3u);
  // The answer is given on another thread, but its script runs in the drain below, where ran()
  // checks the thread.
  std::thread([&] { held_[0]({true, R"("late")"}); }).join();
  EXPECT_EQ(drain(), std::vector<std::string>{answer(1, true, R"("late")")});

  held_[1]({true, "2"});  // queued before the page goes, run after
  // Detaching does not empty the test's queue: the work for answer 2 still runs in the drain and
  // must produce no script.
  bridge_->detach();
  EXPECT_EQ(drain(), std::vector<std::string>{});

  bridge_.reset();  // an answer may outlive the bridge
  // The held answer is called with its bridge already destroyed, so it must cope with that and
  // leave no script behind.
  held_[2]({true, "3"});
  EXPECT_EQ(drain(), std::vector<std::string>{});
}

TEST_F(PageBridgeTest, ThePageScriptCarriesThisBridgesKeyAndThePluginScripts) {
  const std::string script = bridge_->page_script();
  EXPECT_EQ(bridge_->key().size(), 36u);
  EXPECT_NE(script.find('"' + bridge_->key() + '"'), std::string::npos);
  // The placeholder must be gone, replaced by the key that the line above finds in quotes.
  EXPECT_EQ(script.find("__VELMORA_KEY__"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\n/* message plug-in */"));
  host::PageBridge other(window_, "main", &host::main_window_grant(), plugins_, commands_, {});
  EXPECT_NE(other.key(), bridge_->key());
}

}  // namespace
}  // namespace velmora::testing
