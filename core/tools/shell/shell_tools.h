// The shell and background tools of this folder, for the registries to hold in place of their
// placeholders: run_bash, verify, shell_bg_list, shell_bg_read, shell_bg_kill, sleep and
// final_answer.
#pragma once

#include <string_view>
#include <vector>

#include "core/tools/shell/shell_options.h"
#include "core/tools/tool.h"

namespace tevra::tools::shell {

// In that order.
std::vector<ToolHandle> make_shell_tools(const ShellToolsOptions& options = {});
// One of them by name, or null for a name this folder does not build.
ToolHandle make_shell_tool(std::string_view name, const ShellToolsOptions& options = {});

}  // namespace tevra::tools::shell
