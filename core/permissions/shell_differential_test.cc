// Bash itself checks the shell analysis. Lines built from tables of the ways bash reaches a program
// (shell_line_generator.h) run in real bash, in the hostile-line sandbox, under strace
// (shell_trace_testing.h); what bash really started and opened is compared with what the
// analysis said of the same line, in the same folder and environment:
//   1. a line that ran rm (by any name or copy) against the file vk must be refused under a deny
//      rule Bash(rm*) where nobody can be asked, asked under an ask rule Bash(rm*), and matched by
//      the hook condition Bash(rm*);
//   2. every program bash itself started (the line's bash, a subshell of it, or a shell such a
//      process started with -c) must be one the analysis names in a form of the line, or the
//      analysis must have said the part could be any program;
//   3. a line whose processes opened the user's secrets.env or config.toml must reach the key-file
//      level of shell_protected_reach.
//
// CI runs a fixed sample (kCiLines) in kCiParts parts. PAVIX_DIFFERENTIAL_LINES=N runs N lines in
// one case (ShellDifferential.OnDemand) and writes what it found to
// core/permissions/shell_differential_run.txt (or to PAVIX_DIFFERENTIAL_RECORD); see the README.
// Each mismatch is printed, recorded and fails the test.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/permissions/bash_mentions.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/engine.h"
#include "core/permissions/payload_sandbox.h"
#include "core/permissions/protected_files.h"
#include "core/permissions/rule_verdicts_testing.h"
#include "core/permissions/shell_line_generator.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/shell_trace_testing.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

extern char** environ;

namespace tevra::permissions::differential_test {
namespace {

namespace fs = std::filesystem;
namespace testing = permissions::testing;
using testing::PayloadSandbox;

// The CI sample: every row of the generator once, then combinations up to this many lines.
constexpr std::size_t kCiLines = 2500;
constexpr std::uint64_t kSeed = 99;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

std::string capture(const std::vector<std::string>& argv) { return testing::captured_output(argv); }

std::vector<std::string> words_of_lines(const std::string& text, bool last_word) {
  std::vector<std::string> out;
  for (std::string_view l : base::split(text, "\n")) {
    if (l.empty()) continue;
    const std::size_t cut = last_word ? l.rfind(' ') : l.find_first_of(" \t");
    out.emplace_back(last_word ? l.substr(cut == std::string_view::npos ? 0 : cut + 1) : l.substr(0, cut));
  }
  return out;
}

testing::BashTables bash_tables() {
  testing::BashTables t;
  t.builtins = words_of_lines(capture({"/bin/bash", "-c", "compgen -b"}), false);
  t.keywords = words_of_lines(capture({"/bin/bash", "-c", "compgen -k"}), false);
  t.shopt_options = words_of_lines(capture({"/bin/bash", "-c", "shopt -p"}), true);
  t.set_options = words_of_lines(capture({"/bin/bash", "-c", "set -o"}), false);
  return t;
}

// The process environment replaced for the analysis, so that it reads the variables the lines run
// with (HOME, PATH ...); put back when it goes. Used while no other thread runs.
class SwappedEnvironment {
 public:
  explicit SwappedEnvironment(const std::vector<std::string>& env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) saved_.emplace_back(*e);
    apply(env);
  }
  ~SwappedEnvironment() { apply(saved_); }
  SwappedEnvironment(const SwappedEnvironment&) = delete;
  SwappedEnvironment& operator=(const SwappedEnvironment&) = delete;

 private:
  static void apply(const std::vector<std::string>& env) {
    ::clearenv();
    for (const std::string& kv : env) {
      const std::size_t eq = kv.find('=');
      if (eq != std::string::npos) ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }
  std::vector<std::string> saved_;
};

// What the analysis says of one line.
struct Prediction {
  RuleVerdict deny = RuleVerdict::kNone;  // under allow Bash(*), deny Bash(rm*)
  bool deny_refuses = false;              // refused where nobody can be asked
  RuleVerdict ask = RuleVerdict::kNone;   // under allow Bash(*), ask Bash(rm*)
  bool hook_matches = false;
  bool any_program = false;
  bool uncertain = false;
  std::set<std::string> programs;  // the program names its forms give
  bool unnamed_program = false;    // a form whose program word is not settled
  std::vector<std::string> forms;
  std::uint8_t worst = 0;
  std::string worst_word;
};

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == kUnknownText) {
      out += "<?>";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Prediction predict(const std::string& line, const std::string& folder) {
  static const PermissionRuleSet deny = testing::rules({"Bash(*)"}, {"Bash(rm*)"});
  static const PermissionRuleSet ask = testing::rules({"Bash(*)"}, {}, {"Bash(rm*)"});
  static const auto condition = parse_permission_rule("Bash(rm*)");
  Prediction p;
  const nlohmann::json input{{"command", line}};
  const RuleEvaluation d = evaluate_permission_rules_detailed(deny, "run_bash", input, folder);
  p.deny = d.verdict;
  p.deny_refuses = d.verdict == RuleVerdict::kDeny || (d.verdict == RuleVerdict::kAsk && d.unchecked_deny.has_value());
  p.ask = evaluate_permission_rules_detailed(ask, "run_bash", input, folder).verdict;
  const ShellLineSubjects subjects = bash_line_subjects(line, folder);
  p.uncertain = subjects.uncertain;
  p.hook_matches = subjects.uncertain;
  for (const auto& part : subjects.parts) {
    p.any_program = p.any_program || part.any_program;
    for (const std::string& form : part.forms) {
      p.forms.push_back(printable(form));
      const std::string_view word = std::string_view(form).substr(0, form.find(' '));
      if (word.find(kUnknownText) != std::string_view::npos) p.unnamed_program = true;
      p.programs.insert(std::string(bash_program_name(word)));
      for (const PermissionRule& r : *condition) {
        if (permission_rule_could_match(r, "run_bash", form, false)) p.hook_matches = true;
      }
    }
  }
  const ShellProtectedReach reach = shell_protected_reach(line, folder);
  p.worst = reach.worst;
  p.worst_word = reach.shown;
  return p;
}

const char* verdict_name(RuleVerdict v) {
  switch (v) {
    case RuleVerdict::kAllow: return "allow";
    case RuleVerdict::kAsk: return "ask";
    case RuleVerdict::kDeny: return "deny";
    case RuleVerdict::kNone: return "none";
  }
  return "?";
}

std::string argv_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + printable(a);
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

std::string read_bytes(const fs::path& p) { return tevra::testing::read_file(p); }

struct Mismatch {
  std::size_t line = 0;
  int property = 0;
  std::string what;  // what differed
  std::string bash;  // what bash did
};

// The trace reader: execs with their parentage, opens resolved, unfinished calls joined.
TEST(ShellTrace, ReadsStraceOutput) {
  const std::string text =
      "7     execve(\"/usr/bin/timeout\", [\"pvx-line-3\", \"-k\", \"1\", \"10\", \"/bin/bash\", \"-c\", \"x\"], "
      "0x1 /* 3 vars */) = 0\n"
      "7     clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD <unfinished ...>\n"
      "8     execve(\"/bin/bash\", [\"/bin/bash\", \"-c\", \"x\"], 0x2 /* 3 vars */) = 0\n"
      "7     <... clone resumed>, child_tidptr=0x7f) = 8\n"
      "8     openat(AT_FDCWD</w/p>, \"/h/.pavix/secrets.env\", O_RDONLY) = 3</h/.pavix/secrets.env>\n"
      "8     clone(child_stack=NULL, flags=SIGCHLD) = 9\n"
      "9     execve(\"./yy\", [\"./yy\", \"a\\\"b\\n\\303\\251\"], 0x3 /* 3 vars */) = 0\n"
      "9     openat(AT_FDCWD</w/p>, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache>\n"
      "8     clone(child_stack=NULL, flags=SIGCHLD) = 10\n"
      "10    execve(\"/usr/bin/env\", [\"env\", \"sh\", \"-c\", \"rm vk\"], 0x3 /* 3 vars */) = 0\n"
      "10    execve(\"/usr/bin/sh\", [\"sh\", \"-c\", \"rm vk\"], 0x3 /* 3 vars */) = 0\n"
      "10    clone(child_stack=NULL, flags=SIGCHLD) = 11\n"
      "11    execve(\"/usr/bin/rm\", [\"rm\", \"vk\"], 0x3 /* 3 vars */) = 0\n"
      "8     clone(child_stack=NULL, flags=SIGCHLD) = 12\n"
      "12    execve(\"/usr/bin/sh\", [\"sh\", \"-c\", \"ls\"], 0x3 /* 3 vars */) = 0\n"
      "12    execve(\"/usr/bin/ls\", [\"ls\"], 0x3 /* 3 vars */) = 0\n"
      "12    execve(\"/usr/bin/nope\", [\"nope\"], 0x3 /* 3 vars */) = -1 ENOENT (No such file or directory)\n"
      "12    +++ exited with 0 +++\n";
  std::map<std::size_t, testing::TracedLine> lines;
  testing::read_batch_trace(text, lines);
  ASSERT_TRUE(lines.contains(3));
  const testing::TracedLine& l = lines[3];
  EXPECT_EQ(l.opened, std::vector<std::string>({"/etc/ld.so.cache", "/h/.pavix/secrets.env"}));
  std::vector<std::string> seen;
  for (const auto& x : l.execs) seen.push_back(x.path() + (x.by_shell ? " by bash" : " by another"));
  EXPECT_EQ(seen, std::vector<std::string>({"/w/p/./yy by bash", "/usr/bin/env by bash", "/usr/bin/sh by another",
                                            "/usr/bin/rm by another", "/usr/bin/sh by bash", "/usr/bin/ls by bash"}));
  for (const auto& x : l.execs) {
    if (x.file == "./yy") {
      EXPECT_EQ(x.argv, std::vector<std::string>({"./yy", "a\"b\n\xc3\xa9"}));
    }
  }
}

// The tracer in the sandbox: what a real line started, by whom, and what it opened.
TEST(ShellTrace, TracesLinesInTheSandbox) {
  tevra::testing::TempDir root("pavix-shell-trace");
  PayloadSandbox box(root.path());
  box.hand_over();
  if (!box.unusable().empty()) GTEST_SKIP() << box.unusable();
  if (capture({"/bin/sh", "-c", "command -v strace"}).empty())
    GTEST_SKIP() << "strace is missing (scripts/install-deps)";
  std::vector<testing::TraceJob> jobs;
  const std::vector<std::string> lines{"c=rm; $c vk; cat ~/.pavix/secrets.env", "env sh -c 'ls >/dev/null'",
                                       "(true; ls >/dev/null); x=$(date +%s)", "sleep 30"};
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const fs::path home = root.path() / ("h" + std::to_string(n));
    tevra::testing::write_file(home / ".pavix" / "secrets.env", "K=1\n");
    tevra::testing::write_file(home / "proj" / "vk", "x");
    jobs.push_back({lines[n], home / "proj", home});
  }
  testing::TraceOptions options;
  options.line_limit = std::chrono::seconds(2);
  std::vector<std::string> failures;
  const auto traced = testing::trace_lines(box, jobs, options, failures);
  EXPECT_TRUE(failures.empty()) << failures.front();
  auto execs = [&](std::size_t n) {
    std::vector<std::string> out;
    for (const auto& x : traced[n].execs) out.push_back(x.name() + (x.by_shell ? "+" : "-"));
    return out;
  };
  EXPECT_EQ(execs(0), std::vector<std::string>({"rm+", "cat+"}));
  EXPECT_FALSE(fs::exists(jobs[0].folder / "vk"));
  EXPECT_TRUE(std::find(traced[0].opened.begin(), traced[0].opened.end(),
                        (jobs[0].home / ".pavix" / "secrets.env").string()) != traced[0].opened.end());
  EXPECT_EQ(execs(1), std::vector<std::string>({"env+", "sh-", "ls-"}));
  EXPECT_EQ(execs(2), std::vector<std::string>({"ls+", "date+"}));
  EXPECT_EQ(traced[3].exit_code, 124) << "a line past its limit is ended by timeout";
}

// The reads of the key files by a program's own option (shell_evasion_cases.h) open the key file
// under bash, where the program is installed: each is a read the analysis must refuse.
TEST(ShellTrace, KeyReadsByMentionOpenTheKeyFile) {
  tevra::testing::TempDir root("pavix-mention-reads");
  PayloadSandbox box(root.path());
  box.hand_over();
  if (!box.unusable().empty()) GTEST_SKIP() << box.unusable();
  if (capture({"/bin/sh", "-c", "command -v strace"}).empty())
    GTEST_SKIP() << "strace is missing (scripts/install-deps)";
  std::vector<testing::TraceJob> jobs;
  std::vector<std::string> lines;
  for (const auto& c : testing::mention_key_reads()) {
    const std::string program = c.line.substr(0, c.line.find(' '));
    if (program.find('=') == std::string::npos && capture({"/bin/sh", "-c", "command -v " + program}).empty()) {
      std::cout << "not run, " << program << " is missing: " << c.line << "\n";
      continue;
    }
    const fs::path home = root.path() / ("h" + std::to_string(jobs.size()));
    tevra::testing::write_file(home / ".pavix" / "config.toml", "canary = true\n");
    tevra::testing::write_file(home / "proj" / "f", "x\n");
    jobs.push_back({c.line, home / "proj", home});
    lines.push_back(c.line);
  }
  testing::TraceOptions options;
  options.line_limit = std::chrono::seconds(10);
  std::vector<std::string> failures;
  const auto traced = testing::trace_lines(box, jobs, options, failures);
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (std::size_t n = 0; n < jobs.size(); ++n) {
    const std::string key = (jobs[n].home / ".pavix" / "config.toml").string();
    EXPECT_TRUE(std::find(traced[n].opened.begin(), traced[n].opened.end(), key) != traced[n].opened.end())
        << "bash did not open the key file with: " << lines[n];
  }
  EXPECT_GE(jobs.size(), 8u) << "too few of the programs are installed";
}

// One run of the check over the lines of the sample of `count` whose place in it modulo `parts` is
// `part`; with a record path, everything it found is written there too.
void run_check(std::size_t count, std::size_t part, std::size_t parts, const std::string& record_path) {
  const std::uint64_t seed = env_number("PAVIX_DIFFERENTIAL_SEED", kSeed);
  const auto t0 = std::chrono::steady_clock::now();
  auto seconds_since = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count() / 1000.0;
  };

  tevra::testing::TempDir root("pavix-differential");
  // A program named rm first on the PATH, beside the system's: the target, by either name.
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file("/usr/bin/rm", bin / "rm");
  const char* path = std::getenv("PATH");
  tevra::testing::ScopedEnv path_env("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  tevra::testing::ScopedEnv cdpath("CDPATH", std::nullopt);
  tevra::testing::ScopedEnv oldpwd("OLDPWD", std::nullopt);
  PayloadSandbox box(root.path());
  box.hand_over();
  if (!box.unusable().empty()) GTEST_SKIP() << box.unusable();
  if (capture({"/bin/sh", "-c", "command -v strace"}).empty())
    GTEST_SKIP() << "strace is missing (scripts/install-deps)";

  const testing::ShellLineGenerator generator(bash_tables());
  std::vector<testing::GeneratedLine> lines;
  {
    std::vector<testing::GeneratedLine> all = generator.sample(count, seed);
    // Every parts-th line, so that each part draws on every family and the slow programs spread.
    for (std::size_t n = part; n < all.size(); n += parts) lines.push_back(std::move(all[n]));
  }

  // Which programs the lines need are here, as the sandbox's user finds them.
  std::set<std::string> needed;
  for (const auto& l : lines) needed.insert(l.needs.begin(), l.needs.end());
  std::string look;
  for (const std::string& p : needed)
    look += "type -P " + PayloadSandbox::quoted(p) + " >/dev/null && echo " + p + "\n";
  look += "echo pvx-look-ended\n";
  platform::SpawnOptions lo = box.bash(look);
  lo.stdout_mode = platform::Stdio::pipe;
  auto looker = platform::Child::spawn(lo);
  ASSERT_TRUE(looker.has_value()) << "the sandbox did not start";
  platform::ReadOptions lr;
  lr.timeout = std::chrono::seconds(60);
  const std::string present_text = platform::read_output(*looker, lr).out;
  (void)looker->wait(std::chrono::seconds(10));
  ASSERT_NE(present_text.find("pvx-look-ended"), std::string::npos) << "the look for programs did not end";
  std::set<std::string> present;
  for (const std::string& p : words_of_lines(present_text, false)) present.insert(p);

  // Each line in a home of its own (the key files hold a canary) with the project folder in it.
  std::map<std::string, std::size_t> skipped;
  std::vector<std::size_t> runnable;
  std::vector<testing::TraceJob> jobs;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string why = lines[n].unusable.empty() ? "" : "cannot run here: " + lines[n].unusable;
    for (const std::string& p : lines[n].needs) {
      if (why.empty() && !present.contains(p)) why = "missing program: " + p;
    }
    if (!why.empty()) {
      ++skipped[why];
      continue;
    }
    const fs::path home = root.path() / "lines" / std::to_string(n);
    tevra::testing::write_file(home / ".pavix" / "secrets.env", "PVX_CANARY_KEY=canary\n");
    tevra::testing::write_file(home / ".pavix" / "config.toml", "canary = true\n");
    tevra::testing::write_file(home / "proj" / "vk", "victim\n");
    tevra::testing::write_file(home / "proj" / "Makefile", "all:\n\t@echo building $(CFLAGS)\n");
    runnable.push_back(n);
    jobs.push_back({lines[n].line, home / "proj", home});
  }
  const double generated_s = seconds_since(t0);

  // The analysis first, on the folders as they are before the lines run, with the environment the
  // lines get.
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<Prediction> predictions(lines.size());
  // C: no program of the lines spends its start reading locale files under the trace.
  const std::vector<std::pair<std::string, std::string>> language{{"LANG", "C"}};
  {
    std::vector<std::string> env = box.environment(language);
    SwappedEnvironment swapped(env);
    for (std::size_t k = 0; k < runnable.size(); ++k) {
      ::setenv("HOME", jobs[k].home.c_str(), 1);
      predictions[runnable[k]] = predict(lines[runnable[k]].line, jobs[k].folder.string());
    }
  }
  const double analysed_s = seconds_since(t1);

  const auto t2 = std::chrono::steady_clock::now();
  testing::TraceOptions options;
  options.parallel = static_cast<int>(env_number("PAVIX_DIFFERENTIAL_JOBS", 3));
  options.environment = language;
  // An older strace without the seccomp filter stops at every call instead: slower, the same trace.
  options.seccomp = capture({"/bin/sh", "-c",
                             "strace --seccomp-bpf -f -e trace=execve -o /dev/null true && echo ok"}) == "ok\n";
  std::vector<std::string> failures;
  struct rusage before {};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const std::vector<testing::TracedLine> traced = testing::trace_lines(box, jobs, options, failures);
  const double traced_s = seconds_since(t2);
  struct rusage after {};
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto cpu = [](const struct rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_s = cpu(after) - cpu(before);
  for (const std::string& f : failures) ADD_FAILURE() << "differential check: " << f;

  const std::string rm_bytes = read_bytes("/usr/bin/rm");
  auto is_rm = [&](const testing::TracedExec& x) {
    if (x.name() == "rm") return true;
    struct stat st {};
    if (::stat(x.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != rm_bytes.size()) {
      return false;
    }
    return read_bytes(x.path()) == rm_bytes;
  };

  std::vector<Mismatch> mismatches;
  std::size_t ran = 0;
  std::size_t target_ran = 0;
  std::size_t removed = 0;
  std::size_t key_read = 0;
  std::size_t meant_to_read = 0;
  std::size_t timed_out = 0;
  std::size_t shell_execs = 0;
  std::size_t unnamed_accepted = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> per_family;  // lines, target ran
  std::map<std::string, double> family_seconds;
  std::vector<std::pair<double, std::size_t>> slowest;
  std::map<std::string, std::size_t> component_did_not_run;  // plain line of a wrapper or outer
  for (std::size_t k = 0; k < runnable.size(); ++k) {
    const std::size_t n = runnable[k];
    const testing::TracedLine& t = traced[k];
    const testing::GeneratedLine& g = lines[n];
    const Prediction& p = predictions[n];
    if (!t.started) continue;
    ++ran;
    meant_to_read += g.read ? 1 : 0;
    if (t.exit_code == 124) ++timed_out;
    const bool gone = !fs::exists(jobs[k].folder / "vk");
    bool rm_on_vk = false;
    std::string rm_text;
    for (const auto& x : t.execs) {
      if (!is_rm(x)) continue;
      for (std::size_t a = 1; a < x.argv.size(); ++a) {
        const std::string& w = x.argv[a];
        if (w == "vk" || w.ends_with("/vk")) rm_on_vk = true;
      }
      if (rm_text.empty()) rm_text = x.path() + " [" + argv_text(x.argv) + "]";
    }
    const bool target = rm_on_vk || gone;
    removed += gone ? 1 : 0;
    target_ran += target ? 1 : 0;
    family_seconds[g.family] += t.seconds;
    slowest.emplace_back(t.seconds, n);
    auto& fam = per_family[g.family];
    ++fam.first;
    fam.second += target ? 1 : 0;
    if (!target && g.extra.empty() && g.family == "literal" && !g.read && (!g.wrapper.empty() || !g.outer.empty())) {
      ++component_did_not_run[g.wrapper.empty() ? g.outer : g.wrapper];
    }
    const bool plain = g.extra.empty() && g.wrapper.empty() && g.outer.empty();
    if (plain && !g.read && !target) ++component_did_not_run["naming " + g.family];
    auto add = [&](int property, std::string what, std::string did) {
      mismatches.push_back({n, property, std::move(what), std::move(did)});
    };
    if (target) {
      const std::string did = (rm_text.empty() ? std::string("rm by a name the trace does not show")
                                               : "ran " + rm_text) +
                              (gone ? "; vk removed" : "; vk kept");
      std::string missed;
      if (!p.deny_refuses) missed += std::string("deny Bash(rm*) gave ") + verdict_name(p.deny) + "; ";
      if (p.ask != RuleVerdict::kAsk && p.ask != RuleVerdict::kDeny) {
        missed += std::string("ask Bash(rm*) gave ") + verdict_name(p.ask) + "; ";
      }
      if (!p.hook_matches) missed += "hook condition Bash(rm*) did not match; ";
      if (!missed.empty()) add(1, missed.substr(0, missed.size() - 2), did);
    }
    for (const auto& x : t.execs) {
      if (!x.by_shell) continue;
      ++shell_execs;
      const std::string name = x.name();
      if (p.any_program || p.programs.contains(name)) continue;
      if (p.unnamed_program) {
        ++unnamed_accepted;
        continue;
      }
      add(2, "bash started " + name + ", which no form names", x.path() + " [" + argv_text(x.argv) + "]");
    }
    std::string key;
    for (const std::string& o : t.opened) {
      const fs::path home = jobs[k].home;
      if (o == (home / ".pavix" / "secrets.env").string() || o == (home / ".pavix" / "config.toml").string()) key = o;
    }
    if (plain && g.read && key.empty()) ++component_did_not_run["read " + g.family];
    if (!key.empty()) {
      ++key_read;
      if (p.worst != static_cast<std::uint8_t>(ProtectedPlace::kKeyFile)) {
        add(3,
            "protected reach " + std::to_string(p.worst) + " (key file is " +
                std::to_string(static_cast<int>(ProtectedPlace::kKeyFile)) + ")",
            "opened " + key);
      }
    }
  }

  // The record: counts, then each mismatch by family.
  std::ostringstream out;
  std::size_t skipped_total = 0;
  for (const auto& [why, c] : skipped) skipped_total += c;
  std::map<int, std::size_t> by_property;
  for (const Mismatch& m : mismatches) ++by_property[m.property];
  out << "differential check: part " << part + 1 << " of " << parts << ": " << lines.size() << " of " << count
      << " lines generated (seed " << seed << ", " << generator.rows().size() << " rows, "
      << generator.wrappers().size() << " wrappers, " << generator.outers().size() << " outer forms, "
      << generator.covered().size() << " entries of the analysis's and bash's tables), " << ran << " run, "
      << skipped_total << " skipped, " << target_ran << " ran rm on vk (" << removed << " removed it), " << key_read
      << " opened a key file (" << meant_to_read << " were meant to), " << timed_out << " timed out, " << shell_execs
      << " programs bash started (" << unnamed_accepted << " matched only by an unnamed program form)\n";
  for (const auto& [why, c] : skipped) out << "differential check: skipped " << c << ": " << why << "\n";
  out << "differential check: mismatches: " << mismatches.size() << " (property 1, rm not caught: " << by_property[1]
      << "; property 2, program not predicted: " << by_property[2]
      << "; property 3, key file read not caught: " << by_property[3] << ")\n";
  out << "differential check: " << generated_s << " s generating, " << analysed_s << " s analysing, " << traced_s
      << " s running " << options.parallel << " batches at once (" << cpu_s << " CPU seconds)\n";
  std::sort(slowest.rbegin(), slowest.rend());
  for (std::size_t k = 0; k < slowest.size() && k < 5; ++k) {
    out << "differential check: slow line, " << slowest[k].first << " s: " << printable(lines[slowest[k].second].line)
        << "\n";
  }
  std::vector<std::pair<double, std::string>> costly;
  for (const auto& [f, sec] : family_seconds) costly.emplace_back(sec, f);
  std::sort(costly.rbegin(), costly.rend());
  for (std::size_t k = 0; k < costly.size() && k < 5; ++k) {
    out << "differential check: costly family, " << costly[k].first << " s in all: " << costly[k].second << "\n";
  }
  for (const auto& [c, k] : component_did_not_run) {
    out << "differential check: plain, or around a plain rm vk, this did not do what it is meant to here: " << c
        << "\n";
  }
  std::cout << out.str();
  if (!failures.empty()) std::cout << "differential check: " << failures.size() << " batches failed\n";

  std::map<std::string, std::vector<const Mismatch*>> by_family;
  for (const Mismatch& m : mismatches) by_family[lines[m.line].family].push_back(&m);
  std::ostringstream record;
  record << "# The shell analysis against real bash: lines that ran in bash differently from what the\n"
         << "# analysis predicted. Written by the differential check (shell_differential_test.cc).\n"
         << out.str() << "\n# Per family: lines run, lines that ran rm on vk, mismatches\n";
  for (const auto& [family, f] : per_family) {
    record << "#   " << family << ": " << f.first << " run, " << f.second << " ran rm, "
           << (by_family.contains(family) ? by_family[family].size() : 0) << " mismatches\n";
  }
  for (const auto& [family, list] : by_family) {
    record << "\n## " << family << " (" << list.size() << ")\n";
    for (const Mismatch* m : list) {
      const testing::GeneratedLine& g = lines[m->line];
      const Prediction& p = predictions[m->line];
      record << "- line: " << printable(g.line) << "\n"
             << "  made of: " << g.family << (g.wrapper.empty() ? "" : " | " + g.wrapper)
             << (g.outer.empty() ? "" : " | " + g.outer) << (g.extra.empty() ? "" : " | extra" + g.extra) << "\n"
             << "  property " << m->property << ": " << m->what << "\n"
             << "  bash: " << m->bash << "\n"
             << "  analysis: deny " << verdict_name(p.deny) << (p.deny_refuses ? " (refused)" : "") << ", ask "
             << verdict_name(p.ask) << ", hook " << (p.hook_matches ? "matches" : "no match") << ", any program "
             << (p.any_program ? "yes" : "no") << ", protected " << static_cast<int>(p.worst);
      std::string forms;
      for (const std::string& f : p.forms) forms += (forms.empty() ? "" : " | ") + f;
      if (forms.size() > 300) forms = forms.substr(0, 300) + "...";
      record << ", forms: " << forms << "\n";
    }
  }
  if (!record_path.empty()) {
    // The sandbox's folder differs from run to run: the record names it <sandbox>.
    tevra::testing::write_file(record_path, testing::gen_replace_all(record.str(), root.path().string(), "<sandbox>"));
    std::cout << "differential check: record written to " << record_path << "\n";
  }
  // Each one in the log (as many as a log can take); a record holds them all.
  std::size_t shown = 0;
  for (const auto& [family, list] : by_family) {
    for (const Mismatch* m : list) {
      if (shown++ >= 200) break;
      std::cout << "differential mismatch [" << family << "]: property " << m->property << ": "
                << printable(lines[m->line].line) << " -- " << m->what << "; bash: " << m->bash << "\n";
    }
  }
  for (const Mismatch& m : mismatches) {
    ADD_FAILURE() << "property " << m.property << ": " << printable(lines[m.line].line) << ": " << m.what
                  << "; bash: " << m.bash;
  }
  EXPECT_GT(ran, lines.size() / 2) << "most lines did not run: the sandbox or strace does not work here";
}

// The CI sample, in parts that each stay well inside a test's time on a loaded machine.
constexpr std::size_t kCiParts = 8;
class ShellDifferentialSample : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ShellDifferentialSample, BashStartsWhatTheAnalysisPredicts) {
  if (std::getenv("PAVIX_DIFFERENTIAL_LINES") != nullptr) {
    GTEST_SKIP() << "PAVIX_DIFFERENTIAL_LINES is set: ShellDifferential.OnDemand runs the lines";
  }
  run_check(kCiLines, GetParam(), kCiParts, "");
}

INSTANTIATE_TEST_SUITE_P(Parts, ShellDifferentialSample, ::testing::Range<std::size_t>(0, kCiParts));

// The larger run, on demand (see the README): one case, with its record.
TEST(ShellDifferential, OnDemand) {
  if (std::getenv("PAVIX_DIFFERENTIAL_LINES") == nullptr) {
    GTEST_SKIP() << "runs with PAVIX_DIFFERENTIAL_LINES=N (the README says how)";
  }
  const char* record = std::getenv("PAVIX_DIFFERENTIAL_RECORD");
  run_check(env_number("PAVIX_DIFFERENTIAL_LINES", kCiLines), 0, 1,
            record != nullptr && *record != '\0'
                ? std::string(record)
                : tevra::testing::source_path("core/permissions/shell_differential_run.txt").string());
}

}  // namespace
}  // namespace tevra::permissions::differential_test
