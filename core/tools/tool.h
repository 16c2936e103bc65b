// The one interface behind every capability the model can invoke, the per-call ToolContext and
// the shape of a call's outcome. The dispatcher decides and starts calls through it, the UI
// labels calls with it, tool search reads its keywords, request assembly sends its schema.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/events.h"
#include "core/async/cancel_token.h"
#include "core/config/config.h"
#include "core/provider/agent_types.h"
#include "core/provider/message.h"
#include "core/session/writer.h"

namespace tevra::skills {
struct SkillRegistry;
struct LoadedSkills;
}  // namespace tevra::skills

namespace tevra::tools {

namespace fs = std::filesystem;

using protocol::PermissionClass;
using provider::AgentError;

// The text that goes back to the model. File changes, guard reports and progress travel as
// agent events instead.
struct ToolOutput {
  std::string content;
  // The result as the model gets it when it is a list of parts (tool_search's tool references);
  // `content` is then its text form, for hooks, records and display.
  std::optional<std::vector<provider::ToolResultPart>> parts;
  // The call succeeded, yet everything it was asked failed (a batch read whose every file
  // failed): the repeat guard counts it as going nowhere. The model reads the same text.
  bool went_nowhere = false;
  bool operator==(const ToolOutput&) const = default;
};

// What a tool's own `call` yields, and what the boxed call hands on.
using ToolCallText = std::expected<std::string, AgentError>;
using ToolCallResult = std::expected<ToolOutput, AgentError>;

// A call's text as its output, marked as having gone nowhere when `nowhere` says so.
inline ToolCallResult output_of(ToolCallText text, bool nowhere) {
  if (!text) return std::unexpected(std::move(text.error()));
  ToolOutput out{std::move(*text), std::nullopt};
  out.went_nowhere = nowhere;
  return out;
}

// Stores that tools reach through their context; each is defined by the tools that use it,
// except TodoStore (todo_store.h), which the agent loop and front ends create too.
class McpServerStates;
struct ReadTracker;
struct ReadWindowCache;
struct TodoStore;
struct BackgroundShells;
struct BackgroundAgents;
struct CheckpointBaselines;
struct CodeIndexEngine;
struct ShellFailureCounts;
struct ImageRegistry;

// Added workspace folders, shared so that a later change is seen by every holder.
class SharedRoots {
 public:
  std::vector<std::string> snapshot() const {
    std::shared_lock lock(mu_);
    return dirs_;
  }
  // Adds `dir` unless present; true when added.
  bool add(std::string dir);
  bool remove(std::string_view dir);
  void clear() {
    std::unique_lock lock(mu_);
    dirs_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> dirs_;
};

// Repository-guard reports of the session, by tool-call id.
class ToolGuardReports {
 public:
  // The previous report for that id, if any; the new one replaces it.
  std::optional<session::ToolGuardReport> insert(std::string call_id, session::ToolGuardReport report);
  std::optional<session::ToolGuardReport> get(std::string_view call_id) const;
  // A copy of every report, taken under the lock.
  std::map<std::string, session::ToolGuardReport> snapshot() const;
  // Puts `reports` in place of every report held (a session reloaded from its log).
  void replace(std::map<std::string, session::ToolGuardReport> reports);

 private:
  mutable std::mutex mu_;
  std::map<std::string, session::ToolGuardReport, std::less<>> reports_;
};

// The map created empty when the configuration holds none.
struct SharedValueMap {
  std::mutex mu;
  std::map<std::string, nlohmann::json> values;
};

// The shared stores a context carries; absent ones are made fresh per call where a tool needs
// them.
struct ToolSharedHandles {
  std::shared_ptr<ReadWindowCache> read_window_cache;
  std::shared_ptr<TodoStore> todo_store;
  std::shared_ptr<BackgroundShells> background_shells;
  std::shared_ptr<BackgroundAgents> background_agents;
  std::shared_ptr<CheckpointBaselines> checkpoints;
  std::shared_ptr<CodeIndexEngine> code_index;
  std::shared_ptr<ToolGuardReports> guard_reports;
  std::shared_ptr<SharedValueMap> value_map;
  // Consecutive run_bash failures per command, one table per agent.
  std::shared_ptr<ShellFailureCounts> shell_failures;
  // The skills start-up loaded (shared by every agent), and the skills this agent loaded into its
  // conversation (its own; the skill tool, the turn driver and compaction share it).
  std::shared_ptr<const skills::SkillRegistry> skill_registry;
  std::shared_ptr<skills::LoadedSkills> loaded_skills;
  // The session's numbered prompt images (prompt intake fills it, describe_image reads it).
  std::shared_ptr<ImageRegistry> images;
  // The agent's MCP servers as they are now (beside AgentConfig::mcp_manager, which a space
  // switch replaces together with this); none without any.
  std::shared_ptr<const McpServerStates> mcp_states;
};

// The ids of the running call's trace span: a tool that starts another agent hands them on, so
// that agent's session links to the call.
struct ToolTraceParent {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
};

// Built fresh for each call, owned by the running call and dropped when it ends.
struct ToolContext {
  fs::path working_dir;
  config::SandboxConfig sandbox;
  fs::path session_log_path;
  std::optional<std::string> profile_name;
  std::optional<std::string> session_id;
  std::string tool_call_id;
  std::optional<std::string> model_name;
  config::RepoSearchConfig repo_search;
  protocol::EventSender events;
  async::CancelToken cancel;
  std::shared_ptr<ReadTracker> read_tracker;
  std::shared_ptr<session::SharedSessionWriter> session_writer;
  std::shared_ptr<SharedRoots> added_dirs;
  ToolSharedHandles shared;
  // The managed settings folder shell commands see; none when there is none.
  std::optional<std::string> managed_dir;
  // The read tool the calling agent is offered ("read_file", or "read_files" when only that is),
  // for the texts that tell the model to read a file first; empty: "read_file".
  std::string read_tool;
  // The calling agent's own background task id when it runs as a dispatched worker.
  std::optional<std::string> own_background_task_id;
  // Present while tracing records this call.
  std::optional<ToolTraceParent> trace_parent;
  // Whether a Read deny rule covers a path (absolute; `is_dir` for a folder), as read_file would
  // be refused it. The search tools leave such paths out. Empty: nothing is covered.
  std::function<bool(const fs::path&, bool is_dir)> read_denied;
  // The paths in the user's settings folders (core/permissions/path_check.h) this call was cleared
  // for, absolute as the file tools resolve their inputs: the dispatcher judged them and asked
  // where it had to. A file tool reads or writes nothing else there and never a key file kept in
  // them; a walk that starts elsewhere leaves those folders out.
  std::vector<fs::path> settings_paths;
  // For a write tool's call: the targets the dispatcher judged (absolute, as the file tools
  // resolve their inputs). When present the tool writes nowhere else, so no reading of the input
  // that differs from the checks' can steer a write past them. None: not decided that way.
  std::optional<std::vector<fs::path>> write_paths;
  // Where web_fetch may connect to a loopback, private, link-local or unique-local address: the
  // hosts (lower-cased, without a final dot) the user allowed for this call or the session, or
  // any host under bypass.
  bool private_network_any = false;
  std::vector<std::string> private_network_hosts;
  // Told of each task-list item a call made completed (its id and content), once the change is
  // stored: the agent raises its TaskCompleted hooks from it. Empty: nobody listens.
  std::function<void(const std::string& task_id, const std::string& subject)> task_completed;
  // The project folders whose `.pavix` rule files the shell tools watch while a command runs
  // (core/permissions/protected_files.h): the session's working folder and the one the tools
  // work in.
  std::vector<fs::path> project_dirs;
  // The rule files this call may change because the user said so when asked; the watch takes
  // their new state as good. Empty: none.
  std::vector<fs::path> rule_files_cleared;
  // A command the user typed at the prompt rather than a call of the model: the user watches it
  // and stops it, so it stays in the foreground to its end (never started or moved in the
  // background, where its output would go to a log and its end to the model).
  bool user_command = false;
};

class Tool;

// A started-lazily tool call: nothing runs until run(), which calls the tool's `call` and hands
// its outcome on. Running it a second time is a programming error and throws std::logic_error
// without calling the tool again.
class ToolCallOperation {
 public:
  ToolCallOperation(const Tool* tool, nlohmann::json input, const ToolContext* context)
      : tool_(tool), input_(std::move(input)), context_(context) {}
  ToolCallResult run();
  bool finished() const { return finished_; }

 private:
  const Tool* tool_;
  nlohmann::json input_;
  const ToolContext* context_;
  bool finished_ = false;
};

struct ActivityVerbs {
  std::string present;  // "reading"
  std::string past;     // "read"
  bool operator==(const ActivityVerbs&) const = default;
};

// Shared by many holders (registries, per-turn sets, running calls); calls of Read-class tools of
// one response run at the same time, so `call` must not assume it is alone.
class Tool {
 public:
  virtual ~Tool() = default;

  // 0: the model-facing name (MCP tools "mcp__<server>__<tool>").
  virtual std::string name() const = 0;
  // 1: sent to the model with the schema.
  virtual std::string description() const = 0;
  // 2: the JSON Schema of the input object.
  virtual nlohmann::json input_schema() const = 0;
  // 3
  virtual PermissionClass permission_class() const = 0;
  // 4: the UI's title for a call ("Read", "Edit", "Bash").
  virtual std::string display_label() const = 0;
  // 5: one line shown beside the label; `input` is the input as it will run.
  virtual std::string input_summary(const nlohmann::json& input) const;
  // 6: shown instead of the result body.
  virtual std::optional<std::string> result_label() const { return std::nullopt; }
  // 7: verbs for progress lines.
  virtual std::optional<ActivityVerbs> activity_verbs() const { return std::nullopt; }
  // 8: may run without a prompt when the sandbox allows it.
  virtual bool auto_allow() const { return false; }
  // 9: auto_allow holds under every sandbox mode.
  virtual bool auto_allow_any_sandbox() const { return false; }
  // 10: what a permission prompt is about.
  virtual std::optional<std::string> permission_subject() const { return std::nullopt; }
  // 11: the call itself; `context` is borrowed for the call's duration.
  virtual ToolCallText call(nlohmann::json input, const ToolContext& context) const = 0;
  // 12: the only entry the runner uses; see ToolCallOperation.
  ToolCallOperation call_boxed(nlohmann::json input, const ToolContext& context) const {
    return ToolCallOperation(this, std::move(input), &context);
  }
  // What the boxed call runs: `call`'s text, unless the tool's result is a list of parts.
  virtual ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const;
  // 13: space-separated keywords for tool search.
  virtual std::optional<std::string> search_keywords() const { return std::nullopt; }
};

using ToolHandle = std::shared_ptr<const Tool>;

// The first 80 characters (not bytes), then "…" when anything was cut.
std::string truncate_80_chars_ellipsis(std::string_view text);
// A string's contents, any other value as compact JSON, through truncate_80_chars_ellipsis.
std::string tool_summary_value_text(const nlohmann::json& value);
// The generic summary: null gives "", an object "key: value, ..." in key order, anything else
// its value text.
std::string tool_input_summary(const nlohmann::json& input);
// The common shape of a tool's own summary: the named string member shortened, else the generic
// summary.
std::string tool_member_summary(const nlohmann::json& input, std::string_view member);

}  // namespace tevra::tools
