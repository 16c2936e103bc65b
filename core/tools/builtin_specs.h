// The one description of each built-in tool: a fixed table of rows (name, the description and
// input schema the model is given, permission class, display label, verbs, auto-allow, search
// keywords, result label, summary member), and `BuiltinTool`, the base that answers a tool's
// descriptive operations from its row. Each tool's own code derives from it and supplies `call`;
// a bare `BuiltinTool` (a name whose code this process has not composed, as the process-wide
// registry holds for the background tools) fails every call with "`<name>` is not available in
// this build". The dispatch tool's row holds its description as it reads without agent
// definitions; an agent's list names its definitions in it (dispatch_description,
// core/tools/registry.h). What the engine treats tools as (edits, reads, web ...) lives beside, in
// core/tool_traits/tool_traits.h. Used by the registries and every built-in tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/tools/tool.h"

namespace tevra::tools {

struct BuiltinToolSpec {
  std::string name;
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
};

class BuiltinTool : public Tool {
 public:
  explicit BuiltinTool(BuiltinToolSpec spec) : spec_(std::move(spec)) {}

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

// The table row of a tool name, or nullopt for a name the table does not hold.
std::optional<BuiltinToolSpec> builtin_tool_spec(std::string_view name);
// The same row in place (it lives as long as the process), for readers of a fact or two: a copy
// costs the whole schema. Null for a name the table does not hold.
const BuiltinToolSpec* builtin_tool_row(std::string_view name);

// "`<name>` is not available in this build"
std::string not_available_text(std::string_view name);

}  // namespace tevra::tools
