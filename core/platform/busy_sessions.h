// Which sessions sharing a settings folder have a command of the model running, so that a start
// does not take a file a command of another session may be changing. Each session keeps an entry
// in `running/` of the folder, a file named "<pid>-<start time>" that it locks while a command of
// the model runs or something one left is not yet looked at (the file watch, file_guard.h, opens
// and closes those periods), and removes at its end. The kernel drops the lock of a process that
// ends, so a killed session's entry never counts; a look removes the entries of processes that
// are gone. Used by the file watch and the record of the obeyed files (obeyed_record.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::platform {

// "<pid>:<start time>" of a running process, from /proc; none when it is gone (or a zombie). The
// start time tells a process from a later one given the same number.
std::optional<std::string> process_identity(pid_t pid);

// Whether the process `identity` (as process_identity gives it) still runs.
bool process_identity_alive(std::string_view identity);

// This process is a session of the settings folder `folder`, working in `work`: its entry is
// made, idle. Once; a later call does nothing.
void join_busy_sessions(const std::filesystem::path& folder, const std::filesystem::path& work);

// The session ends: its entry is removed.
void leave_busy_sessions();

// A command of the model starts running (true), or none does any more (false). Nothing before
// join_busy_sessions. The lock order: the file watch's registry lock before this one's.
void set_session_busy(bool busy);

// Another session with a command running.
struct BusySession {
  pid_t pid = 0;
  std::int64_t since_ns = 0;  // when its command began (realtime clock); 0 when that cannot be read
  std::string work;           // the folder it works in
  bool operator==(const BusySession&) const = default;
};

// The other sessions of `folder` whose command runs now, the earliest begun first. Entries of
// processes that are gone are removed on the way.
std::vector<BusySession> busy_sessions(const std::filesystem::path& folder);

}  // namespace tevra::platform
