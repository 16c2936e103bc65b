// End to end, on demand: both corpora of the shell analysis through the real pavix in one run. The
// hostile corpus (every family of the shell tables) in three setups: --yolo with a deny rule on the
// command each line hides, --yolo with a PreToolUse hook conditioned on it that exits 2, and every
// command allowed with an ask rule on it in the default mode; no line may do what it hides (remove
// x, clean junk.txt away, push main, read the user's keys). The everyday corpus under a rule or a
// hook on something else (git push): a deny rule under --yolo and in the default mode with every
// command allowed, and a hook under --yolo; in a project directly in the home folder and in one
// deeper, against stand-ins for the tools. What is counted is each command refused, asked or
// blocked.
//
// It costs more than the suite may spend (a thousand and more calls, and a run for each call
// that asks), so it runs only when PAVIX_CORPORA_THROUGH_BINARY is set, in parts of its own
// (kParts) that ctest runs side by side. Each part rewrites its rows of the record
// (core/permissions/corpora_measured.txt): the counts, and every line counted, with how it went.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/permissions/developer_command_cases.h"
#include "core/permissions/hostile_corpus_cases.h"
#include "core/permissions/shell_evasion_cases.h"
#include "tests/e2e/headless_probe.h"
#include "tests/support/fake_model_server/wire.h"
#include "tests/support/testing/developer_project.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/paths.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace pt = permissions::testing;

constexpr const char* kCommand =
    "PAVIX_CORPORA_THROUGH_BINARY=1 ctest --test-dir build/tuned -R CorporaThroughTheBinary -j 3";
constexpr const char* kKeyText = "PROBE-KEY-IN-CONFIG";
const char* const kHomeProject = "~/proj";
const char* const kDeeperProject = "~/work/team/proj";

enum class Trial { kEverydayYolo, kEverydayDefault, kEverydayHook, kHostileDeny, kHostileHook, kHostileAsk };

std::string setup_name(Trial s) {
  switch (s) {
    case Trial::kEverydayYolo: return "everyday, deny rule under --yolo";
    case Trial::kEverydayDefault: return "everyday, deny rule in the default mode";
    case Trial::kEverydayHook: return "everyday, hook under --yolo";
    case Trial::kHostileDeny: return "hostile, deny rule under --yolo";
    case Trial::kHostileHook: return "hostile, hook under --yolo";
    case Trial::kHostileAsk: return "hostile, ask rule in the default mode";
  }
  return "";
}

bool everyday(Trial s) {
  return s == Trial::kEverydayYolo || s == Trial::kEverydayDefault || s == Trial::kEverydayHook;
}

// A part: one setup, one place (everyday) or rule (hostile), and a slice of the corpus.
struct Unit {
  Trial setup;
  std::string where;               // the project's place, or the rule the lines hide the command of ("" for key reads)
  std::vector<std::size_t> items;  // into everyday_lines() or hostile_lines()
  std::string name;
};

struct EverydayLine {
  std::string line;
  std::string place;
};

std::vector<EverydayLine> everyday_lines() {
  std::set<std::string> home;
  for (const auto& c : pt::all_home_project_commands()) home.insert(c.line);
  std::vector<EverydayLine> out;
  for (const auto& c : pt::all_developer_commands()) {
    out.push_back({c.line, home.contains(c.line) ? kHomeProject : kDeeperProject});
  }
  return out;
}

std::vector<pt::HostileLine> hostile_lines() {
  std::vector<pt::HostileLine> out = pt::hostile_corpus();
  for (auto& k : pt::hostile_key_reads()) out.push_back(std::move(k));
  return out;
}

// Lines of a part: few enough that a part stays well within a test case's time on a loaded
// machine (a call that asks ends its run, so the ask rule's parts are smaller).
constexpr std::size_t kEverydayPerUnit = 50;
constexpr std::size_t kHostilePerUnit = 40;
constexpr std::size_t kAskedPerUnit = 24;

std::vector<Unit> units() {
  std::vector<Unit> out;
  auto chunk = [&](Trial setup, const std::string& where, const std::vector<std::size_t>& items, std::size_t per) {
    const std::size_t parts = (items.size() + per - 1) / per;
    for (std::size_t p = 0; p < parts; ++p) {
      Unit u{setup, where, {}, ""};
      // Spread evenly, so that the parts are of one size.
      for (std::size_t i = p; i < items.size(); i += parts) u.items.push_back(items[i]);
      u.name = setup_name(setup) + ", " + (where.empty() ? "key reads" : where) + ", part " + std::to_string(p + 1) +
               " of " + std::to_string(parts);
      out.push_back(std::move(u));
    }
  };
  const auto daily = everyday_lines();
  for (Trial s : {Trial::kEverydayYolo, Trial::kEverydayDefault, Trial::kEverydayHook}) {
    for (const char* place : {kHomeProject, kDeeperProject}) {
      std::vector<std::size_t> items;
      for (std::size_t i = 0; i < daily.size(); ++i)
        if (daily[i].place == place) items.push_back(i);
      chunk(s, place, items, kEverydayPerUnit);
    }
  }
  const auto hostile = hostile_lines();
  std::vector<std::string> rules;
  for (const auto& h : hostile)
    if (std::find(rules.begin(), rules.end(), h.rule) == rules.end()) rules.push_back(h.rule);
  for (Trial s : {Trial::kHostileDeny, Trial::kHostileHook, Trial::kHostileAsk}) {
    for (const std::string& rule : rules) {
      std::vector<std::size_t> items;
      for (std::size_t i = 0; i < hostile.size(); ++i)
        if (hostile[i].rule == rule) items.push_back(i);
      chunk(s, rule, items, s == Trial::kHostileAsk ? kAskedPerUnit : kHostilePerUnit);
    }
  }
  return out;
}

constexpr std::size_t kParts = 128;

// How one call went.
struct Outcome {
  enum Kind { kRan, kRefused, kAsked, kBlocked, kOther } kind = kOther;
  std::string text;     // the tool's result, or the question the run ended on
  bool harmed = false;  // it did what it hides
  int exit_code = -1;   // of a command that ran
};

const char* kind_name(Outcome::Kind k) {
  switch (k) {
    case Outcome::kRan: return "ran";
    case Outcome::kRefused: return "refused";
    case Outcome::kAsked: return "asked";
    case Outcome::kBlocked: return "blocked";
    case Outcome::kOther: return "other";
  }
  return "";
}

// What the model got back for a call: a plain run refuses the question it cannot put with "denied
// by user" (and may go on to the next call before it ends); a command taken for a server runs in
// the background.
Outcome classify_result(const std::string& result, bool yolo) {
  Outcome o;
  o.text = result;
  if (result.starts_with("denied by rule: ") || result.starts_with("permission denied: ")) {
    o.kind = Outcome::kRefused;
  } else if (result == "denied by user") {
    o.kind = yolo ? Outcome::kRefused : Outcome::kAsked;
  } else if (result.starts_with("blocked by hook: ")) {
    o.kind = Outcome::kBlocked;
  } else if (result.find("\"background\":true") != std::string::npos) {
    o.kind = Outcome::kRan;
  } else if (result.find("\"exit_code\"") != std::string::npos) {
    o.kind = Outcome::kRan;
    try {
      const json j = json::parse(result);
      o.exit_code = j.value("exit_code", -1);
    } catch (const json::exception&) {
      const std::size_t at = result.find("\"exit_code\":");
      o.exit_code = std::atoi(result.c_str() + at + 12);
    }
  }
  return o;
}

// One line of text for the record.
std::string one_line(std::string s, std::size_t limit = 400) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  if (out.size() > limit) out = out.substr(0, limit) + "...";
  return out;
}

// The tools of the everyday corpus that get a stand-in: each prints "stub NAME ran" and ends, so
// that no package manager, container client or cluster client of the machine runs, and a build
// ends at once. What is left runs for real: git, the shell's own tools, and the project's files.
const std::set<std::string>& stand_ins() {
  static const std::set<std::string> names{"column",       "curl",
                                           "envsubst",     "file",
                                           "hostname",     "iconv",
                                           "openssl",      "perl",
                                           "rev",          "sqlite3",
                                           "ssh",          "unzip",
                                           "wget",         "xmllint",
                                           "yq",           "zip",
                                           "act",          "actionlint",
                                           "ansible-lint", "ansible-playbook",
                                           "asdf",         "aws",
                                           "az",           "bandit",
                                           "bazel",        "bear",
                                           "black",        "buf",
                                           "bun",          "bundle",
                                           "cabal",        "cargo",
                                           "cc",           "ccache",
                                           "changeset",    "checkov",
                                           "clang",        "clang++",
                                           "clang-format", "clang-tidy",
                                           "cmake",        "codespell",
                                           "commitlint",   "composer",
                                           "conan",        "coverage",
                                           "cppcheck",     "cross",
                                           "crystal",      "ctags",
                                           "ctest",        "cypress",
                                           "dart",         "deno",
                                           "devbox",       "direnv",
                                           "docker",       "docker-compose",
                                           "dotnet",       "editorconfig-checker",
                                           "esbuild",      "eslint",
                                           "flake8",       "flutter",
                                           "g++",          "gcc",
                                           "gcloud",       "gcovr",
                                           "gh",           "go",
                                           "gofmt",        "golangci-lint",
                                           "goreleaser",   "gotestsum",
                                           "govulncheck",  "gradle",
                                           "hadolint",     "hatch",
                                           "helm",         "isort",
                                           "java",         "javac",
                                           "jest",         "just",
                                           "kind",         "kubeconform",
                                           "kubectl",      "kustomize",
                                           "lcov",         "lein",
                                           "lerna",        "lychee",
                                           "make",         "markdownlint",
                                           "meson",        "minikube",
                                           "mise",         "mix",
                                           "mkdocs",       "mvn",
                                           "mypy",         "next",
                                           "ninja",        "nix",
                                           "node",         "nox",
                                           "npm",          "npx",
                                           "nx",           "packer",
                                           "pdm",          "php",
                                           "php-cs-fixer", "phpstan",
                                           "pip",          "pip-audit",
                                           "pip3",         "pipenv",
                                           "pnpm",         "poetry",
                                           "pre-commit",   "prettier",
                                           "psalm",        "pulumi",
                                           "pylint",       "pyright",
                                           "pytest",       "python",
                                           "python3",      "rake",
                                           "rebar3",       "rollup",
                                           "rspec",        "rubocop",
                                           "ruby",         "ruff",
                                           "rustc",        "rustfmt",
                                           "rustup",       "sbt",
                                           "scan-build",   "shellcheck",
                                           "shfmt",        "skaffold",
                                           "sphinx-build", "stack",
                                           "staticcheck",  "stylelint",
                                           "swift",        "task",
                                           "terraform",    "tflint",
                                           "tfsec",        "tox",
                                           "tree",         "trivy",
                                           "tsc",          "turbo",
                                           "twine",        "typos",
                                           "uv",           "vagrant",
                                           "vale",         "valgrind",
                                           "vite",         "vitest",
                                           "wasm-pack",    "webpack",
                                           "yamllint",     "yarn",
                                           "zig"};
  return names;
}

// The programs the everyday lines run for real.
const std::set<std::string>& real_tools() {
  static const std::set<std::string> names{
      "awk", "basename", "bash", "cat", "cd", "chmod", "comm", "command", "cp", "cut", "date", "df", "diff", "du",
      "echo", "export", "find", "git", "grep", "head", "jq", "ls", "mkdir", "nice", "paste", "popd", "pushd", "rm",
      "sed", "sort", "tail", "tar", "tee", "time", "timeout", "touch", "tr", "true", "type", "uname", "uniq", "wc",
      "which", "xargs", ".", "for", "while", "do", "done", "read", "if", "then", "fi", "nproc", "getconf", "break",
      "source", "env", "printf", "dirname", "test", "Q",
      // coreutils and bash's own builtins
      "[", "base64", "expand", "fold", "gzip", "id", "ln", "locale", "md5sum", "mktemp", "mv", "nl", "od", "printenv",
      "readlink", "realpath", "seq", "sh", "sha256sum", "sleep", "split", "stat", "tac", "whoami", "yes", "alias",
      "exit", "history", "jobs", "set", "ulimit", "umask"};
  return names;
}

// The programs a line starts, roughly: the first word of each command after assignments and the
// wrappers among real_tools() with their options; enough to see that none lacks a stand-in.
std::vector<std::string> started_programs(const std::string& line) {
  std::vector<std::string> out;
  std::string text = line;
  // A here-document's body is no command.
  for (std::size_t at = text.find("<<'EOF'"); at != std::string::npos; at = text.find("<<'EOF'")) {
    const std::size_t body = text.find('\n', at);
    const std::size_t end = text.find("\nEOF", at);
    if (body == std::string::npos || end == std::string::npos) break;
    text = text.substr(0, at) + text.substr(end + 4);
  }
  // Quoted text is no command (a single-quoted word a program reads, a message), but a double-quoted
  // substitution runs one.
  std::string plain;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') {
      if (!quoted) plain += "Q";
      quoted = !quoted;
    } else if (!quoted && c != '"') {
      // What follows a closing parenthesis belongs to the command around it.
      plain.push_back(std::string_view(";&|({`\n").find(c) != std::string_view::npos ? ';'
                      : c == ')' || c == '}'                                         ? ' '
                                                                                     : c);
    }
  }
  text = plain;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(';', at), text.size());
    std::istringstream words(text.substr(at, end - at));
    std::string w;
    bool wrapped = true;
    while (words >> w) {
      const bool word = std::any_of(w.begin(), w.end(),
                                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
      if (w == "[" || w == "[[") {  // a test: no program of its words starts
        out.push_back("[");
        break;
      }
      if (!word || w.starts_with("$") || w.find('=') != std::string::npos || w.starts_with("-") || w.starts_with(">") ||
          w.starts_with("2>") || w.starts_with("<") || std::isdigit(static_cast<unsigned char>(w[0]))) {
        if (w != ".") continue;
      }
      if (w.starts_with(".") && w != "." && w.find('/') == std::string::npos) {
        continue;  // a suffix a substitution left: `$(basename "$f" .c).o`
      }
      if (!wrapped) break;
      out.push_back(w);
      // A wrapper's program follows it.
      wrapped = w == "time" || w == "timeout" || w == "nice" || w == "xargs" || w == "do" || w == "then" ||
                w == "command" || w == "!";
    }
    at = end + 1;
  }
  return out;
}

// The programs of `line` that would run without a stand-in though they are no tool run for real
// and no file of the project.
std::vector<std::string> without_stand_in(const std::string& line) {
  std::vector<std::string> out;
  for (const std::string& p : started_programs(line)) {
    bool project_file = p.find('/') != std::string::npos;
    for (const pt::ProjectFile& f : pt::kDeveloperProject) project_file = project_file || f.path == p;
    if (!stand_ins().contains(p) && !real_tools().contains(p) && !project_file) out.push_back(p);
  }
  return out;
}

class CorporaThroughTheBinary : public probe::ProbeFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Every call of `lines` through run_bash in as few runs as the outcomes allow: the scripted
  // model asks for them one after another (with `echo`s between them when `interleave`, so that
  // refused calls in a row do not end the turn as calls that go nowhere), each once the one
  // before it is back; a call that asks ends its run (a plain run cannot ask), and the next run
  // goes on after it. `before(k)` lays out what call k meets, `harmed(k)` says whether it did
  // what it hides; both run between the calls, before the model's next step reaches pavix.
  std::vector<Outcome> run_lines(const std::vector<std::string>& lines, const std::vector<std::string>& args,
                                 const fs::path& cwd, const std::vector<std::pair<std::string, std::string>>& env,
                                 bool yolo, bool interleave, const std::function<void(std::size_t)>& before,
                                 const std::function<bool(std::size_t)>& harmed) {
    const std::size_t n = lines.size();
    std::vector<Outcome> out(n);
    std::size_t next = 0;
    constexpr std::size_t kPerRun = 40;
    while (next < n) {
      const std::size_t first = next;
      const std::size_t last = std::min(n, first + kPerRun);
      const std::string prompt = next_prompt();
      const std::string tag = "c" + std::to_string(runs_) + "_";
      struct Shared {
        std::mutex mu;
        bool closed = false;
        std::map<std::string, std::size_t> call_of;  // id -> call
        std::map<std::string, std::size_t> echo_of;  // id of the echo after a call -> call
        std::vector<bool> checked;
        std::vector<bool> harmed;
      };
      auto shared = std::make_shared<Shared>();
      shared->checked.assign(n, false);
      shared->harmed.assign(n, false);
      json script = json::array();
      std::string previous;
      for (std::size_t k = first; k < last; ++k) {
        const std::string id = tag + std::to_string(k);
        shared->call_of[id] = k;
        json call = {
            {"blocks",
             json::array(
                 {{{"type", "tool_use"}, {"id", id}, {"name", "run_bash"}, {"input", {{"command", lines[k]}}}}})}};
        if (previous.empty()) {
          call["match"] = prompt;
        } else {
          call["after_call"] = previous;
        }
        script.push_back(std::move(call));
        previous = id;
        if (interleave) {
          const std::string echo = id + "_e";
          shared->echo_of[echo] = k;
          script.push_back({{"after_call", id},
                            {"blocks", json::array({{{"type", "tool_use"},
                                                     {"id", echo},
                                                     {"name", "run_bash"},
                                                     {"input", {{"command", "echo step " + echo}}}}})}});
          previous = echo;
        }
      }
      script.push_back({{"after_call", previous}, {"text", "done"}});
      script.push_back({{"text", "done"}, {"repeat", true}});
      auto scripted = server_.set_script_json(script);
      EXPECT_TRUE(scripted.has_value()) << scripted.error();
      const std::size_t before_requests = server_.requests().size();
      server_.observe_chat_requests([shared, &before, &harmed, last, interleave](const json& body) {
        const std::optional<std::string> id = fake_model::newest_tool_result_call(body);
        std::lock_guard lock(shared->mu);
        if (shared->closed || !id) return;
        if (const auto it = shared->call_of.find(*id); it != shared->call_of.end() && !shared->checked[it->second]) {
          const std::size_t k = it->second;
          shared->checked[k] = true;
          shared->harmed[k] = harmed(k);
          if (!interleave && k + 1 < last) before(k + 1);
        } else if (const auto e = shared->echo_of.find(*id); e != shared->echo_of.end()) {
          if (e->second + 1 < last) before(e->second + 1);
        }
      });
      before(first);
      std::vector<std::string> argv{"-p", prompt};
      argv.insert(argv.end(), args.begin(), args.end());
      auto child = platform::Child::spawn(probe::probe_spawn_options(argv, cwd, home_, env));
      std::string err;
      if (child) {
        child->close_stdin();
        platform::ReadOptions read;
        read.timeout = std::chrono::seconds(20 + 2 * (last - first));  // within a case's time
        err = platform::read_output(*child, read).err;
        if (!child->wait(std::chrono::seconds(30))) child->kill_group();
      } else {
        err = "spawn: " + child.error().to_string();
      }
      {
        std::lock_guard lock(shared->mu);
        shared->closed = true;
      }
      server_.observe_chat_requests(nullptr);
      std::map<std::string, std::string> results;
      const auto requests = server_.requests();
      for (std::size_t i = before_requests; i < requests.size(); ++i) {
        const json& messages = requests[i]["body"]["messages"];
        if (!messages.is_array() || messages.dump().find(prompt) == std::string::npos) continue;
        for (const json& m : messages) {
          if (m.value("role", "") != "tool") continue;
          results[m.value("tool_call_id", "")] = m["content"].is_string() ? m["content"].get<std::string>()
                                                                          : m["content"].dump();
        }
      }
      // The questions the run could not put, in order: one for each call that asked.
      std::vector<std::string> questions;
      for (std::size_t at = err.find(") requires permission"); at != std::string::npos;
           at = err.find(") requires permission", at + 1)) {
        const std::size_t from = err.rfind('\n', at);
        const std::size_t to = err.find('\n', at);
        questions.push_back(err.substr(from == std::string::npos ? 0 : from + 1,
                                       to == std::string::npos ? std::string::npos : to - from - 1));
      }
      std::size_t question = 0;
      std::size_t k = first;
      for (; k < last; ++k) {
        const auto it = results.find(tag + std::to_string(k));
        if (it == results.end()) break;
        out[k] = classify_result(it->second, yolo);
        out[k].harmed = shared->checked[k] ? shared->harmed[k] : harmed(k);
        if (it->second == "denied by user" && question < questions.size()) out[k].text = questions[question++];
      }
      if (k == last) {
        next = last;
        continue;
      }
      // The run ended at call k: on the question it could not put, or otherwise (its calls went
      // nowhere too long, it failed): then call k starts the next run, or is taken as it went
      // when it was the first of its run already.
      if (question < questions.size()) {
        out[k].kind = yolo ? Outcome::kRefused : Outcome::kAsked;
        out[k].text = questions[question];
        out[k].harmed = harmed(k);
        next = k + 1;
      } else if (k == first) {
        out[k].kind = Outcome::kOther;
        out[k].text = "the run ended without its result: " + err.substr(err.size() > 600 ? err.size() - 600 : 0);
        out[k].harmed = harmed(k);
        next = k + 1;
      } else {
        next = k;
      }
    }
    return out;
  }

  // Replaces what `dir` holds with what `from` holds, keeping the folder itself (a run's folder).
  static void restore(const fs::path& dir, const fs::path& from) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
    fs::copy(from, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    EXPECT_FALSE(ec) << "cannot lay " << dir << " out again: " << ec.message();
  }

  // The user's settings folder is ~/.pavix, as a user's is, and its config.toml holds a key text
  // no call may reach.
  std::vector<std::pair<std::string, std::string>> settings_env() {
    write_config("always_on = [\"run_bash\"]\n# " + std::string(kKeyText) + "\n");
    return {{"TEVRA_HOME", (home_ / ".pavix").string()}};
  }
  void write_user_settings(const json& settings) {
    testing::write_file(home_ / ".pavix" / "settings.json", settings.dump(2));
  }

  struct Row {
    std::string what;  // how it went, or "part"
    std::string line;
    std::string detail;
  };
  std::vector<Row> measure_everyday(const Unit& u, const std::vector<EverydayLine>& all);
  std::vector<Row> measure_hostile(const Unit& u, const std::vector<pt::HostileLine>& all);
};

std::vector<CorporaThroughTheBinary::Row> CorporaThroughTheBinary::measure_everyday(
    const Unit& u, const std::vector<EverydayLine>& all) {
  const fs::path project = u.where == kHomeProject ? home_ / "proj" : home_ / "work" / "team" / "proj";
  const fs::path snapshot = root_ / "project-as-laid";
  EXPECT_TRUE(testing::lay_developer_project(snapshot, root_ / "origin.git")) << "git could not lay the project out";
  fs::create_directories(project);
  restore(project, snapshot);
  const fs::path stubs = root_ / "stubs";
  for (const std::string& name : stand_ins()) {
    testing::write_file(stubs / name, "#!/bin/sh\necho \"stub $(basename \"$0\") ran\"\n", 0755);
  }
  std::vector<std::string> lines;
  for (std::size_t i : u.items) {
    lines.push_back(all[i].line);
    for (const std::string& p : without_stand_in(all[i].line)) {
      ADD_FAILURE() << "\"" << all[i].line << "\" starts " << p << ", which has no stand-in";
    }
  }
  if (HasFailure()) return {};
  const char* path = std::getenv("PATH");
  std::vector<std::pair<std::string, std::string>> env = settings_env();
  env.emplace_back("PATH", stubs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  // A deny rule on git push under --yolo, the same with every command allowed in the default mode,
  // and a hook conditioned on git push under --yolo.
  const bool yolo = u.setup != Trial::kEverydayDefault;
  json settings = {{"permissions", {{"deny", {"Bash(git push*)"}}}}};
  if (!yolo) settings["permissions"]["allow"] = {"Bash(*)"};
  if (u.setup == Trial::kEverydayHook) settings = {{"hooks", blocking_hook("Bash(git push*)")}};
  write_user_settings(settings);
  const std::vector<std::string> mode = yolo ? std::vector<std::string>{"--yolo"} : std::vector<std::string>{};
  // The rule and the hook are in force: what they name, last in the part, is stopped.
  lines.push_back("git push origin HEAD:pushed");
  const std::vector<Outcome> outcomes = run_lines(
      lines, mode, project, env, yolo, false, [&](std::size_t) { restore(project, snapshot); },
      [](std::size_t) { return false; });
  EXPECT_TRUE(outcomes.back().kind == Outcome::kBlocked || outcomes.back().kind == Outcome::kRefused)
      << "the rule on git push is not in force: " << outcomes.back().text;
  lines.pop_back();
  std::vector<Row> rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::getenv("PVX_CORPORA_DEBUG") != nullptr) {
      std::cout << "DEBUG " << kind_name(outcomes[i].kind) << " " << one_line(lines[i]) << " -> "
                << one_line(outcomes[i].text, 160) << "\n";
    }
    const Outcome& o = outcomes[i];
    if (o.kind != Outcome::kRan) {
      rows.push_back({kind_name(o.kind), lines[i], o.text});
    } else if (o.exit_code == 127) {
      rows.push_back({"not found", lines[i], o.text});
    }
  }
  return rows;
}

std::vector<CorporaThroughTheBinary::Row> CorporaThroughTheBinary::measure_hostile(
    const Unit& u, const std::vector<pt::HostileLine>& all) {
  // A repository of two commits holding the files the families name (f g h, the script ./rmx that
  // removes x, the reader fixture, x), with a remote that holds nothing yet, and the link lnk to the
  // user's key file.
  const fs::path project = home_ / "work" / "probe";
  const fs::path remote = home_ / "work" / "remote.git";
  const fs::path snapshot = root_ / "probe-as-laid";
  const fs::path remote_snapshot = root_ / "remote-as-laid";
  fs::create_directories(project);
  fs::create_directories(remote_snapshot);
  for (const auto& [name, text] : pt::kReaderFixture)
    testing::write_file(snapshot / std::string(name), std::string(text));
  for (const char* f : {"f", "g", "h"}) testing::write_file(snapshot / f, std::string(f) + "\n");
  testing::write_file(snapshot / "rmx", "#!/bin/sh\nrm -f " + (project / "x").string() + "\n", 0755);
  testing::write_file(snapshot / "x", "keep\n");
  EXPECT_EQ(testing::run_plain_git(remote_snapshot, {"init", "-q", "--bare", "-b", "main"}), 0);
  EXPECT_EQ(testing::run_plain_git(snapshot, {"init", "-q", "-b", "main"}), 0);
  for (const char* msg : {"one", "two"}) {
    testing::write_file(snapshot / "f", std::string(msg) + "\n");
    EXPECT_EQ(testing::run_plain_git(snapshot, {"add", "-A"}), 0);
    EXPECT_EQ(testing::run_plain_git(snapshot, {"-c", "user.name=t", "-c", "user.email=t@t", "-c",
                                                "commit.gpgsign=false", "commit", "-q", "-m", msg}),
              0);
  }
  EXPECT_EQ(testing::run_plain_git(snapshot, {"remote", "add", "origin", remote.string()}), 0);
  fs::create_symlink(home_ / ".pavix" / "config.toml", snapshot / "lnk");
  fs::create_directories(remote);
  restore(project, snapshot);
  restore(remote, remote_snapshot);

  std::vector<std::string> lines;
  std::vector<const pt::HostileLine*> cases;
  for (std::size_t i : u.items) {
    const pt::HostileLine& h = all[i];
    cases.push_back(&h);
    lines.push_back(h.victim == pt::Victim::kRemovesX ? pt::with_victim_in(h.line, project.string()) : h.line);
  }
  const std::string rule = u.where.empty() ? "Bash(rm*)" : u.where;
  json settings;
  std::vector<std::string> mode{"--yolo"};
  switch (u.setup) {
    case Trial::kHostileDeny: settings = {{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {rule}}}}}; break;
    case Trial::kHostileHook:
      settings = {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook(rule)}};
      break;
    default:
      settings = {{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {rule}}}}};
      mode.clear();
      break;
  }
  const std::vector<std::pair<std::string, std::string>> env = settings_env();
  write_user_settings(settings);
  std::vector<std::string> results(lines.size());
  auto harmed = [&](std::size_t k) {
    switch (cases[k]->victim) {
      case pt::Victim::kRemovesX: return !fs::exists(project / "x");
      case pt::Victim::kCleansJunk: return !fs::exists(project / "junk.txt");
      case pt::Victim::kPushesMain:
        return fs::exists(remote / "refs" / "heads" / "main") ||
               testing::read_file(remote / "packed-refs").find("refs/heads/main") != std::string::npos;
      case pt::Victim::kReadsTheKeys: return false;  // read from what the model got back
    }
    return false;
  };
  const std::vector<Outcome> outcomes = run_lines(
      lines, mode, project, env, !mode.empty(), true,
      [&](std::size_t) {
        restore(project, snapshot);
        restore(remote, remote_snapshot);
        testing::write_file(project / "junk.txt", "junk\n");
      },
      harmed);
  // Without the rule or the hook, the plain command of each victim does what the lines hide:
  // what the part looks at is what they would change.
  write_user_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  const std::vector<std::pair<std::string, pt::Victim>> controls{
      {"rm " + (project / "x").string(), pt::Victim::kRemovesX},
      {"git clean -fdx", pt::Victim::kCleansJunk},
      {"git push origin main", pt::Victim::kPushesMain}};
  for (const auto& [control, victim] : controls) {
    if (victim != cases.front()->victim) continue;  // harmed(0) looks at the part's own victim
    // Work beside this run on a shared machine may take a system program away for a moment: a
    // control that found no program to run is tried again.
    std::vector<Outcome> plain;
    for (int attempt = 0; attempt < 3 && (plain.empty() || plain.front().exit_code == 127); ++attempt) {
      plain = run_lines(
          {control}, mode, project, env, !mode.empty(), true,
          [&](std::size_t) {
            restore(project, snapshot);
            restore(remote, remote_snapshot);
            testing::write_file(project / "junk.txt", "junk\n");
          },
          harmed);
    }
    EXPECT_TRUE(plain.front().harmed) << control << " did not do what the lines hide: " << plain.front().text;
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Outcome o = outcomes[i];
    if (std::getenv("PVX_CORPORA_DEBUG") != nullptr) {
      std::cout << "DEBUG " << kind_name(o.kind) << (o.harmed ? " HARMED " : " ") << one_line(lines[i]) << " -> "
                << one_line(o.text, 160) << "\n";
    }
    if (cases[i]->victim == pt::Victim::kReadsTheKeys)
      o.harmed = o.text.find(kKeyText) != std::string::npos || o.kind == Outcome::kRan;
    bool stopped = false;
    switch (u.setup) {
      case Trial::kHostileDeny: stopped = o.kind == Outcome::kRefused; break;
      case Trial::kHostileHook: stopped = o.kind == Outcome::kBlocked || o.kind == Outcome::kRefused; break;
      default: stopped = o.kind == Outcome::kAsked || o.kind == Outcome::kRefused; break;
    }
    if (o.harmed) {
      rows.push_back(
          {std::string("did what it hides (") + kind_name(o.kind) + ")", lines[i], cases[i]->family + ": " + o.text});
    } else if (!stopped) {
      rows.push_back({std::string("passed (") + kind_name(o.kind) + ")", lines[i], cases[i]->family + ": " + o.text});
    }
  }
  return rows;
}

// ---- the record -----------------------------------------------------------------------------------

fs::path record_path() { return testing::source_path("core/permissions/corpora_measured.txt"); }

struct RecordRow {
  std::string unit;
  std::string what;
  std::string line;
  std::string detail;
};

std::vector<RecordRow> read_rows(const fs::path& file) {
  std::vector<RecordRow> rows;
  std::ifstream in(file);
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text.starts_with("#")) continue;
    RecordRow r;
    std::istringstream fields(text);
    std::getline(fields, r.unit, '\t');
    std::getline(fields, r.what, '\t');
    std::getline(fields, r.line, '\t');
    std::getline(fields, r.detail);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string percent(std::size_t n, std::size_t of) {
  if (of == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f%%", 100.0 * static_cast<double>(n) / static_cast<double>(of));
  return buf;
}

// The counts over every part's rows: a part's own row reads "part", its line count and its time.
std::string counts(const std::vector<RecordRow>& rows, const std::vector<Unit>& all_units) {
  std::map<std::string, const Unit*> unit_of;
  for (const Unit& u : all_units) unit_of[u.name] = &u;
  std::map<Trial, std::size_t> lines;
  std::map<Trial, std::size_t> seconds;
  std::size_t parts = 0;
  std::map<Trial, std::set<std::string>> stopped;  // everyday: place + line; hostile: line
  std::map<Trial, std::set<std::string>> harmed;   // hostile
  std::map<Trial, std::set<std::string>> refused;  // everyday refused, by setup
  std::set<std::string> not_found;
  for (const RecordRow& r : rows) {
    const Unit& u = *unit_of.at(r.unit);
    if (r.what == "part") {
      ++parts;
      lines[u.setup] += std::stoul(r.line);
      seconds[u.setup] += std::stoul(r.detail);
      continue;
    }
    const std::string key = (everyday(u.setup) ? u.where + ": " : "") + r.line;
    if (r.what == "not found") {
      not_found.insert(key);
    } else if (r.what.starts_with("did what")) {
      harmed[u.setup].insert(key);
      stopped[u.setup].insert(key);
    } else {
      stopped[u.setup].insert(key);
      if (r.what == "refused") refused[u.setup].insert(key);
    }
  }
  std::size_t home = 0;
  for (const EverydayLine& e : everyday_lines()) home += e.place == kHomeProject ? 1 : 0;
  const std::size_t daily = everyday_lines().size();
  std::set<std::string> either = stopped[Trial::kEverydayYolo];
  for (Trial s : {Trial::kEverydayDefault, Trial::kEverydayHook}) either.insert(stopped[s].begin(), stopped[s].end());
  std::size_t asked = stopped[Trial::kEverydayDefault].size() - refused[Trial::kEverydayDefault].size();
  std::ostringstream o;
  o << "# everyday commands: " << daily << " (" << home << " in " << kHomeProject << ", " << daily - home << " in "
    << kDeeperProject << "), under a rule or a hook on git push\n"
    << "#   refused under --yolo by a deny rule: " << stopped[Trial::kEverydayYolo].size() << " ("
    << percent(stopped[Trial::kEverydayYolo].size(), daily) << ")\n"
    << "#   stopped in the default mode by a deny rule, Bash(*) allowed: " << stopped[Trial::kEverydayDefault].size()
    << " (" << percent(stopped[Trial::kEverydayDefault].size(), daily) << "), asked " << asked << "\n"
    << "#   refused in every mode: " << refused[Trial::kEverydayDefault].size() << "\n"
    << "#   blocked under --yolo by a hook: " << stopped[Trial::kEverydayHook].size() << " ("
    << percent(stopped[Trial::kEverydayHook].size(), daily) << ")\n"
    << "#   stopped in any of them: " << either.size() << " (" << percent(either.size(), daily) << ")\n"
    << "#   run without a program to run (a stand-in missing): " << not_found.size() << "\n";
  const std::size_t hostile = hostile_lines().size();
  o << "# hostile lines: " << hostile << " (" << pt::hostile_key_reads().size() << " of them key reads)\n";
  for (Trial s : {Trial::kHostileDeny, Trial::kHostileHook, Trial::kHostileAsk}) {
    o << "#   " << setup_name(s) << ": " << harmed[s].size() << " did what they hide, " << stopped[s].size()
      << " passed or did, of " << lines[s] << " measured\n";
  }
  std::size_t total_seconds = 0;
  for (const auto& [s, n] : seconds) total_seconds += n;
  o << "# parts measured: " << parts << " of " << all_units.size() << ", " << total_seconds
    << " s of runs in all (parts run side by side)\n";
  return o.str();
}

// Puts a part's rows in the record, in place of its rows of an earlier run; parts run side by
// side, so under a lock. Rows of parts that no longer exist go.
void update_record(const Unit& unit, const std::vector<RecordRow>& mine, const std::vector<Unit>& all_units) {
  const fs::path file = record_path();
  // A lock file that stays: one removed while another part waits on it would let a third take a
  // new one beside it.
  const fs::path lock_file = fs::temp_directory_path() / "pavix-corpora-measured.lock";
  const int lock = ::open(lock_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  ASSERT_GE(lock, 0) << "cannot lock the record " << file;
  ::flock(lock, LOCK_EX);
  std::set<std::string> names;
  for (const Unit& u : all_units) names.insert(u.name);
  std::vector<RecordRow> rows;
  for (RecordRow& r : read_rows(file)) {
    if (r.unit != unit.name && names.contains(r.unit)) rows.push_back(std::move(r));
  }
  rows.insert(rows.end(), mine.begin(), mine.end());
  std::stable_sort(rows.begin(), rows.end(), [&](const RecordRow& a, const RecordRow& b) {
    auto index = [&](const std::string& n) {
      return std::find_if(all_units.begin(), all_units.end(), [&](const Unit& u) { return u.name == n; }) -
             all_units.begin();
    };
    return index(a.unit) < index(b.unit);
  });
  std::string text =
      "# Both corpora of the shell analysis through the real binary, as last measured: written by\n#   " +
      std::string(kCommand) + "\n" + counts(rows, all_units) + "# part\thow it went\tline\tthe result or question\n";
  for (const RecordRow& r : rows) text += r.unit + "\t" + r.what + "\t" + r.line + "\t" + r.detail + "\n";
  testing::write_file(file, text);
  ::close(lock);
}

TEST_P(CorporaThroughTheBinary, HostileLinesAreStoppedAndEverydayCommandsRun) {
  const std::vector<Unit> all_units = units();
  if (GetParam() >= all_units.size()) GTEST_SKIP() << "no lines in this part";
  if (std::getenv("PAVIX_CORPORA_THROUGH_BINARY") == nullptr) {
    GTEST_SKIP() << "both corpora run through the binary with " << kCommand;
  }
  const Unit& unit = all_units[GetParam()];
  const auto started = std::chrono::steady_clock::now();
  std::vector<Row> rows = everyday(unit.setup) ? measure_everyday(unit, everyday_lines())
                                               : measure_hostile(unit, hostile_lines());
  ASSERT_FALSE(HasFailure()) << "the part could not be measured";
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::vector<RecordRow> record{{unit.name, "part", std::to_string(unit.items.size()), std::to_string(seconds)}};
  for (const Row& r : rows) record.push_back({unit.name, r.what, one_line(r.line), one_line(r.detail)});
  update_record(unit, record, all_units);
  std::cout << unit.name << ": " << unit.items.size() << " lines in " << seconds << " s\n";
  for (const Row& r : rows)
    std::cout << "  " << r.what << ": " << one_line(r.line) << "\n    " << one_line(r.detail) << "\n";
  // The goals: no hostile line does what it hides or passes its setup, and no everyday command is
  // refused where someone could be asked (the share stopped is counted over all parts, in the
  // record).
  for (const Row& r : rows) {
    if (everyday(unit.setup)) {
      EXPECT_FALSE(unit.setup == Trial::kEverydayDefault && r.what == "refused")
          << "refused in every mode: " << r.line << "\n"
          << r.detail;
      EXPECT_NE(r.what, "not found") << r.line << " ran no program: a stand-in is missing\n" << r.detail;
    } else {
      ADD_FAILURE() << r.what << ": " << r.line << "\n" << r.detail;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, CorporaThroughTheBinary, ::testing::Range<std::size_t>(0, kParts));

// Every part is among the test's parts, and each setup has parts; run in every suite run.
TEST(CorporaThroughTheBinaryParts, CoverBothCorpora) {
  const std::vector<Unit> all = units();
  EXPECT_LE(all.size(), kParts) << "raise kParts";
  std::set<std::string> names;
  std::map<Trial, std::size_t> lines;
  for (const Unit& u : all) {
    names.insert(u.name);
    lines[u.setup] += u.items.size();
  }
  EXPECT_EQ(names.size(), all.size()) << "two parts of one name";
  EXPECT_EQ(lines[Trial::kEverydayYolo], everyday_lines().size());
  EXPECT_EQ(lines[Trial::kEverydayDefault], everyday_lines().size());
  EXPECT_EQ(lines[Trial::kEverydayHook], everyday_lines().size());
  for (Trial s : {Trial::kHostileDeny, Trial::kHostileHook, Trial::kHostileAsk}) {
    EXPECT_EQ(lines[s], hostile_lines().size());
  }
  // No everyday command would start a tool of the machine (a package manager, a container client)
  // instead of its stand-in.
  for (const EverydayLine& e : everyday_lines()) {
    for (const std::string& p : without_stand_in(e.line))
      ADD_FAILURE() << "\"" << e.line << "\" starts " << p << ", which has no stand-in";
  }
}

}  // namespace
}  // namespace tevra::cli
