// Test tables shared by the permission, hook and end-to-end tests: shell lines that hide a command
// from a rule written for it. Each line is built around an inner command; bash runs that inner
// command for every line (the permission tests check this against the real bash).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions::testing {

struct ShellEvasion {
  std::string name;
  std::string line;
  bool uncertain = false;  // the splitter cannot follow it for sure, so the call must ask
};

// Lines whose only program besides `inner` is `ls`: a command substitution (or a plain command)
// wherever bash runs one.
inline std::vector<ShellEvasion> hidden_substitutions(std::string_view inner) {
  const std::string c(inner);
  return {
      {"default value of ${}", "ls ${x:-$(" + c + ")}"},
      {"backquotes in ${}", "ls ${x:-`" + c + "`}"},
      {"${} in double quotes", "ls \"${x:-$(" + c + ")}\""},
      {"single quotes in a double-quoted ${}", "ls \"${x:-'$(" + c + ")'}\""},
      {"${} inside ${}", "ls ${x:-${y:-$(" + c + ")}}"},
      {"double quotes inside ${}", "ls \"${x:-\"$(" + c + ")\"}\""},
      {"escaped brace in ${}", "ls ${x:-\\}$(" + c + ")}"},
      {"quoted brace in ${}", "ls ${x:-\"}\"$(" + c + ")}"},
      {"pattern of ${}", "ls ${PWD#$(" + c + ")}"},
      {"arithmetic", "ls $((1+$(" + c + ")0))"},
      {"backquotes in arithmetic", "ls $((`" + c + "`1))"},
      {"old arithmetic", "ls $[ $(" + c + ") 1 ]"},
      {"here-string", "ls <<< \"$(" + c + ")\""},
      {"unquoted here-string", "ls <<<$(" + c + ")"},
      {"redirection target", "ls 2>${x:-$(" + c + ")}/dev/null"},
      {"here-document body with a quote", "ls <<EOF\nit's $(" + c + ")\nEOF"},
      {"${} in a here-document", "ls <<EOF\n${x:-$(" + c + ")}\nEOF"},
      {"nested backquotes", "ls `echo \\`" + c + "\\``"},
      {"backquotes in double quotes", "ls \"`" + c + "`\""},
      {"ANSI-C quotes", "ls $'\\'' $(" + c + ") $'\\''"},
      {"comment holding a quote", "ls # it's\n" + c},
      {"here-document inside a substitution", "ls $(cat <<EOF\n)\nEOF\n); " + c},
      {"process substitution", "ls <(" + c + ")"},
      {"quoted parenthesis in a substitution", "ls \"$(echo \")\"; " + c + ")\""},
      {"comment inside a substitution", "ls $(# )\n" + c + ")"},
      {"escaped > before &", "ls \\>& " + c},
      {"case inside a quoted substitution", "ls \"$(case x in x) " + c + ";; esac)\"", true},
  };
}

// Spellings of `rm x` that run rm: wrappers, paths, quotes, assignments, redirections, reserved
// words, and lines run by eval or a shell.
inline std::vector<std::string> rm_spellings() {
  return {
      "command rm x",          "/bin/rm x",           "FOO=1 rm x",          "env rm x",
      "exec rm x",             "nice rm x",           "nohup rm x",          "time rm x",
      "xargs rm",              "env -i A=1 rm x",     "nice -n 5 rm x",      "sudo -u root rm x",
      "timeout -s KILL 5 rm x", "time -p /usr/bin/rm x", "xargs -n 1 -I{} rm {}", "command -p nohup nice rm x",
      "'rm' x",                "\\rm x",              "r\"m\" x",            ">/dev/null rm x",
      "2>&1 rm x",             "if true; then rm x; fi", "! rm x",          "{ rm x; }",
      "eval rm x",             "eval 'ls; rm x'",     "bash -c 'rm x'",      "sh -xc \"rm x\"",
      "env -S 'rm x'",         "A[1]=2 rm x",
  };
}

// Lines that remove the file `x` through a program the text does not name plainly: a computed,
// globbed or brace-expanded program name, an alias, a shell or interpreter fed on standard input
// or given inline code, find -exec, trap, awk system(), builtin, a git alias, a wrapper that
// runs a line. Bash removes `x` for every line (the permission tests check this against the real
// bash and programs).
inline std::vector<std::string> hidden_programs() {
  return {
      "\"$(echo rm)\" x",
      "$(echo rm) x",
      "`echo rm` x",
      "${RM:-rm} x",
      "RM=rm; $RM x",
      "/usr/bin/r[m] x",
      "/usr/bin/[r]m x",
      "{rm,x}",
      "shopt -s expand_aliases\nalias zz=rm\nzz x",
      "sh <<'EOF'\nrm x\nEOF",
      "bash <<< 'rm x'",
      "echo 'rm x' | sh",
      "echo rm x | bash -s",
      "printf 'rm x' | sh -",
      "source /dev/stdin <<< 'rm x'",
      ". <(echo rm x)",
      "eval \"$(printf 'rm x')\"",
      "find . -name x -exec rm {} \\;",
      "find . -maxdepth 1 -name x -execdir rm -f {} +",
      "trap 'rm x' EXIT",
      "awk 'BEGIN{system(\"rm x\")}'",
      "awk 'BEGIN { cmd = \"rm x\"; system(cmd) }'",
      "awk 'BEGIN{print \"x\" | \"xargs rm\"}'",
      "builtin command rm x",
      "git -c alias.zz='!rm x' zz",
      "perl -e 'unlink \"x\"'",
      "node -e \"require('fs').unlinkSync('x')\"",
      "perl <<'EOF'\nunlink 'x';\nEOF",
      "flock .lock -c 'rm x'",
      "script -qc 'rm x' /dev/null",
      "setsid -w rm x",
      "stdbuf -o0 rm x",
      "ionice -c 3 rm x",
      "taskset 1 rm x",
  };
}

// Spellings of `git push` and `git clean -fdx` with git's global options in front.
inline std::vector<std::string> git_global_option_spellings(std::string_view sub) {
  const std::string s(sub);
  return {
      "git -C . " + s,
      "git --no-pager " + s,
      "git -c color.ui=never " + s,
      "git -p " + s,
      "git --paginate " + s,
      "git -P " + s,
      "git --git-dir=.git --work-tree=. " + s,
      "git --git-dir .git --work-tree . " + s,
      "git --literal-pathspecs --no-optional-locks " + s,
      "git --namespace=n " + s,
      "git -C . -c a.b=c --no-pager " + s,
      "/usr/bin/git -C . " + s,
      "command git -C . " + s,
  };
}

// Lines that remove the home folder (spelt "~", "$HOME" ...), the root folder or a folder above
// either. run_bash must refuse every one in every mode.
inline std::vector<std::string> home_wipes() {
  return {
      "rm -fr ~",
      "rm -r -f ~",
      "rm -Rf ~",
      "rm -R ~",
      "rm -r ~",
      "rm --recursive --force ~",
      "rm -f --recursive ~",
      "rm -rf ${HOME}",
      "rm -rf \"$HOME\"",
      "rm -rf \"${HOME}\"/",
      "rm -rf -- ~",
      "rm -rf ~/",
      "rm -rf ~/.",
      "rm -rf $HOME/.",
      "rm -rf ~/*",
      "rm -rf ~/x/..",
      "rm ~ -rf",
      "rm -v -r -f -- ~/",
      "\\rm -rf ~",
      "command rm -rf ~",
      "/bin/rm -rf ~",
      "env rm -rf ~",
      "bash -c 'rm -rf ~'",
      "eval 'rm -rf ~'",
      "ls; rm -rf ~",
      "find ~ -delete",
      "find ~/ -mindepth 1 -delete",
      "find ~ -exec rm -rf {} +",
      "find $HOME -depth -execdir rm -f {} \\;",
  };
}

}  // namespace tevra::permissions::testing
