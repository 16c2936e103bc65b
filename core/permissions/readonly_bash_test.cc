#include "core/permissions/readonly_bash.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tevra::permissions {
namespace {

TEST(ReadOnlyCommand, Accepted) {
  const char* cases[] = {
      "ls -la",
      "cat a.txt | grep x | wc -l",
      "git status --short",
      "git log --oneline -n 20",
      "git log --format=%h --max-count=5",
      "git diff HEAD~1 -- src",
      "rg -n foo src",
      "find . -name '*.txt' -type f",
      "git branch -a",
      "git branch --list 'feat*'",
      "git branch -al",
      "git branch --merged main",
      "git tag -l",
      "git remote -v",
      "date +%Y-%m-%d",
      "docker ps -a",
      "history 20",
      "node --version",
      "ls > /dev/null 2>&1",
      "cat x 2>/dev/null",
      "git  log   --oneline",
      "ls '-la'",
      "git log --max-count=5",
      "git log -n5",
      "rg -efoo src",
      "git remote show origin",
      "git config --get user.name",
      "git stash list",
      "git worktree list --porcelain",
      "sort -rn x",
      "uniq -c in.txt",
      "echo \"a\nb\"",
      "echo \\$HOME",
      "ifconfig eth0",
      "git ls-remote origin",
      "pwd",
  };
  for (const char* c : cases) EXPECT_TRUE(is_read_only_command(c)) << c;
}

TEST(ReadOnlyCommand, Refused) {
  const char* cases[] = {
      "ls > out.txt",
      "ls >> /dev/null",
      "echo $HOME",
      "echo `date`",
      "cat \"$f\"",
      "cat \"`x`\"",
      "FOO=1 ls",
      "git branch new-feature",
      "git branch -D old",
      "git tag release",
      "git reflog expire --all",
      "git ls-remote https://example.com/x.git",
      "git ls-remote git@host:x",
      "git log -20",
      "find . -delete",
      "find . -exec rm {} ;",
      "find . -- x",
      "sort -o out.txt x",
      "uniq in.txt out.txt",
      "date 12:00",
      "date -s 12:00",
      "sudo ls",
      "cd src && ls",
      "ls\npwd",
      "ls\rpwd",
      "ls \\\npwd",
      "",
      "   ",
      "'ls' -la",
      "git log --max-count=",
      "git remote show origin upstream",
      "git remote show",
      "git remote add x y",
      "git worktree list extra",
      "ls 2>file",
      "ls a>b",
      "cat <x",
      "ls 'unterminated",
      "ls \"unterminated",
      "ls \\",
      "rg --pre x foo",
      "python -c x",
      "ls; rm x",
      "ls $(rm x)",
  };
  for (const char* c : cases) EXPECT_FALSE(is_read_only_command(c)) << c;
}

TEST(ReadOnlyCommand, Switch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  const Case cases[] = {{nullptr, true}, {"OFF", false}, {" no ", false}, {"0", false}, {"false", false},
                        {"1", true},     {"yes", true},  {"", true},       {"\xFF", true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("TEVRA_READONLY_BASH_AUTOALLOW");
    } else {
      setenv("TEVRA_READONLY_BASH_AUTOALLOW", c.value, 1);
    }
    EXPECT_EQ(read_only_autoallow_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TEVRA_READONLY_BASH_AUTOALLOW");
}

}  // namespace
}  // namespace tevra::permissions
