// The parallel walk: folders listed and files searched by worker threads, visited in walk order
// on the calling thread.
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

namespace {

// Files of one folder go to the workers in runs of at most this many, so that a large folder is
// searched by several threads.
constexpr std::size_t kRunFiles = 16;

}  // namespace

// The flag is set under the lock so that a worker between testing its wait condition and falling
// asleep cannot miss the wake-up. The joins must finish before the members go, since the workers
// use them through this object.
ParallelWalker::~ParallelWalker() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true, std::memory_order_relaxed);
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

WalkEnd ParallelWalker::run() {
  if (cancelled()) return WalkEnd::kCancelled;
  std::optional<WalkItem> item;
  const Below below = root_item(item);
  std::unique_ptr<WalkPayload> payload;
  // No worker runs yet, so a root that is a file is worked on here, under the calling thread's
  // index.
  if (const auto* e = std::get_if<WalkEntry>(&*item); e && e->kind == EntryKind::kFile) {
    payload = work_(e->path.native(), threads_, stop_);
  }
  const WalkControl c = emit(*item, payload.get());
  if (c == WalkControl::kStop) return end_;
  if (below == Below::kNone || c == WalkControl::kSkipChildren) return WalkEnd::kFinished;
  prepare();
  auto top = std::make_shared<Node>(Node::Kind::kFolder, "", 0, parents_);
  // The count must include the top folder before any worker starts, or a worker would see zero
  // pending and leave at once. The top folder itself is not put on the heap: the calling thread
  // takes it through await().
  pending_ = 1;
  workers_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this, i] { work_loop(i); });
  if (!visit_node(*top)) return end_;
  return WalkEnd::kFinished;
}

// full() of the slot's path from the root, made in one piece.
std::string ParallelWalker::path_of(const Node& n, const Slot& s) const {
  std::string out;
  // The two extra characters are the separators: "/src", "a" and "b.txt" give 4 + 1 + 5 + 2 = 12,
  // the length of "/src/a/b.txt".
  out.reserve(root_text_.size() + n.rel.size() + s.name.size() + 2);
  out += root_text_;
  if (root_text_ != "/") out += '/';
  if (!n.rel.empty()) {
    out += n.rel;
    out += '/';
  }
  out += s.name;
  return out;
}

WalkEntry ParallelWalker::entry_of(const Node& n, const Slot& s) const {
  // A run carries its folder's depth, so one deeper is right for items of a run as well as of a
  // folder.
  return WalkEntry{fs::path(path_of(n, s)), s.entry_kind, n.depth + 1};
}

WalkControl ParallelWalker::emit(const WalkItem& item, WalkPayload* payload) {
  if (cancelled_before_item()) return WalkControl::kStop;
  return counted(visit_(item, payload));
}

// Takes a node nobody has taken yet; false when another thread has.
bool ParallelWalker::take(Node& n) {
  auto expected = Node::State::kWaiting;
  // A node the calling thread takes stays on the heap; the worker that pops it later fails this
  // exchange and moves on, so no node is done twice.
  return n.state.compare_exchange_strong(expected, Node::State::kTaken, std::memory_order_acquire);
}

void ParallelWalker::finish(Node& n) {
  bool all_done = false;
  bool awaited = false;
  {
    std::lock_guard lock(mu_);
    // Storing the state under the lock keeps the calling thread from missing it between its test
    // and its sleep. The release order makes the slots and payloads written before it visible to
    // the thread that reads kDone.
    n.state.store(Node::State::kDone, std::memory_order_release);
    all_done = --pending_ == 0;
    awaited = awaited_ == &n;
  }
  if (awaited) done_cv_.notify_one();
  if (all_done) work_cv_.notify_all();
}

void ParallelWalker::work_loop(std::size_t index) {
  ::pthread_setname_np(::pthread_self(), "walk-worker");
  while (true) {
    std::shared_ptr<Node> n;
    {
      std::unique_lock lock(mu_);
      // An empty heap alone is no reason to leave: a folder still being listed may add nodes. Only
      // when nothing is pending either can no more work appear.
      work_cv_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || !stack_.empty() || pending_ == 0; });
      if (stop_.load(std::memory_order_relaxed) || stack_.empty()) return;
      // Past the bound the calling thread walks on alone.
      if (max_ahead_ != 0 && listed_ >= max_ahead_) return;
      std::pop_heap(stack_.begin(), stack_.end(), Later{});
      // This reference keeps the node alive while it is worked on, even if the visit skips its
      // folder and drops the slot's own reference.
      n = std::move(stack_.back());
      stack_.pop_back();
    }
    if (!take(*n)) continue;
    process(*n, index);
    finish(*n);
  }
}

void ParallelWalker::process(Node& n, std::size_t thread) {
  if (n.kind == Node::Kind::kFolder) {
    list_folder(n, thread);
  } else {
    run_files(n, thread);
  }
}

void ParallelWalker::run_files(Node& n, std::size_t thread) {
  for (Slot& s : n.slots) {
    if (stop_.load(std::memory_order_relaxed)) return;
    if (s.kind != Slot::Kind::kEntry || s.entry_kind != EntryKind::kFile) continue;
    if (cancelled()) {
      n.cancelled = true;
      return;
    }
    s.payload = work_(path_of(n, s), thread, stop_);
  }
}

void ParallelWalker::list_folder(Node& n, std::size_t thread) {
  const std::string dir = full(n.rel);
  std::vector<Child> children;
  Present present;
  const int err = read_folder(dir, n.depth, children, present);
  if (err < 0) {
    n.cancelled = true;
    return;
  }
  if (err > 0) {
    Slot s;
    s.kind = Slot::Kind::kError;
    // The error stands as the folder's only slot, so the visit gets it right after the folder's
    // own entry, at the same depth.
    s.error = std::make_unique<WalkError>(error_at(n.rel, err, n.depth));
    n.slots.push_back(std::move(s));
    count_listed(1);
    return;
  }
  const Chain chain = push_level(n.up, load_level(dir, false, n.rel, present));
  const std::size_t child_depth = n.depth + 1;
  std::vector<std::shared_ptr<Node>> made;  // in walk order
  std::shared_ptr<Node> run;
  std::size_t files_in_run = 0;
  std::size_t items = 0;
  for (Child& ch : children) {
    // The walk has ended: nobody will visit this folder.
    if (stop_.load(std::memory_order_relaxed)) return;
    std::string child_rel;
    const auto typed = type_child(n.rel, ch, chain.get(), child_rel);
    if (!typed) continue;
    ++items;
    Slot s;
    s.entry_kind = typed->kind;
    if (typed->error != 0) {
      s.kind = Slot::Kind::kError;
      s.error = std::make_unique<WalkError>(error_at(child_rel, typed->error, child_depth));
    } else {
      s.name = std::move(ch.name);
    }
    if (typed->error == 0 && typed->kind == EntryKind::kDir) {
      // A folder closes the run, which keeps walk order: a.txt, b/ and c.txt become a run, a
      // folder and a second run in slots 0, 1 and 2.
      run.reset();
      // A folder at the depth limit keeps its entry but gets no node, so it is yielded and not
      // listed.
      if (enters(child_depth, WalkControl::kContinue)) {
        s.below = std::make_shared<Node>(Node::Kind::kFolder, std::move(child_rel), child_depth, chain);
        // The slot is not pushed yet, so the current size is the index it will have.
        s.below->place = placed_below(n, n.slots.size());
        made.push_back(s.below);
      }
      n.slots.push_back(std::move(s));
      continue;
    }
    const bool file = typed->error == 0 && typed->kind == EntryKind::kFile;
    // Only files count towards the limit; links and errors join the open run freely. Twenty files
    // in a row make runs of 16 and 4.
    if (!run || (file && files_in_run == kRunFiles)) {
      run = std::make_shared<Node>(Node::Kind::kRun, n.rel, n.depth, nullptr);
      run->place = placed_below(n, n.slots.size());
      run->slots.reserve(kRunFiles);
      files_in_run = 0;
      Slot r;
      r.kind = Slot::Kind::kRun;
      r.below = run;
      n.slots.push_back(std::move(r));
      made.push_back(run);
    }
    if (file) ++files_in_run;
    run->slots.push_back(std::move(s));
  }
  count_listed(items);
  if (made.empty()) return;
  // The first run of files is searched here, while the rest waits on the stack.
  std::shared_ptr<Node> mine;
  if (made.front()->kind == Node::Kind::kRun) mine = made.front();
  {
    std::lock_guard lock(mu_);
    // All new nodes are counted, the one kept here too, while this folder is itself still pending,
    // so the count cannot touch zero before they are done.
    pending_ += made.size();
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (*it == mine) continue;
      stack_.push_back(*it);
      std::push_heap(stack_.begin(), stack_.end(), Later{});
    }
  }
  // The run kept here needs no other thread: with it, two nodes made leave one waiting and wake
  // one worker, and three or more wake them all.
  if (made.size() > (mine ? 2u : 1u)) {
    work_cv_.notify_all();
  } else if (made.size() == (mine ? 2u : 1u)) {
    work_cv_.notify_one();
  }
  if (mine && take(*mine)) {
    run_files(*mine, thread);
    finish(*mine);
  }
}

std::vector<std::uint32_t> ParallelWalker::placed_below(const Node& n, std::size_t slot) {
  std::vector<std::uint32_t> place;
  place.reserve(n.place.size() + 1);
  // Places compare element by element: slot 2 of the folder at {0} gets {0, 2}, which comes before
  // {1}, so the inside of a folder precedes its next sibling.
  place = n.place;
  place.push_back(static_cast<std::uint32_t>(slot));
  return place;
}

// Waits for the node, doing it here when no thread has taken it.
void ParallelWalker::await(Node& n) {
  // Doing an untaken node here is what lets the walk finish with no workers, or after they have
  // left at the bound.
  if (take(n)) {
    process(n, threads_);
    finish(n);
    return;
  }
  std::unique_lock lock(mu_);
  // Set under the lock that finish() takes, so either finish() sees who waits and notifies, or the
  // test below already finds the node done.
  awaited_ = &n;
  done_cv_.wait(lock, [&] { return n.state.load(std::memory_order_acquire) == Node::State::kDone; });
  awaited_ = nullptr;
}

// Visits a node's items in order, and the nodes below them; false when the walk ends.
bool ParallelWalker::visit_node(Node& n) {
  await(n);
  if (n.cancelled) {
    end_ = WalkEnd::kCancelled;
    return false;
  }
  for (Slot& s : n.slots) {
    if (s.kind == Slot::Kind::kRun) {
      if (!visit_node(*s.below)) return false;
    } else {
      const WalkControl c = s.kind == Slot::Kind::kError ? emit(std::move(*s.error), nullptr)
                                                         : emit(entry_of(n, s), s.payload.get());
      s.payload.reset();
      if (c == WalkControl::kStop) return false;
      // A skipped folder's node may still be on the heap or in a worker's hands; its result is
      // then simply never visited.
      if (s.below && c != WalkControl::kSkipChildren && !visit_node(*s.below)) return false;
    }
    // What was visited is let go at once.
    s.below.reset();
  }
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<Slot>().swap(n.slots);
  return true;
}

}  // namespace tevra::tools::search::walk
