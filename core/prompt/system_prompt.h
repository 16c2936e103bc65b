// The system prompt: an ordered list of named sections rebuilt from the agent's current settings
// for every request and for the context report. The request assembly reads the names to keep
// the per-project sections ("memory preamble", "memory: …", "workspace roots") apart.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prompt/memory.h"

namespace tevra::prompt {

// What the builder reads; the agent configuration fills it.
struct SystemPromptInputs {
  std::string base_prompt;
  bool prompt_override = false;  // --system-prompt was given
  fs::path working_dir;
  std::string model;
  std::span<const MemoryFile> memory_files;
  std::optional<fs::path> home_dir;
  bool tool_discovery = false;
  bool has_dispatch = false;
  // The resolved soft or hard compaction threshold is not zero (the defaults guarantee it).
  bool compaction_threshold_set = true;
  std::optional<fs::path> scratchpad;
  std::vector<std::pair<std::string, std::string>> mcp_instructions;  // (server, instructions)
  // The added folders, read under their lock; none when the lock is poisoned.
  std::optional<std::vector<fs::path>> added_roots = std::vector<fs::path>{};
  // Only for system_prompt_text's "no prompt at all" test.
  bool plan_mode = false;
  bool skeleton_text_available = false;
  // The SHELL variable; read from the environment when not given.
  std::optional<std::optional<std::string>> shell;
};

inline constexpr std::string_view kPromptPlatform = "linux";

// The knowledge cut-off of a model id (ASCII lower-cased, first matching row), if known.
std::optional<std::string_view> knowledge_cutoff(std::string_view model);

struct GitFacts {
  bool inside_git = false;
  bool worktree = false;
};
GitFacts git_facts(const fs::path& working_dir);

// The base prompt when --system-prompt is not given: the role line (working folder, today as
// "%Y-%m-%d") and the fixed sections on language, principles, style, environment problems, long
// tasks, tool use, tool conventions, project memory and the bottom line.
std::string default_base_prompt(const fs::path& working_dir, std::string_view today);

std::vector<PromptSection> system_prompt_sections(const SystemPromptInputs& in);
// The sections joined by "\n\n", or none when nothing asks for a prompt.
std::optional<std::string> system_prompt_text(const SystemPromptInputs& in);
std::string join_sections(std::span<const PromptSection> sections);

// The fixed texts (tests check their structure).
namespace prompt_text {
extern const std::string_view kMemoryPreamble;
extern const std::string_view kMemoryPreambleManaged;
extern const std::string_view kDiscoveryHint;
extern const std::string_view kPlanModeHint;
extern const std::string_view kProactiveIntent;
extern const std::string_view kPerseverance;
extern const std::string_view kConfidentiality;
extern const std::string_view kToolResultLifecycle;
}  // namespace prompt_text

}  // namespace tevra::prompt
