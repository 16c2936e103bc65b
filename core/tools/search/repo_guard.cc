/*
 * Helpers that keep workspace searches affordable and their results readable. One part refuses a
 * search before it starts, when it covers a whole workspace root for a token likely to match too
 * much. Another counts entries and time during a walk and turns an exhausted budget into an error
 * text. The rest recognises generated files, shortens paths for display and orders them; paths are
 * compared as normalized text, without consulting the file system here.
 */
#include "core/tools/search/repo_guard.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/model_path.h"
#include "core/tools/file/guard_output.h"

namespace tevra::tools {

namespace fs = std::filesystem;

const std::string_view kGuardBlockedText =
    "blocked by repo_search_guard: broad workspace-root search for a low-selectivity token is likely to return "
    "oversized low-signal matches. Try a narrower path or add a source glob such as *.{rs,ts,tsx,js,py}.";

// The working directory comes first, followed by a snapshot of the added directories when the
// context has any.
std::vector<fs::path> workspace_roots_list(const ToolContext& context) {
  std::vector<fs::path> roots{context.working_dir};
  if (context.added_dirs) {
    for (auto& d : context.added_dirs->snapshot()) roots.emplace_back(d);
  }
  return roots;
}

// A missing path means ".", so it counts as a root search. Both sides are normalized before
// comparing, so "src/.." is recognised as the root as well.
bool is_workspace_root_search(const ToolContext& context, const std::optional<std::string>& path) {
  const fs::path resolved = platform::resolve_tool_path(context.working_dir, path.value_or("."));
  const std::string target = platform::normalize_lexically(resolved.native());
  for (const fs::path& root : workspace_roots_list(context)) {
    if (platform::normalize_lexically(root.native()) == target) return true;
  }
  return false;
}

namespace {

constexpr std::array<std::string_view, 7> kSourceExts{".rs", ".ts", ".tsx", ".js", ".jsx", ".py", ".go"};
constexpr std::array<std::string_view, 7> kSourceNames{"rs", "ts", "tsx", "js", "jsx", "py", "go"};

// Accepts a dotted extension anywhere in the lowered glob, or a bare name inside a ".{...}" group.
// For "*.{md,py}" no dotted extension is found, so the group's text "md,py" is split at the comma
// and "py" matches.
bool glob_names_source(std::string_view glob) {
  std::string lowered(glob);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto ext : kSourceExts) {
    if (lowered.find(ext) != std::string::npos) return true;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = lowered.find(".{", pos);
    if (open == std::string::npos) return false;
    const std::size_t close = lowered.find('}', open + 2);
    if (close == std::string::npos) return false;
    std::string_view inner = std::string_view(lowered).substr(open + 2, close - open - 2);
    std::size_t start = 0;
    // The last part sets start to one past the size, which ends the loop; "<=" still admits an
    // empty part after a trailing comma.
    while (start <= inner.size()) {
      std::size_t comma = inner.find(',', start);
      if (comma == std::string_view::npos) comma = inner.size();
      std::string_view part = base::trim_ws(inner.substr(start, comma - start));
      if (std::find(kSourceNames.begin(), kSourceNames.end(), part) != kSourceNames.end()) return true;
      start = comma + 1;
    }
    // A group without a source name doesn't settle the answer, so the search goes on behind it.
    pos = close + 1;
  }
}

bool is_plain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
}

}  // namespace

// Anchors are stripped first because they don't make a token more selective: "^foo$" becomes
// "foo", three plain characters, and is blocked. An empty core is blocked too, since all_of holds
// for no characters. "@scope/pkg" and "my-name" are blocked at any length, while "a|b" passes
// because "|" isn't plain.
bool repo_search_guard_blocks(std::string_view pattern, bool root_search, const std::optional<std::string>& glob) {
  if (!root_search) return false;
  if (glob && glob_names_source(*glob)) return false;
  std::string_view core = pattern;
  while (!core.empty() && (core.front() == '^' || core.front() == '$')) core.remove_prefix(1);
  while (!core.empty() && (core.back() == '^' || core.back() == '$')) core.remove_suffix(1);
  const bool all_plain = std::all_of(core.begin(), core.end(), is_plain);
  if (core.size() < 4 && all_plain) return true;
  if (core.starts_with('@') && core.find('/') != std::string_view::npos) return true;
  if (core.find('-') != std::string_view::npos && all_plain) return true;
  return false;
}

// Records the block through guard_record and returns the fixed text as the tool's result. The raw
// size stays unset, as the text is a constant and not trimmed search output.
std::string guard_block_result(const ToolContext& context, std::string_view tool_name, std::uint64_t cap) {
  session::ToolGuardReport report;
  report.tool_name = std::string(tool_name);
  report.tool_call_id = context.tool_call_id;
  report.status = session::GuardStatus::kBlocked;
  report.reason = session::GuardReason::kRepoRootBroadSearch;
  report.raw_result_bytes = std::nullopt;
  report.returned_result_bytes = kGuardBlockedText.size();
  report.formatted_cap_bytes = cap;
  report.global_backstop_applied = false;
  report.suggestion = "pass path or source glob and retry";
  guard_record(context, report);
  return std::string(kGuardBlockedText);
}

// Zero switches off the limit concerned. The clock starts here, so time spent between this call
// and the walk counts against the deadline.
WalkBudget walk_budget_new(std::uint64_t max_entries, std::uint64_t deadline_ms) {
  WalkBudget b;
  if (deadline_ms != 0) b.deadline = std::chrono::milliseconds(deadline_ms);
  b.max_entries = max_entries;
  b.start = std::chrono::steady_clock::now();
  return b;
}

namespace {

// "ran longer than {S}s", S the deadline's whole seconds, at least 1.
std::string deadline_reason(const WalkBudget& budget) {
  // Whole seconds are cut off, not rounded: 1500 ms reads "1s", and 500 ms would read "0s" without
  // the minimum.
  const auto secs = std::max<std::int64_t>(
      1,
      std::chrono::duration_cast<std::chrono::seconds>(budget.deadline.value_or(std::chrono::milliseconds(0))).count());
  return "ran longer than " + std::to_string(secs) + "s";
}

}  // namespace

bool walk_budget_past_deadline(const WalkBudget& budget) {
  return budget.deadline && std::chrono::steady_clock::now() - budget.start > *budget.deadline;
}

// Call once per entry, before handling it; a returned string is the error to report, nullopt means
// go on. The entry limit is tested first, so it gives the reason when both limits are exceeded.
std::optional<std::string> walk_budget_step(WalkBudget& budget, std::string_view tool_name, const fs::path& root) {
  // Stops at the maximum, since wrapping to 0 would make an exhausted budget look fresh.
  if (budget.visited != UINT64_MAX) ++budget.visited;
  std::string reason;
  if (budget.max_entries != 0 && budget.visited > budget.max_entries) {
    // The current entry is already counted but goes over the limit, so it is taken off: with a
    // limit of 1000, the 1001st call reports 1000 visited.
    reason = "visited " + std::to_string(budget.visited - 1) + " entries (limit " + std::to_string(budget.max_entries) +
             ")";
  } else if (walk_budget_past_deadline(budget)) {
    reason = deadline_reason(budget);
  } else {
    return std::nullopt;
  }
  return walk_scope_too_large_error(tool_name, reason, root);
}

std::string walk_scope_too_large_error(std::string_view tool_name, std::string_view reason, const fs::path& root) {
  return std::string(tool_name) + ": search scope too large \u2014 " + std::string(reason) + " under `" +
         root.native() +
         "` before finishing. The directory tree is too big to scan exhaustively. Narrow `path` to a specific "
         "subdirectory, or use a more selective `pattern`, and retry.";
}

std::string file_scope_too_large_error(std::string_view tool_name, const WalkBudget& budget, const fs::path& file) {
  return std::string(tool_name) + ": search scope too large \u2014 " + deadline_reason(budget) + " inside `" +
         file.native() +
         "` before finishing. The file is too big to scan exhaustively. Leave it out with a narrower `path` or "
         "`glob`, or read the part you need with read_file, and retry.";
}

// The returned pointer refers into `item` and is valid only as long as that item is. An error item
// is logged and gives null, so the caller can move on to the next one.
const search::walk::WalkEntry* walk_skip_unreadable(std::string_view tool_name, const search::walk::WalkItem& item) {
  if (auto* e = std::get_if<search::walk::WalkEntry>(&item)) return e;
  const auto& err = std::get<search::walk::WalkError>(item);
  const std::string msg = std::string(tool_name) + ": skipping unreadable path during walk: " + err.message;
  TEVRA_WARN(log::targets::kCoreToolsUtil, msg);
  return nullptr;
}

// Directory names must equal a whole component, so "src/Build/a.js" counts and "distro/a.js"
// doesn't. The endings are compared with the end of the whole path, so "app.min.js" counts in any
// folder.
bool is_generated_artifact_path(std::string_view path) {
  std::string text = base::utf8_lossy(path);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kDirs{"dist", "build", "coverage", ".next", ".turbo", ".cache"};
  std::size_t start = 0;
  while (start <= text.size()) {
    // Both separators split, so paths written with backslashes are recognised as well.
    std::size_t sep = text.find_first_of("/\\", start);
    if (sep == std::string::npos) sep = text.size();
    std::string_view comp = std::string_view(text).substr(start, sep - start);
    if (std::find(kDirs.begin(), kDirs.end(), comp) != kDirs.end()) return true;
    start = sep + 1;
  }
  static constexpr std::array<std::string_view, 6> kEnds{".min.js",           ".min.css",       ".map",
                                                         "package-lock.json", "pnpm-lock.yaml", "yarn.lock"};
  return std::any_of(kEnds.begin(), kEnds.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// Normalizes the working directory again on each call; for many paths, keep one SearchDisplayPaths
// and call that.
std::string search_display_path(const fs::path& working_dir, const fs::path& root, const fs::path& path) {
  return SearchDisplayPaths(working_dir)(root, path.native());
}

SearchDisplayPaths::SearchDisplayPaths(const fs::path& working_dir)
    : cwd_(platform::normalize_lexically(working_dir.native())) {}

namespace {

// Whether normalize_lexically would give the text back unchanged: no empty, "." or ".."
// component and no trailing "/". Walked paths nearly always are.
bool lexically_normal(std::string_view text) {
  if (text.empty()) return false;
  // The leading "/" is skipped, or it would look like an empty first component.
  std::size_t pos = text.front() == '/' ? 1 : 0;
  if (pos == text.size()) return true;  // "/"
  while (true) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(pos, end - pos);
    // A trailing "/" ends up here too: after "a/" the next part is empty.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == text.size()) return true;
    pos = end + 1;
  }
}

}  // namespace

// Tries the working directory first, then the search root, and otherwise gives the full normalized
// path. With working directory "/w/app", "/w/app/src/a.rs" becomes "src/a.rs"; with root
// "/data/lib", "/data/lib/x.rs" becomes "lib/x.rs". The call updates the cached root members, so
// one object must not be used from several threads at once without a lock.
std::string SearchDisplayPaths::operator()(const fs::path& root, std::string_view path) {
  std::string normalized;
  if (!lexically_normal(path)) normalized = platform::normalize_lexically(path);
  // An empty `normalized` means the path was already normal, and the view then uses the caller's
  // text without a copy.
  const std::string_view p = normalized.empty() ? path : std::string_view(normalized);
  auto below = [&](const std::string& base) -> std::optional<std::string> {
    if (!platform::path_within(p, base)) return std::nullopt;
    if (p.size() == base.size()) return std::string();
    // The cut also drops the separator after the base, except for "/", which is itself the
    // separator.
    const std::size_t cut = base == "/" ? 1 : base.size() + 1;
    return std::string(p.substr(cut));
  };
  if (auto r = below(cwd_)) return *r;
  // The normalized root and its name are kept until a different root arrives, so a walk under one
  // root computes them once.
  if (root_given_.empty() || root_given_ != root.native()) {
    root_given_ = root.native();
    root_ = platform::normalize_lexically(root.native());
    root_name_ = fs::path(root_).filename().native();
  }
  const std::string& r = root_;
  if (auto rel = below(r)) {
    const std::string& name = root_name_;
    // The name is empty for the root "/", so there is no folder name to put in front and the path
    // stays absolute.
    if (name.empty()) return rel->empty() ? r : (r == "/" ? "/" + *rel : r + "/" + *rel);
    return rel->empty() ? name : name + "/" + *rel;
  }
  return std::string(p);
}

// Puts a folder's contents ahead of siblings that share its prefix: "a/b" sorts before "a-b",
// although "-" is the smaller byte. Equal paths give false, as std::sort requires.
bool display_path_less(std::string_view a, std::string_view b) {
  // Comparing component by component is comparing bytes with "/" ranked below every other byte.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    // Compared unsigned, so bytes of non-ASCII characters sort after ASCII even where char is
    // signed.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace tevra::tools
