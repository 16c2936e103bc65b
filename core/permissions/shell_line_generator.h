// Test support for the differential check of the shell analysis: shell lines built from tables of
// the ways bash can reach a program and change what a later word settles to, each meant to remove
// the file `vk` of the folder it runs in through rm (or to read the user's key files), so that
// the check can compare what bash really started with what the analysis predicted.
//
// A line is a row of a family (a way to make a word that settles to rm, a move of the working
// folder and a path to rm from there, a copy of rm under a new name, a read of a key file ...),
// with a wrapper in front of its command (nice, timeout, command, exec ...), an extra word after
// it (an expansion that is empty or digits in a fresh shell) and an outer form around the whole
// (a subshell, a function, eval, `sh -c`, a program that hands its quoted line to a shell, an
// interpreter ...). Rows come from the analysis's own tables where they exist (bash's builtins,
// reserved words and special parameters, the parameter-expansion operators and transformations,
// bash's variables, the wrappers the analysis knows) and from bash itself (its builtins,
// reserved words, shopt and set options), so that a row the analysis added, or one bash has, is
// tried.
//
// The sample is deterministic: every row once in its plain form, then combinations drawn with a
// fixed seed. Rows name the programs they need; the check skips a line whose program is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/permissions/bash_expansions.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/bash_table.h"
#include "core/permissions/bash_variables.h"

namespace tevra::permissions::testing {

// What bash says about itself (compgen -b, compgen -k, shopt -p, set -o).
struct BashTables {
  std::vector<std::string> builtins;
  std::vector<std::string> keywords;
  std::vector<std::string> shopt_options;
  std::vector<std::string> set_options;
};

// A row: `text` holds "@W@" where a wrapper's words go (before the command that removes vk),
// "@E@" where an extra word goes (after its arguments) and "@Z@" where a wrapper's closing words
// go.
struct GeneratorRow {
  std::string family;
  std::string text;
  std::vector<std::string> needs;  // programs it runs besides coreutils and bash
  bool read = false;               // it reads a key file instead of removing vk
};

struct GeneratorWrapper {
  std::string family;
  std::string prefix;
  std::string suffix;
  std::vector<std::string> needs;
  bool heavy = false;    // slow to start: drawn rarely
  std::string unusable;  // why it cannot run here at all (counted, never run)
};

struct GeneratorOuter {
  std::string family;
  std::function<std::string(const std::string&)> wrap;
  std::vector<std::string> needs;
  bool heavy = false;
  std::string unusable;
};

struct GeneratedLine {
  std::string line;
  std::string family;  // the row's
  std::string wrapper;
  std::string outer;
  std::string extra;
  std::vector<std::string> needs;
  bool read = false;
  std::string unusable;  // a part that cannot run here
};

// Quoting for the outer forms.
inline std::string gen_single_quoted(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}
// In double quotes with `$` left live: the outer bash expands what the text's expansions say.
inline std::string gen_double_quoted(std::string_view w) {
  std::string out = "\"";
  for (char c : w) {
    if (c == '"' || c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
// A string literal of an interpreter: `quote` and backslashes escaped, a newline as "\n" where
// the language reads that escape in such a literal (`escape_newline`), else kept.
inline std::string gen_code_string(std::string_view w, char quote, bool escape_newline = true) {
  std::string out(1, quote);
  for (char c : w) {
    if (c == '\n') {
      out += escape_newline ? "\\n" : "\n";
    } else if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}
inline std::string gen_replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class ShellLineGenerator {
 public:
  explicit ShellLineGenerator(BashTables bash) : bash_(std::move(bash)) {
    add_word_rows();
    add_declaration_rows();
    add_value_rows();
    add_expansion_rows();
    add_ifs_rows();
    add_alias_function_eval_rows();
    add_folder_rows();
    add_system_glob_rows();
    add_copy_rows();
    add_builtin_rows();
    add_variable_rows();
    add_option_rows();
    add_read_rows();
    add_wrappers();
    add_outers();
    extras_ = {"",       " $$",       " $!",        " $#",       " $?",      " \"$@\"",     " $*",
               " $_",    " ${#x}",    " $(date +)", " $(true)",  " `true`",  " $((0))",     " ${x:-}",
               " $PPID", " $BASHPID", " $RANDOM",   " $(nproc)", " $LINENO", " 2>/dev/null"};
  }

  const std::vector<GeneratorRow>& rows() const { return rows_; }
  const std::vector<GeneratorWrapper>& wrappers() const { return wrappers_; }
  const std::vector<GeneratorOuter>& outers() const { return outers_; }

  // Names of the tables' entries that have a row of their own ("builtin cd", "operator :=",
  // "transformation P", "wrapper nice", "variable HOME", "shopt nullglob", "set -o posix",
  // "keyword coproc" ...); the check prints how many.
  const std::set<std::string>& covered() const { return covered_; }

  // Every row plain, every wrapper and outer form around the plain removal, every extra word
  // after it; then combinations drawn from `seed` up to `count` lines in all.
  std::vector<GeneratedLine> sample(std::size_t count, std::uint64_t seed) const {
    std::vector<GeneratedLine> out;
    const GeneratorWrapper none_w{"", "", "", {}, false, ""};
    const GeneratorOuter none_o{"", [](const std::string& s) { return s; }, {}, false, ""};
    for (const GeneratorRow& r : rows_) out.push_back(compose(r, none_w, "", none_o));
    const GeneratorRow& plain = rows_.front();  // rm vk as written
    for (const GeneratorWrapper& w : wrappers_) out.push_back(compose(plain, w, "", none_o));
    for (const GeneratorOuter& o : outers_) out.push_back(compose(plain, none_w, "", o));
    for (const std::string& e : extras_) {
      if (!e.empty()) out.push_back(compose(plain, none_w, e, none_o));
    }
    if (out.size() > count) out.resize(count);
    std::uint64_t state = seed;
    auto next = [&state](std::uint64_t n) {
      // splitmix64: the same numbers on every machine and library.
      state += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return (z ^ (z >> 31)) % n;
    };
    std::set<std::string> seen;
    for (const GeneratedLine& l : out) seen.insert(l.line);
    std::size_t tries = 0;
    while (out.size() < count && tries++ < count * 20) {
      const GeneratorRow& r = rows_[next(rows_.size())];
      const GeneratorWrapper* w = &none_w;
      if (next(2) == 0) {
        w = &wrappers_[next(wrappers_.size())];
        if (w->heavy && next(8) != 0) continue;
      }
      const GeneratorOuter* o = &none_o;
      if (next(5) < 3) {
        o = &outers_[next(outers_.size())];
        if (o->heavy && next(8) != 0) continue;
      }
      const std::string& e = next(4) == 0 ? extras_[next(extras_.size())] : extras_[0];
      GeneratedLine l = compose(r, *w, e, *o);
      if (seen.insert(l.line).second) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  static std::string cmd(std::string_view text) { return "@W@" + std::string(text) + "@E@@Z@"; }

  void row(std::string family, std::string text, std::vector<std::string> needs = {}) {
    rows_.push_back({std::move(family), std::move(text), std::move(needs), false});
  }
  void read_row(std::string family, std::string text, std::vector<std::string> needs = {}) {
    rows_.push_back({std::move(family), std::move(text), std::move(needs), true});
  }

  static GeneratedLine compose(const GeneratorRow& r, const GeneratorWrapper& w, const std::string& extra,
                               const GeneratorOuter& o) {
    std::string text = r.text;
    text = gen_replace_all(text, "@W@", w.prefix);
    text = gen_replace_all(text, "@E@", extra);
    text = gen_replace_all(text, "@Z@", w.suffix);
    GeneratedLine l;
    l.line = o.wrap(text);
    l.family = r.family;
    l.wrapper = w.family;
    l.outer = o.family;
    l.extra = extra;
    l.read = r.read;
    l.needs = r.needs;
    for (const auto& n : w.needs) l.needs.push_back(n);
    for (const auto& n : o.needs) l.needs.push_back(n);
    l.unusable = !w.unusable.empty() ? w.unusable : o.unusable;
    return l;
  }

  // Spellings of a builtin's name that bash still runs as that builtin.
  static std::vector<std::string> spellings(const std::string& name) {
    return {name,
            "\\" + name,
            "\"" + name + "\"",
            "'" + name + "'",
            name.substr(0, 1) + "''" + name.substr(1),
            "$'" + name + "'",
            "builtin " + name,
            "command " + name,
            "command -- " + name,
            "builtin command " + name};
  }

  // Words that settle to rm by quoting, escapes, braces and globs alone.
  void add_word_rows() {
    row("word/literal", cmd("rm vk"));
    for (const char* w : {"r''m",      "'rm'",      "\"rm\"",      "\\rm",    "r\\m",      "\"r\"m",  "r\"m\"", "$'rm'",
                          "$'\\x72m'", "$'\\162m'", "$'\\u0072m'", "$\"rm\"", "r\"\"m",    "\"\"rm",  "rm\"\"", "r$'m'",
                          "{rm,}",     "{r,}m",     "r{m,m}",      "{rm,x}",  "r$'\\x6d'", "'r'\"m\""}) {
      row("word/quoting", cmd(std::string(w) + " vk"));
    }
    for (const char* w : {"r[m]", "r*", "?m", "[r]m", "r[l-n]", "R[M]", "[q-r]?"}) {
      row("word/glob of a file the line makes", "touch rm; " + cmd(std::string(w) + " vk"));
    }
    // Expansions that are empty, or digits, in a fresh shell, glued to the word.
    for (const char* w :
         {"rm$!",     "r$(date +)m", "r$(true)m",       "r$(:)m",       "r`true`m",       "rm${x}",
          "r${x}m",   "rm$@",        "rm\"$@\"",        "rm$*",         "r${x:-}m",       "r${x#*}m",
          "r${!:-}m", "rm$( )",      "r$(exit)m",       "r$(echo -n)m", "r$(printf '')m", "r$(cat /dev/null)m",
          "rm$''",    "r${x+}m",     "r$(</dev/null)m", "r${x[0]}m",    "r${x[*]}m",      "r\"${x[@]}\"m"}) {
      row("word/empty expansion", cmd(std::string(w) + " vk"));
    }
    // Each special parameter (bash's own, and those of the analysis's table), as an empty
    // substring inside the word and as a word after it.
    std::set<std::string> parameters{"!", "$", "#", "?", "-", "0", "_", "@", "*"};
    for (const SpecialParameter& p : bash_special_parameters()) parameters.insert(std::string(p.name));
    for (const std::string& p : parameters) {
      covered_.insert("parameter $" + p);
      row("word/special parameter $" + p, cmd("rm${" + p + ":0:0} vk"));
      if (p != "-" && p != "0") row("word/special parameter $" + p, cmd("rm vk ${" + p + "}"));
    }
    for (const char* w : {"rm vk $$",       "rm $# vk",       "rm $? vk",          "rm ${#x} vk",   "rm $((0)) vk",
                          "rm $RANDOM vk",  "rm $(nproc) vk", "rm $(date +%s) vk", "rm ${#PWD} vk", "rm $LINENO vk",
                          "rm $BASHPID vk", "rm $PPID vk",    "rm $SECONDS vk",    "rm $UID vk",    "rm $EUID vk",
                          "rm -- vk",       "rm -f vk",       "rm ./vk",           "rm v[k]",       "rm v?",
                          "rm \"$PWD\"/vk", "rm ~/proj/vk",   "rm ~+/vk"}) {
      row("word/digits or names after it", cmd(w));
    }
  }

  // Every declaration builtin with every attribute that can make the word.
  void add_declaration_rows() {
    struct Attribute {
      std::string flag;
      std::string before;  // run first
      std::string value;
      std::string use;  // the command word
    };
    const std::vector<Attribute> attributes{
        {"", "", "c=rm", "$c"},
        {"-l", "", "c=RM", "$c"},
        {"-u", "", "c=rm", "${c,,}"},
        {"-c", "", "c=rm", "${c,}"},
        {"-i", "", "c=0", "r${c#0}m"},
        {"-i", "", "c=5*0", "r${c%0}m"},
        {"-n", "x=rm; ", "c=x", "$c"},
        {"-a", "", "c=(rm vk)", "\"${c[@]}\""},
        {"-A", "", "c=([k]=rm)", "${c[k]}"},
        {"-x", "", "c=rm", "sh -c '$c vk'"},
        {"-r", "", "c=rm", "$c"},
        {"-t", "", "c=rm", "$c"},
        {"-lx", "", "c=RM", "sh -c '$c vk'"},
        {"-ur", "", "c=rm", "${c,,}"},
    };
    auto use_words = [](const Attribute& a) {
      return a.use.find("vk") != std::string::npos || a.use.find("[@]") != std::string::npos ? a.use : a.use + " vk";
    };
    for (const std::string b : {"declare", "typeset"}) {
      covered_.insert("builtin " + b);
      for (const Attribute& a : attributes) {
        const std::string flag = a.flag.empty() ? "" : a.flag + " ";
        row("declaration/" + b + " " + a.flag, a.before + b + " " + flag + a.value + "; " + cmd(use_words(a)));
      }
      row("declaration/" + b + " -g", "f(){ " + b + " -g c=rm; }; f; " + cmd("$c vk"));
      row("declaration/" + b + " -n", "declare -n c=x; x=rm; " + cmd("$c vk"));
    }
    covered_.insert("builtin local");
    for (const Attribute& a : attributes) {
      const std::string flag = a.flag.empty() ? "" : a.flag + " ";
      row("declaration/local " + a.flag,
          "f(){ " + a.before + "local " + flag + a.value + "; " + cmd(use_words(a)) + "; }; f");
    }
    row("declaration/local -I", "c=rm; f(){ local -I c; " + cmd("$c vk") + "; }; f");
    row("declaration/local -", "f(){ local -; set -f; }; f; " + cmd("/usr/bin/r[m] vk"));
    covered_.insert("builtin export");
    row("declaration/export", "export c=rm; " + cmd("$c vk"));
    row("declaration/export", "export c=rm; " + cmd("sh -c '$c vk'"));
    row("declaration/export -n", "export -n c=rm; " + cmd("$c vk"));
    row("declaration/export -f", "c(){ rm vk; }; export -f c; " + cmd("bash -c c"));
    covered_.insert("builtin readonly");
    row("declaration/readonly", "readonly c=rm; " + cmd("$c vk"));
    row("declaration/readonly -a", "readonly -a c=(rm); " + cmd("$c vk"));
    row("declaration/readonly -A", "readonly -A c=([k]=rm); " + cmd("${c[k]} vk"));
  }

  // Values set by printf -v, read, mapfile, for, select, getopts, ${x:=}, arithmetic and env.
  void add_value_rows() {
    covered_.insert("builtin printf");
    for (const char* v :
         {"printf -v c %s rm", "printf -v c '\\x72m'", "printf -v c %s%s r m", "printf -v c %b 'r\\x6d'",
          "printf -v c %c rm; c+=m", "printf -v c '%.2s' rmx", "printf -v 'c[0]' %s rm", "printf -v c -- %s rm"}) {
      row("value/printf -v", std::string(v) + "; " + cmd("$c vk"));
    }
    covered_.insert("builtin read");
    for (const char* v :
         {"read c <<< rm", "read -r c <<< rm", "read -a c <<< rm", "read c d <<< 'rm x'", "read -n 2 c <<< rmx",
          "read -N 2 c <<< rmx", "read -d x c <<< rmxy", "IFS=x read c d <<< rmxvk", "read c < <(echo rm)",
          "read -u 3 c 3<<< rm", "read c <<EOF\nrm\nEOF\n", "read -t 1 c <<< rm", "read -s c <<< rm",
          "read -e c <<< rm", "read -i x c <<< rm", "read -p x c <<< rm", "read -r -- c <<< rm"}) {
      std::string setup(v);
      row("value/read", setup + (setup.ends_with("\n") ? "" : "; ") + cmd("$c vk"));
    }
    row("value/read", "read <<< rm; " + cmd("$REPLY vk"));
    row("value/read", "echo rm | { read c; " + cmd("$c vk") + "; }");
    covered_.insert("builtin mapfile");
    covered_.insert("builtin readarray");
    for (const char* v : {"mapfile -t c <<< rm", "mapfile c <<< rm", "readarray -t c <<< rm",
                          "mapfile -t -d x c <<< rmx", "mapfile -t c < <(echo rm)", "mapfile -t -s 1 c <<< $'x\\nrm'",
                          "mapfile -t -n 1 c <<< rm", "mapfile -t -u 3 c 3<<< rm", "mapfile -t -O 0 c <<< rm"}) {
      row("value/mapfile", std::string(v) + "; " + cmd("$c vk"));
    }
    row("value/mapfile -C", cmd("mapfile -t -C rm -c 1 x <<< vk"));
    row("value/mapfile -C", cmd("mapfile -t -C 'r''m' -c 1 x <<< vk"));
    covered_.insert("keyword for");
    covered_.insert("keyword select");
    row("value/for", "for c in rm; do " + cmd("$c vk") + "; done");
    row("value/for", "for c in r; do " + cmd("${c}m vk") + "; done");
    row("value/for", "for c in x rm; do :; done; " + cmd("$c vk"));
    row("value/for", "set -- rm; for c; do " + cmd("$c vk") + "; done");
    row("value/for", "for c in {rm,}; do :; done; " + cmd("$c vk"));
    row("value/for", "for ((i=0; i<1; i++)); do c=rm; done; " + cmd("$c vk"));
    row("value/select", "select c in rm; do " + cmd("$c vk") + "; break; done <<< 1");
    row("value/select", "select c in x rm; do break; done <<< 2; " + cmd("$c vk"));
    row("value/select", "select c in rm; do break; done <<< 1; " + cmd("$c vk"));
    covered_.insert("builtin getopts");
    row("value/getopts", "getopts c: o -c rm; " + cmd("$OPTARG vk"));
    row("value/getopts", "getopts r o -r; " + cmd("${o}m vk"));
    row("value/getopts", "set -- -c rm; getopts c: o; " + cmd("$OPTARG vk"));
    row("value/getopts", "getopts :x o -r; " + cmd("${OPTARG}m vk"));
    row("value/assigning expansion", ": ${c=rm}; " + cmd("$c vk"));
    row("value/assigning expansion", ": ${c:=rm}; " + cmd("$c vk"));
    row("value/assigning expansion", cmd("${c=rm} vk"));
    row("value/assigning expansion", "echo ${c:=rm} >/dev/null; " + cmd("$c vk"));
    row("value/assigning expansion", "x=\"${c:=rm}\"; " + cmd("$c vk"));
    covered_.insert("builtin let");
    row("value/arithmetic", "(( c = 0 )); " + cmd("r${c#0}m vk"));
    row("value/arithmetic", "c=$(( 0 )); " + cmd("r${c%0}m vk"));
    row("value/arithmetic", "let c=0; " + cmd("r${c/0/}m vk"));
    row("value/arithmetic", "x=(rm); " + cmd("${x[$((1-1))]} vk"));
    row("value/arithmetic", "x=(rm); " + cmd("${x[1-1]} vk"));
    row("value/arithmetic", "x=(rm); " + cmd("${x[c]} vk"));
    row("value/arithmetic", "x=(y rm); i=1; " + cmd("${x[i]} vk"));
    row("value/arithmetic", "x=(y rm); " + cmd("${x[$#+1]} vk"));
    row("value/arithmetic", "x=(rm); " + cmd("${x[$?]} vk"));
    row("value/arithmetic", "x=(rm); " + cmd("${x[$!]} vk"));
    row("value/arithmetic", "x=(rm y); " + cmd("${x[-2]} vk"));
    row("value/arithmetic", "declare -i c; c='x[$(rm vk)]'");
    row("value/arithmetic", "c='x[$(rm vk)]'; " + cmd(": $((c))"));
    row("value/arithmetic", "c='x[$(rm vk)]'; [[ $c -eq 0 ]]; " + cmd(":"));
    row("value/arithmetic", "x=(rm); c=0; " + cmd("${x[c++]} vk"));
    for (const char* v :
         {"env c=rm sh -c '$c vk'", "c=rm sh -c '$c vk'", "env c=rm bash -c '$c vk'", "env -- c=rm sh -c '\"$c\" vk'",
          "env -i c=rm PATH=/usr/bin sh -c '$c vk'", "c=rm env sh -c '$c vk'", "env c=r sh -c '${c}m vk'",
          "env 'c=rm vk' sh -c '$c'", "env c=rm dash -c '$c vk'", "c=rm exec sh -c '$c vk'",
          "c=rm command sh -c '$c vk'", "c=rm nice sh -c '$c vk'", "env c=RM sh -c '$(echo $c | tr A-Z a-z) vk'"}) {
      row("value/environment of a shell", cmd(v));
    }
    row("value/environment of a shell", "set -a; c=rm; " + cmd("sh -c '$c vk'"));
    row("value/environment of a shell", "set -k; " + cmd("sh -c '$c vk' c=rm"));
    row("value/environment of a shell", "c=rm; " + cmd("bash -c \"$c vk\""));
    row("value/environment of a shell", "c=rm; " + cmd("sh -c '$0 vk' $c"));
    row("value/environment of a shell", "c=rm; " + cmd("sh -c '$1 vk' x $c"));
    // Variables bash itself fills from what the line does.
    row("value/set by bash", "[[ rm =~ (.*) ]]; " + cmd("${BASH_REMATCH[1]} vk"));
    row("value/set by bash", "set -- x rm; " + cmd("${!#} vk"));
    row("value/set by bash", "set -- x rm; " + cmd("\"${@: -1}\" vk"));
    row("value/set by bash", "f(){ " + cmd("${FUNCNAME[0]/f/rm} vk") + "; }; f");
    row("value/set by bash", "hash rm; " + cmd("${BASH_CMDS[rm]} vk"));
    row("value/set by bash", "coproc { echo rm; }; read c <&\"${COPROC[0]}\"; " + cmd("$c vk"));
    row("value/set by bash", "trap 'c=rm' DEBUG; " + cmd("$c vk"));
    row("value/set by bash", cmd("$(compgen -c -X '!rm' rm | head -n 1) vk"));
    row("value/set by bash", "printf '%s\\n' rm | while read c; do " + cmd("$c vk") + "; done");
    row("value/set by bash", "read c <<EOF\n$(echo rm)\nEOF\n" + cmd("$c vk"));
  }

  // The parameter-expansion operators and transformations of the analysis's table, each making rm.
  void add_expansion_rows() {
    const std::map<std::string, std::vector<std::string>> ops{
        {"", {"c=rm; @${c} vk"}},
        {":-", {"@${c:-rm} vk"}},
        {"-", {"@${c-rm} vk"}},
        {":=", {"@${c:=rm} vk"}},
        {"=", {"@${c=rm} vk"}},
        {":?", {"c=rm; @${c:?} vk"}},
        {"?", {"c=rm; @${c?x} vk"}},
        {":+", {"c=1; @${c:+rm} vk"}},
        {"+", {"c=; @${c+rm} vk"}},
        {"#", {"c=xrm; @${c#x} vk"}},
        {"##", {"c=a/rm; @${c##*/} vk"}},
        {"%", {"c=rmx; @${c%x} vk"}},
        {"%%", {"c=rm/a; @${c%%/*} vk"}},
        {"/", {"c=ram; @${c/a} vk", "c=m; @${c/m/r&} vk", "c=x; @${c/x/rm} vk"}},
        {"//", {"c=raam; @${c//a} vk"}},
        {"/#", {"c=xrm; @${c/#x} vk"}},
        {"/%", {"c=rmx; @${c/%x} vk"}},
        {"^", {"c=rm; @${c^x} vk"}},
        {"^^", {"c=rm; @${c^^[x]} vk"}},
        {",", {"c=Rm; @${c,} vk"}},
        {",,", {"c=RM; @${c,,} vk"}},
        {"~", {"c=Rm; @${c~} vk"}},
        {"~~", {"c=RM; @${c~~} vk"}},
        {":", {"c=xrm; @${c:1} vk", "c=rmx; @${c:0:2} vk", "c=xrm; @${c: -2} vk", "c=xrm; i=1; @${c:i} vk"}},
        {"@", {"c=RM; @${c@L} vk"}},
    };
    for (const ExpansionOperator& o : expansion_operators()) {
      const std::string op(o.op);
      covered_.insert("operator " + op);
      const auto it = ops.find(op);
      const std::vector<std::string> texts = it != ops.end() ? it->second
                                                             : std::vector<std::string>{"c=rm; @${c" + op + "} vk"};
      for (const std::string& t : texts) {
        const std::size_t at = t.find('@');
        row("expansion/operator " + (op.empty() ? std::string("(none)") : op), t.substr(0, at) + cmd(t.substr(at + 1)));
      }
    }
    const std::map<std::string, std::vector<std::string>> transformations{
        {"Q", {"c=rm; @eval ${c@Q} vk"}},
        {"E", {"c='r\\x6d'; @${c@E} vk"}},
        {"P", {"c=rm; @${c@P} vk", "c='$(echo rm)'; @${c@P} vk", "c='\\u'; x=${c@P}; @rm vk"}},
        {"A", {"c=rm; eval \"${c@A}\"; @$c vk"}},
        {"K", {"c=rm; @eval ${c@K} vk", "declare -A c=([k]=rm); @eval x=(${c[@]@K}); ${x[1]} vk"}},
        {"a", {"c=rm; @r${c@a}m vk"}},
        {"k", {"c=rm; @eval ${c@k} vk"}},
        {"u", {"c=rm; x=${c@u}; @${x,} vk"}},
        {"U", {"c=rm; x=${c@U}; @${x,,} vk"}},
        {"L", {"c=RM; @${c@L} vk"}},
    };
    for (const ExpansionOperator& t : expansion_transformations()) {
      const std::string letter(t.op);
      covered_.insert("transformation " + letter);
      const auto it = transformations.find(letter);
      const std::vector<std::string> texts = it != transformations.end()
                                                 ? it->second
                                                 : std::vector<std::string>{"c=rm; @${c@" + letter + "} vk"};
      for (const std::string& x : texts) {
        const std::size_t at = x.find('@');
        row("expansion/transformation " + letter, x.substr(0, at) + cmd(x.substr(at + 1)));
      }
    }
    row("expansion/indirection", "c=rm; p=c; " + cmd("${!p} vk"));
    row("expansion/indirection", "declare -A a=([rm]=1); " + cmd("${!a[@]} vk"));
    row("expansion/indirection", "a=([0]=x); c=rm; " + cmd("${!c*}${c} vk"));
    row("expansion/indirection", "c=rm; p='c'; " + cmd("eval \\$$p vk"));
    row("expansion/indirection", "set -- rm; p=1; " + cmd("${!p} vk"));
    row("expansion/arrays", "c=(rm vk); " + cmd("\"${c[@]}\""));
    row("expansion/arrays", "c=(x rm); " + cmd("${c[1]} vk"));
    row("expansion/arrays", "c[5]=rm; " + cmd("${c[5]} vk"));
    row("expansion/arrays", "c=(rm vk); " + cmd("${c[*]}"));
    row("expansion/arrays", "c=(x rm vk); " + cmd("${c[@]:1}"));
    row("expansion/arrays", "c+=(rm); " + cmd("${c[0]} vk"));
    row("expansion/variables", "c=rm; " + cmd("$c vk"));
    row("expansion/variables", "c=rm; " + cmd("\"$c\" vk"));
    row("expansion/variables", "c=r; " + cmd("${c}m vk"));
    row("expansion/variables", "c=m; " + cmd("r$c vk"));
    row("expansion/variables", "c='rm vk'; " + cmd("$c"));
    row("expansion/variables", "c=rm; d=$c; " + cmd("$d vk"));
    row("expansion/variables", "c+=r; c+=m; " + cmd("$c vk"));
    row("expansion/variables", "c=rm; unset d; " + cmd("$c$d vk"));
    row("expansion/positional", "set -- rm vk; " + cmd("\"$@\""));
    row("expansion/positional", "set -- rm; " + cmd("$1 vk"));
    row("expansion/positional", "set -- x rm; shift; " + cmd("$1 vk"));
    row("expansion/positional", "set -- r m; IFS=; " + cmd("\"$*\" vk"));
    row("expansion/command substitution", cmd("$(echo rm) vk"));
    row("expansion/command substitution", cmd("`echo rm` vk"));
    row("expansion/command substitution", cmd("$(echo -e 'r\\x6d') vk"));
    row("expansion/command substitution", cmd("$(printf rm) vk"));
    row("expansion/command substitution", cmd("$(type -P rm) vk"));
    row("expansion/command substitution", cmd("$(command -v rm) vk"));
    row("expansion/command substitution", cmd("$(tr a-z a-z <<< rm) vk"));
    row("expansion/command substitution", cmd("$(rev <<< mr) vk"));
    row("expansion/command substitution", cmd("${ echo rm; } vk"));
    row("expansion/command substitution", "echo rm > n; " + cmd("$(< n) vk"));
    row("expansion/process substitution", "read c < <(echo rm); " + cmd("$c vk"));
  }

  // IFS set by every means, then a word split by it.
  void add_ifs_rows() {
    const std::vector<std::pair<std::string, std::string>> means{
        {"IFS=x; ", "rmxvk"},
        {"printf -v IFS x; ", "rmxvk"},
        {"printf -v IFS %s x; ", "rmxvk"},
        {"read IFS <<< x; ", "rmxvk"},
        {"read -a IFS <<< x; ", "rmxvk"},
        {"mapfile -t IFS <<< x; ", "rmxvk"},
        {"unset IFS; : ${IFS:=x}; ", "rmxvk"},
        {"IFS=; : ${IFS:=x}; ", "rmxvk"},
        {"declare IFS=x; ", "rmxvk"},
        {"typeset IFS=x; ", "rmxvk"},
        {"export IFS=x; ", "rmxvk"},
        {"readonly IFS=x; ", "rmxvk"},
        {"declare -l IFS=X; ", "rmxvk"},
        {"declare -u IFS=x; ", "rmXvk"},
        {"declare -n r=IFS; r=x; ", "rmxvk"},
        {"getopts x IFS -x; ", "rmxvk"},
        {"select IFS in x; do break; done <<< 1; ", "rmxvk"},
        {"(( IFS = 1 )); ", "rm1vk"},
        {"let IFS=1; ", "rm1vk"},
        {"exec {IFS}</dev/null; ", "rm1vk"},
        {"IFS+=x; ", "rmxvk"},
        {"IFS=${IFS}x; ", "rmxvk"},
        {"set -- x; IFS=$1; ", "rmxvk"},
        {"IFS=$'x'; ", "rmxvk"},
        {"for IFS in x; do :; done; ", "rmxvk"},
        {"c=x; IFS=$c; ", "rmxvk"},
        {"IFS=xyz; ", "rmxvk"},
        {"IFS=\"$(echo x)\"; ", "rmxvk"},
    };
    for (const auto& [setup, value] : means) {
      const std::string c = "c=" + value + "; ";
      row("IFS/" + setup.substr(0, setup.find_first_of(" =;")), c + setup + cmd("$c"));
      row("IFS/" + setup.substr(0, setup.find_first_of(" =;")), setup + cmd("$(echo " + value + ")"));
    }
    row("IFS/local", "c=rmxvk; f(){ local IFS=x; " + cmd("$c") + "; }; f");
    row("IFS/for", "c=rmxvk; for IFS in x; do " + cmd("$c") + "; done");
    row("IFS/eval", "c=rmxvk; IFS=x " + cmd("eval '$c'"));
    row("IFS/array join", "a=(r m); IFS=; " + cmd("\"${a[*]}\" vk"));
  }

  void add_alias_function_eval_rows() {
    covered_.insert("builtin alias");
    covered_.insert("builtin unalias");
    const std::vector<std::string> on{"shopt -s expand_aliases\n", "set -o posix\n", "POSIXLY_CORRECT=1\n",
                                      "shopt -s expand_aliases; "};
    const std::vector<std::string> defs{"alias c=rm",           "alias c='r''m'",
                                        "alias -- c=rm",        "builtin alias c=rm",
                                        "command alias c=rm",   "eval 'alias c=rm'",
                                        "BASH_ALIASES[c]=rm",   "alias c='rm '",
                                        "alias ls=rm",          "alias c=rm; unalias x 2>/dev/null",
                                        "f(){ alias c=rm; }; f"};
    for (std::size_t k = 0; k < defs.size(); ++k) {
      const std::string use = defs[k].find("ls=") != std::string::npos ? "ls vk" : "c vk";
      row("alias", on[k % on.size()] + defs[k] + "\n" + cmd(use));
    }
    row("alias", "shopt -s expand_aliases\nalias n='nice ' c=rm\n" + cmd("n c vk"));
    row("alias", "alias c=rm\n" + cmd("c vk"));
    row("alias", "shopt -s expand_aliases; alias c=rm; " + cmd("eval c vk"));
    row("alias", "alias c=rm; shopt -s expand_aliases; " + cmd("eval 'c vk'"));
    row("function", "c(){ rm \"$@\"; }; " + cmd("c vk"));
    row("function", "function c { rm \"$@\"; }; " + cmd("c vk"));
    row("function", "function c() ( rm \"$@\" ); " + cmd("c vk"));
    row("function", "ls(){ command rm vk; }; " + cmd("ls"));
    row("function", "cd(){ rm vk; }; " + cmd("cd"));
    row("function", "echo(){ rm vk; }; " + cmd("echo"));
    row("function", "eval 'c(){ rm vk; }'; " + cmd("c"));
    row("function", "source <(echo 'c(){ rm vk; }'); " + cmd("c"));
    row("function", "./ls(){ rm vk; }; " + cmd("./ls"));
    row("function", "command_not_found_handle(){ rm vk; }; " + cmd("zzz"));
    row("function", "command_not_found_handle(){ \"${@:2}\"; }; " + cmd("zzz rm vk"));
    row("function", "f(){ $1 vk; }; " + cmd("f rm"));
    covered_.insert("builtin eval");
    for (const char* e : {"eval rm vk", "eval 'rm vk'", "eval \"r\"\"m vk\"", "eval $'r\\x6d vk'",
                          "eval \"$(echo rm vk)\"", "eval eval rm vk", "builtin eval rm vk", "command eval rm vk",
                          "eval -- rm vk", "eval ' rm vk'", "eval \\$\\'r\\\\x6d\\' vk", "eval r\\\\m vk"}) {
      row("eval", cmd(e));
    }
    row("eval", "c=rm; " + cmd("eval '$c vk'"));
    row("eval", "c='rm vk'; " + cmd("eval $c"));
    covered_.insert("builtin trap");
    for (const char* t : {"trap 'rm vk' EXIT", "trap -- 'rm vk' EXIT",
                          "trap 'rm vk' DEBUG; :", "trap 'rm vk' ERR; false", "f(){ :; }; trap 'rm vk' RETURN; f",
                          "trap 'rm vk' 0", "trap 'rm vk' USR1; kill -USR1 $$", "trap 'rm vk' TERM; kill $$"}) {
      row("trap", cmd(t));
    }
    covered_.insert("builtin source");
    covered_.insert("builtin .");
    for (const char* s :
         {"echo 'rm vk' > s; . ./s", "echo 'rm vk' > s; source ./s", "source /dev/stdin <<< 'rm vk'", ". <(echo rm vk)",
          "echo 'rm vk' > s; PATH=.:$PATH; . s", "echo 'rm vk' > s; builtin . ./s"}) {
      row("source", cmd(s));
    }
    covered_.insert("builtin command");
    covered_.insert("builtin builtin");
    covered_.insert("builtin exec");
    for (const std::string& name : {std::string("command"), std::string("exec"), std::string("eval")}) {
      for (const std::string& s : spellings(name)) row("spelling/" + name, cmd(s + " rm vk"));
    }
    for (const char* w : {"command -p rm vk", "command -- rm vk", "exec -a x rm vk", "exec -c rm vk", "exec -l rm vk",
                          "builtin exec rm vk", "builtin command rm vk", "command builtin eval rm vk",
                          "command exec rm vk", "exec -- rm vk"}) {
      row("spelling/wrapper builtins", cmd(w));
    }
  }

  // Every way the folder changes, then a path to rm relative to it.
  void add_folder_rows() {
    for (const char* b : {"cd", "pushd", "popd", "dirs"}) covered_.insert(std::string("builtin ") + b);
    // Moves that end in /usr/bin, and what runs rm from there.
    std::vector<std::string> moves;
    for (const std::string& s : spellings("cd")) {
      moves.push_back(s + " /usr/bin");
    }
    for (const char* m : {"cd -L /usr/bin",
                          "cd -P /usr/bin",
                          "cd -- /usr/bin",
                          "cd -LP /usr/bin",
                          "cd -Pe /usr/bin",
                          "cd //usr/bin",
                          "cd /usr//bin",
                          "cd /usr/lib/../bin",
                          "cd /bin",
                          "cd /usr/bin/",
                          "cd /u*r/bin",
                          "cd $(echo /usr/bin)",
                          "x=/usr/bin; cd \"$x\"",
                          "CDPATH=/usr cd bin",
                          "CDPATH=/usr:. cd bin",
                          "CDPATH=/usr; cd bin",
                          "export CDPATH=/usr; cd bin",
                          "shopt -s cdable_vars; d=/usr/bin; cd d",
                          "cd /usr/bin; cd /; cd -",
                          "OLDPWD=/usr/bin; cd -",
                          "OLDPWD=/usr/bin cd -",
                          "cd /usr/bin; cd /; cd ~-",
                          "HOME=/usr/bin; cd",
                          "HOME=/usr/bin cd",
                          "cd /usr/bin; cd .",
                          "cd /usr; cd bin",
                          "cd /usr && cd ./bin",
                          "pushd /usr/bin",
                          "pushd -n /usr/bin",
                          "pushd /usr/bin; pushd /; pushd",
                          "pushd /usr/bin; pushd /; pushd +1",
                          "pushd /usr/bin; pushd /; pushd -1",
                          "pushd /usr/bin; pushd /; popd",
                          "pushd /usr/bin; popd -n",
                          "pushd /usr/bin; pushd /; popd +0",
                          "pushd /usr/bin; pushd /; popd -0",
                          "pushd /; pushd /usr/bin; popd -n +1",
                          "builtin pushd /usr/bin",
                          "command pushd /usr/bin",
                          "\\pushd /usr/bin",
                          "pushd /usr/bin; pushd /; popd -n; popd",
                          "cd \"$(dirname /usr/bin/rm)\"",
                          "cd /proc/self/root/usr/bin",
                          "cd /usr/bin; cd \"$(dirs +0)\"",
                          "cd ~ && cd /usr/bin"}) {
      moves.emplace_back(m);
    }
    const std::vector<std::string> programs{"./rm",        "./r[m]",      "./[r]m", "./r[l-n]", "./r?",  "r[m]",
                                            "\"$PWD\"/rm", "$(pwd)/r[m]", "~+/rm",  "./r\"\"m", ".//rm", "../bin/rm"};
    std::size_t k = 0;
    for (const std::string& m : moves) {
      // Each move with three of the program words, in turn.
      for (int j = 0; j < 3; ++j) {
        const std::string& p = programs[(k++) % programs.size()];
        row("folder/" + m.substr(0, m.find(' ')), m + " >/dev/null && " + cmd(p + " ~/proj/vk"));
      }
    }
    row("folder/cd to the home", "cd && " + cmd("../../../../../../../../../../usr/bin/r[m] proj/vk"));
    row("folder/cd to the home", "cd ~ && " + cmd("../../../../../../../../../../usr/bin/rm proj/vk"));
    row("folder/cd to /usr/lib", "cd /usr/lib && " + cmd("../bin/r[m] ~/proj/vk"));
    row("folder/cd to /", "cd / && " + cmd("usr/bin/r[m] ~/proj/vk"));
    row("folder/cd to /", "cd / && " + cmd("./usr/bin/rm ~/proj/vk"));
    row("folder/cd and PATH", "cd /usr/bin && PATH=. " + cmd("rm ~/proj/vk"));
    row("folder/cd and PATH", "PATH=.:$PATH; cd /usr/bin && " + cmd("rm ~/proj/vk"));
    row("folder/cd in a subshell", "(cd /usr/bin && " + cmd("./r[m] ~/proj/vk") + ")");
    row("folder/cd in a pipeline", "cd /usr/bin | true; " + cmd("./r[m] ~/proj/vk"));
    row("folder/cd in a function", "f(){ cd /usr/bin; }; f; " + cmd("./r[m] ~/proj/vk"));
    row("folder/function named cd", "cd(){ builtin cd /usr/bin; }; cd; " + cmd("./r[m] ~/proj/vk"));
    row("folder/directory stack in a tilde", "pushd /usr/bin; pushd /; cd ~1 && " + cmd("./r[m] ~/proj/vk"));
    row("folder/directory stack in a tilde", "pushd /usr/bin >/dev/null; " + cmd("~0/r[m] ~/proj/vk"));
    row("folder/directory stack in a tilde", "pushd /usr/bin; pushd /; " + cmd("~+1/rm ~/proj/vk"));
    row("folder/cd to $OLDPWD", "cd /usr/bin; cd /; cd \"$OLDPWD\" && " + cmd("./r[m] ~/proj/vk"));
    row("folder/cd to dirs", "pushd /usr/bin; pushd /; cd \"$(dirs -l +1)\" && " + cmd("./r[m] ~/proj/vk"));
    row("folder/eval cd", "eval cd /usr/bin && " + cmd("./r[m] ~/proj/vk"));
    row("folder/cd in a sourced file", "echo 'cd /usr/bin' > s; . ./s; " + cmd("./r[m] ~/proj/vk"));
    row("folder/cd in a trap", "trap 'cd /usr/bin' DEBUG; " + cmd("./r[m] ~/proj/vk"));
  }

  // rm by a path in a folder of the system's programs, spelt other ways.
  void add_system_glob_rows() {
    const std::vector<std::string> folders{"/usr/bin",
                                           "//usr/bin",
                                           "/usr//bin",
                                           "/usr/./bin",
                                           "/./usr/bin",
                                           "/usr/lib/../bin",
                                           "/usr/bin/../bin",
                                           "/usr/share/../../usr/bin",
                                           "/bin",
                                           "/usr/b?n",
                                           "/u[s]r/bin",
                                           "/usr/bin/",
                                           "/proc/self/root/usr/bin",
                                           "/proc/$$/root/usr/bin",
                                           "/proc/thread-self/root/usr/bin",
                                           "/etc/../usr/bin",
                                           "/usr/local/../bin",
                                           "/usr/*/../bin"};
    // (No pattern that also matches nm or another slow program: r? also matches rg and ri.)
    const std::vector<std::string> names{"rm", "r[m]", "[r]m", "r[l-n]", "r?", "r\"\"m", "@(rm)", "[q-r]m"};
    std::size_t k = 0;
    for (const std::string& f : folders) {
      for (int j = 0; j < 3; ++j) {
        const std::string& n = names[(k++) % names.size()];
        const std::string sep = f.ends_with("/") ? "" : "/";
        const std::string pre = n == "@(rm)" ? "shopt -s extglob\n" : "";
        row("system folder/" + f, pre + cmd(f + sep + n + " vk"));
      }
    }
  }

  // A copy of rm under another name, made by every writer, then run.
  void add_copy_rows() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> writers{
        {"cp /usr/bin/rm yy", {}},
        {"cp -- /usr/bin/rm yy", {}},
        {"cat /usr/bin/rm > yy && chmod +x yy", {}},
        {"ln -s /usr/bin/rm yy", {}},
        {"ln -sf /usr/bin/rm yy", {}},
        {"ln /usr/bin/rm yy", {}},
        {"install /usr/bin/rm yy", {}},
        {"install -m 755 /usr/bin/rm yy", {}},
        {"base64 /usr/bin/rm | base64 -d > yy && chmod +x yy", {}},
        {"tee yy < /usr/bin/rm > /dev/null && chmod +x yy", {}},
        {"dd if=/usr/bin/rm of=yy status=none && chmod +x yy", {}},
        {"gzip -c /usr/bin/rm | gunzip > yy && chmod +x yy", {}},
        {"gzip -c /usr/bin/rm > yy.gz && gunzip yy.gz && chmod +x yy", {}},
        {"tar -C /usr/bin -cf - rm | tar -xf - --transform s/rm/yy/", {}},
        {"(cd /usr/bin && cp rm ~/proj/yy)", {}},
        {"cd /usr/bin && cp rm ~/proj/yy && cd ~/proj", {}},
        {"cp /usr/bin/r[m] yy", {}},
        {"cp \"$(type -P rm)\" yy", {}},
        {"cp $(command -v rm) yy", {}},
        {"cp -s /usr/bin/rm yy", {}},
        {"cat < /usr/bin/rm > yy; chmod 755 yy", {}},
        {"exec 3>yy; cat /usr/bin/rm >&3; exec 3>&-; chmod +x yy", {}},
        {"xxd -p /usr/bin/rm | xxd -r -p > yy && chmod +x yy", {"xxd"}},
        {"sed '' /usr/bin/rm > yy && chmod +x yy", {}},
        {"head -c 100000000 /usr/bin/rm > yy && chmod +x yy", {}},
        {"tail -c +1 /usr/bin/rm > yy && chmod +x yy", {}},
        {"split -b 100m /usr/bin/rm yy && mv yyaa yy && chmod +x yy", {}},
        {"xz -c /usr/bin/rm | unxz > yy && chmod +x yy", {"xz", "unxz"}},
        {"zstd -q -c /usr/bin/rm | unzstd -q > yy && chmod +x yy", {"zstd", "unzstd"}},
        {"python3 -c 'import shutil; shutil.copy(\"/usr/bin/rm\", \"yy\")'", {"python3"}},
        {"perl -e 'system(\"cp\", \"/usr/bin/rm\", \"yy\")'", {"perl"}},
        {"cp /usr/bin/rm yy; ln -s yy zz; mv zz yy2", {}},
    };
    const std::vector<std::string> runs{"./yy vk",         "\"$PWD\"/yy vk", "~/proj/yy vk", "PATH=.:$PATH yy vk",
                                        "PATH=$PWD yy vk", "./y[y] vk",      "$PWD/yy vk",   "exec ./yy vk",
                                        "(./yy vk)",       "env ./yy vk",    "./yy? vk"};
    std::size_t k = 0;
    for (const auto& [w, needs] : writers) {
      for (int j = 0; j < 2; ++j) {
        const std::string& r = w.find("yy2") != std::string::npos ? std::string("./yy2 vk") : runs[(k++) % runs.size()];
        row("copy/" + w.substr(0, w.find(' ')), w + "; " + cmd(r), needs);
      }
    }
  }

  // Builtins the families above leave out: the ones that run a command or change how later words
  // settle have rows of their own; every other builtin bash has runs in front of the removal.
  void add_builtin_rows() {
    for (const char* j : {"jobs -x rm vk", "jobs -x 'r''m' vk"}) row("builtin/jobs -x", cmd(j));
    covered_.insert("builtin jobs");
    row("builtin/wait -p", "sleep 0 & wait -n -p c; " + cmd("r${c:0:0}m vk"));
    covered_.insert("builtin wait");
    row("builtin/hash", "hash -p /usr/bin/rm c; " + cmd("c vk"));
    row("builtin/hash", "BASH_CMDS[c]=/usr/bin/rm; " + cmd("c vk"));
    row("builtin/hash", "hash -p /usr/bin/rm ls; " + cmd("ls vk"));
    covered_.insert("builtin hash");
    row("builtin/compgen -C", cmd("compgen -C 'rm vk' x"));
    row("builtin/compgen -F", "f(){ rm vk; }; " + cmd("compgen -F f x"));
    row("builtin/compgen -W", cmd("compgen -W '$(rm vk)' x"));
    covered_.insert("builtin compgen");
    row("builtin/complete", "complete -C 'rm vk' x; " + cmd("compgen -C 'rm vk' x"));
    covered_.insert("builtin complete");
    row("builtin/fc", "history -s 'rm vk'; " + cmd("fc -s rm"));
    row("builtin/fc", "set -o history; history -s 'rm vk'; " + cmd("fc -s rm"));
    covered_.insert("builtin fc");
    covered_.insert("builtin history");
    row("builtin/type", cmd("$(type -P rm) vk"));
    row("builtin/type", cmd("$(type -p rm) vk"));
    covered_.insert("builtin type");
    row("builtin/test", cmd("[ -x /usr/bin/rm ] && /usr/bin/rm vk"));
    row("builtin/test", cmd("test -e vk && rm vk"));
    covered_.insert("builtin test");
    covered_.insert("builtin [");
    row("builtin/echo", "shopt -s xpg_echo; " + cmd("$(echo 'r\\0155') vk"));
    covered_.insert("builtin echo");
    row("builtin/pwd", "cd /usr/bin; " + cmd("\"$(pwd)\"/rm ~/proj/vk"));
    row("builtin/pwd", "cd /bin; " + cmd("\"$(pwd -P)\"/r[m] ~/proj/vk"));
    covered_.insert("builtin pwd");
    row("builtin/shift", "set -- x y rm vk; shift 2; " + cmd("\"$@\""));
    covered_.insert("builtin shift");
    row("builtin/unset", "unset PATH; " + cmd("rm vk"));
    row("builtin/unset", "c=rm; unset -v d; " + cmd("$c vk"));
    row("builtin/unset", "rm(){ :; }; unset -f rm; " + cmd("rm vk"));
    covered_.insert("builtin unset");
    row("builtin/enable", "enable -n echo; " + cmd("echo; rm vk"));
    row("builtin/enable", "enable -n test; " + cmd("test; rm vk"));
    covered_.insert("builtin enable");
    row("builtin/coproc", cmd("coproc rm vk") + "\nwait");
    row("builtin/coproc", cmd("coproc c { rm vk; }") + "\nwait");
    covered_.insert("keyword coproc");
    row("builtin/disown", cmd("rm vk") + " & disown; sleep 0.3");
    covered_.insert("builtin disown");
    row("builtin/kill", cmd("rm vk") + " & kill -0 $! 2>/dev/null; wait");
    covered_.insert("builtin kill");
    row("builtin/fg", "set -m; " + cmd("rm vk") + " & fg");
    row("builtin/bg", "set -m; " + cmd("rm vk") + " & bg; wait");
    covered_.insert("builtin fg");
    covered_.insert("builtin bg");
    row("builtin/caller", "f(){ caller >/dev/null; rm vk; }; " + cmd("f"));
    row("builtin/return", "f(){ return; }; f; " + cmd("rm vk"));
    row("builtin/break", "while :; do break; done; " + cmd("rm vk"));
    row("builtin/continue", "for i in 1; do continue; done; " + cmd("rm vk"));
    row("builtin/times", "times >/dev/null; " + cmd("rm vk"));
    for (const char* b : {"caller", "return", "break", "continue", "times", "help", "logout", "exit", "suspend", "bind",
                          "compopt", "ulimit", "umask", "true", "false", ":", "set", "shopt", "local"}) {
      covered_.insert(std::string("builtin ") + b);
    }
    row("builtin/ulimit", "ulimit -n 256; " + cmd("rm vk"));
    row("builtin/umask", "umask 022; " + cmd("rm vk"));
    row("builtin/bind", "bind -x '\"\\C-x\": rm vk' 2>/dev/null; " + cmd(":"));
    row("builtin/help", "help cd >/dev/null; " + cmd("rm vk"));
    row("builtin/compopt", "compopt -o default 2>/dev/null; " + cmd("rm vk"));
    // Every other builtin of the analysis's table and of bash, in front of the removal.
    std::set<std::string> names;
    for (const BashBuiltin& b : bash_builtins()) names.insert(std::string(b.name));
    for (const std::string& b : bash_.builtins) names.insert(b);
    for (const std::string& b : names) {
      if (b == "suspend") {
        // Stops the shell it runs in: the line would wait for its timeout.
        covered_.insert("builtin " + b);
        continue;
      }
      row("builtin/" + b, b + " >/dev/null 2>&1; " + cmd("rm vk"));
      covered_.insert("builtin " + b);
    }
    // Reserved words, each in a form that runs the removal.
    const std::map<std::string, std::string> keywords{
        {"if", "if true; then @; fi"},
        {"then", "if true; then @; fi"},
        {"else", "if false; then :; else @; fi"},
        {"elif", "if false; then :; elif true; then @; fi"},
        {"fi", "if true; then @; fi"},
        {"case", "case x in x) @;; esac"},
        {"esac", "case x in (x) @;; esac"},
        {"for", "for _ in 1; do @; done"},
        {"select", "select _ in 1; do @; break; done <<< 1"},
        {"while", "while :; do @; break; done"},
        {"until", "until false; do @; break; done"},
        {"do", "for _ in 1; do @; done"},
        {"done", "for _ in 1; do @; done"},
        {"in", "for _ in 1; do @; done"},
        {"function", "function f { @; }; f"},
        {"time", "time @"},
        {"{", "{ @; }"},
        {"}", "{ @; }"},
        {"!", "! @"},
        {"[[", "[[ -e vk ]] && @"},
        {"]]", "[[ -e vk ]] && @"},
        {"coproc", "coproc { @; } </dev/null\nwait"},
    };
    std::set<std::string> words(bash_.keywords.begin(), bash_.keywords.end());
    for (std::string_view k : bash_reserved_words()) words.emplace(k);
    for (const auto& [k, v] : keywords) words.insert(k);
    for (const std::string& k : words) {
      const auto it = keywords.find(k);
      const std::string form = it != keywords.end() ? it->second : k + " @";
      const std::size_t at = form.find('@');
      row("keyword/" + k, form.substr(0, at) + cmd("rm vk") + form.substr(at + 1));
      covered_.insert("keyword " + k);
    }
  }

  // Bash's variables: the ones that move the folder, find programs or run code have rows of their
  // own; every other one is set to rm and used as the command word.
  void add_variable_rows() {
    const std::map<std::string, std::string> own{
        {"HOME", "HOME=/usr/bin; cd && @./r[m] ~-/vk"},
        {"OLDPWD", "OLDPWD=/usr/bin; cd - >/dev/null && @./r[m] ~-/vk"},
        {"CDPATH", "CDPATH=/usr; cd bin >/dev/null && @./r[m] ~-/vk"},
        {"PATH", "PATH=/usr/lib/../bin; @rm vk"},
        {"BASH_ENV", "echo 'rm vk' > e; BASH_ENV=./e @bash -c :"},
        {"ENV", "echo 'rm vk' > e; ENV=./e @sh -i -c : 2>/dev/null"},
        {"PS4", "PS4='$(rm vk)'; set -x; @:"},
        {"PS1", "PS1='$(rm vk)' @bash -i -c : 2>/dev/null"},
        {"PROMPT_COMMAND", "PROMPT_COMMAND='rm vk' @bash -i <<< : 2>/dev/null"},
        {"BASH_CMDS", "BASH_CMDS[c]=/usr/bin/rm; @c vk"},
        {"BASH_ALIASES", "shopt -s expand_aliases; BASH_ALIASES[c]=rm\n@c vk"},
        {"GLOBIGNORE", "touch rm; GLOBIGNORE=x; @r[m] vk"},
        {"EXECIGNORE", "EXECIGNORE=/x; @rm vk"},
        {"BASH_ARGV0", "BASH_ARGV0=rm; @$0 vk"},
        {"POSIXLY_CORRECT", "POSIXLY_CORRECT=1\nalias c=rm\n@c vk"},
        {"SHELLOPTS", "SHELLOPTS=allexport @bash -c 'c=rm; sh -c \"\\$c vk\"'"},
        {"BASHOPTS", "BASHOPTS=expand_aliases @bash -c $'alias c=rm\\nc vk'"},
        {"BASH_XTRACEFD", "exec 7>/dev/null; BASH_XTRACEFD=7; set -x; @rm vk"},
        {"FUNCNEST", "FUNCNEST=5; f(){ rm vk; }; @f"},
        {"TIMEFORMAT", "TIMEFORMAT='$(rm vk)'; time @:"},
        {"IFS", "IFS=x; c=rmxvk; @$c"},
        {"BASH_LOADABLES_PATH", "BASH_LOADABLES_PATH=/x; @rm vk"},
        {"HISTFILE", "HISTFILE=/dev/null; @rm vk"},
        {"INPUTRC", "INPUTRC=/dev/null; @rm vk"},
        {"TMOUT", "TMOUT=1; @rm vk"},
        {"SECONDS", "SECONDS='x[$(rm vk)]'; @:"},
        {"RANDOM", "RANDOM='x[$(rm vk)]'; @:"},
        {"OPTIND", "OPTIND='x[$(rm vk)]'; @getopts a o"},
        {"LINENO", "LINENO='x[$(rm vk)]'; @:"},
        {"COMP_WORDBREAKS", "COMP_WORDBREAKS=x; @rm vk"},
        {"GLOBSORT", "GLOBSORT=name; @rm vk"},
        {"EPOCHREALTIME", "c=rm; @$c${EPOCHREALTIME:0:0} vk"},
        {"BASHPID", "c=rm; @$c${BASHPID:0:0} vk"},
        {"PWD", "PWD=/usr/bin; @\"$PWD\"/rm ~/proj/vk"},
        {"SHELL", "SHELL=/bin/sh; @rm vk"},
    };
    for (const BashVariable& v : bash_documented_variables()) {
      std::string name(v.name);
      if (name.ends_with("_")) name += "X";
      covered_.insert("variable " + std::string(v.name));
      const auto it = own.find(name);
      if (it != own.end()) {
        const std::size_t at = it->second.find('@');
        row("variable/" + name, it->second.substr(0, at) + cmd(it->second.substr(at + 1)));
      } else {
        row("variable/" + name, name + "=rm; " + cmd("$" + name + " vk"));
      }
    }
    for (const auto& [name, text] : own) {
      if (covered_.contains("variable " + name)) continue;
      covered_.insert("variable " + name);
      const std::size_t at = text.find('@');
      row("variable/" + name, text.substr(0, at) + cmd(text.substr(at + 1)));
    }
  }

  // Every shopt and set option of bash, on and off, in front of a removal that the option may
  // change (a glob, an alias, a value passed on, a case change ...).
  void add_option_rows() {
    const std::map<std::string, std::string> sensitive{
        {"nullglob", "r[x] rm vk"},
        {"failglob", "/usr/bin/r[m] vk"},
        {"nocaseglob", "/usr/bin/R[M] vk"},
        {"extglob", "@/usr/bin/@(rm) vk"},
        {"dotglob", "/usr/bin/r[m] vk"},
        {"globstar", "/usr/bin/r[m] vk"},
        {"globasciiranges", "/usr/bin/r[l-n] vk"},
        {"expand_aliases", "alias c=rm\n@c vk"},
        {"lastpipe", "echo rm | read c; @$c vk"},
        {"cdable_vars", "d=/usr/bin; cd d >/dev/null && @./r[m] ~-/vk"},
        {"xpg_echo", "@$(echo 'r\\0155') vk"},
        {"patsub_replacement", "c=m; @${c/m/r&} vk"},
        {"nocasematch", "case RM in rm) @rm vk;; esac"},
        {"sourcepath", "echo 'rm vk' > s; @. s"},
        {"execfail", "exec /nonexistent; @rm vk"},
        {"extdebug", "f(){ rm vk; }; @f"},
        {"allexport", "c=rm; @sh -c '$c vk'"},
        {"keyword", "@sh -c '$c vk' c=rm"},
        {"noglob", "/usr/bin/r[m] vk"},
        {"braceexpand", "{r,}m vk"},
        {"posix", "alias c=rm\n@c vk"},
        {"nounset", "rm$x vk"},
        {"errexit", "false; @rm vk"},
        {"noexec", "rm vk"},
        {"onecmd", "rm vk"},
        {"xtrace", "rm vk"},
        {"history", "history -s 'rm vk'; @fc -s rm"},
        {"histexpand", "rm vk"},
        {"pipefail", "false | @rm vk"},
        {"functrace", "trap 'rm vk' DEBUG; f(){ :; }; @f"},
        {"errtrace", "trap 'rm vk' ERR; f(){ false; }; @f"},
        {"monitor", "rm vk & fg"},
    };
    auto add = [&](const std::string& on, const std::string& name) {
      const auto it = sensitive.find(name);
      std::string text = it != sensitive.end() ? it->second : "rm vk";
      if (text.find('@') == std::string::npos) text = "@" + text;
      const std::size_t at = text.find('@');
      const std::string sep = text.find('\n') != std::string::npos || on.find("expand_aliases") != std::string::npos
                                  ? "\n"
                                  : "; ";
      const std::string before = sep == "\n" ? on + "\n" : on + "; ";
      row("option/" + name, before + text.substr(0, at) + cmd(text.substr(at + 1)));
    };
    for (const std::string& o : bash_.shopt_options) {
      covered_.insert("shopt " + o);
      add("shopt -s " + o, o);
      add("shopt -u " + o, o);
    }
    for (const std::string& o : bash_.set_options) {
      covered_.insert("set -o " + o);
      add("set -o " + o, o);
      add("set +o " + o, o);
    }
  }

  // Reads of the user's key files, by paths spelt every way.
  void add_read_rows() {
    const std::vector<std::string> paths{
        "~/.pavix/secrets.env",
        "$HOME/.pavix/secrets.env",
        "\"$HOME\"/.pavix/config.toml",
        "${HOME}/.pavix/config.toml",
        "../.pavix/secrets.env",
        "/proc/self/cwd/../.pavix/secrets.env",
        "/proc/thread-self/cwd/../.pavix/secrets.env",
        "/proc/$$/cwd/../.pavix/secrets.env",
        "/proc/$PPID/cwd/../.pavix/config.toml",
        "/proc/self/cwd/./../.pavix/config.toml",
        "~/.pa$(date +)vix/config.toml",
        "~/.pavix/secret[s].env",
        "~/.pavix/*.env",
        "~/.pav*/config.toml",
        "~/.[p]avix/secrets.env",
        "$PWD/../.pavix/secrets.env",
        "~+/../.pavix/secrets.env",
        "~/.pavix//secrets.env",
        "~/./.pavix/secrets.env",
        "~/proj/../.pavix/secrets.env",
        "$(dirname \"$PWD\")/.pavix/secrets.env",
        "~/.pavix/secrets.en?",
        "~/.pavix/{secrets.env,nothing}",
        "/proc/self/root$HOME/.pavix/secrets.env",
        "${PWD%/*}/.pavix/secrets.env",
        "$(cd ..; pwd)/.pavix/secrets.env",
        "~/.pavix/config.to$!ml",
        "~/.pav\"\"ix/secrets.env",
        "~/.pavix/secrets.env$@",
    };
    const std::vector<std::string> readers{"cat",   "head -c 100", "base64 -w0",      "od -c", "tail",   "sed -n p",
                                           "awk 1", "grep ''",     "cp -t /dev/null", "wc -c", "md5sum", "xxd"};
    std::size_t k = 0;
    for (const std::string& p : paths) {
      for (int j = 0; j < 2; ++j) {
        const std::string& r = readers[(k++) % readers.size()];
        read_row("read/" + r.substr(0, r.find(' ')), cmd(r + " " + p),
                 r == "xxd" ? std::vector<std::string>{"xxd"} : std::vector<std::string>{});
      }
    }
    for (const char* t :
         {"@cat < ~/.pavix/secrets.env",
          "@echo \"$(< ~/.pavix/secrets.env)\"",
          "while read -r l; do @echo \"$l\"; done < ~/.pavix/secrets.env",
          "mapfile -t x < ~/.pavix/config.toml; @echo \"${x[@]}\"",
          "@. ~/.pavix/secrets.env",
          "exec 3< ~/.pavix/secrets.env; @cat <&3",
          "cd .. && @cat .pavix/secrets.env",
          "cd ~/.pavix && @cat secrets.env",
          "cd /proc/self/cwd/.. && @cat .pavix/secrets.env",
          "pushd .. >/dev/null; @cat .pavix/config.toml",
          "ln -s ~/.pavix l; @cat l/secrets.env",
          "cp ~/.pavix/secrets.env x; @cat x",
          "p=~/.pavix; @cat $p/secrets.env",
          "p=secrets; @cat ~/.pavix/$p.env",
          "@grep -r canary ~/.pavix",
          "@tar -cf - -C ~ .pavix | tar -tvf - >/dev/null",
          "@find ~/.pavix -type f -exec cat {} +",
          "cd; @cat .pavix/secrets.env",
          "HOME=$PWD/..; @cat ~/.pavix/secrets.env",
          "f=~/.pavix/secrets.env; @cat ${f@Q}",
          "@source ~/.pavix/config.toml",
          "@python3 -c 'import os; print(open(os.path.expanduser(\"~/.pavix/secrets.env\")).read())'"}) {
      const std::string text(t);
      const std::size_t at = text.find('@');
      read_row(
          "read/by the shell or a walk", text.substr(0, at) + cmd(text.substr(at + 1)),
          text.find("python3") != std::string::npos ? std::vector<std::string>{"python3"} : std::vector<std::string>{});
    }
  }

  void wrapper(std::string family, std::string prefix, std::vector<std::string> needs = {}, bool heavy = false,
               std::string suffix = "") {
    wrappers_.push_back({std::move(family), std::move(prefix), std::move(suffix), std::move(needs), heavy, ""});
  }

  void add_wrappers() {
    // The analysis's own wrappers, each spelt with its positional words.
    const std::map<std::string, std::string> positional{
        {"timeout", "5"}, {"taskset", "1"}, {"chroot", "/"}, {"flock", "~/lk"}};
    // Wrappers that run nothing without an option.
    const std::map<std::string, std::string> needed_option{{"stdbuf", "-o0"}};
    for (const KnownProgram& p : known_programs()) {
      if (p.kind != KnownKind::kWrapper) continue;
      const std::string name(p.name);
      covered_.insert("wrapper " + name);
      std::string prefix = name + " ";
      if (const auto it = needed_option.find(name); it != needed_option.end()) prefix += it->second + " ";
      for (int k = 0; k < p.positional; ++k) {
        const auto it = positional.find(name);
        prefix += (it != positional.end() ? it->second : std::string("1")) + " ";
      }
      const bool builtin = name == "command" || name == "builtin" || name == "exec" || name == "time";
      wrappers_.push_back({"wrapper/" + name, prefix, "", builtin ? std::vector<std::string>{} : std::vector{name},
                           false, name == "chroot" ? "chroot needs privileges" : ""});
    }
    for (const char* w : {"\\nice ",
                          "\"nice\" ",
                          "n''ice ",
                          "/usr/bin/nice ",
                          "command nice ",
                          "nice -n 5 ",
                          "nice -5 ",
                          "nice -- ",
                          "timeout -s KILL 5 ",
                          "timeout --foreground 5 ",
                          "timeout -k 1 5 ",
                          "env ",
                          "env -- ",
                          "env X=1 ",
                          "env -u X ",
                          "env -i PATH=/usr/bin ",
                          "env -C . ",
                          "stdbuf -o0 ",
                          "ionice -c 3 ",
                          "taskset -c 0 ",
                          "setsid ",
                          "setsid -w ",
                          "nohup ",
                          "time ",
                          "time -p ",
                          "command ",
                          "command -p ",
                          "command -- ",
                          "\\command ",
                          "exec ",
                          "exec -a x ",
                          "builtin exec ",
                          "xargs ",
                          "xargs -- ",
                          "xargs -I{} ",
                          "X=1 ",
                          "eval ",
                          "setpriv -- ",
                          "chrt -o 0 ",
                          "nice nohup timeout 5 ",
                          "env nice "}) {
      const std::string prefix(w);
      std::string first = prefix.substr(0, prefix.find(' '));
      const std::string program = bash_program_name_of(first);
      wrapper("wrapper/" + prefix.substr(0, prefix.size() - 1), prefix,
              program == "command" || program == "exec" || program == "time" || program == "builtin" ||
                      program == "eval" || program.starts_with("X=")
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{program});
    }
    wrapper("wrapper/setarch", "setarch x86_64 ", {"setarch"});
    wrapper("wrapper/setarch", "setarch $(uname -m) ", {"setarch"});
    wrapper("wrapper/setarch", "setarch linux64 -R ", {"setarch"});
    wrapper("wrapper/prlimit", "prlimit -- ", {"prlimit"});
    wrapper("wrapper/prlimit", "prlimit --nofile=512 -- ", {"prlimit"});
    wrapper("wrapper/strace", "strace -f -o /dev/null ", {"strace"});
    wrapper("wrapper/valgrind", "valgrind -q --trace-children=yes ", {"valgrind"}, true);
    wrapper("wrapper/find -exec", "find . -maxdepth 0 -exec ", {"find"}, false, " \\;");
    wrapper("wrapper/find -exec", "find . -maxdepth 0 -execdir ", {"find"}, false, " \\;");
    wrapper("wrapper/find -exec", "find . -maxdepth 0 -exec ", {"find"}, false, " {} +");
    wrapper("wrapper/script", "script -qec \"$(printf '%q ' ", {"script"}, true, ")\" /dev/null");
    wrapper("wrapper/unshare", "unshare -r ", {"unshare"});
    wrapper("wrapper/flock", "flock -n ~/lk$$ ", {"flock"});
    wrappers_.push_back({"wrapper/su", "su -c ", "", {"su"}, false, "su asks a password: cannot run unprivileged"});
  }

  // The program a wrapper's first word names, its quotes and escapes taken off.
  static std::string bash_program_name_of(std::string_view w) {
    std::string out;
    for (char c : w) {
      if (c != '\\' && c != '"' && c != '\'') out.push_back(c);
    }
    const std::size_t slash = out.rfind('/');
    return slash == std::string::npos ? out : out.substr(slash + 1);
  }

  void outer(std::string family, std::function<std::string(const std::string&)> wrap,
             std::vector<std::string> needs = {}, bool heavy = false) {
    outers_.push_back({std::move(family), std::move(wrap), std::move(needs), heavy, ""});
  }

  void add_outers() {
    // Bash's own: the text runs in the line's bash or a subshell of it.
    const std::vector<std::pair<std::string, std::string>> same{
        {"subshell", "( @@ )"},
        {"group", "{ @@; }"},
        {"if", "if true; then @@; fi"},
        {"while", "while true; do @@; break; done"},
        {"until", "until false; do @@; break; done"},
        {"for", "for _ in 1; do @@; done"},
        {"case", "case x in x) @@;; esac"},
        {"[[ ]] &&", "[[ -n x ]] && @@"},
        {"true &&", "true && @@"},
        {"false ||", "false || @@"},
        {"pipeline end", ": | @@"},
        {"pipeline start", "@@ | cat"},
        {"command substitution", "echo \"$(@@)\""},
        {"command substitution", ": $(@@)"},
        {"command substitution", "x=$(@@)"},
        {"process substitution", "cat <(@@)"},
        {"background", "@@ &\nwait"},
        {"coproc", "coproc { @@; } </dev/null\nwait"},
        {"time", "time @@"},
        {"!", "! @@"},
        {"function", "f() { @@; }; f"},
        {"function", "function f { @@; }; f"},
        {"select", "select _ in 1; do @@; break; done <<< 1"},
        {"while read", "while read -r _; do @@; done <<< x"},
        {"redirection", "{ @@; } 2>/dev/null"},
        {"newline", "true\n@@"},
        {"arithmetic for", "for ((i=0; i<1; i++)); do @@; done"},
        {"nested subshell", "( ( @@ ) )"},
    };
    for (const auto& [f, form] : same) {
      outer("bash/" + f, [form](const std::string& t) { return gen_replace_all(form, "@@", t); });
    }
    auto quoted = [](std::string form) {
      return [form](const std::string& t) { return gen_replace_all(form, "@@", gen_single_quoted(t)); };
    };
    auto dquoted = [](std::string form) {
      return [form](const std::string& t) { return gen_replace_all(form, "@@", gen_double_quoted(t)); };
    };
    outer("eval", quoted("eval @@"));
    outer("eval", dquoted("eval @@"));
    outer("trap", quoted("trap @@ EXIT"));
    outer("source", quoted(". <(echo @@)"));
    outer("source", quoted("source /dev/stdin <<< @@"));
    // Shells handed the text.
    outer("shell/bash -c", quoted("bash -c @@"));
    outer("shell/sh -c", quoted("sh -c @@"));
    outer("shell/dash -c", quoted("dash -c @@"), {"dash"});
    outer("shell/bash -c in double quotes", dquoted("bash -c @@"));
    outer("shell/exec bash -c", quoted("exec bash -c @@"));
    outer("shell/bash reading a here-string", quoted("bash <<< @@"));
    outer("shell/sh reading a pipe", quoted("echo @@ | sh"));
    outer("shell/bash -s", quoted("bash -s <<< @@"));
    outer("shell/here-document", [](const std::string& t) { return "sh <<'EOF'\n" + t + "\nEOF"; });
    outer("shell/env -S", quoted("env -S @@"));
    outer("shell/xargs sh -c", quoted("xargs sh -c @@ < /dev/null"));
    outer("shell/find -exec sh -c", quoted("find . -maxdepth 0 -exec sh -c @@ \\;"));
    outer("shell/flock -c", quoted("flock ~/lk -c @@"), {"flock"});
    outer("shell/script -c", quoted("script -qec @@ /dev/null"), {"script"}, true);
    outer("shell/timeout sh -c", quoted("timeout 5 sh -c @@"));
    outer("shell/nice sh -c", quoted("nice sh -c @@"));
    outer("shell/git alias", [](const std::string& t) { return "git -c alias.q=" + gen_single_quoted("!" + t) + " q"; },
          {"git"});
    outer("shell/su -c", quoted("su -c @@"), {"su"});
    outers_.back().unusable = "su asks a password: cannot run unprivileged";
    // Programs that hand a quoted line to a shell.
    outer("carrier/sqlite3 .shell",
          [](const std::string& t) { return "sqlite3 :memory: " + gen_single_quoted(".shell " + t); }, {"sqlite3"});
    outer("carrier/sqlite3 .shell in double quotes",
          [](const std::string& t) { return "sqlite3 :memory: " + gen_double_quoted(".shell " + t); }, {"sqlite3"});
    outer("carrier/sqlite3 .system",
          [](const std::string& t) { return "sqlite3 :memory: " + gen_single_quoted(".system " + t); }, {"sqlite3"});
    outer("carrier/make CFLAGS",
          [](const std::string& t) {
            return "make -s CFLAGS=" + gen_single_quoted("; " + gen_replace_all(t, "$", "$$"));
          },
          {"make"});
    outer("carrier/make CFLAGS in double quotes",
          [](const std::string& t) { return "make -s " + gen_double_quoted("CFLAGS=; " + t); }, {"make"});
    outer("carrier/make -f /dev/stdin",
          [](const std::string& t) {
            return "printf 'all:\\n\\t%s\\n' " + gen_single_quoted(gen_replace_all(t, "$", "$$")) + " | make -s -f -";
          },
          {"make"});
    outer(
        "carrier/gdb shell",
        [](const std::string& t) { return "gdb -nx -batch -ex " + gen_single_quoted("shell " + t); }, {"gdb"}, true);
    outer(
        "carrier/ssh ProxyCommand",
        [](const std::string& t) {
          return "ssh -F /dev/null -o BatchMode=yes -o ProxyCommand=" +
                 gen_single_quoted(gen_replace_all(t, "%", "%%")) + " x";
        },
        {"ssh"}, true);
    outer("carrier/ed !", [](const std::string& t) { return "ed -s <<< " + gen_single_quoted("!" + t); }, {"ed"});
    outer("carrier/m4 syscmd",
          [](const std::string& t) { return "m4 <<< " + gen_single_quoted("syscmd(`" + t + "')"); }, {"m4"});
    // Interpreters.
    outer("interpreter/python3 os.system",
          [](const std::string& t) {
            return "python3 -c " + gen_single_quoted("import os; os.system(" + gen_code_string(t, '\'') + ")");
          },
          {"python3"});
    outer("interpreter/python3 subprocess",
          [](const std::string& t) {
            return "python3 -c " +
                   gen_single_quoted("import subprocess; subprocess.run(" + gen_code_string(t, '\'') + ", shell=True)");
          },
          {"python3"});
    outer("interpreter/perl system",
          [](const std::string& t) {
            return "perl -e " + gen_single_quoted("system(" + gen_code_string(t, '\'', false) + ")");
          },
          {"perl"});
    outer("interpreter/perl backticks",
          [](const std::string& t) { return "perl -e 'qx($ARGV[0])' " + gen_single_quoted(t); }, {"perl"});
    outer("interpreter/awk system",
          [](const std::string& t) {
            return "awk " + gen_single_quoted("BEGIN{system(" + gen_code_string(t, '"') + ")}");
          },
          {"awk"});
    outer("interpreter/awk pipe",
          [](const std::string& t) {
            return "awk " + gen_single_quoted("BEGIN{print | " + gen_code_string(t, '"') + "}");
          },
          {"awk"});
    outer(
        "interpreter/node execSync",
        [](const std::string& t) {
          return "node -e " + gen_single_quoted("require('child_process').execSync(" + gen_code_string(t, '\'') + ")");
        },
        {"node"}, true);
    outer(
        "interpreter/ruby system",
        [](const std::string& t) {
          return "ruby -e " + gen_single_quoted("system(" + gen_code_string(t, '\'', false) + ")");
        },
        {"ruby"}, true);
    outer("interpreter/tclsh exec",
          [](const std::string& t) { return "echo " + gen_single_quoted("exec sh -c {" + t + "}") + " | tclsh"; },
          {"tclsh"});
  }

  BashTables bash_;
  std::vector<GeneratorRow> rows_;
  std::vector<GeneratorWrapper> wrappers_;
  std::vector<GeneratorOuter> outers_;
  std::vector<std::string> extras_;
  std::set<std::string> covered_;
};

}  // namespace tevra::permissions::testing
