#include "core/platform/kept_orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/process.h"

namespace tevra::platform {
namespace {

// What /proc says of a process: its parent, group, session, state and start time.
struct OrphanProc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
  std::string start;
};

std::optional<OrphanProc> orphan_proc(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  // The name in parentheses may hold anything; the fields after it are plain.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::string_view rest = text.substr(close + 2); !rest.empty() && fields.size() < 20;) {
    const std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  auto number = [](std::string_view t) {
    int v = 0;
    (void)std::from_chars(t.data(), t.data() + t.size(), v);
    return static_cast<pid_t>(v);
  };
  return OrphanProc{pid,          number(fields[1]),      number(fields[2]), number(fields[3]),
                    fields[0][0], std::string(fields[19])};
}

std::vector<OrphanProc> orphan_all_processes() {
  std::vector<OrphanProc> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    const std::string_view name(entry->d_name);
    const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size()) continue;
    if (auto p = orphan_proc(static_cast<pid_t>(pid))) out.push_back(std::move(*p));
  }
  ::closedir(proc);
  return out;
}

std::vector<OrphanProc> orphan_children_of(pid_t parent) {
  std::vector<OrphanProc> out = orphan_all_processes();
  std::erase_if(out, [&](const OrphanProc& p) { return p.ppid != parent; });
  return out;
}

using OrphanStamp = std::pair<pid_t, std::string>;  // a process: its number and start time

struct OrphanRegistry {
  std::mutex mu;                    // taken alone
  std::vector<OrphanStamp> own;     // the children this process started, while they last
  std::vector<pid_t> kept_groups;   // the groups of its keepers, not let go
  std::vector<pid_t> free_groups;   // the groups whose leftovers run on: its plain children's, what it let go
  std::vector<OrphanStamp> let_go;  // what it let go
  bool keeper_lost = false;
};

OrphanRegistry& orphan_registry() {
  static OrphanRegistry* r = new OrphanRegistry();  // never destroyed: children end during exit
  return *r;
}

bool orphan_listed(const std::vector<OrphanStamp>& list, const OrphanProc& p) {
  return std::any_of(list.begin(), list.end(),
                     [&](const OrphanStamp& s) { return s.first == p.pid && s.second == p.start; });
}

bool orphan_has(const std::vector<pid_t>& list, pid_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void orphan_add_once(std::vector<pid_t>& list, pid_t value) {
  if (!orphan_has(list, value)) list.push_back(value);
}

// Those that ended are no longer told apart by their number.
void orphan_forget_ended(std::vector<OrphanStamp>& list) {
  std::erase_if(list, [](const OrphanStamp& s) {
    auto now = orphan_proc(s.first);
    return !now || now->start != s.second;
  });
}

// A group nobody is in any more is forgotten: its number may name a new group.
void orphan_forget_empty_groups(std::vector<pid_t>& groups) {
  std::erase_if(groups, [](pid_t g) { return ::kill(-g, 0) != 0 && errno == ESRCH; });
}

// Reaps the ended members of the let-go groups that were handed to us. A group's leader is left
// alone (it is a child of ours that its own Child waits for, or a new child whose number the group
// had), as is any child we started. Holds the lock.
void orphan_reap_let_go_locked(const OrphanRegistry& r) {
  for (pid_t group : r.free_groups) {
    for (int i = 0; i < 64; ++i) {
      siginfo_t info{};
      if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
      const pid_t pid = info.si_pid;
      if (pid <= 0 || pid == group) break;
      if (std::any_of(r.own.begin(), r.own.end(), [&](const OrphanStamp& s) { return s.first == pid; })) break;
      (void)::waitpid(pid, nullptr, WNOHANG);
    }
  }
}

}  // namespace

void keep_orphans() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void note_own_child(pid_t pid, bool keeper) {
  const auto p = orphan_proc(pid);
  const pid_t own_group = ::getpgrp();
  OrphanRegistry& r = orphan_registry();
  std::lock_guard lock(r.mu);
  orphan_forget_ended(r.own);
  if (p) r.own.emplace_back(pid, p->start);
  // A new child's number names no older group any more.
  std::erase(r.kept_groups, pid);
  std::erase(r.free_groups, pid);
  orphan_forget_empty_groups(r.kept_groups);
  orphan_forget_empty_groups(r.free_groups);
  const pid_t group = p ? p->pgrp : pid;
  if (group != own_group) orphan_add_once(keeper ? r.kept_groups : r.free_groups, group);
  orphan_reap_let_go_locked(r);
}

void note_let_go(pid_t pid) {
  // It and everything below it now; a zombie's children were handed on already.
  const std::vector<OrphanProc> table = orphan_all_processes();
  std::vector<OrphanProc> tree;
  std::vector<pid_t> frontier{pid};
  for (const OrphanProc& p : table) {
    if (p.pid == pid) tree.push_back(p);
  }
  while (!frontier.empty()) {
    std::vector<pid_t> next;
    for (const OrphanProc& p : table) {
      if (p.pid == pid || !orphan_has(frontier, p.ppid)) continue;
      if (std::any_of(tree.begin(), tree.end(), [&](const OrphanProc& t) { return t.pid == p.pid; })) continue;
      tree.push_back(p);
      next.push_back(p.pid);
    }
    frontier = std::move(next);
  }
  const pid_t own_group = ::getpgrp();
  OrphanRegistry& r = orphan_registry();
  std::lock_guard lock(r.mu);
  orphan_forget_ended(r.let_go);
  // A child's group is its number: it goes free even when the child has just ended.
  if (orphan_has(r.kept_groups, pid)) {
    std::erase(r.kept_groups, pid);
    orphan_add_once(r.free_groups, pid);
  }
  for (const OrphanProc& p : tree) {
    r.let_go.emplace_back(p.pid, p.start);
    if (p.pgrp == own_group) continue;
    std::erase(r.kept_groups, p.pgrp);
    orphan_add_once(r.free_groups, p.pgrp);
  }
  orphan_reap_let_go_locked(r);
}

void note_keeper_lost(pid_t) {
  OrphanRegistry& r = orphan_registry();
  std::lock_guard lock(r.mu);
  r.keeper_lost = true;
}

KeptOrphansEnd end_kept_orphans(std::chrono::milliseconds grace) {
  const pid_t self = ::getpid();
  OrphanRegistry& r = orphan_registry();
  auto orphans_now = [&] {
    const std::vector<OrphanProc> children = orphan_children_of(self);
    std::vector<pid_t> out;
    std::lock_guard lock(r.mu);
    std::vector<const OrphanProc*> handed;
    for (const OrphanProc& child : children) {
      if (!orphan_listed(r.own, child) && !orphan_listed(r.let_go, child)) handed.push_back(&child);
    }
    // One of a keeper's group that came to us: its keeper did not leave of its own accord.
    for (const OrphanProc* child : handed) {
      if (orphan_has(r.kept_groups, child->pgrp)) r.keeper_lost = true;
    }
    for (const OrphanProc* child : handed) {
      const bool orphan = orphan_has(r.kept_groups, child->pgrp) ||
                          (!orphan_has(r.free_groups, child->pgrp) && r.keeper_lost);
      if (orphan) out.push_back(child->pid);
    }
    return out;
  };
  auto signal_all = [](const std::vector<pid_t>& orphans, int signo) {
    for (pid_t orphan : orphans) {
      for (pid_t pid : process_descendants(orphan)) (void)::kill(pid, signo);
      (void)::kill(orphan, signo);
    }
  };
  std::vector<pid_t> seen;
  // What an orphan started comes to us in turn when the orphan ends first: round after round.
  for (int round = 0; round < 8; ++round) {
    std::vector<pid_t> orphans = orphans_now();
    if (orphans.empty()) break;
    for (pid_t orphan : orphans) {
      if (std::find(seen.begin(), seen.end(), orphan) == seen.end()) seen.push_back(orphan);
    }
    signal_all(orphans, SIGTERM);
    signal_all(orphans, SIGCONT);
    auto reap_ended = [&] {
      std::erase_if(orphans, [](pid_t orphan) { return ::waitpid(orphan, nullptr, WNOHANG) != 0; });
      return orphans.empty();
    };
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reap_ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    signal_all(orphans, SIGKILL);
    for (pid_t orphan : orphans) (void)::waitpid(orphan, nullptr, 0);
  }
  std::lock_guard lock(r.mu);
  orphan_reap_let_go_locked(r);
  return KeptOrphansEnd{seen.size(), r.keeper_lost};
}

}  // namespace tevra::platform
