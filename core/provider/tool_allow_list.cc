/*
 * Decides whether a tool passes a name list; the sub-agent variant adds one exemption before the
 * general test.
 */
#include "core/provider/tool_allow_list.h"

#include "core/tool_traits/tool_traits.h"

namespace tevra::provider {

bool tool_name_allowed(std::string_view name, std::span<const std::string> allow_list) {
  // The short name a tool list may give instead ("bash", "read", "list").
  const std::string_view alias = tools::tool_traits(name).allow_alias;
  for (const std::string& entry : allow_list) {
    if (entry == name) return true;
    // An entry of just "*" has an empty prefix and admits every tool.
    if (!entry.empty() && entry.back() == '*' &&
        name.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
      return true;
    }
    // Without the guard, an empty entry would match a tool that has no alias.
    if (!alias.empty() && entry == alias) return true;
  }
  return false;
}

bool tool_allowed_by_list_sub(std::span<const std::string> allow_list, std::string_view name) {
  // Holds even for an empty list.
  if (tools::tool_traits(name).worker_only) return true;
  return tool_name_allowed(name, allow_list);
}

}  // namespace tevra::provider
