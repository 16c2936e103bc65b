// The one-word risk of a shell command shown in a permission question: sensitive paths first,
// then the risk classifier's finding, then paths outside the workspace. Used by the tool-call
// dispatcher when it prepares the question for a `run_bash` call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/permissions/path_check.h"

namespace tevra::permissions {

struct BashRisk {
  enum class Kind : std::uint8_t { kSensitive, kWarn, kOutsideWorkspace, kNormal };
  Kind kind = Kind::kNormal;
  std::string reason;  // the classifier's label for kWarn; empty otherwise
  bool operator==(const BashRisk&) const = default;
};

BashRisk bash_path_validation(std::string_view command, std::string_view working_dir,
                              std::span<const std::string> additional_dirs);

}  // namespace tevra::permissions
