// The error of every download, unpacking and skill installation step. The plugin machinery
// carries it unchanged; the install_skill tool puts its own prefix in front of the text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tevra::skills::install {

struct InstallError {
  enum class Kind : std::uint8_t {
    kInvalidSource,       // message
    kSourceNotFound,      // path
    kFetchFailed,         // stage ("http", "git", "tempdir"), message
    kSizeExceeded,        // seen, limit
    kTooManyEntries,      // seen, limit (entries of one archive)
    kExtractFailed,       // message
    kArchivePathEscapes,  // name (the entry name as stored)
    kNoSkillFound,        // path
    kPlaceFailed,         // name (the skill), message
    kCancelled,
  };
  Kind kind = Kind::kExtractFailed;
  std::string message;
  std::string stage;
  std::string name;
  std::filesystem::path path;
  std::uint64_t seen = 0;
  std::uint64_t limit = 0;

  static InstallError invalid_source(std::string message);
  static InstallError source_not_found(std::filesystem::path path);
  static InstallError fetch_failed(std::string stage, std::string message);
  static InstallError size_exceeded(std::uint64_t seen, std::uint64_t limit);
  static InstallError too_many_entries(std::uint64_t seen, std::uint64_t limit);
  static InstallError extract_failed(std::string message);
  static InstallError path_escapes(std::string entry_name);
  static InstallError no_skill_found(std::filesystem::path path);
  static InstallError place_failed(std::string skill_name, std::string message);
  static InstallError cancelled();

  // "invalid source: {}", "source not found: {}", "fetch failed ({}): {}", "size exceeded: seen
  // {} bytes, limit {}", "too many entries: seen {} entries, limit {}", "extract failed: {}", "archive path escapes target: {}", "no SKILL.md
  // found under {}", "place failed for '{}': {}", "cancelled".
  std::string to_string() const;
  bool operator==(const InstallError&) const = default;
};

}  // namespace tevra::skills::install
