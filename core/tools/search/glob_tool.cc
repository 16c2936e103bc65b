// glob: paths matching a pattern, newest first, the best few kept in a bounded heap however many
// entries match.
#include <sys/stat.h>

#include <queue>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/tools/file/guard_output.h"
#include "core/tools/search/path_glob.h"
#include "core/tools/search/search_support.h"
#include "core/tools/search/search_tools.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

// Answers a path search in one pass over the walk. Both `call` and `call_output` go through
// `find`, which decodes the JSON into GlobInput by its Describe table, settles the targets and the
// pattern before walking, and then filters, matches and ranks one entry at a time in the walk's
// callback. The search state lives in locals of `find`, so it is not carried from one call to the
// next. What was kept becomes text at the end and goes through guard_finish_output with the byte
// limit.
struct GlobInput {
  std::string pattern;
  std::optional<std::string> path;
};

}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::GlobInput> {
  using T = tevra::tools::GlobInput;
  static constexpr std::string_view name = "GlobInput";
  static inline const auto fields = std::tuple{field("pattern", &T::pattern), field("path", &T::path, omit_if_none)};
};

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGlobTool = "glob";

struct GlobMatch {
  std::string path;
  std::int64_t modified = 0;  // nanoseconds since 1970
};

// Newer first; equal times by display path, component by component.
struct Better {
  // True when `a` belongs before `b` in the output. std::priority_queue puts the element that
  // sorts last on top, so with this order the top is the oldest match. It must stay strict, false
  // for two equal matches, as the queue requires.
  bool operator()(const GlobMatch& a, const GlobMatch& b) const {
    if (a.modified != b.modified) return a.modified > b.modified;
    return display_path_less(a.path, b.path);
  }
};

std::int64_t modified_ns(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link ranks by its target's time. A path that cannot be read,
  // such as a dangling link, stays in the results with time 0 and sorts behind files changed after
  // 1970.
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The cast comes before the product so that it is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class GlobTool final : public BuiltinTool {
 public:
  explicit GlobTool(SearchToolsOptions options) : BuiltinTool(BuiltinToolId::kGlob), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    // This works on the raw input, which may not have been validated, so the types are checked
    // here before `get`.
    if (input.is_object()) {
      auto p = input.find("pattern");
      if (p != input.end() && p->is_string()) return "\"" + p->get<std::string>() + "\"";
    }
    return tool_input_summary(input);
  }

  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    return find(std::move(input), context, nullptr);
  }

  // As `call`; a search that found nothing is marked as having gone nowhere (the model reads the
  // same text), so that searches varied from answer to answer that find nothing make no progress.
  ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const override {
    // `find` sets this only once a walk has completed, so a failed or cancelled search leaves it
    // false.
    bool nothing = false;
    ToolCallText text = find(std::move(input), context, &nothing);
    return output_of(std::move(text), nothing);
  }

  ToolCallText find(nlohmann::json input, const ToolContext& context, bool* nothing) const {
    auto fail = [](std::string msg) { return std::unexpected(search_tool_error(std::move(msg))); };
    auto parsed = json::read_json_value<GlobInput>(input);
    if (!parsed) return fail("glob: invalid input: " + parsed.error().to_string());
    const GlobInput& in = *parsed;
    if (in.pattern.empty()) return fail("glob: invalid input: pattern must not be empty");
    const bool root_search = is_workspace_root_search(context, in.path);
    const auto& cfg = context.repo_search;

    auto cancelled = [&]() -> ToolCallText {
      TEVRA_DEBUG(log::targets::kCoreToolsGlob, "tool glob: cancel observed, exiting");
      return std::unexpected(AgentError::cancelled());
    };
    if (context.cancel.is_cancelled()) return cancelled();
    auto targets = search_targets(context, kGlobTool, in.path);
    if (!targets) return fail(targets.error());
    auto glob = search::PathGlob::compile(in.pattern);
    if (!glob) return fail("glob: invalid glob: " + glob.error());
    // A pattern with none of these characters names a path literally, and then the filter stays
    // off so that a generated file asked for by name can still be found.
    const bool artifact_filter = cfg.artifact_guard && root_search &&
                                 in.pattern.find_first_of("*?[{") != std::string::npos;
    // At least 1, because with 0 the callback would call `top` on an empty queue.
    const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(cfg.glob.max_paths, 1));
    WalkBudget budget = walk_budget_new(cfg.walk.max_entries, cfg.walk.deadline_ms);
    std::uint64_t matched = 0;
    std::priority_queue<GlobMatch, std::vector<GlobMatch>, Better> best;  // top: the worst kept

    WalkFilter filter(context);
    auto outcome = search_walk(
        *targets, kGlobTool, budget, context.cancel,
        [&](const search::walk::WalkEntry& entry, const fs::path& target, std::string&) {
          std::string display = search_display_path(context.working_dir, target, entry.path);
          // The working folder itself has an empty display path; it is no result.
          if (display.empty()) return SearchStep::kContinue;
          if (artifact_filter && is_generated_artifact_path(display)) return SearchStep::kContinue;
          if (!glob->matches(display)) return SearchStep::kContinue;
          GlobMatch m{std::move(display), modified_ns(entry.path)};
          // Counts matches that the heap drops too, which is how `limited` is known later. It
          // stops at the maximum, since wrapping to 0 would hide the truncation.
          if (matched != UINT64_MAX) ++matched;
          if (best.size() < keep) {
            best.push(std::move(m));
          } else if (Better{}(m, best.top())) {
            // With keep 2 and times 50 and 30 held, a match of time 40 replaces the 30, while one
            // of time 20 is dropped.
            best.pop();
            best.push(std::move(m));
          }
          return SearchStep::kContinue;
        },
        filter);
    if (outcome.end == SearchWalkOutcome::End::kCancelled) return cancelled();
    if (outcome.end == SearchWalkOutcome::End::kFailed) return fail(std::move(outcome.error));

    std::vector<GlobMatch> kept;
    kept.reserve(best.size());
    while (!best.empty()) {
      kept.push_back(best.top());
      best.pop();
    }
    // The queue gives up its worst match first, so times 50, 40, 30 come out as 30, 40, 50 and
    // need turning round.
    std::reverse(kept.begin(), kept.end());
    std::string text;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) text += '\n';
      text += kept[i].path;
    }
    // Exactly `keep` matches is a complete result; one more makes it a truncated one.
    const bool limited = matched > keep;
    // Taken from the matches and not from the final text, to which the filter may still add its
    // note.
    if (nothing != nullptr) *nothing = kept.empty();
    if (limited) {
      if (!text.empty()) text += '\n';
      text += "... [truncated by repo_search_guard: path match limit " + std::to_string(keep) +
              "; narrow path or pattern to continue]";
    }
    return guard_finish_output(context, kGlobTool, filter.with_note(std::move(text)), cfg.glob.max_result_bytes,
                               limited);
  }

 private:
  SearchToolsOptions options_;
};

}  // namespace

ToolHandle make_glob_tool(const SearchToolsOptions& options) { return std::make_shared<GlobTool>(options); }

}  // namespace tevra::tools
