/*
 * Runs the settings writer against real files in temporary folders and compares the resulting text
 * byte for byte, so layout, key order and the final line feed are checked along with the lists.
 * The successful cases cover a missing file, a file with other members and a blank one. The
 * refusals and the failed write check both the kind of error and that the earlier text is still
 * there.
 */
#include "core/permissions/settings_writer.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

using tevra::testing::read_file;
using tevra::testing::ScopedEnv;
using tevra::testing::TempDir;
using tevra::testing::write_file;
namespace fs = std::filesystem;
using K = PermissionEdit::Kind;

TEST(SettingsWriter, AddToMissingLocalFileCreatesExactText) {
  TempDir tmp;
  ScopedEnv env("TEVRA_HOME", std::nullopt);
  fs::path path = settings_scope_path(SettingsScope::kLocal, tmp.path() / "home", tmp.path() / "proj");
  // The test creates neither `proj` nor the settings folder in it, so the first call must also
  // make the missing parents.
  EXPECT_EQ(path, tmp.path() / "proj" / ".pavix" / "settings.local.json");
  const PermissionEdit edits[] = {{K::kAddAllow, "Bash(ls)"}};
  ASSERT_TRUE(apply_permission_edits(path, edits));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      \"Bash(ls)\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
  // Adding it again changes no list; the file is rewritten the same.
  ASSERT_TRUE(apply_permission_edits(path, edits));
  // The size equals the text above: 2 + 19 + 15 + 17 + 6 + 4 + 2 bytes, line feeds included. A
  // duplicate entry would make it larger.
  EXPECT_EQ(read_file(path).size(), 65u);
}

TEST(SettingsWriter, KeepsOtherMembersSortsKeysAndAppliesInOrder) {
  TempDir tmp;
  fs::path path = tmp.path() / "settings.json";
  write_file(path, R"({"permissions":{"deny":["d"],"allow":[1,"x"]},"language":"en","hooks":{"Stop":[]}})");
  // The allow list goes from [1,"x"] through [1,"x","y"] to [1,"y"]: adding "x" again does
  // nothing, and its removal leaves the number alone. Removing "no" finds no match in deny, and
  // removing "z" must not create an ask list.
  const PermissionEdit edits[] = {{K::kAddAllow, "x"},    {K::kAddAllow, "y"},  {K::kRemoveAllow, "x"},
                                  {K::kRemoveDeny, "no"}, {K::kRemoveAsk, "z"}, {K::kAddDir, "../shared"}};
  ASSERT_TRUE(apply_permission_edits(path, edits));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"hooks\": {\n"
            "    \"Stop\": []\n"
            "  },\n"
            "  \"language\": \"en\",\n"
            "  \"permissions\": {\n"
            "    \"additional_directories\": [\n"
            "      \"../shared\"\n"
            "    ],\n"
            "    \"allow\": [\n"
            "      1,\n"
            "      \"y\"\n"
            "    ],\n"
            "    \"deny\": [\n"
            "      \"d\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
}

TEST(SettingsWriter, RefusalsLeaveTheFileUnchanged) {
  TempDir tmp;
  fs::path path = tmp.path() / "settings.json";
  struct Case {
    std::string text;
    std::string message;  // "%" stands for the path
  };
  // The second text needs the J delimiter, because the `)"` inside it would end a plain raw
  // string. The last one is 15 characters long, hence column 15 in its message.
  const Case cases[] = {
      {R"({"permissions":[]})", "settings.json at % has a non-object `permissions` field"},
      {R"J({"permissions":{"allow":"Bash(ls)"}})J", "settings.json field `permissions.allow` is not an array"},
      {R"([1])", "settings.json at % is not a JSON object"},
      {R"({"permissions":)", "invalid settings.json at %: EOF while parsing a value at line 1 column 15"},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    // The deny edit comes first so that, in the case where allow is a string, it has already
    // succeeded in memory when the second edit fails. The unchanged file then shows that no
    // partial batch is written.
    const PermissionEdit edits[] = {{K::kAddDeny, "Bash(rm*)"}, {K::kAddAllow, "Bash(ls)"}};
    auto r = apply_permission_edits(path, edits);
    ASSERT_FALSE(r) << c.text;
    std::string expected = c.message;
    // The temporary path is known only at run time. The message about `permissions.allow` names no
    // path and is compared as it stands.
    if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, path.string());
    EXPECT_EQ(r.error().to_string(), expected);
    EXPECT_EQ(r.error().kind, SettingsError::Kind::kInvalidData);
    EXPECT_EQ(read_file(path), c.text);
  }
  // An empty file is an empty object here.
  write_file(path, "  \n");
  const PermissionEdit one[] = {{K::kAddAsk, "a"}};
  ASSERT_TRUE(apply_permission_edits(path, one));
  EXPECT_EQ(read_file(path), "{\n  \"permissions\": {\n    \"ask\": [\n      \"a\"\n    ]\n  }\n}\n");
}

TEST(SettingsWriter, FailedWriteLeavesTheFileUnchanged) {
  TempDir tmp;
  fs::path path = tmp.path() / "settings.json";
  const std::string before = R"({"permissions":{"allow":["keep"]}})";
  write_file(path, before);
  platform::AtomicWriteOptions options;
  // Removing the temporary file just before the rename leaves nothing to move into place, which
  // forces a failure after the edits themselves have succeeded.
  options.before_rename = [](const fs::path& temp) { fs::remove(temp); };
  const PermissionEdit edits[] = {{K::kAddAllow, "Bash(ls)"}};
  auto r = apply_permission_edits(path, edits, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SettingsError::Kind::kIo);
  EXPECT_EQ(read_file(path), before);
  // The settings file must be the only entry, so a temporary file left beside it would fail the
  // test.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename(), "settings.json") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace tevra::permissions
