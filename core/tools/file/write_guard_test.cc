/*
 * Runs guard_write_path against real folders and links in a temporary tree, covering the modes,
 * link resolution, the refusal text and the extra roots. Each test has its own ToolFixture, whose
 * working folder is `proj` below a canonical path, so results can be compared exactly. Only the
 * first test sets a sandbox mode; the others rely on the context's default confining writes to the
 * roots.
 */
#include "core/tools/file/write_guard.h"

#include <gtest/gtest.h>

#include "core/platform/model_path.h"
#include "core/tools/file/test_context.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::ToolFixture;

TEST(WriteGuard, SandboxModes) {
  ToolFixture f;
  f.ctx.sandbox.mode = config::SandboxMode::ReadOnly;
  // The mode is checked before the path is resolved, so even a plain name inside the workspace is
  // refused.
  EXPECT_EQ(guard_write_path(f.ctx, "a.txt").error(), "write is disabled by sandbox_mode=read-only");

  f.ctx.sandbox.mode = config::SandboxMode::DangerFullAccess;
  // Unbounded, and not canonicalised: the resolved form comes back as it is.
  fs::create_directory_symlink("/usr", f.path("usr-link"));
  // The `..` is folded as text: nothing under `/nowhere` has to exist.
  EXPECT_EQ(guard_write_path(f.ctx, "/nowhere/x/../y").value(), fs::path("/nowhere/y"));
  // Following the link would give `/usr/z`; full-access mode returns the path before that step.
  EXPECT_EQ(guard_write_path(f.ctx, "usr-link/z").value(), f.path("usr-link/z"));
}

TEST(WriteGuard, WorkspaceWriteAcceptsInsideAndResolves) {
  ToolFixture f;
  // Neither `new` nor `dir` exists: missing folders do not stop the guard from accepting a path.
  EXPECT_EQ(guard_write_path(f.ctx, "new/dir/file.txt").value(), f.path("new/dir/file.txt"));
  fs::create_directories(f.path("src"));
  EXPECT_EQ(guard_write_path(f.ctx, "src/../main.rs").value(), f.path("main.rs"));
  // A link inside the workspace that stays inside is judged (and returned) at its target.
  fs::create_directory_symlink(f.path("src"), f.path("alias"));
  EXPECT_EQ(guard_write_path(f.ctx, "alias/x.rs").value(), f.path("src/x.rs"));
}

TEST(WriteGuard, LinksThatLeaveTheWorkspaceAreRefused) {
  ToolFixture f;
  const fs::path outside = f.tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, f.path("linked-dir"));
  fs::create_symlink(outside / "not-yet.txt", f.path("dangling.txt"));
  fs::create_symlink("../outside/rel.txt", f.path("dangling-rel.txt"));
  // Covers a link to an existing folder, dangling links with an absolute and a relative target,
  // and missing folders below a link. The relative one starts from the link's own folder, so
  // `../outside` is the folder beside `proj`.
  for (const char* p : {"linked-dir/a.txt", "dangling.txt", "dangling-rel.txt", "linked-dir/new/deep.txt"}) {
    auto r = guard_write_path(f.ctx, p);
    ASSERT_FALSE(r) << p;
    // The message names the landing place, not the link. canonical() is needed because the
    // temporary path may itself contain links.
    EXPECT_TRUE(r.error().starts_with("path `" + fs::canonical(outside).string())) << r.error();
    EXPECT_NE(r.error().find("escapes writable sandbox roots: " + f.cwd.string()), std::string::npos);
  }
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(outside / "not-yet.txt"));
}

TEST(WriteGuard, RefusalHints) {
  ToolFixture f;  // cwd is <tmp>/proj
  const std::string parent = f.cwd.parent_path().string();
  const std::string fixed =
      "to allow it, either (a) add the directory to `[sandbox] writable_roots = [...]` in `~/.pavix/config.toml` "
      "and restart, or (b) re-run pavix with `cwd` set to a parent directory that contains both source and target";
  struct Case {
    std::string target;
    std::string hint;
  };
  // The first four match one worktree rule each: `proj-`, `proj.`, `-wt-` and `.worktrees`.
  // `project` begins with `proj` but lacks the separator, so it is a plain sibling. The parent
  // itself and an unrelated path get only the fixed hint.
  const Case cases[] = {
      {parent + "/proj-feature/x.rs",
       "this looks like a sibling git worktree of cwd (`" + parent +
           "/proj-feature`); writes outside cwd are blocked even when both worktrees share the same repo; " + fixed},
      {parent + "/proj.2/x.rs",
       "this looks like a sibling git worktree of cwd (`" + parent +
           "/proj.2`); writes outside cwd are blocked even when both worktrees share the same repo; " + fixed},
      {parent + "/tools-wt-2/x",
       "this looks like a sibling git worktree of cwd (`" + parent +
           "/tools-wt-2`); writes outside cwd are blocked even when both worktrees share the same repo; " + fixed},
      {parent + "/repo.worktrees/a/b",
       "this looks like a sibling git worktree of cwd (`" + parent +
           "/repo.worktrees`); writes outside cwd are blocked even when both worktrees share the same repo; " + fixed},
      {parent + "/project/x.rs",
       "target is a sibling of cwd (`" + parent + "/project`); writes outside cwd are blocked by default; " + fixed},
      {parent, fixed},
      {"/definitely/elsewhere/x", fixed},
  };
  for (const auto& c : cases) {
    auto r = guard_write_path(f.ctx, c.target);
    ASSERT_FALSE(r) << c.target;
    // The whole text is compared, which also pins the `; ` between hints and cwd as the only root
    // listed.
    EXPECT_EQ(r.error(),
              "path `" + c.target + "` escapes writable sandbox roots: " + f.cwd.string() + "\nhint: " + c.hint);
  }
}

TEST(WriteGuard, WritableAndAddedRoots) {
  ToolFixture f;
  fs::create_directories(f.cwd.parent_path() / "shared");
  fs::create_directories(f.cwd.parent_path() / "added");
  // A relative root is resolved against the working folder, so this one means `shared` beside
  // `proj`.
  f.ctx.sandbox.writable_roots = {"../shared"};
  EXPECT_TRUE(guard_write_path(f.ctx, "../shared/x.txt"));
  EXPECT_FALSE(guard_write_path(f.ctx, "../added/x.txt"));
  // The same target is refused before this line and accepted after it: the guard takes a new
  // snapshot of the added folders on each call.
  f.ctx.added_dirs->add((f.cwd.parent_path() / "added").string());
  EXPECT_TRUE(guard_write_path(f.ctx, "../added/x.txt"));
  auto r = guard_write_path(f.ctx, "/elsewhere/y");
  ASSERT_FALSE(r);
  const std::string parent = f.cwd.parent_path().string();
  // Pins the order of the roots: working folder, configured, added. The closing newline shows that
  // nothing follows them.
  EXPECT_NE(r.error().find(": " + f.cwd.string() + ", " + parent + "/shared, " + parent + "/added\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tevra::tools
