/*
 * Checks the list, read and kill tools for background shells against task folders the fixture
 * writes by hand, so no shell is ever started. A test first puts metadata, a log and a process
 * identity in place as it needs them, then calls a tool with the fixture's context and compares
 * its JSON, its plain text or its error message. A task made here has either ended already or has
 * no process on record.
 */
#include "core/tools/shell/bg_shell_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/background/bg_process.h"
#include "core/background/bg_store.h"
#include "core/tools/shell/shell_test_support.h"

namespace tevra::tools::shell {
namespace {

using nlohmann::json;
using testing::write_file;

class BgShellToolsTest : public ::testing::Test, public testing_support::ShellFixture {
 protected:
  std::filesystem::path task_dir(int pid) const { return tmp_.path() / "home" / "bg" / std::to_string(pid); }
  // The ASSERT lines here only leave this helper, not the test that called it; the test goes on
  // with an incomplete task folder.
  void make_task(int pid, const std::filesystem::path& cwd, std::optional<std::string> log, bool with_process = true) {
    background::BgMeta meta{background::bg_cwd_text(cwd), "npm run dev", "2025-03-01T08:15:30+00:00"};
    ASSERT_TRUE(background::bg_meta_write(std::to_string(pid), meta));
    if (log) write_file(task_dir(pid) / "log", *log);
    if (!with_process) return;
    // Started by this process (the tools reach only their own session's commands), and ended.
    const auto self_ticks = background::process_start_ticks(::getpid());
    ASSERT_TRUE(self_ticks);
    // UINT64_MAX as start ticks matches no real process, so the task reads as ended even if the
    // machine happens to run something under this small pid. The last two values name the test
    // process as the starter.
    write_file(task_dir(pid) / "process", background::bg_identity_text({pid, UINT64_MAX, ::getpid(), *self_ticks}));
  }
  ShellBgListTool list_;
  ShellBgReadTool read_;
  ShellBgKillTool kill_;
};

TEST_F(BgShellToolsTest, ListLeavesOutAndPrunesTasksWithoutAProcess) {
  EXPECT_EQ(*list_.call(json::object(), context()), "no background processes");
  make_task(42, work(), "x", false);
  EXPECT_EQ(*list_.call(json{{"ignored", 1}}, context()), "no background processes");
  EXPECT_FALSE(std::filesystem::exists(task_dir(42)));  // pruned by the scan: no process, no starter
  auto bad = list_.call(json::array({1}), context());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("shell_bg_list: invalid input: invalid length")) << bad.error().message;
}

TEST_F(BgShellToolsTest, ReadSlicesAndFiltersTheLog) {
  // Twenty bytes: 4 for ok with its CR LF, 6 for the first err line, 5 for warn with its newline
  // and 5 for the last line, which has none. next_offset counts these raw bytes.
  make_task(7, work(), std::string("ok\r\nerr 1\nwarn\nerr 2"));
  auto all = read_.call(json{{"pid", 7}}, context());
  ASSERT_TRUE(all) << all.error().to_string();
  json j = json::parse(*all);
  EXPECT_EQ(j["status"], "finished");
  EXPECT_EQ(j["alive"], false);
  EXPECT_EQ(j["next_offset"], 20);
  EXPECT_EQ(j["log"], "ok\r\nerr 1\nwarn\nerr 2");
  EXPECT_EQ(j["meta"],
            json::parse(R"({"command":"npm run dev","completed_at":null,"cwd":")" + background::bg_cwd_text(work()) +
                        R"(","mode":"background","started_at":"2025-03-01T08:15:30+00:00"})"));
  EXPECT_FALSE(j.contains("note"));

  j = json::parse(*read_.call(json{{"pid", 7}, {"filter", "err"}}, context()));
  EXPECT_EQ(j["log"], "err 1\nerr 2");
  EXPECT_EQ(j["filter_applied"], "err");
  j = json::parse(*read_.call(json{{"pid", 7}, {"since_offset", 20}}, context()));
  EXPECT_EQ(j["log"], "");
  EXPECT_EQ(j["next_offset"], 20);

  auto bad_re = read_.call(json{{"pid", 7}, {"filter", "[unclosed"}}, context());
  ASSERT_FALSE(bad_re);
  EXPECT_TRUE(bad_re.error().message.starts_with("shell_bg_read: invalid filter regex: ")) << bad_re.error().message;

  // A task without a log file reads as an empty log at offset 0 rather than as an error.
  make_task(8, work(), std::nullopt);
  j = json::parse(*read_.call(json{{"pid", 8}}, context()));
  EXPECT_EQ(j["log"], "");
  EXPECT_EQ(j["next_offset"], 0);
}

TEST_F(BgShellToolsTest, UnknownAndForeignPids) {
  // Pid 9 does have a folder, but its command belongs to the parent of the working folder, so the
  // tool answers exactly as for 4242, which has none.
  make_task(9, work().parent_path(), "x");
  for (int pid : {4242, 9}) {
    auto r = read_.call(json{{"pid", pid}}, context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "shell_bg_read: unknown pid " + std::to_string(pid));
  }
  // Unreadable metadata is reported as the store's own error, not as an unknown pid.
  write_file(task_dir(10) / "meta.json", "{");
  auto broken = read_.call(json{{"pid", 10}}, context());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("background_fs: read entry 10: ")) << broken.error().message;
}

TEST_F(BgShellToolsTest, KillRemovesTheFolder) {
  make_task(11, work(), "x");
  // Killing a task that already ended still succeeds and cleans up; with the folder gone, the
  // second call no longer knows the pid.
  EXPECT_EQ(*kill_.call(json{{"pid", 11}}, context()), "11 already exited");
  EXPECT_FALSE(std::filesystem::exists(task_dir(11)));
  auto again = kill_.call(json{{"pid", 11}}, context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "shell_bg_kill: unknown pid 11");
  EXPECT_EQ(kill_.input_summary(json{{"pid", 11}}), "11");
  EXPECT_EQ(kill_.input_summary(json{{"pid", "11"}}), "11");
}

}  // namespace
}  // namespace tevra::tools::shell
