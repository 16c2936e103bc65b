/*
 * Runs the copy and the replacement on real folders in a temporary directory, checking both the
 * resulting files and the names left behind, so a leftover staging or aside folder fails a test.
 */
#include "core/skills/install/place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/testing/testing.h"

namespace tevra::skills::install {
namespace {

namespace fs = std::filesystem;
using tevra::testing::read_file;
using tevra::testing::TempDir;
using tevra::testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CopyFolderTree, CopiesRegularFilesAndFoldersOnly) {
  TempDir dir;
  write_file(dir / "src/top.txt", "t");
  write_file(dir / "src/deep/er/leaf.txt", "l");
  // Opening a FIFO for reading would block without a writer, so a copy that tried it would hang
  // the test.
  ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", dir / "src/link");
  fs::create_directory_symlink(dir / "src/deep", dir / "src/loop");
  // Already there with other content, to show that an existing file is overwritten.
  write_file(dir / "dst/top.txt", "old");
  ASSERT_TRUE(copy_folder_tree(dir / "src", dir / "dst"));
  EXPECT_EQ(names_in(dir / "dst"), (std::vector<std::string>{"deep", "top.txt"}));
  EXPECT_EQ(read_file(dir / "dst/top.txt"), "t");
  EXPECT_EQ(read_file(dir / "dst/deep/er/leaf.txt"), "l");
  // The missing source is noticed when its iterator is opened, after the destination has been
  // created.
  EXPECT_EQ(copy_folder_tree(dir / "absent", dir / "x").error(), "No such file or directory (os error 2)");
}

TEST(ReplaceWithStagedCopy, TheOldFolderStaysUntilTheNewOneIsIn) {
  TempDir dir;
  write_file(dir / "new/SKILL.md", "new");
  write_file(dir / "root/s/SKILL.md", "old");
  ASSERT_TRUE(replace_with_staged_copy(dir / "new", dir / "root/s", dir / "root/s.tmp.1", dir / "root/.s.old.1"));
  EXPECT_EQ(read_file(dir / "root/s/SKILL.md"), "new");
  EXPECT_EQ(names_in(dir / "root"), (std::vector<std::string>{"s"}));

  // The old folder cannot be moved aside (the name is too long): it stays, the copy goes.
  const std::string name(242, 'n');
  write_file(dir / "root" / name / "SKILL.md", "old");
  auto r = replace_with_staged_copy(dir / "new", dir / "root" / name, dir / "root" / (name + ".tmp.12345678"),
                                    dir / "root" / ("." + name + ".old.12345678"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File name too long (os error 36)");
  EXPECT_EQ(read_file(dir / "root" / name / "SKILL.md"), "old");
  // Neither the staging folder nor an aside folder remains next to the old one.
  EXPECT_EQ(names_in(dir / "root"), (std::vector<std::string>{name, "s"}));

  // An old target that is a link is moved and removed as a link; what it pointed at survives.
  write_file(dir / "elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(dir / "elsewhere", dir / "root/linked");
  ASSERT_TRUE(replace_with_staged_copy(dir / "new", dir / "root/linked", dir / "root/linked.tmp.2",
                                       dir / "root/.linked.old.2"));
  EXPECT_FALSE(fs::is_symlink(dir / "root/linked"));
  EXPECT_EQ(read_file(dir / "elsewhere/keep.txt"), "keep");
}

}  // namespace
}  // namespace tevra::skills::install
