/*
 * Turns a tool call into a preview the user can judge, asks the front end about it, and keeps
 * session answers as grants for later calls. A question travels with a one-shot reply channel; the
 * answer allows that one call, adds an AllowScope to the SessionAllowList, or ends in the denial
 * log. Later calls are matched against a copy of the list, one scope at a time, through
 * allow_scope_grants. The list has its own mutex, so no lock is held while a grant is evaluated. A
 * missing path or an unparsable rule matches no path or rule grant.
 */
#include "core/agent/permission.h"

#include <algorithm>
#include <filesystem>

#include "core/base/ids.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_preview.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/denial_log.h"
#include "core/permissions/path_check.h"
#include "core/permissions/rule.h"
#include "core/platform/model_path.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/registry.h"
#include "core/tools/shell/background_shell.h"

namespace tevra::agent {
namespace {

// Gives empty text when the input is not an object, the key is absent or the value is not a
// string, so callers need a single emptiness check for a missing argument.
std::string input_text(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Components of a path as written, without empty and "." parts.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, whose storage must outlive the result. ".." parts are kept,
  // because path_within_prefix has to judge them: "src//a/./../b" gives src, a, "..", b.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = next + 1;
  }
  return out;
}

std::optional<std::string> url_host(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the user part, so an '@' inside that part is not taken for the start of the
  // host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is cut at the bracket and not at the
  // first colon: "[::1]:80" gives "[::1]".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority = authority.substr(0, close + 1);
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

bool bash_prefix_grants(std::string_view command, std::string_view prefix) {
  // Every simple command of the line must match: a grant for `git` must not carry
  // `git status && rm -rf src` along with it, nor a line the splitter cannot follow.
  const permissions::BashSplit split = permissions::bash_split(command);
  // An empty command list would pass the loop below without a single check, so it has to be
  // refused here.
  if (split.commands.empty() || split.uncertain) return false;
  for (const std::string& c : split.commands) {
    std::string_view trimmed = base::trim_ws(c);
    std::size_t blank = trimmed.find_first_of(" \t");
    std::string_view first = trimmed.substr(0, blank);
    // A prefix with a blank can match only the whole trimmed command: for `npm test -- --watch`
    // the first word `npm` does not start with `npm test`, but the command does.
    if (!first.starts_with(prefix) && !trimmed.starts_with(prefix)) return false;
  }
  return true;
}

// Evaluates the grant's rules with the same engine as configured rules. One text that does not
// parse voids the whole grant, and any verdict other than kAllow counts as no grant.
bool bash_rules_grant(std::string_view command, const std::vector<std::string>& texts) {
  auto parsed = permissions::parse_permission_rules(texts);
  if (!parsed) return false;
  permissions::PermissionRuleSet rules = permissions::permission_rules_builtin();
  // Only the allow list is replaced; whatever else the builtin set holds still takes part in the
  // verdict.
  rules.allow = std::move(*parsed);
  nlohmann::json input{{"command", std::string(command)}};
  return permissions::evaluate_permission_rules(rules, tools::kRunBashTool, input, "") ==
         permissions::RuleVerdict::kAllow;
}

}  // namespace

bool SessionAllowList::add(AllowScope scope) {
  std::lock_guard lock(mu_);
  // The search and the insertion share one lock, so two threads adding the same scope cannot both
  // find it missing.
  if (std::find(scopes_.begin(), scopes_.end(), scope) != scopes_.end()) return false;
  scopes_.push_back(std::move(scope));
  return true;
}

std::vector<AllowScope> SessionAllowList::snapshot() const {
  // Returns a copy so that callers can walk the grants without the mutex while another thread adds
  // or removes some.
  std::lock_guard lock(mu_);
  return scopes_;
}

// remove_rule_text compares against these texts, so a change of format here also changes what it
// accepts. BashRules is the one scope that can give several texts. The final branch takes every
// alternative not named above it, so a new scope kind needs its own branch or it is listed as
// "acceptEdits".
std::vector<std::string> allow_scope_rule_texts(const AllowScope& scope) {
  return std::visit(
      [](const auto& s) -> std::vector<std::string> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, scope::Class>) {
          return {"class:" + std::string(to_string(s.permission_class))};
        } else if constexpr (std::is_same_v<S, scope::WritePathPrefix>) {
          return {"Write(" + s.prefix + "/**)"};
        } else if constexpr (std::is_same_v<S, scope::ReadPathPrefix>) {
          return {"Read(" + s.prefix + "/**)"};
        } else if constexpr (std::is_same_v<S, scope::BashCommandPrefix>) {
          return {"Bash(" + s.prefix + " *)"};
        } else if constexpr (std::is_same_v<S, scope::BashRules>) {
          return s.rules;
        } else if constexpr (std::is_same_v<S, scope::WebFetchHost>) {
          return {"WebFetch(domain:" + s.host + ")"};
        } else if constexpr (std::is_same_v<S, scope::WebSearchSession>) {
          return {"WebSearch"};
        } else if constexpr (std::is_same_v<S, scope::Tool>) {
          return {s.tool};
        } else {
          return {"acceptEdits"};
        }
      },
      scope);
}

std::vector<std::string> SessionAllowList::rule_texts() const {
  std::vector<std::string> out;
  // The lock is taken inside snapshot(); holding `mu_` here as well would lock a non-recursive
  // mutex twice.
  for (const AllowScope& s : snapshot()) {
    for (std::string& t : allow_scope_rule_texts(s)) out.push_back(std::move(t));
  }
  return out;
}

bool SessionAllowList::remove_rule_text(std::string_view text) {
  std::lock_guard lock(mu_);
  for (auto it = scopes_.begin(); it != scopes_.end(); ++it) {
    // A BashRules grant is searched rule by rule, since each of its rules is listed separately.
    // The other scopes are compared through their single text.
    if (auto* rules = std::get_if<scope::BashRules>(&*it)) {
      auto r = std::find(rules->rules.begin(), rules->rules.end(), text);
      if (r == rules->rules.end()) continue;
      rules->rules.erase(r);
      // The last rule takes its grant with it, so no empty BashRules stays behind. Erasing
      // invalidates `it`, hence the immediate return.
      if (rules->rules.empty()) scopes_.erase(it);
      return true;
    }
    const std::vector<std::string> texts = allow_scope_rule_texts(*it);
    if (texts.size() == 1 && texts.front() == text) {
      scopes_.erase(it);
      return true;
    }
  }
  return false;
}

bool write_target_inside_roots(const nlohmann::json& input, std::string_view working_dir,
                               std::span<const std::string> added_dirs) {
  std::string path = permissions::tool_input_path(input);
  if (path.empty()) return false;
  // Relative paths are resolved first so that the root check sees a full path: "src/a.rs" in "/w"
  // is tested as "/w/src/a.rs".
  std::string absolute = permissions::resolve_against_base(path, working_dir);
  return permissions::path_within_roots(absolute, working_dir, added_dirs);
}

bool path_within_prefix(std::string_view path, std::string_view prefix) {
  if (path.empty() || prefix.empty()) return false;
  // components() drops the leading slash, so without this test "/src/a" would match the prefix
  // "src".
  if (path.starts_with('/') != prefix.starts_with('/')) return false;
  auto p = components(path);
  auto q = components(prefix);
  // The prefix "." has no components, so the comparison passes for any relative path and only the
  // climb check below can refuse it.
  if (p.size() < q.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (p[i] != q[i]) return false;
  }
  // Counts the levels below the prefix. "src/a/../b.rs" under "src" goes 1, 0, 1 and matches;
  // "src/../.git/config" reaches -1 at once and fails, even if later parts would lead back in.
  long depth = 0;
  for (std::size_t i = q.size(); i < p.size(); ++i) {
    if (p[i] == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Each branch checks the kind of call before its text, so a path grant cannot cover a shell
// command that happens to carry a `path` member.
bool allow_scope_grants(const AllowScope& scope, const PermissionCall& call) {
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, scope::Class>) {
          return s.permission_class == call.permission_class;
        } else if constexpr (std::is_same_v<S, scope::WritePathPrefix>) {
          if (!tools::tool_traits(call.tool_name).writes_files || call.permission_class != PermissionClass::kWrite)
            return false;
          std::string path = input_text(call.input, "file_path");
          if (path.empty()) path = input_text(call.input, "path");
          return path_within_prefix(path, s.prefix);
        } else if constexpr (std::is_same_v<S, scope::ReadPathPrefix>) {
          if (call.permission_class != PermissionClass::kRead) return false;
          auto paths = tools::read_tool_paths(call.tool_name, call.input);
          // all_of is true for an empty list, so a read call that names no path must be refused
          // first.
          if (paths.empty()) return false;
          return std::all_of(paths.begin(), paths.end(),
                             [&](const std::string& p) { return path_within_prefix(p, s.prefix); });
        } else if constexpr (std::is_same_v<S, scope::BashCommandPrefix>) {
          // Every string starts with the empty string, so an empty prefix would cover every
          // command that splits cleanly.
          if (!tools::tool_traits(call.tool_name).runs_command() || s.prefix.empty()) return false;
          return bash_prefix_grants(input_text(call.input, "command"), s.prefix);
        } else if constexpr (std::is_same_v<S, scope::BashRules>) {
          if (!tools::tool_traits(call.tool_name).runs_command()) return false;
          return bash_rules_grant(input_text(call.input, "command"), s.rules);
        } else if constexpr (std::is_same_v<S, scope::AcceptEditsSession>) {
          return tools::tool_traits(call.tool_name).writes_files && call.permission_class == PermissionClass::kWrite &&
                 write_target_inside_roots(call.input, call.working_dir, call.added_dirs);
        } else if constexpr (std::is_same_v<S, scope::Tool>) {
          return !s.tool.empty() && call.tool_name == s.tool;
        } else {
          // Web grants are remembered but decided before the list is consulted.
          return false;
        }
      },
      scope);
}

bool session_scope_allows(const PermissionCall& call, const SessionAllowList& list) {
  // Works on a snapshot, so the parsing behind BashRules grants does not hold up threads that add
  // answers. A grant removed meanwhile may still count for this call.
  for (const auto& s : list.snapshot()) {
    if (allow_scope_grants(s, call)) return true;
  }
  return false;
}

// The first matching branch decides the preview type, and command tools come first. A tool that
// fits none of them, or an "mcp__" name without a second separator, ends as Generic with the
// caller's summary.
PermissionPreview build_permission_preview(std::string_view tool_name, const nlohmann::json& input,
                                           std::string_view input_summary, std::string_view working_dir,
                                           std::span<const std::string> added_dirs,
                                           const permissions::PermissionRuleSet* rules) {
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  if (traits.runs_command()) {
    preview::BashCommand p;
    p.command = input_text(input, "command");
    p.cwd = std::string(working_dir);
    p.risk = permissions::bash_path_validation(p.command, working_dir, added_dirs);
    if (rules != nullptr) p.suggested_rules = permissions::suggest_session_rules(p.command, working_dir, rules->allow);
    const auto flag = input.is_object() ? input.find("background") : input.end();
    // Only a JSON `true` sets the flag, not the string "true". A command can also be marked as
    // background from its text alone, without the flag.
    p.background = (input.is_object() && flag != input.end() && flag->is_boolean() && flag->get<bool>()) ||
                   tools::shell::auto_background_command(p.command);
    return p;
  }
  // A writer of one named file (patch_file names its files inside the patch).
  if (traits.writes_files && !traits.path_member.empty()) {
    preview::FileWrite p;
    p.path = permissions::tool_input_path(input);
    if (traits.writes_whole_file) {
      // Overwriting a file is not creating one: the user is told which it is.
      std::error_code ec;
      // The error_code overload keeps a failed lookup from throwing; it then counts as a new file.
      // So does a directory, which is not a regular file.
      const bool exists = !p.path.empty() &&
                          std::filesystem::is_regular_file(platform::resolve_tool_path(working_dir, p.path), ec);
      const std::string kind = exists ? "modified file" : "new file";
      auto it = input.is_object() ? input.find("content") : input.end();
      if (input.is_object() && it != input.end() && it->is_string()) {
        p.change_summary = kind + " (" + std::to_string(it->get_ref<const std::string&>().size()) + " bytes)";
      } else {
        p.change_summary = kind;
      }
    } else {
      p.change_summary = "edit";
    }
    return p;
  }
  if (tool_name.starts_with("mcp__")) {
    std::string_view rest = tool_name.substr(5);
    // The first separator ends the server name, so later ones belong to the tool:
    // "mcp__files__read__all" gives server "files" and tool "read__all".
    std::size_t sep = rest.find("__");
    if (sep != std::string_view::npos) {
      preview::Mcp p;
      p.server = std::string(rest.substr(0, sep));
      p.original_tool = std::string(rest.substr(sep + 2));
      // Redaction runs on the whole input before the text is cut to 1024, so a cut cannot split a
      // value before it is examined. The `replace` handler matters because dump() throws on
      // invalid UTF-8 by default.
      std::string args = permissions::redact_token_like_values(input).dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace);
      p.args_redacted = std::string(base::utf8_cut(args, 1024));
      return p;
    }
  }
  if (traits.rule_family == tools::RuleFamily::kWebFetch) {
    preview::WebFetch p;
    p.url = input_text(input, "url");
    p.host = url_host(p.url);
    return p;
  }
  if (traits.rule_family == tools::RuleFamily::kWebSearch) return preview::WebSearch{input_text(input, "query")};
  return preview::Generic{std::string(input_summary)};
}

std::string permission_input_summary(const nlohmann::json& input, const std::optional<std::string>& subject) {
  std::string summary = permissions::permission_summary(input);
  if (subject) return "[" + *subject + "] " + summary;
  return summary;
}

std::string new_permission_request_id() { return "perm-" + base::uuid_v4().hyphenated(); }

AskOutcome ask_permission(PermissionRequest request, const nlohmann::json& input, SessionAllowList& list,
                          const EventSender& events, const async::CancelToken& cancel) {
  // The name and the scope are taken now because `request` is moved into the event below, while
  // both are still needed after the answer.
  const std::string tool_name = request.tool_name;
  std::optional<AllowScope> session_scope = session_scope_of(request);
  // A whole-tool grant is for tools without a finer scope: never one that runs commands, writes
  // files or reaches the web, whose questions name a command, a folder or a host.
  if (const auto* tool = session_scope ? std::get_if<scope::Tool>(&*session_scope) : nullptr) {
    const tools::ToolTraits& traits = tools::tool_traits(tool->tool);
    if (traits.runs_command() || traits.writes_files || traits.web) session_scope.reset();
  }
  // The sender goes away with the event. If the receiving side drops it unanswered, recv returns
  // nothing and the call is denied, not left waiting.
  auto [reply_tx, reply_rx] = async::OneShot<Decision>();
  auto sent = events.send(AgentEvent{ev::PermissionAsk{std::move(request), std::move(reply_tx)}}, cancel);
  if (!sent) {
    permissions::denial_log_record(tool_name, input, "prompt channel closed");
    return AskOutcome::kDenied;
  }
  auto reply = reply_rx.recv(cancel);
  if (!reply) {
    permissions::denial_log_record(tool_name, input, "prompt responder dropped");
    return AskOutcome::kDenied;
  }
  switch (reply->kind) {
    case Decision::Kind::kAllow: return AskOutcome::kAllowedNow;
    case Decision::Kind::kAllowSession:
      // Scoped to what the request suggests, never the whole class: a grant for `echo hi > g.txt`
      // must not let `rm -rf ./*` run unasked later.
      if (!session_scope) return AskOutcome::kAllowedNow;
      // The result of add is ignored: a scope already in the list still counts as a session grant.
      list.add(std::move(*session_scope));
      return AskOutcome::kAllowedForSession;
    case Decision::Kind::kAllowSessionScoped:
      if (reply->scope) list.add(std::move(*reply->scope));
      return AskOutcome::kAllowedForSession;
    // Leaves the switch for the shared denial record below; the other kinds have all returned by
    // then.
    case Decision::Kind::kDeny: break;
  }
  permissions::denial_log_record(tool_name, input, "user denied at prompt");
  return AskOutcome::kDenied;
}

}  // namespace tevra::agent
