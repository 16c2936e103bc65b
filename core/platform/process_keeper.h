// The keeper of a contained child (SpawnOptions::contain_descendants): a small process that runs
// the program as its child and adopts every orphan among the program's descendants (a child
// subreaper), so that each of them can still be found by parentage and ended, however it
// detached. It reports the program's end on its standard input, the line to its owner, and
// stays while anything it keeps still runs. It ends what it keeps when asked to (SIGTERM) and
// when its owner is gone (the line closes without a word); on the word "r" it leaves at once
// and lets the rest run on. The executable starts it by itself: main() hands the command line
// over here when is_process_keeper_call says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tevra::platform {

// The argument that names a keeper's command line: argv[1].
inline constexpr std::string_view kProcessKeeperArg = "--pavix-process-keeper";

// argv is a keeper's: kProcessKeeperArg, the kill grace in milliseconds, the program to run
// (a path) and the program's argv.
bool is_process_keeper_call(int argc, char** argv);

// The keeper's whole life; returns its exit code: the program's, or 128 and the signal that
// ended it, 127 when it could not be started.
int process_keeper_main(int argc, char** argv);

// The keeper command of this executable, for set_process_keeper: itself (through /proc, so a
// binary replaced on disk while it runs still starts its own keeper) and kProcessKeeperArg.
void use_this_executable_as_process_keeper();

// A session keeps what a killed keeper leaves: this process becomes a child subreaper too, so
// that the orphans of a keeper that was killed from outside (by what it kept, say) come to it
// rather than to init. Called once by the session roads.
void keep_orphans();

// A child this process started itself (Child::spawn, the group guard): no orphan.
void note_own_child(pid_t pid);
// A child meant to outlive this process (Child::detach): it, and what it starts in a session of
// its own, is let go.
void note_let_go(pid_t pid);

// Ends every process handed to this process as an orphan (neither started nor let go by it) with
// everything it started: SIGTERM, up to `grace`, then SIGKILL; and reaps them. How many there were,
// those that had ended already included: each outlived the keeper that kept it.
std::size_t end_kept_orphans(std::chrono::milliseconds grace);

}  // namespace tevra::platform
