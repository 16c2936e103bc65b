#include "core/platform/system.h"

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(System, Facts) {
  EXPECT_EQ(platform_name(), "linux");
  auto name = hostname();
  ASSERT_TRUE(name.has_value());
  std::string kernel_name = testing::read_file("/proc/sys/kernel/hostname");
  if (!kernel_name.empty() && kernel_name.back() == '\n') kernel_name.pop_back();
  EXPECT_EQ(*name, kernel_name);

  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(terminal_size(fd), std::nullopt);
  ::close(fd);
}

// The count follows the affinity mask (as `taskset` or a container sets it), not the machine's
// processor count. The mask is narrowed on a thread of its own so the test's other threads keep
// theirs.
TEST(System, UsableCpusFollowTheAffinityMask) {
  EXPECT_GE(usable_cpus(), 1u);
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c) {
    if (CPU_ISSET(c, &mine)) first = c;
  }
  ASSERT_GE(first, 0);
  EXPECT_EQ(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&mine)));
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usable_cpus();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

// A fake browser that records its arguments, one a line.
class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "browser", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PAVIX_TEST_OUT\"\n", 0755);
    testing::write_file(dir_ / "failing", "#!/bin/sh\nexit 3\n", 0755);
  }
  // Waits (bounded) for the fake browser's record: a browser still running after the launch
  // check is left to finish on its own.
  std::string recorded() {
    for (int i = 0; i < 1000; ++i) {
      std::string text = testing::read_file(out_);
      if (!text.empty()) return text;
      ::usleep(10000);
    }
    return {};
  }

  TempDir dir_;
  std::filesystem::path out_ = dir_ / "out";
  ScopedEnv out_env_{"PAVIX_TEST_OUT", out_.string()};
  // No xdg-open anywhere: PATH holds only an empty folder.
  ScopedEnv path_env_{"PATH", (dir_ / "empty").string()};
};

TEST_F(OpenUrlTest, BrowserCommandsInOrder) {
  struct Case {
    std::string browser;
    std::string want;
  };
  const std::string browser = (dir_ / "browser").string();
  const std::string failing = (dir_ / "failing").string();
  const Case cases[] = {
      {browser, "https://example.test/a?b=1\n"},
      {browser + " --new-window", "--new-window\nhttps://example.test/a?b=1\n"},
      {browser + " open=%s 100%%", "open=https://example.test/a?b=1\n100%\n"},
      {"pavix-no-such-browser:" + failing + ":" + browser, "https://example.test/a?b=1\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(out_);
    ScopedEnv env("BROWSER", c.browser);
    auto opened = open_url("https://example.test/a?b=1");
    ASSERT_TRUE(opened.has_value()) << c.browser << ": " << opened.error();
    EXPECT_EQ(recorded(), c.want) << c.browser;
  }
}

TEST_F(OpenUrlTest, NothingStartedIsAnError) {
  {
    ScopedEnv env("BROWSER", "");  // empty counts as unset: straight to xdg-open, which is missing
    auto opened = open_url("https://example.test/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("program not found: xdg-open"), std::string::npos) << opened.error();
  }
  {
    ScopedEnv env("BROWSER", (dir_ / "failing").string());
    auto opened = open_url("https://example.test/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("exit status 3"), std::string::npos) << opened.error();
  }
  {
    ScopedEnv env("BROWSER", (dir_ / "browser").string());
    EXPECT_FALSE(open_url("--help").has_value());
    EXPECT_FALSE(open_url("").has_value());
  }
}

}  // namespace
}  // namespace tevra::platform
