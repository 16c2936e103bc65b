/*
 * Checks how tool-reference parts add to a running total, using small local message types and the
 * two accessors that the counting template needs. The cases cover unknown names, empty lists,
 * plain-text results and repeated references.
 */
#include "core/permissions/part_costs.h"

#include <gtest/gtest.h>

#include <variant>

namespace tevra::permissions {
namespace {

// Stand-ins for the provider's message types: a block is text, or a tool result carrying either
// one text or a list of parts.
struct Part {
  bool reference = false;
  std::string text_or_name;
};
struct ToolResult {
  std::variant<std::string, std::vector<Part>> content;
};
using Block = std::variant<std::string, ToolResult>;

// A null pointer covers both a text block and a result that holds one text, so neither is ever
// read as a part list.
const std::vector<Part>* parts_of(const Block& b) {
  const auto* result = std::get_if<ToolResult>(&b);
  return result ? std::get_if<std::vector<Part>>(&result->content) : nullptr;
}
std::optional<std::string_view> ref_name(const Part& p) {
  if (!p.reference) return std::nullopt;
  return std::string_view(p.text_or_name);
}

std::uint64_t count(const ToolCostMap& costs, std::uint64_t total, const std::vector<Block>& blocks) {
  return count_tool_result_parts(costs, total, blocks, parts_of, ref_name);
}

TEST(PartCosts, WorkedExampleAndExactNames) {
  ToolCostMap costs{{"read_file", 101}, {"grep", 50}};
  std::vector<Block> message{
      Block{std::string("hello")},
      Block{ToolResult{std::vector<Part>{{false, "read_file"}, {true, "read_file"}, {true, "grep"}, {true, "other"}}}}};
  // 7 + 101 + 50 = 158: the part not marked as a reference and the unknown name add nothing.
  EXPECT_EQ(count(costs, 7, message), 158u);

  struct Case {
    std::vector<Block> blocks;
    std::uint64_t expected;
  };
  // Names differing in case or by a trailing space cost nothing, while the same name in two blocks
  // is charged twice: 7 + 50 + 50 = 107.
  const Case cases[] = {
      {{}, 7},
      {{Block{ToolResult{std::vector<Part>{}}}}, 7},
      {{Block{ToolResult{std::string("read_file")}}}, 7},
      {{Block{ToolResult{std::vector<Part>{{true, "Read_file"}, {true, "grep "}}}}}, 7},
      {{Block{ToolResult{std::vector<Part>{{true, "grep"}}}}, Block{ToolResult{std::vector<Part>{{true, "grep"}}}}},
       107},
  };
  for (const auto& c : cases) EXPECT_EQ(count(costs, 7, c.blocks), c.expected);
  EXPECT_EQ(count(ToolCostMap{}, 7, message), 7u);
}

}  // namespace
}  // namespace tevra::permissions
