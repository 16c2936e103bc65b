// sleep: lets the model wait without holding a shell, for polling something outside the system.
// Refused while a background shell this session started in the working folder or a dispatched
// sibling agent is still running, since those wake the agent by themselves. The user's interrupt
// ends it at once.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/tools/shell/shell_options.h"
#include "core/tools/tool.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools::shell {

// "slept 2.500s" from one second up, else "slept 250ms" (whole milliseconds, cut).
std::string slept_text(std::chrono::nanoseconds d);

class SleepTool final : public BuiltinTool {
 public:
  explicit SleepTool(ShellToolsOptions options = {})
      : BuiltinTool(BuiltinToolId::kSleep), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override;
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;

 private:
  ShellToolsOptions options_;
};

}  // namespace tevra::tools::shell
