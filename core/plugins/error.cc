/*
 * Builds plugin errors and turns them into text. The static makers fill just the fields their kind
 * needs, mostly through two small helpers, and to_string() picks the wording by kind. For
 * dependency errors the two sides agree only by position in refs, so a change to the order in a
 * maker has to be matched in to_string().
 */
#include "core/plugins/error.h"

#include <utility>

#include "core/platform/os_error.h"

namespace tevra::plugins {
namespace {

// The message stays empty for the missing-manifest and missing-marketplace kinds, whose wording
// needs only the path.
PluginError with_path(PluginError::Kind kind, std::filesystem::path path, std::string message = {}) {
  PluginError e;
  e.kind = kind;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

PluginError with_refs(PluginError::Kind kind, std::vector<std::string> refs) {
  PluginError e;
  e.kind = kind;
  e.refs = std::move(refs);
  return e;
}

}  // namespace

std::string_view unsatisfied_reason_label(UnsatisfiedReason reason) {
  return reason == UnsatisfiedReason::kNotEnabled ? "not-enabled" : "not-found";
}

PluginError PluginError::io(std::filesystem::path path, std::string os_text) {
  return with_path(Kind::kIo, std::move(path), std::move(os_text));
}
PluginError PluginError::io_errno(std::filesystem::path path, int code) {
  // A temporary with its second field left empty, made only to get the system's text for the code.
  platform::OsError os{code, {}};
  return io(std::move(path), os.os_text());
}
PluginError PluginError::missing_manifest(std::filesystem::path root) {
  return with_path(Kind::kMissingManifest, std::move(root));
}
PluginError PluginError::missing_marketplace(std::filesystem::path folder) {
  return with_path(Kind::kMissingMarketplace, std::move(folder));
}
PluginError PluginError::parse(std::filesystem::path file, std::string message) {
  return with_path(Kind::kParse, std::move(file), std::move(message));
}
PluginError PluginError::invalid(std::filesystem::path file, std::string message) {
  return with_path(Kind::kInvalid, std::move(file), std::move(message));
}
PluginError PluginError::state(std::filesystem::path file, std::string message) {
  return with_path(Kind::kState, std::move(file), std::move(message));
}
// Carries no path: to_string() returns the text as it stands, without a prefix.
PluginError PluginError::source(std::string install_error_text) {
  PluginError e;
  e.kind = Kind::kSource;
  e.message = std::move(install_error_text);
  return e;
}
PluginError PluginError::unsatisfied(std::string plugin, std::string qualified, std::string needs,
                                     UnsatisfiedReason reason) {
  // Positions 0, 1 and 2 are the plugin, its qualified name and what it needs; the reason has a
  // field of its own.
  PluginError e = with_refs(Kind::kDependencyUnsatisfied, {std::move(plugin), std::move(qualified), std::move(needs)});
  e.reason = reason;
  return e;
}
// The chain should already end with the plugin that closes the loop, as the resolver builds it;
// nothing here adds it.
PluginError PluginError::cycle(std::vector<std::string> chain) {
  return with_refs(Kind::kDependencyCycle, std::move(chain));
}
PluginError PluginError::not_found(std::string ref, std::string required_by) {
  return with_refs(Kind::kDependencyNotFound, {std::move(ref), std::move(required_by)});
}
PluginError PluginError::cross_marketplace(std::string ref, std::string required_by) {
  return with_refs(Kind::kCrossMarketplaceBlocked, {std::move(ref), std::move(required_by)});
}
PluginError PluginError::other(std::string message) {
  PluginError e;
  e.kind = Kind::kOther;
  e.message = std::move(message);
  return e;
}

std::string PluginError::to_string() const {
  const std::string p = path.string();
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without wording.
  switch (kind) {
    case Kind::kIo: return "io at " + p + ": " + message;
    case Kind::kMissingManifest: return "no plugin manifest under " + p + " (expected .pavix-plugin/plugin.json)";
    case Kind::kMissingMarketplace: return "no marketplace.json under " + p;
    case Kind::kParse: return "parse " + p + ": " + message;
    case Kind::kInvalid: return "invalid " + p + ": " + message;
    case Kind::kState: return "plugin state " + p + ": " + message;
    case Kind::kSource:
    case Kind::kOther: return message;
    case Kind::kDependencyUnsatisfied:
      // The makers supply enough entries; on an error filled in by hand with fewer, at() throws
      // std::out_of_range.
      return "dependency unsatisfied: plugin '" + refs.at(0) + "' (" + refs.at(1) + ") needs '" + refs.at(2) + "' (" +
             std::string(unsatisfied_reason_label(reason)) + ")";
    case Kind::kDependencyCycle: {
      std::string out = "dependency cycle: ";
      for (std::size_t i = 0; i < refs.size(); ++i) {
        // The arrow goes before each entry but the first, so a, b, a gives "a → b → a".
        if (i > 0) out += " → ";
        out += refs[i];
      }
      return out;
    }
    case Kind::kDependencyNotFound:
      return "dependency '" + refs.at(0) + "' (required by " + refs.at(1) + ") not found in any configured marketplace";
    case Kind::kCrossMarketplaceBlocked:
      return "cross-marketplace dependency '" + refs.at(0) + "' (required by " + refs.at(1) +
             ") blocked; add its marketplace to allowCrossMarketplaceDependenciesOn or install it manually first";
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

}  // namespace tevra::plugins
