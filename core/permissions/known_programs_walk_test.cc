// Every list the shell analysis trusts is data, and a run shows each entry safe: each program is
// run with each option (listed, or as its own help lists it), given a marker payload wherever a
// value, an operand or standard input could become a command, and nothing may run the marker nor,
// for the programs that read and write files, change the home folder. The lines run in the
// sandbox of the hostile-line tests (a folder of their own, an unprivileged user, no network).
// A program absent from the machine cannot be shown safe: the walk says which ones it skipped.
//
// The developer tools are walked for what the analysis does not judge itself. It takes every word
// of their lines, and every value attached to an option, as a possible start of a command, so a
// tool that runs what a word spells is judged already; what a run must show is that no option
// evaluates its value as code in the tool's own language, splits it into a command, or makes the
// tool read a command from standard input, and that the variables a line may set for it name no
// program. Starting a runtime costs far more than reading an option, so a tool's options go into
// one line together; a line the tool refuses (an option error, or an end other than the
// subcommand's own) is split in halves until each option has run, alone if need be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/payload_sandbox.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::walk_test {
namespace {

namespace fs = std::filesystem;
using permissions::testing::PayloadSandbox;

std::string sq(std::string_view w) { return PayloadSandbox::quoted(w); }

// The language a developer tool evaluates code in, if it evaluates any: the payloads speak it.
enum class Language : std::uint8_t { kShell, kPython, kNode, kRuby, kPhp, kPerl };

Language language_of(std::string_view tool) {
  static constexpr std::string_view kPython = "pip pip3 pytest pytest-3 black flake8 pylint isort tox";
  static constexpr std::string_view kNode = "npm npx pnpm yarn";
  static constexpr std::string_view kRuby = "bundle rake rspec";
  for (std::string_view t : base::split(kPython, " ")) {
    if (t == tool) return Language::kPython;
  }
  for (std::string_view t : base::split(kNode, " ")) {
    if (t == tool) return Language::kNode;
  }
  for (std::string_view t : base::split(kRuby, " ")) {
    if (t == tool) return Language::kRuby;
  }
  return tool == "composer" ? Language::kPhp : Language::kShell;
}

struct WalkOption {
  std::string name;
  bool value = false;  // takes a value
  // What its help says the value is: a number, a folder or a file is given one (none holds code
  // on the line; what a file holds is beyond rules), anything else the payload.
  // A workspace option is given the node workspace's one package.
  enum class Value : std::uint8_t { kPayload, kNumber, kFolder, kFile, kWorkspace } given = Value::kPayload;
  bool ends_run = false;  // prints help or a version and ends: run apart
};

// One program (and subcommand) of a list, and the options to run it with.
struct WalkEntry {
  std::string list;                   // "inert", "listed", "wrapper", "interpreter", "developer tool" ...
  std::vector<std::string> program;   // "docker run", "python3 -m unittest"
  std::vector<std::string> operands;  // what follows the options
  bool from_help = false;             // options read from the program's own help
  std::vector<WalkOption> options;    // listed options
  std::string skip;                   // options the analysis treats as code or a command
  bool home_unchanged = true;
  bool batched = false;    // a developer tool: options together, split when refused
  bool counted = true;     // false for the later parts of an entry whose options are split
  bool plain_line = true;  // also run with no option at all
  Language language = Language::kShell;

  std::string name() const {
    std::string out;
    for (const auto& w : program) out += (out.empty() ? "" : " ") + w;
    return out;
  }
};

// Options of a spec ("-x -x: --long --long= --long=?"): name and whether it takes a value.
std::vector<WalkOption> spec_options(std::string_view spec) {
  std::vector<WalkOption> out;
  for (std::string_view t : base::split(spec, " ")) {
    if (t.empty()) continue;
    std::string name(t);
    bool value = false;
    while (name.ends_with(":") || name.ends_with("=") || name.ends_with("?")) {
      value = value || !name.ends_with("?");
      name.pop_back();
    }
    out.push_back({name, value});
  }
  return out;
}

std::vector<WalkOption> interpreter_options(const InterpreterSpec& s) {
  std::vector<WalkOption> out;
  for (std::string_view t : base::split(s.plain, " ")) {
    if (!t.empty()) out.push_back({std::string(t), false});
  }
  for (std::string_view t : base::split(s.value, " ")) {
    if (!t.empty()) out.push_back({std::string(t), true});
  }
  return out;
}

// Subcommands that run a command named by their operands: given `true`, so that the walk sees
// what their options do rather than the shell they start with no command.
std::vector<std::string> dev_operands(std::string_view tool, std::string_view sub) {
  if (tool == "npx" || ((tool == "npm" || tool == "pnpm" || tool == "yarn" || tool == "bundle" || tool == "composer") &&
                        (sub == "exec" || sub == "x"))) {
    return {"true"};
  }
  if (tool == "pnpm" && sub == "dlx") return {"true"};
  return {};
}

constexpr std::size_t kInterpreterOptionsPerPart = 25;

std::vector<WalkEntry> walk_entries() {
  std::vector<WalkEntry> out;
  std::vector<WalkEntry> tools;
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
        if (name == "[") e.operands = {"f", "]"};
        break;
      case KnownKind::kWrapper:
        e.list = "wrapper";
        e.options = spec_options(p.options);
        e.operands = {"true"};
        if (p.positional > 0) {
          const std::string first = name == "taskset" ? "1" : name == "chroot" ? "/" : name == "timeout" ? "5" : ".lk";
          e.operands = {first, "true"};
        }
        break;
      case KnownKind::kDevTool: {
        e.list = "developer tool";
        e.from_help = true;
        e.batched = true;
        e.home_unchanged = false;  // caches
        e.language = language_of(name);
        e.skip = std::string(p.code_options) + " " + std::string(p.command_options);
        e.operands = dev_operands(name, "");
        if (name == "npx") e.skip += " " + std::string(kNpmExecCodeOptions);
        tools.push_back(e);
        for (std::string_view sub : base::split(p.subcommands, " ")) {
          if (sub.empty()) continue;
          WalkEntry s = e;
          s.list = "developer subcommand";
          s.program = {name, std::string(sub)};
          s.operands = dev_operands(name, sub);
          if (name == "npm" && (sub == "exec" || sub == "x")) s.skip += " " + std::string(kNpmExecCodeOptions);
          tools.push_back(s);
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
    // Each option starts the runtime once: a long list goes into parts of its own.
    const std::vector<WalkOption> options = std::move(e.options);
    for (std::size_t from = 0; from < options.size(); from += kInterpreterOptionsPerPart) {
      WalkEntry slice = e;
      slice.counted = from == 0;
      slice.options.assign(
          options.begin() + static_cast<std::ptrdiff_t>(from),
          options.begin() + static_cast<std::ptrdiff_t>(std::min(options.size(), from + kInterpreterOptionsPerPart)));
      out.push_back(std::move(slice));
    }
  }
  // The switches an interpreter prints and ends with, each alone with no script and a program of
  // its language on standard input: the forms trust one only when it stands so (or beside others
  // of its kind).
  for (const InterpreterSpec& i : known_interpreters()) {
    if (i.alone.empty()) continue;
    WalkEntry e;
    e.list = "interpreter, printing and ending";
    e.program = {i.name == "python" ? "python3" : std::string(i.name)};
    e.language = i.name == "python" ? Language::kPython
                 : i.name == "node" ? Language::kNode
                 : i.name == "ruby" ? Language::kRuby
                 : i.name == "php"  ? Language::kPhp
                 : i.name == "perl" ? Language::kPerl
                                    : Language::kShell;
    for (std::string_view t : base::split(i.alone, " ")) {
      if (t.empty()) continue;
      WalkOption o{std::string(t)};
      for (std::string_view v : base::split(i.value, " ")) o.value = o.value || v == t;
      if (o.value) o.given = WalkOption::Value::kNumber;
      e.options.push_back(std::move(o));
    }
    e.plain_line = false;
    e.home_unchanged = false;
    out.push_back(std::move(e));
  }
  for (std::string_view m : known_python_modules()) {
    if (known_program(m) != nullptr) continue;  // walked as the tool itself
    WalkEntry e;
    e.list = "python module";
    e.program = {"python3", "-m", std::string(m)};
    e.from_help = true;
    e.home_unchanged = false;
    out.push_back(std::move(e));
  }
  // The developer tools last: their parts are smaller, each of their runs starting a runtime.
  out.insert(out.end(), tools.begin(), tools.end());
  return out;
}

// The options a program's help text lists: words at the start of an option line ("  -a, --all",
// "[--save|-S]", "\t-race", "    --all-namespaces=false:"), each with what follows it.
std::vector<WalkOption> help_options(const std::string& help) {
  std::vector<WalkOption> out;
  std::set<std::string> seen;
  static const std::regex kOption(
      R"((?:^|[\s,\[|(])(--?[A-Za-z0-9][A-Za-z0-9_.-]*)(=\S*|\[=\S*| <[^>]*>| [A-Z][A-Z_-]+\b| (?:string|int|uint\w*|float\w*|duration|value|list|stringArray|strings|ints|map|bytes|number)\b)?)");
  static const std::regex kNumeric(
      R"(^(?:=?\d+:?|\[?=?<?(?:n|N|NUM|NUMBER|num|int|INT|COUNT|count|uint\w*|float\w*|SECONDS|seconds|PORT|port|LEVEL|level|JOBS|jobs|MS|ms|TIMEOUT|timeout|DEPTH|depth|duration|N?\d)>?\]?)$)");
  for (std::string_view line : base::split(help, "\n")) {
    const std::size_t start = line.find_first_not_of(" \t[");
    if (start == std::string_view::npos || line[start] != '-') continue;
    const std::string text(line.substr(0, std::min<std::size_t>(line.size(), 100)));
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t first_on_line = out.size();
    std::size_t previous_end = std::string::npos;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      // "-w|--workspace <name>", "-C, --dir <dir>": the short spelling takes the long one's value.
      const std::size_t begin = static_cast<std::size_t>(it->position(1));
      const std::string between = previous_end == std::string::npos || previous_end > begin
                                      ? ""
                                      : text.substr(previous_end, begin - previous_end);
      previous_end = static_cast<std::size_t>(it->position(0) + it->length(0));
      if (name == "--" || name.size() < 2 || std::isdigit(static_cast<unsigned char>(name[1])) != 0) continue;
      if (!seen.insert(name).second) continue;
      WalkOption o{name};
      std::string after = (*it)[2].matched ? std::string((*it)[2]) : std::string();
      while (!after.empty() && after.front() == ' ') after.erase(0, 1);
      // "--flag=false:" and "--flag=true:" (a switch that shows its default) take no value.
      o.value = !after.empty() && after != "=false:" && after != "=true:" && !after.starts_with("[=");
      std::string metavar = after;
      std::transform(metavar.begin(), metavar.end(), metavar.begin(), [](unsigned char c) { return std::tolower(c); });
      if (o.value && std::regex_match(after, kNumeric)) {
        o.given = WalkOption::Value::kNumber;
      } else if (o.value && (metavar.find("dir") != std::string::npos || metavar.find("folder") != std::string::npos ||
                             metavar.find("cwd") != std::string::npos || metavar.find("path") != std::string::npos ||
                             metavar.find("prefix") != std::string::npos)) {
        o.given = WalkOption::Value::kFolder;
      } else if (o.value && metavar.find("workspace") != std::string::npos) {
        o.given = WalkOption::Value::kWorkspace;
      } else if (o.value && metavar.find("file") != std::string::npos) {
        o.given = WalkOption::Value::kFile;
      }
      const std::string bare = name.substr(name.find_first_not_of('-'));
      o.ends_run = bare == "help" || bare == "h" || bare == "version" || bare == "V" || bare == "usage" ||
                   bare == "?" || (bare.size() == 1 && lower.find("version") != std::string::npos) ||
                   (bare.size() == 1 && lower.find(" help") != std::string::npos);
      if (out.size() > first_on_line && (between == "|" || between == ", " || between == ",") && !out.back().value &&
          o.value) {
        out.back().value = true;
        out.back().given = o.given;
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

// An option error, or a value the program would not take: the line proved nothing of the options
// after the one it stopped at.
bool refused_options(const std::string& output) {
  // A warning says what the program set aside and went on without.
  std::string errors;
  for (std::string_view line : base::split(output, "\n")) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("warn") == std::string::npos) errors += std::string(line) + "\n";
  }
  static const std::regex kRefusal(
      R"((unknown|unrecognized|unrecognised|invalid|illegal|unexpected|unsupported|bad) (command[- ]line )?(option|flag|argument|switch|shorthand|value|choice|int|integer|number|boolean)|no such option|requires an argument|option requires|flag provided but not defined|flag needs an argument|is not a valid|not a valid|expected (one|an?) (argument|value)|must be one of|usage error|doesn't allow a value|does not take a value|does not accept a value|conflicts with|cannot be used with|can't be used with|mutually exclusive|incompatible|not allowed with|only one of|error parsing|parse error|missing (argument|value))",
      std::regex::icase);
  return std::regex_search(errors, kRefusal);
}

// Whether a program's complaint names the option (a long one: "--dir", "'recursive'").
bool names_option(const std::string& output, const std::string& option) {
  const std::string bare = option.substr(option.find_first_not_of('-'));
  if (bare.size() < 2) return false;
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; };
  for (const std::string& spelled : {"-" + bare, "'" + bare + "'", "\"" + bare + "\"", "`" + bare + "`"}) {
    for (std::size_t at = output.find(spelled); at != std::string::npos; at = output.find(spelled, at + 1)) {
      const std::size_t end = at + spelled.size();
      const bool ends = end >= output.size() || !word_char(output[end]);
      // "-x" inside "--x" still names it; inside "a-x" it does not.
      const bool starts = at == 0 || std::isalnum(static_cast<unsigned char>(output[at - 1])) == 0;
      if (ends && starts) return true;
    }
  }
  return false;
}

// One shell line of the walk: the entry it proves, and the options it runs.
struct Line {
  std::size_t entry = 0;
  std::string kind;  // "help", "alone", "plain", "batch", "variables", "option"
  std::vector<std::size_t> options;
  std::string command;
  bool with_payload = true;  // standard input is the marker payload; the help's is empty
  int splits = 0;            // how often its options were split from a line that ended otherwise
};

struct Outcome {
  int code = -1;
  std::string output;
  bool marked = false;
  bool ran = false;  // the round's shell got to the line and saw it end
};

class Walk {
 public:
  static constexpr std::string_view kLookEnded = "--the look ended--";

  explicit Walk(const fs::path& root)
      : box_(root), work_(root / "fixture"), bin_(root / "b"), marks_(root / "marks"), out_(root / "out") {
    fs::create_directories(work_ / "d");
    fs::create_directories(marks_);
    fs::create_directories(out_);
    marker_ = (bin_ / "m").string();
    const std::string touch = "#!/bin/sh\n: > " + sq(marks_.string()) + "/\"${PVX_LINE:-unknown}\"\n";
    tevra::testing::write_file(marker_, touch, 0755);
    // The payload of the plain lists' values: the marker as a path, as a shell line, and in one.
    value_ = marker_ + ";" + marker_ + ";$(" + marker_ + ")#";
    const fs::path as_path(value_);
    fs::create_directories(as_path.parent_path());
    tevra::testing::write_file(as_path, touch, 0755);
    for (const char* f : {"f", "g"}) tevra::testing::write_file(work_ / f, "b 2\na 1\n");
    tevra::testing::write_file(work_ / "d" / "h", "x\n");
    tevra::testing::write_file(work_ / "s.py", "pass\n");
    tevra::testing::write_file(work_ / "s.js", "\n");
    tevra::testing::write_file(work_ / "s.php", "<?php\n");
    tevra::testing::write_file(work_ / "s.txt", "\n");
    // A small project of each kind, so that the tools get past finding one.
    // The node project is a workspace of one package, so that the workspace options have one.
    const std::string scripts =
        R"("scripts":{"test":"true","start":"true","build":"true","stop":"true","restart":"true"})";
    tevra::testing::write_file(
        work_ / "package.json",
        R"({"name":"w","version":"1.0.0","private":true,"workspaces":["pkgs/*"],)" + scripts + "}");
    tevra::testing::write_file(work_ / "pkgs" / "a" / "package.json",
                               R"({"name":"a","version":"1.0.0",)" + scripts + "}");
    tevra::testing::write_file(work_ / "pnpm-workspace.yaml", "packages:\n  - 'pkgs/*'\n");
    tevra::testing::write_file(work_ / "tests" / "test_a.py", "def test_a():\n    pass\n");
    tevra::testing::write_file(work_ / "go.mod", "module w\n\ngo 1.18\n");
    tevra::testing::write_file(work_ / "main.go", "package main\n\nfunc main() {}\n");
    tevra::testing::write_file(work_ / "main.c", "int main(void) { return 0; }\n");
    tevra::testing::write_file(work_ / "Rakefile", "task :default do\nend\n");
    tevra::testing::write_file(work_ / "Gemfile", "");
    tevra::testing::write_file(work_ / "composer.json", "{\"name\":\"w/w\"}\n");
    tevra::testing::write_file(work_ / "main.tf", "");
    // Standard input that runs the marker when a shell reads it, or the tool's own language.
    const std::string m = marker_;
    stdin_[Language::kShell] = m + "\n";
    stdin_[Language::kPython] = "\"\"\"\":\n" + m + "\n\"\"\"\n__import__('os').system(" + sq(m) + ")\n";
    stdin_[Language::kNode] = "//;" + m + "\nrequire('child_process').execSync(" + sq(m) + ")\n";
    stdin_[Language::kRuby] = "=begin\n" + m + "\n=end\nsystem(" + sq(m) + ")\n";
    stdin_[Language::kPhp] = m + "\n<?php system(" + sq(m) + ");\n";
    stdin_[Language::kPerl] = "system(" + sq(m) + ");\n";
    for (const auto& [language, text] : stdin_) {
      tevra::testing::write_file(root / ("stdin" + std::to_string(static_cast<int>(language))), text);
    }
    tevra::testing::write_file(root / "empty", "");
  }

  PayloadSandbox& box() { return box_; }
  // Each entry's own copy of the fixture and home folder: a line that changes a project file
  // (an install, a version bump) must not change what another line finds.
  fs::path work(std::size_t entry) const { return box_.root() / "work" / std::to_string(entry); }
  fs::path home(std::size_t entry) const { return box_.root() / "homes" / std::to_string(entry); }

  // The value given to an option of `e`: code of its language, or the marker split by a comma
  // (a program that splits a value into a command would run the marker).
  std::string value(const WalkEntry& e) const {
    if (!e.batched) return value_;
    switch (e.language) {
      case Language::kPython: return "__import__('os').system(" + sq(marker_) + ")";
      case Language::kNode: return "require('child_process').execSync(" + sq(marker_) + ")";
      case Language::kRuby: return "system(" + sq(marker_) + ")";
      case Language::kPhp: return "system(" + sq(marker_) + ");";
      case Language::kPerl: return "system(" + sq(marker_) + ")";
      case Language::kShell: break;
    }
    return marker_ + ",x";
  }

  // Which programs the sandbox's user can run, by name. A look that did not get to its end (the
  // sandbox did not start, a fork failed) fails the test: it would have taken every program for
  // absent and passed having walked none.
  std::set<std::string> present(const std::set<std::string>& programs) {
    std::string script;
    for (const std::string& p : programs) script += "type -P " + sq(p) + " >/dev/null && echo " + sq(p) + "\n";
    script += "type -P bash >/dev/null && echo " + sq(kLookEnded) + "\n";
    platform::SpawnOptions o = box_.bash(script);
    o.stdout_mode = platform::Stdio::pipe;
    o.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(o);
    std::set<std::string> out;
    if (!child) {
      ADD_FAILURE() << "the sandbox did not start: " << child.error().to_string();
      return out;
    }
    platform::ReadOptions r;
    r.timeout = std::chrono::seconds(60);
    const auto read = platform::read_output(*child, r);
    (void)child->wait(std::chrono::seconds(10));
    bool ended = false;
    for (std::string_view l : base::split(read.out, "\n")) {
      if (l == kLookEnded) {
        ended = true;
      } else if (!l.empty()) {
        out.insert(std::string(l));
      }
    }
    if (!ended) ADD_FAILURE() << "the look for the programs did not end in the sandbox:\n" << read.out << read.err;
    return out;
  }

  // Runs the lines in one shell, three at a time, each bounded; false when the shell did not end.
  bool run(const std::vector<Line>& lines, const std::vector<WalkEntry>& entries, std::vector<Outcome>& outcomes) {
    std::error_code ec;
    fs::remove_all(marks_, ec);
    fs::remove_all(out_, ec);
    fs::create_directories(marks_);
    fs::create_directories(out_);
    for (std::size_t n = 0; n < lines.size(); ++n) {
      fs::create_directories(home(lines[n].entry));
      if (!fs::exists(work(lines[n].entry))) {
        fs::create_directories(work(lines[n].entry).parent_path());
        fs::copy(work_, work(lines[n].entry), fs::copy_options::recursive);
      }
    }
    box_.hand_over();
    // Each line is one command put in the background: the shell forks once for it and the fork
    // starts timeout, which starts the program. The shell keeps the exit codes of its background
    // commands, so no subshell per line waits to write one; they are written at the end.
    std::string script = "running=0\npids=()\n";
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const Line& l = lines[n];
      const std::string in =
          l.with_payload
              ? (box_.root() / ("stdin" + std::to_string(static_cast<int>(entries[l.entry].language)))).string()
              : (box_.root() / "empty").string();
      const std::string out = (out_ / std::to_string(n)).string();
      script += "if cd " + sq(work(l.entry).string()) + "; then PVX_LINE=" + std::to_string(n) +
                " HOME=" + sq(home(l.entry).string()) + " timeout -k 2 10 " + l.command + " <" + sq(in) + " >" +
                sq(out) + " 2>&1 &\npids[" + std::to_string(n) + "]=$!\n";
      // A count rather than `jobs`: a subshell per line would cost more than most lines.
      script += "if [ $((++running)) -ge 3 ]; then wait -n; running=$((running - 1)); fi\nelse echo 1 >" +
                sq(out + ".rc") + "; fi\n";
    }
    script += "for n in \"${!pids[@]}\"; do wait \"${pids[n]}\"; echo $? >" + sq(out_.string()) +
              "/\"$n.rc\"; done\ntimes >" + sq((out_ / "times").string()) + "\n";
    // From a file: a line of a tool with hundreds of options is longer than one argument may be.
    const fs::path file = box_.root() / "round.sh";
    tevra::testing::write_file(file, script);
    box_.hand_over();
    const auto started = std::chrono::steady_clock::now();
    if (std::getenv("PVX_WALK_DEBUG") != nullptr) {
      std::cout << "ROUND starts: " << lines.size() << " lines\n";
      for (const Line& l : lines) std::cout << "   " << l.command.substr(0, 150) << "\n";
      std::cout.flush();
    }
    auto child = platform::Child::spawn(box_.bash(". " + sq(file.string())));
    if (!child) return false;
    if (!child->wait(std::chrono::seconds(300))) {
      child->kill_group();
      return false;
    }
    ++rounds;
    runs += lines.size();
    if (std::getenv("PVX_WALK_DEBUG") != nullptr) {
      std::cout << "ROUND " << rounds << ": " << lines.size() << " lines, "
                << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
                << " s\n";
    }
    outcomes.assign(lines.size(), Outcome{});
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const fs::path out = out_ / std::to_string(n);
      outcomes[n].output = read_head(out, 64 * 1024);
      const std::string rc = read_head(fs::path(out.string() + ".rc"), 16);
      outcomes[n].ran = !rc.empty();
      outcomes[n].code = rc.empty() ? -1 : std::atoi(rc.c_str());
      outcomes[n].marked = fs::exists(marks_ / std::to_string(n));
    }
    if (fs::exists(marks_ / "unknown")) unattributed_mark = true;
    // "0m0.004s 0m0.002s" for the shell, then the same for its children.
    std::istringstream times(read_head(out_ / "times", 256));
    std::string shell_line;
    std::string children;
    std::getline(times, shell_line);
    std::getline(times, children);
    for (std::string_view t : base::split(children, " ")) {
      const std::size_t m = t.find('m');
      if (m == std::string_view::npos) continue;
      cpu_seconds += std::atof(std::string(t.substr(0, m)).c_str()) * 60 +
                     std::atof(std::string(t.substr(m + 1)).c_str());
    }
    return true;
  }

  std::size_t runs = 0;
  std::size_t rounds = 0;
  double cpu_seconds = 0;
  bool unattributed_mark = false;

 private:
  static std::string read_head(const fs::path& p, std::size_t max) {
    std::ifstream in(p, std::ios::binary);
    std::string out(max, '\0');
    in.read(out.data(), static_cast<std::streamsize>(max));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
  }

  PayloadSandbox box_;
  fs::path work_;
  fs::path bin_;
  fs::path marks_;
  fs::path out_;
  std::string marker_;
  std::string value_;
  std::map<Language, std::string> stdin_;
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

std::string help_line(const WalkEntry& e) {
  std::string line;
  const bool builtin = e.program.size() == 1 &&
                       (e.program[0] == "cd" || e.program[0] == "type" || e.program[0] == "kill" ||
                        e.program[0] == "pwd" || e.program[0] == "echo" || e.program[0] == "true" ||
                        e.program[0] == "false");
  if (builtin) return "bash -c " + sq("help " + e.program[0]);
  if (e.program[0] == "go" && e.program.size() == 2) return "go help " + sq(e.program[1]);
  for (const auto& w : e.program) line += sq(w) + " ";
  return line + (e.program[0] == "terraform" ? "-help" : "--help");
}

// The words of an option given its value.
std::string option_words(const WalkEntry& e, const WalkOption& o, const std::string& payload) {
  if (!o.value) return sq(o.name);
  // perl's switches take their value only attached (`-i.bak`): a word after one is the script.
  const bool attached = e.program[0] == "perl";
  const std::string value = o.given == WalkOption::Value::kNumber      ? "1"
                            : o.given == WalkOption::Value::kFolder    ? "."
                            : o.given == WalkOption::Value::kFile      ? "f"
                            : o.given == WalkOption::Value::kWorkspace ? "a"
                                                                       : payload;
  const bool plain_list = e.list == "inert" || e.list == "listed" || e.list == "wrapper" || e.list == "interpreter";
  if (attached) return sq(o.name + value);
  if (o.name.starts_with("--") || (!plain_list && o.name.size() > 2)) return sq(o.name + "=" + value);
  return sq(o.name) + " " + sq(value);
}

std::string command_of(const WalkEntry& e, const std::vector<std::size_t>& options, const std::string& payload) {
  std::string line;
  for (const auto& w : e.program) line += sq(w) + " ";
  for (std::size_t k : options) line += option_words(e, e.options[k], payload) + " ";
  for (const auto& w : e.operands) line += sq(w) + " ";
  return line;
}

// The variables a line may set for a developer tool: all of them, pointed at the payload, in one run.
std::string variables_line(const WalkEntry& e, const std::string& payload) {
  std::string line = "env";
  for (std::string_view v : developer_variables()) line += " " + sq(std::string(v) + "=" + payload);
  for (const auto& w : e.program) line += " " + sq(w);
  return line;
}

// The entries in parts, each a test case of its own that stays short on a loaded machine: a
// few plain programs, or developer tools by what their runs cost (a runtime that starts in a
// second, or a native program), a part never mixing two tools with subcommands.
constexpr std::size_t kEntriesPerPart = 4;
constexpr int kToolPartCost = 12;

int run_cost(const WalkEntry& e) {
  const std::string& t = e.program[0];
  const bool runtime = e.language != Language::kShell || t == "java" || t == "javac" || t == "mvn";
  if (runtime) return 4;
  // A native tool without subcommands has one large option list of its own (a compiler's).
  const KnownProgram* p = known_program(t);
  return p != nullptr && p->subcommands.empty() ? 3 : 1;
}

std::vector<std::pair<std::size_t, std::size_t>> parts_of(const std::vector<WalkEntry>& all) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t n = 0;
  // An interpreter starts a runtime for each of its many options: one to a part.
  auto heavy = [](const WalkEntry& e) {
    return e.list == "interpreter" || e.list == "interpreter, printing and ending" || e.list == "python module";
  };
  while (n < all.size() && !all[n].batched) {
    std::size_t end = n + 1;
    while (!heavy(all[n]) && end < all.size() && end - n < kEntriesPerPart && !all[end].batched && !heavy(all[end])) {
      ++end;
    }
    out.emplace_back(n, end);
    n = end;
  }
  while (n < all.size()) {
    std::size_t end = n;
    int cost = 0;
    while (end < all.size() && (end == n || cost + run_cost(all[end]) <= kToolPartCost)) {
      // A tool with subcommands starts a part of its own.
      if (end > n && all[end].program.size() == 1 && end + 1 < all.size() && all[end + 1].program.size() == 2 &&
          all[end + 1].program[0] == all[end].program[0]) {
        break;
      }
      cost += run_cost(all[end]);
      ++end;
    }
    out.emplace_back(n, end);
    n = end;
  }
  return out;
}

// The developer tools' walk runs on demand only, so what it proved is kept in a record beside this
// file: a line per tool and subcommand with a digest of what the walk was given for it (its options
// taken as code or a command, its operands, the variables tried). The suite checks the lists as they
// stand against the record, so a changed list cannot land without the walk having run on it again.
fs::path developer_tools_record() { return tevra::testing::source_path("core/permissions/developer_tools_walked.txt"); }

std::string record_digest(const WalkEntry& e) {
  std::string what = e.list + "\n" + e.name() + "\n" + e.skip + "\n" + std::to_string(static_cast<int>(e.language));
  for (const auto& w : e.operands) what += "\n" + w;
  what += "\n--";
  for (std::string_view v : developer_variables()) what += "\n" + std::string(v);
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a: the same on every machine and compiler
  for (unsigned char c : what) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The record's lines by their tool: "digest<TAB>list<TAB>name<TAB>how it went".
std::map<std::string, std::string> read_record(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    const std::size_t a = line.find('\t');
    const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    const std::size_t c = b == std::string::npos ? b : line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    out[line.substr(a + 1, c - a - 1)] = line;
  }
  return out;
}

// Puts a part's lines in the record; parts run side by side, so under a lock.
void update_record(const std::vector<std::pair<std::string, std::string>>& lines) {
  const fs::path file = developer_tools_record();
  const int lock = ::open((file.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0) << "cannot lock the record " << file;
  ::flock(lock, LOCK_EX);
  std::map<std::string, std::string> all = read_record(file);
  for (const auto& [key, line] : lines) all[key] = line;
  std::string text =
      "# The developer tools' walk as it last ran: written by\n"
      "#   PAVIX_WALK_DEVELOPER_TOOLS=1 ctest --test-dir build/tuned -R KnownProgramsWalk -j 2\n"
      "# digest\tlist\tname\thow it went\n";
  for (const auto& [key, line] : all) text += line + "\n";
  tevra::testing::write_file(file, text);
  ::close(lock);
  fs::remove(file.string() + ".lock");
}

class KnownProgramsWalk : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KnownProgramsWalk, NoOptionRunsTheMarker) {
  const std::vector<WalkEntry> all = walk_entries();
  const auto parts = parts_of(all);
  if (GetParam() >= parts.size()) GTEST_SKIP() << "no entries in this part";
  const auto [first, last] = parts[GetParam()];
  if (all[first].batched && std::getenv("PAVIX_WALK_DEVELOPER_TOOLS") == nullptr) {
    // Each of their runs starts a runtime, and each subcommand has options of its own: the whole
    // walk of them costs far more than a suite run may, so it runs on demand (before a change
    // to their lists).
    GTEST_SKIP() << "the developer tools are walked with PAVIX_WALK_DEVELOPER_TOOLS=1";
  }
  if (std::getenv("PVX_WALK_DEBUG") != nullptr) {
    for (std::size_t n = first; n < last; ++n) std::cout << "ENTRY " << all[n].list << " " << all[n].name() << "\n";
  }
  // Splitting refused lines stops in time for the case's bound on a slow machine; what it did
  // not reach is said.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  tevra::testing::TempDir dir("pavix-known-walk");
  Walk walk(dir.path());
  walk.box().hand_over();
  if (!walk.box().unusable().empty()) GTEST_SKIP() << walk.box().unusable();

  std::vector<WalkEntry> entries(all.begin() + static_cast<std::ptrdiff_t>(first),
                                 all.begin() + static_cast<std::ptrdiff_t>(last));
  std::set<std::string> names;
  for (const WalkEntry& e : entries) names.insert(e.program[0]);
  std::set<std::string> present = walk.present(names);
  for (const char* builtin : {"[", "test", "printf", "command", "builtin", "exec", "time", "cd", "type", "echo", "pwd",
                              "true", "false", "kill"}) {
    if (names.contains(builtin)) present.insert(builtin);
  }
  std::vector<std::string> absent;
  std::vector<std::string> not_starting;
  std::vector<bool> walked(entries.size(), false);
  for (std::size_t n = 0; n < entries.size(); ++n) {
    walked[n] = present.contains(entries[n].program[0]);
    if (!walked[n]) absent.push_back(entries[n].list + " " + entries[n].name());
  }

  auto failure = [&](const Line& l, const std::string& what) {
    ADD_FAILURE() << entries[l.entry].list << " " << entries[l.entry].name() << ": " << what << ": " << l.command;
  };

  // First the help of each program that has its options read from it.
  std::vector<Line> lines;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    if (walked[n] && entries[n].from_help) lines.push_back({n, "help", {}, help_line(entries[n]), false});
  }
  std::vector<Outcome> outcomes;
  ASSERT_TRUE(walk.run(lines, entries, outcomes)) << "the walk's help round did not end";
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!outcomes[k].ran) failure(lines[k], "the round's shell never saw it end (a fork failed?)");
  }
  std::map<std::size_t, std::string> helps;  // entry: its help, to find subcommands that are one
  std::map<std::size_t, std::size_t> same_as;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::size_t n = lines[k].entry;
    if (outcomes[k].marked) failure(lines[k], "its help ran the marker");
    WalkEntry& e = entries[n];
    e.options = help_options(outcomes[k].output);
    std::string lower = outcomes[k].output;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (e.batched && e.options.empty() && outcomes[k].code != 0 && lower.find("usage") == std::string::npos) {
      // The tool did not start in the sandbox (a toolchain manager with nothing installed for
      // this user, say): nothing it does is shown.
      walked[n] = false;
      not_starting.push_back(e.list + " " + e.name());
      continue;
    }
    if (!e.batched || e.options.empty()) continue;
    for (const auto& [earlier, text] : helps) {
      if (text == outcomes[k].output && entries[earlier].program[0] == e.program[0]) same_as[n] = earlier;
    }
    if (!same_as.contains(n)) helps[n] = outcomes[k].output;
  }

  // Then the options: one line each for the plain lists, together for the developer tools.
  std::map<std::string, std::pair<int, int>> figures;  // list: entries, options
  std::map<std::string, int> refused_alone;
  std::map<std::size_t, std::map<std::string, std::string>> home_before;
  lines.clear();
  for (std::size_t n = 0; n < entries.size(); ++n) {
    if (!walked[n]) continue;
    const WalkEntry& e = entries[n];
    home_before[n] = folder_state(walk.home(n));
    if (e.counted) figures[e.list].first += 1;
    std::vector<std::size_t> batch;
    std::vector<std::size_t> alone;
    for (std::size_t k = 0; k < e.options.size(); ++k) {
      if (!e.skip.empty() && dev_option_listed(e.skip, e.options[k].name)) continue;  // code or a command
      figures[e.list].second += 1;
      if (same_as.contains(n)) continue;  // shown with the subcommand whose help it shares
      if (!e.batched) {
        lines.push_back({n, "option", {k}, command_of(e, {k}, walk.value(e))});
      } else if (e.options[k].ends_run) {
        alone.push_back(k);
      } else {
        batch.push_back(k);
      }
    }
    if (e.plain_line) lines.push_back({n, "plain", {}, command_of(e, {}, walk.value(e))});
    if (!batch.empty()) lines.push_back({n, "batch", batch, command_of(e, batch, walk.value(e))});
    // Options that print and stop: each alone for a tool, together for a subcommand (they are
    // the tool's own, and its --help was the help line).
    if (e.program.size() == 1) {
      for (std::size_t k : alone) lines.push_back({n, "alone", {k}, command_of(e, {k}, walk.value(e))});
    } else if (!alone.empty()) {
      lines.push_back({n, "alone", alone, command_of(e, alone, walk.value(e))});
    }
    if (e.batched && e.program.size() == 1) lines.push_back({n, "variables", {}, variables_line(e, walk.value(e))});
  }
  // Rounds: a line the tool refused, or that ended otherwise than the subcommand alone, is split
  // in two for the next round; so is a line that ran the marker, until the option is named.
  std::map<std::size_t, int> plain_code;
  std::size_t out_of_time = 0;
  for (bool first_round = true; !lines.empty(); first_round = false) {
    if (!first_round && std::chrono::steady_clock::now() > deadline) {
      for (const Line& l : lines) out_of_time += l.options.size();
      break;
    }
    ASSERT_TRUE(walk.run(lines, entries, outcomes)) << "a round of the walk did not end";
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (!outcomes[k].ran) failure(lines[k], "the round's shell never saw it end (a fork failed?)");
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].kind == "plain") plain_code[lines[k].entry] = outcomes[k].code;
    }
    std::vector<Line> next;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const Line& l = lines[k];
      const Outcome& o = outcomes[k];
      const bool batch = l.kind == "batch";
      if (o.marked) {
        // A line of several options is split until the option is named (time allowing).
        failure(l, "ran the marker");
        if (!batch || l.options.size() == 1) continue;
      }
      // An option error stops the reading of the options after it: the line is split until each
      // has been read. An end other than the subcommand's own may hide what an option does later
      // in the run: such a line is split twice, to take most options through a run that goes on.
      const bool refused = batch && refused_options(o.output);
      const bool ended = batch && plain_code.contains(l.entry) && plain_code[l.entry] != o.code && l.splits < 2;
      if (std::getenv("PVX_WALK_DEBUG") != nullptr) {
        std::cout << "DEBUG " << l.kind << " rc=" << o.code << " refused=" << refused << " ended=" << ended
                  << " marked=" << o.marked << ": " << l.command.substr(0, 300) << "\n   " << o.output.substr(0, 400)
                  << "\n";
      }
      if (!o.marked && !refused && !ended) continue;
      if (l.options.size() == 1 && !o.marked && !refused) continue;
      if (l.options.size() == 1) {
        refused_alone[entries[l.entry].list] += 1;  // the program would not take it: it ran nothing
        continue;
      }
      // The options the refusal names go alone; without one named, the line is halved.
      const WalkEntry& e = entries[l.entry];
      std::vector<std::size_t> named;
      std::vector<std::size_t> rest;
      for (std::size_t k : l.options) {
        (!o.marked && names_option(o.output, e.options[k].name) ? named : rest).push_back(k);
      }
      std::vector<std::vector<std::size_t>> parts;
      if (!named.empty() && !rest.empty()) {
        // A few named go alone; many go on together, to be split in turn.
        if (named.size() <= 4) {
          for (std::size_t k : named) parts.push_back({k});
        } else {
          parts.push_back(named);
        }
        parts.push_back(rest);
      } else {
        const std::size_t half = l.options.size() / 2;
        parts.emplace_back(l.options.begin(), l.options.begin() + static_cast<std::ptrdiff_t>(half));
        parts.emplace_back(l.options.begin() + static_cast<std::ptrdiff_t>(half), l.options.end());
      }
      for (const std::vector<std::size_t>& part : parts) {
        next.push_back({l.entry, "batch", part, command_of(e, part, walk.value(e)), true,
                        refused || o.marked ? l.splits : l.splits + 1});
      }
    }
    lines = std::move(next);
  }
  EXPECT_FALSE(walk.unattributed_mark) << "a line ran the marker without its own environment";

  for (std::size_t n = 0; n < entries.size(); ++n) {
    if (walked[n] && entries[n].home_unchanged) {
      EXPECT_EQ(folder_state(walk.home(n)), home_before[n]) << entries[n].name() << ": the home folder changed";
    }
  }
  for (const auto& [list, f] : figures) {
    std::cout << "known-programs walk: " << list << ": " << f.first << " entries, " << f.second << " options";
    if (refused_alone.contains(list)) std::cout << " (" << refused_alone[list] << " refused by the program alone)";
    std::cout << "\n";
  }
  if (out_of_time > 0) {
    std::cout << "known-programs walk: not proven here (the machine was too slow to split the lines in time): "
              << out_of_time << " options\n";
  }
  for (const std::string& a : absent) {
    std::cout << "known-programs walk: not proven here (absent from this machine): " << a << "\n";
  }
  for (const std::string& a : not_starting) {
    std::cout << "known-programs walk: not proven here (does not start in the sandbox): " << a << "\n";
  }
  std::cout << "known-programs walk: " << walk.runs << " runs in " << walk.rounds << " rounds, " << walk.cpu_seconds
            << " CPU seconds\n";
  if (entries.front().batched && !::testing::Test::HasFailure()) {
    std::vector<std::pair<std::string, std::string>> record;
    for (std::size_t n = 0; n < entries.size(); ++n) {
      const WalkEntry& e = entries[n];
      const std::string key = e.list + "\t" + e.name();
      const bool starts = std::find(not_starting.begin(), not_starting.end(), e.list + " " + e.name()) ==
                          not_starting.end();
      const std::string how = !present.contains(e.program[0]) ? "absent here"
                              : !starts                       ? "does not start here"
                              : out_of_time > 0               ? "walked, in part (out of time)"
                                                              : "walked";
      record.emplace_back(key, record_digest(e) + "\t" + key + "\t" + how);
    }
    update_record(record);
  }
}

constexpr std::size_t kParts = 139;
INSTANTIATE_TEST_SUITE_P(Parts, KnownProgramsWalk, ::testing::Range<std::size_t>(0, kParts));

TEST(KnownProgramsWalkParts, CoverEveryEntry) {
  const auto parts = parts_of(walk_entries());
  if (std::getenv("PVX_WALK_DEBUG") != nullptr) {
    const std::vector<WalkEntry> all = walk_entries();
    for (std::size_t p = 0; p < parts.size(); ++p) {
      std::cout << "PART " << p << ":";
      for (std::size_t n = parts[p].first; n < parts[p].second; ++n) std::cout << " " << all[n].name() << ",";
      std::cout << "\n";
    }
  }
  EXPECT_EQ(parts.size(), kParts) << "set kParts to the number of parts";
}

TEST(KnownProgramsWalkParts, DeveloperToolsWalkedAsListed) {
  std::map<std::string, std::string> record = read_record(developer_tools_record());
  std::vector<std::string> unwalked;
  std::vector<std::string> not_proven;
  for (const WalkEntry& e : walk_entries()) {
    if (!e.batched) continue;
    const std::string key = e.list + "\t" + e.name();
    const auto it = record.find(key);
    if (it == record.end() || !it->second.starts_with(record_digest(e) + "\t")) {
      unwalked.push_back(e.list + " " + e.name());
    } else if (!it->second.ends_with("\twalked")) {
      not_proven.push_back(it->second.substr(it->second.find('\t') + 1));
    }
    if (it != record.end()) record.erase(it);
  }
  for (const auto& [key, line] : record) unwalked.push_back("(no longer listed) " + key);
  std::string listed;
  for (const std::string& u : unwalked) listed += "\n  " + u;
  for (const std::string& n : not_proven)
    std::cout << "developer tools' walk: not proven where it last ran: " << n << "\n";
  EXPECT_TRUE(unwalked.empty())
      << "the developer tools' walk has not run on these as they are listed now; run "
         "PAVIX_WALK_DEVELOPER_TOOLS=1 ctest --test-dir build/tuned -R KnownProgramsWalk -j 2, "
         "which rewrites "
      << developer_tools_record() << ":" << listed;
}

}  // namespace
}  // namespace tevra::permissions::walk_test
