#include "tests/support/loopback_server/loopback_server.h"

#include <gtest/gtest.h>

namespace tevra::testing {
namespace {

TEST(LoopbackServer, StopsRightAfterStartWithoutARequest) {
  // The library drops a stop that comes before its accept loop runs; done often, one of these
  // would hang in the join if the helper did not repeat it.
  for (int i = 0; i < 200; ++i) {
    LoopbackServer s;
    ASSERT_TRUE(s.start()) << "round " << i;
  }
}

TEST(LoopbackServer, ServesAndStopsTwiceAndBeforeStart) {
  LoopbackServer idle;
  idle.stop();  // never started

  int stops = 0;
  LoopbackServer s(std::make_unique<httplib::Server>(), [&] { ++stops; });
  s.server().Get("/hi",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  auto started = s.start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_GT(s.port(), 0);
  EXPECT_EQ(s.url("/x"), "http://127.0.0.1:" + std::to_string(s.port()) + "/x");
  auto again = s.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "loopback server already started");

  httplib::Client client("127.0.0.1", s.port());
  auto res = client.Get("/hi");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  s.stop();
  s.stop();
  EXPECT_GE(stops, 1);
}

}  // namespace
}  // namespace tevra::testing
