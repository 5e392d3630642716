/*
 * Matches the item's name exactly, letter case included, against a short fixed list.
 */
#include "host/context_menu.hpp"

namespace velmora::host {

bool keep_context_menu_item(std::string_view name) {
  constexpr std::string_view editing[] = {"copy", "cut", "paste", "delete", "selectAll"};
  for (const auto kept : editing)
    if (name == kept) return true;
  return false;
}

}  // namespace velmora::host
