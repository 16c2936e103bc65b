/*
 * Builds the messages that send the model back to its read tool, and supplies the summary and
 * tracker fallbacks the file tools share. Both messages get their suggested call from read_call,
 * so the tool named there matches the one the agent was offered.
 */
#include "core/tools/file/tool_support.h"

#include "core/platform/model_path.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/file/read_tracker.h"

namespace tevra::tools {

namespace {

// The call that reads `given` with the read tool the model has.
std::string read_call(std::string_view read_tool, std::string_view given) {
  if (read_tool == kReadFilesTool) return "read_files(files=[{\"path\": \"" + std::string(given) + "\"}])";
  return "read_file(path=\"" + std::string(given) + "\")";
}

}  // namespace

std::string_view offered_read_tool(const ToolContext& context) {
  // The view may point into context.read_tool, so it must not outlive the context.
  return context.read_tool.empty() ? kReadFileTool : std::string_view(context.read_tool);
}

std::string not_read_message(std::string_view tool, const std::filesystem::path& target, std::string_view given,
                             std::string_view verb, std::string_view read_tool) {
  return std::string(tool) + ": file '" + target.string() + "' has not been read in this session. Call " +
         read_call(read_tool, given) + " first to see current content, then " + std::string(verb) + ". " +
         std::string(read_tool) + " caches the result so the second read of an unchanged file is cheap.";
}

std::string changed_since_read_message(std::string_view tool, const std::filesystem::path& target,
                                       std::string_view given, std::string_view verb, std::string_view read_tool) {
  return std::string(tool) + ": file '" + target.string() +
         "' has changed since it was last read in this session (edited by the user or another program); "
         "nothing was written. Call " +
         read_call(read_tool, given) + " again to see its current content, then " + std::string(verb) + ".";
}

std::string file_path_summary(const WorkingDirSource& cwd, const nlohmann::json& input) {
  if (input.is_object()) {
    auto it = input.find("path");
    if (it != input.end() && it->is_string()) {
      const std::string& p = it->get_ref<const std::string&>();
      // Calling an empty std::function throws, so an unset source returns the path before cwd() is
      // reached.
      if (!cwd) return p;
      return platform::relative_display_path(p, cwd().native());
    }
  }
  // Also reached when `path` is missing or not a string, so malformed input still gets a summary.
  return tool_input_summary(input);
}

std::shared_ptr<ReadTracker> tracker_of(const ToolContext& context) {
  if (context.read_tracker) return context.read_tracker;
  // Each call without a shared tracker makes a new one. A caller must keep the pointer for both
  // its check and its record, and what it records is gone once that pointer is dropped.
  return std::make_shared<ReadTracker>();
}

}  // namespace tevra::tools
