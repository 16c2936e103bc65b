// The fixed switches of one session, derived at start-up from options, the configuration and
// the environment: the implicit accept-edits default, the memory, focus, governance and
// admission switches, the fallback project key, and the head of the system prompt. The
// bootstrap computes them once and stores them in the agent's configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.h"

namespace tevra::cli {

// Reads one environment variable; nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
EnvLookup process_env();

// On for "1", "true", "yes" or "on" (trimmed, ASCII lower-cased); unset is off.
bool env_truthy(const std::optional<std::string>& value);
// Off only for "0", "false", "no" or "off"; on otherwise, and when unset.
bool env_not_falsy(const std::optional<std::string>& value);
// An unsigned decimal (optional "+") after trimming; nothing on any parse failure.
std::optional<std::uint64_t> env_u64(const std::optional<std::string>& value);

struct StartupSwitches {
  bool memory_disabled = false;
  bool context_focus_enabled = true;
  bool governance_enabled = true;
  bool governance_low_risk = false;
  std::uint64_t governance_min_tokens = 4000;
  std::uint64_t governance_intra_turn_tokens = 128000;
  bool admission_yield_enabled = true;
  std::optional<std::filesystem::path> managed_dir;  // PAVIX_MANAGED_DIR when not empty
};

// Reads the switch variables once. --no-memory disables memory whatever the variable says;
// --no-admission-yield forces admission yield off without reading its variable.
StartupSwitches read_startup_switches(bool no_memory, bool no_admission_yield, const EnvLookup& env);

// Whether the session starts in accept-edits mode: --accept-edits, or none of --plan, --yolo,
// --approval-policy and --accept-edits given and no approval_policy configured.
bool accept_edits_default(bool accept_edits, bool plan, bool yolo, bool approval_policy_given,
                          const config::Config& config);

// --project-key when not blank, else `currentProject` of config.json in PAVIX_HOME (else
// <home>/.pavix). Unreadable or malformed files are logged under tevra::space.
std::optional<std::string> resolve_project_key(const std::optional<std::string>& option,
                                               const std::optional<std::filesystem::path>& home, const EnvLookup& env);

// The fixed body that follows the role line of the default head.
std::string_view default_prompt_body();

// The system prompt head: --system-prompt verbatim, else the default head for `cwd` and
// `date` ("%Y-%m-%d"); then, with a reply language, a "# Language" section naming it; then a
// non-blank appendix, trimmed, after an empty line.
std::string system_prompt_head(std::string_view cwd, std::string_view date,
                               const std::optional<std::string>& system_prompt,
                               const std::optional<std::string>& append_system_prompt,
                               const std::optional<std::string>& language = std::nullopt);

// Today's local date as "%Y-%m-%d".
std::string local_date_today();

}  // namespace tevra::cli
