#pragma once
// The permission grant: which of the host's own operations ("<family>|<operation>") a window
// may call. Fixed at build time. GUI-free; thread-safe.

#include <span>
#include <string_view>

namespace velmora::host {

struct Grant {
  std::string_view window;                       // the label the grant is bound to
  std::span<const std::string_view> operations;  // "event|listen", "dialog|open", ...

  // Only the bound window showing the app's own content gets the grant.
  bool allows(std::string_view window_label, bool own_content, std::string_view operation) const;
};

// The grant of the window "main".
const Grant& main_window_grant();

}  // namespace velmora::host
