// The group guard pavix forks on its first child never holds pavix's standard streams: its first
// act is to close every descriptor it inherited, with raw system calls, so a guard that stalls
// after the fork (a lock another thread held at the fork, as under a sanitizer) still lets the
// reader of pavix's output see its end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "tests/e2e/front_end_runs.h"
#include "tests/support/testing/paths.h"

namespace tevra::cli::guard_streams {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class GuardStreams : public BinaryFixture {};

// With the process-group, name and signal calls of a forked child stalled for 20 s (a preloaded
// stand-in for a stuck interceptor), a run whose command starts the guard ends, and its output
// ends with it: the guard has closed its copy of the streams before anything could stall it.
TEST_F(GuardStreams, AStalledGuardDoesNotHoldTheRunsOutput) {
  const std::string shim = testing::build_path("tests/e2e/libpavix_stall_after_fork.so");
  ASSERT_TRUE(std::filesystem::exists(shim)) << shim;
  write_config("always_on = [\"run_bash\"]\n");
  script(json::array({fake_model::tool_call_answer("c1", "run_bash", {{"command", "echo guarded-$((40 + 2))"}}),
                      json{{"text", "all done"}, {"repeat", true}}}));
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  // The stall outlasts the bound: output that ended within it was not held by the guard.
  const runs::RunPlace place{home_, work_, {{"LD_PRELOAD", shim}, {"ASAN_OPTIONS", asan}}, {}, 15s};
  const auto started = std::chrono::steady_clock::now();
  const runs::Ended r = runs::run_plain(place, {"-p", "run it", "--yolo", "--no-self-check"});
  const bool ended_in_bound = std::chrono::steady_clock::now() - started < place.limit;
  EXPECT_TRUE(ended_in_bound) << "pavix's output did not end within 15 s: something it forked still held it\n" << r.err;
  EXPECT_TRUE(r.in_time) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("all done"), std::string::npos) << r.out;
  // The command ran, and its own output came back (not a note that it went on in the background):
  // the guard was started and nothing else waited on the stall.
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1]["body"].dump().find("guarded-42"), std::string::npos) << requests[1]["body"].dump();
}

}  // namespace
}  // namespace tevra::cli::guard_streams
