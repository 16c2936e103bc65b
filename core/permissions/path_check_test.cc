#include "core/permissions/path_check.h"
#include "core/permissions/bash_preview.h"

#include <gtest/gtest.h>

namespace tevra::permissions {
namespace {

using Strings = std::vector<std::string>;

TEST(SensitivePath, Table) {
  constexpr auto F = SensitivePathKind::kFile;
  constexpr auto D = SensitivePathKind::kFolder;
  constexpr auto N = SensitivePathKind::kNeither;
  struct Case {
    const char* path;
    SensitivePathKind expected;
  };
  const Case cases[] = {
      {"", N},
      {".pavix/settings.json", D},
      {".pavix/worktrees/x/src/a.txt", N},
      {".pavix/sessions/y", N},
      {".pavix/worktrees/x/.git/config", D},
      {"../.pavix/sessions/y", D},
      {"src/.Bashrc", F},
      {"GIT/config", N},
      {".GIT/config", D},
      {".netrc.bak", N},
      {"~/.ssh/id_rsa", D},
      {"/home/u/.aws", D},
      {"a/.netrc/", F},
      {"./.bashrc", F},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sensitive_path(c.path), c.expected) << c.path;
}

TEST(PathRoots, NormaliseAndContain) {
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c"), "/a/c");
  EXPECT_EQ(normalize_path_lexically("/../x"), "/x");
  EXPECT_EQ(normalize_path_lexically("../src/x"), "src/x");
  EXPECT_EQ(resolve_against_base("/etc", "/w"), "/etc");
  EXPECT_EQ(resolve_against_base("a", "/w"), "/w/a");
  const Strings extra{"/etc"};
  EXPECT_TRUE(path_within_roots("/work/a", "/work", {}));
  EXPECT_FALSE(path_within_roots("/work2/a", "/work", {}));
  EXPECT_TRUE(path_within_roots("/etc/hosts", "/work", extra));
  EXPECT_FALSE(path_within_roots("/work/../etc", "/work", {}));
  EXPECT_EQ(tool_input_path({{"file_path", "b"}, {"path", "a"}}), "a");
  EXPECT_EQ(tool_input_path({{"file_path", "b"}, {"path", 1}}), "b");
}

TEST(ShellPaths, Table) {
  const std::string cwd = "/home/u/proj";
  struct Case {
    std::string line;
    Strings extra;
    Strings outside;
    Strings sensitive;
    std::optional<std::string> unchecked;
    bool cd_with_write;
    bool substitution;
  };
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", {}, {}, {"~/.ssh/id_rsa"}, {}, false, false},
      {"ls /etc", {}, {"/etc"}, {}, {}, false, false},
      {"ls /etc", {"/etc"}, {}, {}, {}, false, false},
      {"rm -rf ../other", {}, {"../other"}, {}, {}, false, false},
      {"cp -r a b", {}, {}, {}, "cp", false, false},
      {"cp a b", {}, {}, {}, {}, false, false},
      {"tar xf x.tar", {}, {}, {}, "tar", false, false},
      {"cd sub && rm x", {}, {}, {}, {}, true, false},
      {"cd sub", {}, {}, {}, {}, false, false},
      {"cd sub && ls", {}, {}, {}, {}, false, false},
      {"sed -i s/a/b/ f && cd x", {}, {}, {}, {}, true, false},
      {"sed s/a/b/ f && cd x", {}, {}, {}, {}, false, false},
      {"sudo rm /etc/hosts", {}, {"/etc/hosts"}, {}, {}, false, false},
      {"make -C /etc", {}, {}, {}, {}, false, false},
      {"echo $(cat /etc/passwd)", {}, {"/etc/passwd"}, {}, {}, false, true},
      // The shell expands these to places this check cannot see: never inside.
      {"rm -rf ~/work", {}, {"~/work"}, {}, {}, false, false},
      {"rm -rf $HOME/x", {}, {"$HOME/x"}, {}, {}, false, false},
      {"rm -rf ${TARGET}", {}, {"${TARGET}"}, {}, {}, false, false},
      {"ls `pwd`", {}, {}, {}, {}, false, true},
  };
  for (const auto& c : cases) {
    ShellPathReport r = analyze_shell_paths(c.line, cwd, c.extra);
    EXPECT_EQ(r.outside_roots, c.outside) << c.line;
    EXPECT_EQ(r.sensitive, c.sensitive) << c.line;
    EXPECT_EQ(r.unchecked_command, c.unchecked) << c.line;
    EXPECT_EQ(r.cd_with_write, c.cd_with_write) << c.line;
    EXPECT_EQ(r.has_substitution, c.substitution) << c.line;
  }
}

TEST(BashPreview, Order) {
  using K = BashRisk::Kind;
  const std::string cwd = "/home/u/proj";
  struct Case {
    const char* command;
    BashRisk expected;
  };
  const Case cases[] = {
      {"cat .git/config && rm -rf /", {K::kSensitive, ""}},
      {"rm -rf /etc", {K::kWarn, "rm -rf /"}},
      {"ls /etc", {K::kOutsideWorkspace, ""}},
      {"ls src", {K::kNormal, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_path_validation(c.command, cwd, {}), c.expected) << c.command;
}

}  // namespace
}  // namespace tevra::permissions
