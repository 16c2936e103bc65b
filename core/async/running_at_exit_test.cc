/*
 * Checks the process-wide count of running work through early ends, a move and a second thread.
 * The count is global, so the test first asserts that it starts at zero.
 */
#include "core/async/running_at_exit.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace tevra::async {
namespace {

TEST(RunningAtExit, CountsEachPieceOfWorkUntilItEnds) {
  ASSERT_FALSE(work_running_at_exit());
  {
    RunningAtExit first;
    EXPECT_TRUE(work_running_at_exit());
    std::optional<RunningAtExit> second;
    second.emplace();
    first.end();
    first.end();  // once only
    EXPECT_TRUE(work_running_at_exit()) << "the second still runs";
    RunningAtExit moved(std::move(*second));
    // The move cleared counted_ in `*second`, so destroying it subtracts nothing and `moved` still
    // holds the count at 1.
    second.reset();  // the moved-from one counts nothing
    EXPECT_TRUE(work_running_at_exit());
  }
  EXPECT_FALSE(work_running_at_exit());
  // Work on another thread, ended there.
  RunningAtExit work;
  std::thread thread([w = std::move(work)]() mutable { w.end(); });
  thread.join();
  EXPECT_FALSE(work_running_at_exit());
}

}  // namespace
}  // namespace tevra::async
