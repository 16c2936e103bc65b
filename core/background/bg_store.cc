#include "core/background/bg_store.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "core/base/utf8.h"
#include "core/log/log.h"

namespace tevra::background {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tevra_core::background_fs";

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
  return std::optional<BgTaskEntry>(BgTaskEntry{std::move(*meta), *dir / "log", pid, false});
}

std::expected<std::optional<BgTaskEntry>, std::string> bg_task_entry_in_cwd(const fs::path& cwd, std::int32_t pid) {
  auto entry = bg_task_entry(pid);
  if (!entry) return std::unexpected("background_fs: read entry " + std::to_string(pid) + ": " + entry.error().to_string());
  if (!*entry) return std::optional<BgTaskEntry>{};
  if ((*entry)->meta.cwd != bg_cwd_text(cwd)) return std::optional<BgTaskEntry>{};
  return std::move(*entry);
}

std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_all_tasks() {
  auto root = bg_root_dir();
  if (!root) return std::unexpected(root.error());
  std::vector<BgTaskEntry> out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
    std::error_code type_ec;
    // A link to a folder is not a task folder: only real folders are pruned.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().native();
    if (!base::utf8_is_valid(name) || !bg_parse_pid(name)) continue;
    // No background shell outlives its start here, so the folder is stale: prune it.
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
  }
  if (ec) return std::unexpected(BgIoError{BgIoError::Kind::kOther, ec.message(), ec.value()});
  return out;
}

std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_tasks_for_cwd(const fs::path& cwd) {
  std::string text = bg_cwd_text(cwd);
  auto all = bg_list_all_tasks();
  if (!all) return std::unexpected(all.error());
  std::vector<BgTaskEntry> out;
  for (auto& e : *all) {
    if (e.meta.cwd == text) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::int32_t> bg_pids_still_running(const std::vector<BgTaskEntry>& entries) {
  std::vector<std::int32_t> out;
  for (const auto& e : entries) {
    if (!e.meta.keep_after_task) out.push_back(e.pid);
  }
  return out;
}

void bg_task_dir_remove(std::int32_t pid) {
  auto dir = bg_task_dir(pid);
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

std::expected<bool, BgIoError> kill_pid(std::int32_t pid) {
  bg_task_dir_remove(pid);
  return false;
}

void reap_background_for_session(const fs::path& session_log_path) {
  if (session_log_path.empty()) return;
  auto all = bg_list_all_tasks();
  if (!all) {
    TEVRA_WARN(kTarget, "reap_background_for_session: failed to scan bg root", log::str("error", all.error().to_string()));
    return;
  }
  for (const auto& e : *all) {
    if (e.meta.keep_after_task || e.meta.mode != BgMode::kBackground || !e.meta.session_path ||
        !same_session_path(*e.meta.session_path, session_log_path)) {
      continue;
    }
    auto killed = kill_pid(e.pid);
    if (!killed) {
      TEVRA_WARN(kTarget, "reap_background_for_session: kill_pid failed", log::field("pid", e.pid),
                 log::str("error", killed.error().to_string()));
    } else if (*killed) {
      TEVRA_DEBUG(kTarget, "reaped orphaned background process at task end", log::field("pid", e.pid),
                  log::str("session", session_log_path.native()));
    }
  }
}

}  // namespace tevra::background
