/*
 * Finds, reads and formats the JSON file of model capabilities, and picks entries from the loaded
 * list by base URL. Loading is lenient: with no home folder, no readable file or text that does
 * not decode, the result is an empty list and no error. Nothing here writes to disk;
 * capability_cache_text only returns the text to store.
 */
#include "core/provider/capability_cache.h"

#include <fstream>
#include <sstream>

#include "core/json/json.h"
#include "core/platform/paths.h"

// The quoted names are the keys in the stored file, so renaming one cuts the link to files written
// before.
template <>
struct tevra::json::Describe<tevra::provider::CacheEntry> {
  using E = tevra::provider::CacheEntry;
  static constexpr std::string_view name = "CacheEntry";
  static inline const auto fields = std::tuple{field("base_url", &E::base_url),
                                               field("model_id", &E::model_id),
                                               field("context_window_tokens", &E::context_window_tokens, null_if_none),
                                               field("reasoning_levels", &E::reasoning_levels, defaulted),
                                               field("supports_chat", &E::supports_chat, defaulted),
                                               field("supports_stream", &E::supports_stream, defaulted),
                                               field("model_base_url", &E::model_base_url, omit_if_none),
                                               field("is_default", &E::is_default, defaulted),
                                               field("fetched_at_unix", &E::fetched_at_unix)};
};

template <>
struct tevra::json::Describe<tevra::provider::CapabilityCache> {
  using C = tevra::provider::CapabilityCache;
  static constexpr std::string_view name = "CapabilityCache";
  static inline const auto fields = std::tuple{field("entries", &C::entries, defaulted)};
};

namespace tevra::provider {

// TEVRA_HOME wins over the user's settings folder. The result is empty when neither is available,
// and callers must expect that.
std::optional<std::filesystem::path> program_home() {
  if (auto home = platform::env_nonempty("TEVRA_HOME")) return std::filesystem::path(*home);
  return platform::user_settings_dir();
}

std::optional<std::filesystem::path> capability_cache_path() {
  auto home = program_home();
  if (!home) return std::nullopt;
  return *home / "model_capabilities.json";
}

// A caller cannot tell a missing file from a damaged one. Decoding is all or nothing: if it fails,
// no entries are kept.
std::vector<CacheEntry> capability_cache_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto cache = json::read_json_text<CapabilityCache>(ss.str());
  if (!cache) return {};
  return std::move(cache->entries);
}

std::vector<CacheEntry> capability_cache_load() {
  auto path = capability_cache_path();
  if (!path) return {};
  return capability_cache_read(*path);
}

std::string capability_cache_text(const std::vector<CacheEntry>& entries) {
  auto value = json::to_ordered_json(CapabilityCache{entries});
  // Every field is plain text, numbers and booleans, so writing cannot fail; keep a valid file
  // if it ever did.
  if (!value) return "{\n  \"entries\": []\n}\n";
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw.
  return value->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<CacheEntry> cache_entries_for_base_url(const std::vector<CacheEntry>& entries, std::string_view url) {
  std::vector<CacheEntry> out;
  for (const auto& e : entries) {
    if (e.base_url == url) out.push_back(e);
  }
  return out;
}

// The first entry flagged as default wins, even if a later one is flagged too; with no flag the
// first match is used. For A, B (default), C (default) the answer is B.
std::optional<CacheEntry> cache_default_entry_for_base_url(const std::vector<CacheEntry>& entries,
                                                           std::string_view url) {
  const auto mine = cache_entries_for_base_url(entries, url);
  for (const auto& e : mine) {
    if (e.is_default) return e;
  }
  if (!mine.empty()) return mine.front();
  return std::nullopt;
}

// Returns a reference into the entry, so the entry must outlive its use; do not pass a temporary
// and keep the result.
const std::string& capability_entry_base_url(const CacheEntry& entry) {
  return entry.model_base_url ? *entry.model_base_url : entry.base_url;
}

}  // namespace tevra::provider
