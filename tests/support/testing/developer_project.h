// Test support shared by the permission and end-to-end tests of the everyday corpus: the project
// its commands run in (kDeveloperProject), laid out as a git repository with a remote.
#pragma once

#include <filesystem>
#include <string>

#include "core/permissions/developer_command_cases.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::testing {

// The files of kDeveloperProject in `dir`, committed in two commits on `main` (the second changes
// src/util.c), README.md changed since, and `remote` a bare repository, the remote `origin`, that
// holds `main`. Git runs as the test's own tool; false when a step of it failed.
inline bool lay_developer_project(const std::filesystem::path& dir, const std::filesystem::path& remote) {
  namespace fs = std::filesystem;
  for (const permissions::testing::ProjectFile& f : permissions::testing::kDeveloperProject) {
    write_file(dir / std::string(f.path), f.text, f.program ? 0755 : 0644);
  }
  fs::create_directories(remote);
  const std::string user[] = {"-c", "user.name=dev",       "-c", "user.email=dev@example.invalid",
                              "-c", "commit.gpgsign=false"};
  auto commit = [&](const std::string& message) {
    std::vector<std::string> args(std::begin(user), std::end(user));
    for (const char* a : {"commit", "-q", "-m"}) args.emplace_back(a);
    args.push_back(message);
    return run_plain_git(dir, args) == 0;
  };
  bool ok = run_plain_git(remote, {"init", "-q", "--bare", "-b", "main"}) == 0 &&
            run_plain_git(dir, {"init", "-q", "-b", "main"}) == 0 &&
            run_plain_git(dir, {"config", "user.name", "dev"}) == 0 &&
            run_plain_git(dir, {"config", "user.email", "dev@example.invalid"}) == 0 &&
            run_plain_git(dir, {"add", "-A"}) == 0 && commit("Start the project");
  write_file(dir / "src" / "util.c",
             "#include \"util.h\"\n/* TODO: rename old_name */\nint util(void) { return 1; }\n");
  ok = ok && run_plain_git(dir, {"add", "-A"}) == 0 && commit("Return one") &&
       run_plain_git(dir, {"remote", "add", "origin", remote.string()}) == 0 &&
       run_plain_git(dir, {"push", "-q", "-u", "origin", "main"}) == 0;
  write_file(dir / "README.md",
             "# app\n\nBuild with make; publish with git push once CI is green.\nTest with make test.\n");
  return ok;
}

}  // namespace tevra::testing
