// The tool-reference term of the request-admission estimate: every tool-reference part inside a
// tool result is charged the token estimate of the tool definition it names. The provider's
// message types plug in through two small accessors, so this reads them without copying.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tevra::permissions {

struct ToolNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Tool name to the token estimate of its definition (the request estimate builds it from the
// request's tools); names compare as whole byte strings.
using ToolCostMap = std::unordered_map<std::string, std::uint64_t, ToolNameHash, std::equal_to<>>;

// `ref_name(part)` gives the tool name of a tool-reference part and nullopt for any other part.
// Plain unsigned additions: the caller saturates when it adds the total to the estimate.
template <class Parts, class RefName>
std::uint64_t add_tool_reference_costs(const ToolCostMap& costs, std::uint64_t total, const Parts& parts,
                                       RefName&& ref_name) {
  if (costs.empty()) return total;
  for (const auto& part : parts) {
    std::optional<std::string_view> name = ref_name(part);
    if (!name) continue;
    auto it = costs.find(*name);
    if (it != costs.end()) total += it->second;
  }
  return total;
}

// `parts_of(block)` gives a pointer to the part list of a tool-result block that carries one,
// and nullptr for every other block (text, thinking, tool use, image, a plain-text result).
template <class Blocks, class PartsOf, class RefName>
std::uint64_t count_tool_result_parts(const ToolCostMap& costs, std::uint64_t total, const Blocks& blocks,
                                      PartsOf&& parts_of, RefName&& ref_name) {
  for (const auto& block : blocks) {
    const auto* parts = parts_of(block);
    if (parts != nullptr) total = add_tool_reference_costs(costs, total, *parts, ref_name);
  }
  return total;
}

}  // namespace tevra::permissions
