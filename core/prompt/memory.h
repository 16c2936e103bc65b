// Project memory files: the instruction files that the user, the project and an administrator
// leave for the model. Start-up and the agent's memory reload gather and read them here; the
// system-prompt builder renders each loaded file as one named section.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::prompt {

namespace fs = std::filesystem;

enum class MemoryScope : std::uint8_t { kManaged = 0, kUser = 1, kProject = 2, kLocal = 3 };

// "managed", "user", "project", "local".
std::string_view memory_scope_name(MemoryScope scope);
// "【托管】", "用户", "项目", "本地".
std::string_view memory_scope_label(MemoryScope scope);

inline constexpr std::uint64_t kMemorySoftLimit = 40960;
inline constexpr std::uint64_t kMemoryHardLimit = 204800;

struct MemoryCandidate {
  fs::path path;
  MemoryScope scope = MemoryScope::kProject;
  bool operator==(const MemoryCandidate&) const = default;
};

struct MemorySize {
  enum class Kind : std::uint8_t { kWithin, kOverSoft, kTruncated };
  Kind kind = Kind::kWithin;
  std::uint64_t bytes = 0;       // size read (kOverSoft, kTruncated)
  std::uint64_t kept_bytes = 0;  // kTruncated: content length, marker included
  bool operator==(const MemorySize&) const = default;
};

struct MemoryFile {
  fs::path path;  // as built, not canonical
  MemoryScope scope = MemoryScope::kProject;
  std::string content;
  std::uint64_t bytes = 0;
  MemorySize size;
};

// The compiled `[memory].excludes` patterns, matched against the full candidate path.
class MemoryExcludeSet {
 public:
  ~MemoryExcludeSet();
  MemoryExcludeSet(MemoryExcludeSet&&) noexcept;
  MemoryExcludeSet& operator=(MemoryExcludeSet&&) noexcept;
  bool matches(std::string_view path) const;

  struct Impl;

 private:
  friend std::optional<MemoryExcludeSet> build_memory_exclude_set(std::span<const std::string>);
  explicit MemoryExcludeSet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compiles the patterns; bad ones are skipped with a warning. None when no pattern is usable.
std::optional<MemoryExcludeSet> build_memory_exclude_set(std::span<const std::string> patterns);

// The ordered candidate list: managed, user, then the project chain. Never fails. A project or
// local file reached through a link is taken only when its real place stays inside the project
// (the top of the chain), a user file only when it stays inside the home folder, and neither
// when the link reaches a file that is not markdown, a hidden file or a sensitive folder; each
// one skipped is logged and its warning added to `warnings` when given.
std::vector<MemoryCandidate> load_project_memory(const fs::path& working_dir, const std::optional<fs::path>& home_dir,
                                                 const std::optional<fs::path>& managed_dir,
                                                 const MemoryExcludeSet* excludes,
                                                 std::vector<std::string>* warnings = nullptr);
std::vector<MemoryCandidate> memory_load_default(const fs::path& working_dir, const std::optional<fs::path>& home_dir);

// Reads each candidate; the first read failure is returned as its message (the agent reports it
// as "io error: {}").
std::expected<std::vector<MemoryFile>, std::string> memory_files_collect(std::span<const MemoryCandidate> candidates);

// The managed-only load: AGENTS.md and CLAUDE.md of `dir`, no duplicate check, no excludes.
std::expected<std::vector<MemoryFile>, std::string> load_memory_files_in_dir(const fs::path& dir);

// Reads one file under the two limits (the size comes from the open file, and at most the hard
// limit plus three bytes are read, so a huge file never enters memory whole).
std::expected<MemoryFile, std::string> read_memory_file(const MemoryCandidate& candidate);

// TEVRA_DISABLE_MEMORY trimmed and lower-cased is "1", "true" or "yes" ("on" is not).
bool memory_disabled_by_env_value(std::string_view value);

// PAVIX_MANAGED_DIR when set and not empty.
std::optional<fs::path> managed_dir_from_env();

// The memory phase of start-up. Off (--no-memory or TEVRA_DISABLE_MEMORY): only the managed
// folder's files, when PAVIX_MANAGED_DIR names one. On: every layer with the exclude set.
struct StartupMemory {
  bool disabled = false;
  std::vector<MemoryFile> files;
  std::vector<std::string> warnings;  // the files skipped for where their links lead
};
std::expected<StartupMemory, std::string> load_startup_memory(bool no_memory_option, const fs::path& working_dir,
                                                              const std::optional<fs::path>& home_dir,
                                                              std::span<const std::string> exclude_patterns);

// The agent's reload: nothing when memory is off, else the default layers (no managed folder, no
// excludes), read as at start-up.
std::expected<std::vector<MemoryFile>, std::string> memory_reload(bool memory_off, const fs::path& working_dir,
                                                                  const std::optional<fs::path>& home_dir);

struct PromptSection {
  std::string name;
  std::string text;
  bool operator==(const PromptSection&) const = default;
};

// One section per loaded file, in list order: "memory: {shown path}".
std::vector<PromptSection> render_memory_sections(const fs::path& working_dir, const std::optional<fs::path>& home_dir,
                                                  std::span<const MemoryFile> files);

}  // namespace tevra::prompt
