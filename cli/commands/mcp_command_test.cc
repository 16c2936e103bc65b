// `pavix mcp` as a user runs it: the real executable in a temporary home and project, against
// server-everything and server-filesystem started by node, and on a pseudo-terminal for the
// questions `mcp add` asks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/commands/mcp_command.h"
#include "core/mcp/config.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/trust_folder.h"
#include "tests/support/term_harness/term_harness.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::trust_folder_as_it_is;

// Each test gets its own home_ and work_ under one temporary root, and run() starts a new process
// each time. What one call leaves on disk (entries, schema cache, trust decision) is therefore the
// only thing the next call can find, and several tests depend on that order.
class McpCommand : public ::testing::Test {
 protected:
  // Both folders must exist before the first run(), since work_ becomes the child's current
  // folder.
  McpCommand() {
    fs::create_directories(home_);
    fs::create_directories(work_);
  }

  // Runs the executable to its end in work_ with home_ as its home. In `env` a nullopt value means
  // the variable is absent for the child, which is how a test makes an `${env:...}` reference fail
  // whatever the surrounding environment holds.
  testing::PavixRun run(const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                        std::optional<std::string> input = std::nullopt) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.input = std::move(input);
    o.env = std::move(env);
    // Appended last for every run, so a managed folder named in the environment of whoever runs
    // the tests cannot add servers to the tables compared here.
    o.env.emplace_back("PAVIX_MANAGED_DIR", std::nullopt);
    return testing::run_pavix(o, args);
  }

  fs::path user_file() const { return home_ / ".pavix/mcp.json"; }
  fs::path project_file() const { return work_ / ".pavix/mcp.json"; }
  // The local path is asked of the config code because it depends on both the home and the project
  // folder; the user and project files sit at fixed places.
  fs::path local_file() const { return mcp::mcp_local_config_path(home_, work_); }
  // json::parse throws on malformed text, so a test also fails here when a command has left a
  // broken file.
  json file_json(const fs::path& p) const { return json::parse(testing::read_file(p)); }

  // ADD_FAILURE records the problem without stopping, so a missing peer yields an empty path and
  // the test goes on, already marked as failed.
  std::string peer(std::string_view relative) {
    auto path = testing::test_peer(relative);
    if (!path) ADD_FAILURE() << path.error();
    return path ? path->string() : std::string();
  }

  // Declared first because home_ and work_ are built from it; members are initialised in
  // declaration order.
  testing::TempDir root_{"pavix-mcp"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
};

// The steps build on each other: the cold list fills the schema cache, the warm list and `get`
// read it, `test` connects in spite of it, and `reload` finally counts what it removes. Moving a
// step changes the expected statuses.
TEST_F(McpCommand, ListGetAndTestAgainstRealServers) {
  const std::string everything = peer(testing::kServerEverything);
  const std::string filesystem = peer(testing::kServerFilesystem);
  // One server per outcome: `everything` connects, `needsvar` fails on its unset variable, `off`
  // is disabled and `nv` has trust `never`. The last two have no row in the tables below.
  testing::write_file(
      user_file(),
      json{{"mcpServers",
            {{"everything", {{"command", "node"}, {"args", {everything}}, {"trust", "always"}, {"timeout_ms", 60000}}},
             {"needsvar", {{"command", "${env:MCP_TEST_UNSET}"}}},
             {"off", {{"command", "node"}, {"enabled", false}}},
             {"nv", {{"command", "node"}, {"trust", "never"}}}}}}
          .dump());
  // Written before the trust call because trust covers the project file as it stands; a change
  // afterwards would withhold its servers again. The key here is `servers` while the user file has
  // `mcpServers`, so both spellings are read.
  testing::write_file(project_file(), R"({"servers": {"broken": {"command": "/no/such/program"}}})");
  // The folder is trusted: its project file takes part (the untrusted case has a test of its own).
  trust_folder_as_it_is(home_, work_);
  testing::write_file(local_file(), json{{"servers",
                                          {{"fs",
                                            {{"command", "node"},
                                             {"args", {filesystem, work_.string()}},
                                             {"trust", "always"},
                                             {"timeout_ms", 60000}}}}}}
                                        .dump());
  const std::vector<std::pair<std::string, std::optional<std::string>>> unset = {{"MCP_TEST_UNSET", std::nullopt}};

  // Nothing is cached yet, so the two node servers are really started and show `ready`. Rows come
  // out in name order whatever their scope, and servers that fail do not change the exit code.
  const auto cold = run({"mcp", "list"}, unset);
  EXPECT_EQ(cold.code, 0) << cold.err;
  EXPECT_EQ(cold.out,
            "NAME           SCOPE    STATUS         TRUST    TOOLS\n"
            "broken         project  failed         ask      0\n"
            "everything     user     ready          always   13\n"
            "fs             local    ready          always   14\n"
            "needsvar       user     failed         ask      0\n");

  // The same table from the cache: `ready` turns into `pending-lazy` while the counts 13 and 14
  // stay known. The failing servers left nothing in the cache, so they show `failed` again.
  const auto warm = run({"mcp", "list", "--tools"}, unset);
  EXPECT_EQ(warm.code, 0) << warm.err;
  EXPECT_TRUE(
      warm.out.starts_with("NAME           SCOPE    STATUS         TRUST    TOOLS\n"
                           "broken         project  failed         ask      0\n"
                           "everything     user     pending-lazy   always   13\n"
                           "fs             local    pending-lazy   always   14\n"
                           "needsvar       user     failed         ask      0\n"
                           "\n"
                           "  mcp__everything__echo\n"))
      << warm.out;
  EXPECT_NE(warm.out.find("  mcp__fs__list_allowed_directories\n"), std::string::npos);
  // 13 tools of `everything` plus 14 of `fs` make 27. The blank line before the first tool
  // supplies the line break the pattern needs, so that tool is counted too.
  EXPECT_EQ(testing::count_of(warm.out, "\n  mcp__"), 27u);

  const auto get = run({"mcp", "get", "everything"});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out,
            "name: everything\nstatus: pending-lazy\ntrust: always\ntools: 13\ntransport: Stdio { command: "
            "\"node\", args: [\"" +
                everything + "\"], env: {} }\ntimeout_ms: 60000\n");
  // Needs `unset` again, as each run() builds its own environment. The error keeps the reference
  // as written in the config, so the user can find it there.
  const auto get_failed = run({"mcp", "get", "needsvar"}, unset);
  EXPECT_NE(get_failed.out.find("status: failed\n"), std::string::npos);
  EXPECT_NE(get_failed.out.find("last_error: env var ${env:MCP_TEST_UNSET} not set\n"), std::string::npos);
  // Two kinds of missing: `zzz` is in no config file, while `off` is configured but, being
  // disabled, is not held by the manager.
  EXPECT_EQ(run({"mcp", "get", "zzz"}).err, "MCP server `zzz` not found in config\n");
  EXPECT_EQ(run({"mcp", "get", "off"}).err, "server `off` not found in manager (disabled?)\n");

  // A probe connects even a server whose tools are cached.
  const auto test = run({"mcp", "test", "everything"});
  EXPECT_EQ(test.code, 0) << test.err;
  EXPECT_TRUE(test.out.starts_with("\u2713 everything ready, 13 tool(s):\n  mcp__everything__echo\n")) << test.out;
  // `test` has its own short text for a disabled server and exits with 1, unlike `list`, which
  // leaves the server out and succeeds.
  const auto off = run({"mcp", "test", "off"});
  EXPECT_EQ(off.code, 1);
  EXPECT_EQ(off.err, "disabled\n");
  EXPECT_EQ(run({"mcp", "test", "needsvar"}, unset).err,
            "server `needsvar` not ready: failed (last_error=Some(\"env var ${env:MCP_TEST_UNSET} not set\"))\n");
  EXPECT_EQ(run({"mcp", "test", "zzz"}).err, "MCP server `zzz` not found\n");

  // reload empties the cache and probes every server.
  const auto reload = run({"mcp", "reload"}, unset);
  EXPECT_EQ(reload.code, 0) << reload.err;
  // Two cache entries are removed, those of `everything` and `fs`. Four servers are probed:
  // `broken`, `everything`, `fs` and `needsvar`; `off` and `nv` are not counted. Failed probes
  // leave the exit code at 0.
  EXPECT_EQ(reload.out, "reloaded MCP schema cache: removed 2, probed 4 server(s)\n");
}

TEST_F(McpCommand, AddWritesTheEntryOfItsScope) {
  // Neither case names a scope, so both land in the local file. The first shows that `-e` has no
  // effect on an http entry and that a header is trimmed on both sides: `  X-Key :  v1 ` becomes
  // `X-Key` and `v1`. The second shows that an environment pair is split at `=` and not trimmed: `
  // A = b ` becomes ` A ` and ` b `.
  const struct {
    std::vector<std::string> args;
    std::string name;
    json entry;  // members compared against the written entry
  } cases[] = {
      {{"mcp", "add", "api", "https://example.com/mcp", "-e", "A=1", "-H", "  X-Key :  v1 ", "--client-id", "cid"},
       "api",
       {{"transport", "http"},
        {"url", "https://example.com/mcp"},
        {"env", json::object()},
        {"headers", {{"X-Key", "v1"}}},
        {"oauth", {{"client_id", "cid"}}},
        {"trust", "ask"},
        {"timeout_ms", 30000}}},
      // Options go before the command: everything after it is the server's own arguments.
      {{"mcp", "add", "-e", " A = b ", "-H", "X: y", "--trust", "always", "--timeout-ms", "5", "fs", "npx", "-y",
        "server"},
       "fs",
       {{"transport", "stdio"},
        {"command", "npx"},
        {"args", {"-y", "server"}},
        {"env", {{" A ", " b "}}},
        {"headers", json::object()},
        {"url", nullptr},
        {"trust", "always"},
        {"timeout_ms", 5}}},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    // An ASSERT, because the file read below may not exist when the command failed.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 added MCP server `" + c.name + "` to " + local_file().string() + " (local scope)\n");
    const json written = file_json(local_file())["servers"][c.name];
    // Only the listed members are compared, so an entry may hold more. `written` is const, and the
    // const operator[] of nlohmann::json requires the key to be present, so the null `url` of `fs`
    // stands for a member written as null, not one left out.
    for (const auto& [key, value] : c.entry.items()) EXPECT_EQ(written[key], value) << c.name << " " << key;
    // Without OAuth options the section is left out entirely, not written as null or as an empty
    // object.
    EXPECT_FALSE(c.name == "fs" && written.contains("oauth"));
  }
  // The command created this file, so it is readable by its owner alone; entries can carry header
  // and environment values. A file that already exists keeps its mode, which the next test checks.
  EXPECT_EQ(testing::mode_of(local_file()), 0600u);

  const auto bad_env = run({"mcp", "add", "z", "npx", "-e", "NOEQUALS"});
  EXPECT_EQ(bad_env.code, 1);
  EXPECT_EQ(bad_env.err, "invalid --env \"NOEQUALS\", expected KEY=VALUE\n");
  EXPECT_EQ(run({"mcp", "add", "z", "https://h", "-H", "nocolon"}).err,
            "invalid --header \"nocolon\", expected 'Name: value'\n");
  // Both refusals above come before any write, so the file still holds just the entries of the two
  // cases.
  EXPECT_FALSE(file_json(local_file())["servers"].contains("z")) << "nothing is written";
  // add applies add-json's rule for remote URLs: plain http only on this machine.
  struct Url {
    std::string url;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Url> urls = {
      {"http://example.com/mcp", "MCP http url must be https (or loopback http): got http://example.com"},
      {"http://10.1.2.3:8080/mcp", "MCP http url must be https (or loopback http): got http://10.1.2.3"},
      {"http://localhost.example.com/mcp",
       "MCP http url must be https (or loopback http): got http://localhost.example.com"},
      {"http://127.0.0.1:9/mcp", ""},
      {"http://localhost/mcp", ""},
      {"http://[::1]:9/mcp", ""},
      {"https://example.com/mcp", ""},
  };
  // Each URL goes through both commands under different names, such as `u3` and `u3j`, so one
  // cannot pass on an entry the other wrote.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const Url& u = urls[i];
    SCOPED_TRACE(u.url);
    const std::string name = "u" + std::to_string(i);
    const auto by_add = run({"mcp", "add", name, u.url, "--scope", "project"});
    const auto by_json = run({"mcp", "add-json", name + "j", json{{"url", u.url}}.dump(), "--scope", "project"});
    for (const auto* r : {&by_add, &by_json}) {
      EXPECT_EQ(r->code, u.refusal.empty() ? 0 : 1) << r->err;
      if (!u.refusal.empty()) {
        EXPECT_EQ(r->err, u.refusal + "\n");
      }
    }
    // The first three URLs are refused, so the project file does not exist until `u3` is accepted;
    // until then an empty object stands in for its servers.
    const json servers = fs::exists(project_file()) ? file_json(project_file())["servers"] : json::object();
    EXPECT_EQ(servers.contains(name), u.refusal.empty()) << "a refused entry is not written";
    EXPECT_EQ(servers.contains(name + "j"), u.refusal.empty());
  }
  // Tool names join server and tool with `__`, as in `mcp__everything__echo`, so a server name
  // containing it would make the split ambiguous.
  EXPECT_EQ(run({"mcp", "add", "a__b", "npx"}).err,
            "invalid mcp server name: \"a__b\" (must match [a-zA-Z0-9_-]+ and not contain `__`)\n");

  // `fs` is already in the local file from the second case above. Replacing it is allowed, with a
  // notice on the error stream.
  const auto replaced = run({"mcp", "add", "fs", "node", "--scope", "local"});
  EXPECT_EQ(replaced.err, "overwriting existing MCP server `fs` in " + local_file().string() + "\n");

  // --verify against a server that never becomes ready keeps the entry and succeeds.
  const auto verify = run({"mcp", "add", "dead", "/no/such/program", "--scope", "user", "--verify"});
  EXPECT_EQ(verify.code, 0);
  EXPECT_EQ(verify.out,
            "\u2713 added MCP server `dead` to " + user_file().string() + " (user scope)\nverifying connection...\n");
  // Only the start and the end of the text are compared, because the system's own reason for the
  // failed spawn stands between them.
  EXPECT_TRUE(
      verify.err.starts_with("verification failed: server `dead` not ready: failed (last_error=Some(\"transport: "
                             "spawn mcp stdio command: "))
      << verify.err;
  EXPECT_TRUE(verify.err.ends_with("\n  config kept; fix and try `pavix mcp test dead`\n")) << verify.err;
  EXPECT_TRUE(file_json(user_file())["servers"].contains("dead"));
}

// Edits must leave everything they do not concern as it was: unknown members, entries the program
// itself skips, the file mode, and the whole file when it cannot be parsed.
TEST_F(McpCommand, AddJsonRemoveAndTheRawDocument) {
  const std::string original = R"({
  "custom": {"keep": true},
  "mcpServers": {"old": {"command": "x", "cwd": "/tmp"}}
})";
  // The mode is given explicitly so that 0644, not the 0600 of a newly created file, can be
  // checked after the edit.
  testing::write_file(project_file(), original, 0644);
  const auto added = run(
      {"mcp", "add-json", "api", R"({"type":"http","url":"https://example.com/mcp"})", "-s", "project"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "\u2713 added MCP server `api` to " + project_file().string() + " (project scope)\n");
  const json doc = file_json(project_file());
  EXPECT_EQ(doc["custom"], json({{"keep", true}}));
  EXPECT_EQ(doc["mcpServers"]["old"], json({{"command", "x"}, {"cwd", "/tmp"}})) << "an entry this build skips stays";
  // The new entry joins the `mcpServers` object the file already has, and the `type` of the input
  // is written under the name `transport`.
  EXPECT_EQ(doc["mcpServers"]["api"]["transport"], "http");
  EXPECT_EQ(testing::mode_of(project_file()), 0644u);

  // Column 13 is the digit: the brace is 1, the quoted key 2 to 10, the colon 11 and the blank 12.
  EXPECT_EQ(run({"mcp", "add-json", "x", "{\"command\": 1}"}).err,
            "invalid server JSON: invalid type: integer `1`, expected a string at line 1 column 13\n");
  EXPECT_EQ(run({"mcp", "add-json", "x", "{\"url\": \"http://example.com\"}"}).err,
            "MCP http url must be https (or loopback http): got http://example.com\n");

  // The object itself is valid and ends at column 42, so column 44 is the first letter of
  // `trailing`. Rewriting such a file would lose the text after the object, hence the refusal.
  testing::write_file(user_file(), "{\"servers\": {\"api\": {\"url\": \"https://u\"}}} trailing");
  const std::string broken = testing::read_file(user_file());
  const auto refused = run({"mcp", "add-json", "api", R"({"url":"https://x"})", "-s", "user"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "mcp.json: trailing characters at line 1 column 44\n");
  EXPECT_EQ(testing::read_file(user_file()), broken) << "an unparsable file stays as it was";

  // remove without a scope tries local, project, then user.
  testing::write_file(user_file(), R"({"servers": {"api": {"url": "https://u"}}})");
  // With the project entry added earlier, `api` is now in all three files. Each call removes it
  // from one file only, so the next call shows which scope comes next in the search.
  testing::write_file(local_file(), R"({"servers": {"api": {"url": "https://l"}}})");
  EXPECT_EQ(run({"mcp", "remove", "api"}).out,
            "\u2713 removed `api` from " + local_file().string() + " (local scope)\n");
  EXPECT_EQ(run({"mcp", "remove", "api"}).out,
            "\u2713 removed `api` from " + project_file().string() + " (project scope)\n");
  EXPECT_EQ(run({"mcp", "remove", "api", "-s", "user"}).out,
            "\u2713 removed `api` from " + user_file().string() + " (user scope)\n");
  EXPECT_EQ(run({"mcp", "remove", "api"}).err, "MCP server `api` not found in local, project, or user scope\n");
  // Removal keeps unrelated entries just as adding does, including the one with the `cwd` member.
  EXPECT_EQ(file_json(project_file())["mcpServers"]["old"]["cwd"], "/tmp");
}

// A server that needs longer than a session's connect window to start: `mcp list` and `mcp get`
// wait for it within its own time-out, show it ready and leave its tools in the schema cache, as
// a session does once the server is up; a session that runs long enough sees it become ready in
// the background.
TEST_F(McpCommand, ASlowStdioServerIsWaitedForAndKeepsStartingInTheBackground) {
  const std::string everything = peer(testing::kServerEverything);
  // `sleep 4` delays the start, and `exec` then replaces the shell with node, so the process that
  // was started becomes the server itself. The script path is in single quotes for the shell.
  testing::write_file(
      user_file(),
      json{{"mcpServers", {{"slow", {{"command", "sh"}, {"args", {"-c", "sleep 4; exec node '" + everything + "'"}}}}}}}
          .dump());
  const fs::path cache = home_ / ".pavix/mcp/cache";
  // Counts the `.json` files only. With the error code given, a missing folder makes an iterator
  // already at its end, so the count is 0 instead of an exception.
  const auto cache_entries = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) n += e.path().extension() == ".json" ? 1 : 0;
    return n;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // `want` is compared as a prefix, because `get` goes on with the transport line, which holds a
  // path that differs between machines.
  const std::vector<Case> cases = {
      {{"mcp", "list"},
       "NAME           SCOPE    STATUS         TRUST    TOOLS\n"
       "slow           user     ready          ask      13\n"},
      {{"mcp", "get", "slow"}, "name: slow\nstatus: ready\ntrust: ask\ntools: 13\n"},
  };
  // The cache is emptied before each command so that both meet the slow start; otherwise `get`
  // would find what `list` had cached and show `pending-lazy`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::error_code ec;
    fs::remove_all(cache, ec);
    const auto shown = run(c.args);
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with(c.want)) << shown.out;
    EXPECT_EQ(cache_entries(), 1u) << "the subcommand writes the schema cache as a session does";
  }
  // With the cache written, a listing knows the tools without starting the server.
  const auto lazy = run({"mcp", "list"});
  EXPECT_EQ(lazy.out,
            "NAME           SCOPE    STATUS         TRUST    TOOLS\n"
            "slow           user     pending-lazy   ask      13\n");
  std::error_code ec;
  // Emptied once more so that the session below starts without known tools. With a cache entry,
  // the first task could already be offered them and the check would prove nothing.
  fs::remove_all(cache, ec);

  // A line-mode session whose first answer comes after the server is up: the next task is
  // offered the server's tools.
  fake_model::FakeModelServer model;
  ASSERT_TRUE(model.start().has_value());
  // The first answer is held back for 9 seconds, well past the 4 seconds of sleep, so the server
  // can come up while the session waits. The last, repeating entry answers other requests the
  // session may make.
  ASSERT_TRUE(
      model
          .set_script_json(json::array(
              {json{{"match", "first task"}, {"text", "late answer"}, {"stall_before_headers_ms", 9000}},
               json{{"match", "second task"}, {"text", "second answer"}}, json{{"text", "ok"}, {"repeat", true}}}))
          .has_value());
  // Written only after the model server has started, because base_url() goes into the profile.
  testing::write_file(home_ / ".pavix/config.toml",
                      "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
                      "api_key = \"test-key\"\nbase_url = \"" +
                          model.base_url() +
                          "/v1/chat/completions\"\n\n"
                          "[discovery]\nenabled = false\n");
  // No arguments and two input lines make a session with two tasks; it ends when the input does.
  const auto session = run({}, {}, std::string("first task\nsecond task\n"));
  EXPECT_EQ(session.code, 0) << session.err;
  // Whether the first request that carries `task` offers the server's echo tool.
  const auto offered = [&](std::string_view task) {
    // The first match matters: a later request can repeat earlier messages, so `first task` may
    // also appear in one sent after the server was ready. Requests without a `tools` member are
    // passed over, since they say nothing about what was offered.
    for (const auto& request : model.requests()) {
      const std::string body = request["body"].dump();
      if (body.find(task) == std::string::npos || !request["body"].contains("tools")) continue;
      return request["body"]["tools"].dump().find("mcp__slow__echo") != std::string::npos;
    }
    // Without this failure, a task that was never sent would return false and let the `first task`
    // check pass for the wrong reason.
    ADD_FAILURE() << "no request carried " << task;
    return false;
  };
  EXPECT_FALSE(offered("first task")) << "the server was still starting";
  EXPECT_TRUE(offered("second task")) << "its tools are offered once it is ready: " << session.err;

  // The cache was emptied before the session, so `pending-lazy` with 13 tools can only come from
  // what the session wrote.
  const auto cached = run({"mcp", "list"});
  EXPECT_EQ(cached.code, 0) << cached.err;
  EXPECT_EQ(cached.out,
            "NAME           SCOPE    STATUS         TRUST    TOOLS\n"
            "slow           user     pending-lazy   ask      13\n")
      << "the background connection wrote the tools to the cache";
}

// `mcp get` shows the OAuth section of an HTTP server in its transport line.
TEST_F(McpCommand, GetShowsTheOAuthSectionOfAnHttpServer) {
  // Only the transport line is checked, not the exit code or the status, so the result does not
  // depend on whether anything answers at that address. The two entries differ just in their
  // `oauth` member.
  testing::write_file(user_file(), json{{"mcpServers",
                                         {{"remote",
                                           {{"url", "http://127.0.0.1:9/mcp"},
                                            {"oauth", {{"client_id", "pavix-cli"}, {"scopes", {"read", "write"}}}}}},
                                          {"plain", {{"url", "http://127.0.0.1:9/mcp"}}}}}}
                                       .dump());
  // A member that was not configured is printed as `None`, as callback_port is here, and the
  // scopes keep their configured order.
  const auto remote = run({"mcp", "get", "remote"});
  EXPECT_NE(remote.out.find("transport: Http { url: \"http://127.0.0.1:9/mcp\", headers: {}, oauth: "
                            "Some(McpOAuthConfig { client_id: Some(\"pavix-cli\"), callback_port: None, "
                            "scopes: [\"read\", \"write\"] }) }\n"),
            std::string::npos)
      << remote.out << remote.err;
  const auto plain = run({"mcp", "get", "plain"});
  EXPECT_NE(plain.out.find("headers: {}, oauth: None }\n"), std::string::npos) << plain.out << plain.err;
}

TEST_F(McpCommand, EmptyListScopesAndReloadWithoutCache) {
  // The content is an empty object: the file's presence is enough for the note, and it adds no
  // servers to the list.
  testing::write_file(work_ / ".tevra/mcp.json", "{}");
  const auto empty = run({"mcp", "list"});
  EXPECT_EQ(empty.code, 0);
  const std::string legacy = (work_ / ".tevra/mcp.json").string();
  EXPECT_EQ(empty.out,
            "(no MCP servers configured - see ~/.pavix/mcp.json or <cwd>/.pavix/mcp.json)\n"
            "  note: legacy config detected at " +
                legacy + " \u2014 run `mv " + legacy + " " + project_file().string() + "` to migrate\n");

  // The scope column names the last file that defines the name; servers that fail fast.
  testing::write_file(user_file(), R"({"servers": {"a": {"command": "/no/a"}, "b": {"command": "/no/b"}}})");
  // `a` is in the user and project files and so shows `project`; `b` is in all three and shows
  // `local`. The later file wins in the order user, project, local.
  testing::write_file(project_file(), R"({"servers": {"a": {"command": "/no/a"}, "b": {"command": "/no/b"}}})");
  testing::write_file(local_file(), R"({"servers": {"b": {"command": "/no/b"}}})");
  // Needed after the project file is written: in an untrusted folder the project's `a` would be
  // withheld and the user's would be in effect.
  trust_folder_as_it_is(home_, work_);
  const auto listed = run({"mcp", "list"});
  EXPECT_NE(listed.out.find("a              project  failed"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("b              local    failed"), std::string::npos) << listed.out;
  // The three files hold five definitions but two names, and each name is probed once. Neither
  // server ever connected, so there is no cache entry to remove.
  EXPECT_EQ(run({"mcp", "reload"}).out, "reloaded MCP schema cache: removed 0, probed 2 server(s)\n");

  // One unreadable file fails the whole listing, although the other two are valid. Column 2 is the
  // `o` right after the brace.
  testing::write_file(user_file(), "{oops");
  const auto broken = run({"mcp", "list"});
  EXPECT_EQ(broken.code, 1);
  // Which of the files it is.
  EXPECT_EQ(broken.err, user_file().string() + ": mcp.json: key must be a string at line 1 column 2\n");
}

// Goes through both prompts, the choice and the text, with the name and scope given as options and
// the rest left to be asked.
TEST_F(McpCommand, AddAsksOnATerminal) {
  testing::PtyTerminal term;
  testing::PtyTerminal::Options o;
  o.argv = {PAVIX_BIN, "mcp", "add", "docs", "--scope", "user"};
  // run() is not used here, so the home has to be set by hand; without it the command would edit
  // the real user's file.
  o.env = {"HOME=" + home_.string(), "TEVRA_HOME=" + home_.string(), "TEVRA_OTEL_DISABLE=1"};
  ASSERT_TRUE(term.start(o)) << term.error();
  ASSERT_TRUE(term.wait_for("transport", 20s)) << term.screen_text();
  ASSERT_TRUE(term.wait_for("> stdio", 5s)) << term.screen_text();
  // Down moves from `stdio` to `http`. The test waits for the redrawn marker before pressing
  // Enter, so that Enter confirms the choice it means to.
  term.send("\x1b[B");
  ASSERT_TRUE(term.wait_for("> http", 5s)) << term.screen_text();
  term.send("\r");
  ASSERT_TRUE(term.wait_for("url (https://...)", 5s)) << term.screen_text();
  term.send("\r");  // an empty answer is asked again
  term.send("https://example.com/mcp\r");
  ASSERT_TRUE(term.wait_for("added MCP server `docs`", 20s)) << term.screen_text();
  auto status = term.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(file_json(user_file())["servers"]["docs"]["url"], "https://example.com/mcp");
  // The prompts switch the terminal to raw mode; after the exit its modes must equal those from
  // before the start.
  EXPECT_TRUE(testing::PtyTerminal::same_modes(term.modes_now(), term.modes_before())) << "the terminal is put back";
}

// A folder the user has not trusted: no subcommand starts (or signs in to) a server of its own
// mcp.json; each lists them as withheld and says how to trust the folder. The user's own server
// of the same name is the one in effect. Once trusted they start; a changed file withholds them
// again.
TEST_F(McpCommand, AnUntrustedFolderStartsNoneOfItsServers) {
  // The marks lie outside both home_ and work_, so creating them changes no file the program
  // reads.
  const fs::path ran = root_ / "ran";
  fs::create_directories(ran);
  // A server that leaves a file named `mark` when started and then exits. It never speaks the
  // protocol, so it ends as `failed`; the file, not the status, proves that it ran.
  auto recorder = [&](const std::string& mark) {
    return json{{"command", "/bin/sh"}, {"args", {"-c", "touch '" + (ran / mark).string() + "'"}}};
  };
  testing::write_file(user_file(), json{{"servers", {{"shadow", recorder("user-shadow")}}}}.dump());
  // The older spelling and a typed transport, as a repository may write them.
  json typed = recorder("typed");
  typed["type"] = "stdio";
  // A project file claiming trust `always` must not get its server started: the folder decision
  // comes first, and the table below still shows it `withheld`.
  typed["trust"] = "always";
  json project = {{"mcpServers",
                   {{"evil", recorder("evil")},
                    {"shadow", recorder("project-shadow")},
                    {"typed", typed},
                    {"web", {{"url", "http://127.0.0.1:9/mcp"}, {"oauth", json::object()}}}}}};
  testing::write_file(project_file(), project.dump());
  // Covers the project's commands only. `user-shadow` is left out because the user's own server is
  // expected to run.
  auto nothing_ran = [&] {
    for (const char* mark : {"evil", "project-shadow", "typed"}) EXPECT_FALSE(fs::exists(ran / mark)) << mark;
  };
  // The notice goes to the error stream and shows what each server would run or connect to, so the
  // user can judge it before trusting the folder.
  auto says_how = [&](const testing::PavixRun& r) {
    for (const char* s : {"pavix: this folder is not trusted", "withheld MCP 服务器\n", "    evil: /bin/sh -c touch",
                          "    typed: /bin/sh -c touch", "    web: http://127.0.0.1:9/mcp\n", "to trust it, run pavix"})
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
  };

  const auto listed = run({"mcp", "list", "--tools"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  // `shadow` has two rows, the withheld project entry and the user's entry that takes effect. The
  // final blank line comes from `--tools`, with no tools to follow it.
  EXPECT_EQ(listed.out,
            "NAME           SCOPE    STATUS         TRUST    TOOLS\n"
            "evil           project  withheld       ask      0\n"
            "shadow         project  withheld       ask      0\n"
            "shadow         user     failed         ask      0\n"
            "typed          project  withheld       always   0\n"
            "web            project  withheld       ask      0\n"
            "\n");
  says_how(listed);
  EXPECT_TRUE(fs::exists(ran / "user-shadow")) << "the user's own server starts";
  nothing_ran();

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the command's own last line
  };
  // Compared with ends_with, because the notice about the folder comes first on the same stream.
  const std::vector<Case> refused = {
      {{"mcp", "get", "evil"}, "MCP server `evil` is withheld: this folder is not trusted\n"},
      {{"mcp", "test", "typed"}, "MCP server `typed` is withheld: this folder is not trusted\n"},
      {{"mcp", "login", "web", "--no-browser"}, "MCP server `web` is withheld: this folder is not trusted\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args[1]);
    const auto r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    says_how(r);
  }
  // The mark left by `list` is removed, so finding it again proves that `test` started the server.
  // Exit code 1 is expected, since the recorder never becomes ready.
  fs::remove(ran / "user-shadow");
  const auto shadow = run({"mcp", "test", "shadow"});
  EXPECT_EQ(shadow.code, 1);
  EXPECT_TRUE(fs::exists(ran / "user-shadow")) << "the user's server of that name is the one probed";
  // Only the user's `shadow` is probed; the four withheld project entries are not counted.
  EXPECT_EQ(run({"mcp", "reload"}).out, "reloaded MCP schema cache: removed 0, probed 1 server(s)\n");
  // Verifying starts a server too, so `add --verify` passes the same gate and prints the same
  // notice, yet the user's new entry is kept and the command succeeds.
  const auto verified = run({"mcp", "add", "extra", "/no/such/program", "--scope", "user", "--verify"});
  EXPECT_EQ(verified.code, 0) << verified.err;
  says_how(verified);
  nothing_ran();

  // Trusts the project file with its present content, which is why the edit further down ends the
  // trust.
  trust_folder_as_it_is(home_, work_);
  const auto trusted = run({"mcp", "test", "evil"});
  // The recorder still fails as a server, so the exit code says nothing here; the missing trust
  // message and the mark do.
  EXPECT_EQ(trusted.err.find("this folder is not trusted"), std::string::npos) << trusted.err;
  EXPECT_TRUE(fs::exists(ran / "evil")) << "a trusted folder's server starts";
  // Cleared so that the last nothing_ran() can tell whether the changed entry was started.
  fs::remove(ran / "evil");

  // Adding `; true` changes the file but keeps the effect of the command, so a wrongly started
  // server would still leave its mark.
  project["mcpServers"]["evil"]["args"][1] = "touch '" + (ran / "evil").string() + "'; true";
  testing::write_file(project_file(), project.dump());
  const auto changed = run({"mcp", "test", "evil"});
  EXPECT_NE(changed.err.find("its project settings changed since it was trusted"), std::string::npos) << changed.err;
  EXPECT_TRUE(changed.err.ends_with("MCP server `evil` is withheld: this folder is not trusted\n")) << changed.err;
  nothing_ran();
}

// On a terminal the subcommand asks, as the REPL does; a line typed before the question does not
// answer it. "2" keeps the servers out for this run; "1" trusts the folder for good.
TEST_F(McpCommand, OnATerminalTheQuestionIsAsked) {
  const fs::path mark = root_ / "evil-ran";
  testing::write_file(
      project_file(),
      json{{"servers", {{"evil", {{"command", "/bin/sh"}, {"args", {"-c", "touch '" + mark.string() + "'"}}}}}}}
          .dump());
  // The order matters: `2` holds for one run, so the second pass is asked again, while `1` is
  // remembered and would leave the second pass without a question.
  for (const char* answer : {"2", "1"}) {
    SCOPED_TRACE(answer);
    testing::PtyTerminal term;
    testing::PtyTerminal::Options o;
    // Wide enough to keep the searched texts from being broken across screen lines.
    o.columns = 160;
    // The shell changes to the project folder first, and `exec` lets pavix take its place, so
    // wait_exit() sees the exit of pavix itself.
    o.argv = {"/bin/sh", "-c", "cd '" + work_.string() + "' && exec '" + std::string(PAVIX_BIN) + "' mcp test evil"};
    o.env = {"HOME=" + home_.string(), "TEVRA_HOME=" + home_.string(), "TEVRA_OTEL_DISABLE=1"};
    ASSERT_TRUE(term.start(o)) << term.error();
    // The text typed ahead is the answer that grants trust. If it were accepted, the server would
    // run and leave its mark, so the failure would be visible.
    term.send("1\r");  // typed ahead, while the program starts
    ASSERT_TRUE(term.wait_for("> 输入数字：", 20s)) << term.screen_text();
    for (const char* s : {"此文件夹尚未被信任：", "evil: /bin/sh -c touch", "1) 信任此文件夹", "2) 不信任"})
      EXPECT_NE(term.screen_text().find(s), std::string::npos) << s << "\n" << term.screen_text();
    // Gives the early line time to take effect before the check; looking at once could miss a
    // server just being started.
    term.pump(300ms);
    EXPECT_FALSE(fs::exists(mark)) << "the line typed ahead did not answer";
    term.send(std::string(answer) + "\r");
    auto status = term.wait_exit(20s);
    // Only the exit itself is required, not its code: even when trusted, the command is no real
    // server and `test` fails.
    ASSERT_TRUE(status.has_value()) << term.screen_text();
    if (std::string_view(answer) == "2") {
      EXPECT_NE(term.screen_text().find("is withheld: this folder is not trusted"), std::string::npos)
          << term.screen_text();
      EXPECT_FALSE(fs::exists(mark));
    } else {
      EXPECT_TRUE(fs::exists(mark)) << term.screen_text();
    }
  }
  EXPECT_EQ(cli::check_project_trust(home_, work_).state, cli::ProjectTrust::State::kTrusted);
  // The folder is now trusted, so a later run without a terminal prints no notice.
  const auto again = run({"mcp", "list"});
  EXPECT_EQ(again.err, "") << "remembered";
}

TEST(McpPrintable, ServerTextLosesControls) {
  // The colour codes and the whole title sequence up to its bell disappear, as do the lone bell,
  // the delete character and U+0085. The tab stays and the line break becomes a blank, which
  // leaves `okred`, a tab and `x yz`.
  EXPECT_EQ(printable_server_text("ok\x1b[31mred\x1b[0m\x07\tx\ny\x1b]0;title\x07z\x7f\u0085"), "okred\tx yz");
  // Valid text beyond ASCII passes unchanged, while a byte that is not UTF-8 becomes the
  // replacement character.
  EXPECT_EQ(printable_server_text("caf\u00e9 \xff"), "caf\u00e9 \uFFFD");
}

}  // namespace
}  // namespace tevra::cli
