// The session's memory of what the model has seen: the ReadTracker (files read or written, which
// the write and edit tools require before changing an existing file) and the ReadWindowCache (the
// windows returned in full, which answer a repeated read with the "unchanged" stub). Both key a
// file through read_tracking_key, so a file reached through a linked folder is one entry; the
// prompt pipeline's window eviction uses the same key through track_read_file_call.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/platform/model_path.h"

namespace tevra::tools {

namespace fs = std::filesystem;

// A file's last-write time as nanoseconds since the Unix epoch (0 when unknown).
using FileTime = std::int64_t;

struct FileStamp {
  std::array<std::uint8_t, 16> digest{};  // SHA-256 of the first 4096 bytes, cut to 16 bytes
  std::uint64_t size = 0;
  FileTime modified = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `bytes` (what was read or written) with the size and time from the metadata.
FileStamp file_stamp(std::uint64_t size, std::optional<FileTime> modified, std::string_view bytes);

// The one key every read record and lookup uses: the resolved path with its links followed
// (the real path when the file exists; for a missing file, its existing folders resolved).
std::string read_tracking_key(const fs::path& resolved_path);

struct ReadTracker {
  // Inserts or replaces the stamp for `path` (keyed through read_tracking_key).
  void record_read(const fs::path& path, const FileStamp& stamp);
  // Whether `path` has an entry; stamps are not compared.
  bool was_read(const fs::path& path) const;
  // Whether `current` (the stamp of the file on disk now) is the one recorded for `path`: nothing
  // has changed the file since the session last read or wrote it. False when it has no entry.
  bool unchanged_since_read(const fs::path& path, const FileStamp& current) const;
  std::optional<FileStamp> stamp(const fs::path& path) const;
  // Every tracked file as (key, size), in key order: what the "files in context" reminder lists.
  std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, FileStamp, std::less<>> entries_;
};

struct ReadWindowKey {
  std::string path;  // read_tracking_key of the resolved path
  std::uint64_t offset = 1;
  std::uint64_t limit = 2000;
  auto operator<=>(const ReadWindowKey&) const = default;
};

// The window of `path` as the cache keys it.
ReadWindowKey read_window_key(const fs::path& resolved_path, std::uint64_t offset, std::uint64_t limit);

struct ReadWindowCache {
  using Map = std::map<ReadWindowKey, FileTime>;

  std::optional<FileTime> lookup(const ReadWindowKey& key) const;
  void insert(const ReadWindowKey& key, FileTime modified);
  // Drops one window, so that repeating a read whose result was cut returns content again.
  void remove(const ReadWindowKey& key);
  // Drops every window of the file `path` (keyed through read_tracking_key).
  void forget_file(const fs::path& path);
  // Empties the cache (after compaction or when old tool results are cleared).
  void clear();
  Map snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  Map windows_;
};

// A JSON integer that is not negative (a parsed input holds it unsigned, a built one signed).
bool is_unsigned_integer(const nlohmann::json& v);

// Appends the window key of one read_file input (or one element of read_files' `files`):
// `path` (nothing when it is not a string), `offset` (else 1) and `limit` (else 2000), the path
// resolved against `working_dir`.
void track_read_file_call(std::vector<ReadWindowKey>& keys, const fs::path& working_dir, const nlohmann::json& input);

// ---- definitions ----------------------------------------------------------------------------

inline FileStamp file_stamp(std::uint64_t size, std::optional<FileTime> modified, std::string_view bytes) {
  FileStamp s;
  base::Sha256 hasher;
  hasher.update(bytes.substr(0, 4096));
  auto digest = hasher.finish();
  std::copy_n(digest.begin(), s.digest.size(), s.digest.begin());
  s.size = size;
  s.modified = modified.value_or(0);
  return s;
}

inline std::string read_tracking_key(const fs::path& resolved_path) {
  return platform::resolve_links_allow_missing(resolved_path).native();
}

inline void ReadTracker::record_read(const fs::path& path, const FileStamp& stamp) {
  std::string key = read_tracking_key(path);
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(key), stamp);
}

inline bool ReadTracker::was_read(const fs::path& path) const {
  std::string key = read_tracking_key(path);
  std::lock_guard lock(mu_);
  return entries_.contains(key);
}

inline bool ReadTracker::unchanged_since_read(const fs::path& path, const FileStamp& current) const {
  std::string key = read_tracking_key(path);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && it->second == current;
}

inline std::optional<FileStamp> ReadTracker::stamp(const fs::path& path) const {
  std::string key = read_tracking_key(path);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

inline std::vector<std::pair<std::string, std::uint64_t>> ReadTracker::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(entries_.size());
  for (const auto& [key, stamp] : entries_) out.emplace_back(key, stamp.size);
  return out;
}

inline ReadWindowKey read_window_key(const fs::path& resolved_path, std::uint64_t offset, std::uint64_t limit) {
  return ReadWindowKey{read_tracking_key(resolved_path), offset, limit};
}

inline std::optional<FileTime> ReadWindowCache::lookup(const ReadWindowKey& key) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

inline void ReadWindowCache::insert(const ReadWindowKey& key, FileTime modified) {
  std::lock_guard lock(mu_);
  windows_.insert_or_assign(key, modified);
}

inline void ReadWindowCache::remove(const ReadWindowKey& key) {
  std::lock_guard lock(mu_);
  windows_.erase(key);
}

inline void ReadWindowCache::forget_file(const fs::path& path) {
  const std::string key = read_tracking_key(path);
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [&](const auto& entry) { return entry.first.path == key; });
}

inline void ReadWindowCache::clear() {
  std::lock_guard lock(mu_);
  windows_.clear();
}

inline ReadWindowCache::Map ReadWindowCache::snapshot() const {
  std::lock_guard lock(mu_);
  return windows_;
}

inline std::size_t ReadWindowCache::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

inline bool is_unsigned_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

inline void track_read_file_call(std::vector<ReadWindowKey>& keys, const fs::path& working_dir,
                                 const nlohmann::json& input) {
  if (!input.is_object()) return;
  auto path = input.find("path");
  if (path == input.end() || !path->is_string()) return;
  auto unsigned_or = [&](const char* name, std::uint64_t fallback) {
    auto it = input.find(name);
    if (it == input.end() || !is_unsigned_integer(*it)) return fallback;
    return it->get<std::uint64_t>();
  };
  const fs::path resolved = platform::resolve_tool_path(working_dir, path->get_ref<const std::string&>());
  keys.push_back(read_window_key(resolved, unsigned_or("offset", 1), unsigned_or("limit", 2000)));
}

}  // namespace tevra::tools
