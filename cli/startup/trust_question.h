// The trust question: what the project's own files (.pavix/settings.json,
// .pavix/settings.local.json, .pavix/mcp.json) would add, whether the user already trusted the
// folder with exactly these files (and the project files their hooks and servers run), asking when
// not, and what the answer leaves in effect. One decision for the interactive start and for every
// subcommand that would start a project's server or run its hooks; also the folder's line in
// `pavix config`. Headless runs do not ask: their caller chose the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/folder_trust.h"
#include "core/permissions/settings.h"

namespace tevra::cli {

struct ProjectTrust {
  enum class State : std::uint8_t {
    kNotNeeded,   // the project adds nothing of the kind, or its .pavix folder is the user's own
    kTrusted,     // trusted with the files as they are
    kChanged,     // trusted once, but a file changed since
    kNotTrusted,  // never trusted (or the store cannot be read)
  };
  State state = State::kNotNeeded;
  config::FolderTrustQuestion question;  // the folder and what it would add
  std::filesystem::path folder;          // canonical: the store's key
  std::string digest;                    // of the project files as read now
  std::optional<std::string> store_error;
};

// What a project entry runs: a shell command line (a command hook, with the folder it runs in when
// it names one) or a program with its arguments (an MCP server started as a child).
struct ProjectProgram {
  std::string shell;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
};

// The files inside `project` that the programs name as their program or as an argument, relative
// to `project` with "/" separators, sorted and each once (at most 64): every word of a command line
// (also inside quotes, substitutions and `-c` scripts, after "=" or ":", after a redirection, and
// with $PWD or $(pwd) standing for the folder it runs in) that, taken from that folder, lies in the
// project and is a file. A program named by a bare word is looked up on PATH and counts only when
// such a file exists; what those files run in turn is not followed.
std::vector<std::string> project_files_named(const std::filesystem::path& project,
                                             const std::vector<ProjectProgram>& programs);

// Reads the project's files (three opens when it has none) and, only when they add something,
// the files they name (project_files_named) and the trust store. The digest covers all of them.
ProjectTrust check_project_trust(const std::filesystem::path& home, const std::filesystem::path& cwd);

// After the user's own edit of a project file through pavix (a rule added with /permissions,
// `pavix mcp add --scope project`): when the files were trusted, or needed no trust, just before
// it (`before`, from check_project_trust), they are trusted as they are now, so the next start
// does not ask about the user's own change. A folder that was not trusted stays so.
void keep_trust_after_own_edit(const ProjectTrust& before, const std::filesystem::path& home,
                               const std::filesystem::path& cwd);

// "not needed", "trusted", "changed since trusted", "not trusted".
std::string_view project_trust_label(ProjectTrust::State state);

// Asks the question; none when this run cannot ask (no terminal to answer on).
using FolderTrustAsker = std::function<config::FolderTrustAnswer(const config::FolderTrustQuestion&)>;

// The numbered question in line mode, on standard error, answered by a line of standard input;
// what was typed before the question is discarded first, so a line typed ahead cannot answer it.
// None unless standard input and standard error are terminals. Used by the REPL's start and by
// the subcommands.
FolderTrustAsker line_folder_trust_asker();

struct TrustOutcome {
  permissions::ProjectGrants grants = permissions::ProjectGrants::kApply;
  bool quit = false;  // the user ended the start at the question
  // With kWithhold: what the project's files would have added, for listings that show it as
  // withheld.
  config::ProjectAdditions withheld;
};

// The one decision on a folder's own entries, for the interactive start and every subcommand that
// would start a project's MCP server or run its hooks: nothing to ask, or already trusted, applies
// them; otherwise `ask` decides (a trust answer is remembered; a store that cannot be written is
// reported on `notices` and the answer holds for this run) and without `ask` they are withheld,
// with a notice on `notices` that lists them and says how to trust the folder.
TrustOutcome settle_folder_trust(const std::filesystem::path& home, const std::filesystem::path& cwd,
                                 const FolderTrustAsker& ask, const std::function<void(std::string_view)>& notices);

// The notice of a folder whose entries are withheld without a question: the folder, each entry
// as the question lists it, and how to trust the folder.
std::string folder_withheld_notice(const config::FolderTrustQuestion& question);

}  // namespace tevra::cli
