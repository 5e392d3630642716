#include "host/page_bridge.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace velmora::host {

// The page's side of the bridge, carried in the executable, generated at build time.
std::string_view bridge_script();

namespace detail {

// The way back to the page: answers and events, in the order produced, through the UI
// thread's queue. Outlives the bridge while calls in flight still hold it; once detached it
// drops everything.
class PageChannel final : public AppHandle, public std::enable_shared_from_this<PageChannel> {
 public:
  explicit PageChannel(PageHooks hooks) : hooks_(std::move(hooks)) {}

  void emit(std::string_view event, std::string payload_json) override;  // any thread
  void answer(std::int64_t id, CallAnswer answer);                       // any thread

  // UI thread only.
  void detach() { hooks_.run_script = nullptr; }
  int listen(std::string event);
  void unlisten(const std::string& event, int id);
  void forget_listeners() { listeners_.clear(); }

 private:
  // An event with its payload, or (event empty) the answer to call `id`.
  struct Outgoing {
    std::string event;
    std::int64_t id = 0;
    bool ok = true;
    std::string json;
  };

  void enqueue(Outgoing out);
  void flush();  // UI thread

  PageHooks hooks_;
  std::map<int, std::string> listeners_;  // listener id -> event name
  int next_listener_ = 1;
  std::mutex mutex_;  // guards the three below
  std::vector<Outgoing> outbox_;
  bool flush_posted_ = false;
  std::chrono::steady_clock::time_point last_flush_;
};

// About a frame: the page paints no more often than that anyway.
constexpr std::chrono::milliseconds flush_interval{16};

// A script evaluation per event made a long flash crawl: the page spent its time starting
// evaluations rather than showing lines, and took the processor from the flash itself. What
// piles up within a frame goes to the page in as few evaluations as order allows; the first
// event after a quiet spell goes at once.
void PageChannel::enqueue(Outgoing out) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(out));
    if (std::exchange(flush_posted_, true)) return;
    const auto due = last_flush_ + flush_interval;
    const auto now = std::chrono::steady_clock::now();
    if (due > now) wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  }
  auto work = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  };
  if (wait.count() > 0 && hooks_.post_to_ui_after) {
    hooks_.post_to_ui_after(wait, std::move(work));
  } else {
    hooks_.post_to_ui(std::move(work));
  }
}

void PageChannel::emit(std::string_view event, std::string payload_json) {
  enqueue({std::string(event), 0, true, std::move(payload_json)});
}

void PageChannel::answer(std::int64_t id, CallAnswer answer) { enqueue({"", id, answer.ok, std::move(answer.json)}); }

// An evaluation ends after each answer, so what the answered promise runs next sees the page
// as it was when the answer was produced, before any later event. Events in one evaluation
// are handed over one by one; a page handler that throws does not hold up the rest.
void PageChannel::flush() {
  std::vector<Outgoing> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(outbox_);
    flush_posted_ = false;
    last_flush_ = std::chrono::steady_clock::now();
  }
  std::string events;
  const auto run = [&](std::string script) {
    if (!events.empty()) script = "window.__VELMORA_IPC__.__events([" + std::exchange(events, {}) + "]);" + script;
    if (!script.empty() && hooks_.run_script) hooks_.run_script(script);
  };
  for (Outgoing& out : batch) {
    if (out.event.empty()) {
      run("window.__VELMORA_IPC__.__answer(" + std::to_string(out.id) + "," + (out.ok ? "true," : "false,") + out.json +
          ");");
      continue;
    }
    bool listened = false;
    for (const auto& [id, name] : listeners_) listened = listened || name == out.event;
    if (!listened) continue;  // no buffering: a page that listens later misses earlier events
    if (!events.empty()) events += ',';
    events += "[" + dump_json(ordered_json(out.event)) + "," + out.json + "]";
  }
  run("");
}

int PageChannel::listen(std::string event) {
  const int id = next_listener_++;
  listeners_.emplace(id, std::move(event));
  return id;
}

void PageChannel::unlisten(const std::string& event, int id) {
  if (auto it = listeners_.find(id); it != listeners_.end() && it->second == event) listeners_.erase(it);
}

}  // namespace detail

namespace {

using json = nlohmann::json;

// Shaped like a random UUID; only the page's own bridge ever learns it.
std::string random_key() {
  std::random_device random;
  std::uniform_int_distribution<unsigned> nibble(0, 15);
  std::string key = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : key) {
    if (c == 'x') c = "0123456789abcdef"[nibble(random)];
    if (c == 'y') c = "89ab"[nibble(random) % 4];
  }
  return key;
}

}  // namespace

PageBridge::PageBridge(HostWindow& window, std::string window_label, const Grant* grant,
                       std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& commands, PageHooks hooks)
    : window_(window),
      window_label_(std::move(window_label)),
      grant_(grant),
      plugins_(plugins),
      commands_(commands),
      channel_(std::make_shared<detail::PageChannel>(std::move(hooks))),
      key_(random_key()) {}

PageBridge::~PageBridge() { detach(); }

void PageBridge::detach() { channel_->detach(); }

void PageBridge::document_changed() { channel_->forget_listeners(); }

void PageBridge::emit(std::string_view event, std::string payload_json) {
  channel_->emit(event, std::move(payload_json));
}

std::string PageBridge::page_script() const {
  std::string source(bridge_script());
  const std::string placeholder = "__VELMORA_KEY__";
  source.replace(source.find(placeholder), placeholder.size(), key_);
  for (const auto& plugin : plugins_) {
    source += "\n";
    source += plugin->page_script();
  }
  return source;
}

void PageBridge::receive(std::string_view message, bool own_content) {
  const json call = json::parse(message, nullptr, false);
  // Calls from anything but the app's own page are refused unanswered: only the bridge in the
  // main frame of our own content knows the key.
  if (!call.is_object() || !own_content) return;
  if (const auto key = call.find("key"); key == call.end() || *key != key_) return;
  const auto id_it = call.find("id");
  const auto name_it = call.find("name");
  if (id_it == call.end() || !id_it->is_number_integer() || name_it == call.end() || !name_it->is_string()) return;
  const std::int64_t id = id_it->get<std::int64_t>();
  const std::string name = name_it->get<std::string>();
  const json args = call.contains("args") ? call["args"] : json::object();
  AnswerFn answer = [channel = channel_, id](CallAnswer a) { channel->answer(id, std::move(a)); };
  const AnswerFn fallback = answer;
  // Nothing may unwind into the toolkit's event loop, and the page's promise must settle.
  try {
    if (name.starts_with("plugin:")) {
      call_plugin(std::string_view(name).substr(7), args, own_content, std::move(answer));
    } else if (!commands_ || !commands_(channel_, name, args, answer)) {
      answer(rejection("command " + name + " not found"));
    }
  } catch (const std::exception& e) {
    fallback(rejection(name + " failed: " + e.what()));
  }
}

void PageBridge::call_plugin(std::string_view name, const json& args, bool own_content, AnswerFn answer) {
  if (!grant_ || !grant_->allows(window_label_, own_content, name)) {
    return answer(rejection("plugin:" + std::string(name) + " is not allowed in window " + window_label_));
  }
  const std::string_view family = name.substr(0, name.find('|'));
  const std::string_view operation = name.substr(name.find('|') + 1);
  if (family == "event" && (operation == "listen" || operation == "unlisten")) {
    const auto event = args.is_object() ? args.value("event", json()) : json();
    if (!event.is_string()) return answer(rejection("plugin:event|" + std::string(operation) + ": missing event name"));
    if (operation == "listen") return answer({true, std::to_string(channel_->listen(event.get<std::string>()))});
    const auto id = args.value("eventId", json());
    if (id.is_number_integer()) channel_->unlisten(event.get<std::string>(), id.get<int>());
    return answer({true, "null"});
  }
  for (auto& plugin : plugins_) {
    if (plugin->family() == family && plugin->handle(window_, operation, args, answer)) return;
  }
  answer(rejection("plugin:" + std::string(name) + " is not supported by this host"));
}

}  // namespace velmora::host
