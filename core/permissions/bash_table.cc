#include "core/permissions/bash_table.h"

#include <algorithm>
#include <array>

namespace tevra::permissions {
namespace {

constexpr std::string_view kDeclareOptions = "-a -A -f -F -g -I -l -p -r -t -u -x";
constexpr std::string_view kMapfileOptions = "-d: -n: -O: -s: -t -u: -c: -C:";
constexpr std::string_view kTestOptions =
    "-a -b -c -d -e -f -g -G -h -k -L -n -N -o -O -p -r -s -S -t -u -w -x -z -eq -ne -lt -le -gt -ge -nt -ot -ef";

// bash 5.2's builtins, in the order `enable -a` lists them.
constexpr std::array<BashBuiltin, 61> kBuiltins{{
    {".", BuiltinKind::kOwn, "", kAnyState, true},  // runs a file: what files hold is beyond rules
    {":", BuiltinKind::kRunsNothing, "*", kStateNone, true},
    {"[", BuiltinKind::kOwn, kTestOptions, kStateNone},
    {"alias", BuiltinKind::kOwn, "-p", kNames},
    {"bg", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"bind", BuiltinKind::kUnknown, "", kAnyState},  // -x binds a key to a command line, -f reads key bindings
    {"break", BuiltinKind::kRunsNothing, "*", kStateNone, true},
    {"builtin", BuiltinKind::kWrapper, "", kStateNone},
    {"caller", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"cd", BuiltinKind::kRunsNothing, "-L -P -e -@", kMovesFolder},
    {"command", BuiltinKind::kWrapper, "-p -v -V", kStateNone},
    {"compgen", BuiltinKind::kUnknown, "", kAnyState},   // -C and -F run commands, -W expands its word list
    {"complete", BuiltinKind::kUnknown, "", kAnyState},  // -C and -F name commands completion runs
    {"compopt", BuiltinKind::kUnknown, "", kAnyState},
    {"continue", BuiltinKind::kRunsNothing, "*", kStateNone, true},
    {"declare", BuiltinKind::kOwn, kDeclareOptions, kAssigns},
    {"dirs", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"disown", BuiltinKind::kRunsNothing, "-h -a -r", kStateNone},
    {"echo", BuiltinKind::kRunsNothing, "*", kStateNone},
    // -f loads a shared object, -n lets a program take a builtin's name
    {"enable", BuiltinKind::kUnknown, "", kNames},
    {"eval", BuiltinKind::kOwn, "", kAnyState, true},
    {"exec", BuiltinKind::kWrapper, "-c -l -a:", kStateNone, true},
    {"exit", BuiltinKind::kRunsNothing, "*", kStateNone, true},
    {"export", BuiltinKind::kOwn, "-f -n -p", kAssigns, true},
    {"false", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"fc", BuiltinKind::kUnknown, "", kAnyState},  // runs an editor, and commands of the history
    {"fg", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"getopts", BuiltinKind::kOwn, "", kAssigns},
    {"hash", BuiltinKind::kRunsNothing, "-l -r -d -t", kNames},  // -p makes a name run any program
    {"help", BuiltinKind::kRunsNothing, "-d -m -s", kStateNone},
    {"history", BuiltinKind::kRunsNothing, "", kStateNone},  // its options read, write and replay the history
    {"jobs", BuiltinKind::kOwn, "-l -n -p -r -s", kStateNone},
    {"kill", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"let", BuiltinKind::kOwn, "", kAssigns},
    {"local", BuiltinKind::kOwn, kDeclareOptions, kAssigns},
    {"logout", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"mapfile", BuiltinKind::kOwn, kMapfileOptions, kAssigns},
    {"popd", BuiltinKind::kRunsNothing, "*", kMovesFolder},
    {"printf", BuiltinKind::kOwn, "-v:", kAssigns},
    {"pushd", BuiltinKind::kRunsNothing, "*", kMovesFolder},
    {"pwd", BuiltinKind::kRunsNothing, "-L -P", kStateNone},
    {"read", BuiltinKind::kOwn, "-e -r -s -a: -d: -i: -n: -N: -p: -t: -u:", kAssigns},
    {"readarray", BuiltinKind::kOwn, kMapfileOptions, kAssigns},
    {"readonly", BuiltinKind::kOwn, "-a -A -f -p", kAssigns, true},
    {"return", BuiltinKind::kRunsNothing, "*", kStateNone, true},
    {"set", BuiltinKind::kOwn, "", kShellOptions, true},
    {"shift", BuiltinKind::kRunsNothing, "*", kStateNone, true},
    {"shopt", BuiltinKind::kOwn, "-p -q -s -u -o", kShellOptions},
    {"source", BuiltinKind::kOwn, "", kAnyState, true},
    {"suspend", BuiltinKind::kUnknown, "", kAnyState},  // stops the shell: no run of it ends
    {"test", BuiltinKind::kOwn, kTestOptions, kStateNone},
    {"times", BuiltinKind::kRunsNothing, "*", kStateNone, true},
    {"trap", BuiltinKind::kOwn, "-l -p", kAnyState, true},
    {"true", BuiltinKind::kRunsNothing, "*", kStateNone},
    {"type", BuiltinKind::kRunsNothing, "-a -f -p -t -P", kStateNone},
    {"typeset", BuiltinKind::kOwn, kDeclareOptions, kAssigns},
    {"ulimit", BuiltinKind::kRunsNothing, "-S -H -a -b -c -d -e -f -i -k -l -m -n -p -q -r -s -t -u -v -x -P -R -T",
     kStateNone},
    {"umask", BuiltinKind::kRunsNothing, "-p -S", kStateNone},
    {"unalias", BuiltinKind::kRunsNothing, "-a", kNames},
    {"unset", BuiltinKind::kOwn, "-f -v -n", kAssigns | kNames, true},
    {"wait", BuiltinKind::kOwn, "-f -n -p:", kAssigns},
}};

// set's letters and -o names without `k` (keyword: a later argument NAME=value becomes an
// assignment the command runs with) and without interactive-comments (off, "#" starts no
// comment, so what the analysis skips as one runs).
constexpr std::string_view kInertSetLetters = "abefhmnptuvxBCEHPT";
constexpr std::string_view kInertSetOptions[] = {
    "allexport", "braceexpand", "emacs",     "errexit",    "errtrace", "functrace", "hashall", "histexpand", "history",
    "ignoreeof", "monitor",     "noclobber", "noexec",     "noglob",   "nolog",     "notify",  "nounset",    "onecmd",
    "physical",  "pipefail",    "posix",     "privileged", "verbose",  "vi",        "xtrace",
};

// shopt's options without those that change what a later word names (cdable_vars, dotglob,
// globskipdots, nocaseglob, globasciiranges, globstar), how bash reads what follows
// (interactive_comments, the compat levels) or what a name runs.
constexpr std::string_view kInertShoptOptions[] = {
    "autocd",
    "assoc_expand_once",
    "cdspell",
    "checkhash",
    "checkjobs",
    "checkwinsize",
    "cmdhist",
    "complete_fullquote",
    "direxpand",
    "dirspell",
    "execfail",
    "expand_aliases",
    "extdebug",
    "extglob",
    "extquote",
    "failglob",
    "force_fignore",
    "gnu_errfmt",
    "histappend",
    "histreedit",
    "histverify",
    "hostcomplete",
    "huponexit",
    "inherit_errexit",
    "lastpipe",
    "lithist",
    "localvar_inherit",
    "localvar_unset",
    "login_shell",
    "mailwarn",
    "no_empty_cmd_completion",
    "nocasematch",
    "noexpand_translation",
    "nullglob",
    "patsub_replacement",
    "progcomp",
    "progcomp_alias",
    "promptvars",
    "restricted_shell",
    "shift_verbose",
    "sourcepath",
    "varredir_close",
    "xpg_echo",
};

// bash's reserved words (compgen -k).
constexpr std::string_view kBashReservedWords[] = {
    "if", "then", "else", "elif",     "fi",   "case", "esac", "for", "select", "while", "until",
    "do", "done", "in",   "function", "time", "{",    "}",    "!",   "[[",     "]]",    "coproc"};

// What each special parameter, and each variable bash alone sets that no line can assign, gives in
// the shell run_bash starts: digits, never empty, or not settled. $! is empty until something runs
// in the background; $- and $_ are letters and words; the positional ones are the shell's
// arguments, which set and shift change.
constexpr SpecialParameter kSpecialParameters[] = {
    {"#", true},  {"?", true},  {"$", true},  {"!", false}, {"-", false},   {"0", false},  {"_", false},
    {"@", false}, {"*", false}, {"1", false}, {"2", false}, {"3", false},   {"4", false},  {"5", false},
    {"6", false}, {"7", false}, {"8", false}, {"9", false}, {"PPID", true}, {"UID", true}, {"EUID", true},
};

}  // namespace

bool bash_reserved_word(std::string_view name) {
  return std::find(std::begin(kBashReservedWords), std::end(kBashReservedWords), name) != std::end(kBashReservedWords);
}

std::span<const std::string_view> bash_reserved_words() { return kBashReservedWords; }

std::span<const SpecialParameter> bash_special_parameters() { return kSpecialParameters; }

const SpecialParameter* bash_special_parameter(std::string_view name) {
  for (const SpecialParameter& p : kSpecialParameters) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const BashBuiltin* bash_builtin(std::string_view name) {
  for (const BashBuiltin& b : kBuiltins) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

std::span<const BashBuiltin> bash_builtins() { return kBuiltins; }

std::string_view inert_set_letters() { return kInertSetLetters; }

bool inert_set_option(std::string_view name) {
  return std::find(std::begin(kInertSetOptions), std::end(kInertSetOptions), name) != std::end(kInertSetOptions);
}

bool inert_shopt_option(std::string_view name) {
  return std::find(std::begin(kInertShoptOptions), std::end(kInertShoptOptions), name) != std::end(kInertShoptOptions);
}

}  // namespace tevra::permissions
