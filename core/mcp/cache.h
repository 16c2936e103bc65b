// The tool-schema cache: per server configuration (identified by a fingerprint of its transport,
// placeholders unexpanded) the tools it last listed, one JSON file each under
// `<home>/.pavix/mcp/cache`, so a start can offer a known server's tools without starting it.
// Also the pruning of old cache entries and stdio server logs, run when a manager starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/config.h"
#include "core/platform/os_error.h"

namespace tevra::mcp {

struct SerializableToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // any JSON value, as the server gave it
  std::optional<bool> read_only_hint;
  bool operator==(const SerializableToolSpec&) const = default;
};

struct SchemaCacheEntry {
  std::string fingerprint;
  std::string server_name;
  std::vector<SerializableToolSpec> schema;
  std::int64_t written_at_unix = 0;
  bool operator==(const SchemaCacheEntry&) const = default;
};

inline constexpr std::int64_t kSchemaCacheMaxAgeSecs = 2'592'000;  // 30 days
inline constexpr std::int64_t kLogMaxAgeSecs = 604'800;            // 7 days

std::filesystem::path mcp_schema_cache_dir(const std::filesystem::path& home);
std::filesystem::path mcp_logs_dir(const std::filesystem::path& home);

// SHA-256 (64 lowercase hex digits) of "stdio" NUL command NUL args (NUL-separated) NUL sorted
// env names (NUL-separated), or "http" NUL url NUL sorted header names (NUL-separated).
std::string mcp_schema_fingerprint(const McpTransportSpec& spec);

// The entry for the fingerprint; nothing when the file is missing, unreadable, malformed or for
// another fingerprint.
std::optional<SchemaCacheEntry> mcp_schema_cache_read(const std::filesystem::path& home, std::string_view fingerprint);
// The entry as `<fingerprint>.json`, pretty-printed, no line end after the closing brace.
std::expected<void, platform::OsError> mcp_schema_cache_write(const std::filesystem::path& home,
                                                              const SchemaCacheEntry& entry);
std::string mcp_schema_cache_entry_text(const SchemaCacheEntry& entry);

// Deletes cache entries written more than 30 days before `now_unix` (an age of exactly 30 days
// stays); unreadable and malformed files stay. Nothing is reported.
void mcp_schema_cache_prune(const std::filesystem::path& home, std::int64_t now_unix);
// Deletes `.log` files in the logs folder last modified more than 7 days before `now`.
void mcp_logs_prune(const std::filesystem::path& home, std::filesystem::file_time_type now);

// Seconds since 1970 by the system clock; 0 before 1970.
std::int64_t unix_now_secs();

}  // namespace tevra::mcp
