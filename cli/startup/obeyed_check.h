// The start-up's look at the files pavix obeys (core/permissions/obeyed_record.h): after a
// session that ended without its last look (pavix or its keeper killed, something its commands
// started outliving it), and while a command of another session runs, what changed there since is
// named before anything of it takes effect.
// The interactive start asks whether to take the changes; a headless one stops, naming the files
// and `pavix accept-changes`. A session that goes on is recorded as watching the files, and its
// last look, when it ends, ends what was handed to it as orphans and records what they hold.
// Used by both session roads.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/startup/startup_files.h"
#include "core/permissions/obeyed_record.h"

namespace tevra::cli {

// The session's hold on the record, and its entry among the busy sessions (while a command of
// the model runs, other starts compare what they obey with the record). Its last look runs when it
// is destroyed: declared before the session's stack, it runs after everything the stack started
// has ended.
class ObeyedSession {
 public:
  ObeyedSession(std::vector<std::filesystem::path> list, const std::filesystem::path& work);
  ObeyedSession(const ObeyedSession&) = delete;
  ObeyedSession& operator=(const ObeyedSession&) = delete;
  ~ObeyedSession();

 private:
  std::vector<std::filesystem::path> list_;
};

// Asks whether to take the changes as they are; none when this run cannot ask. True: take them.
using ObeyedChangesAsker = std::function<bool(const std::vector<permissions::ObeyedChange>&)>;

// The question in line mode on standard error, answered by a line of standard input; none unless
// both are terminals. The full-screen UI asks it too, before it takes the screen.
ObeyedChangesAsker line_obeyed_changes_asker();

struct ObeyedStart {
  bool go_on = true;
  std::string stop_text;  // when not go_on: what the start prints before it ends with exit code 1
  std::unique_ptr<ObeyedSession> session;
};

// Makes this process a keeper of orphans, sets the list's sources (the working folder, the
// plugins the start will load), names what changed since a session that did not look last, and
// settles it: headless, or without `ask`, the start does not go on; else the answer decides.
ObeyedStart settle_obeyed_files(const StartupFiles& files, bool headless, const ObeyedChangesAsker& ask);

// "  <path> (changed)" a line each.
std::vector<std::string> obeyed_change_lines(std::span<const permissions::ObeyedChange> changes);

}  // namespace tevra::cli
