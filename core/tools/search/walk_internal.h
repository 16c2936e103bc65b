// Inside the walk: the ignore levels of the folders walked, the core the one-thread and the
// parallel walk share, and the two walks. Not for other libraries. The rules are in
// ignore_rules.cc, the global excludes file in global_excludes.cc, the core in walk_core.cc, the
// walks in walk_serial.cc and walk_parallel.cc, the entry points in walk.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tools/search/walk.h"

namespace tevra::tools::search::walk {

namespace fs = std::filesystem;

// The file at `path` when it is small enough to be an ignore or configuration file.
std::optional<std::string> read_small_file(const std::string& path);

// One folder's ignore files. `prefix` turns a path relative to the walk root into one relative
// to this folder: folders inside the root drop their own relative path, parent folders of the
// root prepend the way down to it.
struct Level {
  bool is_parent = false;
  std::string prefix;  // inside: the folder's relative path ("" for the root); parent: path to root
  std::optional<IgnoreRules> ignore;
  std::optional<IgnoreRules> gitignore;
  std::optional<IgnoreRules> exclude;  // the repository exclude file, when this folder holds .git
  bool has_git = false;

  // Empty when `rel` is not below this folder.
  std::string relative(std::string_view rel) const {
    if (is_parent) return rel.empty() ? prefix : prefix + "/" + std::string(rel);
    if (prefix.empty()) return std::string(rel);
    return std::string(rel.substr(prefix.size() + 1));
  }
};

// A folder's level with those of the folders around it, the innermost first. Folders walked at
// the same time share their outer levels.
struct LevelLink {
  std::shared_ptr<const LevelLink> up;
  Level level;
};
using Chain = std::shared_ptr<const LevelLink>;

Chain push_level(Chain up, Level level);

// Which of a folder's own ignore files are there; the walk learns it from the folder's listing,
// so folders without them cost no lookups.
struct Present {
  bool ignore = true;
  bool gitignore = true;
  bool git = true;
};

struct Child {
  std::string name;
  unsigned char type;
};

// What the one-thread and the parallel walk share: the root, the options, the ignore rules, the
// reading of a folder and the counting of yielded items.
class WalkCore {
 public:
  WalkCore(const fs::path& root, const WalkOptions& options)
      : root_(root), root_text_(root.native()), options_(options) {
    while (root_text_.size() > 1 && root_text_.back() == '/') root_text_.pop_back();
  }

 protected:
  bool cancelled() const { return options_.cancelled && options_.cancelled(); }

  // The root's own entry, or its error. kNone when nothing below it is to be walked.
  enum class Below : std::uint8_t { kNone, kWalk };
  Below root_item(std::optional<WalkItem>& item) const;
  void prepare();
  WalkControl counted(WalkControl c);
  bool cancelled_before_item();
  Level load_level(const std::string& dir, bool is_parent, std::string prefix, Present present = {}) const;
  void load_parents();
  bool ignored(const LevelLink* chain, const std::string& rel, bool is_dir) const;
  std::string full(const std::string& rel) const;
  int read_folder(const std::string& dir, std::size_t depth, std::vector<Child>& children, Present& present) const;

  // What a child of a folder is: its kind, or the OS error that kept it from being typed.
  struct Typed {
    EntryKind kind = EntryKind::kOther;
    int error = 0;
  };
  std::optional<Typed> type_child(const std::string& rel, const Child& ch, const LevelLink* chain,
                                  std::string& child_rel) const;
  WalkError error_at(const std::string& rel, int err, std::size_t depth) const;
  bool enters(std::size_t depth, WalkControl c) const;

  fs::path root_;
  std::string root_text_;
  const WalkOptions& options_;
  std::optional<IgnoreRules> global_;
  Chain parents_;
  std::size_t yielded_ = 0;
  WalkEnd end_ = WalkEnd::kStopped;
};

class Walker : WalkCore {
 public:
  Walker(const fs::path& root, const WalkOptions& options, const std::function<WalkControl(const WalkItem&)>& visit)
      : WalkCore(root, options), visit_(visit) {}
  WalkEnd run();

 private:
  WalkControl emit(const WalkItem& item);

  enum class Listed : std::uint8_t { kOk, kUnreadable, kEnd };
  Listed list(const std::string& rel, std::size_t depth, std::vector<Child>& children, Present& present);

  enum class Step : std::uint8_t { kNext, kDescend, kEnd };
  Step step(const std::string& rel, const Child& ch, std::size_t child_depth, const LevelLink* chain,
            std::string& child_rel);
  bool descend(const std::string& rel, std::size_t depth, const Chain& up);
  bool descend_by_level();

  const std::function<WalkControl(const WalkItem&)>& visit_;
};

// The parallel walk. The work is a tree of nodes: a folder to list, or a run of its items whose
// files go to `work`. Listing a folder fills its slots in walk order, each an item or a run
// of them, a folder's entry with the node of its listing, and puts the new nodes among those
// waiting, of which a thread always takes the earliest in walk order, so that the work done
// ahead of the visit is the least possible. The calling thread visits the tree in order,
// waiting for a node a worker holds and doing itself one no worker has taken yet, so the visit
// sees what walk() would, and nothing waits for a thread that waits itself.
class ParallelWalker : WalkCore {
 public:
  ParallelWalker(const fs::path& root, const WalkOptions& options, const ParallelWalkOptions& parallel,
                 const WalkWork& work, const std::function<WalkControl(const WalkItem&, WalkPayload*)>& visit)
      : WalkCore(root, options),
        threads_(parallel.threads),
        max_ahead_(parallel.max_ahead),
        work_(work),
        visit_(visit) {}
  ~ParallelWalker();

  ParallelWalker(const ParallelWalker&) = delete;
  ParallelWalker& operator=(const ParallelWalker&) = delete;
  WalkEnd run();

 private:
  struct Node;
  // One item of a folder, kept small while it waits for the visit: a name, its path made when
  // it is visited.
  struct Slot {
    enum class Kind : std::uint8_t { kEntry, kError, kRun };
    Kind kind = Kind::kEntry;
    EntryKind entry_kind = EntryKind::kOther;
    std::string name;                  // kEntry: the name within its folder
    std::unique_ptr<WalkError> error;  // kError
    std::unique_ptr<WalkPayload> payload;
    std::shared_ptr<Node> below;  // a folder's listing (when walked into), or kRun: the run
  };
  struct Node {
    enum class Kind : std::uint8_t { kFolder, kRun };
    enum class State : std::uint8_t { kWaiting, kTaken, kDone };
    Node(Kind k, std::string r, std::size_t d, Chain u) : kind(k), rel(std::move(r)), depth(d), up(std::move(u)) {}
    Kind kind;
    std::string rel;        // the folder's path relative to the root (a run's: that of its folder)
    std::size_t depth = 0;  // the folder's; its items are one deeper
    Chain up;               // kFolder: the levels around the folder
    std::atomic<State> state{State::kWaiting};
    bool cancelled = false;  // the walk was cancelled while this node was done
    std::vector<Slot> slots;
    // Where the node stands in walk order: the index of its slot in each node above it. Nodes
    // are compared by it so that threads take the earliest waiting one.
    std::vector<std::uint32_t> place;
  };

  // Orders the heap of waiting nodes so that the one earliest in walk order is on top.
  struct Later {
    bool operator()(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) const {
      return a->place > b->place;
    }
  };
  std::string path_of(const Node& n, const Slot& s) const;
  WalkEntry entry_of(const Node& n, const Slot& s) const;
  WalkControl emit(const WalkItem& item, WalkPayload* payload);
  static bool take(Node& n);
  void finish(Node& n);
  void work_loop(std::size_t index);
  void process(Node& n, std::size_t thread);
  void run_files(Node& n, std::size_t thread);
  void list_folder(Node& n, std::size_t thread);
  static std::vector<std::uint32_t> placed_below(const Node& n, std::size_t slot);

  void count_listed(std::size_t n) { listed_.fetch_add(n, std::memory_order_relaxed); }
  void await(Node& n);
  bool visit_node(Node& n);

  const std::size_t threads_;
  const std::size_t max_ahead_;
  const WalkWork& work_;
  const std::function<WalkControl(const WalkItem&, WalkPayload*)>& visit_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> listed_{0};

  std::mutex mu_;  // guards the stack, the count and each node's move to kDone
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<std::shared_ptr<Node>> stack_;  // a heap, by Later
  std::size_t pending_ = 0;                   // nodes made and not yet done
  const Node* awaited_ = nullptr;             // the node the calling thread waits for
};

}  // namespace tevra::tools::search::walk
