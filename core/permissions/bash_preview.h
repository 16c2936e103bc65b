// The one-word risk of a shell command shown in a permission question: sensitive paths first,
// then the risk classifier's finding, then paths outside the workspace. Used by the tool-call
// dispatcher when it prepares the question for a `run_bash` call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/path_check.h"

namespace tevra::permissions {

struct BashRisk {
  enum class Kind : std::uint8_t { kSensitive, kWarn, kOutsideWorkspace, kNormal };
  Kind kind = Kind::kNormal;
  std::string reason;  // the classifier's label for kWarn; empty otherwise
  // What made the command risky, so the question can say it. kOutsideWorkspace: `outside_paths`
  // and `uncertain_syntax`; kSensitive: all but `uncertain_syntax`. Empty for the other kinds.
  std::vector<std::string> outside_paths;    // path words outside every root, as written
  bool uncertain_syntax = false;             // command substitution: not every path is visible
  std::vector<std::string> sensitive_paths;  // sensitive path words, as written
  std::optional<std::string> flag_bypass;    // a command whose options defeat the path check
  bool cd_with_write = false;                // cd and a write in one line: paths may be relative to elsewhere
  bool operator==(const BashRisk&) const = default;
};

BashRisk bash_path_validation(std::string_view command, std::string_view working_dir,
                              std::span<const std::string> additional_dirs);

}  // namespace tevra::permissions
