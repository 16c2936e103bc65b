/*
 * Runs the search tools on real files in a temporary folder and compares their text, their errors
 * and the guard's reports with what is expected; the settings-folder tests put the file reading
 * and writing tools under the same rule. A test writes files through its fixture, changes limits
 * or cleared paths on the fixture's context, then calls a tool with JSON input. The guard's report
 * and the read tracker live in that context, so a report has to be looked at before the next call
 * replaces it. The last test needs no fixture: it hands made-up hits straight to the block
 * renderer.
 */
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/test_context.h"
#include "core/tools/search/search_and_read.h"
#include "core/tools/search/search_tools.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls tools with the fixture's own context, so a change to `ctx` takes effect at the next call.
// `ok` and `err` each state which outcome they expect and return its text; on the other outcome
// they record a failure and return an empty string, so the test goes on and its later comparisons
// may fail too.
struct Fixture : testing_support::ToolFixture {
  ToolCallText run(const ToolHandle& tool, const json& input) { return tool->call(input, ctx); }
  std::string ok(const ToolHandle& tool, const json& input) {
    auto r = run(tool, input);
    EXPECT_TRUE(r) << input.dump() << " -> " << (r ? "" : r.error().message);
    return r ? *r : std::string();
  }
  std::string err(const ToolHandle& tool, const json& input) {
    auto r = run(tool, input);
    EXPECT_FALSE(r) << input.dump();
    return r ? std::string() : r.error().message;
  }
  // Looks under one fixed call id, so it gives the report of the latest call; the optional is
  // empty when no report is stored under that id.
  std::optional<session::ToolGuardReport> report() const { return ctx.shared.guard_reports->get("call-1"); }
  // An hour in the past, so that the offsets given to `touch`, at most 120 seconds here, stay
  // behind the present. A file that was never touched keeps the time of its writing and therefore
  // counts as newer than the touched ones.
  fs::file_time_type base_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  void touch(std::string_view rel, int seconds) const {
    const auto t = base_time + std::chrono::seconds(seconds);
    fs::last_write_time(path(rel), t);
  }
};

// ---- glob ---------------------------------------------------------------------------------------

TEST(GlobTool, NewestFirstThenPathOrder) {
  Fixture fx;
  auto glob = make_glob_tool();
  fx.write("c.rs", "");
  fx.write("b.rs", "");
  fx.write("a.rs", "");
  // a.rs and b.rs share the time 60, so only the path can order them, and c.rs at 0 comes last.
  // They were written in the order c, b, a, which rules out creation order as the reason for the
  // result. Moving c.rs to 120 puts it first.
  fx.touch("c.rs", 0);
  fx.touch("a.rs", 60);
  fx.touch("b.rs", 60);
  EXPECT_EQ(fx.ok(glob, {{"pattern", "*.rs"}}), "a.rs\nb.rs\nc.rs");
  fx.touch("c.rs", 120);
  EXPECT_EQ(fx.ok(glob, {{"pattern", "*.rs"}}), "c.rs\na.rs\nb.rs");
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kPass);
}

TEST(GlobTool, PathLimitKeepsTheNewest) {
  Fixture fx;
  auto glob = make_glob_tool();
  for (int i = 0; i < 5; ++i) {
    fx.write("f" + std::to_string(i) + ".txt", "");
    fx.touch("f" + std::to_string(i) + ".txt", i * 10);
  }
  // The same tool handle is called under both limits, so the limit is taken from the context at
  // each call. With times 0 to 40, a limit of 2 keeps f4 and f3.
  fx.ctx.repo_search.glob.max_paths = 2;
  EXPECT_EQ(
      fx.ok(glob, {{"pattern", "*.txt"}}),
      "f4.txt\nf3.txt\n... [truncated by repo_search_guard: path match limit 2; narrow path or pattern to continue]");
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kTruncated);
  EXPECT_FALSE(fx.report()->raw_result_bytes);
  // Five matches under a limit of five are a complete result: the truncation line appears only
  // when something was really dropped.
  fx.ctx.repo_search.glob.max_paths = 5;
  EXPECT_EQ(fx.ok(glob, {{"pattern", "*.txt"}}), "f4.txt\nf3.txt\nf2.txt\nf1.txt\nf0.txt");
}

TEST(GlobTool, DepthFoldersArtifactsAndErrors) {
  Fixture fx;
  auto glob = make_glob_tool();
  fx.write("src/a/b.rs", "");
  fx.write("dist/app.js", "");
  fx.write("web/app.js", "");
  // Times are made equal, folders included, because writing a file also changes the time of the
  // folder it lands in; with equal times the order rests on the path alone.
  for (const char* p : {"src/a/b.rs", "dist/app.js", "web/app.js"}) fx.touch(p, 0);
  fx.touch("src", 0);
  fx.touch("src/a", 0);
  EXPECT_EQ(fx.ok(glob, {{"pattern", "src/*.rs"}}), "src/a/b.rs");
  EXPECT_EQ(fx.ok(glob, {{"pattern", "src"}}), "src");
  // dist is left out of a walk from above, yet its file is found as soon as the folder is named,
  // either in the pattern or as the path to search.
  EXPECT_EQ(fx.ok(glob, {{"pattern", "**/*.js"}}), "web/app.js");
  EXPECT_EQ(fx.ok(glob, {{"pattern", "dist/app.js"}}), "dist/app.js");
  EXPECT_EQ(fx.ok(glob, {{"pattern", "**/*.js"}, {"path", "dist"}}), "dist/app.js");
  EXPECT_EQ(fx.ok(glob, {{"pattern", "*.none"}}), "");
  EXPECT_EQ(fx.err(glob, {{"pattern", ""}}), "glob: invalid input: pattern must not be empty");
  // Both arguments are bad; the missing path is the one reported, so the targets are checked
  // before the pattern is compiled.
  EXPECT_EQ(fx.err(glob, {{"pattern", "[x"}, {"path", "nope"}}), "glob: path not found: " + (fx.cwd / "nope").native());
  EXPECT_TRUE(fx.err(glob, {{"pattern", "{x"}}).starts_with("glob: invalid glob: "));
  EXPECT_TRUE(fx.err(glob, json::array({"a", "b", "c"})).starts_with("glob: invalid input: "));
}

TEST(GlobTool, LongOutputIsCutByTheGuard) {
  Fixture fx;
  auto glob = make_glob_tool();
  // Each path takes 39 to 41 bytes, and with the newlines between them the 400 come to 16689
  // bytes, just over the cap of 16384. Shorter names or fewer files would fit and leave nothing to
  // cut.
  for (int i = 0; i < 400; ++i) fx.write("some_rather_long_folder_name/file_" + std::to_string(i) + ".txt", "");
  std::string out = fx.ok(glob, {{"pattern", "*.txt"}});
  EXPECT_LE(out.size(), 16384u);
  EXPECT_NE(out.find("output cap 16384 bytes"), std::string::npos);
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kTruncated);
}

// Pads to three digits, 7 becoming f007, so that byte order is also number order. `i` must stay
// below 1000: with four digits the unsigned subtraction wraps round and the string constructor
// throws.
std::string fmt_name(int i) {
  std::string n = std::to_string(i);
  return "f" + std::string(3 - n.size(), '0') + n;
}

// ---- list_dir -----------------------------------------------------------------------------------

TEST(ListDir, TreeOrderSkipsAndLinks) {
  Fixture fx;
  auto ls = make_list_dir_tool();
  fx.write("b.txt", "");
  fx.write("a", "");
  fx.write("A/inner.rs", "");
  fx.write("A/deep/x", "");
  fx.write("target/t", "");
  fx.write("node_modules/m", "");
  // A file named target, unlike the folder of that name at the top, is an ordinary entry and must
  // be listed.
  fx.write("z/target", "");
  fx.write(".env", "");
  fx.write(".git", "gitdir: elsewhere\n");
  fs::create_directory_symlink(fx.path("A"), fx.path("link"));
  const std::string root = fx.cwd.native() + "/";
  // Names sort by byte, which puts A/ before a. The link to a folder carries no slash and is not
  // descended into.
  EXPECT_EQ(fx.ok(ls, {{"path", "."}, {"max_depth", 1}}), root + "\n  - A/\n  - a\n  - b.txt\n  - link\n  - z/");
  // Without max_depth two levels are shown: A/deep/ appears but the x inside it does not.
  EXPECT_EQ(fx.ok(ls, {{"path", fx.cwd.native()}}),
            root + "\n  - A/\n    - deep/\n    - inner.rs\n  - a\n  - b.txt\n  - link\n  - z/\n    - target");
  // Positional input stands for path, max_depth and show_hidden. Showing hidden names brings in
  // .env and .git, while the target and node_modules folders stay out.
  EXPECT_EQ(fx.ok(ls, json::array({".", 1, true})),
            root + "\n  - .env\n  - .git\n  - A/\n  - a\n  - b.txt\n  - link\n  - z/");
  EXPECT_EQ(fx.err(ls, {{"path", "b.txt"}}), "list_dir: not a directory: " + fx.path("b.txt").native());
  // The depth is judged before the path is looked up, so the missing folder goes unmentioned. An
  // explicit null, below, is an error and does not fall back to the default depth.
  EXPECT_EQ(fx.err(ls, {{"path", "nope"}, {"max_depth", 0}}), "list_dir: invalid input: max_depth must be >= 1");
  EXPECT_TRUE(fx.err(ls, {{"path", "."}, {"max_depth", nullptr}}).starts_with("list_dir: invalid input: "));
  fs::create_directories(fx.path("empty"));
  EXPECT_EQ(fx.ok(ls, {{"path", "empty"}}), fx.path("empty").native() + "/");
}

TEST(ListDir, ThreeHundredLineLimit) {
  Fixture fx;
  auto ls = make_list_dir_tool();
  // The line with the root counts towards the limit: 299 files and the root make exactly 300
  // lines, hence 299 newlines and no truncation mark.
  for (int i = 0; i < 299; ++i) fx.write(fmt_name(i), "");
  std::string out = fx.ok(ls, {{"path", "."}});
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 299);
  EXPECT_EQ(out.find("truncated"), std::string::npos);
  fx.write(fmt_name(299), "");
  out = fx.ok(ls, {{"path", "."}});
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 300);
  EXPECT_TRUE(out.ends_with("\n  - " + fmt_name(298) + "\n... (truncated)"));
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kPass);  // the line limit is not the guard's cut
}

// ---- search_and_read ----------------------------------------------------------------------------

std::string numbered_file(int lines, std::initializer_list<int> hits) {
  // Builds lines numbered from 1, with "HIT line" at the positions in `hits`. The final newline is
  // taken off because a file that ends in one counts an empty line after it, which could widen a
  // window at the end. `lines` must be at least 1, since `pop_back` on an empty string is
  // undefined.
  std::string out;
  for (int i = 1; i <= lines; ++i) {
    out += std::find(hits.begin(), hits.end(), i) != hits.end() ? "HIT line\n" : "line " + std::to_string(i) + "\n";
  }
  out.pop_back();
  return out;
}

std::vector<std::string> window_headers(const std::string& out) {
  std::vector<std::string> w;
  // The marker is 10 characters long, so the text from p + 10 up to the next " ---" is the bare
  // range, such as 1-30. Ranges come back in output order.
  for (std::size_t p = out.find("--- lines "); p != std::string::npos; p = out.find("--- lines ", p + 1)) {
    w.push_back(out.substr(p + 10, out.find(" ---", p + 10) - p - 10));
  }
  return w;
}

TEST(SearchAndRead, WindowsMergeWhenTheyOverlapOrTouch) {
  Fixture fx;
  auto sr = make_search_and_read_tool();
  struct Case {
    int second;
    std::vector<std::string> windows;
  };
  const Case cases[] = {{50, {"1-70"}}, {51, {"1-71"}}, {52, {"1-30", "32-72"}}};
  for (const auto& c : cases) {
    fx.write("f.txt", numbered_file(100, {10, c.second}));
    std::string out = fx.ok(sr, {{"pattern", "HIT"}, {"path", "f.txt"}});
    EXPECT_EQ(window_headers(out), c.windows) << c.second;
    EXPECT_TRUE(out.starts_with("Pattern: `HIT` matched 2 lines in 1 files. Showing top 1:\n\n=== f.txt (2 hits) ==="));
  }
  fx.write("g.txt", "a\nb\nHIT\nd");
  EXPECT_EQ(fx.ok(sr, {{"pattern", "HIT"}, {"path", "g.txt"}, {"context_lines", 1}}),
            "Pattern: `HIT` matched 1 lines in 1 files. Showing top 1:\n\n=== g.txt (1 hits) ===\n--- lines 2-4 ---\n"
            "   2  b\n   3  HIT\n   4  d");
  EXPECT_TRUE(fx.ctx.read_tracker->was_read(fx.path("g.txt")));
}

TEST(SearchAndRead, RankingLimitAndInputChecks) {
  Fixture fx;
  auto sr = make_search_and_read_tool();
  // b is written before a, so that with five hits each only the path order can put a/x.rs first;
  // c.rs leads with seven hits.
  fx.write("b/x.rs", numbered_file(10, {1, 2, 3, 4, 5}));
  fx.write("a/x.rs", numbered_file(10, {1, 2, 3, 4, 5}));
  fx.write("c.rs", numbered_file(10, {1, 2, 3, 4, 5, 6, 7}));
  std::string out = fx.ok(sr, {{"pattern", "HIT line"}, {"path", "."}, {"context_lines", 1}});
  EXPECT_LT(out.find("=== c.rs (7 hits)"), out.find("=== a/x.rs (5 hits)"));
  EXPECT_LT(out.find("=== a/x.rs"), out.find("=== b/x.rs"));

  // With one hit in each of 25 files, collection stops at the 21st. The totals are then only lower
  // bounds, which is why the header says "at least", and the ten shown are the best of those
  // collected, not of the whole folder.
  for (int i = 0; i < 25; ++i) fx.write("many/m" + std::to_string(100 + i) + ".txt", "HIT\n");
  out = fx.ok(sr, {{"pattern", "HIT"}, {"path", "many"}, {"top_k", 10}, {"context_lines", 1}});
  EXPECT_TRUE(
      out.starts_with("Pattern: `HIT` matched at least 21 lines in at least 21 files. Showing top 10 collected "
                      "before match-file limit:"));
  EXPECT_TRUE(
      out.ends_with("\n\n... [truncated by repo_search_guard: matching collection limit reached; narrow path "
                    "or pattern to continue]"));
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kTruncated);

  EXPECT_EQ(fx.err(sr, {{"pattern", "x"}, {"top_k", 0}}),
            "search_and_read: invalid input: top_k must be between 1 and 10");
  EXPECT_EQ(fx.err(sr, {{"pattern", "x"}, {"top_k", 11}}),
            "search_and_read: invalid input: top_k must be between 1 and 10");
  EXPECT_EQ(fx.err(sr, {{"pattern", "x"}, {"context_lines", 0}}),
            "search_and_read: invalid input: context_lines must be between 1 and 100");
  // A fraction is refused rather than rounded, although 1.5 lies within the range.
  EXPECT_TRUE(fx.err(sr, {{"pattern", "x"}, {"top_k", 1.5}}).starts_with("search_and_read: invalid input: "));
  EXPECT_EQ(fx.ok(sr, {{"pattern", "nothing_matches_this"}}), "No matches found for pattern `nothing_matches_this`.");
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kPass);
  // A pattern the guard blocks comes back as an ordinary result whose text explains it, not as a
  // tool error, so `ok` is the right helper.
  EXPECT_TRUE(fx.ok(sr, {{"pattern", "fn"}}).starts_with("blocked by repo_search_guard:"));
}

TEST(SearchAndRead, CrlfAndCapRecordsOnlyWholeFiles) {
  Fixture fx;
  auto sr = make_search_and_read_tool();
  fx.write("w/crlf.txt", "foo\r\nbar\r\n");
  // The carriage return belongs to the line ending: foo$ matches in front of it, and it does not
  // show up in the output.
  EXPECT_TRUE(fx.ok(sr, {{"pattern", "foo$"}, {"path", "w"}, {"context_lines", 1}}).ends_with("   1  foo\n   2  bar"));

  fx.write("t/a.txt", numbered_file(30, {1, 2, 3}));
  fx.write("t/b.txt", numbered_file(30, {1, 2}));
  fx.write("t/c.txt", numbered_file(30, {1}));
  // A cap that holds the header and the first two blocks but not the third.
  std::string full = fx.ok(sr, {{"pattern", "HIT"}, {"path", "t"}, {"context_lines", 1}});
  const std::size_t third = full.find("\n\n=== t/c.txt");
  ASSERT_NE(third, std::string::npos);
  // The uncapped run above has already marked all three files as read. Without a fresh tracker the
  // check that t/c.txt was not read would fail whatever the capped run did.
  fx.ctx.read_tracker = std::make_shared<ReadTracker>();
  fx.ctx.repo_search.read.max_result_bytes = third + 180;
  std::string cut = fx.ok(sr, {{"pattern", "HIT"}, {"path", "t"}, {"context_lines", 1}});
  EXPECT_LE(cut.size(), third + 180);
  EXPECT_NE(cut.find("output cap"), std::string::npos);
  EXPECT_TRUE(fx.ctx.read_tracker->was_read(fx.path("t/a.txt")));
  EXPECT_TRUE(fx.ctx.read_tracker->was_read(fx.path("t/b.txt")));
  EXPECT_FALSE(fx.ctx.read_tracker->was_read(fx.path("t/c.txt")));
  EXPECT_EQ(fx.report()->status, session::GuardStatus::kTruncated);

  fx.ctx.read_tracker = std::make_shared<ReadTracker>();
  // The header takes 57 bytes and the first block 102 with its separator, so not even t/a.txt fits
  // whole, and a file shown in part or not at all must not count as read.
  fx.ctx.repo_search.read.max_result_bytes = 120;
  cut = fx.ok(sr, {{"pattern", "HIT"}, {"path", "t"}, {"context_lines", 1}});
  EXPECT_LE(cut.size(), 120u);
  EXPECT_FALSE(fx.ctx.read_tracker->was_read(fx.path("t/a.txt")));
}

// ---- the user's settings folders, over every file tool ---------------------------------------

// The settings folders of a made-up user: the home's .pavix (keys, MCP tokens, another project's
// session, a backup of the configuration) and a TEVRA_HOME whose name is not hidden, so a walk
// that skips hidden names still meets it. Every file holds PROBE.
struct SettingsFixture : Fixture {
  // Resolved first, so the folders built from it carry no link of the temporary folder in their
  // spelling. The members below depend on it and are initialised in this order, so it has to stay
  // at the top.
  fs::path root = fs::canonical(tmp.path());
  fs::path home = root / "home";
  fs::path pavix = home / ".pavix";
  fs::path th = root / "th";
  // Names the variables that the constructor changes; as a member it is built before the
  // constructor's body runs.
  tevra::testing::EnvGuard env{"HOME", "TEVRA_HOME", "PAVIX_HOME"};

  SettingsFixture() {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TEVRA_HOME", th.c_str(), 1);
    ::unsetenv("PAVIX_HOME");
    for (const char* f : {"mcp.json", "config.toml", "secrets.env", ".credentials.json", "config.toml~",
                          "projects/p/mcp.json", "sessions/other/s.jsonl"}) {
      // Each file holds its own name, so a leaked line tells which file it came from.
      tevra::testing::write_file(pavix / f, std::string("PROBE-SETTINGS ") + f + "\n");
    }
    tevra::testing::write_file(th / "history.jsonl", "PROBE-SETTINGS history\n");
    tevra::testing::write_file(th / "secrets.env", "PROBE-SETTINGS th keys\n");
    // The plain file shares only the PROBE prefix: a search for PROBE has to find it, while any
    // PROBE-SETTINGS in an output is a leak.
    write("notes.txt", "PROBE-PLAIN\n");
    fs::create_symlink(pavix, path("cfg"));
    fs::create_symlink(th, path("thl"));
  }
};

// One rule for every file tool: a path in a settings folder (as written, through a link, with
// "..", in another case, positionally) is refused unless the call was cleared for it; a key file
// always; a walk from above leaves the folders out and says so.
TEST(SettingsFolders, EveryFileToolKeepsOut) {
  SettingsFixture fx;
  // The rule has to hold even in the sandbox mode that allows everything.
  fx.ctx.sandbox.mode = config::SandboxMode::DangerFullAccess;
  const std::string p = fx.pavix.string();
  struct Case {
    std::string what;
    ToolHandle tool;
    json input;
  };
  // Some inputs depend on how the path is read. cfg/../thl names a settings folder only when ".."
  // is removed from the text before links are followed. The NUL is built with std::string(1, '\0')
  // because a literal would end there; a system call would stop at it and open mcp.json. The
  // .PAVIX spelling is refused even where the file system tells case apart and no such file
  // exists.
  const std::vector<Case> refused{
      {"read_file", make_read_file_tool(), {{"path", p + "/mcp.json"}}},
      {"read_file through a link", make_read_file_tool(), {{"path", "cfg/projects/p/mcp.json"}}},
      {"read_file with ..", make_read_file_tool(), {{"path", "cfg/../thl/./history.jsonl"}}},
      {"read_file by ~", make_read_file_tool(), {{"path", "~/.pavix/config.toml~"}}},
      {"read_file in another case", make_read_file_tool(), {{"path", fx.root.string() + "/home/.PAVIX/mcp.json"}}},
      {"read_file positionally", make_read_file_tool(), json::array({p + "/mcp.json"})},
      {"read_file cut at a NUL", make_read_file_tool(), {{"path", p + "/mcp.json" + std::string(1, '\0') + "/../x"}}},
      {"read_file of the folder", make_read_file_tool(), {{"path", p + "/"}}},
      {"grep in it", make_grep_tool(), {{"pattern", "PROBE"}, {"path", p}}},
      {"grep through a link", make_grep_tool(), {{"pattern", "PROBE"}, {"path", "thl"}}},
      {"glob in it", make_glob_tool(), {{"pattern", "**/*"}, {"path", "cfg"}}},
      {"list_dir in it", make_list_dir_tool(), {{"path", fx.th.string() + "/"}}},
      {"search_and_read in it", make_search_and_read_tool(), {{"pattern", "PROBE"}, {"path", p + "/sessions"}}},
      {"write_file into it", make_write_file_tool(), {{"path", fx.th.string() + "/hooks.json"}, {"content", "x"}}},
      {"edit_file in it",
       make_edit_file_tool(),
       {{"path", "cfg/mcp.json"}, {"old_string", "PROBE"}, {"new_string", "x"}}},
      {"multi_edit of a key file",
       make_multi_edit_tool(),
       {{"path", p + "/secrets.env"}, {"edits", json::array({{{"old_string", "PROBE"}, {"new_string", "x"}}})}}},
      {"patch_file of a key file",
       make_patch_file_tool(),
       {{"path", "cfg/config.toml"},
        {"start_line", 1},
        {"old_line_count", 1},
        {"expected_old", "x\n"},
        {"new_content", "x\n"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = fx.run(c.tool, c.input);
    // Has to end the test, not just record a failure, because the next statement reads
    // `r.error()`, which is valid only when the call failed.
    ASSERT_FALSE(r) << *r;
    EXPECT_TRUE(r.error().message.find("settings folder") != std::string::npos ||
                r.error().message.find("holds the user's keys") != std::string::npos)
        << r.error().message;
  }
  // A refusal must also leave the disk alone. The edit would have matched, since the file begins
  // with PROBE, and would have left "x-SETTINGS secrets.env" behind.
  EXPECT_EQ(fx.read(".." + std::string("/home/.pavix/secrets.env")), "PROBE-SETTINGS secrets.env\n");
  EXPECT_FALSE(fs::exists(fx.th / "hooks.json"));

  // read_files answers each file on its own: the plain one is read, the others are refused.
  const std::string files = fx.ok(
      make_read_files_tool(),
      {{"files", json::array({{{"path", "notes.txt"}}, {{"path", "cfg/mcp.json"}}, {{"path", "thl/secrets.env"}}})}});
  EXPECT_NE(files.find("PROBE-PLAIN"), std::string::npos) << files;
  EXPECT_EQ(files.find("PROBE-SETTINGS"), std::string::npos) << files;
  // mcp.json is not a key file, so this wording can only come from the refusal of thl/secrets.env.
  EXPECT_NE(files.find("holds the user's keys"), std::string::npos) << files;

  // Walks that start above the folders leave them out, with a note; the rest is still found.
  struct Walk {
    std::string what;
    ToolHandle tool;
    json input;
  };
  const std::string top = fx.root.string();
  // The inputs are set so that a leak would show. Content mode makes grep print the matching text,
  // and list_dir gets show_hidden and depth 4 because .pavix is hidden and its mcp.json lies three
  // levels below the top.
  const std::vector<Walk> walks{
      {"grep from above", make_grep_tool(), {{"pattern", "PROBE"}, {"path", top}, {"output_mode", "content"}}},
      {"grep from the home", make_grep_tool(), {{"pattern", "PROBE"}, {"path", "~"}, {"output_mode", "content"}}},
      {"glob from above", make_glob_tool(), {{"pattern", "**/*"}, {"path", top}}},
      {"list_dir from above", make_list_dir_tool(), {{"path", top}, {"max_depth", 4}, {"show_hidden", true}}},
      {"search_and_read from above", make_search_and_read_tool(), {{"pattern", "PROBE"}, {"path", top}, {"top_k", 10}}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    const std::string out = fx.ok(w.tool, w.input);
    EXPECT_EQ(out.find("PROBE-SETTINGS"), std::string::npos) << out;
    // glob and list_dir print names and no file text, so the names are looked for as well as the
    // contents.
    EXPECT_EQ(out.find("history"), std::string::npos) << out;
    EXPECT_EQ(out.find("mcp.json"), std::string::npos) << out;
    // The home holds only the hidden .pavix, which a search walk skips anyway.
    if (w.what == "grep from the home") continue;
    EXPECT_NE(out.find("left out: in the user's settings folder]"), std::string::npos) << out;
    EXPECT_NE(out.find("notes"), std::string::npos) << out;
  }
}

// A call cleared for a path in a settings folder reads that path, and a walk from it sees what
// lies below; never a key file, and nothing beside the cleared path.
TEST(SettingsFolders, ClearedPathsAreReadButNeverTheKeys) {
  SettingsFixture fx;
  // Clears the folder, one plain file in it and one key file, the last in its spelling through the
  // link.
  fx.ctx.settings_paths = {fx.pavix, fx.pavix / "mcp.json", fx.path("cfg/config.toml")};
  EXPECT_NE(fx.ok(make_read_file_tool(), {{"path", "~/.pavix/mcp.json"}}).find("PROBE-SETTINGS mcp.json"),
            std::string::npos);
  // This exact path is on the cleared list and is still refused, because a key file stays closed
  // whatever was cleared.
  EXPECT_NE(fx.err(make_read_file_tool(), {{"path", "cfg/config.toml"}}).find("holds the user's keys"),
            std::string::npos);
  // Leads to the same mcp.json that was just read, but this spelling is not on the list: clearing
  // a path does not clear a link to it.
  EXPECT_NE(fx.err(make_read_file_tool(), {{"path", "cfg/mcp.json"}}).find("settings folder"), std::string::npos);
  for (const auto& [tool, input] : {std::pair{make_grep_tool(), json{{"output_mode", "content"}}},
                                    std::pair{make_search_and_read_tool(), json{{"top_k", 10}}}}) {
    json in = input;
    in["pattern"] = "PROBE";
    in["path"] = fx.pavix.string();
    const std::string out = fx.ok(tool, in);
    EXPECT_NE(out.find("projects/p/mcp.json"), std::string::npos) << out;
    EXPECT_NE(out.find("config.toml~"), std::string::npos) << out;
    // The newline after config.toml matters: without it the text would also match the backup
    // config.toml~, which is expected in the output.
    for (const char* key : {"PROBE-SETTINGS config.toml\n", "secrets.env", ".credentials.json"}) {
      EXPECT_EQ(out.find(key), std::string::npos) << key << "\n" << out;
    }
    // The two key files; the hidden credentials file a search walk skips anyway.
    EXPECT_NE(out.find("[2 paths left out: in the user's settings folder]"), std::string::npos) << out;
  }
  const std::string listed = fx.ok(make_glob_tool(), {{"pattern", "*"}, {"path", fx.pavix.string()}});
  EXPECT_NE(listed.find("mcp.json"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("secrets.env"), std::string::npos) << listed;
}

TEST(SearchAndRead, LineNumbersWiderThanTheField) {
  FileHits f{"big.txt", "big.txt", {12345}, 1};
  std::string content;
  for (int i = 1; i <= 12345; ++i) content += "l\n";
  const std::string block = render_file_block(f, content, 1);
  EXPECT_TRUE(block.ends_with("--- lines 12344-12346 ---\n12344  l\n12345  l\n12346  "))
      << block.substr(block.size() - 80);
}

}  // namespace
}  // namespace tevra::tools
