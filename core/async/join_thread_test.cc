/*
 * Covers naming, stopping, failure reporting and moves of JoinThread. Most tests let a scope end
 * join the thread, then read what the body wrote, so the join is what orders those reads.
 */
#include "core/async/join_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace tevra::async {
namespace {

std::atomic<int> g_join_failures{0};
// A FailureHandler is a plain function pointer and can't capture, hence the counter at namespace
// scope.
void count_failure(std::string_view, std::string_view) { ++g_join_failures; }

TEST(JoinThread, NamesRunsAndJoins) {
  std::string seen;
  {
    JoinThread t("model-discovery-refresh", [&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen = name;
    });
    EXPECT_TRUE(t.joinable());
    EXPECT_EQ(t.name(), "model-discovery-refresh");
  }
  EXPECT_EQ(seen, "model-discovery") << "the kernel keeps 15 bytes";
}

TEST(JoinThread, DestructionCancelsTheStopTokenThenJoins) {
  std::atomic<bool> saw_stop{false};
  CancelToken stop;
  {
    // The body leaves its loop only on cancellation, so a destructor that joined without
    // cancelling would hang here.
    JoinThread t("reader", stop, [&](const CancelToken& token) {
      while (!token.is_cancelled()) std::this_thread::yield();
      saw_stop = true;
    });
    JoinThread moved = std::move(t);
    EXPECT_FALSE(t.joinable());
    EXPECT_FALSE(stop.is_cancelled()) << "destroying a moved-from thread must not stop the body";
  }
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(stop.is_cancelled());
}

TEST(JoinThread, AThrowingBodyIsReportedNotFatal) {
  set_failure_handler(&count_failure);
  g_join_failures = 0;
  {
    JoinThread a("thrower", [] { throw std::runtime_error("boom"); });
    // An int isn't a std::exception, so this one takes the catch-all branch; one report from each
    // branch makes 2.
    JoinThread b("odd", [] { throw 1; });
  }
  EXPECT_EQ(g_join_failures.load(), 2);
  set_failure_handler(nullptr);
}

TEST(JoinThread, MoveAssignJoinsTheOldThreadFirst) {
  std::atomic<int> done{0};
  JoinThread t("first", [&] { ++done; });
  // The second thread starts before the first is joined, so both bodies may overlap and the
  // counter is atomic. After the assignment only the second is left to join.
  t = JoinThread("second", [&] { ++done; });
  t.join();
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace tevra::async
