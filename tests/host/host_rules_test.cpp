// The host's rules that no toolkit decides: the navigation rule, the context menu, the
// debounce of device notices, dialog requests, file-drop events and the port watch around them.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fake_window.hpp"
#include "host/context_menu.hpp"
#include "host/debounce.hpp"
#include "host/dialogs.hpp"
#include "host/drop_events.hpp"
#include "host/navigation.hpp"
#include "host/port_watch.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using host::NavigationKind;
using std::chrono::milliseconds;

TEST(Navigation, OnlyTheAppsOwnContentAndBlankDocumentsAndNeverTheShownPageAgain) {
  constexpr std::string_view origin = "velmora://localhost";
  struct Row {
    const char* uri;
    NavigationKind kind;
    bool to_shown;
    bool allowed;
  };
  const Row rows[] = {
      {"velmora://localhost/index.html", NavigationKind::other, false, true},
      {"velmora://localhost", NavigationKind::other, false, true},
      {"velmora://localhost?x=1", NavigationKind::other, false, true},
      {"velmora://localhost#top", NavigationKind::other, false, true},
      {"about:blank", NavigationKind::other, false, true},
      {"about:srcdoc", NavigationKind::other, false, true},
      {"velmora://localhost.example.com/", NavigationKind::other, false, false},
      {"velmora://localhostx/index.html", NavigationKind::other, false, false},
      {"https://example.com/", NavigationKind::other, false, false},
      {"file:///etc/passwd", NavigationKind::other, false, false},
      {"about:config", NavigationKind::other, false, false},
      // A reload or a step through history would lose the page's state.
      {"velmora://localhost/index.html", NavigationKind::reload, false, false},
      {"velmora://localhost/index.html", NavigationKind::back_forward, false, false},
      {"velmora://localhost/index.html#x", NavigationKind::other, true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(host::navigation_allowed(origin, {row.uri, row.kind, row.to_shown}), row.allowed)
        << row.uri << " kind " << static_cast<int>(row.kind) << " to shown " << row.to_shown;
  }
  // The cut is at the first '#', so a second one goes with the fragment.
  EXPECT_EQ(host::without_fragment("velmora://localhost/index.html#a#b"), "velmora://localhost/index.html");
}

TEST(ContextMenu, OnlyEditingItemsStay) {
  for (const char* kept : {"copy", "cut", "paste", "delete", "selectAll"})
    EXPECT_TRUE(host::keep_context_menu_item(kept));
  // Names must match exactly: "Copy" and "copyLinkToHighlight" resemble a kept item and still go,
  // as does an empty name.
  for (const char* gone : {"back", "forward", "reload", "saveAs", "print", "inspectElement", "openLinkInNewWindow",
                           "emoji", "other", "", "Copy", "copyLinkToHighlight"}) {
    EXPECT_FALSE(host::keep_context_menu_item(gone)) << gone;
  }
}

// When, in milliseconds after the first notice, each burst of `notices` is reported, running the
// debounce's timer on a clock of the test's own.
std::vector<long> reports(const std::vector<long>& notices, host::Debounce::Timing timing) {
  using Clock = host::Debounce::Clock;
  // The clock's epoch serves as time zero. All times are computed from it, so the test never
  // sleeps and gives the same result on a slow machine.
  const Clock::time_point start{};
  host::Debounce debounce(timing);
  constexpr long none = -1;
  long timer = none;  // when the waiting call comes
  std::vector<long> out;
  std::size_t next = 0;
  // Goes on after the last notice while a timer is still waiting, otherwise the final burst would
  // not be reported.
  while (next < notices.size() || timer != none) {
    // Takes whichever event comes first. The comparison is strict, so a notice at the very moment
    // of the timer is handled after it.
    if (next < notices.size() && (timer == none || notices[next] < timer)) {
      const long at = notices[next++];
      // A delay comes back when a timer has to be started; with none, the timer already waiting
      // covers this notice too and must keep its time.
      if (const auto delay = debounce.notice(start + milliseconds(at))) timer = at + static_cast<long>(delay->count());
      continue;
    }
    const long at = timer;
    const auto later = debounce.due(start + milliseconds(at));
    if (!later) out.push_back(at);
    // A further delay means the burst is not over and the same timer is set again. For notices at
    // 0, 60, 120 and 250 with 300 ms of quiet, the timer at 300 finds the last notice just 50 ms
    // old, and the report comes at 550.
    timer = later ? at + static_cast<long>(later->count()) : none;
  }
  return out;
}

TEST(Debounce, ABurstIsReportedOnceWhenQuietButNoLaterThanItsLongest) {
  const host::Debounce::Timing timing{milliseconds(300), milliseconds(1500)};
  struct Row {
    const char* label;
    std::vector<long> notices;
    std::vector<long> reported;
  };
  std::vector<long> chatter;
  // Notices every 200 ms never leave 300 ms of quiet, so the first report comes at the 1500 ms
  // limit. The notice at 1600 opens a new burst, whose last notice at 2000 gives the second report
  // at 2300.
  for (long t = 0; t <= 2000; t += 200) chatter.push_back(t);
  const std::vector<Row> rows = {
      {"one notice", {0}, {300}},
      {"a burst: quiet after its last notice", {0, 60, 120, 250}, {550}},
      {"two bursts apart", {0, 100, 1000, 1100}, {400, 1400}},
      {"a device that keeps chattering is reported at the longest, then again", chatter, {1500, 2300}},
  };
  for (const Row& row : rows) EXPECT_EQ(reports(row.notices, timing), row.reported) << row.label;
  // A longest shorter than the quiet time caps the first wait too.
  EXPECT_EQ(reports({0}, {milliseconds(300), milliseconds(100)}), std::vector<long>{100});
}

TEST(DialogRequests, ArgumentsReadAsThePageSendsThemAndDefaultsForAnythingElse) {
  const auto open = host::read_open_request(json::parse(R"({"title":"Pick","multiple":true,"filters":[
      {"name":"Firmware","extensions":["zip","ZIP"]},{"name":"Empty","extensions":[]},{"name":"Odd","extensions":"zip"},
      "not a filter",{"extensions":["bin",7]}]})"));
  EXPECT_EQ(open.title, "Pick");
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  // Two of the five entries survive. "Empty" has no extensions, "Odd" has a string where a list
  // belongs, and one entry is not an object. The last is kept with an empty name and loses the
  // number 7 from its extensions.
  ASSERT_EQ(open.filters.size(), 2u);
  EXPECT_EQ(open.filters[0].name, "Firmware");
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"zip", "ZIP"}));
  EXPECT_EQ(open.filters[1].name, "");
  EXPECT_EQ(open.filters[1].extensions, std::vector<std::string>{"bin"});
  // Arguments of the wrong shape must neither throw nor be converted: "yes" does not count as
  // true, nor 5 as a title.
  for (const char* odd : {"null", "[]", R"({"title":5,"multiple":"yes","filters":{}})"}) {
    const auto r = host::read_open_request(json::parse(odd));
    EXPECT_TRUE(r.title.empty() && !r.multiple && !r.directory && r.filters.empty()) << odd;
  }

  const struct {
    const char* operation;
    const char* args;
    // Empty for an operation that is not a message box, where no request may come back; the kind
    // in such a row is not checked.
    std::optional<host::Buttons> buttons;
    host::MessageKind kind;
  } messages[] = {
      {"message", R"({"message":"Hi","title":"T"})", host::Buttons::ok, host::MessageKind::info},
      {"ask", R"({"message":"Sure?","kind":"warning"})", host::Buttons::yes_no, host::MessageKind::warning},
      {"confirm", R"({"message":"Go?","kind":"error"})", host::Buttons::ok_cancel, host::MessageKind::error},
      {"confirm", R"({"kind":"shouting"})", host::Buttons::ok_cancel, host::MessageKind::info},
      {"save", "{}", std::nullopt, host::MessageKind::info},
      {"open", "{}", std::nullopt, host::MessageKind::info},
  };
  for (const auto& m : messages) {
    const auto request = host::read_message_request(m.operation, json::parse(m.args));
    ASSERT_EQ(request.has_value(), m.buttons.has_value()) << m.operation;
    // The rows without buttons end here, since there is no request to look into.
    if (!request) continue;
    EXPECT_EQ(request->buttons, *m.buttons) << m.operation;
    EXPECT_EQ(request->kind, m.kind) << m.args;
  }
  const auto hi = host::read_message_request("message", json::parse(R"({"message":"Hi","title":"T"})"));
  EXPECT_EQ(hi->message, "Hi");
  EXPECT_EQ(hi->title, "T");
}

// Answers dialogs as the test tells it to.
class ScriptedDialogs final : public host::DialogBackend {
 public:
  // What the next open() answers: the paths, an empty list for a cancelled dialog, or an error
  // text.
  Chosen chosen;
  bool yes = false;
  std::vector<host::OpenRequest> opened;
  void open(host::HostWindow&, const host::OpenRequest& request, std::function<void(Chosen)> done) override {
    opened.push_back(request);
    // Answers before returning, so a test can look at the result as soon as handle() is back.
    done(chosen);
  }
  void message(host::HostWindow&, const host::MessageRequest&, std::function<void(bool)> done) override { done(yes); }
};

TEST(DialogPlugin, AnswersAPathPathsNullOrTheReasonAndTheButtonPressed) {
  FakeWindow window;
  auto backend = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs& dialogs = *backend;
  auto plugin = host::make_dialog_plugin(std::move(backend));
  const auto call = [&](std::string_view operation, const char* args) {
    // Starts as a failure with a text of its own, so a plugin that never answers cannot pass for
    // one that did.
    host::CallAnswer got{false, "unanswered"};
    host::AnswerFn answer = [&](host::CallAnswer a) { got = std::move(a); };
    EXPECT_TRUE(plugin->handle(window, operation, json::parse(args), answer)) << operation;
    return std::pair{got.ok, got.json};
  };
  dialogs.chosen = std::vector<std::string>{"/fw/a b.zip", "/fw/c.zip"};
  // The backend offers two paths although one was asked for: the page gets the first as a plain
  // string, and a list only when it asked for several.
  EXPECT_EQ(call("open", "{}"), (std::pair{true, std::string(R"("/fw/a b.zip")")}));
  EXPECT_EQ(call("open", R"({"multiple":true})"), (std::pair{true, std::string(R"(["/fw/a b.zip","/fw/c.zip"])")}));
  dialogs.chosen = std::vector<std::string>{};  // cancelled
  // A cancelled dialog is a success, not an error: null for a single choice, an empty list for a
  // multiple one.
  EXPECT_EQ(call("open", "{}"), (std::pair{true, std::string("null")}));
  EXPECT_EQ(call("open", R"({"multiple":true})"), (std::pair{true, std::string("[]")}));
  dialogs.chosen = std::unexpected(std::string("the file dialog failed"));
  // The error is itself a JSON string, with the plugin and operation named before the backend's
  // reason.
  EXPECT_EQ(call("open", "{}"), (std::pair{false, std::string(R"("plugin:dialog|open: the file dialog failed")")}));
  dialogs.yes = true;
  // The pressed button is yes here, but a plain message has no choice to report and answers null.
  EXPECT_EQ(call("message", "{}"), (std::pair{true, std::string("null")}));
  EXPECT_EQ(call("ask", "{}"), (std::pair{true, std::string("true")}));
  dialogs.yes = false;
  EXPECT_EQ(call("confirm", "{}"), (std::pair{true, std::string("false")}));
  host::AnswerFn unused = [](host::CallAnswer) { ADD_FAILURE() << "answered an operation it does not have"; };
  EXPECT_FALSE(plugin->handle(window, "save", json::object(), unused));
}

// The dialog opens where the last bundle was chosen; before any, on the toolkit's own choice
// (Downloads), and a cancelled or failed dialog changes nothing.
TEST(DialogPlugin, OpensInTheFolderOfTheLastFileChosen) {
  FakeWindow window;
  auto backend = std::make_unique<ScriptedDialogs>();
  ScriptedDialogs& dialogs = *backend;
  auto plugin = host::make_dialog_plugin(std::move(backend));
  // The backend records a request before it answers, so each recorded folder reflects the choices
  // made in earlier calls and not the current one.
  const auto open_with = [&](host::DialogBackend::Chosen chosen) {
    dialogs.chosen = std::move(chosen);
    host::AnswerFn answer = [](host::CallAnswer) {};
    EXPECT_TRUE(plugin->handle(window, "open", json::object(), answer));
  };
  open_with(std::vector<std::string>{});
  open_with(std::vector<std::string>{"/home/me/Downloads/fw/vm-200 1.5.zip"});
  open_with(std::vector<std::string>{});
  open_with(std::unexpected(std::string("the file dialog failed")));
  open_with(std::vector<std::string>{"/media/stick/vm-300.zip"});
  open_with(std::vector<std::string>{});
  std::vector<std::string> folders;
  for (const auto& request : dialogs.opened) folders.push_back(request.folder);
  // The first two requests have no folder, as nothing had been chosen when they were made. The
  // third to fifth share one, since neither the cancelled nor the failed dialog replaced it, and
  // the stick's folder appears in the sixth.
  EXPECT_EQ(folders, (std::vector<std::string>{"", "", "/home/me/Downloads/fw", "/home/me/Downloads/fw",
                                               "/home/me/Downloads/fw", "/media/stick"}));
}

TEST(DropEvents, FileDragsAreReportedAndOtherDragsAreNot) {
  std::vector<json> sent;
  host::DropEvents drops([&](std::string payload) { sent.push_back(json::parse(payload)); });
  // The space, the backslashes and the two-byte UTF-8 letter must come through the JSON payload
  // unchanged.
  const std::vector<std::string> files = {"/tmp/fw v2.zip", "C:\\fw\\b\xc3\xa9.zip"};
  // A link or text dragged over the window: nothing reaches the page, and no copy is offered.
  EXPECT_FALSE(drops.enter({}));
  // over() and leave() are given no paths, so they depend on what the last enter() carried.
  EXPECT_FALSE(drops.over());
  drops.leave();
  EXPECT_FALSE(drops.drop({}));
  // Files: entered, moved over, left; entered again and dropped.
  EXPECT_TRUE(drops.enter(files));
  EXPECT_TRUE(drops.over());
  drops.leave();
  EXPECT_FALSE(drops.over()) << "a drag that has left is over";
  EXPECT_TRUE(drops.enter(files));
  EXPECT_TRUE(drops.drop(files));
  drops.leave();  // some toolkits send one after the drop: nothing follows the drop
  const json paths = files;
  EXPECT_EQ(sent, (std::vector<json>{{{"type", "enter"}, {"paths", paths}},
                                     {{"type", "over"}},
                                     {{"type", "leave"}},
                                     {{"type", "enter"}, {"paths", paths}},
                                     {{"type", "drop"}, {"paths", paths}}}));
}

// Notices the test gives by hand.
struct HandNotices {
  // Kept here rather than in the watch, so a test could still call it after the watch is gone.
  std::function<void()> noticed;
  // Follows the life of the watch object, which shows whether the plugin let go of it.
  bool alive = false;
  bool fail = false;
};

// The returned function and the watch both refer to hand, and the watch writes to it when
// destroyed. Declare hand before the plugin so that it is destroyed later.
host::StartNotices start_from(HandNotices& hand) {
  struct Watch final : host::NoticeWatch {
    explicit Watch(HandNotices& h) : hand(h) { hand.alive = true; }
    ~Watch() override { hand.alive = false; }
    HandNotices& hand;
  };
  return [&hand](host::HostWindow&,
                 std::function<void()> noticed) -> std::expected<std::unique_ptr<host::NoticeWatch>, std::string> {
    // Checked when the watch starts, not when the function is made, so a test may set fail up to
    // attach().
    if (hand.fail) return std::unexpected(std::string("no notices here"));
    hand.noticed = std::move(noticed);
    return std::make_unique<Watch>(hand);
  };
}

TEST(PortWatchPlugin, ABurstOfNoticesTellsThePageOnceAndNothingAfterTheWindowHasGone) {
  FakeWindow window;
  HandNotices hand;
  // The times are short because the fake window's run() really sleeps through each timer.
  auto watch = host::make_port_watch_plugin(start_from(hand), {milliseconds(20), milliseconds(200)});
  watch->attach(window);
  ASSERT_TRUE(hand.alive);
  // None of the five notices is reported yet: the work waits in the fake window's queue until
  // run() is called.
  for (int i = 0; i < 5; ++i) hand.noticed();
  EXPECT_EQ(window.ui.pending_timers().size(), 1u) << "one timer per burst";
  window.ui.run();
  EXPECT_EQ(window.emitted, (std::vector<std::pair<std::string, std::string>>{{"serial:changed", "null"}}));

  window.emitted.clear();
  // This notice is left waiting on purpose, so that detach() comes between it and its timer.
  hand.noticed();
  watch->detach(window);
  EXPECT_FALSE(hand.alive) << "the notices stop with the window";
  window.ui.run();  // the timer of the last burst still comes
  EXPECT_TRUE(window.emitted.empty());
}

TEST(PortWatchPlugin, WithoutTheSystemsNoticesTheWindowWorksAsBefore) {
  FakeWindow window;
  HandNotices hand;
  hand.fail = true;
  auto watch = host::make_port_watch_plugin(start_from(hand));
  // The start fails inside this call, and the plugin has to take that quietly; the detach() that
  // follows then has no watch to end.
  watch->attach(window);
  watch->detach(window);
  window.ui.run();
  EXPECT_FALSE(hand.alive);
  EXPECT_TRUE(window.emitted.empty());
}

}  // namespace
}  // namespace velmora::testing
