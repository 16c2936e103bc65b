// The permission question an agent puts to its front end and the answers it accepts: the
// permission class of a tool, the preview shown with a question, the decision and the session
// grants a decision can leave behind; and what the permissions view lists and asks for (refused
// calls, edits of the permission lists). Shared by the dispatcher, the tools and every front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tevra::protocol {

// How dangerous a tool is: reads and agent-internal actions, changes to files or state, processes.
enum class PermissionClass : std::uint8_t { kRead = 0, kWrite = 1, kExec = 2 };

// "read", "write", "exec".
std::string_view to_string(PermissionClass c);
std::optional<PermissionClass> permission_class_from_string(std::string_view s);

// The one-word risk of a shell command shown in a permission question (the permission checks
// fill it, core/permissions/bash_preview.h).
struct BashRisk {
  enum class Kind : std::uint8_t { kSensitive, kWarn, kOutsideWorkspace, kNormal };
  Kind kind = Kind::kNormal;
  std::string reason;  // the classifier's label for kWarn; empty otherwise
  // What made the command risky, so the question can say it. kOutsideWorkspace: `outside_paths`
  // and `uncertain_syntax`; kSensitive: all but `uncertain_syntax`. Empty for the other kinds.
  std::vector<std::string> outside_paths;    // path words outside every root, as written
  bool uncertain_syntax = false;             // command substitution: not every path is visible
  std::vector<std::string> sensitive_paths;  // sensitive path words, as written
  std::optional<std::string> flag_bypass;    // a command whose options defeat the path check
  bool cd_with_write = false;                // cd and a write in one line: paths may be relative to elsewhere
  bool operator==(const BashRisk&) const = default;
};

// A refused call as the permissions view lists it (the denial log keeps them,
// core/permissions/denial_log.h).
struct DenialEntry {
  std::string tool_name;
  std::string display;
  std::string reason;
  std::uint64_t timestamp_secs = 0;
  std::optional<std::string> suggested_rule;
  bool operator==(const DenialEntry&) const = default;
};

// One edit of a settings file's permission lists, as the permissions view asks for it (the
// settings writer applies them, core/permissions/settings_writer.h).
struct PermissionEdit {
  enum class Kind : std::uint8_t {
    kAddAllow,
    kRemoveAllow,
    kAddAsk,
    kRemoveAsk,
    kAddDeny,
    kRemoveDeny,
    kAddDir,
    kRemoveDir
  };
  Kind kind;
  std::string text;  // a rule text, or a path's text for the directory edits; stored unchecked
  bool operator==(const PermissionEdit&) const = default;
};

namespace preview {
struct BashCommand {
  std::string command;
  std::string cwd;
  BashRisk risk;
  std::vector<std::string> suggested_rules;
  // It is to run in the background: asked for so, or a long-running program (a dev server, a
  // watcher) that starts there by itself. The call returns at once; the command goes on.
  bool background = false;
  bool operator==(const BashCommand&) const = default;
};
struct FileWrite {
  std::string path;
  std::string change_summary;
  std::optional<std::string> diff_excerpt;
  bool operator==(const FileWrite&) const = default;
};
enum class ReadAccess : std::uint8_t { kSensitive, kOutsideWorkspace };
struct FileRead {
  std::string path;
  ReadAccess access = ReadAccess::kSensitive;
  std::optional<std::string> scope_suggestion;
  bool operator==(const FileRead&) const = default;
};
struct Mcp {
  std::string server;
  std::string original_tool;
  std::string args_redacted;
  bool operator==(const Mcp&) const = default;
};
struct WebFetch {
  std::string url;
  std::optional<std::string> host;
  bool operator==(const WebFetch&) const = default;
};
struct WebSearch {
  std::string query;
  bool operator==(const WebSearch&) const = default;
};
struct Generic {
  std::string summary;
  bool operator==(const Generic&) const = default;
};
}  // namespace preview

using PermissionPreview = std::variant<preview::BashCommand, preview::FileWrite, preview::FileRead, preview::Mcp,
                                       preview::WebFetch, preview::WebSearch, preview::Generic>;

// A background agent that puts a question to the main agent's front end: its task id and the
// label it was dispatched with (the task id when it has none).
struct RequestingAgent {
  std::string id;
  std::string label;
  bool operator==(const RequestingAgent&) const = default;
};

struct PermissionRequest {
  std::string request_id;  // "perm-" + UUID v4
  std::string tool_name;
  std::string input_summary;
  PermissionClass permission_class = PermissionClass::kRead;
  PermissionPreview preview;
  // Set by the background monitor for a background agent's request; none for the front end's
  // own agent.
  std::optional<RequestingAgent> agent;
  // Why the call asks when it is not what the tool's class says ("it fetches 127.0.0.1, an address
  // on this machine or its network ..."), for a front end that cannot ask and says so instead.
  std::optional<std::string> reason;
  // The question is of a kind no session grant ever covers (web_search, asked only where a rule
  // or hook says so): no answer leaves a grant behind, and none is offered.
  bool always_asks = false;
  // The call changes what only the user changes (the files that hold the rules, hooks and MCP
  // servers): --yolo refuses it too, so a front end that cannot ask does not suggest --yolo.
  bool yolo_refuses = false;
  bool operator==(const PermissionRequest&) const = default;
};

// Where nobody can be asked, a refused request is announced with this line:
// "pavix: tool 'NAME' (CLASS) requires permission; non-interactive mode cannot prompt. ..."
// (for a background agent's request "tool 'NAME' of background agent ID"), ending with what
// would allow the call: --yolo or the TUI, or for a request --yolo refuses too (`yolo_refuses`)
// the TUI or the host of an --sse run.
std::string plain_refusal_line(std::string_view tool_name, std::string_view class_label,
                               const std::optional<RequestingAgent>& agent = std::nullopt,
                               const std::optional<std::string>& reason = std::nullopt, bool yolo_refuses = false);
// The class the refusal line names: "Read", "Write" or "Exec".
std::string_view refusal_class_label(PermissionClass c);

// A session-wide grant, tagged by "kind" in its written form.
namespace scope {
struct Class {
  PermissionClass permission_class = PermissionClass::kRead;
  bool operator==(const Class&) const = default;
};
struct WritePathPrefix {
  std::string prefix;
  bool operator==(const WritePathPrefix&) const = default;
};
struct ReadPathPrefix {
  std::string prefix;
  bool operator==(const ReadPathPrefix&) const = default;
};
struct BashCommandPrefix {
  std::string prefix;
  bool operator==(const BashCommandPrefix&) const = default;
};
struct BashRules {
  std::vector<std::string> rules;
  bool operator==(const BashRules&) const = default;
};
struct WebFetchHost {
  std::string host;
  bool operator==(const WebFetchHost&) const = default;
};
struct WebSearchSession {
  bool operator==(const WebSearchSession&) const = default;
};
struct AcceptEditsSession {
  bool operator==(const AcceptEditsSession&) const = default;
};
// Every call of one tool, by its exact name ("mcp__server__tool", "install_skill"): what "don't
// ask again" for a tool that is not a shell, file or web tool promises.
struct Tool {
  std::string tool;
  bool operator==(const Tool&) const = default;
};
}  // namespace scope

using AllowScope = std::variant<scope::Class, scope::WritePathPrefix, scope::ReadPathPrefix, scope::BashCommandPrefix,
                                scope::BashRules, scope::WebFetchHost, scope::WebSearchSession,
                                scope::AcceptEditsSession, scope::Tool>;

// The written "kind": "class", "write_path_prefix", ... "accept_edits_session", "tool".
std::string_view allow_scope_kind(const AllowScope& s);

// The front end's answer to a PermissionRequest.
struct Decision {
  enum class Kind : std::uint8_t { kAllow, kAllowSession, kDeny, kAllowSessionScoped };
  Kind kind = Kind::kDeny;
  std::optional<AllowScope> scope;  // kAllowSessionScoped only
  bool operator==(const Decision&) const = default;

  static Decision allow() { return {Kind::kAllow, std::nullopt}; }
  static Decision allow_session() { return {Kind::kAllowSession, std::nullopt}; }
  static Decision deny() { return {Kind::kDeny, std::nullopt}; }
  static Decision allow_session_scoped(AllowScope s) { return {Kind::kAllowSessionScoped, std::move(s)}; }
};

}  // namespace tevra::protocol
