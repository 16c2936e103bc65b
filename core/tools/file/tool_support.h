// Small pieces every file tool shares: the tool error value, reading an input whose `path` may
// also be written `file_path`, the read-before-change rule's message, and the working-folder
// source the input summaries shorten paths against.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// Where the input summaries shorten paths against; empty means "show paths as given".
using WorkingDirSource = std::function<std::filesystem::path()>;

inline AgentError file_tool_error(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

// Reads T from a tool input; the error is "<tool>: invalid input: <reader's message>". With
// `path_alias`, an object's `file_path` fills `path`, and both together are a duplicate `path`.
template <::tevra::json::Readable T>
std::expected<T, AgentError> read_tool_input(std::string_view tool, const nlohmann::json& input,
                                             bool path_alias = false) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(file_tool_error(std::string(tool) + ": invalid input: " + std::string(why)));
  };
  if (path_alias && input.is_object() && input.contains("file_path")) {
    if (input.contains("path")) return fail("duplicate field `path`");
    nlohmann::json renamed = input;
    renamed["path"] = std::move(renamed["file_path"]);
    renamed.erase("file_path");
    auto r = ::tevra::json::read_json_value<T>(renamed);
    if (!r) return fail(r.error().to_string());
    return std::move(*r);
  }
  auto r = ::tevra::json::read_json_value<T>(input);
  if (!r) return fail(r.error().to_string());
  return std::move(*r);
}

// The read tool the calling agent is offered (ToolContext::read_tool), "read_file" when unnamed.
std::string_view offered_read_tool(const ToolContext& context);

// "<tool>: file '<target>' has not been read in this session. Call read_file(path="<given>")
// first to see current content, then <verb>. ..."; with `read_tool` "read_files" the call named
// is read_files(files=[{"path": "<given>"}]), the tool the model has.
std::string not_read_message(std::string_view tool, const std::filesystem::path& target, std::string_view given,
                             std::string_view verb, std::string_view read_tool = "read_file");

// "<tool>: file '<target>' has changed since it was last read in this session (...); nothing was
// written. Call read_file(path="<given>") again to see its current content, then <verb>." (the
// read call as for not_read_message).
std::string changed_since_read_message(std::string_view tool, const std::filesystem::path& target,
                                       std::string_view given, std::string_view verb,
                                       std::string_view read_tool = "read_file");

// The summary of a call naming one file by `path`: shortened to the working folder, else the
// generic summary.
std::string file_path_summary(const WorkingDirSource& cwd, const nlohmann::json& input);

// The ReadTracker of the call, or a fresh one when the context carries none.
std::shared_ptr<ReadTracker> tracker_of(const ToolContext& context);

}  // namespace tevra::tools
