/*
 * Checks which tools an agent is offered, in what order and with what answers. The tests go from
 * the fixed built-in list and the process-wide lookup, through assembly from an AgentToolsConfig,
 * to discovery, refreshed tool sets and the traits table. Mostly they reduce a tool list to its
 * names and compare those; where a tool must be the same instance or a new one, they compare
 * handles. The process-wide registry is shared by the tests of this binary, so nothing here
 * replaces its contents, while configs, discovery registries and activated sets are made fresh in
 * the tests that use them.
 */
#include "core/tools/registry.h"

#include "core/provider/model_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/tool_traits/tool_traits.h"
#include "core/tools/builtin_specs.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools {
namespace {

using nlohmann::json;

// Asks the tool itself for its name, while the overload below reads the name stored beside the
// handle. Both keep the list order, which the back() and whole-list comparisons rely on.
std::vector<std::string> names_of(const std::vector<ToolHandle>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}
std::vector<std::string> names_of(const std::vector<NamedTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}
bool has(const std::vector<std::string>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// A stand-in for an MCP server tool.
class FakeMcpTool final : public Tool {
 public:
  // The name is the caller's choice, so the same class can pose as a server tool such as
  // mcp__a__one or take the name of a built-in such as read_file.
  explicit FakeMcpTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "mcp"; }
  json input_schema() const override { return json::object(); }
  PermissionClass permission_class() const override { return PermissionClass::kWrite; }
  std::string display_label() const override { return name_; }
  ToolCallText call(json, const ToolContext&) const override { return "ok"; }

 private:
  std::string name_;
};

TEST(BuiltinTools, FixedOrder) {
  // Compared as a whole vector, so a tool added, removed or moved fails here even when the set of
  // names stays right.
  const std::vector<std::string> want = {
      "read_file",  "ask_user",        "write_file",    "edit_file",          "multi_edit", "patch_file", "run_bash",
      "verify",     "shell_bg_list",   "shell_bg_read", "shell_bg_kill",      "list_dir",   "grep",       "glob",
      "read_files", "search_and_read", "install_skill", "install_mcp_server", "web_fetch",  "web_search", "sleep"};
  EXPECT_EQ(names_of(builtin_tools()), want);
  auto with_bg = names_of(builtin_tools_with_background());
  // 21 fixed names plus the 3 background ones. This has to be an ASSERT: the next check steps back
  // 3 from end(), which is undefined on a shorter list.
  ASSERT_EQ(with_bg.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(with_bg.end() - 3, with_bg.end()),
            (std::vector<std::string>{"bg_status", "bg_cancel", "bg_reply"}));
}

TEST(BuiltinTools, DescriptiveAnswers) {
  struct Case {
    std::string name;
    std::string label;
    PermissionClass cls;
    bool auto_allow;
    bool any_sandbox;
    // An empty value here means the tool gives no activity verbs at all, and an empty keywords
    // value below means it gives no search keywords.
    std::optional<std::string> present_verb;
    std::optional<std::string> keywords;
  };
  constexpr auto R = PermissionClass::kRead;
  constexpr auto W = PermissionClass::kWrite;
  constexpr auto X = PermissionClass::kExec;
  const std::vector<Case> cases = {
      {"read_file", "Read", R, false, false, "reading", {}},
      {"write_file", "Write", W, false, true, "writing", {}},
      {"edit_file", "Edit", W, false, true, "editing", {}},
      {"multi_edit", "Edit", W, false, false, "editing", {}},
      {"patch_file", "Edit", W, false, true, "editing", {}},
      {"run_bash", "Bash", X, false, false, "running", {}},
      {"verify", "Verify", W, false, false, {}, {}},
      {"shell_bg_kill", "ShBgKill", X, false, false, {}, {}},
      {"list_dir", "Ls", R, false, false, "listing", {}},
      {"install_mcp_server", "InstallMcp", W, false, false, {}, {}},
      {"sleep", "Sleep", R, true, false, {}, "sleep wait delay pause poll interval timer"},
      {"final_answer",
       "FinalAnswer",
       R,
       true,
       false,
       {},
       "final answer finish done complete deliver result stop end task"},
      {"task_create", "TaskCreate", R, true, false, {}, {}},
      {"enter_worktree", "EnterWorktree", W, false, false, {}, "git worktree isolated branch sandbox chdir"},
      {"describe_image",
       "DescribeImage",
       R,
       true,
       false,
       {},
       "image vision describe OCR screenshot picture attachment"},
      {"expand_output", "expand_output", R, true, false, {}, {}},
      {"bg_done", "BgDone", W, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    // describe_image and expand_output are agent tools the process-wide registry does not hold.
    const bool in_registry = c.name != "describe_image" && c.name != "expand_output";
    // The two agent tools come from the factory, the others from the registry, so both ways of
    // getting a tool are held to the same table.
    ToolHandle t = in_registry ? tool_registry_get(c.name) : make_builtin_tool(c.name);
    // The lines below dereference the handle, so a missing tool ends the whole test and later rows
    // are not reached.
    ASSERT_TRUE(t) << c.name;
    if (!in_registry) {
      // Keeps the exception honest: if one of the two tools enters the registry, this fails and
      // in_registry has to be updated.
      EXPECT_FALSE(tool_registry_get(c.name)) << c.name;
    }
    EXPECT_EQ(t->display_label(), c.label) << c.name;
    EXPECT_EQ(t->permission_class(), c.cls) << c.name;
    EXPECT_EQ(t->auto_allow(), c.auto_allow) << c.name;
    EXPECT_EQ(t->auto_allow_any_sandbox(), c.any_sandbox) << c.name;
    auto verbs = t->activity_verbs();
    // Reduces the verbs to an optional string, so that a tool without verbs compares equal to a
    // row with {} instead of being dereferenced.
    EXPECT_EQ(verbs ? std::optional<std::string>(verbs->present) : std::nullopt, c.present_verb) << c.name;
    if (c.name != "expand_output") {
      EXPECT_EQ(t->search_keywords(), c.keywords) << c.name;
    } else {
      // Just the end of this tool's keyword text is pinned. The {} in its row is a filler that is
      // not compared.
      EXPECT_TRUE(t->search_keywords()->ends_with("recover original tool output"));
    }
  }
  EXPECT_EQ(tool_registry_get("skill")->result_label(), "成功加载技能");
  // Two different empties: grep exists but has no result label, while an unknown name on the next
  // line gives an empty handle rather than an error.
  EXPECT_FALSE(tool_registry_get("grep")->result_label());
  EXPECT_FALSE(tool_registry_get("no_such_tool"));
}

TEST(BuiltinTools, RegistryHoldsTheThirtySevenNames) {
  const auto& names = tool_registry_names();
  ASSERT_EQ(names.size(), 37u);
  // A set drops repeats, so 37 entries left out of 37 names means that no name occurs twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 37u);
  for (std::string_view name : names) {
    ToolHandle t = tool_registry_get(name);
    ASSERT_TRUE(t) << name;
    // The round trip from name to tool and back catches an entry filed under a name other than the
    // one its tool reports.
    EXPECT_EQ(t->name(), name);
  }
  // The registry's dispatch is built over no agent definitions.
  EXPECT_EQ(tool_registry_get("dispatch")->description(), dispatch_description({}));
}

TEST(BuiltinTools, LaterToolsAnswerNotAvailable) {
  ToolContext ctx;
  for (std::string_view name : {"install_skill", "describe_image", "skill", "enter_worktree", "dispatch"}) {
    ToolHandle t = name == "describe_image" ? make_builtin_tool(name) : tool_registry_get(name);
    ASSERT_TRUE(t) << name;
    // The input is an empty object on purpose: the answer must be that the tool is not available,
    // not a complaint about missing fields.
    auto r = t->call_boxed(json::object(), ctx).run();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), "tool error: `" + std::string(name) + "` is not available in this build");
  }
}

TEST(BuiltinTools, OwnSummaries) {
  // The extra field x must not show up: the summary is the bare reason, without a key in front.
  EXPECT_EQ(tool_registry_get("enter_plan_mode")->input_summary(json{{"reason", "r"}, {"x", 1}}), "r");
  EXPECT_EQ(tool_registry_get("ask_user")->input_summary(json{{"questions", json::array({json{{"question", "Q?"}}})}}),
            "Q?");
  // With no question to show, the summary falls back to the field name and its JSON value.
  EXPECT_EQ(tool_registry_get("ask_user")->input_summary(json{{"questions", json::array()}}), "questions: []");
}

TEST(BuiltinTools, PlanModeFallbacksOnlyCheckTheInput) {
  ToolContext ctx;
  // Each of these characters takes 3 bytes in UTF-8, so cjk(200) is 600 bytes long. That it passes
  // while cjk(201) fails shows that the limit counts characters, not bytes.
  auto cjk = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "中";
    return s;
  };
  struct Case {
    std::string tool;
    json input;
    // Either the exact text of a success or the exact text of a failure, so one string column
    // covers both outcomes.
    std::string want;  // text, or "error: " + the error's display text
  };
  const std::vector<Case> cases = {
      {"enter_plan_mode", json{{"reason", "long enough reason"}},
       "EnterPlanMode handled by agent; this fallback should not appear in transcripts."},
      {"enter_plan_mode", json{{"reason", " short "}}, "error: tool error: reason too short, min 10 chars"},
      {"enter_plan_mode", json{{"reason", cjk(200)}},
       "EnterPlanMode handled by agent; this fallback should not appear in transcripts."},
      {"enter_plan_mode", json{{"reason", cjk(201)}}, "error: tool error: reason too long, max 200 chars"},
      {"enter_plan_mode", json::object(), "error: tool error: invalid input: missing field `reason`"},
      {"exit_plan_mode", json{{"plan", "1. x"}},
       "ExitPlanMode handled by agent; this fallback should not appear in transcripts."},
      {"exit_plan_mode", json{{"plan", "  "}}, "error: tool error: plan must be non-empty"},
  };
  for (const auto& c : cases) {
    auto r = tool_registry_get(c.tool)->call_boxed(c.input, ctx).run();
    // Folds the result into the form of the want column. The rows also show that a plan of blanks
    // counts as empty, and that the 10-character minimum for a reason does not apply to a plan:
    // "1. x" passes.
    EXPECT_EQ(r ? r->content : "error: " + r.error().to_string(), c.want) << c.input.dump();
  }
  // The schema shown to the model has to state the same limit that the call enforces in the rows
  // above; change the two together.
  EXPECT_EQ(tool_registry_get("enter_plan_mode")->input_schema()["properties"]["reason"]["maxLength"], 200);
  EXPECT_TRUE(tool_registry_get("exit_plan_mode")->description().starts_with("Present your implementation plan"));
}

TEST(WebSearch, EmptyEndpointVariableUsesBuiltIn) {
  testing::ScopedEnv env("TEVRA_WEBSEARCH_ENDPOINT", "");
  const std::string builtin = web_search_endpoint();
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  EXPECT_TRUE(builtin.ends_with("/search_api/web_search")) << builtin;
  testing::ScopedEnv set("TEVRA_WEBSEARCH_ENDPOINT", "https://search.example/x");
  // The second call gives a different answer within one process, so the endpoint must be looked up
  // on each call and not cached at first use.
  EXPECT_EQ(web_search_endpoint(), "https://search.example/x");
}

TEST(Registry, AgentToolsAndPlanMode) {
  AgentToolsConfig cfg;
  cfg.final_answer_tool = true;
  auto normal = names_of(register_agent_tools(cfg, false));
  EXPECT_TRUE(has(normal, "final_answer"));
  EXPECT_TRUE(has(normal, "enter_plan_mode"));
  EXPECT_FALSE(has(normal, "exit_plan_mode"));
  EXPECT_FALSE(has(normal, "describe_image")) << "needs the vision fall-back";
  EXPECT_FALSE(has(normal, "enter_worktree")) << "needs both worktree slots";
  // The position is part of the contract: entering plan mode comes last in a normal list, and
  // leaving it comes last in a plan mode list.
  EXPECT_EQ(normal.back(), "enter_plan_mode");

  auto plan = names_of(register_agent_tools(cfg, true));
  // final_answer is checked here although cfg asks for it: plan mode overrides that switch, as it
  // does for the writing, running and dispatching tools.
  for (std::string_view gone : {"final_answer", "write_file", "run_bash", "dispatch"})
    EXPECT_FALSE(has(plan, gone)) << gone;
  for (std::string_view kept : {"read_file", "grep", "enter_plan_mode", "exit_plan_mode"})
    EXPECT_TRUE(has(plan, kept)) << kept;
  EXPECT_EQ(plan.back(), "exit_plan_mode");

  AgentToolsConfig none;
  none.no_tools = true;
  EXPECT_TRUE(register_agent_tools(none, false).empty());
  cfg.task_tools_disabled = true;
  EXPECT_FALSE(has(names_of(register_agent_tools(cfg, false)), "task_create"));

  // A named agent's tool list keeps only what it names; plan mode still adds its exit.
  cfg.keep_tool = [](std::string_view name) { return name == "read_file" || name == "grep"; };
  // final_answer_tool is still set in cfg, yet the filter drops final_answer, and enter_plan_mode
  // with it. The filter therefore has the last word in normal mode.
  EXPECT_EQ(names_of(register_agent_tools(cfg, false)), (std::vector<std::string>{"read_file", "grep"}));
  // The same filter rejects exit_plan_mode by name, so it must be added after filtering; otherwise
  // a restricted agent could not leave plan mode.
  EXPECT_EQ(names_of(register_agent_tools(cfg, true)),
            (std::vector<std::string>{"read_file", "grep", "exit_plan_mode"}));
}

// A stand-in vision model; the list only asks whether there is one.
struct NoModel final : provider::ModelProvider {
  std::expected<std::unique_ptr<provider::ResponseStream>, AgentError> send_streaming(
      provider::ProviderRequest, provider::SendOptions, const async::CancelToken&) const override {
    // Building a tool list has no reason to send a request, so a fixed error is enough here.
    return std::unexpected(AgentError::cancelled());
  }
  std::string_view thinking_label(provider::EffortOverride) const override { return "off"; }
};

TEST(Registry, WorktreeAndDescribeImageConditions) {
  struct Case {
    // The first four are the inputs, the two below the expected presence of the tools. The
    // worktree tools follow slots alone; describe_image needs a vision model, a profile without
    // vision of its own, and no disabling switch.
    bool slots, vision_model, profile_vision, disabled;
    bool worktree_tools, describe_image;
  };
  const std::vector<Case> cases = {
      {true, false, false, false, true, false}, {false, true, false, false, false, true},
      {true, true, false, false, true, true},   {true, true, true, false, true, false},
      {true, true, false, true, true, false},
  };
  for (const auto& c : cases) {
    AgentToolsConfig cfg;
    if (c.slots) {
      // Both slots are set together here. The case of one slot without the other is checked after
      // the loop.
      cfg.worktree_session = worktree_session_slot_new();
      cfg.worktree_path = worktree_path_slot_new();
    }
    if (c.vision_model) cfg.vision_model = std::make_shared<NoModel>();
    cfg.profile_supports_vision = c.profile_vision;
    cfg.describe_image_disabled = c.disabled;
    auto names = names_of(register_agent_tools(cfg, false));
    EXPECT_EQ(has(names, "enter_worktree"), c.worktree_tools);
    EXPECT_EQ(has(names, "exit_worktree"), c.worktree_tools);
    // On failure the four inputs are printed as digits, so 1101 names the row with slots, a vision
    // model, no profile vision and the disabling switch on.
    EXPECT_EQ(has(names, "describe_image"), c.describe_image)
        << c.slots << c.vision_model << c.profile_vision << c.disabled;
  }
  // Only the worktree session slot is not enough.
  AgentToolsConfig half;
  half.worktree_session = worktree_session_slot_new();
  EXPECT_FALSE(has(names_of(register_agent_tools(half, false)), "enter_worktree"));
}

TEST(Registry, DiscoveryDefersAndOffersByName) {
  AgentToolsConfig cfg;
  cfg.final_answer_tool = true;
  cfg.discovery.enabled = true;
  // grep stands for a tool kept in the list by configuration. read_file is not named here, so it
  // has to be found through tool_search first.
  cfg.discovery.always_on = {"grep"};
  cfg.discovery_registry = std::make_shared<DiscoveryRegistry>();
  // Shared between the config and the test, so a name inserted below is seen by the next assembly
  // without rebuilding the config.
  cfg.discovered = std::make_shared<DiscoveredTools>();
  auto offered = names_of(agent_config_assemble_tools(cfg, false));
  EXPECT_TRUE(has(offered, "tool_search"));
  EXPECT_TRUE(has(offered, "final_answer"));
  EXPECT_TRUE(has(offered, "grep"));
  EXPECT_FALSE(has(offered, "read_file"));

  // Plays the part of a search that activated the tool. The two assemblies after it must both
  // offer read_file, so assembly may not use up or clear the set.
  cfg.discovered->names.insert("read_file");
  EXPECT_TRUE(has(names_of(agent_config_assemble_tools(cfg, false)), "read_file"));
  // Activation holds across requests, not only for the one after it.
  EXPECT_TRUE(has(names_of(agent_config_assemble_tools(cfg, false)), "read_file"));

  // A held lock counts as an empty activated set, never a wait.
  std::lock_guard held(cfg.discovered->mu);
  // read_file is still in the set, but the lock is held by this same thread. Assembly must
  // therefore try the lock and go on without the names; waiting for it here could hang the test.
  EXPECT_FALSE(has(names_of(agent_config_assemble_tools(cfg, false)), "read_file"));
}

// The registry start-up filled is only read by assembly: every request leaves its entries (and
// the search index built from them) as they were.
TEST(Registry, AssemblyNeverRewritesTheDiscoveryRegistry) {
  AgentToolsConfig cfg;
  cfg.discovery.enabled = true;
  cfg.discovery_registry = std::make_shared<DiscoveryRegistry>();
  cfg.discovered = std::make_shared<DiscoveredTools>();
  std::vector<DiscoveryEntry> filled;
  for (auto& t : register_agent_tools(cfg, false)) filled.push_back(DiscoveryEntry{t.name, "", std::nullopt, t.tool});
  // An entry with no tool handle, which register_agent_tools did not supply. If assembly refilled
  // the registry from the tools, this entry would be lost and the size check below would fail.
  filled.push_back(DiscoveryEntry{"some_skill", "a skill", std::nullopt, nullptr});
  // Has to come before the index is built, because setting entries drops an existing index.
  discovery_registry_set_entries(*cfg.discovery_registry, filled);
  // The content of the index does not matter here, just that one exists, so a constant stands in
  // for it.
  cfg.discovery_registry->index_or_build(
      [](const std::vector<DiscoveryEntry>&) { return std::make_shared<const int>(1); });

  // The first pass begins with nothing activated, the second with web_fetch already active, so
  // both states go through assembly.
  for (int request = 0; request < 2; ++request) {
    agent_config_assemble_tools(cfg, false);
    cfg.discovered->names.insert("web_fetch");
    EXPECT_TRUE(has(names_of(agent_config_assemble_tools(cfg, false)), "web_fetch"));
  }
  auto after = cfg.discovery_registry->entries();
  // Guards the indexing in the loop below, which reads both lists up to after.size().
  ASSERT_EQ(after.size(), filled.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].name, filled[i].name);
  // An index still present means that the entries were not set again, not even to equal values.
  EXPECT_TRUE(cfg.discovery_registry->has_index());
}

TEST(Registry, DiscoveryIndexIsDroppedWhenEntriesChange) {
  DiscoveryRegistry reg;
  int builds = 0;
  auto build = [&](const std::vector<DiscoveryEntry>& e) {
    ++builds;
    // The entry count serves as the index, so the value read back tells which entries it was built
    // from.
    return std::make_shared<const std::size_t>(e.size());
  };
  reg.index_or_build(build);
  reg.index_or_build(build);
  // The registry is still empty at this point, so an index over zero entries is cached like any
  // other and not taken for a missing one.
  EXPECT_EQ(builds, 1);
  discovery_registry_set_entries(reg, {DiscoveryEntry{"x", "d", std::nullopt, nullptr}});
  EXPECT_FALSE(reg.has_index());
  auto idx = reg.index_or_build(build);
  // The value 1 proves a rebuild over the new single entry; the index from before would give 0.
  // The cast must name the type that build stored, since the registry hands back an untyped
  // pointer.
  EXPECT_EQ(*std::static_pointer_cast<const std::size_t>(idx), 1u);
}

TEST(Registry, PerTurnSetKeepsRefreshesAndDrops) {
  AgentToolsConfig cfg;
  cfg.discovery.enabled = false;
  cfg.extra_tools = {std::make_shared<FakeMcpTool>("mcp__a__one")};
  auto first = assemble_tool_set({}, cfg, false);
  // Holding this handle keeps the old tool alive, so the later inequality cannot fail by chance
  // through a new tool reusing its address.
  ToolHandle old_skill = tool_set_get(make_tool_set(first), "skill");
  ASSERT_TRUE(old_skill);

  // Server a went away, server b appeared.
  cfg.extra_tools = {std::make_shared<FakeMcpTool>("mcp__b__two")};
  // The previous set is passed in: tools still wanted keep their place and their instance, tools
  // no longer configured fall out, and new ones are appended.
  auto second = assemble_tool_set(first, cfg, false);
  auto names = names_of(second);
  EXPECT_FALSE(has(names, "mcp__a__one"));
  EXPECT_EQ(names.back(), "mcp__b__two") << "new tools go after the held ones";
  EXPECT_NE(tool_set_get(make_tool_set(second), "skill"), old_skill) << "skill is refreshed";
  // Compares handles, not names: grep must be the very instance from the first set, in contrast to
  // skill just above.
  EXPECT_EQ(tool_set_get(make_tool_set(second), "grep"), tool_set_get(make_tool_set(first), "grep"));

  auto held_exit = second;
  // Simulates the turn after plan mode, where the held set still contains the exit tool. Being
  // held is not enough to stay in a normal turn.
  held_exit.push_back(tool_registry_get("exit_plan_mode"));
  EXPECT_FALSE(has(names_of(assemble_tool_set(held_exit, cfg, false)), "exit_plan_mode"));

  // Starts from a set held in normal mode, so the writing and running tools have to be removed
  // from what was carried over, not merely left unadded.
  auto plan = names_of(assemble_tool_set(second, cfg, true));
  EXPECT_TRUE(has(plan, "exit_plan_mode"));
  EXPECT_TRUE(has(plan, "enter_plan_mode"));
  EXPECT_FALSE(has(plan, "write_file"));
  EXPECT_FALSE(has(plan, "run_bash"));
  EXPECT_FALSE(has(plan, "final_answer"));
}

TEST(Registry, ProviderToolsReplacePlaceholders) {
  auto real_read = std::make_shared<FakeMcpTool>("read_file");
  auto real_final = std::make_shared<FakeMcpTool>("final_answer");
  AgentToolsConfig cfg;
  cfg.final_answer_tool = true;
  // A null handle means the provider has nothing for that name and the built-in stays, which the
  // check on grep below relies on.
  cfg.provider = [&](std::string_view name) -> ToolHandle {
    if (name == "read_file") return real_read;
    if (name == "final_answer") return real_final;
    return nullptr;
  };
  // Strips the names from the registered list, since make_tool_set takes bare handles.
  auto set = make_tool_set([&] {
    std::vector<ToolHandle> v;
    for (auto& t : register_agent_tools(cfg, false)) v.push_back(t.tool);
    return v;
  }());
  EXPECT_EQ(tool_set_get(set, "read_file"), real_read);
  EXPECT_EQ(tool_set_get(set, "final_answer"), real_final);
  EXPECT_NE(tool_set_get(set, "grep"), nullptr);
  // read_file comes first in the fixed order, so front() is the replaced tool; a replacement keeps
  // the place of the built-in.
  EXPECT_EQ(builtin_tools(cfg.provider).front(), real_read);
  EXPECT_EQ(make_builtin_tool("read_file", cfg.provider), real_read);
  // The process-wide registry is built once; a late init leaves it as it is.
  ASSERT_TRUE(tool_registry_get("read_file"));
  // The lookup just above makes sure the registry is already built, even when this test runs
  // alone. Without it, this call could come first and install the provider for the whole process.
  EXPECT_FALSE(tool_registry_init(cfg.provider));
  EXPECT_NE(tool_registry_get("read_file"), real_read);
}

TEST(Registry, ReadToolPaths) {
  struct Case {
    std::string tool;
    json input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"read_file", json{{"path", "a.txt"}}, {"a.txt"}},
      {"grep", json{{"pattern", "x"}}, {}},
      {"grep", json{{"path", ""}}, {}},
      {"read_files", json{{"files", json::array({json{{"path", "a"}}, json{{"path", ""}}, json::object()})}}, {"a"}},
      {"write_file", json{{"path", "a"}}, {}},
      {"list_dir", json{{"path", 5}}, {}},
  };
  // Paths count for reading tools alone, so write_file gives none. Empty, missing and non-string
  // paths are skipped without an error: of the three read_files entries "a", "" and {}, just "a"
  // is left.
  for (const auto& c : cases) EXPECT_EQ(read_tool_paths(c.tool, c.input), c.want) << c.tool << c.input.dump();
}

TEST(Registry, DispatchDescriptionListsAgentsSorted) {
  EXPECT_NE(dispatch_description({}).find("Available agents:\n    (none loaded)"), std::string::npos);
  // zed is passed first to show the sorting, and the text for alpha holds a line break and runs of
  // blanks, which must shrink to single spaces so that an agent takes one line.
  std::string d = dispatch_description({{"zed", "last"}, {"alpha", "multi\n  line   text"}});
  auto a = d.find("\n    - alpha: multi line text");
  auto z = d.find("\n    - zed: last");
  // Both finds are checked before they are compared: npos is the largest value, so a missing zed
  // would otherwise still satisfy a < z.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(a, z);
  EXPECT_NE(d.find("Args: prompt (string), label (short UI label), mode (optional), agent (optional)."),
            std::string::npos);
}

// The traits table names built-in tools, once each, and agrees with each tool's permission class:
// a writer is write-class, a reader of paths or a web tool read-class, a command runner exec-class.
TEST(ToolTraits, RowsNameBuiltinToolsOfTheMatchingClass) {
  std::set<std::string_view> seen;
  for (const ToolTraits& row : all_tool_traits()) {
    // insert reports false in second for a name already present, which is how a repeated row is
    // caught.
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    auto spec = builtin_tool_spec(row.name);
    ASSERT_TRUE(spec) << row.name;
    // Together with the next two checks this rules out mixed rows: one that both writes files and
    // reads paths would need two permission classes at once.
    if (row.writes_files) {
      EXPECT_EQ(spec->permission_class, PermissionClass::kWrite) << row.name;
    }
    if (row.reads_paths || row.web) {
      EXPECT_EQ(spec->permission_class, PermissionClass::kRead) << row.name;
    }
    if (row.runs_command()) {
      EXPECT_EQ(spec->permission_class, PermissionClass::kExec) << row.name;
    }
    // The finer traits imply a broader one: whoever writes a whole file or reads file text must
    // also be marked as writing files or reading paths.
    if (row.writes_whole_file || row.reads_file_text) {
      EXPECT_TRUE(row.writes_files || row.reads_paths) << row.name;
    }
    // Compares addresses: a lookup must return the table's own row, not a copy or another row with
    // equal contents.
    EXPECT_EQ(&tool_traits(row.name), &row) << row.name;
  }
  // A name without a row (an MCP tool, a tool with no trait) gets the defaults.
  for (std::string_view name : {"mcp__srv__write_file", "sleep", "", "WRITE_FILE"}) {
    const ToolTraits& t = tool_traits(name);
    // An empty name marks the default row. WRITE_FILE and mcp__srv__write_file land here too, so
    // the lookup is case-sensitive and does not match on the end of a name.
    EXPECT_TRUE(t.name.empty()) << name;
    EXPECT_FALSE(t.writes_files || t.reads_paths || t.web || t.runs_command() || t.names_what_it_opens()) << name;
    // Not empty like the other defaults: a tool without a row still has "path" as its member name,
    // though names_what_it_opens() is false for it.
    EXPECT_EQ(t.opens_member, "path") << name;
    EXPECT_EQ(t.rule_family, RuleFamily::kNone) << name;
  }
}

}  // namespace
}  // namespace tevra::tools
