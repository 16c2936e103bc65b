// ApplySpaceBundle end to end: a real agent thread with a session log on disk, an MCP server of
// the old space, and a bundle with a new server, skill and managed memory file.
#include <gtest/gtest.h>

#include <thread>

#include "core/agent/loop/agent_loop.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/agent/space_bundle.h"
#include "core/agent/test_front_end.h"
#include "core/discovery/registry.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_adapter.h"
#include "core/session/writer.h"
#include "tests/support/fake_host/fake_host.h"
#include "tests/support/testing/json_lines.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Checks a switch from space p1 to p2 by comparing what has to change with what has to stay. The
// fixture supplies temporary directories and starts servers through shell wrappers that leave
// their pid in a file, so the test can watch a server process from outside the manager. The test
// keeps shared pointers to state it hands to the agent and reads them again after the switch. The
// order matters: the old log needs its header before the bundle is sent, and the checks wait for
// the switch event.
class SpaceApply : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fixture = testing::test_peer(testing::kMcpFixture);
    ASSERT_TRUE(fixture) << fixture.error();
    fixture_ = *fixture;
    fs::create_directories(work_);
    fs::create_directories(sessions_);
  }

  // An MCP manager with one fixture server named `name` whose pid lands in `<name>.pid`.
  std::shared_ptr<mcp::McpManager> start_server(const std::string& name) {
    const fs::path wrapper = dir_ / (name + ".sh");
    // `exec` replaces the shell with node under the same pid, so the number from `$$` is the
    // server's own. Without it the file would name the shell.
    testing::write_file(wrapper, "#!/bin/sh\necho $$ > '" + (dir_ / (name + ".pid")).string() + "'\nexec node '" +
                                     fixture_.string() + "'\n");
    // The wrapper is started by its path, so it needs the execute bit.
    fs::permissions(wrapper, fs::perms::owner_all);
    mcp::McpConfig config;
    mcp::McpServerConfig server;
    server.command = wrapper.string();
    server.trust = mcp::McpTrust::Always;
    server.timeout_ms = 60000;
    config.servers[name] = server;
    mcp::McpStartOptions options;
    options.home = dir_ / "home";
    return mcp::mcp_manager_start(config, options);
  }
  // Call this only once the server has run: `std::stol` throws on empty text.
  pid_t pid_of(const std::string& name) const {
    return static_cast<pid_t>(std::stol(testing::read_file(dir_ / (name + ".pid"))));
  }

  // Declared before `work_` and `sessions_`, whose initializers read it; members are initialized
  // in declaration order.
  testing::TempDir dir_{"pavix-space-apply"};
  fs::path work_ = dir_ / "work";
  fs::path sessions_ = dir_ / "sessions";
  fs::path fixture_;
};

TEST_F(SpaceApply, PutsTheNewSpaceInPlace) {
  auto old_manager = start_server("old");
  // Getting the tools also shows that the wrapper ran, so `old.pid` exists for the check at the
  // end.
  ASSERT_EQ(mcp::mcp_manager_tools(old_manager).size(), 4u);

  AgentConfig config;
  config.working_dir = work_;
  config.mcp_manager = old_manager;
  config.tools.extra_tools = mcp::mcp_manager_tools(old_manager);
  config.tools.discovered = std::make_shared<tools::DiscoveredTools>();
  tools::install_builtin_tools(config);
  ASSERT_TRUE(tools::fill_agent_discovery(config, mcp::mcp_discovery_listings(config.tools.extra_tools), {}));
  // One name that must survive the switch and one that belongs to the old server and must go.
  config.tools.discovered->names = {"web_fetch", "mcp__old__ok"};
  // Taken before `config` is moved into the agent. The later checks read these same objects, so
  // the switch has to update them in place, not put new ones in their stead.
  auto registry = config.tools.discovery_registry;
  auto discovered = config.tools.discovered;

  // The number after each text is its length in bytes: "old rules" is 9, "project rules" 13.
  const prompt::MemoryFile old_managed{dir_ / "old/AGENTS.md", prompt::MemoryScope::kManaged, "old rules", 9, {}};
  const prompt::MemoryFile project{work_ / "AGENTS.md", prompt::MemoryScope::kProject, "project rules", 13, {}};
  const prompt::MemoryFile new_managed{dir_ / "new/AGENTS.md", prompt::MemoryScope::kManaged, "new rules", 9, {}};
  auto prompt_files = std::make_shared<std::vector<fs::path>>();
  AgentLoopSettings settings;
  settings.model_id = "m";
  settings.project_key = "p1";
  settings.workspace_baseline = false;
  settings.memory_files = {old_managed, project};
  settings.system_prompt_for = [prompt_files](std::span<const prompt::MemoryFile> files,
                                              std::span<const std::pair<std::string, std::string>>) {
    // Clearing first means the list holds only the latest prompt build, not a mix of both spaces.
    prompt_files->clear();
    for (const auto& f : files) prompt_files->push_back(f.path);
    return std::pair<std::optional<std::string>, std::vector<provider::SystemSegment>>{"prompt", {}};
  };

  const fs::path old_log = sessions_ / "20260101T000000-00000000000000000000000000000001.jsonl";
  auto writer = session::session_writer_create_at(old_log);
  ASSERT_TRUE(writer);
  AgentHandle handle = agent_spawn(nullptr, {}, std::move(*writer), std::move(config), task_log::TaskRecording::none(),
                                   make_agent_main_loop(std::move(settings)));
  testing_support::FakeFrontEnd front(std::move(handle.events));
  front.start();

  auto bundle = std::make_shared<protocol::SpaceBundle>();
  bundle->project_key = "p2";
  bundle->project_name = "Second";
  bundle->managed_dir = dir_ / "new";
  bundle->managed_memory_files = {new_managed};
  auto skill_registry = std::make_shared<skills::SkillRegistry>();
  skills::Skill skill;
  skill.name = "deploy";
  skill.description = "Deploys.";
  skill_registry->skills.emplace("deploy", skill);
  bundle->skills = skill_registry;
  bundle->mcp_manager = start_server("fresh");
  bundle->mcp_tools = mcp::mcp_manager_tools(bundle->mcp_manager);

  // The header is in before any command is served.
  ASSERT_TRUE(handle.commands.send(cmd::Noop{}));
  // Waits at most 2000 times 5 ms, about 10 seconds; on a timeout the text stays empty and the
  // assertion below fails.
  for (int i = 0; i < 2000 && testing::read_file(old_log).empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  const std::string old_text = testing::read_file(old_log);
  ASSERT_NE(old_text.find("\"project_key\":\"p1\""), std::string::npos) << old_text;

  ASSERT_TRUE(handle.commands.send(cmd::ApplySpaceBundle{bundle}));
  for (int i = 0; i < 4000 && front.space_switches().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(front.space_switches().size(), 1u) << "no SpaceSwitchApplied";
  const ev::SpaceSwitchApplied applied = front.space_switches()[0];
  EXPECT_EQ(applied.space, "p2");
  EXPECT_EQ(applied.space_name, "Second");
  EXPECT_EQ(applied.skills, (std::vector<std::pair<std::string, std::string>>{{"deploy", "Deploys."}}));
  EXPECT_NE(applied.new_session_path, old_log);
  // The header is the log's first line. A missing key yields "" and fails the comparison instead
  // of throwing.
  const auto header = testing::read_json_lines(applied.new_session_path).at(0);
  EXPECT_EQ(header.value("project_key", ""), "p2");
  // The old log must be unchanged to the byte, so the switch may not append even a closing record.
  EXPECT_EQ(testing::read_file(old_log), old_text);

  std::vector<std::string> names;
  for (const auto& e : registry->entries()) names.push_back(e.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__fresh__ok"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mcp__old__ok"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "deploy"), names.end());
  {
    std::lock_guard lock(discovered->mu);
    EXPECT_EQ(discovered->names, (std::set<std::string>{"web_fetch"}));
  }
  // The new managed file takes the old one's place ahead of the project file, which is carried
  // over.
  EXPECT_EQ(*prompt_files, (std::vector<fs::path>{new_managed.path, project.path}));
  EXPECT_TRUE(testing::wait_process_gone(pid_of("old"))) << "the old space's server still runs";

  // Dropping the sender closes the command channel, which lets the agent thread end; joining while
  // still holding it could wait forever.
  handle.commands = CommandSender();
  handle.join.join();
  front.stop();
  EXPECT_TRUE(front.errors().empty());
  mcp::mcp_manager_shutdown(*bundle->mcp_manager);
}

}  // namespace
}  // namespace tevra::agent
