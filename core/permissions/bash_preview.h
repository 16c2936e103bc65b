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
#include "core/protocol/permission_types.h"

namespace tevra::permissions {

using protocol::BashRisk;

BashRisk bash_path_validation(std::string_view command, std::string_view working_dir,
                              std::span<const std::string> additional_dirs);

}  // namespace tevra::permissions
