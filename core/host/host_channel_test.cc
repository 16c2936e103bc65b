/*
 * Tests the channel against real child processes: mostly a scripted fake host, plus a missing
 * program and a shell script that floods its output. Each exchange case pairs a script with the
 * expected result, log text and received lines, and the fake host's process ids show whether the
 * child is really gone afterwards. The command parser is tested on strings alone, with the log
 * captured.
 */
#include "core/host/host_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/version.h"
#include "tests/support/fake_host/fake_host.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::host {
namespace {

using std::chrono::milliseconds;
using Kind = HostErrorCode::Kind;

// Used for both limits. The two timeout cases wait it out in full, so a larger value slows the
// test directly, while a smaller one leaves the fake host less time to start.
constexpr milliseconds kShort{1500};

// Covers the outcomes of an exchange with a host that starts: payloads, skipped noise, timeouts,
// an early exit, RPC errors and unusable results.
TEST(HostChannelCall, ExchangesAndFailures) {
  struct Case {
    std::string name;
    nlohmann::json script;
    HostResult<nlohmann::json> want;
    std::string warning;                // "" when none is expected
    std::vector<std::string> received;  // the exact lines, when given
  };
  const std::string version(base::product_version_string());
  // Compared byte for byte. nlohmann::json keeps object keys sorted, so id comes before jsonrpc
  // and method whatever order the code lists them in; the version is spliced in because it
  // changes.
  const std::vector<std::string> exchange = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tevra","version":")" +
          version + R"("},"protocolVersion":"2025-03-26"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"project_list"}})"};
  // The noise case mixes text, a message without an id and one with id 7, none of which may be
  // taken for a reply to 1 or 2. The string id case stalls in the handshake, the silent tool only
  // in the second phase, hence their different warnings.
  const Case cases[] = {
      {"payload",
       {{"tools", {{"project_list", {{"payload", {{"ok", true}, {"n", 1}}}}}}}},
       nlohmann::json{{"ok", true}, {"n", 1}},
       "",
       exchange},
      {"banner and log lines skipped",
       {{"banner", {"fake host ready", "{\"jsonrpc\":\"2.0\",\"method\":\"log\"}"}},
        {"tools", {{"project_list", {{"before", {"not json", "{\"id\":7}"}}, {"payload", {{"ok", true}}}}}}}},
       nlohmann::json{{"ok", true}},
       "",
       {}},
      {"string id never matches",
       {{"initialize", {{"string_id", true}}}},
       std::unexpected(HostErrorCode::of(Kind::kTimeout)),
       "host channel handshake timed out",
       {}},
      {"exit after reading the call",
       {{"tools", {{"project_list", {{"exit_after_read", true}}}}}},
       std::unexpected(HostErrorCode::unavailable()),
       "host channel subprocess exited before responding",
       exchange},
      {"unknown tool",
       {{"tools", {{"project_list", {{"error", {{"code", -32602}, {"message", "no such tool"}}}}}}}},
       std::unexpected(HostErrorCode::unavailable()),
       "host reported unknown tool (-32602); bridge too old for live switch",
       {}},
      {"other rpc error",
       {{"tools", {{"project_list", {{"error", {{"code", -32000}, {"message", "boom"}}}}}}}},
       std::unexpected(HostErrorCode::internal("host channel rpc error: boom")),
       "",
       {}},
      {"rpc error without message",
       {{"tools", {{"project_list", {{"error", {{"code", -32000}}}}}}}},
       std::unexpected(HostErrorCode::internal("host channel rpc error: unknown JSON-RPC error")),
       "",
       {}},
      {"isError",
       {{"tools", {{"project_list", {{"is_error", true}}}}}},
       std::unexpected(HostErrorCode::internal("host channel tool reported isError")),
       "",
       {}},
      {"empty content",
       {{"tools", {{"project_list", {{"empty_content", true}}}}}},
       std::unexpected(HostErrorCode::internal("host channel response missing content text")),
       "",
       {}},
      {"call times out",
       {{"tools", {{"project_list", {{"silent", true}}}}}},
       std::unexpected(HostErrorCode::of(Kind::kTimeout)),
       "host channel tools/call timed out",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeHost host(::tevra::testing::fake_host_bin(), dir.path(), c.script);
    HostResult<nlohmann::json> got;
    std::string logged = testing::logged_during([&] {
      // The empty arguments object is what appears as "arguments":{} in the expected call line.
      // The grace of 200 ms keeps the wait for stubborn children short.
      got = host_channel_call(host.command(), "project_list", nlohmann::json::object(), kShort, kShort,
                              async::CancelToken(), milliseconds(200));
    });
    EXPECT_EQ(got, c.want) << (got ? got->dump() : got.error().to_string());
    if (!c.warning.empty()) {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
    }
    // Id 2 shows that the handshake had succeeded and that it was the tool's reply that failed to
    // come.
    if (c.name.starts_with("exit")) {
      EXPECT_NE(logged.find("expect_id=2"), std::string::npos) << logged;
    }
    if (!c.received.empty()) {
      EXPECT_EQ(host.received(), c.received);
    }
    // The call returns before the child has ended, as a detached thread reaps it, so the test has
    // to wait for each process instead of checking once.
    for (pid_t pid : host.pids()) EXPECT_TRUE(testing::wait_process_gone(pid)) << "fake host " << pid << " still runs";
  }
}

// Both give the unavailable kind, but by different routes: the missing program fails in the spawn
// and is logged, while the empty command is turned down before a spawn is tried.
TEST(HostChannelCall, MissingProgramAndEmptyCommand) {
  std::string logged = testing::logged_during([&] {
    auto got = host_channel_call({"/nonexistent/pavix-fake-host"}, "project_list", nlohmann::json::object(), kShort,
                                 kShort, async::CancelToken());
    EXPECT_EQ(got, std::unexpected(HostErrorCode::unavailable()));
  });
  EXPECT_NE(logged.find("host channel spawn failed"), std::string::npos) << logged;
  EXPECT_EQ(host_channel_call({}, "project_list", nlohmann::json::object(), kShort, kShort, async::CancelToken()),
            std::unexpected(HostErrorCode::unavailable()));
}

// The host delays its first answer by 30 s and both limits are 60 s, so a cancelled result can
// come only from the token, here while the handshake reply is awaited.
TEST(HostChannelCall, CancelWhileTheHostStarts) {
  testing::TempDir dir;
  // The host takes its time before it answers anything.
  testing::FakeHost host(::tevra::testing::fake_host_bin(), dir.path(), {{"initialize", {{"delay_ms", 30'000}}}});
  async::CancelToken cancel;
  std::thread canceller([&] {
    // Cancel once the host has started and read the first request.
    for (int i = 0; i < 2000 && host.received().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
    cancel.cancel();
  });
  auto got = host_channel_call(host.command(), "project_list", nlohmann::json::object(), milliseconds(60'000),
                               milliseconds(60'000), cancel, milliseconds(200));
  // The thread refers to `host` and `cancel`, so it must end before they go out of scope, and a
  // joinable std::thread may not be destroyed.
  canceller.join();
  EXPECT_EQ(got, std::unexpected(HostErrorCode::of(Kind::kCancelled)));
  ASSERT_EQ(host.pids().size(), 1u);
  EXPECT_TRUE(testing::wait_process_gone(host.pids()[0])) << "fake host still runs";
}

// Separates the silent form, blanks, from the values that are set but unusable and therefore warn.
TEST(ParseHostChannelCmd, Forms) {
  struct Case {
    std::string value;
    std::optional<HostCommand> want;
    std::string warning;
  };
  // The three malformed values fail in different places: no JSON at all, a number among the
  // strings, and text after the array. The last case shows that outer blanks are ignored and an
  // empty argument is kept.
  const Case cases[] = {
      {"  \t ", std::nullopt, ""},
      {"[]", std::nullopt, "host channel command is empty; capability disabled"},
      {R"(["  "])", std::nullopt, "host channel command is empty; capability disabled"},
      {"ls -l", std::nullopt, "host channel command is not a JSON string array; capability disabled"},
      {R"(["a", 1])", std::nullopt, "host channel command is not a JSON string array; capability disabled"},
      {R"(["a"] x)", std::nullopt, "host channel command is not a JSON string array; capability disabled"},
      {R"( ["/bin/host", "--x", ""] )", HostCommand{"/bin/host", "--x", ""}, ""},
  };
  for (const Case& c : cases) {
    std::optional<HostCommand> got;
    std::string logged = testing::logged_during([&] { got = parse_host_channel_cmd(c.value, "PAVIX_TEST_CMD"); });
    EXPECT_EQ(got, c.want) << c.value;
    // Without an expected warning the log must be completely empty; otherwise it must also name
    // the variable, so that a user can find the setting.
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "") << c.value;
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << c.value << ": " << logged;
      EXPECT_NE(logged.find("PAVIX_TEST_CMD"), std::string::npos) << logged;
    }
  }
}

// Exercises the limit on a line that does not end; the handshake fails on it, as the script
// answers nothing.
TEST(HostChannelCall, EndlessLineIsCut) {
  testing::TempDir dir;
  // A host that writes 17 MiB without a line end.
  const auto script = dir / "endless.sh";
  // 17825792 bytes are 17 MiB, 1 MiB over the limit of 16777216. The sleep keeps stdout open, so
  // the failure comes from the size and not from the end of output.
  testing::write_file(script, "#!/bin/sh\nhead -c 17825792 /dev/zero | tr '\\0' 'a'\nsleep 30\n");
  // The script is started directly as a program and needs the execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto got = host_channel_call({script.string()}, "project_list", nlohmann::json::object(), milliseconds(20'000),
                               milliseconds(20'000), async::CancelToken(), milliseconds(200));
  EXPECT_EQ(got, std::unexpected(HostErrorCode::internal("host channel read: line too long")));
}

}  // namespace
}  // namespace tevra::host
