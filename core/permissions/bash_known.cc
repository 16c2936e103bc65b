#include "core/permissions/bash_known.h"

#include <algorithm>
#include <array>

namespace tevra::permissions {
namespace {

// Programs none of whose options makes them run a command, start an editor or a pager, or
// evaluate a word as code: they read and write files and streams, nothing else.
constexpr std::string_view kInertNames[] = {
    "arch",    "b2sum", "base32",   "base64",  "basename",  "basenc",    "bunzip2",   "bzcat",     "bzip2",    "cal",
    "cat",     "chgrp", "chmod",    "chown",   "cksum",     "cmp",       "column",    "comm",      "cp",       "csplit",
    "curl",    "cut",   "date",     "dd",      "df",        "diff",      "diff3",     "dir",       "dirname",  "du",
    "echo",    "egrep", "expand",   "expr",    "false",     "fgrep",     "file",      "fmt",       "fold",     "free",
    "getconf", "grep",  "groups",   "gunzip",  "gzip",      "head",      "hexdump",   "hostname",  "iconv",    "id",
    "join",    "jq",    "kill",     "link",    "ln",        "locale",    "logname",   "look",      "ls",       "lz4",
    "md5sum",  "mkdir", "mkfifo",   "mknod",   "mktemp",    "mv",        "nl",        "nproc",     "numfmt",   "od",
    "paste",   "pgrep", "pkill",    "pr",      "printenv",  "ps",        "pwd",       "readlink",  "realpath", "rev",
    "rm",      "rmdir", "seq",      "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "shred",    "shuf",
    "sleep",   "stat",  "strings",  "sum",     "sync",      "tac",       "tail",      "tee",       "touch",    "tr",
    "tree",    "true",  "truncate", "tsort",   "tty",       "type",      "uname",     "unexpand",  "uniq",     "unlink",
    "unxz",    "unzip", "unzstd",   "uptime",  "users",     "vdir",      "wc",        "which",     "whoami",   "xxd",
    "xz",      "xzcat", "yes",      "zcat",    "zstd",      "patch",     "cd",        "true",
};

// Programs that run no command with the options listed; any other option makes them unknown.
constexpr std::array<KnownProgram, 31> kListed{{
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
     "--warn-undefined-variables -f: --file= --makefile="},
    {"ninja", KnownKind::kListed, "-C: -f: -j: -k: -l: -n -v --verbose --quiet -d: -w:"},
    {"tar", KnownKind::kListed, ""},  // read by its own parser below
    {"npm", KnownKind::kListed,
     "-s --silent -q --quiet -d --loglevel= --if-present --ignore-scripts -w: --workspace= "
     "--workspaces -ws --include-workspace-root --no-audit --no-fund --prefer-offline "
     "--omit= --save-dev -D --save -S --save-exact -E --production --legacy-peer-deps"},
    {"pnpm", KnownKind::kListed,
     "-s --silent --if-present -r --recursive -F: --filter= -C: --dir= -w "
     "--workspace-root -D --save-dev --frozen-lockfile --prod"},
    {"yarn", KnownKind::kListed, "-s --silent --frozen-lockfile --immutable -D --dev --production"},
    {"cargo", KnownKind::kListed,
     "-q --quiet -v --verbose --release -r -p: --package= --workspace --all "
     "--all-targets --all-features -F: --features= --no-default-features --lib --bins "
     "--bin= --tests --test= --examples --example= --benches --bench= --locked "
     "--offline --frozen -j: --jobs= --target= --manifest-path= --message-format= "
     "--color= --no-run --doc --check --fix --allow-dirty --allow-staged"},
}};

// Subcommands that run only what the project's own files say (a script in package.json, a
// Makefile, the project's tests): beyond any rule, but spelling no command themselves.
struct Subcommands {
  std::string_view program;
  std::string_view allowed;
};
constexpr std::array<Subcommands, 4> kSubcommands{{
    {"npm",
     "test t tst run run-script start stop restart install i ci add uninstall remove rm un update up ls list "
     "outdated audit version view info pack prune dedupe build rebuild"},
    {"pnpm", "test t run start install i add remove rm update up ls list outdated audit build"},
    {"yarn", "test run start install add remove upgrade list outdated audit build"},
    {"cargo", "build b check c test t run r fmt clippy doc d clean bench metadata tree update"},
}};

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

std::vector<KnownProgram> build_table() {
  std::vector<KnownProgram> out(kListed.begin(), kListed.end());
  for (std::string_view name : kInertNames) {
    if (std::none_of(out.begin(), out.end(), [&](const KnownProgram& p) { return p.name == name; })) {
      out.push_back(KnownProgram{name, KnownKind::kInert, "", 0, false});
    }
  }
  return out;
}

const std::vector<KnownProgram>& table() {
  static const std::vector<KnownProgram> t = build_table();
  return t;
}

// Calls `f(token)` for each token of an option list until it returns true.
template <typename F>
bool each_token(std::string_view option_list, F&& f) {
  std::size_t pos = 0;
  while (pos < option_list.size()) {
    std::size_t end = option_list.find(' ', pos);
    if (end == std::string_view::npos) end = option_list.size();
    if (end > pos && f(option_list.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

const KnownProgram* known_program(std::string_view name) {
  for (const KnownProgram& p : table()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool known_subcommand(std::string_view program, std::string_view sub) {
  for (const Subcommands& s : kSubcommands) {
    if (s.program == program) return in_words(s.allowed, sub);
  }
  return true;
}

OptionMatch match_long_option(std::string_view option_list, std::string_view word) {
  const std::string_view name = word.substr(0, word.find('='));
  OptionMatch exact;
  OptionMatch prefix;
  int prefixes = 0;
  each_token(option_list, [&](std::string_view token) {
    if (!token.starts_with("--")) return false;
    std::string_view opt = token;
    OptionMatch::Kind kind = OptionMatch::Kind::kPlain;
    if (opt.ends_with("=?")) {
      opt.remove_suffix(2);
    } else if (opt.ends_with("=")) {
      opt.remove_suffix(1);
      kind = OptionMatch::Kind::kValue;
    }
    if (opt == name) {
      exact = OptionMatch{kind, opt};
      return true;
    }
    if (opt.starts_with(name) && name.size() > 2) {
      ++prefixes;
      if (prefix.kind == OptionMatch::Kind::kUnknown || prefix.name != opt) prefix = OptionMatch{kind, opt};
    }
    return false;
  });
  if (exact.kind != OptionMatch::Kind::kUnknown) return exact;
  if (prefixes == 1) return prefix;
  if (prefixes > 1) return OptionMatch{OptionMatch::Kind::kAmbiguous, {}};
  return OptionMatch{};
}

OptionMatch match_short_option(std::string_view option_list, char letter) {
  OptionMatch out;
  each_token(option_list, [&](std::string_view token) {
    if (token.size() < 2 || token[0] != '-' || token[1] == '-' || token[1] != letter) return false;
    if (token.size() == 2) {
      out = OptionMatch{OptionMatch::Kind::kPlain, token};
      return true;
    }
    if (token.size() >= 3 && token[2] == ':') {
      out = OptionMatch{OptionMatch::Kind::kValue, token.substr(0, 2)};
      return true;
    }
    return false;
  });
  return out;
}

bool OptionScan::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

OptionScan scan_options(std::string_view option_list, std::span<const ShellWord> args, bool options_first) {
  OptionScan scan;
  scan.end = args.size();
  bool operands_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].text;
    if (operands_only || a.size() < 2 || a[0] != '-') {
      if (options_first && !operands_only) {
        scan.end = i;
        for (std::size_t k = i; k < args.size(); ++k) scan.operands.push_back(k);
        return scan;
      }
      scan.operands.push_back(i);
      continue;
    }
    if (a == "--") {
      operands_only = true;
      if (options_first) {
        scan.end = i + 1;
        for (std::size_t k = i + 1; k < args.size(); ++k) scan.operands.push_back(k);
        return scan;
      }
      continue;
    }
    // A word holding an expansion may become any option.
    if (args[i].expands) {
      scan.unknown = true;
      continue;
    }
    if (a.starts_with("--")) {
      const OptionMatch m = match_long_option(option_list, a);
      if (m.kind == OptionMatch::Kind::kUnknown || m.kind == OptionMatch::Kind::kAmbiguous) {
        // Some programs take several-letter options after one dash only ("-eq"), listed whole.
        scan.unknown = true;
        continue;
      }
      const std::size_t eq = a.find('=');
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (m.kind == OptionMatch::Kind::kValue && i + 1 < args.size()) {
        value = args[++i].text;
      }
      scan.options.emplace_back(m.name, std::move(value));
      continue;
    }
    // A whole word listed as it stands ("-eq", "-ws").
    bool whole = false;
    each_token(option_list, [&](std::string_view token) {
      if (token == a) whole = true;
      return whole;
    });
    if (whole && a.size() > 2) {
      scan.options.emplace_back(a, std::nullopt);
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const OptionMatch m = match_short_option(option_list, a[k]);
      if (m.kind == OptionMatch::Kind::kUnknown) {
        scan.unknown = true;
        break;
      }
      if (m.kind == OptionMatch::Kind::kValue) {
        std::optional<std::string> value;
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
        } else {
          // "-x::" in an option list would be attached only; a value option takes the next word.
          bool optional_value = false;
          each_token(option_list, [&](std::string_view token) {
            optional_value = token.size() == 4 && token[1] == a[k] && token.substr(2) == "::";
            return optional_value;
          });
          if (!optional_value && i + 1 < args.size()) value = args[++i].text;
        }
        scan.options.emplace_back(m.name, std::move(value));
        break;
      }
      scan.options.emplace_back(m.name, std::nullopt);
    }
  }
  return scan;
}

}  // namespace tevra::permissions
