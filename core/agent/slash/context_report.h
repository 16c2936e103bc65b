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

using ContextItem = protocol::ContextItem;
using ContextGroup = protocol::ContextGroup;
using ToolResultSummary = protocol::ToolResultSummary;
// Always four groups: "System prompt", "Tools", "Messages", "Reserved".
using ContextReportRecord = protocol::ContextReport;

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

}  // namespace tevra::agent::slash
