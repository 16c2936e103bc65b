#include "core/agent/call_dispatch.h"

#include "core/agent/call_runner.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <span>

#include "core/base/levenshtein.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/http/private_address.h"
#include "core/http/url.h"
#include "core/index/code_index.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/denial_log.h"
#include "core/permissions/engine.h"
#include "core/permissions/bash_mentions.h"
#include "core/permissions/path_check.h"
#include "core/permissions/protected_files.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/readonly_git.h"
#include "core/permissions/rule.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/subject.h"
#include "core/permissions/wipe_check.h"
#include "core/permissions/bash_preview.h"
#include "core/otel/spans.h"
#include "core/platform/file_guard.h"
#include "core/platform/model_path.h"
#include "core/session/writer.h"
#include "core/skills/registry.h"
#include "core/task_log/preview.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/mcp_server_states.h"

namespace tevra::agent {
namespace {

constexpr std::string_view kTarget = log::targets::kCoreAgentDispatch;
// How long the web step waits for the resolver when it judges a fetch's host.
constexpr std::chrono::seconds kPrivateLookupWait{10};
constexpr std::string_view kRetryHint =
    "\n\n(a PermissionDenied hook suggests this call may be retried after adjustment)";

FinishedOutcome finished(const CallRecord& call, MonoTime start, std::string text, std::string kind) {
  FinishedOutcome f;
  f.call_id = call.id;
  f.name = call.name;
  f.start = start;
  f.text = std::move(text);
  f.kind = std::move(kind);
  f.is_error = true;
  return f;
}

// The stall check: the same call (name and argument hash) as each of the history's last
// capacity - 1 entries, with one of them stalled or all with the same result, is not run again.
std::optional<FinishedOutcome> check_tool_stall(const DispatchParams& p, const CallRecord& call, MonoTime start,
                                                std::uint64_t args_hash) {
  // final_answer is bounded by its guard (the third refusal in a row takes a valid answer, and
  // ends the turn on input that is none): a stall verdict here would pre-empt that verdict.
  if (p.history != nullptr && call.name != tools::kFinalAnswerTool) {
    const std::size_t cap = p.history->capacity();
    auto entries = p.history->entries();
    if (cap >= 2 && entries.size() >= cap - 1) {
      std::span<const CallHistoryEntry> last(entries.data() + entries.size() - (cap - 1), cap - 1);
      bool same_call = std::all_of(last.begin(), last.end(), [&](const CallHistoryEntry& e) {
        return e.tool_name == call.name && e.args_hash == args_hash;
      });
      bool any_stalled = std::any_of(last.begin(), last.end(), [](const CallHistoryEntry& e) { return e.stalled; });
      bool same_result = std::all_of(last.begin(), last.end(), [&](const CallHistoryEntry& e) {
        return e.result_hash == last.front().result_hash;
      });
      if (same_call && (any_stalled || same_result)) {
        const std::uint64_t prior = last.front().result_hash;
        if (p.task_log != nullptr && p.turn) {
          task_log::ToolStall ev;
          ev.turn_idx = *p.turn;
          ev.call_id = call.id;
          ev.tool_name = call.name;
          ev.args_hash = args_hash;
          ev.repeated_count = cap;
          ev.prior_result_hash = prior;
          p.task_log->recorder()->record(task_log::AgentTaskEvent{std::move(ev)});
        }
        agent_event_forward(
            p.events,
            AgentEvent{ev::Warning{"tool_stall", "tool_name=" + call.name + " args_hash=" + std::to_string(args_hash) +
                                                     " repeated_count=" + std::to_string(cap) +
                                                     " prior_result_hash=" + std::to_string(prior)}},
            "tool stall warning", kTarget);
        FinishedOutcome f;
        f.call_id = call.id;
        f.name = call.name;
        f.start = start;
        f.text = "stall: identical tool call repeated " + std::to_string(cap) +
                 " times with identical results. Change approach (use grep with a regex to locate code, or call "
                 "read_files with offset+limit to read a different region, or read a different file). Do not retry "
                 "this exact call.";
        f.kind = "tool_stall";
        f.is_error = true;
        f.args_hash = args_hash;
        f.stalled = true;
        return f;
      }
    }
  }
  return std::nullopt;
}

// The command line of a tool that runs one (run_bash's `command`, verify's `cmd`), when the input
// gives it as text.
std::optional<std::string> command_text(std::string_view tool, const nlohmann::json& input) {
  const std::string_view member = tool == tools::kVerifyTool ? "cmd" : tools::tool_traits(tool).command_member;
  if (member.empty() || !input.is_object()) return std::nullopt;
  auto it = input.find(member);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void append_hook_context(const AgentConfig& config, const std::string& call_id, std::vector<std::string> texts) {
  if (texts.empty() || !config.hook_context) return;
  std::lock_guard lock(config.hook_context->mu);
  auto& list = config.hook_context->by_call[call_id];
  for (auto& t : texts) list.push_back(std::move(t));
}

class Dispatcher {
 public:
  Dispatcher(const DispatchParams& p, const CallReporter& reporter) : p_(p), config_(*p.config), reporter_(reporter) {}

  ToolCallOutcome decide(const CallRecord& call, std::size_t index);

 private:
  struct CallState;

  // The steps of a decision, in order: each gives the call's outcome or passes it on.
  std::optional<ToolCallOutcome> parse_step(CallState& s);
  std::optional<ToolCallOutcome> pre_tool_use_step(CallState& s);
  std::optional<ToolCallOutcome> permission_request_step(CallState& s);
  std::optional<ToolCallOutcome> key_file_step(CallState& s);
  std::optional<ToolCallOutcome> deny_rule_step(CallState& s);
  std::optional<ToolCallOutcome> unread_input_step(CallState& s);
  std::optional<ToolCallOutcome> shell_check_step(CallState& s);
  std::optional<ToolCallOutcome> protected_files_step(CallState& s);
  std::optional<ToolCallOutcome> allow_step(CallState& s);
  void make_question(CallState& s);
  std::optional<ToolCallOutcome> web_step(CallState& s);
  std::optional<ToolCallOutcome> read_paths_step(CallState& s);
  ToolCallOutcome policy_step(CallState& s);

  // The three ends of a decision: run the call, refuse it (logging `reason`), or ask the user
  // (after the session's grants, when `consult_session`).
  ToolCallOutcome run(CallState& s);
  ToolCallOutcome refuse_with(CallState& s, std::string_view reason);
  ToolCallOutcome ask(CallState& s, bool consult_session);

  // Steps 14 and 15: every refusal reads "denied by user" for the model.
  FinishedOutcome refuse(const CallRecord& call, MonoTime start, const nlohmann::json& input,
                         std::string text = "denied by user") {
    reporter_.decided(call.id, call.name, input);
    return permission_denied(call, start, input, std::move(text));
  }

  FinishedOutcome permission_denied(const CallRecord& call, MonoTime start, const nlohmann::json& input,
                                    std::string text, std::string reason = "denied by user") {
    if (p_.hooks != nullptr) {
      auto results = p_.hooks->run(hooks::hook_event::PermissionDenied{call.name, input, call.id, std::move(reason)},
                                   p_.cancel);
      bool retry = std::any_of(results.begin(), results.end(), [](const hooks::HookRunResult& r) {
        const auto* s = hook_specific_output(r);
        return s != nullptr && s->retry.value_or(false);
      });
      if (retry) text += kRetryHint;
    }
    return finished(call, start, std::move(text), "permission_denied");
  }

  ToolCallOutcome clear_to_run(const CallRecord& call, std::size_t index, MonoTime start, const tools::ToolHandle& tool,
                               nlohmann::json input, std::uint64_t args_hash);

  // The question of a call protected_files_step holds back says why.
  static void explain_protected(CallState& s);

  // The folders in the user's settings folders that calls read like the workspace: the loaded
  // skills' own folders (their references are listed to the model) and this session's side
  // folder (spilled output). Where links lead; a folder that holds a settings folder is not one.
  const std::vector<std::string>& open_folders() {
    if (open_folders_) return *open_folders_;
    std::vector<std::string> candidates;
    if (config_.shared.skill_registry) {
      for (const auto& [name, skill] : config_.shared.skill_registry->skills) {
        if (skill.path.has_parent_path()) candidates.push_back(skill.path.parent_path().string());
      }
    }
    if (p_.session_writer) candidates.push_back(session::session_dir_of(p_.session_writer->path()).string());
    const std::vector<std::string> settings = permissions::user_settings_folders();
    std::vector<std::string> out;
    for (const std::string& c : candidates) {
      if (c.empty() || c.front() != '/') continue;
      std::string real = platform::resolve_links_allow_missing(c).string();
      bool holds_settings = false;
      for (const std::string& f : settings) {
        holds_settings = holds_settings || platform::path_within(base::ascii_lowercase(f), base::ascii_lowercase(real));
      }
      if (!holds_settings && std::find(out.begin(), out.end(), real) == out.end()) out.push_back(std::move(real));
    }
    open_folders_ = std::move(out);
    return *open_folders_;
  }

  // The host of a web_fetch call (canonical_host) when it stands for a private address; nullopt
  // for a public one, or when the URL does not parse (the tool refuses it then).
  static std::optional<std::string> private_fetch_host(const nlohmann::json& input) {
    auto it = input.is_object() ? input.find("url") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_string()) return std::nullopt;
    auto url = http::parse_absolute_url(it->get_ref<const std::string&>());
    if (!url || url->host.empty()) return std::nullopt;
    if (!http::host_is_private(url->host, kPrivateLookupWait)) return std::nullopt;
    return http::canonical_host(url->host);
  }

  // The hosts the user let web_fetch reach for the session ("web_fetch_host" grants).
  std::vector<std::string> granted_web_hosts() const {
    std::vector<std::string> out;
    if (p_.allow_list == nullptr) return out;
    for (const AllowScope& s : p_.allow_list->snapshot()) {
      if (const auto* h = std::get_if<scope::WebFetchHost>(&s)) out.push_back(http::canonical_host(h->host));
    }
    return out;
  }
  bool web_host_granted(const std::string& host) const {
    const auto granted = granted_web_hosts();
    return std::find(granted.begin(), granted.end(), host) != granted.end();
  }

  const DispatchParams& p_;
  const AgentConfig& config_;
  const CallReporter& reporter_;
  std::optional<std::vector<std::string>> open_folders_;
  // The private host of the web_fetch call being decided, set by step 9 for clear_to_run.
  std::optional<std::string> fetch_private_host_;
  // The rule files the call being decided may change, the user having said so; for clear_to_run.
  std::vector<std::filesystem::path> cleared_rule_files_;
};

// What the steps of one decision learn and hand on: the parsed (and perhaps rewritten) input, the
// hooks' and the rules' verdicts, the permission question as it stands.
struct Dispatcher::CallState {
  const CallRecord& call;
  std::size_t index = 0;
  MonoTime start{};
  tools::ToolHandle tool;
  nlohmann::json input;
  std::string cwd;
  std::vector<std::string> added;
  std::optional<std::string> hook_decision;  // "allow" or "ask" from the hooks
  std::shared_ptr<const permissions::PermissionRuleSet> rules;
  permissions::RuleEvaluation evaluation;
  // What of the input the checks cannot read as the tool reads it (the call then asks or is refused).
  std::optional<std::string> unread;
  bool unchecked_ask = false;  // the input or the shell analysis could not be checked: ask
  bool ask_flag = false;       // a rule, a hook or the shell analysis asks
  std::optional<std::string> private_host;
  PermissionClass cls = PermissionClass::kRead;
  PermissionRequest request;
  bool sensitive_read = false;
  // The files that hold the user's rules or a file a Read(...) rule holds back: the call asks,
  // and no rule, hook, grant or mode carries it (protected_files_step).
  bool protected_ask = false;
  std::string protected_reason;              // for the question
  std::vector<std::string> protected_words;  // what in the input reaches them
  std::vector<std::string> rule_places;      // rule files (or folders holding them) it may change
  // The call as the model gave it (its input as written when that is no JSON): what the repeated-
  // call check compares, whatever the hooks make of the input.
  std::uint64_t args_hash = 0;
};

ToolCallOutcome Dispatcher::decide(const CallRecord& call, std::size_t index) {
  CallState s{call, index, std::chrono::steady_clock::now()};
  ToolCallOutcome outcome = [&]() -> ToolCallOutcome {
    if (auto o = parse_step(s)) return std::move(*o);
    if (auto o = pre_tool_use_step(s)) return std::move(*o);
    if (auto o = permission_request_step(s)) return std::move(*o);
    if (auto o = key_file_step(s)) return std::move(*o);
    if (auto o = deny_rule_step(s)) return std::move(*o);
    if (auto o = unread_input_step(s)) return std::move(*o);
    if (auto o = shell_check_step(s)) return std::move(*o);
    // After the rules' own refusals, before anything that would let the call run.
    if (auto o = protected_files_step(s)) return std::move(*o);
    if (auto o = allow_step(s)) return std::move(*o);
    make_question(s);
    if (auto o = web_step(s)) return std::move(*o);
    if (auto o = read_paths_step(s)) return std::move(*o);
    return policy_step(s);
  }();
  // A refusal counts toward the repeated-call check like a call that ran: a model that repeats a
  // refused call word for word is stopped the same way.
  if (auto* f = std::get_if<FinishedOutcome>(&outcome)) f->args_hash = s.args_hash;
  return outcome;
}

ToolCallOutcome Dispatcher::run(CallState& s) {
  cleared_rule_files_.clear();
  if (s.protected_ask) {
    const std::vector<std::filesystem::path> projects{std::filesystem::path(config_.working_dir),
                                                      std::filesystem::path(s.cwd)};
    for (const std::string& place : s.rule_places) {
      for (auto& f : permissions::guarded_rule_files_at(place, projects)) cleared_rule_files_.push_back(std::move(f));
    }
  }
  return clear_to_run(s.call, s.index, s.start, s.tool, std::move(s.input), s.args_hash);
}

ToolCallOutcome Dispatcher::refuse_with(CallState& s, std::string_view reason) {
  permissions::denial_log_record(s.call.name, s.input, reason);
  return ToolCallOutcome{refuse(s.call, s.start, s.input)};
}

ToolCallOutcome Dispatcher::ask(CallState& s, bool consult_session) {
  const CallRecord& call = s.call;
  if (consult_session && p_.allow_list != nullptr &&
      session_scope_allows(PermissionCall{call.name, s.cls, s.input, s.cwd, s.added}, *p_.allow_list)) {
    return run(s);
  }
  if (p_.allow_list == nullptr) {
    permissions::denial_log_record(call.name, s.input, "prompt channel closed");
    return ToolCallOutcome{refuse(call, s.start, s.input)};
  }
  s.request.request_id = new_permission_request_id();
  AskOutcome answer = ask_permission(std::move(s.request), s.input, *p_.allow_list, p_.events, p_.cancel);
  if (answer == AskOutcome::kDenied) return ToolCallOutcome{refuse(call, s.start, s.input)};
  return run(s);
}

// The arguments must parse, the name must be in the turn's tool set, and the input must not name
// two different paths.
std::optional<ToolCallOutcome> Dispatcher::parse_step(CallState& s) {
  const CallRecord& call = s.call;
  const MonoTime start = s.start;
  const auto& parsed = call.input;
  reporter_.started(call);
  // The repeated-call check comes first: a call that went nowhere the same way before is not
  // decided again, whatever would refuse or allow it (and no question is asked for it).
  s.args_hash = call.args_hash();
  if (auto stalled = check_tool_stall(p_, call, start, s.args_hash)) {
    if (parsed) reporter_.decided(call.id, call.name, *parsed);
    return std::move(*stalled);
  }
  if (!parsed) {
    if (p_.input_truncated) {
      return finished(
          call, start,
          "模型输出 tool_use `" + call.name + "` 的参数时被 max_tokens=" + std::to_string(p_.output_token_limit) +
              " 截断（翻倍重试后仍超限）。建议拆小：先 write_file 写框架再 edit_file 分块填，或拆多个文件。",
          "invalid_args");
    }
    return finished(call, start, "invalid tool arguments: " + parsed.error(), "invalid_args");
  }
  s.tool = p_.tool_set != nullptr ? tools::tool_set_get(*p_.tool_set, call.name) : nullptr;
  if (!s.tool) {
    // A tool of a server that never listed its tools (it needs sign-in, it failed) is not an
    // unknown tool: the model is told the server is unavailable and why.
    if (const auto& mcp = config_.shared.mcp_states) {
      if (auto row = tools::mcp_server_of_tool(*mcp, call.name); row && !tools::mcp_server_offers_tools(row->state)) {
        return finished(call, start, tools::mcp_tool_unavailable_text(call.name, *row), "unknown_tool");
      }
    }
    // A worker's tool (bg_done, ask_parent, report_progress) called by the main agent is known,
    // only not to it: the model is told it has no parent to report to, not that no such tool exists.
    if (tools::tool_traits(call.name).worker_only && !config_.background_task_id) {
      provider::AgentError e;
      e.kind = provider::AgentError::Kind::kTool;
      e.message = call.name + ": not available in main-agent context";
      return finished(call, start, e.to_string(), "tool");
    }
    // A tool plan mode leaves out is known, only not while planning: the model is told so.
    if (config_.plan_mode && config_.plan_mode->load()) {
      if (tools::ToolHandle known = tools::tool_registry_get(call.name);
          known && !tools::plan_mode_keeps_tool(*known)) {
        provider::AgentError e;
        e.kind = provider::AgentError::Kind::kTool;
        e.message = call.name +
                    ": not available in plan mode (only reading tools are; present the plan with "
                    "exit_plan_mode to act on it)";
        return finished(call, start, e.to_string(), "tool");
      }
    }
    static const tools::ToolSet kEmpty;
    return finished(call, start, unknown_tool_text(call.name, p_.candidate_names, p_.tool_set ? *p_.tool_set : kEmpty),
                    "unknown_tool");
  }
  s.input = *parsed;
  // An input naming two different paths is refused before any hook or rule sees it: the tool
  // would write one and the checks might judge the other.
  if (auto conflict = permissions::path_key_conflict(call.name, s.input)) {
    return finished(call, start, std::move(*conflict), "invalid_args");
  }
  s.cwd = tools::effective_working_dir(config_.tools.worktree_path, config_.working_dir).string();
  s.added = config_.added_dirs ? config_.added_dirs->snapshot() : std::vector<std::string>{};
  return std::nullopt;
}

// Step 4: PreToolUse hooks may block, rewrite the input or decide.
std::optional<ToolCallOutcome> Dispatcher::pre_tool_use_step(CallState& s) {
  if (p_.hooks == nullptr) return std::nullopt;
  const CallRecord& call = s.call;
  auto results = p_.hooks->run(hooks::hook_event::PreToolUse{call.name, s.input, call.id}, p_.cancel);
  for (const auto& r : results) {
    if (const auto* block = std::get_if<hooks::outcome::Block>(&r.outcome)) {
      return finished(call, s.start, "blocked by hook: " + block->reason, "hook_blocked");
    }
  }
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    const auto* h = hook_specific_output(*it);
    if (h != nullptr && h->updated_input) {
      s.input = *h->updated_input;
      break;
    }
  }
  append_hook_context(config_, call.id, hooks::collect_hook_additional_context(results));
  s.hook_decision = pretool_permission_decision(results);
  return std::nullopt;
}

// Step 5: PermissionRequest hooks may deny, or allow with a rewritten input.
std::optional<ToolCallOutcome> Dispatcher::permission_request_step(CallState& s) {
  if (p_.hooks == nullptr || config_.bypass_permissions) return std::nullopt;
  const CallRecord& call = s.call;
  auto results = p_.hooks->run(hooks::hook_event::PermissionRequest{call.name, s.input, std::nullopt}, p_.cancel);
  bool allow_seen = false;
  std::optional<nlohmann::json> updated_input;
  std::optional<nlohmann::json> updated_permissions;
  for (const auto& r : results) {
    const auto* h = hook_specific_output(r);
    if (h == nullptr || !h->decision) continue;
    const auto& d = *h->decision;
    if (d.behavior == "deny") {
      std::string message = d.message ? std::string(base::trim_ws(*d.message)) : std::string();
      if (message.empty())
        message = "denied by PermissionRequest hook";
      else
        message = *d.message;
      reporter_.decided(call.id, call.name, s.input);
      permissions::denial_log_record(call.name, s.input, message);
      return permission_denied(call, s.start, s.input, "permission denied: " + message, message);
    }
    if (d.behavior == "allow") {
      allow_seen = true;
      updated_input = d.updated_input;
      updated_permissions = d.updated_permissions;
    }
  }
  if (allow_seen) {
    if (updated_input) s.input = std::move(*updated_input);
    if (updated_permissions) {
      TEVRA_WARN(kTarget,
                 "PermissionRequest updatedPermissions is deferred (not applied): dynamic permission-mode / "
                 "RuleSet mutation is out of scope for this batch");
    }
    if (s.hook_decision != "ask") s.hook_decision = "allow";
  }
  return std::nullopt;
}

// A hook's rewritten input is held to the same path rule; the key files of the user's settings
// folders are never read or written by a tool: no rule, hook, grant or mode opens them, and no
// question is asked.
std::optional<ToolCallOutcome> Dispatcher::key_file_step(CallState& s) {
  const CallRecord& call = s.call;
  if (auto conflict = permissions::path_key_conflict(call.name, s.input)) {
    return finished(call, s.start, std::move(*conflict), "invalid_args");
  }
  if (auto key = key_file_named(call.name, s.input, s.cwd)) {
    const std::string reason = "`" + *key + "` holds the user's keys; no tool reads or writes it";
    TEVRA_WARN(kTarget, "tool call names a key file", log::str("tool", call.name));
    reporter_.decided(call.id, call.name, s.input);
    permissions::denial_log_record(call.name, s.input, reason);
    return permission_denied(call, s.start, s.input, "permission denied: " + reason, reason);
  }
  return std::nullopt;
}

// The files that say what the model may do (permission rules, hooks, MCP servers) change only when
// the user says so, and the user's keys and settings folders stay private to the shell too: a
// call that may change such a file, a command that may read the keys, read or change anything
// else in a settings folder, or read a file a Read(...) rule holds back, is refused where nobody
// can be asked and otherwise asks, whatever a rule, a hook, a grant or accept-edits would allow.
// The key files are refused in every mode. What a command does that its line does not say is put
// back after it by the shell tools' watch (core/platform/file_guard.h).
std::optional<ToolCallOutcome> Dispatcher::protected_files_step(CallState& s) {
  const CallRecord& call = s.call;
  const tools::ToolTraits& traits = tools::tool_traits(call.name);
  const nlohmann::json& input = s.input;
  const bool nobody_to_ask = config_.bypass_permissions || config_.approval_never;
  auto refuse_because = [&](const std::string& reason) {
    TEVRA_WARN(kTarget, "tool call reaches a protected file", log::str("tool", call.name), log::str("reason", reason));
    reporter_.decided(call.id, call.name, input);
    permissions::denial_log_record(call.name, input, reason);
    return ToolCallOutcome{permission_denied(call, s.start, input, "permission denied: " + reason, reason)};
  };
  auto ask_because = [&](std::string reason, std::string word) {
    s.protected_ask = true;
    if (!s.protected_reason.empty()) s.protected_reason += "; ";
    s.protected_reason += reason;
    s.protected_words.push_back(std::move(word));
  };
  constexpr std::string_view kRuleFileText =
      "holds the user's permission rules, hooks or MCP servers, which only the user changes";
  constexpr std::string_view kNobody = ", and nobody can be asked here";

  if (const std::optional<std::string> command = command_text(call.name, input)) {
    const permissions::ShellProtectedReach reach = permissions::shell_protected_reach(*command, s.cwd);
    const auto worst = static_cast<permissions::ProtectedPlace>(reach.worst);
    // A word bash fills in ("$f") is named by the place it stands for.
    const bool filled_in = reach.shown.find_first_of("$`") != std::string::npos && !reach.place.empty() &&
                           reach.place.find(permissions::kUnknownText) == std::string::npos;
    const std::string shown = filled_in ? "`" + reach.place + "` (as `" + reach.shown + "`)" : "`" + reach.shown + "`";
    // A path the line does not settle is asked about (no rule or grant answers for the user), and
    // refused where nobody can be asked; one that settles to a key file is refused in every mode.
    if (worst == permissions::ProtectedPlace::kKeyFile && reach.unsettled) {
      const std::string reason = "the command may read or change `" + reach.shown +
                                 "`, which could be any file, one that holds the user's keys among them";
      if (nobody_to_ask) return refuse_because(reason + "; no tool reads or writes those");
      ask_because(reason, reach.shown);
    } else if (worst == permissions::ProtectedPlace::kKeyFile) {
      return refuse_because("the command may read or change " + shown +
                            ", which holds the user's keys; no tool reads or writes it");
    }
    if (worst == permissions::ProtectedPlace::kRuleFile || !reach.rule_places.empty()) {
      const std::string place = !reach.place.empty() && reach.place.front() == '/' ? reach.place
                                : reach.rule_places.empty()                        ? std::string()
                                                                                   : reach.rule_places.front();
      const std::string reason = place.empty()
                                     ? "the command may change " + shown + ", which " + std::string(kRuleFileText)
                                     : "the command may change " + shown + ": it " + permissions::rule_file_role(place);
      if (nobody_to_ask) return refuse_because(reason + std::string(kNobody));
      ask_because(reason, reach.shown);
      s.rule_places = reach.rule_places;
    } else if (worst == permissions::ProtectedPlace::kSettings) {
      const std::string reason = "the command may read or change " + shown + " in the user's settings folder";
      if (nobody_to_ask) return refuse_because(reason + std::string(kNobody));
      ask_because(reason, reach.shown);
    }
    const auto rules = config_.rules ? config_.rules->get()
                                     : std::make_shared<const permissions::PermissionRuleSet>(
                                           permissions::permission_rules_builtin());
    if (auto hit = permissions::shell_read_rule_hit(*rules, *command, s.cwd)) {
      const std::string rule = permissions::permission_rule_as_written(hit->rule);
      const std::string reason = "the command may read `" + hit->word + "`, which the rule " + rule +
                                 (hit->deny ? " denies" : " asks about");
      if (nobody_to_ask) return refuse_because(reason + (hit->deny ? std::string() : std::string(kNobody)));
      ask_because(reason, hit->word);
    }
    return std::nullopt;
  }

  // A file tool writing a rule file, in any spelling (links followed).
  if (traits.writes_files) {
    for (const std::string& given : file_tool_paths(call.name, input)) {
      const std::string absolute = platform::resolve_tool_path(std::filesystem::path(s.cwd), given).string();
      if (permissions::protected_place(absolute) < permissions::ProtectedPlace::kRuleFile) continue;
      const std::string reason = "`" + given + "` " + permissions::rule_file_role(absolute);
      if (nobody_to_ask) return refuse_because(reason + std::string(kNobody));
      ask_because(reason, given);
    }
    return std::nullopt;
  }
  // install_mcp_server adds a server the next session starts: a change of the user's mcp.json.
  if (call.name == tools::kInstallMcpServerTool) {
    const std::string reason = "install_mcp_server changes `~/.pavix/mcp.json`, which " + std::string(kRuleFileText);
    if (nobody_to_ask) return refuse_because(reason + std::string(kNobody));
    ask_because(reason, "~/.pavix/mcp.json");
  }
  return std::nullopt;
}

// Step 6: the permission rules deny, ask or allow; a deny rule refuses the call here.
std::optional<ToolCallOutcome> Dispatcher::deny_rule_step(CallState& s) {
  const CallRecord& call = s.call;
  const nlohmann::json& input = s.input;
  s.rules = config_.rules
                ? config_.rules->get()
                : std::make_shared<const permissions::PermissionRuleSet>(permissions::permission_rules_builtin());
  s.evaluation = permissions::evaluate_permission_rules_detailed(*s.rules, call.name, input, s.cwd);
  const permissions::RuleVerdict verdict = s.evaluation.verdict;
  if (verdict == permissions::RuleVerdict::kAllow) TEVRA_DEBUG(kTarget, "permission rule allowed tool call");
  if (verdict == permissions::RuleVerdict::kAsk) TEVRA_DEBUG(kTarget, "permission rule forces interactive prompt");
  if (verdict != permissions::RuleVerdict::kDeny) return std::nullopt;
  const auto rule = permissions::matching_deny_rule(*s.rules, call.name, input, s.cwd);
  std::string reason = "denied by rule: " + (rule ? permissions::permission_rule_as_written(*rule) : "deny rule");
  TEVRA_WARN(kTarget, "permission rule denied tool call", log::str("tool", call.name), log::str("reason", reason));
  permissions::denial_log_record(call.name, input, reason);
  // The model and the PermissionDenied hooks learn which rule refused it: no user did.
  reporter_.decided(call.id, call.name, input);
  return ToolCallOutcome{permission_denied(call, s.start, input, reason, reason)};
}

// A path or URL the checks cannot read as the tool reads it (a positional input, a path that is
// not a text ...) could be any place: a rule, a hook condition or a protected place may cover
// it. It asks, never carried by an allow rule or grant; where nobody can be asked it is refused.
std::optional<ToolCallOutcome> Dispatcher::unread_input_step(CallState& s) {
  const CallRecord& call = s.call;
  const nlohmann::json& input = s.input;
  s.unread = permissions::unread_call_input(call.name, input);
  if (!s.unread) return std::nullopt;
  const permissions::RuleEvaluation& evaluation = s.evaluation;
  const std::string against = evaluation.unchecked_deny
                                  ? "the deny rule " +
                                        permissions::permission_rule_as_written(*evaluation.unchecked_deny)
                                  : std::string("the rules and the protected places");
  const std::string member(tools::tool_traits(call.name).opens_member);
  const std::string reason = "the call could not be checked against " + against + ": " + *s.unread +
                             "; name what it opens as a text member (`" + member + "`) of an object";
  if (config_.bypass_permissions || config_.approval_never) {
    TEVRA_WARN(kTarget, "tool input could not be checked", log::str("tool", call.name), log::str("reason", reason));
    permissions::denial_log_record(call.name, input, reason);
    return refuse(call, s.start, input, "permission denied: " + reason);
  }
  s.unchecked_ask = true;
  return std::nullopt;
}

// What the shell analysis cannot check is taken at its worst: a part that could be any program
// and could meet a deny rule, or a removal whose target may be the home folder, asks; where
// nobody can be asked it is refused, saying what could not be checked. A removal of the home or
// root folder is refused in every mode.
std::optional<ToolCallOutcome> Dispatcher::shell_check_step(CallState& s) {
  const CallRecord& call = s.call;
  const nlohmann::json& input = s.input;
  // verify runs its `cmd` as run_bash runs its command.
  if (!tools::tool_traits(call.name).runs_command() && call.name != tools::kVerifyTool) return std::nullopt;
  const permissions::RuleEvaluation& evaluation = s.evaluation;
  const std::string command = command_text(call.name, input).value_or(std::string());
  std::optional<std::string> unchecked;
  if (evaluation.unchecked_deny) {
    unchecked = "the command could not be checked against the deny rule " +
                permissions::permission_rule_as_written(*evaluation.unchecked_deny) + ": `" +
                evaluation.unchecked_part + "` could run any program" +
                (evaluation.unchecked_why.empty() ? std::string() : " (" + evaluation.unchecked_why + ")");
  }
  const permissions::WipeFinding wipe = permissions::wipe_risk(command, s.cwd);
  if (wipe.risk == permissions::WipeRisk::kCertain) {
    // Refused in every mode, as run_bash itself refuses the spellings its classifier knows.
    const std::string reason = "`" + wipe.part + "` removes the home folder, the root folder or a folder above either";
    permissions::denial_log_record(call.name, input, reason);
    return refuse(call, s.start, input,
                  call.name + ": refused dangerous command (recursive force delete on home/root): " + reason +
                      ". This command is denied even with --yolo. If you genuinely need it, exit pavix and run it "
                      "manually after careful review.");
  }
  if (!unchecked && wipe.risk == permissions::WipeRisk::kPossible) {
    // A folder the line names for sure is named with why it counts; else the line does not say.
    unchecked = !wipe.named.empty()
                    ? "`" + wipe.part + "` removes " + wipe.named
                    : "the command could not be checked against the refusal to remove the home folder: `" + wipe.part +
                          "` removes a folder the command line does not name for sure";
  }
  if (!unchecked) return std::nullopt;
  if (config_.bypass_permissions || config_.approval_never) {
    TEVRA_WARN(kTarget, "shell command could not be checked", log::str("reason", *unchecked));
    permissions::denial_log_record(call.name, input, *unchecked);
    return refuse(call, s.start, input, "permission denied: " + *unchecked);
  }
  s.unchecked_ask = true;
  return std::nullopt;
}

// Step 7. An allow rule never covers a sensitive place, in any spelling (a shell command may
// write where it only seems to read: `git diff --output=.git/hooks/x`), nor a file a Read(...)
// rule holds back: such a call goes on to the question the sensitive place forces below.
// Nor does it cover a read in the user's settings folders: that asks below. A fetch of a host on
// this machine or its network is covered by an allow rule the user wrote for that host or for
// the tool (the built-in rules only deny), so a headless run can reach a local server it was
// told to; without one it asks in the web step.
std::optional<ToolCallOutcome> Dispatcher::allow_step(CallState& s) {
  const CallRecord& call = s.call;
  const nlohmann::json& input = s.input;
  const std::string& cwd = s.cwd;
  const permissions::RuleVerdict verdict = s.evaluation.verdict;
  s.ask_flag = verdict == permissions::RuleVerdict::kAsk || s.hook_decision == "ask" || s.unchecked_ask ||
               s.protected_ask;
  if (call.name == tools::kWebFetchTool && !config_.bypass_permissions) s.private_host = private_fetch_host(input);
  const bool rule_allows = verdict == permissions::RuleVerdict::kAllow &&
                           !touches_sensitive_place(call.name, input, cwd, s.added) &&
                           !(s.tool->permission_class() == PermissionClass::kRead &&
                             reads_settings_folder(call.name, input, cwd, open_folders())) &&
                           !(tools::tool_traits(call.name).runs_command() && input.is_object() &&
                             input.contains("command") && input["command"].is_string() &&
                             permissions::shell_reads_meet_read_rules(*s.rules, input["command"].get<std::string>(),
                                                                      cwd));
  if (!s.ask_flag && (s.hook_decision == "allow" || rule_allows)) {
    fetch_private_host_ = s.private_host;  // a hook that allows the call allows its host
    return run(s);
  }
  return std::nullopt;
}

// Step 8: the permission question as the steps above leave it.
void Dispatcher::make_question(CallState& s) {
  const CallRecord& call = s.call;
  const nlohmann::json& input = s.input;
  s.cls = s.tool->permission_class();
  s.request.tool_name = call.name;
  s.request.input_summary = permission_input_summary(input, s.tool->permission_subject());
  s.request.permission_class = s.cls;
  s.request.preview = build_permission_preview(call.name, input, s.request.input_summary, s.cwd, s.added,
                                               s.rules.get());
  if (s.unread) {
    s.request.preview = preview::Generic{"input not in the named form (" + *s.unread +
                                         "): " + permissions::permission_summary(input)};
    s.request.reason = "its input is not in the named form (" + *s.unread + ")";
  }
  if (s.protected_ask) explain_protected(s);
}

void Dispatcher::explain_protected(CallState& s) {
  if (auto* bash = std::get_if<preview::BashCommand>(&s.request.preview)) {
    bash->risk.kind = BashRisk::Kind::kSensitive;
    bash->risk.reason = s.protected_reason;
    for (const std::string& w : s.protected_words) {
      auto& paths = bash->risk.sensitive_paths;
      if (std::find(paths.begin(), paths.end(), w) == paths.end()) paths.push_back(w);
    }
  } else if (auto* write = std::get_if<preview::FileWrite>(&s.request.preview)) {
    write->change_summary += " (" + s.protected_reason + ")";
  } else {
    s.request.preview = preview::Generic{s.protected_reason + ": " + s.request.input_summary};
  }
  s.request.input_summary = s.protected_reason + ": " + s.request.input_summary;
  s.request.yolo_refuses = true;
}

// Step 9: web tools are decided here. A fetch whose host stands for an address on this machine
// or its network (loopback, private, link-local, unique-local) asks as an ask rule would, unless
// the user let that host be reached for the session; the tool then reaches such an address only
// for the hosts allowed (it checks the address it really connects to).
std::optional<ToolCallOutcome> Dispatcher::web_step(CallState& s) {
  if (!tools::tool_traits(s.call.name).web) return std::nullopt;
  const bool granted = s.private_host && web_host_granted(*s.private_host);
  fetch_private_host_ = s.private_host;
  if (!s.ask_flag && (!s.private_host || granted)) return run(s);
  // Where nobody can be asked the model and the user are told why: no user refused it.
  std::optional<std::string> why;
  if (!s.ask_flag && s.private_host) {
    why = "it fetches " + *s.private_host +
          ", an address on this machine or its network; allow it with the rule WebFetch(domain:" + *s.private_host +
          ") in a settings file";
  }
  if (config_.approval_never) {
    const std::string reason = s.ask_flag
                                   ? "ApprovalPolicy=Never (ask-rule, no interactive prompt available)"
                                   : "ApprovalPolicy=Never (private network address, no interactive prompt available)";
    permissions::denial_log_record(s.call.name, s.input, reason);
    return ToolCallOutcome{refuse(s.call, s.start, s.input,
                                  "permission denied: " + (why ? *why : std::string("an ask rule matches it")) +
                                      ", and the approval policy is never, so nobody can be asked")};
  }
  s.request.reason = why;
  // web_search asks only where a rule or hook says so, and then always: a grant of it would change
  // nothing. (A host granted for a fetch covers its later fetches that no rule makes ask.)
  s.request.always_asks = tools::tool_traits(s.call.name).rule_family == tools::RuleFamily::kWebSearch;
  return ask(s, false);
}

// Step 10: the read check.
std::optional<ToolCallOutcome> Dispatcher::read_paths_step(CallState& s) {
  if (s.cls != PermissionClass::kRead) return std::nullopt;
  auto paths = tools::read_tool_paths(s.call.name, s.input);
  ReadPathVerdict v = check_read_paths(paths, s.cwd, s.added, open_folders());
  if (v.kind == ReadPathVerdict::Kind::kFine && !s.unread) return run(s);
  if (s.unread) {
    // The question shows the input as given (step 8).
  } else if (v.kind == ReadPathVerdict::Kind::kSensitive || v.kind == ReadPathVerdict::Kind::kKeyFile) {
    s.sensitive_read = true;
    s.request.preview = preview::FileRead{v.path, preview::ReadAccess::kSensitive, std::nullopt};
  } else {
    std::filesystem::path parent = std::filesystem::path(v.path).parent_path();
    std::string suggestion = parent.empty() ? v.path : parent.string();
    s.request.preview = preview::FileRead{v.path, preview::ReadAccess::kOutsideWorkspace, suggestion};
  }
  return std::nullopt;
}

// Step 11: the sandbox mode and the approval policy, the tool's own auto-allow, accept-edits and
// the read-only shell shortcut; what is left asks the user.
ToolCallOutcome Dispatcher::policy_step(CallState& s) {
  const CallRecord& call = s.call;
  const nlohmann::json& input = s.input;
  const std::string& cwd = s.cwd;
  const PermissionClass cls = s.cls;
  const tools::ToolHandle& tool = s.tool;
  const bool approval_never = config_.approval_never;
  const auto mode = config_.sandbox.mode;
  if (mode == config::SandboxMode::ReadOnly && cls != PermissionClass::kRead)
    return refuse_with(s, "sandbox=read-only");
  const auto* bash = std::get_if<preview::BashCommand>(&s.request.preview);
  const bool runs_command = tools::tool_traits(call.name).runs_command();
  const bool bash_sensitive = runs_command && bash != nullptr && bash->risk.kind == BashRisk::Kind::kSensitive;
  const bool write_sensitive = tools::tool_traits(call.name).writes_files && cls == PermissionClass::kWrite &&
                               write_target_sensitive(input, cwd);
  const bool forced = !config_.bypass_permissions && (s.sensitive_read || bash_sensitive || write_sensitive);
  if (forced || s.ask_flag) {
    if (approval_never) return refuse_with(s, "ApprovalPolicy=Never (sensitive edit / ask-rule)");
    return ask(s, false);
  }
  if (tool->auto_allow() && (mode == config::SandboxMode::DangerFullAccess || tool->auto_allow_any_sandbox())) {
    return run(s);
  }
  if (config_.bypass_permissions) return run(s);
  if (config_.accept_edits && config_.accept_edits->load() && cls == PermissionClass::kWrite &&
      tools::tool_traits(call.name).writes_files && write_target_inside_roots(input, cwd, s.added)) {
    return run(s);
  }
  // The read-only shortcut: not for a line whose reads a Read(...) rule holds back, nor for a git
  // command git's configuration (wherever it is set) can make start a program.
  if (runs_command && !approval_never && bash != nullptr && bash->risk.kind == BashRisk::Kind::kNormal &&
      permissions::read_only_autoallow_enabled() && permissions::is_read_only_command(bash->command) &&
      !permissions::shell_reads_meet_read_rules(*s.rules, bash->command, cwd) &&
      !permissions::git_command_may_start_configured_programs(bash->command, cwd)) {
    return run(s);
  }
  if (approval_never) {
    if (mode == config::SandboxMode::DangerFullAccess || tool->auto_allow_any_sandbox()) {
      return run(s);
    }
    return refuse_with(s, "ApprovalPolicy=Never (no interactive prompt available)");
  }
  const bool risky_bash = runs_command && (bash == nullptr || bash->risk.kind != BashRisk::Kind::kNormal);
  return ask(s, !risky_bash);
}

ToolCallOutcome Dispatcher::clear_to_run(const CallRecord& call, std::size_t index, MonoTime start,
                                         const tools::ToolHandle& tool, nlohmann::json input, std::uint64_t args_hash) {
  reporter_.decided(call.id, call.name, input);

  const std::string name = tool->name();
  if (name == tools::kExitPlanModeTool || name == tools::kEnterPlanModeTool || name == tools::kFinalAnswerTool) {
    SpecialCall s{call.id, call.name, index, std::move(input), start, args_hash};
    if (name == tools::kExitPlanModeTool) return ExitPlanModeOutcome{std::move(s)};
    if (name == tools::kEnterPlanModeTool) return EnterPlanModeOutcome{std::move(s)};
    return FinalAnswerOutcome{std::move(s)};
  }
  RunOutcome run;
  run.call_id = call.id;
  run.name = call.name;
  run.index = index;
  run.start = start;
  run.tool = tool;
  run.input = std::move(input);
  run.context = tool_context_from_config(config_, p_.events, p_.cancel, p_.session_writer, call.id, p_.session_id,
                                         p_.read_tracker);
  // Texts that send the model to read a file name the read tool it actually has.
  if (p_.tool_set != nullptr && !p_.tool_set->by_name.contains(tools::kReadFileTool) &&
      p_.tool_set->by_name.contains(tools::kReadFilesTool)) {
    run.context->read_tool = tools::kReadFilesTool;
  }
  // A fetch reaches a private address only for the host this decision allowed (asked, granted for
  // the session, or anything under bypass) and the hosts granted for the session; a host that
  // stood for a public address when decided stays public for the tool.
  if (call.name == tools::kWebFetchTool) {
    run.context->private_network_any = config_.bypass_permissions;
    run.context->private_network_hosts = granted_web_hosts();
    if (fetch_private_host_) run.context->private_network_hosts.push_back(*fetch_private_host_);
  }
  fetch_private_host_.reset();
  run.context->rule_files_cleared = std::move(cleared_rule_files_);
  cleared_rule_files_.clear();
  // A write tool writes only where this decision looked: the targets judged above, resolved as
  // the tool resolves them (an input the checks could not read was shown whole to the user).
  if (tools::tool_traits(call.name).writes_files && !permissions::unread_call_input(call.name, run.input)) {
    std::vector<std::filesystem::path> judged;
    for (const std::string& given : file_tool_paths(call.name, run.input)) {
      judged.push_back(platform::resolve_tool_path(run.context->working_dir, given));
    }
    run.context->write_paths = std::move(judged);
  }
  // What the decision above covered in the user's settings folders: the tool touches nothing else
  // there (an input spelled so that this check saw another path than the tool opens is refused).
  for (const std::string& given : file_tool_paths(call.name, run.input)) {
    std::filesystem::path absolute = platform::resolve_tool_path(run.context->working_dir, given);
    if (permissions::settings_place(absolute.string()) != permissions::SettingsPlace::kElsewhere) {
      run.context->settings_paths.push_back(std::move(absolute));
    }
  }
  if (p_.notify_hooks) {
    run.context->task_completed = [notify = p_.notify_hooks](const std::string& id, const std::string& subject) {
      hooks::hook_event::TaskCompleted event;
      event.task_id = id;
      event.task_subject = subject;
      notify(std::move(event));
    };
  }
  run.permission_class = tool->permission_class();
  run.args_hash = args_hash;
  return run;
}

}  // namespace

CallReporter::Sinks call_report_sinks(const DispatchParams& p) {
  return CallReporter::Sinks{p.events, p.session_writer, p.task_log, p.turn, p.turn_span, p.tool_spans, p.session_id};
}

std::vector<ToolCallOutcome> dispatch_tool_calls(const DispatchParams& params, const std::vector<CallRecord>& calls) {
  // What a command still running in the background (or what a command left running) changed in
  // the files that hold the user's rules is put back before these calls are decided, and the user
  // is told of every put-back not told yet (the model is told with its next shell result).
  (void)platform::check_watched_files();
  for (const platform::PutBack& p : platform::take_unannounced_put_backs()) {
    const std::string text = base::utf8_lossy(platform::put_back_text(p));
    TEVRA_WARN(kTarget, "a background command changed a file that holds the user's rules", log::str("what", text));
    agent_event_forward(params.events,
                        AgentEvent{ev::Warning{std::string(platform::kPutBackWarningKind),
                                               base::utf8_lossy(platform::put_back_warning(p))}},
                        "rule file put back", kTarget);
  }
  std::vector<ToolCallOutcome> out;
  out.reserve(calls.size());
  const CallReporter reporter(call_report_sinks(params));
  reporter.begin_answer(calls.size());
  Dispatcher d(params, reporter);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string permission = "unknown";
    if (tools::ToolHandle tool = params.tool_set != nullptr ? tools::tool_set_get(*params.tool_set, calls[i].name)
                                                            : nullptr) {
      permission = std::string(to_string(tool->permission_class()));
    }
    otel::SpanPtr span = reporter.open_span(i, calls[i], permission);
    out.push_back(d.decide(calls[i], i));
    if (!span) continue;
    // A tool that starts another agent links that agent's session to this call.
    if (auto* run = std::get_if<RunOutcome>(&out.back()); run != nullptr && run->context) {
      run->context->trace_parent = tools::ToolTraceParent{span->context().trace_id, span->context().span_id};
    }
  }
  return out;
}

std::string unknown_tool_text(std::string_view name, std::span<const std::string> candidates,
                              const tools::ToolSet& tool_set) {
  std::optional<std::size_t> best;
  std::size_t best_distance = 0;
  bool best_in_set = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    const std::size_t limit = std::max<std::size_t>(2, std::max(name.size(), c.size()) / 4);
    const std::size_t d = base::levenshtein(name, c);
    if (d > limit) continue;
    const bool in_set = tools::tool_set_get(tool_set, c) != nullptr;
    if (!best || d < best_distance || (d == best_distance && in_set && !best_in_set)) {
      best = i;
      best_distance = d;
      best_in_set = in_set;
    }
  }
  std::string text = "unknown tool `" + std::string(name) + "`";
  if (!best) return text;
  const std::string& c = candidates[*best];
  if (best_in_set) return text + ". did you mean `" + c + "`?";
  return text + ". `" + c + "` is a deferred tool — load it first with `tool_search(query=\"select:" + c +
         "\")`, then call it.";
}

}  // namespace tevra::agent
