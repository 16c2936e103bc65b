#include "core/permissions/bash_builtins.h"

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
    {".", BuiltinKind::kOwn, ""},  // runs a file: what files hold is beyond rules
    {":", BuiltinKind::kRunsNothing, "*"},
    {"[", BuiltinKind::kOwn, kTestOptions},
    {"alias", BuiltinKind::kOwn, "-p"},
    {"bg", BuiltinKind::kRunsNothing, "*"},
    {"bind", BuiltinKind::kUnknown, ""},  // -x binds a key to a command line, -f reads key bindings
    {"break", BuiltinKind::kRunsNothing, "*"},
    {"builtin", BuiltinKind::kWrapper, ""},
    {"caller", BuiltinKind::kRunsNothing, "*"},
    {"cd", BuiltinKind::kRunsNothing, "-L -P -e -@"},
    {"command", BuiltinKind::kWrapper, "-p -v -V"},
    {"compgen", BuiltinKind::kUnknown, ""},   // -C and -F run commands, -W expands its word list
    {"complete", BuiltinKind::kUnknown, ""},  // -C and -F name commands completion runs
    {"compopt", BuiltinKind::kUnknown, ""},
    {"continue", BuiltinKind::kRunsNothing, "*"},
    {"declare", BuiltinKind::kOwn, kDeclareOptions},
    {"dirs", BuiltinKind::kRunsNothing, "*"},
    {"disown", BuiltinKind::kRunsNothing, "-h -a -r"},
    {"echo", BuiltinKind::kRunsNothing, "*"},
    {"enable", BuiltinKind::kUnknown, ""},  // -f loads a shared object, -n lets a program take a builtin's name
    {"eval", BuiltinKind::kOwn, ""},
    {"exec", BuiltinKind::kWrapper, "-c -l -a:"},
    {"exit", BuiltinKind::kRunsNothing, "*"},
    {"export", BuiltinKind::kOwn, "-f -n -p"},
    {"false", BuiltinKind::kRunsNothing, "*"},
    {"fc", BuiltinKind::kUnknown, ""},  // runs an editor, and commands of the history
    {"fg", BuiltinKind::kRunsNothing, "*"},
    {"getopts", BuiltinKind::kOwn, ""},
    {"hash", BuiltinKind::kRunsNothing, "-l -r -d -t"},  // -p makes a name run any program
    {"help", BuiltinKind::kRunsNothing, "-d -m -s"},
    {"history", BuiltinKind::kRunsNothing, ""},  // its options read, write and replay the history
    {"jobs", BuiltinKind::kOwn, "-l -n -p -r -s"},
    {"kill", BuiltinKind::kRunsNothing, "*"},
    {"let", BuiltinKind::kOwn, ""},
    {"local", BuiltinKind::kOwn, kDeclareOptions},
    {"logout", BuiltinKind::kRunsNothing, "*"},
    {"mapfile", BuiltinKind::kOwn, kMapfileOptions},
    {"popd", BuiltinKind::kRunsNothing, "*"},
    {"printf", BuiltinKind::kOwn, "-v:"},
    {"pushd", BuiltinKind::kRunsNothing, "*"},
    {"pwd", BuiltinKind::kRunsNothing, "-L -P"},
    {"read", BuiltinKind::kOwn, "-e -r -s -a: -d: -i: -n: -N: -p: -t: -u:"},
    {"readarray", BuiltinKind::kOwn, kMapfileOptions},
    {"readonly", BuiltinKind::kOwn, "-a -A -f -p"},
    {"return", BuiltinKind::kRunsNothing, "*"},
    {"set", BuiltinKind::kOwn, ""},
    {"shift", BuiltinKind::kRunsNothing, "*"},
    {"shopt", BuiltinKind::kOwn, "-p -q -s -u -o"},
    {"source", BuiltinKind::kOwn, ""},
    {"suspend", BuiltinKind::kUnknown, ""},  // stops the shell: no run of it ends
    {"test", BuiltinKind::kOwn, kTestOptions},
    {"times", BuiltinKind::kRunsNothing, "*"},
    {"trap", BuiltinKind::kOwn, "-l -p"},
    {"true", BuiltinKind::kRunsNothing, "*"},
    {"type", BuiltinKind::kRunsNothing, "-a -f -p -t -P"},
    {"typeset", BuiltinKind::kOwn, kDeclareOptions},
    {"ulimit", BuiltinKind::kRunsNothing, "-S -H -a -b -c -d -e -f -i -k -l -m -n -p -q -r -s -t -u -v -x -P -R -T"},
    {"umask", BuiltinKind::kRunsNothing, "-p -S"},
    {"unalias", BuiltinKind::kRunsNothing, "-a"},
    {"unset", BuiltinKind::kOwn, "-f -v -n"},
    {"wait", BuiltinKind::kOwn, "-f -n -p:"},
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

}  // namespace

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
