#include "core/background/bg_store.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::background {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class BgStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return home_.path() / "bg"; }
  void task(std::string_view name, const BgMeta& meta) {
    ASSERT_TRUE(bg_meta_write(name, meta));
  }
  TempDir home_;
  ScopedEnv env_{"TEVRA_HOME", home_.path().string()};
};

TEST_F(BgStoreTest, MissingRootIsAnEmptyStore) {
  EXPECT_TRUE(bg_list_all_tasks()->empty());
  EXPECT_FALSE(*bg_task_entry(7));
  EXPECT_FALSE(*kill_pid(7));
}

TEST_F(BgStoreTest, ScanPrunesNumericFoldersOnly) {
  for (std::string_view n : {"123", "+7", "-3", "007", "2147483648", "12a", "abc-1", "20250301-081502-1a2b3c4d"}) {
    fs::create_directories(root() / n);
  }
  write_file(root() / "55", "file");
  TempDir elsewhere;
  fs::create_symlink(elsewhere.path(), root() / "99");
  EXPECT_TRUE(bg_list_all_tasks()->empty());
  for (std::string_view gone : {"123", "+7", "-3", "007"}) EXPECT_FALSE(fs::exists(root() / gone)) << gone;
  for (std::string_view kept : {"2147483648", "12a", "abc-1", "20250301-081502-1a2b3c4d", "55", "99"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST_F(BgStoreTest, PidNames) {
  struct Case {
    std::string name;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {{"123", 123},  {"+7", 7},       {"-3", -3},           {"007", 7},
                        {"-2147483648", INT32_MIN},   {"2147483647", INT32_MAX}, {"2147483648", std::nullopt},
                        {"12a", std::nullopt},        {"", std::nullopt},   {"+", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(bg_parse_pid(c.name), c.pid) << c.name;
}

TEST_F(BgStoreTest, LookupAndVisibility) {
  TempDir proj;
  fs::create_directories(proj.path() / "src");
  BgMeta meta{bg_cwd_text(proj.path()), "npm run dev", "2025-03-01T08:15:30+00:00"};
  task("42", meta);
  auto entry = bg_task_entry(42);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->log_path, root() / "42" / "log");
  EXPECT_FALSE((*entry)->running);
  EXPECT_TRUE(*bg_task_entry_in_cwd(proj.path(), 42));
  EXPECT_FALSE(*bg_task_entry_in_cwd(proj.path() / "src", 42));
  EXPECT_FALSE(*bg_task_entry_in_cwd(proj.path().parent_path(), 42));

  fs::create_directories(root() / "8");
  EXPECT_FALSE(*bg_task_entry(8));  // folder without meta.json
  write_file(root() / "9" / "meta.json", "{oops");
  auto bad = bg_task_entry_in_cwd(proj.path(), 9);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("background_fs: read entry 9: ")) << bad.error();

  EXPECT_FALSE(*kill_pid(42));
  EXPECT_FALSE(fs::exists(root() / "42"));
}

TEST_F(BgStoreTest, StillRunningSkipsKeptTasks) {
  std::vector<BgTaskEntry> entries(3);
  entries[0].pid = 1;
  entries[1].pid = 2;
  entries[1].meta.keep_after_task = true;
  entries[2].pid = 3;
  EXPECT_EQ(bg_pids_still_running(entries), (std::vector<std::int32_t>{1, 3}));
}

TEST_F(BgStoreTest, ReaperRemovesShellFoldersAndLeavesAgents) {
  BgMeta shell{"/w", "sleep 1", "s"};
  shell.session_path = "/s/other.jsonl";
  task("42", shell);
  BgMeta agent{"/w", "sibling_agent", "s"};
  agent.mode = BgMode::kSiblingAgent;
  task("20250301-081502-1a2b3c4d", agent);
  reap_background_for_session("/s/mine.jsonl");
  EXPECT_FALSE(fs::exists(root() / "42"));
  EXPECT_TRUE(fs::exists(root() / "20250301-081502-1a2b3c4d" / "meta.json"));
  reap_background_for_session("");  // nothing to do, nothing fails
}

}  // namespace
}  // namespace tevra::background
