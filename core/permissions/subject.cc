#include "core/permissions/subject.h"

#include "core/base/utf8.h"
#include "core/platform/model_path.h"

namespace tevra::permissions {
namespace {

std::string string_member(const nlohmann::json& input, std::string_view name) {
  if (!input.is_object()) return {};
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool has_member(const nlohmann::json& input, std::string_view name) {
  return input.is_object() && input.find(name) != input.end();
}

std::string summary_of(const nlohmann::json& input) {
  std::string text;
  try {
    text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
  constexpr std::size_t kMaxChars = 200;
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < kMaxChars; ++count) {
    pos += base::utf8_decode_at(text, pos).length;
  }
  text.resize(pos);
  return text;
}

}  // namespace

bool is_write_tool(std::string_view t) {
  return t == "write_file" || t == "edit_file" || t == "multi_edit" || t == "patch_file";
}

std::string relative_to_working_dir(std::string_view path, std::string_view working_dir) {
  if (path.empty()) return {};
  const std::string resolved = platform::resolve_tool_path(std::filesystem::path(working_dir), path).string();
  const std::string cwd = platform::normalize_lexically(working_dir);
  if (resolved == cwd) return ".";
  if (cwd == "/") return resolved.starts_with("/") ? resolved.substr(1) : resolved;
  if (resolved.size() > cwd.size() && resolved.starts_with(cwd) && resolved[cwd.size()] == '/') {
    return resolved.substr(cwd.size() + 1);
  }
  return resolved;
}

std::vector<std::string> permission_subjects_of_call(std::string_view tool_name,
                                                     const nlohmann::json& input,
                                                     std::string_view working_dir) {
  if (tool_name == "run_bash") return {string_member(input, "command")};
  if (is_write_tool(tool_name)) {
    std::string path = has_member(input, "file_path") ? string_member(input, "file_path")
                                                      : string_member(input, "path");
    return {relative_to_working_dir(path, working_dir)};
  }
  if (tool_name == "read_file" || tool_name == "grep" || tool_name == "list_dir") {
    return {relative_to_working_dir(string_member(input, "path"), working_dir)};
  }
  if (tool_name == "read_files") {
    // Every file is judged: one allowed first file must not carry a denied second one along.
    std::vector<std::string> out;
    if (input.is_object()) {
      auto files = input.find("files");
      if (files != input.end() && files->is_array() && !files->empty() &&
          (*files)[0].is_object() && (*files)[0].contains("path") && (*files)[0]["path"].is_string()) {
        for (const auto& f : *files) {
          out.push_back(relative_to_working_dir(string_member(f, "path"), working_dir));
        }
        return out;
      }
    }
    return {relative_to_working_dir(string_member(input, "path"), working_dir)};
  }
  if (tool_name == "glob") return {string_member(input, "pattern")};
  return {summary_of(input)};
}

std::string permission_subject_of_call(std::string_view tool_name, const nlohmann::json& input,
                                       std::string_view working_dir) {
  std::vector<std::string> subjects = permission_subjects_of_call(tool_name, input, working_dir);
  return subjects.empty() ? std::string() : std::move(subjects.front());
}

}  // namespace tevra::permissions
