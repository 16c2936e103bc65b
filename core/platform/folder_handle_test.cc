/*
 * Runs the folder handles against a real file system: a temporary workspace holds a root and a
 * folder beside it, and the tests lay out folders and links, open, read or write, then compare
 * error codes and what is left on disk. Opened handles are checked against the path the kernel
 * reports for the descriptor, not the path that was asked for. The folder beside the root is the
 * witness: where links lead there, it must come out unchanged. Atomic writes go through the same
 * handles, also after the opened folder has been renamed.
 */
#include "core/platform/folder_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/platform/atomic_write.h"
#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Dot names are listed too, so a leftover temporary file would show.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The folder a handle names, read back from the kernel.
fs::path where(const UniqueFd& fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get())); }

struct Workspace {
  TempDir tmp{"pavix-folder-handle"};
  fs::path root;     // canonical
  fs::path outside;  // beside the root, never to be written

  Workspace() {
    // The paths start from the canonical temporary folder because where() returns paths with links
    // resolved; otherwise equal folders could compare unequal. canonical() needs an existing path,
    // so the names not yet created are appended after it.
    root = fs::canonical(tmp.path()) / "ws";
    outside = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
  }
};

TEST(UniqueFd, ClosesOnceAndMoves) {
  int raw = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // F_GETFD succeeds only on an open descriptor, so this shows that neither move closed it. Of
    // the three objects only `c` still owns the number; the other two hold -1 and close nothing.
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
  }
  // Checked before the next open, which could be given the same number and make a closed
  // descriptor look open.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor stayed open";
  UniqueFd d(::open("/", O_PATH | O_CLOEXEC));
  // After release() the object no longer closes the descriptor, so the test has to.
  const int kept = d.release();
  EXPECT_FALSE(d);
  EXPECT_GE(::fcntl(kept, F_GETFD), 0);
  ::close(kept);
}

TEST(OpenFolderBelow, OpensAndMakesPlainFolders) {
  Workspace w;
  fs::create_directories(w.root / "a/b");
  auto root = open_folder_below(w.root, w.root);
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(where(*root), w.root);
  // Both paths end in a slash here. The slashes are trimmed before the prefix comparison; with
  // "/t/ws/" left as it is, the character after the root in "/t/ws/a/b" would be "a" instead of
  // the "/" that marks a component boundary.
  auto ab = open_folder_below(w.root / "", w.root / "a/b/");
  ASSERT_TRUE(ab) << ab.error().to_string();
  EXPECT_EQ(where(*ab), w.root / "a/b");

  auto missing = open_folder_below(w.root, w.root / "a/new/deeper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // The walk stops at the first absent component, and without `create_missing` it leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(w.root / "a/new"));

  auto made = open_folder_below(w.root, w.root / "a/new/deeper", OpenBelowOptions{.create_missing = true});
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(where(*made), w.root / "a/new/deeper");
  EXPECT_TRUE(fs::is_directory(w.root / "a/new/deeper"));

  // A root that is a link itself is taken by its name: the links refused are those below it.
  fs::create_directory_symlink(w.root, w.tmp.path() / "ws-link");
  auto via = open_folder_below(w.tmp.path() / "ws-link", w.tmp.path() / "ws-link/a");
  ASSERT_TRUE(via) << via.error().to_string();
  EXPECT_EQ(where(*via), w.root / "a");
}

// Every link below the root is refused, wherever it leads, and nothing is made through it.
TEST(OpenFolderBelow, RefusesEveryLinkBelowTheRoot) {
  Workspace w;
  fs::create_directories(w.root / "real/sub");
  fs::create_directory_symlink(w.outside, w.root / "to-outside");
  fs::create_directory_symlink(w.root / "real", w.root / "to-inside");
  fs::create_directory_symlink("real", w.root / "relative-inside");
  fs::create_directory_symlink(w.outside / "gone", w.root / "dangling");
  fs::create_directory_symlink(w.outside, w.root / "real/sub/deep-link");
  write_file(w.root / "plain-file", "x");
  struct Case {
    std::string folder;  // below the root
    int code;
    std::string link;  // the link named in the refusal, or "" for a plain error
  };
  // The walk ends at the first link, so "to-outside/new" never gets as far as making "new". A
  // dangling link gives ELOOP rather than ENOENT because the link itself is opened and inspected,
  // not its target; `create_missing` therefore does not come into play. "plain-file" opens as an
  // entry but is no folder, hence ENOTDIR.
  const std::vector<Case> cases = {
      {"to-outside", ELOOP, "to-outside"},   {"to-outside/new", ELOOP, "to-outside"},
      {"to-inside/sub", ELOOP, "to-inside"}, {"relative-inside", ELOOP, "relative-inside"},
      {"dangling/x", ELOOP, "dangling"},     {"real/sub/deep-link/y", ELOOP, "real/sub/deep-link"},
      {"plain-file/z", ENOTDIR, ""},
  };
  // Permission to create must not change any outcome, so the same cases run both ways on one
  // workspace.
  for (bool create : {false, true}) {
    for (const auto& c : cases) {
      auto r = open_folder_below(w.root, w.root / c.folder, OpenBelowOptions{.create_missing = create});
      ASSERT_FALSE(r) << c.folder << " create=" << create;
      EXPECT_EQ(r.error().code, c.code) << c.folder;
      if (!c.link.empty()) {
        // The text names the link where the walk stopped, not the whole folder asked for:
        // "real/sub/deep-link/y" is reported as "real/sub/deep-link".
        EXPECT_EQ(r.error().context, "refusing to follow the link " + (w.root / c.link).string()) << c.folder;
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(w.outside));
  EXPECT_FALSE(fs::exists(w.outside / "gone"));
  EXPECT_EQ(entries_of(w.root / "real"), std::vector<std::string>{"sub"});
}

TEST(OpenFolderBelow, RefusesFoldersOutsideTheRootAndDotComponents) {
  Workspace w;
  fs::create_directories(w.root / "a");
  // "wsx" begins like the root "ws" but goes on with "x" instead of "/", so a bare prefix
  // comparison would accept it. "a/../a" stays inside the root and is refused all the same, as dot
  // components are not resolved. These checks come before the first open, so even `create_missing`
  // makes nothing.
  for (const fs::path& folder : {w.outside, w.tmp.path() / "wsx", w.root / "a/../a", w.root / "./a", fs::path("a")}) {
    auto r = open_folder_below(w.root, folder, OpenBelowOptions{.create_missing = true});
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().code, EINVAL) << folder;
  }
  EXPECT_FALSE(fs::exists(w.tmp.path() / "wsx"));
}

// Once opened, the handle keeps naming the folder that was checked: moving it away and putting a
// link to another place under its name changes nothing for writes through the handle.
TEST(AtomicWriteAt, LandsInTheOpenedFolderAfterASwap) {
  Workspace w;
  fs::create_directories(w.root / "d");
  // The 0640 differs from the 0600 passed for new files, so the mode checks below can tell a kept
  // mode from a newly given one.
  write_file(w.root / "d/kept.txt", "old", 0640);
  auto d = open_folder_below(w.root, w.root / "d");
  ASSERT_TRUE(d) << d.error().to_string();

  // From here the name "d" leads outside while the handle still refers to the folder now called
  // "d.moved". A write that resolved the name again would land in `outside`.
  fs::rename(w.root / "d", w.root / "d.moved");
  fs::create_directory_symlink(w.outside, w.root / "d");

  AtomicWriteOptions options;
  options.new_file_mode = 0600;
  auto fresh = atomic_write_at(d->get(), "new.txt", "fresh", options, w.root / "d");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->st_size, 5);
  auto kept = atomic_write_at(d->get(), "kept.txt", "rewritten", options, w.root / "d");
  ASSERT_TRUE(kept) << kept.error().to_string();

  EXPECT_TRUE(fs::is_empty(w.outside)) << "a write went through the swapped-in link";
  EXPECT_EQ(read_file(w.root / "d.moved/new.txt"), "fresh");
  EXPECT_EQ(mode_of(w.root / "d.moved/new.txt"), 0600u);
  EXPECT_EQ(read_file(w.root / "d.moved/kept.txt"), "rewritten");
  EXPECT_EQ(mode_of(w.root / "d.moved/kept.txt"), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat((w.root / "d.moved/kept.txt").c_str(), &st), 0);
  // The metadata returned by the write must describe the file now standing at the name, so inode
  // and modification time are compared with a fresh stat.
  EXPECT_EQ(st.st_ino, kept->st_ino);
  EXPECT_EQ(st.st_mtim.tv_nsec, kept->st_mtim.tv_nsec);
  // The exact list also shows that no temporary file stays behind.
  EXPECT_EQ(entries_of(w.root / "d.moved"), (std::vector<std::string>{"kept.txt", "new.txt"}));
}

TEST(AtomicWriteAt, RefusesALinkAtTheNameAndLeavesNothing) {
  Workspace w;
  write_file(w.outside / "target.txt", "outside");
  fs::create_symlink(w.outside / "target.txt", w.root / "link.txt");
  fs::create_symlink(w.outside / "missing.txt", w.root / "dangling.txt");
  fs::create_directories(w.root / "folder");
  auto root = open_folder_below(w.root, w.root);
  ASSERT_TRUE(root);
  // The dangling link matters as much as the other: following it would create "missing.txt"
  // outside, which the listing of `outside` below would reveal.
  for (const char* name : {"link.txt", "dangling.txt"}) {
    auto r = atomic_write_at(root->get(), name, "x", {}, w.root);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, ELOOP) << name;
    EXPECT_EQ(r.error().context, "refusing to follow the link " + (w.root / name).string());
  }
  auto onto_folder = atomic_write_at(root->get(), "folder", "x", {}, w.root);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().code, EISDIR);
  EXPECT_EQ(read_file(w.outside / "target.txt"), "outside");
  EXPECT_EQ(entries_of(w.outside), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(entries_of(w.root), (std::vector<std::string>{"dangling.txt", "folder", "link.txt"}));
}

TEST(OpenReadAt, ReadsEntriesAndRefusesLinks) {
  Workspace w;
  write_file(w.root / "a.txt", "hello");
  write_file(w.outside / "secret", "s");
  fs::create_symlink(w.outside / "secret", w.root / "link");
  auto root = open_folder_below(w.root, w.root);
  ASSERT_TRUE(root);
  auto a = open_read_at(root->get(), "a.txt", w.root / "a.txt");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(S_ISREG(a->second.st_mode));
  char buf[16] = {};
  // Five bytes go into a zeroed buffer of 16, so the text is still NUL-terminated when it is
  // turned into a string.
  EXPECT_EQ(::read(a->first.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "hello");
  auto link = open_read_at(root->get(), "link", w.root / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);
  auto missing = open_read_at(root->get(), "nope", w.root / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // The entry that open_read_at refuses can still be inspected: stat_at describes the link itself
  // and does not fail.
  auto st = stat_at(root->get(), "link", w.root / "link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
}

}  // namespace
}  // namespace tevra::platform
