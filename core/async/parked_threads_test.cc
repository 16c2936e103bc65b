/*
 * Checks handing work to threads parked in advance, directly and through JoinThread. The reserve
 * is shared by the whole process, so tests that count on its size drain it first and then park
 * what they need. The parameterised tests run with one thread parked and with none, expecting the
 * same behaviour either way.
 */
#include "core/async/parked_threads.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/join_thread.h"

namespace tevra::async {
namespace {

// Takes every thread still parked (an earlier test may have left some), so each test starts
// from an empty reserve.
void drain_parked() {
  for (;;) {
    // Each parked thread gets an empty job so that it can end and be joined; the loop stops when
    // none is handed out.
    std::move_only_function<void()> nothing = [] {};
    auto thread = start_on_parked_thread(nothing);
    if (!thread) return;
    thread->join();
  }
}

std::string own_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ParkedThreads, EachRunsTheWorkHandedToItThenTheReserveIsEmpty) {
  drain_parked();
  park_threads(2);
  // Sized up front so each thread writes its own element without a lock; the joins below come
  // before the reads.
  std::vector<std::thread::id> ids(2);
  std::vector<std::thread> started;
  for (int i = 0; i < 2; ++i) {
    std::move_only_function<void()> body = [&, i] { ids[i] = std::this_thread::get_id(); };
    auto thread = start_on_parked_thread(body);
    ASSERT_TRUE(thread.has_value()) << "parked thread " << i << " was not handed out";
    EXPECT_FALSE(body) << "the work moved to the parked thread";
    started.push_back(std::move(*thread));
  }
  // Joining only after both have started matters: the id of a joined thread may be reused, and the
  // ids could then match.
  for (auto& t : started) t.join();
  EXPECT_NE(ids[0], ids[1]);

  bool ran = false;
  std::move_only_function<void()> left = [&] { ran = true; };
  EXPECT_FALSE(start_on_parked_thread(left).has_value());
  ASSERT_TRUE(left) << "with no parked thread the caller keeps its work";
  // Running it here shows that the failed hand-over left the work intact.
  left();
  EXPECT_TRUE(ran);
}

// A JoinThread launched on a parked thread behaves as one started for it, and so does one that
// found none parked.
class ParkedLaunch : public ::testing::TestWithParam<bool> {};

TEST_P(ParkedLaunch, TheThreadIsNamedAndJoinCancelsTheStopTokenAndWaits) {
  drain_parked();
  // False leaves the reserve empty, so kParked has to fall back to a new thread.
  if (GetParam()) park_threads(1);
  std::atomic<bool> saw_stop{false};
  std::string name;
  {
    JoinThread thread(
        "parked-worker-with-a-long-name", CancelToken(),
        [&](const CancelToken& stop) {
          name = own_thread_name();
          while (!stop.is_cancelled()) std::this_thread::yield();
          saw_stop = true;
        },
        Launch::kParked);
    EXPECT_TRUE(thread.joinable());
    // The body may be running already; the move must neither stop it nor lose its token, as the
    // join below relies on cancelling it.
    JoinThread moved = std::move(thread);
    EXPECT_FALSE(thread.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
  }
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(name, "parked-worker-w");  // the kernel keeps 15 bytes
  // If the launch had ignored the parked thread, this probe would be given it and the check would
  // fail.
  std::move_only_function<void()> probe = [] {};
  EXPECT_FALSE(start_on_parked_thread(probe).has_value()) << "the parked thread was used";
}

std::atomic<int> reported{0};

TEST_P(ParkedLaunch, AThrowingBodyIsReportedAndEndsOnlyItsThread) {
  drain_parked();
  if (GetParam()) park_threads(1);
  reported = 0;
  // The lambda captures nothing, so it converts to the handler's function pointer; that is why
  // `reported` lives outside the test.
  set_failure_handler([](std::string_view where, std::string_view what) {
    if (where == "parked-throws" && what == "broken") ++reported;
  });
  {
    // The scope's end joins the thread, so the report is made before the handler is reset and the
    // count read.
    JoinThread thread(
        "parked-throws", [] { throw std::runtime_error("broken"); }, Launch::kParked);
  }
  set_failure_handler(nullptr);
  EXPECT_EQ(reported.load(), 1);
}

// Bool() yields false and true, so each ParkedLaunch test runs twice.
INSTANTIATE_TEST_SUITE_P(ParkedOrNew, ParkedLaunch, ::testing::Bool());

}  // namespace
}  // namespace tevra::async
