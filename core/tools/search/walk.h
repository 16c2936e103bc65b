// The ignore-aware directory walk behind the search tools (grep, glob, search_and_read) and the
// full-screen UI's path completion: ignore files at every level and in parent folders, the
// repository exclude file, the user's global excludes, hidden names, no link following.
// It links nothing of the tools, so front ends can use it alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tevra::tools::search::walk {

enum class EntryKind : std::uint8_t { kFile, kDir, kSymlink, kOther };

struct WalkEntry {
  std::filesystem::path path;  // the root as given, joined with the names below it
  EntryKind kind = EntryKind::kOther;
  std::size_t depth = 0;  // 0 for the root itself
};

// A folder that could not be listed (or an entry that could not be typed); the walk goes on.
struct WalkError {
  std::filesystem::path path;
  std::string message;  // "<path>: <OS text>"
  std::size_t depth = 0;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

enum class WalkControl : std::uint8_t { kContinue, kSkipChildren, kStop };

struct WalkOptions {
  // Leave out names beginning with "." (the root itself is always yielded).
  bool skip_hidden = true;
  // Leave out folders named ".git" even when hidden names are listed: a repository's own store
  // is never what a user looks for.
  bool skip_git_dir = true;
  // Honour `.gitignore`, the repository exclude file and the global excludes even outside a git
  // repository. When false they apply only inside one; `.ignore` files always apply.
  bool git_ignore_outside_repo = true;
  // Apply the ignore files of the root's parent folders.
  bool parent_ignores = true;
  // Entries deeper than this are not yielded (the root is depth 0).
  std::optional<std::size_t> max_depth;
  // Stop after yielding this many items.
  std::optional<std::size_t> max_items;
  // Yield every item of one depth before any deeper one (each folder's names still sorted), so
  // a cap on items keeps shallow paths rather than the inside of the first big folder.
  bool by_level = false;
  // Polled before every item and while a folder is read; true ends the walk.
  std::function<bool()> cancelled;
};

enum class WalkEnd : std::uint8_t { kFinished, kStopped, kCancelled };

// The walk of the full-screen UI's "@" path completion: hidden names listed, `.ignore` always
// honoured but the git rules only inside a repository, at most 12 levels deep and 4000 items,
// level by level.
WalkOptions path_completion_walk_options();

// Walks `root` (depth first unless `by_level`) and hands every item to `visit`, the root first. Each folder's names
// come sorted by their bytes: the platform lists them in no fixed order, and sorting keeps
// results repeatable from run to run. A root that is a file yields that file alone; a root that
// is a link to a folder is entered, links below it are yielded but never followed.
WalkEnd walk(const std::filesystem::path& root, const WalkOptions& options,
             const std::function<WalkControl(const WalkItem&)>& visit);

// ---- the walk on several threads ---------------------------------------------------------------

// What the parallel walk's per-file work made of one file; it travels with the file's entry to
// the visit.
struct WalkPayload {
  virtual ~WalkPayload() = default;
};

struct ParallelWalkOptions {
  // Worker threads beside the calling one; 0 walks everything on the calling thread.
  std::size_t threads = 0;
  // Items the workers may list ahead of the visit; once they have listed this many the calling
  // thread walks what is left itself, in order, so a walk stopped by the visit after about this
  // many items does no more than that. 0: no limit.
  std::size_t max_ahead = 0;
};

// Called on a worker thread (0 .. threads-1) or on the calling thread (index `threads`) for each
// file entry, with its path (the root joined with the names below it); what it returns is handed
// to the visit with that entry. Calls for different files run at the same time. `abandoned` turns
// true when the walk has ended and the result is no longer wanted, so that long work can stop
// early.
using WalkWork = std::function<std::unique_ptr<WalkPayload>(const std::string& path, std::size_t thread,
                                                            const std::atomic<bool>& abandoned)>;

// walk() with folders listed and files handed to `work` on worker threads, each thread taking the
// earliest waiting folder or run of files in walk order. `visit` still runs on the calling thread and
// sees exactly the items walk() yields, in the same order, each file with its payload (null for
// the other items and when `work` returned none); what it answers takes effect as in walk(),
// though work below a skipped folder or past the end may already have run. `by_level` walks
// are not divided: they run on the calling thread.
WalkEnd walk_parallel(const std::filesystem::path& root, const WalkOptions& options,
                      const ParallelWalkOptions& parallel, const WalkWork& work,
                      const std::function<WalkControl(const WalkItem&, WalkPayload*)>& visit);

// ---- gitignore patterns (exposed for tests and the path-completion filter) --------------------

// One ignore file's rules, matched against paths relative to the folder it applies to.
class IgnoreRules {
 public:
  IgnoreRules();
  ~IgnoreRules();
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;

  // The rules of an ignore file's text; malformed lines are left out.
  static IgnoreRules parse(std::string_view text);
  enum class Verdict : std::uint8_t { kNone, kIgnore, kWhitelist };
  // The verdict of the last rule matching `relative` ("a/b.txt", no leading "/").
  Verdict match(std::string_view relative, bool is_dir) const;
  bool empty() const;

 private:
  struct Rule;
  std::vector<std::unique_ptr<Rule>> rules_;
};

// The global excludes file: `core.excludesFile` from the user's git configuration, else
// $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore).
std::optional<std::filesystem::path> global_excludes_path();

}  // namespace tevra::tools::search::walk
