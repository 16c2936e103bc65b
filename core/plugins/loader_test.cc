// The loader over plugin folders made at test time: discovery order and shadowing, skills,
// commands, agents, hooks and MCP servers.
#include "core/plugins/loader.h"

#include <gtest/gtest.h>

#include "core/plugins/state.h"
#include "tests/support/testing/testing.h"

namespace tevra::plugins {
namespace {

using testing::write_file;

// Builds throwaway plugin folders and runs the loader over them.
class PluginLoader : public ::testing::Test {
 protected:
  // Writes the manifest under `.pavix-plugin`; the tests call it again on the same root to swap
  // one manifest for another.
  void plugin(const fs::path& root, const std::string& manifest) {
    write_file(root / ".pavix-plugin/plugin.json", manifest);
  }
  // Loads one enabled, unmanaged root without going through discovery. The name is left unset and
  // the qualified name is a dummy, so the plugin name in items and warnings, such as `lint:fix`,
  // has to come from the manifest.
  PluginLoadResult load_one(const fs::path& root) {
    PluginRoot r{root, "--plugin-dir", "x@inline", std::nullopt, true, false};
    return load_plugins(std::span<const PluginRoot>(&r, 1));
  }
  // Must stay declared before `home_`, whose initialiser uses it; members are initialised in
  // declaration order.
  testing::TempDir dir_{"pavix-plugin-loader"};
  testing::ScopedEnv tevra_home_{"TEVRA_HOME", std::nullopt};
  fs::path home_ = dir_ / "home";
};

// The managed folders are made as b then a, and the state entries as z, lint, x, so the expected
// order cannot come from creation order.
TEST_F(PluginLoader, RootOrderAndShadowing) {
  const fs::path managed = dir_ / "managed";
  plugin(managed / "plugins/b", R"({"name":"lint"})");
  plugin(managed / "plugins/a", R"({"name":"alpha"})");
  // A managed folder without a manifest is dropped with a warning, while the unreadable
  // `--plugin-dir` folder below stays a root named `?@inline`.
  fs::create_directories(managed / "plugins/broken");
  plugin(dir_ / "dir-lint", R"({"name":"lint"})");
  plugin(dir_ / "dir-x", R"({"name":"x"})");
  fs::create_directories(dir_ / "dir-none");
  PluginsState state;
  // None of the installed folders exist on disk. Discovery lists them from the state file all the
  // same, and the disabled one stays in the list with `enabled` false.
  state.installed["z@m"] = InstalledPlugin{"z", "m", dir_ / "z", std::nullopt, false};
  state.installed["lint@m"] = InstalledPlugin{"lint", "m", dir_ / "l", std::nullopt, true};
  state.installed["x@m"] = InstalledPlugin{"x", "m", dir_ / "ix", std::nullopt, true};
  ASSERT_TRUE(plugins_state_write(state, home_).has_value());

  const std::vector<fs::path> dirs = {dir_ / "dir-lint", dir_ / "dir-x", dir_ / "dir-none"};
  auto found = discover_plugin_roots(home_, dirs, managed);
  std::vector<std::string> order;
  for (const auto& r : found.roots) order.push_back(r.qualified_name + (r.enabled ? "" : " (off)"));
  // Managed `lint` removes both `lint@inline` and `lint@m`, but `x@inline` does not remove `x@m`,
  // because only managed names shadow.
  EXPECT_EQ(order,
            (std::vector<std::string>{"alpha@managed", "lint@managed", "x@inline", "?@inline", "x@m", "z@m (off)"}));
  EXPECT_EQ(found.warnings,
            (std::vector<std::string>{
                "managed plugin " + (managed / "plugins/broken").string() + ": missing or invalid manifest, skipped",
                "--plugin-dir plugin 'lint' is shadowed by a managed plugin of the same name; skipped",
                "installed plugin 'lint' is shadowed by a managed plugin of the same name; skipped"}));

  // Takes just the first four roots, alpha, lint, x and the unreadable one, leaving out the
  // installed plugins whose folders were never made. The missing manifest of `dir-none` is
  // reported here, at load time, and not by discovery.
  auto loaded = load_plugins(std::span<const PluginRoot>(found.roots.data(), 4));
  ASSERT_EQ(loaded.warnings.size(), 1u);
  EXPECT_EQ(loaded.warnings[0], "plugin " + (dir_ / "dir-none").string() + ": " +
                                    PluginError::missing_manifest(dir_ / "dir-none").to_string());

  // A lone brace is not valid JSON, so the state file fails to parse. Discovery still returns,
  // with that one warning.
  write_file(plugins_state_path(home_), "{");
  auto broken = discover_plugin_roots(home_, {}, std::nullopt);
  ASSERT_EQ(broken.warnings.size(), 1u);
  EXPECT_TRUE(broken.warnings[0].starts_with("plugin state: plugin state ")) << broken.warnings[0];
}

// Covers the default component folders in one plugin, with one broken skill and an `lsp` entry to
// show that warnings do not stop the rest from loading.
TEST_F(PluginLoader, SkillsCommandsAndAgents) {
  const fs::path root = dir_ / "lint";
  plugin(root, R"({"name":"lint","lsp":{"x":1}})");
  write_file(root / "skills/fix/SKILL.md", "---\nname: fix\ndescription: Fixes\n---\nBody\n");
  write_file(root / "skills/bad/SKILL.md", "no front matter");
  write_file(root / "commands/deploy.md", "Deploy it.\n");
  // A description of blanks counts as none, so the expected text falls back to `zeta command`,
  // just as for `deploy.md`, which has no front matter.
  write_file(root / "commands/sub/zeta.md", "---\ndescription: \"  \"\n---\nZ\n");
  write_file(root / "commands/sub/alpha.md", "---\ndescription: First one\n---\nA\n");
  write_file(root / "commands/README.MD", "not a command");
  // A link back up the tree: every command still comes once.
  fs::create_directory_symlink(root / "commands", root / "commands/sub/loop");
  // An `AGENT.md` directly in `agents` is not picked up, whereas the one in `agents/sub` is; hence
  // `top` is absent from the expected agents.
  write_file(root / "agents/AGENT.md", "---\nname: top\ndescription: d\n---\nx");
  write_file(root / "agents/review.md", "---\nname: review\ndescription: Reviews\n---\nR");
  write_file(root / "agents/sub/AGENT.md", "---\nname: helper\ndescription: Helps\n---\nH");
  fs::create_directories(root / "bin");

  auto loaded = load_one(root);
  std::vector<std::string> skills;
  for (const auto& s : loaded.skills) skills.push_back(s.name + " = " + s.description);
  // Skills come before commands, and commands are ordered by name, not path: `sub/alpha.md`
  // precedes `deploy.md`. The subfolder does not become part of the name.
  EXPECT_EQ(skills, (std::vector<std::string>{"lint:fix = Fixes", "lint:alpha = First one",
                                              "lint:deploy = deploy command", "lint:zeta = zeta command"}));
  EXPECT_EQ(loaded.skills[2].body, "Deploy it.\n");
  std::vector<std::string> agents;
  for (const auto& a : loaded.agents) agents.push_back(a.name);
  EXPECT_EQ(agents, (std::vector<std::string>{"lint:review", "lint:helper"}));
  EXPECT_EQ(loaded.bin_dirs, std::vector<fs::path>{root / "bin"});
  ASSERT_EQ(loaded.warnings.size(), 2u);
  EXPECT_TRUE(loaded.warnings[0].starts_with("plugin 'lint' skill: parse " + (root / "skills/bad/SKILL.md").string()))
      << loaded.warnings[0];
  EXPECT_EQ(loaded.warnings[1], "plugin 'lint': `lsp` declared but LSP servers are unsupported by pavix; ignored");

  // A declared skills path replaces the default one, even when it names nothing.
  plugin(root, R"({"name":"lint","skills":"extra"})");
  // The default `skills` folder is no longer scanned, so its broken file gives no warning; the new
  // manifest also has no `lsp`. The absent `extra` folder is itself silent.
  auto declared = load_one(root);
  EXPECT_EQ(declared.skills.size(), 3u) << "only the commands";
  EXPECT_TRUE(declared.warnings.empty());
}

// A hooks file may wrap its events in `hooks` or have them at the top level. An empty wrapper and
// unparsable text each give one warning and no groups.
TEST_F(PluginLoader, HooksForms) {
  const std::string groups = R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"run"}]}]})";
  struct Case {
    std::string text;
    std::size_t groups;
    std::string warning;  // the start of it
  };
  const Case cases[] = {
      {R"({"description":"x","hooks":)" + groups + "}", 1, ""},
      {groups, 1, ""},
      {R"({"hooks":{}})", 0, "plugin 'h': hooks "},
      {"not json", 0, "plugin 'h': hooks "},
  };
  const fs::path root = dir_ / "h";
  plugin(root, R"({"name":"h"})");
  for (const auto& c : cases) {
    write_file(root / "hooks/hooks.json", c.text);
    auto loaded = load_one(root);
    // Indexing adds an empty list when the event is absent, so the failing cases compare as 0
    // groups.
    EXPECT_EQ(loaded.hooks.events["PreToolUse"].size(), c.groups) << c.text;
    if (c.warning.empty()) {
      // The streamed message is evaluated only when the expectation fails, so `front()` is never
      // called on an empty list.
      EXPECT_TRUE(loaded.warnings.empty()) << c.text << ": " << loaded.warnings.front();
    } else {
      ASSERT_EQ(loaded.warnings.size(), 1u) << c.text;
      EXPECT_TRUE(loaded.warnings[0].starts_with(c.warning)) << loaded.warnings[0];
    }
  }
  // With a list, each entry is taken on its own: the existing file adds no warning and the missing
  // one is named by its full path.
  plugin(root, R"({"name":"h","hooks":["hooks/hooks.json","missing.json"]})");
  write_file(root / "hooks/hooks.json", groups);
  auto loaded = load_one(root);
  EXPECT_EQ(loaded.warnings,
            std::vector<std::string>{"plugin 'h': hooks file not found: " + (root / "missing.json").string()});
}

// The same server map is accepted under `mcpServers`, under `servers` or bare in `.mcp.json`, and
// inline in the manifest. A declared path that does not exist yields no servers and no warning.
TEST_F(PluginLoader, McpForms) {
  struct Case {
    // Starts with a comma because it is spliced in after the name, giving for example
    // `{"name":"m","mcpServers":"conf/servers.json"}`.
    std::string manifest_extra;  // added to the manifest
    std::string file;            // .mcp.json, when not empty
    std::vector<std::string> servers;
    std::string warning;
  };
  const std::string entry = R"({"command":"srv"})";
  const Case cases[] = {
      {"", R"({"mcpServers":{"db":)" + entry + "}}", {"db"}, ""},
      {"", R"({"servers":{"db":)" + entry + "}}", {"db"}, ""},
      {"", R"({"db":)" + entry + R"(,"My_Server":)" + entry + "}", {"My_Server", "db"}, ""},
      {R"(,"mcpServers":{"db":)" + entry + "}", "", {"db"}, ""},
      {R"(,"mcpServers":{"mcpServers":{"db":)" + entry + "}}", "", {"db"}, ""},
      {R"(,"mcpServers":"conf/servers.json")", "", {}, ""},
      {"", "not json", {}, "plugin 'm': mcp config: "},
      {"",
       R"({"bad name":)" + entry + "}",
       {},
       "plugin 'm': mcp server 'bad name' has an invalid name (need [a-z0-9_-]); skipped"},
  };
  const fs::path root = dir_ / "m";
  for (const auto& c : cases) {
    // Clears the `.mcp.json` of the previous case; the cases with an empty `file` would otherwise
    // pick it up.
    fs::remove_all(root);
    plugin(root, R"({"name":"m")" + c.manifest_extra + "}");
    if (!c.file.empty()) write_file(root / ".mcp.json", c.file);
    auto loaded = load_one(root);
    std::vector<std::string> names;
    // The map iterates in byte order, so `My_Server` comes before `db`.
    for (const auto& [name, server] : loaded.mcp_servers) names.push_back(name);
    EXPECT_EQ(names, c.servers) << c.manifest_extra << c.file;
    if (c.warning.empty()) {
      EXPECT_TRUE(loaded.warnings.empty()) << loaded.warnings.front();
    } else {
      ASSERT_EQ(loaded.warnings.size(), 1u);
      EXPECT_TRUE(loaded.warnings[0].starts_with(c.warning)) << loaded.warnings[0];
    }
  }

  // Two plugins with the same server: the first keeps it.
  plugin(dir_ / "one", R"({"name":"one"})");
  write_file(dir_ / "one/.mcp.json", R"({"db":)" + entry + "}");
  plugin(dir_ / "two", R"({"name":"two"})");
  write_file(dir_ / "two/.mcp.json", R"({"db":{"command":"other"}})");
  std::vector<PluginRoot> roots = {{dir_ / "one", "--plugin-dir", "one@inline", std::nullopt, true, false},
                                   {dir_ / "two", "--plugin-dir", "two@inline", std::nullopt, true, false}};
  auto both = load_plugins(roots);
  // The server of the earlier root wins, so root order decides. The warning names the plugin that
  // lost its server.
  EXPECT_EQ(both.mcp_servers.at("db").command, "srv");
  EXPECT_EQ(both.warnings,
            std::vector<std::string>{"plugin 'two': mcp server 'db' already defined by another plugin; skipped"});
}

// The folder name is p, a quote, q, a backslash, r. Pasted raw into JSON, the quote would end the
// string and the backslash with r would read as a carriage return, so the root must be escaped
// before parsing.
TEST_F(PluginLoader, RootWithQuoteAndBackslashStaysThePath) {
  const fs::path root = dir_ / "p\"q\\r";
  plugin(root, R"({"name":"odd","mcpServers":{"inline":{"command":"${PAVIX_PLUGIN_ROOT}/inline"}}})");
  write_file(root / "hooks/hooks.json",
             R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"${PAVIX_PLUGIN_ROOT}/hook.sh"}]}]}})");
  auto loaded = load_one(root);
  ASSERT_TRUE(loaded.warnings.empty()) << loaded.warnings.front();
  // `at` and `std::get` throw if the group, the handler or its type is not as expected, which
  // fails the test instead of reading past the end.
  const auto& handler = std::get<hook_config::CommandHook>(loaded.hooks.events["PreToolUse"].at(0).hooks.at(0));
  EXPECT_EQ(handler.command, (root / "hook.sh").string());
  EXPECT_EQ(loaded.mcp_servers.at("inline").command, (root / "inline").string());

  fs::remove(root / ".pavix-plugin/plugin.json");
  // This manifest declares no servers, so they must now come from `.mcp.json`, which takes the
  // text route through substitution, here with both `CLAUDE` spellings.
  plugin(root, R"({"name":"odd"})");
  write_file(root / ".mcp.json",
             R"({"mcpServers":{"file":{"command":"$CLAUDE_PLUGIN_ROOT/srv","args":["${CLAUDE_PLUGIN_ROOT}"]}}})");
  auto from_file = load_one(root);
  ASSERT_TRUE(from_file.warnings.empty()) << from_file.warnings.front();
  EXPECT_EQ(from_file.mcp_servers.at("file").command, (root / "srv").string());
  EXPECT_EQ(from_file.mcp_servers.at("file").args, std::vector<std::string>{root.string()});
}

}  // namespace
}  // namespace tevra::plugins
