/*
 * Cuts a tool's text to a byte budget and leaves a report of the outcome. guard_finish_output runs
 * the whole path: it caps the text, guard_record_report turns sizes and outcome into a report, and
 * guard_record hands that report to its destinations. The capping functions touch no shared state;
 * everything recorded goes through the ToolContext passed in.
 */
#include "core/tools/file/guard_output.h"

#include <algorithm>

#include "core/base/time.h"
#include "core/base/utf8.h"

namespace tevra::tools {

CappedOutput guard_cap_output_head(std::string_view head, std::uint64_t total, std::uint64_t cap) {
  if (total <= cap) return {std::string(head.substr(0, static_cast<std::size_t>(total))), false};
  const std::string marker = "\n... [truncated by repo_search_guard: output cap " + std::to_string(cap) +
                             " bytes; original " + std::to_string(total) +
                             " bytes; narrow path, pattern, or window to continue]";
  // A cap too small for the full marker gets only the short one, itself cut to the cap, and
  // nothing of head.
  if (cap < marker.size()) {
    std::string short_marker = "...[truncated by repo_search_guard at " + std::to_string(cap) + " bytes]";
    return {std::string(base::utf8_cut(short_marker, static_cast<std::size_t>(cap))), true};
  }
  // The marker fits inside the reserve, which keeps the sum within cap. With cap 1000 and total
  // 5000 the marker takes 126 bytes, the reserve is 180 and keep is 820; with cap 150 keep is 0
  // and the marker stands alone.
  const std::uint64_t reserve = std::max<std::uint64_t>(marker.size(), 180);
  const std::size_t keep = cap > reserve ? static_cast<std::size_t>(cap - reserve) : 0;
  std::string out(base::utf8_cut(head, keep));
  out += marker;
  return {std::move(out), true};
}

CappedOutput guard_cap_output(std::string_view text, std::uint64_t cap) {
  return guard_cap_output_head(text, text.size(), cap);
}

void guard_record(const ToolContext& context, const session::ToolGuardReport& report) {
  // The map and the session writer are optional and skipped when null; the event goes out either
  // way.
  if (context.shared.guard_reports) context.shared.guard_reports->insert(context.tool_call_id, report);
  if (context.session_writer) {
    session::rec::ToolGuardResult record;
    record.at = base::now();
    record.report = report;
    (void)context.session_writer->append(session::SessionRecord(std::move(record)));
  }
  protocol::ev::ToolGuardResult event;
  event.report = report;
  (void)protocol::agent_event_send(context.events, protocol::AgentEvent(std::move(event)));
}

void guard_record_report(const ToolContext& context, std::string_view tool_name, std::optional<std::uint64_t> raw_bytes,
                         std::uint64_t returned_bytes, std::uint64_t cap, bool truncated) {
  session::ToolGuardReport report;
  report.tool_name = std::string(tool_name);
  report.tool_call_id = context.tool_call_id;
  report.status = truncated ? session::GuardStatus::kTruncated : session::GuardStatus::kPass;
  report.reason = truncated ? session::GuardReason::kResultBudgetExceeded : session::GuardReason::kOk;
  report.raw_result_bytes = raw_bytes;
  report.returned_result_bytes = returned_bytes;
  report.formatted_cap_bytes = cap;
  report.global_backstop_applied = false;
  if (truncated) report.suggestion = "narrow path, pattern, or read window and retry";
  guard_record(context, report);
}

std::string guard_finish_output(const ToolContext& context, std::string_view tool_name, std::string_view text,
                                std::uint64_t cap, bool stopped_early) {
  CappedOutput capped = guard_cap_output(text, cap);
  std::optional<std::uint64_t> raw;
  // After an early stop text.size() covers only what was gathered, so the raw size stays unset,
  // and the report says truncated even if the cap cut nothing.
  if (!stopped_early) raw = text.size();
  // The returned size includes the marker and has to be read before capped.text is moved out.
  guard_record_report(context, tool_name, raw, capped.text.size(), cap, capped.cut || stopped_early);
  return std::move(capped.text);
}

}  // namespace tevra::tools
