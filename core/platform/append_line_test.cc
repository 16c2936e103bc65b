#include "core/platform/append_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

int open_log(const fs::path& p) { return ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }

// Appends `line` in a child whose files may not grow past `limit` bytes (a full disk as a
// process sees it: the write stops part-way with EFBIG); the child's exit says whether the
// append reported the failure.
bool append_failed_under_limit(const fs::path& p, std::string_view line, rlim_t limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    const int fd = open_log(p);
    auto st = append_whole_line(fd, line);
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(AppendWholeLine, AFailedAppendLeavesTheLogAsItWas) {
  testing::TempDir dir("pavix-append");
  const fs::path log = dir / "log.jsonl";
  testing::write_file(log, "{\"a\":1}\n");
  const std::string big = "\n{\"text\":\"" + std::string(100'000, 'x') + "\"}\n";
  EXPECT_TRUE(append_failed_under_limit(log, big, 4096));
  EXPECT_EQ(testing::read_file(log), "{\"a\":1}\n") << "the part written is cut off again";

  // Room enough: the same line goes in whole, and the next append follows it.
  const int fd = open_log(log);
  ASSERT_TRUE(append_whole_line(fd, big));
  ASSERT_TRUE(append_whole_line(fd, "\n{\"b\":2}\n"));
  ::close(fd);
  EXPECT_EQ(testing::read_file(log), "{\"a\":1}\n" + big.substr(1) + "{\"b\":2}\n");
}

TEST(CutTornLastLine, RemovesOnlyALastLineWithoutItsLineFeed) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"{\"a\":1}\n", "{\"a\":1}\n"},
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},
      {"{\"b\":", ""},
      {"x\n" + std::string(10'000, 'y'), "x\n"},  // a fragment longer than one read back
  };
  testing::TempDir dir("pavix-cut");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.substr(0, 20));
    const fs::path log = dir / "log.jsonl";
    testing::write_file(log, c.before);
    const int fd = open_log(log);
    auto cut = cut_torn_last_line(fd);
    ::close(fd);
    ASSERT_TRUE(cut) << cut.error().to_string();
    EXPECT_EQ(*cut, c.before.size() - c.after.size());
    EXPECT_EQ(testing::read_file(log), c.after);
  }
}

}  // namespace
}  // namespace tevra::platform
