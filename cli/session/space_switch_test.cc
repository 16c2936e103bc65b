/*
 * Runs the space reload against a fake host and a real MCP server process launched from a
 * generated shell wrapper, then checks the bundle or error that comes back and which host tools
 * were called. A reload that succeeds asks the host for space_prepare, loads the folder named in
 * the answer, and finishes with space_commit; the failing cases break off at different points of
 * that path. The wrapper leaves its pid in a file, so a test can tell whether the server was
 * launched and wait for that very process to vanish. The last two tests cover dropping a bundle
 * through the space link and a router client that renews its token through the host.
 */
#include "cli/session/space_switch.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/http/http_client.h"
#include "core/mcp/manager.h"
#include "core/provider/factory.h"
#include "tests/support/fake_model_server/redirect.h"
#include "tests/support/fake_host/fake_host.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using Kind = host::HostErrorCode::Kind;

// A managed folder with a memory file, a skill and an mcp.json whose one server is the MCP
// fixture behind a wrapper that records its pid (and sleeps first when asked to).
class ReloadSpace : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may rely on the fixture
  // script and the folders being in place.
  void SetUp() override {
    auto fixture = testing::test_peer(testing::kMcpFixture);
    ASSERT_TRUE(fixture) << fixture.error();
    fs::create_directories(home_);
    fs::create_directories(work_);
    testing::write_file(managed_ / "AGENTS.md", "Managed rules.\n");
    testing::write_file(managed_ / "skills/deploy/SKILL.md",
                        "---\nname: deploy\ndescription: Deploys the space.\n---\nDeploy it.\n");
    const fs::path wrapper = root_ / "wrapper.sh";
    // exec replaces the shell with node inside the same process, so the pid written from $$ stays
    // valid as the server's pid. The sleep comes after the echo: the pid is already visible while
    // the server cannot answer yet, which is the window the cancel test needs.
    testing::write_file(wrapper, "#!/bin/sh\necho $$ > '" + pid_file_.string() + "'\nif [ -f '" +
                                     (root_ / "slow").string() + "' ]; then sleep 1; fi\nexec node '" +
                                     fixture->string() + "' --instructions 'Use ok first.'\n");
    // The configuration names the wrapper itself as the command, so it needs the execute bit.
    fs::permissions(wrapper, fs::perms::owner_all);
    // One minute of time-out leaves ample room for the wrapper's one-second sleep, so a slow start
    // does not end as a timed-out one.
    testing::write_file(
        managed_ / "mcp.json",
        json{{"servers", {{"fix", {{"command", wrapper.string()}, {"trust", "always"}, {"timeout_ms", 60000}}}}}}
            .dump());
    // Default answers for a reload that succeeds. A test that needs another outcome calls
    // set_script again before it reloads.
    host_.set_script({{"tools",
                       {{"space_prepare",
                         {{"payload", {{"ok", true}, {"managed_dir", managed_.string()}, {"project_name", "Second"}}}}},
                        {"space_commit", {{"payload", {{"ok", true}}}}}}}});
  }

  // Optional because that is what the reload takes: an empty context stands for a session without
  // a host channel.
  std::optional<SpaceReloadContext> context() const {
    SpaceReloadContext c;
    c.home = home_;
    c.cwd = work_;
    c.model = "m";
    c.host_command = host_.command();
    c.limits = {milliseconds(10'000), milliseconds(10'000), milliseconds(200)};
    return c;
  }
  // An empty read means no pid yet. That includes the moment when the shell's redirect has created
  // the file but echo has not filled it. The trailing newline is harmless, since stol stops at the
  // first non-digit.
  std::optional<pid_t> server_pid() const {
    const std::string text = testing::read_file(pid_file_);
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  // Must stay the first member: the paths and the fake host below are initialised from it in
  // declaration order, and it is destroyed after them.
  testing::TempDir root_{"pavix-space"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
  fs::path managed_ = root_ / "managed";
  fs::path pid_file_ = root_ / "server.pid";
  testing::FakeHost host_{::tevra::testing::fake_host_bin(), root_.path()};
  testing::EnvGuard env_{"HOME", "PAVIX_HOME"};
};

TEST_F(ReloadSpace, LoadsTheManagedFolderAndConfirms) {
  ::setenv("HOME", home_.c_str(), 1);
  auto bundle = reload_space(context(), "p2", async::CancelToken());
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  // The first star opens the result, the second the pointer inside it.
  const auto& b = **bundle;
  EXPECT_EQ(b.project_key, "p2");
  EXPECT_EQ(b.project_name, "Second");
  EXPECT_EQ(b.managed_dir, managed_);
  ASSERT_EQ(b.managed_memory_files.size(), 1u);
  EXPECT_EQ(b.managed_memory_files[0].path.filename(), "AGENTS.md");
  ASSERT_TRUE(b.skills);
  EXPECT_TRUE(b.skills->skills.contains("deploy"));
  // An MCP tool is offered as "mcp__", the server's key, "__" and its own name, so the tool "ok"
  // of the server "fix" becomes mcp__fix__ok.
  std::vector<std::string> tools;
  for (const auto& t : b.mcp_tools) tools.push_back(t->name());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "mcp__fix__ok"), tools.end());
  // The text is the wrapper's --instructions argument, handed back by the running server and
  // paired with its key from mcp.json.
  EXPECT_EQ(b.mcp_instructions, (std::vector<std::pair<std::string, std::string>>{{"fix", "Use ok first."}}));
  // The exact list also checks the order and that neither tool was called twice.
  EXPECT_EQ(host_.tools_called(), (std::vector<std::string>{"space_prepare", "space_commit"}));
  // The searched text includes the closing brace, so an additional argument next to project_key
  // would fail the check too.
  for (const auto& line : host_.received()) {
    if (line.find("tools/call") != std::string::npos) {
      EXPECT_NE(line.find(R"("arguments":{"project_key":"p2"})"), std::string::npos) << line;
    }
  }
  // After a successful reload the servers keep running and belong to the bundle's manager, so the
  // test has to shut it down itself. The pid file survives the process and can still be read
  // afterwards.
  ASSERT_TRUE(b.mcp_manager);
  mcp::mcp_manager_shutdown(*b.mcp_manager);
  ASSERT_TRUE(server_pid());
  EXPECT_TRUE(testing::wait_process_gone(*server_pid()));
}

// A refusal at the prepare step ends the reload before any server is launched, which the absent
// pid file shows, and without a commit.
TEST_F(ReloadSpace, InvalidProjectLoadsNothing) {
  host_.set_script({{"tools", {{"space_prepare", {{"payload", {{"ok", false}, {"code", "invalid_project"}}}}}}}});
  auto bundle = reload_space(context(), "p2", async::CancelToken());
  ASSERT_FALSE(bundle);
  EXPECT_EQ(host::space_switch_error_text(bundle.error()), "空间不存在或无权访问");
  EXPECT_FALSE(fs::exists(pid_file_));
  EXPECT_EQ(host_.tools_called(), std::vector<std::string>{"space_prepare"});
}

TEST_F(ReloadSpace, CancelDuringTheServerStart) {
  // The wrapper only tests whether this file exists, so empty content is enough.
  testing::write_file(root_ / "slow", "");
  async::CancelToken cancel;
  // Cancelling waits for the pid so that it lands after the launch and not before it. The loop
  // gives up after 4000 x 5 ms = 20 s and cancels anyway, so the join below cannot hang on a
  // server that never came up.
  std::thread canceller([&] {
    for (int i = 0; i < 4000 && !server_pid(); ++i) std::this_thread::sleep_for(milliseconds(5));
    cancel.cancel();
  });
  auto bundle = reload_space(context(), "p2", cancel);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(bundle);
  EXPECT_EQ(host::space_switch_error_text(bundle.error()), "已取消切换");
  EXPECT_EQ(host_.tools_called(), std::vector<std::string>{"space_prepare"});
  // No bundle was returned to own the server, so the reload itself must have stopped it.
  ASSERT_TRUE(server_pid());
  EXPECT_TRUE(testing::wait_process_gone(*server_pid()));
}

// The host reads the commit and exits without answering. By then the server is already up, so the
// reload has to report the lost channel and also stop what it started.
TEST_F(ReloadSpace, HostGoneBeforeTheCommitAnswer) {
  host_.set_script({{"tools",
                     {{"space_prepare", {{"payload", {{"ok", true}, {"managed_dir", managed_.string()}}}}},
                      {"space_commit", {{"exit_after_read", true}}}}}});
  auto bundle = reload_space(context(), "p2", async::CancelToken());
  ASSERT_FALSE(bundle);
  EXPECT_EQ(host::space_switch_error_text(bundle.error()), "宿主通道不可用，无法实时切换空间");
  ASSERT_TRUE(server_pid());
  EXPECT_TRUE(testing::wait_process_gone(*server_pid()));
}

// Without a context the direct call and the link's two operations give the same error, and the
// empty log shows that the host was not contacted.
TEST_F(ReloadSpace, WithoutAContext) {
  auto bundle = reload_space(std::nullopt, "p2", async::CancelToken());
  EXPECT_EQ(bundle.error(), host::HostErrorCode::unavailable());
  auto link = make_space_link(std::nullopt);
  EXPECT_FALSE(link.host_channel_available);
  EXPECT_EQ(link.switch_space("p2", async::CancelToken()).error(), host::HostErrorCode::unavailable());
  EXPECT_EQ(link.fetch_host_projects().error(), host::HostErrorCode::unavailable());
  EXPECT_TRUE(host_.log_lines().empty());
}

// A bundle nobody takes gets its MCP servers stopped without anyone waiting for it.
TEST(DropSpaceBundle, StopsItsServers) {
  auto fixture = testing::test_peer(testing::kMcpFixture);
  ASSERT_TRUE(fixture) << fixture.error();
  testing::TempDir dir("pavix-space-drop");
  const std::filesystem::path pid_file = dir / "server.pid";
  const std::filesystem::path wrapper = dir / "wrapper.sh";
  testing::write_file(wrapper,
                      "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec node '" + fixture->string() + "'\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  mcp::McpConfig config;
  mcp::McpServerConfig server;
  server.command = wrapper.string();
  server.trust = mcp::McpTrust::Always;
  server.timeout_ms = 60000;
  config.servers["fix"] = server;
  mcp::McpStartOptions options;
  options.home = dir / "home";
  auto bundle = std::make_shared<protocol::SpaceBundle>();
  bundle->mcp_manager = mcp::mcp_manager_start(config, options);
  ASSERT_TRUE(bundle->mcp_manager);
  const auto rows = mcp::mcp_manager_server_statuses(*bundle->mcp_manager);
  ASSERT_EQ(rows.size(), 1u);
  // A ready server has been through the wrapper, so the pid file is certain to be filled when it
  // is read next.
  ASSERT_EQ(rows[0].status, "ready");
  const std::string pid = testing::read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  // Watches the manager without keeping it alive; a shared pointer here would stop it from ever
  // expiring.
  std::weak_ptr<mcp::McpManager> manager = bundle->mcp_manager;
  // Through the link the front end is given, as the space picker drops it.
  const tui::app::SpaceLink link = make_space_link(std::nullopt);
  ASSERT_TRUE(link.drop_space);
  // Moved, so that the test keeps no owner of the bundle. The call does not wait for the shutdown,
  // hence the polling below.
  link.drop_space(std::move(bundle));
  EXPECT_TRUE(testing::wait_process_gone(static_cast<pid_t>(std::stol(pid)), std::chrono::seconds(20)))
      << "the dropped bundle's server is still running";
  // The shutdown thread lets the manager go once it is done.
  for (int i = 0; i < 2000 && !manager.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reached after at most 2000 x 5 ms = 10 s; a manager still alive by then has an owner left
  // somewhere.
  EXPECT_TRUE(manager.expired());
  drop_space_bundle(nullptr);  // nothing to do
}

}  // namespace
}  // namespace tevra::cli

namespace tevra::cli {
namespace {

// A router client as the factory builds it, its requests sent to the fake model server: the
// router refuses the stale token once, the host renews it, the request is retried with it.
TEST(RouterRefreshThroughTheFactory, RenewsOnceAndRetries) {
  testing::TempDir dir;
  // The scripted answer only says that the token was refreshed. The new token itself travels
  // through the credentials file, which the client has to read again.
  testing::FakeHost host(::tevra::testing::fake_host_bin(), dir.path(),
                         {{"tools",
                           {{"router_credential_refresh",
                             {{"write_token", {{"path", (dir / ".credentials.json").string()}, {"token", "fresh"}}},
                              {"payload", {{"ok", true}, {"refreshed", true}}}}}}}});
  testing::write_file(dir / ".credentials.json", R"({"pavixAiOauth":{"accessToken":"stale"}})");
  // Created ahead of the two setenv calls, which change the environment of the whole test process.
  testing::EnvGuard env({"PAVIX_HOME", "PAVIX_ROUTER_CREDENTIAL_HOST_CMD"});
  ::setenv("PAVIX_HOME", dir.path().c_str(), 1);
  ::setenv("PAVIX_ROUTER_CREDENTIAL_HOST_CMD", nlohmann::json(host.command()).dump().c_str(), 1);

  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  // Replies are used up in order: the first request gets the 401, the second the text.
  ASSERT_TRUE(server
                  .set_script_json(nlohmann::json::parse(
                      R"([{"status":401,"body":{"error":{"code":"ak_invalid"}}},{"text":"fine"}])"))
                  .has_value());
  provider::FactoryEnv factory = cli_factory_env(config::Config{});
  // The profile keeps the real router address; only the transport is replaced, so the request is
  // built as usual but arrives at the fake server.
  factory.env.start = testing::redirect_to(server);
  config::Profile profile;
  profile.provider = config::ProviderKind::OpenaiCompat;
  profile.model = "pavix-router/auto";
  profile.base_url = std::string(config::kRouterChatCompletionsUrl);
  profile.auth_mode = config::AuthMode::BearerToken;
  auto client = provider::build_provider(profile, factory);
  ASSERT_TRUE(client) << client.error().to_string();
  provider::ProviderRequest request;
  request.messages = {provider::Message{{provider::block::Text{"hello"}}, provider::Role::kUser, {}}};
  auto result = (*client)->send(request, async::CancelToken());
  ASSERT_TRUE(result) << result.error().to_string();
  std::vector<std::string> sent;
  // A request without the header is recorded as an empty string and shows up as a mismatch in the
  // comparison.
  for (const auto& r : server.requests()) sent.push_back(r["headers"].value("authorization", ""));
  // Exactly two requests, so the retry happened once and already carried the renewed token.
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer stale", "Bearer fresh"}));
  EXPECT_EQ(host.tools_called(), std::vector<std::string>{"router_credential_refresh"});
}

}  // namespace
}  // namespace tevra::cli
