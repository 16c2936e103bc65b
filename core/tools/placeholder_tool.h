// Tools described by a fixed table whose bodies come with their own code: each answers the
// descriptive operations as specified and, until its code replaces it, fails every call with
// "`<name>` is not available in this build". Used by the registries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/tools/tool.h"

namespace tevra::tools {

struct ToolSpec {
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

class PlaceholderTool : public Tool {
 public:
  explicit PlaceholderTool(ToolSpec spec) : spec_(std::move(spec)) {}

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

  const ToolSpec& spec() const { return spec_; }

 private:
  ToolSpec spec_;
};

// The table entry for a tool name, or nullopt for a name the table does not hold.
std::optional<ToolSpec> builtin_tool_spec(std::string_view name);

// "`<name>` is not available in this build"
std::string not_available_text(std::string_view name);

}  // namespace tevra::tools
