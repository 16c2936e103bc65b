// The background-shell store: task folders named by a pid under the background root, each with
// meta.json, the shell's `log` and the `process` file naming the process and the program that
// started it. A folder stays while its process runs or its owner lives (so a finished command's
// log can still be read); a scan prunes the others. kill_pid ends a task's whole process group and
// removes its folder; the reaper does that for the session's own tasks at its end. Used by the
// background shell tools, sleep, final_answer, the `bg`/`bg-kill` subcommands and the session
// ends of the headless and interactive runners.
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
  bool running = false;       // its process group still has a live member
  bool started_here = false;  // this process started it (and will hear of its end)
};

// A background shell the reaper dealt with.
struct BgReaped {
  std::int32_t pid = 0;
  std::string command;
  bool was_running = false;  // its group was ended; otherwise only the folder went
};

// The text a task's `cwd` is compared with: the canonical form of `cwd` (as given when that
// fails), non-UTF-8 bytes replaced by U+FFFD.
std::string bg_cwd_text(const std::filesystem::path& cwd);

// A folder name that names a background shell: optional sign, digits, within 32 bits.
std::optional<std::int32_t> bg_parse_pid(std::string_view name);

// None when there is no such folder or it holds no meta.json; an unreadable record is an error.
std::expected<std::optional<BgTaskEntry>, BgIoError> bg_task_entry(std::int32_t pid);
// bg_task_entry, kept only when this process started the task (the model's tools reach only
// their own session's commands) and it belongs to `cwd`; an error reads
// "background_fs: read entry <pid>: <error>".
std::expected<std::optional<BgTaskEntry>, std::string> bg_task_entry_in_cwd(const std::filesystem::path& cwd,
                                                                            std::int32_t pid);
// Every background-shell task still running, in scan order. On the way it prunes the folders
// nobody can use any more: a process that has ended and whose starter has ended too (or that
// never recorded either), and the half-made folders of a starter that is gone. A finished task
// of a live starter is left out but kept, so its log stays readable until its session ends.
std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_all_tasks();
// The running tasks this process started in `cwd`, in scan order.
std::expected<std::vector<BgTaskEntry>, BgIoError> bg_list_tasks_for_cwd(const std::filesystem::path& cwd);
// The pids of the running entries this process started and will be told of the end of (a wait
// for any other would wait for news that never comes), not exempted by keep_after_task, in order.
std::vector<std::int32_t> bg_pids_still_running(const std::vector<BgTaskEntry>& entries);
// Removes the pid's folder with everything in it; failures are ignored.
void bg_task_dir_remove(std::int32_t pid);
// Ends the task's process group and everything below it when it still runs (SIGTERM, a short
// grace, SIGKILL; this process's own watcher then reports nothing) and removes its folder. True
// when it was running. The folder of a task another live process started stays: that session
// records the end, reports it and reads the log, and removes the folder at its own end.
std::expected<bool, BgIoError> kill_pid(std::int32_t pid);
// At the end of a session: ends and removes the background shells this process started and those
// recorded for this session (`session_log_path`, when not empty) whose starter has ended, then
// joins this process's watchers. Another session's running tasks are left alone, and so is a
// task kept by keep_after_task. Never fails; problems are logged under tevra_core::background_fs.
// Returns what it dealt with, in scan order.
std::vector<BgReaped> reap_background_for_session(const std::filesystem::path& session_log_path);

// The one line a session's end writes about the background commands it stopped ("Stopped
// background command 123 (npm run dev)", or "Stopped 2 background commands: ..."), with a line
// feed; empty when it stopped none. Every front end says it: the REPL and the full-screen UI as
// they end, a headless run on standard error.
std::string bg_stopped_line(const std::vector<BgReaped>& reaped);

}  // namespace tevra::background
