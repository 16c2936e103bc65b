// The keeper of a contained child (SpawnOptions::contain_descendants): a small process that runs
// the program as its child and adopts every orphan among the program's descendants (a child
// subreaper), so that each of them can still be found by parentage and ended, however it
// detached. It reports the program's end on its standard input, the line to its owner, and
// stays while anything it keeps still runs. It ends what it keeps when asked to (SIGTERM) and
// when its owner is gone (the line closes without a word); on the word "r" it leaves at once
// and lets the rest run on. The executable starts it by itself: main() hands the command line
// over here when is_process_keeper_call says so.
#pragma once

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

}  // namespace tevra::platform
