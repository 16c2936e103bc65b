// The repository-search guard's output cap and its per-call report: a read or search result is
// cut to its byte budget with a marker saying so, and every guarded call leaves one
// ToolGuardReport in the session's map, the session log and the front end's event stream.
// Used by the read tools here and by the search tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/tool.h"

namespace tevra::tools {

struct CappedOutput {
  std::string text;
  bool cut = false;
};

// The text unchanged when within `cap` bytes; otherwise its head and the truncation marker,
// never longer than `cap`.
CappedOutput guard_cap_output(std::string_view text, std::uint64_t cap);
// The same for a text of which only the first bytes are at hand: `head` holds at least the first
// min(cap, total) bytes of a text `total_bytes` long.
CappedOutput guard_cap_output_head(std::string_view head, std::uint64_t total_bytes, std::uint64_t cap);

// Builds the pass or truncated report and records it: the context's guard-report map, the
// session log (a write failure is ignored) and the ToolGuardResult event.
void guard_record_report(const ToolContext& context, std::string_view tool_name, std::optional<std::uint64_t> raw_bytes,
                         std::uint64_t returned_bytes, std::uint64_t cap, bool truncated);
// Records an already built report (the three steps above).
void guard_record(const ToolContext& context, const session::ToolGuardReport& report);

// Caps `text` and records the report; raw unknown when the tool stopped early.
std::string guard_finish_output(const ToolContext& context, std::string_view tool_name, std::string_view text,
                                std::uint64_t cap, bool stopped_early);

}  // namespace tevra::tools
