/*
 * Checks that parked threads run the work and name they are given, and that RoadThread behaves the
 * same with and without a parked thread. The reserve is shared by the whole process, so the tests
 * begin with drain_parked() and then park just the number they need. The parameterized tests run
 * once per kind of thread.
 */
#include "core/http/road_thread.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tevra::http {
namespace {

// Takes every thread still parked (an earlier test may have left some), so each test starts
// from an empty reserve.
void drain_parked() {
  for (;;) {
    std::move_only_function<void()> nothing = [] {};
    auto thread = start_on_parked_thread("drain", nothing);
    if (!thread) return;
    thread->join();
  }
}

std::string own_thread_name() {
  // Room for the 15 bytes the kernel keeps and the closing NUL.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RoadThread, ParkedThreadsRunTheirWorkUnderItsNameThenTheReserveIsEmpty) {
  drain_parked();
  park_road_threads(2);
  std::vector<std::string> names(2);
  std::vector<std::thread::id> ids(2);
  std::vector<std::thread> started;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the body may still be running.
    // Each body writes its own element, and the vectors are read only after the joins.
    std::move_only_function<void()> body = [&, i] {
      names[i] = own_thread_name();
      ids[i] = std::this_thread::get_id();
    };
    auto thread = start_on_parked_thread("road-worker-with-a-long-name", body);
    ASSERT_TRUE(thread.has_value()) << "parked thread " << i << " was not handed out";
    EXPECT_FALSE(body) << "the work moved to the parked thread";
    started.push_back(std::move(*thread));
  }
  for (auto& t : started) t.join();
  EXPECT_EQ(names[0], "road-worker-wit");  // the kernel keeps 15 bytes
  EXPECT_EQ(names[1], "road-worker-wit");
  EXPECT_NE(ids[0], ids[1]);

  bool ran = false;
  std::move_only_function<void()> left = [&] { ran = true; };
  EXPECT_FALSE(start_on_parked_thread("none-left", left).has_value());
  ASSERT_TRUE(left) << "with no parked thread the caller keeps its work";
  left();
  EXPECT_TRUE(ran);
}

// The same behaviour whether a parked thread was there or a new one had to start.
class RoadThreadKinds : public ::testing::TestWithParam<bool> {};

TEST_P(RoadThreadKinds, JoinCancelsTheStopTokenAndWaitsForTheBody) {
  drain_parked();
  if (GetParam()) park_road_threads(1);
  std::atomic<bool> saw_stop{false};
  {
    RoadThread thread("road-stop", async::CancelToken(), [&](const async::CancelToken& stop) {
      while (!stop.is_cancelled()) std::this_thread::yield();
      saw_stop = true;
    });
    EXPECT_TRUE(thread.joinable());
    RoadThread moved = std::move(thread);
    EXPECT_FALSE(thread.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
  }
  EXPECT_TRUE(saw_stop);
}

// At namespace scope so that the handler, a lambda without captures, can reach it; atomic because
// the report comes from the failing thread.
std::atomic<int> reported{0};

TEST_P(RoadThreadKinds, AThrowingBodyIsReportedAndEndsOnlyItsThread) {
  drain_parked();
  if (GetParam()) park_road_threads(1);
  reported = 0;
  async::set_failure_handler([](std::string_view where, std::string_view what) {
    if (where == "road-throws" && what == "broken") ++reported;
  });
  { RoadThread thread("road-throws", [] { throw std::runtime_error("broken"); }); }
  // The block above has already joined the thread through RoadThread's destructor, so its report
  // has arrived before the handler is removed.
  async::set_failure_handler(nullptr);
  EXPECT_EQ(reported.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(ParkedOrNew, RoadThreadKinds, ::testing::Bool());

}  // namespace
}  // namespace tevra::http
