/*
 * Gathers what a session's reminder shows about its background tasks from two sources: metadata
 * files on disk and the hub's mailbox in memory. The disk side walks the background root and keeps
 * the sibling agents whose recorded parent is the given session log. The mailbox side copies the
 * hub's per-task states under mailbox_mu, so the returned view can be used without the lock.
 * Taking that view also changes the hub: an end notice is handed out once and then counts as
 * delivered.
 */
#include "core/agent/background/bg_snapshot.h"

#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::agent::background {

namespace bgfs = tevra::background;

namespace {

// Paths compared by their components, so "a/b" and "a//b" name the same log.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The comparison is textual and never touches the disk, so symbolic links are not resolved and a
  // relative path does not equal its absolute form.
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::expected<std::vector<std::pair<std::string, bgfs::BgMeta>>, bgfs::BgIoError> bg_list_session_tasks(
    const std::filesystem::path& parent_session_path) {
  auto root = bgfs::bg_root_dir();
  if (!root) return std::unexpected(root.error());
  std::vector<std::pair<std::string, bgfs::BgMeta>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(*root, ec);
  if (ec) {
    // A missing root means no tasks to list, so the caller gets an empty list instead of an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(bgfs::BgIoError{bgfs::BgIoError::Kind::kOther, ec.message(), ec.value()});
  }
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // Both calls return false on an error, so an entry that cannot be examined is skipped as if it
    // were no directory.
    if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
    const std::string id = it->path().filename().string();
    auto meta = bgfs::bg_meta_read(it->path() / "meta.json");
    if (!meta) {
      if (meta.error().kind != bgfs::BgIoError::Kind::kNotFound) {
        TEVRA_WARN(log::targets::kCoreAgentBgSnapshot, "skipping unreadable background task metadata",
                   log::str("task_id", id), log::str("e", meta.error().message));
      }
      continue;
    }
    if (meta->mode != bgfs::BgMode::kSiblingAgent || !meta->parent_session_path) continue;
    if (!same_path(*meta->parent_session_path, parent_session_path)) continue;
    out.emplace_back(id, std::move(*meta));
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, bgfs::BgMeta>>, std::string> HubBackgroundAccess::session_tasks(
    const std::filesystem::path& session_log) const {
  auto listed = bg_list_session_tasks(session_log);
  if (!listed) return std::unexpected(listed.error().message);
  return std::move(*listed);
}

prompt::BgMailboxView HubBackgroundAccess::mailbox() const {
  prompt::BgMailboxView view;
  std::lock_guard lock(hub_->mailbox_mu);
  for (auto& [id, s] : hub_->sibling_states) {
    if (s.terminal && !s.terminal->delivered) {
      view.notices.push_back(prompt::BgNotice{id, s.terminal->status, s.terminal->notice, s.terminal->result});
      // The reminder is this view's only reader and puts every notice into the request.
      s.terminal->delivered = true;
    }
    if (s.open_question) {
      view.open_questions.emplace_back(id, prompt::BgQuestion{s.open_question->question_id, s.open_question->question});
    }
    prompt::BgTaskMailState state;
    state.progress = s.latest_progress;
    if (s.open_question)
      state.open_question = prompt::BgQuestion{s.open_question->question_id, s.open_question->question};
    // Expired questions that have since been answered are left out.
    for (const auto& q : s.expired_questions) {
      if (!q.answer) state.timed_out.push_back(prompt::BgQuestion{q.question_id, q.question});
    }
    view.tasks.emplace(id, std::move(state));
  }
  return view;
}

// Settles the end notices without building a view, for a caller that has no use for their text; a
// later mailbox() call then returns none of them.
void HubBackgroundAccess::mark_notices_delivered() {
  std::lock_guard lock(hub_->mailbox_mu);
  for (auto& [id, s] : hub_->sibling_states) {
    if (s.terminal) s.terminal->delivered = true;
  }
}

}  // namespace tevra::agent::background
