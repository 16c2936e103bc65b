/*
 * Implements the locked stores that calls share, the single-use operation that runs a tool, and
 * the one-line summaries shown beside a call. An operation moves its input into call_output, whose
 * default wraps the text of call and passes an error on unchanged. The summary functions build on
 * each other: a named member falls back to the generic summary, and values from both end in the
 * same 80-character cut.
 */
#include "core/tools/tool.h"

#include <algorithm>
#include <stdexcept>

#include "core/base/utf8.h"

namespace tevra::tools {

bool SharedRoots::add(std::string dir) {
  std::unique_lock lock(mu_);
  // The search and the insertion share one exclusive lock, so two threads adding the same folder
  // cannot both succeed. Folders are compared as plain text: "/a" and "/a/" are two entries.
  if (std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end()) return false;
  dirs_.push_back(std::move(dir));
  return true;
}

bool SharedRoots::remove(std::string_view dir) {
  std::unique_lock lock(mu_);
  auto it = std::find(dirs_.begin(), dirs_.end(), dir);
  if (it == dirs_.end()) return false;
  dirs_.erase(it);
  return true;
}

std::optional<session::ToolGuardReport> ToolGuardReports::insert(std::string call_id, session::ToolGuardReport report) {
  std::lock_guard lock(mu_);
  auto it = reports_.find(call_id);
  if (it == reports_.end()) {
    reports_.emplace(std::move(call_id), std::move(report));
    return std::nullopt;
  }
  // The old report is moved out before its place is overwritten; the id keeps its map entry.
  std::optional<session::ToolGuardReport> previous = std::move(it->second);
  it->second = std::move(report);
  return previous;
}

std::optional<session::ToolGuardReport> ToolGuardReports::get(std::string_view call_id) const {
  std::lock_guard lock(mu_);
  auto it = reports_.find(call_id);
  if (it == reports_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, session::ToolGuardReport> ToolGuardReports::snapshot() const {
  std::lock_guard lock(mu_);
  // Copied through iterators because the stored map has a transparent comparator and is therefore
  // another type than the one returned.
  return {reports_.begin(), reports_.end()};
}

void ToolGuardReports::replace(std::map<std::string, session::ToolGuardReport> reports) {
  std::lock_guard lock(mu_);
  reports_.clear();
  for (auto& [id, report] : reports) reports_.emplace(id, std::move(report));
}

ToolCallResult ToolCallOperation::run() {
  if (finished_) throw std::logic_error("tool call operation run after it finished");
  // Set before the call, so a tool that throws also leaves the operation finished and it cannot
  // run twice.
  finished_ = true;
  // Release the input as soon as the call has it: the call takes it by value.
  ToolCallResult out = tool_->call_output(std::move(input_), *context_);
  input_ = nullptr;
  return out;
}

ToolCallResult Tool::call_output(nlohmann::json input, const ToolContext& context) const {
  ToolCallText text = call(std::move(input), context);
  if (!text) return std::unexpected(std::move(text.error()));
  return ToolOutput{std::move(*text), std::nullopt};
}

std::string Tool::input_summary(const nlohmann::json& input) const { return tool_input_summary(input); }

std::string truncate_80_chars_ellipsis(std::string_view text) {
  constexpr std::size_t kLimit = 80;
  std::size_t pos = 0;
  std::size_t chars = 0;
  // pos counts bytes and chars counts characters, so the cut never falls inside a character: 81
  // characters of three bytes each stop at byte 240 of 243. A text of exactly 80 ends with pos at
  // its size and gets no ellipsis.
  while (pos < text.size() && chars < kLimit) {
    pos += base::utf8_decode_at(text, pos).length;
    ++chars;
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\u2026";
  return out;
}

std::string tool_summary_value_text(const nlohmann::json& value) {
  if (value.is_string()) return truncate_80_chars_ellipsis(value.get_ref<const std::string&>());
  // With the replace handler, invalid UTF-8 inside a value becomes a replacement character; the
  // default handler would throw.
  return truncate_80_chars_ellipsis(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string tool_input_summary(const nlohmann::json& input) {
  if (input.is_null()) return {};
  if (!input.is_object()) return tool_summary_value_text(input);
  std::string out;
  bool first = true;
  for (const auto& [key, value] : input.items()) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    // The 80-character limit holds for each value, not for the joined line, which grows with the
    // number of members.
    out += tool_summary_value_text(value);
  }
  return out;
}

std::string tool_member_summary(const nlohmann::json& input, std::string_view member) {
  if (input.is_object()) {
    auto it = input.find(std::string(member));
    if (it != input.end() && it->is_string()) return truncate_80_chars_ellipsis(it->get_ref<const std::string&>());
  }
  return tool_input_summary(input);
}

}  // namespace tevra::tools
