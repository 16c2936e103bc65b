/*
 * Checks the grep tool, and the line matching beneath it, mostly by writing file trees to disk,
 * calling the tool with JSON input and comparing the text it returns. Tests that need files build
 * their own fixture, then write files, set limits in `ctx.repo_search` and call the tool, in that
 * order. Limits and files stay in place for later calls on the same fixture, so the order of steps
 * within a test matters. Two further kinds of check compare independent routes to one answer:
 * searches with different thread settings, and the raw-text scan against matching decoded lines
 * one by one.
 */
#include <unistd.h>

#include <algorithm>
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

struct GrepFixture : testing_support::ToolFixture {
  ToolHandle tool = make_grep_tool();
  // Off by default here, because a search from the root may otherwise be answered by the guard
  // instead of being run. GuardBlockBudgetAndArtifacts turns it on again to test exactly that.
  GrepFixture() { ctx.repo_search.repo_root_fail_fast = false; }
  ToolCallText run(const json& input) { return tool->call(input, ctx); }
  // Expects success and returns the output. A failed call is recorded and yields an empty string,
  // so the test runs on; an empty result alone does not tell failure from "no matches".
  std::string ok(const json& input) {
    auto r = run(input);
    EXPECT_TRUE(r) << input.dump() << " -> " << (r ? "" : r.error().message);
    return r ? *r : std::string();
  }
  // The reverse of ok(): expects a failure and returns only its message. Use run() where the kind
  // of error matters too.
  std::string err(const json& input) {
    auto r = run(input);
    EXPECT_FALSE(r) << input.dump();
    return r ? std::string() : r.error().message;
  }
  // Looks up the guard report under "call-1". Tests dereference the result directly, so call it
  // only after a run that leaves a report.
  std::optional<session::ToolGuardReport> report() const { return ctx.shared.guard_reports->get("call-1"); }
};

// Each line gets its own "\n", the last one included, so the text ends with a newline.
std::string repeat_lines(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(line) + "\n";
  return out;
}

// Counts newlines plus one, which suits tool output because that has no newline at its end: "a\nb"
// gives 2. Empty output counts as 0, not 1. A closing notice counts as a line as well.
int count_lines(const std::string& s) {
  return s.empty() ? 0 : 1 + static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Pins the step between paging and truncation. With 51 matches the total is still known and the
// notice offers more pages; with 52 the collection itself stops, so no total is given and the
// report says kTruncated. Both outputs have 51 lines: 50 matches and the notice.
TEST(Grep, ContentModeFiftyOneVersusFiftyTwoMatches) {
  GrepFixture fx;
  fx.write("a.txt", repeat_lines("hit", 51));
  std::string out = fx.ok({{"pattern", "hit"}, {"output_mode", "content"}});
  EXPECT_EQ(count_lines(out), 51);
  EXPECT_TRUE(out.starts_with("a.txt:1: hit\n"));
  EXPECT_TRUE(out.ends_with("\n... (showing 50 of 51 results; pass head_limit=0 or higher offset for more)")) << out;
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kPass);

  fx.write("a.txt", repeat_lines("hit", 52));
  out = fx.ok({{"pattern", "hit"}, {"output_mode", "content"}});
  EXPECT_EQ(count_lines(out), 51);
  EXPECT_TRUE(
      out.ends_with("\n... [truncated by repo_search_guard: matching collection limit reached; narrow path "
                    "or pattern to continue]"));
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kTruncated);
  // A truncated search leaves the raw size unset in the report.
  EXPECT_FALSE(fx.report()->raw_result_bytes);
}

TEST(Grep, FileLimitAndPaging) {
  GrepFixture fx;
  for (int i = 0; i < 25; ++i) fx.write(fmt::format("f{:02}.txt", i), "needle\n");
  std::string out = fx.ok({{"pattern", "needle"}});
  // 20 names and the notice: the default file limit cuts the 25 matching files.
  EXPECT_EQ(count_lines(out), 21);
  EXPECT_TRUE(out.starts_with("f00.txt\nf01.txt\n"));  // names come in byte order
  EXPECT_TRUE(out.ends_with("limit reached; narrow path or pattern to continue]"));

  // Raised well above 25 so that the cases below show the effect of paging alone, without the
  // collection limit.
  fx.ctx.repo_search.grep.max_files = 1000;
  struct Case {
    json extra;
    int lines;
    std::string first;
    std::string last;
  };
  // Zero means different things: `head_limit` 0 lifts the limit, while `max_results` 0 still shows
  // one file. The notice appears only if files remain after the page: 3 from offset 22 are f22 to
  // f24 and reach the end, but 3 from offset 21 stop at f23, so the notice makes a fourth line. An
  // offset past the end gives empty output, not an error.
  const Case cases[] = {
      {{{"offset", 5}}, 20, "f05.txt", "f24.txt"},  // a non-zero offset pages 250 at a time
      {{{"head_limit", 0}, {"offset", 5}}, 20, "f05.txt", "f24.txt"},
      {{{"max_results", 0}}, 2, "f00.txt", "... (showing 1 of 25 files; pass head_limit=0 or higher offset for more)"},
      {{{"max_results", 5000}}, 25, "f00.txt", "f24.txt"},
      {{{"head_limit", 3}, {"offset", 22}}, 3, "f22.txt", "f24.txt"},
      {{{"head_limit", 3}, {"offset", 21}},
       4,
       "f21.txt",
       "... (showing 3 of 25 files; pass head_limit=0 or higher offset for more)"},
      {{{"offset", 40}}, 0, "", ""},
  };
  for (const auto& c : cases) {
    json in = {{"pattern", "needle"}};
    // Merges the case's fields into the base input, so each case states only what differs.
    in.update(c.extra);
    out = fx.ok(in);
    EXPECT_EQ(count_lines(out), c.lines) << in.dump() << "\n" << out;
    // An empty output has no first or last line to compare.
    if (c.lines == 0) continue;
    EXPECT_TRUE(out.starts_with(c.first + "\n") || out == c.first) << in.dump();
    EXPECT_TRUE(out.ends_with("\n" + c.last)) << in.dump() << "\n" << out;
  }
  // Exactly 20 matching files at a limit of 20: all 20 names come back with no notice, so reaching
  // the limit without going past it is not truncation.
  fx.ctx.repo_search.grep.max_files = 20;
  for (int i = 20; i < 25; ++i) fs::remove(fx.path(fmt::format("f{:02}.txt", i)));
  EXPECT_EQ(count_lines(fx.ok({{"pattern", "needle"}, {"head_limit", 0}})), 20);
}

// Many files: results come in walk order, limits and the walk budget act at the same file as
// they would one file at a time.
TEST(Grep, ManyFilesKeepWalkOrderAndLimits) {
  // 6 folders of 60 files. In each folder the 9 files with f % 7 == 3 (f03, f10 up to f59) hold no
  // match, which leaves 51 per folder and 306 in all. Zero-padded names make the order of creation
  // the same as byte order, so `expected` is already in walk order.
  GrepFixture fx;
  std::vector<std::string> expected;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 60; ++f) {
      const std::string rel = fmt::format("d{}/f{:02}.txt", d, f);
      fx.write(rel, f % 7 == 3 ? "nothing\n" : fmt::format("x\nneedle {}\n", f));
      if (f % 7 != 3) expected.push_back(rel + ": 1 matches");
    }
  }
  std::string want;
  for (const auto& e : expected) want += (want.empty() ? "" : "\n") + e;
  fx.ctx.repo_search.grep.max_files = 1000;
  EXPECT_EQ(fx.ok({{"pattern", "needle"}, {"output_mode", "count"}, {"head_limit", 0}}), want);

  std::string lines = fx.ok({{"pattern", "needle"}, {"output_mode", "content"}, {"head_limit", 0}});
  EXPECT_TRUE(lines.starts_with("d0/f00.txt:2: needle 0\nd0/f01.txt:2: needle 1\nd0/f02.txt:2: needle 2\nd0/f04.txt"));

  // The file limit is reached long before the walk budget would refuse.
  fx.ctx.repo_search.grep.max_files = 20;
  // The budget of 150 is less than the 360 files, but the 20th matching file is d0/f22.txt, the
  // 23rd file in order. Searching ahead must not let the budget error win over the file limit.
  fx.ctx.repo_search.walk.max_entries = 150;
  std::string out = fx.ok({{"pattern", "needle"}});
  EXPECT_EQ(count_lines(out), 21);
  EXPECT_TRUE(out.ends_with("limit reached; narrow path or pattern to continue]"));
  // With the file limit out of the way the same walk does run out of budget, and the call fails
  // instead of returning the matches found so far.
  fx.ctx.repo_search.grep.max_files = 1000;
  EXPECT_TRUE(fx.err({{"pattern", "needle"}}).starts_with("grep: search scope too large"));
}

TEST(Grep, CountAndLineNumberForms) {
  GrepFixture fx;
  fx.write("src/a.rs", "foo\nbar\n");
  EXPECT_EQ(fx.ok({{"pattern", "foo"}, {"output_mode", "count"}}), "src/a.rs: 1 matches");
  EXPECT_EQ(fx.ok({{"pattern", "foo"}, {"output_mode", "content"}, {"-n", false}}), "src/a.rs: foo");
  // Without line numbers the separator changes with context: "path: text" for plain matches, but
  // "path:text" and "path-text" once context is asked for.
  EXPECT_EQ(fx.ok({{"pattern", "foo"}, {"output_mode", "content"}, {"-A", 1}, {"-n", false}}),
            "src/a.rs:foo\nsrc/a.rs-bar");
  // The empty last line after the final "\n" is a context line too.
  EXPECT_EQ(fx.ok({{"pattern", "bar"}, {"output_mode", "content"}, {"context_after", 1}}),
            "src/a.rs:2: bar\nsrc/a.rs-3- ");
}

TEST(Grep, ContextZeroWithAfterThree) {
  GrepFixture fx;
  fx.write("a.txt", "m1\nm2\nx\nx\nm3\nx\n");
  // -C replaces -A even when 0: no context lines, but hunks and "--" separators.
  EXPECT_EQ(fx.ok({{"pattern", "^m"}, {"output_mode", "content"}, {"-C", 0}, {"-A", 3}}),
            "a.txt:1: m1\na.txt:2: m2\n--\na.txt:5: m3");
  EXPECT_EQ(fx.ok({{"pattern", "^m"}, {"output_mode", "content"}, {"-A", 1}}),
            "a.txt:1: m1\na.txt:2: m2\na.txt-3- x\n--\na.txt:5: m3\na.txt-6- x");
  // With context, offset and head_limit count hunks, not matches. Skipping one hunk skips m1 and
  // m2 together and leaves the hunk around m3; counting matches would have given m2.
  EXPECT_EQ(fx.ok({{"pattern", "^m"}, {"output_mode", "content"}, {"-B", 1}, {"head_limit", 1}, {"offset", 1}}),
            "a.txt-4- x\na.txt:5: m3");
  // Both spellings name one field, so giving both is refused instead of letting one win.
  EXPECT_EQ(fx.err({{"pattern", "m"}, {"-A", 1}, {"context_after", 2}}), "grep: invalid input: duplicate field `-A`");
}

TEST(Grep, CrlfAndBinaryProbe) {
  GrepFixture fx;
  fx.write("crlf.txt", "foo\r\nbar\r\n");
  // The "\r" is dropped before matching, or "foo$" would not match, and it is absent from the
  // output as well.
  EXPECT_EQ(fx.ok({{"pattern", "foo$"}, {"output_mode", "content"}}), "crlf.txt:1: foo");
  // The binary test looks at the first 1024 bytes. A NUL at index 1023 is the last byte within
  // them and hides the file; at index 1024 it is just outside and the file is searched as text.
  std::string at1023(1023, 'a');
  // Added as a char, because appending the literal "\0" would stop at its terminator and add
  // nothing.
  at1023 += '\0';
  at1023 += "\nzzz-marker\n";
  std::string at1024(1024, 'a');
  at1024 += '\0';
  at1024 += "\nzzz-marker\n";
  fx.write("n1023.txt", at1023);
  fx.write("n1024.txt", at1024);
  EXPECT_EQ(fx.ok({{"pattern", "zzz-marker"}}), "n1024.txt");
}

TEST(Grep, ClipsLongLinesOnCharacterBoundaries) {
  EXPECT_EQ(clip_match_line(std::string(5000, 'x'), 2048),
            std::string(2048, 'x') + "\u2026 [line truncated, 2048 of 5000 bytes shown]");
  // The three-byte character takes bytes 2046 to 2048, so a cut at 2048 would split it. The clip
  // backs up to 2046, and the notice gives the bytes really shown, not the limit.
  std::string wide = std::string(2046, 'x') + "\u20ac" + std::string(5000 - 2049, 'y');
  ASSERT_EQ(wide.size(), 5000u);
  EXPECT_EQ(clip_match_line(wide, 2048), std::string(2046, 'x') + "\u2026 [line truncated, 2046 of 5000 bytes shown]");
}

// The search on several threads gives exactly what it gives on the calling thread alone, whatever
// limit ends it: nested folders, ignore files, binary files, a folder searched in several runs.
TEST(Grep, ParallelSearchGivesTheOneThreadOutput) {
  GrepFixture fx;
  // A fixed seed gives the same tree on each run, so a failing case can be repeated.
  std::mt19937 rng(11);
  std::vector<std::string> dirs{""};
  // Each new folder goes under one picked from those made so far, which gives uneven nesting. The
  // first pick has only the root to choose from, so d0 is at the top level.
  for (int i = 0; i < 25; ++i) dirs.push_back(dirs[rng() % dirs.size()] + fmt::format("d{}/", i));
  for (int i = 0; i < 400; ++i) {
    const std::string dir = dirs[rng() % dirs.size()];
    std::string text;
    for (int line = 0; line < 8; ++line) {
      text += rng() % 6 == 0 ? fmt::format("needle {} here\n", i) : fmt::format("plain {} text\n", line);
    }
    if (i % 13 == 0) text.insert(text.size() / 2, std::string(1, '\0'));  // binary when within the first block
    fx.write(dir + fmt::format("f{:03}.{}", i, i % 9 == 0 ? "log" : "txt"), text);
  }
  // One folder with 90 files, 23 of them matching, so that a single folder holds far more work
  // than the randomly filled ones.
  for (int i = 0; i < 90; ++i) fx.write(fmt::format("d0/many/m{:02}.txt", i), i % 4 == 0 ? "needle\n" : "other\n");
  fx.write(".gitignore", "*.log\nd5/\n");
  fx.write("d1/.ignore", "f1*\n");
  fx.write(".hidden/needle.txt", "needle\n");

  // Cases that list only some fields take the defaults for the rest. The default ending is the
  // empty string, which any result ends with, so that check then demands nothing.
  struct Case {
    const char* name;
    json input;
    std::uint64_t max_files = 20;
    std::uint64_t max_results = 50;
    std::uint64_t max_entries = 200000;
    const char* ends_with = "";  // what the one-thread result ends with
  };
  // The cases cover each way a search can end: running to completion, a page, the file limit, the
  // hit limit and the walk budget. The two with a budget of 120 differ in the file limit: at
  // 100000 the budget ends the search with an error, at 5 the file limit comes first.
  const Case cases[] = {
      {"files, default caps",
       {{"pattern", "needle"}},
       20,
       50,
       200000,
       "limit reached; narrow path or pattern to continue]"},
      {"files, every one", {{"pattern", "needle"}, {"head_limit", 0}}, 100000},
      {"count with paging",
       {{"pattern", "needle \\d+"}, {"output_mode", "count"}, {"offset", 7}, {"head_limit", 9}},
       100000},
      {"content, hit cap",
       {{"pattern", "needle"}, {"output_mode", "content"}, {"head_limit", 0}},
       1000,
       30,
       200000,
       "limit reached; narrow path or pattern to continue]"},
      {"content with context", {{"pattern", "needle [0-9]+"}, {"output_mode", "content"}, {"-C", 1}}, 7},
      {"glob", {{"pattern", "needle"}, {"glob", "**/d1*/**"}, {"head_limit", 0}}, 100000},
      {"budget spent", {{"pattern", "needle"}, {"head_limit", 0}}, 100000, 50, 120, "and retry."},
      {"budget not reached: the file cap ends first",
       {{"pattern", "needle"}},
       5,
       50,
       120,
       "limit reached; narrow path or pattern to continue]"},
      {"nothing matches, budget spent", {{"pattern", "absent_word"}}, 20, 50, 300, "and retry."},
      {"case-insensitive alternation",
       {{"pattern", "NEEDLE 1|plain 3"}, {"case_insensitive", true}, {"head_limit", 0}},
       100000},
  };
  for (const Case& c : cases) {
    fx.ctx.repo_search.grep.max_files = c.max_files;
    fx.ctx.repo_search.grep.max_results = c.max_results;
    fx.ctx.repo_search.walk.max_entries = c.max_entries;
    // Folds success and failure into one string, so error messages are compared as strictly as
    // results. The prefix keeps an output from passing for an error with the same text.
    auto run_with = [&](std::size_t threads) {
      SearchToolsOptions options;
      options.search_threads = threads;
      auto r = make_grep_tool(options)->call(c.input, fx.ctx);
      return r ? "ok: " + *r : "error: " + r.error().message;
    };
    const std::string one = run_with(0);
    // A bare "ok: " means empty output, and comparing empty outputs would prove nothing about
    // threads.
    EXPECT_NE(one, "ok: ") << c.name;
    EXPECT_TRUE(one.ends_with(c.ends_with)) << c.name << ": " << one;
    for (std::size_t threads : {1u, 4u, 8u}) {
      // Repeated because thread timing varies from run to run, and one lucky order could hide a
      // difference.
      for (int round = 0; round < 3; ++round)
        EXPECT_EQ(run_with(threads), one) << c.name << ", " << threads << " threads";
    }
    // Nor does it change when the files scanned ahead may hold next to nothing, and the walk's
    // thread goes on with each file's scan itself.
    for (std::size_t ahead : {std::size_t{1}, std::size_t{300}}) {
      SearchToolsOptions options;
      options.search_threads = 4;
      options.scan_ahead_bytes = ahead;
      auto r = make_grep_tool(options)->call(c.input, fx.ctx);
      EXPECT_EQ(r ? "ok: " + *r : "error: " + r.error().message, one) << c.name << ", ahead " << ahead;
      // Takes only the pattern from the case, as the paging and output fields belong to grep. The
      // limits set on `ctx` above still apply to it.
      auto sar_small = make_search_and_read_tool(options)->call(json{{"pattern", c.input["pattern"]}}, fx.ctx);
      auto sar_whole = make_search_and_read_tool()->call(json{{"pattern", c.input["pattern"]}}, fx.ctx);
      // Must stop the test on a mismatch, since the values are dereferenced next. When both calls
      // fail, only the fact of failure is compared, not the message.
      ASSERT_EQ(sar_small.has_value(), sar_whole.has_value()) << c.name;
      if (sar_small) {
        EXPECT_EQ(*sar_small, *sar_whole) << c.name << ", ahead " << ahead;
      }
    }
    SearchToolsOptions one_thread;
    one_thread.search_threads = 0;
    json sar = {{"pattern", c.input["pattern"]}};
    auto sar_one = make_search_and_read_tool(one_thread)->call(sar, fx.ctx);
    // Default options here, so the usual thread setting is what gets compared with the calling
    // thread alone.
    auto sar_many = make_search_and_read_tool()->call(sar, fx.ctx);
    ASSERT_EQ(sar_one.has_value(), sar_many.has_value()) << c.name;
    if (sar_one) {
      EXPECT_EQ(*sar_many, *sar_one) << c.name;
    }
  }
}

TEST(Grep, GuardBlockBudgetAndArtifacts) {
  GrepFixture fx;
  fx.ctx.repo_search.repo_root_fail_fast = true;
  fx.write("dist/app.js", "needle_here\n");
  fx.write("src/app.js", "needle_here\n");
  // A blocked search is a successful call whose text explains the block, so ok() is right here;
  // only the report's status marks it as blocked. The same pattern runs normally once a path
  // narrows it.
  EXPECT_TRUE(fx.ok({{"pattern", "fn"}}).starts_with("blocked by repo_search_guard:"));
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kBlocked);
  EXPECT_EQ(fx.ok({{"pattern", "fn"}, {"path", "src"}}), "");
  // A search from the root leaves out dist/. Giving a glob or naming the folder as the path brings
  // it back, as the next two checks show.
  EXPECT_EQ(fx.ok({{"pattern", "needle_here"}}), "src/app.js");
  EXPECT_EQ(fx.ok({{"pattern", "needle_here"}, {"glob", "*.js"}}), "dist/app.js\nsrc/app.js");
  EXPECT_EQ(fx.ok({{"pattern", "needle_here"}, {"path", "dist"}}), "dist/app.js");

  fx.ctx.repo_search.walk.max_entries = 3;
  // Running out of walk budget is an error, unlike the guard's block above, and the message names
  // the folder searched.
  std::string e = fx.err({{"pattern", "needle_here"}});
  EXPECT_TRUE(
      e.starts_with("grep: search scope too large \u2014 visited 3 entries (limit 3) under `" + fx.cwd.native() + "`"))
      << e;
}

TEST(Grep, TargetsAndErrorsInOrder) {
  GrepFixture fx;
  fx.write(".gitignore", "ignored.txt\n");
  fx.write("ignored.txt", "needle\n");
  fx.write("kept.txt", "needle\n");
  fx.write(".hidden.txt", "needle\n");
  EXPECT_EQ(fx.ok({{"pattern", "needle"}}), "kept.txt");  // no repository, still ignored
  // A file named directly as the path is searched even though the ignore file excludes it.
  EXPECT_EQ(fx.ok({{"pattern", "needle"}, {"path", "ignored.txt"}}), "ignored.txt");
  // Both the path and the pattern are bad, and the path is reported: it is checked before the
  // regex is compiled.
  EXPECT_EQ(fx.err({{"pattern", "("}, {"path", "missing"}}), "grep: path not found: " + (fx.cwd / "missing").native());
  EXPECT_TRUE(fx.err({{"pattern", "("}}).starts_with("grep: invalid regex: "));
  EXPECT_TRUE(fx.err({{"pattern", "x"}, {"glob", "[a"}}).starts_with("grep: invalid glob: "));
  EXPECT_EQ(fx.err({{"pattern", ""}}), "grep: invalid input: pattern must not be empty");
  EXPECT_TRUE(fx.err({{"pattern", "x"}, {"output_mode", "lines"}}).starts_with("grep: invalid input: unknown variant"));
  EXPECT_TRUE(fx.err({{"pattern", "x"}, {"head_limit", -1}}).starts_with("grep: invalid input: "));
  // Input may also be an array matched by position: the pattern comes first, the path second and
  // the output mode sixth.
  EXPECT_EQ(fx.ok(json::array({"needle", "kept.txt", nullptr, false, 50, "count"})), "kept.txt: 1 matches");
  // Only a truly empty pattern is refused. A single space is a valid pattern that matches nothing
  // in these files.
  EXPECT_EQ(fx.ok({{"pattern", " "}}), "");
  fx.ctx.cancel.cancel();
  // Uses run() because the kind of error is what counts: a cancelled call must not look like an
  // empty result or an ordinary failure.
  auto r = fx.run({{"pattern", "needle"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentError::Kind::kCancelled);
}

TEST(Grep, UnreadableFileFailsTheCall) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  GrepFixture fx;
  fx.write("locked.txt", "needle\n");
  // A file that cannot be read fails the whole call and is not silently skipped, so missing
  // matches are never mistaken for none.
  fs::permissions(fx.path("locked.txt"), fs::perms::none);
  EXPECT_TRUE(fx.err({{"pattern", "needle"}}).starts_with("grep: Permission denied"));
}

// Every way through the line search (literal prefilter, whole-text pass, line by line) must find
// exactly the lines a line-by-line test of the decoded text finds, on raw text with invalid
// UTF-8, "\r"s and characters that fold to ASCII letters.
TEST(LineScan, EveryPathAgreesWithLineByLine) {
  const std::vector<std::string> patterns{"a",    "^a",   "a$",    "^$",    "a\\sb", "[^x]+",  "\\bab\\b",
                                          "b|^c", "a.*b", "x*",    "\\Aa",  "a\\z",  "(?i)AB", "\\n",
                                          "é",    "ab",   "ab|cx", "abc?x", "x*ab",  "ka",     "ss|ab",
                                          "^ab$", "ab+c", "a\\.b", "éa",    "(ab)c", "b[ac]x", "\\x61b"};
  // Text is built by drawing from these at random. "\n" is listed twice to make line breaks twice
  // as likely, which gives many short and empty lines for the anchored patterns.
  const std::vector<std::string> tokens{"a",  "b",        "c",    "x",    " ", "\n",           "\n",
                                        "\r", "\xc3\xa9", "\xc3", "\xff", "K", "\xe2\x84\xaa", "\xc5\xbf",
                                        "S",  "ab",       "AB",   "."};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Every fourth round allows up to 199 tokens, the others up to 39. Zero is possible, so empty
    // text is covered too.
    const int n = static_cast<int>(rng() % (round % 4 == 0 ? 200 : 40));
    for (int i = 0; i < n; ++i) text += tokens[rng() % tokens.size()];
    std::string storage;
    const auto lines = search::split_lines(search::decode_lossy(text, storage));
    for (const auto& p : patterns) {
      auto m = search::LineMatcher::compile(p, round % 2 == 0);
      ASSERT_TRUE(m) << p;
      std::vector<std::pair<std::size_t, std::string>> got;
      // scan() gets the raw text, while `want` is built from decoded lines, so both line numbers
      // and decoded contents must agree. The callback copies each line, as a string_view does not
      // own its text, and returns true every time because the comparison needs all the matches.
      m->scan(text, {}, [&](std::size_t i, std::string_view line) {
        got.emplace_back(i, std::string(line));
        return true;
      });
      std::vector<std::pair<std::size_t, std::string>> want;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (m->matches_line(lines[i])) want.emplace_back(i, std::string(lines[i]));
      }
      EXPECT_EQ(got, want) << "pattern " << p << " text [" << text << "]";
    }
  }
}

// A file far larger than a read window, with a line longer than one: hits, counts and context
// lines across the windows' seams, an empty last line, and binary decided by the first block only.
TEST(Grep, LargeFilesReadInWindows) {
  GrepFixture fx;
  // Raised to 16 MiB and about a million results so that neither limit cuts the output compared
  // below.
  fx.ctx.repo_search.grep.max_result_bytes = 1 << 24;
  fx.ctx.repo_search.grep.max_results = 1 << 20;
  std::string text;
  std::vector<int> needles;
  const int total = 40000;
  for (int i = 0; i < total; ++i) {
    if (i == 1500) {
      text += std::string(700000, 'y') + "\n";
    } else if (i % 997 == 5 || i == 1499 || i == 1501) {
      text += fmt::format("needle {}{}\n", i, i % 2 ? "\r" : "");
      needles.push_back(i);
    } else {
      text += fmt::format("filler text of line {}\n", i);
    }
  }
  fx.write("big.txt", text);
  EXPECT_EQ(fx.ok({{"pattern", "needle"}, {"output_mode", "count"}}),
            fmt::format("big.txt: {} matches", needles.size()));
  std::string want;
  for (int i : needles) want += fmt::format("{}big.txt:{}: needle {}", want.empty() ? "" : "\n", i + 1, i);
  EXPECT_EQ(fx.ok({{"pattern", "needle \\d+$"}, {"output_mode", "content"}, {"head_limit", 0}}), want);
  // The long line is context for both matches, so the two hunks join and it is printed once.
  // Clipping applies to context lines as well as matches.
  EXPECT_EQ(fx.ok({{"pattern", "needle 1(499|501)"}, {"output_mode", "content"}, {"-C", 1}}),
            "big.txt-1499- filler text of line 1498\nbig.txt:1500: needle 1499\nbig.txt-1501- " +
                std::string(2048, 'y') +
                "\u2026 [line truncated, 2048 of 700000 bytes shown]\nbig.txt:1502: needle 1501\n"
                "big.txt-1503- filler text of line 1502");
  EXPECT_EQ(fx.ok({{"pattern", "^$"}, {"output_mode", "content"}, {"-B", 1}}),
            fmt::format("big.txt-{}- filler text of line {}\nbig.txt:{}: ", total, total - 1, total + 1));

  // A NUL byte past the first block leaves the file text; the same byte in it makes it binary.
  std::string late = std::string(4096, 'z') + "\n" + std::string(300000, 'w') + '\0' + "\nlate needle\n";
  fx.write("late.txt", late);
  EXPECT_EQ(fx.ok({{"pattern", "late needle"}}), "late.txt");
  fx.write("early.txt", "early needle\n" + std::string(10, '\0'));
  // Both files contain a match, but early.txt has its NUL bytes right after 13 bytes of text,
  // inside the first block, and is left out.
  EXPECT_EQ(fx.ok({{"pattern", "early needle|late needle"}}), "late.txt");
  // An empty file is one empty line.
  fx.write("empty.txt", "");
  EXPECT_EQ(fx.ok({{"pattern", "^$"}, {"path", "empty.txt"}, {"output_mode", "count"}}), "empty.txt: 1 matches");
}

}  // namespace
}  // namespace tevra::tools
