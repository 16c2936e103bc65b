// Which process a background shell's task folder names, and whether it still runs. A pid alone
// can name another process once the first has ended, so the starter writes the process's start
// time and its own (the program that started it) into the folder's "process" file; the store,
// the tools and the `bg` subcommands ask here whether the task runs, who owns it and end it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::background {

struct BgProcessIdentity {
  std::int32_t pid = 0;           // the shell, leader of its own group
  std::uint64_t start_ticks = 0;  // its start, in clock ticks after boot
  std::int32_t owner_pid = 0;     // the pavix process that started it
  std::uint64_t owner_start_ticks = 0;
  bool operator==(const BgProcessIdentity&) const = default;
};

// The start time of a live process (field 22 of /proc/<pid>/stat); none when it is gone or a
// zombie.
std::optional<std::uint64_t> process_start_ticks(std::int32_t pid);

// `pid` started by this process.
std::optional<BgProcessIdentity> bg_identity_for_child(std::int32_t pid);

// "pid start owner_pid owner_start\n", and back; a text of another form is none.
std::string bg_identity_text(const BgProcessIdentity& identity);
std::optional<BgProcessIdentity> bg_identity_parse(std::string_view text);
// The "process" file of a task folder; none when it is missing or unreadable.
std::optional<BgProcessIdentity> bg_identity_read(const std::filesystem::path& task_dir);
inline constexpr std::string_view kBgProcessFile = "process";

// Whether the task's group still has a live member: its leader (the same process, not a
// number reused since), or what the leader left behind in the group.
bool bg_identity_running(const BgProcessIdentity& identity);
// Whether the program that started the task still runs.
bool bg_identity_owner_alive(const BgProcessIdentity& identity);
// Whether this process started the task.
bool bg_identity_owned_here(const BgProcessIdentity& identity);

// SIGTERM to the task's group and to every process below its leader (its keeper, which adopts
// the orphans among them, so a process that left the group or detached is found too), up to
// `grace` for them to go, then SIGKILL and up to a few seconds more. True when it was running.
// Signals nothing when the identity no longer names a live group.
bool bg_group_terminate(const BgProcessIdentity& identity, std::chrono::milliseconds grace);

// How long a terminated background group is given after SIGTERM.
inline constexpr std::chrono::milliseconds kBgKillGrace{1500};

}  // namespace tevra::background
