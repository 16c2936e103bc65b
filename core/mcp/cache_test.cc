/*
 * Checks the schema cache and both pruning functions against real files in temporary folders.
 * Expected fingerprints are hashes of byte strings spelled out here, so a change in the hashed
 * layout shows up at once. Good entries are written through the cache itself, while malformed or
 * misplaced ones are put straight into its folder, and then each is read back or pruned. The
 * current time is an argument of the pruning functions, which lets the tests place files right at
 * the age limits.
 */
#include "core/mcp/cache.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string sha(std::string_view bytes) { return base::sha256_hex(bytes); }

TEST(SchemaCache, Fingerprints) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literal; without it the text would end at the first
  // one. The last NUL separates the arguments from the variable names and is there although no
  // name follows.
  EXPECT_EQ(mcp_schema_fingerprint(McpStdioSpec{"node", {"server.js"}, {}}), sha("stdio\0node\0server.js\0"s));
  // B is given before A but hashed after it, while the arguments stay in the order given.
  EXPECT_EQ(mcp_schema_fingerprint(McpStdioSpec{"npx", {"-y", "server-x"}, {{"B", "1"}, {"A", "2"}}}),
            sha("stdio\0npx\0-y\0server-x\0A\0B"s));
  // One NUL follows the command and one follows the empty argument list, hence two at the end.
  EXPECT_EQ(mcp_schema_fingerprint(McpStdioSpec{"cmd", {}, {}}), sha("stdio\0cmd\0\0"s));
  EXPECT_EQ(mcp_schema_fingerprint(McpHttpSpec{"https://h/mcp", std::nullopt, {{"X-B", "1"}, {"Authorization", "t"}}}),
            sha("http\0https://h/mcp\0Authorization\0X-B"s));

  const McpStdioSpec base{"npx", {"-y"}, {{"A", "one"}}};
  const std::string fp = mcp_schema_fingerprint(base);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(mcp_schema_fingerprint(McpStdioSpec{"npx", {"-y"}, {{"A", "two"}}}), fp) << "values do not count";
  EXPECT_NE(mcp_schema_fingerprint(McpStdioSpec{"npx", {"-y"}, {{"A", "one"}, {"C", ""}}}), fp) << "names do";
  // The URL is hashed as written, so hosts that differ only in case count as two servers.
  EXPECT_NE(mcp_schema_fingerprint(McpHttpSpec{"https://H/mcp", std::nullopt, {}}),
            mcp_schema_fingerprint(McpHttpSpec{"https://h/mcp", std::nullopt, {}}));
  // Only the header name is hashed, so a placeholder and any other value under the same name give
  // the same result.
  EXPECT_EQ(mcp_schema_fingerprint(McpHttpSpec{"https://h", std::nullopt, {{"Authorization", "${secret:API}"}}}),
            mcp_schema_fingerprint(McpHttpSpec{"https://h", std::nullopt, {{"Authorization", "other"}}}));
}

// The two tools differ in each optional respect: one has an object schema and a hint, the other an
// empty description, an array as schema and no hint. A round trip thus covers a schema that is not
// an object as well as a missing key.
SchemaCacheEntry entry(std::string fingerprint, std::int64_t written) {
  return SchemaCacheEntry{std::move(fingerprint),
                          "srv",
                          {SerializableToolSpec{"echo", "Echoes", nlohmann::json{{"type", "object"}}, true},
                           SerializableToolSpec{"plain", "", nlohmann::json::array({1, "x"}), std::nullopt}},
                          written};
}

TEST(SchemaCache, WriteReadAndIgnoredFiles) {
  TempDir home("mcp-cache");
  const std::string fp(64, 'a');
  ASSERT_TRUE(mcp_schema_cache_write(home.path(), entry(fp, 1234)).has_value());
  const fs::path file = mcp_schema_cache_dir(home.path()) / (fp + ".json");
  const std::string text = testing::read_file(file);
  // Comparing the opening as text pins the key order and the indent of two, which reading the
  // entry back would not notice.
  EXPECT_TRUE(text.starts_with("{\n  \"fingerprint\": \"" + fp + "\",\n  \"server_name\": \"srv\",\n  \"schema\": [\n"))
      << text;
  EXPECT_TRUE(text.ends_with("  \"written_at_unix\": 1234\n}")) << "no line end after the closing brace";
  EXPECT_NE(text.find("\"read_only_hint\": true"), std::string::npos);
  // There are two tools but one occurrence, so the key is absent for the second rather than
  // written as null.
  EXPECT_EQ(testing::count_of(text, "read_only_hint"), 1u) << "left out when the tool has none";
  EXPECT_EQ(mcp_schema_cache_read(home.path(), fp), entry(fp, 1234));

  const std::string other(64, 'b');
  // The file is a well-formed entry for the first fingerprint stored under the name of another;
  // only the fingerprint inside gives it away.
  testing::write_file(mcp_schema_cache_dir(home.path()) / (other + ".json"), mcp_schema_cache_entry_text(entry(fp, 1)));
  EXPECT_FALSE(mcp_schema_cache_read(home.path(), other).has_value()) << "an entry for another fingerprint";
  // The next three files share this name and differ only from written_at_unix on, so that part
  // alone decides whether the read succeeds.
  const std::string c(64, 'c');
  testing::write_file(mcp_schema_cache_dir(home.path()) / (c + ".json"),
                      R"({"fingerprint":")" + c + R"(","server_name":"s","schema":[]})");
  EXPECT_FALSE(mcp_schema_cache_read(home.path(), c).has_value()) << "written_at_unix is required";
  testing::write_file(mcp_schema_cache_dir(home.path()) / (c + ".json"),
                      R"({"fingerprint":")" + c + R"(","server_name":"s","schema":[],"written_at_unix":1.5})");
  EXPECT_FALSE(mcp_schema_cache_read(home.path(), c).has_value()) << "a fraction is no time";
  testing::write_file(mcp_schema_cache_dir(home.path()) / (c + ".json"),
                      R"({"fingerprint":")" + c + R"(","server_name":"s","schema":[],"written_at_unix":2,"extra":1})");
  EXPECT_TRUE(mcp_schema_cache_read(home.path(), c).has_value()) << "unknown keys are ignored";
  EXPECT_FALSE(mcp_schema_cache_read(home.path(), std::string(64, 'd')).has_value());
}

TEST(SchemaCache, PruneBoundaries) {
  TempDir home("mcp-cache");
  const fs::path dir = mcp_schema_cache_dir(home.path());
  // At a time of 3,000,000 the limit of 2,592,000 seconds falls at 408,000. The entry written then
  // is exactly at the limit, the one from 407,999 is a second past it, and the one from 9,000,000
  // has an age of -6,000,000.
  const std::string old(64, '1'), edge(64, '2'), future(64, '3');
  ASSERT_TRUE(mcp_schema_cache_write(home.path(), entry(old, 407'999)).has_value());
  ASSERT_TRUE(mcp_schema_cache_write(home.path(), entry(edge, 408'000)).has_value());
  ASSERT_TRUE(mcp_schema_cache_write(home.path(), entry(future, 9'000'000)).has_value());
  // This file and the next hold an entry written at second 1, old enough to delete, so only their
  // names keep them.
  testing::write_file(dir / "entry.JSON", mcp_schema_cache_entry_text(entry(old, 1)));
  testing::write_file(dir / "noext", mcp_schema_cache_entry_text(entry(old, 1)));
  // Without a readable time there is no age to judge, so the file has to stay.
  testing::write_file(dir / "broken.json", "{");
  fs::create_directories(dir / "sub.json");
  mcp_schema_cache_prune(home.path(), 3'000'000);
  EXPECT_FALSE(fs::exists(dir / (old + ".json"))) << "age 2,592,001";
  EXPECT_TRUE(fs::exists(dir / (edge + ".json"))) << "age 2,592,000 is kept";
  EXPECT_TRUE(fs::exists(dir / (future + ".json")));
  for (const char* kept : {"entry.JSON", "noext", "broken.json", "sub.json"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;

  // Nothing was written under this home, so both folders are missing and each call has to return
  // without throwing.
  TempDir empty("mcp-cache");
  mcp_schema_cache_prune(empty.path(), 3'000'000);  // a missing folder is no error
  mcp_logs_prune(empty.path(), fs::file_time_type::clock::now());
}

TEST(SchemaCache, LogPrune) {
  TempDir home("mcp-logs");
  const fs::path dir = mcp_logs_dir(home.path());
  const auto now = fs::file_time_type::clock::now();
  // Ages count back from the same captured time that is later handed to mcp_logs_prune(), so the
  // time the test takes to run does not shift them.
  auto make = [&](const char* name, std::chrono::seconds age) {
    testing::write_file(dir / name, "x");
    fs::last_write_time(dir / name, now - age);
  };
  make("old-1.log", std::chrono::seconds(kLogMaxAgeSecs + 1));
  make("recent-2.log", std::chrono::hours(24 * 6));
  // Twice the limit in age, so this file and notes.txt survive by their extension alone.
  make("server.LOG", std::chrono::seconds(kLogMaxAgeSecs * 2));
  make("notes.txt", std::chrono::seconds(kLogMaxAgeSecs * 2));
  mcp_logs_prune(home.path(), now);
  EXPECT_FALSE(fs::exists(dir / "old-1.log"));
  EXPECT_TRUE(fs::exists(dir / "recent-2.log"));
  EXPECT_TRUE(fs::exists(dir / "server.LOG"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

}  // namespace
}  // namespace tevra::mcp
