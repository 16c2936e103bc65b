// The reply language a session asks the model for: --language, else PAVIX_LANGUAGE, else the
// `language` of the merged settings.json layers. The session roads call it once the session is
// resolved; the bootstrap puts the result into the agent's configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/session/startup_switches.h"

namespace tevra::cli {

// The first source that is present and not blank, trimmed; settings that cannot be loaded count
// as absent. Never fails.
std::optional<std::string> resolve_language(const std::optional<std::string>& option, const std::filesystem::path& home,
                                            const std::filesystem::path& cwd, const EnvLookup& env);

}  // namespace tevra::cli
