/*
 * Pins down how mcp.json is read, layered, checked, expanded and edited. Tests feed literal texts
 * or files in temporary folders to the functions of config.h and compare the results, often with
 * complete error texts, so a reworded message or a shifted column breaks them. Many cases sit in
 * tables that one loop walks. Where several files are involved, later steps reuse what earlier
 * ones wrote, so the order of statements inside such a test matters.
 */
#include "core/mcp/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using testing::TempDir;

// Sets the command and leaves every other field at the struct's default. Comparing an entry with
// this value through the defaulted operator== therefore checks all its fields at once: a leftover
// trust of "always" or a stray argument makes the two unequal.
McpServerConfig stdio_server(std::string command) {
  McpServerConfig s;
  s.command = std::move(command);
  return s;
}

// Separates two levels of failure. A fault in the document's shape (truncated text, "servers" not
// a map, a repeated top-level member) fails the whole text, while a fault inside one entry costs
// that entry alone.
TEST(McpConfigParse, OneTextTable) {
  struct Case {
    std::string text;
    std::vector<std::string> names;  // servers that load, in order
    // Empty means the text must load, so a row with no names and no error expects success with
    // zero servers.
    std::string error;               // the whole failure text, when the text fails
  };
  // "servers" and "mcpServers" are two spellings of one field, so having both is a duplicate,
  // reported under the name `servers`. The column is that of the repeated key's closing quote: in
  // the first such row the second key covers columns 17 to 28, hence 28. Further down,
  // callback_port 70000 is over the 65535 a uint16_t can hold and loses the entry, while null
  // counts as absent.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"  \n\t ", {}, ""},
      {R"({"other": 1})", {}, ""},
      {R"({"mcpServers": {"a": {"command": "x"}}})", {"a"}, ""},
      {R"({"servers": {"b": {"command": "x"}, "a": {"url": "https://h"}}})", {"a", "b"}, ""},
      {R"({"servers": {}, "mcpServers": {}})", {}, "mcp.json: duplicate field `servers` at line 1 column 28"},
      {R"({"mcpServers": {}, "mcpServers": {}})", {}, "mcp.json: duplicate field `servers` at line 1 column 31"},
      {R"({"$schema": "a", "$schema": "b"})", {}, "mcp.json: duplicate field `$schema` at line 1 column 26"},
      {R"({"servers": null})", {}, "mcp.json: invalid type: null, expected a map at line 1 column 16"},
      {R"("text")", {}, "mcp.json: invalid type: string \"text\", expected struct McpConfigRaw at line 1 column 6"},
      {R"({"servers": {)", {}, "mcp.json: EOF while parsing an object at line 1 column 13"},
      // Bad entries are skipped; the rest of the file loads.
      {R"({"servers": {"a": {"command": "x", "cwd": "/"}, "b": {"command": "y"}}})", {"b"}, ""},
      {R"({"servers": {"a": {"type": "http", "transport": "http", "url": "https://h"}}})", {}, ""},
      {R"({"servers": {"a": {"transport": "sse", "url": "https://h"}}})", {}, ""},
      {R"({"servers": {"a": {"command": "x", "args": null}}})", {}, ""},
      {R"({"servers": {"a": {"command": "x", "env": {"A": 1}}}})", {}, ""},
      {R"({"servers": {"a": {"url": "https://h", "oauth": {"callback_port": 70000}}}})", {}, ""},
      {R"({"servers": {"a": {"url": "https://h", "oauth": {"callback_port": null}}}})", {"a"}, ""},
      {R"({"servers": {"a": {"url": "https://h", "oauth": {"client": "x"}}}})", {}, ""},
      {R"({"servers": {"a": "npx"}})", {}, ""},
      // A name given twice keeps its last entry; names that break the rule are dropped.
      {R"({"servers": {"a": {"command": "x"}, "a": {"command": "y"}}})", {"a"}, ""},
      {R"({"servers": {"my__server": {"command": "x"}, "my server": {"command": "x"}, "ok-2_x": {"command": "x"}}})",
       {"ok-2_x"},
       ""},
  };
  for (const auto& c : cases) {
    auto got = mcp_config_parse_one(c.text);
    if (!c.error.empty()) {
      // An ASSERT ends the test at once, which is needed here because error() may not be called on
      // a result that holds a value.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    // The servers sit in a std::map, so the names come out sorted and not in file order: the row
    // that writes "b" before "a" expects a, b.
    std::vector<std::string> names;
    for (const auto& [name, server] : got->servers) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(McpConfigParse, EntryDefaultsSpellingsAndWarnings) {
  auto bare = mcp_config_parse_one(R"({"mcpServers": {"fs": {"command": "npx"}}})");
  ASSERT_TRUE(bare.has_value());
  // Refers into the map inside `bare`, so `bare` has to stay alive and unchanged while this is
  // used.
  const McpServerConfig& fs = bare->servers.at("fs");
  EXPECT_EQ(fs, stdio_server("npx"));
  EXPECT_EQ(fs.trust, McpTrust::Ask);
  EXPECT_TRUE(fs.enabled);
  EXPECT_EQ(fs.timeout_ms, 30000u);
  // The full text is compared, which fixes member order, indentation and the closing line feed. An
  // absent transport or url is written as null, whereas an absent oauth or "$schema" leaves no
  // member at all. The input said "mcpServers", but the output says "servers".
  EXPECT_EQ(mcp_config_to_text(*bare),
            "{\n  \"servers\": {\n    \"fs\": {\n      \"transport\": null,\n      \"command\": \"npx\",\n"
            "      \"args\": [],\n      \"env\": {},\n      \"url\": null,\n      \"headers\": {},\n"
            "      \"trust\": \"ask\",\n      \"enabled\": true,\n      \"timeout_ms\": 30000\n    }\n  }\n}\n");

  // Each spelling is given under "type", so the loop also proves that key is accepted in place of
  // "transport".
  for (std::string_view spelling : {"http", "streamable-http", "streamableHttp", "streamable_http", "streamablehttp"}) {
    auto read = mcp_server_config_read(R"({"type": ")" + std::string(spelling) + R"(", "url": "https://h"})");
    ASSERT_TRUE(read.has_value()) << spelling;
    EXPECT_EQ(read->transport, McpTransportKind::Http);
  }
  // An enum value may also be written as an object with one member named after the variant and
  // holding null: {"never": null} reads the same as "never".
  auto one_member = mcp_server_config_read(R"({"command": "x", "trust": {"never": null}})");
  ASSERT_TRUE(one_member.has_value()) << one_member.error();
  EXPECT_EQ(one_member->trust, McpTrust::Never);

  // Read on its own, a faulty entry returns its error instead of being skipped with a warning. The
  // column points at the end of the offending key or value: in the first row "cwd" with its quotes
  // covers columns 18 to 22. For trailing text it is the first extra character, here the x at 18.
  // Variant names are case-sensitive, so "Ask" is refused.
  const struct {
    std::string text;
    std::string error;
  } refusals[] = {
      {R"({"command": "x", "cwd": "/"})",
       "unknown field `cwd`, expected one of `transport`, `type`, `command`, `args`, `env`, `url`, `headers`, `trust`, "
       "`enabled`, `timeout_ms`, `oauth` at line 1 column 22"},
      {R"({"type": "http", "transport": "http"})", "duplicate field `transport` at line 1 column 28"},
      {R"({"transport": "sse"})",
       "unknown variant `sse`, expected one of `stdio`, `http`, `streamable-http`, `streamableHttp`, `streamable_http`, "
       "`streamablehttp` at line 1 column 19"},
      {R"({"trust": "Ask"})", "unknown variant `Ask`, expected one of `always`, `ask`, `never` at line 1 column 15"},
      {R"({"oauth": {"scope": []}})",
       "unknown field `scope`, expected one of `client_id`, `callback_port`, `scopes` at line 1 column 18"},
      {R"({"command": "x"} x)", "trailing characters at line 1 column 18"},
  };
  for (const auto& r : refusals) {
    auto read = mcp_server_config_read(r.text);
    ASSERT_FALSE(read.has_value()) << r.text;
    EXPECT_EQ(read.error(), r.error) << r.text;
  }

  // Skipped entries leave no trace in the returned configuration, so the log is where a user can
  // learn about them. The two entries fail for different reasons: "bad" does not read, while
  // "a__b" reads well and falls to the name rule. Each must produce its own warning.
  const std::string log = testing::logged_during([] {
    (void)mcp_config_parse_one(R"({"servers": {"bad": {"command": "x", "cwd": "/"}, "a__b": {"command": "x"}}})");
  });
  EXPECT_NE(log.find("mcp.json: skipping server with invalid config: unknown field `cwd`"), std::string::npos) << log;
  EXPECT_NE(log.find("server=\"bad\""), std::string::npos) << log;
  EXPECT_NE(log.find("mcp.json: skipping server with invalid name: invalid mcp server name: \"a__b\""),
            std::string::npos)
      << log;
}

TEST(McpConfigParse, LaterTextsWinEntryByEntry) {
  // The nullopt in the middle stands for an absent file. It must neither fail the merge nor clear
  // what the first text brought.
  std::vector<std::optional<std::string>> texts = {
      R"({"$schema": "s1", "servers": {"fs": {"command": "a", "trust": "always"}, "only_user": {"command": "u"}}})",
      std::nullopt,
      R"({"servers": {"fs": {"command": "b"}}})",
  };
  auto got = mcp_config_parse_texts(texts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->schema, "s1") << "a later text without $schema keeps the earlier one";
  // The first text gave fs the trust "always", the last one names just a command. The expected
  // value has the default Ask, so a later layer that redefines a server cannot inherit the trust
  // granted to the earlier entry.
  EXPECT_EQ(got->servers.at("fs"), stdio_server("b")) << "fields are never merged across layers";
  EXPECT_EQ(got->servers.size(), 2u);

  texts.push_back(R"({"servers": {)");
  EXPECT_FALSE(mcp_config_parse_texts(texts).has_value()) << "one bad text fails the whole";
}

// Four files share some names so that each rule shows: fs is in the user and project files, corp
// in the project and managed files, loc in the local file alone, and off in the managed file
// alone.
TEST(McpConfigLoad, LayersAndManagedTrust) {
  TempDir home("mcp-home");
  TempDir project("mcp-project");
  TempDir managed("mcp-managed");
  testing::write_file(home / ".pavix/mcp.json", R"({"servers": {"fs": {"command": "u", "trust": "always"}}})");
  testing::write_file(project / ".pavix/mcp.json",
                      R"({"servers": {"fs": {"command": "p"}, "corp": {"command": "p"}}})");
  testing::write_file(mcp_local_config_path(home.path(), project.path()), R"({"servers": {"loc": {"command": "l"}}})");
  testing::write_file(managed / "mcp.json",
                      R"({"mcpServers": {"corp": {"command": "m"}, "off": {"command": "m", "trust": "never"}}})");

  auto without = mcp_config_load(home.path(), project.path(), std::nullopt);
  ASSERT_TRUE(without.has_value()) << without.error();
  // The project's fs replaces the user's as a whole, so the user's "always" is gone with it.
  EXPECT_EQ(without->servers.at("fs"), stdio_server("p"));
  EXPECT_EQ(without->servers.count("loc"), 1u);
  EXPECT_EQ(without->servers.at("corp").trust, McpTrust::Ask);

  auto with = mcp_config_load(home.path(), project.path(), managed.path());
  ASSERT_TRUE(with.has_value()) << with.error();
  EXPECT_EQ(with->servers.at("corp").command, "m");
  // Neither corp entry names a trust. The project's one got Ask above; the managed one gets
  // Always, because that default depends on the file the entry comes from.
  EXPECT_EQ(with->servers.at("corp").trust, McpTrust::Always);
  // The managed default fills a missing trust and does not override a written one.
  EXPECT_EQ(with->servers.at("off").trust, McpTrust::Never);

  testing::write_file(managed / "mcp.json", "{not json");
  auto broken = mcp_config_load(home.path(), project.path(), managed.path());
  ASSERT_FALSE(broken.has_value());
  // The error names which of the files it is.
  EXPECT_EQ(broken.error(), (managed / "mcp.json").string() + ": mcp.json: key must be a string at line 1 column 2");
  // Where faults are listed, that file is left out alone and the others still load.
  std::vector<McpFileFault> faults;
  // The files are the same as in the failing call above; passing `faults` is what turns the
  // failure into a partial result.
  auto skipped = mcp_config_load(home.path(), project.path(), managed.path(), McpProjectFile::kRead, &faults);
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_FALSE(skipped->servers.empty());
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].path, managed / "mcp.json");
  // The message has no path in front, unlike the error text above, because the fault carries the
  // path in a field of its own.
  EXPECT_EQ(faults[0].message, "mcp.json: key must be a string at line 1 column 2");
  EXPECT_EQ(faults[0].server, "");

  // A file of blanks reads as an empty configuration, so the failure expected below can come from
  // nowhere but the managed file.
  testing::write_file(home / ".pavix/mcp.json", "   ");
  testing::write_file(managed / "mcp.json", R"({"servers": {}, "mcpServers": {}})");
  auto both = mcp_config_load(home.path(), project.path(), managed.path());
  ASSERT_FALSE(both.has_value()) << "the managed rewrite keeps both members for the reader to refuse";
  EXPECT_NE(both.error().find("duplicate field `servers`"), std::string::npos) << both.error();
}

// Which servers the project's own file brings, and a folder that was not trusted without them.
TEST(McpConfigLoad, ProjectServersAreMarkedOrSkipped) {
  TempDir home("mcp-home");
  TempDir project("mcp-project");
  // "both" is in the user and project files, "shared" in the project and local files, and "evil"
  // in the project file alone. Together they cover the project's entry winning, losing and
  // standing alone.
  testing::write_file(home / ".pavix/mcp.json", R"({"servers": {"mine": {"command": "u"}, "both": {"command": "u"}}})");
  testing::write_file(
      project / ".pavix/mcp.json",
      R"({"servers": {"evil": {"command": "p"}, "both": {"command": "p"}, "shared": {"command": "p"}}})");
  testing::write_file(mcp_local_config_path(home.path(), project.path()),
                      R"({"servers": {"shared": {"command": "l"}}})");

  auto read = mcp_config_load(home.path(), project.path(), std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The mark follows the entry in effect, not each name the project file mentions. "shared" is
  // there too, but the local file's entry replaces it, so it is not marked and keeps its access to
  // the user's secrets.
  EXPECT_EQ(read->project_servers, (std::set<std::string>{"both", "evil"})) << "the private file's entry is the user's";
  EXPECT_EQ(read->servers.at("both").command, "p");

  auto skipped = mcp_config_load(home.path(), project.path(), std::nullopt, McpProjectFile::kSkip);
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_TRUE(skipped->project_servers.empty());
  EXPECT_EQ(skipped->servers.count("evil"), 0u);
  // The project file has to stay out of the merge itself. Merging first and then removing the
  // marked servers would drop "both" completely, since the project's entry would already have
  // replaced the user's.
  EXPECT_EQ(skipped->servers.at("both").command, "u") << "the user's entry is not lost with the project's";
  EXPECT_EQ(skipped->servers.at("shared").command, "l");

  // With home as the project root, the user and project paths name the same file. Treating it as
  // the project's would mark "mine" and "both" and withhold the user's secrets from the user's own
  // servers.
  auto at_home = mcp_config_load(home.path(), home.path(), std::nullopt);
  ASSERT_TRUE(at_home.has_value()) << at_home.error();
  EXPECT_TRUE(at_home->project_servers.empty()) << "in the home folder the file is the user's own";
  EXPECT_EQ(at_home->servers.count("mine"), 1u);
}

TEST(McpConfigPaths, ProjectKeyAndScopes) {
  const std::filesystem::path home = "/h";
  // The folder name is the first 16 hex digits, thus 8 bytes, of the hash over the path text. A
  // different rule would make local files already written impossible to find.
  const std::string key = base::sha256_hex(std::string("/work/app")).substr(0, 16);
  EXPECT_EQ(mcp_local_config_path(home, "/work/app"), home / ".pavix/projects" / key / "mcp.json");
  // The path is hashed with its case intact, so two spellings that differ in one capital letter
  // get separate local files.
  EXPECT_NE(mcp_local_config_path(home, "/work/app"), mcp_local_config_path(home, "/Work/app"));
  EXPECT_EQ(mcp_config_path_for_scope(McpConfigScope::Local, home, "/work/app"),
            mcp_local_config_path(home, "/work/app"));
  EXPECT_EQ(mcp_config_path_for_scope(McpConfigScope::User, home, "/work/app"), "/h/.pavix/mcp.json");
  EXPECT_EQ(mcp_config_path_for_scope(McpConfigScope::Project, home, "/work/app"), "/work/app/.pavix/mcp.json");
}

TEST(McpConfigNames, Rule) {
  for (std::string_view good : {"a", "-", "my-server_2", "A9"}) EXPECT_TRUE(validate_mcp_server_name(good)) << good;
  // The quoted name is escaped for display: a quote becomes \" and a line feed becomes \n, which
  // keeps the message on one line. The é is refused as a letter outside the ASCII set but is shown
  // unescaped.
  const struct {
    std::string name;
    std::string error;
  } bad[] = {
      {"", "invalid mcp server name: \"\" (must match [a-zA-Z0-9_-]+ and not contain `__`)"},
      {"a__b", "invalid mcp server name: \"a__b\" (must match [a-zA-Z0-9_-]+ and not contain `__`)"},
      {"a.b", "invalid mcp server name: \"a.b\" (must match [a-zA-Z0-9_-]+ and not contain `__`)"},
      {"café", "invalid mcp server name: \"café\" (must match [a-zA-Z0-9_-]+ and not contain `__`)"},
      {"a\"b\n", "invalid mcp server name: \"a\\\"b\\n\" (must match [a-zA-Z0-9_-]+ and not contain `__`)"},
  };
  for (const auto& b : bad) {
    auto got = validate_mcp_server_name(b.name);
    ASSERT_FALSE(got.has_value()) << b.name;
    EXPECT_EQ(got.error(), b.error);
  }
}

TEST(McpConfigResolve, TransportTable) {
  struct Case {
    std::optional<McpTransportKind> transport;
    std::optional<std::string> command;
    std::optional<std::string> url;
    // The two labels double as success markers; any other text is the exact error expected.
    std::string want;  // "stdio", "http" or the error
  };
  const std::vector<Case> cases = {
      {std::nullopt, "node", std::nullopt, "stdio"},
      {std::nullopt, std::nullopt, "https://h/mcp", "http"},
      {std::nullopt, "node", "https://h", "stdio transport must not set `url`"},
      {std::nullopt, std::nullopt, std::nullopt, "stdio transport requires `command`"},
      {McpTransportKind::Http, "node", "https://h", "http transport must not set `command`"},
      {McpTransportKind::Http, std::nullopt, std::nullopt, "http transport requires `url`"},
      {McpTransportKind::Stdio, std::nullopt, "https://h", "stdio transport must not set `url`"},
      {std::nullopt, std::nullopt, "http://localhost/mcp", "http"},
      {std::nullopt, std::nullopt, "http://LOCALHOST:8080/mcp", "http"},
      {std::nullopt, std::nullopt, "http://127.0.0.1:3000", "http"},
      {std::nullopt, std::nullopt, "http://[::1]:9/x", "http"},
      {std::nullopt, std::nullopt, "https://example.com:8443/a?b", "http"},
      {std::nullopt, std::nullopt, "http://example.com:80/path",
       "MCP http url must be https (or loopback http): got http://example.com"},
      {std::nullopt, std::nullopt, "ws://localhost:1/x",
       "MCP http url must be https (or loopback http): got ws://localhost"},
      {std::nullopt, std::nullopt, "not a url", "invalid url: relative URL without a base"},
      {std::nullopt, std::nullopt, "https://h:99999/", "invalid url: invalid port number"},
  };
  for (const auto& c : cases) {
    McpServerConfig s;
    s.transport = c.transport;
    s.command = c.command;
    s.url = c.url;
    // Set on the stdio rows as well, so those also show that headers on a stdio entry are not an
    // error.
    s.headers = {{"X", "y"}};
    auto got = mcp_resolve_transport(s);
    const std::string label = (c.command ? *c.command : "-") + " " + (c.url ? *c.url : "-");
    if (c.want == "stdio" || c.want == "http") {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(std::holds_alternative<McpHttpSpec>(*got), c.want == "http") << label;
      if (const auto* http = std::get_if<McpHttpSpec>(&*got)) {
        EXPECT_EQ(http->url, *c.url) << "the url as written";
        EXPECT_EQ(http->headers, s.headers);
        // The resolver receives the entry alone, without the server's name or the home folder, so
        // it has nothing to fill `auth` with.
        EXPECT_FALSE(http->auth.has_value());
      }
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error(), c.want) << label;
    }
  }
}

TEST(McpConfigPlaceholders, Expansion) {
  testing::ScopedEnv set("MCP_TEST_SET", "v1");
  testing::ScopedEnv other("MCP_TEST_LOOP", "${env:MCP_TEST_SET}");
  // Removes the variable for the length of the test, so that a value in the environment of whoever
  // runs it cannot make the expected failure succeed.
  testing::ScopedEnv unset("MISSING_VAR", std::nullopt);
  SecretLookup secrets = [](std::string_view name) -> std::optional<std::string> {
    if (name == "API") return std::string("s3cr3t");
    return std::nullopt;
  };
  // The loop variable's value itself looks like a placeholder and must come out unexpanded, since
  // inserted text is not scanned again. Forms that do not match the syntax are kept as written and
  // raise no error: an empty name, ENV in capitals, a hyphen in the name, a missing closing brace.
  const struct {
    std::string text;
    std::string want;  // the expansion, or "!" and the error
  } cases[] = {
      {"plain", "plain"},
      {"a-${env:MCP_TEST_SET}-b", "a-v1-b"},
      {"${secret:API}${env:MCP_TEST_SET}", "s3cr3tv1"},
      {"${env:MCP_TEST_LOOP}", "${env:MCP_TEST_SET}"},
      {"${env:} ${ENV:X} ${env:a-b} ${env:X ${other:Y}", "${env:} ${ENV:X} ${env:a-b} ${env:X ${other:Y}"},
      {"x-${env:MISSING_VAR}", "!env var ${env:MISSING_VAR} not set"},
      {"${secret:NOPE}", "!secret ${secret:NOPE} not set"},
  };
  for (const auto& c : cases) {
    auto got = expand_config_placeholders(c.text, secrets);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Two elements cannot be expanded. The secret comes first in the list, so its error is returned,
  // and there is no partial list.
  auto list = expand_placeholders_in_list({"a", "${secret:NOPE}", "${env:MISSING_VAR}"}, secrets);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "secret ${secret:NOPE} not set") << "the first failure in order";
  auto map = expand_config_map({{"K", "${secret:API}"}}, secrets);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("K"), "s3cr3t");

  // A lookup of its own for ${env:...} replaces the process environment.
  const EnvLookup hidden = [](std::string_view name) -> std::optional<std::string> {
    // MCP_TEST_SET is still "v1" in the process environment here. The error expected below proves
    // that a name the given lookup does not know is not then sought in the environment.
    if (name == "MCP_TEST_SET") return std::nullopt;
    return std::string("other");
  };
  auto env = expand_config_placeholders("${env:MCP_TEST_SET}", secrets, hidden);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error(), "env var ${env:MCP_TEST_SET} not set");
  // On failure value_or yields an empty list, so the comparison fails cleanly instead of reading a
  // value that is not there.
  EXPECT_EQ(expand_placeholders_in_list({"${env:ANY}"}, secrets, hidden).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"other"});
}

// The word `struct` is required, because a function of the same name hides the type.
struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// The edit must work on the JSON document and not go through McpConfig. That round trip would lose
// "note", drop "old" because of its unknown `cwd`, and rename "mcpServers" to "servers".
TEST(McpConfigEdit, UpsertKeepsTheRestOfTheDocument) {
  TempDir dir("mcp-edit");
  const auto path = dir / "mcp.json";
  const std::string original = R"({
  "note": {"kept": [1, 2.5, "x"]},
  "mcpServers": {
    "old": {"command": "x", "cwd": "/tmp"},
    "keep": {"type": "streamable-http", "url": "https://h"}
  }
})";
  // 0640 differs from the 0600 a new file gets, so the mode check below can tell a kept mode from
  // a default one.
  testing::write_file(path, original, 0640);
  const ino_t before = stat_of(path).st_ino;

  McpServerConfig added = stdio_server("node");
  added.args = {"server.js"};
  added.transport = McpTransportKind::Stdio;
  auto outcome = mcp_config_upsert_server(path, "new", added);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_FALSE(outcome->replaced);
  // The old file still exists while the temporary one is written, so the two cannot have the same
  // inode number. Writing in place would leave the number unchanged.
  EXPECT_NE(stat_of(path).st_ino, before) << "replaced through a temporary file and a rename";
  EXPECT_EQ(testing::mode_of(path), 0640u) << "the file keeps its mode";

  const auto doc = nlohmann::ordered_json::parse(testing::read_file(path));
  EXPECT_EQ(doc["note"], nlohmann::ordered_json::parse(R"({"kept": [1, 2.5, "x"]})"));
  EXPECT_EQ(doc["mcpServers"]["old"], nlohmann::ordered_json::parse(R"({"command": "x", "cwd": "/tmp"})"));
  // Entries that are not edited keep their own spelling; this one is not turned into "transport":
  // "http".
  EXPECT_EQ(doc["mcpServers"]["keep"]["type"], "streamable-http");
  EXPECT_EQ(doc["mcpServers"]["new"], mcp_server_config_to_json(added));
  // The new entry belongs in the member the file already uses. A second one named "servers" would
  // make the next read fail with a duplicate field.
  EXPECT_FALSE(doc.contains("servers"));

  auto again = mcp_config_upsert_server(path, "old", stdio_server("y"));
  ASSERT_TRUE(again.has_value());
  // "old" does not read as a server because of `cwd`, yet it counts as replaced: the check looks
  // at the names in the document, not at the entries that load.
  EXPECT_TRUE(again->replaced);
  EXPECT_EQ(mcp_config_read_file(path)->servers.at("old"), stdio_server("y"));
  EXPECT_EQ(mcp_overwrite_notice("old", path), "overwriting existing MCP server `old` in " + path.string());
}

TEST(McpConfigEdit, NewFilesUnparsableFilesAndBadNames) {
  TempDir dir("mcp-edit");
  // Neither parent folder exists yet, so the upsert has to create both.
  const auto fresh = dir / "deep/er/mcp.json";
  ASSERT_TRUE(mcp_config_upsert_server(fresh, "a", stdio_server("x")).has_value());
  EXPECT_EQ(testing::mode_of(fresh), 0600u);
  EXPECT_EQ(mcp_config_read_file(fresh)->servers.at("a"), stdio_server("x"));

  const auto broken = dir / "broken.json";
  // After "a": comes a closing brace where a value belongs, at column 19, the position the error
  // names.
  const std::string bytes = "{\"servers\": {\"a\": }\n";
  testing::write_file(broken, bytes);
  auto failed = mcp_config_upsert_server(broken, "a", stdio_server("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, McpConfigIoError::Kind::kInvalidData);
  EXPECT_TRUE(failed.error().to_string().starts_with("mcp.json: expected value at line 1 column 19"))
      << failed.error().to_string();
  EXPECT_EQ(testing::read_file(broken), bytes) << "an unparsable file stays byte for byte";
  EXPECT_FALSE(mcp_config_remove_server(broken, "a").has_value());

  auto bad_name = mcp_config_upsert_server(dir / "never.json", "a b", stdio_server("x"));
  ASSERT_FALSE(bad_name.has_value());
  // kInvalidInput marks a fault in the caller's argument, kInvalidData one in the file's content.
  // The name is checked before the path is touched, so no file appears.
  EXPECT_EQ(bad_name.error().kind, McpConfigIoError::Kind::kInvalidInput);
  EXPECT_FALSE(std::filesystem::exists(dir / "never.json"));

  // Comparing the result with a bool also demands that it holds a value, so an error fails here
  // too. Testing the result itself for truth would only tell that no error occurred, even when it
  // holds false.
  EXPECT_EQ(mcp_config_remove_server(fresh, "missing"), false);
  EXPECT_EQ(mcp_config_remove_server(fresh, "a"), true);
  // Taking out the last entry leaves a file that still reads, as a configuration without servers.
  EXPECT_TRUE(mcp_config_read_file(fresh)->servers.empty());
  EXPECT_TRUE(mcp_config_read_file(dir / "absent.json")->servers.empty()) << "a missing file is empty";
}

}  // namespace
}  // namespace tevra::mcp
