/*
 * Exercises the file watch against a real folder tree under a temporary root. A test opens a
 * watch, changes files on disk with plain writes, renames, links or removals, then closes the
 * watch and compares both the returned put-backs and what the disk now holds. Plain writes go
 * round atomic_write, so they stand for another process; one atomic_write shows the opposite case.
 * The lists of untold put-backs belong to the process and not to a watch, so tests empty them
 * between rounds to keep their counts exact.
 */
#include "core/platform/file_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/atomic_write.h"
#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return tevra::testing::read_file(p); }
// The stream is a temporary, so the text is flushed and closed before the next statement runs. It
// follows links and keeps an existing file's inode and mode; a missing parent folder makes it do
// nothing, silently.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Counts by name prefix, so the time and the optional "-n" that aside_name adds do not matter, and
// a kept folder or link counts like a kept file.
std::size_t kept_copies(const fs::path& folder, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    n += e.path().filename().string().starts_with(name + ".rejected-");
  return n;
}

class FileGuardTest : public ::testing::Test {
 protected:
  // Both lists of put-backs outlive a test, so they are drained here; a leftover would upset the
  // exact sizes checked later. The mode 0640 is set explicitly so that a restore which ignored
  // modes can be noticed.
  void SetUp() override {
    fs::create_directories(dir_);
    write(dir_ / "rules.json", "good");
    ::chmod((dir_ / "rules.json").c_str(), 0640);
    (void)take_unreported_put_backs();
    (void)take_unannounced_put_backs();
  }
  tevra::testing::TempDir root_{"pavix-file-guard"};
  // Must stay declared after root_, which its initializer reads. Links in the temporary path are
  // resolved first, so that reported paths can be compared with these directly.
  fs::path dir_ = fs::canonical(root_.path()) / "cfg";
};

// Whatever was done to a watched file behind the guard's back, it holds its old state after the
// check, and the changed version is kept beside it.
TEST_F(FileGuardTest, EveryKindOfChangeIsPutBack) {
  const fs::path f = dir_ / "rules.json";
  // Lies outside dir_, so the case that renames dir_ leaves it where it is.
  const fs::path elsewhere = fs::canonical(root_.path()) / "elsewhere.json";
  write(elsewhere, "not mine");
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The folder move has to come first: run later, it would carry the copies kept by earlier cases
  // off to the ".old" folder, and the count at the end of the test would fall short.
  const std::vector<Case> cases{
      {"the folder moved away",
       [&] {
         fs::rename(dir_, dir_.string() + ".old");
         fs::create_directories(dir_);
       }},
      {"rewritten", [&] { write(f, "planted"); }},
      {"removed", [&] { fs::remove(f); }},
      {"replaced by a link",
       [&] {
         fs::remove(f);
         fs::create_symlink(elsewhere, f);
       }},
      {"replaced by a folder",
       [&] {
         fs::remove(f);
         fs::create_directories(f / "inner");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto watch = watch_files(std::vector<fs::path>{f});
    c.change();
    const std::vector<PutBack> back = watch->close();
    // Asserted, not just expected, because the next lines index the first element.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].error, "");
    // Reading follows links, so the text alone could not tell a restored file from a link to one
    // with the same contents.
    EXPECT_FALSE(fs::is_symlink(f));
    EXPECT_EQ(read(f), "good");
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(read(elsewhere), "not mine") << "the put-back wrote through the link";
    // Exactly one here also shows that close() adds to this list as well as returning the
    // put-back, and that the round before left nothing behind.
    const std::vector<PutBack> told = take_unreported_put_backs();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(put_back_text(told[0]).find("was put back as it was"), std::string::npos);
    // The user is told apart from the model, once.
    ASSERT_EQ(take_unannounced_put_backs().size(), 1u);
    EXPECT_TRUE(take_unannounced_put_backs().empty());
    EXPECT_NE(put_back_warning(told[0]).find("holds your rules or secrets"), std::string::npos);
  }
  // Three cases leave something to move aside: the rewritten file, the link and the folder. After
  // a removal or the folder move nothing stands at the path, so they add no copy.
  EXPECT_GE(kept_copies(dir_, "rules.json"), 3u);
}

TEST_F(FileGuardTest, ANewFileIsMovedAsideAndUnchangedOnesAreLeftAlone) {
  // Does not exist when the watch opens, so being absent is its good state.
  const fs::path made = dir_ / "settings.local.json";
  const fs::path f = dir_ / "rules.json";
  auto watch = watch_files(std::vector<fs::path>{f, made});
  write(made, "planted");
  ::chmod(f.c_str(), 0600);  // a mode is no rule
  const std::vector<PutBack> back = watch->close();
  // One, not two: the changed mode of the other file is not reported, since contents decide.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].path, made);
  ASSERT_TRUE(back[0].kept.has_value());
  EXPECT_EQ(read(*back[0].kept), "planted");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(read(f), "good");
}

// A watched folder is watched entry by entry: what appears goes aside out of the folder (to the
// settings folder's `rejected/`), what changes or goes is put back, parents before what they hold.
TEST_F(FileGuardTest, AWatchedFolderIsPutBackEntryByEntry) {
  // HOME points into the temporary root, so what is moved aside lands there and not in the real
  // settings folder.
  const fs::path home = fs::canonical(root_.path()) / "home";
  fs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const fs::path plug = dir_ / "plug";
  fs::create_directories(plug / "skills" / "tidy");
  write(plug / "plugin.json", "manifest");
  write(plug / "skills" / "tidy" / "SKILL.md", "tidy");
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases{
      {"a hooks file added",
       [&] {
         fs::create_directories(plug / "hooks");
         write(plug / "hooks" / "hooks.json", "planted");
       }},
      {"a program added",
       [&] {
         fs::create_directories(plug / "bin");
         write(plug / "bin" / "git", "planted");
       }},
      {"a skill rewritten", [&] { write(plug / "skills" / "tidy" / "SKILL.md", "planted"); }},
      {"the skills moved away and made anew",
       [&] {
         // The old tree reappears under a new name inside the watched folder while a changed one
         // takes its place, so both the addition and the rewrite have to be undone.
         fs::rename(plug / "skills", plug / "old");
         fs::create_directories(plug / "skills" / "tidy");
         write(plug / "skills" / "tidy" / "SKILL.md", "planted");
       }},
      {"the manifest removed", [&] { fs::remove(plug / "plugin.json"); }},
      {"the whole folder swapped for a link",
       [&] {
         // The link leads to the very same contents, so reading files through it would show no
         // difference; only the folder itself has changed kind.
         fs::rename(plug, dir_ / "plug.away");
         fs::create_directory_symlink(dir_ / "plug.away", plug);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto watch = watch_files(std::vector<fs::path>{plug});
    c.change();
    const std::vector<PutBack> back = watch->close();
    // No exact count, since one change here can touch several entries: an added folder with a file
    // in it is two.
    EXPECT_FALSE(back.empty());
    for (const PutBack& p : back) EXPECT_EQ(p.error, "") << p.path;
    EXPECT_FALSE(fs::is_symlink(plug));
    EXPECT_EQ(read(plug / "plugin.json"), "manifest");
    EXPECT_EQ(read(plug / "skills" / "tidy" / "SKILL.md"), "tidy");
    EXPECT_FALSE(fs::exists(plug / "hooks"));
    EXPECT_FALSE(fs::exists(plug / "bin"));
    EXPECT_FALSE(fs::exists(plug / "old"));
    std::size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(plug)) entries += e.path().empty() ? 0 : 1;
    // The four are plugin.json, skills, skills/tidy and SKILL.md. A rejected copy kept beside its
    // original, as is done for single files, would make five.
    EXPECT_EQ(entries, 4u) << "something was left inside the folder";
    std::error_code ec;
    // Only the link case makes this folder; in the others there is nothing to remove, which is no
    // error.
    fs::remove_all(dir_ / "plug.away", ec);
    (void)take_unreported_put_backs();
    (void)take_unannounced_put_backs();
  }
  EXPECT_TRUE(fs::exists(home / ".pavix" / "rejected"));
  ::setenv("HOME", saved.c_str(), 1);
}

// A link the user keeps stays a link; what it leads to is written back.
TEST_F(FileGuardTest, ALinkedFileKeepsItsLink) {
  const fs::path target = fs::canonical(root_.path()) / "dotfiles-rules.json";
  write(target, "linked good");
  const fs::path f = dir_ / "linked.json";
  fs::create_symlink(target, f);
  {
    auto watch = watch_files(std::vector<fs::path>{f});
    // The link itself is untouched here; only the contents behind it change.
    write(target, "planted through the link");
    EXPECT_EQ(watch->close().size(), 1u);
    EXPECT_TRUE(fs::is_symlink(f));
    EXPECT_EQ(read(target), "linked good");
  }
  {
    auto watch = watch_files(std::vector<fs::path>{f});
    // Removes the link and not its target, so the target still holds "linked good" and putting the
    // link back is enough for the last read to succeed.
    fs::remove(f);
    write(f, "a plain file now");
    EXPECT_EQ(watch->close().size(), 1u);
    EXPECT_TRUE(fs::is_symlink(f));
    EXPECT_EQ(fs::read_symlink(f), target);
    EXPECT_EQ(read(f), "linked good");
  }
}

// This process's own writes, and changes the user cleared, are good; a watch opened while another
// still runs puts back what the running one changed first.
TEST_F(FileGuardTest, OwnWritesClearedChangesAndOverlappingWatches) {
  // The blocks below build on one another: f holds "written by us" after the first, g holds
  // "cleared change" after the second, and the third expects both.
  const fs::path f = dir_ / "rules.json";
  const fs::path g = dir_ / "mcp.json";
  write(g, "servers");
  {
    auto watch = watch_files(std::vector<fs::path>{f});
    ASSERT_TRUE(atomic_write(f, "written by us").has_value());
    EXPECT_TRUE(watch->close().empty());
    EXPECT_EQ(read(f), "written by us");
  }
  {
    // g is both watched and cleared, so its new contents are taken as good while f is still put
    // back.
    auto watch = watch_files(std::vector<fs::path>{f, g}, std::vector<fs::path>{g});
    write(g, "cleared change");
    write(f, "not cleared");
    const auto back = watch->close();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].path, f);
    EXPECT_EQ(read(g), "cleared change");
    EXPECT_EQ(read(f), "written by us");
    EXPECT_EQ(take_unreported_put_backs().size(), 1u);
  }
  {
    auto background = watch_files(std::vector<fs::path>{f, g});
    write(f, "changed by the background command");
    // Opening this watch checks the open one first. Otherwise it would record the background
    // command's text as the good state of f.
    auto foreground = watch_files(std::vector<fs::path>{f, g});
    EXPECT_EQ(read(f), "written by us") << "the next command started on the changed file";
    // Neither close() returns this put-back, as it happened while a watch was being opened; the
    // list is where it can be learnt of.
    EXPECT_EQ(take_unreported_put_backs().size(), 1u);
    write(g, "changed by the foreground command");
    EXPECT_EQ(foreground->close().size(), 1u);
    EXPECT_EQ(read(g), "cleared change");
    // The foreground close already restored g, so the older watch finds its files as it knows
    // them.
    EXPECT_TRUE(background->close().empty());
    EXPECT_TRUE(check_watched_files().empty());
  }
  // Nothing open: changes between commands are the user's.
  write(f, "the user's edit");
  EXPECT_TRUE(check_watched_files().empty());
  EXPECT_EQ(read(f), "the user's edit");
  EXPECT_FALSE(watching_files());
}

}  // namespace
}  // namespace tevra::platform

namespace tevra::platform {
namespace {

// A plugin folder with an MCP server's packages of several thousand files is watched whole: a
// change anywhere in it, however it is spelt (the last file in the walk's order, a same-sized
// rewrite with its time set back, a file added deep inside), is put back or moved aside; a file
// whose earlier contents were not kept (larger than a file kept whole) is told changed and
// remembered as not put back.
TEST(FileGuardLarge, EveryEntryOfALargeTreeIsWatched) {
  tevra::testing::TempDir root("pavix-file-guard-large");
  const fs::path base = fs::canonical(root.path());
  tevra::testing::ScopedEnv home("HOME", (base / "home").string());
  const fs::path plug = base / "plug";
  fs::create_directories(plug / "hooks");
  write(plug / "hooks" / "hooks.json", "hooks");
  // 60 packages of 80 files make 4800 files.
  for (int p = 0; p < 60; ++p) {
    const fs::path pkg = plug / "server" / "node_modules" / ("pkg" + std::to_string(p)) / "lib";
    fs::create_directories(pkg);
    for (int f = 0; f < 80; ++f) write(pkg / ("f" + std::to_string(f) + ".js"), "module " + std::to_string(f));
  }
  // In name order pkg9 comes after pkg59 and f9.js after f79.js, hence last.
  const fs::path last = plug / "server" / "node_modules" / "pkg9" / "lib" / "f9.js";
  const fs::path big = plug / "server" / "big.bin";
  // 9 MiB, that is 9437184 bytes; the later rewrite with another letter keeps this size.
  write(big, std::string((9u << 20), 'x'));
  struct Case {
    const char* what;
    std::function<void()> change;
    // The one path that must be reported.
    fs::path expected;
    bool restored;
  };
  const std::vector<Case> cases{
      {"the hook script rewritten", [&] { write(plug / "hooks" / "hooks.json", "planted"); },
       plug / "hooks" / "hooks.json", true},
      {"the last file of the walk rewritten", [&] { write(last, "planted"); }, last, true},
      {"a same-sized rewrite with its time set back",
       [&] {
         // Read before the write, which would move it. "module X" has 8 characters like "module
         // 9", so size and modification time both match afterwards; the inode's change time still
         // moves, as setting the times updates it.
         const auto when = fs::last_write_time(last);
         write(last, "module X");
         fs::last_write_time(last, when);
       },
       last, true},
      {"a file added deep inside",
       [&] { write(plug / "server" / "node_modules" / "pkg59" / "lib" / "planted.js", "x"); },
       plug / "server" / "node_modules" / "pkg59" / "lib" / "planted.js", true},
      {"a file too large to keep, rewritten", [&] { write(big, std::string((9u << 20), 'y')); }, big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto watch = watch_files(std::vector<fs::path>{plug});
    c.change();
    const std::vector<PutBack> back = watch->close();
    // The added file counts once, because its parent folder was there already.
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].path, c.expected);
    EXPECT_EQ(back[0].error.empty(), c.restored) << back[0].error;
    if (!c.restored) {
      // This list is not emptied by reading and spans the process, so the path is searched for and
      // no size is checked.
      const std::vector<fs::path> unrestored = unrestored_files();
      EXPECT_NE(std::find(unrestored.begin(), unrestored.end(), c.expected), unrestored.end());
    }
    (void)take_unreported_put_backs();
    (void)take_unannounced_put_backs();
  }
  // Looked at after all the cases: a later watch would take a badly restored file as good, so a
  // failure in an earlier round still shows here.
  EXPECT_EQ(read(plug / "hooks" / "hooks.json"), "hooks");
  EXPECT_EQ(read(last), "module 9");
  EXPECT_FALSE(fs::exists(plug / "server" / "node_modules" / "pkg59" / "lib" / "planted.js"));
}

}  // namespace
}  // namespace tevra::platform
