// The one description of each built-in tool: a row per `BuiltinToolId`, written as named fields
// in one switch with no default, so a new id does not compile until it has its row: the
// description and input schema the model is given, permission class, display label, verbs,
// auto-allow, search keywords, result label, summary member, the rule the UI shows a call with,
// whether discovery always offers it. `BuiltinTool` is the base that answers a tool's descriptive
// operations from its row; each tool's own code derives from it and supplies `call`. A bare
// `BuiltinTool` (what the process-wide registry holds for a name whose code sits above it, when
// start-up gave it none) fails every call with "`<name>` is not available in this build". The
// dispatch tool's row holds its description as it reads without agent definitions; an agent's
// list names its definitions in it (dispatch_description, core/tools/registry.h). The ids and
// names, and what the engine treats tools as (edits, reads, web ...), live below, in
// core/tool_traits/. Used by the registries and every built-in tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tool_traits/builtin_tool_id.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// How the terminal UI turns a call's input into its one-line summary (presentation_input_summary,
// core/tools/shell/tool_presentation.h).
enum class SummaryRule : std::uint8_t {
  kGeneric,           // tool_input_summary
  kMemberShort,       // the string member cut to 80 characters, else generic
  kMemberWhole,       // the string member as it is, else generic
  kFirstMemberShort,  // the first string member of `members`, cut to 80 characters, else generic
  kFirstMemberWhole,  // the same, uncut
  kMemberOrEmpty,     // the string member as it is, else ""
  kEmpty,             // always ""
  kSeconds,           // the number `seconds` in shortest form + "s", else generic
  kPid,               // `pid`: a string as it is, any other non-null value as compact JSON, else generic
  kAskUser,           // the first question's "question", cut to 80 characters, else generic
  kCount,             // "1 <one>" / "<n> <many>" for the array member, else generic
  kReadFile,          // relative path, then ":offset-last" or ":offset"
  kReadFiles,         // up to three relative paths, then ", +n more"
  kRelativePath,      // the relative `path`, else generic
  kMultiEdit,         // relative path + " · " + number of edits + " 处"
  kListDir,           // the relative `path` with "/" appended
  kQuotedPatternIn,   // "pattern" then " in " and the relative path when given
  kQuotedPattern,     // "pattern" alone
};

struct BuiltinToolSpec {
  std::string name;  // builtin_tool_name(id), filled in by the table
  BuiltinToolId id = BuiltinToolId::kReadFile;
  std::string description;
  nlohmann::json input_schema;
  PermissionClass permission_class = PermissionClass::kRead;
  std::string display_label;
  std::optional<ActivityVerbs> verbs;
  bool auto_allow = false;
  bool auto_allow_any_sandbox = false;
  std::optional<std::string> search_keywords;
  std::optional<std::string> result_label;
  std::optional<std::string> summary_member;  // the member its summary shows, when it has one
  // The rule the UI shows a call's input with, and the members it reads (kCount: member, one, many).
  SummaryRule shown_summary = SummaryRule::kGeneric;
  std::vector<std::string_view> shown_members;
  // Offered even while discovery defers the other tools.
  bool always_loaded = false;
};

class BuiltinTool : public Tool {
 public:
  explicit BuiltinTool(BuiltinToolSpec spec) : spec_(std::move(spec)) {}
  explicit BuiltinTool(BuiltinToolId id);

  std::string name() const override { return spec_.name; }
  std::string description() const override { return spec_.description; }
  nlohmann::json input_schema() const override { return spec_.input_schema; }
  PermissionClass permission_class() const override { return spec_.permission_class; }
  std::string display_label() const override { return spec_.display_label; }
  std::string input_summary(const nlohmann::json& input) const override;
  std::optional<std::string> result_label() const override { return spec_.result_label; }
  std::optional<ActivityVerbs> activity_verbs() const override { return spec_.verbs; }
  bool auto_allow() const override { return spec_.auto_allow; }
  bool auto_allow_any_sandbox() const override { return spec_.auto_allow_any_sandbox; }
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;
  std::optional<std::string> search_keywords() const override { return spec_.search_keywords; }

  const BuiltinToolSpec& spec() const { return spec_; }

 private:
  BuiltinToolSpec spec_;
};

// The row of a tool (it lives as long as the process).
const BuiltinToolSpec& builtin_tool_row(BuiltinToolId id);
// The table row of a tool name, or nullopt for a name the table does not hold.
std::optional<BuiltinToolSpec> builtin_tool_spec(std::string_view name);
// The same row in place (it lives as long as the process), for readers of a fact or two: a copy
// costs the whole schema. Null for a name the table does not hold.
const BuiltinToolSpec* builtin_tool_row(std::string_view name);

// "`<name>` is not available in this build"
std::string not_available_text(std::string_view name);

}  // namespace tevra::tools
