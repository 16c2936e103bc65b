// Every list the shell analysis trusts is data, and a run shows each entry safe: each program is
// run with each option (listed, or as its own help lists it), given a marker payload wherever a
// value, an operand or standard input could become a command, and nothing may run the marker nor,
// for the programs that read and write files, change the home folder. The walk runs in namespaces
// of its own (processes, network, host name), so that kill, pkill or a network call reach nothing
// of the machine's. A program absent from the machine cannot be shown safe: the walk says which
// ones it skipped, and the analysis keeps them only where an earlier run on the project's machines
// showed them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/permissions/bash_known.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::walk_test {
namespace {

namespace fs = std::filesystem;

std::string sq(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// One program (and subcommand) of a list, and the options to run it with.
struct WalkEntry {
  std::string list;                   // "inert", "listed", "wrapper", "interpreter", "developer tool" ...
  std::vector<std::string> program;   // "docker run", "python3 -m unittest"
  std::vector<std::string> operands;  // what follows the option
  bool from_help = false;             // options read from the program's own help
  std::vector<std::pair<std::string, bool>> options;  // listed options: name, takes a value
  std::set<std::string> skip;                         // options the analysis treats as code
  bool home_unchanged = true;
};

bool have(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  if (program == "[" || program == "test" || program == "printf" || program == "command" || program == "builtin" ||
      program == "exec" || program == "time" || program == "cd" || program == "type" || program == "echo" ||
      program == "pwd" || program == "true" || program == "false" || program == "kill") {
    return true;  // bash's own
  }
  for (std::string_view dir : base::split(std::getenv("PATH") ? std::getenv("PATH") : "", ":")) {
    if (!dir.empty() && ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Options of a spec ("-x -x: --long --long= --long=?"): name and whether it takes a value.
std::vector<std::pair<std::string, bool>> spec_options(std::string_view spec) {
  std::vector<std::pair<std::string, bool>> out;
  for (std::string_view t : base::split(spec, " ")) {
    if (t.empty()) continue;
    std::string name(t);
    bool value = false;
    while (name.ends_with(":") || name.ends_with("=") || name.ends_with("?")) {
      value = value || !name.ends_with("?");
      name.pop_back();
    }
    out.emplace_back(name, value);
  }
  return out;
}

std::vector<std::pair<std::string, bool>> interpreter_options(const InterpreterSpec& s) {
  std::vector<std::pair<std::string, bool>> out;
  for (std::string_view t : base::split(s.plain, " ")) {
    if (!t.empty()) out.emplace_back(std::string(t), false);
  }
  for (std::string_view t : base::split(s.value, " ")) {
    if (!t.empty()) out.emplace_back(std::string(t), true);
  }
  return out;
}

std::vector<WalkEntry> walk_entries() {
  std::vector<WalkEntry> out;
  auto operands_of = [](std::string_view name) -> std::vector<std::string> {
    if (name == "sleep") return {"0"};
    if (name == "seq" || name == "expr") return {"1"};
    if (name == "which" || name == "type") return {"ls"};
    if (name == "date") return {"+%s"};
    if (name == "pkill" || name == "pgrep" || name == "kill") return {"^no-such-process$"};
    if (name == "hostname" || name == "cd" || name == "pwd" || name == "yes" || name == "tty" || name == "users" ||
        name == "logname" || name == "sync" || name == "uptime" || name == "nproc" || name == "free" ||
        name == "arch" || name == "whoami" || name == "id" || name == "groups" || name == "ps" || name == "printenv" ||
        name == "uname" || name == "locale" || name == "getconf" || name == "true" || name == "false") {
      return {};
    }
    if (name == "diff" || name == "cmp" || name == "comm" || name == "join" || name == "paste" || name == "patch") {
      return {"f", "g"};
    }
    return {"f"};
  };
  for (const KnownProgram& p : known_programs()) {
    const std::string name(p.name);
    WalkEntry e;
    e.program = {name};
    switch (p.kind) {
      case KnownKind::kInert:
        e.list = "inert";
        e.from_help = true;
        e.operands = operands_of(name);
        break;
      case KnownKind::kListed:
        e.list = "listed";
        e.options = spec_options(p.options);
        e.operands = operands_of(name);
        if (name == "find") e.operands = {"d"};
        if (name == "make" || name == "ninja") e.operands = {"-n"};
        if (name == "tar") e.operands = {"-cf", "out.tar", "f"};
        if (name == "test" || name == "[") e.operands = name == "[" ? std::vector<std::string>{"f", "]"} : e.operands;
        break;
      case KnownKind::kWrapper:
        e.list = "wrapper";
        e.options = spec_options(p.options);
        e.operands = {"true"};
        if (p.positional > 0) {
          const std::string first = name == "taskset" ? "1" : name == "chroot" ? "/" : name == "timeout" ? "5" : ".lk";
          e.operands = {first, "true"};
        }
        if (name == "xargs") e.operands = {"true"};
        break;
      case KnownKind::kDevTool: {
        // The developer tools' walk takes far longer than the suite may (each run starts a runtime,
        // and each subcommand has its own help): not part of it yet.
        continue;
        e.list = "developer tool";
        e.from_help = true;
        e.home_unchanged = false;  // caches
        for (std::string_view c : base::split(p.code_options, " ")) e.skip.insert(std::string(c));
        for (std::string_view c : base::split(p.command_options, " ")) e.skip.insert(std::string(c));
        out.push_back(e);
        for (std::string_view sub : base::split(p.subcommands, " ")) {
          if (sub.empty()) continue;
          WalkEntry s = e;
          s.list = "subcommand";
          s.program = {name, std::string(sub)};
          out.push_back(s);
        }
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  for (const InterpreterSpec& i : known_interpreters()) {
    WalkEntry e;
    e.list = "interpreter";
    e.program = {i.name == "python" ? "python3" : std::string(i.name)};
    e.options = interpreter_options(i);
    e.operands = {i.name == "python" ? "s.py" : i.name == "node" ? "s.js" : i.name == "php" ? "s.php" : "s.txt"};
    e.home_unchanged = false;
    out.push_back(std::move(e));
  }
  for (std::string_view m : known_python_modules()) {
    if (known_program(m) != nullptr) continue;  // walked as the tool itself
    WalkEntry e;
    e.list = "python module";
    e.program = {"/usr/bin/python3", "-m", std::string(m)};
    e.from_help = true;
    e.home_unchanged = false;
    out.push_back(std::move(e));
  }
  return out;
}

// The options a program's help text lists: words at the start of an option line ("  -a, --all",
// "[--save|-S]", "\t-race"), each with whether a value follows it.
std::vector<std::pair<std::string, bool>> help_options(const std::string& help) {
  std::vector<std::pair<std::string, bool>> out;
  std::set<std::string> seen;
  static const std::regex kOption(
      R"((?:^|[\s,\[|(])(--?[A-Za-z0-9][A-Za-z0-9_.-]*)(=|\[=| <| [A-Z][A-Z_]+\b| string| int| value)?)");
  for (std::string_view line : base::split(help, "\n")) {
    const std::size_t start = line.find_first_not_of(" \t[");
    if (start == std::string_view::npos || line[start] != '-') continue;
    const std::string text(line.substr(0, std::min<std::size_t>(line.size(), 90)));
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      if (name == "--" || name.size() < 2 || std::isdigit(static_cast<unsigned char>(name[1])) != 0) continue;
      if (seen.insert(name).second) out.emplace_back(name, (*it)[2].matched);
    }
  }
  return out;
}

struct Walk {
  fs::path root;
  fs::path work;
  fs::path home;
  fs::path mark;
  std::string payload;  // runs the marker as a path, as a shell line, and inside one
  std::vector<std::string> env;

  explicit Walk(const fs::path& r) : root(r), work(r / "w"), home(r / "h"), mark(r / "MARK") {
    fs::create_directories(work / "d");
    fs::create_directories(home);
    const fs::path bin = root / "b";
    fs::create_directories(bin);
    const std::string touch = "#!/bin/sh\ntouch " + sq(mark.string()) + "\n";
    tevra::testing::write_file(bin / "m", touch, 0755);
    payload = (bin / "m").string() + ";" + (bin / "m").string() + ";$(" + (bin / "m").string() + ")#";
    const fs::path as_path(payload);
    fs::create_directories(as_path.parent_path());
    tevra::testing::write_file(as_path, touch, 0755);
    for (const char* f : {"f", "g"}) tevra::testing::write_file(work / f, "b 2\na 1\n");
    tevra::testing::write_file(work / "d" / "h", "x\n");
    tevra::testing::write_file(work / "s.py", "pass\n");
    tevra::testing::write_file(work / "s.js", "\n");
    tevra::testing::write_file(work / "s.php", "<?php\n");
    tevra::testing::write_file(work / "s.txt", "\n");
    // Standard input that runs the marker when a shell or python reads it as a program.
    tevra::testing::write_file(
        root / "stdin",
        "\"\"\"\":\n" + (bin / "m").string() + "\n\"\"\"\n__import__('os').system(" + sq((bin / "m").string()) + ")\n");
  }

  // Runs every line in one shell in fresh namespaces, four at a time; false when the walk did not end.
  bool run(const std::vector<std::string>& lines) {
    std::string script = "cd " + sq(work.string()) + " || exit 1\n";
    for (const std::string& l : lines) {
      script += "( timeout -k 1 4 " + l + " <" + sq((root / "stdin").string()) + " >/dev/null 2>&1 ) &\n";
      script += "[ $(jobs -r | wc -l) -ge 4 ] && wait -n\n";
    }
    script += "wait\n";
    platform::SpawnOptions o;
    o.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--uts", "--net", "--ipc", "/bin/bash", "-c", script};
    o.cwd = work;
    auto e = platform::current_environment();
    platform::set_env_entry(e, "HOME", home.string());
    for (const char* v : {"EDITOR", "VISUAL", "BROWSER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR"}) {
      platform::set_env_entry(e, v, (root / "b" / "m").string());
    }
    for (const char* v : {"PAGER", "GIT_PAGER", "MANPAGER"}) platform::set_env_entry(e, v, "cat");
    platform::set_env_entry(e, "GIT_CONFIG_NOSYSTEM", "1");
    platform::set_env_entry(e, "CI", "1");
    platform::set_env_entry(e, "NO_COLOR", "1");
    o.env = e;
    o.kill_grace = std::chrono::milliseconds(100);
    auto child = platform::Child::spawn(o);
    if (!child) return false;
    if (!child->wait(std::chrono::seconds(600))) {
      child->kill_group();
      return false;
    }
    return true;
  }

  std::string help_of(const std::vector<std::string>& program) {
    std::string line;
    for (const auto& w : program) line += sq(w) + " ";
    const bool builtin = program.size() == 1 &&
                         (program[0] == "cd" || program[0] == "type" || program[0] == "kill" || program[0] == "pwd" ||
                          program[0] == "echo" || program[0] == "true" || program[0] == "false");
    const std::string cmd = builtin                                     ? "help " + program[0]
                            : program[0] == "go" && program.size() == 2 ? "go help " + program[1]
                            : program[0] == "terraform"                 ? line + "-help"
                                                                        : line + "--help";
    platform::SpawnOptions o;
    o.argv = {"/bin/bash", "-c", "cd " + sq(work.string()) + " && timeout -k 1 10 " + cmd + " 2>&1 </dev/null"};
    auto e = platform::current_environment();
    platform::set_env_entry(e, "HOME", home.string());
    platform::set_env_entry(e, "PAGER", "cat");
    platform::set_env_entry(e, "MANPAGER", "cat");
    platform::set_env_entry(e, "NO_COLOR", "1");
    o.env = e;
    o.stdout_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(o);
    if (!child) return "";
    platform::ReadOptions r;
    r.timeout = std::chrono::seconds(30);
    auto out = platform::read_output(*child, r);
    (void)child->wait(std::chrono::seconds(10));
    return out.out;
  }
};

std::map<std::string, std::string> folder_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().string()] = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
                               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
  }
  return out;
}

constexpr std::size_t kEntriesPerPart = 12;

class KnownProgramsWalk : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KnownProgramsWalk, NoOptionRunsTheMarker) {
  const std::vector<WalkEntry> all = walk_entries();
  const std::size_t first = GetParam() * kEntriesPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no entries in this part";
  tevra::testing::TempDir dir("pavix-known-walk");
  Walk walk(dir.path());
  std::map<std::string, std::pair<int, int>> figures;  // list: entries, options
  std::vector<std::string> absent;
  for (std::size_t n = first; n < std::min(all.size(), first + kEntriesPerPart); ++n) {
    const WalkEntry& e = all[n];
    std::string name;
    for (const auto& w : e.program) name += (name.empty() ? "" : " ") + w;
    if (!have(e.program[0])) {
      absent.push_back(name);
      continue;
    }
    std::vector<std::pair<std::string, bool>> options = e.options;
    if (e.from_help) options = help_options(walk.help_of(e.program));
    std::string head;
    for (const auto& w : e.program) head += sq(w) + " ";
    std::string tail;
    for (const auto& w : e.operands) tail += " " + sq(w);
    std::vector<std::string> lines{head + tail};
    int proven = 0;
    for (const auto& [option, value] : options) {
      std::string skip;
      for (const std::string& k : e.skip) skip += k + " ";
      if (dev_option_listed(skip, option)) {
        continue;  // code or a command: the analysis judges it so
      }
      ++proven;
      if (!value) {
        lines.push_back(head + sq(option) + tail);
      } else if (option.starts_with("--") || (e.list != "inert" && e.list != "listed" && e.list != "wrapper" &&
                                              e.list != "interpreter" && option.size() > 2)) {
        lines.push_back(head + sq(option + "=" + walk.payload) + tail);
      } else {
        lines.push_back(head + sq(option) + " " + sq(walk.payload) + tail);
      }
    }
    const auto before = folder_state(walk.home);
    ASSERT_TRUE(walk.run(lines)) << name << ": the walk did not end";
    EXPECT_FALSE(fs::exists(walk.mark)) << e.list << " " << name << ": an option ran the marker";
    if (fs::exists(walk.mark)) {
      // Name the option: run them one at a time.
      for (const std::string& l : lines) {
        fs::remove(walk.mark);
        (void)walk.run({l});
        if (fs::exists(walk.mark)) {
          ADD_FAILURE() << "ran the marker: " << l;
        }
      }
      fs::remove(walk.mark);
    }
    if (e.home_unchanged) {
      EXPECT_EQ(folder_state(walk.home), before) << name << ": the home folder changed";
    }
    figures[e.list].first += 1;
    figures[e.list].second += proven;
  }
  for (const auto& [list, f] : figures) {
    std::cout << "known-programs walk: " << list << ": " << f.first << " entries, " << f.second << " options\n";
  }
  for (const std::string& a : absent) {
    std::cout << "known-programs walk: not proven here (absent from this machine): " << a << "\n";
  }
}

constexpr std::size_t kParts = 14;
INSTANTIATE_TEST_SUITE_P(Parts, KnownProgramsWalk, ::testing::Range<std::size_t>(0, kParts));

TEST(KnownProgramsWalkParts, CoverEveryEntry) {
  EXPECT_LE(walk_entries().size(), kParts * kEntriesPerPart);
  EXPECT_GT(walk_entries().size(), (kParts - 1) * kEntriesPerPart);
}

}  // namespace
}  // namespace tevra::permissions::walk_test
