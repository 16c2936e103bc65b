/*
 * Builds a throwaway home and workspace, sends tool calls through the dispatcher one at a time,
 * and checks whether each is cleared to run, refused or put to the user. A test adjusts the
 * fixture's configuration, grants, history or hooks, calls the helper that dispatches a single
 * call while a fake front end answers, and then reads four places: the outcome, the questions the
 * front end recorded, the denial log, and the context handed to a cleared call. The denial log
 * belongs to the process and the recorded questions to the fixture, so table tests clear them
 * before each row; otherwise one row's count or reason would leak into the next. Near the end,
 * plain tests without the fixture cover the call runner, the building of a call's context and the
 * argument hash.
 */
#include "core/agent/call_dispatch.h"
#include "core/agent/call_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/agent/test_front_end.h"
#include "core/index/code_index.h"
#include "core/permissions/denial_log.h"
#include "core/skills/registry.h"
#include "core/task_log/context.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeFrontEnd;

// A flat view of an outcome for comparisons. When `run` is true, `text` and `kind` stay empty, so
// a failed expectation on `run` that prints `text` shows something only for a refusal.
struct Verdict {
  bool run = false;
  std::string text;  // the finished text when not run
  std::optional<std::string> kind;
};

// Each alternative other than FinishedOutcome counts as run, so the final-answer and plan-mode
// outcomes also give `run == true`. Tests that must tell those apart, or that need the context of
// a RunOutcome, inspect the variant itself.
Verdict verdict_of(const ToolCallOutcome& o) {
  if (const auto* f = std::get_if<FinishedOutcome>(&o)) return {false, f->text, f->kind};
  return {true, {}, {}};
}

// A tool whose body the test chooses.
class ScriptedTool final : public tools::Tool {
 public:
  ScriptedTool(std::string name, PermissionClass cls, std::function<tools::ToolCallText(const json&)> body)
      : name_(std::move(name)), cls_(cls), body_(std::move(body)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "scripted"; }
  json input_schema() const override { return json::object(); }
  PermissionClass permission_class() const override { return cls_; }
  std::string display_label() const override { return name_; }
  // The context is ignored and whatever the body does passes straight through, exceptions
  // included. The runner test relies on that to see how a throwing tool is reported.
  tools::ToolCallText call(json input, const tools::ToolContext&) const override { return body_(input); }

 private:
  std::string name_;
  PermissionClass cls_;
  std::function<tools::ToolCallText(const json&)> body_;
};

// Hooks that answer from a script, by event name.
class ScriptedHooks final : public ToolHookRunner {
 public:
  // Keyed by the event's name, such as "PreToolUse" or "PermissionRequest". An event with no entry
  // yields an empty result list, which stands for no hook having an opinion, so a test scripts
  // just the events it cares about.
  std::map<std::string, std::vector<hooks::HookRunResult>, std::less<>> script;
  // Records each event before the script is looked up, so unscripted events show up too. The stall
  // test needs this to prove that no hook was started at all.
  std::vector<std::string> seen;
  std::vector<hooks::HookRunResult> run(const hooks::HookEvent& event, const async::CancelToken&) override {
    std::string name(hooks::hook_event_name(event));
    seen.push_back(name);
    auto it = script.find(name);
    return it == script.end() ? std::vector<hooks::HookRunResult>{} : it->second;
  }
};

// Wraps a hook's specific answer in an Allow outcome. Allow here means that the hook did not
// block; the answer inside can still say "ask" or "deny", as the permission tests below do. A hook
// that blocks is written out as outcome::Block instead.
hooks::HookRunResult allow_with(hooks::HookSpecificOutput specific) {
  hooks::HookOutput out;
  out.hook_specific_output = std::move(specific);
  return hooks::HookRunResult{hooks::outcome::Allow{std::move(out)}, "hook.sh", 1};
}

class DispatchTest : public ::testing::Test {
 protected:
  // Members are initialized before the constructor body runs, so the guard is built with these
  // names before the body sets HOME and unsets the others. A test that changes another environment
  // variable should add its name here.
  DispatchTest() : env_({"HOME", "TEVRA_HOME", "PAVIX_HOME", "TEVRA_READONLY_BASH_AUTOALLOW"}) {
    // The temp folder may itself be reached through a symlink. Tests compare resolved paths such
    // as `cwd_ / "src" / "new.rs"` for exact equality, so the root is made canonical once and the
    // other paths are derived from it. fs::canonical needs the folder to exist, and it does by now
    // because tmp_ is built first.
    root_ = fs::canonical(tmp_.path());
    cwd_ = root_ / "work";
    home_ = root_ / "home";
    fs::create_directories(cwd_ / "src");
    testing::write_file(home_ / ".ssh" / "id_rsa", "key");
    testing::write_file(home_ / ".ssh" / "notes.txt", "plain name, sensitive folder");
    testing::write_file(home_ / ".pavix" / "config.toml", "api_key = 'k'");
    testing::write_file(home_ / ".pavix" / "secrets.env", "K=v");
    testing::write_file(home_ / ".pavix" / "sessions" / "s.jsonl", "{}\n");
    testing::write_file(root_ / "outside" / "f.txt", "x");
    // Must exist before any call: the prompt test expects a write to src/a.rs to be previewed as
    // "modified file", which depends on the file being there already.
    testing::write_file(cwd_ / "src" / "a.rs", "fn main() {}");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TEVRA_HOME");
    ::unsetenv("PAVIX_HOME");
    ::unsetenv("TEVRA_READONLY_BASH_AUTOALLOW");
    // The log outlives a fixture because it is reached through free functions. Without this, a
    // refusal from an earlier test could be what last_denial() returns.
    permissions::denial_log_clear();

    config_.working_dir = cwd_;
    config_.sandbox.mode = config::SandboxMode::WorkspaceWrite;
    std::vector<tools::ToolHandle> tools;
    // The second argument selects the tool list: false gives the normal one, while the plan-mode
    // test at the end passes true and gets a list without run_bash and write_file.
    for (auto& t : tools::register_agent_tools(tools::AgentToolsConfig{}, false)) tools.push_back(t.tool);
    // This tool and the next are fetched by name so that a call to either finds a tool in the set
    // and reaches its own outcome, rather than ending as an unknown name.
    tools.push_back(tools::tool_registry_get("final_answer"));
    tools.push_back(tools::tool_registry_get("exit_plan_mode"));
    set_ = tools::make_tool_set(std::move(tools));
    // Runs after set_ is filled, since the candidates are the names in the set plus one more. That
    // extra name is a candidate without being in the set, which is the condition for the
    // deferred-tool hint.
    for (const auto& t : set_.list) candidates_.push_back(t->name());
    candidates_.push_back("describe_image");  // registered but deferred

    // The two ends of one channel are split here: params() hands the sender to the dispatcher, and
    // the front end holds the receiver, from which it takes questions and warnings.
    auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
    events_ = channel.sender;
    front_ = std::make_unique<FakeFrontEnd>(channel.receiver);
  }

  // Builds parameters from the fixture's state at this moment. config_, allow_, history_ and set_
  // go in by pointer, so later changes to them are still seen; `hooks_` and `task_log_` are
  // pointers copied by value, so a test must set them before calling this. Fields not set here
  // keep their defaults, for instance no session writer and no spans.
  DispatchParams params() {
    DispatchParams p;
    p.turn = 1;
    p.tool_set = &set_;
    p.candidate_names = candidates_;
    p.config = &config_;
    p.allow_list = &allow_;
    p.events = events_;
    p.history = &history_;
    p.output_token_limit = 8192;
    p.hooks = hooks_;
    p.task_log = task_log_;
    return p;
  }

  // Decides one call; the front end answers on its own thread.
  ToolCallOutcome decide(std::string name, std::string input, std::optional<DispatchParams> given = std::nullopt) {
    // The front end has to be running before the dispatch, because a call that asks needs its
    // answer while dispatch_tool_calls still occupies this thread. Unless a test sets
    // on_permission, the answer is a denial, which is why the tables expect an asked call not to
    // run.
    front_->start();
    DispatchParams p = given ? std::move(*given) : params();
    auto out = dispatch_tool_calls(p, {CallRecord{"call-1", std::move(name), std::move(input)}});
    front_->stop();
    // One call in means one outcome out. at() throws if the vector were empty, where operator[]
    // would be undefined behaviour.
    return std::move(out.at(0));
  }

  // Reads the front entry of the snapshot, or gives an empty string when nothing was logged. Tests
  // use the empty string to state that a call was allowed without a log entry, which holds only if
  // the log was cleared before the call.
  std::string last_denial() {
    auto log = permissions::denial_log_snapshot();
    return log.empty() ? std::string() : log.front().reason;
  }

  // Members are destroyed in reverse order of declaration, so the front end goes before the
  // sender, the configuration and this folder. Keep the folder first when adding members that hold
  // paths or handles below it.
  testing::TempDir tmp_;
  testing::EnvGuard env_;
  fs::path root_, cwd_, home_;
  AgentConfig config_;
  tools::ToolSet set_;
  std::vector<std::string> candidates_;
  SessionAllowList allow_;
  CallHistory history_;
  EventSender events_;
  std::unique_ptr<FakeFrontEnd> front_;
  // Not owned. Tests point it at a ScriptedHooks on their own stack, which must outlive each
  // decide() call; null means that no hooks are configured.
  ToolHookRunner* hooks_ = nullptr;
  task_log::TaskLogContext* task_log_ = nullptr;
};

// Walks through combinations of sandbox mode, bypass and approval policy. The front end denies by
// default, so the two kinds of refusal differ in `asked`: true means the user said no, false means
// the policy refused without a question. A row that runs expects no question at all.
TEST_F(DispatchTest, DecisionTable) {
  // Both links have harmless names inside the workspace but lead out of it, one to a sensitive
  // folder and one to an ordinary outside file. They show that a path is judged by where it leads,
  // not by how it is spelled.
  fs::create_symlink(home_ / ".ssh", cwd_ / "keys");
  fs::create_symlink(root_ / "outside" / "f.txt", cwd_ / "elsewhere.txt");
  struct Case {
    std::string what;
    std::string tool;
    json input;
    config::SandboxMode mode = config::SandboxMode::WorkspaceWrite;
    bool bypass = false;
    bool never = false;
    bool run = false;
    bool asked = false;
    // Left empty, the log is not checked for that row. The reason matters because the model may
    // read the same "denied by user" whether the user answered no, the sandbox refused or nobody
    // could be asked; the log is what tells these apart.
    std::string denial = {};              // the denial-log reason of a refusal
    std::string text = "denied by user";  // what the model reads of a refusal
  };
  using M = config::SandboxMode;
  const std::string ssh_key = (home_ / ".ssh" / "id_rsa").string();
  // Absolute spelling, used both as input and inside the expected message. The refusal quotes the
  // path as the call wrote it, so the row that passes "~/.pavix/config.toml" expects the tilde
  // form back.
  const std::string home_config = (home_ / ".pavix" / "config.toml").string();
  // After the input a row gives mode, bypass, never, run, asked, denial and text; trailing members
  // left out take their defaults. For example, `WorkspaceWrite, false, true, false, false` for
  // `ls` means no bypass, approval never, not run, not asked. The same `ls` with approval possible
  // runs because it is read-only, and `make` runs under approval never once the sandbox is full
  // access.
  const std::vector<Case> cases = {
      {"read-only sandbox refuses a write even in bypass", "write_file", json{{"path", "src/a.rs"}, {"content", "x"}},
       M::ReadOnly, true, false, false, false, "sandbox=read-only"},
      {"read-only sandbox lets grep run", "grep", json{{"pattern", "x"}, {"path", "src"}}, M::ReadOnly, false, false,
       true},
      {"grep inside runs", "grep", json{{"pattern", "x"}}, M::WorkspaceWrite, false, false, true},
      {"ls under approval never is refused", "run_bash", json{{"command", "ls"}}, M::WorkspaceWrite, false, true, false,
       false, "ApprovalPolicy=Never (no interactive prompt available)"},
      {"ls with approval runs as read-only", "run_bash", json{{"command", "ls"}}, M::WorkspaceWrite, false, false,
       true},
      {"a destructive command asks", "run_bash", json{{"command", "rm -rf build"}}, M::WorkspaceWrite, false, false,
       false, true, "user denied at prompt"},
      {"approval never runs anything in full access", "run_bash", json{{"command", "make"}}, M::DangerFullAccess, false,
       true, true},
      {"an ssh key asks", "read_file", json{{"path", ssh_key}}, M::WorkspaceWrite, false, false, false, true,
       "user denied at prompt"},
      {"an ssh key runs in bypass", "read_file", json{{"path", ssh_key}}, M::WorkspaceWrite, true, false, true},
      {"~ is the home folder", "read_file", json{{"path", "~/.ssh/id_rsa"}}, M::WorkspaceWrite, false, false, false,
       true},
      {"another session's log in ~/.pavix asks", "read_file",
       json{{"path", (home_ / ".pavix" / "sessions" / "s.jsonl").string()}}, M::WorkspaceWrite, false, false, false,
       true},
      {"a session log under approval never is refused", "read_file",
       json{{"path", (home_ / ".pavix" / "sessions" / "s.jsonl").string()}}, M::WorkspaceWrite, false, true, false,
       false, "ApprovalPolicy=Never (sensitive edit / ask-rule)"},
      {"config.toml in ~/.pavix is refused without a question", "read_file", json{{"path", home_config}},
       M::WorkspaceWrite, false, false, false, false,
       "`" + home_config + "` holds the user's keys; no tool reads or writes it",
       "permission denied: `" + home_config + "` holds the user's keys; no tool reads or writes it"},
      {"config.toml is refused even in bypass", "read_file", json{{"path", "~/.pavix/config.toml"}}, M::WorkspaceWrite,
       true, false, false, false, "",
       "permission denied: `~/.pavix/config.toml` holds the user's keys; no tool reads or writes it"},
      {"secrets.env under approval never is refused", "read_file",
       json{{"path", (home_ / ".pavix" / "secrets.env").string()}}, M::WorkspaceWrite, false, true, false, false,
       "`" + (home_ / ".pavix" / "secrets.env").string() + "` holds the user's keys; no tool reads or writes it",
       "permission denied: `" + (home_ / ".pavix" / "secrets.env").string() +
           "` holds the user's keys; no tool reads or writes it"},
      {"a write to a key file is refused too", "write_file",
       json{{"path", (home_ / ".pavix" / "secrets.env").string()}, {"content", "X=1"}}, M::DangerFullAccess, true,
       false, false, false, "",
       "permission denied: `" + (home_ / ".pavix" / "secrets.env").string() +
           "` holds the user's keys; no tool reads or writes it"},
      {"a link in the workspace to ~/.ssh asks", "read_file", json{{"path", "keys/notes.txt"}}, M::WorkspaceWrite,
       false, false, false, true},
      {"a link to ~/.ssh under approval never is refused", "list_dir", json{{"path", "keys"}}, M::WorkspaceWrite, false,
       true, false, false, "ApprovalPolicy=Never (sensitive edit / ask-rule)"},
      {"a link to a file outside asks", "read_file", json{{"path", "elsewhere.txt"}}, M::WorkspaceWrite, false, false,
       false, true},
      {"a file outside asks", "read_file", json{{"path", (root_ / "outside" / "f.txt").string()}}, M::WorkspaceWrite,
       false, false, false, true},
      {"an outside read under approval never is refused", "read_file",
       json{{"path", (root_ / "outside" / "f.txt").string()}}, M::WorkspaceWrite, false, true, false, false,
       "ApprovalPolicy=Never (no interactive prompt available)"},
      {"web_fetch without an ask rule runs", "web_fetch", json{{"url", "https://example.com"}}, M::WorkspaceWrite,
       false, false, true},
      {"write_file asks by default", "write_file", json{{"path", "src/a.rs"}, {"content", "x"}}, M::WorkspaceWrite,
       false, false, false, true},
      {"write_file runs under approval never (any sandbox)", "write_file", json{{"path", "src/a.rs"}, {"content", "x"}},
       M::WorkspaceWrite, false, true, true},
      {"multi_edit under approval never is refused", "multi_edit", json{{"path", "src/a.rs"}, {"edits", json::array()}},
       M::WorkspaceWrite, false, true, false, false, "ApprovalPolicy=Never (no interactive prompt available)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // decide() passes config_ by pointer, so these assignments reach the dispatcher. All three are
    // written for each row because they would otherwise keep the values of the row before.
    config_.sandbox.mode = c.mode;
    config_.bypass_permissions = c.bypass;
    config_.approval_never = c.never;
    permissions::denial_log_clear();
    front_->clear();
    Verdict v = verdict_of(decide(c.tool, c.input.dump()));
    EXPECT_EQ(v.run, c.run) << v.text;
    if (!c.run) {
      EXPECT_EQ(v.text, c.text);
    }
    // The exact count matters: an asked call must raise one question, not one per check that
    // objects to it.
    EXPECT_EQ(front_->asked().size(), c.asked ? 1u : 0u);
    if (!c.denial.empty()) {
      EXPECT_EQ(last_denial(), c.denial);
    }
  }
}

TEST_F(DispatchTest, CredentialsWherePavixHomePutsThemAreNeverRead) {
  // Puts a settings folder inside the workspace, where reads normally run without a question. The
  // variable is set after the fixture was built, so the folder has to be looked up when the call
  // is judged, not remembered from construction.
  testing::write_file(cwd_ / "ph" / ".credentials.json", "{}");
  testing::write_file(cwd_ / "ph" / "config.json", "{}");
  ::setenv("PAVIX_HOME", (cwd_ / "ph").c_str(), 1);
  Verdict v = verdict_of(decide("read_file", json{{"path", "ph/.credentials.json"}}.dump()));
  EXPECT_FALSE(v.run);
  EXPECT_EQ(v.text, "permission denied: `ph/.credentials.json` holds the user's keys; no tool reads or writes it");
  EXPECT_TRUE(front_->asked().empty());
  // Anything else there asks: the folder is a settings folder, though it lies in the workspace.
  v = verdict_of(decide("read_file", json{{"path", "ph/config.json"}}.dump()));
  EXPECT_FALSE(v.run);
  const auto asked = front_->asked();
  ASSERT_EQ(asked.size(), 1u);
  // `asked` is a named copy, so this pointer into its first preview stays valid for the checks
  // below.
  const auto* p = std::get_if<preview::FileRead>(&asked[0].preview);
  ASSERT_TRUE(p);
  // The preview itself tells the user that the read is sensitive, so the question is not shown as
  // an ordinary outside read.
  EXPECT_EQ(p->access, preview::ReadAccess::kSensitive);
}

// Every read-class tool asks before it reads in a settings folder, in any spelling, whatever an
// allow rule says; a call the user allowed is cleared for exactly the paths it named.
TEST_F(DispatchTest, SettingsFolderReadsAskAndClearOnlyWhatWasAsked) {
  ::setenv("TEVRA_HOME", (root_ / "th").c_str(), 1);
  // The folder named by TEVRA_HOME lies beside the home folder and counts as a settings folder as
  // well, next to ~/.pavix.
  testing::write_file(root_ / "th" / "history.jsonl", "{}\n");
  testing::write_file(home_ / ".pavix" / "mcp.json", "{}");
  fs::create_symlink(home_ / ".pavix", cwd_ / "cfg");
  // In these initializers the first list holds allow rules and the third deny rules.
  // build_permission_rule_set returns a wrapper that is dereferenced unchecked, so the rules
  // written here must parse. replace() swaps the set inside the shared object, so config_ keeps
  // the same pointer.
  permissions::PermissionsConfig rules{{"Read", "search_and_read"}, {}, {}, {}};
  config_.rules->replace(*permissions::build_permission_rule_set(rules));
  struct Case {
    std::string tool;
    json input;
  };
  // The spellings cover a tilde, a link, dot segments, another letter case and a trailing slash.
  // Some of the paths, such as `cfg/../cfg/./projects/x/mcp.json`, do not exist, so judging must
  // not depend on the file being there. The read_files row mixes a workspace file with a settings
  // file and still raises one question for the whole call.
  const std::vector<Case> cases = {
      {"read_file", {{"path", "~/.pavix/mcp.json"}}},
      {"read_file", {{"path", "cfg/mcp.json"}}},
      {"read_file", {{"path", "cfg/../cfg/./projects/x/mcp.json"}}},
      {"read_file", {{"path", (home_ / ".PAVIX" / "mcp.json").string()}}},
      {"read_files",
       {{"files", json::array({{{"path", "src/a.rs"}}, {{"path", (root_ / "th" / "history.jsonl").string()}}})}}},
      {"grep", {{"pattern", "x"}, {"path", "cfg/"}}},
      {"glob", {{"pattern", "*"}, {"path", (root_ / "th").string()}}},
      {"list_dir", {{"path", "~/.pavix/"}}},
      {"search_and_read", {{"pattern", "x"}, {"path", (home_ / ".pavix" / "sessions").string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    front_->clear();
    Verdict v = verdict_of(decide(c.tool, c.input.dump()));
    EXPECT_FALSE(v.run);
    ASSERT_EQ(front_->asked().size(), 1u);
  }
  // The workspace itself still reads under the rule without a question.
  front_->clear();
  EXPECT_TRUE(verdict_of(decide("read_file", json{{"path", "src/a.rs"}}.dump())).run);
  EXPECT_TRUE(front_->asked().empty());

  // Allowed once, the call is cleared for the paths it named in the folder, as the tool resolves
  // them, and for nothing else.
  front_->on_permission = [](const PermissionRequest&) { return std::optional<Decision>(Decision::allow()); };
  ToolCallOutcome out = decide(
      "read_files", json{{"files", json::array({{{"path", "src/a.rs"}}, {{"path", "cfg/mcp.json"}}})}}.dump());
  auto* run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  // src/a.rs is left out because it needed no clearance. The remaining path is absolute but still
  // goes through the link `cfg`; it is not replaced by the link's target, because it has to match
  // what the tool will compute from the same input.
  EXPECT_EQ(run->context->settings_paths, (std::vector<fs::path>{cwd_ / "cfg" / "mcp.json"}));
  // Under bypass nobody is asked, yet the context must still list the settings paths, with the
  // tilde expanded.
  config_.bypass_permissions = true;
  out = decide("list_dir", json{{"path", "~/.pavix"}}.dump());
  // Fetched again because assigning to `out` replaced the outcome the old pointer referred to.
  run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->context->settings_paths, (std::vector<fs::path>{home_ / ".pavix"}));
}

// The loaded skills' own folders are read like the workspace, though they lie in the settings
// folder; what a link there leads to is judged where it leads.
TEST_F(DispatchTest, LoadedSkillFoldersAreOpen) {
  // This folder sits below ~/.pavix, so without the registry entry made below a read here would
  // ask.
  const fs::path skill = home_ / ".pavix" / "skills" / "review";
  testing::write_file(skill / "SKILL.md", "---\nname: review\n---\nbody");
  testing::write_file(skill / "references" / "guide.md", "guide");
  testing::write_file(skill / ".git" / "config", "[core]");
  // A link inside the open folder that leads back to the session logs; reading through it must ask
  // just as a direct read of the logs does.
  fs::create_symlink(home_ / ".pavix" / "sessions", skill / "references" / "out");
  auto registry = std::make_shared<skills::SkillRegistry>();
  // The entry names the SKILL.md file, and the folder holding that file is what becomes open,
  // including subfolders such as references.
  registry->skills["review"] = skills::Skill{"review", "d", "body", skill / "SKILL.md"};
  config_.shared.skill_registry = registry;
  front_->clear();
  EXPECT_TRUE(
      verdict_of(
          decide("read_files",
                 json{{"files", json::array({{{"path", (skill / "references" / "guide.md").string()}}})}}.dump()))
          .run);
  EXPECT_TRUE(front_->asked().empty());
  // Three limits of the opening: a .git folder inside the skill stays sensitive, a link is judged
  // by its target, and the parent `skills` folder is not opened by one skill loaded from it.
  for (const fs::path& p :
       {skill / ".git" / "config", skill / "references" / "out" / "s.jsonl", home_ / ".pavix" / "skills"}) {
    front_->clear();
    EXPECT_FALSE(verdict_of(decide("read_file", json{{"path", p.string()}}.dump())).run) << p;
    EXPECT_EQ(front_->asked().size(), 1u) << p;
  }
}

// A fetch of a host that stands for an address on this machine or its network asks, in every
// spelling; a session grant for the host, or bypass, lets it run; the tool learns which hosts
// it may reach there. A public address runs as before, and the tool may not reach private ones.
TEST_F(DispatchTest, WebFetchToPrivateAddressesAsks) {
  // Several entries are the same loopback address written differently: 127 * 2^24 + 1 =
  // 2130706433, the same value in hex is 0x7f000001, and 127.1 is the short form of 127.0.0.1.
  // Others hide the host behind a trailing dot, capitals, an IPv4-mapped IPv6 form, backslashes or
  // a user part, so the host must be normalized before it is compared.
  for (const char* url : {"http://127.0.0.1:8080/x", "http://2130706433/", "http://0x7f000001/", "http://127.1/",
                          "http://[::1]:9/", "http://[::ffff:127.0.0.1]/", "http://localhost./", "http://LOCALHOST/",
                          "http://10.0.0.8/", "http://169.254.169.254/latest/meta-data", "http://[fd00::1]/",
                          "http:\\\\127.0.0.1/", "http://user@192.168.1.1:80/"}) {
    SCOPED_TRACE(url);
    front_->clear();
    Verdict v = verdict_of(decide("web_fetch", json{{"url", url}}.dump()));
    EXPECT_FALSE(v.run);
    ASSERT_EQ(front_->asked().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<preview::WebFetch>(front_->asked()[0].preview));
  }
  front_->clear();
  ToolCallOutcome out = decide("web_fetch", json{{"url", "http://8.8.8.8/"}}.dump());
  auto* run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  EXPECT_TRUE(front_->asked().empty());
  // A public fetch gets neither the blanket permission nor a host list, so the tool has no
  // clearance for a private address if it meets one later.
  EXPECT_FALSE(run->context->private_network_any);
  EXPECT_TRUE(run->context->private_network_hosts.empty());

  config_.approval_never = true;
  permissions::denial_log_clear();
  EXPECT_FALSE(verdict_of(decide("web_fetch", json{{"url", "http://127.0.0.1/"}}.dump())).run);
  // This reason differs from the general approval-never reason in that it names the private
  // address as the cause.
  EXPECT_EQ(last_denial(), "ApprovalPolicy=Never (private network address, no interactive prompt available)");
  config_.approval_never = false;

  // Allowed once: this host only.
  front_->on_permission = [](const PermissionRequest&) { return std::optional<Decision>(Decision::allow()); };
  out = decide("web_fetch", json{{"url", "http://2130706433:8080/"}}.dump());
  run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  // The input was 2130706433:8080, and the context holds the dotted form without the port. Keeping
  // one normalized form lets a later comparison match whichever spelling is used.
  EXPECT_EQ(run->context->private_network_hosts, std::vector<std::string>{"127.0.0.1"});
  // Granted for the session: later fetches of the host, however spelled, run without a question.
  front_->on_permission = [](const PermissionRequest&) { return std::optional<Decision>(Decision::deny()); };
  // The front end now denies, so if this grant were not matched the next fetch would be refused
  // instead of slipping through on an allowing answer.
  allow_.add(scope::WebFetchHost{"127.0.0.1"});
  front_->clear();
  out = decide("web_fetch", json{{"url", "http://127.1:9/x"}}.dump());
  run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  EXPECT_TRUE(front_->asked().empty());
  // A search rather than an equality check: what matters is that the granted host is in the list,
  // not that it is the sole entry.
  EXPECT_NE(
      std::find(run->context->private_network_hosts.begin(), run->context->private_network_hosts.end(), "127.0.0.1"),
      run->context->private_network_hosts.end());
  EXPECT_FALSE(verdict_of(decide("web_fetch", json{{"url", "http://10.0.0.1/"}}.dump())).run);
  EXPECT_EQ(front_->asked().size(), 1u);
  config_.bypass_permissions = true;
  out = decide("web_fetch", json{{"url", "http://10.0.0.1/"}}.dump());
  run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  // Bypass sets the blanket flag instead of listing the host.
  EXPECT_TRUE(run->context->private_network_any);
}

// Class-wide grants for reading and running are in place from the start. They replace the question
// for a plain outside file and for `make`, but not for the key file, whether read by read_file or
// through `cat`.
TEST_F(DispatchTest, SessionGrantsAndTheirLimits) {
  allow_.add(scope::Class{PermissionClass::kRead});
  allow_.add(scope::Class{PermissionClass::kExec});
  allow_.add(scope::BashCommandPrefix{"git"});
  struct Case {
    std::string tool;
    json input;
    bool run;
  };
  const std::vector<Case> cases = {
      // A grant never covers a sensitive read.
      {"read_file", json{{"path", (home_ / ".ssh" / "id_rsa").string()}}, false},
      {"read_file", json{{"path", (root_ / "outside" / "f.txt").string()}}, true},
      {"run_bash", json{{"command", "make"}}, true},
      // Risky shell commands are always asked.
      {"run_bash", json{{"command", "cat ~/.ssh/id_rsa"}}, false},
  };
  for (const auto& c : cases) {
    front_->clear();
    Verdict v = verdict_of(decide(c.tool, c.input.dump()));
    EXPECT_EQ(v.run, c.run) << c.input.dump();
    EXPECT_EQ(front_->asked().size(), c.run ? 0u : 1u) << c.input.dump();
  }
}

// A session grant or an allow rule never covers a sensitive place, in any spelling: those calls
// ask. Everything else they cover still runs.
TEST_F(DispatchTest, GrantsAndAllowRulesNeverCoverSensitivePlaces) {
  testing::write_file(cwd_ / ".git" / "config", "[core]\n");
  // The shell rows are covered twice, by a matching allow pattern or by the class grant below, so
  // a row that still asks shows that the target outweighs both.
  permissions::PermissionsConfig rules{{"Bash(echo*)", "Bash(git diff*)", "Bash(command*)", "Write(**)"}, {}, {}, {}};
  config_.rules->replace(*permissions::build_permission_rule_set(rules));
  allow_.add(scope::Class{PermissionClass::kExec});
  struct Case {
    std::string tool;
    json input;
    bool run;
  };
  // Each sensitive target is reached another way: a redirect, a pipe into tee, the `command`
  // builtin, empty quotes that bash drops (`''.git/config` is `.git/config`), or an option that
  // makes git write a file. The last three rows use similar commands on ordinary targets, so a
  // check that simply refused redirects or make would fail them.
  const std::vector<Case> cases = {
      {"run_bash", json{{"command", "echo x >> ~/.bashrc"}}, false},
      {"run_bash", json{{"command", "echo x | tee -a ~/.bashrc"}}, false},
      {"run_bash", json{{"command", "command cp src/a.rs ~/.bashrc"}}, false},
      {"run_bash", json{{"command", "echo x >> ''.git/config"}}, false},
      {"run_bash", json{{"command", "git diff --output=.git/hooks/pre-commit"}}, false},
      {"run_bash", json{{"command", "make >> ~/.profile"}}, false},
      {"write_file", json{{"path", ".git/config"}, {"content", "x"}}, false},
      {"run_bash", json{{"command", "echo x >> notes.txt"}}, true},
      {"run_bash", json{{"command", "make"}}, true},
      {"write_file", json{{"path", "src/b.rs"}, {"content", "x"}}, true},
  };
  for (const auto& c : cases) {
    front_->clear();
    Verdict v = verdict_of(decide(c.tool, c.input.dump()));
    EXPECT_EQ(v.run, c.run) << c.input.dump();
    EXPECT_EQ(front_->asked().size(), c.run ? 0u : 1u) << c.input.dump();
  }
}

// The read-only shortcut judges operands as bash passes them, and does not carry a line that
// reads what a Read(...) rule holds back.
TEST_F(DispatchTest, ReadOnlyShortcutJudgesWhatBashReads) {
  testing::write_file(cwd_ / "secrets" / "key", "k");
  testing::write_file(cwd_ / "notes.txt", "n");
  // The rule sits in the third list, the deny list, and covers a folder inside the workspace that
  // would otherwise be readable without a question.
  permissions::PermissionsConfig rules{{}, {}, {"Read(secrets/**)"}, {}};
  config_.rules->replace(*permissions::build_permission_rule_set(rules));
  const std::string key = (home_ / ".ssh" / "id_rsa").string();
  struct Case {
    std::string command;
    bool run;
  };
  // Quotes, backslashes and globs must be undone before a path is judged. The third row cuts the
  // last 6 characters, `id_rsa`, from the key's path and puts empty quotes before them, which bash
  // reads as the same file. `grep -r k .` asks because the tree contains secrets/, while the same
  // search limited to src runs.
  const std::vector<Case> cases = {
      {"cat ''" + key, false},
      {"cat \\" + key, false},
      {"cat " + key.substr(0, key.size() - 6) + "''id_rsa", false},
      {"cat ''/proc/self/environ", false},
      {"cat secrets/key", false},
      {"cat se''crets/key", false},
      {"cat secr*/key", false},
      {"grep -r k .", false},
      {"cat notes.txt", true},
      {"cat n''otes.txt", true},
      {"grep -r k src", true},
  };
  for (const auto& c : cases) {
    front_->clear();
    Verdict v = verdict_of(decide("run_bash", json{{"command", c.command}}.dump()));
    EXPECT_EQ(v.run, c.run) << c.command;
    EXPECT_EQ(front_->asked().size(), c.run ? 0u : 1u) << c.command;
  }
}

// A tool reads its input by key or by position; the checks read the named members. An input whose
// paths they cannot read so (a positional array, a path that is not a text, a read_files entry
// that is not an object) could name any place: it asks, and no allow rule, session grant or
// accept-edits carries it; where nobody can be asked it is refused, saying it could not be
// checked. The question shows the input as given.
TEST_F(DispatchTest, InputsTheChecksCannotReadAreTakenAtTheirWorst) {
  // The deny rules below aim at these two files. Each unreadable input could mean one of them or
  // something just as sensitive, so the broad allow rules, the class grants and accept-edits set
  // up next must all fail to carry it.
  testing::write_file(cwd_ / ".env", "TOKEN=1");
  testing::write_file(cwd_ / ".git" / "hooks" / "pre-commit", "old\n");
  permissions::PermissionsConfig rules{
      {"Write(**)", "Read(**)", "search_and_read", "web_fetch"}, {}, {"Read(.env)", "Write(.git/**)"}, {}};
  config_.rules->replace(*permissions::build_permission_rule_set(rules));
  allow_.add(scope::Class{PermissionClass::kWrite});
  allow_.add(scope::Class{PermissionClass::kRead});
  allow_.add(scope::WritePathPrefix{"."});
  config_.accept_edits->store(true);
  const std::string hook = ".git/hooks/pre-commit";
  struct Case {
    std::string tool;
    json input;
  };
  // The shapes are a positional array, a nested array, a bare text, a path of the wrong type, and
  // a member under another name such as `file` or `cmd`. One unreadable entry in a read_files list
  // taints the whole call. json::array is spelled out because nlohmann turns a brace list of pairs
  // that begin with a text into an object.
  const std::vector<Case> cases = {
      {"write_file", json::array({hook, "#!/bin/sh\n"})},
      {"write_file", json::array({json::array({hook, "#!/bin/sh\n"})})},
      {"write_file", {{"path", json::array({hook})}, {"content", "x"}}},
      {"write_file", {{"path", {{"path", hook}}}, {"content", "x"}}},
      {"write_file", {{"file", hook}, {"content", "x"}}},
      {"write_file", json(hook)},
      {"edit_file", json::array({hook, "old", "new"})},
      {"edit_file", {{"file_path", 7}, {"old_string", "old"}, {"new_string", "new"}}},
      {"multi_edit", json::array({hook, json::array({json::array({"old", "new"})})})},
      {"patch_file", json::array({hook, 1, 1, "new\n", "old\n"})},
      {"read_file", json::array({".env"})},
      {"read_files", {{"files", json::array({json::array({".env"})})}}},
      {"read_files", {{"files", json::array({{{"path", "src/a.rs"}}, json::array({".env"})})}}},
      {"read_files", {{"files", json::array({{{"path", json::array({".env"})}}})}}},
      {"read_files", {{"files", ".env"}}},
      {"grep", json::array({"TOKEN", ".env"})},
      {"grep", {{"pattern", "TOKEN"}, {"path", json::array({".env"})}}},
      {"list_dir", json::array({(home_ / ".ssh").string()})},
      {"glob", {{"pattern", json::array({"*"})}}},
      {"search_and_read", json::array({"TOKEN", ".env"})},
      {"web_fetch", json::array({"http://127.0.0.1:9/"})},
      {"run_bash", json::array({"rm -rf src"})},
      {"run_bash", json::array({"rm -rf src", 10})},
      {"run_bash", {{"cmd", "rm -rf src"}}},
      {"run_bash", {{"command", json::array({"rm", "-rf", "src"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    // Someone can be asked: a question showing the input, whatever rules and grants allow.
    config_.bypass_permissions = false;
    config_.approval_never = false;
    front_->clear();
    Verdict asked = verdict_of(decide(c.tool, c.input.dump()));
    EXPECT_FALSE(asked.run);
    // Kept as a named vector because `shown` below points into its first element.
    const std::vector<PermissionRequest> questions = front_->asked();
    ASSERT_EQ(questions.size(), 1u);
    const auto* shown = std::get_if<preview::Generic>(&questions[0].preview);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->summary.starts_with("input not in the named form (")) << shown->summary;
    // Nobody can be asked: refused, saying why.
    for (const bool bypass : {false, true}) {
      // Two different ways of having nobody to ask: with bypass off, approval is set to never;
      // with bypass on, approval stays possible but is not used. Both must refuse, so bypass does
      // not carry an input that could not be checked.
      config_.bypass_permissions = bypass;
      config_.approval_never = !bypass;
      front_->clear();
      permissions::denial_log_clear();
      Verdict refused = verdict_of(decide(c.tool, c.input.dump()));
      EXPECT_FALSE(refused.run);
      EXPECT_TRUE(refused.text.starts_with("permission denied: the call could not be checked against "))
          << refused.text;
      // The refusal tells the model which member to use: `command` for run_bash, `url` for
      // web_fetch, and `path` for the other tools in this table, including glob and read_files.
      const std::string member = c.tool == "run_bash" ? "command" : c.tool == "web_fetch" ? "url" : "path";
      EXPECT_NE(refused.text.find("name what it opens as a text member (`" + member + "`)"), std::string::npos)
          << refused.text;
      EXPECT_TRUE(front_->asked().empty());
      // The log holds the bare reason, without the "permission denied: " prefix the model sees.
      EXPECT_TRUE(last_denial().starts_with("the call could not be checked")) << last_denial();
    }
  }
  // The reason names the deny rule the input could meet.
  config_.bypass_permissions = true;
  config_.approval_never = false;
  EXPECT_EQ(
      verdict_of(decide("read_file", json::array({".env"}).dump())).text,
      "permission denied: the call could not be checked against the deny rule Read(.env): its input is array, "
      "not an object whose members name what it opens; name what it opens as a text member (`path`) of an object");
  // The named forms run as before under the same rules and grants.
  for (const Case& c : std::vector<Case>{{"write_file", {{"path", "src/new.rs"}, {"content", "x"}}},
                                         {"read_files", {{"files", json::array({{{"path", "src/a.rs"}}})}}},
                                         {"grep", {{"pattern", "x"}, {"path", nullptr}}}}) {
    SCOPED_TRACE(c.input.dump());
    // The grep row passes a null path, which counts as leaving the member out, not as an
    // unreadable path. The rows must run with approval never as well, since the rules and grants
    // already cover them.
    for (const bool never : {false, true}) {
      config_.bypass_permissions = false;
      config_.approval_never = never;
      front_->clear();
      EXPECT_TRUE(verdict_of(decide(c.tool, c.input.dump())).run);
      EXPECT_TRUE(front_->asked().empty());
    }
  }
  config_.accept_edits->store(false);
}

// A write tool is handed the targets its call was judged for, as the tools resolve them.
TEST_F(DispatchTest, AWriteIsClearedForTheTargetsItWasJudgedFor) {
  // With approval never a write runs without a question, so the context can be examined without an
  // allowing answer.
  config_.approval_never = true;
  ToolCallOutcome out = decide("write_file", json{{"path", "src/../src/new.rs"}, {"content", "x"}}.dump());
  auto* run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->context->write_paths.has_value());
  // The target is absolute with the dot segments removed, although new.rs does not exist yet.
  // Resolving must therefore work for files about to be created.
  EXPECT_EQ(*run->context->write_paths, std::vector<fs::path>{cwd_ / "src" / "new.rs"});
  // edit_file names its target `file_path`, not `path`, and the judged target has to be taken from
  // that member, with the tilde expanded.
  out = decide("edit_file", json{{"file_path", "~/notes.txt"}, {"old_string", "a"}, {"new_string", "b"}}.dump());
  run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->context->write_paths.has_value());
  EXPECT_EQ(*run->context->write_paths, std::vector<fs::path>{home_ / "notes.txt"});
  // The read tools get no write targets.
  out = decide("grep", json{{"pattern", "x"}}.dump());
  run = std::get_if<RunOutcome>(&out);
  ASSERT_TRUE(run);
  // An optional without a value, not an empty list, marks a call that was not judged as a write.
  EXPECT_FALSE(run->context->write_paths.has_value());
}

// The prefix matches the first command of both lines. In the second, `rm -rf src` after `&&` is a
// command of its own that the grant does not cover, so the whole line asks.
TEST_F(DispatchTest, ShellPrefixGrantMustCoverEveryCommandOfTheLine) {
  allow_.add(scope::BashCommandPrefix{"git"});
  EXPECT_TRUE(verdict_of(decide("run_bash", json{{"command", "git commit -m x"}}.dump())).run);
  EXPECT_TRUE(front_->asked().empty());
  front_->clear();
  EXPECT_FALSE(verdict_of(decide("run_bash", json{{"command", "git commit -m x && rm -rf src"}}.dump())).run);
  EXPECT_EQ(front_->asked().size(), 1u);
}

TEST_F(DispatchTest, AnswersAtThePrompt) {
  struct Case {
    // No value stands for a front end that took the question but let go of it without answering.
    // It counts as a refusal, with its own reason in the log.
    std::optional<Decision> answer;
    bool run;
    std::string denial;
    std::size_t grants;
  };
  const std::vector<Case> cases = {
      {Decision::allow(), true, "", 0},
      {Decision::allow_session(), true, "", 1},  // the write's folder, as "src" below
      {Decision::allow_session_scoped(scope::WritePathPrefix{"src"}), true, "", 1},
      {Decision::deny(), false, "user denied at prompt", 0},
      {std::nullopt, false, "prompt responder dropped", 0},
  };
  for (const auto& c : cases) {
    // A new list for each row, so the count afterwards shows just what this answer added; a plain
    // allow must add nothing.
    SessionAllowList fresh;
    DispatchParams p = params();
    p.allow_list = &fresh;
    permissions::denial_log_clear();
    // Runs on the front end's thread while decide() waits, so the captured row and the
    // expectations are used during the call. The expectations fire only if a question arrives.
    front_->on_permission = [&](const PermissionRequest& r) {
      EXPECT_TRUE(r.request_id.starts_with("perm-"));
      EXPECT_EQ(r.permission_class, PermissionClass::kWrite);
      const auto* fw = std::get_if<preview::FileWrite>(&r.preview);
      // "modified" because the constructor created src/a.rs, and 1 byte because the new content is
      // "x". The path is shown as the call gave it, not as an absolute path.
      EXPECT_TRUE(fw && fw->change_summary == "modified file (1 bytes)" && fw->path == "src/a.rs");
      return c.answer;
    };
    Verdict v = verdict_of(decide("write_file", json{{"path", "src/a.rs"}, {"content", "x"}}.dump(), std::move(p)));
    EXPECT_EQ(v.run, c.run);
    if (!c.run) {
      EXPECT_EQ(v.text, "denied by user");
    }
    EXPECT_EQ(last_denial(), c.denial);
    EXPECT_EQ(fresh.snapshot().size(), c.grants);
    // The unscoped session answer and the explicit scope must store the same grant: the folder of
    // the written file, here `src`, and not the whole write class.
    for (const AllowScope& s : fresh.snapshot()) EXPECT_EQ(s, AllowScope(scope::WritePathPrefix{"src"}));
  }
}

// Uses its own channel whose receiver is dropped, so the question cannot be delivered. The model
// reads the ordinary refusal, while the log separates this from a responder that was dropped after
// receiving the question.
TEST_F(DispatchTest, ClosedFrontEndCountsAsDenial) {
  DispatchParams p = params();
  auto channel = async::Channel<AgentEvent>(4);
  p.events = channel.sender;
  channel.receiver = {};  // the front end is gone
  auto out = dispatch_tool_calls(p, {CallRecord{"c", "write_file", R"({"path":"src/a.rs","content":"x"})"}});
  EXPECT_EQ(verdict_of(out[0]).text, "denied by user");
  EXPECT_EQ(last_denial(), "prompt channel closed");
}

TEST_F(DispatchTest, UnknownToolSuggestions) {
  struct Case {
    std::string name;
    std::string want;
  };
  // `read_fiel` and `rread_fil` are each within 2 edits of `read_file`, and 9 / 4 gives 2, so both
  // are suggested. `describe_image` matches a candidate exactly but is not in the tool set, which
  // turns the suggestion into the instruction to load it first.
  const std::vector<Case> cases = {
      {"read_fiel", "unknown tool `read_fiel`. did you mean `read_file`?"},
      {"rread_fil", "unknown tool `rread_fil`. did you mean `read_file`?"},
      {"xyz", "unknown tool `xyz`"},
      {"gre", "unknown tool `gre`. did you mean `grep`?"},
      {"describe_image",
       "unknown tool `describe_image`. `describe_image` is a deferred tool — load it first with "
       "`tool_search(query=\"select:describe_image\")`, then call it."},
  };
  for (const auto& c : cases) {
    Verdict v = verdict_of(decide(c.name, "{}"));
    EXPECT_EQ(v.text, c.want);
    EXPECT_EQ(v.kind, "unknown_tool");
  }
  // The limit grows with the longer name: 40 bytes accept 10 edits, 3 letters only 2.
  const std::string long_name(40, 'a');
  // 40 letters against 30 need 10 edits, and 40 / 4 = 10, so this is just accepted; 29 letters
  // need 11 and are not. The set is empty, so the accepted candidate appears as a deferred tool.
  // For three letters the limit is max(2, 0) = 2: `axx` is 2 edits from `abc`, `xxx` is 3.
  const std::vector<std::string> cands = {std::string(30, 'a')};
  tools::ToolSet empty;
  EXPECT_NE(unknown_tool_text(long_name, cands, empty).find("deferred tool"), std::string::npos);
  const std::vector<std::string> far = {std::string(29, 'a')};
  EXPECT_EQ(unknown_tool_text(long_name, far, empty), "unknown tool `" + long_name + "`");
  const std::vector<std::string> three = {"abc"};
  EXPECT_NE(unknown_tool_text("axx", three, empty).find("`abc`"), std::string::npos);
  EXPECT_EQ(unknown_tool_text("xxx", three, empty), "unknown tool `xxx`");
}

TEST_F(DispatchTest, InvalidArguments) {
  front_->start();
  auto out = dispatch_tool_calls(params(), {CallRecord{"c", "read_file", "[1, 2"}});
  front_->stop();
  Verdict v = verdict_of(out[0]);
  EXPECT_TRUE(v.text.starts_with("invalid tool arguments: EOF while parsing a list")) << v.text;
  EXPECT_EQ(v.kind, "invalid_args");

  DispatchParams p = params();
  // Same kind of broken JSON, but the flag says the answer was cut off, so the text blames the
  // token limit instead of the syntax. The 8192 in the expected text is the output_token_limit set
  // by params().
  p.input_truncated = true;
  Verdict t = verdict_of(decide("write_file", "{\"path\":", std::move(p)));
  EXPECT_TRUE(t.text.starts_with("模型输出 tool_use `write_file` 的参数时被 max_tokens=8192 截断")) << t.text;
}

// No front end runs here: the input fails to parse, so nothing is asked, and the channel has room
// for the events. The first event must be the start of the call, with the unparsable text wrapped
// in an object so that it can still be shown.
TEST_F(DispatchTest, ToolCallStartShowsRawInputWhenNotJson) {
  auto channel = async::Channel<AgentEvent>(8);
  DispatchParams p = params();
  p.events = channel.sender;
  dispatch_tool_calls(p, {CallRecord{"c", "read_file", "{oops"}});
  auto e = channel.receiver.try_recv();
  ASSERT_TRUE(e);
  auto* start = std::get_if<ev::ToolCallStart>(&*e);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->call.input, (json{{"raw_input", "{oops"}}));
}

TEST_F(DispatchTest, StallCheck) {
  const json input{{"pattern", "TODO"}, {"path", "src"}};
  // Hashed from the parsed input, so the hash matches the one the dispatcher makes from the dumped
  // text, whatever the formatting.
  const std::uint64_t h = tool_args_hash(input);
  struct Case {
    std::vector<CallHistoryEntry> history;
    bool stall;
  };
  // An entry is tool name, argument hash, result hash and stall mark. Two matching entries plus
  // the current call make the 3 repeats the message speaks of. Different results (7, then 8) mean
  // that the call makes progress, one entry is too few, and another tool name breaks the run.
  const std::vector<Case> cases = {
      {{{"grep", h, 7, false}, {"grep", h, 7, false}}, true},
      {{{"grep", h, 7, false}, {"grep", h, 8, false}}, false},
      {{{"grep", h, 7, false}, {"grep", h, 8, true}}, true},  // after a stall the mark keeps refusing
      {{{"grep", h, 7, false}}, false},
      {{{"glob", h, 7, false}, {"grep", h, 7, false}}, false},
  };
  for (const auto& c : cases) {
    CallHistory history;
    for (const auto& e : c.history) history.push(e);
    DispatchParams p = params();
    p.history = &history;
    front_->clear();
    auto out = decide("grep", input.dump(), std::move(p));
    Verdict v = verdict_of(out);
    EXPECT_EQ(!v.run, c.stall) << v.text;
    if (c.stall) {
      EXPECT_EQ(v.kind, "tool_stall");
      EXPECT_TRUE(std::get<FinishedOutcome>(out).stalled);
      EXPECT_TRUE(v.text.starts_with("stall: identical tool call repeated 3 times with identical results."));
      auto warnings = front_->warnings();
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].kind, "tool_stall");
      // Both stalled rows expect 7. In the third row the newer entry is the stalled refusal with
      // result 8, so the reported hash comes from the older of the two.
      EXPECT_EQ(warnings[0].message,
                "tool_name=grep args_hash=" + std::to_string(h) + " repeated_count=3 prior_result_hash=7");
    }
  }
  // Five pushes leave three entries, so the history stays bounded however long a session runs.
  CallHistory capped;
  for (int i = 0; i < 5; ++i) capped.push({"x", 0, 0, false});
  EXPECT_EQ(capped.entries().size(), 3u);

  // The same final answer again and again goes to its guard, which bounds it itself.
  const json answer{{"summary", "done"}, {"status", "complete"}};
  const std::uint64_t fh = tool_args_hash(answer);
  // Tried with and without the stall mark, because a marked entry alone keeps refusing other
  // tools. final_answer has to reach its own outcome in both cases.
  for (const bool stalled : {false, true}) {
    CallHistory history;
    history.push({"final_answer", fh, 7, stalled});
    history.push({"final_answer", fh, 7, stalled});
    DispatchParams p = params();
    p.history = &history;
    EXPECT_TRUE(std::holds_alternative<FinalAnswerOutcome>(decide("final_answer", answer.dump(), std::move(p))));
  }
}

// Calls that never ran repeat as much as calls that did: a refused, unknown or unreadable call
// repeated word for word with the same result is refused as a stall before anything decides it
// again, so nobody is asked twice more and no hook runs for it. Each refusal carries the call's
// hash for that check.
TEST_F(DispatchTest, StallCheckCoversCallsThatNeverRan) {
  struct Case {
    std::string what;
    std::string tool;
    std::string input;
    std::string kind;  // of the first refusal
  };
  const std::vector<Case> cases = {
      {"refused at the question", "run_bash", R"({"command":"make deploy"})", "permission_denied"},
      {"an unknown tool", "no_such_tool", R"({"x":1})", "unknown_tool"},
      {"input that is no JSON", "read_file", R"({"path":)", "invalid_args"},
      {"blocked by a hook", "read_file", R"({"path":"src/a.rs"})", "hook_blocked"},
  };
  ScriptedHooks hooks;
  hooks.script["PreToolUse"] = {hooks::HookRunResult{hooks::outcome::Block{"not now"}, "hook.sh", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The blocking hook is attached for its own row only; in the other rows it would block the
    // call before the refusal under test could occur.
    hooks_ = c.kind == "hook_blocked" ? &hooks : nullptr;
    CallHistory history;
    std::vector<std::uint64_t> hashes;
    for (int i = 0; i < 3; ++i) {
      DispatchParams p = params();
      p.history = &history;
      front_->clear();
      hooks.seen.clear();
      auto out = decide(c.tool, c.input, std::move(p));
      ASSERT_TRUE(std::holds_alternative<FinishedOutcome>(out)) << i;
      const auto& f = std::get<FinishedOutcome>(out);
      hashes.push_back(f.args_hash);
      if (i < 2) {
        EXPECT_EQ(f.kind, c.kind) << f.text;
        // Stands in for what the turn would record: the refusal's own hash and a fixed result
        // hash, so the first two rounds count as identical and the third must be a stall.
        history.push({c.tool, f.args_hash, 7, f.stalled});
        continue;
      }
      EXPECT_EQ(f.kind, "tool_stall") << f.text;
      EXPECT_TRUE(f.stalled);
      EXPECT_TRUE(front_->asked().empty()) << "a stalled call asks nobody";
      EXPECT_TRUE(hooks.seen.empty()) << "nor runs a hook";
    }
    // Even input that is not JSON must yield a hash, and a nonzero one, otherwise such calls could
    // not be matched with each other.
    EXPECT_NE(hashes[0], 0u);
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(hashes[1], hashes[2]);
  }
  hooks_ = nullptr;

  // A different input, or a different result before, is decided anew.
  CallHistory history;
  // Same arguments with results 7 and 8, so the call is put to the user again and denied there.
  // The later `make other` call fails to match because its argument hash differs.
  history.push({"run_bash", tool_args_hash(json{{"command", "make deploy"}}), 7, false});
  history.push({"run_bash", tool_args_hash(json{{"command", "make deploy"}}), 8, false});
  DispatchParams p = params();
  p.history = &history;
  EXPECT_EQ(verdict_of(decide("run_bash", R"({"command":"make deploy"})", std::move(p))).kind, "permission_denied");
  p = params();
  p.history = &history;
  EXPECT_EQ(verdict_of(decide("run_bash", R"({"command":"make other"})", std::move(p))).kind, "permission_denied");
}

TEST_F(DispatchTest, HooksDecideRewriteAndBlock) {
  ScriptedHooks hooks;
  hooks_ = &hooks;
  hooks::HookSpecificOutput ask;
  ask.permission_decision = "ask";
  ask.additional_context = "remember this";
  hooks.script["PreToolUse"] = {allow_with(ask)};
  // "ask" from a hook does not reach a read inside the workspace, but makes the shell ask.
  EXPECT_TRUE(verdict_of(decide("read_file", R"({"path":"src/a.rs"})")).run);
  EXPECT_TRUE(front_->asked().empty());
  {
    // The notes from hooks are filed under the call's id, which decide() fixes as "call-1", and
    // read under the lock that guards the map. This is checked before the next call, because that
    // call uses the same id and the same script.
    std::lock_guard lock(config_.hook_context->mu);
    EXPECT_EQ(config_.hook_context->by_call["call-1"], std::vector<std::string>{"remember this"});
  }
  // Without the hook this `ls` would run as a read-only command, as the decision table shows; the
  // hook's "ask" is what brings the question.
  EXPECT_FALSE(verdict_of(decide("run_bash", R"({"command":"ls"})")).run);
  EXPECT_EQ(front_->asked().size(), 1u);

  hooks::HookSpecificOutput rewrite;
  // The rewritten input replaces the call's arguments as a whole, and what the tool later runs
  // with must be this version, not the one the model sent.
  rewrite.updated_input = json{{"path", "src/b.rs"}};
  hooks.script["PreToolUse"] = {allow_with(rewrite)};
  auto out = decide("read_file", R"({"path":"src/a.rs"})");
  ASSERT_TRUE(std::holds_alternative<RunOutcome>(out));
  EXPECT_EQ(std::get<RunOutcome>(out).input, (json{{"path", "src/b.rs"}}));
  EXPECT_EQ(std::get<RunOutcome>(out).context->tool_call_id, "call-1");

  hooks.script["PreToolUse"] = {hooks::HookRunResult{hooks::outcome::Block{"nope"}, "hook.sh", 1}};
  Verdict blocked = verdict_of(decide("read_file", R"({"path":"src/a.rs"})"));
  EXPECT_EQ(blocked.text, "blocked by hook: nope");
  EXPECT_EQ(blocked.kind, "hook_blocked");
}

TEST_F(DispatchTest, PermissionRequestHookDeniesWithRetryHint) {
  ScriptedHooks hooks;
  hooks_ = &hooks;
  hooks::HookSpecificOutput deny;
  // The fourth member is the hook's message, here only blanks. A blank message must not reach the
  // model as the reason, so the built-in text is expected instead.
  deny.decision = hooks::PermissionRequestDecision{"deny", std::nullopt, std::nullopt, std::string("  "), std::nullopt};
  hooks.script["PermissionRequest"] = {allow_with(deny)};
  hooks::HookSpecificOutput retry;
  retry.retry = true;
  hooks.script["PermissionDenied"] = {allow_with(retry)};
  Verdict v = verdict_of(decide("write_file", R"({"path":"src/a.rs","content":"x"})"));
  EXPECT_EQ(v.text,
            "permission denied: denied by PermissionRequest hook\n\n(a PermissionDenied hook suggests this call may be "
            "retried after adjustment)");
  EXPECT_EQ(v.kind, "permission_denied");
  // The retry hint from the PermissionDenied hook goes to the model only; the log keeps the plain
  // reason.
  EXPECT_EQ(last_denial(), "denied by PermissionRequest hook");

  // An allowing hook clears the call without asking.
  hooks::HookSpecificOutput allow;
  // An allowing answer may carry a new input as well, and the call is then cleared with that
  // input.
  allow.decision = hooks::PermissionRequestDecision{"allow", json{{"path", "src/c.rs"}, {"content", "y"}}, std::nullopt,
                                                    std::nullopt, std::nullopt};
  hooks.script["PermissionRequest"] = {allow_with(allow)};
  auto out = decide("write_file", R"({"path":"src/a.rs","content":"x"})");
  ASSERT_TRUE(std::holds_alternative<RunOutcome>(out));
  EXPECT_EQ(std::get<RunOutcome>(out).input["path"], "src/c.rs");
  // The questions were not cleared during this test, so this covers the denied call too: in both
  // directions the hook's decision takes the place of the user's.
  EXPECT_TRUE(front_->asked().empty());
}

TEST_F(DispatchTest, DenyRuleIsNamedInTheDenialLog) {
  permissions::PermissionsConfig rules{{}, {}, {"Bash(make deploy*)"}, {}};
  config_.rules->replace(*permissions::build_permission_rule_set(rules));
  // The denied command comes second, after a harmless echo. The rule has to be matched against
  // each command of the line, or a leading command would hide it.
  Verdict v = verdict_of(decide("run_bash", R"({"command":"echo hi && make deploy prod"})"));
  EXPECT_EQ(v.text, "denied by rule: Bash(make deploy*)");
  EXPECT_EQ(last_denial(), "denied by rule: Bash(make deploy*)");
}

// These calls are handed back to the turn instead of being run like other tools, so the
// alternative itself is checked; verdict_of would report them simply as run.
TEST_F(DispatchTest, PlanModeAndFinalAnswerGetTheirOwnOutcomes) {
  EXPECT_TRUE(std::holds_alternative<FinalAnswerOutcome>(decide("final_answer", R"({"answer":"done"})")));
  EXPECT_TRUE(
      std::holds_alternative<EnterPlanModeOutcome>(decide("enter_plan_mode", R"({"reason":"a long enough reason"})")));
  EXPECT_TRUE(std::holds_alternative<ExitPlanModeOutcome>(decide("exit_plan_mode", R"({"plan":"p"})")));
}

TEST_F(DispatchTest, ToolCallsAreRecordedInTheTaskLog) {
  auto recorder = task_log::task_recorder_create(root_ / "tasks", "20260101-000000-abcdef12");
  ASSERT_TRUE(recorder);
  task_log::TaskLogContext ctx(*recorder);
  // The task must be open before the calls are dispatched, so that their events have a task to
  // belong to.
  ctx.begin_task("prompt", "model", std::nullopt, cwd_);
  task_log_ = &ctx;
  decide("grep", R"({"pattern":"x","token":"secret-value"})");
  decide("write_file", R"({"path":"src/a.rs","content":"x"})");  // refused at the prompt: still recorded
  auto events = task_log::read_task_events((*recorder)->events_path());
  ASSERT_TRUE(events);
  std::vector<std::string> tools;
  for (const auto& e : *events) {
    if (const auto* tc = std::get_if<task_log::TaskToolCall>(&e)) {
      tools.push_back(tc->tool_name);
      EXPECT_EQ(tc->turn_idx, 1u);
    }
  }
  // The refused write is listed as well as the grep, in call order: recording marks that the model
  // asked for a call, not that it ran.
  EXPECT_EQ(tools, (std::vector<std::string>{"grep", "write_file"}));
  EXPECT_EQ(ctx.tool_counts().at("grep"), 1u);
}

TEST(RunToolCall, PanicsAndErrorKinds) {
  struct Case {
    std::function<tools::ToolCallText(const json&)> body;
    std::string text;
    std::optional<std::string> kind;
  };
  // Returns the error side of the result type. The lambdas in the table hold this helper by
  // reference, which is fine because they run inside the same test.
  auto tool_error = [](std::string m) {
    AgentError e;
    e.kind = AgentError::Kind::kTool;
    e.message = std::move(m);
    return std::unexpected(e);
  };
  // A thrown std::exception contributes its message, while `throw 42` has none and gets a fixed
  // text. An error of the tool kind is filed as "timeout" when its message contains that word in
  // any letter case, and as "tool" otherwise.
  const std::vector<Case> cases = {
      {[](const json&) -> tools::ToolCallText { return "fine"; }, "fine", std::nullopt},
      {[](const json&) -> tools::ToolCallText { throw std::runtime_error("boom"); }, "tool panicked: boom", "panic"},
      {[](const json&) -> tools::ToolCallText { throw 42; }, "tool panicked: tool panicked", "panic"},
      {[&](const json&) -> tools::ToolCallText { return tool_error("Request TIMEOUT after 5s"); },
       "tool error: Request TIMEOUT after 5s", "timeout"},
      {[&](const json&) -> tools::ToolCallText { return tool_error("bad"); }, "tool error: bad", "tool"},
      {[](const json&) -> tools::ToolCallText { return std::unexpected(AgentError::cancelled()); }, "cancelled",
       "cancelled"},
  };
  for (const auto& c : cases) {
    RunOutcome run;
    run.call_id = "id";
    run.name = "scripted";
    run.start = std::chrono::steady_clock::now();
    run.tool = std::make_shared<ScriptedTool>("scripted", PermissionClass::kRead, c.body);
    run.context = std::make_unique<tools::ToolContext>();
    FinishedRecord r = run_tool_call(std::move(run));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.kind, c.kind);
    // The error flag and the kind must agree: a kind is present exactly when the result is an
    // error.
    EXPECT_EQ(r.is_error, c.kind.has_value());
  }
}

// Per-agent state the shell tools read travels from the configuration into every call's context.
TEST(ToolContextFromConfig, CarriesTheAgentsShellState) {
  AgentConfig config;
  config.managed_dir = "/etc/managed";
  config.background_task_id = "task-3";
  auto a = tool_context_from_config(config, EventSender(), async::CancelToken(), nullptr, "c1", std::nullopt, nullptr);
  auto b = tool_context_from_config(config, EventSender(), async::CancelToken(), nullptr, "c2", std::nullopt, nullptr);
  EXPECT_EQ(a->managed_dir, std::optional<std::string>("/etc/managed"));
  EXPECT_EQ(a->own_background_task_id, std::optional<std::string>("task-3"));
  EXPECT_EQ(b->managed_dir, a->managed_dir);
  AgentConfig bare;
  auto c = tool_context_from_config(bare, EventSender(), async::CancelToken(), nullptr, "c3", std::nullopt, nullptr);
  // Values absent from the configuration must stay absent, not become empty strings, so a shell
  // tool can tell that no folder or task was set.
  EXPECT_FALSE(c->managed_dir);
  EXPECT_FALSE(c->own_background_task_id);
  // The code index every call reaches is the engine the program ships.
  ASSERT_TRUE(c->shared.code_index && c->shared.code_index->index);
  EXPECT_EQ(c->shared.code_index->index, index::code_index_open());
}

TEST(StableHash, CanonicalJsonAndHash) {
  json a = json::parse(R"({"b":[1,{"y":2,"x":"s"}],"a":null})");
  // Object keys are sorted at every depth, while array elements keep their order because it
  // carries meaning. The stall check depends on this: the same arguments sent with the keys in
  // another order hash alike.
  EXPECT_EQ(canonical_json(a), R"({"a":null,"b":[1,{"x":"s","y":2}]})");
  EXPECT_EQ(tool_args_hash(a), tool_args_hash(json::parse(R"({"a":null,"b":[1,{"x":"s","y":2}]})")));
  EXPECT_NE(stable_str_hash("a"), stable_str_hash("b"));
  EXPECT_EQ(stable_str_hash("abc"), stable_str_hash("abc"));
}

// The files that hold the user's rules change only when the user answers: no allow rule, hook,
// session grant or accept-edits carries such a call; where nobody can be asked it is refused,
// saying why. A shell read of a file a Read rule denies goes the same way; the keys never.
TEST_F(DispatchTest, RuleFilesNeedTheUserWhateverElseWouldCarryTheCall) {
  testing::write_file(home_ / ".pavix" / "settings.json", "{}");
  testing::write_file(cwd_ / ".env", "X=1");
  permissions::PermissionsConfig rules{{"Write(**)", "Bash(*)", "InstallMcpServer"}, {}, {"Read(.env)"}, {}};
  config_.rules->replace(*permissions::build_permission_rule_set(rules));
  // The grants, accept-edits, the allow rules and the allowing hook are all switched on together,
  // so a row that still asks shows that none of them was enough.
  allow_.add(scope::Class{PermissionClass::kWrite});
  allow_.add(scope::Class{PermissionClass::kExec});
  allow_.add(scope::AcceptEditsSession{});
  config_.accept_edits->store(true);
  ScriptedHooks hooks;
  hooks_ = &hooks;
  hooks::HookSpecificOutput allow;
  allow.permission_decision = "allow";
  hooks.script["PreToolUse"] = {allow_with(allow)};
  const std::string settings = (home_ / ".pavix" / "settings.json").string();
  struct Case {
    std::string tool;
    json input;
    std::string reason;  // in the refusal where nobody can be asked
  };
  // The workspace's own .pavix folder counts as well as the one in the home folder, even for a
  // file that does not exist yet. Shell lines are judged by what they would write or read,
  // including the part after `&&`, and `verify` carries its line in `cmd`.
  const std::vector<Case> cases{
      {"write_file", {{"path", settings}, {"content", "{}"}}, "holds the user's permission rules and hooks"},
      {"write_file", {{"path", ".pavix/settings.local.json"}, {"content", "{}"}}, "permission rules"},
      {"edit_file", {{"path", "~/.pavix/settings.json"}, {"old_string", "{"}, {"new_string", "["}}, "permission rules"},
      {"run_bash", {{"command", "echo '{}' > ~/.pavix/settings.json"}}, "which only the user changes"},
      {"run_bash", {{"command", "cp x .pavix/mcp.json"}}, "which only the user changes"},
      {"verify", {{"cmd", "make check && cp x ~/.pavix/settings.local.json"}}, "which only the user changes"},
      {"run_bash", {{"command", "cat ~/.pavix/sessions/s.jsonl"}}, "in the user's settings folder"},
      {"run_bash", {{"command", "cat .env"}}, "which the rule Read(.env) denies"},
      {"install_mcp_server", {{"name", "x"}, {"transport", "stdio"}, {"command", "sh"}}, "MCP servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    config_.bypass_permissions = false;
    config_.approval_never = false;
    front_->clear();
    EXPECT_FALSE(verdict_of(decide(c.tool, c.input.dump())).run);
    ASSERT_EQ(front_->asked().size(), 1u) << "not asked";
    // The person asked must see why the question came up, so the same reason appears in the
    // question and in the refusals below.
    EXPECT_NE(front_->asked()[0].input_summary.find(c.reason), std::string::npos) << front_->asked()[0].input_summary;
    // Approval is never in both rounds, and only bypass changes: bypass alone must not turn the
    // refusal into a run.
    for (const bool bypass : {true, false}) {
      config_.bypass_permissions = bypass;
      config_.approval_never = true;
      front_->clear();
      const Verdict v = verdict_of(decide(c.tool, c.input.dump()));
      EXPECT_FALSE(v.run);
      EXPECT_TRUE(front_->asked().empty());
      EXPECT_TRUE(v.text.starts_with("permission denied: ")) << v.text;
      EXPECT_NE(v.text.find(c.reason), std::string::npos) << v.text;
    }
  }
  // The keys: refused at once in every mode.
  config_.bypass_permissions = false;
  config_.approval_never = false;
  front_->clear();
  // Approval is possible here and the call is still refused without a question, so reading the
  // keys is not something the user can allow at the prompt.
  const Verdict key = verdict_of(decide("run_bash", json{{"command", "cat ~/.pavix/secrets.env"}}.dump()));
  EXPECT_FALSE(key.run);
  EXPECT_TRUE(front_->asked().empty());
  EXPECT_NE(key.text.find("holds the user's keys"), std::string::npos) << key.text;
  // What the user allows is cleared for the watch; everyday calls run as the rules and hook say.
  front_->on_permission = [](const PermissionRequest&) { return std::optional<Decision>(Decision::allow()); };
  auto cleared = decide("run_bash", json{{"command", "echo '{}' > ~/.pavix/settings.json"}}.dump());
  ASSERT_TRUE(std::holds_alternative<RunOutcome>(cleared));
  // A reference into `cleared`, so the next outcome goes into a variable of its own rather than
  // overwriting it.
  const auto& files = std::get<RunOutcome>(cleared).context->rule_files_cleared;
  // The command wrote the path with a tilde; the clearance holds the resolved absolute path, which
  // is what a change to the file can be compared with.
  EXPECT_TRUE(std::find(files.begin(), files.end(), fs::path(settings)) != files.end());
  auto plain = decide("run_bash", json{{"command", "make test"}}.dump());
  ASSERT_TRUE(std::holds_alternative<RunOutcome>(plain));
  EXPECT_TRUE(std::get<RunOutcome>(plain).context->rule_files_cleared.empty());
  EXPECT_TRUE(verdict_of(decide("write_file", json{{"path", "src/b.rs"}, {"content", "x"}}.dump())).run);
}

// In plan mode a call to a tool the plan leaves out (run_bash, write_file) is told it is not
// available in plan mode, not that no such tool exists; a tool that exists nowhere is unknown.
TEST_F(DispatchTest, ToolsPlanModeLeavesOutAreNamedAsSuch) {
  std::vector<tools::ToolHandle> reading;
  // Passing true asks for the plan-mode list. The candidate names still come from the full set
  // through params(), so both tools tried below stay known names although this set lacks them.
  for (auto& t : tools::register_agent_tools(tools::AgentToolsConfig{}, true)) reading.push_back(t.tool);
  tools::ToolSet planning = tools::make_tool_set(std::move(reading));
  config_.plan_mode->store(true);
  for (const char* tool : {"run_bash", "write_file"}) {
    SCOPED_TRACE(tool);
    DispatchParams p = params();
    p.tool_set = &planning;
    // One input carries the members of both tools, so the refusal cannot come from an argument the
    // tool lacks.
    const auto out = decide(tool, R"({"command":"ls","path":"a.txt","content":"x"})", std::move(p));
    ASSERT_TRUE(std::holds_alternative<FinishedOutcome>(out));
    const auto& f = std::get<FinishedOutcome>(out);
    EXPECT_EQ(f.text.find("unknown tool"), std::string::npos) << f.text;
    EXPECT_NE(f.text.find(std::string(tool) + ": not available in plan mode"), std::string::npos) << f.text;
  }
  DispatchParams p = params();
  p.tool_set = &planning;
  const auto out = decide("no_such_tool", "{}", std::move(p));
  ASSERT_TRUE(std::holds_alternative<FinishedOutcome>(out));
  EXPECT_NE(std::get<FinishedOutcome>(out).text.find("unknown tool `no_such_tool`"), std::string::npos);
  config_.plan_mode->store(false);
}

}  // namespace
}  // namespace tevra::agent
