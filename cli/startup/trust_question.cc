/*
 * Decides whether a folder's own project entries take effect, by comparing a digest of its files
 * with the one stored for the folder. check_project_trust reads the three project files, collects
 * what they add and the programs they run, adds fingerprints of the project files those programs
 * name, and looks the folder up in the store. settle_folder_trust turns the resulting state into
 * grants, asking where it can. keep_trust_after_own_edit needs a state taken before the edit,
 * because it acts on the difference. Text for the question passes through clean_prompt_text, while
 * the programs keep the raw text so that paths are found as written.
 */
#include "cli/startup/trust_question.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/hooks/runner.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/mcp/config.h"
#include "core/permissions/bash_split.h"
#include "ui/repl/output.h"
#include "ui/repl/prompts.h"
#include "ui/tui/render/text.h"

namespace tevra::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::targets::kConfig;

// A file of the project as the digest and the question see it; one that cannot be read counts as
// absent (the loaders then fail on it and take nothing from it).
std::optional<std::string> project_file_text(const fs::path& path) {
  auto text = permissions::read_settings_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void add_settings(config::ProjectAdditions& adds, std::vector<ProjectProgram>& programs,
                  const std::optional<std::string>& text) {
  // An absent, unreadable or unparsable file adds nothing to the question; text that was read
  // still enters the digest, through the caller's list.
  if (!text) return;
  auto settings = permissions::settings_json_from_str(*text);
  if (!settings) return;
  for (const auto& [event, groups] : settings->hooks.events) {
    for (const auto& group : groups) {
      for (const auto& handler : group.hooks) {
        adds.hooks.push_back(
            {tui::clean_prompt_text(event), tui::clean_prompt_text(hooks::hook_handler_label(handler))});
        // Only command handlers are followed to project files; other kinds, such as an http hook,
        // appear in the question alone.
        if (const auto* command = std::get_if<hook_config::CommandHook>(&handler)) {
          programs.push_back({command->command, {}, command->cwd});
        }
      }
    }
  }
  for (const std::string& rule : settings->permissions.allow) adds.allow_rules.push_back(tui::clean_prompt_text(rule));
  for (const std::string& dir : settings->permissions.additional_directories) {
    adds.directories.push_back(tui::clean_prompt_text(dir));
  }
}

void add_servers(config::ProjectAdditions& adds, std::vector<ProjectProgram>& programs,
                 const std::optional<std::string>& text) {
  if (!text) return;
  auto parsed = mcp::mcp_config_parse_one(*text);
  if (!parsed) return;
  for (const auto& [name, server] : parsed->servers) {
    // A server that is off starts nothing; turning it on edits the file, which asks again.
    if (!server.enabled || server.trust == mcp::McpTrust::Never) continue;
    std::string what;
    if (server.command) {
      std::vector<std::string_view> words{*server.command};
      for (const std::string& arg : server.args) words.push_back(arg);
      // Joined with plain spaces and no quoting, for display: `sh` with `-c` and `id` shows as `sh
      // -c id`. The argument boundaries survive only in program.argv, which the file search uses.
      what = base::join(words, " ");
      ProjectProgram program;
      program.argv.push_back(*server.command);
      program.argv.insert(program.argv.end(), server.args.begin(), server.args.end());
      programs.push_back(std::move(program));
    } else {
      what = server.url.value_or("");
    }
    adds.servers.push_back({tui::clean_prompt_text(name), tui::clean_prompt_text(what)});
  }
}

constexpr std::size_t kMostNamedFiles = 64;
// Nested `-c` scripts inside scripts: deeper than this is not followed.
constexpr int kMostScriptDepth = 4;
// A named file larger than this enters the digest by its size and time of change only.
constexpr std::uint64_t kMostHashedBytes = 256ull << 20;

// Collects the results of all programs of one call. The set holds each path once and sorted, so
// the files enter the digest in a stable order.
struct NamedFiles {
  fs::path project;  // lexically normal, absolute
  std::set<std::string> found;
};

// "$PWD/x", "${PWD}/x", "$(pwd)/x" and "`pwd`/x" name x in the folder the command runs in.
std::string_view without_folder_prefix(std::string_view word, bool& in_folder) {
  // Must run before consider_path refuses words that contain `$`: `$PWD/bin/server` becomes
  // `bin/server` here and is then looked up like a plain relative path.
  for (std::string_view prefix : {"$PWD/", "${PWD}/", "$(pwd)/", "`pwd`/"}) {
    if (word.starts_with(prefix)) {
      in_folder = true;
      return word.substr(prefix.size());
    }
  }
  return word;
}

// Records one word when it names a regular file inside the project. Everything else is passed over
// without an error, since the callers hand in command names, options and fragments alike.
void consider_path(NamedFiles& named, std::string_view word, const fs::path& dir) {
  if (named.found.size() >= kMostNamedFiles) return;
  bool in_folder = false;
  word = without_folder_prefix(word, in_folder);
  // Words split at whitespace still carry shell punctuation: `<.pavix/setup.sh` becomes
  // `.pavix/setup.sh`, and `tools/a.sh)` loses its parenthesis.
  while (!word.empty() && (word.front() == '<' || word.front() == '>' || word.front() == '&' || word.front() == '(' ||
                           word.front() == '@')) {
    word.remove_prefix(1);
  }
  while (!word.empty() && (word.back() == ')' || word.back() == ';' || word.back() == ',')) word.remove_suffix(1);
  // Options, `~` paths and words with other variables are not resolved to a file. A NUL is refused
  // because it would cut the path short at the system call.
  if (word.empty() || word.starts_with('-') || word.starts_with('~') || word.find('$') != std::string_view::npos ||
      word.find('\0') != std::string_view::npos || word.size() > 4096) {
    return;
  }
  const fs::path given(word);
  // Normalising first gives `.pavix/../.pavix/setup.sh` and `.pavix/setup.sh` the same entry, and
  // leaves a path that climbs out, such as `../outside.sh`, with a leading `..` for the test
  // below. This works on the text alone, so a link keeps its own name.
  const fs::path full = (given.is_absolute() && !in_folder ? given : dir / given).lexically_normal();
  const fs::path rel = full.lexically_relative(named.project);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return;
  std::error_code ec;
  // Follows links: a link in the project to a file elsewhere counts, under the link's path.
  // Folders and missing paths do not.
  if (!fs::is_regular_file(full, ec) || ec) return;
  named.found.insert(rel.generic_string());
}

void consider_line(NamedFiles& named, std::string_view line, const fs::path& dir, int depth);

// A word and the pieces of it that can name a file: after "=" or ":" (`--file=x`, `PATH=x:y`), and
// the words of a script given to `-c` (which are followed as a command line of their own).
void consider_word(NamedFiles& named, std::string_view word, const fs::path& dir, int depth) {
  // The whole word goes first, because a name may itself hold a separator: `my file.sh` would be
  // lost once cut at the space.
  consider_path(named, word, dir);
  bool spaced = false;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty() && piece != word) consider_path(named, piece, dir);
    piece.clear();
  };
  // `--config=tools/a.sh` gives `--config`, which is dropped as an option, and `tools/a.sh`.
  for (char c : word) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) spaced = true;
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == '=' || c == ':' || c == '\'' || c == '"') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  // Whitespace inside a single word means it was quoted or passed as one argument, so it may be a
  // script of its own.
  if (spaced) consider_line(named, word, dir, depth + 1);
}

void consider_line(NamedFiles& named, std::string_view line, const fs::path& dir, int depth) {
  // Depths 0 to 4 are examined. The bound also ends the recursion when splitting hands back a word
  // that still contains whitespace, which would otherwise be followed again and again.
  if (depth > kMostScriptDepth) return;
  for (const std::string& command : permissions::bash_split_both(line)) {
    for (const std::string& word : permissions::bash_command_words(command)) consider_word(named, word, dir, depth);
    // Whitespace words keep redirection targets ("<", "x" or "<x"), which the shell's words leave out.
    for (const std::string& word : permissions::bash_words(command)) consider_word(named, word, dir, depth);
  }
}

// The digest's text of a named file: its SHA-256, or, when it is very large, its size and time of
// change; none when it cannot be read (it then counts as absent).
std::optional<std::string> named_file_fingerprint(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the type check
  // below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checked on the open descriptor, so type and size belong to the file that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file of exactly 256 MiB is still hashed; one byte more switches to size and time.
  if (static_cast<std::uint64_t>(st.st_size) > kMostHashedBytes) {
    return "size " + std::to_string(st.st_size) + " changed " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }
  base::Sha256 sha;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read gives no fingerprint rather than the hash of a partial file.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return "sha256 " + sha.finish_hex();
}

}  // namespace

std::vector<std::string> project_files_named(const fs::path& project, const std::vector<ProjectProgram>& programs) {
  NamedFiles named;
  std::error_code ec;
  named.project = fs::absolute(project, ec).lexically_normal();
  // fs::absolute yields an empty path on failure, so the given path is used, only normalised.
  if (ec) named.project = project.lexically_normal();
  for (const ProjectProgram& program : programs) {
    fs::path dir = named.project;
    // A relative cwd is taken from the project, an absolute one replaces it: `python3 hook.py`
    // with cwd `scripts` finds `scripts/hook.py`.
    if (program.cwd) dir = (named.project / *program.cwd).lexically_normal();
    if (!program.shell.empty()) consider_line(named, program.shell, dir, 0);
    for (const std::string& arg : program.argv) consider_word(named, arg, dir, 0);
  }
  return {named.found.begin(), named.found.end()};
}

ProjectTrust check_project_trust(const fs::path& home, const fs::path& cwd) {
  ProjectTrust out;
  // Comes before any read: when cwd is the home folder, for one, these files are the user's own.
  if (permissions::project_settings_are_users(home, cwd)) return out;
  const permissions::SettingsLayerPaths paths = permissions::settings_layer_paths(home, cwd);
  // An absent file stays in the list without text, so creating it later changes the digest. Stored
  // digests are compared with one made from these names and texts, so keep both stable.
  std::vector<std::pair<std::string, std::optional<std::string>>> files{{
      {"settings.json", project_file_text(paths.project)},
      {"settings.local.json", project_file_text(paths.local)},
      {"mcp.json", project_file_text(mcp::mcp_config_path_for_scope(mcp::McpConfigScope::Project, home, cwd))},
  }};
  config::ProjectAdditions& adds = out.question.additions;
  std::vector<ProjectProgram> programs;
  add_settings(adds, programs, files[0].second);
  add_settings(adds, programs, files[1].second);
  add_servers(adds, programs, files[2].second);
  // The state stays kNotNeeded, with no folder or digest set and the store unread. A project with
  // only deny rules ends here.
  if (adds.empty()) return out;

  std::error_code ec;
  // The canonical path is the store's key, so a folder reached through a link shares one entry.
  out.folder = fs::canonical(cwd, ec);
  if (ec) out.folder = cwd;
  out.question.folder = tui::clean_prompt_text(out.folder.native());
  // The files the entries run are part of what was trusted: `sh .pavix/setup.sh` is trusted with
  // that script as it was. A folder whose entries name no file keeps the digest it always had.
  for (const std::string& rel : project_files_named(cwd, programs)) {
    // The prefix keeps named files apart from the three above: a script argument `mcp.json` in the
    // project's root enters as `file:mcp.json`.
    files.emplace_back("file:" + rel, named_file_fingerprint(cwd / rel));
  }
  out.digest = config::project_files_digest(files);
  // Set before the lookup, so that a store error and a folder without an entry both end as not
  // trusted; only a stored digest changes it.
  out.state = ProjectTrust::State::kNotTrusted;
  auto stored = config::folder_trust_lookup(config::folder_trust_store_path(home), out.folder.native());
  if (!stored) {
    out.store_error = stored.error();
    TEVRA_WARN(kTarget, "folder trust store unreadable; the folder counts as not trusted",
               log::str("error", stored.error()));
  } else if (*stored) {
    out.state = **stored == out.digest ? ProjectTrust::State::kTrusted : ProjectTrust::State::kChanged;
    out.question.changed = out.state == ProjectTrust::State::kChanged;
  }
  return out;
}

void keep_trust_after_own_edit(const ProjectTrust& before, const fs::path& home, const fs::path& cwd) {
  if (before.state != ProjectTrust::State::kTrusted && before.state != ProjectTrust::State::kNotNeeded) return;
  const ProjectTrust after = check_project_trust(home, cwd);
  // kTrusted means the digest still matches and kNotNeeded that nothing is left to trust, so
  // neither needs a write.
  if (after.state != ProjectTrust::State::kChanged && after.state != ProjectTrust::State::kNotTrusted) return;
  if (auto kept = config::folder_trust_remember(config::folder_trust_store_path(home), after.folder.native(),
                                                after.digest);
      !kept) {
    TEVRA_WARN(kTarget, "the folder's trust could not follow the user's edit", log::str("error", kept.error()));
  }
}

std::string_view project_trust_label(ProjectTrust::State state) {
  switch (state) {
    case ProjectTrust::State::kNotNeeded: return "not needed";
    case ProjectTrust::State::kTrusted: return "trusted";
    case ProjectTrust::State::kChanged: return "changed since trusted";
    case ProjectTrust::State::kNotTrusted: return "not trusted";
  }
  return "not trusted";
}

std::string folder_withheld_notice(const config::FolderTrustQuestion& question) {
  std::string text = question.changed
                         ? "pavix: this folder is not trusted (its project settings changed since it was trusted): "
                         : "pavix: this folder is not trusted: ";
  text += "its project settings' hooks, MCP servers, allow rules and additional directories are not loaded\n";
  text += "  folder: " + question.folder + "\n";
  for (const config::FolderTrustLine& line : config::folder_trust_lines(question.additions)) {
    text += (line.heading ? "  withheld " : "    ") + line.text + "\n";
  }
  text += "  to trust it, run pavix (or this command) in this folder in a terminal and answer its question\n";
  return text;
}

FolderTrustAsker line_folder_trust_asker() {
  // The empty function is what settle_folder_trust tests for with `!ask`. Standard output is not
  // checked, so it may be redirected.
  if (::isatty(0) != 1 || ::isatty(2) != 1) return {};
  return [](const config::FolderTrustQuestion& question) {
    // Lines typed while pavix was starting were meant for something else.
    (void)::tcflush(0, TCIFLUSH);
    repl::ReplOutput out(1, 2);
    return repl::repl_ask_folder_trust(question, 0, out);
  };
}

TrustOutcome settle_folder_trust(const fs::path& home, const fs::path& cwd, const FolderTrustAsker& ask,
                                 const std::function<void(std::string_view)>& notices) {
  const ProjectTrust trust = check_project_trust(home, cwd);
  if (trust.state == ProjectTrust::State::kNotNeeded || trust.state == ProjectTrust::State::kTrusted) return {};
  // Built once for every path that does not apply the entries: no asker, decline and quit.
  TrustOutcome withheld{permissions::ProjectGrants::kWithhold, false, trust.question.additions};
  if (!ask) {
    notices(folder_withheld_notice(trust.question));
    return withheld;
  }
  switch (ask(trust.question)) {
    case config::FolderTrustAnswer::kTrust: {
      // Stores the digest taken before the question, so a file changed while the question was open
      // shows as changed at the next check.
      auto kept = config::folder_trust_remember(config::folder_trust_store_path(home), trust.folder.native(),
                                                trust.digest);
      if (!kept) notices("pavix: the folder is trusted for this session only: " + kept.error() + "\n");
      return {};
    }
    case config::FolderTrustAnswer::kDecline: return withheld;
    case config::FolderTrustAnswer::kQuit: break;
  }
  // Quitting also carries kWithhold, so the grants stay withheld whether or not the caller looks
  // at `quit`.
  withheld.quit = true;
  return withheld;
}

}  // namespace tevra::cli
