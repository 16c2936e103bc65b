// The background-shell store: task folders named by a pid under the background root, each with
// meta.json and the shell's `log`. This build starts no background shells, so every folder the
// store meets belongs to a process that has ended: entries are never running, a scan prunes the
// folders and kill_pid only removes one. Used by the background shell tools, sleep, final_answer,
// the `bg`/`bg-kill` subcommands and the headless runner's end-of-task reaper.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/background/bg_meta.h"
#include "core/background/bg_paths.h"

namespace tevra::background {

struct BgTaskEntry {
  BgMeta meta;
  std::filesystem::path log_path;  // "log" in the task folder; need not exist
  std::int32_t pid = 0;
  bool running = false;
};

// The text a task's `cwd` is compared with: the canonical form of `cwd` (as given when that
// fails), non-UTF-8 bytes replaced by U+FFFD.
std::string bg_cwd_text(const std::filesystem::path& cwd);

// A folder name that names a background shell: optional sign, digits, within 32 bits.
std::optional<std::int32_t> bg_parse_pid(std::string_view name);

// None when there is no such folder or it holds no meta.json; an unreadable record is an error.
std::expected<std::optional<BgTaskEntry>, BgIoError> bg_task_entry(std::int32_t pid);
// bg_task_entry, kept only when the task belongs to `cwd`; an error reads
// "background_fs: read entry <pid>: <error>".
std::expected<std::optional<BgTaskEntry>, std::string> bg_task_entry_in_cwd(const std::filesystem::path& cwd,
                                                                            std::int32_t pid);
// Every background-shell task; prunes their folders on the way (none is ever alive here).
std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_all_tasks();
// The tasks started in `cwd`, in scan order.
std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_tasks_for_cwd(const std::filesystem::path& cwd);
// The pids of the entries not exempted by keep_after_task, in order.
std::vector<std::int32_t> bg_pids_still_running(const std::vector<BgTaskEntry>& entries);
// Removes the pid's folder with everything in it; failures are ignored.
void bg_task_dir_remove(std::int32_t pid);
// Signals nothing here: removes the folder and answers false (nothing was running).
std::expected<bool, BgIoError> kill_pid(std::int32_t pid);
// At the end of a headless task: removes the background shells of that session (and, through
// the scan, every ended one). Never fails; problems are logged under tevra_core::background_fs.
void reap_background_for_session(const std::filesystem::path& session_log_path);

}  // namespace tevra::background
