#include "core/provider/tool_allow_list.h"

namespace tevra::provider {

bool tool_name_allowed(std::string_view name, std::span<const std::string> allow_list) {
  for (const std::string& entry : allow_list) {
    if (entry == name) return true;
    if (!entry.empty() && entry.back() == '*' && name.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
      return true;
    }
    if (entry == "bash" && name == "run_bash") return true;
    if (entry == "read" && (name == "read_file" || name == "read_files")) return true;
    if (entry == "list" && name == "list_dir") return true;
  }
  return false;
}

bool tool_allowed_by_list_sub(std::span<const std::string> allow_list, std::string_view name) {
  if (name == "ask_parent" || name == "report_progress" || name == "bg_done") return true;
  return tool_name_allowed(name, allow_list);
}

}  // namespace tevra::provider
