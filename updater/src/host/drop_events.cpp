/*
 * Turns drag notices into JSON payloads for the notify callback; files_, set on enter, gates over
 * and leave, while a drop is judged by its own paths.
 */
#include "host/drop_events.hpp"

#include "records/records.hpp"

namespace velmora::host {
namespace {

std::string payload(std::string_view type, const std::vector<std::string>* paths) {
  ordered_json value = {{"type", type}};
  if (paths) value["paths"] = *paths;
  return dump_json(value);
}

}  // namespace

bool DropEvents::enter(const std::vector<std::string>& paths) {
  files_ = !paths.empty();
  if (files_) notify_(payload("enter", &paths));
  return files_;
}

bool DropEvents::over() {
  if (files_) notify_(payload("over", nullptr));
  return files_;
}

void DropEvents::leave() {
  if (files_) notify_(payload("leave", nullptr));
  files_ = false;
}

bool DropEvents::drop(const std::vector<std::string>& paths) {
  // Cleared before notifying, so a leave that follows the drop sends nothing.
  files_ = false;
  if (!paths.empty()) notify_(payload("drop", &paths));
  return !paths.empty();
}

}  // namespace velmora::host
