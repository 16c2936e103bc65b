// The bounds of a search inside one file: what a scan keeps, where it stops and goes on, lines
// too long to hold, and the deadline, through the scanner and through grep and search_and_read.
#include "core/tools/search/file_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/tools/file/test_context.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/search_tools.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct BoundsFixture : testing_support::ToolFixture {
  BoundsFixture() { ctx.repo_search.repo_root_fail_fast = false; }
  std::string ok(const ToolHandle& tool, const json& input) {
    auto r = tool->call(input, ctx);
    EXPECT_TRUE(r) << input.dump() << " -> " << (r ? "" : r.error().message);
    return r ? *r : std::string();
  }
  std::string err(const ToolHandle& tool, const json& input) {
    auto r = tool->call(input, ctx);
    EXPECT_FALSE(r) << input.dump();
    return r ? std::string() : r.error().message;
  }
  std::optional<session::ToolGuardReport> report() const { return ctx.shared.guard_reports->get("call-1"); }
  // A file of `size` bytes that starts with `head` and holds only NUL bytes after it, without
  // taking the space: past the head, one line as long as the file.
  void sparse(std::string_view rel, std::string_view head, off_t size) const {
    write(rel, head);
    ASSERT_EQ(::truncate(path(rel).c_str(), size), 0);
  }
};

// Scans `text` as a file with the given limits; the lines of every hit.
std::vector<std::size_t> scanned_hit_lines(const fs::path& file, const search::LineMatcher& m, LineLimits limits) {
  ScanOptions options;
  options.count_all = true;
  options.keep_hits = SIZE_MAX;
  options.lines = limits;
  async::CancelToken cancel;
  FileScanner scanner(m, "grep", cancel, options, 0);
  ScannedFile f;
  f.path = file.native();
  std::atomic<bool> abandoned{false};
  scanner.scan(f, 0, abandoned);
  EXPECT_EQ(f.status, ScannedFile::Status::kOk);
  std::vector<std::size_t> out;
  for (const KeptLine& h : f.hits) out.push_back(h.line);
  return out;
}

// A line longer than the hold is searched in overlapping parts: every pattern whose matches are
// short finds exactly the lines a test of each whole decoded line finds, whatever the parts' seams
// cut (characters, "\r"s, word boundaries, the line's ends).
TEST(FileScan, LongLinesFindWhatWholeLinesFind) {
  const std::vector<std::string> patterns{"a",     "^a",     "a$",     "^$",    "ab",     "\\bab\\b", "b|^c",
                                          "é",     "ab|cx",  "abc?x",  "ss|ab", "^ab$",   "a\\.b",    "éa",
                                          "(ab)c", "b[ac]x", "\\x61b", "a\\sb", "(?i)AB", "[^ab]",    "\\Aa",
                                          "a\\z",  "\\Bb",   "x\\b$",  "^.",    "\\xff",  "\\x{FFFD}"};
  const std::vector<std::string> tokens{"a",    "b", "c",  "x",  " ", "\r",           "\xc3\xa9",        "\xc3",
                                        "\xff", "K", "ab", "AB", ".", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "lines.txt";
  std::mt19937 rng(17);
  for (int round = 0; round < 100; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 6);
    for (int l = 0; l < lines; ++l) {
      const int n = static_cast<int>(rng() % (l % 2 == 0 ? 2500 : 30));
      for (int i = 0; i < n; ++i) text += tokens[rng() % tokens.size()];
      if (l + 1 < lines || rng() % 2) text += "\n";
    }
    tevra::testing::write_file(file, text);
    std::string storage;
    const auto whole = search::split_lines(search::decode_lossy(text, storage));
    for (const auto& p : patterns) {
      auto m = search::LineMatcher::compile(p, round % 3 == 0);
      ASSERT_TRUE(m) << p;
      std::vector<std::size_t> want;
      for (std::size_t i = 0; i < whole.size(); ++i) {
        if (m->matches_line(whole[i])) want.push_back(i);
      }
      EXPECT_EQ(scanned_hit_lines(file, *m, LineLimits{1024, 8}), want) << "pattern " << p << " text [" << text << "]";
    }
  }
}

// A scan keeps no more hits than asked and stops at the next one; going on from there gives the
// rest, in order, across the windows and the lines too long to hold.
TEST(FileScan, KeepLimitStopsAndTheScanGoesOnFromThere) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "hits.txt";
  std::string text;
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < 3000; ++i) {
    if (i % 7 == 2) {
      text += fmt::format("needle {:010}\n", i);
      want.push_back(i);
    } else if (i == 1000) {
      text += std::string(5000, 'y') + " needle long\n";
      want.push_back(i);
    } else {
      text += "other\n";
    }
  }
  tevra::testing::write_file(file, text);
  auto m = search::LineMatcher::compile("needle", false);
  ASSERT_TRUE(m);
  // Past what the files scanned ahead may hold together a scan keeps nothing more either, and is
  // gone on with in the same way.
  struct Case {
    std::size_t keep;
    std::size_t ahead;
    std::size_t kept;
  };
  const std::size_t hit_bytes = sizeof(KeptLine) + 16;
  const Case cases[] = {
      {1, SIZE_MAX, 1}, {3, SIZE_MAX, 3}, {100, SIZE_MAX, 100}, {143, SIZE_MAX, 143}, {100, 3 * hit_bytes, 3}};
  for (const Case& c : cases) {
    ScanOptions options;
    options.keep_hits = c.keep;
    options.keep_text = 16;
    options.ahead_bytes = c.ahead;
    options.lines = LineLimits{1024, 64};
    async::CancelToken cancel;
    FileScanner scanner(*m, "grep", cancel, options, 0);
    std::atomic<bool> abandoned{false};
    ScannedFile f;
    f.path = file.native();
    scanner.scan(f, 0, abandoned);
    ASSERT_EQ(f.status, ScannedFile::Status::kOk);
    ASSERT_EQ(f.hits.size(), c.kept);
    EXPECT_TRUE(f.more);
    EXPECT_FALSE(f.line_count);
    // What a scan held is given back: the same scan again keeps as much.
    EXPECT_EQ(scanner.held(f), c.kept * hit_bytes);
    scanner.release(scanner.held(f));
    ScannedFile again;
    again.path = file.native();
    scanner.scan(again, 0, abandoned);
    EXPECT_EQ(again.hits.size(), c.kept);
    std::vector<std::size_t> got;
    for (const KeptLine& h : f.hits) {
      got.push_back(h.line);
      EXPECT_LE(h.length, 16u);
    }
    scanner.resume(f, [&](std::size_t line, std::string_view text, std::uint64_t) {
      got.push_back(line);
      EXPECT_LE(text.size(), 16u);
      return true;
    });
    EXPECT_EQ(f.status, ScannedFile::Status::kOk);
    EXPECT_EQ(got, want) << "keeping " << c.keep;
    EXPECT_EQ(f.line_count, 3001u);
  }
}

TEST(GrepBounds, ResultCapEndsTheSearchInsideOneFile) {
  BoundsFixture fx;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += fmt::format("match {}\n", i);
  fx.write("big.txt", text);
  fx.ctx.repo_search.grep.max_results = 5;
  const ToolHandle grep = make_grep_tool();
  std::string six;
  for (int i = 0; i < 6; ++i) six += fmt::format("big.txt:{}: match {}\n", i + 1, i);
  EXPECT_EQ(fx.ok(grep, {{"pattern", "match"}, {"output_mode", "content"}, {"head_limit", 0}}),
            six +
                "... [truncated by repo_search_guard: matching collection limit reached; narrow path or pattern to "
                "continue]");
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kTruncated);
  EXPECT_FALSE(fx.report()->raw_result_bytes);
  EXPECT_EQ(fx.ok(grep, {{"pattern", "match 19999[0-9]"}, {"output_mode", "count"}}), "big.txt: 10 matches");
}

// Content with context pages hunks across every hit of a file, past those its scan keeps ahead of
// the walk, and stops once the lines it shows surely fill the output.
TEST(GrepBounds, ContextPagesGoOnPastTheHitsKeptAhead) {
  BoundsFixture fx;
  std::string text;
  for (int i = 0; i < 30000; ++i) text += i % 3 == 0 ? fmt::format("needle {}\n", i) : fmt::format("x{}\n", i);
  fx.write("f.txt", text);
  const ToolHandle grep = make_grep_tool();
  // 10000 hunks of a match and the line after it; the page from the 9000th.
  EXPECT_EQ(
      fx.ok(grep, {{"pattern", "needle"}, {"output_mode", "content"}, {"-A", 1}, {"head_limit", 2}, {"offset", 9000}}),
      "f.txt:27001: needle 27000\nf.txt-27002- x27001\n--\nf.txt:27004: needle 27003\nf.txt-27005- x27004\n"
      "... (showing 2 of 10000 hunks; pass head_limit=0 or higher offset for more)");
  EXPECT_EQ(
      fx.ok(grep, {{"pattern", "needle"}, {"output_mode", "content"}, {"-B", 1}, {"offset", 9998}, {"head_limit", 0}}),
      "f.txt-29994- x29993\nf.txt:29995: needle 29994\n--\nf.txt-29997- x29996\nf.txt:29998: needle 29997");
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kPass);

  // Every line a match: one hunk as long as the file, cut at the output's budget (the guard's cap
  // raised to see it whole).
  fx.ctx.repo_search.grep.max_result_bytes = 1 << 20;
  std::string all;
  for (int i = 0; i < 400000; ++i) all += fmt::format("m{}\n", i);
  fx.write("all.txt", all);
  std::string want;
  for (int i = 0;; ++i) {
    const std::string line = fmt::format("all.txt:{}: m{}", i + 1, i);
    if (want.size() + line.size() + 1 > 65536) break;
    want += line + "\n";
  }
  want += "... (output truncated at 65536 bytes; refine pattern or pass `path`/`glob` to narrow)";
  EXPECT_EQ(
      fx.ok(grep, {{"pattern", "^m"}, {"path", "all.txt"}, {"output_mode", "content"}, {"-C", 1}, {"head_limit", 0}}),
      want);
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kTruncated);

  // One hit whose context is longer than the file: the lines are read again only as far as the
  // output can show them.
  std::string wide;
  for (int i = 0; i < 200000; ++i) {
    wide += i == 4 ? std::string("the hit\n") : fmt::format("w{} {}\n", i, std::string(90, 'w'));
  }
  fx.write("wide.txt", wide);
  want.clear();
  for (int i = 0;; ++i) {
    const std::string line = i == 4 ? std::string("wide.txt:5: the hit")
                                    : fmt::format("wide.txt-{}- w{} {}", i + 1, i, std::string(90, 'w'));
    if (want.size() + line.size() + 1 > 65536) break;
    want += line + "\n";
  }
  want += "... (output truncated at 65536 bytes; refine pattern or pass `path`/`glob` to narrow)";
  EXPECT_EQ(fx.ok(grep, {{"pattern", "the hit"}, {"path", "wide.txt"}, {"output_mode", "content"}, {"-C", 1000000}}),
            want);
}

// Lines longer than the hold are searched whole and shown with their whole length.
TEST(GrepBounds, LongLinesAreSearchedWholeAndShownClipped) {
  BoundsFixture fx;
  const std::size_t mib = std::size_t{1} << 20;
  std::string line(3 * mib + 123, 'y');
  line.replace(mib - 3, 6, "needle");  // across the first parts' seam
  line.replace(2 * mib + 500, 5, "\xc3\xa9tail");
  fx.write("long.txt", "short needle\n" + line + "\nlast needle\n");
  const ToolHandle grep = make_grep_tool();
  EXPECT_EQ(fx.ok(grep, {{"pattern", "needle"}, {"output_mode", "count"}}), "long.txt: 3 matches");
  EXPECT_EQ(fx.ok(grep, {{"pattern", "yneedley"}, {"output_mode", "content"}}),
            "long.txt:2: " + std::string(2048, 'y') + "\u2026 [line truncated, 2048 of " + std::to_string(line.size()) +
                " bytes shown]");
  EXPECT_EQ(fx.ok(grep, {{"pattern", "éta"}, {"output_mode", "count"}}), "long.txt: 1 matches");
  EXPECT_EQ(fx.ok(grep, {{"pattern", "^y+$"}, {"output_mode", "count"}}), "");
  EXPECT_EQ(fx.ok(grep, {{"pattern", "^yyy"}, {"output_mode", "count"}}), "long.txt: 1 matches");
  EXPECT_EQ(fx.ok(grep, {{"pattern", "yyy$"}, {"output_mode", "count"}}), "long.txt: 1 matches");
  EXPECT_EQ(fx.ok(grep, {{"pattern", "needle$"}, {"output_mode", "content"}, {"-B", 1}}),
            "long.txt:1: short needle\nlong.txt-2- " + std::string(2048, 'y') + "\u2026 [line truncated, 2048 of " +
                std::to_string(line.size()) + " bytes shown]\nlong.txt:3: last needle");
}

// The search's deadline ends a scan inside one file, however long its lines, and the error names
// that file rather than the tree; each search tool and mode alike.
TEST(GrepBounds, DeadlineEndsTheSearchInsideOneFile) {
  BoundsFixture fx;
  // 16 GiB of one line, read as fast as the kernel can hand out zeros: far longer than the deadline.
  fx.sparse("huge/data.bin", "header line without a NUL\n" + std::string(2000, 'a'), off_t{16} << 30);
  fx.ctx.repo_search.walk.deadline_ms = 400;
  const std::string file = fx.path("huge/data.bin").native();
  const std::string want = "search scope too large \u2014 ran longer than 1s inside `" + file +
                           "` before finishing. The file is too big to scan exhaustively. Leave it out with a "
                           "narrower `path` or `glob`, or read the part you need with read_file, and retry.";
  const ToolHandle grep = make_grep_tool();
  const ToolHandle sar = make_search_and_read_tool();
  struct Case {
    const ToolHandle& tool;
    const char* name;
    json input;
  };
  const Case cases[] = {
      {grep, "grep", {{"pattern", "needle"}, {"output_mode", "content"}}},
      {grep, "grep", {{"pattern", "needle"}, {"output_mode", "content"}, {"-C", 2}}},
      {grep, "grep", {{"pattern", "needle"}, {"output_mode", "count"}}},
      {grep, "grep", {{"pattern", "needle"}}},
      {grep, "grep", {{"pattern", "needle"}, {"path", "huge/data.bin"}}},
      {sar, "search_and_read", {{"pattern", "needle"}}},
  };
  for (const Case& c : cases) {
    json input = c.input;
    if (!input.contains("path")) input["path"] = "huge";
    EXPECT_EQ(fx.err(c.tool, input), std::string(c.name) + ": " + want) << input.dump();
  }
}

TEST(SearchAndReadBounds, ShownFilesAreReadOnlyAroundTheirHits) {
  BoundsFixture fx;
  const std::size_t mib = std::size_t{1} << 20;
  // A hit in a line of 3 MiB, then a hit far down a file of many lines.
  std::string text = std::string(3 * mib, 'z') + "needle\n";
  for (int i = 0; i < 100000; ++i) text += i == 90000 ? "needle again\n" : fmt::format("line {}\n", i);
  fx.write("big.txt", text);
  const std::string out = fx.ok(make_search_and_read_tool(), {{"pattern", "needle"}, {"context_lines", 1}});
  EXPECT_EQ(out,
            "Pattern: `needle` matched 2 lines in 1 files. Showing top 1:\n\n=== big.txt (2 hits) ===\n"
            "--- lines 1-2 ---\n   1  " +
                std::string(2000, 'z') +
                " [truncated]\n   2  line 0\n--- lines 90001-90003 ---\n90001  line "
                "89999\n90002  needle again\n90003  line 90001");
}

}  // namespace
}  // namespace tevra::tools
