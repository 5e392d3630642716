// The bridge protocol without a window: page messages go through the real PageBridge, whose
// hooks here queue the UI thread's work and record the scripts the page would run.
#include "host/page_bridge.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using json = nlohmann::json;
using host::AnswerFn;
using host::AppHandle;
using host::CallAnswer;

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
  bool handle(host::HostWindow&, std::string_view operation, const json& args, AnswerFn& answer) override {
    if (operation != "message") return false;
    answer({true, json(args.value("message", "")).dump()});
    return true;
  }
};

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() {
    plugins_.push_back(std::make_unique<MessagePlugin>());
    bridge_ = std::make_unique<host::PageBridge>(
        window_, "main", &host::main_window_grant(), plugins_, commands_,
        host::PageHooks{[this](std::function<void()> work) { post(work); }, [this](const std::string& s) { ran(s); }});
  }

  // Sends a message; "KEY" in it stands for the bridge's key.
  void send(std::string message, bool own_content = true) {
    if (auto at = message.find("KEY"); at != std::string::npos) message.replace(at, 3, bridge_->key());
    bridge_->receive(message, own_content);
  }

  // Runs the UI thread's queued work; gives the scripts the page ran meanwhile.
  std::vector<std::string> drain() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
    return std::exchange(scripts_, {});
  }

  static std::string answer(int id, bool ok, const std::string& value) {
    return "window.__VELMORA_IPC__.__answer(" + std::to_string(id) + (ok ? ",true," : ",false,") + value + ");";
  }

  NoWindow window_;
  std::vector<std::unique_ptr<host::Plugin>> plugins_;
  std::vector<std::string> handled_;  // "name args" as the command handler got them
  std::vector<AnswerFn> held_;        // answers of "hold", for the test to give
  host::CommandHandler commands_ = [this](const std::shared_ptr<AppHandle>& app, std::string_view name,
                                          const json& args, AnswerFn answer) {
    handled_.push_back(std::string(name) + " " + args.dump());
    if (name == "echo") {
      answer({true, args.dump()});
    } else if (name == "throws") {
      throw std::runtime_error("out of paper");
    } else if (name == "emits") {
      app->emit("tick", R"({"n":1})");
      answer({true, "null"});
    } else if (name == "hold") {
      held_.push_back(std::move(answer));
    } else {
      return false;
    }
    return true;
  };
  std::unique_ptr<host::PageBridge> bridge_;

 private:
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  void ran(const std::string& script) {
    EXPECT_EQ(std::this_thread::get_id(), ui_thread_) << "a script ran off the UI thread: " << script;
    scripts_.push_back(script);
  }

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
    EXPECT_EQ(handled_, row.handled ? std::vector<std::string>{row.handled} : std::vector<std::string>{});
    EXPECT_EQ(drain(), std::vector<std::string>{row.script});
  }
}

TEST_F(PageBridgeTest, AnythingButAWellFormedCallWithTheKeyFromOwnContentIsDroppedUnanswered) {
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
    EXPECT_EQ(drain(), std::vector<std::string>{});
  }
}

TEST_F(PageBridgeTest, EventsReachOnlyListenedNamesInOrderWithAnswersUntilTheDocumentChanges) {
  const std::string tick = R"(window.__VELMORA_IPC__.dispatch("tick",{"n":1});)";
  bridge_->emit("tick", R"({"n":1})");
  EXPECT_EQ(drain(), std::vector<std::string>{}) << "nobody listens yet";

  send(R"({"key":"KEY","id":1,"name":"plugin:event|listen","args":{"event":"tick"}})");
  send(R"({"key":"KEY","id":2,"name":"emits"})");
  bridge_->emit("tock", "{}");
  EXPECT_EQ(drain(), (std::vector<std::string>{answer(1, true, "1"), tick, answer(2, true, "null")}));

  // Unlistening needs the event's name along with the id.
  send(R"({"key":"KEY","id":3,"name":"plugin:event|unlisten","args":{"event":"tock","eventId":1}})");
  bridge_->emit("tick", R"({"n":1})");
  EXPECT_EQ(drain(), (std::vector<std::string>{answer(3, true, "null"), tick}));

  bridge_->document_changed();
  bridge_->emit("tick", R"({"n":1})");
  EXPECT_EQ(drain(), std::vector<std::string>{});
}

TEST_F(PageBridgeTest, AnswersFromAnyThreadGoThroughTheUiQueueAndStopWhenThePageIsGone) {
  send(R"({"key":"KEY","id":1,"name":"hold"})");
  send(R"({"key":"KEY","id":2,"name":"hold"})");
  send(R"({"key":"KEY","id":3,"name":"hold"})");
  ASSERT_EQ(held_.size(), 3u);
  std::thread([&] { held_[0]({true, R"("late")"}); }).join();
  EXPECT_EQ(drain(), std::vector<std::string>{answer(1, true, R"("late")")});

  held_[1]({true, "2"});  // queued before the page goes, run after
  bridge_->detach();
  EXPECT_EQ(drain(), std::vector<std::string>{});

  bridge_.reset();  // an answer may outlive the bridge
  held_[2]({true, "3"});
  EXPECT_EQ(drain(), std::vector<std::string>{});
}

TEST_F(PageBridgeTest, ThePageScriptCarriesThisBridgesKeyAndThePluginScripts) {
  const std::string script = bridge_->page_script();
  EXPECT_EQ(bridge_->key().size(), 36u);
  EXPECT_NE(script.find('"' + bridge_->key() + '"'), std::string::npos);
  EXPECT_EQ(script.find("__VELMORA_KEY__"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\n/* message plug-in */"));
  host::PageBridge other(window_, "main", &host::main_window_grant(), plugins_, commands_, {});
  EXPECT_NE(other.key(), bridge_->key());
}

}  // namespace
}  // namespace velmora::test
