/*
 * Prices each named tool definition at a quarter of its serialised size in bytes, skipping entries
 * that cannot be named or serialised.
 */
#include "core/permissions/part_costs.h"

namespace tevra::permissions {

std::optional<std::uint64_t> tool_definition_cost(const nlohmann::json& definition) {
  std::string text;
  try {
    text = definition.dump();
  } catch (...) {
    return std::nullopt;
  }
  // Rounds up, so 9 bytes cost (9 + 3) / 4 = 3.
  return (static_cast<std::uint64_t>(text.size()) + 3) / 4;
}

ToolCostMap build_tool_cost_map(std::span<const nlohmann::json> definitions) {
  ToolCostMap map;
  for (const auto& def : definitions) {
    if (!def.is_object()) continue;
    auto name = def.find("name");
    if (name == def.end() || !name->is_string()) continue;
    auto cost = tool_definition_cost(def);
    if (!cost) continue;
    // A repeated name takes the later cost.
    map.insert_or_assign(name->get<std::string>(), *cost);
  }
  return map;
}

}  // namespace tevra::permissions
