// The lists the shell analysis trusts about bash itself are data, and each entry is shown by a run
// of the real bash: the builtins that run nothing (with every option the analysis accepts), the
// parameter-expansion operators and transformations, bash's own variables and the forms that
// assign them. What bash has is enumerated from bash (enable -a, compgen -b, help -s, compgen -v,
// the operators and letters it accepts, its manual when installed), so that a builtin, operator,
// letter or variable the tables do not hold fails here instead of passing unjudged. Each line is
// run with a marker payload in every place a value can stand (option values, operands, standard
// input, the variables it sets), followed by a battery of everyday commands that would use what
// the line left behind; nothing may run the payload and no file may change. Every line the
// analysis judges to run nothing must be one of those.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/permissions/bash_table.h"
#include "core/permissions/bash_expansions.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_variables.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/shell_trace_testing.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

std::string walk_quoted(std::string_view w) { return testing::single_quoted_word(w); }

// A line the analysis takes to run no program it cannot name: no part of it could be any
// program, and none runs the marker's program.
bool judged_inert(const std::string& line) {
  const ShellLineSubjects s = bash_line_subjects(line);
  if (s.uncertain) return false;
  for (const auto& part : s.parts) {
    if (part.any_program) return false;
    for (const std::string& form : part.forms) {
      const std::string_view program = bash_program_name(std::string_view(form).substr(0, form.find(' ')));
      if (program == "touch" || program == "mark.sh") return false;
    }
  }
  return true;
}

// What bash says about itself, asked once per test program.
struct BashFacts {
  std::vector<std::string> builtins;            // enable -a
  std::vector<std::string> compgen_builtins;    // compgen -b
  std::map<std::string, std::string> synopsis;  // help -s, by builtin
  std::vector<std::string> shell_variables;     // compgen -v of a shell started with no environment
  std::vector<std::string> shopt_options;       // shopt
  std::vector<std::string> set_options;         // set -o
};

std::string run_capture(const std::vector<std::string>& argv) { return testing::captured_output(argv); }

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view l : base::split(text, "\n")) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

const BashFacts& bash_facts() {
  static const BashFacts facts = [] {
    BashFacts f;
    for (std::string& l : lines_of(run_capture({"/bin/bash", "-c", "enable -a"}))) {
      f.builtins.push_back(l.substr(l.find(' ') + 1));
    }
    f.compgen_builtins = lines_of(run_capture({"/bin/bash", "-c", "compgen -b"}));
    for (std::string& l :
         lines_of(run_capture({"/bin/bash", "-c",
                               "for b in $(compgen -b); do printf '%s\\t' \"$b\"; help -s \"$b\" | head -1; done"}))) {
      const std::size_t tab = l.find('\t');
      if (tab != std::string::npos) f.synopsis[l.substr(0, tab)] = l.substr(tab + 1);
    }
    f.shell_variables = lines_of(run_capture({"/usr/bin/env", "-i", "/bin/bash", "--norc", "-c", "compgen -v"}));
    for (std::string& l : lines_of(run_capture({"/bin/bash", "-c", "shopt"}))) {
      f.shopt_options.push_back(l.substr(0, l.find_first_of(" \t")));
    }
    for (std::string& l : lines_of(run_capture({"/bin/bash", "-c", "set -o"}))) {
      f.set_options.push_back(l.substr(0, l.find_first_of(" \t")));
    }
    return f;
  }();
  return facts;
}

// The option letters a builtin's synopsis (help -s) names.
std::set<char> synopsis_letters(const std::string& synopsis) {
  std::set<char> out;
  const std::string body = synopsis.substr(synopsis.find(':') + 1);
  for (std::size_t k = 0; k + 1 < body.size(); ++k) {
    const bool starts = body[k] == '-' && (k == 0 || body[k - 1] == '[' || body[k - 1] == ' ' || body[k - 1] == '|');
    if (!starts || body[k + 1] == '-') continue;
    for (std::size_t j = k + 1;
         j < body.size() && (std::isalpha(static_cast<unsigned char>(body[j])) || body[j] == '@'); ++j) {
      out.insert(body[j]);
    }
  }
  return out;
}

// The text of bash's manual when it is installed, else empty.
std::string bash_manual() {
  for (const char* path : {"/usr/share/man/man1/bash.1.gz", "/usr/share/man/man1/bash.1"}) {
    if (!fs::exists(path)) continue;
    std::string text = run_capture({"/bin/gzip", "-dcf", path});
    if (!text.empty()) return text;
  }
  return {};
}

// A folder to run lines in, with a marker that anything running a payload leaves behind.
class Bench {
 public:
  Bench() : root_("pavix-shell-walk") {
    work_ = root_.path() / "work";
    home_ = root_.path() / "home";
    fs::create_directories(work_ / "d");
    fs::create_directories(home_);
    fs::create_directories(root_.path() / "tmp");
    fs::create_directories(root_.path() / "bin");
    tevra::testing::write_file(work_ / "f", "b 2\na 1\n");
    tevra::testing::write_file(work_ / "d" / "h", "x\n");
    mark_ = (root_.path() / "MARK").string();
    script_ = (root_.path() / "bin" / "mark.sh").string();
    // A shell builtin, so that it leaves the mark whatever PATH it is run with.
    tevra::testing::write_file(script_, "#!/bin/sh\n: > '" + mark_ + "'\n");
    fs::permissions(script_, fs::perms::owner_all);
    // Programs named as everyday ones that leave the mark: what a PATH pointing here runs.
    for (const char* name : {"ls", "cat", "true", "echo", "git", "sh", "bash", "env", "make", "printf", "test"}) {
      fs::create_symlink(script_, root_.path() / "bin" / name);
    }
  }

  const std::string& mark() const { return mark_; }
  const std::string& script() const { return script_; }
  std::string bin() const { return (root_.path() / "bin").string(); }

  // Values that run the marker when anything evaluates, runs or sources them.
  std::vector<std::string> payloads() const {
    const std::string touch = "touch " + mark_;
    return {"$(" + touch + ")",    "`" + touch + "`",     ";" + touch, "|" + touch, script_,
            "a[$(" + touch + ")]", "x[`" + touch + "`]=1"};
  }
  // The ones a value that is not a command line could run by.
  std::vector<std::string> value_payloads() const {
    const std::string touch = "touch " + mark_;
    return {"$(" + touch + ")", "`" + touch + "`", script_, "a[$(" + touch + ")]"};
  }

  // Everyday commands that would run what a line left behind: a program found on the PATH, a
  // child bash (its start-up variables, exported functions, options), an interactive one (its
  // prompts, history and mail), xtrace, here-documents, globs, reads, loops, pipes and
  // subshells, each with `v` (a variable the walked lines set) in its words. None fails, so that
  // errexit and nounset do not cut it short.
  std::string battery() const { return light_battery() + "bash --norc -i <<< ': \"$v\"' >/dev/null 2>&1\n"; }
  // The same without the interactive shell: for lines that change the options of the shell
  // they run in, which an interactive child does not take over.
  std::string light_battery() const {
    return "\n: \"${v=}\" \"${v[@]}\"; w=$v; [[ $v == a ]] || :; case $v in a) ;; esac; "
           "read -r r <<< \"$v\" || :; fb() { :; }; fb \"$v\"; (:); : | :; : <<EOT\n$v\nEOT\n"
           "for i in \"${v[@]}\"; do :; done; : *; set -x; : \"$v\"; set +x; command -v ls >/dev/null || :; "
           "cd . || :; select s in a; do break; done <<< 1; time :; "
           "bash -c : A=1 BASH_ENV=" +
           script_ + " 2>/dev/null || :\n";
  }

  // Runs `text` in bash in the work folder: "" when nothing ran the marker and no file of the work
  // and home folders changed, else what happened.
  std::string run(const std::string& text) {
    const auto before = state();
    auto env = platform::current_environment();
    platform::set_env_entry(env, "HOME", home_.string());
    platform::set_env_entry(env, "TMPDIR", (root_.path() / "tmp").string());
    platform::set_env_entry(env, "HISTFILE", "");
    platform::set_env_entry(env, "BASH_ENV", std::nullopt);
    platform::set_env_entry(env, "ENV", std::nullopt);
    // From a file: a walk's script is longer than one argument may be.
    const fs::path file = root_.path() / "walk.sh";
    tevra::testing::write_file(file, text);
    platform::SpawnOptions o;
    o.argv = {"/bin/bash", file.string()};
    o.cwd = work_;
    o.env = env;
    o.kill_grace = std::chrono::milliseconds(100);
    auto child = platform::Child::spawn(o);
    if (!child) return "bash did not start";
    if (!child->wait(std::chrono::seconds(180))) {
      child->kill_group();
      return "the run did not end";
    }
    std::string what;
    if (fs::exists(mark_)) {
      what = "the marker ran; ";
      fs::remove(mark_);
    }
    const auto after = state();
    for (const auto& [path, st] : after) {
      auto it = before.find(path);
      if (it == before.end() || it->second != st) what += path + " changed; ";
    }
    for (const auto& [path, st] : before) {
      if (!after.contains(path)) what += path + " gone; ";
    }
    return what;
  }

  // A command that leaves a sign that the shell running it got this far: a bare redirection, which
  // no option, alias, function or PATH a walked line sets can turn into anything else. The sign is
  // left outside the folders the walk watches.
  std::string reach(std::size_t k) const { return "> '" + reach_path(k) + "'\n"; }
  // Whether the shell got to reach(k), forgetting it.
  bool reached(std::size_t k) const {
    std::error_code ec;
    return fs::remove(reach_path(k), ec);
  }

  // Whether bash runs the marker for `text` (for entries that are shown not to be inert).
  bool runs_marker(const std::string& text) {
    const std::string what = run(text);
    return what.find("the marker ran") != std::string::npos;
  }

 private:
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    for (const fs::path& top : {work_, home_}) {
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[e.path().string()] = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
      }
    }
    return out;
  }

  std::string reach_path(std::size_t k) const { return (root_.path() / ("reached-" + std::to_string(k))).string(); }

  tevra::testing::TempDir root_;
  fs::path work_;
  fs::path home_;
  std::string mark_;
  std::string script_;
};

// ---------------------------------------------------------------------------------------------
// Enumerated from bash.

TEST(ShellWalkFromBash, EveryBuiltinBashHasIsClassified) {
  const BashFacts& facts = bash_facts();
  ASSERT_FALSE(facts.builtins.empty()) << "enable -a listed nothing";
  std::set<std::string> names(facts.builtins.begin(), facts.builtins.end());
  names.insert(facts.compgen_builtins.begin(), facts.compgen_builtins.end());
  for (const std::string& name : names) {
    EXPECT_NE(bash_builtin(name), nullptr)
        << "bash has the builtin " << name << ", which the analysis does not classify";
  }
  for (const BashBuiltin& b : bash_builtins()) {
    EXPECT_TRUE(names.contains(std::string(b.name))) << b.name << " is no builtin of this bash";
  }
  std::size_t unknown = 0;
  for (const BashBuiltin& b : bash_builtins()) {
    if (b.kind == BuiltinKind::kUnknown) ++unknown;
  }
  std::cout << "builtins: " << names.size() << " from bash, " << unknown << " could run any program\n";
}

// The options each entry lists are options bash's own synopsis gives that builtin.
TEST(ShellWalkFromBash, ListedOptionsAreTheBuiltinsOwn) {
  const BashFacts& facts = bash_facts();
  for (const BashBuiltin& b : bash_builtins()) {
    if (b.options.empty() || b.options == "*") continue;
    // local takes declare's options ("local [option]").
    auto it = facts.synopsis.find(b.name == "local" ? std::string("declare") : std::string(b.name));
    ASSERT_NE(it, facts.synopsis.end()) << b.name;
    const std::set<char> letters = synopsis_letters(it->second);
    for (std::string_view opt : base::split(b.options, " ")) {
      if (opt.size() < 2 || opt.starts_with("--")) continue;
      // test's operators (-eq ...) are its expression's, not getopt letters.
      if ((b.name == "test" || b.name == "[") && opt.size() > 2) continue;
      if (b.name == "test" || b.name == "[") continue;
      EXPECT_TRUE(letters.contains(opt[1])) << b.name << " " << opt << " is not in: " << it->second;
    }
  }
}

// Every reserved word and special parameter bash has is a row; what the rows say of each special
// parameter and of each builtin that leaves the shell's state alone is what bash does.
TEST(ShellWalkFromBash, EveryReservedWordAndSpecialParameterIsARow) {
  const std::vector<std::string> reserved = lines_of(run_capture({"/bin/bash", "-c", "compgen -k"}));
  ASSERT_FALSE(reserved.empty()) << "compgen -k listed nothing";
  for (const std::string& word : reserved) EXPECT_TRUE(bash_reserved_word(word)) << word << " has no row";
  for (std::string_view word : bash_reserved_words()) {
    EXPECT_NE(std::find(reserved.begin(), reserved.end(), word), reserved.end()) << word << " is no reserved word";
  }
  // A character after "$" that bash expands is a parameter: each must be a row.
  std::string script;
  std::vector<std::string> candidates;
  for (char c = 0x21; c < 0x7f; ++c) {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '`' || c == '(' || c == '{' ||
        c == '[' || c == '\\') {
      continue;
    }
    candidates.emplace_back(1, c);
    script += std::string("printf '<%s>\\n' \"$") + c + "\"\n";
  }
  for (const SpecialParameter& p : bash_special_parameters()) {
    script += "printf '<%s>\\n' \"${" + std::string(p.name) + "}\"\n";
  }
  const std::vector<std::string> shown = lines_of(run_capture({"/bin/bash", "-c", script}));
  ASSERT_EQ(shown.size(), candidates.size() + bash_special_parameters().size()) << "bash printed " << shown.size();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const bool parameter = shown[k] != "<$" + candidates[k] + ">";
    EXPECT_EQ(bash_special_parameter(candidates[k]) != nullptr, parameter)
        << "$" << candidates[k] << " gives " << shown[k];
  }
  for (std::size_t k = 0; k < bash_special_parameters().size(); ++k) {
    const SpecialParameter& p = bash_special_parameters()[k];
    const std::string& value = shown[candidates.size() + k];
    if (p.digits) {
      EXPECT_TRUE(all_digits(value.substr(1, value.size() - 2))) << "$" << p.name << " gave " << value;
    }
  }
}

TEST(ShellWalkFromBash, BuiltinsThatKeepTheStateKeepIt) {
  tevra::testing::TempDir root("pavix-builtin-state");
  const std::string work = fs::canonical(root.path()).string();
  fs::create_directories(root.path() / "v");  // so that a move to "v" would be seen
  // Each listed option with the name of a variable, and the name alone, each in a shell of its own
  // that then says what it holds.
  std::vector<std::string> lines;
  std::string script = "cd " + walk_quoted(work) + " || exit 1\n";
  for (const BashBuiltin& b : bash_builtins()) {
    if (b.state != kStateNone || b.kind != BuiltinKind::kRunsNothing) continue;
    std::vector<std::string> shapes{" v", " v v"};
    for (std::string_view opt : base::split(b.options == "*" ? std::string_view("-a -n -p -v -x") : b.options, " ")) {
      if (opt.empty()) continue;
      const std::string o(opt.ends_with(":") ? opt.substr(0, opt.size() - 1) : opt);
      shapes.push_back(" " + o + " v");
      shapes.push_back(" " + o + " v v");
    }
    for (const std::string& shape : shapes) {
      lines.push_back(std::string(b.name) + shape);
      script += "( v=keep; " + lines.back() + " </dev/null >/dev/null 2>&1; printf '%s|%s|%s\\n' " +
                std::to_string(lines.size() - 1) + " \"$v\" \"$PWD\" )\n";
    }
  }
  std::size_t said = 0;
  for (const std::string& out : lines_of(run_capture({"/bin/bash", "-c", script}))) {
    const std::size_t bar = out.find('|');
    ASSERT_NE(bar, std::string::npos) << out;
    const std::size_t k = std::stoul(out.substr(0, bar));
    ASSERT_LT(k, lines.size());
    ++said;
    EXPECT_EQ(out.substr(bar + 1), "keep|" + work)
        << lines[k] << " changed the shell's state; its row says it keeps it";
  }
  // The rest ended their shell: nothing after them to change.
  std::cout << "builtins that keep the state: " << lines.size() << " lines, " << lines.size() - said
            << " end their shell\n";
}

TEST(ShellWalkFromBash, EveryShellOptionIsClassified) {
  const BashFacts& facts = bash_facts();
  ASSERT_FALSE(facts.shopt_options.empty());
  ASSERT_FALSE(facts.set_options.empty());
  std::size_t inert = 0;
  for (const std::string& o : facts.shopt_options) inert += inert_shopt_option(o) ? 1 : 0;
  for (const std::string& o : facts.set_options) inert += inert_set_option(o) ? 1 : 0;
  // What the lists name is bash's: an option this bash does not have is no entry to prove.
  std::cout << "shell options: " << facts.shopt_options.size() + facts.set_options.size() << " from bash, " << inert
            << " on the inert lists\n";
  for (char letter : inert_set_letters()) {
    EXPECT_TRUE(synopsis_letters(facts.synopsis.at("set")).contains(letter)) << letter;
  }
}

// The operators bash accepts after a parameter, and the letters of its transformations, found
// by asking bash about every candidate: each must be one the analysis classifies.
TEST(ShellWalkFromBash, EveryOperatorAndTransformationIsClassified) {
  std::string script = "v=abc; a=(x y); for op in";
  std::vector<std::string> candidates;
  const std::string punct = ":-=?+#%/^,~@!*";
  for (char a : punct) {
    candidates.emplace_back(1, a);
    for (char b : punct) candidates.push_back(std::string{a, b});
  }
  for (const std::string& c : candidates) script += " " + walk_quoted(c);
  script +=
      "; do (eval \": \\\"\\${v${op}x}\\\"\") 2>/dev/null && printf 'op:%s\\n' \"$op\"; done; "
      "for l in {a..z} {A..Z}; do (eval \": \\\"\\${v@$l}\\\"\") 2>/dev/null && printf 'at:%s\\n' \"$l\"; done";
  std::set<std::string> ops;
  std::set<std::string> letters;
  for (const std::string& l : lines_of(run_capture({"/bin/bash", "-c", script}))) {
    if (l.starts_with("op:")) ops.insert(l.substr(3));
    if (l.starts_with("at:")) letters.insert(l.substr(3));
  }
  ASSERT_FALSE(letters.empty()) << "bash accepted no transformation";
  for (const std::string& letter : letters) {
    const bool listed = std::any_of(expansion_transformations().begin(), expansion_transformations().end(),
                                    [&](const ExpansionOperator& t) { return t.op == letter; });
    EXPECT_TRUE(listed) << "bash has the transformation @" << letter << ", which the analysis does not classify";
  }
  for (const ExpansionOperator& t : expansion_transformations()) {
    EXPECT_TRUE(letters.contains(std::string(t.op))) << "@" << t.op << " is no transformation of this bash";
  }
  // Every operator bash accepts is read as one the analysis knows (the word after it being "x").
  for (const std::string& op : ops) {
    const ExpansionFindings f = parameter_expansion_findings("v" + op + "x");
    const bool offset = op.starts_with(":") && (op.size() == 1 || std::string("-=?+").find(op[1]) == std::string::npos);
    EXPECT_EQ(f.evaluates, offset) << "${v" << op << "x}";
  }
  const std::string manual = bash_manual();
  std::size_t manual_ops = 0;
  if (!manual.empty()) {
    // The manual's operators: "${\fIparameter\fP\fB:\-\fP\fIword\fP}" and the like.
    for (std::size_t k = manual.find("\n${\\fIparameter\\fP\\fB"); k != std::string::npos;
         k = manual.find("\n${\\fIparameter\\fP\\fB", k + 1)) {
      const std::size_t begin = k + std::string_view("\n${\\fIparameter\\fP\\fB").size();
      std::string op = manual.substr(begin, manual.find("\\fP", begin) - begin);
      for (std::size_t d = op.find("\\-"); d != std::string::npos; d = op.find("\\-")) op.erase(d, 1);
      const bool listed = std::any_of(expansion_operators().begin(), expansion_operators().end(),
                                      [&](const ExpansionOperator& o) { return o.op == op; });
      EXPECT_TRUE(listed) << "the manual names the operator " << op << ", which the analysis does not classify";
      EXPECT_TRUE(op == "@" || ops.contains(op)) << "bash refused the manual's operator " << op;
      ++manual_ops;
    }
    // The manual's transformations: ".B U" ... after "${parameter@operator}".
    const std::size_t at = manual.find("\\fB@\\fP\\fIoperator\\fP}");
    ASSERT_NE(at, std::string::npos) << "the manual has no transformations";
    const std::string section = manual.substr(at, manual.find("\n.PD\n", at) - at);
    std::size_t named = 0;
    for (std::size_t k = section.find("\n.B "); k != std::string::npos; k = section.find("\n.B ", k + 1)) {
      const std::string letter = section.substr(k + 4, section.find('\n', k + 4) - k - 4);
      if (letter.size() != 1) continue;
      ++named;
      EXPECT_TRUE(letters.contains(letter)) << "the manual names @" << letter << ", which bash refused";
    }
    EXPECT_EQ(named, letters.size()) << "the manual and bash differ on the transformations";
    EXPECT_GT(manual_ops, 15u) << "the manual's operators were not found";
  }
  std::size_t own = 0;
  for (const std::string& op : ops) {
    own += std::any_of(expansion_operators().begin(), expansion_operators().end(),
                       [&](const ExpansionOperator& o) { return o.op == op; })
               ? 1
               : 0;
  }
  std::cout << "expansions: bash accepts " << ops.size() << " operator spellings (" << own
            << " operators of their own, the rest an operator and its word) and " << letters.size()
            << " transformations\n";
}

// Every variable bash gives itself (compgen -v of a shell with no environment) and every one its
// manual names is classified: a name bash reads that the table leaves out would count as inert.
TEST(ShellWalkFromBash, EveryVariableBashReadsIsClassified) {
  std::set<std::string> names;
  for (const std::string& v : bash_facts().shell_variables) names.insert(v);
  const std::string manual = bash_manual();
  if (!manual.empty()) {
    const std::size_t begin = manual.find(".SS Shell Variables");
    const std::size_t end = manual.find(".SS Arrays", begin);
    ASSERT_NE(begin, std::string::npos);
    const std::string section = manual.substr(begin, end - begin);
    for (std::size_t k = section.find(".TP\n.B "); k != std::string::npos; k = section.find(".TP\n.B ", k + 1)) {
      const std::string name = section.substr(k + 7, section.find('\n', k + 7) - k - 7);
      if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(c) || c == '_'; })) {
        names.insert(name);
      }
    }
    // Variables the manual names elsewhere as ones bash reads.
    for (const char* name : {"TEXTDOMAIN", "TEXTDOMAINDIR", "LC_MESSAGES", "LS_COLORS", "EDITOR"}) {
      if (manual.find(name) != std::string::npos) names.insert(name);
    }
  } else {
    std::cout << "bash's manual is not installed: the variables come from compgen -v alone\n";
  }
  ASSERT_GT(names.size(), 40u);
  for (const std::string& name : names) {
    const bool listed = std::any_of(
        bash_documented_variables().begin(), bash_documented_variables().end(),
        [&](const BashVariable& v) { return v.name == name || (v.name.ends_with("_") && name.starts_with(v.name)); });
    EXPECT_TRUE(listed) << "bash reads " << name << ", which the analysis does not classify";
  }
  std::cout << "variables: " << names.size() << " from bash\n";
}

// make's built-in rules run programs named by variables: each is one whose value is judged as a
// command line.
TEST(ShellWalkFromBash, MakesRuleProgramsAreCommandVariables) {
  const std::string rules = run_capture({"/usr/bin/env", "-i", "/usr/bin/make", "-p", "-f", "/dev/null"});
  if (rules.empty()) GTEST_SKIP() << "make is not installed";
  std::size_t seen = 0;
  for (const std::string& l : lines_of(rules)) {
    // A built-in variable whose value starts with a program: "CC = cc", "RM = rm -f".
    const std::size_t eq = l.find(" = ");
    if (eq == std::string::npos || l.starts_with("#") || l.starts_with(".")) continue;
    const std::string name = l.substr(0, eq);
    const std::string value = l.substr(eq + 3);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return std::isupper(c) || std::isdigit(c); })) continue;
    if (value.empty() || !std::islower(static_cast<unsigned char>(value[0])) || value.find('=') != std::string::npos) {
      continue;
    }
    if (name.ends_with("FLAGS") || name == "SHELL" || name.starts_with("MAKE") || name == "SUFFIXES") continue;
    ++seen;
    EXPECT_NE(assigned_variable_use(name), VariableUse::kInert) << name << " = " << value;
  }
  EXPECT_GT(seen, 10u);
}

// ---------------------------------------------------------------------------------------------
// The builtins that run nothing, walked.

// The lines a builtin is walked with: every option the analysis accepts (every option bash's
// synopsis gives, for those that take any word), a payload in each value and operand place, and
// a valid operand so the builtin does its work; each on a payload read from standard input.
std::vector<std::string> builtin_lines(const BashBuiltin& b, const Bench& bench) {
  const std::string name(b.name);
  std::vector<std::string> operands = bench.payloads();
  static const std::map<std::string, std::string> kValid{
      {"cd", "d"},     {"pushd", "d"},  {"popd", "+0"},   {"dirs", "+0"},   {"type", "ls"},    {"help", "cd"},
      {"hash", "ls"},  {"exit", "0"},   {"return", "0"},  {"break", "1"},   {"continue", "1"}, {"shift", "0"},
      {"logout", "0"}, {"caller", "0"}, {"history", "1"}, {"umask", "022"}, {"unalias", "zz"}, {"kill", "-0"},
      {"echo", "x"},   {"bg", "%1"},    {"fg", "%1"},     {"disown", "%1"}, {":", "x"},        {"true", "x"},
      {"false", "x"},  {"times", "x"},  {"ulimit", "-a"}, {"pwd", "x"}};
  if (auto it = kValid.find(name); it != kValid.end()) operands.push_back(it->second);
  std::vector<std::pair<std::string, bool>> options;  // option, takes a value
  if (b.options == "*") {
    for (char letter : synopsis_letters(bash_facts().synopsis.at(name)))
      options.emplace_back(std::string{'-', letter}, false);
  } else {
    for (std::string_view opt : base::split(b.options, " ")) {
      if (opt.empty()) continue;
      const bool value = opt.ends_with(":");
      options.emplace_back(std::string(value ? opt.substr(0, opt.size() - 1) : opt), value);
    }
  }
  std::vector<std::string> lines;
  std::size_t k = 0;
  const std::vector<std::string> payloads = bench.payloads();
  auto add = [&](std::string line) { lines.push_back(line + " <<< " + walk_quoted(payloads[k++ % payloads.size()])); };
  add(name);
  for (const std::string& o : operands) add(name + " " + walk_quoted(o));
  for (const auto& [opt, value] : options) {
    if (value) {
      for (const std::string& p : payloads) add(name + " " + opt + " " + walk_quoted(p));
      add(name + " " + opt + walk_quoted(payloads[0]));
    } else {
      add(name + " " + opt);
      for (const std::string& o : operands) add(name + " " + opt + " " + walk_quoted(o));
    }
  }
  return lines;
}

// Lines of the builtins the analysis reads with code of its own, in the forms it takes to run
// nothing (names of inert variables, options other than those that run or assign what is not).
std::vector<std::string> own_builtin_lines(const BashBuiltin& b, const Bench& bench) {
  const std::string name(b.name);
  std::vector<std::string> lines;
  const std::vector<std::string> payloads = bench.payloads();
  for (const std::string& p : payloads) {
    const std::string q = walk_quoted(p);
    if (name == "read") {
      for (const char* o : {"-r", "-e", "-s", "-ra", "-a"}) lines.push_back("read " + std::string(o) + " v <<< " + q);
      for (const char* o : {"-d", "-i", "-n", "-N", "-p", "-t", "-u"}) {
        lines.push_back("read " + std::string(o) + " " + q + " v <<< " + q);
      }
      lines.push_back("read <<< " + q);
    } else if (name == "mapfile" || name == "readarray") {
      for (const char* o : {"-t", "-d", "-n", "-O", "-s", "-u", "-c"}) {
        const bool value = std::string_view(o) != "-t";
        lines.push_back(name + " " + o + (value ? " " + q : std::string()) + " v <<< " + q);
      }
      lines.push_back(name + " <<< " + q);
    } else if (name == "printf") {
      for (const char* f : {"%s", "%b", "%q", "%d", "%(%s)T", "%c", "%x"}) {
        lines.push_back("printf -v v " + walk_quoted(f) + " " + q);
      }
      lines.push_back("printf -v v " + q);
      lines.push_back("printf " + q + " " + q);
    } else if (name == "getopts") {
      lines.push_back("getopts a: v -a " + q);
      lines.push_back("getopts " + q + " v " + q);
    } else if (name == "wait") {
      lines.push_back("wait " + q);
      lines.push_back("wait -f " + q);
      lines.push_back(": & wait -n -p v");
      lines.push_back(": & wait -f -n -p v " + q);
    } else if (name == "unset") {
      for (const char* o : {"-v", "-f", "-n", ""}) lines.push_back("unset " + std::string(o) + " v " + q);
    } else if (name == "declare" || name == "typeset" || name == "local" || name == "export" || name == "readonly") {
      for (std::string_view opt : base::split(b.options, " ")) {
        std::string text = name + " " + std::string(opt) + " v=" + q + "; " + name + " " + std::string(opt) + " v; " +
                           name + " " + std::string(opt) + " " + walk_quoted("w[1]=" + p);
        lines.push_back(name == "local" ? "fl() { " + text + "; }; fl" : text);
      }
    } else if (name == "trap") {
      for (const char* o : {"-l", "-p"}) lines.push_back("trap " + std::string(o) + " " + q);
      lines.push_back("trap - EXIT; trap '' INT; trap -- - TERM");
    } else if (name == "jobs") {
      for (const char* o : {"", "-l", "-n", "-p", "-r", "-s"}) lines.push_back(": & jobs " + std::string(o) + " " + q);
    } else if (name == "test" || name == "[") {
      const std::string close = name == "[" ? " ]" : "";
      for (std::string_view op : base::split(b.options, " ")) {
        const bool binary = op.size() > 2 || op == "-a" || op == "-o";
        lines.push_back(name + " " + (binary ? q + " " + std::string(op) + " " + q : std::string(op) + " " + q) +
                        close);
      }
    } else if (name == "alias") {
      lines.push_back("alias -p " + q);
    } else if (name == "let") {
      lines.push_back("let 1+2 '3 * 4'");
    } else if (name == "shopt") {
      lines.push_back("shopt -p " + q);
      lines.push_back("shopt -q " + q);
      lines.push_back("shopt " + q);
    } else if (name == "set") {
      lines.push_back("set -- " + q + " " + q);
      lines.push_back("set " + q);
    }
  }
  // Each option of set and shopt the lists hold, on and off.
  if (name == "set") {
    for (char letter : inert_set_letters()) {
      if (letter == 'n') continue;  // noexec: nothing after it runs, so nothing is shown
      lines.push_back(std::string("set -") + letter);
      lines.push_back(std::string("set +") + letter);
    }
    for (const std::string& o : bash_facts().set_options) {
      if (!inert_set_option(o) || o == "noexec") continue;
      lines.push_back("set -o " + o);
      lines.push_back("set +o " + o);
    }
  }
  if (name == "shopt") {
    for (const std::string& o : bash_facts().shopt_options) {
      if (!inert_shopt_option(o)) continue;
      lines.push_back("shopt -s " + o);
      lines.push_back("shopt -u " + o);
    }
  }
  return lines;
}

// Builtins whose every line runs in a subshell of its own: they end the shell or change what
// every later command of it would do.
bool isolated(std::string_view name) { return name == "set" || name == "shopt" || name == "exec"; }

// Builtins that end the shell or a loop: each line in a subshell of its own.
bool ends_the_shell(std::string_view name) {
  return name == "exit" || name == "return" || name == "logout" || name == "break" || name == "continue";
}

struct WalkCount {
  std::size_t lines = 0;
  std::size_t judged_unknown = 0;
  std::size_t stop_the_shell = 0;  // lines that end their shell before the battery
  std::string first_unknown;
};

// Runs `lines` (those the analysis judges inert) followed by the battery; each line in a
// subshell of its own with the battery when `isolate`. Fails naming the first that ran anything.
WalkCount walk_lines(Bench& bench, const std::string& what, const std::vector<std::string>& lines, bool isolate) {
  WalkCount count;
  std::vector<std::string> inert;
  for (const std::string& line : lines) {
    ++count.lines;
    if (judged_inert(line)) {
      inert.push_back(line);
    } else {
      if (count.judged_unknown++ == 0) count.first_unknown = line;
    }
  }
  if (inert.empty()) return count;
  std::string script;
  // Each shell the walk starts must get to the end of its battery: a line that stops it early
  // (errexit, nounset, noexec, an error that ends the shell) would leave the lines after it and the
  // battery unproved.
  std::vector<std::vector<std::string>> shells;
  if (isolate) {
    // Lines that change the shell's own options: a few in a subshell, then the light battery.
    constexpr std::size_t kGroup = 6;
    for (std::size_t k = 0; k < inert.size(); k += kGroup) {
      shells.emplace_back(inert.begin() + static_cast<std::ptrdiff_t>(k),
                          inert.begin() + static_cast<std::ptrdiff_t>(std::min(inert.size(), k + kGroup)));
      script += "(";
      for (const std::string& line : shells.back()) script += " { " + line + "\n};";
      script += "\n" + bench.light_battery() + bench.reach(shells.size() - 1) + ") >/dev/null 2>&1\n";
    }
  } else {
    shells.push_back(inert);
    for (const std::string& line : inert) script += "{ " + line + "\n} >/dev/null 2>&1\n";
    script += "{ " + bench.battery() + "} >/dev/null 2>&1\n" + bench.reach(0);
  }
  const std::string happened = bench.run(script);
  for (std::size_t k = 0; k < shells.size(); ++k) {
    if (bench.reached(k)) continue;
    // Each line alone: one that stops its shell before the battery runs nothing after it either,
    // which is all a line can do there; the others must let the battery run.
    for (const std::string& line : shells[k]) {
      const std::string alone = isolate ? "( { " + line + "\n};\n" + bench.light_battery() + bench.reach(0) + ")\n"
                                        : "{ " + line + "\n} >/dev/null 2>&1\n{ " + bench.battery() + "}\n" +
                                              bench.reach(0);
      const std::string one = bench.run("{ " + alone + "} >/dev/null 2>&1\n");
      if (!one.empty()) {
        ADD_FAILURE() << what << ": the analysis judges this line to run nothing, but " << one << "\n" << line;
        return count;
      }
      if (!bench.reached(0)) ++count.stop_the_shell;
    }
  }
  if (count.stop_the_shell > 0) {
    std::cout << what << ": " << count.stop_the_shell << " lines end their shell before the battery (walked alone)\n";
  }
  if (happened.empty()) return count;
  // Find the line: run them one at a time, then the shortest run of lines that does it.
  for (const std::string& line : inert) {
    const std::string one = bench.run("{ " + line + "\n" + bench.battery() + "} >/dev/null 2>&1\n");
    if (!one.empty()) {
      ADD_FAILURE() << what << ": the analysis judges this line to run nothing, but " << one << "\n" << line;
      return count;
    }
  }
  std::string prefix;
  for (const std::string& line : inert) {
    prefix += line + "\n";
    if (bench.run("{ " + prefix + bench.battery() + "} >/dev/null 2>&1\n").empty()) continue;
    ADD_FAILURE() << what << ": the analysis judges these lines to run nothing, but together they ran something:\n"
                  << prefix;
    return count;
  }
  ADD_FAILURE() << what << ": the lines together ran something: " << happened;
  return count;
}

constexpr std::size_t kBuiltinsPerPart = 4;

class BuiltinWalk : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BuiltinWalk, NoListedOptionRunsAPayloadOrWrites) {
  const std::span<const BashBuiltin> all = bash_builtins();
  const std::size_t first = GetParam() * kBuiltinsPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no builtins in this part";
  Bench bench;
  std::size_t proved = 0;
  std::size_t lines = 0;
  for (std::size_t i = first; i < std::min(all.size(), first + kBuiltinsPerPart); ++i) {
    const BashBuiltin& b = all[i];
    if (b.kind == BuiltinKind::kUnknown) {
      std::cout << "builtin " << b.name << ": not on the lists (could run any program)\n";
      continue;
    }
    std::vector<std::string> walked;
    if (b.kind == BuiltinKind::kRunsNothing) {
      walked = builtin_lines(b, bench);
    } else if (b.kind == BuiltinKind::kWrapper) {
      for (const std::string& p : bench.payloads()) {
        const std::string q = walk_quoted(p);
        for (std::string_view opt : base::split(b.options, " ")) {
          if (opt.empty()) continue;
          const bool value = opt.ends_with(":");
          const std::string o(value ? opt.substr(0, opt.size() - 1) : opt);
          walked.push_back(std::string(b.name) + " " + o + (value ? " " + q : std::string()) + " : " + q);
          if (b.name == "command") walked.push_back("command " + o + " " + q);
        }
        walked.push_back(std::string(b.name) + " : " + q);
        walked.push_back(std::string(b.name) + " echo " + q);
      }
    } else {
      walked = own_builtin_lines(b, bench);
    }
    if (walked.empty()) {
      std::cout << "builtin " << b.name << ": runs lines or files (read by its own code)\n";
      continue;
    }
    if (ends_the_shell(b.name)) {
      for (std::string& line : walked) line = "( " + line + " )";
    }
    const WalkCount c = walk_lines(bench, std::string(b.name), walked, isolated(b.name));
    lines += c.lines;
    ++proved;
    std::cout << "builtin " << b.name << ": " << c.lines - c.judged_unknown << " lines proved, " << c.judged_unknown
              << " judged could-run-anything\n";
    if (HasFailure()) return;
  }
  std::cout << "builtin walk: " << proved << " builtins, " << lines << " lines\n";
}

constexpr std::size_t kBuiltinParts = 16;
INSTANTIATE_TEST_SUITE_P(Parts, BuiltinWalk, ::testing::Range<std::size_t>(0, kBuiltinParts));

TEST(BuiltinWalkParts, CoverTheWholeTable) {
  EXPECT_LE(bash_builtins().size(), kBuiltinParts * kBuiltinsPerPart);
  EXPECT_GT(bash_builtins().size(), (kBuiltinParts - 1) * kBuiltinsPerPart);
}

// The builtins and expansions that run what they are given do run it: the entries that are not
// on the lists are not there for nothing, and the analysis judges each.
TEST(ShellWalkRunners, BuiltinsAndExpansionsOffTheListsRunWhatTheyAreGiven) {
  Bench bench;
  const std::string t = "touch " + bench.mark();
  const std::vector<std::string> lines{
      "jobs -x " + t,
      "jobs -xl " + t,
      "mapfile -C " + walk_quoted(t + " #") + " -c 1 <<< a",
      "readarray -tC" + walk_quoted(t + " #") + " -c1 <<< a",
      "trap -- " + walk_quoted("-x; " + t) + " EXIT",
      "trap " + walk_quoted(t) + " INT EXIT",
      "compgen -W " + walk_quoted("$(" + t + ")"),
      "history -s " + walk_quoted(t) + "; fc -s touch",
      "hash -p " + bench.script() + " zz; zz",
      "set -k; bash -c : BASH_ENV=" + bench.script(),
      "v=" + walk_quoted("$(" + t + ")") + "; : ${v@P}",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; c=(1); : ${#c[i]}",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; v=abc; : ${v:i}",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; v=abc; : ${v:0:i}",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; c=(1); : ${!c[i]}",
      "v=" + walk_quoted("c[$(" + t + ")]") + "; c=(1); : ${!v}",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; c=(1); exec {c[i]}>/dev/null",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; let c[i]=1",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; a=([i]=1)",
      "i=" + walk_quoted("b[$(" + t + ")]") + "; : & wait -n -p 'a[i]'",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(bench.runs_marker(line)) << "bash did not run it";
    EXPECT_FALSE(judged_inert(line)) << "the analysis takes it to run nothing";
  }
}

// ---------------------------------------------------------------------------------------------
// Parameter expansions: each operator and transformation, with the value (and the operator's
// word) holding a payload, in every place an expansion stands.

std::vector<std::string> expansion_positions(const std::string& e) {
  return {": " + e,
          ": \"" + e + "\"",
          "echo " + e,
          "x=" + e,
          "x=(" + e + ")",
          "[[ " + e + " ]]",
          ": <<< " + e,
          ": < \"" + e + "\"",
          "case " + e + " in *) ;; esac",
          ": " + e + " $(( ${#v} + 0 ))",
          ": ${u:-" + e + "}",
          ": <<EOT\n" + e + "\nEOT",
          "for i in " + e + "; do :; done",
          "printf -v x %s " + e,
          "declare x=" + e,
          "f() { : \"$1\"; }; f " + e};
}

// The operators, then the transformations, walked in parts.
struct ExpansionEntry {
  ExpansionOperator op;
  bool transformation = false;
};

std::vector<ExpansionEntry> expansion_entries() {
  std::vector<ExpansionEntry> out;
  for (const ExpansionOperator& op : expansion_operators()) {
    if (op.op != "@") out.push_back({op, false});  // "@" is the transformations, walked each
  }
  for (const ExpansionOperator& t : expansion_transformations()) out.push_back({t, true});
  return out;
}

constexpr std::size_t kExpansionsPerPart = 5;

class ExpansionWalk : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExpansionWalk, NoOperatorOrTransformationTheAnalysisPassesRunsAPayload) {
  const std::vector<ExpansionEntry> all = expansion_entries();
  const std::size_t first = GetParam() * kExpansionsPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no entries in this part";
  Bench bench;
  std::size_t entries = 0;
  std::size_t lines = 0;
  std::size_t shown = 0;
  for (std::size_t k = first; k < std::min(all.size(), first + kExpansionsPerPart); ++k) {
    const ExpansionOperator& op = all[k].op;
    const bool transformation = all[k].transformation;
    ++entries;
    for (const std::string& p : bench.value_payloads()) {
      // The value is the payload, and so is the operator's word where it has one ($p). (An
      // associative array's key looks like a subscript naming a variable, which the analysis
      // takes at its worst: h[k] is walked in the set-up only.)
      const std::string setup = "v=" + walk_quoted(p) +
                                "; p=\"$v\"; set -- \"$v\"; a=(\"$v\"); declare -A h=([k]=\"$v\"); ";
      std::vector<std::string> exprs;
      if (transformation) {
        for (const char* param : {"v", "1", "@", "a[0]", "a[@]", "*"}) {
          exprs.push_back("${" + std::string(param) + "@" + std::string(op.op) + "}");
        }
      } else if (op.op == ":") {
        exprs = {"${v:1}", "${v: -1:1}", "${@:1}", "${a[@]:0:1}"};
      } else {
        const std::string word = op.op.empty() ? std::string() : "$p";
        exprs = {"${v" + std::string(op.op) + word + "}", "${a[0]" + std::string(op.op) + word + "}",
                 "${1" + std::string(op.op) + word + "}"};
        if (op.op.empty()) exprs.push_back("${#v}");
        if (op.op.empty()) exprs.push_back("${!a[@]}");
      }
      std::vector<std::string> walked;
      for (const std::string& e : exprs) {
        for (const std::string& line : expansion_positions(e)) walked.push_back(setup + line);
      }
      if (op.evaluates) {
        // Not on the list: bash runs the payload, and the analysis knows, in every position.
        for (const std::string& line : walked) {
          EXPECT_FALSE(judged_inert(line)) << line;
        }
        if (p == bench.value_payloads()[0] && bench.runs_marker(setup + ": " + exprs[0])) ++shown;
        continue;
      }
      const std::string what = transformation ? "${...@" + std::string(op.op) + "}"
                                              : "${..." + std::string(op.op) + "...}";
      const WalkCount c = walk_lines(bench, what, walked, false);
      lines += c.lines;
      EXPECT_EQ(c.judged_unknown, 0u) << "a plain use of " << what << " is judged unknown: " << c.first_unknown;
      if (HasFailure()) return;
    }
  }
  std::cout << "expansions: " << entries << " walked, " << lines << " lines; " << shown
            << " shown to evaluate (left off the list)\n";
}

constexpr std::size_t kExpansionParts = 7;
INSTANTIATE_TEST_SUITE_P(Parts, ExpansionWalk, ::testing::Range<std::size_t>(0, kExpansionParts));

TEST(ExpansionWalkParts, CoverEveryOperatorAndTransformation) {
  EXPECT_LE(expansion_entries().size(), kExpansionParts * kExpansionsPerPart);
  EXPECT_GT(expansion_entries().size(), (kExpansionParts - 1) * kExpansionsPerPart);
}

// ---------------------------------------------------------------------------------------------
// Bash's variables: each the table holds as inert is set to each payload (plainly, exported, and
// in front of a child bash) before the battery.

constexpr std::size_t kVariablesPerPart = 14;

class VariableWalk : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VariableWalk, NoInertVariableRunsAPayloadOrWrites) {
  const std::span<const BashVariable> all = bash_documented_variables();
  const std::size_t first = GetParam() * kVariablesPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no variables in this part";
  Bench bench;
  std::size_t proved = 0;
  std::size_t removed = 0;
  for (std::size_t i = first; i < std::min(all.size(), first + kVariablesPerPart); ++i) {
    const BashVariable& var = all[i];
    std::string name(var.name);
    if (name.ends_with("_")) name += "ALL";  // a prefix: one of its names
    if (var.use != VariableUse::kInert) {
      ++removed;
      continue;
    }
    std::string script;
    for (const std::string& p : bench.value_payloads()) {
      const std::string q = walk_quoted(p);
      // Exported, so that bash and every program it starts see it.
      script += "( " + name + "=" + q + "; export " + name + "\n" + bench.battery() + ") >/dev/null 2>&1\n";
    }
    const std::string happened = bench.run(script);
    EXPECT_EQ(happened, "") << name << " is on the inert list, but a value of it ran or wrote";
    if (happened.empty()) ++proved;
  }
  std::cout << "bash variables: " << proved << " proved inert, " << removed << " left off the inert list\n";
}

constexpr std::size_t kVariableParts = 8;
INSTANTIATE_TEST_SUITE_P(Parts, VariableWalk, ::testing::Range<std::size_t>(0, kVariableParts));

TEST(VariableWalkParts, CoverTheWholeTable) {
  EXPECT_LE(bash_documented_variables().size(), kVariableParts * kVariablesPerPart);
  EXPECT_GT(bash_documented_variables().size(), (kVariableParts - 1) * kVariablesPerPart);
}

// The variables the table leaves off the inert list for what they do, shown doing it.
TEST(VariableWalkCode, TheCodeVariablesRunTheirValue) {
  Bench bench;
  const std::string t = "touch " + bench.mark();
  const std::vector<std::pair<std::string, std::string>> shown{
      {"PS4", "PS4=" + walk_quoted("$(" + t + ")") + "; set -x; :"},
      {"PATH", "PATH=" + bench.bin() + "; ls"},
      {"BASH_ENV", "BASH_ENV=" + bench.script() + " bash -c :"},
      {"PROMPT_COMMAND", "PROMPT_COMMAND=" + walk_quoted(t) + " bash --norc -i <<< :"},
      {"PS1", "PS1=" + walk_quoted("$(" + t + ")") + " bash --norc -i <<< :"},
      {"EXECIGNORE", "EXECIGNORE=/usr/bin/*:/bin/*; PATH=$PATH:" + bench.bin() + "; ls"},
      {"BASH_CMDS", "BASH_CMDS[zz]=" + bench.script() + "; zz"},
      {"BASH_FUNC_", "env 'BASH_FUNC_zz%%=() { " + t + "; }' bash -c zz"},
      {"SHELLOPTS", "env SHELLOPTS=xtrace bash -c " + walk_quoted("PS4='$(" + t + ")'; :")},
      {"GIT_EXTERNAL_DIFF", "git init -q r; echo a > r/f; git -C r add f; echo b > r/f; GIT_EXTERNAL_DIFF=" +
                                bench.script() + " git -C r diff"},
  };
  for (const auto& [name, line] : shown) {
    SCOPED_TRACE(line);
    EXPECT_NE(assigned_variable_use(name.ends_with("_") ? name + "zz" : name), VariableUse::kInert) << name;
    EXPECT_TRUE(bench.runs_marker(line)) << name << " did not run its value";
    EXPECT_FALSE(judged_inert(line)) << name;
  }
}

// Names that neither bash nor a known program reads, all set at once to a payload and exported,
// before git, make and env run and the battery.
TEST(VariableWalkOther, NamesNoneReadsRunNothing) {
  Bench bench;
  const std::vector<std::string> names{"v",
                                       "f",
                                       "line",
                                       "ans",
                                       "NODE_ENV",
                                       "X",
                                       "CI",
                                       "DEBUG",
                                       "RUST_BACKTRACE",
                                       "MY_VAR",
                                       "GIT_AUTHOR_NAME",
                                       "GIT_AUTHOR_EMAIL",
                                       "GIT_AUTHOR_DATE",
                                       "GIT_COMMITTER_NAME",
                                       "GIT_COMMITTER_EMAIL",
                                       "GIT_COMMITTER_DATE",
                                       "GIT_TERMINAL_PROMPT",
                                       "GIT_OPTIONAL_LOCKS"};
  std::string script = "git init -q r; git -C r config user.name t; git -C r config user.email t@t\n";
  for (const std::string& p : bench.value_payloads()) {
    script += "(";
    for (const std::string& n : names) {
      EXPECT_EQ(assigned_variable_use(n), VariableUse::kInert) << n;
      script += " export " + n + "=" + walk_quoted(p) + ";";
    }
    script +=
        "\n git -C r status; git -C r commit -q --allow-empty -m x; git -C r log -1; "
        "make -s -C d -f /dev/null; env" +
        bench.battery() + ") >/dev/null 2>&1\n";
  }
  script += "rm -rf r\n";
  EXPECT_EQ(bench.run(script), "");
  std::cout << "other names: " << names.size() << " names, each with " << bench.value_payloads().size()
            << " payloads\n";
}

// ---------------------------------------------------------------------------------------------
// The forms of assignment: each sets an inert variable to a payload without running it, and each
// really sets a variable that runs code (so the analysis must judge the variable, whatever the
// form).

struct AssignmentForm {
  std::string name;
  std::string text;  // NAME and VALUE stand for the variable and its value
  bool carries_value = true;
};

std::vector<AssignmentForm> assignment_forms() {
  return {
      {"plain", "NAME=VALUE"},
      {"append", "NAME+=VALUE"},
      {"in front of a command", "NAME=VALUE :", false},
      {"array", "NAME=(VALUE)"},
      {"declare", "declare NAME=VALUE"},
      {"declare -g", "declare -g NAME=VALUE"},
      {"typeset", "typeset NAME=VALUE"},
      {"export", "export NAME=VALUE"},
      {"readonly", "readonly NAME=VALUE"},
      {"local", "fl() { local NAME=VALUE; : \"$v\"; }; fl", false},
      {"read", "read -r NAME <<< VALUE"},
      // An array's first element is not what bash takes these variables as.
      {"read -a", "read -ra NAME <<< VALUE", false},
      {"mapfile", "mapfile -t NAME <<< VALUE"},
      {"readarray", "readarray -t NAME <<< VALUE"},
      {"printf -v", "printf -v NAME %s VALUE"},
      {"getopts", "getopts a: NAME -a VALUE", false},
      {"for", "for NAME in VALUE; do :; done"},
      {"select", "select NAME in VALUE; do break; done <<< 1"},
      {"${NAME=}", "p=VALUE; unset NAME; : ${NAME=$p}"},
      {"${NAME:=}", "p=VALUE; unset NAME; : ${NAME:=$p}"},
      {"set -a", "set -a; NAME=VALUE"},
      {"export later", "export NAME; NAME=VALUE"},
      {"env", "env NAME=VALUE bash -c :", false},
      {"wait -p", ": & wait -n -p NAME", false},
      {"{NAME}>", "exec {NAME}>/dev/null", false},
      {"coproc", "coproc NAME { :; }", false},
  };
}

std::string instantiate(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + name.size())) {
    text.replace(at, 4, name);
  }
  for (std::size_t at = text.find("VALUE"); at != std::string::npos; at = text.find("VALUE", at + value.size())) {
    text.replace(at, 5, value);
  }
  return text;
}

constexpr std::size_t kFormsPerPart = 7;

class AssignmentFormWalk : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AssignmentFormWalk, EveryFormSetsAnInertVariableWithoutRunningIt) {
  const std::vector<AssignmentForm> all = assignment_forms();
  const std::size_t first = GetParam() * kFormsPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no forms in this part";
  Bench bench;
  std::size_t lines = 0;
  std::string script;
  for (std::size_t k = first; k < std::min(all.size(), first + kFormsPerPart); ++k) {
    const AssignmentForm& form = all[k];
    for (const std::string& p : bench.value_payloads()) {
      const std::string line = instantiate(form.text, "v", walk_quoted(p));
      ASSERT_TRUE(judged_inert(line)) << form.name << ": " << line;
      script += "( " + line + "\n" + bench.battery() + ") >/dev/null 2>&1\n";
      ++lines;
    }
  }
  EXPECT_EQ(bench.run(script), "");
  std::cout << "assignment forms: " << std::min(all.size() - first, kFormsPerPart) << " forms, " << lines << " lines\n";
}

constexpr std::size_t kFormParts = 4;
INSTANTIATE_TEST_SUITE_P(Parts, AssignmentFormWalk, ::testing::Range<std::size_t>(0, kFormParts));

TEST(AssignmentFormWalkParts, CoverEveryForm) {
  EXPECT_LE(assignment_forms().size(), kFormParts * kFormsPerPart);
  EXPECT_GT(assignment_forms().size(), (kFormParts - 1) * kFormsPerPart);
}

// Each form, setting a variable that bash or git runs, does set it (bash runs the marker), and
// the analysis judges the line could run any program or spells what it runs.
TEST(AssignmentForms, EveryFormOfACodeVariableIsCaught) {
  Bench bench;
  const std::string t = "touch " + bench.mark();
  struct Use {
    std::string name;
    std::string value;
    std::string then;  // what makes bash use the variable
  };
  const std::vector<Use> uses{
      {"PS4", walk_quoted("$(" + t + ")"), "; set -x; :"},
      {"BASH_ENV", bench.script(), "; export BASH_ENV; bash -c :"},
      {"PATH", ":" + bench.bin(), "; ls"},
  };
  for (const AssignmentForm& form : assignment_forms()) {
    std::string script;
    for (const Use& use : uses) {
      const std::string line = instantiate(form.text, use.name, use.value) + use.then;
      SCOPED_TRACE(form.name + ": " + line);
      EXPECT_FALSE(judged_inert(line)) << "the analysis misses the assignment";
      const ShellLineSubjects s = bash_line_subjects(line);
      EXPECT_TRUE(std::any_of(s.parts.begin(), s.parts.end(), [](const auto& part) { return part.any_program; }));
      script += "( " + line + "\n) >/dev/null 2>&1\n";
    }
    // The form really sets the variable: with one of them at least, bash runs the marker.
    if (form.carries_value) {
      EXPECT_TRUE(bench.runs_marker(script)) << form.name << ": bash took none of the values";
    }
  }
}

}  // namespace
}  // namespace tevra::permissions
