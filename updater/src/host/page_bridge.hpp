#pragma once
// The bridge between the page and the host, the same on every toolkit: it checks the page's
// messages, routes them to the host's own operations or to the command handler, answers them
// and fans events out to the page's listeners. A toolkit gives it two hooks (PageHooks) and
// hands it every message the page posts.
//
// Threads: the UI thread, except emit() and the answers, which any thread may call.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/call.hpp"
#include "host/grant.hpp"
#include "host/host.hpp"

namespace velmora::host {

struct PageHooks {
  // Runs `work` on the UI thread, never before returning; work runs in the order it was posted,
  // whichever thread posted it. Thread-safe, also after the window is gone.
  std::function<void(std::function<void()> work)> post_to_ui;
  // Runs a script in the main frame of the page, each as its own evaluation. UI thread only.
  std::function<void(const std::string& script)> run_script;
  // Runs `work` on the UI thread once `delay` has passed. Thread-safe. Optional: with it the
  // bridge hands events to the page at most about once a frame, without it as soon as the UI
  // thread gets to them.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> post_to_ui_after;
};

namespace detail {
class PageChannel;
}

class PageBridge {
 public:
  PageBridge(HostWindow& window, std::string window_label, const Grant* grant,
             std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& commands, PageHooks hooks);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The script to install at document start in the main frame of the app's own page: the
  // page's side of the bridge, which alone knows key(), then each plug-in's script.
  std::string page_script() const;
  const std::string& key() const { return key_; }

  // A message as the page posted it (JSON text). `own_content` tells whether the window shows
  // the app's own content. Anything but a well-formed call that bears the key from the app's
  // own content is dropped unanswered; every call taken is answered exactly once.
  void receive(std::string_view message, bool own_content);

  // A new document has been committed in the window: it listens afresh.
  void document_changed();

  // Sends an event to the page when the page listens to it; a page that listens later misses
  // it. Thread-safe; in order with every answer.
  void emit(std::string_view event, std::string payload_json);

  // The page is gone: answers and events still under way are dropped. Calls in flight keep
  // the channel alive until they answer. The destructor does this too.
  void detach();

 private:
  void call_plugin(std::string_view name, const nlohmann::json& args, bool own_content, AnswerFn answer);

  HostWindow& window_;
  std::string window_label_;
  const Grant* grant_;
  std::vector<std::unique_ptr<Plugin>>& plugins_;
  CommandHandler& commands_;
  std::shared_ptr<detail::PageChannel> channel_;
  std::string key_;
};

}  // namespace velmora::host
