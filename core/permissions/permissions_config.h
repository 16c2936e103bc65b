// The `permissions` block of a settings file: rule texts kept as written (they are parsed only
// when a rule set is built) and extra workspace folders. Shared by the settings loader, the rule
// set builder and the start-up code.
#pragma once

#include <string>
#include <vector>

namespace tevra::permissions {

struct PermissionsConfig {
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
  std::vector<std::string> additional_directories;
  bool operator==(const PermissionsConfig&) const = default;
};

// `later`'s entries appended after `earlier`'s, list by list; nothing de-duplicated.
PermissionsConfig permissions_config_merge(PermissionsConfig earlier, const PermissionsConfig& later);

}  // namespace tevra::permissions
