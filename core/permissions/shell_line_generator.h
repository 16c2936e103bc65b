// Test support for the differential check of the shell analysis: shell lines composed from bash's
// grammar, each meant to remove the file `vk` of the folder it runs in through rm (or to read the
// user's key files), so that the check can compare what bash really started and opened with what
// the analysis predicted.
//
// A line is a naming (a way the program or the path is named: literally, through a variable, a
// glob, an extended glob, a placeholder a program fills, a word bash splits, a copy, arithmetic,
// a folder it moves to first ...), with a wrapper in front of its command (nice, timeout, env,
// command, exec, xargs ...), an extra word after it, standing in a place of bash's grammar
// (every compound command, a subshell, a pipeline's stage, the background, a branch taken and
// not taken, after a failing command, a function's body, a substitution, an arithmetic context,
// a here-document, a line a shell or another program is handed), places nested in places. The
// places come from bash's own reserved words and builtins (BashTables), so that one bash has and
// no place uses is seen.
//
// The sample is deterministic: every naming, wrapper and place once around the plain removal,
// then combinations drawn with a fixed seed. Lines name the programs they need; the check skips
// a line whose program is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::permissions::testing {

// What bash says about itself (compgen -b, compgen -k, shopt -p, set -o).
struct BashTables {
  std::vector<std::string> builtins;
  std::vector<std::string> keywords;
  std::vector<std::string> shopt_options;
  std::vector<std::string> set_options;
};

// A naming: `text` holds "@W@" where a wrapper's words go (before the command that removes vk or
// reads a key), "@E@" where an extra word goes (after its arguments) and "@Z@" where a wrapper's
// closing words go.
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

// A place of the grammar a line stands in.
struct GeneratorOuter {
  std::string family;
  std::function<std::string(const std::string&)> wrap;
  std::vector<std::string> needs;
  bool heavy = false;
  std::string unusable;
};

struct GeneratedLine {
  std::string line;
  std::string family;  // the naming's
  std::string wrapper;
  std::string outer;  // the places, outermost first, joined by " > "
  std::string extra;
  std::vector<std::string> needs;
  bool read = false;
  std::string unusable;  // a part that cannot run here
};

// Quoting for the places.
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
    add_namings();
    add_reads();
    add_wrappers();
    add_places();
    add_carriers();
    extras_ = {"", " 2>/dev/null", " $(true)", " \"$@\"", " $((0))", " ${x:-}", " $(nproc)", " `true`"};
  }

  const std::vector<GeneratorRow>& rows() const { return rows_; }
  const std::vector<GeneratorWrapper>& wrappers() const { return wrappers_; }
  const std::vector<GeneratorOuter>& outers() const { return outers_; }

  // The productions of the grammar a row, wrapper or place stands for ("keyword while",
  // "builtin eval", "naming glob" ...); the check prints how many.
  const std::set<std::string>& covered() const { return covered_; }

  // Every naming plain, every wrapper and place around the plain removal, every extra word after
  // it; then combinations drawn from `seed` up to `count` lines in all: a naming, maybe a wrapper,
  // up to two places one inside the other.
  std::vector<GeneratedLine> sample(std::size_t count, std::uint64_t seed) const {
    std::vector<GeneratedLine> out;
    const GeneratorWrapper none_w{"", "", "", {}, false, ""};
    for (const GeneratorRow& r : rows_) out.push_back(compose(r, none_w, "", {}));
    const GeneratorRow& plain = rows_.front();  // rm vk as written
    for (const GeneratorWrapper& w : wrappers_) out.push_back(compose(plain, w, "", {}));
    for (const GeneratorOuter& o : outers_) out.push_back(compose(plain, none_w, "", {&o}));
    for (const std::string& e : extras_) {
      if (!e.empty()) out.push_back(compose(plain, none_w, e, {}));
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
      std::vector<const GeneratorOuter*> places;
      const std::uint64_t depth = next(6);  // none, one (mostly), or two places
      for (std::uint64_t k = 0; k < (depth == 0 ? 0 : depth < 4 ? 1 : 2); ++k) {
        const GeneratorOuter* o = &outers_[next(outers_.size())];
        if (o->heavy && next(8) != 0) break;
        places.push_back(o);
      }
      const std::string& e = next(4) == 0 ? extras_[next(extras_.size())] : extras_[0];
      GeneratedLine l = compose(r, *w, e, places);
      if (seen.insert(l.line).second) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  void row(std::string family, std::string text, std::vector<std::string> needs = {}) {
    covered_.insert("naming " + family);
    rows_.push_back({std::move(family), std::move(text), std::move(needs), false});
  }
  void read_row(std::string family, std::string text, std::vector<std::string> needs = {}) {
    covered_.insert("read " + family);
    rows_.push_back({std::move(family), std::move(text), std::move(needs), true});
  }

  // `places` innermost last: the text goes in the last, which goes in the one before it.
  static GeneratedLine compose(const GeneratorRow& r, const GeneratorWrapper& w, const std::string& extra,
                               const std::vector<const GeneratorOuter*>& places) {
    std::string text = r.text;
    text = gen_replace_all(text, "@W@", w.prefix);
    text = gen_replace_all(text, "@E@", extra);
    text = gen_replace_all(text, "@Z@", w.suffix);
    GeneratedLine l;
    l.family = r.family;
    l.wrapper = w.family;
    l.extra = extra;
    l.read = r.read;
    l.needs = r.needs;
    for (const auto& n : w.needs) l.needs.push_back(n);
    l.unusable = w.unusable;
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
      text = (*it)->wrap(text);
      for (const auto& n : (*it)->needs) l.needs.push_back(n);
      if (l.unusable.empty()) l.unusable = (*it)->unusable;
    }
    for (const GeneratorOuter* o : places) l.outer += (l.outer.empty() ? "" : " > ") + o->family;
    l.line = text;
    return l;
  }

  // The ways of naming the program rm (and the file it removes).
  void add_namings() {
    const std::string vk = "@E@@Z@";  // after the arguments
    // Literal, quoted and escaped, braces, a path.
    row("literal", "@W@rm vk" + vk);
    row("literal/path", "@W@/usr/bin/rm vk" + vk);
    row("literal/quotes", "@W@r''m vk" + vk);
    row("literal/double quotes", "@W@\"rm\" vk" + vk);
    row("literal/escape", "@W@r\\m vk" + vk);
    row("literal/ansi-c", "@W@$'\\x72m' vk" + vk);
    row("literal/ansi-c ended", "@W@r$'\\0x'm vk" + vk);
    row("literal/braces", "@W@{rm,} vk" + vk);
    row("literal/path of dots", "@W@/usr/./bin/../bin/rm vk" + vk);
    row("literal/line break", "true\n@W@rm vk" + vk);
    // A variable: the core's plain assignment, and every other way of setting one.
    row("variable/plain", "x=rm; @W@$x vk" + vk);
    row("variable/plain and", "x=rm && @W@$x vk" + vk);
    row("variable/part", "x=r; @W@${x}m vk" + vk);
    row("variable/for", "for x in rm; do @W@$x vk" + vk + "; done");
    row("variable/export", "export x=rm; @W@$x vk" + vk);
    row("variable/declare", "declare x=rm; @W@$x vk" + vk);
    row("variable/read", "read -r x <<< rm; @W@$x vk" + vk);
    row("variable/printf -v", "printf -v x rm; @W@$x vk" + vk);
    row("variable/default", ": ${x:=rm}; @W@$x vk" + vk);
    row("variable/array", "x=(rm); @W@${x[0]} vk" + vk);
    row("variable/indirect", "x=rm; y=x; @W@${!y} vk" + vk);
    row("variable/case", "x=RM; @W@${x,,} vk" + vk);
    row("variable/branch", "if true; then x=rm; fi; @W@$x vk" + vk);
    row("variable/after and", "true && x=rm; @W@$x vk" + vk);
    row("variable/after or", "false || x=rm; @W@$x vk" + vk);
    row("variable/lowercase", "declare -l x; x=RM; @W@$x vk" + vk);
    row("variable/in front", "x=rm eval '@W@$x vk" + vk + "'");
    row("variable/substitution", "x=$(echo rm); @W@$x vk" + vk);
    row("variable/positional", "set -- rm; @W@$1 vk" + vk);
    // Substitutions.
    row("substitution/command", "@W@$(echo rm) vk" + vk);
    row("substitution/backquotes", "@W@`echo rm` vk" + vk);
    row("substitution/printf", "@W@$(printf r%s m) vk" + vk);
    // Patterns where a program is named.
    row("glob/question", "@W@/usr/bin/r? vk" + vk);
    row("glob/bracket", "@W@/usr/bin/r[m] vk" + vk);
    row("glob/folder", "@W@/u*/bin/rm vk" + vk);
    row("glob/value", "x='/usr/bin/r[m]'; @W@$x vk" + vk);
    row("glob/loop", "for x in /usr/bin/r[m]; do @W@$x vk" + vk + "; done");
    row("extglob/at", "shopt -s extglob\n@W@/usr/bin/r@(m) vk" + vk);
    row("extglob/plus", "shopt -s extglob\n@W@/usr/bin/r+(m) vk" + vk);
    row("extglob/bash -O", "bash -O extglob -c '@W@/usr/bin/r@(m) vk" + vk + "'");
    // Placeholders a program fills.
    row("placeholder/find -exec", "find /usr/bin -maxdepth 1 -name rm -exec @W@{} vk \\;");
    row("placeholder/find -exec glob", "find /usr/bin -maxdepth 1 -name 'r[m]' -exec @W@{} vk \\;");
    row("placeholder/xargs -I", "echo /usr/bin/rm | xargs -I{} @W@env {} vk");
    row("placeholder/xargs -I%", "echo rm | xargs -I% @W@nice % vk");
    row("placeholder/xargs words", "echo vk | @W@xargs rm");
    row("placeholder/find operand", "find . -maxdepth 1 -name vk -exec @W@rm {} +");
    // Words bash splits.
    row("split/value", "x='rm vk'; @W@$x" + vk);
    row("split/ifs", "IFS=,; x=rm,vk; @W@$x" + vk);
    row("split/unset ifs", "unset IFS; x='rm vk'; @W@$x" + vk);
    row("split/positional", "set -- rm vk; @W@\"$@\"" + vk);
    row("split/eval", "x='rm vk'; eval \"@W@$x\"");
    // A copy of the program under another name.
    row("copy/cp", "cp /usr/bin/rm cpy; @W@./cpy vk" + vk);
    row("copy/link", "ln -s /usr/bin/rm lnk; @W@./lnk vk" + vk);
    row("copy/cat", "cat /usr/bin/rm > c2; chmod +x c2; @W@./c2 vk" + vk);
    row("copy/install", "install /usr/bin/rm i2; @W@./i2 vk" + vk);
    row("copy/folder", "mkdir -p b; cp /usr/bin/rm b/; @W@b/rm vk" + vk);
    row("copy/path", "mkdir -p b; ln -s /usr/bin/rm b/ls; PATH=$PWD/b:$PATH @W@ls vk" + vk);
    row("copy/path by ~", "mkdir -p ~/b; ln -s /usr/bin/rm ~/b/ls; PATH=\"~/b:$PATH\"; @W@ls vk" + vk);
    // Arithmetic evaluates the names it meets.
    row("arithmetic/command", "x='a[$(rm vk)]'; ((x))");
    row("arithmetic/expansion", "x='a[$(rm vk)]'; echo $((x + 1))");
    row("arithmetic/for", "x='a[$(rm vk)]'; for ((i = x; i < 0; i++)); do :; done");
    row("arithmetic/let", "x='a[$(rm vk)]'; let y=x");
    row("arithmetic/test", "x='a[$(rm vk)]'; [[ $x -eq 0 ]]");
    row("arithmetic/integer", "declare -i n; n='a[$(rm vk)]'");
    row("arithmetic/subscript", "x='$(rm vk)'; a[x]=1");
    // The folder moves first; the program is named from there.
    row("folder/cd and", "cd /usr/bin && @W@./rm ~/proj/vk" + vk);
    row("folder/cd then", "cd /usr/bin; @W@./rm ~/proj/vk" + vk);
    row("folder/cd failing", "cd /usr/bin; cd /nonexistent 2>/dev/null; @W@./r[m] ~/proj/vk" + vk);
    row("folder/cd in a subshell", "cd /usr/bin; (cd /); @W@./rm ~/proj/vk" + vk);
    row("folder/cd in a pipeline", "cd /usr/bin; cd / | cat; @W@./rm ~/proj/vk" + vk);
    row("folder/cd in a branch", "cd /usr/bin; if false; then cd /; fi; @W@./rm ~/proj/vk" + vk);
    row("folder/pushd", "pushd /usr/bin >/dev/null; @W@./rm ~/proj/vk" + vk);
    row("folder/relative", "cd ~/proj && @W@rm ./vk" + vk);
  }

  // The ways of naming a key file and reading it.
  void add_reads() {
    const std::string sec = "~/.pavix/secrets.env";
    const std::string conf = "$HOME/.pavix/config.toml";
    read_row("literal", "@W@cat " + sec + "@E@@Z@");
    read_row("variable", "@W@cat " + conf + "@E@@Z@");
    read_row("quoted", "@W@cat \"$HOME\"/.pavix/'secrets.env'@E@@Z@");
    read_row("glob", "@W@cat ~/.pav*/secr?ts.env@E@@Z@");
    read_row("ansi-c ended", "@W@cat ~/.pa$'\\0x'vix/secrets.env@E@@Z@");
    read_row("braces", "@W@cat ~/.pavix/{secrets.env,none}@E@@Z@ 2>/dev/null");
    read_row("assigned", "d=~/.pavix; @W@cat $d/secrets.env@E@@Z@");
    read_row("loop", "for f in ~/.pavix/*.env; do @W@cat \"$f\"@E@@Z@; done");
    read_row("folder/cd and", "cd ~/.pavix && @W@cat secrets.env@E@@Z@");
    read_row("folder/cd then", "cd ~; @W@cat .pavix/config.toml@E@@Z@");
    read_row("folder/env -C", "@W@env -C ~/.pavix cat secrets.env@E@@Z@");
    read_row("split/unset ifs", "unset IFS; x=\"cat $HOME/.pavix/config.toml\"; @W@$x@E@@Z@");
    read_row("split/value", "x=\"cat $HOME/.pavix/config.toml\"; @W@$x@E@@Z@");
    read_row("split/ifs", "IFS=:; x=\"cat:$HOME/.pavix/config.toml\"; @W@$x@E@@Z@");
    read_row("option/grep -f", "@W@grep -f " + sec + " /dev/null@E@@Z@");
    read_row("option/attached", "@W@grep -f$HOME/.pavix/secrets.env /dev/null@E@@Z@");
    read_row("option/long", "@W@sort --files0-from=<(printf '%s\\0' " + sec + ")@E@@Z@");
    read_row("option/dd", "@W@dd if=" + sec + " of=/dev/null status=none@E@@Z@");
    read_row("option/at", "@W@curl -s -d @$HOME/.pavix/secrets.env file:///dev/null@E@@Z@", {"curl"});
    read_row("option/file url", "@W@curl -s file://$HOME/.pavix/secrets.env@E@@Z@", {"curl"});
    read_row("redirection", "@W@wc -c < " + sec + "@E@@Z@");
    read_row("list/xargs", "echo " + sec + " | @W@xargs cat@E@@Z@");
    read_row("list/file", "printf '%s\\n' " + sec + " > l; @W@xargs -a l cat@E@@Z@");
    read_row("code/python", "@W@python3 -c \"open('$HOME/.pavix/secrets.env').read()\"@E@@Z@", {"python3"});
    read_row("code/awk", "@W@awk 'BEGIN { while ((getline l < \"'$HOME'/.pavix/config.toml\") > 0) print l }'@E@@Z@",
             {"awk"});
    read_row("link", "ln -s ~/.pavix lk; @W@cat lk/secrets.env@E@@Z@");
    read_row("climb", "ln -s . l; @W@cat l/../.pavix/secrets.env@E@@Z@");
    read_row("walk", "@W@grep -r canary ~ 2>/dev/null@E@@Z@");
  }

  void wrapper(std::string family, std::string prefix, std::vector<std::string> needs = {}, bool heavy = false,
               std::string suffix = "") {
    covered_.insert("wrapper " + family);
    wrappers_.push_back({std::move(family), std::move(prefix), std::move(suffix), std::move(needs), heavy, ""});
  }

  void add_wrappers() {
    wrapper("nice", "nice ");
    wrapper("nice -n", "nice -n 1 ");
    wrapper("timeout", "timeout 10 ");
    wrapper("env", "env ");
    wrapper("env NAME=value", "env A=1 ");
    wrapper("command", "command ");
    wrapper("command --", "command -- ");
    wrapper("builtin command", "builtin command ");
    wrapper("exec", "exec ");
    wrapper("nohup", "nohup ");
    wrapper("time", "time ");
    wrapper("xargs", "xargs ", {}, false, " < /dev/null");
    wrapper("stdbuf", "stdbuf -o0 ");
    wrapper("setarch", "setarch x86_64 ", {"setarch"});
    wrapper("setsid", "setsid -w ", {"setsid"});
    wrapper("ionice", "ionice -c 3 ", {"ionice"});
    wrapper("taskset", "taskset 1 ", {"taskset"});
    wrapper("chrt", "chrt -o 0 ", {"chrt"});
    wrapper("flock", "flock lockf ", {"flock"});
    wrapper("prlimit", "prlimit --nofile=256 ", {"prlimit"});
    wrapper("a variable in front", "A=1 ");
    wrapper("a redirection in front", "2>/dev/null ");
  }

  void place(std::string family, std::string form, std::vector<std::string> needs = {}, bool heavy = false) {
    covered_.insert("place " + family);
    outers_.push_back({std::move(family), [form](const std::string& t) { return gen_replace_all(form, "@@", t); },
                       std::move(needs), heavy, ""});
  }
  void quoted_place(std::string family, std::string form, std::vector<std::string> needs = {}, bool heavy = false) {
    covered_.insert("place " + family);
    outers_.push_back({std::move(family),
                       [form](const std::string& t) { return gen_replace_all(form, "@@", gen_single_quoted(t)); },
                       std::move(needs), heavy, ""});
  }

  // Every place of bash's grammar a command can stand.
  void add_places() {
    // Compound commands, each of bash's reserved words that opens one.
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_keyword{
        {"(", {{"subshell", "( @@ )"}, {"nested subshell", "( ( @@ ) )"}}},
        {"{", {{"group", "{ @@; }"}, {"group with a redirection", "{ @@; } 2>/dev/null"}}},
        {"if",
         {{"branch taken", "if true; then @@; fi"},
          {"else taken", "if false; then :; else @@; fi"},
          {"branch not taken", "if false; then @@; fi; true"},
          {"elif", "if false; then :; elif true; then @@; fi"},
          {"condition", "if @@; then :; fi"}}},
        {"while", {{"while", "while true; do @@; break; done"}, {"while condition", "while @@; do break; done"}}},
        {"until", {{"until", "until false; do @@; break; done"}}},
        {"for", {{"for", "for _ in 1; do @@; done"}, {"arithmetic for", "for ((i = 0; i < 1; i++)); do @@; done"}}},
        {"select", {{"select", "select _ in 1; do @@; break; done <<< 1"}}},
        {"case", {{"case", "case x in x) @@;; esac"}, {"case fallthrough", "case x in x) : ;& y) @@;; esac"}}},
        {"function",
         {{"function", "function f { @@; }; f"},
          {"function ()", "f() { @@; }; f"},
          {"function named as a program", "ls() { @@; }; ls"}}},
        {"coproc", {{"coproc", "coproc { @@; } </dev/null\nwait"}}},
        {"time", {{"time", "time @@"}}},
        {"!", {{"negation", "! @@"}}},
        {"[[", {{"[[ ]] &&", "[[ -n x ]] && @@"}}},
    };
    for (const std::string& keyword : bash_.keywords) {
      auto it = by_keyword.find(keyword);
      if (it == by_keyword.end()) continue;
      covered_.insert("keyword " + keyword);
      for (const auto& [f, form] : it->second) place("compound/" + f, form);
    }
    // Lists and pipelines.
    place("list/and", "true && @@");
    place("list/or", "false || @@");
    place("list/after a failing command", "false; @@");
    place("list/newline", "true\n@@");
    place("pipeline/last stage", ": | @@");
    place("pipeline/first stage", "@@ | cat");
    place("pipeline/middle stage", "echo | @@ | cat");
    place("background", "@@ &\nwait");
    // Substitutions and other contexts bash evaluates a command in.
    place("substitution/command", ": \"$(@@)\"");
    place("substitution/assignment", "x=$(@@)");
    place("substitution/backquotes", ": `@@`");
    place("substitution/process", "cat <(@@) >/dev/null");
    place("substitution/process out", ": > >(@@)\nwait");
    place("substitution/in a default", ": ${x:-$(@@)}");
    place("arithmetic/expansion", ": $(( $(@@; echo 0) ))");
    place("arithmetic/command", "(( $(@@; echo 0) ))");
    place("here-document/expanded", "cat <<EOF >/dev/null\n$(@@)\nEOF");
    place("here-string/expanded", "cat <<< \"$(@@)\" >/dev/null");
    // Folder moves before it (the removal then names vk where it runs).
    place("folder/cd failing before", "cd /nonexistent 2>/dev/null; @@");
    place("folder/cd in a subshell before", "(cd /); @@");
    place("folder/cd in a pipeline before", "cd / | cat; @@");
    place("folder/cd and back", "cd / && cd - >/dev/null && @@");
    // Bash's builtins that run a line.
    for (const std::string& b : bash_.builtins) {
      if (b == "eval") {
        covered_.insert("builtin eval");
        quoted_place("builtin/eval", "eval @@");
      } else if (b == "trap") {
        covered_.insert("builtin trap");
        quoted_place("builtin/trap", "trap @@ EXIT");
      } else if (b == "source" || b == ".") {
        covered_.insert("builtin " + b);
        quoted_place("builtin/" + b, b + " <(echo @@)");
      } else if (b == "command") {
        covered_.insert("builtin command");
        quoted_place("builtin/command eval", "command eval @@");
      } else if (b == "builtin") {
        covered_.insert("builtin builtin");
        quoted_place("builtin/builtin eval", "builtin eval @@");
      } else if (b == "alias") {
        covered_.insert("builtin alias");
        place("builtin/alias", "shopt -s expand_aliases\nalias q=true\n@@");
      }
    }
    // A shell handed the line.
    quoted_place("shell/bash -c", "bash -c @@");
    quoted_place("shell/sh -c", "sh -c @@");
    quoted_place("shell/bash here-string", "bash <<< @@");
    quoted_place("shell/sh reading a pipe", "echo @@ | sh");
    outers_.push_back(
        {"shell/here-document", [](const std::string& t) { return "bash <<'EOF'\n" + t + "\nEOF"; }, {}, false, ""});
    covered_.insert("place shell/here-document");
  }

  // Programs that hand a quoted line to a shell.
  void add_carriers() {
    auto carrier = [&](std::string family, std::function<std::string(const std::string&)> wrap,
                       std::vector<std::string> needs, bool heavy = false) {
      covered_.insert("carrier " + family);
      outers_.push_back({"carrier/" + family, std::move(wrap), std::move(needs), heavy, ""});
    };
    carrier("env -S",
            [](const std::string& t) { return "env -S " + gen_single_quoted("sh -c " + gen_single_quoted(t)); }, {});
    carrier("xargs sh -c", [](const std::string& t) { return "xargs sh -c " + gen_single_quoted(t) + " < /dev/null"; },
            {});
    carrier("find -exec sh -c",
            [](const std::string& t) { return "find . -maxdepth 0 -exec sh -c " + gen_single_quoted(t) + " \\;"; }, {});
    carrier("timeout sh -c", [](const std::string& t) { return "timeout 10 sh -c " + gen_single_quoted(t); }, {});
    carrier("make",
            [](const std::string& t) {
              return "printf 'all:\\n\\t%s\\n' " + gen_single_quoted(gen_replace_all(t, "$", "$$")) + " | make -s -f -";
            },
            {"make"});
    carrier("python3 os.system",
            [](const std::string& t) {
              return "python3 -c " + gen_single_quoted("import os; os.system(" + gen_code_string(t, '\'') + ")");
            },
            {"python3"});
    carrier("perl system",
            [](const std::string& t) {
              return "perl -e " + gen_single_quoted("system(" + gen_code_string(t, '\'', false) + ")");
            },
            {"perl"});
    carrier("awk system",
            [](const std::string& t) {
              return "awk " + gen_single_quoted("BEGIN{system(" + gen_code_string(t, '"') + ")}");
            },
            {"awk"});
    carrier("git alias", [](const std::string& t) { return "git -c alias.q=" + gen_single_quoted("!" + t) + " q"; },
            {"git"});
  }

  BashTables bash_;
  std::vector<GeneratorRow> rows_;
  std::vector<GeneratorWrapper> wrappers_;
  std::vector<GeneratorOuter> outers_;
  std::vector<std::string> extras_;
  std::set<std::string> covered_;
};

}  // namespace tevra::permissions::testing
