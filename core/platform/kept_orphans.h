// The orphans a session keeps: a session is a child subreaper, so that what a keeper kept
// (process_keeper.h) comes to it, not to init, when the keeper is killed from outside, and is
// ended with the session. Everything else that comes to it the same way runs on as it would
// without that: what pavix's own plain children (hooks, git, MCP servers) leave behind, and what
// pavix let go itself (a released keeper's leftovers, a detached program). Child::spawn and the
// group guard say what they start and let go; the session roads call keep_orphans at the start
// and end_kept_orphans in their last look (cli/startup/obeyed_check.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace tevra::platform {

// Makes this process a child subreaper. Called once by the session roads.
void keep_orphans();

// A child this process started itself (Child::spawn, the group guard): never an orphan. What runs
// on in its group after it ended is an orphan when it is a keeper's (`keeper`), else let go. Also
// reaps what was let go and has ended since, so that no zombie of it stays with us.
void note_own_child(pid_t pid, bool keeper);

// A child about to be let go (a detached program, a keeper told to leave): it and everything
// below it now, with their groups, run on.
void note_let_go(pid_t pid);

// A keeper ended by a signal this process did not send: killed from outside, it handed what it
// kept to us.
void note_keeper_lost(pid_t pid);

struct KeptOrphansEnd {
  std::size_t ended = 0;     // orphans ended, those that had ended already included
  bool keeper_lost = false;  // a keeper was killed from outside during the session
  bool outlived() const { return ended > 0 || keeper_lost; }
};

// Ends every orphan handed to this process with everything it started: SIGTERM, up to `grace`,
// then SIGKILL; and reaps them. An orphan is a child this process neither started nor let go that
// is in the group of a keeper it started, or, once a keeper was killed from outside, one that left
// its group for one of its own (a double fork under setsid, say), whose origin nothing tells.
KeptOrphansEnd end_kept_orphans(std::chrono::milliseconds grace);

}  // namespace tevra::platform
