/*
 * Turns an agent event into compact text in a notation such as `Name { field: value }` or
 * `Name(value)`, with strings quoted and escaped. event_debug visits the event with EventWriter,
 * which appends to one string through Rec for named fields or tuple1 for a single unnamed value.
 * Both hand each value to the overloaded put, which calls Rec, tuple1 or itself again for nested
 * records, options, lists and pairs until it reaches a plain value. Every writer only appends to
 * the shared string, so the order of calls is the order of the text. The public debug_quoted and
 * stop_reason_debug also serve as building blocks for the writers.
 */
#include "ui/repl/debug_notation.h"

#include <fmt/format.h>

#include <concepts>
#include <type_traits>

#include "core/base/time.h"

namespace tevra::repl {
namespace {

namespace fs = std::filesystem;
using std::string;

// ---- declarations: every record writer is visible to the container templates below ----------

void put(string& o, std::string_view s);
// An exact match for std::string is needed here. Without it a string could convert equally well to
// string_view, fs::path or json, and the call would be ambiguous.
void put(string& o, const string& s) { put(o, std::string_view(s)); }
// A string literal or const char* passed to put lands here and prints `true`, because
// pointer-to-bool is a built-in conversion and beats the user-defined one to string_view. Wrap
// such text in std::string_view before passing it.
void put(string& o, bool b) { o += b ? "true" : "false"; }
void put(string& o, double d);
// The path is quoted and escaped like other strings. The temporary from p.string() lives until the
// call ends, so the view into it stays valid.
void put(string& o, const fs::path& p) { put(o, std::string_view(p.string())); }
// Appended without quotes, unlike text, so a time can be told apart from a string that holds the
// same characters.
void put(string& o, const base::Instant& t) { o += base::format_rfc3339_utc(t); }
// An indent of -1 gives JSON on one line, and non-ASCII text is kept as it is. The replace handler
// puts U+FFFD in place of invalid UTF-8; the default handler would throw, and one bad byte in a
// value would then stop the whole event from being written.
void put(string& o, const nlohmann::json& j) { o += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
// Takes the integer widths through one template, so 8-bit integers print as numbers and not as
// characters. With plain char excluded, a char is not silently printed as its numeric code.
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void put(string& o, T v) {
  // The sign decides the widening type. A signed -1 must go through long long to stay -1, while an
  // unsigned 18446744073709551615 would turn negative if it took the same path.
  if constexpr (std::is_signed_v<T>) {
    o += std::to_string(static_cast<long long>(v));
  } else {
    o += std::to_string(static_cast<unsigned long long>(v));
  }
}
// The container templates are declared before tuple1 and Rec because they nest in one another: an
// optional holding a vector of pairs needs all three overloads visible where the outer template is
// defined.
template <class T>
void put(string& o, const std::optional<T>& v);
template <class T>
void put(string& o, const std::vector<T>& v);
template <class A, class B>
void put(string& o, const std::pair<A, B>& v);
// A reply channel prints as a fixed word. The parameter is unnamed and const, so writing an event
// neither answers nor consumes the pending reply.
template <class T>
void put(string& o, const async::OneShotSender<T>&) {
  o += "Responder";
}

// An overload for a new record or enum must be declared in this block. Rec::f, tuple1 and the
// containers find put by ordinary lookup at their own definition; lookup at instantiation adds
// only the namespaces of the argument, such as tevra::protocol, and not this one. A writer
// declared only further down would not be found from inside those templates.
void put(string& o, const protocol::ToolCall& v);
void put(string& o, const protocol::ToolResult& v);
void put(string& o, const protocol::ToolGuardReport& v);
void put(string& o, protocol::GuardStatus v);
void put(string& o, protocol::GuardReason v);
void put(string& o, const protocol::TokenUsage& v);
void put(string& o, const protocol::StopReason& v);
void put(string& o, const protocol::FileDiff& v);
void put(string& o, protocol::FileChangeType v);
void put(string& o, const protocol::DiffStats& v);
void put(string& o, const protocol::DiffHunk& v);
void put(string& o, const protocol::TodoItem& v);
void put(string& o, protocol::TodoStatus v);
void put(string& o, protocol::TodoChangeKind v);
void put(string& o, const protocol::TodoChangeRef& v);
void put(string& o, const protocol::TodoCounts& v);
void put(string& o, const protocol::RootChange& v);
void put(string& o, const protocol::UserQuestionRequest& v);
void put(string& o, const protocol::UserQuestion& v);
void put(string& o, const protocol::UserQuestionOption& v);
void put(string& o, const protocol::CheckpointSummary& v);
void put(string& o, const protocol::RewindWarning& v);
void put(string& o, const protocol::PermissionRequest& v);
void put(string& o, protocol::PermissionClass v);
void put(string& o, const protocol::PermissionPreview& v);
void put(string& o, const protocol::BashRisk& v);
// Two-way choice: a value other than kSensitive reads as OutsideWorkspace.
void put(string& o, protocol::preview::ReadAccess v) {
  o += v == protocol::preview::ReadAccess::kSensitive ? "Sensitive" : "OutsideWorkspace";
}
void put(string& o, const protocol::ContextReport& v);
void put(string& o, const protocol::ContextGroup& v);
void put(string& o, const protocol::ContextItem& v);
void put(string& o, const protocol::ToolResultSummary& v);
void put(string& o, const protocol::StructuredFinalAnswer& v);
void put(string& o, const protocol::Space& v);
void put(string& o, const protocol::SessionSummary& v);
void put(string& o, protocol::PermissionScope v);
void put(string& o, const protocol::LayeredRule& v);
void put(string& o, const protocol::LayeredDir& v);
void put(string& o, const protocol::PermissionsSnapshot& v);
void put(string& o, const protocol::DenialEntry& v);
void put(string& o, const protocol::McpPickerSnapshot& v);
void put(string& o, protocol::McpServerRowStatus v);
void put(string& o, const protocol::McpServerRow& v);
void put(string& o, protocol::SessionSwapKind v);

// A record with named fields: `Name { a: 1, b: "x" }`; without fields just `Name`.
class Rec {
 public:
  // Only the name goes out here. The opening brace waits for the first field, which is how a
  // record without fields ends up as a bare name.
  Rec(string& o, std::string_view name) : o_(o) { o_ += name; }
  // The closing brace comes from the destructor, so a Rec should be used as a temporary: it dies
  // at the end of the full expression, right after the last field. A named Rec kept alive while
  // other text is appended would put its brace after that text.
  ~Rec() {
    if (!first_) o_ += " }";
  }
  // A copy would run the destructor twice on the same string and write a second closing brace.
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;

  // With 3 lines added and 1 removed, DiffStats grows as `DiffStats`, then ` { lines_added: 3`,
  // then `, lines_removed: 1`, and the destructor adds ` }`.
  template <class T>
  Rec& f(std::string_view name, const T& value) {
    o_ += first_ ? " { " : ", ";
    first_ = false;
    o_ += name;
    o_ += ": ";
    // The static type of the value picks the overload. A nested record opens and closes its own
    // Rec inside this call, so its brace is written before the outer record goes on.
    put(o_, value);
    return *this;
  }

 private:
  // Refers to the caller's string, which must outlive the Rec because the destructor still writes
  // to it.
  string& o_;
  // Does two jobs: it chooses between ` { ` and `, ` before a field, and it tells the destructor
  // whether a brace was ever opened.
  bool first_ = true;
};

// A variant with one unnamed payload: `Name(value)`.
template <class T>
void tuple1(string& o, std::string_view name, const T& value) {
  // The name is written raw while the value goes through put, so text inside the parentheses is
  // quoted: a name of Added with the path /a gives `Added("/a")`.
  o += name;
  o += '(';
  put(o, value);
  o += ')';
}

// ---- leaves -------------------------------------------------------------------------------------

void put(string& o, std::string_view s) { o += debug_quoted(s); }

void put(string& o, double d) {
  // The shortest text that reads back as the same number: 0.25 gives `0.25`, but 3.0 can give `3`,
  // which the next step turns into `3.0`. The letters in the search set keep exponents such as
  // `1e+30`, and also `inf` and `nan` through their n, from gaining a stray `.0`.
  string text = fmt::format("{}", d);
  // Always visibly a floating-point value: 0.0, not 0.
  if (text.find_first_of(".eEn") == string::npos) text += ".0";
  o += text;
}

template <class T>
void put(string& o, const std::optional<T>& v) {
  // An absent value is written out as None, so the field still appears in its record and can be
  // told apart from an empty string, which prints as `Some("")`.
  if (!v) {
    o += "None";
    return;
  }
  tuple1(o, "Some", *v);
}

template <class T>
void put(string& o, const std::vector<T>& v) {
  o += '[';
  // The separator goes before each element but the first, so an empty vector gives `[]` and there
  // is no trailing comma.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) o += ", ";
    put(o, v[i]);
  }
  o += ']';
}

// Both halves go through put, so a pair of strings a and b prints as `("a", "b")`.
template <class A, class B>
void put(string& o, const std::pair<A, B>& v) {
  o += '(';
  put(o, v.first);
  o += ", ";
  put(o, v.second);
  o += ')';
}

// ---- records ------------------------------------------------------------------------------------

void put(string& o, const protocol::ToolCall& v) {
  // The chained calls run left to right, so their order here is the field order in the text. The
  // labels are plain literals: renaming a member leaves the output as it was, while editing a
  // label changes it.
  Rec(o, "ToolCall").f("id", v.id).f("name", v.name).f("input", v.input);
}

void put(string& o, const protocol::ToolResult& v) {
  Rec(o, "ToolResult").f("id", v.id).f("is_error", v.is_error).f("content", v.content);
}

void put(string& o, protocol::GuardStatus v) {
  // Enumerators print as bare words without quotes. There is no default, so a value that matches
  // no case appends nothing and leaves the field empty after its colon; it also lets the
  // compiler's switch warning point out an enumerator that was added without a case.
  switch (v) {
    case protocol::GuardStatus::kPass: o += "Pass"; return;
    case protocol::GuardStatus::kTruncated: o += "Truncated"; return;
    case protocol::GuardStatus::kBlocked: o += "Blocked"; return;
  }
}

void put(string& o, protocol::GuardReason v) {
  switch (v) {
    case protocol::GuardReason::kOk: o += "Ok"; return;
    case protocol::GuardReason::kResultBudgetExceeded: o += "ResultBudgetExceeded"; return;
    case protocol::GuardReason::kRepoRootBroadSearch: o += "RepoRootBroadSearch"; return;
    case protocol::GuardReason::kGlobalBackstop: o += "GlobalBackstop"; return;
    case protocol::GuardReason::kContextBudgetExceeded: o += "ContextBudgetExceeded"; return;
  }
}

// The status and the reason come from the two enum writers above, so they appear unquoted between
// the other fields, as in `status: Pass, reason: Ok`.
void put(string& o, const protocol::ToolGuardReport& v) {
  Rec(o, "ToolGuardReport")
      .f("tool_name", v.tool_name)
      .f("tool_call_id", v.tool_call_id)
      .f("status", v.status)
      .f("reason", v.reason)
      .f("raw_result_bytes", v.raw_result_bytes)
      .f("returned_result_bytes", v.returned_result_bytes)
      .f("formatted_cap_bytes", v.formatted_cap_bytes)
      .f("global_backstop_applied", v.global_backstop_applied)
      .f("suggestion", v.suggestion);
}

void put(string& o, const protocol::TokenUsage& v) {
  Rec(o, "TokenUsage")
      .f("input", v.input)
      .f("output", v.output)
      .f("cache_creation", v.cache_creation)
      .f("cache_read", v.cache_read);
}

// Goes through the public function, so a stop reason nested in an event reads the same as one that
// a caller formats directly.
void put(string& o, const protocol::StopReason& v) { o += stop_reason_debug(v); }

void put(string& o, protocol::FileChangeType v) {
  switch (v) {
    case protocol::FileChangeType::kCreated: o += "Created"; return;
    case protocol::FileChangeType::kModified: o += "Modified"; return;
    case protocol::FileChangeType::kDeleted: o += "Deleted"; return;
  }
}

void put(string& o, const protocol::DiffStats& v) {
  Rec(o, "DiffStats").f("lines_added", v.lines_added).f("lines_removed", v.lines_removed);
}

void put(string& o, const protocol::DiffHunk& v) {
  Rec(o, "DiffHunk")
      .f("old_start", v.old_start)
      .f("old_lines", v.old_lines)
      .f("new_start", v.new_start)
      .f("new_lines", v.new_lines)
      .f("lines", v.lines);
}

// The hunks are written in full, each with its lines, and nothing is shortened here, so the text
// grows with the size of the diff.
void put(string& o, const protocol::FileDiff& v) {
  Rec(o, "FileDiff")
      .f("tool_call_id", v.tool_call_id)
      .f("path", v.path)
      .f("change_type", v.change_type)
      .f("is_binary", v.is_binary)
      .f("stats", v.stats)
      .f("hunks", v.hunks)
      .f("truncated", v.truncated)
      .f("raw_unified", v.raw_unified);
}

void put(string& o, protocol::TodoStatus v) {
  switch (v) {
    case protocol::TodoStatus::kPending: o += "Pending"; return;
    case protocol::TodoStatus::kInProgress: o += "InProgress"; return;
    case protocol::TodoStatus::kCompleted: o += "Completed"; return;
  }
}

void put(string& o, const protocol::TodoItem& v) {
  Rec(o, "TodoItem")
      .f("id", v.id)
      .f("content", v.content)
      .f("active_form", v.active_form)
      .f("blocked_by", v.blocked_by)
      .f("status", v.status)
      .f("created_at_ms", v.created_at_ms)
      .f("updated_at_ms", v.updated_at_ms);
}

void put(string& o, protocol::TodoChangeKind v) {
  switch (v) {
    case protocol::TodoChangeKind::kAdded: o += "Added"; return;
    case protocol::TodoChangeKind::kUpdated: o += "Updated"; return;
    case protocol::TodoChangeKind::kResumed: o += "Resumed"; return;
    case protocol::TodoChangeKind::kDeleted: o += "Deleted"; return;
  }
}

void put(string& o, const protocol::TodoChangeRef& v) {
  Rec(o, "TodoChangeRef").f("id", v.id).f("previous_status", v.previous_status);
}

void put(string& o, const protocol::TodoCounts& v) {
  Rec(o, "TodoCounts").f("pending", v.pending).f("in_progress", v.in_progress).f("completed", v.completed);
}

// Only adding and removing concern a single path, so only those two kinds carry one; the others
// print as a bare word and v.path is not read.
void put(string& o, const protocol::RootChange& v) {
  switch (v.kind) {
    case protocol::RootChange::Kind::kAdded: tuple1(o, "Added", v.path); return;
    case protocol::RootChange::Kind::kRemoved: tuple1(o, "Removed", v.path); return;
    case protocol::RootChange::Kind::kListed: o += "Listed"; return;
    case protocol::RootChange::Kind::kCleared: o += "Cleared"; return;
  }
}

void put(string& o, const protocol::UserQuestionOption& v) {
  Rec(o, "UserQuestionOption").f("label", v.label).f("description", v.description).f("preview", v.preview);
}

// The label multiSelect is in camel case although the member is multi_select, so the output cannot
// be derived from the member names alone.
void put(string& o, const protocol::UserQuestion& v) {
  Rec(o, "UserQuestion")
      .f("question", v.question)
      .f("header", v.header)
      .f("multiSelect", v.multi_select)
      .f("options", v.options);
}

void put(string& o, const protocol::UserQuestionRequest& v) {
  Rec(o, "UserQuestionRequest").f("request_id", v.request_id).f("questions", v.questions);
}

void put(string& o, const protocol::RewindWarning& v) {
  Rec(o, "RewindWarning").f("message", v.message).f("skipped_paths", v.skipped_paths);
}

void put(string& o, const protocol::CheckpointSummary& v) {
  Rec(o, "CheckpointSummary")
      .f("id", v.id)
      .f("label", v.label)
      .f("created_at", v.created_at)
      .f("file_count", v.file_count)
      .f("diff_excerpt", v.diff_excerpt)
      .f("warning", v.warning);
}

void put(string& o, protocol::PermissionClass v) {
  switch (v) {
    case protocol::PermissionClass::kRead: o += "Read"; return;
    case protocol::PermissionClass::kWrite: o += "Write"; return;
    case protocol::PermissionClass::kExec: o += "Exec"; return;
  }
}

// The reason is shown for kWarn only. A reason stored with another kind does not reach the output.
void put(string& o, const protocol::BashRisk& v) {
  switch (v.kind) {
    case protocol::BashRisk::Kind::kSensitive: o += "Sensitive"; return;
    case protocol::BashRisk::Kind::kWarn: tuple1(o, "Warn", v.reason); return;
    case protocol::BashRisk::Kind::kOutsideWorkspace: o += "OutsideWorkspace"; return;
    case protocol::BashRisk::Kind::kNormal: o += "Normal"; return;
  }
}

// Visitor for the preview variant, with one overload for each kind of preview. It has no
// catch-all, so an alternative that no overload accepts makes std::visit fail to compile instead
// of printing nothing.
struct PreviewWriter {
  // The same string the enclosing record is writing to, so the preview lands in place as a field
  // value in the middle of that record.
  string& o;
  void operator()(const protocol::preview::BashCommand& v) const {
    Rec(o, "BashCommand")
        .f("command", v.command)
        .f("cwd", v.cwd)
        .f("risk", v.risk)
        .f("suggested_rules", v.suggested_rules);
  }
  void operator()(const protocol::preview::FileWrite& v) const {
    Rec(o, "FileWrite").f("path", v.path).f("change_summary", v.change_summary).f("diff_excerpt", v.diff_excerpt);
  }
  void operator()(const protocol::preview::FileRead& v) const {
    Rec(o, "FileRead").f("path", v.path).f("access", v.access).f("scope_suggestion", v.scope_suggestion);
  }
  // The arguments are printed just as the field holds them; this writer changes nothing in them
  // beyond the usual notation.
  void operator()(const protocol::preview::Mcp& v) const {
    Rec(o, "Mcp").f("server", v.server).f("original_tool", v.original_tool).f("args_redacted", v.args_redacted);
  }
  void operator()(const protocol::preview::WebFetch& v) const { Rec(o, "WebFetch").f("url", v.url).f("host", v.host); }
  void operator()(const protocol::preview::WebSearch& v) const { Rec(o, "WebSearch").f("query", v.query); }
  void operator()(const protocol::preview::Generic& v) const { Rec(o, "Generic").f("summary", v.summary); }
};

// The output names the alternative and not the variant, so a preview field reads `preview:
// WebSearch { query: "x" }` with no wrapper around it.
void put(string& o, const protocol::PermissionPreview& v) { std::visit(PreviewWriter{o}, v); }

// The preview field leads through the variant writer above, so the last part of this record has a
// different shape for each kind of preview.
void put(string& o, const protocol::PermissionRequest& v) {
  Rec(o, "PermissionRequest")
      .f("request_id", v.request_id)
      .f("tool_name", v.tool_name)
      .f("input_summary", v.input_summary)
      .f("permission_class", v.permission_class)
      .f("preview", v.preview);
}

void put(string& o, const protocol::ContextItem& v) {
  Rec(o, "ContextItem")
      .f("label", v.label)
      .f("tokens", v.tokens)
      .f("detail", v.detail)
      .f("bytes", v.bytes)
      .f("layer", v.layer)
      .f("size_policy", v.size_policy);
}

void put(string& o, const protocol::ContextGroup& v) {
  Rec(o, "ContextGroup").f("label", v.label).f("tokens", v.tokens).f("items", v.items);
}

void put(string& o, const protocol::ToolResultSummary& v) {
  Rec(o, "ToolResultSummary")
      .f("largest_tool_result_bytes", v.largest_tool_result_bytes)
      .f("largest_tool_result_tool_name", v.largest_tool_result_tool_name)
      .f("largest_tool_result_guard_status", v.largest_tool_result_guard_status)
      .f("largest_tool_result_guard_reason", v.largest_tool_result_guard_reason)
      .f("tool_result_over_32kb_count", v.tool_result_over_32kb_count)
      .f("tool_result_over_64kb_count", v.tool_result_over_64kb_count)
      .f("tool_result_blocked_count", v.tool_result_blocked_count)
      .f("tool_result_truncated_count", v.tool_result_truncated_count)
      .f("global_backstop_applied_count", v.global_backstop_applied_count)
      .f("context_budget_applied_count", v.context_budget_applied_count);
}

// Goes several levels deep: each group writes its own items, and every level closes its own brace
// or bracket before the level above continues.
void put(string& o, const protocol::ContextReport& v) {
  Rec(o, "ContextReport")
      .f("budget_tokens", v.budget_tokens)
      .f("max_response_tokens", v.max_response_tokens)
      .f("groups", v.groups)
      .f("tool_results", v.tool_results);
}

void put(string& o, const protocol::StructuredFinalAnswer& v) { Rec(o, "StructuredFinalAnswer").f("value", v.value); }

void put(string& o, const protocol::Space& v) {
  Rec(o, "Space")
      .f("project_key", v.project_key)
      .f("tenant_id", v.tenant_id)
      .f("display_name", v.display_name)
      .f("scope", v.scope)
      .f("role", v.role);
}

void put(string& o, const protocol::SessionSummary& v) {
  Rec(o, "SessionSummary")
      .f("id", v.id)
      .f("path", v.path)
      .f("first_prompt", v.first_prompt)
      .f("last_prompt", v.last_prompt)
      .f("title", v.title)
      .f("project_key", v.project_key)
      .f("cwd", v.cwd)
      .f("size_bytes", v.size_bytes)
      .f("message_count", v.message_count)
      .f("modified", v.modified);
}

void put(string& o, const protocol::DenialEntry& v) {
  Rec(o, "DenialEntry")
      .f("tool_name", v.tool_name)
      .f("display", v.display)
      .f("reason", v.reason)
      .f("timestamp_secs", v.timestamp_secs)
      .f("suggested_rule", v.suggested_rule);
}

void put(string& o, protocol::PermissionScope v) {
  switch (v) {
    case protocol::PermissionScope::kProjectShared: o += "ProjectShared"; return;
    case protocol::PermissionScope::kProjectLocal: o += "ProjectLocal"; return;
    case protocol::PermissionScope::kUserGlobal: o += "UserGlobal"; return;
    case protocol::PermissionScope::kSession: o += "Session"; return;
  }
}

void put(string& o, const protocol::LayeredRule& v) { Rec(o, "LayeredRule").f("rule", v.rule).f("source", v.source); }

void put(string& o, const protocol::LayeredDir& v) { Rec(o, "LayeredDir").f("dir", v.dir).f("source", v.source); }

void put(string& o, const protocol::PermissionsSnapshot& v) {
  Rec(o, "PermissionsSnapshot")
      .f("settings_path", v.settings_path)
      .f("allow", v.allow)
      .f("ask", v.ask)
      .f("deny", v.deny)
      .f("dirs", v.dirs)
      .f("builtin_deny", v.builtin_deny)
      .f("recent_denials", v.recent_denials);
}

// The last arm is the fallback, so a status not tested before it reads as Failed, unlike the
// switch-based writers, which append nothing.
void put(string& o, protocol::McpServerRowStatus v) {
  o += v == protocol::McpServerRowStatus::kConnected   ? "Connected"
       : v == protocol::McpServerRowStatus::kNeedsAuth ? "NeedsAuth"
       : v == protocol::McpServerRowStatus::kStarting  ? "Starting"
                                                       : "Failed";
}

void put(string& o, const protocol::McpServerRow& v) {
  Rec(o, "McpServerRow")
      .f("name", v.name)
      .f("status", v.status)
      .f("tool_count", v.tool_count)
      .f("trust", v.trust)
      .f("detail", v.detail);
}

void put(string& o, const protocol::McpPickerSnapshot& v) { Rec(o, "McpPickerSnapshot").f("servers", v.servers); }

// A value other than kBranch reads as Resume.
void put(string& o, protocol::SessionSwapKind v) { o += v == protocol::SessionSwapKind::kBranch ? "Branch" : "Resume"; }

// ---- one writer per event kind ---------------------------------------------------------------

struct EventWriter {
  // The string that event_debug owns. The writer holds only this reference, and its call operators
  // are const, so a temporary writer is enough for one visit. As with the previews, an event kind
  // without a matching overload is a compile error.
  string& o;

  // An event with one unnamed value uses tuple1; one with named fields uses Rec, even for a single
  // field, as SteerAccepted does. The two shapes are part of the output, so swapping them changes
  // the text.
  void operator()(const protocol::ev::TokenDelta& e) const { tuple1(o, "TokenDelta", e.text); }
  void operator()(const protocol::ev::ThinkingDelta& e) const {
    Rec(o, "ThinkingDelta").f("delta", e.delta).f("redacted", e.redacted);
  }
  // The payload writes its own name too, which gives nested text such as `ToolCallStart(ToolCall {
  // id: "1", ... })`.
  void operator()(const protocol::ev::ToolCallStart& e) const { tuple1(o, "ToolCallStart", e.call); }
  void operator()(const protocol::ev::ToolCallResult& e) const { tuple1(o, "ToolCallResult", e.result); }
  void operator()(const protocol::ev::ToolGuardResult& e) const { tuple1(o, "ToolGuardResult", e.report); }
  void operator()(const protocol::ev::SteerAccepted& e) const { Rec(o, "SteerAccepted").f("text", e.text); }
  // The event and its payload share a name, so it appears twice: `FileDiff(FileDiff { ... })`.
  void operator()(const protocol::ev::FileDiff& e) const { tuple1(o, "FileDiff", e.diff); }
  void operator()(const protocol::ev::ToolProgress& e) const { tuple1(o, "ToolProgress", e.text); }
  void operator()(const protocol::ev::ToolPartialOutput& e) const {
    Rec(o, "ToolPartialOutput").f("call_id", e.call_id).f("chunk", e.chunk);
  }
  void operator()(const protocol::ev::VisionFallbackStart& e) const {
    Rec(o, "VisionFallbackStart").f("count", e.count).f("label", e.label);
  }
  void operator()(const protocol::ev::VisionFallbackEnd& e) const { Rec(o, "VisionFallbackEnd").f("ok", e.ok); }
  void operator()(const protocol::ev::Warning& e) const { Rec(o, "Warning").f("kind", e.kind).f("message", e.message); }
  void operator()(const protocol::ev::ThinkingBlock& e) const {
    Rec(o, "ThinkingBlock")
        .f("content", e.content)
        .f("redacted", e.redacted)
        .f("signature_present", e.signature_present);
  }
  void operator()(const protocol::ev::CompactProposal& e) const {
    Rec(o, "CompactProposal")
        .f("summary", e.summary)
        .f("replaced_count", e.replaced_count)
        .f("kept_count", e.kept_count);
  }
  void operator()(const protocol::ev::CompactApplied& e) const {
    Rec(o, "CompactApplied").f("replaced_count", e.replaced_count).f("kept_count", e.kept_count);
  }
  // The event is taken by const reference and the responder is only printed, so whoever handles
  // the event afterwards can still send the reply.
  void operator()(const protocol::ev::PlanReady& e) const {
    Rec(o, "PlanReady").f("plan", e.plan).f("responder", e.responder);
  }
  void operator()(const protocol::ev::PlanModeRequested& e) const {
    Rec(o, "PlanModeRequested").f("reason", e.reason).f("responder", e.responder);
  }
  void operator()(const protocol::ev::UserQuestionAsk& e) const {
    Rec(o, "UserQuestionAsk").f("request", e.request).f("responder", e.responder);
  }
  void operator()(const protocol::ev::AddDirInputRequested&) const { o += "AddDirInputRequested"; }
  void operator()(const protocol::ev::RewindPicker& e) const {
    Rec(o, "RewindPicker").f("checkpoints", e.checkpoints).f("responder", e.responder);
  }
  void operator()(const protocol::ev::TodoListChanged& e) const {
    Rec(o, "TodoListChanged")
        .f("kind", e.kind)
        .f("items", e.items)
        .f("last_change", e.last_change)
        .f("counts", e.counts)
        .f("summary", e.summary);
  }
  void operator()(const protocol::ev::RootsChanged& e) const {
    Rec(o, "RootsChanged").f("change", e.change).f("roots", e.roots);
  }
  // The deepest path for a question to the user: the request record writes its preview, and a
  // shell command preview in turn writes its risk.
  void operator()(const protocol::ev::PermissionAsk& e) const {
    Rec(o, "PermissionAsk").f("request", e.request).f("responder", e.responder);
  }
  void operator()(const protocol::ev::Usage& e) const { tuple1(o, "Usage", e.usage); }
  void operator()(const protocol::ev::Ttft& e) const { Rec(o, "Ttft").f("ms", e.ms); }
  void operator()(const protocol::ev::Cleared& e) const { Rec(o, "Cleared").f("new_session_path", e.new_session_path); }
  void operator()(const protocol::ev::CostReport& e) const {
    Rec(o, "CostReport")
        .f("input_tokens", e.input_tokens)
        .f("output_tokens", e.output_tokens)
        .f("usd_estimate", e.usd_estimate);
  }
  void operator()(const protocol::ev::ExportComplete& e) const {
    Rec(o, "ExportComplete").f("path", e.path).f("bytes", e.bytes).f("message_count", e.message_count);
  }
  void operator()(const protocol::ev::ContextReport& e) const { tuple1(o, "ContextReport", e.report); }
  void operator()(const protocol::ev::FinalAnswer& e) const {
    Rec(o, "FinalAnswer").f("text", e.text).f("structured", e.structured);
  }
  void operator()(const protocol::ev::SpacePickerRequest& e) const {
    Rec(o, "SpacePickerRequest").f("spaces", e.spaces).f("current", e.current);
  }
  void operator()(const protocol::ev::SpaceSwitched& e) const { Rec(o, "SpaceSwitched").f("space", e.space); }
  void operator()(const protocol::ev::SpaceSwitchApplied& e) const {
    Rec(o, "SpaceSwitchApplied")
        .f("space", e.space)
        .f("space_name", e.space_name)
        .f("new_session_path", e.new_session_path)
        .f("skills", e.skills);
  }
  void operator()(const protocol::ev::ResumePickerRequest& e) const {
    Rec(o, "ResumePickerRequest")
        .f("sessions", e.sessions)
        .f("current_cwd", e.current_cwd)
        .f("same_repo_cwds", e.same_repo_cwds)
        .f("current_session_id", e.current_session_id)
        .f("current_project_key", e.current_project_key);
  }
  void operator()(const protocol::ev::PermissionsPickerRequest& e) const {
    Rec(o, "PermissionsPickerRequest").f("snapshot", e.snapshot);
  }
  void operator()(const protocol::ev::McpPickerRequest& e) const {
    Rec(o, "McpPickerRequest").f("snapshot", e.snapshot);
  }
  void operator()(const protocol::ev::BranchSessionReady& e) const {
    Rec(o, "BranchSessionReady")
        .f("new_path", e.new_path)
        .f("new_session_id", e.new_session_id)
        .f("original_session_id", e.original_session_id)
        .f("title", e.title);
  }
  void operator()(const protocol::ev::SessionSwapped& e) const {
    Rec(o, "SessionSwapped").f("new_path", e.new_path).f("kind", e.kind);
  }
  void operator()(const protocol::ev::BtwSideQuestionStarted& e) const {
    Rec(o, "BtwSideQuestionStarted").f("question", e.question);
  }
  void operator()(const protocol::ev::BtwSideQuestionDelta& e) const {
    Rec(o, "BtwSideQuestionDelta").f("text", e.text);
  }
  void operator()(const protocol::ev::BtwSideQuestionFinished&) const { o += "BtwSideQuestionFinished"; }
  void operator()(const protocol::ev::BtwSideQuestionError& e) const {
    Rec(o, "BtwSideQuestionError").f("message", e.message);
  }
  void operator()(const protocol::ev::MemoryReport& e) const { Rec(o, "MemoryReport").f("content", e.content); }
  void operator()(const protocol::ev::MemoryPickerRequest& e) const {
    Rec(o, "MemoryPickerRequest")
        .f("user_memory_path", e.user_memory_path)
        .f("project_memory_path", e.project_memory_path)
        .f("auto_memory_dir", e.auto_memory_dir);
  }
  void operator()(const protocol::ev::HookResult& e) const {
    Rec(o, "HookResult")
        .f("event_name", e.event_name)
        .f("tool_name", e.tool_name)
        .f("handler_command", e.handler_command)
        .f("outcome", e.outcome)
        .f("reason", e.reason)
        .f("elapsed_ms", e.elapsed_ms);
  }
  void operator()(const protocol::ev::HelpRequested& e) const { Rec(o, "HelpRequested").f("content", e.content); }
  void operator()(const protocol::ev::BashCommandStart& e) const { Rec(o, "BashCommandStart").f("command", e.command); }
  // The labels stdout and stderr drop the _text suffix that the members carry.
  void operator()(const protocol::ev::BashCommandResult& e) const {
    Rec(o, "BashCommandResult")
        .f("command", e.command)
        .f("stdout", e.stdout_text)
        .f("stderr", e.stderr_text)
        .f("exit_status", e.exit_status)
        .f("duration_ms", e.duration_ms)
        .f("timed_out", e.timed_out)
        .f("error", e.error);
  }
  void operator()(const protocol::ev::SubagentStart& e) const {
    Rec(o, "SubagentStart").f("id", e.id).f("label", e.label).f("kind", e.kind);
  }
  void operator()(const protocol::ev::SubagentDone& e) const {
    Rec(o, "SubagentDone").f("id", e.id).f("status", e.status).f("summary", e.summary);
  }
  void operator()(const protocol::ev::SubagentProgress& e) const {
    Rec(o, "SubagentProgress").f("id", e.id).f("note", e.note);
  }
  void operator()(const protocol::ev::SubagentToolStart& e) const {
    Rec(o, "SubagentToolStart").f("id", e.id).f("tool", e.tool);
  }
  // Here the result is a named field, whereas the main agent's ToolCallResult wraps its result in
  // parentheses.
  void operator()(const protocol::ev::SubagentToolResult& e) const {
    Rec(o, "SubagentToolResult").f("id", e.id).f("result", e.result);
  }
  void operator()(const protocol::ev::BgWakeQueued& e) const { Rec(o, "BgWakeQueued").f("task_id", e.task_id); }
  void operator()(const protocol::ev::BgWakeTurnStarted& e) const {
    Rec(o, "BgWakeTurnStarted").f("task_id", e.task_id);
  }
  void operator()(const protocol::ev::BgShellStarted& e) const {
    Rec(o, "BgShellStarted").f("pid", e.pid).f("command", e.command).f("moved", e.moved);
  }
  void operator()(const protocol::ev::BgShellFinished& e) const {
    Rec(o, "BgShellFinished").f("pid", e.pid).f("outcome", e.outcome);
  }
  // A plain reason gives `Done(EndTurn)`. One of kind kOther keeps its own text and nests once
  // more, as in `Done(Other("x"))`.
  void operator()(const protocol::ev::Done& e) const { tuple1(o, "Done", e.reason); }
  void operator()(const protocol::ev::Error& e) const { tuple1(o, "Error", e.message); }
  void operator()(const protocol::ev::Rewound& e) const {
    // Indexed by the numeric value of the mode, so the order must follow the enum's values from 0.
    // The elements must stay string_view: as const char* they would pick the bool overload of put
    // and print `true`.
    static constexpr std::string_view kModes[] = {"Code", "Conversation", "Both"};
    // The remainder keeps the index inside the three names, so a value of 3 would wrap to Code and
    // not read past the array. The mode is passed as text and therefore appears in quotes, unlike
    // the enums that have their own writer.
    Rec(o, "Rewound").f("checkpoint_id", e.checkpoint_id).f("mode", kModes[static_cast<std::size_t>(e.mode) % 3]);
  }
  void operator()(const protocol::ev::ToolCallEnded& e) const {
    Rec(o, "ToolCallEnded").f("result", e.result).f("elapsed_ms", e.elapsed_ms);
  }
};

}  // namespace

// Works byte by byte and does not check the encoding: bytes of 0x80 and above pass through
// unchanged, so UTF-8 text stays readable. The four characters a, double quote, b and newline come
// out as eight, counting the outer quotes and the two backslashes.
std::string debug_quoted(std::string_view text) {
  std::string o;
  // Exact when nothing needs escaping: the text and its two quotes. Each escape makes the string
  // longer than this, and it then grows as usual.
  o.reserve(text.size() + 2);
  o += '"';
  for (char c : text) {
    // Plain char may be signed, and then a byte such as 0xC3 would be negative, pass the test for
    // being below 0x20 and be escaped as a control character. The unsigned copy prevents that.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      // The view carries its own length, so a zero byte inside the text is shown and does not end
      // it.
      case '\0': o += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          // In the format string `{{` and `}}` stand for literal braces, and the `{:x}` between
          // them is the value.
          o += fmt::format("\\u{{{:x}}}", u);
        } else {
          o += c;
        }
    }
  }
  o += '"';
  return o;
}

std::string stop_reason_debug(const protocol::StopReason& reason) {
  using Kind = protocol::StopReason::Kind;
  switch (reason.kind) {
    case Kind::kEndTurn: return "EndTurn";
    case Kind::kToolUse: return "ToolUse";
    case Kind::kMaxTokens: return "MaxTokens";
    case Kind::kCancelled: return "Cancelled";
    // The only kind that reads reason.other. The text is quoted, so a custom reason spelled
    // EndTurn cannot be mistaken for the built-in one.
    case Kind::kOther: return "Other(" + debug_quoted(reason.other) + ")";
  }
  // Reached only when the kind matches no case above. Such a value reads as EndTurn, where the
  // enum writers would leave the text empty.
  return "EndTurn";
}

// Builds a new string for each call and keeps no state between calls. The event is only read.
std::string event_debug(const protocol::AgentEvent& event) {
  std::string o;
  // The temporary writer refers to the local string and is gone once the visit ends, before the
  // string is returned. std::visit throws std::bad_variant_access if the variant holds no value.
  std::visit(EventWriter{o}, event);
  return o;
}

}  // namespace tevra::repl
