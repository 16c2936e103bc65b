/*
 * Checks the picker rows on their own, then the whole path through a running agent loop. The first
 * test feeds status rows straight to the mapping. The second uses a fixture that starts a manager
 * with two servers whose scripts do not exist yet, spawns the main loop over it, sends commands
 * through the handle and reads the snapshots from its events. The scripts are written between
 * commands, so each reconnect meets a different kind of server.
 */
#include "core/agent/loop/mcp_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/agent/loop/agent_loop.h"
#include "core/mcp/manager.h"
#include "core/provider/openai_compat.h"
#include "core/session/writer.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(McpPickerRows, StatusAndDetail) {
  const struct {
    std::string status;
    McpServerRowStatus want;
  } statuses[] = {{"ready", McpServerRowStatus::kConnected},         {"pending-lazy", McpServerRowStatus::kConnected},
                  {"needs-auth", McpServerRowStatus::kNeedsAuth},    {"pending", McpServerRowStatus::kFailed},
                  {"failed", McpServerRowStatus::kFailed},           {"crashed", McpServerRowStatus::kFailed},
                  {"crashed-retryable", McpServerRowStatus::kFailed}};
  for (const auto& s : statuses) {
    mcp::McpServerStatusRow row{"srv", std::nullopt, std::nullopt, s.status, 3, mcp::McpTrust::Always};
    const McpServerRow got = mcp_picker_row(row);
    EXPECT_EQ(got.status, s.want) << s.status;
    EXPECT_EQ(got.name, "srv");
    EXPECT_EQ(got.tool_count, 3u);
    EXPECT_EQ(got.trust, "always");
    EXPECT_EQ(got.detail, std::nullopt);
  }
  const std::string exact(120, 'x');
  // The cases sit at the edges of the 120-character limit: 120 pass uncut and 121 lose the last
  // one to the ellipsis. The 119 letters with two "é" are 121 characters but 123 bytes, so a cut
  // counted in bytes would fail here. An all-blank message gives a present but empty detail,
  // unlike the missing detail above.
  const struct {
    std::string message;
    std::string want;
  } details[] = {
      {exact, exact},
      {exact + "y", exact + "\u2026"},
      {std::string(119, 'a') + "éé", std::string(119, 'a') + "é\u2026"},
      {"  \n\t\n  second line  \nthird", "second line"},
      {"  \n  ", ""},
  };
  for (const auto& d : details) {
    mcp::McpServerStatusRow row{"srv", d.message, std::nullopt, "failed", 0, mcp::McpTrust::Ask};
    EXPECT_EQ(mcp_picker_row(row).detail, d.want) << d.message;
  }
  EXPECT_TRUE(mcp_picker_snapshot(nullptr).servers.empty());
}

// The loop serving /mcp and the reconnect command over a manager whose servers' programs appear
// only after the start.
class McpReconnectLoop : public ::testing::Test {
 protected:
  // Both commands name files that only script() creates later, so the first connection cannot
  // succeed. The time-outs differ on purpose: "later" has 60 seconds to start a real program,
  // while "silent" gives up after 500 ms, well inside the 30 seconds that next_snapshot() waits.
  void SetUp() override {
    auto peer = testing::test_peer(testing::kMcpFixture);
    ASSERT_TRUE(peer.has_value()) << peer.error();
    fixture_ = *peer;
    mcp::McpConfig config;
    mcp::McpServerConfig later;
    later.command = (dir_.path() / "later.sh").string();
    later.timeout_ms = 60000;
    config.servers["later"] = later;
    mcp::McpServerConfig silent;
    silent.command = (dir_.path() / "silent.sh").string();
    silent.timeout_ms = 500;
    config.servers["silent"] = silent;
    mcp::McpStartOptions options;
    options.home = dir_.path();
    manager_ = mcp::mcp_manager_start(config, options);

    AgentConfig agent;
    agent.working_dir = dir_.path();
    agent.mcp_manager = manager_;
    auto provider = std::make_shared<provider::OpenAiCompatClient>();
    provider->base_url = "http://127.0.0.1:9/v1/chat/completions";
    auto writer = session::session_writer_create_at(dir_.path() / "session.jsonl");
    ASSERT_TRUE(writer.has_value());
    AgentLoopSettings settings;
    settings.workspace_baseline = false;
    handle_ = agent_spawn(provider, {}, std::move(*writer), std::move(agent), task_log::TaskRecording::none(),
                          make_agent_main_loop(std::move(settings)));
  }
  // The order matters: the command sender is dropped before the join, since the loop would
  // otherwise go on waiting for commands, and the manager is shut down only when the loop no
  // longer uses it.
  void TearDown() override {
    handle_.commands = CommandSender();
    handle_.join.join();
    if (manager_) mcp::mcp_manager_shutdown(*manager_);
  }

  void script(const std::string& name, const std::string& body) {
    testing::write_file(dir_.path() / name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // The next picker snapshot; fails the test when none comes in time.
  McpPickerSnapshot next_snapshot() {
    // One deadline covers the whole wait, so a run of other events, which are read and discarded,
    // cannot extend it.
    const auto deadline = async::real_clock().after(30s);
    for (;;) {
      auto e = handle_.events.recv(deadline);
      if (!e) {
        ADD_FAILURE() << "no McpPickerRequest within the time limit";
        return {};
      }
      if (auto* picker = std::get_if<ev::McpPickerRequest>(&*e)) return picker->snapshot;
    }
  }

  // The result refers into the snapshot, which must outlive it; a missing name fails the test and
  // yields an empty static row.
  const McpServerRow& row(const McpPickerSnapshot& s, std::string_view name) {
    for (const auto& r : s.servers) {
      if (r.name == name) return r;
    }
    static const McpServerRow none;
    ADD_FAILURE() << "no row " << name;
    return none;
  }

  // Declared first and so destroyed last, after the manager and the handle that work with files in
  // it.
  testing::TempDir dir_{"mcp-reconnect"};
  fs::path fixture_;
  std::shared_ptr<mcp::McpManager> manager_;
  AgentHandle handle_;
};

TEST_F(McpReconnectLoop, PickerAndReconnect) {
  ASSERT_TRUE(handle_.commands.send(cmd::SlashCommand{"/mcp"}).has_value());
  auto start = next_snapshot();
  ASSERT_EQ(start.servers.size(), 2u);
  EXPECT_EQ(start.servers[0].name, "later");
  EXPECT_EQ(row(start, "later").status, McpServerRowStatus::kFailed);
  EXPECT_TRUE(row(start, "later").detail->starts_with("transport: spawn mcp stdio command: "))
      << *row(start, "later").detail;
  EXPECT_EQ(row(start, "later").trust, "ask");

  // The script now exists at the configured path; exec replaces the shell, so the fixture itself
  // holds the pipes to the manager.
  script("later.sh", "exec node '" + fixture_.string() + "'");
  ASSERT_TRUE(handle_.commands.send(cmd::ReconnectMcpServer{"later"}).has_value());
  auto after = next_snapshot();
  EXPECT_EQ(row(after, "later").status, McpServerRowStatus::kConnected);
  EXPECT_EQ(row(after, "later").detail, std::nullopt);

  // A server that never answers is given its own time-out, then the snapshot goes out anyway.
  script("silent.sh", "while read line; do :; done");
  ASSERT_TRUE(handle_.commands.send(cmd::ReconnectMcpServer{"silent"}).has_value());
  auto silent = next_snapshot();
  // The manager's own state is "pending", which the picker row shows as failed; checking both
  // tells this case from a server marked "failed".
  EXPECT_EQ(row(silent, "silent").status, McpServerRowStatus::kFailed);
  EXPECT_EQ(manager_->server_state("silent"), "pending") << row(silent, "silent").detail.value_or("");

  ASSERT_TRUE(handle_.commands.send(cmd::ReconnectMcpServer{"nope"}).has_value());
  EXPECT_EQ(next_snapshot().servers.size(), 2u) << "an unknown name still answers with the snapshot";
}

}  // namespace
}  // namespace tevra::agent
