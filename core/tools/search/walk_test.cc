/*
 * Checks the folder walk against references that are independent of it where there are any. The
 * ignore rules are compared with the file list rg prints, and the parallel walk with the item
 * sequence of the one-thread walk over the same tree. The other tests build a small tree and spell
 * out the expected order, depth, error items or end state. Every Walk test creates an IsolatedHome
 * before it walks, because the process environment decides which global excludes apply. The last
 * test drives IgnoreRules directly from a table, with no files involved.
 */
#include "core/tools/search/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tools/file/test_context.h"
#include "core/tools/search/search_tools.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools::search::walk {
namespace {

namespace fs = std::filesystem;
using tevra::testing::TempDir;
using tevra::testing::write_file;

// Home and configuration folders of their own, so the user's global excludes stay out.
struct IsolatedHome {
  // The order of the members matters: both exist before the constructor body changes the
  // variables, and on destruction env goes first, while the folder the variables point to is still
  // there.
  TempDir home{"pavix-walk-home"};
  tevra::testing::EnvGuard env{{"HOME", "XDG_CONFIG_HOME"}};
  IsolatedHome() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  }
  // With XDG_CONFIG_HOME set to home/config, this is the path where git looks for its default
  // global excludes. A second call replaces the text of the first.
  void global_excludes(std::string_view text) const { write_file(home.path() / "config/git/ignore", text); }
};

// Returns the plain files the walk yields, as paths relative to the root. Folders, links and error
// items are dropped, so the set can be compared with what rg --files prints.
std::set<std::string> walked_files(const fs::path& root, WalkOptions opts = {}) {
  std::set<std::string> out;
  // The cut is by length, so root must not end in a slash: for root "/t/repo" the prefix has 8
  // characters and "/t/repo/src/j.rs" becomes "src/j.rs".
  const std::string prefix = root.native() + "/";
  walk(root, opts, [&](const WalkItem& item) {
    if (auto* e = std::get_if<WalkEntry>(&item); e && e->kind == EntryKind::kFile) {
      out.insert(e->path.native().substr(prefix.size()));
    }
    return WalkControl::kContinue;
  });
  return out;
}

// A missing program makes the shell exit with a nonzero status, so only an rg that really ran
// gives 0.
bool have_rg() { return std::system("rg --version >/dev/null 2>&1") == 0; }

// The --no-require-git option makes rg obey .gitignore files in trees without a .git folder too.
// The command changes into the root first so that the printed paths are relative, like those of
// walked_files.
std::set<std::string> rg_files(const fs::path& root) {
  const std::string cmd = "cd '" + root.native() + "' && rg --files --no-require-git 2>/dev/null";
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "re");
  // A pipe that cannot be opened looks like an empty listing, so a caller that expects files has
  // to check for that itself.
  if (!p) return out;
  std::string line;
  // Kept as int because EOF lies outside the values fgetc returns for bytes.
  int c;
  while ((c = std::fgetc(p)) != EOF) {
    if (c == '\n') {
      // The line is stored untrimmed, which keeps a name with a trailing space, such as "sp ",
      // intact.
      out.insert(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  ::pclose(p);
  return out;
}

TEST(Walk, MatchesRgOnHandWrittenRules) {
  if (!have_rg()) GTEST_SKIP() << "rg not installed";
  IsolatedHome home;
  home.global_excludes("*.tmp\n!keep.tmp\n");
  TempDir tmp{"pavix-walk"};
  const fs::path root = tmp.path() / "repo";
  fs::create_directories(root / ".git/info");
  write_file(root / ".git/info/exclude", "secret*\n");
  write_file(root / ".gitignore", "*.log\n!important.log\n/build/\ndocs/*.md\nout\n**/cache/**\n\\#hash\nsp\\ \n");
  // Rules in .ignore outrank those in .gitignore, so shown.log comes back although *.log excludes
  // it.
  write_file(root / ".ignore", "!shown.log\nvendor/\n");
  for (const char* f : {"a.txt",
                        "x.log",
                        "important.log",
                        "shown.log",
                        "#hash",
                        "sp ",
                        "secret.txt",
                        "secrets/a",
                        "a.tmp",
                        "keep.tmp",
                        "build/b.txt",
                        "src/build/c.txt",
                        "docs/readme.md",
                        "docs/sub/deep.md",
                        "docs/notes.txt",
                        "out",
                        "src/out/d.txt",
                        "src/cache/e.txt",
                        "cache/f.txt",
                        "vendor/g.txt",
                        "src/vendor/h.txt",
                        ".hidden/i.txt",
                        ".dotfile",
                        "src/j.rs",
                        "src/k[1].txt"}) {
    write_file(root / f, "x\n");
  }
  // The escaped brackets name the file k[1].txt literally; unescaped, [1] would be a character
  // class and match k1.txt instead.
  write_file(root / "src/.gitignore", "*.rs\n!j.rs\nk\\[1\\].txt\n");
  // A deeper rule file overrides the ones above it, so both l.log and deeper/m.log return despite
  // the root's *.log.
  write_file(root / "nested/.gitignore", "!*.log\n");
  write_file(root / "nested/l.log", "x\n");
  write_file(root / "nested/deeper/m.log", "x\n");
  const auto expected = rg_files(root);
  // Two empty sets would compare equal, so a failed rg run has to be caught before the comparison.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(walked_files(root), expected);
}

// Random trees with random rules: our file set must equal rg's.
TEST(Walk, MatchesRgOnGeneratedTrees) {
  if (!have_rg()) GTEST_SKIP() << "rg not installed";
  IsolatedHome home;
  const std::vector<std::string> names{"a", "b", "c.txt", "d.log", "e.rs", "foo", "bar.md", "build", "x1", "x2"};
  const std::vector<std::string> rules{"*.log",   "!*.log", "a",          "/a",    "b/",  "!b",       "c.txt",
                                       "**/foo",  "foo/**", "x?",         "x[12]", "!x1", "*.md",     "bar.*",
                                       "/build/", "a/b",    "**/a/c.txt", "!/foo", "e.*", "# comment"};
  for (int seed = 1; seed <= 24; ++seed) {
    // The generator is seeded with the loop number and its output is fixed by the C++ standard, so
    // a failure that names a seed can be replayed with the same sequence of draws.
    std::mt19937 rng(static_cast<unsigned>(seed));
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    TempDir tmp{"pavix-walk-gen"};
    const fs::path top = tmp.path() / "top";
    const fs::path root = (seed % 3 == 0) ? top / "inner" : top;  // some walk below a parent's rules
    if (seed % 2 == 0) fs::create_directories(top / ".git/info");
    auto rules_text = [&] {
      std::string t;
      // Draws one to four rules; the same rule may come up twice, and the order matters because a
      // later match overrides an earlier one.
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) t += pick(rules) + "\n";
      return t;
    };
    if (seed % 2 == 0) write_file(top / ".git/info/exclude", rules_text());
    // The home folder is shared by all seeds, so the empty text is written on purpose: it wipes
    // the rules an earlier seed left, as seed 6 does after seed 5.
    home.global_excludes(seed % 4 == 1 ? rules_text() : "");
    std::vector<fs::path> dirs{top, top / "inner"};
    for (int i = 0; i < 40; ++i) {
      fs::path d = dirs[rng() % dirs.size()];
      const std::string n = pick(names);
      if (!fs::is_directory(d)) continue;
      if (rng() % 3 == 0) {
        // A file already holds this name, and creating a folder over it would throw.
        if (fs::exists(d / n) && !fs::is_directory(d / n)) continue;
        // A folder drawn again is listed again. It is then picked more often as a parent, and its
        // rule files may be written twice, in which case the last text stands.
        dirs.push_back(d / n);
        fs::create_directories(d / n);
      } else if (!fs::exists(d / n)) {
        write_file(d / n, "x\n");
      }
    }
    for (const fs::path& d : dirs) {
      if (!fs::is_directory(d)) continue;
      if (rng() % 2 == 0) write_file(d / ".gitignore", rules_text());
      if (rng() % 4 == 0) write_file(d / ".ignore", rules_text());
    }
    fs::create_directories(root);
    EXPECT_EQ(walked_files(root), rg_files(root)) << "seed " << seed;
  }
}

TEST(Walk, RootFirstSortedDepthFirstNoLinksFollowed) {
  IsolatedHome home;
  TempDir tmp{"pavix-walk"};
  const fs::path root = tmp.path() / "r";
  for (const char* f : {"b/z", "b/a", "a", "B", "c/d/e"}) write_file(root / f, "x");
  fs::create_directory_symlink(root / "c", root / "link");
  std::vector<std::string> seen;
  walk(root, {}, [&](const WalkItem& item) {
    // Throws if the walk yields an error item, so an unexpected error fails the test instead of
    // being passed over.
    const auto& e = std::get<WalkEntry>(item);
    std::string rel = e.path == root ? "." : e.path.lexically_relative(root).native();
    seen.push_back(rel + (e.kind == EntryKind::kSymlink ? "@" : ""));
    return WalkControl::kContinue;
  });
  // Names sort by byte value, which puts "B" before "a". The link to c appears as an item of its
  // own, and nothing such as link/d follows it.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "B", "a", "b", "b/a", "b/z", "c", "c/d", "c/d/e", "link@"}));

  WalkOptions ui = path_completion_walk_options();
  // The root has depth 0 and its children depth 1, so c is listed but c/d is not.
  ui.max_depth = 1;
  write_file(root / ".gitignore", "a\n");
  write_file(root / ".ignore", "B\n");
  std::set<std::string> top;
  walk(root, ui, [&](const WalkItem& item) {
    top.insert(std::get<WalkEntry>(item).path.filename().native());
    return WalkControl::kContinue;
  });
  // Hidden names listed, .ignore honoured, .gitignore not (no repository), depth 1 only.
  EXPECT_EQ(top, (std::set<std::string>{"r", ".gitignore", ".ignore", "a", "b", "c", "link"}));
  // The options and rule files stay the same; only the .git folder is new, so any change in the
  // result comes from the tree now being a repository.
  fs::create_directories(root / ".git");
  top.clear();
  // Inside a repository the git rules apply; the repository's own folder is never listed.
  walk(root, ui, [&](const WalkItem& item) {
    top.insert(std::get<WalkEntry>(item).path.filename().native());
    return WalkControl::kContinue;
  });
  EXPECT_FALSE(top.contains("a"));
  EXPECT_FALSE(top.contains(".git"));
  EXPECT_TRUE(top.contains(".gitignore"));
}

// A tree of nested folders with ignore files, a folder of many files (searched in several runs),
// links and a FIFO, made from `seed`.
void make_mixed_tree(const fs::path& root, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<fs::path> dirs{root};
  for (int i = 0; i < 30; ++i) {
    // On the first pass dirs holds just the root, so d0 always sits directly below it. The many
    // files and the link further down rely on that; later folders may land at any depth.
    const fs::path d = dirs[rng() % dirs.size()] / ("d" + std::to_string(i));
    fs::create_directories(d);
    dirs.push_back(d);
  }
  for (int i = 0; i < 200; ++i) {
    const fs::path d = dirs[rng() % dirs.size()];
    const std::string ext = i % 5 == 0 ? ".log" : ".txt";
    write_file(d / ("f" + std::to_string(i) + ext), "x\n");
  }
  for (int i = 0; i < 70; ++i) write_file(root / "d0/many" / ("m" + std::to_string(i)), "x\n");
  // The pattern d3/ has no leading slash, so it excludes that folder wherever the generator put
  // it.
  write_file(root / ".gitignore", "*.log\nd3/\n");
  // Brings back keep.log, which the root's *.log excludes, and drops names such as f1, f10 and
  // f100 below this folder.
  write_file(root / "d1/.ignore", "!keep.log\nf1*\n");
  write_file(root / "d1/keep.log", "x\n");
  write_file(root / ".hidden/f", "x\n");
  fs::create_directory_symlink(root / "d0", root / "link");
  ::mkfifo((root / "fifo").c_str(), 0600);
}

// Items as text, each with the payload `work` made for it.
struct Seen {
  std::vector<std::string> items;
  WalkEnd end = WalkEnd::kFinished;
};

// Folds path, kind and depth into one string, so comparing two lists of strings checks all three,
// and a mismatch is readable in the test output.
std::string item_text(const WalkItem& item) {
  if (const auto* e = std::get_if<WalkEntry>(&item)) {
    return e->path.native() + " k" + std::to_string(static_cast<int>(e->kind)) + " d" + std::to_string(e->depth);
  }
  const auto& err = std::get<WalkError>(item);
  return "error " + err.message + " d" + std::to_string(err.depth);
}

// Remembers the path it was made for, so the visit can tell whether a file arrived with its own
// payload or with that of another file.
struct PathPayload final : WalkPayload {
  std::string path;
};

TEST(Walk, ParallelYieldsTheOneThreadWalksItemsInOrder) {
  IsolatedHome home;
  TempDir tmp{"pavix-walk-par"};
  const fs::path root = tmp.path() / "r";
  make_mixed_tree(root, 7);
  struct Case {
    const char* name;
    std::size_t max_ahead;
    std::optional<std::size_t> max_items;
    int stop_at;       // the visit answers kStop at this item (-1: never)
    const char* skip;  // the visit answers kSkipChildren for folders with this name
  };
  const Case cases[] = {
      {"everything", 0, std::nullopt, -1, nullptr},
      {"stopped by the visit", 0, std::nullopt, 57, nullptr},
      {"item cap", 0, 40, -1, nullptr},
      {"folders skipped", 0, std::nullopt, -1, "d0"},
      {"workers bounded", 5, std::nullopt, -1, nullptr},
      {"bounded and stopped", 30, std::nullopt, 31, nullptr},
  };
  for (const Case& c : cases) {
    WalkOptions opts;
    opts.max_items = c.max_items;
    // Both walks ask this same function, so they get the same answer at the same position and any
    // difference comes from the walk itself. The index counts from 0: stop_at 57 stops at the 58th
    // item.
    auto answer = [&](const WalkItem& item, std::size_t index) {
      if (static_cast<int>(index) == c.stop_at) return WalkControl::kStop;
      const auto* e = std::get_if<WalkEntry>(&item);
      if (c.skip && e && e->kind == EntryKind::kDir && e->path.filename() == c.skip) return WalkControl::kSkipChildren;
      return WalkControl::kContinue;
    };
    Seen one;
    one.end = walk(root, opts, [&](const WalkItem& item) {
      // Recorded before the answer is given, so the item that stops the walk is part of the list.
      one.items.push_back(item_text(item));
      return answer(item, one.items.size() - 1);
    });
    for (std::size_t threads : {0u, 1u, 3u, 8u}) {
      // Thread timing differs from run to run, so each setting is repeated to give a wrong order
      // more chances to show.
      for (int round = 0; round < 3; ++round) {
        Seen many;
        many.end = walk_parallel(
            root, opts, ParallelWalkOptions{threads, c.max_ahead},
            [&](const std::string& path, std::size_t thread, const std::atomic<bool>&) -> std::unique_ptr<WalkPayload> {
              // The bound is inclusive: with 3 threads the numbers 0 to 3 may appear, and with 0
              // threads only 0.
              EXPECT_LE(thread, threads);
              auto p = std::make_unique<PathPayload>();
              p->path = path;
              return p;
            },
            [&](const WalkItem& item, WalkPayload* payload) {
              std::string text = item_text(item);
              const auto* e = std::get_if<WalkEntry>(&item);
              if (e && e->kind == EntryKind::kFile) {
                const auto* p = dynamic_cast<PathPayload*>(payload);
                // A wrong payload alters the item's text, so the list comparison below fails and
                // shows at which item it happened.
                if (!p || p->path != e->path.native()) text += " (wrong payload)";
              } else if (payload != nullptr) {
                text += " (unexpected payload)";
              }
              // No lock guards this list, so the test depends on the visit never running on two
              // threads at once, unlike the work function above.
              many.items.push_back(text);
              return answer(item, many.items.size() - 1);
            });
        ASSERT_EQ(many.items, one.items) << c.name << ", " << threads << " threads";
        EXPECT_EQ(many.end, one.end) << c.name << ", " << threads << " threads";
      }
    }
  }
}

TEST(Walk, ByLevelYieldsTheSameItemsShallowFirstAndKeepsShallowPathsAtTheCap) {
  IsolatedHome home;
  TempDir tmp{"pavix-walk"};
  const fs::path root = tmp.path() / "r";
  for (int i = 0; i < 20; ++i) write_file(root / "a/deep" / ("f" + std::to_string(i)), "x");
  for (const char* f : {"a/x.log", "a/keep.txt", "b/c/x.log", "b/c/d/e", "z.txt", "x.log"}) write_file(root / f, "x");
  // Nested rules: the root ignores logs, b/c takes them back, a/.ignore drops "deep".
  write_file(root / ".gitignore", "*.log\n");
  write_file(root / "b/c/.gitignore", "!x.log\n");
  write_file(root / "a/.ignore", "deep/\n");
  // The path completion options apply .gitignore only inside a repository, so without this folder
  // the *.log rules would have no effect.
  fs::create_directories(root / ".git");
  auto collect = [&](WalkOptions o) {
    std::vector<std::pair<std::string, std::size_t>> seen;
    walk(root, o, [&](const WalkItem& item) {
      const auto& e = std::get<WalkEntry>(item);
      seen.emplace_back(e.path == root ? "." : e.path.lexically_relative(root).native(), e.depth);
      return WalkControl::kContinue;
    });
    return seen;
  };
  WalkOptions dfs = path_completion_walk_options();
  // Everything but the order is left equal, so the two walks must produce the same set of paths
  // and depths.
  dfs.by_level = false;
  const auto deep = collect(dfs);
  const auto level = collect(path_completion_walk_options());
  EXPECT_EQ(std::set(deep.begin(), deep.end()), std::set(level.begin(), level.end()));
  // Comparing neighbours is enough: if the depth never falls from one item to the next, every
  // shallower item comes before every deeper one.
  for (std::size_t i = 1; i < level.size(); ++i) EXPECT_LE(level[i - 1].second, level[i].second) << level[i].first;
  // Item 0 is the root. Among its children .gitignore comes first, because a dot sorts before
  // letters and .git itself is not listed.
  EXPECT_EQ(level[1].first, ".gitignore");  // sorted within a folder
  std::set<std::string> names;
  for (const auto& [p, d] : level) names.insert(p);
  EXPECT_TRUE(names.contains("b/c/x.log"));
  EXPECT_FALSE(names.contains("a/x.log"));
  EXPECT_FALSE(names.contains("a/deep"));

  // With the ignore file gone, the first folder alone would fill a cap of 8 depth first.
  fs::remove(root / "a/.ignore");
  WalkOptions capped = path_completion_walk_options();
  // Level by level, the root, .gitignore, a, b and z.txt are only five items and fit. Depth first,
  // the root, .gitignore, a, a/deep and then f0, f1, f10 and f11 already make eight, so b and
  // z.txt are never reached.
  capped.max_items = 8;
  names.clear();
  for (const auto& [p, d] : collect(capped)) names.insert(p);
  EXPECT_TRUE(names.contains("z.txt"));
  EXPECT_TRUE(names.contains("b"));
  capped.by_level = false;
  names.clear();
  for (const auto& [p, d] : collect(capped)) names.insert(p);
  EXPECT_FALSE(names.contains("z.txt"));
}

TEST(Walk, UnreadableFolderIsAnItemAndTheWalkGoesOn) {
  // Permission bits do not stop the superuser, so the folder would be readable and no error would
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  IsolatedHome home;
  TempDir tmp{"pavix-walk"};
  write_file(tmp.path() / "locked/f", "x");
  write_file(tmp.path() / "z", "x");
  fs::permissions(tmp.path() / "locked", fs::perms::none);
  int errors = 0;
  bool saw_z = false;
  walk(tmp.path(), {}, [&](const WalkItem& item) {
    if (std::holds_alternative<WalkError>(item))
      ++errors;
    else if (std::get<WalkEntry>(item).path.filename() == "z")
      saw_z = true;
    return WalkControl::kContinue;
  });
  // The permissions must be back before the temporary folder is removed, since an ordinary user
  // cannot list or empty a folder without them.
  fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(saw_z);
}

TEST(Walk, CancellingAHundredThousandFileWalkEndsPromptly) {
  IsolatedHome home;
  TempDir tmp{"pavix-walk-big"};
  // 100 folders of 1000 empty files each.
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = tmp.path() / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) {
      FILE* fp = std::fopen((dir / ("f" + std::to_string(f))).c_str(), "we");
      ASSERT_NE(fp, nullptr);
      std::fclose(fp);
    }
  }
  std::atomic<bool> cancel{false};
  WalkOptions opts;
  opts.cancelled = [&] { return cancel.load(); };
  std::size_t seen = 0;
  WalkEnd end = walk(tmp.path(), opts, [&](const WalkItem&) {
    // The flag is raised inside the 500th visit, with the root counted as the first. The walk has
    // to notice it before yielding another item, which is why the count below is exact.
    if (++seen == 500) cancel = true;
    return WalkControl::kContinue;
  });
  EXPECT_EQ(end, WalkEnd::kCancelled);
  EXPECT_EQ(seen, 500u);  // nothing is yielded once the token is seen

  // The same through the grep tool: a token cancelled while the call runs ends it as cancelled.
  tools::testing_support::ToolFixture fx;
  fx.ctx.working_dir = tmp.path();
  fx.ctx.repo_search.walk.max_entries = 0;
  fx.ctx.repo_search.walk.deadline_ms = 0;
  auto grep = tools::make_grep_tool();
  // Runs on its own thread so that this one can cancel it midway. The lambda holds references to
  // grep and fx, which are declared earlier and so outlive the future.
  auto call = std::async(std::launch::async, [&] { return grep->call({{"pattern", "never_present_text"}}, fx.ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fx.ctx.cancel.cancel();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = call.get();
  // A cancelled call must come back as an error, and the error may only be read once this is
  // known.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, provider::AgentError::Kind::kCancelled);
}

TEST(IgnoreRules, PatternForms) {
  struct Case {
    const char* rules;
    const char* path;
    bool dir;
    // kNone means that no rule matched, while kWhitelist means that a negated rule decided; the
    // two differ when rules from several files are combined.
    IgnoreRules::Verdict want;
  };
  using V = IgnoreRules::Verdict;
  const Case cases[] = {
      {"*.o", "a/b/c.o", false, V::kIgnore},
      {"/a.o", "b/a.o", false, V::kNone},
      {"/a.o", "a.o", false, V::kIgnore},
      {"d/", "x/d", false, V::kNone},
      {"d/", "x/d", true, V::kIgnore},
      {"a/**/b", "a/b", false, V::kIgnore},
      {"a/**/b", "a/x/y/b", false, V::kIgnore},
      {"a/*", "a/x/y", false, V::kNone},
      {"[!a]x", "bx", false, V::kIgnore},
      {"[!a]x", "ax", false, V::kNone},
      {"*.o\n!keep.o", "keep.o", false, V::kWhitelist},
      {"\\!bang", "!bang", false, V::kIgnore},
      {"trail   ", "trail", false, V::kIgnore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.dir), c.want) << c.rules << " / " << c.path;
  }
}

}  // namespace
}  // namespace tevra::tools::search::walk
