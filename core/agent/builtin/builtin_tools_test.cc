#include "core/agent/builtin/builtin_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/agent/call_runner.h"
#include "core/agent/call_dispatch.h"
#include "core/discovery/registry.h"
#include "core/tools/builtin_specs.h"
#include "core/tools/shell/final_answer.h"
#include "core/tools/shell/shell_test_support.h"
#include "core/tools/shell/tool_presentation.h"

namespace tevra::tools {
namespace {

using nlohmann::json;

std::vector<std::string> names_of(const std::vector<ToolHandle>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

std::string not_available(std::string_view name) {
  return "tool error: `" + std::string(name) + "` is not available in this build";
}

// What an empty-object call answers; a placeholder says it is not available.
std::string empty_call_error(const Tool& tool) {
  ToolContext ctx;
  auto r = tool.call_boxed(json::object(), ctx).run();
  return r ? std::string() : r.error().to_string();
}

class BuiltinToolsTest : public shell::testing_support::ShellFixture, public ::testing::Test {};

// The process-wide registry built over the composed provider: the real tools where this build
// has them, placeholders with their own presentation for the rest, all 37 in the fixed order.
TEST_F(BuiltinToolsTest, RegistryHoldsRealToolsAndPresentedPlaceholders) {
  ASSERT_TRUE(tool_registry_init(make_builtin_tool_provider()));

  std::vector<std::string> real = {"read_file",  "read_files",  "write_file",  "edit_file",   "multi_edit",
                                   "patch_file", "run_bash",    "verify",      "read_file",   "web_search",
                                   "ask_user",   "task_create", "task_update", "tool_search", "skill"};
  for (const char* n : {"install_mcp_server", "install_skill", "enter_worktree", "exit_worktree"}) real.push_back(n);
  std::vector<std::string> later = {"dispatch", "bg_status", "report_progress", "bg_done"};
  for (const char* n : {"grep", "glob", "list_dir", "search_and_read"}) real.push_back(n);
  for (const auto& name : real) {
    ToolHandle t = tool_registry_get(name);
    ASSERT_TRUE(t) << name;
    EXPECT_NE(empty_call_error(*t), not_available(name)) << name;
  }
  for (const auto& name : later) {
    ToolHandle t = tool_registry_get(name);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(empty_call_error(*t), not_available(name)) << name;
  }

  // Every entry answers with the presentation of its name, placeholder or not.
  const auto& table = shell::builtin_tool_presentations();
  ASSERT_EQ(table.size(), tool_registry_names().size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, tool_registry_names()[i]);
    ToolHandle t = tool_registry_get(table[i].name);
    ASSERT_TRUE(t) << table[i].name;
    EXPECT_EQ(t->display_label(), table[i].display_label) << table[i].name;
    EXPECT_EQ(t->activity_verbs(), table[i].verbs) << table[i].name;
  }
  EXPECT_EQ(tool_registry_get("dispatch")->input_summary(json{{"prompt", "p"}, {"label", "build it"}}), "build it");
  EXPECT_EQ(tool_registry_get("skill")->result_label(), "成功加载技能");
  EXPECT_EQ(tool_registry_get("dispatch")->description(), dispatch_description({}));
  EXPECT_FALSE(tool_registry_get("describe_image"));

  // A real tool does its work.
  std::ofstream(work() / "a.txt") << "alpha\nbeta\n";
  ToolContext ctx = context();
  auto read = tool_registry_get("read_file")->call_boxed(json{{"path", (work() / "a.txt").string()}}, ctx).run();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_NE(read->content.find("beta"), std::string::npos) << read->content;
}

TEST_F(BuiltinToolsTest, CompositionFollowsTheRegistryOrder) {
  auto tools = make_builtin_tools();
  std::vector<std::string> want(tool_registry_names().begin(), tool_registry_names().end());
  want.push_back("describe_image");
  EXPECT_EQ(names_of(tools), want);

  // The agent's list over the provider keeps the runtime's order and its own dispatch text.
  AgentToolsConfig cfg;
  cfg.provider = make_builtin_tool_provider();
  cfg.agent_definitions = {{"reviewer", "Reviews   code"}};
  cfg.final_answer_tool = true;
  std::vector<std::string> plain, composed;
  AgentToolsConfig plain_cfg;
  plain_cfg.final_answer_tool = true;
  for (auto& t : register_agent_tools(plain_cfg, false)) plain.push_back(t.name);
  ToolHandle dispatch;
  for (auto& t : register_agent_tools(cfg, false)) {
    composed.push_back(t.name);
    if (t.name == "dispatch") dispatch = t.tool;
  }
  EXPECT_EQ(composed, plain);
  ASSERT_TRUE(dispatch);
  EXPECT_NE(dispatch->description().find("- reviewer: Reviews code"), std::string::npos);
  EXPECT_EQ(dispatch->display_label(), "Dispatch");
}

// Each built-in tool's facts live once, in its row of the built-in table: every tool start-up
// composes, real or placeholder, and every tool of an agent's list over the composed provider
// answers its descriptive operations as its row does (dispatch's row reads as for an agent without
// definitions; an agent with some has them named in it).
TEST_F(BuiltinToolsTest, EveryComposedToolAnswersAsItsRow) {
  auto expect_row = [](const Tool& t) {
    const std::string name = t.name();
    std::optional<BuiltinToolSpec> row = builtin_tool_spec(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(t.description(), row->description) << name;
    EXPECT_EQ(t.input_schema(), row->input_schema) << name;
    EXPECT_EQ(t.permission_class(), row->permission_class) << name;
    EXPECT_EQ(t.display_label(), row->display_label) << name;
    EXPECT_EQ(t.activity_verbs(), row->verbs) << name;
    EXPECT_EQ(t.auto_allow(), row->auto_allow) << name;
    EXPECT_EQ(t.auto_allow_any_sandbox(), row->auto_allow_any_sandbox) << name;
    EXPECT_EQ(t.search_keywords(), row->search_keywords) << name;
    EXPECT_EQ(t.result_label(), row->result_label) << name;
    EXPECT_FALSE(t.permission_subject()) << name;
  };
  std::set<std::string> seen;
  for (const auto& t : make_builtin_tools()) {
    expect_row(*t);
    seen.insert(t->name());
  }
  EXPECT_EQ(seen.size(), tool_registry_names().size() + 1);

  AgentToolsConfig cfg;
  cfg.provider = make_builtin_tool_provider();
  cfg.final_answer_tool = true;
  cfg.worktree_session = worktree_session_slot_new();
  cfg.worktree_path = worktree_path_slot_new();
  for (bool plan_mode : {false, true}) {
    for (const auto& t : register_agent_tools(cfg, plan_mode)) expect_row(*t.tool);
  }
  // A bare placeholder answers from its row too.
  for (std::string_view name : tool_registry_names()) expect_row(*make_builtin_tool(name));
  expect_row(*make_builtin_tool("describe_image"));
  expect_row(*make_builtin_tool("expand_output"));

  // With definitions, the row's text names them in place of "(none loaded)".
  cfg.agent_definitions = {{"reviewer", "Reviews code"}};
  std::string row = builtin_tool_spec("dispatch")->description;
  const std::string none = "\n    (none loaded)";
  ASSERT_NE(row.find(none), std::string::npos);
  row.replace(row.find(none), none.size(), "\n    - reviewer: Reviews code");
  for (const auto& t : register_agent_tools(cfg, false)) {
    if (t.name == "dispatch") {
      EXPECT_EQ(t.tool->description(), row);
    }
  }
}

// The shell tools read the per-agent state from the call's context.
TEST_F(BuiltinToolsTest, ShellToolsReadTheirStateFromTheContext) {
  auto provider = make_builtin_tool_provider();
  ToolContext ctx = context();
  ctx.managed_dir = "/managed/here";
  ctx.shared.shell_failures = std::make_shared<ShellFailureCounts>();
  auto r = provider("run_bash")->call_boxed(json{{"command", "echo \"[$PAVIX_MANAGED_DIR]\"; exit 4"}}, ctx).run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::parse(r->content)["stdout"], "[/managed/here]\n");
  {
    std::lock_guard lock(ctx.shared.shell_failures->mu);
    EXPECT_EQ(ctx.shared.shell_failures->counts.size(), 1u);
  }

  auto options = shell_options_from_context({});
  ctx.own_background_task_id = "task-7";
  ctx.shared.todo_store = std::make_shared<TodoStore>();
  session::TodoItem item;
  item.content = "write it";
  ctx.shared.todo_store->store.items.push_back(item);
  EXPECT_EQ(options.own_background_task_id(ctx), std::optional<std::string>("task-7"));
  EXPECT_EQ(options.failure_counts(ctx), ctx.shared.shell_failures);
  auto todos = options.todo_items(ctx);
  ASSERT_TRUE(todos);
  EXPECT_EQ(todos->size(), 1u);
  ctx.managed_dir.reset();
  EXPECT_EQ(options.managed_dir(ctx), std::nullopt);
}

// Start-up wiring: the agent judges final answers with the shell check over its own todo store,
// and the tool_search it is given activates in its own discovery set.
TEST_F(BuiltinToolsTest, InstallWiresCheckProviderAndDiscovery) {
  agent::AgentConfig config;
  config.working_dir = work();
  config.tools.discovery.enabled = true;
  config.tools.discovery.always_on.push_back("mcp__docs__find");
  install_builtin_tools(config);
  // Filled after the provider was made: tool_search reads the same registry.
  ASSERT_TRUE(fill_agent_discovery(config, {{"docs", "find", "Find docs", json::object()}}, {{"deploy", "Deploy"}}));
  ASSERT_TRUE(config.tools.provider);
  ASSERT_TRUE(config.shared.todo_store);
  ASSERT_TRUE(config.shared.shell_failures);
  ASSERT_TRUE(config.final_answer_check);

  // Every call's context shares the agent's failure table, todo store and managed folder.
  config.managed_dir = "/managed/agent";
  auto call_ctx = agent::tool_context_from_config(config, protocol::EventSender(), async::CancelToken(), nullptr, "c1",
                                                  std::nullopt, nullptr);
  EXPECT_EQ(call_ctx->shared.shell_failures, config.shared.shell_failures);
  EXPECT_EQ(call_ctx->shared.todo_store, config.shared.todo_store);
  auto shell_options = shell_options_from_context({});
  EXPECT_EQ(shell_options.managed_dir(*call_ctx), std::optional<std::string>("/managed/agent"));

  const auto& check = agent::agent_final_answer_check(config);
  json done = {{"summary", "all done"}};
  EXPECT_TRUE(std::holds_alternative<tools::FinalAnswerCheck::Accepted>(check.check(done, work())));
  session::TodoItem open;
  open.content = "ship";
  config.shared.todo_store->store.items.push_back(open);
  auto refused = check.check(done, work());
  ASSERT_TRUE(std::holds_alternative<tools::FinalAnswerCheck::Refused>(refused));
  EXPECT_NE(std::get<tools::FinalAnswerCheck::Refused>(refused).text.find("- ship"), std::string::npos);

  auto offered = [&](std::string_view name) {
    auto n = names_of(agent_config_assemble_tools(config.tools, false));
    return std::find(n.begin(), n.end(), name) != n.end();
  };
  ASSERT_FALSE(offered("read_file"));
  ToolHandle search = config.tools.provider("tool_search");
  ToolContext ctx = context();
  auto r = search->call_boxed(json{{"query", "select:read_file"}}, ctx).run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(offered("read_file"));
  EXPECT_TRUE(offered("read_file"));
  EXPECT_TRUE(discovery::discovery_check_always_on(*config.tools.discovery_registry, config.tools.discovery));

  config.tools.discovery.always_on.push_back("no_such_tool");
  auto unknown = fill_agent_discovery(config, {}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "discovery.always_on contains unknown tool: mcp__docs__find");
}

// The always_on check alone answers as a fill over the same tools would, refusal text included,
// and leaves the agent's registry unfilled.
TEST_F(BuiltinToolsTest, AlwaysOnCheckAnswersAsTheFillWould) {
  const std::vector<discovery::McpToolListing> mcp = {{"docs", "find", "Find docs", json::object()},
                                                      {"web", "get", "Get a page", json::object()}};
  const std::vector<discovery::SkillListing> skills = {{"deploy", "Deploy"}};
  struct Case {
    std::string name;
    std::vector<std::string> always_on;
    bool tool_list;      // the agent keeps only read_files and mcp__docs__find
    bool expand_output;  // expand_output mapped in, as governance does
    std::optional<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {"built-in tools", {"read_files", "grep", "tool_search", "dispatch"}, false, false, std::nullopt},
      {"an MCP tool and a skill", {"mcp__docs__find", "deploy"}, false, false, std::nullopt},
      {"nothing", {}, false, false, std::nullopt},
      {"the first unknown name", {"grep", "no_such_tool", "other"}, false, false, "no_such_tool"},
      {"a tool of no listed server", {"mcp__docs__gone"}, false, false, "mcp__docs__gone"},
      {"names a tool list leaves out", {"grep", "mcp__web__get", "deploy"}, true, false, std::nullopt},
      {"an unknown name with a tool list", {"read_files", "no_such_tool"}, true, false, "no_such_tool"},
      {"expand_output before it is mapped in", {"expand_output"}, false, false, "expand_output"},
      {"expand_output once mapped in", {"expand_output"}, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent::AgentConfig config;
    config.working_dir = work();
    config.tools.discovery.enabled = true;
    config.tools.discovery.always_on = c.always_on;
    install_builtin_tools(config);
    if (c.tool_list) {
      config.tools.keep_tool = [](std::string_view n) { return n == "read_files" || n == "mcp__docs__find"; };
    }
    config.tools.expand_output_enabled = c.expand_output;
    config.tools.has_output_registry = c.expand_output;

    auto checked = check_agent_always_on(config, mcp, skills);
    EXPECT_TRUE(config.tools.discovery_registry->entries().empty()) << "the check fills no registry";
    agent::AgentConfig filled_config = config;
    filled_config.tools.discovery_registry = std::make_shared<DiscoveryRegistry>();
    auto filled = fill_agent_discovery(filled_config, mcp, skills);
    ASSERT_EQ(checked.has_value(), filled.has_value());
    ASSERT_EQ(checked.has_value(), !c.unknown.has_value()) << (checked ? std::string() : checked.error());
    if (c.unknown) {
      EXPECT_EQ(checked.error(), "discovery.always_on contains unknown tool: " + *c.unknown);
      EXPECT_EQ(checked.error(), filled.error());
    }
  }
}

// The registry lists tool_search, which searches the registry: an agent's tools and registry
// must still go when its configuration goes.
TEST_F(BuiltinToolsTest, AgentToolsAndRegistryAreFreedWithTheConfig) {
  std::weak_ptr<DiscoveryRegistry> registry;
  {
    agent::AgentConfig config;
    config.working_dir = work();
    config.tools.discovery.enabled = true;
    install_builtin_tools(config);
    ASSERT_TRUE(fill_agent_discovery(config, {}, {}));
    registry = config.tools.discovery_registry;
    ASSERT_FALSE(registry.expired());
  }
  EXPECT_TRUE(registry.expired());
}

}  // namespace
}  // namespace tevra::tools
