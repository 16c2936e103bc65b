#include "core/platform/exec_limit.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

// `command` run by sh held to `allowed`: its exit code (-1 when it could not start or end).
int held_sh(const std::string& command, const std::vector<fs::path>& allowed) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", command};
  auto child = spawn_with_exec_limit(options, allowed);
  EXPECT_TRUE(child.has_value()) << child.error().to_string();
  if (!child) return -1;
  auto status = child->wait(std::chrono::seconds(30));
  if (!status) {
    child->kill_group();
    return -1;
  }
  return status->code.value_or(-1);
}

TEST(ExecLimit, AHeldChildRunsOnlyTheProgramsAllowed) {
  if (!exec_limit_supported()) GTEST_SKIP() << "this system cannot hold a child to a list of programs";
  testing::TempDir dir;
  const fs::path marker = dir / "marker";
  testing::write_file(dir / "bin" / "mark", "#!/bin/sh\n: > '" + marker.string() + "'\n", 0755);
  const std::vector<fs::path> sh = program_files("/bin/sh");
  ASSERT_GE(sh.size(), 2u) << "sh and its loader";
  // sh runs; a builtin works; any other program, by path, by name, through env, does not.
  EXPECT_EQ(held_sh("exit 3", sh), 3);
  for (const std::string& command : {dir.path().string() + "/bin/mark", "env " + dir.path().string() + "/bin/mark",
                                     std::string("/usr/bin/env true"), "exec " + dir.path().string() + "/bin/mark"}) {
    EXPECT_NE(held_sh(command, sh), 0) << command;
  }
  EXPECT_FALSE(fs::exists(marker));
  // A folder allowed allows what lies below it (the script's interpreter is sh, allowed).
  std::vector<fs::path> with_bin = sh;
  with_bin.push_back(dir / "bin");
  EXPECT_EQ(held_sh(dir.path().string() + "/bin/mark", with_bin), 0);
  EXPECT_TRUE(fs::exists(marker));
  // Files still move across folders (git moves its objects into place so): sh's own redirection
  // makes one, and a held git moves it below (with `mv` allowed as a program for the test).
  std::vector<fs::path> with_mv = sh;
  for (const fs::path& f : program_files("/bin/mv")) with_mv.push_back(f);
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  EXPECT_EQ(held_sh("cd " + dir.path().string() + " && : > a/x && mv a/x b/x", with_mv), 0);
  EXPECT_TRUE(fs::exists(dir / "b" / "x"));
  // What the held child starts is held too, however it starts it.
  fs::remove(marker);
  EXPECT_NE(held_sh("/bin/sh -c '" + dir.path().string() + "/bin/mark'", sh), 0);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ExecLimit, ProgramFilesFollowInterpreters) {
  testing::TempDir dir;
  testing::write_file(dir / "script", "#!/bin/sh -e\necho\n", 0755);
  const std::vector<fs::path> files = program_files(dir / "script");
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files[0], fs::canonical(dir / "script"));
  EXPECT_EQ(files[1], fs::canonical("/bin/sh"));
  EXPECT_TRUE(program_files(dir / "missing").empty());
  // Allowing a path that is not there fails and starts nothing.
  if (exec_limit_supported()) {
    SpawnOptions options;
    options.argv = {"/bin/true"};
    const std::vector<fs::path> allowed{dir / "missing"};
    auto child = spawn_with_exec_limit(options, allowed);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, SpawnError::Kind::bad_request);
  }
}

}  // namespace
}  // namespace tevra::platform
