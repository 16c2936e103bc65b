// The models the product router lists, with their capabilities, kept in
// model_capabilities.json in the program's home folder. Model resolution and start-up read it;
// only model discovery (discovery.h) writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::provider {

struct CacheEntry {
  std::string base_url;  // the endpoint asked, exactly as configured
  std::string model_id;  // without the router prefix
  std::optional<std::uint64_t> context_window_tokens;
  std::vector<std::string> reasoning_levels;
  bool supports_chat = false;
  bool supports_stream = false;
  std::optional<std::string> model_base_url;
  bool is_default = false;
  std::uint64_t fetched_at_unix = 0;
  bool operator==(const CacheEntry&) const = default;
};

struct CapabilityCache {
  std::vector<CacheEntry> entries;
  bool operator==(const CapabilityCache&) const = default;
};

// The program's home folder: TEVRA_HOME when set, else .pavix in the user's home.
std::optional<std::filesystem::path> program_home();
std::optional<std::filesystem::path> capability_cache_path();

// The entries of the file at `path`; empty when it is missing, unreadable or malformed.
std::vector<CacheEntry> capability_cache_read(const std::filesystem::path& path);
std::vector<CacheEntry> capability_cache_load();
// The file's text: two-space indented JSON and a final line feed.
std::string capability_cache_text(const std::vector<CacheEntry>& entries);

std::vector<CacheEntry> cache_entries_for_base_url(const std::vector<CacheEntry>& entries, std::string_view url);
std::optional<CacheEntry> cache_default_entry_for_base_url(const std::vector<CacheEntry>& entries,
                                                           std::string_view url);
// Where a discovered model is called: its own endpoint when it has one.
const std::string& capability_entry_base_url(const CacheEntry& entry);

}  // namespace tevra::provider
