// shell_bg_list, shell_bg_read and shell_bg_kill: the model's view of background shells started
// in its working folder, over the background store: the running ones listed, one's log read
// incrementally (also after it ended, while its session lives), and one ended with its whole
// process group and its folder removed.
#pragma once

#include <nlohmann/json.hpp>

#include "core/tools/tool.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools::shell {

class ShellBgListTool final : public BuiltinTool {
 public:
  ShellBgListTool() : BuiltinTool(BuiltinToolId::kShellBgList) {}
  std::string input_summary(const nlohmann::json&) const override { return ""; }
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;
};

class ShellBgReadTool final : public BuiltinTool {
 public:
  ShellBgReadTool() : BuiltinTool(BuiltinToolId::kShellBgRead) {}
  std::string input_summary(const nlohmann::json& input) const override;
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;
};

class ShellBgKillTool final : public BuiltinTool {
 public:
  ShellBgKillTool() : BuiltinTool(BuiltinToolId::kShellBgKill) {}
  std::string input_summary(const nlohmann::json& input) const override;
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;
};

// The `pid` summary of shell_bg_read and shell_bg_kill.
std::string pid_input_summary(const nlohmann::json& input);

}  // namespace tevra::tools::shell
