/*
 * Builds the shell tools by name: one function maps a name to a new tool, the other runs a fixed
 * list of names through it, so the tool classes are named in one place.
 */
#include "core/tools/shell/shell_tools.h"

#include <memory>

#include "core/tools/shell/bg_shell_tools.h"
#include "core/tools/shell/final_answer.h"
#include "core/tools/shell/run_bash.h"
#include "core/tools/shell/sleep_tool.h"
#include "core/tools/shell/verify.h"

namespace tevra::tools::shell {

ToolHandle make_shell_tool(std::string_view name, const ShellToolsOptions& options) {
  if (name == "run_bash") return std::make_shared<RunBashTool>(options);
  if (name == "verify") return std::make_shared<VerifyTool>(options);
  if (name == "shell_bg_list") return std::make_shared<ShellBgListTool>();
  if (name == "shell_bg_read") return std::make_shared<ShellBgReadTool>();
  if (name == "shell_bg_kill") return std::make_shared<ShellBgKillTool>();
  if (name == "sleep") return std::make_shared<SleepTool>(options);
  if (name == "final_answer") return std::make_shared<FinalAnswerTool>(options);
  // No branch matched; the lookup is exact and case-sensitive.
  return nullptr;
}

std::vector<ToolHandle> make_shell_tools(const ShellToolsOptions& options) {
  std::vector<ToolHandle> out;
  // Each name here needs its branch in make_shell_tool: the result is pushed unchecked, so a name
  // without one would put a null handle in the list.
  for (std::string_view name :
       {"run_bash", "verify", "shell_bg_list", "shell_bg_read", "shell_bg_kill", "sleep", "final_answer"}) {
    out.push_back(make_shell_tool(name, options));
  }
  return out;
}

}  // namespace tevra::tools::shell
