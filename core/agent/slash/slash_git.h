// Runs `git` for the slash commands (`/diff`, the resume picker's worktree list) so that it can
// never stop to ask for credentials: no terminal prompt, no askpass program, no input.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tevra::agent::slash {

struct GitOutput {
  std::optional<int> exit_code;  // nullopt when a signal ended it
  std::string out;
  std::string err;
  bool success() const { return exit_code && *exit_code == 0; }
};

// `git <args>` in `dir`; the error is the text of a failure to start it.
std::expected<GitOutput, std::string> git_run(const std::filesystem::path& dir, const std::vector<std::string>& args);

// `/diff`'s answer for `args` in `dir`.
std::string git_diff_text(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace tevra::agent::slash
