/*
 * Checks the built-in presentation table, the summary text its rules produce, and the registry
 * assembled from it. The first test pins the table's size and some positions, the second runs
 * sample inputs through lookup and summary against a fixed folder, and the third mixes real shell
 * tools with placeholders and compares the result with the table index by index.
 */
#include "core/tools/shell/tool_presentation.h"

#include <set>

#include <gtest/gtest.h>

#include "core/tools/builtin_specs.h"
#include "core/tools/shell/shell_tools.h"

namespace tevra::tools::shell {
namespace {

using nlohmann::json;

// The fixed indices make an inserted, removed or moved registry tool show up here; a deliberate
// change to the order has to update them.
TEST(ToolPresentation, ThirtySevenNamesInRegistryOrder) {
  const auto& table = builtin_tool_presentations();
  ASSERT_EQ(table.size(), 37u);
  std::set<std::string_view> names;
  for (const auto& e : table) names.insert(e.name);
  // Lookup returns the first match, so an entry with a repeated name could not be reached by name;
  // the set proves there is none.
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(table[20].name, "sleep");
  EXPECT_EQ(table[23].name, "bg_reply");
  EXPECT_EQ(table[24].name, "dispatch");
  EXPECT_EQ(table.back().name, "bg_done");
  EXPECT_EQ(find_tool_presentation("mcp__srv__tool"), nullptr);
}

// Inputs are chosen around the edges of the rules: a sibling folder sharing the text prefix, a
// files element without a path, the current folder with a trailing slash, one element against
// several. The web_fetch input has only a timeout and ends in the general summary.
TEST(ToolPresentation, SummaryRules) {
  const std::filesystem::path cwd = "/w/proj";
  struct Case {
    std::string tool;
    json input;
    std::string summary;
  };
  // Ten characters over the cut of 80: run_bash shows 80 and an ellipsis, while skill shows all
  // 90.
  const std::string long_text(90, 'x');
  const Case cases[] = {
      {"read_file", json{{"path", "/w/proj/src/a.rs"}, {"offset", 10}, {"limit", 5}}, "src/a.rs:10-14"},
      {"read_file", json{{"path", "/w/proj/src/a.rs"}, {"offset", 10}}, "src/a.rs:10"},
      {"read_file", json{{"path", "/w/proj"}}, "."},
      {"read_file", json{{"path", "/w/project/x"}}, "/w/project/x"},
      {"read_files",
       json{{"files", json::array({json{{"path", "/w/proj/a"}}, json{{"x", 1}}, json{{"path", "b"}},
                                   json{{"path", "c"}}, json{{"path", "d"}}, json{{"path", "e"}}})}},
       "a, b, c, +2 more"},
      {"multi_edit", json{{"path", "/w/proj/m.rs"}, {"edits", json::array({1, 2})}}, "m.rs \u00b7 2 \u5904"},
      {"list_dir", json{{"path", "/w/proj/"}}, "./"},
      {"list_dir", json{{"path", "/w/proj/src"}}, "src/"},
      {"grep", json{{"pattern", "fn main"}, {"path", "/w/proj/src"}}, "\"fn main\" in src"},
      {"glob", json{{"pattern", "**/*.rs"}, {"path", "/w/proj/src"}}, "\"**/*.rs\""},
      {"ask_user", json{{"questions", json::array({json{{"question", "Which one?"}}})}}, "Which one?"},
      {"task_create", json{{"contents", json::array({1})}}, "1 item"},
      {"task_update", json{{"updates", json::array({1, 2, 3})}}, "3 updates"},
      {"dispatch", json{{"agent", "reviewer"}, {"prompt", "p"}}, "reviewer"},
      {"install_skill", json{{"source", "./skills/x"}}, "./skills/x"},
      {"bg_status", json::object(), ""},
      {"sleep", json{{"seconds", 30}}, "30s"},
      {"shell_bg_read", json{{"pid", 42}}, "42"},
      {"shell_bg_list", json{{"anything", 1}}, ""},
      {"run_bash", json{{"command", long_text}}, std::string(80, 'x') + "\u2026"},
      {"skill", json{{"name", long_text}}, long_text},
      {"web_fetch", json{{"timeout", 5}}, "timeout: 5"},
  };
  for (const auto& c : cases) {
    const ToolPresentation* e = find_tool_presentation(c.tool);
    ASSERT_NE(e, nullptr) << c.tool;
    EXPECT_EQ(presentation_input_summary(*e, c.input, cwd), c.summary) << c.tool << " " << c.input.dump();
  }
}

// The folder function returns a fixed "/w", so the shortened path expected below does not depend
// on where the test runs.
TEST(ToolPresentation, RegistryPrefersRealToolsAndDressesPlaceholders) {
  auto real = make_shell_tools();
  auto tools = registry_tools_with_presentation(
      real,
      [](std::string_view name) -> ToolHandle {
        std::optional<BuiltinToolId> id = builtin_tool_id(name);
        return id ? std::make_shared<BuiltinTool>(*id) : nullptr;
      },
      [] { return std::filesystem::path("/w"); });
  // Must hold before the loop, which uses the same index for the result and the table.
  ASSERT_EQ(tools.size(), 37u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& e = builtin_tool_presentations()[i];
    // Real tools go through these checks as well, so their own labels and verbs have to agree with
    // the built-in table.
    EXPECT_EQ(tools[i]->name(), e.name);
    EXPECT_EQ(tools[i]->display_label(), e.display_label) << e.name;
    EXPECT_EQ(tools[i]->activity_verbs(), e.verbs) << e.name;
  }
  // Compares the handles themselves, so a wrapper around the same tool would fail even though its
  // name matches.
  EXPECT_EQ(tools[6], real[0]);  // run_bash is the real object
  EXPECT_EQ(tools[0]->input_summary(json{{"path", "/w/a.txt"}}), "a.txt");
  EXPECT_EQ(tools[27]->result_label(), "\u6210\u529f\u52a0\u8f7d\u6280\u80fd");
}

}  // namespace
}  // namespace tevra::tools::shell
