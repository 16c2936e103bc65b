// The trust question of an interactive start: what the project's own files (.pavix/settings.json,
// .pavix/settings.local.json, .pavix/mcp.json) would add to the session, whether the user already
// trusted the folder with exactly these files, asking when not, and what the answer leaves in
// effect. Also the folder's line in `pavix config`. Headless runs do not ask: their caller chose
// the folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

// Reads the project's files (three opens when it has none) and, only when they add something,
// the trust store.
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

struct TrustOutcome {
  permissions::ProjectGrants grants = permissions::ProjectGrants::kApply;
  bool quit = false;  // the user ended the start at the question
};

// The interactive start's step: nothing to ask, or already trusted, applies the project's
// entries; otherwise `ask` decides (a trust answer is remembered; a store that cannot be written
// is reported on `notices` and the answer holds for this run) and without `ask` they are
// withheld, with a notice on `notices` saying so.
TrustOutcome settle_folder_trust(const std::filesystem::path& home, const std::filesystem::path& cwd,
                                 const FolderTrustAsker& ask, const std::function<void(std::string_view)>& notices);

}  // namespace tevra::cli
