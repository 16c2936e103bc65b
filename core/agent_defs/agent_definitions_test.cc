/*
 * Exercises the parser on texts, the loader on real folder trees and the command reader on YAML
 * snippets. definition() builds a valid file text around a given name, and the AgentLoading
 * fixture gives each of its tests a temporary project and home folder, with put() to fill them and
 * roots() to list the search paths in priority order. Warnings are compared as whole lists, so
 * their order and wording are fixed here as well.
 */
#include "core/agent_defs/agent_definitions.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::agent_defs {
namespace {

// `extra` goes in just before the closing line of the front matter, so it must end with a line
// break of its own.
std::string definition(std::string_view name, std::string_view extra = "", std::string_view body = "Body\n") {
  return "---\nname: " + std::string(name) + "\ndescription: reviews\n" + std::string(extra) + "---\n" +
         std::string(body);
}

TEST(AgentDefinition, ParsesTheFile) {
  struct Case {
    std::string label;
    std::string text;
    // The definition wanted, or the beginning of the error message wanted.
    std::variant<AgentDefinition, std::string> want;
  };
  // Leaves path empty, as the parser does, so that the whole struct can be compared with ==.
  const auto def = [](std::optional<std::vector<std::string>> tools, std::optional<std::string> model,
                      std::string body = "Body\n") {
    AgentDefinition d;
    d.name = "reviewer";
    d.description = "reviews";
    d.body = std::move(body);
    d.tools = std::move(tools);
    d.model = std::move(model);
    return d;
  };
  // Exactly the largest body allowed; one more byte must be refused, with the count 65537 in the
  // message.
  const std::string big(65536, 'b');
  const std::vector<Case> cases = {
      {"plain", definition("reviewer"), def(std::nullopt, std::nullopt)},
      {"tools trimmed, blanks dropped", definition("reviewer", "tools: [Read, '  ', ' Grep ']\n"),
       def(std::vector<std::string>{"Read", "Grep"}, std::nullopt)},
      {"tools of blanks give no list", definition("reviewer", "tools: ['', ' ']\n"), def(std::nullopt, std::nullopt)},
      {"tools as one line of text", definition("reviewer", "tools: Read, Grep\n"),
       "invalid frontmatter yaml: tools: invalid type: string \"Read, Grep\", expected a sequence"},
      {"model of blanks", definition("reviewer", "model: '  '\n"), def(std::nullopt, std::nullopt)},
      {"model trimmed", definition("reviewer", "model: ' m1 '\n"), def(std::nullopt, "m1")},
      {"blank description", "---\nname: reviewer\ndescription: ' '\n---\n", "missing required field: description"},
      {"no name", "---\ndescription: d\n---\n", "missing required field: name"},
      {"crlf twin", "---\r\nname: reviewer\r\ndescription: reviews\r\n---\r\nBody\r\n",
       def(std::nullopt, std::nullopt, "Body\r\n")},
      {"body of 65536 bytes", definition("reviewer", "", big), def(std::nullopt, std::nullopt, big)},
      {"body of 65537 bytes", definition("reviewer", "", big + "x"), "body too large: 65537 bytes (max 65536)"},
      {"no front matter", "Body\n", "missing or malformed frontmatter"},
      {"a list as front matter", "---\n- a\n---\n", "invalid frontmatter yaml: invalid type: sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = parse_agent_definition(c.text);
    if (const auto* want = std::get_if<AgentDefinition>(&c.want)) {
      // ASSERT leaves the test at the first such failure, which also keeps *got below from being
      // read when it holds an error.
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the beginning is compared, so a case may leave out the tail of a message.
      EXPECT_TRUE(got.error().to_string().starts_with(std::get<std::string>(c.want))) << got.error().to_string();
    }
  }
}

class AgentLoading : public ::testing::Test {
 protected:
  // Creates the parent folders too, and returns the path so that a test can build the warning it
  // expects from it.
  fs::path put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testing::write_file(file, text);
    return file;
  }
  std::vector<fs::path> roots() const { return agent_definition_roots(project_, home_); }
  // Must stay above project_ and home_, whose initialisers use it. Neither of those folders exists
  // until put() or a test creates it.
  testing::TempDir dir_{"pavix-agents"};
  fs::path project_ = dir_ / "project";
  fs::path home_ = dir_ / "home";
};

TEST_F(AgentLoading, RootsFirstFoundWinsAndWarnings) {
  EXPECT_EQ(agent_definition_roots("/p", "/h"),
            (std::vector<fs::path>{"/p/.pavix/agents", "/p/.agents/agents", "/h/.pavix/agents", "/h/.agents/agents"}));
  // The same name in the first three roots: the project's .pavix copy wins, and each of the other
  // two gives a duplicate warning.
  put(project_ / ".pavix/agents/reviewer/AGENT.md", definition("reviewer", "", "project\n"));
  put(project_ / ".agents/agents/reviewer/AGENT.md", definition("reviewer", "", "agents folder\n"));
  const fs::path home_file = put(home_ / ".pavix/agents/reviewer/AGENT.md", definition("reviewer", "", "home\n"));
  // The names differ only in case, which is enough for a mismatch.
  const fs::path mismatch = put(home_ / ".pavix/agents/helper/AGENT.md", definition("Helper"));
  const fs::path crlf = put(home_ / ".agents/agents/crlf/AGENT.md",
                            "---\r\nname: crlf\r\ndescription: d\r\n---\r\nB\r\n");
  const fs::path big = put(home_ / ".agents/agents/big/AGENT.md", definition("big", "", std::string(65537, 'x')));
  // A file lying directly in the root, a folder without AGENT.md and a disabled name: none of the
  // three may show up among the agents or in the warnings.
  put(project_ / ".pavix/agents/loose.md", definition("loose"));
  fs::create_directories(project_ / ".pavix/agents/empty");
  put(project_ / ".pavix/agents/off/AGENT.md", definition("off"));

  const AgentRegistry r = load_agent_definitions(roots(), std::vector<std::string>{"off"});
  std::vector<std::string> names;
  for (const auto& [name, d] : r.agents) names.push_back(name);
  // The map sorts by name, so crlf comes first although it was loaded from the last root.
  EXPECT_EQ(names, (std::vector<std::string>{"crlf", "reviewer"}));
  EXPECT_EQ(r.agents.at("reviewer").body, "project\n");
  EXPECT_EQ(r.agents.at("reviewer").path, project_ / ".pavix/agents/reviewer/AGENT.md");
  EXPECT_EQ(r.agents.at("crlf").body, "B\r\n");
  // Root by root, and by folder name within a root: the second root's duplicate, then helper
  // before reviewer from the third, then big from the fourth.
  EXPECT_EQ(
      r.warnings,
      (std::vector<std::string>{
          "skipped duplicate agent 'reviewer' at " + (project_ / ".agents/agents/reviewer/AGENT.md").string() +
              " (already loaded from higher-priority root)",
          "parse " + mismatch.string() + ": agent name 'Helper' must match directory name 'helper'",
          "skipped duplicate agent 'reviewer' at " + home_file.string() + " (already loaded from higher-priority root)",
          "parse " + big.string() + ": body too large: 65537 bytes (max 65536)"}));
  EXPECT_TRUE(load_agent_definitions({}, {}).agents.empty());
  // A root that does not exist counts as empty and is not worth a warning.
  const fs::path missing = dir_ / "missing";
  EXPECT_TRUE(load_agent_definitions(std::span(&missing, 1), {}).warnings.empty());
}

TEST_F(AgentLoading, PluginAgents) {
  put(project_ / ".pavix/agents/reviewer/AGENT.md", definition("reviewer"));
  const auto plugin = [](std::string name) {
    AgentDefinition d;
    d.name = std::move(name);
    d.description = "from a plugin";
    return d;
  };
  // The file's reviewer and the plugin's lint:reviewer are different keys, so both stay. The
  // second lint:reviewer is dropped with a warning, and the disabled lint:off without one.
  const AgentRegistry r = load_plugin_agents(roots(), std::vector<std::string>{"lint:off"},
                                             {plugin("lint:reviewer"), plugin("lint:reviewer"), plugin("lint:off")});
  EXPECT_EQ(r.agents.size(), 2u);
  EXPECT_TRUE(r.agents.contains("lint:reviewer"));
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{
                "skipped plugin agent 'lint:reviewer' (name already taken by a user or earlier plugin agent)"});
}

TEST(CommandFrontMatter, DescriptionOnly) {
  // An unknown key is ignored whatever its value, here a list.
  EXPECT_EQ(read_command_front_matter("description: Runs tests\nother: [1]\n")->description, "Runs tests");
  EXPECT_FALSE(read_command_front_matter("description: ''\n")->description);
  EXPECT_FALSE(read_command_front_matter("other: 1\n")->description);
  // A repeated key is an error; neither of the two values wins.
  EXPECT_FALSE(read_command_front_matter("description: a\ndescription: b\n").has_value());
}

}  // namespace
}  // namespace tevra::agent_defs
