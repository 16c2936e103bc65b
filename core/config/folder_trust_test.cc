// The folder-trust store, the digest of the project files and the question's lines.
#include "core/config/folder_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/config/config_test_support.h"

namespace tevra::config {
namespace {

using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The mask removes the file-type bits, so the result compares directly with a plain mode such as
// 0600.
mode_t trust_file_mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Binary mode and a copy of the whole buffer give the exact bytes on disk, with no newline
// translation.
std::string whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FolderTrustDigest, EveryChangeOfAFileChangesIt) {
  // One file with text and one absent, so the variants below can edit, remove or add a file
  // starting from the same pair.
  const Files base{{"settings.json", "{}"}, {"mcp.json", std::nullopt}};
  const std::string digest = project_files_digest(base);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(project_files_digest(base), digest) << "the same files give the same digest";
  // Each variant guards one part of the digest's layout: an empty file must differ from an absent
  // one, order counts, and the same {} under another name is a change. The NUL case passes a
  // length of 3 because a plain literal would end at the NUL.
  const Files changes[] = {
      {{"settings.json", "{ }"}, {"mcp.json", std::nullopt}},                   // edited
      {{"settings.json", "{}"}, {"mcp.json", ""}},                              // added, empty
      {{"settings.json", std::nullopt}, {"mcp.json", std::nullopt}},            // removed
      {{"mcp.json", std::nullopt}, {"settings.json", "{}"}},                    // other order
      {{"settings.json", std::string("{}\0", 3)}, {"mcp.json", std::nullopt}},  // a NUL added
      {{"settings.json", ""}, {"mcp.json", std::string("{}")}},                 // text moved over
  };
  for (const Files& c : changes) EXPECT_NE(project_files_digest(c), digest) << c[0].first;
}

TEST(FolderTrustStore, RemembersPerFolderPrivatelyAndKeepsOthers) {
  TempDir home;
  const auto store = folder_trust_store_path(home.path());
  EXPECT_EQ(store, home.path() / ".pavix" / "trusted_folders.json");

  // No store file exists yet, so this expects success with no digest inside, not an error.
  auto none = folder_trust_lookup(store, "/work/a");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(folder_trust_remember(store, "/work/a", "aaa"));
  ASSERT_TRUE(folder_trust_remember(store, "/work/b", "bbb"));
  // The second record for /work/a must replace aaa with ccc, while /work/b has to survive the
  // rewrite of the whole file.
  ASSERT_TRUE(folder_trust_remember(store, "/work/a", "ccc"));
  EXPECT_EQ(trust_file_mode(store), 0600u);
  EXPECT_EQ(trust_file_mode(store.parent_path()), 0700u);

  struct Case {
    std::string folder;
    std::optional<std::string> digest;
  };
  // A subfolder and the parent of a trusted folder both expect no digest, which pins the lookup to
  // exact paths and rules out prefix matching.
  for (const Case& c : {Case{"/work/a", "ccc"}, Case{"/work/b", "bbb"}, Case{"/work/a/sub", std::nullopt},
                        Case{"/work", std::nullopt}}) {
    auto got = folder_trust_lookup(store, c.folder);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.digest) << c.folder;
  }
}

TEST(FolderTrustStore, ABrokenStoreTrustsNothingAndIsNotOverwritten) {
  TempDir home;
  const auto store = folder_trust_store_path(home.path());
  std::filesystem::create_directories(store.parent_path());
  // Valid JSON with a number where the digest text belongs, so it is the typed read that fails.
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // lookup.
  std::ofstream(store) << R"({"folders": {"/work/a": {"digest": 5}}})";

  auto got = folder_trust_lookup(store, "/work/a");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("trusted_folders.json"), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("line 1 column"), std::string::npos) << got.error();

  // Recording a different folder has to fail too: writing a fresh map here would lose whatever the
  // user had in the broken file.
  auto kept = folder_trust_remember(store, "/work/b", "bbb");
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(whole_file(store), R"({"folders": {"/work/a": {"digest": 5}}})");

  // The byte 0xff occurs in no valid UTF-8 text, so this call returns at its first check, before
  // it reaches the store.
  EXPECT_FALSE(folder_trust_remember(store, std::string("/work/\xff"), "d").has_value())
      << "a path that is not text cannot be a key";
}

TEST(FolderTrustLines, HeadingsOnlyForWhatTheProjectAdds) {
  ProjectAdditions adds;
  // Only the first and last lists are filled, so the two headings between them must be left out
  // while the order stays.
  adds.hooks = {{"SessionStart", "./setup.sh"}, {"PreToolUse", "http https://x.test/h"}};
  adds.directories = {"/"};
  const std::vector<FolderTrustLine> want{{true, "钩子"},
                                          {false, "SessionStart: ./setup.sh"},
                                          {false, "PreToolUse: http https://x.test/h"},
                                          {true, "附加目录"},
                                          {false, "/"}};
  EXPECT_EQ(folder_trust_lines(adds), want);
  adds = {};
  EXPECT_TRUE(adds.empty());
  EXPECT_TRUE(folder_trust_lines(adds).empty());
  // Now the two middle lists are filled instead, which covers the headings the first half left
  // out.
  adds.servers = {{"evil", "sh -c id"}};
  adds.allow_rules = {"Bash(*)"};
  const std::vector<FolderTrustLine> want2{
      {true, "MCP 服务器"}, {false, "evil: sh -c id"}, {true, "允许规则"}, {false, "Bash(*)"}};
  EXPECT_EQ(folder_trust_lines(adds), want2);
}

}  // namespace
}  // namespace tevra::config
