#pragma once
// A file drag over the window as the page hears of it, on every toolkit: "enter" with the
// dragged paths, "over", "leave", and "drop" with the dropped paths, as velmora://drag-drop
// events. A drag that carries no file is not reported. UI thread only.

#include <functional>
#include <string>
#include <vector>

namespace velmora::host {

class DropEvents {
 public:
  using Notify = std::function<void(std::string payload_json)>;
  explicit DropEvents(Notify notify) : notify_(std::move(notify)) {}

  // What the toolkit's drag notices come down to; `paths` are absolute paths as UTF-8.
  // Each answers whether the drag carries files (the toolkit then offers to copy them).
  bool enter(const std::vector<std::string>& paths);
  bool over();
  void leave();
  bool drop(const std::vector<std::string>& paths);

 private:
  Notify notify_;
  bool files_ = false;  // the drag under way carries files
};

}  // namespace velmora::host
