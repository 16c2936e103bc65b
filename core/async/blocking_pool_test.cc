/*
 * Checks the pool's promises on real threads: results come back through handles, exceptions become
 * errors, and each kind of shutdown treats queued jobs in its own way. The fixture installs a
 * failure handler that collects reports in a global list. Waits mostly take the fixture's token,
 * which the watchdog shares.
 */
#include "core/async/blocking_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/test_watchdog.h"

namespace tevra::async {
namespace {

using namespace std::chrono_literals;

// Reports arrive on worker threads while the test thread reads or clears the list.
std::mutex g_reports_mu;
std::vector<std::string> g_reports;

void capture_failure(std::string_view where, std::string_view what) {
  std::lock_guard lock(g_reports_mu);
  g_reports.push_back(std::string(where) + ": " + std::string(what));
}

class BlockingPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_reports_mu);
    g_reports.clear();
    set_failure_handler(&capture_failure);
  }
  void TearDown() override { set_failure_handler(nullptr); }

  // Must precede watchdog_, which is constructed from it.
  CancelToken cancel_;
  TestWatchdog watchdog_{cancel_};
};

std::string thread_name() {
  // Linux limits a thread name to 16 bytes, including the final null.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(BlockingPoolTest, RunsJobsOnNamedThreadsAndReturnsResults) {
  BlockingPool pool(2, "fs");
  EXPECT_EQ(pool.size(), 2u);
  auto name = pool.submit([] { return thread_name(); });
  std::atomic<int> touched{0};
  auto nothing = pool.submit([&] { ++touched; });
  auto with_token = pool.submit([](const CancelToken& stop) { return stop.is_cancelled() ? -1 : 5; });

  auto got = name.wait(cancel_);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == "fs-0" || *got == "fs-1") << *got;
  EXPECT_TRUE(nothing.wait(cancel_).has_value());
  EXPECT_EQ(touched.load(), 1);
  EXPECT_EQ(with_token.wait(cancel_), 5);
  EXPECT_EQ(with_token.wait(cancel_).error().kind, JobError::Kind::kDropped) << "the result is taken once";
}

TEST_F(BlockingPoolTest, AThrowingJobBecomesAnErrorResult) {
  BlockingPool pool(1, "fs");
  auto std_throw = pool.submit([]() -> int { throw std::runtime_error("disk on fire"); });
  // An int is not a std::exception, so this takes the pool's catch-all branch.
  auto odd_throw = pool.submit([] { throw 42; });
  auto after = pool.submit([] { return 1; });

  auto a = std_throw.wait(cancel_);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, JobError::Kind::kPanicked);
  EXPECT_EQ(a.error().to_string(), "blocking job panicked: disk on fire");
  auto b = odd_throw.wait(cancel_);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "unknown exception");
  EXPECT_EQ(after.wait(cancel_), 1) << "the worker survives a throwing job";

  std::lock_guard lock(g_reports_mu);
  // The order is fixed because one worker runs the jobs in turn, and each report is made before
  // its result is sent.
  EXPECT_EQ(g_reports, (std::vector<std::string>{"fs: disk on fire", "fs: unknown exception"}));
}

TEST_F(BlockingPoolTest, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  std::vector<JobHandle<int>> handles;
  {
    BlockingPool pool(2, "fs");
    for (int i = 0; i < 200; ++i)
      handles.push_back(pool.submit([&ran, i] {
        ++ran;
        return i;
      }));
  }
  // No wait is needed first: leaving the block destroyed the pool, which drained the queue and
  // joined its workers.
  EXPECT_EQ(ran.load(), 200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(handles[i].wait(cancel_), i);
}

TEST_F(BlockingPoolTest, ShutdownNowCancelsRunningAndDropsQueued) {
  BlockingPool pool(1, "fs");
  std::atomic<bool> started{false};
  auto running = pool.submit([&](const CancelToken& stop) {
    started = true;
    while (!stop.is_cancelled()) std::this_thread::yield();
    return std::string("stopped");
  });
  // The only worker is busy with the first job, so this one stays queued.
  auto queued = pool.submit([] { return std::string("ran"); });
  while (!started) std::this_thread::yield();
  // Called only after the first job has started; otherwise that job could be dropped from the
  // queue as well.
  pool.shutdown_now();
  EXPECT_EQ(running.wait(cancel_), "stopped");
  auto dropped = queued.wait(cancel_);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, JobError::Kind::kDropped);

  auto late = pool.submit([] { return 1; });
  EXPECT_EQ(late.wait(cancel_).error().kind, JobError::Kind::kDropped);
}

TEST_F(BlockingPoolTest, WaitingCanGiveUpWithoutStoppingTheJob) {
  BlockingPool pool(1, "fs");
  ManualClock clock;
  clock.set_auto_advance(true);
  std::atomic<bool> release{false};
  auto job = pool.submit([&] {
    while (!release) std::this_thread::yield();
    return 3;
  });
  // The job cannot end before release is set, so the wait can only time out.
  EXPECT_EQ(job.wait(clock.after(1s)).error().kind, JobError::Kind::kTimedOut);
  release = true;
  // A timed-out wait does not take the result, so the same handle can be waited on again.
  EXPECT_EQ(job.wait(cancel_), 3);
}

}  // namespace
}  // namespace tevra::async
