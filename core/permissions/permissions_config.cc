/*
 * Folds one permissions block into another by growing the by-value `earlier` and returning it;
 * `later` is only read.
 */
#include "core/permissions/permissions_config.h"

namespace tevra::permissions {

PermissionsConfig permissions_config_merge(PermissionsConfig earlier, const PermissionsConfig& later) {
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    // `earlier` is its own object, so merging a config with itself still never inserts a vector's
    // own range, which would be undefined.
    to.insert(to.end(), from.begin(), from.end());
  };
  // A list added to the struct needs a line here too, or `later`'s entries for it are silently
  // dropped.
  add(earlier.allow, later.allow);
  add(earlier.ask, later.ask);
  add(earlier.deny, later.deny);
  add(earlier.additional_directories, later.additional_directories);
  return earlier;
}

}  // namespace tevra::permissions
