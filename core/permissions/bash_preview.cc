#include "core/permissions/bash_preview.h"

#include "core/permissions/bash_risk.h"

namespace tevra::permissions {

BashRisk bash_path_validation(std::string_view command, std::string_view working_dir,
                              std::span<const std::string> additional_dirs) {
  ShellPathReport report = analyze_shell_paths(command, working_dir, additional_dirs);
  if (!report.sensitive.empty()) return BashRisk{BashRisk::Kind::kSensitive, {}};
  if (auto risk = bash_risk_classify(command)) return BashRisk{BashRisk::Kind::kWarn, std::string(risk->label)};
  if (!report.outside_roots.empty()) return BashRisk{BashRisk::Kind::kOutsideWorkspace, {}};
  return BashRisk{};
}

}  // namespace tevra::permissions
