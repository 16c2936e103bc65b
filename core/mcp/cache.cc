/*
 * Keeps one JSON file per server configuration, named by a hash of that configuration, and deletes
 * files that have grown too old. The fingerprint made from a transport spec names the file and is
 * repeated inside it, and a read insists that the two agree. Reading and pruning entries share one
 * parser that turns each failure into "no entry", so a bad file is a cache miss for the reader and
 * is left in place by the pruner. No state is kept in memory between calls; the folders under the
 * home directory are all that instances share.
 */
#include "core/mcp/cache.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"

namespace tevra::json {

template <>
struct Describe<mcp::SerializableToolSpec> {
  static constexpr std::string_view name = "SerializableToolSpec";
  // A tool without a hint is written without the key, so "not stated" stays distinct from false
  // after a round trip.
  static inline const auto fields = std::tuple{
      field("name", &mcp::SerializableToolSpec::name), field("description", &mcp::SerializableToolSpec::description),
      field("input_schema", &mcp::SerializableToolSpec::input_schema),
      field("read_only_hint", &mcp::SerializableToolSpec::read_only_hint, omit_if_none)};
};
template <>
struct Describe<mcp::SchemaCacheEntry> {
  static constexpr std::string_view name = "SchemaCacheEntry";
  // The file shows the keys in this order. An entry lacking written_at_unix is refused on reading,
  // even though the struct member starts at 0.
  static inline const auto fields = std::tuple{field("fingerprint", &mcp::SchemaCacheEntry::fingerprint),
                                               field("server_name", &mcp::SchemaCacheEntry::server_name),
                                               field("schema", &mcp::SchemaCacheEntry::schema),
                                               field("written_at_unix", &mcp::SchemaCacheEntry::written_at_unix)};
};

}  // namespace tevra::json

namespace tevra::mcp {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file ends up as empty text, not as nothing; the JSON read in read_entry() then turns
  // it down.
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!base::utf8_is_valid(text)) return std::nullopt;
  return text;
}

std::optional<SchemaCacheEntry> read_entry(const fs::path& file) {
  auto text = read_utf8(file);
  if (!text) return std::nullopt;
  auto entry = json::read_json_text<SchemaCacheEntry>(*text);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace

fs::path mcp_schema_cache_dir(const fs::path& home) { return home / ".pavix" / "mcp" / "cache"; }
fs::path mcp_logs_dir(const fs::path& home) { return home / ".pavix" / "mcp" / "logs"; }

// Only the names of environment variables and headers are hashed, so a new token value keeps the
// fingerprint while an added header changes it. Arguments keep their order because it matters to
// the command; names are sorted. For example npx with arguments -y and server-x and variables B
// and A gives stdio, npx, -y, server-x, A, B with a NUL between neighbours.
std::string mcp_schema_fingerprint(const McpTransportSpec& spec) {
  std::string bytes;
  auto join_into = [&bytes](const auto& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) bytes.push_back('\0');
      bytes += items[i];
    }
  };
  auto names_of = [](const std::map<std::string, std::string>& map) {
    std::vector<std::string> names;
    for (const auto& [name, value] : map) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  };
  if (const auto* stdio = std::get_if<McpStdioSpec>(&spec)) {
    // The NUL is appended as a character because a string built from a literal with a NUL inside
    // would end there.
    bytes = std::string("stdio") + '\0' + stdio->command + '\0';
    join_into(stdio->args);
    // Written even when both lists are empty, so a bare command ends in two NULs.
    bytes.push_back('\0');
    join_into(names_of(stdio->env));
  } else {
    const auto& http = std::get<McpHttpSpec>(spec);
    bytes = std::string("http") + '\0' + http.url + '\0';
    join_into(names_of(http.headers));
  }
  return base::sha256_hex(bytes);
}

std::optional<SchemaCacheEntry> mcp_schema_cache_read(const fs::path& home, std::string_view fingerprint) {
  auto entry = read_entry(mcp_schema_cache_dir(home) / (std::string(fingerprint) + ".json"));
  // The file name alone is not enough: a valid entry copied to another fingerprint's name counts
  // as a miss.
  if (!entry || entry->fingerprint != fingerprint) return std::nullopt;
  return entry;
}

std::string mcp_schema_cache_entry_text(const SchemaCacheEntry& entry) {
  auto doc = json::to_ordered_json(entry);
  if (!doc) return "{}";
  // With the replace handler, invalid UTF-8 from a server becomes U+FFFD; the default handler
  // would throw here.
  return doc->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, platform::OsError> mcp_schema_cache_write(const fs::path& home, const SchemaCacheEntry& entry) {
  const fs::path dir = mcp_schema_cache_dir(home);
  // The folder may not exist on a first run, and a failure to make it is returned before any entry
  // is written.
  if (auto made = platform::ensure_private_dir(dir); !made) return std::unexpected(made.error());
  // Written through a temporary file and a rename, so another instance never reads half an
  // entry; the original format writes the file in place.
  return platform::atomic_write(dir / (entry.fingerprint + ".json"), mcp_schema_cache_entry_text(entry));
}

void mcp_schema_cache_prune(const fs::path& home, std::int64_t now_unix) {
  std::error_code ec;
  fs::directory_iterator it(mcp_schema_cache_dir(home), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& e = *it;
    std::error_code type_ec;
    // The comparison is case-sensitive, so entry.JSON is skipped, and so is a folder named
    // sub.json.
    if (e.is_directory(type_ec) || e.path().extension() != ".json") continue;
    auto entry = read_entry(e.path());
    if (!entry) continue;
    // Saturating: an entry from the far past or future must not wrap around.
    std::int64_t age = 0;
    // Overflow needs operands of opposite sign. With now at 3,000,000 and the smallest 64-bit
    // value as written time, the age becomes the maximum and the entry goes; in the opposite case
    // it becomes the minimum and the entry stays.
    if (__builtin_sub_overflow(now_unix, entry->written_at_unix, &age)) {
      age = entry->written_at_unix < 0 ? std::numeric_limits<std::int64_t>::max()
                                       : std::numeric_limits<std::int64_t>::min();
    }
    // An entry dated in the future has a negative age and therefore stays.
    if (age > kSchemaCacheMaxAgeSecs) {
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  }
}

void mcp_logs_prune(const fs::path& home, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(mcp_logs_dir(home), ec);
  if (ec) return;
  // Computed in the file clock, whose epoch need not be 1970, so a value from unix_now_secs()
  // would not fit here.
  const auto cutoff = now - std::chrono::seconds(kLogMaxAgeSecs);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& e = *it;
    std::error_code type_ec;
    if (e.is_directory(type_ec) || e.path().extension() != ".log") continue;
    std::error_code time_ec;
    const auto modified = e.last_write_time(time_ec);
    // A file whose time cannot be read is kept, as its age is unknown.
    if (time_ec) continue;
    if (modified < cutoff) {
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  }
}

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace tevra::mcp
