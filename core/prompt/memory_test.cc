/*
 * These tests drive the memory loader on real folder trees built in temporary directories. They
 * follow its path: candidates are gathered in a fixed layer order, each file is read under size
 * limits, and the results are rendered into labelled sections. The later tests cover the startup
 * entry point and the environment switch that turns memory off. Each test builds its own tree, so
 * what is written before the call under test decides the outcome.
 */
#include "core/prompt/memory.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::prompt {
namespace {

using testing::TempDir;
using testing::write_file;

// Joins path and scope into one string, such as "repo/CLAUDE.md@project", so a single vector
// comparison checks order, location and scope together and the random temporary root drops out.
std::vector<std::string> relative_paths(const std::vector<MemoryCandidate>& c, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& x : c)
    out.push_back(x.path.lexically_relative(root).native() + "@" + std::string(memory_scope_name(x.scope)));
  return out;
}

TEST(MemoryGather, OrderAcrossLayersWithGitFileAndRules) {
  TempDir t;
  const fs::path home = t / "home";
  const fs::path managed = t / "managed";
  const fs::path repo = t / "repo";
  const fs::path wd = repo / "sub";
  fs::create_directories(wd);
  fs::create_directories(home / ".pavix" / "rules");
  fs::create_directories(managed);
  write_file(repo / ".git", "gitdir: /elsewhere\n");  // a linked worktree marks the root too
  write_file(managed / "CLAUDE.md", "m2");
  // Written after CLAUDE.md but expected before it, so creation order cannot make the test pass.
  write_file(managed / "AGENTS.md", "m1");
  write_file(home / ".pavix" / "AGENTS.md", "u");
  write_file(home / ".pavix" / "rules" / "z.md", "uz");
  fs::create_directories(repo / ".pavix" / "memory" / "x.md");  // a folder named like a rule
  write_file(repo / ".pavix" / "memory" / "a.md", "a");
  // The upper-case name is expected before a.md: names are compared by byte, and 'B' (0x42) sorts
  // before 'a' (0x61).
  write_file(repo / ".pavix" / "memory" / "B.md", "b");
  // Missing from the expected list, because the extension match is case-sensitive.
  write_file(repo / ".pavix" / "memory" / "notes.MD", "n");
  write_file(repo / "CLAUDE.md", "root");
  write_file(repo / ".pavix" / "AGENTS.md", "dot");
  write_file(wd / "AGENTS.md", "wd");
  write_file(wd / "CLAUDE.local.md", "local");
  fs::create_directories(wd / "CLAUDE.md");  // a folder does not count

  auto c = load_project_memory(wd, home, managed, nullptr);
  // Managed files come first, then the user's, then the project from its root down to the working
  // folder. Within the root, .pavix/memory precedes .pavix/AGENTS.md, which precedes the files
  // beside .pavix. Later entries are the more specific ones, so a change of order here changes
  // what the model reads last.
  std::vector<std::string> want = {
      "managed/AGENTS.md@managed",      "managed/CLAUDE.md@managed",       "home/.pavix/AGENTS.md@user",
      "home/.pavix/rules/z.md@user",    "repo/.pavix/memory/B.md@project", "repo/.pavix/memory/a.md@project",
      "repo/.pavix/AGENTS.md@project",  "repo/CLAUDE.md@project",          "repo/sub/AGENTS.md@project",
      "repo/sub/CLAUDE.local.md@local",
  };
  EXPECT_EQ(relative_paths(c, t.path()), want);

  // Without ".git" anywhere only the working folder itself is searched.
  fs::remove(repo / ".git");
  // The two nullopt arguments drop the user and managed layers. The repo/CLAUDE.md file is still
  // on disk but is no longer found, since nothing marks repo as a root above sub.
  auto c2 = load_project_memory(wd, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(relative_paths(c2, t.path()),
            (std::vector<std::string>{"repo/sub/AGENTS.md@project", "repo/sub/CLAUDE.local.md@local"}));
}

// A link is followed only to a markdown file inside the project (the user's files: inside the
// home folder) and outside every sensitive place; anything else is skipped with a warning.
TEST(MemoryGather, LinksThatLeaveOrReachSensitivePlacesAreSkipped) {
  TempDir t;
  const fs::path home = t / "home";
  const fs::path repo = t / "repo";
  fs::create_directories(home / ".pavix" / "rules");
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "docs");
  fs::create_directories(repo / ".pavix");
  fs::create_directories(t / "elsewhere");
  write_file(home / ".pavix" / "secrets.env", "API_KEY=s3cret\n");
  write_file(home / "notes.md", "mine");
  write_file(t / "elsewhere" / "rules.md", "far");
  write_file(repo / "docs" / "agents.md", "docs");
  write_file(repo / ".env", "TOKEN=t\n");
  write_file(repo / ".git" / "notes.md", "git");
  write_file(repo / "AGENTS.md", "own");
  // This target breaks both rules, and the warning expected below is the one for leaving the
  // project, so that check is reported first.
  fs::create_symlink(home / ".pavix" / "secrets.env", repo / "CLAUDE.md");               // leaves, a secret
  fs::create_symlink(repo / "docs" / "agents.md", repo / ".pavix" / "AGENTS.md");        // inside: kept
  fs::create_symlink(repo / ".env", repo / ".pavix" / "CLAUDE.md");                      // inside, a secret
  fs::create_symlink(repo / ".git" / "notes.md", repo / "AGENTS.local.md");              // inside .git
  // The target is already loaded under its own name, so this link is dropped without a warning;
  // the expected warnings hold no entry for it.
  fs::create_symlink(repo / "AGENTS.md", repo / "CLAUDE.local.md");                      // the same file: once
  // The files behind a linked folder are judged one by one: the warning names memory/rules.md, not
  // the folder.
  fs::create_symlink(t / "elsewhere", repo / ".pavix" / "memory");                       // a folder that leaves
  fs::create_symlink(home / "notes.md", home / ".pavix" / "AGENTS.md");                  // the user's: kept
  fs::create_symlink(t / "elsewhere" / "rules.md", home / ".pavix" / "rules" / "x.md");  // leaves the home

  std::vector<std::string> warnings;
  auto c = load_project_memory(repo, home, std::nullopt, nullptr, &warnings);
  EXPECT_EQ(relative_paths(c, t.path()),
            (std::vector<std::string>{"home/.pavix/AGENTS.md@user", "repo/.pavix/AGENTS.md@project",
                                      "repo/AGENTS.md@project"}));
  // Warnings come in the order of the search: the user's rules, the project's memory folder,
  // .pavix, then the files in the root. The comparison is exact, so rewording a message or
  // reordering the search breaks it.
  const std::vector<std::string> want = {
      "skipping memory file " + (home / ".pavix/rules/x.md").native() + ": it links to " +
          (t / "elsewhere/rules.md").native() + ", outside the home folder",
      "skipping memory file " + (repo / ".pavix/memory/rules.md").native() + ": it links to " +
          (t / "elsewhere/rules.md").native() + ", outside the project",
      "skipping memory file " + (repo / ".pavix/CLAUDE.md").native() + ": it links to a sensitive place (" +
          (repo / ".env").native() + ")",
      "skipping memory file " + (repo / "CLAUDE.md").native() + ": it links to " +
          (home / ".pavix/secrets.env").native() + ", outside the project",
      "skipping memory file " + (repo / "AGENTS.local.md").native() + ": it links to a sensitive place (" +
          (repo / ".git/notes.md").native() + ")",
  };
  EXPECT_EQ(warnings, want);
  auto files = memory_files_collect(c);
  ASSERT_TRUE(files.has_value()) << files.error();
  // Checks the outcome as well as the messages: nothing from the linked secret may reach the text
  // that is read.
  for (const auto& f : *files) EXPECT_EQ(f.content.find("s3cret"), std::string::npos) << f.path;
}

TEST(MemoryGather, HomeAsWorkingFolderLoadsOnceAndExcludesSpareManaged) {
  TempDir t;
  const fs::path home = t / "home";
  fs::create_directories(home / ".pavix");
  fs::create_directories(home / ".git");
  // With home as the working folder this file is reachable as the user's and as the project's. It
  // is expected once, under the user scope, which is searched first.
  write_file(home / ".pavix" / "AGENTS.md", "u");
  write_file(home / "AGENTS.md", "p");
  const fs::path managed = t / "managed";
  fs::create_directories(managed);
  write_file(managed / "AGENTS.md", "m");

  // One pattern that cannot be parsed does not spoil the set as long as another is usable; the
  // last check of this test shows that a list with no usable pattern fails.
  std::vector<std::string> patterns = {"**/AGENTS.md", "[unclosed"};
  auto ex = build_memory_exclude_set(patterns);
  ASSERT_TRUE(ex.has_value());
  auto c = load_project_memory(home, home, managed, &*ex);
  ASSERT_EQ(c.size(), 1u);  // the managed file stays, the others are excluded
  EXPECT_EQ(c[0].scope, MemoryScope::kManaged);

  auto c2 = load_project_memory(home, home, std::nullopt, nullptr);
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2[0].path, home / ".pavix" / "AGENTS.md");
  EXPECT_EQ(c2[0].scope, MemoryScope::kUser);
  EXPECT_EQ(c2[1].path, home / "AGENTS.md");

  std::vector<std::string> bad = {"[x", "{a"};
  EXPECT_FALSE(build_memory_exclude_set(bad).has_value());
}

TEST(MemoryRead, SizeLimits) {
  TempDir t;
  struct Case {
    std::size_t size;
    MemorySize::Kind kind;
  };
  // Both limits are inclusive. 40960 bytes (40 * 1024) is still within the soft limit and 40961 is
  // over it; 204800 (200 * 1024) is still kept whole and 204801 is the first size to be cut.
  const Case cases[] = {{40960, MemorySize::Kind::kWithin},
                        {40961, MemorySize::Kind::kOverSoft},
                        {204800, MemorySize::Kind::kOverSoft},
                        {204801, MemorySize::Kind::kTruncated}};
  for (const auto& c : cases) {
    fs::path p = t / ("f" + std::to_string(c.size) + ".md");
    write_file(p, std::string(c.size, 'x'));
    ::testing::internal::CaptureStderr();
    auto f = read_memory_file({p, MemoryScope::kProject});
    // The capture is closed before the first ASSERT, which would leave the test early and keep
    // stderr redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.kind == MemorySize::Kind::kTruncated) {
      EXPECT_EQ(err, "warning: " + p.native() + " is 204801 bytes — truncated to 204800 bytes (hard limit 200 KiB)\n");
    } else {
      EXPECT_EQ(err, "");
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->size.kind, c.kind) << c.size;
    // Holds the size on disk even when the content was cut.
    EXPECT_EQ(f->bytes, c.size);
    if (c.kind == MemorySize::Kind::kTruncated) {
      const std::string marker = "\n[truncated, file is 204801 bytes]";
      EXPECT_TRUE(f->content.ends_with(marker));
      // The marker counts toward the limit: it takes 34 bytes here, which leaves 204766 bytes of
      // the file itself.
      EXPECT_EQ(f->content.size(), kMemoryHardLimit);
      EXPECT_EQ(f->size.kept_bytes, kMemoryHardLimit);
    } else {
      EXPECT_EQ(f->content.size(), c.size);
    }
  }
  // A multi-byte character straddling the cut is left out whole.
  std::string text;
  while (text.size() < 300000) text += "汉";
  fs::path p = t / "cjk.md";
  write_file(p, text);
  auto f = read_memory_file({p, MemoryScope::kProject});
  ASSERT_TRUE(f.has_value());
  std::string_view body(f->content);
  // The marker starts with the first newline, so this leaves just the kept text. Each character is
  // three bytes: of the 204766 bytes left beside the marker, 204765 hold 68255 whole characters,
  // so the total may fall short of the limit and is checked with LE.
  body = body.substr(0, body.find('\n'));
  EXPECT_EQ(body.size() % 3, 0u);
  EXPECT_LE(f->content.size(), kMemoryHardLimit);
  EXPECT_TRUE(f->content.ends_with("[truncated, file is 300000 bytes]"));

  // A missing candidate fails the whole collection.
  std::vector<MemoryCandidate> cs = {{p, MemoryScope::kProject}, {t / "gone.md", MemoryScope::kProject}};
  // The first candidate is readable, yet no partial result comes back, and the error names the
  // path that failed.
  auto all = memory_files_collect(cs);
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().find("gone.md"), std::string::npos);
}

TEST(MemoryRender, LocationLabels) {
  TempDir t;
  const fs::path repo = t / "repo";
  const fs::path wd = repo / "sub";
  std::vector<MemoryFile> files = {
      {wd / "CLAUDE.local.md", MemoryScope::kLocal, "L", 1, {}},
      {repo / "CLAUDE.md", MemoryScope::kProject, "R", 1, {}},
      {t / "managed" / "AGENTS.md", MemoryScope::kManaged, "M", 1, {}},
  };
  // None of these files is written to disk; the sections are built from the values given. A file
  // in the working folder is named by its relative path, one outside it by its full path.
  auto s = render_memory_sections(wd, t / "elsewhere", files);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "memory: CLAUDE.local.md");
  EXPECT_EQ(s[0].text, "以下是 CLAUDE.local.md 的内容（本地，cwd 本地）：\n\nL");
  EXPECT_EQ(s[1].name, "memory: " + (repo / "CLAUDE.md").native());
  EXPECT_NE(s[1].text.find("（项目，仓库根）"), std::string::npos);
  EXPECT_NE(s[2].text.find("（【托管】，cwd 上层）"), std::string::npos);

  // Now the home folder encloses every file, and its label wins over both the working folder's and
  // the repository root's.
  auto inside = render_memory_sections(wd, t.path(), files);
  EXPECT_NE(inside[0].text.find("（本地，家目录）"), std::string::npos);
  EXPECT_NE(inside[1].text.find("（项目，家目录）"), std::string::npos);
}

TEST(MemoryStartup, OffLoadsOnlyTheManagedFolder) {
  TempDir t;
  const fs::path wd = t / "wd";
  const fs::path managed = t / "managed";
  fs::create_directories(wd);
  fs::create_directories(managed);
  write_file(wd / "AGENTS.md", "p");
  write_file(managed / "CLAUDE.md", "m");
  // Both the space and the capital letter matter: the value is trimmed and compared without regard
  // to case.
  testing::ScopedEnv off("TEVRA_DISABLE_MEMORY", " Yes");
  {
    testing::ScopedEnv none("PAVIX_MANAGED_DIR", std::nullopt);
    auto m = load_startup_memory(false, wd, std::nullopt, {});
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->disabled);
    EXPECT_TRUE(m->files.empty());
  }
  testing::ScopedEnv dir("PAVIX_MANAGED_DIR", managed.native());
  // The project's AGENTS.md exists but is left out; the switch does not reach the managed layer.
  auto m = load_startup_memory(false, wd, std::nullopt, {});
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].scope, MemoryScope::kManaged);
  testing::ScopedEnv on("TEVRA_DISABLE_MEMORY", "0");
  // With the switch off again, the same call finds the managed file and the project's own, hence
  // two.
  auto all = load_startup_memory(false, wd, std::nullopt, {});
  ASSERT_EQ(all->files.size(), 2u);
}

TEST(MemoryEnv, DisableValues) {
  for (auto v : {"1", " TRUE ", "yes"}) EXPECT_TRUE(memory_disabled_by_env_value(v)) << v;
  // Only the accepted words disable memory; near misses such as "y" and "on" leave it enabled,
  // even after trimming.
  for (auto v : {"0", "no", "", "y", "on", " ON "}) EXPECT_FALSE(memory_disabled_by_env_value(v)) << v;
}

}  // namespace
}  // namespace tevra::prompt
