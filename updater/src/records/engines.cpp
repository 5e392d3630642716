/*
 * Answers questions about the engine table: the names to choose from, the engine behind a name,
 * the order "auto" follows and a help line, so a new table row reaches them all.
 */
#include "records/engines.hpp"

#include <algorithm>

namespace velmora {

std::vector<std::string_view> engine_choices() {
  std::vector<std::string_view> choices{kAutoEngine};
  for (const EngineName& e : kEngineNames) choices.push_back(e.name);
  return choices;
}

std::optional<EngineId> engine_named(std::string_view name) {
  for (const EngineName& e : kEngineNames)
    if (e.name == name) return e.id;
  return std::nullopt;
}

std::vector<EngineId> auto_engine_order() {
  std::vector<EngineName> ranked(kEngineNames.begin(), kEngineNames.end());
  // Stable, so engines of equal rank keep their table order.
  std::ranges::stable_sort(ranked, {}, &EngineName::auto_rank);
  std::vector<EngineId> order;
  for (const EngineName& e : ranked) order.push_back(e.id);
  return order;
}

std::string engine_choices_help() {
  std::string first;
  for (EngineId id : auto_engine_order()) {
    const auto& e = *std::ranges::find(kEngineNames, id, &EngineName::id);
    // The separator goes before every help but the first, which reads as a chain of fallbacks.
    first += (first.empty() ? "" : "; for a chip it does not flash, ") + std::string(e.help);
  }
  std::string text = std::string(kAutoEngine) + " (" + first + ")";
  // With two engines the separators are ", " and then " or ".
  for (std::size_t i = 0; i < kEngineNames.size(); ++i) {
    text += i + 1 == kEngineNames.size() ? " or " : ", ";
    text += std::string(kEngineNames[i].name) + " (" + std::string(kEngineNames[i].help) + ")";
  }
  return text;
}

}  // namespace velmora
