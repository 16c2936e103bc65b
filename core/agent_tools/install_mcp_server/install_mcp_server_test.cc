/*
 * Drives the tool through `call` and checks both the reply and the mcp.json it leaves behind. The
 * fixture gives each of its tests a temporary home folder, so writes stay there and a test starts
 * with no file. One test walks a table of refusals, another adds, replaces and then fails on a
 * single file, each step resting on the one before, and the last gives the tool no home at all.
 * Messages are compared word for word in most checks.
 */
#include "core/agent_tools/install_mcp_server/install_mcp_server.h"

#include <gtest/gtest.h>

#include "core/mcp/config.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools {
namespace {

using nlohmann::json;
using testing::TempDir;

class InstallMcpServer : public ::testing::Test {
 protected:
  // Each call gets a new default context, so what one call passes on to the next is the file on
  // disk.
  ToolCallText run(const json& input) {
    ToolContext context;
    return tool_->call(input, context);
  }
  std::filesystem::path file() const { return home_.path() / ".pavix/mcp.json"; }

  // Must stay declared before `tool_`, whose finder reads it: members are built in this order and
  // destroyed in reverse, so the folder outlives the tool.
  TempDir home_{"install-mcp"};
  ToolHandle tool_ = make_install_mcp_server_tool([this] { return std::optional(home_.path()); });
};

TEST_F(InstallMcpServer, Refusals) {
  // The rows also pin the order of the checks. `trust` is judged before `transport`, since
  // transport `nope` with trust `always` gives the trust error, and the url before the name, since
  // `a__b` with a plain http url gives the url error. Trust is case-sensitive: `ALWAYS` gets the
  // general message, not the one for `always`. `env` is refused even as an empty object.
  const struct {
    json input;
    std::string error;
  } cases[] = {
      {json("x"), "install_mcp_server: invalid input: invalid type: string \"x\", expected struct Input"},
      {{{"transport", "stdio"}}, "install_mcp_server: invalid input: missing field `name`"},
      {{{"name", "a"}, {"transport", "stdio"}, {"command", "x"}, {"env", json::object()}},
       "install_mcp_server: invalid input: unknown field `env`, expected one of `name`, `transport`, `command`, `args`, "
       "`url`, `trust`, `timeout_ms`"},
      {{{"name", "a"}, {"transport", "stdio"}, {"command", "x"}, {"args", nullptr}},
       "install_mcp_server: invalid input: invalid type: null, expected a sequence"},
      {{{"name", "a"}, {"transport", "stdio"}, {"command", "x"}, {"timeout_ms", -1}},
       "install_mcp_server: invalid input: invalid value: integer `-1`, expected u64"},
      {{{"name", "a"}, {"transport", "nope"}, {"trust", "always"}},
       "install_mcp_server: trust=always is not allowed via this tool. Run `pavix mcp add` interactively to set always."},
      {{{"name", "a"}, {"transport", "stdio"}, {"trust", "Ask"}},
       "install_mcp_server: invalid trust 'Ask', expected ask|never"},
      {{{"name", "a"}, {"transport", "stdio"}, {"trust", "ALWAYS"}},
       "install_mcp_server: invalid trust 'ALWAYS', expected ask|never"},
      {{{"name", "a"}, {"transport", "stdio"}}, "install_mcp_server: stdio transport requires `command`"},
      {{{"name", "a"}, {"transport", "http"}}, "install_mcp_server: http transport requires `url`"},
      {{{"name", "a"}, {"transport", "streamable-http"}, {"url", "https://h"}},
       "install_mcp_server: invalid transport 'streamable-http', expected stdio|http"},
      {{{"name", "a__b"}, {"transport", "http"}, {"url", "http://example.com/x"}},
       "MCP http url must be https (or loopback http): got http://example.com"},
      {{{"name", "a__b"}, {"transport", "stdio"}, {"command", "x"}},
       "invalid mcp server name: \"a__b\" (must match [a-zA-Z0-9_-]+ and not contain `__`)"},
  };
  for (const auto& c : cases) {
    auto got = run(c.input);
    ASSERT_FALSE(got.has_value()) << c.input.dump();
    EXPECT_EQ(got.error().kind, AgentError::Kind::kTool);
    EXPECT_EQ(got.error().message, c.error) << c.input.dump();
  }
  // One check after the loop covers the whole table, as a file written by any row would still be
  // there.
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing is written when a check fails";
}

TEST_F(InstallMcpServer, WritesTheUserFile) {
  EXPECT_EQ(tool_->name(), "install_mcp_server");
  EXPECT_EQ(tool_->display_label(), "InstallMcp");
  EXPECT_EQ(tool_->permission_class(), protocol::PermissionClass::kWrite);
  EXPECT_EQ(tool_->input_summary(json{{"name", "docs"}, {"transport", "http"}}), "docs");
  // Without a name the summary falls back to the transport.
  EXPECT_EQ(tool_->input_summary(json{{"transport", "http"}}), "transport: http");
  EXPECT_NE(tool_->description().find("~/.pavix/mcp.json"), std::string::npos);

  // `url` belongs to the other transport, and a null `timeout_ms` counts as not given, unlike the
  // null `args` refused above. The call must still succeed, and the file then shows no url and a
  // timeout of 30000.
  auto stdio = run({{"name", "fs"},
                    {"transport", "stdio"},
                    {"command", "npx"},
                    {"args", {"-y", "srv"}},
                    {"url", "https://dropped"},
                    {"timeout_ms", nullptr}});
  ASSERT_TRUE(stdio.has_value()) << stdio.error().message;
  EXPECT_EQ(*stdio,
            "Added MCP server `fs` to ~/.pavix/mcp.json (trust=ask). Run `pavix mcp reload` or restart Pavix for it to "
            "take effect.");
  // The mirror case: an http server is given `command` and `args`, which must be dropped. Plain
  // http passes because the host is loopback.
  auto http = run({{"name", "docs"},
                   {"transport", "http"},
                   {"url", "http://127.0.0.1:9/mcp"},
                   {"command", "x"},
                   {"args", {"y"}},
                   {"trust", "never"},
                   {"timeout_ms", 5}});
  ASSERT_TRUE(http.has_value()) << http.error().message;
  EXPECT_NE(http->find("(trust=never)"), std::string::npos);

  auto config = mcp::mcp_config_read_file(file());
  ASSERT_TRUE(config.has_value());
  const auto& fs = config->servers.at("fs");
  EXPECT_EQ(fs.transport, mcp::McpTransportKind::Stdio);
  EXPECT_EQ(fs.args, (std::vector<std::string>{"-y", "srv"}));
  EXPECT_EQ(fs.url, std::nullopt);
  EXPECT_EQ(fs.timeout_ms, 30000u);
  const auto& docs = config->servers.at("docs");
  EXPECT_EQ(docs.command, std::nullopt);
  EXPECT_TRUE(docs.args.empty());
  EXPECT_EQ(docs.trust, mcp::McpTrust::Never);
  EXPECT_TRUE(docs.enabled) << "never is written enabled";
  EXPECT_EQ(docs.timeout_ms, 5u);
  // The leading 0 makes this octal: read and write for the owner, nothing for group or others.
  EXPECT_EQ(testing::mode_of(file()), 0600u);

  // Replacing is logged, not printed, and keeps the other entries.
  const std::string log = testing::logged_during([&] {
    ASSERT_TRUE(run({{"name", "fs"}, {"transport", "stdio"}, {"command", "node"}}).has_value());
  });
  EXPECT_NE(log.find("WARN tevra::mcp: overwriting existing MCP server `fs` in " + file().string()), std::string::npos)
      << log;
  EXPECT_EQ(mcp::mcp_config_read_file(file())->servers.at("fs").command, "node");
  EXPECT_EQ(mcp::mcp_config_read_file(file())->servers.count("docs"), 1u);

  // A file that does not parse must stop the call before it writes, so that the user's text
  // survives instead of giving way to a new file with one server.
  testing::write_file(file(), "{broken");
  auto broken = run({{"name", "x"}, {"transport", "stdio"}, {"command", "y"}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("install_mcp_server: write: mcp.json: ")) << broken.error().message;
  EXPECT_EQ(testing::read_file(file()), "{broken");
}

// Stands outside the fixture, whose finder always returns a path. The input is otherwise valid, so
// the missing home is the one cause of the error.
TEST(InstallMcpServerHome, WithoutAHomeFolder) {
  auto tool = make_install_mcp_server_tool([] { return std::optional<std::filesystem::path>(); });
  ToolContext context;
  auto got = tool->call(json{{"name", "a"}, {"transport", "stdio"}, {"command", "x"}}, context);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "install_mcp_server: no home dir");
}

}  // namespace
}  // namespace tevra::tools
