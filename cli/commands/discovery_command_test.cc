// `discovery list` through the real executable: a real MCP server (server-everything, started
// through a wrapper that records its pid), skill folders and the configuration's switches.
#include "cli/commands/discovery_command.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "tests/support/testing/trust_folder.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// The values go in unescaped between the `---` lines, so callers pass plain one-line texts.
std::string skill_file(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody.\n";
}

// Whether the process has ended (gone, or a zombie waiting for its new parent to reap it).
bool process_ended(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The second field of the stat line is the command name in parentheses, which may itself hold
  // blanks or a `)`, so the search runs from the end. The state letter stands two places after it:
  // in `12 (sh) Z 1` the parenthesis is at 6 and `Z` at 8.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// GoogleTest builds a new fixture for each test, so every test starts with its own empty home and
// working folders.
class DiscoveryCommand : public ::testing::Test {
 protected:
  DiscoveryCommand() {
    fs::create_directories(home_ / ".pavix");
    fs::create_directories(work_ / ".pavix");
  }
  testing::PavixRun run(const std::vector<std::string>& args) {
    return testing::run_pavix({PAVIX_BIN, work_, home_, {}, std::nullopt, std::chrono::seconds(60)}, args);
  }
  // The lines of one group, header to the empty line after it.
  static std::string group(const std::string& out, const std::string& kind) {
    // The line break put before both texts lets a header match only at the start of a line, the
    // first line included. It also makes the position found in the longer text equal to the
    // header's position in `out`: a header that opens the output is found at 0.
    const auto at = ("\n" + out).find("\n" + kind + " (");
    if (at == std::string::npos) return "";
    const auto start = at;
    // Adding 2 keeps both line breaks, so an empty group comes back as its header and the empty
    // line, as in `agent (0):\n\n`.
    return out.substr(start, out.find("\n\n", start) + 2 - start);
  }

  // Declared first because the initialisers of `home_` and `work_` use it, and members are
  // initialised in the order of declaration.
  testing::TempDir root_{"pavix-discovery"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
};

TEST_F(DiscoveryCommand, ListsEveryKindAndStopsTheServers) {
  auto everything = testing::test_peer(testing::kServerEverything);
  ASSERT_TRUE(everything.has_value()) << everything.error();
  const fs::path pid_file = root_ / "server.pid";
  // `exec` replaces the shell without changing its process id, so the number written from `$$` is
  // that of the node server itself. Without `exec` the file would name the shell.
  testing::write_file(root_ / "server.sh",
                      "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec node '" + everything->string() + "'\n");
  testing::write_file(work_ / ".pavix" / "mcp.json", R"({"mcpServers":{"every":{"command":"/bin/sh","args":[")" +
                                                         (root_ / "server.sh").string() + R"("],"trust":"always"}}})");
  testing::write_file(work_ / ".pavix/skills/a/SKILL.md", skill_file("a", "First skill"));
  testing::write_file(work_ / ".pavix/skills/abcd/SKILL.md", skill_file("abcd", "Second skill"));
  // Without this the project's server would be withheld and the group would read `mcp (0)`, as the
  // untrusted-folder test expects.
  testing::trust_folder_as_it_is(home_, work_);

  const auto all = run({"discovery", "list"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("builtin (")) << all.out;
  EXPECT_NE(group(all.out, "builtin").find("\n  read_file"), std::string::npos) << all.out;
  const std::string mcp = group(all.out, "mcp");
  EXPECT_NE(mcp.find("\n  mcp__every__echo"), std::string::npos) << all.out;
  // Each step looks at the line after a line break, so the header is passed over. The empty line
  // that closes the group is skipped by the check inside.
  for (std::size_t at = mcp.find('\n'); at != std::string::npos && at + 1 < mcp.size(); at = mcp.find('\n', at + 1)) {
    const std::string line = mcp.substr(at + 1, mcp.find('\n', at + 1) - at - 1);
    if (!line.empty()) {
      EXPECT_TRUE(line.starts_with("  mcp__every__")) << line;
    }
  }
  EXPECT_EQ(group(all.out, "skill"), "skill (2):\n  a    - First skill\n  abcd - Second skill\n\n");
  EXPECT_EQ(group(all.out, "agent"), "agent (0):\n\n");

  // The servers were started and have ended by the time the command returns.
  const std::string pid_text = testing::read_file(pid_file);
  // An assertion, not an expectation: std::stol throws on an empty text, so the test has to stop
  // here when no server wrote its id.
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_ended(static_cast<pid_t>(std::stol(pid_text))));

  // Removed so that a pid file seen after the next run could only come from a newly started
  // server.
  std::remove(pid_file.c_str());
  const auto skills_only = run({"discovery", "list", "skill"});
  EXPECT_EQ(skills_only.code, 0) << skills_only.err;
  EXPECT_EQ(skills_only.out, "skill (2):\n  a    - First skill\n  abcd - Second skill\n\n");
  EXPECT_FALSE(fs::exists(pid_file)) << "a listing without the MCP group starts no server";

  // Both skill files are still in place, so the count of 0 comes from the switch alone.
  testing::write_file(home_ / ".pavix" / "config.toml", "[skills]\nenabled = false\n");
  const auto disabled = run({"discovery", "list", "skill"});
  EXPECT_EQ(disabled.out, "skill (0):\n\n");

  // Kinds are compared with their case, so `Builtin` is refused although `builtin` exists.
  const auto wrong = run({"discovery", "list", "Builtin"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "usage: pavix discovery list [builtin|mcp|skill|agent]\n");
}

// In a folder the user has not trusted the MCP group leaves out the project's servers, which are
// not started, and the notice says so; the project's skills are listed as a session would load
// them.
TEST_F(DiscoveryCommand, AnUntrustedFolderStartsNoServer) {
  // The configured command would create this file, so its absence shows that the server was not
  // started. Nothing in this test trusts the folder.
  const fs::path mark = root_ / "started";
  testing::write_file(work_ / ".pavix" / "mcp.json",
                      R"({"servers":{"repo":{"command":"/bin/sh","args":["-c","touch ')" + mark.string() + R"('"]}}})");
  testing::write_file(work_ / ".pavix/skills/a/SKILL.md", skill_file("a", "First skill"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"discovery", "list"}, std::vector<std::string>{"discovery", "list", "mcp"}}) {
    // The count tells the two runs apart in a failure message: 2 for the full listing, 3 for the
    // one with `mcp`.
    SCOPED_TRACE(args.size());
    const auto r = run(args);
    // Withheld servers are no failure: the exit code stays 0 and only standard error mentions
    // them.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("mcp (0):\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("this folder is not trusted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("    repo: /bin/sh -c touch"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(mark));
  }
  const auto skills = run({"discovery", "list", "skill"});
  EXPECT_EQ(skills.out, "skill (1):\n  a - First skill\n\n");
  EXPECT_EQ(skills.err, "") << "a listing that starts nothing has nothing to withhold";
}

TEST(DiscoveryGroup, PadsNamesToTheLongest) {
  EXPECT_EQ(discovery_group_text("mcp", {}), "mcp (0):\n\n");
  EXPECT_EQ(discovery_group_text("agent", {{"a", "x"}, {"abcd", "y"}}), "agent (2):\n  a    - x\n  abcd - y\n\n");
}

}  // namespace
}  // namespace tevra::cli
