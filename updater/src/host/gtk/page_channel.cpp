/*
 * Turns events and call answers into scripts run in the webview. emit and answer only post, so the
 * listener check and the script run later on the main thread, in posting order. The listener table
 * has no lock, so listen and unlisten belong on that thread too.
 */
#include "host/gtk/gtk_host.hpp"

#include "host/gtk/main_queue.hpp"

namespace velmora::host::detail {

void PageChannel::emit(std::string_view event, std::string payload_json) {
  std::weak_ptr<PageChannel> weak = weak_from_this();
  post_to_main([weak, event = std::string(event), payload = std::move(payload_json)] {
    auto self = weak.lock();
    // The channel may be gone, or its view cleared, by the time this runs; the event is then
    // dropped.
    if (!self || !self->view_) return;
    bool listened = false;
    for (const auto& [id, name] : self->listeners_) listened = listened || name == event;
    if (!listened) return;  // no buffering: a page that listens later misses earlier events
    // The payload is pasted in as it stands, so it must already be valid JSON; only the event name
    // is quoted here.
    self->run_script("window.__VELMORA_IPC__.dispatch(" + dump_json(ordered_json(event)) + "," + payload + ");");
  });
}

void PageChannel::answer(std::int64_t id, CallAnswer answer) {
  std::weak_ptr<PageChannel> weak = weak_from_this();
  post_to_main([weak, id, answer = std::move(answer)] {
    if (auto self = weak.lock(); self && self->view_) {
      self->run_script("window.__VELMORA_IPC__.__answer(" + std::to_string(id) + "," +
                       (answer.ok ? "true," : "false,") + answer.json + ");");
    }
  });
}

int PageChannel::listen(const std::string& event) {
  const int id = next_listener_++;
  listeners_.emplace(id, event);
  return id;
}

void PageChannel::unlisten(const std::string& event, int id) {
  // Both must match: if id 3 was given out for one event, naming another event with 3 removes
  // nothing.
  if (auto it = listeners_.find(id); it != listeners_.end() && it->second == event) listeners_.erase(it);
}

void PageChannel::run_script(const std::string& script) {
  // Each script is its own evaluation: a page handler that throws cannot hold up the rest.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace velmora::host::detail
