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
// Hits of a file a context search's scan keeps ahead of the walk; the pages take the rest of a
// file with more as its scan goes on in walk order.
constexpr std::size_t kContextHitsAhead = 4096;

struct MatchLine {
  std::string path;
  std::string text;
  std::uint64_t line = 0;
};

// A file with hits in the modes that list files.
struct MatchedFile {
  std::string path;
  std::uint64_t matches = 0;
};

// "… [line truncated, {k} of {len} bytes shown]" after the first k bytes of `kept`, the start of
// a decoded line `full_length` bytes long, as clip_match_line gives it for the whole line: `kept`
// holds at least `max_bytes` + 1 bytes of a line longer than `max_bytes`.
std::string clip_kept_line(std::string_view kept, std::uint64_t full_length, std::size_t max_bytes) {
  if (full_length <= max_bytes) return std::string(kept);
  std::size_t k = std::min(max_bytes, kept.size() > 0 ? kept.size() - 1 : 0);
  while (k > 0 && (static_cast<unsigned char>(kept[k]) & 0xC0) == 0x80) --k;
  return std::string(kept.substr(0, k)) + "\u2026 [line truncated, " + std::to_string(k) + " of " +
         std::to_string(full_length) + " bytes shown]";
}

// A file of the context output: the lines around its matches that the page shows, read again
// after its hits were found.
struct ContextFile {
  std::string path;
  std::string content;
  std::vector<KeptLine> lines;  // ascending

  // Line `i`, clipped; empty when the file lost it between its two reads.
  std::string text(std::size_t i) const {
    auto it = std::lower_bound(lines.begin(), lines.end(), i,
                               [](const KeptLine& l, std::size_t n) { return l.line < n; });
    if (it == lines.end() || it->line != i) return {};
    return clip_kept_line(std::string_view(content).substr(it->offset, it->length), it->full_length, kContextClip);
  }
};

struct Hunk {
  std::size_t file = 0;  // in ContextPages::files
  std::vector<std::size_t> matches;
  std::size_t first = 0;
  std::size_t last = 0;
};

// Content with context, built as the hits come in walk order: hunks are numbered across files,
// only those of the page are kept, and those only as far as the output's byte budget can reach,
// so memory follows the page and the budget, not the files. Once the lines known to exist in the
// kept hunks surely fill the budget, the output is settled and the search may stop.
class ContextPages {
 public:
  ContextPages(std::size_t before, std::size_t after, std::uint64_t offset, std::uint64_t limit)
      : before_(before), after_(after), offset_(offset), limit_(limit) {}

  void begin_file(std::string path) {
    files_.push_back(ContextFile{std::move(path), {}, {}});
    // The least an output line of this file costs: path, marker and line end.
    line_cost_ = files_.back().path.size() + 2;
  }

  // The next hit of the current file, in ascending line order; false once the output is settled.
  bool hit(std::size_t m) {
    const std::size_t lo = m > before_ ? m - before_ : 0;
    const std::size_t hi = m + std::min(after_, SIZE_MAX - m);
    if (open_ && open_->last + 1 >= lo) {
      open_->last = std::max(open_->last, hi);
      if (open_kept_) kept_.back().matches.push_back(m);
    } else {
      close(std::nullopt);
      open_ = Span{lo, hi};
      const std::uint64_t g = total_++;
      open_kept_ = g >= offset_ && (limit_ == 0 || g - offset_ < limit_);
      if (open_kept_) {
        if (!kept_.empty()) spent_ += 3;  // the "--" line
        kept_.push_back(Hunk{files_.size() - 1, {m}, lo, hi});
      }
    }
    // The lines up to this hit exist; past it, only the file's end tells.
    if (open_kept_ && spent_ + cost(open_->first, std::min(open_->last, m)) > kContextBudget) {
      close(m);
      settled_ = true;
    }
    return !settled_;
  }

  // The current file ended after `line_count` lines (unknown when the output settled within it).
  void end_file(std::optional<std::size_t> line_count) {
    close(line_count ? std::optional<std::size_t>(*line_count - 1) : std::nullopt);
  }

  // Keeps a line of the current file read again; false once the lines kept surely fill the
  // output, which settles it: a hunk's context can be far longer than the output shows.
  bool keep_line(std::size_t line, std::string_view text, std::uint64_t full_length) {
    ContextFile& cf = files_.back();
    cf.lines.push_back(KeptLine{line, cf.content.size(), text.size(), full_length});
    cf.content.append(text);
    shown_ += line_cost_ + std::min<std::uint64_t>(text.size(), kContextClip);
    if (shown_ <= kContextBudget) return true;
    settled_ = true;
    return false;
  }

  // The line ranges of the current file that the kept hunks show, for reading them again.
  std::vector<std::pair<std::size_t, std::size_t>> wanted() const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (auto it = kept_.rbegin(); it != kept_.rend() && it->file == files_.size() - 1; ++it) {
      out.emplace_back(it->first, it->last);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  bool settled() const { return settled_; }
  const std::vector<Hunk>& kept() const { return kept_; }
  const ContextFile& file(std::size_t i) const { return files_[i]; }
  std::uint64_t total() const { return total_; }
  bool more() const { return limit_ != 0 && total_ > offset_ && total_ - offset_ > limit_; }

 private:
  struct Span {
    std::size_t first = 0;
    std::size_t last = 0;
  };

  std::uint64_t cost(std::size_t first, std::size_t last) const {
    return last < first ? 0 : (std::uint64_t{last - first} + 1) * line_cost_;
  }
  // Closes the open hunk, its last line no later than `last_line` when given.
  void close(std::optional<std::size_t> last_line) {
    if (!open_) return;
    if (last_line) open_->last = std::min(open_->last, *last_line);
    if (open_kept_) {
      kept_.back().last = open_->last;
      spent_ += cost(open_->first, open_->last);
    }
    open_.reset();
    open_kept_ = false;
  }

  std::size_t before_;
  std::size_t after_;
  std::uint64_t offset_;
  std::uint64_t limit_;
  std::vector<ContextFile> files_;
  std::vector<Hunk> kept_;
  std::optional<Span> open_;
  bool open_kept_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t spent_ = 0;  // the least the closed kept hunks cost
  std::uint64_t shown_ = 0;  // the least the lines read again cost
  std::uint64_t line_cost_ = 0;
  bool settled_ = false;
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
    const std::uint64_t limit = effective_limit(in);
    const std::uint64_t offset = in.offset.value_or(0);
    const std::size_t max_line_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(cfg.grep.max_line_bytes, SIZE_MAX - 1));

    std::vector<MatchLine> records;
    std::vector<MatchedFile> files;
    ContextPages pages(before, after, offset, limit);
    std::uint64_t files_counted = 0;
    bool truncated = false;
    bool stopped_early = false;  // the output was settled before the search ended
    WalkBudget budget = walk_budget_new(cfg.walk.max_entries, cfg.walk.deadline_ms);

    // What a file's scan keeps is bounded by what the output can use: the records a plain content
    // search collects at most (past them it stops), counts alone, or the first hits of a file
    // whose rest the context pages take as they come.
    ScanOptions scan;
    scan.deadline = scan_deadline(budget);
    if (options_.scan_ahead_bytes) scan.ahead_bytes = *options_.scan_ahead_bytes;
    if (plain_content) {
      scan.keep_hits = static_cast<std::size_t>(std::min<std::uint64_t>(max_records, SIZE_MAX));
      scan.keep_text = max_line_bytes + 1;
    } else if (content) {
      scan.keep_hits = kContextHitsAhead;
    } else if (in.output_mode == GrepOutputMode::kCount) {
      scan.count_all = true;
    } else {
      scan.first_hit_only = true;
    }
    FileScanner scanner(prepared->query.matcher, kGrepTool, context.cancel, scan, options_.search_threads);
    std::vector<SearchDisplayPaths> display_of(scanner.threads() + 1, SearchDisplayPaths(context.working_dir));

    // How a scan the walk's own thread went on with ended, when it did not end well.
    const auto resumed_end = [&](ScannedFile& f, std::string& err) -> std::optional<SearchStep> {
      switch (f.status) {
        case ScannedFile::Status::kOk:
        case ScannedFile::Status::kBinary: return std::nullopt;
        case ScannedFile::Status::kCancelled: return SearchStep::kStop;
        case ScannedFile::Status::kPastDeadline: err = file_scope_too_large_error(kGrepTool, budget, f.path); break;
        case ScannedFile::Status::kFailed: err = std::move(f.error); break;
      }
      return SearchStep::kFail;
    };
    // The context pages take a file's hits, those its scan kept and then the rest as the scan
    // goes on, and read again the lines they show.
    auto take_context = [&](ScannedFile& f, std::string& err) {
      pages.begin_file(std::move(f.display));
      bool open = true;
      for (const KeptLine& h : f.hits) {
        if (!(open = pages.hit(h.line))) break;
      }
      if (open && f.more) {
        scanner.resume(f, [&](std::size_t line, std::string_view, std::uint64_t) { return pages.hit(line); });
        if (auto step = resumed_end(f, err)) return *step;
      }
      pages.end_file(pages.settled() ? std::nullopt : f.line_count);
      auto read = read_line_ranges(f.path, pages.wanted(), kContextClip + 1, context.cancel, scan.deadline,
                                   [&](std::size_t line, std::string_view text, std::uint64_t full_length) {
                                     return pages.keep_line(line, text, full_length);
                                   });
      if (!read) {
        err = read.error().for_tool(kGrepTool, fs::path(f.path));
        return SearchStep::kFail;
      }
      if (read->end == LinesEnd::kCancelled) return SearchStep::kStop;
      if (read->end == LinesEnd::kPastDeadline) {
        err = file_scope_too_large_error(kGrepTool, budget, f.path);
        return SearchStep::kFail;
      }
      if (pages.settled()) {
        stopped_early = true;
        return SearchStep::kStop;
      }
      return SearchStep::kContinue;
    };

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
          if (f.hit_count == 0 && !f.more) return SearchStep::kContinue;
          if (files_counted >= max_files) {
            truncated = true;
            return SearchStep::kStop;
          }
          ++files_counted;
          if (plain_content) {
            // The hits the scan kept, then those it left for the walk's thread, one by one until
            // the records are full.
            const auto take = [&](std::size_t line, std::string_view text, std::uint64_t full_length) {
              if (records.size() >= max_records) {
                truncated = true;
                return false;
              }
              records.push_back(MatchLine{f.display, clip_kept_line(text, full_length, max_line_bytes), line + 1});
              return true;
            };
            for (const auto& h : f.hits) {
              if (!take(h.line, std::string_view(f.content).substr(h.offset, h.length), h.full_length)) {
                return SearchStep::kStop;
              }
            }
            if (f.more) {
              scanner.resume(f, take);
              if (auto step = resumed_end(f, err)) return *step;
              if (truncated) return SearchStep::kStop;
            }
            return SearchStep::kContinue;
          }
          if (content) return take_context(f, err);
          files.push_back(MatchedFile{std::move(f.display), f.hit_count});
          return SearchStep::kContinue;
        },
        filter);
    if (outcome.end == SearchWalkOutcome::End::kCancelled || context.cancel.is_cancelled()) return std::nullopt;
    if (outcome.end == SearchWalkOutcome::End::kFailed) {
      error = std::move(outcome.error);
      return std::nullopt;
    }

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
          lines.push_back(f.path + ": " + std::to_string(f.matches) + " matches");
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
    // Content with context: the page's hunks as the pages kept them.
    const bool cut = truncated || stopped_early;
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
    const std::vector<Hunk>& hunks = pages.kept();
    for (std::size_t h = 0; h < hunks.size(); ++h) {
      const Hunk& hunk = hunks[h];
      const ContextFile& file = pages.file(hunk.file);
      if (h != 0 && !add("--")) return SearchResult{join_lines(lines), cut};
      for (std::size_t i = hunk.first; i <= hunk.last; ++i) {
        const bool is_match = std::binary_search(hunk.matches.begin(), hunk.matches.end(), i);
        const char* marker = is_match ? ":" : "-";
        std::string text = file.text(i);
        std::string line = numbers ? file.path + marker + std::to_string(i + 1) + marker + " " + text
                                   : file.path + marker + text;
        if (!add(std::move(line))) return SearchResult{join_lines(lines), cut};
        if (i == SIZE_MAX) break;
      }
    }
    if (truncated) {
      lines.emplace_back(kGrepCollectionTrailer);
    } else if (pages.more()) {
      lines.push_back("... (showing " + std::to_string(limit) + " of " + std::to_string(pages.total()) +
                      " hunks; pass head_limit=0 or higher offset for more)");
    }
    return SearchResult{join_lines(lines), cut};
  }

  SearchToolsOptions options_;
};

}  // namespace

std::string clip_match_line(std::string_view line, std::size_t max_bytes) {
  return clip_kept_line(line, line.size(), max_bytes);
}

ToolHandle make_grep_tool(const SearchToolsOptions& options) { return std::make_shared<GrepTool>(options); }

}  // namespace tevra::tools
