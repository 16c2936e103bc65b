// What grep, glob and search_and_read share: the targets of a search, the guarded walk over them
// (budget, unreadable folders, cancellation) and the tool-error values.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/file/file_io.h"
#include "core/tools/file/settings_guard.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/path_glob.h"
#include "core/tools/search/repo_guard.h"
#include "core/tools/search/walk.h"
#include "core/tools/tool.h"

namespace tevra::tools {

inline AgentError search_tool_error(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

// `path` resolved, or every workspace root; "{tool}: {why}" for the first that lies in the user's
// settings folder uncleared (settings_access_refusal), then "{tool}: path not found: {target}"
// for the first that does not exist.
std::expected<std::vector<std::filesystem::path>, std::string> search_targets(const ToolContext& context,
                                                                              std::string_view tool,
                                                                              const std::optional<std::string>& path);

// The compiled pattern and optional path glob of a content search; "{tool}: invalid regex: ..."
// or "{tool}: invalid glob: ..." when either does not compile.
struct SearchQuery {
  search::LineMatcher matcher;
  std::optional<search::PathGlob> glob;
};
std::expected<SearchQuery, std::string> compile_search_query(std::string_view tool, const std::string& pattern,
                                                             bool case_insensitive,
                                                             const std::optional<std::string>& glob);

// What a content search starts from: its targets, then its compiled query; the first error.
struct ContentSearch {
  std::vector<std::filesystem::path> targets;
  SearchQuery query;
};
std::expected<ContentSearch, std::string> prepare_content_search(const ToolContext& context, std::string_view tool,
                                                                 const std::optional<std::string>& path,
                                                                 const std::string& pattern, bool case_insensitive,
                                                                 const std::optional<std::string>& glob);

// What a walk of a search tool leaves out, and counts: the files and folders a Read deny rule
// covers (the context's `read_denied`), so a search never shows what read_file would be refused,
// and what lies in the user's settings folders unless the walk starts in a path the call was
// cleared for (the key files kept there always).
class WalkFilter {
 public:
  explicit WalkFilter(const ToolContext& context) : context_(context), denied_(context.read_denied) {}
  // Judges the entries below `root` (absolute, as the tool resolved it) from now on.
  void begin_root(const std::filesystem::path& root) { settings_.emplace(context_, root); }
  // True, and counted, when `path` (at or below the current root) is left out.
  bool leaves_out(const std::filesystem::path& path, bool is_dir) {
    if (settings_ && settings_->leaves_out(path)) {
      ++settings_count_;
      return true;
    }
    if (!denied_ || !denied_(path, is_dir)) return false;
    ++denied_count_;
    return true;
  }
  // The same judgement without counting, for the workers of a parallel walk that read files
  // ahead of the visit: what is left out is never read either.
  bool excludes(const std::filesystem::path& path, bool is_dir) const {
    return (settings_ && settings_->excludes(path)) || (denied_ && denied_(path, is_dir));
  }
  std::size_t count() const { return denied_count_ + settings_count_; }
  // `text`, then "[N paths left out: covered by a Read deny rule]" and "[N paths left out: in the
  // user's settings folder]", each on a line of its own when anything was left out so.
  std::string with_note(std::string text) const;

 private:
  const ToolContext& context_;
  std::function<bool(const std::filesystem::path&, bool)> denied_;
  std::optional<SettingsWalkFilter> settings_;
  std::size_t denied_count_ = 0;
  std::size_t settings_count_ = 0;
};

enum class SearchStep : std::uint8_t { kContinue, kStop, kFail };

struct SearchWalkOutcome {
  enum class End : std::uint8_t { kDone, kStopped, kCancelled, kFailed };
  End end = End::kDone;
  std::string error;  // kFailed: the tool error text
};

// Walks each target in order with the search walk (hidden names skipped, ignore files honoured
// also outside a repository, parent folders' ignore files, no links followed). Every item takes
// a budget step; walk errors are logged and skipped; `visit` sees each entry with its target
// and, to fail, sets `error` and returns kFail. What `filter` leaves out (a folder with all below
// it) `visit` never sees; every walk has one, so none reaches into the settings folders.
SearchWalkOutcome search_walk(const std::vector<std::filesystem::path>& targets, std::string_view tool,
                              WalkBudget& budget, const async::CancelToken& cancel,
                              const std::function<SearchStep(const search::walk::WalkEntry&,
                                                             const std::filesystem::path&, std::string& error)>& visit,
                              WalkFilter& filter);

// search_walk with every regular file handed to `work` on one of `threads` worker threads (or on
// the calling thread, as `thread` == `threads`) while the walk goes on; `visit` sees the same
// entries in the same order as search_walk's, each file with what `work` made of it (null when
// nothing). The budget refuses at the same item as search_walk's, except that `refused` is asked
// first about each entry with its payload: the work on a file ran after the budget's deadline
// could be looked at, and a refusal it sets (one file took the time) is the walk's.
SearchWalkOutcome search_walk_parallel(
    const std::vector<std::filesystem::path>& targets, std::string_view tool, WalkBudget& budget,
    const async::CancelToken& cancel, std::size_t threads,
    const std::function<
        std::unique_ptr<search::walk::WalkPayload>(const std::string& path, const std::filesystem::path& target,
                                                   std::size_t thread, const std::atomic<bool>& abandoned)>& work,
    const std::function<SearchStep(const search::walk::WalkEntry&, search::walk::WalkPayload*, std::string& error)>&
        visit,
    WalkFilter& filter,
    const std::function<std::optional<std::string>(const search::walk::WalkEntry&, search::walk::WalkPayload*)>&
        refused);

// Renames alias keys of an input object to their canonical names; a key given under both names
// is "duplicate field `canonical`".
std::expected<nlohmann::json, std::string> apply_input_aliases(
    const nlohmann::json& input, const std::vector<std::pair<std::string_view, std::string_view>>& aliases);

// The summary "\"{pattern}\"" plus " in {path}" shortened to the working folder, else the
// generic summary.
std::string pattern_path_summary(const nlohmann::json& input, const std::function<std::filesystem::path()>& cwd);

// Paths shown to the model, in the form the platform writes them.
inline std::string path_text(const std::filesystem::path& p) { return p.native(); }

}  // namespace tevra::tools
