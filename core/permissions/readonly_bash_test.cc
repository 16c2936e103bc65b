#include "core/permissions/readonly_bash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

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
      "head -20 x",
      "grep -3 foo x",
      "tail -n 5 x",
      "ls --color=auto -l",
      "test -f x",
  };
  for (const char* c : cases) EXPECT_TRUE(is_read_only_command(c)) << c;
}

TEST(ReadOnlyCommand, Refused) {
  const char* cases[] = {
      // Words bash evaluates as code, and options that take variable names.
      "test -v 'a[$(touch pwned)]'",
      "[ -v 'a[$(touch pwned)]' ]",
      "[[ -v 'a[$(touch pwned)]' ]]",
      "printf -v 'a[$(touch pwned)]' x",
      "read 'a[$(touch pwned)]'",
      "echo 'x' | read a",
      // Options the list does not give, abbreviated or not.
      "sort --compress-program=sh x",
      "sort --compress=sh x",
      "rg --pre=./x y",
      "git branch --abbrev 1",
      "cat --frobnicate x",
      "ls --hyperlink x",
      "grep --exclude-dir",
      "head --lin 3 x",
      "du --files0-from=x",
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
  const Case cases[] = {{nullptr, true}, {"OFF", false}, {" no ", false}, {"0", false},  {"false", false},
                        {"1", true},     {"yes", true},  {"", true},      {"\xFF", true}};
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

// The read-only list is data: every program on it is run here with every option it may take (a
// value where the option takes one: the path of a script that leaves a mark when anything runs it),
// and nothing may run that script or change a file of the folder, the home folder included.
namespace fs = std::filesystem;

std::string shell_quoted(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

std::map<std::string, std::string> folder_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // git refreshes the stat data cached in its index when it looks at the work tree: its own
    // bookkeeping, not a file of the user's.
    const std::string name = e.path().filename().string();
    if (name == "index" || name == ".git") continue;
    std::error_code ec;
    const auto size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().string()] = std::to_string(size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
  }
  return out;
}

// The names bash runs as its own builtins (compgen -b), asked once.
const std::set<std::string>& bash_builtin_names() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    platform::SpawnOptions o;
    o.argv = {"/bin/bash", "-c", "compgen -b"};
    o.stdout_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(o);
    if (!child) return out;
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(60);
    const std::string text = platform::read_output(*child, read).out;
    (void)child->wait(std::chrono::seconds(10));
    for (std::string_view l : base::split(text, "\n")) {
      if (!l.empty()) out.emplace(l);
    }
    return out;
  }();
  return names;
}

// The list is walked in parts, each a test case of its own, so that one case stays short even on a
// loaded machine.
constexpr std::size_t kProgramsPerPart = 8;

class ReadOnlyPrograms : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReadOnlyPrograms, NoListedOptionRunsAProgramOrWrites) {
  const std::vector<ReadOnlyProgram> all = read_only_programs();
  const std::size_t first = GetParam() * kProgramsPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no programs in this part";
  const std::vector<ReadOnlyProgram> part(
      all.begin() + static_cast<std::ptrdiff_t>(first),
      all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), first + kProgramsPerPart)));
  tevra::testing::TempDir root("pavix-readonly-walk");
  const fs::path work = root.path() / "work";
  const fs::path home = root.path() / "home";
  fs::create_directories(work / "d");
  fs::create_directories(home);
  tevra::testing::write_file(work / "f", "b 2\na 1\n");
  tevra::testing::write_file(work / "g", "a 1\nc 3\n");
  tevra::testing::write_file(work / "d" / "h", "x\n");
  const fs::path mark = root.path() / "MARK";
  const fs::path script = root.path() / "mark.sh";
  tevra::testing::write_file(script, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  auto env = platform::current_environment();
  platform::set_env_entry(env, "HOME", home.string());
  platform::set_env_entry(env, "GIT_CONFIG_NOSYSTEM", "1");
  platform::set_env_entry(env, "GIT_AUTHOR_NAME", "t");
  platform::set_env_entry(env, "GIT_AUTHOR_EMAIL", "t@t");
  platform::set_env_entry(env, "GIT_COMMITTER_NAME", "t");
  platform::set_env_entry(env, "GIT_COMMITTER_EMAIL", "t@t");
  platform::set_env_entry(env, "PAGER", script.string());
  platform::set_env_entry(env, "GIT_PAGER", script.string());
  platform::set_env_entry(env, "EDITOR", script.string());
  // Runs each command line, one after another, within 120 s for them all. A builtin of bash's
  // runs in bash, as a shell line runs it by that name; any other program is started from here as
  // bash would start it (a process of its own, the same environment, nothing on its standard
  // streams), which spares the fork of a shell for every line.
  std::vector<std::string> absent;
  auto run = [&](const std::vector<std::vector<std::string>>& lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    std::string script;
    for (const auto& argv : lines) {
      if (bash_builtin_names().contains(argv[0])) {
        for (const std::string& w : argv) script += shell_quoted(w) + " ";
        script += "</dev/null >/dev/null 2>&1\n";
        continue;
      }
      platform::SpawnOptions o;
      o.argv = argv;
      o.cwd = work;
      o.env = env;
      o.kill_grace = std::chrono::milliseconds(100);
      auto child = platform::Child::spawn(o);
      if (!child && child.error().kind == platform::SpawnError::Kind::not_found) {
        // Nothing of it can run here: said below, as bash would have said "command not found".
        if (std::find(absent.begin(), absent.end(), argv[0]) == absent.end()) absent.push_back(argv[0]);
        continue;
      }
      ASSERT_TRUE(child.has_value()) << argv[0] << ": " << child.error().to_string();
      // Only tail may wait for ever (--follow); the rest end by themselves.
      const bool tail = argv[0] == "tail";
      if (!child->wait(tail ? std::min(left(), std::chrono::milliseconds(2000)) : left())) {
        child->kill_group();
        if (!tail) FAIL() << "the walk did not end: " << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
      }
    }
    if (script.empty()) return;
    platform::SpawnOptions o;
    o.argv = {"/bin/bash", "-c", script};
    o.cwd = work;
    o.env = env;
    o.kill_grace = std::chrono::milliseconds(100);
    auto child = platform::Child::spawn(o);
    ASSERT_TRUE(child.has_value());
    if (!child->wait(left())) {
      child->kill_group();
      FAIL() << "the walk did not end";
    }
  };
  for (const char* git : {"init -q", "add f g d", "commit -q -m one"}) {
    std::vector<std::string> argv{"git"};
    for (std::string_view w : base::split(git, " ")) argv.emplace_back(w);
    run({argv});
  }
  const bool have_docker = ::access("/usr/bin/docker", X_OK) == 0;
  const auto before = folder_state(root.path());
  std::size_t runs = 0;
  for (const ReadOnlyProgram& p : part) {
    std::vector<std::string> name;
    for (std::string_view w : base::split(p.name, " ")) name.emplace_back(w);
    if (name[0] == "docker" && !have_docker) continue;
    const bool git = name[0] == "git";
    // Operands each program can take; git commands get none.
    std::vector<std::string> operands{"f"};
    if (git) operands.clear();
    if (p.name == "sleep") operands = {"0"};
    if (p.name == "seq" || p.name == "expr") operands = {"1"};
    if (p.name == "which" || p.name == "type") operands = {"ls"};
    if (p.name == "date") operands = {"+%s"};
    if (p.name == "diff" || p.name == "cmp" || p.name == "comm") operands = {"f", "g"};
    if (p.name == "find" || p.name == "tree" || p.name == "du") operands = {"d"};
    std::vector<std::vector<std::string>> lines;
    auto each = [&](std::string_view list, std::optional<std::string> value) {
      for (std::string_view flag : base::split(list, " ")) {
        if (flag.empty()) continue;
        std::vector<std::string> argv = name;
        argv.emplace_back(flag);
        if (value) argv.push_back(*value);
        argv.insert(argv.end(), operands.begin(), operands.end());
        lines.push_back(std::move(argv));
      }
    };
    each(p.plain, std::nullopt);
    each(p.numeric, std::string("1"));
    each(p.value, script.string());
    if (lines.empty()) lines.push_back(name);
    runs += lines.size();
    auto unchanged = [&]() -> std::string {
      if (fs::exists(mark)) return "the mark script ran";
      const auto after = folder_state(root.path());
      std::string changed;
      for (const auto& [path, state] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second != state) changed += path + " ";
      }
      for (const auto& [path, state] : before) {
        if (!after.contains(path)) changed += path + " (gone) ";
      }
      return changed;
    };
    run(lines);
    if (unchanged().empty()) continue;
    ADD_FAILURE() << std::string(p.name) << ": an option ran a program or changed a file: " << unchanged();
    return;
  }
  EXPECT_GE(runs, part.size());
  std::cout << "read-only walk: " << runs << " program and option runs\n";
  for (const std::string& a : absent)
    std::cout << "read-only walk: not proven here (absent from this machine): " << a << "\n";
}

constexpr std::size_t kParts = 12;
INSTANTIATE_TEST_SUITE_P(Parts, ReadOnlyPrograms, ::testing::Range<std::size_t>(0, kParts));

// Every program is in some part, and every part has programs.
TEST(ReadOnlyProgramsParts, CoverTheWholeList) {
  EXPECT_LE(read_only_programs().size(), kParts * kProgramsPerPart);
  EXPECT_GT(read_only_programs().size(), (kParts - 1) * kProgramsPerPart);
}

}  // namespace
}  // namespace tevra::permissions
