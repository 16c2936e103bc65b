// The walk's entry points: the ignore-aware walk on this thread or in parallel.
#include "core/tools/search/walk.h"

#include "core/tools/search/walk_internal.h"

namespace tevra::tools::search::walk {

// Sets up each walk and hands it to a short-lived object that runs it: one for the calling thread,
// one that adds workers and joins them when it goes out of scope. A level-order request to the
// parallel entry falls back to the one-thread walk, running the per-file work just before that
// file's visit.
WalkOptions path_completion_walk_options() {
  WalkOptions o;
  o.skip_hidden = false;
  o.git_ignore_outside_repo = false;
  o.max_depth = 12;
  o.max_items = 4000;
  o.by_level = true;
  return o;
}

WalkEnd walk(const fs::path& root, const WalkOptions& options,
             const std::function<WalkControl(const WalkItem&)>& visit) {
  Walker w(root, options, visit);
  return w.run();
}

WalkEnd walk_parallel(const fs::path& root, const WalkOptions& options, const ParallelWalkOptions& parallel,
                      const WalkWork& work, const std::function<WalkControl(const WalkItem&, WalkPayload*)>& visit) {
  if (options.by_level) {
    // Level order is walked on this thread alone.
    const std::atomic<bool> never{false};
    return walk(root, options, [&](const WalkItem& item) {
      std::unique_ptr<WalkPayload> payload;
      if (const auto* e = std::get_if<WalkEntry>(&item); e && e->kind == EntryKind::kFile) {
        // With 4 threads asked for, the work gets index 4 here, so per-thread storage needs one
        // place more than there are workers.
        payload = work(e->path.native(), parallel.threads, never);
      }
      return visit(item, payload.get());
    });
  }
  ParallelWalker w(root, options, parallel, work, visit);
  return w.run();
}
}  // namespace tevra::tools::search::walk
