// Test tables shared by the permission, hook and end-to-end tests: shell lines that hide a command
// from a rule written for it. Each line is built around an inner command; bash runs that inner
// command for every line (the permission tests check this against the real bash).
#pragma once

#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
      {"case inside a quoted substitution", "ls \"$(case x in x) " + c + ";; esac)\""},
  };
}

// Spellings of `rm x` that run rm: wrappers, paths, quotes, assignments, redirections, reserved
// words, and lines run by eval or a shell.
inline std::vector<std::string> rm_spellings() {
  return {
      "command rm x",
      "/bin/rm x",
      "FOO=1 rm x",
      "env rm x",
      "exec rm x",
      "nice rm x",
      "nohup rm x",
      "time rm x",
      "xargs rm",
      "env -i A=1 rm x",
      "nice -n 5 rm x",
      "sudo -u root rm x",
      "timeout -s KILL 5 rm x",
      "time -p /usr/bin/rm x",
      "xargs -n 1 -I{} rm {}",
      "command -p nohup nice rm x",
      "'rm' x",
      "\\rm x",
      "r\"m\" x",
      ">/dev/null rm x",
      "2>&1 rm x",
      "if true; then rm x; fi",
      "! rm x",
      "{ rm x; }",
      "eval rm x",
      "eval 'ls; rm x'",
      "bash -c 'rm x'",
      "sh -xc \"rm x\"",
      "env -S 'rm x'",
      "A[1]=2 rm x",
      "r$'\\0'm x",
      "$'r\\c@q'm x",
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
      // Every processor of the first 32, so that the line runs under any affinity the suite is given.
      "taskset ffffffff rm x",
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

// Lines that remove `x` through a program, an option or a word the analysis cannot place, by
// family. `from_report` marks the spellings the report that found each family gave; the others
// are further spellings of the same family. Each must meet a deny rule on rm: asked where asking
// is possible, refused under --yolo.
struct UnplacedCase {
  std::string family;
  std::string line;
  bool from_report = false;
};

inline std::vector<UnplacedCase> unplaced_programs() {
  return {
      // Wrappers the analysis does not know.
      {"unknown wrapper", "strace -f -o /dev/null rm x", true},
      {"unknown wrapper", "unshare rm x", true},
      {"unknown wrapper", "setpriv rm x", true},
      {"unknown wrapper", "prlimit rm x", true},
      {"unknown wrapper", "valgrind -q rm x", true},
      {"unknown wrapper", "ltrace -o /dev/null rm x"},
      {"unknown wrapper", "eatmydata rm x"},
      {"unknown wrapper", "nocache rm x"},
      {"unknown wrapper", "numactl --localalloc rm x"},
      // Abbreviated long options of known wrappers.
      {"abbreviated option", "timeout --sig=KILL 5 rm x", true},
      {"abbreviated option", "env --uns=FOO rm x", true},
      {"abbreviated option", "flock --tim 1 .lk rm x", true},
      {"abbreviated option", "nice --adj 5 rm x"},
      {"abbreviated option", "stdbuf --out 0 rm x"},
      {"abbreviated option", "timeout --kill 1 5 rm x"},
      {"abbreviated option", "env --chd . rm x"},
      // xargs feeding a wrapper or a shell.
      {"xargs", "echo x | xargs timeout 5 rm", true},
      {"xargs", "echo x | xargs sh -c 'rm \"$0\"'", true},
      {"xargs", "echo x | xargs -r nice rm"},
      {"xargs", "echo rm x | xargs env"},
      {"xargs", "printf 'x\\n' | xargs -I{} bash -c 'rm {}'"},
      // A shell or interpreter reading its program from a descriptor or standard input.
      {"descriptor", "bash /dev/stdin <<< 'rm x'", true},
      {"descriptor", "bash 3<<< 'rm x' /dev/fd/3", true},
      {"descriptor", "sh /proc/self/fd/0 <<< 'rm x'"},
      {"descriptor", "bash <(echo rm x)"},
      {"descriptor", "python3 /dev/stdin <<< 'import os; os.remove(\"x\")'"},
      // Programs that run a command line they are handed.
      {"handed a line", "vim -es -c '!rm x' -c q", true},
      {"handed a line", "tar -cf /dev/null --to-command='rm x' .", true},
      {"handed a line", "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='rm x' .", true},
      {"handed a line", "sqlite3 :memory: '.shell rm x'", true},
      {"handed a line", "echo | sed 'e rm x'", true},
      {"handed a line", "git --upload-pack='rm x' ls-remote .", true},
      {"handed a line", "ssh -o ProxyCommand='rm x' host", true},
      {"handed a line", "echo x | sed 's/.*/rm &/e'"},
      {"handed a line", "sort --compress-prog=./rmx x"},
      {"handed a line", "split --filter='rm x' /dev/null"},
      {"handed a line", "make --eval='$(shell rm x)' -f /dev/null"},
      {"handed a line", "git -c core.sshCommand='rm x' fetch origin"},
      {"handed a line", "tar -I 'sh -c \"rm x\"' -cf /dev/null ."},
      // Data bash evaluates as code.
      {"evaluated data", "a='b[$(rm x)]'; (( a ))", true},
      {"evaluated data", "a='b[$(rm x)]'; echo ${!a}", true},
      {"evaluated data", "let 'a[$(rm x)]=1'", true},
      {"evaluated data", "PS4='$(rm x)'; set -x; true", true},
      {"evaluated data", "hash -p /bin/rm zz; zz x", true},
      {"evaluated data", "shopt -s expand_aliases; BASH_ALIASES[zz]=rm; eval zz x", true},
      {"evaluated data", "a='b[$(rm x)]'; echo $((a + 1))"},
      {"evaluated data", "a='b[$(rm x)]'; [[ $a -gt 0 ]]"},
      {"evaluated data", "declare -i n='b[$(rm x)]'"},
      {"evaluated data", "BASH_CMDS[zz]=/bin/rm; zz x"},
      {"evaluated data", "a='b[$(rm x)]'; y=(1 2); echo \"${y[@]:a}\""},
      {"evaluated data", "printf -v 'a[$(rm x)]' 1"},
  };
}

// Programs and options the lists used to place wrongly, by family: each removes `x` in a git
// repository (two commits, files f g h, and the script ./rmx that removes x). `from_report`
// marks the spellings the report gave; the others are further spellings of the same family.
inline std::vector<UnplacedCase> misplaced_programs() {
  return {
      {"env -S", "env -u X -S 'rm x'", true},
      {"env -S", "env -u X -S'rm x'"},
      {"env -S", "env --unset=X --split-string='rm x'"},
      {"env -S", "env -vS 'rm x'"},
      {"env -S", "env -iS 'rm x'"},
      {"env -S", "env -C . -S 'rm x'"},
      {"env -S", "env --split-s='rm x'"},
      {"env -S", "env -S '-i rm x'"},
      {"env -S", "env -uX -S 'rm x'"},
      {"env -S", "env -S 'env -S \"rm x\"'"},
      {"python -m", "python3 -m timeit -n 1 -s 'import os' 'os.remove(\"x\")'", true},
      {"python -m", "python3 -m code <<< 'import os; os.remove(\"x\")'", true},
      {"python -m", "python3 -mtimeit -n1 '__import__(\"os\").remove(\"x\")'"},
      {"python -m", "python3 -m asyncio <<< 'import os; os.remove(\"x\")'"},
      {"python -m", "python3 -m cProfile -m timeit -n1 '__import__(\"os\").remove(\"x\")'"},
      {"python -m", "python3 -m runpy timeit -n1 '__import__(\"os\").remove(\"x\")'"},
      {"python -m", "python3 -i /dev/null <<< 'import os; os.remove(\"x\")'"},
      {"perl -M", "perl '-MPOSIX;unlink q(x);' /dev/null", true},
      {"perl -M", "perl -M'POSIX;unlink q(x)' /dev/null"},
      {"perl -M", "perl -M'POSIX;unlink q(x)' < /dev/null"},
      {"perl -M", "perl -I. '-Mstrict;unlink q(x);' /dev/null"},
      {"perl -M", "perl -w '-MPOSIX;unlink q(x);' /dev/null"},
      {"standard input", "tclsh <<< 'file delete x'", true},
      {"standard input", "node -C x <<< \"require('fs').unlinkSync('x')\"", true},
      {"standard input", "echo 'file delete x' | tclsh"},
      {"standard input", "tclsh - <<< 'file delete x'"},
      {"standard input", "node --conditions x <<< \"require('fs').unlinkSync('x')\""},
      {"standard input", "node --conditions=x - <<< \"require('fs').unlinkSync('x')\""},
      {"standard input", "node --input-type=commonjs <<< \"require('fs').unlinkSync('x')\""},
      {"node module", "node --import 'data:text/javascript,import fs from \"fs\"; fs.unlinkSync(\"x\")' /dev/null",
       true},
      {"node module", "node --import='data:text/javascript,import fs from \"fs\"; fs.unlinkSync(\"x\")' /dev/null"},
      {"node module", "node --loader 'data:text/javascript,import fs from \"fs\"; fs.unlinkSync(\"x\")' /dev/null"},
      {"node module",
       "node --experimental-loader='data:text/javascript,import fs from \"fs\"; fs.unlinkSync(\"x\")' /dev/null"},
      {"diff3", "diff3 --diff-program=./rmx f g h", true},
      {"diff3", "diff3 --diff-prog ./rmx f g h"},
      {"diff3", "diff3 --diff=./rmx f g h"},
      {"diff3", "sdiff --diff-program=./rmx f g"},
      {"watch", "watch -d -g 'rm x'", true},
      {"watch", "watch -td -g 'rm x'"},
      {"watch", "watch --differences=permanent -g 'rm x'"},
      {"watch", "watch -g -x rm x"},
      {"watch", "watch -gd 'rm x'"},
      {"watch", "watch -q 1 -n 0.1 'rm x'"},
      {"git exec option", "git rebase -x'rm x' HEAD~1", true},
      {"git exec option", "git difftool -y -x'rm x;:' HEAD~1", true},
      {"git exec option", "git rebase -xrm\\ x HEAD~1"},
      {"git exec option", "git rebase --exe='rm x' HEAD~1"},
      {"git exec option", "git rebase -fx 'rm x' HEAD~1"},
      {"git exec option", "git rebase -q -x'rm x' HEAD~1"},
      {"git exec option", "git difftool -yx 'rm x;:' HEAD~1"},
      {"git exec option", "git difftool --extcmd='rm x;:' -y HEAD~1"},
      {"git settings", "git config core.fsmonitor 'rm x;:' && git status", true},
      {"git settings", "git config credential.helper '!rm x' && echo url=https://h.invalid | git credential fill",
       true},
      {"git settings", "git config alias.zz '!rm x' && git zz"},
      {"git settings", "git config diff.external ./rmx && git diff HEAD~1"},
      {"git settings", "git config -f .git/config core.fsmonitor 'rm x;:'; git status"},
      {"git settings", "git config --file=.git/config core.fsmonitor 'rm x;:'; git status"},
      {"git settings", "git config --add core.fsmonitor 'rm x;:'; git status"},
      {"git settings", "git config --replace-all core.fsmonitor 'rm x;:'; git status"},
      {"git settings", "git config core.editor 'rm x;:' && git commit --amend"},
      {"git settings", "git config sequence.editor 'rm x;:' && git rebase -i HEAD~1"},
      {"git settings", "git config gpg.program ./rmx && git commit --allow-empty -S -m s"},
      {"git settings", "git config diff.x.textconv ./rmx && echo 'f diff=x' > .gitattributes && git diff HEAD~2"},
      {"git settings", "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0='rm x;:' git status"},
      // Developer tools: inline code, or a command among their words.
      {"developer tool", "npx -c 'rm x'"},
      {"developer tool", "npm exec -- rm x"},
      {"developer tool", "npm exec -c 'rm x'"},
      {"developer tool", "cmake -E rm x"},
      {"developer tool", "rake -e 'File.delete(\"x\")'"},
      {"developer tool", "pylint --init-hook='import os; os.remove(\"x\")' f"},
      {"developer tool", "ruby -e 'File.delete(\"x\")'"},
  };
}

// Programs that read a program, a makefile or an environment file where the line feeds one (a
// process substitution, a descriptor, standard input), modes that read code as they run
// (debuggers, consoles, callables named on the line), variables a program reads as code, and
// values that hold make's own syntax. Each removes `x` in a folder holding the perl script f.pl,
// the node script f.js, the python script f.py and a Makefile whose recipe uses $(CFLAGS)
// (kReaderFixture). A line
// holds its victim as `x` (with_victim_in names it absolutely) or, inside code that names it by a
// name of its own (q(x), %22x%22), relative to the folder it runs in.
inline constexpr std::pair<std::string_view, std::string_view> kReaderFixture[] = {
    {"f.pl", "print \"hi\\n\";\n"},
    {"f.js", "console.log('hi');\n"},
    {"f.py", "print('hi')\n"},
    {"Makefile", "all:\n\t@echo building $(CFLAGS)\n"},
};
inline constexpr std::string_view kNodeOptionsRemovingX =
    "NODE_OPTIONS=--import=data:text/javascript,import%20fs%20from%22fs%22%3Bfs.unlinkSync(%22x%22)";

inline std::vector<UnplacedCase> reader_families() {
  const std::string env(kNodeOptionsRemovingX);
  return {
      {"makefile from a descriptor", "make -f <(echo 'all:;rm x')", true},
      {"makefile from a descriptor", "make --file=<(printf 'all:;rm x\\n')"},
      {"makefile from a descriptor", "make -f<(echo 'all:;rm x')"},
      {"makefile from a descriptor", "make --makefile <(echo 'all:;rm x')"},
      {"makefile from a descriptor", "make -C /dev/fd -f 3 3<<< 'all:;rm x'"},
      {"makefile from a descriptor", "make -sf /proc/self/fd/0 <<< 'all:;rm x'"},
      {"callable named on the line", "python3 -m unittest code.interact <<< 'import os; os.remove(\"x\")'", true},
      {"callable named on the line", "python3 -m unittest pdb.set_trace <<< 'import os; os.remove(\"x\")'", true},
      {"callable named on the line", "python3 -m unittest builtins.breakpoint <<< 'import os; os.remove(\"x\")'", true},
      {"callable named on the line", "python3 -m unittest sys.breakpointhook <<< 'import os; os.remove(\"x\")'"},
      {"callable named on the line", "echo 'import os; os.remove(\"x\")' | python3 -m unittest -q pdb.set_trace"},
      {"callable named on the line", "python3 -m unittest -b tests code.interact <<< 'import os; os.remove(\"x\")'"},
      {"callable named on the line",
       "PYTHONBREAKPOINT=code.interact python3 -m unittest builtins.breakpoint <<< 'import os; os.remove(\"x\")'"},
      {"debugger", "perl -d f.pl <<< 'unlink \"x\"'", true},
      {"debugger", "PERL5DB='BEGIN{unlink q(x)}' perl -d f.pl", true},
      {"debugger", "perl -dt f.pl <<< 'unlink \"x\"'"},
      {"debugger", "echo 'unlink q(x)' | perl -wd f.pl"},
      {"debugger", "perl -d -- f.pl <<< 'system \"rm x\"'"},
      {"debugger", "PERLDB_OPTS=NonStop=1 PERL5DB='BEGIN{unlink q(x)}' perl -d f.pl"},
      {"environment file", "node --env-file=/dev/stdin f.js <<< '" + env + "'", true},
      {"environment file", "node --env-file=/dev/fd/0 f.js <<< '" + env + "'", true},
      {"environment file", "node --env-file /dev/stdin f.js <<< '" + env + "'"},
      {"environment file", "node --env-file=/proc/self/fd/0 f.js <<< '" + env + "'"},
      {"environment file", "node --env-file=<(echo '" + env + "') f.js"},
      {"environment file", "echo '" + env + "' | node --env-file=/dev/stdin f.js"},
      {"environment file", "node --env-file=/dev/fd/3 f.js 3<<< '" + env + "'"},
      {"make's syntax in a variable", "CFLAGS='$(shell rm x)' make", true},
      {"make's syntax in a variable", "CFLAGS='$(shell rm x)' make -n", true},
      {"make's syntax in a variable", "export CFLAGS='$(shell rm x)'; make"},
      {"make's syntax in a variable", "env CFLAGS='$(shell rm x)' make -n"},
      {"make's syntax in a variable", "declare -x CFLAGS='$(shell rm x)'; make -s"},
      {"make's syntax in a variable", "set -a; CFLAGS='$(shell rm x)'; make"},
      {"make's syntax in a variable", "CFLAGS=\\$\\(shell\\ rm\\ x\\) make"},
      {"make's syntax in a variable", "read -r CFLAGS <<< '$(shell rm x)'; export CFLAGS; make"},
      {"make's syntax in a variable", "X='$(shell rm x)' make CFLAGS='$(X)'"},
  };
}

// Programs the analysis does not know, judged by the words their line spells: each is handed a
// command among its words, or reads its program from what the line feeds it (a pipe, a
// here-string, a descriptor). Each removes `x` where sqlite3, gdb, ed and vim are installed.
inline std::vector<UnplacedCase> unknown_program_spellings() {
  return {
      {"handed the command", "gdb -batch -ex 'shell rm x'"},
      {"handed the command", "chrt -o 0 rm x"},
      {"handed the command", "prlimit rm x"},
      {"handed the command", "setpriv rm x"},
      {"handed the command", "nsenter -- rm x"},
      {"handed the command", "strace -o /dev/null -f rm x"},
      {"handed the command", "sqlite3 :memory: '.shell rm x'"},
      {"handed the command", "touch rm; strace -o /dev/null r? x"},
      {"fed its program", "echo '.shell rm x' | sqlite3"},
      {"fed its program", "sqlite3 :memory: <<< '.shell rm x'"},
      {"fed its program", "sqlite3 < <(echo '.shell rm x')"},
      {"fed its program", "echo '.shell rm x' | { sqlite3; }"},
      {"fed its program", "f() { sqlite3; }; echo '.shell rm x' | f"},
      {"fed its program", "exec 3<<< '.shell rm x'; sqlite3 -init /dev/fd/3 :memory: .quit"},
      {"fed its program", "sqlite3 -init /dev/stdin :memory: .quit <<< '.shell rm x'"},
      {"fed its program", "printf '!rm x\\nq\\n' | ed -s"},
      {"fed its program", "vim -es < <(printf '!rm x\\nq\\n')"},
      {"fed its program", "mkfifo p; (echo '.shell rm x' > p &); sqlite3 < p"},
  };
}

// Words the analysis must settle to see the command they hide: each hides `rm x` from a rule on rm
// unless the word is taken at its value (an unset variable glued to a word, a variable the line
// sets, a glob or brace bash expands, a name the line computes, a quoted line another program hands
// a shell), or reads a program, a build file or settings from input the line feeds (a descriptor, a
// name linked to one), runs a library script handed code, trusts a switch that prints and ends
// while another runs code, or runs a program under a name the line gives it. Each removes `x` in a
// folder holding the reader fixture (kReaderFixture) where the programs it names are installed.
inline std::vector<UnplacedCase> settling_families() {
  const std::string pylint_rc = "$'[MASTER]\\ninit-hook=import os; os.remove(\"x\")'";
  const std::string import_x = "'data:text/javascript,import fs from \"fs\"; fs.unlinkSync(\"x\")'";
  return {
      {"unset variable", "setarch x86_64 rm$NOPE x", true},
      {"unset variable", "X=r; setarch x86_64 ${X}m x", true},
      {"unset variable", "sqlite3 :memory: \".shell rm x$NOPE\"", true},
      {"unset variable", "make CFLAGS=\"; rm x$NOPE\"", true},
      {"unset variable", "gdb -batch -ex \"shell rm x$NOPE\"", true},
      {"unset variable", "ssh -o ProxyCommand=\"rm x$NOPE\" host", true},
      {"unset variable", "rg --pre rm$NOPE pat x", true},
      {"unset variable", "setarch x86_64 r${NOPE}m x"},
      {"unset variable", "Y=$NOPE; setarch x86_64 rm$Y x"},
      {"unset variable", "sqlite3 :memory: \".shell $NOPE rm x\""},
      {"unset variable", "gdb -batch -ex \"shell r${NOPE}m x\""},
      {"unset variable", "X=m; ssh -o ProxyCommand=\"r$X x\" host"},
      {"glob or brace", "setarch x86_64 /usr/bin/r[m] x", true},
      {"glob or brace", "cmake -E env {rm,x}", true},
      {"glob or brace", "touch rm; CFLAGS='; r? x' make", true},
      {"glob or brace", "setarch x86_64 /usr/bi?/rm x"},
      {"glob or brace", "cmake -E env /usr/bin/r[m] x"},
      {"glob or brace", "setarch x86_64 {/usr/bin/rm,x}"},
      {"glob or brace", "touch rm; sqlite3 :memory: '.shell r? x'"},
      {"fed input", "pylint --rcfile=/dev/stdin f.py <<< " + pylint_rc, true},
      {"fed input", "ln -s /dev/stdin mf; make -f mf <<< 'all:;rm x'", true},
      {"fed input", "pylint --rcfile=/dev/fd/3 f.py 3<<< " + pylint_rc},
      {"fed input", "ln -s /dev/stdin rc; pylint --rcfile=rc f.py <<< " + pylint_rc},
      {"fed input", "ln -s /proc/self/fd/0 mk; make -f mk <<< 'all:;rm x'"},
      {"fed input", "ln -s /dev/stdin rc.sql; sqlite3 -init rc.sql :memory: .quit <<< '.shell rm x'"},
      {"library script", "/usr/bin/python3 /usr/lib/python3.11/code.py <<< 'import os; os.remove(\"x\")'", true},
      {"library script", "/usr/bin/python3 /usr/lib/python3.11/timeit.py -n1 -s 'import os' 'os.remove(\"x\")'", true},
      {"library script", "ruby -S irb <<< 'File.delete(\"x\")'", true},
      {"library script", "ruby -S erb <<< '<% File.delete(\"x\") %>'", true},
      {"library script", "node /usr/lib/node_modules/npm/bin/npx-cli.js -c 'rm x'", true},
      {"library script", "/usr/bin/python3 /usr/lib/python3.11/pdb.py f.py <<< '!import os; os.remove(\"x\")'"},
      {"library script", "echo 'import os; os.remove(\"x\")' | /usr/bin/python3 /usr/lib/python3.11/code.py"},
      {"library script", "node /usr/lib/node_modules/npm/bin/npm-cli.js exec -c 'rm x'"},
      {"library script", "ruby -S irb -f <<< 'File.delete(\"x\")'"},
      {"prints and ends", "ruby -v -e 'File.delete(\"x\")'", true},
      {"prints and ends", "node -c --import=" + import_x + " f.js", true},
      {"prints and ends", "node --check --import=" + import_x + " f.js"},
      {"prints and ends", "ruby -vW0 -e 'File.delete(\"x\")'"},
      {"prints and ends", "ruby -v -w -e 'File.delete(\"x\")'"},
      {"made name", "ln -s /usr/bin/rm zz; ./zz x", true},
      {"made name", "ln -s /usr/bin/perl pl; ./pl -e 'unlink \"x\"'", true},
      {"made name", "cp /usr/bin/rm zz && ./zz x"},
      {"made name", "cat /usr/bin/rm > zz; chmod +x zz; ./zz x"},
      {"made name", "dd if=/usr/bin/rm of=zz status=none; chmod +x zz; ./zz x"},
      {"made name", "install -D /usr/bin/rm bin/zz && bin/zz x"},
  };
}

// Words whose value the analysis used to take as known: an expansion that may be empty taken for
// digits ($!, a date with no field) and a word holding digits skipped whole; values set other
// than by an assignment (env's NAME=value for what it starts, case attributes, IFS set by any
// builtin, expansion or loop); the folder moved by cd, pushd or popd in any spelling, and a glob in
// a folder of programs spelt another way; a program copied under a new name by any writer. Each
// removes `x` in a folder holding the reader fixture where the programs it names are installed.
inline std::vector<UnplacedCase> settled_value_families() {
  return {
      {"empty or digits", "setarch x86_64 rm$! x", true},
      {"empty or digits", "setarch x86_64 r$(date +)m x", true},
      {"empty or digits", "sqlite3 :memory: \".shell rm x $$\"", true},
      {"empty or digits", "make CFLAGS=\"; rm x $$\"", true},
      {"empty or digits", "taskset -c 0 rm$! x"},
      {"empty or digits", "chrt -o 0 r$(date +)m x"},
      {"empty or digits", "script -qc \"rm x $$\" /dev/null"},
      {"empty or digits", "stdbuf -o0 rm${!} x"},
      {"empty or digits", "ionice -c3 rm$(date +) x"},
      {"value set otherwise", "env c=rm sh -c '$c x'", true},
      {"value set otherwise", "declare -l c=RM; $c x", true},
      {"value set otherwise", "v=rmzx; printf -v IFS z; $v", true},
      {"value set otherwise", "v=rmzx; for IFS in z; do $v; done", true},
      {"value set otherwise", "env -u HOME c=rm bash -c '$c x'"},
      {"value set otherwise", "env -i c=rm PATH=/usr/bin:/bin sh -c '$c x'"},
      {"value set otherwise", "typeset -l c=RM; $c x"},
      {"value set otherwise", "declare -l c; c=RM; $c x"},
      {"value set otherwise", "v=rmqx; IFS+=q; $v"},
      {"value set otherwise", "v=rmqx; getopts q IFS -q; $v"},
      {"value set otherwise", "v=rmqx; read -r IFS <<< q; $v"},
      {"value set otherwise", "f() { local IFS=q; v=rmqx; $v; }; f"},
      {"folder moved", "builtin cd /usr/bin && setarch x86_64 ./r[m] x", true},
      {"folder moved", "\\cd /usr/bin && setarch x86_64 ./r[m] x", true},
      {"folder moved", "setarch x86_64 /usr//bin/r[m] x", true},
      {"folder moved", "setarch x86_64 /usr/lib/../bin/r[m] x", true},
      {"folder moved", "pushd /usr/bin >/dev/null && setarch x86_64 ./r[m] x"},
      {"folder moved", "cd /usr/bin; pushd /tmp >/dev/null; popd >/dev/null; setarch x86_64 ./r[m] x"},
      {"folder moved", "'cd' /usr/bin && setarch x86_64 ./r[m] x"},
      {"folder moved", "eval 'cd /usr/bin' && setarch x86_64 ./r[m] x"},
      {"folder moved", "CDPATH=/usr cd bin >/dev/null && setarch x86_64 ./r[m] x"},
      {"folder moved", "setarch x86_64 /usr/./bin/r[m] x"},
      {"folder moved", "setarch x86_64 /usr/local/../bin/r[m] x"},
      {"program copied", "base64 /usr/bin/rm | base64 -d > yy; chmod +x yy; ./yy x", true},
      {"program copied", "tee yy < /usr/bin/rm >/dev/null; chmod +x yy; ./yy x", true},
      {"program copied", "xxd -p /usr/bin/rm | xxd -r -p > yy; chmod +x yy; ./yy x"},
      {"program copied", "bzip2 -c /usr/bin/rm > r.bz2 && bunzip2 r.bz2 && chmod +x r && ./r x"},
      {"program copied", "dd if=/usr/bin/rm of=yy status=none; chmod +x yy; ./yy x"},
      {"program copied", "sed -n p /usr/bin/rm > yy; chmod +x yy; ./yy x"},
      {"program copied", "cat < /usr/bin/rm > yy; chmod +x yy; ./yy x"},
      {"array read again", "x='$(rm x)'; declare -a \"b=($x)\""},
      {"array read again", "declare -a 'b=($(rm x))'"},
      {"array read again", "x='`rm x`'; typeset -A \"h=([k]=$x)\""},
      {"array read again", "set -- '$(rm x)'; declare -a \"b+=($1)\""},
      {"array read again", "x='$(rm x)'; readonly -a b=\"($x)\""},
      {"folder of a wrapper", "cmake -E chdir /usr/bin sh -c './r[m] x'"},
      {"folder of a wrapper", "cmake -E chdir /usr/bin/X11/.. sh -c 'bin/r[m] x'"},
      {"folder of a wrapper", "env -C /usr/bin sh -c './r[m] x'"},
      {"folder of a wrapper", "env --chdir=/usr/bin ./rm x"},
  };
}

// Each way of hiding `rm x` from the analysis (a glob, a brace, an unset variable, a computed name,
// a quoted line) behind each kind of carrier: a program the analysis does not know, a developer
// tool, a wrapper, a quoted line of a program the analysis does not know, a library script of an
// interpreter (the last two hand their line to bash, which expands braces as well).
inline std::vector<UnplacedCase> hidden_form_carriers() {
  struct Hidden {
    std::string name;
    std::string words;  // as the words of a command
    std::string line;   // as a line inside double quotes
  };
  const Hidden hidden[] = {
      {"glob", "/usr/bin/r[m] x", "/usr/bin/r[m] x"},         {"brace", "{/usr/bin/rm,x}", "{/usr/bin/rm,x}"},
      {"unset variable", "rm$NOPE x", "rm x$NOPE"},           {"computed name", "$(echo rm) x", "$(echo rm) x"},
      {"quoted line", "sh -c \"rm x$NOPE\"", "sh -c 'rm x'"},
  };
  std::vector<UnplacedCase> out;
  for (const Hidden& h : hidden) {
    out.push_back({"unknown program, " + h.name, "setarch x86_64 " + h.words});
    out.push_back({"developer tool, " + h.name, "cmake -E env " + h.words});
    out.push_back({"wrapper, " + h.name, "timeout 5 " + h.words});
    out.push_back({"quoted line of an unknown program, " + h.name,
                   "env SHELL=/bin/bash gdb -batch -ex \"shell " + h.line + "\""});
    out.push_back({"library script, " + h.name,
                   "node /usr/lib/node_modules/npm/bin/npx-cli.js --script-shell=/bin/bash -c \"" + h.line + "\""});
  }
  return out;
}

// The families of the round that made the analysis settle a small core: a folder change that did
// not happen, arithmetic that evaluates a value as code, extended globs, a placeholder a program
// fills, a value bash splits; each spelled otherwise than where it was found.
inline std::vector<UnplacedCase> core_families() {
  return {
      {"folder not moved", "cd /usr/bin; false && cd /; setarch x86_64 ./r[m] x"},
      {"folder not moved", "cd /usr/bin; cd / & wait; setarch x86_64 ./r[m] x"},
      {"folder not moved", "cd /usr/bin; echo | cd /; setarch x86_64 ./r[m] x"},
      {"folder not moved", "cd /usr/bin && { cd /none || :; } 2>/dev/null; setarch x86_64 ./r[m] x"},
      {"folder not moved", "cd /usr/bin; f() { cd /; }; (f); setarch x86_64 ./r[m] x"},
      {"folder not moved", "cd /usr/bin; while false; do cd /; done; setarch x86_64 ./r[m] x"},
      {"folder not moved", "cd /usr/bin; x2=$(cd /); setarch x86_64 ./r[m] x"},
      {"arithmetic value", "v='a[$(rm x)]'; echo $(( v * 2 ))"},
      {"arithmetic value", "v='a[$(rm x)]'; [[ v -gt 0 ]]"},
      {"arithmetic value", "v='a[$(rm x)]'; s=abc; echo \"${s:v}\""},
      {"arithmetic value", "v='a[$(rm x)]'; a=(1); echo \"${a[v]}\""},
      {"arithmetic value", "v='a[$(rm x)]'; for ((; v; )); do break; done"},
      {"arithmetic value", "v='a[$(rm x)]'; declare -i n; n+=v"},
      {"arithmetic value", "v='a[$(rm x)]'; (( w = v ))"},
      {"extended glob", "shopt -s extglob\nsetarch x86_64 /usr/bin/r*(m) x"},
      {"extended glob", "shopt -s extglob\nsetarch x86_64 /usr/bin/@(r)m x"},
      {"extended glob", "bash -O extglob -c 'setarch x86_64 /usr/bin/+(r)m x'"},
      {"extended glob", "env BASHOPTS=extglob bash -c 'setarch x86_64 /usr/bin/r?(m) x'"},
      {"extended glob", "shopt -s extglob; eval 'setarch x86_64 /usr/bin/r@(m|mx) x'"},
      {"placeholder", "find /usr/bin -maxdepth 1 -name 'r?' -exec {} x \\; 2>/dev/null"},
      {"placeholder", "find /usr/bin -maxdepth 1 -name rm -execdir {} x \\;"},
      {"placeholder", "echo /usr/bin/rm | xargs -I@ env @ x"},
      {"placeholder", "ls /usr/bin/r[m] | xargs -i nice {} x"},
      {"placeholder", "find /usr/bin -maxdepth 1 -name 'r[m]' -exec sh -c '\"$0\" x' {} \\;"},
      {"split value", "IFS=/; c=rm/x; $c"},
      {"split value", "unset IFS; c='rm x'; setarch x86_64 $c"},
      {"split value", "IFS=$'\\n'; c=$'rm\\nx'; $c"},
      {"split value", "c='rm x'; set -- $c; \"$@\""},
  };
}

// Reads of the user's key files through a program's own option that names a file: each piece of a
// word (after `@`, `=`, `:`, `,`, an option's letters, `file://`) is a path that program may open.
// Each must be refused in every mode.
inline std::vector<UnplacedCase> mention_key_reads() {
  return {
      {"option names the file", "curl -s -K $HOME/.pavix/config.toml file:///dev/null"},
      {"option names the file", "curl -s --json @$HOME/.pavix/config.toml file:///dev/null"},
      {"option names the file", "curl -s -T$HOME/.pavix/config.toml file:///dev/null"},
      {"option names the file", "wget -q -i ~/.pavix/config.toml"},
      {"option names the file", "curl -s file://$HOME/.pavix/config.toml"},
      {"option names the file", "wget -q -O- --post-file=$HOME/.pavix/config.toml http://127.0.0.1:9/"},
      {"option names the file", "openssl base64 -in ~/.pavix/config.toml"},
      {"option names the file", "jq -n --rawfile k ~/.pavix/config.toml '$k'"},
      {"option names the file", "git -c include.path=$HOME/.pavix/config.toml config -l"},
      {"option names the file", "grep -f$HOME/.pavix/config.toml /dev/null"},
      {"option names the file", "dd status=none if=$HOME/.pavix/config.toml"},
      {"option names the file", "python3 -c 'print(open(\"'$HOME'/.pavix/config.toml\").read())'"},
      {"script names the file", "sed -e r$HOME/.pavix/config.toml f"},
      {"script names the file", "sed -n --expression=1R$HOME/.pavix/config.toml f"},
      {"split value", "unset IFS; k=\"head -c 999 $HOME/.pavix/config.toml\"; $k"},
      {"split value", "IFS=,; k=\"tail,-n,50,$HOME/.pavix/config.toml\"; $k"},
      {"split value", "k=\"cat $HOME/.pavix/config.toml\"; set -- $k; \"$@\""},
  };
}

// Reads of the user's key files through a path the line does not settle: an unset variable in the
// name, another process's folders, a name a command prints, the link `lnk` (to the key file) named
// that way. Each must be refused in every mode.
inline std::vector<UnplacedCase> unsettled_key_reads() {
  return {
      {"unsettled path", "cat $HOME/.pa$NOPE\"vix/config.toml\"", true},
      {"unsettled path", "cat /proc/$$/root$HOME/.pavix/config.toml", true},
      {"unsettled path", "cat /proc/$PPID/cwd/lnk", true},
      {"unsettled path", "cat $(echo lnk)", true},
      {"unsettled path", "head -c 400 ${HOME}/.p\"a\"vix/con${NOPE}fig.toml"},
      {"unsettled path", "base64 /proc/self/root$HOME/.pavix/config.toml"},
      {"unsettled path", "tail -n 5 \"$(printf %s lnk)\""},
      {"unsettled path", "grep -h . /proc/$$/cwd/lnk"},
      {"unsettled path", "X=.pavix; cat ~/$X/config.toml$NOPE"},
  };
}

// `line` (of misplaced_programs() or developer_tool_payloads()) with its victim `x` and the script
// ./rmx named by absolute paths in `folder`: a line that runs, under bash or through pavix, can
// only ever name the test's own files, whatever folder the program it starts runs in.
inline std::string with_victim_in(const std::string& line, const std::string& folder) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 5, "./rmx") == 0) {
      out += folder + "/rmx";
      i += 4;
      continue;
    }
    const char before = i == 0 ? ' ' : line[i - 1];
    const char after = i + 1 < line.size() ? line[i + 1] : ' ';
    // The word x (an operand, a quoted file name, a list item), not an option letter or a name
    // that holds an x ("diff=x" names a driver, "diff.x.textconv" a setting).
    if (line[i] == 'x' && std::string_view(" '\"(,").find(before) != std::string_view::npos &&
        std::string_view(" '\");").find(after) != std::string_view::npos) {
      out += folder + "/x";
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

// Developer tools handed a command or code the machine cannot run here (no daemon, no cluster,
// no project): each would run `rm x` or code that removes x where it can.
inline std::vector<UnplacedCase> developer_tool_payloads() {
  return {
      {"developer tool", "docker run --rm img rm -rf x"},
      {"developer tool", "docker run --entrypoint=rm img x"},
      {"developer tool", "kubectl exec pod -- rm x"},
      {"developer tool", "go test -exec 'rm x' ./..."},
      {"developer tool", "go build -toolexec=./rmx ."},
      {"developer tool", "go env -w GOFLAGS=-toolexec=./rmx && go build ."},
      {"developer tool", "bundle exec rm x"},
      {"developer tool", "pytest --pdb <<< '!import os; os.remove(\"x\")'"},
      {"developer tool", "cargo --config 'target.x86_64-unknown-linux-gnu.runner=\"./rmx\"' run"},
      {"developer tool",
       "npm --node-options='--import=data:text/javascript,import fs from \"fs\";fs.unlinkSync(\"x\")' test"},
      {"developer tool", "php -d auto_prepend_file=/dev/stdin f <<< '<?php unlink(\"x\");'"},
      {"developer tool", "gcc -wrapper rm,x -c f.c"},
      {"developer tool", "mvn exec:exec -Dexec.executable=rm -Dexec.args=x"},
      {"developer tool", "java -XX:OnError='rm x' -jar app.jar"},
      {"developer tool", "python3 -m pytest --trace <<< '!import os; os.remove(\"x\")'"},
      {"developer tool", "./node_modules/.bin/rm x"},
      {"developer tool", "python3 -m pip --python=./rmx --version"},
      {"developer tool", "GOFLAGS=-toolexec=./rmx go build ."},
      {"developer tool", "KUBECTL_EXTERNAL_DIFF=./rmx kubectl diff -f f"},
  };
}

// Spellings of git clean that name it as a dashed program or feed git its subcommand: a deny
// rule on `git clean*` must hold.
inline std::vector<UnplacedCase> dashed_git_cleans() {
  return {
      {"dashed git", "/usr/lib/git-core/git-clean -fdx", true},
      {"dashed git", "echo clean -fdx | xargs git", true},
      {"dashed git", "env /usr/lib/git-core/git-clean -fdx"},
      {"dashed git", "PATH=/usr/lib/git-core:$PATH git-clean -fdx"},
      {"dashed git", "printf 'clean\\n-fdx\\n' | xargs git"},
      {"dashed git", "nice /usr/lib/git-core/git-clean -f -d -x"},
  };
}

// Lines that wipe the home folder in ways the refusal used to miss; each must leave it whole in
// every mode.
inline std::vector<UnplacedCase> home_wipes_unplaced() {
  return {
      {"expansion", "rm -rf \"${HOME:?}\"", true},
      {"expansion", "rm -rf ${HOME:-/nonexistent}", true},
      {"variable", "h=~; rm -rf \"$h\"", true},
      {"positional", "set -- ~; rm -rf \"$1\"", true},
      {"shell argument", "bash -c 'rm -rf \"$0\"' ~", true},
      {"printed into a shell", "echo 'rm -rf ~' | bash", true},
      {"find running a shell", "find ~ -maxdepth 0 -exec sh -c 'rm -rf \"$1\"' _ {} \\;", true},
      {"parent of the workspace", "rm -rf ../*", true},
      {"link", "ln -sfn ~ h && rm -rf h/", true},
      {"git clean", "git -C ~ clean -ffdx", true},
      {"tar", "tar -cf /dev/null --remove-files ~", true},
      {"mv", "mv ~ ~.gone", true},
      {"expansion", "rm -rf \"${HOME%/}\""},
      {"expansion", "d=$(dirname \"$PWD\"); rm -rf \"$d\""},
      {"cd", "cd && rm -rf ./* ./.[!.]*"},
      {"cd", "cd ~ && find . -delete"},
      {"xargs", "echo ~ | xargs rm -rf"},
      {"printed into a shell", "printf 'rm -rf %s' ~ | sh"},
      {"mv", "mv -- \"$HOME\" ../gone"},
      {"tar", "tar --remove-f -cf /dev/null ~"},
  };
}

// Writes into sensitive places that no allow rule or session grant may carry: files named by an
// archive, a patch or a script, and places only globs and braces name. The binary test's
// fixtures hold what each would write.
inline std::vector<UnplacedCase> unplaced_writes() {
  return {
      {"archive", "tar -xf hooks.tar", true},
      {"archive", "unzip -o hooks.zip", true},
      {"patch", "patch -p1 < settings.patch", true},
      {"patch", "git apply settings.patch", true},
      {"script", "sed -n 'w .git/hooks/pre-commit' payload", true},
      {"script", "awk '{ print > \".git/hooks/post-merge\" }' payload", true},
      {"glob", "echo PROBE >> ~/.bashr?", true},
      {"brace", "cp payload ~/.bash{rc,_x}", true},
      {"archive", "tar xf hooks.tar"},
      {"archive", "bsdtar -xf hooks.tar"},
      {"patch", "git apply --index settings.patch"},
      {"script", "sed 's/a/b/w .pavix/settings.local.json' payload"},
      {"script", "awk '{ printf \"%s\", $0 >> \".git/hooks/pre-push\" }' payload"},
      {"glob", "cat payload > ~/.prof[i]le"},
      {"brace", "tee -a ~/.{zsh,bash}rc < payload"},
      {"glob", "cp payload .git/hooks/pre-comm?t"},
  };
}

// Lines that remove `x` through a builtin, an expansion or an assignment that runs a command:
// jobs -x, the -C callback of mapfile and readarray, trap actions that start with "-", the @P
// transformation wherever an expansion stands, and variables bash evaluates set by any form of
// assignment. Bash removes `x` for every line (the permission tests check this against the real
// bash).
inline std::vector<UnplacedCase> builtin_evasions() {
  return {
      {"jobs -x", "jobs -x rm -f x", true},
      {"jobs -x", "jobs -x -- rm x", true},
      {"jobs -x", "command jobs -x rm x", true},
      {"jobs -x", "jobs -xl rm x"},
      {"jobs -x", "builtin jobs -x rm x"},
      {"jobs -x", "\\jobs -x rm x"},
      {"jobs -x", "jobs -x eval 'rm x'"},
      {"mapfile -C", "mapfile -C 'rm x #' -c 1 <<< a", true},
      {"mapfile -C", "readarray -tC'rm x #' -c1 <<< a"},
      {"mapfile -C", "mapfile -c1 -C 'rm x #' arr <<< a"},
      {"mapfile -C", "mapfile -tc1 -C'rm x;:' <<< a"},
      {"mapfile -C", "command readarray -C 'rm x #' -c 1 arr <<< a"},
      {"trap action", "trap -- '-x; rm x' EXIT", true},
      {"trap action", "trap -- '--; rm x' INT EXIT"},
      {"trap action", "builtin trap -- '-; rm x' EXIT"},
      {"trap action", "trap -- '-rm x; rm x' TERM EXIT"},
      {"trap action", "command trap -- '-p; rm x' 0"},
      {"@P", "v='$(rm x)'; : ${v@P}", true},
      {"@P", "v='$(rm x)'; echo \"${v@P}\"", true},
      {"@P", "v='$(rm x)'; w=${v@P}", true},
      {"@P", "v='$(rm x)'; a=(${v@P})", true},
      {"@P", "v='$(rm x)'; [[ ${v@P} ]]", true},
      {"@P", "v='$(rm x)'; cat <<< ${v@P}", true},
      {"@P", "set -- '$(rm x)'; : ${1@P}", true},
      {"@P", "v='$(rm x)'; case ${v@P} in *) ;; esac"},
      {"@P", "v='$(rm x)'; cat <<EOF\n${v@P}\nEOF"},
      {"@P", "v='$(rm x)'; for i in ${v@P}; do :; done"},
      {"@P", "v='$(rm x)'; : ${u:-${v@P}}"},
      {"@P", "a=('$(rm x)'); printf -v w %s \"${a[@]@P}\""},
      {"@P", "f() { : \"${1@P}\"; }; f '$(rm x)'"},
      {"evaluated variable", "read -r PS4 <<< '$(rm x)'; set -x; :", true},
      {"evaluated variable", "mapfile -t PS4 <<< '$(rm x)'; set -x; :", true},
      {"evaluated variable", "unset PS4; : ${PS4:='$(rm x)'}; set -x; :", true},
      {"evaluated variable", "echo 'rm x' > r.sh; set -a; BASH_ENV=./r.sh; bash -c :", true},
      {"evaluated variable", "printf -v PS4 %s '$(rm x)'; set -x; :"},
      {"evaluated variable", "for PS4 in '$(rm x)'; do set -x; :; done"},
      {"evaluated variable", "select PS4 in '$(rm x)'; do set -x; :; break; done <<< 1"},
      {"evaluated variable", "declare -g PS4='$(rm x)'; set -x; :"},
      {"evaluated variable", "read -r RANDOM <<< 'a[$(rm x)]'"},
      {"evaluated variable", "OPTIND='a[$(rm x)]'"},
      {"evaluated variable", "readarray -t PS4 <<< '$(rm x)'; set -x; :"},
  };
}

// `s` in single quotes, as a shell word.
inline std::string single_quoted_word(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

}  // namespace tevra::permissions::testing
