// The walk on the calling thread: depth first in name order, or level by level.
#include "core/tools/search/walk_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace tevra::tools::search::walk {

WalkEnd Walker::run() {
  if (cancelled()) return WalkEnd::kCancelled;
  std::optional<WalkItem> item;
  const Below below = root_item(item);
  const WalkControl c = emit(*item);
  if (c == WalkControl::kStop) return end_;
  if (below == Below::kNone || c == WalkControl::kSkipChildren) return WalkEnd::kFinished;
  prepare();
  if (!(options_.by_level ? descend_by_level() : descend("", 0, parents_))) return end_;
  return WalkEnd::kFinished;
}

WalkControl Walker::emit(const WalkItem& item) {
  if (cancelled_before_item()) return WalkControl::kStop;
  return counted(visit_(item));
}

// Reads the names of the folder at `rel` (depth `depth`); an unreadable folder is reported as
// an error item.
Walker::Listed Walker::list(const std::string& rel, std::size_t depth, std::vector<Child>& children, Present& present) {
  const std::string dir = full(rel);
  const int err = read_folder(dir, depth, children, present);
  if (err < 0) {
    end_ = WalkEnd::kCancelled;
    return Listed::kEnd;
  }
  if (err > 0) return emit(error_at(rel, err, depth)) == WalkControl::kStop ? Listed::kEnd : Listed::kUnreadable;
  return Listed::kOk;
}

// Yields one child of the folder at `rel`; kDescend when its own children are to be walked.
// `child_rel` receives its path relative to the root.
Walker::Step Walker::step(const std::string& rel, const Child& ch, std::size_t child_depth, const LevelLink* chain,
                          std::string& child_rel) {
  const auto typed = type_child(rel, ch, chain, child_rel);
  if (!typed) return Step::kNext;
  if (typed->error != 0) {
    return emit(error_at(child_rel, typed->error, child_depth)) == WalkControl::kStop ? Step::kEnd : Step::kNext;
  }
  const WalkControl c = emit(WalkEntry{fs::path(full(child_rel)), typed->kind, child_depth});
  if (c == WalkControl::kStop) return Step::kEnd;
  return typed->kind == EntryKind::kDir && enters(child_depth, c) ? Step::kDescend : Step::kNext;
}

// Depth first: a folder's children, each followed by everything below it. False when the walk ends.
bool Walker::descend(const std::string& rel, std::size_t depth, const Chain& up) {
  std::vector<Child> children;
  Present present;
  switch (list(rel, depth, children, present)) {
    case Listed::kEnd: return false;
    case Listed::kUnreadable: return true;
    case Listed::kOk: break;
  }
  const Chain chain = push_level(up, load_level(full(rel), false, rel, present));
  for (const Child& ch : children) {
    std::string child_rel;
    const Step s = step(rel, ch, depth + 1, chain.get(), child_rel);
    if (s == Step::kEnd) return false;
    if (s == Step::kDescend && !descend(child_rel, depth + 1, chain)) return false;
  }
  return true;
}

// Level by level: every item of one depth before any of the next, so a cap on items keeps the
// shallow paths. Each queued folder keeps the ignore rules of its own ancestors.
bool Walker::descend_by_level() {
  struct Pending {
    std::string rel;
    std::size_t depth;
    Chain up;
  };
  std::deque<Pending> queue;
  queue.push_back({"", 0, parents_});
  while (!queue.empty()) {
    Pending p = std::move(queue.front());
    queue.pop_front();
    std::vector<Child> children;
    Present present;
    const Listed listed = list(p.rel, p.depth, children, present);
    if (listed == Listed::kEnd) return false;
    if (listed == Listed::kUnreadable) continue;
    const Chain chain = push_level(p.up, load_level(full(p.rel), false, p.rel, present));
    for (const Child& ch : children) {
      std::string child_rel;
      const Step s = step(p.rel, ch, p.depth + 1, chain.get(), child_rel);
      if (s == Step::kEnd) return false;
      if (s == Step::kDescend) queue.push_back({std::move(child_rel), p.depth + 1, chain});
    }
  }
  return true;
}

}  // namespace tevra::tools::search::walk
