/*
 * Checks the readers against real temporary files, an in-memory log and plain path strings, with
 * the weight on damaged or blank input.
 */
#include "core/prompt/file_readers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/session/record.h"
#include "tests/support/testing/testing.h"

namespace tevra::prompt {
namespace {

TEST(FileReaders, PermissionLists) {
  testing::TempDir t;
  EXPECT_EQ(load_permission_lists(t / "none.json"), permissions::PermissionsConfig{});
  testing::write_file(t / "blank.json", "  \n\t");
  EXPECT_EQ(load_permission_lists(t / "blank.json"), permissions::PermissionsConfig{});
  testing::write_file(t / "ok.json",
                      R"j({"permissions": {"allow": ["Read"], "deny": ["Bash(rm:*)"]}, "language": "zh"})j");
  auto ok = load_permission_lists(t / "ok.json");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->allow, std::vector<std::string>{"Read"});
  EXPECT_EQ(ok->deny, std::vector<std::string>{"Bash(rm:*)"});
  EXPECT_TRUE(ok->ask.empty());
  testing::write_file(t / "bad.json", "{\"permissions\": ");
  // The JSON stops after the key, so parsing fails; only the prefix with the path is compared, as
  // the rest is the parser's own wording.
  auto bad = load_permission_lists(t / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("invalid settings.json at " + (t / "bad.json").string() + ": "));
}

TEST(FileReaders, SessionScanSkipsDamagedLines) {
  session::rec::Cleared a;
  auto line = session::session_record_serialize_to_vec(session::SessionRecord(a));
  ASSERT_TRUE(line.has_value());
  // Two good records surround an empty line, broken JSON and an unknown type, and the input ends
  // in a record cut to 10 characters with no newline. Only the two whole records count.
  std::istringstream in(*line + "\n\n{broken\n{\"type\":\"nope\"}\n" + *line + "\n" + line->substr(0, 10));
  int n = 0;
  while (session_record_iter_next(in)) ++n;
  EXPECT_EQ(n, 2);
}

TEST(FileReaders, ResolveTypedFolder) {
  EXPECT_EQ(path_resolve_against("/base", "  sub/dir "), fs::path("/base/sub/dir"));
  // An absolute path drops the base, but only once the leading space is trimmed; otherwise it
  // would look relative.
  EXPECT_EQ(path_resolve_against("/base", " /abs/x "), fs::path("/abs/x"));
}

}  // namespace
}  // namespace tevra::prompt
