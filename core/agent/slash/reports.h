// The plain-text answers of the slash commands: help, the repository set-up prompt, the doctor
// report, memory and skills listings, the hooks table, the code-index texts and the git-diff
// answer. Each is a function of plain inputs, so the agent loop and the tests build the same
// text. Padding counts characters, never terminal columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hook_config/config.h"
#include "core/prompt/memory.h"

namespace tevra::agent::slash {

namespace fs = std::filesystem;

// `text` followed by blanks up to `width` characters; longer texts are not cut.
std::string pad_right(std::string_view text, std::size_t width);
// Blanks before `text` up to `width` characters.
std::string pad_left(std::string_view text, std::size_t width);

// `path` relative to `cwd` when it lies under it (component-wise), else unchanged.
std::string shown_path(const fs::path& path, const fs::path& cwd);

// The content of HelpRequested.
std::string help_text();

// The prompt `/init` runs: "<command-name>init</command-name>\n\n" and the set-up instructions.
std::string init_prompt();

// Everything the doctor report shows, read by the loop from its configuration.
struct DoctorFacts {
  std::string profile;   // empty: "<unset>"
  std::string provider;  // empty: "<unset>"
  std::string model;     // empty: "<unset>"
  bool vision_support = false;
  bool vision_fallback = false;
  std::optional<std::string> vision_fallback_model;
  fs::path cwd;
  bool plan_mode = false;
  bool approvals_off = false;
  std::string sandbox_mode = "workspace-write";  // "read-only", "workspace-write", "danger-full-access"
  std::uint64_t writable_roots = 0;
  bool yolo = false;
  bool permission_rules_loaded = false;
  // (path, loaded size in bytes), in load order.
  std::vector<std::pair<fs::path, std::uint64_t>> memory_files;
  bool session_end_memory_update = false;
  std::uint64_t skills_loaded = 0;
  std::uint64_t skill_warnings = 0;
  std::uint64_t mcp_tools = 0;
  bool mcp_manager_attached = false;
  bool discovery_enabled = false;
  std::uint64_t always_on_tools = 0;
  bool hook_runner_loaded = false;
  std::uint64_t index_budget_tokens = 0;
  bool live_injection = false;
  bool live_skeleton_ready = false;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t context_window = 0;
  std::uint8_t compact_soft_pct = 0;
  std::uint8_t compact_hard_pct = 0;
};

// "linux" here; the report prints it beside the architecture.
std::string_view platform_name();
std::string_view arch_name();
std::string doctor_report(const DoctorFacts& facts);

// `/memory --show`.
std::string memory_show_text(std::span<const prompt::MemoryFile> files, const fs::path& cwd);
// `/memory --reload`'s report after a successful reload.
std::string memory_reload_text(std::span<const prompt::MemoryFile> files, const fs::path& cwd);

// One candidate of the memory-file discovery, with its size when it could be read.
struct MemoryDiscoveryRow {
  fs::path path;
  prompt::MemoryScope scope = prompt::MemoryScope::kProject;
  std::optional<std::uint64_t> size;  // nullopt: "missing"
};
// Reads the size of each candidate (without following it into memory).
std::vector<MemoryDiscoveryRow> memory_discovery_rows(std::span<const prompt::MemoryCandidate> candidates);
// `/memory --validate`.
std::string memory_validate_text(std::span<const MemoryDiscoveryRow> rows, const fs::path& cwd);

// The skill registry as `/skills` shows it.
struct SkillListing {
  std::vector<std::pair<std::string, std::string>> skills;  // (name, description), name order
  std::vector<std::string> warnings;
};
std::string skills_text(const SkillListing& listing);

// `/hooks` and `/hooks list`.
std::string hooks_list_text(const hook_config::HooksConfig& config);
// `/hooks show <event>`.
std::string hooks_show_text(const hook_config::HooksConfig& config, std::string_view event);
inline constexpr std::string_view kHooksShowUsage = "usage: /hooks show <event>";
std::string hooks_unknown_subcommand_text(std::string_view subcommand);

// The code index's session switches as `/index` reads and changes them.
struct IndexSwitches {
  bool skeleton_injection = false;
  std::optional<std::string> startup_sync_override;  // "off", "background", "blocking", "smart"
};
// <settings base>/index/<cwd hash>/db.sqlite, the settings base being $TEVRA_HOME, else
// ~/.pavix, else /tmp/.pavix.
fs::path index_db_path(const fs::path& cwd);
std::string index_status_text(const fs::path& db_path, bool built, const IndexSwitches& switches,
                              bool live_skeleton_loaded);
// `/index sync-mode ...`: applies the mode and returns the answer; a bad form changes nothing.
std::string index_sync_mode(std::string_view action, IndexSwitches& switches);
inline constexpr std::string_view kIndexSyncModeUsage = "Usage: /index sync-mode <off|background|blocking|smart>";

}  // namespace tevra::agent::slash
