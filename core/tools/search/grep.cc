// grep: the model's content search. Paged entries in three modes, collection limits, and the
// guard's block rule, walk budget, artifact filter and output cap.
#include <algorithm>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/tools/file/file_io.h"
#include "core/tools/file/guard_output.h"
#include "core/tools/file/read_format.h"
#include "core/tools/search/file_scan.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/path_glob.h"
#include "core/tools/search/search_support.h"
#include "core/tools/search/search_tools.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

enum class GrepOutputMode : std::uint8_t { kContent, kFilesWithMatches, kCount };

struct GrepInput {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  bool case_insensitive = false;
  std::uint32_t max_results = 50;
  GrepOutputMode output_mode = GrepOutputMode::kFilesWithMatches;
  std::optional<std::uint32_t> head_limit;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;
  std::optional<std::uint32_t> context;
  std::optional<bool> line_numbers;
};

}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::GrepOutputMode> {
  static constexpr std::string_view name = "GrepOutputMode";
  static constexpr std::array<std::string_view, 3> names{"content", "files_with_matches", "count"};
};

template <>
struct tevra::json::Describe<tevra::tools::GrepInput> {
  using T = tevra::tools::GrepInput;
  static constexpr std::string_view name = "GrepInput";
  static inline const auto fields = std::tuple{
      field("pattern", &T::pattern),
      field("path", &T::path, omit_if_none),
      field("glob", &T::glob, omit_if_none),
      field("case_insensitive", &T::case_insensitive, with_default(false)),
      field("max_results", &T::max_results, with_default(std::uint32_t{50})),
      field("output_mode", &T::output_mode, with_default(tevra::tools::GrepOutputMode::kFilesWithMatches)),
      field("head_limit", &T::head_limit, omit_if_none),
      field("offset", &T::offset, omit_if_none),
      field("-B", &T::before, omit_if_none),
      field("-A", &T::after, omit_if_none),
      field("-C", &T::context, omit_if_none),
      field("-n", &T::line_numbers, omit_if_none)};
};

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGrepTool = "grep";
constexpr std::string_view kGrepCollectionTrailer =
    "... [truncated by repo_search_guard: matching collection limit reached; narrow path or pattern to continue]";
constexpr std::size_t kContextClip = 2048;
constexpr std::size_t kContextBudget = 65536;

struct MatchLine {
  std::string path;
  std::string text;
  std::uint64_t line = 0;
};

struct MatchedFile {
  std::string path;
  std::vector<std::size_t> matches;
  std::size_t line_count = 0;
  std::string content;  // the text of `context`, the lines around the matches
  std::vector<ScannedFile::Line> context;

  // The text of line `i`, one of those around a match.
  std::string_view line(std::size_t i) const {
    auto it = std::lower_bound(context.begin(), context.end(), i,
                               [](const ScannedFile::Line& l, std::size_t n) { return l.line < n; });
    // A file that lost lines between its two reads shows them empty.
    if (it == context.end() || it->line != i) return {};
    return std::string_view(content).substr(it->offset, it->length);
  }
};

struct Hunk {
  const MatchedFile* file = nullptr;
  std::vector<std::size_t> matches;
  std::size_t first = 0;
  std::size_t last = 0;
};

// 0 means no limit.
std::uint64_t effective_limit(const GrepInput& in) {
  if (in.head_limit || (in.offset && *in.offset != 0)) return in.head_limit.value_or(250);
  return std::clamp<std::uint64_t>(in.max_results, 1, 1000);
}

struct Page {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool more = false;
};

Page page_of(std::size_t total, std::uint64_t offset, std::uint64_t limit) {
  Page p;
  p.begin = static_cast<std::size_t>(std::min<std::uint64_t>(offset, total));
  const std::uint64_t remaining = total - p.begin;
  if (limit == 0) {
    p.end = total;
    return p;
  }
  p.end = p.begin + static_cast<std::size_t>(std::min<std::uint64_t>(limit, remaining));
  p.more = remaining > limit;
  return p;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

struct SearchResult {
  std::string text;
  bool truncated = false;
};

class GrepTool final : public BuiltinTool {
 public:
  explicit GrepTool(SearchToolsOptions options) : BuiltinTool(BuiltinToolId::kGrep), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    return pattern_path_summary(input, options_.working_dir);
  }

  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    return find(std::move(input), context, nullptr);
  }

  // As `call`; a search that found nothing is marked as having gone nowhere (the model reads the
  // same text), so that searches varied from answer to answer that find nothing make no progress.
  ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const override {
    bool nothing = false;
    ToolCallText text = find(std::move(input), context, &nothing);
    return output_of(std::move(text), nothing);
  }

  ToolCallText find(nlohmann::json input, const ToolContext& context, bool* nothing) const {
    auto fail = [](std::string msg) { return std::unexpected(search_tool_error(std::move(msg))); };
    auto renamed = apply_input_aliases(
        input, {{"-B", "context_before"}, {"-A", "context_after"}, {"-C", "context"}, {"-n", "show_line_numbers"}});
    if (!renamed) return fail("grep: invalid input: " + renamed.error());
    auto parsed = json::read_json_value<GrepInput>(*renamed);
    if (!parsed) return fail("grep: invalid input: " + parsed.error().to_string());
    const GrepInput& in = *parsed;
    if (in.pattern.empty()) return fail("grep: invalid input: pattern must not be empty");
    const bool root_search = is_workspace_root_search(context, in.path);
    const auto& cfg = context.repo_search;
    if (cfg.repo_root_fail_fast && repo_search_guard_blocks(in.pattern, root_search, in.glob)) {
      if (nothing != nullptr) *nothing = true;
      return guard_block_result(context, kGrepTool, cfg.grep.max_result_bytes);
    }
    std::string error;
    WalkFilter filter(context);
    auto result = search(in, context, root_search, filter, error);
    if (!result) {
      if (context.cancel.is_cancelled() && error.empty()) {
        TEVRA_DEBUG(log::targets::kCoreToolsGrep, "tool grep: cancel observed, exiting");
        return std::unexpected(AgentError::cancelled());
      }
      return fail(std::move(error));
    }
    if (nothing != nullptr) *nothing = result->text.empty();
    return guard_finish_output(context, kGrepTool, filter.with_note(std::move(result->text)), cfg.grep.max_result_bytes,
                               result->truncated);
  }

 private:
  // The search; nullopt with `error` set on failure, with `error` empty when cancelled.
  std::optional<SearchResult> search(const GrepInput& in, const ToolContext& context, bool root_search,
                                     WalkFilter& filter, std::string& error) const {
    const auto& cfg = context.repo_search;
    if (context.cancel.is_cancelled()) return std::nullopt;
    auto prepared = prepare_content_search(context, kGrepTool, in.path, in.pattern, in.case_insensitive, in.glob);
    if (!prepared) {
      error = prepared.error();
      return std::nullopt;
    }
    const auto& targets = prepared->targets;
    const std::optional<search::PathGlob>& glob = prepared->query.glob;
    const bool artifact_filter = !in.glob && root_search && cfg.artifact_guard;
    const std::uint32_t before = in.context ? *in.context : in.before.value_or(0);
    const std::uint32_t after = in.context ? *in.context : in.after.value_or(0);
    const bool content = in.output_mode == GrepOutputMode::kContent;
    const bool plain_content = content &&
                               std::uint64_t{in.context.value_or(0)} + in.before.value_or(0) + in.after.value_or(0) ==
                                   0;
    const std::uint64_t max_files = std::max<std::uint64_t>(cfg.grep.max_files, 1);
    const std::uint64_t max_records = std::max<std::uint64_t>(cfg.grep.max_results, 1) + 1;

    std::vector<MatchLine> records;
    std::vector<MatchedFile> files;
    std::uint64_t files_counted = 0;
    bool truncated = false;
    WalkBudget budget = walk_budget_new(cfg.walk.max_entries, cfg.walk.deadline_ms);

    ScanOptions scan;
    scan.first_hit_only = in.output_mode == GrepOutputMode::kFilesWithMatches;
    scan.keep = plain_content ? ScanKeep::kHitLines : content ? ScanKeep::kContext : ScanKeep::kNothing;
    scan.before = before;
    scan.after = after;
    FileScanner scanner(prepared->query.matcher, kGrepTool, context.cancel, scan, options_.search_threads);
    std::vector<SearchDisplayPaths> display_of(scanner.threads() + 1, SearchDisplayPaths(context.working_dir));
    auto outcome = scan_search(
        targets, kGrepTool, budget, context.cancel, scanner,
        [&](const std::string& path, const fs::path& target, std::size_t thread) -> std::optional<std::string> {
          std::string display = display_of[thread](target, path);
          if (artifact_filter && is_generated_artifact_path(display)) return std::nullopt;
          if (glob && !glob->matches(display)) return std::nullopt;
          return display;
        },
        [&](ScannedFile&& f, std::string& err) {
          if (f.status == ScannedFile::Status::kFailed) {
            err = std::move(f.error);
            return SearchStep::kFail;
          }
          if (f.hits.empty()) return SearchStep::kContinue;
          if (files_counted >= max_files) {
            truncated = true;
            return SearchStep::kStop;
          }
          ++files_counted;
          if (plain_content) {
            for (const auto& h : f.hits) {
              if (records.size() >= max_records) {
                truncated = true;
                return SearchStep::kStop;
              }
              records.push_back(MatchLine{
                  f.display,
                  clip_match_line(std::string_view(f.content).substr(h.offset, h.length), cfg.grep.max_line_bytes),
                  h.line + 1});
            }
            return SearchStep::kContinue;
          }
          std::vector<std::size_t> matches;
          matches.reserve(f.hits.size());
          for (const auto& h : f.hits) matches.push_back(h.line);
          files.push_back(MatchedFile{std::move(f.display), std::move(matches), f.line_count, std::move(f.content),
                                      std::move(f.context)});
          return SearchStep::kContinue;
        },
        filter);
    if (outcome.end == SearchWalkOutcome::End::kCancelled) return std::nullopt;
    if (outcome.end == SearchWalkOutcome::End::kFailed) {
      error = std::move(outcome.error);
      return std::nullopt;
    }

    const std::uint64_t limit = effective_limit(in);
    const std::uint64_t offset = in.offset.value_or(0);
    const bool numbers = in.line_numbers.value_or(true);
    std::vector<std::string> lines;
    if (plain_content) {
      const Page page = page_of(records.size(), offset, limit);
      std::uint64_t used = 0;
      for (std::size_t i = page.begin; i < page.end; ++i) {
        const MatchLine& r = records[i];
        std::string line = numbers ? r.path + ":" + std::to_string(r.line) + ": " + r.text : r.path + ": " + r.text;
        if (used + line.size() + 1 > cfg.grep.max_result_bytes) {
          lines.push_back("... (output truncated at " + std::to_string(cfg.grep.max_result_bytes) + " bytes; " +
                          std::to_string(i - page.begin) + " of " + std::to_string(records.size()) +
                          " matches shown \u2014 refine pattern or pass `path`/`glob` to narrow)");
          return SearchResult{join_lines(lines), truncated};
        }
        used += line.size() + 1;
        lines.push_back(std::move(line));
      }
      if (truncated) {
        lines.emplace_back(kGrepCollectionTrailer);
      } else if (page.more) {
        lines.push_back("... (showing " + std::to_string(limit) + " of " + std::to_string(records.size()) +
                        " results; pass head_limit=0 or higher offset for more)");
      }
      return SearchResult{join_lines(lines), truncated};
    }
    if (!content) {
      const Page page = page_of(files.size(), offset, limit);
      for (std::size_t i = page.begin; i < page.end; ++i) {
        const MatchedFile& f = files[i];
        if (in.output_mode == GrepOutputMode::kCount) {
          lines.push_back(f.path + ": " + std::to_string(f.matches.size()) + " matches");
        } else {
          lines.push_back(f.path);
        }
      }
      if (page.more) {
        lines.push_back("... (showing " + std::to_string(limit) + " of " + std::to_string(files.size()) +
                        " files; pass head_limit=0 or higher offset for more)");
      } else if (truncated) {
        lines.emplace_back(kGrepCollectionTrailer);
      }
      return SearchResult{join_lines(lines), truncated};
    }
    // Content with context: hunks per file, then one page over all hunks.
    std::vector<Hunk> hunks;
    for (std::size_t fi = 0; fi < files.size(); ++fi) {
      const std::size_t n = files[fi].line_count;
      std::optional<Hunk> open;
      for (std::size_t m : files[fi].matches) {
        const std::size_t lo = m > before ? m - before : 0;
        const std::size_t hi = std::min<std::size_t>(m + std::size_t{after}, n - 1);
        if (open && open->last + 1 >= lo) {
          open->last = std::max(open->last, hi);
          open->matches.push_back(m);
        } else {
          if (open) hunks.push_back(std::move(*open));
          open = Hunk{&files[fi], {m}, lo, hi};
        }
      }
      if (open) hunks.push_back(std::move(*open));
    }
    const Page page = page_of(hunks.size(), offset, limit);
    std::uint64_t used = 0;
    auto add = [&](std::string line) {
      if (used + line.size() + 1 > kContextBudget) {
        lines.emplace_back("... (output truncated at 65536 bytes; refine pattern or pass `path`/`glob` to narrow)");
        return false;
      }
      used += line.size() + 1;
      lines.push_back(std::move(line));
      return true;
    };
    for (std::size_t h = page.begin; h < page.end; ++h) {
      const Hunk& hunk = hunks[h];
      if (h != page.begin && !add("--")) return SearchResult{join_lines(lines), truncated};
      for (std::size_t i = hunk.first; i <= hunk.last; ++i) {
        const bool is_match = std::binary_search(hunk.matches.begin(), hunk.matches.end(), i);
        const char* marker = is_match ? ":" : "-";
        std::string text = clip_match_line(hunk.file->line(i), kContextClip);
        std::string line = numbers ? hunk.file->path + marker + std::to_string(i + 1) + marker + " " + text
                                   : hunk.file->path + marker + text;
        if (!add(std::move(line))) return SearchResult{join_lines(lines), truncated};
      }
    }
    if (truncated) {
      lines.emplace_back(kGrepCollectionTrailer);
    } else if (page.more) {
      lines.push_back("... (showing " + std::to_string(limit) + " of " + std::to_string(hunks.size()) +
                      " hunks; pass head_limit=0 or higher offset for more)");
    }
    return SearchResult{join_lines(lines), truncated};
  }

  SearchToolsOptions options_;
};

}  // namespace

std::string clip_match_line(std::string_view line, std::size_t max_bytes) {
  if (line.size() <= max_bytes) return std::string(line);
  std::size_t k = max_bytes;
  while (k > 0 && (static_cast<unsigned char>(line[k]) & 0xC0) == 0x80) --k;
  return std::string(line.substr(0, k)) + "\u2026 [line truncated, " + std::to_string(k) + " of " +
         std::to_string(line.size()) + " bytes shown]";
}

ToolHandle make_grep_tool(const SearchToolsOptions& options) { return std::make_shared<GrepTool>(options); }

}  // namespace tevra::tools
