#include "core/agent/dispatch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "core/base/levenshtein.h"
#include "core/base/siphash.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/http/private_address.h"
#include "core/http/url.h"
#include "core/index/code_index.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/denial_log.h"
#include "core/permissions/engine.h"
#include "core/permissions/path_check.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/readonly_git.h"
#include "core/permissions/rule.h"
#include "core/permissions/subject.h"
#include "core/permissions/wipe_check.h"
#include "core/permissions/bash_preview.h"
#include "core/otel/spans.h"
#include "core/platform/model_path.h"
#include "core/session/writer.h"
#include "core/skills/registry.h"
#include "core/task_log/preview.h"

namespace tevra::agent {
namespace {

constexpr std::string_view kTarget = log::targets::kCoreAgentDispatch;
// How long the web step waits for the resolver when it judges a fetch's host.
constexpr std::chrono::seconds kPrivateLookupWait{10};
constexpr std::string_view kRetryHint = "\n\n(a PermissionDenied hook suggests this call may be retried after adjustment)";

std::expected<nlohmann::json, std::string> parse_input(std::string_view text) {
  auto checked = json::parse_json_text(text);
  if (!checked) return std::unexpected(checked.error().to_string());
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  return value;
}

const hooks::HookOutput* allow_output(const hooks::HookRunResult& r) {
  const auto* allow = std::get_if<hooks::outcome::Allow>(&r.outcome);
  return allow != nullptr ? &allow->output : nullptr;
}

const hooks::HookSpecificOutput* specific(const hooks::HookRunResult& r) {
  const hooks::HookOutput* out = allow_output(r);
  if (out == nullptr || !out->hook_specific_output) return nullptr;
  return &*out->hook_specific_output;
}

FinishedOutcome finished(const DispatchCall& call, MonoTime start, std::string text, std::string kind) {
  FinishedOutcome f;
  f.call_id = call.id;
  f.name = call.name;
  f.start = start;
  f.text = std::move(text);
  f.kind = std::move(kind);
  f.is_error = true;
  return f;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool under(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  std::string r = permissions::normalize_path_lexically(root);
  if (path == r) return true;
  if (r == "/") return path.starts_with("/");
  return path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/';
}

// The resolved form of a path that exists; nullopt otherwise.
std::optional<std::string> resolved(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::string resolved_or_lexical(std::string_view path) {
  auto r = resolved(path);
  return r ? *r : permissions::normalize_path_lexically(path);
}

struct Roots {
  std::string cwd;
  std::vector<std::string> added;
  std::optional<std::string> home;
};

// The part of `absolute`, where links lead, below the open folder that holds it; nullopt when no
// open folder does.
std::optional<std::string> below_open_folder(const std::string& absolute, std::span<const std::string> open_folders) {
  if (open_folders.empty()) return std::nullopt;
  const std::string real = platform::resolve_links_allow_missing(absolute).string();
  for (const std::string& folder : open_folders) {
    if (platform::path_within(real, folder)) return platform::relative_display_path(real, folder);
  }
  return std::nullopt;
}

// The settings-folder rule for a read: the open folders (the loaded skills' own folders, the
// session's side folder) are read like the workspace; their key files never.
permissions::SettingsPlace settings_place_of_read(const std::string& absolute, std::span<const std::string> open_folders) {
  const permissions::SettingsPlace place = permissions::settings_place(absolute);
  if (place == permissions::SettingsPlace::kInside && below_open_folder(absolute, open_folders)) {
    return permissions::SettingsPlace::kElsewhere;
  }
  return place;
}

ReadPathVerdict::Kind judge_path(const std::string& absolute, const Roots& roots) {
  // The program's folders in the workspace, and the home's .agents, hold what the model works
  // with. The home's .pavix is the user's settings folder: it is judged on its own (below).
  bool exempt = under(absolute, roots.cwd + "/.pavix") || under(absolute, roots.cwd + "/.agents") ||
                (roots.home && under(absolute, *roots.home + "/.agents"));
  // The exemption is for the program's own working files, never for the keys kept beside them.
  if (exempt && !is_protected_settings_file(absolute)) return ReadPathVerdict::Kind::kFine;
  if (permissions::classify_sensitive_path(absolute) != permissions::SensitivePathKind::kNeither ||
      is_protected_settings_file(absolute)) {
    return ReadPathVerdict::Kind::kSensitive;
  }
  if (!permissions::path_within_roots(absolute, roots.cwd, roots.added)) return ReadPathVerdict::Kind::kOutside;
  return ReadPathVerdict::Kind::kFine;
}

int severity(ReadPathVerdict::Kind k) {
  switch (k) {
    case ReadPathVerdict::Kind::kFine:
      return 0;
    case ReadPathVerdict::Kind::kOutside:
      return 1;
    case ReadPathVerdict::Kind::kSensitive:
      return 2;
    case ReadPathVerdict::Kind::kKeyFile:
      return 3;
  }
  return 0;
}

bool sensitive_place(const std::string& absolute) {
  return permissions::classify_sensitive_path(absolute) != permissions::SensitivePathKind::kNeither ||
         is_protected_settings_file(absolute) ||
         permissions::settings_place(absolute) != permissions::SettingsPlace::kElsewhere;
}

// The paths a file tool's input names: what a read-class tool reads, the target of a write tool.
std::vector<std::string> file_tool_paths(std::string_view tool, const nlohmann::json& input) {
  if (is_write_tool(tool)) {
    std::vector<std::string> out;
    if (!input.is_object()) return out;
    for (const char* key : {"path", "file_path"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
    }
    return out;
  }
  return tools::read_tool_paths(tool, input);
}

// The first path of a file tool's input that is one of the key files of the user's settings
// folders, in any spelling: no tool reads or writes those, whoever allows it.
std::optional<std::string> key_file_named(std::string_view tool, const nlohmann::json& input, std::string_view cwd) {
  for (const std::string& given : file_tool_paths(tool, input)) {
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(cwd), given).string();
    if (permissions::settings_place(absolute) == permissions::SettingsPlace::kKeyFile) return given;
  }
  return std::nullopt;
}

// Whether a read-class call reads in the user's settings folders outside the folders open to it:
// an allow rule does not cover that, the question does.
bool reads_settings_folder(std::string_view tool, const nlohmann::json& input, std::string_view cwd,
                           std::span<const std::string> open_folders) {
  if (is_write_tool(tool)) return false;
  for (const std::string& given : tools::read_tool_paths(tool, input)) {
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(cwd), given).string();
    if (settings_place_of_read(absolute, open_folders) != permissions::SettingsPlace::kElsewhere) return true;
  }
  return false;
}

// The target is judged as written (resolved as the write tools resolve it, "~" included) and
// where links lead, a dangling link by the path a write through it would create; every path key
// the input gives is judged.
bool write_target_sensitive(const nlohmann::json& input, std::string_view cwd) {
  for (const std::string& path : file_tool_paths("write_file", input)) {
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(cwd), path).string();
    if (sensitive_place(absolute) || sensitive_place(permissions::resolve_link_target(absolute))) return true;
  }
  return false;
}

// Whether the call may write into a sensitive place (the sensitive names, .git, the settings
// folders): a shell line naming one through any command, wrapper or redirection, a file tool
// through its target.
bool touches_sensitive_place(std::string_view tool, const nlohmann::json& input, std::string_view cwd,
                             std::span<const std::string> added) {
  if (tool == "run_bash") {
    auto it = input.is_object() ? input.find("command") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_string()) return false;
    return permissions::bash_path_validation(it->get_ref<const std::string&>(), cwd, added).kind ==
           permissions::BashRisk::Kind::kSensitive;
  }
  return is_write_tool(tool) && write_target_sensitive(input, cwd);
}

void append_hook_context(const AgentConfig& config, const std::string& call_id, std::vector<std::string> texts) {
  if (texts.empty() || !config.hook_context) return;
  std::lock_guard lock(config.hook_context->mu);
  auto& list = config.hook_context->by_call[call_id];
  for (auto& t : texts) list.push_back(std::move(t));
}

class Dispatcher {
 public:
  explicit Dispatcher(const DispatchParams& p) : p_(p), config_(*p.config) {}

  ToolCallOutcome decide(const DispatchCall& call, std::size_t index);

 private:
  enum class Verdict { kRun, kAsk, kAskNoSessionList, kRefuse };

  void record_tool_call(const DispatchCall& call, const nlohmann::json& input) {
    if (p_.session_writer) {
      session::rec::ToolCall rec{base::now(), call.id, call.name, input};
      if (auto r = p_.session_writer->append(session::SessionRecord{std::move(rec)}); !r) {
        TEVRA_WARN(log::targets::kCoreAgent, "failed to write tool call record", log::field("e", r.error().to_string()));
      }
    }
    if (p_.task_log != nullptr && p_.turn) {
      p_.task_log->count_tool_call(call.name);
      task_log::ToolCall ev;
      ev.turn_idx = *p_.turn;
      ev.call_id = call.id;
      ev.tool_name = call.name;
      ev.args_json = task_log::json_value_preview(input);
      p_.task_log->recorder()->record(task_log::AgentTaskEvent{std::move(ev)});
    }
  }

  // Steps 14 and 15: every refusal reads "denied by user" for the model.
  FinishedOutcome refuse(const DispatchCall& call, MonoTime start, const nlohmann::json& input,
                         std::string text = "denied by user") {
    record_tool_call(call, input);
    return permission_denied(call, start, input, std::move(text));
  }

  FinishedOutcome permission_denied(const DispatchCall& call, MonoTime start, const nlohmann::json& input,
                                    std::string text, std::string reason = "denied by user") {
    if (p_.hooks != nullptr) {
      auto results =
          p_.hooks->run(hooks::hook_event::PermissionDenied{call.name, input, call.id, std::move(reason)}, p_.cancel);
      bool retry = std::any_of(results.begin(), results.end(), [](const hooks::HookRunResult& r) {
        const auto* s = specific(r);
        return s != nullptr && s->retry.value_or(false);
      });
      if (retry) text += kRetryHint;
    }
    return finished(call, start, std::move(text), "permission_denied");
  }

  ToolCallOutcome clear_to_run(const DispatchCall& call, std::size_t index, MonoTime start, const tools::ToolHandle& tool,
                               nlohmann::json input);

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
  std::optional<std::vector<std::string>> open_folders_;
  // The private host of the web_fetch call being decided, set by step 9 for clear_to_run.
  std::optional<std::string> fetch_private_host_;
};

ToolCallOutcome Dispatcher::decide(const DispatchCall& call, std::size_t index) {
  const MonoTime start = std::chrono::steady_clock::now();
  auto parsed = parse_input(call.input);
  nlohmann::json shown = parsed ? *parsed : nlohmann::json{{"raw_input", call.input}};
  agent_event_forward(p_.events, AgentEvent{ev::ToolCallStart{ToolCall{call.id, call.name, std::move(shown)}}},
                      "tool call start", kTarget);
  if (!parsed) {
    if (p_.input_truncated) {
      return finished(call, start,
                      "模型输出 tool_use `" + call.name + "` 的参数时被 max_tokens=" +
                          std::to_string(p_.output_token_limit) +
                          " 截断（翻倍重试后仍超限）。建议拆小：先 write_file 写框架再 edit_file 分块填，或拆多个文件。",
                      "invalid_args");
    }
    return finished(call, start, "invalid tool arguments: " + parsed.error(), "invalid_args");
  }
  tools::ToolHandle tool = p_.tool_set != nullptr ? tools::tool_set_get(*p_.tool_set, call.name) : nullptr;
  if (!tool) {
    static const tools::ToolSet kEmpty;
    return finished(call, start, unknown_tool_text(call.name, p_.candidate_names, p_.tool_set ? *p_.tool_set : kEmpty),
                    "unknown_tool");
  }
  nlohmann::json input = std::move(*parsed);
  // An input naming two different paths is refused before any hook or rule sees it: the tool
  // would write one and the checks might judge the other.
  if (auto conflict = permissions::path_key_conflict(call.name, input)) {
    return finished(call, start, std::move(*conflict), "invalid_args");
  }
  const std::string cwd = tools::effective_working_dir(config_.tools.worktree_path, config_.working_dir).string();
  const std::vector<std::string> added = config_.added_dirs ? config_.added_dirs->snapshot() : std::vector<std::string>{};

  // Step 4: PreToolUse.
  std::optional<std::string> hook_decision;
  if (p_.hooks != nullptr) {
    auto results = p_.hooks->run(hooks::hook_event::PreToolUse{call.name, input, call.id}, p_.cancel);
    for (const auto& r : results) {
      if (const auto* block = std::get_if<hooks::outcome::Block>(&r.outcome)) {
        return finished(call, start, "blocked by hook: " + block->reason, "hook_blocked");
      }
    }
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
      const auto* s = specific(*it);
      if (s != nullptr && s->updated_input) {
        input = *s->updated_input;
        break;
      }
    }
    append_hook_context(config_, call.id, hooks::collect_hook_additional_context(results));
    hook_decision = pretool_permission_decision(results);
  }

  // Step 5: PermissionRequest.
  if (p_.hooks != nullptr && !config_.bypass_permissions) {
    auto results =
        p_.hooks->run(hooks::hook_event::PermissionRequest{call.name, input, std::nullopt}, p_.cancel);
    bool allow_seen = false;
    std::optional<nlohmann::json> updated_input;
    std::optional<nlohmann::json> updated_permissions;
    for (const auto& r : results) {
      const auto* s = specific(r);
      if (s == nullptr || !s->decision) continue;
      const auto& d = *s->decision;
      if (d.behavior == "deny") {
        std::string message = d.message ? std::string(base::trim_ws(*d.message)) : std::string();
        if (message.empty()) message = "denied by PermissionRequest hook";
        else message = *d.message;
        record_tool_call(call, input);
        permissions::denial_log_record(call.name, input, message);
        return permission_denied(call, start, input, "permission denied: " + message, message);
      }
      if (d.behavior == "allow") {
        allow_seen = true;
        updated_input = d.updated_input;
        updated_permissions = d.updated_permissions;
      }
    }
    if (allow_seen) {
      if (updated_input) input = std::move(*updated_input);
      if (updated_permissions) {
        TEVRA_WARN(kTarget,
                   "PermissionRequest updatedPermissions is deferred (not applied): dynamic permission-mode / "
                   "RuleSet mutation is out of scope for this batch");
      }
      if (hook_decision != "ask") hook_decision = "allow";
    }
  }

  // A hook's rewritten input is held to the same rule.
  if (auto conflict = permissions::path_key_conflict(call.name, input)) {
    return finished(call, start, std::move(*conflict), "invalid_args");
  }
  // The key files of the user's settings folders are never read or written by a tool: no rule,
  // hook, grant or mode opens them, and no question is asked.
  if (auto key = key_file_named(call.name, input, cwd)) {
    const std::string reason = "`" + *key + "` holds the user's keys; no tool reads or writes it";
    TEVRA_WARN(kTarget, "tool call names a key file", log::str("tool", call.name));
    record_tool_call(call, input);
    permissions::denial_log_record(call.name, input, reason);
    return permission_denied(call, start, input, "permission denied: " + reason, reason);
  }

  // Step 6: rules.
  std::shared_ptr<const permissions::PermissionRuleSet> rules =
      config_.rules ? config_.rules->get() : std::make_shared<const permissions::PermissionRuleSet>(permissions::permission_rules_builtin());
  const permissions::RuleEvaluation evaluation =
      permissions::evaluate_permission_rules_detailed(*rules, call.name, input, cwd);
  const permissions::RuleVerdict verdict = evaluation.verdict;
  if (verdict == permissions::RuleVerdict::kAllow) TEVRA_DEBUG(kTarget, "permission rule allowed tool call");
  if (verdict == permissions::RuleVerdict::kAsk) TEVRA_DEBUG(kTarget, "permission rule forces interactive prompt");
  if (verdict == permissions::RuleVerdict::kDeny) {
    const auto rule = permissions::matching_deny_rule(*rules, call.name, input, cwd);
    std::string reason = "denied by rule: " + (rule ? permissions::permission_rule_to_string(*rule) : "deny rule");
    TEVRA_WARN(kTarget, "permission rule denied tool call", log::str("tool", call.name), log::str("reason", reason));
    permissions::denial_log_record(call.name, input, reason);
    return refuse(call, start, input);
  }

  // What the shell analysis cannot check is taken at its worst: a part that could be any program
  // and could meet a deny rule, or a removal whose target may be the home folder, asks; where
  // nobody can be asked it is refused, saying what could not be checked.
  bool unchecked_ask = false;
  // A path or URL the checks cannot read as the tool reads it (a positional input, a path that is
  // not a text ...) could be any place: a rule, a hook condition or a protected place may cover
  // it. It asks, never carried by an allow rule or grant; where nobody can be asked it is refused.
  const std::optional<std::string> unread = permissions::unread_call_input(call.name, input);
  if (unread) {
    const std::string against =
        evaluation.unchecked_deny ? "the deny rule " + permissions::permission_rule_to_string(*evaluation.unchecked_deny)
                                  : std::string("the rules and the protected places");
    const std::string member = call.name == "run_bash" ? "command" : call.name == "web_fetch" ? "url" : "path";
    const std::string reason = "the call could not be checked against " + against + ": " + *unread +
                               "; name what it opens as a text member (`" + member + "`) of an object";
    if (config_.bypass_permissions || config_.approval_never) {
      TEVRA_WARN(kTarget, "tool input could not be checked", log::str("tool", call.name), log::str("reason", reason));
      permissions::denial_log_record(call.name, input, reason);
      return refuse(call, start, input, "permission denied: " + reason);
    }
    unchecked_ask = true;
  }
  if (call.name == "run_bash") {
    const std::string command = input.is_object() && input.contains("command") && input["command"].is_string()
                                    ? input["command"].get<std::string>()
                                    : std::string();
    std::optional<std::string> unchecked;
    if (evaluation.unchecked_deny) {
      unchecked = "the command could not be checked against the deny rule " +
                  permissions::permission_rule_to_string(*evaluation.unchecked_deny) + ": `" + evaluation.unchecked_part +
                  "` could run any program";
    }
    const permissions::WipeFinding wipe = permissions::wipe_risk(command, cwd);
    if (wipe.risk == permissions::WipeRisk::kCertain) {
      // Refused in every mode, as run_bash itself refuses the spellings its classifier knows.
      const std::string reason = "`" + wipe.part + "` removes the home folder, the root folder or a folder above either";
      permissions::denial_log_record(call.name, input, reason);
      return refuse(call, start, input,
                    "run_bash: refused dangerous command (recursive force delete on home/root): " + reason +
                        ". This command is denied even with --yolo. If you genuinely need it, exit pavix and run it "
                        "manually after careful review.");
    }
    if (!unchecked && wipe.risk == permissions::WipeRisk::kPossible) {
      unchecked = "the command could not be checked against the refusal to remove the home folder: `" + wipe.part +
                  "` removes a folder the command line does not name for sure";
    }
    if (unchecked) {
      if (config_.bypass_permissions || config_.approval_never) {
        TEVRA_WARN(kTarget, "shell command could not be checked", log::str("reason", *unchecked));
        permissions::denial_log_record(call.name, input, *unchecked);
        return refuse(call, start, input, "permission denied: " + *unchecked);
      }
      unchecked_ask = true;
    }
  }

  // Step 7. An allow rule never covers a sensitive place, in any spelling (a shell command may
  // write where it only seems to read: `git diff --output=.git/hooks/x`), nor a file a Read(...)
  // rule holds back: such a call goes on to the question the sensitive place forces below.
  // Nor does it cover a read in the user's settings folders, or a fetch of a host on this machine
  // or its network: those ask below.
  const bool ask_flag = verdict == permissions::RuleVerdict::kAsk || hook_decision == "ask" || unchecked_ask;
  std::optional<std::string> private_host;
  if (call.name == "web_fetch" && !config_.bypass_permissions) private_host = private_fetch_host(input);
  const bool rule_allows = verdict == permissions::RuleVerdict::kAllow &&
                           !touches_sensitive_place(call.name, input, cwd, added) &&
                           !(tool->permission_class() == PermissionClass::kRead &&
                             reads_settings_folder(call.name, input, cwd, open_folders())) &&
                           !private_host &&
                           !(call.name == "run_bash" && input.is_object() && input.contains("command") &&
                             input["command"].is_string() &&
                             permissions::shell_reads_meet_read_rules(*rules, input["command"].get<std::string>(), cwd));
  if (!ask_flag && (hook_decision == "allow" || rule_allows)) {
    fetch_private_host_ = private_host;  // a hook that allows the call allows its host
    return clear_to_run(call, index, start, tool, std::move(input));
  }

  // Step 8: the request.
  const PermissionClass cls = tool->permission_class();
  PermissionRequest request;
  request.tool_name = call.name;
  request.input_summary = permission_input_summary(input, tool->permission_subject());
  request.permission_class = cls;
  request.preview = build_permission_preview(call.name, input, request.input_summary, cwd, added, rules.get());
  if (unread) {
    request.preview = preview::Generic{"input not in the named form (" + *unread + "): " + permissions::permission_summary(input)};
  }
  const bool approval_never = config_.approval_never;
  const auto mode = config_.sandbox.mode;

  auto refuse_with = [&](std::string_view reason) {
    permissions::denial_log_record(call.name, input, reason);
    return ToolCallOutcome{refuse(call, start, input)};
  };
  auto ask = [&](bool consult_session) -> ToolCallOutcome {
    if (consult_session && p_.allow_list != nullptr &&
        session_scope_allows(PermissionCall{call.name, cls, input, cwd, added}, *p_.allow_list)) {
      return clear_to_run(call, index, start, tool, std::move(input));
    }
    if (p_.allow_list == nullptr) {
      permissions::denial_log_record(call.name, input, "prompt channel closed");
      return ToolCallOutcome{refuse(call, start, input)};
    }
    request.request_id = new_permission_request_id();
    AskOutcome answer = ask_permission(std::move(request), input, *p_.allow_list, p_.events, p_.cancel);
    if (answer == AskOutcome::kDenied) return ToolCallOutcome{refuse(call, start, input)};
    return clear_to_run(call, index, start, tool, std::move(input));
  };

  // Step 9: web tools are decided here. A fetch whose host stands for an address on this machine
  // or its network (loopback, private, link-local, unique-local) asks as an ask rule would, unless
  // the user let that host be reached for the session; the tool then reaches such an address only
  // for the hosts allowed (it checks the address it really connects to).
  if (call.name == "web_fetch" || call.name == "web_search") {
    const bool granted = private_host && web_host_granted(*private_host);
    fetch_private_host_ = private_host;
    if (!ask_flag && (!private_host || granted)) return clear_to_run(call, index, start, tool, std::move(input));
    if (approval_never) {
      return refuse_with(ask_flag ? "ApprovalPolicy=Never (ask-rule, no interactive prompt available)"
                                  : "ApprovalPolicy=Never (private network address, no interactive prompt available)");
    }
    return ask(false);
  }

  // Step 10: the read check.
  bool sensitive_read = false;
  if (cls == PermissionClass::kRead) {
    auto paths = tools::read_tool_paths(call.name, input);
    ReadPathVerdict v = check_read_paths(paths, cwd, added, open_folders());
    if (v.kind == ReadPathVerdict::Kind::kFine && !unread) return clear_to_run(call, index, start, tool, std::move(input));
    if (unread) {
      // The question shows the input as given (above).
    } else if (v.kind == ReadPathVerdict::Kind::kSensitive || v.kind == ReadPathVerdict::Kind::kKeyFile) {
      sensitive_read = true;
      request.preview = preview::FileRead{v.path, preview::ReadAccess::kSensitive, std::nullopt};
    } else {
      std::filesystem::path parent = std::filesystem::path(v.path).parent_path();
      std::string suggestion = parent.empty() ? v.path : parent.string();
      request.preview = preview::FileRead{v.path, preview::ReadAccess::kOutsideWorkspace, suggestion};
    }
  }

  // Step 11.
  if (mode == config::SandboxMode::ReadOnly && cls != PermissionClass::kRead) return refuse_with("sandbox=read-only");
  const auto* bash = std::get_if<preview::BashCommand>(&request.preview);
  const bool bash_sensitive = call.name == "run_bash" && bash != nullptr && bash->risk.kind == BashRisk::Kind::kSensitive;
  const bool write_sensitive =
      is_write_tool(call.name) && cls == PermissionClass::kWrite && write_target_sensitive(input, cwd);
  const bool forced = !config_.bypass_permissions && (sensitive_read || bash_sensitive || write_sensitive);
  if (forced || ask_flag) {
    if (approval_never) return refuse_with("ApprovalPolicy=Never (sensitive edit / ask-rule)");
    return ask(false);
  }
  if (tool->auto_allow() && (mode == config::SandboxMode::DangerFullAccess || tool->auto_allow_any_sandbox())) {
    return clear_to_run(call, index, start, tool, std::move(input));
  }
  if (config_.bypass_permissions) return clear_to_run(call, index, start, tool, std::move(input));
  if (config_.accept_edits && config_.accept_edits->load() && cls == PermissionClass::kWrite &&
      is_write_tool(call.name) && write_target_inside_roots(input, cwd, added)) {
    return clear_to_run(call, index, start, tool, std::move(input));
  }
  // The read-only shortcut: not for a line whose reads a Read(...) rule holds back, nor for a git
  // command the repository's configuration can make start a program.
  if (call.name == "run_bash" && !approval_never && bash != nullptr && bash->risk.kind == BashRisk::Kind::kNormal &&
      permissions::read_only_autoallow_enabled() && permissions::is_read_only_command(bash->command) &&
      !permissions::shell_reads_meet_read_rules(*rules, bash->command, cwd) &&
      !permissions::git_command_may_run_repository_programs(bash->command, cwd)) {
    return clear_to_run(call, index, start, tool, std::move(input));
  }
  if (approval_never) {
    if (mode == config::SandboxMode::DangerFullAccess || tool->auto_allow_any_sandbox()) {
      return clear_to_run(call, index, start, tool, std::move(input));
    }
    return refuse_with("ApprovalPolicy=Never (no interactive prompt available)");
  }
  const bool risky_bash = call.name == "run_bash" && (bash == nullptr || bash->risk.kind != BashRisk::Kind::kNormal);
  return ask(!risky_bash);
}

ToolCallOutcome Dispatcher::clear_to_run(const DispatchCall& call, std::size_t index, MonoTime start,
                                         const tools::ToolHandle& tool, nlohmann::json input) {
  const std::uint64_t args_hash = tool_args_hash(input);
  record_tool_call(call, input);

  // final_answer is bounded by its guard (the third refusal in a row takes a valid answer, and
  // ends the turn on input that is none): a stall verdict here would pre-empt that verdict.
  if (p_.history != nullptr && call.name != "final_answer") {
    const std::size_t cap = p_.history->capacity();
    auto entries = p_.history->entries();
    if (cap >= 2 && entries.size() >= cap - 1) {
      std::span<const CallHistoryEntry> last(entries.data() + entries.size() - (cap - 1), cap - 1);
      bool same_call = std::all_of(last.begin(), last.end(), [&](const CallHistoryEntry& e) {
        return e.tool_name == call.name && e.args_hash == args_hash;
      });
      bool any_stalled = std::any_of(last.begin(), last.end(), [](const CallHistoryEntry& e) { return e.stalled; });
      bool same_result = std::all_of(last.begin(), last.end(),
                                     [&](const CallHistoryEntry& e) { return e.result_hash == last.front().result_hash; });
      if (same_call && (any_stalled || same_result)) {
        const std::uint64_t prior = last.front().result_hash;
        if (p_.task_log != nullptr && p_.turn) {
          task_log::ToolStall ev;
          ev.turn_idx = *p_.turn;
          ev.call_id = call.id;
          ev.tool_name = call.name;
          ev.args_hash = args_hash;
          ev.repeated_count = cap;
          ev.prior_result_hash = prior;
          p_.task_log->recorder()->record(task_log::AgentTaskEvent{std::move(ev)});
        }
        agent_event_forward(p_.events,
                            AgentEvent{ev::Warning{"tool_stall", "tool_name=" + call.name + " args_hash=" +
                                                                     std::to_string(args_hash) + " repeated_count=" +
                                                                     std::to_string(cap) + " prior_result_hash=" +
                                                                     std::to_string(prior)}},
                            "tool stall warning", kTarget);
        FinishedOutcome f = finished(
            call, start,
            "stall: identical tool call repeated " + std::to_string(cap) +
                " times with identical results. Change approach (use grep with a regex to locate code, or call "
                "read_files with offset+limit to read a different region, or read a different file). Do not retry "
                "this exact call.",
            "tool_stall");
        f.args_hash = args_hash;
        f.stalled = true;
        return f;
      }
    }
  }

  const std::string name = tool->name();
  if (name == "exit_plan_mode" || name == "enter_plan_mode" || name == "final_answer") {
    SpecialCall s{call.id, call.name, index, std::move(input), start, args_hash};
    if (name == "exit_plan_mode") return ExitPlanModeOutcome{std::move(s)};
    if (name == "enter_plan_mode") return EnterPlanModeOutcome{std::move(s)};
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
  if (p_.tool_set != nullptr && !p_.tool_set->by_name.contains("read_file") &&
      p_.tool_set->by_name.contains("read_files")) {
    run.context->read_tool = "read_files";
  }
  // A fetch reaches a private address only for the host this decision allowed (asked, granted for
  // the session, or anything under bypass) and the hosts granted for the session; a host that
  // stood for a public address when decided stays public for the tool.
  if (call.name == "web_fetch") {
    run.context->private_network_any = config_.bypass_permissions;
    run.context->private_network_hosts = granted_web_hosts();
    if (fetch_private_host_) run.context->private_network_hosts.push_back(*fetch_private_host_);
  }
  fetch_private_host_.reset();
  // A write tool writes only where this decision looked: the targets judged above, resolved as
  // the tool resolves them (an input the checks could not read was shown whole to the user).
  if (permissions::is_write_tool(call.name) && !permissions::unread_call_input(call.name, run.input)) {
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

class HookRunnerAdapter final : public ToolHookRunner {
 public:
  HookRunnerAdapter(std::shared_ptr<const hooks::HookRunner> runner, hooks::HookInvocation common,
                    std::shared_ptr<session::SharedSessionWriter> writer, EventSender events)
      : runner_(std::move(runner)), common_(std::move(common)), writer_(std::move(writer)), events_(std::move(events)) {}

  std::vector<hooks::HookRunResult> run(const hooks::HookEvent& event, const async::CancelToken& cancel) override {
    auto results = hooks::hooks_run_event(runner_, common_, event, cancel);
    const std::string* tool = hooks::hook_event_tool_name(event);
    report_hook_outcomes(hooks::hook_event_name(event), tool != nullptr ? *tool : std::string(), results,
                         writer_.get(), events_);
    return results;
  }

 private:
  std::shared_ptr<const hooks::HookRunner> runner_;
  hooks::HookInvocation common_;
  std::shared_ptr<session::SharedSessionWriter> writer_;
  EventSender events_;
};

}  // namespace

std::unique_ptr<ToolHookRunner> make_tool_hook_runner(std::shared_ptr<const hooks::HookRunner> runner,
                                                      hooks::HookInvocation common,
                                                      std::shared_ptr<session::SharedSessionWriter> writer,
                                                      EventSender events) {
  return std::make_unique<HookRunnerAdapter>(std::move(runner), std::move(common), std::move(writer),
                                             std::move(events));
}

void report_hook_outcomes(std::string_view event_name, std::string_view tool_name,
                          const std::vector<hooks::HookRunResult>& results, session::SharedSessionWriter* writer,
                          const EventSender& events) {
  for (const auto& r : results) {
    const bool blocked = std::holds_alternative<hooks::outcome::Block>(r.outcome);
    if (writer != nullptr) {
      session::rec::HookExecution rec{base::now(),       std::string(event_name), std::string(tool_name),
                                      r.handler_command, hooks::hook_outcome_exit_code(r.outcome),
                                      blocked,           r.elapsed_ms};
      if (auto w = writer->append(session::SessionRecord{std::move(rec)}); !w) {
        TEVRA_WARN(log::targets::kCoreAgent, "failed to write hook execution record", log::field("e", w.error().to_string()));
      }
    }
    std::optional<std::string> reason;
    if (const auto* b = std::get_if<hooks::outcome::Block>(&r.outcome)) reason = b->reason;
    if (const auto* e = std::get_if<hooks::outcome::Error>(&r.outcome)) reason = e->message;
    agent_event_forward(events,
                        AgentEvent{ev::HookResult{std::string(event_name), std::string(tool_name), r.handler_command,
                                                  std::string(hooks::hook_outcome_word(r.outcome)), reason,
                                                  r.elapsed_ms}},
                        "hook result", log::targets::kCoreAgent);
    if (const hooks::HookOutput* out = allow_output(r);
        out != nullptr && out->system_message && !base::trim_ws(*out->system_message).empty()) {
      agent_event_forward(events, AgentEvent{ev::Warning{"hook_message", *out->system_message}}, "hook message",
                          log::targets::kCoreAgent);
    }
  }
}

std::optional<std::string> pretool_permission_decision(const std::vector<hooks::HookRunResult>& results) {
  bool allow = false;
  for (const auto& r : results) {
    const auto* s = specific(r);
    if (s == nullptr || !s->permission_decision) continue;
    if (*s->permission_decision == "ask") return "ask";
    if (*s->permission_decision == "allow") allow = true;
  }
  if (allow) return "allow";
  return std::nullopt;
}

std::unique_ptr<tools::ToolContext> tool_context_from_config(const AgentConfig& config, const EventSender& events,
                                                             const async::CancelToken& cancel,
                                                             const std::shared_ptr<session::SharedSessionWriter>& writer,
                                                             std::string call_id, std::optional<std::string> session_id,
                                                             std::shared_ptr<tools::ReadTracker> read_tracker) {
  auto ctx = std::make_unique<tools::ToolContext>();
  ctx->working_dir = tools::effective_working_dir(config.tools.worktree_path, config.working_dir);
  ctx->sandbox = config.sandbox;
  if (writer) ctx->session_log_path = writer->path();
  ctx->profile_name = config.profile_name;
  ctx->session_id = std::move(session_id);
  ctx->tool_call_id = std::move(call_id);
  ctx->model_name = config.model_name;
  ctx->repo_search = config.repo_search;
  ctx->events = events;
  ctx->cancel = cancel;
  ctx->read_tracker = std::move(read_tracker);
  ctx->session_writer = writer;
  ctx->added_dirs = config.added_dirs ? config.added_dirs : std::make_shared<tools::SharedRoots>();
  ctx->shared = config.shared;
  ctx->managed_dir = config.managed_dir;
  ctx->own_background_task_id = config.background_task_id;
  if (config.rules) {
    if (auto rules = config.rules->get(); rules && permissions::has_read_deny_rules(*rules)) {
      ctx->read_denied = [rules, cwd = ctx->working_dir.string()](const std::filesystem::path& path, bool is_dir) {
        return permissions::read_deny_covers(*rules, path.string(), is_dir, cwd);
      };
    }
  }
  if (!ctx->shared.guard_reports) ctx->shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
  if (!ctx->shared.value_map) ctx->shared.value_map = std::make_shared<tools::SharedValueMap>();
  if (!ctx->shared.code_index) {
    ctx->shared.code_index = std::make_shared<tools::CodeIndexEngine>(tools::CodeIndexEngine{index::code_index_open()});
  }
  return ctx;
}

namespace {

// The call's input for a span: its redacted JSON preview, or a text preview of input that does
// not parse.
std::string tool_args_preview(const std::string& raw) {
  auto parsed = parse_input(raw.empty() ? "{}" : raw);
  if (!parsed) return task_log::text_preview(raw, 4096).text;
  return task_log::json_value_preview(*parsed).value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

otel::SpanPtr start_tool_span(const DispatchParams& p, const DispatchCall& call) {
  if (!p.turn_span || !p.turn_span->context().valid()) return nullptr;
  auto span = otel::otel_agent_tracer().start_span("tevra.tool_call", p.turn_span);
  if (!span->recording()) return span;
  const std::string args = tool_args_preview(call.input);
  std::string permission = "unknown";
  if (tools::ToolHandle tool = p.tool_set != nullptr ? tools::tool_set_get(*p.tool_set, call.name) : nullptr) {
    permission = std::string(to_string(tool->permission_class()));
  }
  span->set_attributes({{"vimbrast.span_type", std::string("tool")},
                        {"tool.call_id", call.id},
                        {"tool.name", call.name},
                        {"tool.args", args},
                        {"input", otel::otel_truncate_preview(args, otel::otel_input_preview_limit())},
                        {"tool_call_id", call.id},
                        {"tevra.tool.permission_class", permission},
                        {"tevra.session_id", p.session_id.value_or("")}});
  return span;
}

}  // namespace

std::vector<ToolCallOutcome> dispatch_tool_calls(const DispatchParams& params, const std::vector<DispatchCall>& calls) {
  std::vector<ToolCallOutcome> out;
  out.reserve(calls.size());
  if (params.tool_spans != nullptr) params.tool_spans->assign(calls.size(), nullptr);
  Dispatcher d(params);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    otel::SpanPtr span = start_tool_span(params, calls[i]);
    out.push_back(d.decide(calls[i], i));
    if (!span) continue;
    // A tool that starts another agent links that agent's session to this call.
    if (auto* run = std::get_if<RunOutcome>(&out.back()); run != nullptr && run->context) {
      run->context->trace_parent = tools::ToolTraceParent{span->context().trace_id, span->context().span_id};
    }
    if (params.tool_spans != nullptr) (*params.tool_spans)[i] = std::move(span);
  }
  return out;
}

std::uint64_t stable_str_hash(std::string_view text) {
  base::SipHasher13 h;
  std::array<std::uint8_t, 8> len{};
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.write(std::span<const std::uint8_t>(len));
  h.write(text);
  return h.finish();
}

namespace {
void append_canonical(std::string& out, const nlohmann::json& v) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      append_canonical(out, item);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v.items()) {  // nlohmann's object keeps keys in byte order
      if (!first) out += ',';
      first = false;
      out += nlohmann::json(key).dump(-1, ' ', false, kReplace);
      out += ':';
      append_canonical(out, value);
    }
    out += '}';
  } else {
    out += v.dump(-1, ' ', false, kReplace);
  }
}
}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::uint64_t tool_args_hash(const nlohmann::json& input) { return stable_str_hash(canonical_json(input)); }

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

std::string tool_error_kind(const AgentError& error) {
  switch (error.kind) {
    case AgentError::Kind::kProvider:
      return "provider";
    case AgentError::Kind::kTool:
      return base::ascii_lowercase(error.message).find("timeout") != std::string::npos ? "timeout" : "tool";
    case AgentError::Kind::kContextExhausted:
      return "other";
    case AgentError::Kind::kCancelled:
      return "cancelled";
    case AgentError::Kind::kIo:
      return "io";
  }
  return "other";
}

bool is_protected_settings_file(std::string_view absolute_path) {
  std::filesystem::path p(absolute_path);
  const std::string file = p.filename().string();
  const bool credentials = file.starts_with(".credentials.json");  // the file and its lock beside it
  const bool keys = credentials || file == "secrets.env" || file == "config.toml";
  if (!keys) return false;
  const std::string parent = permissions::normalize_path_lexically(p.parent_path().string());
  if (p.parent_path().filename() == ".pavix") return true;
  if (auto home = env_text("TEVRA_HOME"); home && parent == permissions::normalize_path_lexically(*home)) return true;
  if (auto home = env_text("PAVIX_HOME"); credentials && home && parent == permissions::normalize_path_lexically(*home)) {
    return true;
  }
  return false;
}

ReadPathVerdict check_read_paths(std::span<const std::string> paths, std::string_view working_dir,
                                 std::span<const std::string> added_dirs, std::span<const std::string> open_folders) {
  std::optional<std::string> home = env_text("HOME");
  Roots lexical{permissions::normalize_path_lexically(working_dir), {}, std::nullopt};
  for (const auto& a : added_dirs) {
    lexical.added.push_back(permissions::normalize_path_lexically(permissions::resolve_against_base(a, working_dir)));
  }
  if (home) lexical.home = permissions::normalize_path_lexically(*home);
  std::optional<Roots> real;  // made on first need: it touches the disk

  ReadPathVerdict worst;
  for (const std::string& given : paths) {
    // Resolved as the file tools resolve it, so the check judges the path the tool opens.
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(working_dir), given).string();
    ReadPathVerdict::Kind kind = ReadPathVerdict::Kind::kFine;
    const permissions::SettingsPlace settings = settings_place_of_read(absolute, open_folders);
    if (settings == permissions::SettingsPlace::kKeyFile) {
      kind = ReadPathVerdict::Kind::kKeyFile;
    } else if (settings == permissions::SettingsPlace::kInside) {
      kind = ReadPathVerdict::Kind::kSensitive;
    } else if (auto below = below_open_folder(absolute, open_folders)) {
      // Read like the workspace: only a sensitive name below the folder holds it back.
      if (permissions::classify_sensitive_path(*below) != permissions::SensitivePathKind::kNeither) {
        kind = ReadPathVerdict::Kind::kSensitive;
      }
    } else {
      kind = judge_path(absolute, lexical);
      std::optional<std::string> target = resolved(absolute);
      if (!target) {
        // A link whose target is missing is judged by where it leads all the same.
        std::string linked = permissions::resolve_link_target(absolute);
        if (linked != absolute) target = std::move(linked);
      }
      if (target) {
        if (!real) {
          real = Roots{resolved_or_lexical(lexical.cwd), {}, std::nullopt};
          for (const auto& a : lexical.added) real->added.push_back(resolved_or_lexical(a));
          if (lexical.home) real->home = resolved_or_lexical(*lexical.home);
        }
        ReadPathVerdict::Kind by_target = judge_path(*target, *real);
        if (severity(by_target) > severity(kind)) kind = by_target;
      }
    }
    if (severity(kind) > severity(worst.kind)) worst = ReadPathVerdict{kind, given};
  }
  return worst;
}

FinishedRecord run_tool_call(RunOutcome outcome) {
  // The call's own run time: the calls of an answer are all decided (and may wait for a
  // permission answer) before the first runs, and the later ones wait for the earlier.
  const auto run_start = std::chrono::steady_clock::now();
  FinishedRecord rec;
  rec.call_id = outcome.call_id;
  rec.name = outcome.name;
  rec.index = outcome.index;
  rec.args_hash = outcome.args_hash;
  try {
    tools::ToolCallOperation op = outcome.tool->call_boxed(std::move(outcome.input), *outcome.context);
    tools::ToolCallResult result = op.run();
    if (result) {
      rec.text = std::move(result->content);
      rec.parts = std::move(result->parts);
    } else {
      rec.text = result.error().to_string();
      rec.kind = tool_error_kind(result.error());
      rec.is_error = true;
    }
  } catch (const std::exception& e) {
    rec.text = "tool panicked: " + std::string(e.what());
    rec.kind = "panic";
    rec.is_error = true;
  } catch (...) {
    rec.text = "tool panicked: tool panicked";
    rec.kind = "panic";
    rec.is_error = true;
  }
  auto elapsed = std::chrono::steady_clock::now() - run_start;
  if (elapsed.count() < 0) elapsed = {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  rec.elapsed_ms = static_cast<std::uint64_t>(ns / 1000000);
  rec.elapsed_sub_ms_nanos = static_cast<std::uint64_t>(ns % 1000000);
  outcome.context.reset();
  return rec;
}

}  // namespace tevra::agent
