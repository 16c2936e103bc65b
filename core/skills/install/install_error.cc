/*
 * Builds the error values for the install steps and turns them into text. Each factory starts from
 * a default InstallError, sets the kind and fills only the fields that kind uses. to_string()
 * later switches on the kind and reads those same fields, so a factory and its case must change
 * together.
 */
#include "core/skills/install/install_error.h"

#include <utility>

namespace tevra::skills::install {

InstallError InstallError::invalid_source(std::string message) {
  InstallError e;
  e.kind = Kind::kInvalidSource;
  e.message = std::move(message);
  return e;
}

InstallError InstallError::source_not_found(std::filesystem::path path) {
  InstallError e;
  e.kind = Kind::kSourceNotFound;
  e.path = std::move(path);
  return e;
}

// The stage ends up in parentheses: "tempdir" with "failed to allocate unique tempdir" reads
// "fetch failed (tempdir): failed to allocate unique tempdir".
InstallError InstallError::fetch_failed(std::string stage, std::string message) {
  InstallError e;
  e.kind = Kind::kFetchFailed;
  e.stage = std::move(stage);
  e.message = std::move(message);
  return e;
}

InstallError InstallError::size_exceeded(std::uint64_t seen, std::uint64_t limit) {
  InstallError e;
  e.kind = Kind::kSizeExceeded;
  e.seen = seen;
  e.limit = limit;
  return e;
}

InstallError InstallError::too_many_entries(std::uint64_t seen, std::uint64_t limit) {
  // Both limit errors carry the same two numbers, so only the kind is replaced; it decides whether
  // to_string() says "bytes" or "entries".
  InstallError e = size_exceeded(seen, limit);
  e.kind = Kind::kTooManyEntries;
  return e;
}

InstallError InstallError::extract_failed(std::string message) {
  InstallError e;
  e.kind = Kind::kExtractFailed;
  e.message = std::move(message);
  return e;
}

InstallError InstallError::path_escapes(std::string entry_name) {
  InstallError e;
  e.kind = Kind::kArchivePathEscapes;
  // The entry name goes into name, not path, and to_string() reads it from there.
  e.name = std::move(entry_name);
  return e;
}

InstallError InstallError::no_skill_found(std::filesystem::path path) {
  InstallError e;
  e.kind = Kind::kNoSkillFound;
  e.path = std::move(path);
  return e;
}

InstallError InstallError::place_failed(std::string skill_name, std::string message) {
  InstallError e;
  e.kind = Kind::kPlaceFailed;
  e.name = std::move(skill_name);
  e.message = std::move(message);
  return e;
}

InstallError InstallError::cancelled() {
  InstallError e;
  e.kind = Kind::kCancelled;
  return e;
}

// The switch has no default, so a compiler that checks enum switches can point out a new kind
// without a case here.
std::string InstallError::to_string() const {
  switch (kind) {
    case Kind::kInvalidSource: return "invalid source: " + message;
    case Kind::kSourceNotFound: return "source not found: " + path.string();
    case Kind::kFetchFailed: return "fetch failed (" + stage + "): " + message;
    case Kind::kSizeExceeded:
      return "size exceeded: seen " + std::to_string(seen) + " bytes, limit " + std::to_string(limit);
    case Kind::kTooManyEntries:
      return "too many entries: seen " + std::to_string(seen) + " entries, limit " + std::to_string(limit);
    case Kind::kExtractFailed: return "extract failed: " + message;
    case Kind::kArchivePathEscapes: return "archive path escapes target: " + name;
    case Kind::kNoSkillFound: return "no SKILL.md found under " + path.string();
    case Kind::kPlaceFailed: return "place failed for '" + name + "': " + message;
    case Kind::kCancelled: return "cancelled";
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

}  // namespace tevra::skills::install
