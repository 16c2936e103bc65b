// verify: runs one check command after the model changed an engineering artifact and answers
// "exit code: <n>" and the merged output. Shares run_bash's shell and capture, with a fixed
// five-minute limit and no risk check, breaker or live output.
#pragma once

#include <nlohmann/json.hpp>

#include "core/tools/shell/shell_options.h"
#include "core/tools/tool.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools::shell {

class VerifyTool final : public BuiltinTool {
 public:
  explicit VerifyTool(ShellToolsOptions options = {})
      : BuiltinTool(BuiltinToolId::kVerify), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override { return tool_member_summary(input, "cmd"); }
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;

  // Test hook: the fixed time limit.
  void set_limit_for_tests(std::chrono::milliseconds limit) { limit_ = limit; }

 private:
  ShellToolsOptions options_;
  std::chrono::milliseconds limit_{300000};
};

}  // namespace tevra::tools::shell
