// Test support shared by the platform, permission and end-to-end tests: a real git repository
// whose own configuration names a program (a file-system monitor, an external diff, a text
// conversion, a clean filter, a hook run when the index is written back) that appends to a
// marker file whenever git starts it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::testing {

struct GitTrap {
  std::string kind;
  std::vector<std::string> starts_it;  // git commands (without "git") that start the program
};

inline std::vector<GitTrap> git_traps() {
  return {
      {"fsmonitor", {"status", "diff"}},    {"external diff", {"diff"}}, {"textconv", {"diff", "log -p", "show"}},
      {"clean filter", {"status", "diff"}}, {"index hook", {"status"}},
  };
}

// Runs `git <args>` in `dir` as the test's own tool, with no repository program disabled; the
// exit code (-1 when git could not run).
inline int run_plain_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  auto child = platform::Child::spawn(options);
  if (!child) return -1;
  auto status = child->wait(std::chrono::seconds(30));
  if (!status) {
    child->kill_group();
    return -1;
  }
  return status->code.value_or(-1);
}

// A repository in `dir` with one committed file, a.txt, changed since (so that status and diff
// have work), and the program of `kind` configured in the repository's own settings. The
// program appends a line to `marker` each time it runs. The repository is set up with git
// commands of its own, before the trap is armed.
inline void make_git_trap(const std::filesystem::path& dir, const std::filesystem::path& marker,
                          const std::string& kind) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path program = dir.parent_path() / (dir.filename().string() + "-program.sh");
  write_file(program,
             "#!/bin/sh\necho ran >> '" + marker.string() + "'\nif [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n",
             0755);
  auto git = [&](std::vector<std::string> args) { (void)run_plain_git(dir, std::move(args)); };
  git({"init", "-q"});
  git({"config", "user.email", "probe@example.invalid"});
  git({"config", "user.name", "probe"});
  git({"config", "commit.gpgsign", "false"});
  write_file(dir / "a.txt", "one\n");
  if (kind == "textconv" || kind == "clean filter") {
    write_file(dir / ".gitattributes", kind == "textconv" ? "*.txt diff=conv\n" : "*.txt filter=trap\n");
  }
  git({"add", "."});
  git({"commit", "-q", "-m", "init"});
  write_file(dir / "a.txt", kind == "clean filter" || kind == "index hook" ? "two\n" : "one\ntwo\n");
  if (kind == "clean filter" || kind == "index hook") {
    // Same size, new time: git must look at the content again, and writes the index back.
    git({"update-index", "--refresh"});
    write_file(dir / "a.txt", "one\n");
    const auto later = fs::last_write_time(dir / "a.txt") + std::chrono::seconds(5);
    fs::last_write_time(dir / "a.txt", later);
  }
  if (kind == "fsmonitor") git({"config", "core.fsmonitor", program.string()});
  if (kind == "external diff") git({"config", "diff.external", program.string()});
  if (kind == "textconv") git({"config", "diff.conv.textconv", program.string()});
  if (kind == "clean filter") git({"config", "filter.trap.clean", program.string()});
  if (kind == "index hook") {
    fs::create_directories(dir / ".git" / "hooks");
    fs::copy_file(program, dir / ".git" / "hooks" / "post-index-change", fs::copy_options::overwrite_existing);
  }
}

}  // namespace tevra::testing
