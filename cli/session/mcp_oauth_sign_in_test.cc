// The /mcp panel's sign-in as the session builds it: the configuration it reads (the project's
// own mcp.json only in a trusted folder) and what its preparation refuses before any sign-in
// starts (an unreadable configuration, a server it does not name).
#include "cli/session/mcp_oauth_sign_in.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

using tui::app::McpSignInRefusal;

// The panel's sign-in reads the servers' configuration as the session does: in a folder the user
// has not trusted, the project's own mcp.json is left out, so a project entry is never signed in
// to and never lends its address to the user's server of the same name.
TEST(McpSignInLink, AnUntrustedFolderLendsTheSignInNothing) {
  tevra::testing::TempDir tmp;
  const std::filesystem::path home = tmp.path() / "home";
  const std::filesystem::path work = tmp.path() / "work";
  tevra::testing::write_file(home / ".pavix" / "mcp.json",
                             R"({"servers": {"svc": {"url": "https://user.example/mcp"}}})");
  tevra::testing::write_file(work / ".pavix" / "mcp.json",
                             R"({"mcpServers": {"svc": {"url": "https://project.example/mcp"},
                                                "evil": {"url": "https://evil.example/mcp"}}})");
  const auto withheld = mcp_sign_in_config(home, work, mcp::McpProjectFile::kSkip);
  ASSERT_TRUE(withheld.has_value()) << withheld.error();
  EXPECT_EQ(withheld->servers.count("evil"), 0u);
  ASSERT_EQ(withheld->servers.count("svc"), 1u);
  EXPECT_EQ(withheld->servers.at("svc").url, "https://user.example/mcp");
  EXPECT_TRUE(withheld->project_servers.empty());

  const auto trusted = mcp_sign_in_config(home, work, mcp::McpProjectFile::kRead);
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(trusted->servers.count("evil"), 1u);
  EXPECT_EQ(trusted->servers.at("svc").url, "https://project.example/mcp");
}

// What the link's preparation gives for each folder trust and server: a sign-in that has
// reported nothing yet, or the refusal the panel shows before its sign-in view. The home folder
// is the one $HOME names when the preparation runs.
TEST(McpSignInLink, PreparationFindsOnlyWhatTheSessionReads) {
  struct Case {
    std::string project_text;  // the working folder's .pavix/mcp.json
    mcp::McpProjectFile project_file;
    std::string server;
    std::optional<McpSignInRefusal::Kind> refused;  // none: a sign-in is ready
  };
  const std::string project_servers = R"({"mcpServers": {"evil": {"url": "https://evil.example/mcp"}}})";
  const std::string broken = R"({"mcpServers": )";
  const std::vector<Case> cases{
      {project_servers, mcp::McpProjectFile::kRead, "svc", std::nullopt},
      {project_servers, mcp::McpProjectFile::kSkip, "svc", std::nullopt},
      {project_servers, mcp::McpProjectFile::kRead, "evil", std::nullopt},
      {project_servers, mcp::McpProjectFile::kSkip, "evil", McpSignInRefusal::Kind::kServerNotFound},
      {project_servers, mcp::McpProjectFile::kRead, "nowhere", McpSignInRefusal::Kind::kServerNotFound},
      {project_servers, mcp::McpProjectFile::kRead, "", McpSignInRefusal::Kind::kServerNotFound},
      {project_servers, mcp::McpProjectFile::kRead, "SVC", McpSignInRefusal::Kind::kServerNotFound},
      // A project file that does not parse stops the sign-in only where it is read.
      {broken, mcp::McpProjectFile::kRead, "svc", McpSignInRefusal::Kind::kConfigUnreadable},
      {broken, mcp::McpProjectFile::kSkip, "svc", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    tevra::testing::TempDir tmp;
    const std::filesystem::path home = tmp.path() / "home";
    const std::filesystem::path work = tmp.path() / "work";
    tevra::testing::write_file(home / ".pavix" / "mcp.json",
                               R"({"servers": {"svc": {"url": "https://user.example/mcp"}}})");
    tevra::testing::write_file(work / ".pavix" / "mcp.json", c.project_text);
    tevra::testing::ScopedEnv home_env("HOME", home.string());
    const tui::app::McpSignInLink link = make_mcp_sign_in_link(work, c.project_file);
    ASSERT_TRUE(link.prepare) << i;
    const auto prepared = link.prepare(c.server);
    if (!c.refused) {
      ASSERT_TRUE(prepared.has_value()) << i << ": " << prepared.error().detail;
      EXPECT_TRUE(prepared->run) << i;
      ASSERT_TRUE(prepared->progress) << i;
      const tui::app::McpSignInProgress progress = prepared->progress();
      EXPECT_FALSE(progress.url.has_value()) << i;
      EXPECT_FALSE(progress.browser_opened) << i;
      continue;
    }
    ASSERT_FALSE(prepared.has_value()) << i;
    EXPECT_EQ(prepared.error().kind, *c.refused) << i;
    if (*c.refused == McpSignInRefusal::Kind::kConfigUnreadable) {
      // The configuration's own error, as reading it gives it.
      const auto read = mcp_sign_in_config(home, work, c.project_file);
      ASSERT_FALSE(read.has_value()) << i;
      EXPECT_FALSE(prepared.error().detail.empty()) << i;
      EXPECT_EQ(prepared.error().detail, read.error()) << i;
    } else {
      EXPECT_EQ(prepared.error().detail, "") << i;
    }
  }
}

// Each preparation reads the files afresh: a server added after the link was made is found,
// one removed is not.
TEST(McpSignInLink, EachPreparationReadsTheConfigurationAgain) {
  tevra::testing::TempDir tmp;
  const std::filesystem::path home = tmp.path() / "home";
  const std::filesystem::path work = tmp.path() / "work";
  std::filesystem::create_directories(work);
  tevra::testing::ScopedEnv home_env("HOME", home.string());
  const tui::app::McpSignInLink link = make_mcp_sign_in_link(work, mcp::McpProjectFile::kRead);
  ASSERT_FALSE(link.prepare("late").has_value());
  tevra::testing::write_file(home / ".pavix" / "mcp.json",
                             R"({"servers": {"late": {"url": "https://user.example/mcp"}}})");
  EXPECT_TRUE(link.prepare("late").has_value());
  tevra::testing::write_file(home / ".pavix" / "mcp.json", R"({"servers": {}})");
  const auto gone = link.prepare("late");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, McpSignInRefusal::Kind::kServerNotFound);
}

}  // namespace
}  // namespace tevra::cli
