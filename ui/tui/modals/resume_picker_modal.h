// The resume picker: saved sessions of this repository (or of every project) on the alternate
// screen, two lines each, newest first; Enter resumes one, or says how to reach a session of
// another project or space. Also the UI's side of a finished branch or swap. The main loop hands
// it the agent's ResumePickerRequest, BranchSessionReady and SessionSwapped events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/events.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

class LoopControl;

namespace fs = std::filesystem;

struct SessionRow {
  protocol::SessionSummary meta;
  bool other_project = false;
};

// A session ran in another project when its folder, canonical, is neither the current folder
// nor one of the repository's working trees (each canonical too; a path that cannot be made
// canonical is compared as written). A session without a folder is never in another project.
bool session_in_other_project(const std::optional<fs::path>& origin, const fs::path& current_cwd,
                              const std::vector<fs::path>& same_repo_cwds);

// "just now", "{m}m ago", "{h}h ago", "{d}d ago" for an age in seconds (negative: the future).
std::string session_age_text(std::int64_t seconds);
// "1 turn", "{n} turns".
std::string session_turns_text(std::uint64_t n);
// `text` as written when every character is an ASCII letter, digit or one of + - . / : @ _,
// otherwise in single quotes with each ' written '\''.
std::string shell_quote_word(std::string_view text);
// "cd {dir} && pavix --resume {id}", both quoted by that rule.
std::string resume_command_text(const fs::path& dir, std::string_view id);

struct ResumeOutcome {
  enum class Kind : std::uint8_t { kChosen, kOtherProject, kOtherSpace, kCancelled };
  Kind kind = Kind::kCancelled;
  fs::path path;            // kChosen
  std::string session_id;   // kOtherProject, kOtherSpace
  std::string command;      // kOtherProject
  fs::path origin_cwd;      // kOtherProject
  std::string project_key;  // kOtherSpace
};

struct ResumePickerContext {
  fs::path home;
  fs::path current_cwd;
  std::vector<fs::path> same_repo_cwds;
  std::string current_session_id;
  std::optional<std::string> current_project_key;
};

// The lists Tab switches between: this repository's sessions (false) or every project's (true).
using SessionLister =
    std::function<std::expected<std::vector<protocol::SessionSummary>, std::string>(bool all_projects)>;

// The open picker: rows, selection and scope; drawing and keys, without any terminal I/O.
class ResumePicker {
 public:
  ResumePicker(ResumePickerContext context, std::vector<protocol::SessionSummary> sessions, SessionLister lister);

  void render(term::Frame& frame, base::Instant now);
  // The outcome once a key ends the picker.
  std::optional<ResumeOutcome> handle_key(const term::KeyEvent& key);

  const std::vector<SessionRow>& rows() const { return rows_; }
  std::size_t selected() const { return selected_; }
  bool all_projects() const { return all_projects_; }

 private:
  void set_rows(std::vector<protocol::SessionSummary> sessions);
  void clamp();
  ResumeOutcome choose() const;

  ResumePickerContext context_;
  SessionLister lister_;
  std::vector<SessionRow> rows_;
  std::size_t selected_ = 0;
  std::size_t offset_ = 0;
  std::size_t page_ = 1;
  bool all_projects_ = false;
};

// The lister over the session store: resume_picker_sessions for the repository's folders (the
// current folder first), list_all_sessions for every project.
SessionLister session_store_lister(const ResumePickerContext& context);

// Runs the picker on its own full-screen surface over the alternate screen until a key ends it.
std::expected<ResumeOutcome, term::TermError> run_resume_picker(LoopControl& loop, ResumePicker& picker);

// The OSC 52 sequence that puts `text` on the clipboard (Base64, ST-terminated).
std::string osc52_copy_sequence(std::string_view text);

// The main loop's handling of the three events.
void handle_resume_picker_request(LoopControl& loop, protocol::ev::ResumePickerRequest& request);
void handle_branch_session_ready(LoopControl& loop, const protocol::ev::BranchSessionReady& ready);
void handle_session_swapped(LoopControl& loop, const protocol::ev::SessionSwapped& swapped);

}  // namespace tevra::tui
