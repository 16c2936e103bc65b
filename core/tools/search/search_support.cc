/*
 * Shared groundwork of the search tools: it turns the input into checked targets and a compiled
 * query, walks the targets under a budget, a cancel token and a filter, and words summaries and
 * notes. Both walks go through the same two helpers, one looping over the targets and one judging
 * each item, and these write how it ended into a single outcome. The budget runs on across all
 * targets of a search. A caller prepares first, then walks, and adds the filter's note last.
 */
#include "core/tools/search/search_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/model_path.h"
#include "core/platform/os_error.h"

namespace tevra::tools {

namespace fs = std::filesystem;

// A given path yields exactly one target, an absent one all the workspace roots. A single refused
// or missing target fails the whole search, so a caller never gets a partial list.
std::expected<std::vector<fs::path>, std::string> search_targets(const ToolContext& context, std::string_view tool,
                                                                 const std::optional<std::string>& path) {
  std::vector<fs::path> targets;
  if (path) {
    targets.push_back(platform::resolve_tool_path(context.working_dir, *path));
  } else {
    targets = workspace_roots_list(context);
  }
  // Access is checked for all targets before existence is checked for any. A refused path
  // therefore gives the same answer whether or not it exists.
  for (const fs::path& t : targets) {
    if (auto why = settings_access_refusal(context, t)) return std::unexpected(std::string(tool) + ": " + *why);
  }
  for (const fs::path& t : targets) {
    struct stat st {};
    // lstat looks at the path itself and does not follow a final symbolic link, so a link whose
    // destination is gone still passes.
    if (::lstat(t.c_str(), &st) != 0) return std::unexpected(std::string(tool) + ": path not found: " + t.native());
  }
  return targets;
}

namespace {

search::walk::WalkOptions search_walk_options(const async::CancelToken& cancel) {
  search::walk::WalkOptions opts;
  opts.skip_hidden = true;
  opts.git_ignore_outside_repo = true;
  opts.parent_ignores = true;
  // The token is held by reference, so it must outlive the options. Both walks keep the options as
  // a local variable of a call that was given the token.
  opts.cancelled = [&cancel] { return cancel.is_cancelled(); };
  return opts;
}

// One item of a search walk: a budget step, an unreadable path logged and skipped, an entry
// handed to `visit`.
search::walk::WalkControl search_walk_item(
    SearchWalkOutcome& out, WalkBudget& budget, std::string_view tool, const fs::path& target,
    const search::walk::WalkItem& item,
    const std::function<SearchStep(const search::walk::WalkEntry&, std::string& error)>& visit, WalkFilter& filter) {
  // The budget is charged first, so unreadable and filtered-out items count too and a tree full of
  // them can't walk on without limit.
  if (auto refusal = walk_budget_step(budget, tool, target)) {
    out.end = SearchWalkOutcome::End::kFailed;
    out.error = std::move(*refusal);
    return search::walk::WalkControl::kStop;
  }
  const search::walk::WalkEntry* entry = walk_skip_unreadable(tool, item);
  if (!entry) return search::walk::WalkControl::kContinue;
  const bool dir = entry->kind == search::walk::EntryKind::kDir;
  // Leaving out a folder drops everything below it without listing it; leaving out a file drops
  // only that file.
  if (filter.leaves_out(entry->path, dir))
    return dir ? search::walk::WalkControl::kSkipChildren : search::walk::WalkControl::kContinue;
  // `visit` writes its message straight into the outcome, so for a failure only the end is left to
  // set.
  switch (visit(*entry, out.error)) {
    case SearchStep::kContinue: return search::walk::WalkControl::kContinue;
    case SearchStep::kStop: out.end = SearchWalkOutcome::End::kStopped; return search::walk::WalkControl::kStop;
    case SearchStep::kFail: out.end = SearchWalkOutcome::End::kFailed; return search::walk::WalkControl::kStop;
  }
  return search::walk::WalkControl::kContinue;
}

// Walks each target in order with `walk_one`; the outcome of the first that does not finish.
SearchWalkOutcome walk_targets(const std::vector<fs::path>& targets, const async::CancelToken& cancel,
                               SearchWalkOutcome& out, WalkFilter& filter,
                               const std::function<search::walk::WalkEnd(const fs::path&)>& walk_one) {
  for (const fs::path& target : targets) {
    // The filter has to know the root before the first item under it is judged.
    filter.begin_root(target);
    const search::walk::WalkEnd end = walk_one(target);
    // Cancelling is tested before the outcome, so it wins over a stop or failure from the same
    // walk. The token is asked as well because it may be set just as a walk finishes normally.
    if (end == search::walk::WalkEnd::kCancelled || cancel.is_cancelled()) {
      out.end = SearchWalkOutcome::End::kCancelled;
      return out;
    }
    // A stop or failure under one target leaves the remaining targets unvisited.
    if (out.end != SearchWalkOutcome::End::kDone) return out;
  }
  return out;
}

}  // namespace

// The walk on one thread. It adds to each entry the target it was found under, which the item
// helper does not pass on.
SearchWalkOutcome search_walk(
    const std::vector<fs::path>& targets, std::string_view tool, WalkBudget& budget, const async::CancelToken& cancel,
    const std::function<SearchStep(const search::walk::WalkEntry&, const fs::path&, std::string& error)>& visit,
    WalkFilter& filter) {
  SearchWalkOutcome out;
  const search::walk::WalkOptions opts = search_walk_options(cancel);
  return walk_targets(targets, cancel, out, filter, [&](const fs::path& target) {
    return search::walk::walk(target, opts, [&](const search::walk::WalkItem& item) {
      return search_walk_item(
          out, budget, tool, target, item,
          [&](const search::walk::WalkEntry& entry, std::string& error) { return visit(entry, target, error); },
          filter);
    });
  });
}

// `work` runs with a thread index, possibly several at a time, and must not touch shared state
// without care. `refused` and `visit` then get each entry with the payload `work` made for it, and
// they are what decides how the search ends.
SearchWalkOutcome search_walk_parallel(
    const std::vector<fs::path>& targets, std::string_view tool, WalkBudget& budget, const async::CancelToken& cancel,
    std::size_t threads,
    const std::function<std::unique_ptr<search::walk::WalkPayload>(
        const std::string& path, const fs::path& target, std::size_t thread, const std::atomic<bool>& abandoned)>& work,
    const std::function<SearchStep(const search::walk::WalkEntry&, search::walk::WalkPayload*, std::string& error)>&
        visit,
    WalkFilter& filter,
    const std::function<std::optional<std::string>(const search::walk::WalkEntry&, search::walk::WalkPayload*)>&
        refused) {
  SearchWalkOutcome out;
  const search::walk::WalkOptions opts = search_walk_options(cancel);
  return walk_targets(targets, cancel, out, filter, [&](const fs::path& target) {
    search::walk::ParallelWalkOptions parallel;
    parallel.threads = threads;
    // The workers stop listing once the budget is surely spent; the rest is walked in order, so
    // the refusal comes at the same item as in a walk on one thread.
    if (budget.max_entries != 0) {
      // With a limit of 1000 and 400 visited this gives 601: the 600 items still allowed and the
      // one that triggers the refusal. A budget already spent gives 1, just enough to reach that
      // item.
      parallel.max_ahead = budget.visited >= budget.max_entries ? 1 : budget.max_entries - budget.visited + 1;
    }
    return search::walk::walk_parallel(
        target, opts, parallel,
        [&](const std::string& path, std::size_t thread, const std::atomic<bool>& abandoned) {
          return work(path, target, thread, abandoned);
        },
        [&](const search::walk::WalkItem& item, search::walk::WalkPayload* payload) {
          // Asked before the budget step and the filter, and only for real entries, since a walk
          // error has no entry to ask about. A refusal here ends the whole search with its text.
          if (const auto* entry = std::get_if<search::walk::WalkEntry>(&item); entry && refused) {
            if (auto refusal = refused(*entry, payload)) {
              out.end = SearchWalkOutcome::End::kFailed;
              out.error = std::move(*refusal);
              return search::walk::WalkControl::kStop;
            }
          }
          return search_walk_item(
              out, budget, tool, target, item,
              [&](const search::walk::WalkEntry& entry, std::string& error) { return visit(entry, payload, error); },
              filter);
        });
  });
}

std::string WalkFilter::with_note(std::string text) const {
  auto add = [&](std::string note) {
    if (note.empty()) return;
    // The break is added only where one is missing, so "No matches" with three denied paths
    // becomes that text, one line break and "[3 paths left out: covered by a Read deny rule]". An
    // empty text gets no leading break.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += note;
  };
  if (denied_count_ > 0) {
    add("[" + std::to_string(denied_count_) + (denied_count_ == 1 ? " path" : " paths") +
        " left out: covered by a Read deny rule]");
  }
  add(settings_left_out_note(settings_count_));
  return text;
}

std::expected<nlohmann::json, std::string> apply_input_aliases(
    const nlohmann::json& input, const std::vector<std::pair<std::string_view, std::string_view>>& aliases) {
  // Anything but an object passes through unchanged, leaving its rejection to whoever reads the
  // fields.
  if (!input.is_object()) return input;
  nlohmann::json out = input;
  for (auto [canonical, alias] : aliases) {
    auto it = out.find(std::string(alias));
    if (it == out.end()) continue;
    // Giving a field under both names is an error rather than a silent choice. The same happens
    // when two aliases of one field are given, because the first has already become the canonical
    // name.
    if (out.contains(std::string(canonical)))
      return std::unexpected("duplicate field `" + std::string(canonical) + "`");
    // The value is moved out before the erase, which ends the iterator's validity.
    nlohmann::json v = std::move(*it);
    out.erase(std::string(alias));
    out[std::string(canonical)] = std::move(v);
  }
  return out;
}

// Gives `"foo" in src` for pattern foo and path src, or just the quoted pattern when the path is
// absent or not a string. Without a usable pattern it falls back to the general summary. With no
// `cwd` function the path is shown as given.
std::string pattern_path_summary(const nlohmann::json& input, const std::function<fs::path()>& cwd) {
  if (!input.is_object()) return tool_input_summary(input);
  auto p = input.find("pattern");
  if (p == input.end() || !p->is_string()) return tool_input_summary(input);
  std::string out = "\"" + p->get<std::string>() + "\"";
  auto path = input.find("path");
  if (path != input.end() && path->is_string()) {
    const std::string& given = path->get_ref<const std::string&>();
    out += " in " + (cwd ? platform::relative_display_path(given, cwd().native()) : given);
  }
  return out;
}

// An invalid pattern or glob comes back as text that starts with the tool's name. Without a glob
// the query's glob stays empty, which callers have to test before matching.
std::expected<SearchQuery, std::string> compile_search_query(std::string_view tool, const std::string& pattern,
                                                             bool case_insensitive,
                                                             const std::optional<std::string>& glob) {
  auto matcher = search::LineMatcher::compile(pattern, case_insensitive);
  if (!matcher) return std::unexpected(std::string(tool) + ": invalid regex: " + matcher.error());
  SearchQuery query{std::move(*matcher), std::nullopt};
  if (glob) {
    auto g = search::PathGlob::compile(*glob);
    if (!g) return std::unexpected(std::string(tool) + ": invalid glob: " + g.error());
    query.glob = std::move(*g);
  }
  return query;
}

std::expected<ContentSearch, std::string> prepare_content_search(const ToolContext& context, std::string_view tool,
                                                                 const std::optional<std::string>& path,
                                                                 const std::string& pattern, bool case_insensitive,
                                                                 const std::optional<std::string>& glob) {
  // The targets come first, so when both the path and the pattern are bad, the path is the one
  // reported.
  auto targets = search_targets(context, tool, path);
  if (!targets) return std::unexpected(targets.error());
  auto query = compile_search_query(tool, pattern, case_insensitive, glob);
  if (!query) return std::unexpected(query.error());
  return ContentSearch{std::move(*targets), std::move(*query)};
}

}  // namespace tevra::tools
