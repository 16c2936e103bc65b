/*
 * Folds a path analysis of the command and, when that finds nothing sensitive, a classifier run
 * into one BashRisk, whose kind tells which other fields were filled.
 */
#include "core/permissions/bash_preview.h"

#include <algorithm>

#include "core/permissions/bash_risk.h"

namespace tevra::permissions {

BashRisk bash_path_validation(std::string_view command, std::string_view working_dir,
                              std::span<const std::string> additional_dirs) {
  ShellPathReport report = analyze_shell_paths(command, working_dir, additional_dirs);
  BashRisk risk;
  if (!report.sensitive.empty()) {
    risk.kind = BashRisk::Kind::kSensitive;
    risk.sensitive_paths = std::move(report.sensitive);
    // Sensitive paths don't hide outside ones: a command with both returns both lists.
    risk.outside_paths = std::move(report.outside_roots);
    risk.flag_bypass = std::move(report.unchecked_command);
    risk.cd_with_write = report.cd_with_write;
  } else if (auto found = bash_risk_classify(command)) {
    // The outside paths are dropped here, so an unfilled outside_paths under kWarn doesn't mean
    // the command stays inside the workspace.
    risk.kind = BashRisk::Kind::kWarn;
    risk.reason = std::string(found->label);
  } else if (!report.outside_roots.empty()) {
    risk.kind = BashRisk::Kind::kOutsideWorkspace;
    risk.outside_paths = std::move(report.outside_roots);
    risk.uncertain_syntax = report.has_substitution;
  }
  // With no finding, this is still the default-constructed value.
  return risk;
}

}  // namespace tevra::permissions
