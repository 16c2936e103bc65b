/*
 * Tells what a program can start through its words, from tables of known programs, their options,
 * subcommands, interpreters and variables. The lookups answer by exact name from tables that do
 * not change once made. For programs with a listed option syntax, scan_options walks the arguments
 * and uses the two match functions to sort them into options with values, operands and words it
 * cannot place; anything not listed sets a flag instead of being guessed at. Developer tools are
 * judged the other way round, by lists of the options that stand out. The last two functions work
 * from the words alone and tell whether a command writes files whose names it does not spell.
 */
#include "core/permissions/bash_known.h"

#include <algorithm>
#include <array>

#include "core/base/strings.h"
#include "core/permissions/shell_text.h"

namespace tevra::permissions {
namespace {

// Programs none of whose options makes them run a command, start an editor or a pager, or
// evaluate a word as code: they read and write files and streams, nothing else.
constexpr std::string_view kInertNames[] = {
    "arch",  "b2sum",    "base32",  "base64",    "basename",  "basenc",    "bunzip2",   "bzcat",    "bzip2",  "cal",
    "cat",   "chgrp",    "chmod",   "chown",     "cksum",     "cmp",       "column",    "comm",     "cp",     "csplit",
    "curl",  "cut",      "date",    "dd",        "df",        "diff",      "dir",       "dirname",  "du",     "echo",
    "egrep", "expand",   "expr",    "false",     "fgrep",     "file",      "fmt",       "fold",     "free",   "getconf",
    "grep",  "groups",   "gunzip",  "gzip",      "head",      "hexdump",   "hostname",  "iconv",    "id",     "join",
    "jq",    "kill",     "link",    "ln",        "locale",    "logname",   "look",      "ls",       "lz4",    "md5sum",
    "mkdir", "mkfifo",   "mknod",   "mktemp",    "mv",        "nl",        "nproc",     "numfmt",   "od",     "paste",
    "pgrep", "pkill",    "pr",      "printenv",  "ps",        "pwd",       "readlink",  "realpath", "rev",    "rm",
    "rmdir", "seq",      "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "shred",    "shuf",   "sleep",
    "stat",  "strings",  "sum",     "sync",      "tac",       "tail",      "tee",       "touch",    "tr",     "tree",
    "true",  "truncate", "tsort",   "tty",       "type",      "uname",     "unexpand",  "uniq",     "unlink", "unxz",
    "unzip", "unzstd",   "uptime",  "users",     "vdir",      "wc",        "which",     "whoami",   "xxd",    "xz",
    "xzcat", "yes",      "zcat",    "zstd",      "patch",     "cd",        "true",
};

// Programs that run no command with the options listed; any other option makes them unknown.
constexpr KnownProgram kListed[] = {
    // Wrappers: what follows their options (and positional words) is a command of its own.
    {"command", KnownKind::kWrapper, "-p -v -V", 0, true},
    {"builtin", KnownKind::kWrapper, "", 0, true},
    {"env", KnownKind::kWrapper,
     "-i --ignore-environment -0 --null -u: --unset= -C: --chdir= -S: --split-string= -v --debug", 0, true},
    {"exec", KnownKind::kWrapper, "-a: -c -l", 0, true},
    {"nice", KnownKind::kWrapper, "-n: --adjustment=", 0, true},
    {"nohup", KnownKind::kWrapper, "", 0, true},
    {"time", KnownKind::kWrapper, "-p -f: --format= -o: --output= -a --append -v --verbose -q --quiet", 0, true},
    {"timeout", KnownKind::kWrapper, "-s: --signal= -k: --kill-after= --preserve-status --foreground -v --verbose", 1,
     true},
    {"sudo", KnownKind::kWrapper,
     "-A --askpass -b --background -E --preserve-env=? -H --set-home -k --reset-timestamp -n --non-interactive -P "
     "--preserve-groups -S --stdin -B --bell -u: --user= -g: --group= -h: --host= -p: --prompt= -C: --close-from= "
     "-D: --chdir= -r: --role= -t: --type= -T: --command-timeout= -U: --other-user= -R: --chroot=",
     0, true},
    {"doas", KnownKind::kWrapper, "-n -u:", 0, true},
    {"setsid", KnownKind::kWrapper, "-c --ctty -f --fork -w --wait", 0, true},
    {"stdbuf", KnownKind::kWrapper, "-i: --input= -o: --output= -e: --error=", 0, true},
    {"ionice", KnownKind::kWrapper, "-c: --class= -n: --classdata= -t --ignore", 0, true},
    {"taskset", KnownKind::kWrapper, "-a --all-tasks -c --cpu-list", 1, true},
    {"chroot", KnownKind::kWrapper, "--userspec= --groups= --skip-chdir", 1, true},
    {"flock", KnownKind::kWrapper,
     "-s --shared -x -e --exclusive -u --unlock -n --nb --nonblock -w: --timeout= --wait= -E: --conflict-exit-code= "
     "-o --close -F --no-fork --verbose",
     1, true},
    {"xargs", KnownKind::kWrapper,
     "-0 --null -a: --arg-file= -d: --delimiter= -E: --eof=? -I: --replace=? -L: --max-lines=? -n: --max-args= -P: "
     "--max-procs= --process-slot-var= -r --no-run-if-empty -s: --max-chars= -t --verbose -x --exit",
     0, true},
    // Programs with options that would run a command, which their option lists leave out.
    {"sort", KnownKind::kListed,
     "-b --ignore-leading-blanks -d --dictionary-order -f --ignore-case -g --general-numeric-sort -i "
     "--ignore-nonprinting -M --month-sort -h --human-numeric-sort -n --numeric-sort -R --random-sort "
     "--random-source= -r --reverse --sort= -V --version-sort --batch-size= -c --check=? -C -k: --key= -m --merge "
     "-o: --output= -s --stable -S: --buffer-size= -t: --field-separator= -T: --temporary-directory= --parallel= "
     "-u --unique -z --zero-terminated --debug --files0-from="},
    {"split", KnownKind::kListed,
     "-a: --suffix-length= --additional-suffix= -b: --bytes= -C: --line-bytes= -d --numeric-suffixes=? -x "
     "--hex-suffixes=? -e --elide-empty-files -l: --lines= -n: --number= -t: --separator= -u --unbuffered "
     "--verbose"},
    {"install", KnownKind::kListed,
     "--backup=? -b -C --compare -d --directory -D -g: --group= -m: --mode= -o: --owner= -p --preserve-timestamps "
     "-S: --suffix= -t: --target-directory= -T --no-target-directory -v --verbose --preserve-context -Z "
     "--context=?"},
    {"test", KnownKind::kListed,
     "-a -b -c -d -e -f -g -G -h -k -L -n -N -o -O -p -r -s -S -t -u -w -x -z -eq -ne -lt -le -gt -ge -nt -ot -ef"},
    {"[", KnownKind::kListed,
     "-a -b -c -d -e -f -g -G -h -k -L -n -N -o -O -p -r -s -S -t -u -w -x -z -eq -ne -lt -le -gt -ge -nt -ot -ef"},
    {"printf", KnownKind::kListed, ""},
    {"find", KnownKind::kListed, ""},  // its primaries are read by the forms (-exec ...) and effects
    {"make", KnownKind::kListed,
     "-B --always-make -C: --directory= -d --debug=? -e --environment-overrides -i --ignore-errors -I: "
     "--include-dir= -j:: --jobs=? -k --keep-going -l:: --load-average=? -L --check-symlink-times -n --just-print "
     "--dry-run --recon -O:: --output-sync=? -q --question -r --no-builtin-rules -R --no-builtin-variables -s "
     "--silent --quiet --no-silent -S --no-keep-going --stop -t --touch --trace -v --version -w --print-directory "
     "--no-print-directory -W: --what-if= --new-file= --assume-new= -o: --old-file= --assume-old= "
     "--warn-undefined-variables -f: --file= --makefile= -p --print-data-base"},
    // ninja -t runs a tool instead of the build: the forms read which (bash_forms.cc).
    {"ninja", KnownKind::kListed, "-C: -f: -j: -k: -l: -n -v --verbose --quiet -d: -w: -t:"},
    {"tar", KnownKind::kListed, ""},  // read by its own parser below
    // Developer tools. Their subcommands are those that run only what their words spell or what
    // the project's files say (a script of package.json, a Makefile, the project's tests); the
    // ones left out open an editor or a console reading standard input, write settings that name
    // programs, or were not shown by a run.
    {"npm", KnownKind::kDevTool, "", 0, false, "node-options onload-script",
     "c call script-shell shell editor browser git node-gyp viewer",
     "test t tst run run-script start stop restart install i add ci uninstall remove rm un update up upgrade ls list "
     "outdated audit version view info show pack prune dedupe rebuild exec x why explain root prefix help"},
    {"npx", KnownKind::kDevTool, "", 0, false, "node-options onload-script", "c call script-shell shell"},
    {"pnpm", KnownKind::kDevTool, "", 0, false, "node-options", "c shell-mode script-shell shell-emulator",
     "test t run start install i add remove rm uninstall update up upgrade ls list outdated audit build exec dlx "
     "why prune rebuild fetch licenses"},
    {"yarn", KnownKind::kDevTool, "", 0, false, "", "",
     "test run start install add remove upgrade list outdated audit build why info licenses check exec bin cache "
     "versions"},
    {"cargo", KnownKind::kDevTool, "", 0, false, "config Z* list explain", "",
     "build b check c test t run r fmt clippy doc d clean bench metadata tree update fetch generate-lockfile "
     "locate-project pkgid new init add remove version verify-project package"},
    {"rustc", KnownKind::kDevTool, "", 0, false, "C* codegen Z* explain", ""},
    {"rustup", KnownKind::kDevTool, "", 0, false, "", "",
     "show run which toolchain target component default update check"},
    {"rustfmt", KnownKind::kDevTool, "", 0, false, "", ""},
    {"go", KnownKind::kDevTool, "", 0, false, "gccgoflags", "exec toolexec",
     "build test vet fmt mod get install run list env version generate clean doc help work tool"},
    {"gofmt", KnownKind::kDevTool, "", 0, false, "", ""},
    {"pip", KnownKind::kDevTool, "", 0, false, "", "python",
     "install download uninstall freeze list show check cache wheel help"},
    {"pip3", KnownKind::kDevTool, "", 0, false, "", "python",
     "install download uninstall freeze list show check cache wheel help"},
    {"pytest", KnownKind::kDevTool, "", 0, false, "pdb pdbcls trace", ""},
    {"pytest-3", KnownKind::kDevTool, "", 0, false, "pdb pdbcls trace", ""},
    {"black", KnownKind::kDevTool, "", 0, false, "", ""},
    {"flake8", KnownKind::kDevTool, "", 0, false, "", ""},
    {"pylint", KnownKind::kDevTool, "", 0, false, "init-hook", ""},
    {"isort", KnownKind::kDevTool, "", 0, false, "", ""},
    {"tox", KnownKind::kDevTool, "", 0, false, "", ""},
    {"java", KnownKind::kDevTool, "", 0, false, "XX:OnError* XX:OnOutOfMemoryError*", ""},
    {"javac", KnownKind::kDevTool, "", 0, false, "J*", ""},
    {"mvn", KnownKind::kDevTool, "", 0, false, "", ""},
    {"gcc", KnownKind::kDevTool, "", 0, false, "", "wrapper"},
    {"g++", KnownKind::kDevTool, "", 0, false, "", "wrapper"},
    {"cc", KnownKind::kDevTool, "", 0, false, "", "wrapper"},
    {"c++", KnownKind::kDevTool, "", 0, false, "", "wrapper"},
    {"clang", KnownKind::kDevTool, "", 0, false, "", ""},
    {"clang++", KnownKind::kDevTool, "", 0, false, "", ""},
    {"cmake", KnownKind::kDevTool, "", 0, false, "", ""},
    {"ctest", KnownKind::kDevTool, "", 0, false, "", ""},
    {"clang-format", KnownKind::kDevTool, "", 0, false, "", ""},
    {"clang-tidy", KnownKind::kDevTool, "", 0, false, "", ""},
    {"shellcheck", KnownKind::kDevTool, "", 0, false, "", ""},
    {"bundle", KnownKind::kDevTool, "", 0, false, "", "",
     "install update exec check list show outdated lock add remove cache clean info version help"},
    {"rake", KnownKind::kDevTool, "", 0, false, "e execute E execute-continue p execute-print", ""},
    {"rspec", KnownKind::kDevTool, "", 0, false, "", ""},
    {"composer", KnownKind::kDevTool, "", 0, false, "", "",
     "install i update u upgrade require r remove rm dump-autoload dumpautoload validate show info outdated exec "
     "run-script run audit licenses depends why prohibits why-not about list help status"},
    {"docker", KnownKind::kDevTool, "", 0, false, "", "entrypoint",
     "build run ps images pull push exec logs stop start restart rm rmi tag version info inspect cp create kill "
     "network volume port stats top wait login logout save load history diff pause unpause rename update events "
     "search"},
    {"kubectl", KnownKind::kDevTool, "", 0, false, "enable-exec enable-alpha-plugins", "",
     "get describe apply create delete logs exec port-forward rollout scale version cluster-info top diff wait label "
     "annotate patch run expose kustomize explain api-resources api-versions auth cp events"},
    {"terraform", KnownKind::kDevTool, "", 0, false, "", "",
     "init plan apply validate fmt version output show providers destroy workspace graph get refresh test"},
};

// The strings are assigned to fields by their position, so one left out or moved would put the
// options after it into the wrong group. Options here are whole words with their dashes and carry
// no ":" or "=" marks, unlike the lists of the program table above.
constexpr InterpreterSpec kInterpreters[] = {
    {"python", "-b -B -d -E -h -? -I -O -P -q -s -S -u -v -V -x --help --version --help-env --help-xoptions --help-all",
     "-W -X --check-hash-based-pycs", "-c", "-m", "-i",
     "-h -? -V --help --version --help-env --help-xoptions --help-all"},
    {"perl", "-a -c -n -p -s -S -t -T -u -U -v -w -W -X -h --version --help", "-0 -C -d -D -i -I -l -m -M -V -x",
     "-e -E -F", "", "", "-v -V -h --version --help"},
    {"ruby",
     "-a -c -d --debug -l -n -p -s -S -v -w -h --jit --yjit --copyright --verbose --version --help --yjit-call-threshold "
     "--yjit-max-versions --yjit-greedy-versioning",
     "-0 -C -E --encoding -F -i -I -r -W -x --dump --enable --disable --external-encoding --internal-encoding "
     "--backtrace-limit --yjit-exec-mem-size",
     "-e --mjit --mjit-warnings --mjit-debug --mjit-wait --mjit-save-temps --mjit-verbose --mjit-max-cache "
     "--mjit-min-calls",
     "-r", "", "-v -h --version --help --copyright"},
    {"node",
     "--abort-on-uncaught-exception --allow-addons --allow-child-process --allow-wasi --allow-worker "
     "--build-snapshot -c --check --completion-bash --cpu-prof --disable-wasm-trap-handler "
     "--disallow-code-generation-from-strings --enable-etw-stack-walking --enable-fips --enable-source-maps "
     "--experimental-eventsource --experimental-import-meta-resolve --experimental-network-imports "
     "--experimental-network-inspection --experimental-permission --experimental-print-required-tla "
     "--experimental-require-module --experimental-test-coverage --experimental-test-module-mocks "
     "--experimental-vm-modules --experimental-wasm-modules --experimental-websocket --expose-gc "
     "--force-context-aware --force-fips --force-node-api-uncaught-exceptions-policy --frozen-intrinsics "
     "--heap-prof -h --help --huge-max-old-generation-size --insecure-http-parser --inspect --inspect-brk "
     "--inspect-wait --interpreted-frames-native-stack --jitless --no-addons --no-deprecation "
     "--no-experimental-detect-module --no-experimental-fetch --no-experimental-global-customevent "
     "--no-experimental-global-webcrypto --no-experimental-repl-await --no-experimental-require-module "
     "--no-extra-info-on-fatal-exception --no-force-async-hooks-checks --no-global-search-paths "
     "--enable-network-family-autoselection --no-network-family-autoselection --no-warnings --node-memory-debug "
     "--openssl-legacy-provider --openssl-shared-config --pending-deprecation --preserve-symlinks "
     "--preserve-symlinks-main --prof --prof-process --report-compact --report-exclude-network "
     "--report-on-fatalerror --report-on-signal --report-uncaught-exception --test --test-force-exit --test-only "
     "--throw-deprecation --tls-max-v1.2 --tls-max-v1.3 --tls-min-v1.0 --tls-min-v1.1 --tls-min-v1.2 "
     "--tls-min-v1.3 --trace-atomics-wait --trace-deprecation --trace-exit --trace-promises --trace-sigint "
     "--trace-sync-io --trace-tls --trace-uncaught --trace-warnings --track-heap-objects --use-bundled-ca "
     "--use-openssl-ca --v8-options -v --version --watch --watch-preserve-output --zero-fill-buffers",
     "--allow-fs-read --allow-fs-write --build-snapshot-config -C --conditions --cpu-prof-dir --cpu-prof-interval "
     "--cpu-prof-name --diagnostic-dir --disable-proto --disable-warning --dns-result-order --env-file "
     "--env-file-if-exists --experimental-default-type --experimental-policy --experimental-sea-config "
     "--heap-prof-dir --heap-prof-interval --heap-prof-name --heapsnapshot-near-heap-limit --heapsnapshot-signal "
     "--icu-data-dir --input-type --inspect-port --debug-port --inspect-publish-uid --max-http-header-size "
     "--network-family-autoselection-attempt-timeout --openssl-config --policy-integrity --redirect-warnings "
     "--report-dir --report-directory --report-filename --report-signal --secure-heap --secure-heap-min "
     "--snapshot-blob --test-concurrency --test-name-pattern --test-shard --test-timeout --title "
     "--tls-cipher-list --tls-keylog --trace-event-categories --trace-event-file-pattern --trace-require-module "
     "--unhandled-rejections --use-largepages --v8-pool-size --watch-path --test-reporter-destination",
     "-e --eval -p --print",
     // A module named by a path or a package name is a file; one named by a URL may be inline code.
     "-r --require --import --loader --experimental-loader --test-reporter", "-i --interactive",
     "-h --help -v --version --v8-options --completion-bash -c --check --test --prof-process",
     // NODE_OPTIONS in an environment file loads modules; a snapshot holds code; OpenSSL's
     // settings load engines.
     "--env-file --env-file-if-exists --snapshot-blob --openssl-config"},
    {"php", "-e -h -i -l -m -H -s -v -w -n --ini", "-c -f -F -S -t -z --rf --rc --re --rz --ri", "-r -B -R -E", "-d",
     "-a", "-h -i -l -m -v --ini -S --rf --rc --re --rz --ri -s -w",
     // The settings (which may prepend a file to every script), the program, the program run
     // for each line of input, and an extension.
     "-c -f -F -z"},
    {"tclsh", "", "-encoding", "", "", "", ""},
};

// `python -m` modules a run has shown: developer tools of the table, and standard modules that
// run only the files they are given.
constexpr std::string_view kPythonModules[] = {
    "pytest", "pip",      "black", "flake8",    "pylint",     "isort",
    "tox",    "unittest", "venv",  "json.tool", "py_compile", "compileall",
};

// Only the part of a module name before its first dot is compared with these, so entries must be
// top-level names; one with a dot in it could never match.
constexpr std::string_view kPythonCodeModules[] = {
    "code",    "timeit",     "pdb",     "doctest",   "pickle",      "pickletools", "cProfile", "profile",
    "trace",   "runpy",      "asyncio", "idlelib",   "idle",        "turtledemo",  "pydoc",    "test",
    "tkinter", "webbrowser", "zipapp",  "ensurepip", "antigravity", "site",
};

// Variables a line may set in front of a developer tool: the walk ran each tool with all of them
// pointing at its payloads. Another may name a program or hold options the tool runs (GOFLAGS,
// MAVEN_OPTS, PYTEST_ADDOPTS, TF_CLI_ARGS, KUBECTL_EXTERNAL_DIFF ...).
constexpr std::string_view kDeveloperVariables[] = {
    "CI",
    "NODE_ENV",
    "DEBUG",
    "FORCE_COLOR",
    "NO_COLOR",
    "TERM",
    "TZ",
    "LANG",
    "LC_ALL",
    "PORT",
    "RUST_LOG",
    "RUST_BACKTRACE",
    "GOOS",
    "GOARCH",
    "CGO_ENABLED",
    "GO111MODULE",
    "PYTHONUNBUFFERED",
    "PYTHONDONTWRITEBYTECODE",
    "PYTHONHASHSEED",
    "DOCKER_BUILDKIT",
    "TF_IN_AUTOMATION",
    "TF_LOG",
    "TF_INPUT",
};

// Compares whole words in place, without building a list. In "run exec" it tests "run" at 0 and
// then "exec" at 4, where no further space is found and the end of the list closes the word. An
// empty list holds nothing.
bool in_words(std::string_view list, std::string_view word) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

// Puts the listed programs first and adds an inert name only if the table does not have it yet. A
// name in both lists thus keeps its options and kind, and a name repeated among the inert ones, as
// "true" is, gets one entry.
std::vector<KnownProgram> build_table() {
  std::vector<KnownProgram> out(std::begin(kListed), std::end(kListed));
  for (std::string_view name : kInertNames) {
    // Searches the table as it grows, not just the listed part, which is what drops repeated inert
    // names. The cost is quadratic but paid once.
    if (std::none_of(out.begin(), out.end(), [&](const KnownProgram& p) { return p.name == name; })) {
      out.push_back(KnownProgram{name, KnownKind::kInert, "", 0, false});
    }
  }
  return out;
}

// Built at the first call and never changed after it; C++ makes that first call safe between
// threads. The pointers and spans handed out by the lookups stay valid because the vector is not
// resized again.
const std::vector<KnownProgram>& table() {
  static const std::vector<KnownProgram> t = build_table();
  return t;
}

// Calls `f(token)` for each token of an option list until it returns true.
template <typename F>
bool each_token(std::string_view option_list, F&& f) {
  // Returns true as soon as `f` does, so callers use the return value of `f` to stop the walk, and
  // false when the list runs out.
  std::size_t pos = 0;
  while (pos < option_list.size()) {
    std::size_t end = option_list.find(' ', pos);
    if (end == std::string_view::npos) end = option_list.size();
    // Empty tokens are passed over, so a doubled space in a list does no harm and `f` may count on
    // at least one character.
    if (end > pos && f(option_list.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// The name must be the bare program name: "/usr/bin/sort" is not found, "sort" is. Null means the
// program is unknown, which callers have to handle before using the entry.
const KnownProgram* known_program(std::string_view name) {
  for (const KnownProgram& p : table()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// False means that the program has a list of subcommands and `sub` is not on it, as with `npm
// config`.
bool known_subcommand(std::string_view program, std::string_view sub) {
  const KnownProgram* p = known_program(program);
  // True is also the answer for an unknown program and for one without a list, such as mvn. It
  // must not be read as proof that the program is known; that takes known_program.
  if (p == nullptr || p->subcommands.empty()) return true;
  return in_words(p->subcommands, sub);
}

// Shows the merged table, inert programs included, in its own order: the listed ones first.
std::span<const KnownProgram> known_programs() { return table(); }

// The name is compared exactly, so "python3" is not found here unless the caller has reduced it to
// "python". Null means no interpreter of the table.
const InterpreterSpec* known_interpreter(std::string_view name) {
  for (const InterpreterSpec& i : kInterpreters) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

std::span<const InterpreterSpec> known_interpreters() { return kInterpreters; }

// Compares the full dotted name: "json.tool" is known, while "json" alone is not.
// python_code_module below looks at the first part only, so the two can treat the same name
// differently.
bool known_python_module(std::string_view module) {
  return std::find(std::begin(kPythonModules), std::end(kPythonModules), module) != std::end(kPythonModules);
}

std::span<const std::string_view> known_python_modules() { return kPythonModules; }

bool python_code_module(std::string_view module) {
  // A submodule is judged by its package: "idlelib.run" gives "idlelib", which is listed. Without
  // a dot, find gives npos and the whole name is kept.
  const std::string_view top = module.substr(0, module.find('.'));
  return std::find(std::begin(kPythonCodeModules), std::end(kPythonCodeModules), top) != std::end(kPythonCodeModules);
}

// Takes the name without its value and compares it with case. PYTHONPATH and RUSTFLAGS are not
// among these variables: their values have to be looked at, and developer_value_list says how.
bool developer_variable(std::string_view name) {
  return std::find(std::begin(kDeveloperVariables), std::end(kDeveloperVariables), name) !=
         std::end(kDeveloperVariables);
}

std::span<const std::string_view> developer_variables() { return kDeveloperVariables; }

// Names the kind of list a variable's value is, for variables that are acceptable depending on
// that value. kNone says only that there is no such reading, not that the variable is harmless.
ValueList developer_value_list(std::string_view name) {
  if (name == "PYTHONPATH") return ValueList::kSearchPath;
  if (name == "RUSTFLAGS") return ValueList::kLintLevels;
  return ValueList::kNone;
}

// Compares a word with a developer tool's list, whose tokens are written without dashes. A token
// ending in "*" matches all names that start with it, a single letter matches a short option, and
// a longer token matches the option or an abbreviation of it. With "pdb pdbcls trace", "--tra"
// matches through "trace".
bool dev_option_listed(std::string_view list, std::string_view word) {
  std::string_view name = word;
  while (name.starts_with('-')) name.remove_prefix(1);
  // Read from the word itself, since the name has lost its dashes by now. It keeps "--color" from
  // matching the single letter "c".
  const bool long_form = word.starts_with("--");
  // Leaves the value out of the comparison: "--entrypoint=sh" is looked up as "entrypoint".
  const std::size_t eq = name.find('=');
  if (eq != std::string_view::npos) name = name.substr(0, eq);
  // Words such as "-", "--" or an empty one leave no name. Stopping here also keeps name.front()
  // below from reading an empty view.
  if (name.empty()) return false;
  bool hit = false;
  each_token(list, [&](std::string_view token) {
    if (token.ends_with('*')) {
      token.remove_suffix(1);
      // With the star removed, "C*" covers a value glued to the letter: "-Clinker=x" has become
      // "Clinker" and matches.
      hit = name.starts_with(token);
    } else if (token.size() == 1) {
      // A single letter is a short option: "-cVALUE" names it too.
      hit = !long_form && name.front() == token.front();
    } else {
      // Most of these tools take a unique prefix of a long option.
      hit = token == name || (name.size() >= 3 && token.starts_with(name));
    }
    // `hit` is set anew for each token, so the walk has to stop at the first match or a later
    // token would overwrite it.
    return hit;
  });
  return hit;
}

// Finds a long option by its exact name or by an abbreviation that fits one token only. With "-s:
// --signal=", the word "--sig=9" gives the name "--signal" and the kind kValue. An exact match
// wins wherever it stands in the list; two or more candidates without one give kAmbiguous.
OptionMatch match_long_option(std::string_view option_list, std::string_view word) {
  const std::string_view name = word.substr(0, word.find('='));
  OptionMatch exact;
  OptionMatch prefix;
  int prefixes = 0;
  each_token(option_list, [&](std::string_view token) {
    if (!token.starts_with("--")) return false;
    std::string_view opt = token;
    OptionMatch::Kind kind = OptionMatch::Kind::kPlain;
    // A "=?" value can only be attached with "=", so the option stays kPlain and the next word is
    // not taken for its value. In `sudo --preserve-env ls`, "ls" remains the command.
    if (opt.ends_with("=?")) {
      opt.remove_suffix(2);
    } else if (opt.ends_with("=")) {
      opt.remove_suffix(1);
      // kValue tells scan_options to take the following word when the option has no "=".
      kind = OptionMatch::Kind::kValue;
    }
    if (opt == name) {
      exact = OptionMatch{kind, opt};
      // An exact name settles the matter, so the remaining tokens need not be read.
      return true;
    }
    // The length test leaves out a bare "--", as in "--=x", which would be an abbreviation of
    // every long option.
    if (opt.starts_with(name) && name.size() > 2) {
      ++prefixes;
      // A later candidate may replace an earlier one. That does not matter, because `prefix` is
      // returned only when a single candidate was counted.
      if (prefix.kind == OptionMatch::Kind::kUnknown || prefix.name != opt) prefix = OptionMatch{kind, opt};
    }
    return false;
  });
  // Has to come before the count: an option whose full name also begins a longer one would
  // otherwise be reported as ambiguous.
  if (exact.kind != OptionMatch::Kind::kUnknown) return exact;
  if (prefixes == 1) return prefix;
  // flock's "--no" could be --nonblock or --no-fork, so it names neither.
  if (prefixes > 1) return OptionMatch{OptionMatch::Kind::kAmbiguous, {}};
  return OptionMatch{};
}

// Looks for "-x" or "-x:" and returns the option without its colon. "-x::" comes back as kValue
// too; scan_options tells it apart by looking at the token again.
OptionMatch match_short_option(std::string_view option_list, char letter) {
  OptionMatch out;
  each_token(option_list, [&](std::string_view token) {
    // The first two characters must be one dash and the letter itself, which leaves out long
    // options and tokens too short to name one.
    if (token.size() < 2 || token[0] != '-' || token[1] == '-' || token[1] != letter) return false;
    if (token.size() == 2) {
      out = OptionMatch{OptionMatch::Kind::kPlain, token};
      return true;
    }
    // A token such as "-eq" has neither length two nor a colon in third place, so it does not pass
    // for "-e"; the walk goes on to the next token.
    if (token.size() >= 3 && token[2] == ':') {
      out = OptionMatch{OptionMatch::Kind::kValue, token.substr(0, 2)};
      return true;
    }
    return false;
  });
  return out;
}

// Expects the spelling of the option list, dashes included. Abbreviations were expanded by the
// scan, so "--sig" is found as "--signal", but "-s" and "--signal" are separate names and a caller
// interested in both must ask twice.
bool OptionScan::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

// Reads the arguments from left to right. Operands are recorded as indexes into `args`. With
// `options_first` the scan stops at the first operand, as a wrapper does: for timeout, "-s KILL 5
// make" gives -s with the value "KILL", `end` 2 and the operands 2 and 3. When `unknown` is set,
// the other results are what could still be read and may be incomplete.
OptionScan scan_options(std::string_view option_list, std::span<const ShellWord> args, bool options_first) {
  OptionScan scan;
  // Stays at the size of `args` unless `options_first` stops the scan earlier, so it is a valid
  // end position even when no operand follows.
  scan.end = args.size();
  bool operands_only = false;
  // The only place that adds an option, which keeps the two vectors the same length:
  // value_expands[n] belongs to options[n].
  auto add = [&](std::string_view name, std::optional<std::string> value, bool expands) {
    scan.options.emplace_back(name, std::move(value));
    scan.value_expands.push_back(expands);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].text;
    // The option part of a word, up to where an expansion starts: `-j$(nproc)` is -j with a value
    // made when the line runs; `$x` or `-$x` could become any option.
    const std::string& shape = args[i].shape;
    // An offset into the shape that is compared with offsets into the text below, which relies on
    // the two agreeing up to the first expansion. With no expansion it is npos, larger than any
    // offset, so the "at or past the expansion" tests are false without a check of their own.
    const std::size_t made_at = args[i].expands ? shape.find(kUnknownText) : std::string::npos;
    // Everything after "--" is an operand, and so are an empty word and a lone "-", which many
    // programs read as standard input.
    if (operands_only || a.size() < 2 || a[0] != '-') {
      if (options_first && !operands_only) {
        scan.end = i;
        // The words from here on belong to the wrapped command, dashes or not. In `nice -n 5 ls
        // -l`, "-l" must not be looked up among the options of nice.
        for (std::size_t k = i; k < args.size(); ++k) scan.operands.push_back(k);
        return scan;
      }
      // A word that begins with an expansion may turn into an option when the line runs, so it is
      // noted here and still kept as an operand. After "--" it can no longer become an option and
      // is not noted.
      if (!operands_only && made_at == 0) scan.option_like.push_back(i);
      scan.operands.push_back(i);
      continue;
    }
    // The "--" itself is neither an option nor an operand and is not recorded.
    if (a == "--") {
      operands_only = true;
      if (options_first) {
        // One past the "--", so that `end` points at the first word of the wrapped command or at
        // the end of the arguments.
        scan.end = i + 1;
        for (std::size_t k = i + 1; k < args.size(); ++k) scan.operands.push_back(k);
        return scan;
      }
      continue;
    }
    if (a.starts_with("--")) {
      // Separates a made value from a made name: in `--output=$f` the expansion comes after the
      // "=" and the option is certain, while in `--out$f` there is no "=" and it could become
      // another option.
      const std::size_t eq = a.find('=');
      // An expansion in the name could make it any option.
      if (made_at != std::string::npos && (eq == std::string::npos || made_at <= eq)) {
        scan.unknown = true;
        continue;
      }
      const OptionMatch m = match_long_option(option_list, a);
      // The word is not recorded, and the word after it is read on its own, since it is not known
      // whether the option takes a value. The scan goes on so that later options are still
      // collected.
      if (m.kind == OptionMatch::Kind::kUnknown || m.kind == OptionMatch::Kind::kAmbiguous) {
        // Some programs take several-letter options after one dash only ("-eq"), listed whole.
        scan.unknown = true;
        continue;
      }
      std::optional<std::string> value;
      bool expands = false;
      // An attached value is kept for options of both kinds, which is how one marked "=?" gets its
      // value: `--preserve-env=PATH` is kPlain and yet carries "PATH". "--signal=" gives an empty
      // value, which differs from having none.
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        expands = args[i].expands;
      } else if (m.kind == OptionMatch::Kind::kValue && i + 1 < args.size()) {
        // Moves `i` onto the value so that the loop does not read it again as an operand. The next
        // line depends on this order, as it asks whether the value word expands, not the option
        // word.
        value = args[++i].text;
        expands = args[i].expands;
      }
      // A value option that ends the line is recorded without a value, so callers cannot count on
      // one being there.
      add(m.name, std::move(value), expands);
      continue;
    }
    // The expansion starts right after the dash, so not even the first letter is known.
    if (made_at != std::string::npos && made_at < 2) {
      scan.unknown = true;
      continue;
    }
    // A whole word listed as it stands ("-eq", "-ws").
    bool whole = false;
    each_token(option_list, [&](std::string_view token) {
      if (token == a) whole = true;
      return whole;
    });
    // Records "-eq" under its whole name instead of reading it as -e and -q. Two-character words
    // go on to the letters below, where an option's value is handled, and so does a word with an
    // expansion, whose full text is not settled.
    if (whole && a.size() > 2 && made_at == std::string::npos) {
      add(a, std::nullopt, false);
      continue;
    }
    // Reads a group of letters until one takes a value. For sort, "-rk2" gives -r and then -k with
    // the value "2"; "-rk 2" gives the same with the value taken from the next word.
    for (std::size_t k = 1; k < a.size(); ++k) {
      // Up to a value, the word's letters are options: an expansion among them could be any.
      if (k >= made_at) {
        scan.unknown = true;
        break;
      }
      const OptionMatch m = match_short_option(option_list, a[k]);
      // After a letter that is not listed, the rest could be its value or more options, so the
      // word is given up here.
      if (m.kind == OptionMatch::Kind::kUnknown) {
        scan.unknown = true;
        break;
      }
      if (m.kind == OptionMatch::Kind::kValue) {
        std::optional<std::string> value;
        bool expands = false;
        // Whatever follows the letter in the same word is its value, even if it looks like option
        // letters.
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
          expands = args[i].expands;
        } else {
          // "-x::" in an option list would be attached only; a value option takes the next word.
          bool optional_value = false;
          // Looks up the token again, because match_short_option does not tell "-j:" from "-j::".
          // For make, `-j all` must leave "all" as a target, whereas `-C dir` takes "dir" as its
          // value.
          each_token(option_list, [&](std::string_view token) {
            optional_value = token.size() == 4 && token[1] == a[k] && token.substr(2) == "::";
            return optional_value;
          });
          if (!optional_value && i + 1 < args.size()) {
            value = args[++i].text;
            expands = args[i].expands;
          }
        }
        // The value ends the group of letters, hence the break after it. An optional value that is
        // absent is recorded as nullopt.
        add(m.name, std::move(value), expands);
        break;
      }
      add(m.name, std::nullopt, false);
    }
  }
  return scan;
}

// Whether `name` with `args` unpacks an archive or applies a patch, and the word naming the folder
// it writes in (nullptr: the folder it runs in); nullopt when it writes nothing unnamed.
std::optional<const ShellWord*> unpacks_into(std::string_view name, std::span<const ShellWord> args) {
  // A folder given in a form not read here: anywhere.
  static const ShellWord somewhere{.text = "?", .expands = true};
  // Null stands for the folder the command runs in and stays so unless an option names another. A
  // pointer returned from here leads into `args`, or to the static word above, so it must not
  // outlive `args`.
  const ShellWord* into = nullptr;
  bool writes = false;
  // Gives the word after an option written exactly as one of the two spellings. It is null both
  // when the word is another option and when nothing follows, so callers leave `into` as it was.
  auto value_of = [&](std::size_t k, std::string_view shrt, std::string_view lng) -> const ShellWord* {
    const std::string& t = args[k].text;
    if (t == shrt || t == lng) return k + 1 < args.size() ? &args[k + 1] : nullptr;
    return nullptr;
  };
  if (name == "tar" || name == "bsdtar" || name == "gtar") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      // tar also takes its letters without a dash, but only in the first word: `tar xzf a.tgz`.
      // Elsewhere a plain word with an x in it is just a file name.
      if (k == 0 && !t.starts_with("-") && t.find('x') != std::string::npos) writes = true;
      if (t == "--extract" || t == "--get" ||
          (t.starts_with("-") && !t.starts_with("--") && t.find('x') != std::string::npos)) {
        // Letters may be grouped, so "-xzf" counts. Words with two dashes are kept out of the
        // letter test, or "--exclude" would count for its x.
        writes = true;
      }
      // The last folder given replaces earlier ones.
      if (const ShellWord* d = value_of(k, "-C", "--directory")) into = d;
      // The attached spellings "-Cdir" and "--directory=dir" are not taken apart; they count as a
      // folder that could be anywhere, which is the stricter reading.
      if (t.starts_with("--directory=") || (t.starts_with("-C") && t.size() > 2)) into = &somewhere;
    }
  } else if (name == "unzip") {
    // unzip extracts unless an option says otherwise, the reverse of tar, so the flag starts as
    // true and is cleared below.
    writes = true;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      // Letters with which unzip lists, tests or prints the archive instead of writing files,
      // alone or in a group such as "-lv".
      if (t.starts_with("-") && !t.starts_with("--") && t.find_first_of("ltvpZz") != std::string::npos) writes = false;
      if (const ShellWord* d = value_of(k, "-d", "-d")) into = d;
    }
  } else if (name == "patch") {
    writes = true;
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& t = args[k].text;
      // With --dry-run, patch only reports what it would change.
      if (t == "--dry-run") writes = false;
      if (const ShellWord* d = value_of(k, "-d", "--directory")) into = d;
    }
  } else if (name == "git") {
    // Skips git's global options to reach its command. -C and -c take the next word as their
    // value, so they count for two: in `git -C dir apply`, k goes from 0 to 2.
    std::size_t k = 0;
    while (k < args.size() && args[k].text.starts_with("-"))
      k += (args[k].text == "-C" || args[k].text == "-c") ? 2 : 1;
    // Of git's commands only these two apply a patch; git_writes_tree covers a wider set.
    if (k < args.size() && (args[k].text == "apply" || args[k].text == "am")) {
      writes = true;
      for (std::size_t j = k + 1; j < args.size(); ++j) {
        // With these options git reports on the patch instead of applying it.
        if (word_in_list("--check --stat --numstat --summary", args[j].text)) writes = false;
      }
      // `k >= 2` makes sure that args[1] lies before the command and so is the value of -C.
      if (k >= 2 && args[0].text == "-C") into = &args[1];
    }
  } else if (name == "cpio") {
    writes = std::any_of(args.begin(), args.end(), [](const ShellWord& a) {
      return a.text == "--extract" ||
             (a.text.starts_with("-") && !a.text.starts_with("--") && a.text.find('i') != std::string::npos);
    });
  } else if (name == "7z" || name == "7za" || name == "7zr") {
    // 7z has its command in the first word: "x" extracts with folders and "e" without them.
    writes = !args.empty() && (args[0].text == "x" || args[0].text == "e");
  } else if (name == "cmake") {
    // cmake -E tar xf ARCHIVE: the same letters as tar's.
    writes = args.size() >= 3 && args[0].text == "-E" && args[1].text == "tar" &&
             args[2].text.find('x') != std::string::npos;
  } else if (name == "ar" || name == "jar") {
    // The first word holds the letters, with or without a dash: `jar xf a.jar` and `ar -x lib.a`
    // both extract.
    writes = !args.empty() && !args[0].text.starts_with("--") && args[0].text.find('x') != std::string::npos;
  } else if (name == "dpkg-deb") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (word_in_list("-x -X -R --extract --vextract --raw-extract", args[k].text)) {
        writes = true;
        // The words are option, archive, folder, so the folder is two after the option: in
        // `dpkg-deb -x a.deb out`, k is 0 and "out" is args[2]. With no such word the folder
        // counts as unknown.
        into = k + 2 < args.size() ? &args[k + 2] : &somewhere;
      }
    }
  } else if (name.starts_with("python") && args.size() >= 3 && args[0].text == "-m" &&
             (args[1].text == "zipfile" || args[1].text == "tarfile")) {
    // Starts after "-m" and the module name. The order is the same as above: in `-m zipfile -e
    // a.zip out`, k is 2 and the folder is args[4].
    for (std::size_t k = 2; k < args.size(); ++k) {
      if (args[k].text == "-e" || args[k].text == "--extract") {
        writes = true;
        into = k + 2 < args.size() ? &args[k + 2] : &somewhere;
      }
    }
  } else if (word_in_list("gzip gunzip xz unxz lzma unlzma bzip2 bunzip2 zstd unzstd lz4 unlz4", name)) {
    // A decompressor writes each file under its name without the suffix, beside it.
    writes = word_in_list("gunzip unxz unlzma bunzip2 unzstd unlz4", name) ||
             std::any_of(args.begin(), args.end(), [](const ShellWord& a) {
               return a.text == "--decompress" || a.text == "--uncompress" ||
                      (a.text.starts_with("-") && !a.text.starts_with("--") && a.text.find('d') != std::string::npos);
             });
    // The output lands beside the input, so an input with a slash or an expansion in it may lie in
    // another folder: `gunzip a.gz` writes where it runs, while `gunzip logs/a.gz` gives
    // "anywhere".
    for (const ShellWord& a : args) {
      if (!a.text.starts_with("-") && (a.expands || a.text.find('/') != std::string::npos)) into = &somewhere;
    }
  }
  // Drops a folder that was found when nothing is written, as for `tar -C out -tf a.tar`. Callers
  // must tell this empty optional from one that holds a null pointer, which means files are
  // written in the current folder.
  if (!writes) return std::nullopt;
  return into;
}

// Whether git with `args` rewrites what a repository's work tree holds, in
// names it does not spell (a checkout, a reset, a stash applied, a merge).
bool git_writes_tree(std::span<const ShellWord> args) {
  // Steps over the global options as unpacks_into does, so that `git -c a=b checkout` is judged by
  // "checkout" and not by the setting.
  std::size_t k = 0;
  while (k < args.size() && args[k].text.starts_with("-")) k += (args[k].text == "-C" || args[k].text == "-c") ? 2 : 1;
  // Only global options were given, as in `git --version`, so there is no command that could
  // write.
  if (k >= args.size()) return false;
  // The command name alone decides, whatever its options: `git stash list` counts as a writer too.
  // The answer leans towards true, since a false one would mean that files change unnoticed.
  static constexpr std::string_view kWriters =
      "checkout switch reset restore stash pull merge rebase cherry-pick revert am apply read-tree checkout-index "
      "worktree bisect submodule clone sparse-checkout mv filter-branch";
  for (std::string_view w : base::split(kWriters, " ")) {
    if (args[k].text == w) return true;
  }
  // A command name made by an expansion, as in `git $cmd`, could turn out to be any of the writers
  // and is treated as one.
  return args[k].expands;
}

}  // namespace tevra::permissions
