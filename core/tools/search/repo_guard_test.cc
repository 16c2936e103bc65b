/*
 * Checks the repository-search guard rule by rule: which searches are refused, what a refusal
 * records, when a walk's budget runs out, and how paths are filtered and shown. Tests that need a
 * tool context build their own ToolFixture; the rest call the rules directly with literal values.
 * Refusal texts and byte counts are compared exactly, so a change of wording in the guard has to
 * be made here too.
 */
#include "core/tools/search/repo_guard.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/tools/file/guard_output.h"
#include "core/tools/file/test_context.h"

namespace tevra::tools {
namespace {

TEST(RepoGuard, BlockRule) {
  struct Case {
    const char* pattern;
    std::optional<std::string> glob;
    bool root;
    bool blocked;
  };
  // Neighbouring rows differ in one thing. `fn` at a root is blocked, passes with `*.rs`, and is
  // blocked again with `*.md`. One source extension among the braces is enough, even after a
  // space: `*.{md, py}` passes and `*.{md,txt}` does not.
  const Case cases[] = {
      {"fn", {}, true, true},
      {"id", {}, true, true},
      {"a.b", {}, true, true},
      {"^id$", {}, true, true},
      {"^$", {}, true, true},
      {"impl", {}, true, false},
      {"main", {}, true, false},
      {"foo-bar", {}, true, true},
      {"my-package", {}, true, true},
      {"^foo-bar$", {}, true, true},
      {"foo-bar\\b", {}, true, false},
      {"foo_bar", {}, true, false},
      {"@scope/pkg", {}, true, true},
      {"@types/node.*", {}, true, true},
      {"x+", {}, true, false},
      {"fn", "*.rs", true, false},
      {"fn", "src/**/*.TS", true, false},
      {"fn", "*.json", true, false},
      {"fn", "*.{md, py}", true, false},
      {"fn", "*.md", true, true},
      {"fn", "*.{md,txt}", true, true},
      {"fn", {}, false, false},
      {"foo-bar", {}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_search_guard_blocks(c.pattern, c.root, c.glob), c.blocked)
        << c.pattern << " glob " << c.glob.value_or("-") << " root " << c.root;
  }
}

TEST(RepoGuard, RootSearchFlag) {
  testing_support::ToolFixture fx;
  std::filesystem::create_directories(fx.cwd / "sub");
  fx.ctx.added_dirs->add((fx.tmp.path() / "extra").native());
  EXPECT_TRUE(is_workspace_root_search(fx.ctx, std::nullopt));
  EXPECT_TRUE(is_workspace_root_search(fx.ctx, "."));
  // `./sub/..` folds back to the working folder, and `extra/` below differs from the added folder
  // only by its slash, so both count as roots.
  EXPECT_TRUE(is_workspace_root_search(fx.ctx, "./sub/.."));
  EXPECT_TRUE(is_workspace_root_search(fx.ctx, (fx.tmp.path() / "extra/").native()));
  EXPECT_FALSE(is_workspace_root_search(fx.ctx, "sub"));
}

TEST(RepoGuard, BlockedResultRecordsItsReport) {
  testing_support::ToolFixture fx;
  EXPECT_EQ(kGuardBlockedText.size(), 205u);
  EXPECT_EQ(guard_block_result(fx.ctx, "grep", 65536), kGuardBlockedText);
  auto r = fx.ctx.shared.guard_reports->get("call-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, session::GuardStatus::kBlocked);
  EXPECT_EQ(r->reason, session::GuardReason::kRepoRootBroadSearch);
  EXPECT_EQ(r->returned_result_bytes, 205u);
  // No search ran, so there is no uncut size to report.
  EXPECT_FALSE(r->raw_result_bytes);
  EXPECT_EQ(r->suggestion, "pass path or source glob and retry");
}

TEST(RepoGuard, WalkBudget) {
  WalkBudget b = walk_budget_new(3, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(walk_budget_step(b, "grep", "/p"));
  // With a limit of 3 the fourth step is refused, and its text still says 3 visited, not 4.
  auto refusal = walk_budget_step(b, "grep", "/p");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "grep: search scope too large \u2014 visited 3 entries (limit 3) under `/p` before finishing. The "
            "directory tree is too big to scan exhaustively. Narrow `path` to a specific subdirectory, or use a more "
            "selective `pattern`, and retry.");
  WalkBudget unlimited = walk_budget_new(0, 0);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(walk_budget_step(unlimited, "grep", "/p"));
  WalkBudget quick = walk_budget_new(0, 1);
  // Moving the start back 5 ms puts the 1 ms deadline in the past without sleeping.
  quick.start -= std::chrono::milliseconds(5);
  auto late = walk_budget_step(quick, "glob", "/p");
  ASSERT_TRUE(late);
  // A deadline below one second is still worded as 1s, not 0s.
  EXPECT_NE(late->find("ran longer than 1s"), std::string::npos);
}

TEST(RepoGuard, ArtifactPaths) {
  for (const char* yes : {"dist/app.js", "web\\Build\\x.js", "a/.cache/b", "vendor/jquery.min.js",
                          "styles/site.min.css", "app.js.map", "frontend/package-lock.json", "yarn.lock"}) {
    EXPECT_TRUE(is_generated_artifact_path(yes)) << yes;
  }
  // Near misses: a folder name has to match whole, so `distribution` is not `dist`.
  for (const char* no : {"distribution/x.js", "src/builder.rs", "lock.yaml"}) {
    EXPECT_FALSE(is_generated_artifact_path(no)) << no;
  }
}

TEST(RepoGuard, DisplayPaths) {
  EXPECT_EQ(search_display_path("/w", "/w", "/w/src/a.rs"), "src/a.rs");
  EXPECT_EQ(search_display_path("/w", "/w", "/w"), "");
  EXPECT_EQ(search_display_path("/w", "/other/lib", "/other/lib/x/y.rs"), "lib/x/y.rs");
  EXPECT_EQ(search_display_path("/w", "/other/lib/f.rs", "/other/lib/f.rs"), "f.rs");
  // The root `/` has no last name to put in front, so the whole path is shown.
  EXPECT_EQ(search_display_path("/w", "/", "/etc/x"), "/etc/x");
  // Paths that are not in normal form, and one display maker reused across roots.
  SearchDisplayPaths display("/w/");
  EXPECT_EQ(display("/w", "/w/./src//a.rs"), "src/a.rs");
  EXPECT_EQ(display("/other/lib/", "/other/lib/x/../y.rs"), "lib/y.rs");
  // Changing the root and then going back to `/other/lib/` shows that the remembered root name is
  // replaced each time.
  EXPECT_EQ(display("/third/", "/third/z"), "third/z");
  EXPECT_EQ(display("/other/lib/", "/other/lib/q"), "lib/q");
  EXPECT_EQ(display("/w", "/w/src/"), "src");
  EXPECT_EQ(display("/x", "/y/../z/"), "/z");
  // As plain bytes `-` (0x2D) sorts before `/` (0x2F), which would put `a-b/x.rs` first.
  EXPECT_TRUE(display_path_less("a/x.rs", "a-b/x.rs"));  // "/" ranks first, as components compare
  EXPECT_TRUE(display_path_less("a/x.rs", "b/x.rs"));
}

}  // namespace
}  // namespace tevra::tools
