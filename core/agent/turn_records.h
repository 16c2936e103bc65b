// Shaping a turn's records: the `turn_response` session record, governance events, the thinking
// text of an answer, the task log's model-answer event, and millisecond timing. Each writer logs
// a failure and never fails the turn. Used by the turn driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/call_record.h"
#include "core/agent/vocabulary.h"
#include "core/provider/message.h"
#include "core/session/writer.h"
#include "core/task_log/context.h"

namespace tevra::agent {

// The monotonic instant of the first call in this process.
std::chrono::steady_clock::time_point process_start_instant();

// Whole milliseconds (saturating at zero) and the sub-millisecond remainder in nanoseconds.
std::pair<std::uint64_t, std::uint64_t> instant_diff_millis(std::chrono::steady_clock::time_point later,
                                                            std::chrono::steady_clock::time_point earlier);
std::pair<std::uint64_t, std::uint64_t> duration_as_millis(std::chrono::nanoseconds d);

// Thinking blocks as their text, redacted ones as "[redacted thinking {n} bytes]", joined by
// "\n\n".
std::string thinking_blocks_text(const std::vector<provider::ContentBlock>& blocks);

// "end_turn", "tool_use", "max_tokens", "cancelled", or the service's own word.
std::string stop_reason_word(const StopReason& reason);

// A string of a call's input longer than this is written to the session log once: in the call's
// tool_call record, not in the turn_response too.
inline constexpr std::size_t kInputRecordedOnceBytes = 64 * 1024;

// The `response_json` of a turn_response record (keys in byte order). The long strings of a call
// in `recorded_apart` (ids of the calls whose tool_call record holds their input) stand as a note
// that names their length and where they are whole.
nlohmann::json turn_response_json(std::string_view model, std::string_view answer_text,
                                  const std::vector<provider::ContentBlock>& blocks,
                                  const std::vector<CallRecord>& tool_calls, const StopReason& stop,
                                  const std::optional<TokenUsage>& usage, const std::optional<std::string>& logid,
                                  const std::set<std::string>& recorded_apart = {});

// Appends the turn_response record; a failure is the warning "failed to write turn response".
void record_turn_response(session::SharedSessionWriter& writer, std::uint32_t turn_index, std::uint32_t request_index,
                          std::string_view model, std::string_view answer_text,
                          const std::vector<provider::ContentBlock>& blocks, const std::vector<CallRecord>& tool_calls,
                          const StopReason& stop, const std::optional<TokenUsage>& usage,
                          const std::optional<std::string>& logid, const std::set<std::string>& recorded_apart = {});

// Appends a governance_event record; a failure is the warning "failed to write governance event".
void record_governance_event(session::SharedSessionWriter& writer, std::string_view kind, nlohmann::json detail);

// The llm_response task event: answer preview (8192 bytes), stop word, log id and usage; the
// usage's total is added to the task's tokens. Recorded only while a task is open.
void record_task_event_with_preview(task_log::TaskLogContext& context, std::uint32_t turn_index,
                                    std::uint64_t duration_ms, const std::optional<std::string>& answer_text,
                                    const std::optional<std::string>& stop_word,
                                    const std::optional<std::string>& logid, const std::optional<TokenUsage>& usage);

}  // namespace tevra::agent
