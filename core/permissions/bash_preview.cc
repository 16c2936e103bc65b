#include "core/permissions/bash_preview.h"

#include <algorithm>

#include "core/permissions/bash_effects.h"
#include "core/permissions/bash_risk.h"

namespace tevra::permissions {

BashRisk bash_path_validation(std::string_view command, std::string_view working_dir,
                              std::span<const std::string> additional_dirs) {
  ShellPathReport report = analyze_shell_paths(command, working_dir, additional_dirs);
  // Places only expansion names, and files named by an archive, a patch or a script, count as
  // sensitive too: the question must be asked.
  ShellWriteReport writes = shell_write_report(command, working_dir);
  for (std::string& p : writes.sensitive) {
    if (std::find(report.sensitive.begin(), report.sensitive.end(), p) == report.sensitive.end()) {
      report.sensitive.push_back(std::move(p));
    }
  }
  if (writes.unknown_target) {
    report.unchecked_command = *writes.unknown_target;
    if (report.sensitive.empty()) report.sensitive.push_back(*writes.unknown_target);
  }
  BashRisk risk;
  if (!report.sensitive.empty()) {
    risk.kind = BashRisk::Kind::kSensitive;
    risk.sensitive_paths = std::move(report.sensitive);
    risk.outside_paths = std::move(report.outside_roots);
    risk.flag_bypass = std::move(report.unchecked_command);
    risk.cd_with_write = report.cd_with_write;
  } else if (auto found = bash_risk_classify(command)) {
    risk.kind = BashRisk::Kind::kWarn;
    risk.reason = std::string(found->label);
  } else if (!report.outside_roots.empty()) {
    risk.kind = BashRisk::Kind::kOutsideWorkspace;
    risk.outside_paths = std::move(report.outside_roots);
    risk.uncertain_syntax = report.has_substitution;
  }
  return risk;
}

}  // namespace tevra::permissions
