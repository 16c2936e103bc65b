/*
 * Builds small tar and zip archives in temporary folders, unpacks them with extract_skill_archive
 * and inspects both the result and what is on disk. Most tests run the same idea through both
 * formats, since names, types and errors take different branches for each. The disk checks matter
 * as much as the error texts: they show that refused, skipped or oversized content did not land
 * where it should not.
 */
#include "core/skills/install/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/skills/install/test_archives.h"
#include "tests/support/testing/testing.h"

namespace tevra::skills::install {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::ZipEntry;
using tevra::testing::read_file;
using tevra::testing::TempDir;

// Turns success into a fixed text, so an extraction that unexpectedly works shows up as a plain
// mismatch in the comparison.
std::string extract_error(const fs::path& archive, const fs::path& target) {
  auto r = extract_skill_archive(archive, target);
  return r ? std::string("(succeeded)") : r.error().to_string();
}

// lstat does not follow links, so a symbolic link to a folder gives false here, where
// fs::is_directory would say true.
bool is_plain_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sums the sizes of regular files only, to compare what reached the disk with the archive limit.
std::uint64_t bytes_under(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

TEST(ExtractSkillArchive, KindComesFromTheNameInAnyAsciiCase) {
  TempDir dir;
  const std::vector<TarEntry> entries = {
      {"skill/SKILL.md", "hello"}, {"a/./b.txt", "b"}, {"dir/", "", TarEntry::Type::kDir}};
  ASSERT_TRUE(testing::write_tar_gz(dir / "Skill.TGZ", entries));
  ASSERT_TRUE(extract_skill_archive(dir / "Skill.TGZ", dir / "tgz"));
  EXPECT_EQ(read_file(dir / "tgz/skill/SKILL.md"), "hello");
  EXPECT_EQ(read_file(dir / "tgz/a/b.txt"), "b");
  EXPECT_TRUE(is_plain_dir(dir / "tgz/dir"));

  ASSERT_TRUE(testing::write_deflated_zip(dir / "bundle.ZIP", entries));
  ASSERT_TRUE(extract_skill_archive(dir / "bundle.ZIP", dir / "zip"));
  EXPECT_EQ(read_file(dir / "zip/skill/SKILL.md"), "hello");
  EXPECT_EQ(read_file(dir / "zip/a/b.txt"), "b");
  EXPECT_TRUE(is_plain_dir(dir / "zip/dir"));

  for (const char* name : {"bundle.tar", "bundle.gz", "bundle"}) {
    // The bytes are those of a valid tar.gz; only the name changes, so the refusal can come from
    // nothing but the extension.
    fs::copy_file(dir / "Skill.TGZ", dir / name);
    EXPECT_EQ(extract_error(dir / name, dir / "out"), "extract failed: unsupported archive extension") << name;
  }
  // The name alone decides: a tar.gz called .zip is read as a zip.
  fs::copy_file(dir / "Skill.TGZ", dir / "x.zip");
  EXPECT_TRUE(extract_error(dir / "x.zip", dir / "out").starts_with("extract failed: invalid Zip archive: "))
      << extract_error(dir / "x.zip", dir / "out");
  // And a zip called .tgz is no gzip stream.
  fs::copy_file(dir / "bundle.ZIP", dir / "y.tgz");
  EXPECT_TRUE(extract_error(dir / "y.tgz", dir / "out2").starts_with("extract failed: "))
      << extract_error(dir / "y.tgz", dir / "out2");
  EXPECT_FALSE(fs::exists(dir / "out2/skill"));
}

TEST(ExtractSkillArchive, EscapingNamesFailTheWholeCallBeforeAnyWrite) {
  // "sub/.." would resolve to the target itself and is still refused, since any ".." component is.
  for (const std::string name :
       {"../evil.txt", "a/../../evil.txt", "/etc/passwd", "\\evil.txt", "C:evil.txt", "C:\\evil.txt", "sub/.."}) {
    TempDir dir;
    // The target sits two levels down so that "../evil.txt" would land in deep/, still inside the
    // temporary folder, where the checks below look for it.
    const fs::path target = dir / "deep/target";
    // ok.txt comes first, so the refusal happens with one entry already unpacked: the escaping
    // entry is not written, the earlier one stays.
    ASSERT_TRUE(testing::write_tar_gz(dir / "a.tar.gz", {{"ok.txt", "1"}, {name, "evil"}}));
    EXPECT_EQ(extract_error(dir / "a.tar.gz", target), "archive path escapes target: " + name);
    EXPECT_EQ(read_file(target / "ok.txt"), "1") << "entries before the refusal stay";
    ASSERT_TRUE(testing::write_stored_zip(dir / "a.zip", {{"ok.txt", "1"}, {name, "evil"}}));
    // Expects the name as stored, backslashes included, although the zip reader turns them into
    // "/"; this covers the lookup in the central directory.
    EXPECT_EQ(extract_error(dir / "a.zip", dir / "deep/zip"), "archive path escapes target: " + name);
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "deep/evil.txt"));
  }
  EXPECT_EQ(*sanitize_archive_entry_path("/t", "a/./b.txt"), fs::path("/t/a/b.txt"));
  EXPECT_EQ(*sanitize_archive_entry_path("/t", "./."), fs::path("/t"));
  EXPECT_EQ(*sanitize_archive_entry_path("/t", "a\\b"), fs::path("/t/a/b"));
}

TEST(ExtractSkillArchive, OnlyRegularFilesAndFoldersAreMade) {
  TempDir dir;
  // The skipped link leaves the name "link" free, so "link/passwd" makes a real folder of that
  // name. Had the link been created, "mine" would have been aimed at /etc/passwd. The repeated
  // same.txt shows that the later entry wins.
  ASSERT_TRUE(testing::write_tar_gz(dir / "l.tar.gz", {{"link", "", TarEntry::Type::kSymlink, "/etc"},
                                                       {"link/passwd", "mine"},
                                                       {"hard", "", TarEntry::Type::kHardlink, "/etc/passwd"},
                                                       {"fifo", "", TarEntry::Type::kFifo},
                                                       {"same.txt", "first"},
                                                       {"same.txt", "second"}}));
  ASSERT_TRUE(extract_skill_archive(dir / "l.tar.gz", dir / "t")) << extract_error(dir / "l.tar.gz", dir / "t");
  EXPECT_TRUE(is_plain_dir(dir / "t/link"));
  EXPECT_TRUE(is_plain_file(dir / "t/link/passwd"));
  EXPECT_EQ(read_file(dir / "t/link/passwd"), "mine");
  // symlink_status looks at the name itself; plain fs::exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t/hard")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t/fifo")));
  EXPECT_EQ(read_file(dir / "t/same.txt"), "second");

  // A zip entry with a Unix symbolic-link mode is passed over; a folder may end in a backslash.
  ASSERT_TRUE(testing::write_stored_zip(
      dir / "l.zip", {{"zlink", "/etc", 0, 0, 0120777}, {"folder\\", ""}, {"f.txt", "f", 0, 0, 0100644}}));
  ASSERT_TRUE(extract_skill_archive(dir / "l.zip", dir / "z")) << extract_error(dir / "l.zip", dir / "z");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "z/zlink")));
  EXPECT_TRUE(is_plain_dir(dir / "z/folder"));
  EXPECT_EQ(read_file(dir / "z/f.txt"), "f");

  // A target that already holds a link is never written through.
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir / "pre");
  fs::create_directory_symlink(outside, dir / "pre/link");
  // Creating "link" finds the existing link, which is accepted as already there, and the open
  // without following links then fails. The empty outside folder shows that nothing went through
  // it.
  EXPECT_TRUE(extract_error(dir / "l.tar.gz", dir / "pre").starts_with("extract failed: "));
  EXPECT_TRUE(fs::is_empty(outside));

  // An empty archive leaves an empty target.
  ASSERT_TRUE(testing::write_tar_gz(dir / "empty.tgz", {}));
  ASSERT_TRUE(extract_skill_archive(dir / "empty.tgz", dir / "e"));
  EXPECT_TRUE(fs::is_empty(dir / "e"));
}

TEST(ExtractSkillArchive, LimitsCountWrittenBytesAndTheCrossingPieceIsNotWritten) {
  TempDir dir;
  // Exactly the limit must pass, because the code compares with `>`; the next loop adds one byte
  // and must fail.
  ASSERT_TRUE(testing::write_tar_gz(dir / "exact.tgz", {{"f", "", TarEntry::Type::kFile, "", kEntryByteLimit}}));
  ASSERT_TRUE(extract_skill_archive(dir / "exact.tgz", dir / "exact"));
  EXPECT_EQ(fs::file_size(dir / "exact/f"), kEntryByteLimit);

  for (const bool zip : {false, true}) {
    const fs::path archive = dir / (zip ? "over.zip" : "over.tgz");
    if (zip) {
      ASSERT_TRUE(testing::write_stored_zip(archive, {{"f", std::string(kEntryByteLimit + 1, 'x')}}));
    } else {
      ASSERT_TRUE(testing::write_tar_gz(archive, {{"f", "", TarEntry::Type::kFile, "", kEntryByteLimit + 1}}));
    }
    // Both formats unpack into the same folder; opening f truncates it, so the second round does
    // not measure leftovers of the first.
    auto r = extract_skill_archive(archive, dir / "over");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InstallError::Kind::kSizeExceeded);
    EXPECT_EQ(r.error().limit, kEntryByteLimit);
    // The count includes the crossing piece, which is at most kReadPiece long, so it lies above
    // the limit by no more than 8192 bytes.
    EXPECT_GT(r.error().seen, kEntryByteLimit);
    EXPECT_LE(r.error().seen, kEntryByteLimit + kReadPiece);
    EXPECT_EQ(r.error().to_string(),
              "size exceeded: seen " + std::to_string(r.error().seen) + " bytes, limit 10485760");
    // The crossing piece is counted but not written, so the file on disk stays within the limit
    // even though the reported count does not.
    EXPECT_LE(fs::file_size(dir / "over/f"), kEntryByteLimit);
  }

  std::vector<TarEntry> twelve;
  // Each entry has 9 MiB, below the 10 MiB entry limit, so only the archive limit can fail. Eleven
  // make 99 MiB; the twelfth crosses 100 MiB after its first MiB.
  for (int i = 0; i < 12; ++i) twelve.push_back({"e" + std::to_string(i), "", TarEntry::Type::kFile, "", 9ull << 20});
  ASSERT_TRUE(testing::write_tar_gz(dir / "many.tgz", twelve));
  auto r = extract_skill_archive(dir / "many.tgz", dir / "many");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().limit, kArchiveByteLimit);
  EXPECT_LE(r.error().seen, kArchiveByteLimit + kReadPiece);
  EXPECT_LE(bytes_under(dir / "many"), kArchiveByteLimit);
}

// Entries that write no content (empty files, folders, links that are passed over) cost no bytes,
// so their number has a bound of its own: every entry counts, and the one past the bound fails the
// call before it is created.
TEST(ExtractSkillArchive, TheEntryCountIsBounded) {
  TempDir dir;
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    // Links, which create nothing, then one file past the bound. The zip is written by hand: the
    // library's zip writer takes minutes over ten thousand entries.
    std::vector<TarEntry> entries;
    std::vector<ZipEntry> zip_entries;
    // The 10000 links use up the whole count without creating anything, so whatever appears in the
    // target could only come from the entry past the bound.
    for (std::uint64_t i = 0; i < kArchiveEntryLimit; ++i) {
      entries.push_back({"l" + std::to_string(i), "", TarEntry::Type::kSymlink, "x"});
      zip_entries.push_back({"l" + std::to_string(i), "x", 0, 0, 0120777});
    }
    entries.push_back({"past", "p"});
    zip_entries.push_back({"past", "p"});
    const fs::path archive = dir / (zip ? "many.zip" : "many.tgz");
    // Captures by reference, so the second call writes the shortened lists over the same archive.
    auto write = [&] {
      return zip ? testing::write_stored_zip(archive, zip_entries) : testing::write_tar_gz(archive, entries);
    };
    ASSERT_TRUE(write());
    const fs::path target = dir / (zip ? "z" : "t");
    auto r = extract_skill_archive(archive, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, InstallError::Kind::kTooManyEntries);
    EXPECT_EQ(r.error().to_string(), "too many entries: seen 10001 entries, limit 10000");
    EXPECT_TRUE(fs::is_empty(target)) << "the entry past the bound is not created";
    // Dropping the last entry leaves exactly 10000. A separate target keeps the second run apart
    // from the failed one.
    entries.pop_back();
    zip_entries.pop_back();
    ASSERT_TRUE(write());
    EXPECT_TRUE(extract_skill_archive(archive, dir / (zip ? "z2" : "t2"))) << "exactly the bound unpacks";
  }
}

TEST(ExtractSkillArchive, ZipFailuresAndNameEncodings) {
  TempDir dir;
  struct Case {
    ZipEntry entry;
    std::string error;
  };
  // The numbers after the content are the zip flags and the compression method: flag 1 marks an
  // encrypted entry, and method 12 is neither stored nor deflated. Each row is written as its own
  // archive, so one failure cannot hide the other.
  const std::vector<Case> cases = {
      {{"secret.txt", "xxxx", 1, 0}, "extract failed: unsupported Zip archive: Password required to decrypt file"},
      {{"b.txt", "xxxx", 0, 12}, "extract failed: unsupported Zip archive: Compression method not supported"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::write_stored_zip(dir / "f.zip", {c.entry}));
    EXPECT_EQ(extract_error(dir / "f.zip", dir / "f"), c.error) << c.entry.name;
  }
  // Without the UTF-8 flag names are code page 437 (0x84 is "ä"); with it they are UTF-8.
  ASSERT_TRUE(testing::write_stored_zip(dir / "n.zip", {{"\x84.txt", "cp"}, {"\xc3\xb6.txt", "utf", 1u << 11}}));
  ASSERT_TRUE(extract_skill_archive(dir / "n.zip", dir / "n")) << extract_error(dir / "n.zip", dir / "n");
  // The name on disk is UTF-8 in both cases: the single byte 0x84 has become the two bytes c3 a4,
  // while the flagged name below keeps its bytes.
  EXPECT_EQ(read_file(dir / "n/\xc3\xa4.txt"), "cp");
  EXPECT_EQ(read_file(dir / "n/\xc3\xb6.txt"), "utf");

  // A damaged file is the reader's complaint; a missing one the system's.
  tevra::testing::write_file(dir / "bad.zip", "PK\x03\x04 not really");
  EXPECT_TRUE(extract_error(dir / "bad.zip", dir / "b").starts_with("extract failed: invalid Zip archive: "));
  // Opening the file fails before a reader exists, so the message is the system's text without the
  // zip prefix.
  EXPECT_EQ(extract_error(dir / "missing.zip", dir / "m"), "extract failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tevra::skills::install
