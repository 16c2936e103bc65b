// What fills the model's context window, for `/context` and for the report a turn may send at
// its end: estimates per system-prompt section, per offered tool and per content block, plus a
// summary of the tool results' sizes and of what the repository-search guard did to them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/prompt/memory.h"
#include "core/provider/message.h"
#include "core/provider/model_provider.h"
#include "core/session/record.h"

namespace tevra::agent::slash {

struct ContextItem {
  std::string label;
  std::uint64_t tokens = 0;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> layer;
  std::optional<std::string> size_policy;
  bool operator==(const ContextItem&) const = default;
};

struct ContextGroup {
  std::string label;
  std::uint64_t tokens = 0;  // the sum of its items
  std::vector<ContextItem> items;
  bool operator==(const ContextGroup&) const = default;
};

struct ToolResultSummary {
  std::uint64_t largest_tool_result_bytes = 0;
  std::optional<std::string> largest_tool_result_tool_name;
  std::optional<std::string> largest_tool_result_guard_status;
  std::optional<std::string> largest_tool_result_guard_reason;
  std::uint64_t tool_result_over_32kb_count = 0;
  std::uint64_t tool_result_over_64kb_count = 0;
  std::uint64_t tool_result_blocked_count = 0;
  std::uint64_t tool_result_truncated_count = 0;
  std::uint64_t global_backstop_applied_count = 0;
  std::uint64_t context_budget_applied_count = 0;
  bool operator==(const ToolResultSummary&) const = default;
};

// Always four groups: "System prompt", "Tools", "Messages", "Reserved".
struct ContextReportRecord {
  std::vector<ContextGroup> groups;
  ToolResultSummary tool_results;
  std::uint64_t budget_tokens = 0;
  std::uint32_t max_response_tokens = 0;
  bool operator==(const ContextReportRecord&) const = default;
};

struct ContextReportInputs {
  // The system prompt's sections exactly as a request would carry them.
  std::vector<prompt::PromptSection> sections;
  std::span<const prompt::MemoryFile> memory_files;
  std::filesystem::path working_dir;
  std::span<const provider::Message> history;
  std::span<const provider::ToolSpec> tools;
  // A copy of the session's guard reports by call id (taken under its lock by the caller).
  std::map<std::string, session::ToolGuardReport> guard_reports;
  std::uint64_t budget_tokens = 256000;
  std::uint32_t max_response_tokens = 0;
};

// ceil(max(bytes, 1) / 4).
std::uint64_t estimate_tokens(std::uint64_t bytes);

ContextReportRecord build_context_report(const ContextReportInputs& in);

// The record in the shape the ContextReport event carries: one row per group, its items as
// "label: N tokens" entries.
ContextReport context_report_event(const ContextReportRecord& record);

}  // namespace tevra::agent::slash
