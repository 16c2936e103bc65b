#include "core/background/bg_store.h"

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <signal.h>

#include "core/background/bg_process.h"
#include "core/background/bg_shells.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::background {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::targets::kCoreBackgroundFs;

// Component-wise, ignoring repeated and trailing separators; letter case counts.
bool same_session_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : p.native()) {
      if (c == '/' || c == '\\') {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
  };
  bool a_abs = !a.native().empty() && (a.native()[0] == '/' || a.native()[0] == '\\');
  bool b_abs = !b.native().empty() && (b.native()[0] == '/' || b.native()[0] == '\\');
  return a_abs == b_abs && parts(a) == parts(b);
}

}  // namespace

std::string bg_cwd_text(const fs::path& cwd) {
  std::error_code ec;
  fs::path canonical = fs::canonical(cwd, ec);
  return base::utf8_lossy((ec ? cwd : canonical).native());
}

std::optional<std::int32_t> bg_parse_pid(std::string_view name) {
  std::string_view digits = name;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

namespace {

// The task's state as the store sees it: its record and its process.
void fill_process(BgTaskEntry& entry, const fs::path& dir) {
  if (auto id = bg_identity_read(dir)) {
    entry.running = bg_identity_running(*id);
    entry.started_here = bg_identity_owned_here(*id);
  }
}

// ".pending-<owner pid>-<random>": a task folder (or a foreground command's output) still being
// made by the process of that pid.
std::optional<std::int32_t> pending_owner(std::string_view name) {
  if (!name.starts_with(kBgPendingPrefix)) return std::nullopt;
  name.remove_prefix(kBgPendingPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = bg_parse_pid(name.substr(0, dash));
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

struct ScannedTask {
  std::int32_t pid = 0;
  fs::path dir;
};

// The numeric task folders of the root in the operating system's order, and the pending entries
// of starters that are gone removed on the way.
std::expected<std::vector<ScannedTask>, BgIoError> scan_task_folders() {
  auto root = bg_root_dir();
  if (!root) return std::unexpected(root.error());
  std::vector<ScannedTask> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    if (auto owner = pending_owner(name)) {
      if (::kill(*owner, 0) != 0 && errno == ESRCH) {
        std::error_code rm_ec;
        fs::remove_all(it->path(), rm_ec);
      }
      continue;
    }
    // A link to a folder is not a task folder: only real folders are tasks.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (!base::utf8_is_valid(name)) continue;
    auto pid = bg_parse_pid(name);
    if (!pid) continue;
    out.push_back({*pid, it->path()});
  }
  if (ec) return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
  return out;
}

}  // namespace

std::expected<std::optional<BgTaskEntry>, BgIoError> bg_task_entry(std::int32_t pid) {
  auto dir = bg_task_dir(pid);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(*dir, ec) || ec) return std::optional<BgTaskEntry>{};
  auto meta = bg_meta_read(*dir / "meta.json");
  if (!meta) {
    if (meta.error().kind == BgIoError::Kind::kNotFound) return std::optional<BgTaskEntry>{};
    return std::unexpected(meta.error());
  }
  BgTaskEntry entry{std::move(*meta), *dir / "log", pid, false, false};
  fill_process(entry, *dir);
  return std::optional<BgTaskEntry>(std::move(entry));
}

std::expected<std::optional<BgTaskEntry>, std::string> bg_task_entry_in_cwd(const fs::path& cwd, std::int32_t pid) {
  auto entry = bg_task_entry(pid);
  if (!entry)
    return std::unexpected("background_fs: read entry " + std::to_string(pid) + ": " + entry.error().to_string());
  if (!*entry) return std::optional<BgTaskEntry>{};
  if (!(*entry)->started_here || (*entry)->meta.cwd != bg_cwd_text(cwd)) return std::optional<BgTaskEntry>{};
  return std::move(*entry);
}

std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_all_tasks() {
  auto folders = scan_task_folders();
  if (!folders) return std::unexpected(folders.error());
  std::vector<BgTaskEntry> out;
  for (const auto& f : *folders) {
    const auto id = bg_identity_read(f.dir);
    if (id && bg_identity_running(*id)) {
      // A record that cannot be read leaves the task unlisted, never removed: it runs.
      auto meta = bg_meta_read(f.dir / "meta.json");
      if (!meta) continue;
      out.push_back(BgTaskEntry{std::move(*meta), f.dir / "log", f.pid, true, bg_identity_owned_here(*id)});
      continue;
    }
    // Ended. Its starter, while it lives, may still be asked for the log (and removes the folder
    // when its session ends); otherwise nobody will ever use the folder again.
    if (id && bg_identity_owner_alive(*id)) continue;
    std::error_code rm_ec;
    fs::remove_all(f.dir, rm_ec);
  }
  return out;
}

std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_tasks_for_cwd(const fs::path& cwd) {
  std::string text = bg_cwd_text(cwd);
  auto all = bg_list_all_tasks();
  if (!all) return std::unexpected(all.error());
  std::vector<BgTaskEntry> out;
  for (auto& e : *all) {
    if (e.started_here && e.meta.cwd == text) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::int32_t> bg_pids_still_running(const std::vector<BgTaskEntry>& entries) {
  std::vector<std::int32_t> out;
  for (const auto& e : entries) {
    if (e.running && e.started_here && !e.meta.keep_after_task) out.push_back(e.pid);
  }
  return out;
}

void bg_task_dir_remove(std::int32_t pid) {
  auto dir = bg_task_dir(pid);
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
  // A watcher recording the end at this very moment may have put a file back: once more.
  if (ec) fs::remove_all(*dir, ec);
}

std::expected<bool, BgIoError> kill_pid(std::int32_t pid) {
  auto dir = bg_task_dir(pid);
  if (!dir) return std::unexpected(dir.error());
  bool killed = false;
  bool keep = false;
  // Without the process file the number names no process of ours: nothing is signalled.
  if (auto id = bg_identity_read(*dir)) {
    const bool mine = bg_identity_owned_here(*id);
    if (mine) (void)bg_shell_mark_ended_here(pid);
    killed = bg_group_terminate(*id, kBgKillGrace);
    // Ended from outside its session (`pavix bg-kill` in another shell): the session that started
    // it still records the end, wakes its agent with the log's tail and may read the log; the
    // folder goes when that session is done with it.
    keep = !mine && bg_identity_owner_alive(*id);
  }
  if (!keep) bg_task_dir_remove(pid);
  return killed;
}

std::vector<BgReaped> reap_background_for_session(const fs::path& session_log_path) {
  std::vector<BgReaped> out;
  auto folders = scan_task_folders();
  if (!folders) {
    TEVRA_WARN(kTarget, "reap_background_for_session: failed to scan bg root",
               log::str("error", folders.error().to_string()));
  } else {
    for (const auto& f : *folders) {
      const auto id = bg_identity_read(f.dir);
      auto meta = bg_meta_read(f.dir / "meta.json");
      const bool mine = id && bg_identity_owned_here(*id);
      bool selected = false;
      if (meta && !meta->keep_after_task && meta->mode == BgMode::kBackground) {
        // This session's: started by this process, or recorded for this session by a run of it
        // that has ended. A task another live process owns is its own session's to end.
        const bool orphaned_here = !session_log_path.empty() && meta->session_path &&
                                   same_session_path(*meta->session_path, session_log_path) &&
                                   (!id || !bg_identity_owner_alive(*id));
        selected = mine || orphaned_here;
      }
      if (!selected) {
        // Nobody's any more: pruned as a scan prunes it.
        if (!(id && (bg_identity_running(*id) || bg_identity_owner_alive(*id)))) {
          std::error_code rm_ec;
          fs::remove_all(f.dir, rm_ec);
        }
        continue;
      }
      auto killed = kill_pid(f.pid);
      if (!killed) {
        TEVRA_WARN(kTarget, "reap_background_for_session: kill_pid failed", log::field("pid", f.pid),
                   log::str("error", killed.error().to_string()));
        continue;
      }
      if (*killed) {
        TEVRA_DEBUG(kTarget, "reaped orphaned background process at task end", log::field("pid", f.pid),
                    log::str("session", session_log_path.native()));
      }
      out.push_back(BgReaped{f.pid, meta->command, *killed});
    }
  }
  // What this process still watches (a folder removed from elsewhere, a task kept by
  // keep_after_task) ends with the session all the same: no process outlives it.
  (void)bg_shells_end_all(std::chrono::seconds(10));
  return out;
}

std::string bg_stopped_line(const std::vector<BgReaped>& reaped) {
  std::vector<std::string> named;
  for (const auto& r : reaped) {
    if (!r.was_running) continue;
    // One line whatever the command looked like, and short.
    std::string command;
    for (char c : r.command) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (space && (command.empty() || command.back() == ' ')) continue;
      command += space ? ' ' : c;
    }
    while (!command.empty() && command.back() == ' ') command.pop_back();
    if (base::utf8_count(command) > 40) {
      const std::u32string scalars = base::utf8_to_scalars(command);
      command.clear();
      for (std::size_t i = 0; i < 39; ++i) base::utf8_append(command, scalars[i]);
      command += "\u2026";
    }
    named.push_back(std::to_string(r.pid) + " (" + command + ")");
  }
  if (named.empty()) return {};
  std::string line = named.size() == 1 ? "Stopped background command "
                                       : "Stopped " + std::to_string(named.size()) + " background commands: ";
  for (std::size_t i = 0; i < named.size(); ++i) line += (i == 0 ? "" : ", ") + named[i];
  return line + "\n";
}

}  // namespace tevra::background
