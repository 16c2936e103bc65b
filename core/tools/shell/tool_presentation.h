// What the terminal UI shows of a call of each of the 37 built-in tools of the process-wide
// registry, whichever agent made it: the rule of its one-line input summary, display label, result
// label and activity verbs, all from the tool's row in the built-in table
// (core/tools/builtin_specs.h), in the order the registry is built. Start-up builds the registry
// from the real tool objects; `PresentedTool` gives a stand-in (the plan-mode tools, or a
// placeholder of a tool whose code sits above the composition) the presentation of the real one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tools/builtin_specs.h"
#include "core/tools/tool.h"

namespace tevra::tools::shell {

struct ToolPresentation {
  std::string_view name;  // with the rule and its members, the row's shown_summary and shown_members
  SummaryRule summary = SummaryRule::kGeneric;
  std::vector<std::string_view> members;
  std::string display_label;
  std::optional<std::string> result_label;
  std::optional<ActivityVerbs> verbs;
};

// The 37 entries in the registry's build order.
const std::vector<ToolPresentation>& builtin_tool_presentations();
// The entry of a name, or null.
const ToolPresentation* find_tool_presentation(std::string_view name);

// Where paths in summaries are shortened against; the process's current folder by default.
using PresentationCwd = std::function<std::filesystem::path()>;
// A path shown relative to `cwd` by plain text comparison: "." for the folder itself, the rest
// after "<cwd>/", else the path as given.
std::string relative_display_path(std::string_view path, const std::filesystem::path& cwd);
std::string presentation_input_summary(const ToolPresentation& entry, const nlohmann::json& input,
                                       const std::filesystem::path& cwd);

// A tool that answers everything as `base` does except the presentation, which comes from the
// entry of its name.
class PresentedTool final : public Tool {
 public:
  PresentedTool(ToolHandle base, const ToolPresentation& entry, PresentationCwd cwd = {});

  std::string name() const override { return base_->name(); }
  std::string description() const override { return base_->description(); }
  nlohmann::json input_schema() const override { return base_->input_schema(); }
  PermissionClass permission_class() const override { return base_->permission_class(); }
  std::string display_label() const override { return entry_->display_label; }
  std::string input_summary(const nlohmann::json& input) const override;
  std::optional<std::string> result_label() const override { return entry_->result_label; }
  std::optional<ActivityVerbs> activity_verbs() const override { return entry_->verbs; }
  bool auto_allow() const override { return base_->auto_allow(); }
  bool auto_allow_any_sandbox() const override { return base_->auto_allow_any_sandbox(); }
  std::optional<std::string> permission_subject() const override { return base_->permission_subject(); }
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    return base_->call(std::move(input), context);
  }
  ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const override {
    return base_->call_output(std::move(input), context);
  }
  std::optional<std::string> search_keywords() const override { return base_->search_keywords(); }

  // The tool that answers everything but the presentation.
  const Tool& base() const { return *base_; }

 private:
  ToolHandle base_;
  const ToolPresentation* entry_;
  PresentationCwd cwd_;
};

// The registry's map from the tools start-up built: for each of the 37 names, the first tool of
// `tools` with that name, or else `fallback(name)` (a placeholder) wrapped in PresentedTool.
// Names outside the table in `tools` are ignored.
std::vector<ToolHandle> registry_tools_with_presentation(std::span<const ToolHandle> tools,
                                                         const std::function<ToolHandle(std::string_view)>& fallback,
                                                         PresentationCwd cwd = {});

}  // namespace tevra::tools::shell
