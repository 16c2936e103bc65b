/*
 * Finds what in a settings text, or in hooks already read from one, will not take effect as
 * written, and words each finding for the user. The text route reads the settings, parses the same
 * text again as a JSON tree and lets FaultWalk go through it, which gives line numbers and sees
 * keys that the reading drops. The route for read hooks goes over the config itself and names
 * places without lines. Both routes, and the check of a single handler, meet in handler_problems,
 * so a hook is judged alike wherever it comes from. What is known of MCP servers and program
 * folders comes in through the FaultContext, and without server knowledge the checks on configured
 * servers are skipped.
 */
#include "core/permissions/settings_faults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/base/levenshtein.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/hook_config/matcher.h"
#include "core/http/url.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/permissions/hook_command_files.h"
#include "core/permissions/rule.h"
#include "core/platform/paths.h"
#include "core/permissions/rule_meaning.h"
#include "core/permissions/settings.h"

namespace tevra::permissions {
namespace {

constexpr std::array<std::string_view, 4> kTopKeys{"hooks", "permissions", "language", "worktree"};
// The order matters: settings may give `permissions` as an array, and FaultWalk::permissions then
// takes the names of items 0 to 2 from here. The rule lists must stay first, in the order of their
// reading, with the folders after them.
constexpr std::array<std::string_view, 4> kPermissionKeys{"allow", "ask", "deny", "additional_directories"};
constexpr std::array<std::string_view, 1> kWorktreeKeys{"symlink_directories"};
constexpr std::array<std::string_view, 2> kGroupKeys{"matcher", "hooks"};
// Accepted silently at the top level. It is kept out of kTopKeys so that it is not offered as the
// suggestion for a misspelt key.
constexpr std::string_view kSchemaKey = "$schema";

// The handler kinds in the order of their `type` names and numbers, with their members.
constexpr std::array<std::string_view, 5> kKinds{"command", "http", "mcp_tool", "prompt", "agent"};
// Each row follows the order of kKinds, and the order within a row is the position of the member
// when a handler is written as an array: member_line finds `url` of an http hook at item 1.
// Shorter rows are filled up with "", which kind_keys cuts off, so "" may stand only at the end of
// a row.
constexpr std::array<std::array<std::string_view, 7>, 5> kKindKeys{{
    {"type", "command", "cwd", "timeout_ms", "timeout", "if", ""},
    {"type", "url", "headers", "allowedEnvVars", "timeout_ms", "timeout", "if"},
    {"type", "server", "tool", "timeout_ms", "timeout", "if", ""},
    {"type", "prompt", "model", "timeout_ms", "timeout", "if", ""},
    {"type", "prompt", "model", "timeout_ms", "timeout", "if", ""},
}};

// Accepts the name or its index as an unsigned number: "mcp_tool" and 2 both give 2, while 5 or an
// unknown name gives nullopt. A null pointer, meaning that the handler has no `type`, is also
// nullopt, so callers can pass the result of find directly.
std::optional<std::size_t> kind_of(const json::Value* type) {
  if (type == nullptr) return std::nullopt;
  if (type->is_string()) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (type->text == kKinds[i]) return i;
    }
  } else if (type->kind == json::Kind::kUInt && type->uint_value < kKinds.size()) {
    return static_cast<std::size_t>(type->uint_value);
  }
  return std::nullopt;
}

// The row up to its first "": six members for a command hook, all seven for an http hook, where
// the search runs to the end. `kind` indexes the table unchecked, so it must come from kind_of.
std::span<const std::string_view> kind_keys(std::size_t kind) {
  const auto& keys = kKindKeys[kind];
  const auto end = std::find(keys.begin(), keys.end(), std::string_view());
  return {keys.begin(), end};
}

// The check for an empty key is needed because the filler entries in kKindKeys would otherwise
// make a member named "" count as a hook's.
bool any_kind_has(std::string_view key) {
  return std::any_of(kKindKeys.begin(), kKindKeys.end(), [&](const auto& keys) {
    return !key.empty() && std::find(keys.begin(), keys.end(), key) != keys.end();
  });
}

// Why a rule text cannot take effect as written: the parser's error, or what keeps it from
// covering what it plainly means with the text that would.
std::optional<std::string> rule_text_fault(std::string_view text, const FaultContext& context) {
  auto parsed = parse_permission_rule(text);
  if (!parsed) return parsed.error().to_string();
  // Reached only by a text that parses, so a syntax error hides any doubt about the meaning. A
  // null pointer tells the check that nothing is known of the MCP servers.
  auto meaning = permission_rule_meaning_fault(text, context.mcp ? &*context.mcp : nullptr);
  if (!meaning) return std::nullopt;
  std::string out = "the rule '" + visible_rule_text(base::trim_ws(text)) + "' " + meaning->problem;
  if (meaning->suggestion) out += " (did you mean `" + *meaning->suggestion + "`?)";
  return out;
}

std::string event_fault_text(std::string_view event, const hook_config::HookNameFault& fault) {
  return "`" + visible_rule_text(event) + "` " + fault.to_string();
}

std::string matcher_fault_text(std::string_view matcher, const hook_config::HookNameFault& fault) {
  return "the matcher `" + visible_rule_text(matcher) + "` " + fault.to_string();
}

constexpr std::string_view kEmptyCommand = "the command is empty, so the hook runs nothing";
constexpr std::string_view kZeroTimeout =
    "a time limit of 0 cuts the hook off at once, and the call goes on as if the hook had said nothing";
// Below this a hook is cut off before a program can have started and read its input.
constexpr std::uint64_t kShortestLimitMs = 100;

// Zero has its own text, 1 to 99 ms get the one with the number, and 100 ms passes. The value must
// already be in milliseconds, as limit_of gives it.
std::optional<std::string> limit_fault(std::uint64_t ms) {
  if (ms == 0) return std::string(kZeroTimeout);
  if (ms < kShortestLimitMs) {
    return "a time limit of " + std::to_string(ms) +
           " ms cuts the hook off before a program has started, and the "
           "call goes on as if the hook had said nothing";
  }
  return std::nullopt;
}

// The folder a command hook runs in: its `cwd`, a relative one taken from the folder pavix runs in.
std::filesystem::path hook_folder(const std::optional<std::string>& cwd) {
  std::error_code ec;
  // The error_code form keeps a deleted working folder from throwing. The result is then an empty
  // path, and a relative `cwd` stays relative.
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (cwd) folder = std::filesystem::path(*cwd).is_absolute() ? std::filesystem::path(*cwd) : folder / *cwd;
  return folder;
}

// What a hook command may run or read as a program that no one can place before it runs: pavix
// cannot keep such a file as the user wrote it (hook_command_files.h).
std::optional<std::string> command_files_fault(std::string_view command, const std::optional<std::string>& cwd) {
  // A blank command has nothing to place; handler_problems reports it with kEmptyCommand.
  if (base::trim_ws(command).empty()) return std::nullopt;
  const std::filesystem::path folder = hook_folder(cwd);
  const auto home = platform::home_dir();
  // Without a known home folder the hook's own folder stands in for it, as the call needs some
  // folder there.
  const HookCommandFiles files = hook_command_files(command, folder, home.value_or(folder));
  if (files.unplaced.empty()) return std::nullopt;
  std::vector<std::string> shown;
  for (const std::string& w : files.unplaced) shown.push_back(visible_rule_text(w));
  return "the command may run or read as a program `" + base::join(shown, "`, `") +
         "`, which cannot be told before the hook runs, so pavix cannot keep what runs as you wrote it: spell the "
         "script's path out";
}

// Why a handler's `if` can never let it run on `event` under a group's `matcher`: the event carries
// no tool call, or the tools the condition is about are none the matcher lets through.
std::optional<std::string> condition_reach_fault(std::string_view event, std::string_view matcher,
                                                 std::string_view condition) {
  if (!hook_config::hook_event_has_tool(event)) {
    return std::string(event) + " carries no tool call, so a hook with an `if` never runs there (leave `if` out)";
  }
  // A condition that does not parse gives no fault here, because handler_problems has already put
  // it through rule_text_fault and reports it from there.
  auto rules = parse_permission_rule(condition);
  if (!rules || rules->empty()) return std::nullopt;
  std::vector<std::string> tools;
  for (const PermissionRule& r : *rules) {
    // A server's every tool ("mcp__files", "mcp__files__*"): some tool of it may pass, one the
    // matcher names or an expression lets through.
    if (auto mcp = parse_mcp_tool_name(r.tool); mcp && (!mcp->tool || *mcp->tool == "*")) {
      // For the rule "mcp__files" the prefix is "mcp__files__". The made-up tool "mcp__files__x"
      // shows whether an expression such as "regex:mcp__files__.*" lets the server's tools
      // through. A matcher that names one tool, "mcp__files__read|Bash", may fail that test, so
      // its alternatives are also compared with the prefix.
      const std::string prefix = "mcp__" + mcp->server + "__";
      bool passes = hook_config::hook_matcher_matches(matcher, prefix + "x");
      for (std::string_view piece : base::split(matcher, "|")) passes = passes || piece.starts_with(prefix);
      if (passes) return std::nullopt;
      tools.push_back(r.tool);
      continue;
    }
    // One tool that passes is enough for the hook to run at times, so the function returns at
    // once. The text at the end is reached only when the matcher keeps out the tool of every rule
    // in the condition.
    if (hook_config::hook_matcher_matches(matcher, r.tool)) return std::nullopt;
    // A matcher that selects no tool is named on its own.
    if (hook_config::hook_matcher_fault(event, matcher)) return std::nullopt;
    tools.push_back(r.tool);
  }
  return "is about `" + base::join(tools, "`, `") + "`, which the group's matcher `" + visible_rule_text(matcher) +
         "` never lets through, so the hook never runs";
}

// ---- what keeps one handler from running as written ---------------------------------------------

constexpr std::string_view kAgentKind =
    "pavix does not run hooks of kind `agent`: such a hook is kept and never runs (a `prompt` hook asks a model)";

// A handler's time limit as its reading keeps it: `timeout_ms`, else `timeout` seconds.
std::optional<std::uint64_t> limit_of(const hook_config::RawHookHandler& handler) {
  // Works on every handler kind through the variant, so each kind must have both members. nullopt
  // means that no limit was written, and then no limit is judged.
  return std::visit(
      [](const auto& h) -> std::optional<std::uint64_t> {
        if (h.timeout_ms) return h.timeout_ms;
        // The product is capped because a wrapped one could look like a very short limit and be
        // reported wrongly. 18446744073709551 seconds is the largest value still multiplied; 5
        // seconds becomes 5000.
        if (h.timeout) return *h.timeout > UINT64_MAX / 1000 ? UINT64_MAX : *h.timeout * 1000;
        return std::nullopt;
      },
      handler);
}

// A command hook starts in its `cwd`, a relative one taken from the folder pavix runs in.
std::optional<std::string> cwd_fault(const std::string& cwd) {
  std::error_code ec;
  std::filesystem::path folder(cwd);
  if (folder.is_relative()) folder = std::filesystem::current_path(ec) / folder;
  const std::string shown = "`" + visible_rule_text(cwd) + "`";
  struct stat st {};
  // The empty text needs its own test: joined onto the working folder it gives that folder again,
  // for which stat would succeed. The checks go from existing, to being a folder, to being
  // enterable, so the text names the first thing that stops the hook.
  if (cwd.empty() || ::stat(folder.c_str(), &st) != 0) {
    return "the folder " + shown + " it runs in does not exist, so the hook never starts";
  }
  if (!S_ISDIR(st.st_mode)) return shown + ", the folder it runs in, is no folder, so the hook never starts";
  // On a folder the execute permission is the right to enter it, which a process needs to make it
  // its working folder.
  if (::access(folder.c_str(), X_OK) != 0) {
    return "the folder " + shown + " it runs in cannot be entered, so the hook never starts";
  }
  return std::nullopt;
}

// The known name `name` plainly meant: the same in another case, else the nearest.
std::optional<std::string> near_name(std::string_view name, std::span<const std::string> known) {
  // The pass without regard to case goes first, so that `GitHub` for a known `github` is settled
  // before the spelling distance is measured against other names.
  for (const std::string& k : known) {
    if (base::ascii_iequals(k, name)) return k;
  }
  std::vector<std::string_view> views(known.begin(), known.end());
  return base::closest_name(name, views);
}

std::string did_you_mean(const std::optional<std::string>& near) {
  return near ? " (did you mean `" + *near + "`?)" : std::string();
}

// An `mcp_tool` hook calls a tool of a server the session started: one that is not configured,
// does not start, or does not offer the tool never answers it.
struct McpHookFault {
  std::string member;  // "server" or "tool"
  std::string text;
};
// Goes from the server being configured, to its starting, to its offering the tool, since each
// question makes sense only after the one before. `member` tells the caller whether the line of
// `server` or of `tool` is meant.
std::optional<McpHookFault> mcp_hook_fault(const hook_config::McpToolHook& hook, const FaultContext& context) {
  // Without server knowledge a configured server could not be told from a missing one, so nothing
  // is reported.
  if (!context.mcp) return std::nullopt;
  const std::string server = "the MCP server `" + visible_rule_text(hook.server) + "`";
  const auto known = context.mcp->servers.find(hook.server);
  if (known == context.mcp->servers.end()) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : context.mcp->servers) names.push_back(name);
    return McpHookFault{
        "server", server + " is not configured, so the hook never runs" + did_you_mean(near_name(hook.server, names))};
  }
  if (!known->second.starts) {
    return McpHookFault{"server", server + " does not start (" + known->second.why_not + "), so the hook never runs"};
  }
  const std::optional<std::vector<std::string>>& tools = known->second.tools;
  // An unknown tool list is no proof that the tool is missing, so it gives no fault. When a list
  // is known but not live, the text below says so and how to ask again.
  if (!tools || std::find(tools->begin(), tools->end(), hook.tool) != tools->end()) return std::nullopt;
  std::string text = server + " offers no tool `" + visible_rule_text(hook.tool) + "`";
  if (!known->second.tools_live) {
    text += " (so it listed its tools when last asked; `pavix mcp get " + hook.server + "` asks again)";
  }
  text += ", so the hook never runs";
  return McpHookFault{"tool", text + did_you_mean(near_name(hook.tool, *tools))};
}

// An `http` hook posts to an http or https address; any other never reaches a server.
std::optional<std::string> url_fault(const std::string& url) {
  // The scheme is tested after parsing, so there are two ways to fail: a text that is no URL,
  // which gets the parser's reason in brackets, and one with another scheme, such as ftp, which
  // gets none. The address is masked first because it goes into a message.
  auto parsed = http::parse_absolute_url(url);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) return std::nullopt;
  return "the address `" + visible_rule_text(http::mask_url_secrets(url)) + "` is no http or https URL" +
         (parsed ? std::string() : " (" + parsed.error() + ")") + ", so the hook never runs";
}

// One finding before it is tied to a source. FaultWalk turns `member` into a line and appends
// `place` to the handler's path; hooks_faults uses `place` alone.
struct HandlerProblem {
  SettingsFault::Kind kind = SettingsFault::Kind::kHook;
  std::string member;  // the member whose value it is about, for its line; "" for the handler
  std::string place;   // what follows the handler's place: ".command", ".if", ""
  std::string text;
  bool condition_unread = false;  // the condition itself does not read or cover what it says
};

// Collects problems in a fixed order: what the kind itself needs, then the time limit, then the
// condition. hook_handler_fault shows only the first, so changing the order changes which one the
// user sees there.
std::vector<HandlerProblem> handler_problems(std::string_view event, std::string_view matcher,
                                             const hook_config::RawHookHandler& handler, const FaultContext& context) {
  std::vector<HandlerProblem> out;
  auto add = [&](SettingsFault::Kind kind, std::string member, std::string text) {
    // `url` gives the place ".url", while `type`, `timeout_ms` and `timeout` leave the handler's
    // own place. `place` is worked out before `member` is moved from in the next statement.
    std::string place = member.empty() || member == "type" || member.starts_with("timeout") ? "" : "." + member;
    out.push_back(HandlerProblem{kind, std::move(member), std::move(place), std::move(text)});
  };
  if (std::holds_alternative<hook_config::AgentHook>(handler)) {
    add(SettingsFault::Kind::kHook, "type", std::string(kAgentKind));
    // A hook that is not run needs no judgement of its limit or condition, so the kind is its only
    // problem.
    return out;
  }
  if (const auto* command = std::get_if<hook_config::CommandHook>(&handler)) {
    // A chain, so a command hook gets at most one of these four faults. The order matters: the
    // start check and the file check look from the hook's folder, which cwd_fault has by then
    // found to exist.
    if (base::trim_ws(command->command).empty()) {
      add(SettingsFault::Kind::kHook, "command", std::string(kEmptyCommand));
    } else if (auto cwd = command->cwd ? cwd_fault(*command->cwd) : std::nullopt) {
      add(SettingsFault::Kind::kHook, "cwd", *cwd);
    } else if (auto start = hook_command_start_fault(command->command, hook_folder(command->cwd),
                                                     platform::home_dir().value_or(hook_folder(command->cwd)),
                                                     context.program_dirs)) {
      add(SettingsFault::Kind::kHook, "command", *start);
    } else if (auto files = command_files_fault(command->command, command->cwd)) {
      add(SettingsFault::Kind::kHook, "command", *files);
    }
  } else if (const auto* mcp = std::get_if<hook_config::McpToolHook>(&handler)) {
    if (auto fault = mcp_hook_fault(*mcp, context)) add(SettingsFault::Kind::kHook, fault->member, fault->text);
  } else if (const auto* http = std::get_if<hook_config::HttpHook>(&handler)) {
    if (auto fault = url_fault(http->url)) add(SettingsFault::Kind::kHook, "url", *fault);
  }
  if (auto limit = limit_of(handler)) {
    // Blames the member whose value limit_of used: when both are given, `timeout_ms` wins and
    // `timeout` is not looked at.
    const bool in_ms = std::visit([](const auto& h) { return h.timeout_ms.has_value(); }, handler);
    if (auto fault = limit_fault(*limit)) add(SettingsFault::Kind::kHook, in_ms ? "timeout_ms" : "timeout", *fault);
  }
  const std::optional<std::string>& condition = hook_config::hook_if_condition(handler);
  // Blank runs the handler on every call, as the hook format says.
  if (!condition || base::trim_ws(*condition).empty()) return out;
  if (auto fault = rule_text_fault(*condition, context)) {
    add(SettingsFault::Kind::kHookCondition, "if", *fault);
    // Marks the problem just added. That text speaks of a rule, so hook_handler_fault puts "its
    // condition: " before it; the reach fault below names the condition itself and needs no such
    // mark.
    out.back().condition_unread = true;
  } else if (auto reach = condition_reach_fault(event, matcher, base::trim_ws(*condition))) {
    add(SettingsFault::Kind::kHookCondition, "if",
        "the condition '" + visible_rule_text(base::trim_ws(*condition)) + "' " + *reach);
  }
  return out;
}

}  // namespace

// The general matcher check comes first and ends the search when it finds something. After that,
// only events with a tool call are searched for MCP server names that differ from a configured
// one. Take the matcher "regex:^(mcp__Files__read|Bash)": its first alternative gives the server
// `Files`, and if mcp_server_meant answers `files`, the suggestion becomes
// "regex:^(mcp__files__read|Bash)".
std::optional<hook_config::HookNameFault> hook_group_matcher_fault(std::string_view event, std::string_view matcher,
                                                                   const FaultContext& context) {
  if (auto fault = hook_config::hook_matcher_fault(event, matcher)) return fault;
  if (!context.mcp || !hook_config::hook_event_has_tool(event)) return std::nullopt;
  std::string_view text = matcher;
  if (text.starts_with("regex:")) text.remove_prefix(6);
  // Starts as the full matcher, with "regex:" and all anchors, so that the suggestion can be
  // pasted in as it stands.
  std::string mended(matcher);
  std::vector<std::string> named;
  for (std::string_view alternative : base::split(text, "|")) {
    std::string_view rest = alternative;
    while (rest.starts_with('^') || rest.starts_with('(')) rest.remove_prefix(1);
    if (!rest.starts_with("mcp__")) continue;
    rest.remove_prefix(5);
    // Ends the name at the first character that is not a letter, digit, `_` or `-`, so "files.*"
    // gives "files". When there is none, `end` is npos and substr takes the rest.
    const std::size_t end = rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
    std::string_view server = rest.substr(0, end);
    // The double underscore divides server from tool: "files__read" is cut to "files". A name left
    // empty, as in "mcp__.*", points at no server and is skipped.
    if (const std::size_t joint = server.find("__"); joint != std::string_view::npos) server = server.substr(0, joint);
    if (server.empty()) continue;
    if (auto meant = mcp_server_meant(server, *context.mcp)) {
      named.push_back(std::string(server));
      // The search is in `mended`, not in `matcher`, since an earlier replacement may have changed
      // its length and moved what follows. The 5 steps over "mcp__", so that only the server's
      // name is exchanged.
      const std::size_t at = mended.find("mcp__" + std::string(server));
      if (at != std::string::npos) mended.replace(at + 5, server.size(), *meant);
    }
  }
  if (named.empty()) return std::nullopt;
  return hook_config::HookNameFault{"names the MCP server `" + base::join(named, "`, `") +
                                        "`, which is not configured: a server's name is matched exactly, case included",
                                    mended};
}

namespace {

// Walks the raw tree and gathers faults in document order, following both written forms, objects
// by key and arrays by position. A value of an unexpected shape is passed over without a word,
// because settings_text_faults starts the walk only on a text that already reads as settings. The
// context is held by reference and must outlive the walk.
class FaultWalk {
 public:
  FaultWalk(FaultScope scope, const FaultContext& context) : scope_(scope), context_(context) {}
  std::vector<SettingsFault> found;

  void top(const json::Value& v) {
    if (v.is_object()) {
      for (const json::Member& m : v.members) {
        if (m.key == "hooks") {
          hooks(m.value);
        } else if (m.key == "permissions") {
          permissions(m.value);
        } else if (m.key == "worktree") {
          keys_only(m.value, "worktree", kWorktreeKeys);
        } else if (m.key != "language" && m.key != kSchemaKey) {
          unknown(m, "", base::closest_key(m.key, kTopKeys));
        }
      }
    } else if (v.is_array()) {
      // By position: hooks, permissions, language, worktree.
      if (!v.items.empty()) hooks(v.items[0]);
      // Trailing items may be left out, so each position is tested against the size. Item 2, the
      // language, has nothing here to be checked.
      if (v.items.size() > 1) permissions(v.items[1]);
      if (v.items.size() > 3) keys_only(v.items[3], "worktree", kWorktreeKeys);
    }
  }

 private:
  void add(SettingsFault::Kind kind, std::size_t line, const std::string& place, const std::string& text) {
    found.push_back(SettingsFault{kind, "line " + std::to_string(line) + ", in `" + place + "`: " + text});
  }

  void permissions(const json::Value& v) {
    if (v.is_object()) {
      for (const json::Member& m : v.members) {
        if (m.key == "allow" || m.key == "ask" || m.key == "deny") {
          rules(m.value, m.key);
        } else if (m.key != "additional_directories") {
          unknown(m, "permissions", base::closest_key(m.key, kPermissionKeys));
        }
      }
    } else if (v.is_array()) {
      // Stops before item 3, the extra folders, which are not rule texts.
      for (std::size_t i = 0; i < 3 && i < v.items.size(); ++i) rules(v.items[i], kPermissionKeys[i]);
    }
  }

  void rules(const json::Value& list, std::string_view name) {
    // A withheld layer's allow rules never take effect.
    if (scope_ == FaultScope::kNarrowingOnly && name == "allow") return;
    if (!list.is_array()) return;
    for (const json::Value& item : list.items) {
      // Skipped because a value that is not a text has no rule to parse.
      if (!item.is_string()) continue;
      rule(item, SettingsFault::Kind::kRule, "permissions." + std::string(name));
    }
  }

  void rule(const json::Value& text, SettingsFault::Kind kind, const std::string& place) {
    if (auto fault = rule_text_fault(text.text, context_)) add(kind, text.begin.line, place, *fault);
  }

  void hooks(const json::Value& v) {
    // With kNarrowingOnly the layer's hooks do not take effect, so faults in them would be noise.
    if (scope_ == FaultScope::kNarrowingOnly || !v.is_object()) return;
    for (std::size_t e = 0; e < v.members.size(); ++e) {
      const json::Member& event = v.members[e];
      // Compares each event with the ones after it and names the nearest repeat. With three
      // copies, the first points to the second and the second to the third; the last, which is the
      // one in force, gets no such fault.
      for (std::size_t later = e + 1; later < v.members.size(); ++later) {
        if (v.members[later].key != event.key) continue;
        add(SettingsFault::Kind::kHookShape, event.key_end.line, "hooks",
            "`" + visible_rule_text(event.key) + "` is given again on line " +
                std::to_string(v.members[later].key_end.line) + ", which replaces this one: its hooks never run");
        break;
      }
      if (auto fault = hook_config::hook_event_fault(event.key)) {
        add(SettingsFault::Kind::kHook, event.key_end.line, "hooks", event_fault_text(event.key, *fault));
      }
      if (!event.value.is_array()) continue;
      for (std::size_t g = 0; g < event.value.items.size(); ++g) {
        // The groups are checked even when the event's name is unknown or given again later, so
        // one pass shows every fault in them.
        group(event.key, event.value.items[g], "hooks." + visible_rule_text(event.key) + "[" + std::to_string(g) + "]");
      }
    }
  }

  void group(const std::string& event, const json::Value& v, const std::string& place) {
    const json::Value* matcher = nullptr;
    const json::Value* handlers = nullptr;
    if (v.is_object()) {
      matcher = v.find("matcher");
      handlers = v.find("hooks");
      // The flag says that the key `hooks` is present, whatever its value. In the array form there
      // are no keys to judge.
      group_keys(v, place, handlers != nullptr);
    } else if (v.is_array()) {
      if (!v.items.empty()) matcher = &v.items[0];
      if (v.items.size() > 1) handlers = &v.items[1];
    }
    if (matcher != nullptr && matcher->is_string()) {
      if (auto fault = hook_group_matcher_fault(event, matcher->text, context_)) {
        add(SettingsFault::Kind::kHook, matcher->begin.line, place + ".matcher",
            matcher_fault_text(matcher->text, *fault));
      }
    }
    if (handlers == nullptr || !handlers->is_array()) return;
    // A missing matcher is passed on as the empty text, so the handlers are still checked.
    const std::string matcher_text = matcher != nullptr && matcher->is_string() ? matcher->text : std::string();
    for (std::size_t h = 0; h < handlers->items.size(); ++h) {
      handler(event, matcher_text, handlers->items[h], place + ".hooks[" + std::to_string(h) + "]");
    }
  }

  void handler(std::string_view event, std::string_view matcher, const json::Value& v, const std::string& place) {
    std::optional<std::size_t> kind;
    if (v.is_object()) {
      kind = kind_of(v.find("type"));
      // Unknown keys are looked for before the handler is read, as the typed value below no longer
      // holds them.
      if (kind) handler_keys(v, place, *kind);
    } else if (v.is_array() && !v.items.empty()) {
      kind = kind_of(&v.items[0]);
    }
    // Without a kind there is no telling which members belong to the handler, so it is left alone.
    if (!kind) return;
    // Gives the same type that a loaded config holds, which lets handler_problems serve this walk
    // and hooks_faults alike.
    auto read = json::read_value<hook_config::RawHookHandler>(v, json::Family::kJsonText);
    if (!read) return;
    for (const HandlerProblem& p : handler_problems(event, matcher, *read, context_)) {
      add(p.kind, member_line(v, *kind, p.member), place + p.place, p.text);
    }
  }

  // The line of a handler's member (given in either form), else of the handler.
  static std::size_t member_line(const json::Value& v, std::size_t kind, std::string_view member) {
    const json::Value* at = nullptr;
    if (v.is_object()) {
      at = member.empty() ? nullptr : v.find(member);
    } else {
      const std::span<const std::string_view> keys = kind_keys(kind);
      const auto it = std::find(keys.begin(), keys.end(), member);
      // In the array form the member's place in the kind's row is also its item: `timeout_ms` of a
      // command hook is item 3. A shorter array, an unknown member or a null item falls back to
      // the handler's own line.
      const auto index = static_cast<std::size_t>(it - keys.begin());
      if (!member.empty() && it != keys.end() && index < v.items.size()) at = &v.items[index];
    }
    return at != nullptr && !at->is_null() ? at->begin.line : v.begin.line;
  }

  // A group reads `matcher` and `hooks`. Another member is a comment only when it is a text and
  // the group has its hooks; a structure, or any member of a group without `hooks` (which then runs
  // nothing: `handlers`, `hook`), is named.
  void group_keys(const json::Value& v, const std::string& place, bool has_hooks) {
    for (const json::Member& m : v.members) {
      if (std::find(kGroupKeys.begin(), kGroupKeys.end(), m.key) != kGroupKeys.end()) continue;
      // Tested before the comment rule, so a hook's member such as `command` set directly in a
      // group is reported even though its value is a text.
      if (any_kind_has(m.key)) {
        unknown(m, place, std::nullopt, "a group reads only `matcher` and `hooks`; `" + m.key + "` is a hook's",
                SettingsFault::Kind::kHookShape);
        continue;
      }
      if (has_hooks && m.value.is_string()) {
        auto near = base::closest_name(m.key, kGroupKeys);
        // A near name counts as a slip only while the real member is absent. With `matcher`
        // already given, a text under `matchers` is taken for a comment.
        if (near && v.find(*near) == nullptr) unknown(m, place, near, {}, SettingsFault::Kind::kHookShape);
        continue;
      }
      const bool list = m.value.is_array();
      // In a group without `hooks`, a list under any other name is most likely the handlers, so
      // `hooks` is suggested outright; `handlers` is not left to the spelling distance. Other
      // values get the nearest key, if there is one.
      unknown(m, place, list && !has_hooks ? std::optional<std::string>("hooks") : base::closest_key(m.key, kGroupKeys),
              has_hooks ? "a group reads only `matcher` and `hooks`" : "the group has no `hooks`, so it runs nothing",
              SettingsFault::Kind::kHookShape);
    }
  }

  // A handler reads its kind's members. A member of another kind is named (this kind never reads
  // it), and so is a structure under any other name; a text under another name is a comment, unless
  // it is near a member the handler lacks (`iff`, `timout`).
  void handler_keys(const json::Value& v, const std::string& place, std::size_t kind) {
    const std::span<const std::string_view> own = kind_keys(kind);
    for (const json::Member& m : v.members) {
      if (std::find(own.begin(), own.end(), m.key) != own.end()) continue;
      const std::string why = "a " + std::string(kKinds[kind]) + " hook does not read it";
      // The group's keys are included so that a `matcher` written inside a handler is named as
      // misplaced, even when its value is a text.
      if (any_kind_has(m.key) || std::find(kGroupKeys.begin(), kGroupKeys.end(), m.key) != kGroupKeys.end()) {
        unknown(m, place, std::nullopt, why, SettingsFault::Kind::kHookShape);
        continue;
      }
      auto near = base::closest_name(m.key, own);
      if (near && v.find(*near) == nullptr) {
        unknown(m, place, near, {}, SettingsFault::Kind::kHookShape);
      } else if (!m.value.is_string()) {
        // Here the near name is offered even when the handler already has that member; a structure
        // is reported in any case, and the reason goes along with it.
        unknown(m, place, near, why, SettingsFault::Kind::kHookShape);
      }
    }
  }

  void keys_only(const json::Value& v, std::string_view table, std::span<const std::string_view> known) {
    // In the array form there are no keys that could be misspelt.
    if (!v.is_object()) return;
    for (const json::Member& m : v.members) {
      if (std::find(known.begin(), known.end(), m.key) == known.end()) {
        unknown(m, table, base::closest_key(m.key, known));
      }
    }
  }

  void unknown(const json::Member& m, std::string_view table, const std::optional<std::string>& near,
               std::string_view why = {}, SettingsFault::Kind kind = SettingsFault::Kind::kUnknownKey) {
    std::string text = "line " + std::to_string(m.key_end.line) + ": unknown key `" + visible_rule_text(m.key) + "`";
    text += table.empty() ? std::string(" at the top level") : " in `" + std::string(table) + "`";
    if (!why.empty()) text += ": " + std::string(why);
    if (near) text += " (did you mean `" + *near + "`?)";
    found.push_back(SettingsFault{kind, std::move(text)});
  }

  FaultScope scope_;
  const FaultContext& context_;
};

}  // namespace

std::vector<SettingsFault> settings_text_faults(std::string_view text, FaultScope scope, const FaultContext& context) {
  // A text that does not read as settings gives no faults, so an empty result does not mean that
  // it is valid. Its error has to be taken from settings_json_from_str.
  if (!settings_json_from_str(text)) return {};
  auto tree = json::parse_json_text(text);
  if (!tree) return {};
  FaultWalk walk(scope, context);
  walk.top(*tree);
  // The move is written out because a member of a local object is not moved by a plain return.
  return std::move(walk.found);
}

// The counterpart of FaultWalk for hooks already read. Unknown keys and repeated events cannot be
// reported from here, as the config does not hold them, and the texts begin with the place instead
// of a line.
std::vector<SettingsFault> hooks_faults(const hook_config::HooksConfig& hooks, const FaultContext& context) {
  std::vector<SettingsFault> out;
  auto add = [&](SettingsFault::Kind kind, const std::string& place, const std::string& text) {
    out.push_back(SettingsFault{kind, "in `" + place + "`: " + text});
  };
  for (const auto& [event, groups] : hooks.events) {
    if (auto fault = hook_config::hook_event_fault(event)) {
      add(SettingsFault::Kind::kHook, "hooks", event_fault_text(event, *fault));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::string place = "hooks." + event + "[" + std::to_string(g) + "]";
      if (auto fault = hook_group_matcher_fault(event, groups[g].matcher, context)) {
        add(SettingsFault::Kind::kHook, place + ".matcher", matcher_fault_text(groups[g].matcher, *fault));
      }
      for (std::size_t h = 0; h < groups[g].hooks.size(); ++h) {
        const std::string at = place + ".hooks[" + std::to_string(h) + "]";
        for (const HandlerProblem& p : handler_problems(event, groups[g].matcher, groups[g].hooks[h], context)) {
          add(p.kind, at + p.place, p.text);
        }
      }
    }
  }
  return out;
}

// Reduces the list to its first problem, for a caller that wants one reason for one handler;
// nullopt means that none was found. The event and the group's matcher are needed because a
// condition is judged against both.
std::optional<std::string> hook_handler_fault(std::string_view event, std::string_view matcher,
                                              const hook_config::RawHookHandler& handler, const FaultContext& context) {
  const std::vector<HandlerProblem> problems = handler_problems(event, matcher, handler, context);
  if (problems.empty()) return std::nullopt;
  const HandlerProblem& first = problems.front();
  return first.condition_unread ? "its condition: " + first.text : first.text;
}

}  // namespace tevra::permissions
