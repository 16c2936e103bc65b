/*
 * Carries out the `index` subcommands. run_index_command finds the working directory, checks that
 * config.toml can be read, opens the engine and passes control to index_command_run, which picks a
 * handler by the type held in args.command. Build, sync and search ask the engine, while status,
 * clear and gc work on the index folders on disk. Text gathers in `output`, apart from the
 * question clear asks, which is printed at once. The returned int is the exit code, and failures
 * travel as a CliError.
 */
#include "cli/commands/index_command.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/startup/session_select.h"
#include "core/base/utf8.h"
#include "core/config/config_file.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

void print_stats(std::string_view label, const index::IndexBuildStats& s, CommandOutput& output) {
  output.out += std::string(label) + ":\n  files_scanned: " + std::to_string(s.files_scanned) +
                "\n  files_indexed: " + std::to_string(s.files_indexed) +
                "\n  symbols_indexed: " + std::to_string(s.symbols_indexed) +
                "\n  elapsed_ms: " + std::to_string(s.elapsed_ms) + "\n";
}

// Without a label a successful build prints nothing; a failed one is still returned as an error.
std::expected<int, CliError> run_build(const index::CodeIndex& engine, const fs::path& root,
                                       std::optional<std::string_view> label, CommandOutput& output) {
  auto stats = engine.build(root);
  if (!stats) return std::unexpected(CliError(stats.error().to_string()));
  if (label) print_stats(*label, *stats, output);
  return 0;
}

// No hits give an empty string, which run_search relies on to choose its "not found" text.
std::string hits_text(const std::vector<index::IndexSymbolHit>& hits) {
  std::string text;
  for (const auto& h : hits) {
    text += h.path + ":" + std::to_string(h.line) + "  " + std::string(index::symbol_kind_label(h.kind)) + " " +
            h.name + "\n";
  }
  return text;
}

std::expected<int, CliError> run_status(const IndexStatus& args, const std::string& cwd, CommandOutput& output) {
  const fs::path folder = index::index_project_dir(cwd);
  const fs::path db = folder / "db.sqlite";
  std::optional<std::string> last_done;
  // The outer test drops a failed read and the inner one a result without text. In both cases, and
  // for a blank file, last_done stays unset and the status is still reported.
  if (auto text = read_whole_file(folder / "build.done"); text && *text) {
    const std::string_view trimmed = base::trim_ws(**text);
    // `trimmed` only points into the text read above, which ends with this block, so the value is
    // copied.
    if (!trimmed.empty()) last_done = std::string(trimmed);
  }
  std::error_code ec;
  // With an error code, exists() returns false on failure instead of throwing, so a database that
  // cannot be examined is reported as not built.
  const bool built = fs::exists(db, ec);
  std::map<std::string, std::string> meta;
  if (built) meta["warning"] = "status details require tevra-cli/index feature";
  const std::string db_text = base::utf8_lossy(db.native());
  if (args.json) {
    // The ordered type keeps the members in the order they are added here; plain json would sort
    // them by name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["built"] = built;
    j["building"] = false;
    j["syncing"] = false;
    j["pid"] = nullptr;
    j["last_done"] = last_done ? nlohmann::ordered_json(*last_done) : nlohmann::ordered_json(nullptr);
    j["db_path"] = db_text;
    j["files"] = 0;
    j["symbols"] = 0;
    j["meta"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : meta) j["meta"][key] = value;
    // dump() throws on invalid UTF-8 by default; the replace handler puts a replacement character
    // there instead.
    output.out += j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return 0;
  }
  std::string text;
  if (!built) {
    // build.done is read independently of the database, so a last_done line can appear even when
    // nothing is built.
    text = "not built (run `pavix index build`)\n";
    if (last_done) text += "last_done: " + *last_done + "\n";
  } else {
    text = "code index: built\npath: " + db_text + "\n";
    if (auto it = meta.find("schema_version"); it != meta.end()) text += "schema_version: " + it->second + "\n";
    if (auto it = meta.find("last_sync"); it != meta.end()) text += "last_sync: " + it->second + "\n";
    if (last_done) text += "last_done: " + *last_done + "\n";
    text += "files: 0\nsymbols: 0\n";
  }
  // build.done is whatever a build wrote into the index folder.
  output.out += terminal_text(text, output.terminal);
  return 0;
}

// Each kind of search fills `text`, and an empty result becomes a sentence naming what was looked
// for. Finding nothing is not a failure: the exit code is 0 either way.
std::expected<int, CliError> run_search(const IndexSearch& args, const index::CodeIndex& engine,
                                        CommandOutput& output) {
  std::string text;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, IndexSearchDef>) {
          text = hits_text(engine.find_definitions(c.name));
          if (text.empty()) text = "(no definitions found for '" + c.name + "')\n";
        } else if constexpr (std::is_same_v<T, IndexSearchCallers>) {
          for (const auto& h : engine.find_callers(c.name)) {
            text += h.path + ":" + std::to_string(h.line) + " " + h.text + "\n";
          }
          if (text.empty()) text = "(no references found for '" + c.name + "')\n";
        } else if constexpr (std::is_same_v<T, IndexSearchOutline>) {
          text = hits_text(engine.outline(c.file));
          if (text.empty()) text = "(no outline found for '" + base::utf8_lossy(c.file.native()) + "')\n";
        } else {
          auto skeleton = engine.skeleton(c.budget, {});
          // Only an absent skeleton gives the hint; one that is present but empty prints a bare
          // newline.
          text = skeleton ? *skeleton + "\n" : "index empty, run pavix index build\n";
        }
      },
      args.command);
  output.out += terminal_text(text, output.terminal);
  return 0;
}

// Exit code 0 covers a missing folder, a declined question and a finished removal; 3 means that
// consent was needed but nobody could be asked. The folder is checked first, so the question is
// asked only when there is something to remove.
std::expected<int, CliError> run_clear(const IndexClear& args, const std::string& cwd, CommandOutput& output) {
  const fs::path folder = index::index_project_dir(cwd);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    output.out += "no index found for current project\n";
    return 0;
  }
  const std::string folder_text = base::utf8_lossy(folder.native());
  if (!args.yes) {
    if (::isatty(STDIN_FILENO) != 1) {
      output.err += "refusing to clear index without --yes in non-interactive mode\n";
      return 3;
    }
    // The question must be on screen before the answer is read.
    print_stderr_text("Remove " + folder_text + "? [y/N] ");
    std::string answer;
    // End of input also makes getline fail, but only a real read error sets bad(). At end of input
    // the answer stays empty and falls through to "aborted".
    if (!std::getline(std::cin, answer) && std::cin.bad()) {
      return std::unexpected(CliError("failed to read the answer from standard input"));
    }
    const std::string_view a = base::trim_ws(answer);
    // Just these four spellings agree, after trimming: " y " removes the folder, while "Yes"
    // aborts.
    if (a != "y" && a != "Y" && a != "yes" && a != "YES") {
      output.err += "aborted\n";
      return 0;
    }
  }
  // A folder that vanished while the question was open is not an error here: remove_all then
  // removes nothing and leaves `ec` clear.
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(CliError("failed to remove " + folder_text + ": " + ec.message()));
  output.out += "cleared " + folder_text + "\n";
  return 0;
}

std::expected<int, CliError> run_gc(const IndexGc& args, CommandOutput& output) {
  const fs::path root = index::index_root_dir();
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    output.out += "index projects found: 0\n";
    return 0;
  }
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(CliError("failed to read " + base::utf8_lossy(root.native()) + ": " + ec.message()));
  std::uint64_t projects = 0;
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done; the check of `ec` after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Does not follow links, so a link to a folder is not counted as a project. An entry whose
    // type cannot be read is skipped without ending the count.
    const fs::file_status st = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(st)) ++projects;
  }
  if (ec) return std::unexpected(CliError("failed to read " + base::utf8_lossy(root.native()) + ": " + ec.message()));
  // No rule tells an orphan project folder apart yet, so nothing is removed.
  output.out += "index projects found: " + std::to_string(projects) + "\n" +
                (args.dry_run ? "orphan projects: 0\n" : "orphan projects removed: 0\n");
  return 0;
}

}  // namespace

// Shared by run_index_command and index_command_run, so a background build gets the same answer
// through either one.
int index_background_unsupported(CommandOutput& output) {
  output.err += "--background requires tevra-cli/index feature\n";
  return 2;
}

// The last branch handles IndexGc; a new command type needs its own branch before it.
std::expected<int, CliError> index_command_run(const IndexArgs& args, const std::string& cwd,
                                               const index::CodeIndex& engine, CommandOutput& output) {
  return std::visit(
      [&](const auto& c) -> std::expected<int, CliError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, IndexBuild>) {
          if (c.background) return index_background_unsupported(output);
          // The folder defaults to the working directory, and --quiet works by leaving out the
          // label.
          return run_build(engine, c.path.value_or(fs::path(cwd)),
                           c.quiet ? std::nullopt : std::optional<std::string_view>("indexed"), output);
        } else if constexpr (std::is_same_v<T, IndexSync>) {
          if (c.force_full) {
            output.err += "--force-full accepted; incremental sync is not implemented yet, running full sync\n";
          }
          return run_build(engine, fs::path(cwd), "synced", output);
        } else if constexpr (std::is_same_v<T, IndexStatus>) {
          return run_status(c, cwd, output);
        } else if constexpr (std::is_same_v<T, IndexSearch>) {
          return run_search(c, engine, output);
        } else if constexpr (std::is_same_v<T, IndexClear>) {
          return run_clear(c, cwd, output);
        } else {
          return run_gc(c, output);
        }
      },
      args.command);
}

std::expected<int, CliError> run_index_command(const IndexArgs& args, CommandOutput& output) {
  auto cwd = current_dir_string();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  auto path = config::config_toml_path();
  if (!path) return std::unexpected(CliError(path.error().to_string()));
  // The settings read are not used further; the call is there so that a config.toml that cannot be
  // read ends the command before the engine is opened.
  if (auto read = config::config_toml_read(*path); !read) return std::unexpected(CliError(read.error().to_string()));
  if (const auto* build = std::get_if<IndexBuild>(&args.command); build && build->background) {
    return index_background_unsupported(output);
  }
  // The opened engine is a temporary that lives until the end of this full expression, so the
  // reference passed on must not be kept after the call.
  return index_command_run(args, *cwd, *index::code_index_open(), output);
}

}  // namespace tevra::cli
