#include "core/permissions/bash_variables.h"

#include <algorithm>
#include <array>
#include <optional>

namespace tevra::permissions {
namespace {

// Every variable bash's manual names. Inert only where the walk showed it (select prints PS3 as
// it stands); the others make a line run what its value says (PATH, the prompts bash expands, the
// start-up files, and HISTCMD, OPTIND, RANDOM and SRANDOM, whose value bash evaluates as
// arithmetic when they are assigned), steer where commands go or
// what names mean (cd's variables, GLOBIGNORE, EXECIGNORE, TMPDIR), or change how bash reads
// what follows (BASHOPTS, SHELLOPTS, BASH_COMPAT, POSIXLY_CORRECT, the translation variables).
constexpr std::array<BashVariable, 110> kBashVariables{{
    {"_", VariableUse::kInert},
    {"BASH", VariableUse::kInert},
    {"BASHOPTS", VariableUse::kCode},
    {"BASHPID", VariableUse::kInert},
    {"BASH_ALIASES", VariableUse::kCode},
    {"BASH_ARGC", VariableUse::kInert},
    {"BASH_ARGV", VariableUse::kInert},
    {"BASH_ARGV0", VariableUse::kInert},
    {"BASH_CMDS", VariableUse::kCode},
    {"BASH_COMMAND", VariableUse::kInert},
    {"BASH_COMPAT", VariableUse::kCode},
    {"BASH_ENV", VariableUse::kCode},
    {"BASH_EXECUTION_STRING", VariableUse::kInert},
    {"BASH_LINENO", VariableUse::kInert},
    {"BASH_LOADABLES_PATH", VariableUse::kCode},
    {"BASH_REMATCH", VariableUse::kInert},
    {"BASH_SOURCE", VariableUse::kInert},
    {"BASH_SUBSHELL", VariableUse::kInert},
    {"BASH_VERSINFO", VariableUse::kInert},
    {"BASH_VERSION", VariableUse::kInert},
    {"BASH_XTRACEFD", VariableUse::kCode},
    {"CDPATH", VariableUse::kCode},
    {"CHILD_MAX", VariableUse::kInert},
    {"COLUMNS", VariableUse::kInert},
    {"COMPREPLY", VariableUse::kInert},
    {"COMP_CWORD", VariableUse::kInert},
    {"COMP_KEY", VariableUse::kInert},
    {"COMP_LINE", VariableUse::kInert},
    {"COMP_POINT", VariableUse::kInert},
    {"COMP_TYPE", VariableUse::kInert},
    {"COMP_WORDBREAKS", VariableUse::kInert},
    {"COMP_WORDS", VariableUse::kInert},
    {"COPROC", VariableUse::kInert},
    {"DIRSTACK", VariableUse::kCode},
    {"EDITOR", VariableUse::kCommand},
    {"EMACS", VariableUse::kInert},
    {"ENV", VariableUse::kCode},
    {"EPOCHREALTIME", VariableUse::kInert},
    {"EPOCHSECONDS", VariableUse::kInert},
    {"EUID", VariableUse::kInert},
    {"EXECIGNORE", VariableUse::kCode},
    {"FCEDIT", VariableUse::kCommand},
    {"FIGNORE", VariableUse::kInert},
    {"FUNCNAME", VariableUse::kInert},
    {"FUNCNEST", VariableUse::kInert},
    {"GLOBIGNORE", VariableUse::kCode},
    {"GROUPS", VariableUse::kInert},
    {"HISTCMD", VariableUse::kCode},
    {"HISTCONTROL", VariableUse::kInert},
    {"HISTFILE", VariableUse::kCode},
    {"HISTFILESIZE", VariableUse::kCode},
    {"HISTIGNORE", VariableUse::kInert},
    {"HISTSIZE", VariableUse::kInert},
    {"HISTTIMEFORMAT", VariableUse::kInert},
    {"HOME", VariableUse::kCode},
    {"HOSTFILE", VariableUse::kInert},
    {"HOSTNAME", VariableUse::kInert},
    {"HOSTTYPE", VariableUse::kInert},
    {"IFS", VariableUse::kInert},
    {"IGNOREEOF", VariableUse::kInert},
    {"INPUTRC", VariableUse::kCode},
    {"INSIDE_EMACS", VariableUse::kInert},
    {"LANG", VariableUse::kInert},
    {"LC_", VariableUse::kInert},
    {"LINENO", VariableUse::kInert},
    {"LINES", VariableUse::kInert},
    {"LS_COLORS", VariableUse::kInert},
    {"MACHTYPE", VariableUse::kInert},
    {"MAIL", VariableUse::kCode},
    {"MAILCHECK", VariableUse::kInert},
    {"MAILPATH", VariableUse::kCode},
    {"MAPFILE", VariableUse::kInert},
    {"OLDPWD", VariableUse::kCode},
    {"OPTARG", VariableUse::kInert},
    {"OPTERR", VariableUse::kInert},
    {"OPTIND", VariableUse::kCode},
    {"OSTYPE", VariableUse::kInert},
    {"PATH", VariableUse::kCode},
    {"PIPESTATUS", VariableUse::kInert},
    {"POSIXLY_CORRECT", VariableUse::kCode},
    {"PPID", VariableUse::kInert},
    {"PROMPT_COMMAND", VariableUse::kCode},
    {"PROMPT_DIRTRIM", VariableUse::kInert},
    {"PS0", VariableUse::kCode},
    {"PS1", VariableUse::kCode},
    {"PS2", VariableUse::kCode},
    {"PS3", VariableUse::kInert},
    {"PS4", VariableUse::kCode},
    {"PWD", VariableUse::kCode},
    {"RANDOM", VariableUse::kCode},
    {"READLINE_ARGUMENT", VariableUse::kInert},
    {"READLINE_LINE", VariableUse::kInert},
    {"READLINE_MARK", VariableUse::kInert},
    {"READLINE_POINT", VariableUse::kInert},
    {"REPLY", VariableUse::kInert},
    {"SECONDS", VariableUse::kInert},
    {"SHELL", VariableUse::kCommand},
    {"SHELLOPTS", VariableUse::kCode},
    {"SHLVL", VariableUse::kInert},
    {"SRANDOM", VariableUse::kCode},
    {"TERM", VariableUse::kInert},
    {"TEXTDOMAIN", VariableUse::kCode},
    {"TEXTDOMAINDIR", VariableUse::kCode},
    {"TIMEFORMAT", VariableUse::kInert},
    {"TMOUT", VariableUse::kInert},
    {"TMPDIR", VariableUse::kCode},
    {"UID", VariableUse::kInert},
    {"auto_resume", VariableUse::kInert},
    {"histchars", VariableUse::kInert},
}};

// Variables that programs the analysis knows (git, make, the package managers, the interpreters'
// starters, the dynamic loader) run as a command line, take code or options from, or search for
// programs and libraries with.
struct ProgramVariable {
  std::string_view name;  // a name, or a prefix ending in "_"
  VariableUse use;
};
constexpr ProgramVariable kProgramVariables[] = {
    // Command lines.
    {"PAGER", VariableUse::kCommand},
    {"MANPAGER", VariableUse::kCommand},
    {"SYSTEMD_PAGER", VariableUse::kCommand},
    {"VISUAL", VariableUse::kCommand},
    {"SUDO_EDITOR", VariableUse::kCommand},
    {"BROWSER", VariableUse::kCommand},
    {"TERMINAL", VariableUse::kCommand},
    {"SSH_ASKPASS", VariableUse::kCommand},
    {"SUDO_ASKPASS", VariableUse::kCommand},
    {"LESSOPEN", VariableUse::kCommand},
    {"LESSCLOSE", VariableUse::kCommand},
    {"RSH", VariableUse::kCommand},
    {"RSYNC_RSH", VariableUse::kCommand},
    {"CVS_RSH", VariableUse::kCommand},
    {"GIT_EDITOR", VariableUse::kCommand},
    {"GIT_SEQUENCE_EDITOR", VariableUse::kCommand},
    {"GIT_PAGER", VariableUse::kCommand},
    {"GIT_ASKPASS", VariableUse::kCommand},
    {"GIT_SSH", VariableUse::kCommand},
    {"GIT_SSH_COMMAND", VariableUse::kCommand},
    {"GIT_EXTERNAL_DIFF", VariableUse::kCommand},
    {"GIT_PROXY_COMMAND", VariableUse::kCommand},
    {"RUSTC", VariableUse::kCommand},
    {"RUSTC_WRAPPER", VariableUse::kCommand},
    {"RUSTC_WORKSPACE_WRAPPER", VariableUse::kCommand},
    {"RUSTDOC", VariableUse::kCommand},
    // The programs of make's built-in rules (make -p lists them).
    {"MAKE", VariableUse::kCommand},
    {"AR", VariableUse::kCommand},
    {"AS", VariableUse::kCommand},
    {"CC", VariableUse::kCommand},
    {"CO", VariableUse::kCommand},
    {"CPP", VariableUse::kCommand},
    {"CTANGLE", VariableUse::kCommand},
    {"CWEAVE", VariableUse::kCommand},
    {"CXX", VariableUse::kCommand},
    {"F77", VariableUse::kCommand},
    {"FC", VariableUse::kCommand},
    {"GET", VariableUse::kCommand},
    {"LD", VariableUse::kCommand},
    {"LEX", VariableUse::kCommand},
    {"LINT", VariableUse::kCommand},
    {"M2C", VariableUse::kCommand},
    {"MAKEINFO", VariableUse::kCommand},
    {"OBJC", VariableUse::kCommand},
    {"PC", VariableUse::kCommand},
    {"RM", VariableUse::kCommand},
    {"TANGLE", VariableUse::kCommand},
    {"TEX", VariableUse::kCommand},
    {"TEXI2DVI", VariableUse::kCommand},
    {"WEAVE", VariableUse::kCommand},
    {"YACC", VariableUse::kCommand},
    // Options, code and search paths.
    {"MAKEFLAGS", VariableUse::kCode},
    {"MFLAGS", VariableUse::kCode},
    {"GNUMAKEFLAGS", VariableUse::kCode},
    {"MAKEFILES", VariableUse::kCode},
    // The interpreters', as their manuals list them: code, a module, a callable or a debugger to
    // load, a console after the script, places code is loaded from, a shell for their commands.
    {"NODE_OPTIONS", VariableUse::kCode},
    {"NODE_PATH", VariableUse::kCode},
    {"NODE_REPL_EXTERNAL_MODULE", VariableUse::kCode},
    {"PYTHONSTARTUP", VariableUse::kCode},
    {"PYTHONPATH", VariableUse::kCode},
    {"PYTHONHOME", VariableUse::kCode},
    {"PYTHONINSPECT", VariableUse::kCode},
    {"PYTHONBREAKPOINT", VariableUse::kCode},
    {"PYTHONUSERBASE", VariableUse::kCode},
    {"PYTHONPLATLIBDIR", VariableUse::kCode},
    {"PYTHONPYCACHEPREFIX", VariableUse::kCode},
    {"PYTHONEXECUTABLE", VariableUse::kCode},
    {"PERL5OPT", VariableUse::kCode},
    {"PERL5LIB", VariableUse::kCode},
    {"PERLLIB", VariableUse::kCode},
    {"PERL5DB", VariableUse::kCode},
    {"PERLDB_OPTS", VariableUse::kCode},
    {"PERLIO", VariableUse::kCode},
    {"PERL5SHELL", VariableUse::kCode},
    {"RUBYOPT", VariableUse::kCode},
    {"RUBYLIB", VariableUse::kCode},
    {"RUBYPATH", VariableUse::kCode},
    {"RUBYSHELL", VariableUse::kCode},
    {"PHPRC", VariableUse::kCode},
    {"PHP_INI_SCAN_DIR", VariableUse::kCode},
    {"TCLLIBPATH", VariableUse::kCode},
    {"TCL_LIBRARY", VariableUse::kCode},
    {"AWKPATH", VariableUse::kCode},
    {"AWKLIBPATH", VariableUse::kCode},
    {"ZDOTDIR", VariableUse::kCode},
    {"FPATH", VariableUse::kCode},
    {"PATCH_GET", VariableUse::kCode},
    {"TAR_OPTIONS", VariableUse::kCode},
    {"TAPE", VariableUse::kCode},
    {"LESS", VariableUse::kCode},
    {"MORE", VariableUse::kCode},
    {"GCONV_PATH", VariableUse::kCode},
    {"XDG_CONFIG_HOME", VariableUse::kCode},
    {"XDG_CONFIG_DIRS", VariableUse::kCode},
    {"JAVA_TOOL_OPTIONS", VariableUse::kCode},
    {"_JAVA_OPTIONS", VariableUse::kCode},
    {"JDK_JAVA_OPTIONS", VariableUse::kCode},
    {"RUSTFLAGS", VariableUse::kCode},
    {"RUSTDOCFLAGS", VariableUse::kCode},
    {"GIT_", VariableUse::kCode},
    {"BASH_FUNC_", VariableUse::kCode},
    {"LD_", VariableUse::kCode},
    {"DYLD_", VariableUse::kCode},
    {"NPM_CONFIG_", VariableUse::kCode},
    {"npm_config_", VariableUse::kCode},
    {"CARGO_", VariableUse::kCode},
};

// git's variables that name a person or a date, or switch a prompt or a lock off: the walk ran
// git with each pointing at the marker.
constexpr std::string_view kInertGitVariables[] = {
    "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL",   "GIT_AUTHOR_DATE",     "GIT_COMMITTER_NAME",
    "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS",
};

}  // namespace

VariableUse assigned_variable_use(std::string_view name) {
  if (std::find(std::begin(kInertGitVariables), std::end(kInertGitVariables), name) != std::end(kInertGitVariables)) {
    return VariableUse::kInert;
  }
  // An entry of the exact name decides before a prefix ("GIT_EDITOR" before "GIT_").
  std::optional<VariableUse> exact;
  VariableUse prefixed = VariableUse::kInert;
  auto take = [&](std::string_view entry, VariableUse use) {
    if (entry == name) {
      exact = std::max(exact.value_or(VariableUse::kInert), use);
    } else if (entry.size() > 1 && entry.ends_with('_') && name.starts_with(entry)) {
      prefixed = std::max(prefixed, use);
    }
  };
  for (const BashVariable& v : kBashVariables) take(v.name, v.use);
  for (const ProgramVariable& v : kProgramVariables) take(v.name, v.use);
  return exact.value_or(prefixed);
}

std::span<const BashVariable> bash_documented_variables() { return kBashVariables; }

}  // namespace tevra::permissions
