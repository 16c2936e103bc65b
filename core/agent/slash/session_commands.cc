/*
 * Carries out the parts of the slash commands that deal with sessions and projects, and returns
 * results or error texts instead of sending events. Resuming checks an id, builds a path next to
 * the current log and compares the project recorded in that log with the current one. Branching
 * copies a log and reads the title back from the copy. The picker request gathers sessions across
 * the worktrees of a repository, and the project list comes from a file named by an environment
 * variable. No state is kept between calls.
 */
#include "core/agent/slash/session_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/base/utf8.h"
#include "core/host/host_tools.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/session/lines.h"
#include "core/session/listing.h"
#include "core/session/writer.h"

namespace tevra::agent::slash {
namespace {

constexpr std::string_view kSpaceTarget = log::targets::kSpace;

}  // namespace

std::expected<ProjectList, std::string> parse_project_list(std::string_view text) {
  return host::project_list_file_parse(text);
}

namespace {

// The whole file; the error is the system's text.
std::expected<std::string, std::string> read_whole(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started while the file is being
  // read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The members in braces are evaluated from left to right, so errno is read before building the
  // message could change it.
  if (fd < 0) return std::unexpected(platform::OsError{errno, "cannot open " + path}.to_string());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt read before any data arrives; that is not a failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may set errno itself, so the code of the failed read is saved first.
      int code = errno;
      ::close(fd);
      return std::unexpected(platform::OsError{code, "cannot read " + path}.to_string());
    }
    // Zero bytes mean the end of the file. An empty file therefore gives an empty string, not an
    // error.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

ProjectList space_load_project_list() {
  auto name = platform::env_nonempty("PAVIX_PROJECT_LIST");
  // A name that is not valid UTF-8 is treated like an unset variable: an empty list and no
  // warning.
  if (!name || !base::utf8_is_valid(*name)) return {};
  auto text = read_whole(*name);
  // Bad UTF-8 in the contents is turned into a read error, so that the branch below handles and
  // logs both in one place.
  if (text && !base::utf8_is_valid(*text)) text = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!text) {
    TEVRA_WARN(kSpaceTarget, "PAVIX_PROJECT_LIST unreadable; showing empty project list",
               log::str("err", text.error()));
    return {};
  }
  auto list = parse_project_list(*text);
  if (!list) {
    TEVRA_WARN(kSpaceTarget, "PAVIX_PROJECT_LIST malformed; showing empty project list", log::str("err", list.error()));
    return {};
  }
  return *list;
}

// Walks the whole log and lets the last record win, since a session can change projects several
// times. A header for "a" followed by switches to "b" and "c" gives "c". A log that names no
// project gives nullopt.
std::optional<std::string> session_log_project_key(const fs::path& log_path) {
  std::optional<std::string> key;
  // A target that cannot be read passes the guard: the swap reports what is wrong with it.
  (void)session::for_each_line(log_path, [&](std::string_view raw, std::uint64_t) {
    std::string_view line = session::strip_cr(raw);
    // A cheap text search spares most lines a full parse. It relies on records being written
    // without spaces around the colon. Quotes inside a JSON string are escaped, so a message that
    // merely quotes this text does not match.
    bool header = line.find("\"type\":\"header\"") != std::string_view::npos;
    bool switched = line.find("\"type\":\"project_switched\"") != std::string_view::npos;
    if (!header && !switched) return true;
    auto rec = session::session_record_parse_line(line);
    // A line that does not parse is passed over, and the scan goes on to later records.
    if (!rec) return true;
    if (const auto* h = std::get_if<session::rec::Header>(&*rec)) {
      // A header without a key leaves the result as it is instead of clearing it.
      if (h->project_key) key = h->project_key;
    } else if (const auto* p = std::get_if<session::rec::ProjectSwitched>(&*rec)) {
      key = p->project_key;
    }
    return true;
  });
  return key;
}

std::expected<fs::path, ResumeRefusal> resume_target(const fs::path& current_log, std::string_view id,
                                                     const std::optional<std::string>& project_key) {
  // The id becomes a file name: anything but one plain component ("../x", "a/b") could reach
  // another project's log or any *.jsonl, so it is refused before a path is built.
  if (auto valid = session::session_id_validate(id); !valid) {
    return std::unexpected(ResumeRefusal{valid.error().message, false});
  }
  // A bare file name such as "s.jsonl" has an empty parent path, which leaves no folder to search
  // for the other session.
  fs::path folder = current_log.parent_path();
  if (folder.empty()) {
    return std::unexpected(
        ResumeRefusal{"resume failed: cannot resolve sessions dir for /resume " + std::string(id), false});
  }
  auto target = session::session_file_path(folder, id);
  if (!target) return std::unexpected(ResumeRefusal{target.error().message, false});
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as a
  // missing session.
  if (!fs::exists(*target, ec)) {
    return std::unexpected(ResumeRefusal{"no session " + std::string(id) + " in " + folder.string(), false});
  }
  std::optional<std::string> target_key = session_log_project_key(*target);
  // Refuses only when both keys are known and differ. With "a" recorded and "b" current the resume
  // is refused; if either side has no key, it goes ahead.
  if (target_key && project_key && *target_key != *project_key) {
    // The message says that the session belongs to another space, named in the brackets, and asks
    // the user to switch there with /space before resuming. The flag marks it as this notice,
    // which the caller uses to label the event.
    return std::unexpected(
        ResumeRefusal{"该会话属于其他空间（" + *target_key + "），请先 /space 切换到该空间后再恢复", true});
  }
  return *target;
}

// Builds the request even if parts are missing: without a home folder, or when listing the
// sessions fails, the request goes out with no sessions filled in.
ev::ResumePickerRequest resume_picker_request(const fs::path& current_log, const fs::path& working_dir,
                                              const std::optional<fs::path>& home,
                                              const std::optional<std::string>& project_key) {
  ev::ResumePickerRequest req;
  // The id is the log's file name without its extension: "abc.jsonl" gives "abc".
  req.current_session_id = current_log.stem().string();
  req.current_cwd = working_dir;
  req.current_project_key = project_key;
  std::vector<std::string> worktrees = session::session_worktree_dirs(working_dir);
  for (const std::string& w : worktrees) req.same_repo_cwds.emplace_back(w);
  // Outside git (or when git cannot say) the repository is the working directory alone.
  if (req.same_repo_cwds.empty()) req.same_repo_cwds.push_back(working_dir);
  // The working folder first, then the other worktrees; a folder named twice is listed once.
  std::vector<std::string> dirs{working_dir.string()};
  dirs.insert(dirs.end(), worktrees.begin(), worktrees.end());
  if (home) {
    std::optional<std::string> exclude;
    // The running session is left out of the list. An empty id would name nothing to exclude, so
    // the filter then stays unset.
    if (!req.current_session_id.empty()) exclude = req.current_session_id;
    if (auto sessions = session::resume_picker_sessions(*home, dirs, exclude)) req.sessions = std::move(*sessions);
  }
  return req;
}

// Copies the current log and describes the copy. The original id comes from the source path and
// the new one from the path session_branch returns, both as file names without extension.
std::expected<ev::BranchSessionReady, std::string> branch_session(const fs::path& current_log,
                                                                  const std::optional<std::string>& name,
                                                                  base::Instant now) {
  if (current_log.parent_path().empty()) return std::unexpected(std::string("session path has no parent directory"));
  auto copied = session::session_branch(current_log, name, now);
  if (!copied) return std::unexpected(copied.error().message);
  ev::BranchSessionReady ready;
  ready.new_path = *copied;
  ready.new_session_id = copied->stem().string();
  ready.original_session_id = current_log.stem().string();
  ready.title = name;
  if (!ready.title) {
    // Without a name the copy keeps the source's title; the front end shows it.
    (void)session::for_each_line(*copied, [&](std::string_view line, std::uint64_t) {
      auto rec = session::session_record_parse_line(session::strip_cr(line));
      // Records before the header, or lines that do not parse, are skipped; returning false below
      // ends the walk at the first header, so the rest of a long log is not read.
      if (!rec || !std::holds_alternative<session::rec::Header>(*rec)) return true;
      ready.title = std::get<session::rec::Header>(*rec).custom_title;
      return false;
    });
  }
  return ready;
}

// The switch has no default, so a compiler can warn when a new mode is not handled. The final
// return covers values outside the enum.
std::string_view rewind_mode_name(session::RewindMode mode) {
  switch (mode) {
    case session::RewindMode::kCode: return "code";
    case session::RewindMode::kConversation: return "conversation";
    case session::RewindMode::kBoth: return "both";
  }
  return "both";
}

// For mode kBoth, id "c1", 3 restored, 1 skipped and a cut log, this gives "rewind both to c1:
// restored 3 files, skipped 1, truncated_jsonl=true".
std::string rewind_summary_text(session::RewindMode mode, std::string_view checkpoint_id, std::uint64_t restored,
                                std::uint64_t skipped, bool truncated) {
  return "rewind " + std::string(rewind_mode_name(mode)) + " to " + std::string(checkpoint_id) + ": restored " +
         std::to_string(restored) + " files, skipped " + std::to_string(skipped) +
         ", truncated_jsonl=" + (truncated ? "true" : "false");
}

}  // namespace tevra::agent::slash
