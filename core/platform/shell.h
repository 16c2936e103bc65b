// Finds the bash that shell commands and command hooks run through: the configured one, else a
// bash on PATH that does not live inside the working folder, else /bin/bash. The first path
// found is kept for the life of the process. Used by run_bash, verify and the hook runner.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tevra::platform {

inline constexpr const char* kGitBashPathVar = "TEVRA_GIT_BASH_PATH";

struct BashNotFound {
  enum class Kind { kConfiguredMissing, kNotFound };
  Kind kind = Kind::kNotFound;
  std::string configured_path;  // kConfiguredMissing

  std::string to_string() const;
};

// What one lookup reads from its surroundings; tests pass their own.
struct BashLookupEnv {
  std::optional<std::string> configured;             // TEVRA_GIT_BASH_PATH when set and non-empty
  std::string path_var;                              // PATH
  std::optional<std::filesystem::path> working_dir;  // none when it cannot be read
  std::filesystem::path fallback = "/bin/bash";
};

// The lookup without the process-wide cache.
std::expected<std::filesystem::path, BashNotFound> find_git_bash_in(const BashLookupEnv& env);

// The cached path, or a lookup in the process environment whose success is then cached.
// Failures are not cached, so a later call looks again. Safe from any thread.
std::expected<std::filesystem::path, BashNotFound> find_git_bash();

}  // namespace tevra::platform
