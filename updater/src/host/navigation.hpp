#pragma once
// What the window shows: the app's own content and nothing else, loaded once. Pure; thread-safe.

#include <string_view>

namespace velmora::host {

// Whether `uri` is on `origin` ("velmora://localhost"): the origin itself, or followed by a
// path, a query or a fragment. "velmora://localhost.example.com" is not.
bool is_own_address(std::string_view uri, std::string_view origin);

enum class NavigationKind { other, reload, back_forward };

struct Navigation {
  std::string_view uri;
  NavigationKind kind = NavigationKind::other;
  // A document is shown and the navigation leads back to it (fragments aside).
  bool to_shown_document = false;
};

// The main frame and its frames may show the app's own content and blank documents only. A
// reload or a step through history would drop the page's state, a running flash's result with
// it: the page is loaded once.
bool navigation_allowed(std::string_view origin, const Navigation& navigation);

// The address without its fragment.
std::string_view without_fragment(std::string_view uri);

}  // namespace velmora::host
