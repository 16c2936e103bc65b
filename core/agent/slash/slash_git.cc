/*
 * Runs git and turns `/diff` into one reply text: a work-tree probe comes first, then the diff,
 * and each failure or empty result becomes a readable sentence instead of an error.
 */
#include "core/agent/slash/slash_git.h"

#include "core/base/utf8.h"
#include "core/tools/git_run.h"

namespace tevra::agent::slash {

std::expected<GitOutput, std::string> git_run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto ran = tools::worktree_git_run(dir, args);
  // Only a failed run becomes the error; a git that ran and exited non-zero still returns a
  // GitOutput, so callers must check success() too.
  if (!ran) return std::unexpected(ran.error().to_string());
  GitOutput out;
  out.exit_code = ran->status.code;
  out.out = std::move(ran->stdout_bytes);
  out.err = std::move(ran->stderr_bytes);
  return out;
}

std::string git_diff_text(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto inside = git_run(dir, {"rev-parse", "--is-inside-work-tree"});
  // The output matters as well as the status: inside `.git` the probe exits 0 but prints "false".
  // Trimming drops git's trailing newline before the comparison.
  if (!inside || !inside->success() || base::trim_ws(inside->out) != "true") {
    return "(`" + dir.string() +
           "` is not inside a git repository — `/diff` runs `git diff` and needs a tracked workspace)";
  }
  std::vector<std::string> diff_args{"diff"};
  diff_args.insert(diff_args.end(), args.begin(), args.end());
  auto diff = git_run(dir, diff_args);
  if (!diff) return "failed to run git diff: " + diff.error();
  if (!diff->success()) {
    std::string out = "`git diff` exited with status " +
                      (diff->exit_code ? std::to_string(*diff->exit_code) : std::string("unknown"));
    std::string_view err = base::trim_ws(diff->err);
    if (!err.empty()) out += "\n" + std::string(err);
    return out;
  }
  if (base::trim_ws(diff->out).empty()) {
    if (args.empty()) return "(working tree has no unstaged changes)";
    std::string joined;
    for (const std::string& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    return "(no unstaged changes for: " + joined + ")";
  }
  // File contents in a diff may be in any encoding, so invalid UTF-8 is replaced here.
  return base::utf8_lossy(diff->out);
}

}  // namespace tevra::agent::slash
