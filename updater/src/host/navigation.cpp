/*
 * Compares addresses as plain text to decide what the window may load: navigation_allowed turns
 * away reloads, history steps and returns to the shown document before it looks at the address
 * itself.
 */
#include "host/navigation.hpp"

namespace velmora::host {

bool is_own_address(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool navigation_allowed(std::string_view origin, const Navigation& navigation) {
  if (navigation.kind != NavigationKind::other || navigation.to_shown_document) return false;
  const std::string_view uri = navigation.uri;
  return is_own_address(uri, origin) || uri == "about:blank" || uri == "about:srcdoc";
}

// Without a '#', find gives npos and substr keeps the whole address.
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

}  // namespace velmora::host
