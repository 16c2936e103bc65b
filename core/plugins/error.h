// The one error of the plugin machinery: manifests, catalogues, the plugins state file, sources,
// placement and dependency checks. Its text is what `pavix plugin` prints and what start-up
// logs; the loader writes "plugin {root}: " before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tevra::plugins {

enum class UnsatisfiedReason : std::uint8_t { kNotEnabled, kNotFound };

// "not-enabled" / "not-found"
std::string_view unsatisfied_reason_label(UnsatisfiedReason reason);

struct PluginError {
  enum class Kind : std::uint8_t {
    kIo,
    kMissingManifest,
    kMissingMarketplace,
    kParse,
    kInvalid,
    kState,
    kSource,
    kDependencyUnsatisfied,
    kDependencyCycle,
    kDependencyNotFound,
    kCrossMarketplaceBlocked,
    kOther,
  };
  Kind kind = Kind::kOther;
  std::filesystem::path path;     // kIo, kMissingManifest, kMissingMarketplace, kParse, kInvalid, kState
  std::string message;            // the OS, reader or install error's text; kOther's message
  std::vector<std::string> refs;  // kDependency*: plugin, qualified, required / chain / ref, required-by
  UnsatisfiedReason reason = UnsatisfiedReason::kNotFound;

  static PluginError io(std::filesystem::path path, std::string os_text);
  static PluginError io_errno(std::filesystem::path path, int code);
  static PluginError missing_manifest(std::filesystem::path root);
  static PluginError missing_marketplace(std::filesystem::path folder);
  static PluginError parse(std::filesystem::path file, std::string message);
  static PluginError invalid(std::filesystem::path file, std::string message);
  static PluginError state(std::filesystem::path file, std::string message);
  // An install (download, unpacking, git) error's own text.
  static PluginError source(std::string install_error_text);
  static PluginError unsatisfied(std::string plugin, std::string qualified, std::string needs,
                                 UnsatisfiedReason reason);
  static PluginError cycle(std::vector<std::string> chain);
  static PluginError not_found(std::string ref, std::string required_by);
  static PluginError cross_marketplace(std::string ref, std::string required_by);
  static PluginError other(std::string message);

  std::string to_string() const;
};

}  // namespace tevra::plugins
