// search_and_read: a regex search whose best few files come back as numbered windows around
// their hits; every file shown in full counts as read, so the model may edit it next.
#include <algorithm>

#include "core/base/utf8.h"
#include "core/base/saturating.h"
#include "core/json/json.h"
#include "core/tools/file/file_io.h"
#include "core/tools/file/guard_output.h"
#include "core/tools/file/read_format.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/tool_support.h"
#include "core/tools/search/file_scan.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/path_glob.h"
#include "core/tools/search/search_and_read.h"
#include "core/tools/search/search_support.h"
#include "core/tools/search/search_tools.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

// The defaults are written here and again in the field list below, so a change to one needs the
// same change to the other. The ranges are not part of the type: `find` checks that top_k is 1 to
// 10 and context_lines 1 to 100 before it uses them.
struct SearchAndReadInput {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  bool case_insensitive = false;
  std::uint64_t top_k = 3;
  std::uint64_t context_lines = 20;
};

}  // namespace tevra::tools

// A specialisation of a tevra::json template can't be declared inside tevra::tools, which is why
// that namespace is closed above and opened again below. It has to come before `find`, whose
// read_json_value call uses it.
template <>
struct tevra::json::Describe<tevra::tools::SearchAndReadInput> {
  using T = tevra::tools::SearchAndReadInput;
  static constexpr std::string_view name = "SearchAndReadInput";
  static inline const auto fields = std::tuple{
      field("pattern", &T::pattern),
      field("path", &T::path, omit_if_none),
      field("glob", &T::glob, omit_if_none),
      field("case_insensitive", &T::case_insensitive, with_default(false)),
      field("top_k", &T::top_k, with_default(std::uint64_t{3})),
      field("context_lines", &T::context_lines, with_default(std::uint64_t{20}))};
};

namespace tevra::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSearchAndReadTool = "search_and_read";
// Bounds the memory one file's hits can take. Hits beyond it still count for the ranking and the
// totals but get no window of their own.
constexpr std::size_t kMaxHitLines = 8192;
constexpr std::string_view kSearchAndReadCollectionTrailer =
    "\n\n... [truncated by repo_search_guard: matching collection limit reached; narrow path or pattern to continue]";

// What `search` hands to `find`. When the file limit stops the walk, the totals include the
// matching file that went over it while `files` does not, so total_files is then one more than
// files.size().
struct SearchOutcome {
  std::vector<FileHits> files;
  std::uint64_t total_lines = 0;
  std::uint64_t total_files = 0;
  bool limit_reached = false;
  // The search's budget and deadline, which reading the shown files again keeps to as well.
  WalkBudget budget;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The bytes of a file's start that its read stamp covers.
constexpr std::size_t kStampBytes = 4096;

}  // namespace

// Example with 2 context lines and hits on 3, 8 and 20: the raw windows are 1-5, 6-10 and 18-22.
// The second starts right after the first ends, so they join, and the result is 1-10 and 18-22.
std::vector<std::pair<std::uint64_t, std::uint64_t>> hit_windows(const FileHits& file, std::uint64_t context_lines) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  for (std::uint64_t h : file.hit_lines) {
    windows.emplace_back(h > context_lines ? std::max<std::uint64_t>(h - context_lines, 1) : 1,
                         base::saturating_add(h, context_lines));
  }
  // The merge below compares a window only with the last merged one, which is enough only when the
  // starts ascend.
  std::sort(windows.begin(), windows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // Cutting the windows at the file's last line later never changes which of them merge: every
  // window starts at or before a hit, so within the file.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (auto w : windows) {
    // The added 1 joins windows that merely touch, so no heading splits two consecutive lines.
    if (!merged.empty() && w.first <= base::saturating_add(merged.back().second, 1)) {
      // The later window may end earlier. Hits 3 and 10 with 20 context lines both start at 1 but
      // end at 23 and 30, and the sort leaves their order open.
      merged.back().second = std::max(merged.back().second, w.second);
    } else {
      merged.push_back(w);
    }
  }
  return merged;
}

// Text flows through two buffers: `pend` collects the lines of the current window, and `flush`
// writes its heading and then those lines into the block through `put`. Both buffers keep counting
// bytes after they stop storing them, so `size` is the true length of the block even when `text`
// is cut at `keep`.
RenderedBlock render_file_block(const FileHits& file, std::uint64_t context_lines, std::uint64_t keep,
                                const WindowLines& read) {
  const auto windows = hit_windows(file, context_lines);
  RenderedBlock block;
  // Stores what still fits and counts everything. With keep 10 and size 8, a text of 5 bytes adds
  // 2 bytes to the text and brings the size to 13.
  auto put = [&](std::string_view text) {
    if (block.size < keep)
      block.text.append(
          text.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(keep - block.size, text.size()))));
    block.size += text.size();
  };
  put("=== " + file.display_path + " (" + std::to_string(file.hits) + " hits) ===");
  // Each window's lines wait until the window is complete: its heading names its last line, which
  // the file's end may cut. The lines a window holds in waiting are as bounded as the block.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // Windows are 1-based and ranges 0-based, both inclusive: window 1-10 becomes 0-9. The minimum
  // matters where size_t is narrower than 64 bits.
  for (auto [first, last] : windows) {
    ranges.emplace_back(static_cast<std::size_t>(std::min<std::uint64_t>(first - 1, SIZE_MAX)),
                        static_cast<std::size_t>(std::min<std::uint64_t>(last - 1, SIZE_MAX)));
  }
  std::size_t w = 0;
  RenderedBlock pending;
  // Closes window `w` with the last line it really reached and moves on to the next. It has to run
  // once per window and in order, since `w` also tells the reading loop which window a line
  // belongs to.
  auto flush = [&](std::uint64_t last) {
    put("\n--- lines " + std::to_string(windows[w].first) + "-" + std::to_string(last) + " ---");
    put(pending.text);
    block.size += pending.size - pending.text.size();
    pending = RenderedBlock{};
    ++w;
  };
  auto pend = [&](std::string_view text) {
    // The heading is not written yet, so this room is slightly too large and `put` cuts again in
    // `flush`. A window clipped here always brings the block's size to `keep` or beyond, so no
    // later text can land behind the gap.
    const std::uint64_t room = keep > block.size ? keep - block.size : 0;
    if (pending.size < room) {
      pending.text.append(
          text.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room - pending.size, text.size()))));
    }
    pending.size += text.size();
  };
  const std::optional<std::uint64_t> line_count = read(ranges, [&](std::size_t line, std::string_view text) {
    const std::uint64_t k = std::uint64_t{line} + 1;
    while (w < windows.size() && windows[w].second < k) flush(windows[w].second);
    // The line break goes in front of each line, so the block ends without one and the assembler
    // adds its own separator.
    pend("\n");
    pend(number_line(k, text));
  });
  // The windows the file's end cut, or that lie past it.
  while (w < windows.size()) flush(line_count ? std::min(*line_count, windows[w].second) : windows[w].second);
  return block;
}

// Nothing is cut here because `keep` is the largest 64-bit number. The reader handed over below
// imitates a file reader on lines already in memory.
std::string render_file_block(const FileHits& file, std::string_view content, std::uint64_t context_lines) {
  const std::vector<std::string_view> lines = search::split_lines(content);
  return render_file_block(
             file, context_lines, UINT64_MAX,
             [&](const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                 const std::function<void(std::size_t, std::string_view)>& line) -> std::optional<std::uint64_t> {
               for (auto [first, last] : ranges) {
                 for (std::size_t i = first; i <= last && i < lines.size(); ++i) line(i, lines[i]);
                 if (last >= lines.size()) return lines.size();
               }
               return std::nullopt;
             })
      .text;
}

// Each round works out the trailer that would be needed if this block did not fit, and takes the
// block only if there is also space for that trailer. The first block that doesn't fit ends the
// output; smaller ones after it are not tried, so the shown files are the leading ones of the
// ranking.
AssembledOutput assemble_output(std::string_view header, const std::vector<RenderedBlock>& blocks, bool limit_reached,
                                std::uint64_t cap) {
  std::string out(header);
  std::vector<std::size_t> ends;
  for (const RenderedBlock& block : blocks) {
    // The 2 is the blank line put before a block. The full size is used, not the stored text: a
    // block that was clipped at the cap is larger than the cap, fails the test below, and so never
    // appears half shown.
    const std::uint64_t candidate = out.size() + 2 + block.size;
    std::string trailer;
    std::uint64_t reserve = 0;
    if (limit_reached) {
      // Up to a third of the cap is kept for what is already written, and the trailer is cut to
      // the rest. With cap 90 and a header of 80 bytes, 30 bytes stay for the header and the
      // trailer gets 60.
      const std::uint64_t keep_back = std::min<std::uint64_t>(std::max<std::uint64_t>(cap / 3, 1), out.size());
      const std::uint64_t room = cap > keep_back ? cap - keep_back : 0;
      trailer = std::string(base::utf8_cut(kSearchAndReadCollectionTrailer,
                                           static_cast<std::size_t>(std::min<std::uint64_t>(room, SIZE_MAX))));
      reserve = trailer.size();
    } else {
      trailer = "\n... [truncated by repo_search_guard: output cap " + std::to_string(cap) + " bytes; original " +
                std::to_string(candidate) + " bytes; narrow path, pattern, or window to continue]";
      // When even the full trailer is longer than the cap, a shorter marker takes its place, cut
      // to the cap as well. With cap 10 the output is the marker's first 10 bytes and nothing
      // else.
      if (cap < trailer.size()) {
        const std::string short_marker = "...[truncated by repo_search_guard at " + std::to_string(cap) + " bytes]";
        trailer = std::string(base::utf8_cut(short_marker, static_cast<std::size_t>(cap)));
        reserve = std::min<std::uint64_t>(cap, trailer.size());
      } else {
        // At least 180 bytes are held back, even for a shorter trailer and even for the last
        // block. With cap 65536 that leaves 65356 bytes for the header and blocks.
        reserve = std::max<std::uint64_t>(trailer.size(), 180);
      }
    }
    const std::uint64_t room = cap > reserve ? cap - reserve : 0;
    if (candidate > room) {
      AssembledOutput r;
      // The header alone may be longer than the room, so the text is cut here too, between
      // characters and not inside one.
      r.text = std::string(base::utf8_cut(out, static_cast<std::size_t>(std::min<std::uint64_t>(room, out.size()))));
      r.text += trailer;
      // Only blocks that end within the cut count. The caller marks that many files as read, so a
      // file whose block was cut must not be among them.
      r.fully_shown = static_cast<std::size_t>(
          std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= room; }));
      return r;
    }
    out += "\n\n";
    out += block.text;
    ends.push_back(out.size());
  }
  if (limit_reached) out += kSearchAndReadCollectionTrailer;
  return AssembledOutput{std::move(out), blocks.size()};
}

namespace {

// Both ways into the tool end in `find`, which differs only in whether it is asked to tell if
// nothing was found. The object holds just its options; everything that belongs to one search
// lives in local variables of the call.
class SearchAndReadTool final : public BuiltinTool {
 public:
  explicit SearchAndReadTool(SearchToolsOptions options)
      : BuiltinTool(BuiltinToolId::kSearchAndRead), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    return pattern_path_summary(input, options_.working_dir);
  }

  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    return find(std::move(input), context, nullptr);
  }

  // As `call`; a search that found nothing is marked as having gone nowhere (the model reads the
  // same text), so that searches varied from answer to answer that find nothing make no progress.
  ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const override {
    // `find` sets this for a blocked search and for one without matches. An error leaves it false.
    bool nothing = false;
    ToolCallText text = find(std::move(input), context, &nothing);
    return output_of(std::move(text), nothing);
  }

  // Checks the input, asks the guard, searches, renders the best files, fits them to the cap, and
  // only then marks files as read and records the report. `nothing` may be null. A failure on the
  // way returns before any file is marked as read.
  ToolCallText find(nlohmann::json input, const ToolContext& context, bool* nothing) const {
    auto fail = [](std::string msg) { return std::unexpected(search_tool_error(std::move(msg))); };
    auto parsed = json::read_json_value<SearchAndReadInput>(input);
    if (!parsed) return fail("search_and_read: invalid input: " + parsed.error().to_string());
    const SearchAndReadInput& in = *parsed;
    if (in.pattern.empty()) return fail("search_and_read: invalid input: pattern must not be empty");
    if (in.top_k < 1 || in.top_k > 10) return fail("search_and_read: invalid input: top_k must be between 1 and 10");
    if (in.context_lines < 1 || in.context_lines > 100) {
      return fail("search_and_read: invalid input: context_lines must be between 1 and 100");
    }
    const bool root_search = is_workspace_root_search(context, in.path);
    const auto& cfg = context.repo_search;
    const std::uint64_t cap = cfg.read.max_result_bytes;
    // The guard is asked before anything is walked, so a refused search costs no directory
    // listing.
    if (cfg.repo_root_fail_fast && repo_search_guard_blocks(in.pattern, root_search, in.glob)) {
      if (nothing != nullptr) *nothing = true;
      return guard_block_result(context, kSearchAndReadTool, cap);
    }
    std::string error;
    WalkFilter filter(context);
    auto outcome = search(in, context, root_search, filter, error);
    if (!outcome) {
      if (error.empty()) return std::unexpected(AgentError::cancelled());
      return fail(std::move(error));
    }
    // A cancel that arrives just after the walk still ends the call, before files are read again
    // for rendering.
    if (context.cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
    if (outcome->files.empty()) {
      if (nothing != nullptr) *nothing = true;
      return guard_finish_output(context, kSearchAndReadTool,
                                 filter.with_note("No matches found for pattern `" + in.pattern + "`."), cap,
                                 outcome->limit_reached);
    }
    // `search` returns the files already ranked, so the first `shown` are the best ones.
    const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(in.top_k, outcome->files.size()));
    std::vector<RenderedBlock> blocks;
    std::vector<std::pair<fs::path, FileStamp>> stamps;
    for (std::size_t i = 0; i < shown; ++i) {
      const FileHits& f = outcome->files[i];
      // The stamp is taken before the block's lines are read. If the file changes in between, the
      // stamp still holds the older size and time.
      auto meta = file_metadata(f.path);
      if (!meta) return fail(meta.error().for_tool(kSearchAndReadTool, f.path));
      // The stamp reads only the file's start, and the block only its windows' lines: a shown
      // file is never held whole.
      auto start = read_file_start(f.path, kStampBytes);
      if (!start) return fail(start.error().for_tool(kSearchAndReadTool, f.path));
      stamps.emplace_back(f.path, file_stamp(meta->size, meta->modified, *start));
      // The reader can return only a line count, so a failure and the way the read ended are
      // carried out through these two variables and checked after rendering.
      std::optional<FileIoError> failure;
      LinesEnd end = LinesEnd::kDone;
      blocks.push_back(render_file_block(
          f, in.context_lines, cap,
          [&](const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
              const std::function<void(std::size_t, std::string_view)>& line) -> std::optional<std::uint64_t> {
            auto read = read_line_ranges(f.path.native(), ranges, kClipLineBytes + 1, context.cancel, outcome->deadline,
                                         [&](std::size_t i, std::string_view text, std::uint64_t) {
                                           line(i, text);
                                           return true;
                                         });
            if (!read) {
              failure = read.error();
              return std::nullopt;
            }
            end = read->end;
            return read->line_count;
          }));
      // The block has been added even when its read failed or stopped early. These checks return
      // before it can reach the output.
      if (failure) return fail(failure->for_tool(kSearchAndReadTool, f.path));
      if (end == LinesEnd::kCancelled) return std::unexpected(AgentError::cancelled());
      if (end == LinesEnd::kPastDeadline) {
        return fail(file_scope_too_large_error(kSearchAndReadTool, outcome->budget, f.path));
      }
    }
    std::string header;
    if (outcome->limit_reached) {
      header = "Pattern: `" + in.pattern + "` matched at least " + std::to_string(outcome->total_lines) +
               " lines in at least " + std::to_string(outcome->total_files) + " files. Showing top " +
               std::to_string(shown) + " collected before match-file limit:";
    } else {
      header = "Pattern: `" + in.pattern + "` matched " + std::to_string(outcome->total_lines) + " lines in " +
               std::to_string(outcome->total_files) + " files. Showing top " + std::to_string(shown) + ":";
    }
    AssembledOutput out = assemble_output(header, blocks, outcome->limit_reached, cap);
    auto tracker = tracker_of(context);
    // Blocks and stamps share their order, so the count of whole blocks is also the count of
    // stamps to record.
    for (std::size_t i = 0; i < out.fully_shown && i < stamps.size(); ++i) {
      tracker->record_read(stamps[i].first, stamps[i].second);
    }
    // Left empty when the file limit stopped the walk, since the full size is then unknown.
    std::optional<std::uint64_t> raw;
    if (!outcome->limit_reached) {
      std::uint64_t total = header.size();
      // The same sum the assembler makes, without a trailer: a header of 80 bytes and blocks of
      // 1000 and 500 give 80 + 1002 + 502 = 1584.
      for (const auto& b : blocks) total += 2 + b.size;
      raw = total;
    }
    // Has to come before the return, which moves the text away. The size recorded is that of the
    // text before the filter's note is added.
    guard_record_report(context, kSearchAndReadTool, raw, out.text.size(), cap,
                        out.fully_shown < blocks.size() || outcome->limit_reached);
    return filter.with_note(std::move(out.text));
  }

 private:
  // nullopt with `error` empty when cancelled.
  std::optional<SearchOutcome> search(const SearchAndReadInput& in, const ToolContext& context, bool root_search,
                                      WalkFilter& filter, std::string& error) const {
    const auto& cfg = context.repo_search;
    if (context.cancel.is_cancelled()) return std::nullopt;
    auto prepared = prepare_content_search(context, kSearchAndReadTool, in.path, in.pattern, in.case_insensitive,
                                           in.glob);
    if (!prepared) {
      error = prepared.error();
      return std::nullopt;
    }
    const auto& targets = prepared->targets;
    const std::optional<search::PathGlob>& glob = prepared->query.glob;
    // Generated files are hidden only in a search of a whole root without a glob. Naming a
    // subfolder or giving a glob brings them back.
    const bool artifact_filter = !in.glob && cfg.artifact_guard && root_search;
    WalkBudget budget = walk_budget_new(cfg.walk.max_entries, cfg.walk.deadline_ms);
    // A configured 0 counts as 1, so the first matching file is always kept and a stopped walk
    // never comes back with an empty list.
    const std::uint64_t file_limit = std::max<std::uint64_t>(cfg.grep.max_files, 1);
    SearchOutcome outcome;

    // Every hit is counted for the ranking; the first few thousand are kept for the windows.
    ScanOptions scan;
    scan.keep_hits = kMaxHitLines;
    scan.count_all = true;
    scan.deadline = scan_deadline(budget);
    if (options_.scan_ahead_bytes) scan.ahead_bytes = *options_.scan_ahead_bytes;
    // Copied before the walk, so the copy's visited count stays 0. It serves for the wording of a
    // deadline refusal while the shown files are read.
    outcome.budget = budget;
    outcome.deadline = scan.deadline;
    FileScanner scanner(prepared->query.matcher, kSearchAndReadTool, context.cancel, scan, options_.search_threads);
    // A display maker remembers its current root and changes it during a call, so threads must not
    // share one. Each thread index picks its own.
    std::vector<SearchDisplayPaths> display_of(scanner.threads() + 1, SearchDisplayPaths(context.working_dir));
    auto walked = scan_search(
        targets, kSearchAndReadTool, budget, context.cancel, scanner,
        [&](const std::string& path, const fs::path& target, std::size_t thread) -> std::optional<std::string> {
          // The filters below look at the shown path, not the absolute one. With the working
          // folder `/build/w`, a file shows as `src/a.rs` and is not taken for build output
          // because of a folder above the workspace.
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
          FileHits hits;
          // The scanner counts lines from 0, the windows from 1.
          for (const KeptLine& h : f.hits) hits.hit_lines.push_back(h.line + 1);
          // A file whose scan left its hits to the walk's thread is counted here.
          if (f.more) {
            scanner.resume(f, [&](std::size_t line, std::string_view, std::uint64_t) {
              // Beyond the bound the line is dropped, but the callback still returns true so that
              // the rest of the file is counted.
              if (hits.hit_lines.size() < kMaxHitLines) hits.hit_lines.push_back(line + 1);
              return true;
            });
            switch (f.status) {
              case ScannedFile::Status::kOk:
              case ScannedFile::Status::kBinary: break;
              case ScannedFile::Status::kCancelled: return SearchStep::kStop;
              case ScannedFile::Status::kPastDeadline:
                err = file_scope_too_large_error(kSearchAndReadTool, budget, f.path);
                return SearchStep::kFail;
              case ScannedFile::Status::kFailed: err = std::move(f.error); return SearchStep::kFail;
            }
          }
          if (f.hit_count == 0) return SearchStep::kContinue;
          hits.hits = f.hit_count;
          outcome.total_lines = base::saturating_add(outcome.total_lines, hits.hits);
          outcome.total_files = base::saturating_add(outcome.total_files, 1);
          // The totals are raised before this test. With a limit of 2, the third matching file
          // makes total_files 3, is not kept, and stops the walk; exactly two matching files do
          // not set the flag.
          if (outcome.files.size() >= file_limit) {
            outcome.limit_reached = true;
            return SearchStep::kStop;
          }
          hits.display_path = std::move(f.display);
          hits.path = std::filesystem::path(std::move(f.path));
          outcome.files.push_back(std::move(hits));
          return SearchStep::kContinue;
        },
        filter);
    // A walk stopped by the file limit is neither cancelled nor failed, so it goes on to the
    // ranking with the files it has.
    if (walked.end == SearchWalkOutcome::End::kCancelled) return std::nullopt;
    if (walked.end == SearchWalkOutcome::End::kFailed) {
      error = std::move(walked.error);
      return std::nullopt;
    }
    // Ranks by the full hit count, not by the kept lines, so a file with 9000 hits comes before
    // one with 8500 although both keep 8192. Equal counts go by path, which keeps the order
    // independent of the walk.
    std::stable_sort(outcome.files.begin(), outcome.files.end(), [](const FileHits& a, const FileHits& b) {
      if (a.hits != b.hits) return a.hits > b.hits;
      return display_path_less(a.display_path, b.display_path);
    });
    return outcome;
  }

  SearchToolsOptions options_;
};

}  // namespace

ToolHandle make_search_and_read_tool(const SearchToolsOptions& options) {
  return std::make_shared<SearchAndReadTool>(options);
}

std::vector<ToolHandle> make_search_tools(const SearchToolsOptions& options) {
  return {make_grep_tool(options), make_glob_tool(options), make_list_dir_tool(options),
          make_search_and_read_tool(options)};
}

}  // namespace tevra::tools
