// Turn request assembly in plain mode: the conversation laid out with the context-focus rules,
// the per-turn extra messages placed, and the history repaired so that every provider accepts
// it (thinking redaction, one result per call, no orphan results, the DeepSeek cut of old
// results). The governed layout hands its own layout to finish_turn_context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/prompt/memory.h"
#include "core/provider/model_provider.h"
#include "core/session/replay.h"

namespace tevra::prompt {

using provider::Message;
using provider::ProviderRequest;
using provider::SystemSegment;
using provider::ToolSpec;

// The same note a resumed session gives a call the log holds no result for.
inline constexpr std::string_view kNoToolResultRecorded = session::kInterruptedCallResult;
inline constexpr std::string_view kThinkingRedacted = "[thinking redacted]";

// The five lines of the context_focus segment, joined with "\n".
extern const std::string_view kContextFocusRules;

// TEVRA_DISABLE_CONTEXT_FOCUS: focus is on unless the value is a plain yes ("1", "true" or
// "yes"; "on" leaves it on).
bool context_focus_enabled_by_env(const char* value);

// Role user, origin user input, and a text block that is not blank after trimming.
bool is_user_request(const Message& m);
// Role user, origin synthetic, and a text block starting with "<current_request_snapshot>".
bool has_current_request_snapshot(const Message& m);
// Wraps the current request run in "<current_request>" tags, in place, unless already wrapped.
void mark_current_request(std::vector<Message>& messages);

// The base segments of the system sections: one per section, labelled with its name; the
// per-project sections ("memory: …", "workspace roots") are session-scoped, the rest global.
std::vector<SystemSegment> base_system_segments(std::span<const PromptSection> sections);

// System text, segments and messages before the extras and the repair.
struct ContextLayout {
  std::optional<std::string> system_text;
  std::vector<SystemSegment> segments;
  std::vector<Message> messages;
};

// The system part of a request with a rules segment in front: no (or an empty) system prompt
// gives the rules alone; otherwise the rules, a blank line and the prompt, with the rules segment
// before the base segments (or before a "system_base" segment when there are none). The governed
// layout uses it with its "context_governance" rules.
struct SystemLayout {
  std::string system_text;
  std::vector<SystemSegment> segments;
};
SystemLayout layout_system_segments(std::string_view rules_label, std::string_view rules_text,
                                    const std::optional<std::string>& system_prompt_text,
                                    std::span<const SystemSegment> base_segments);

// The plain history: with focus on, the request marked and the rules segment put first.
ContextLayout plain_layout(std::span<const Message> conversation, const std::optional<std::string>& system_prompt_text,
                           std::span<const SystemSegment> base_segments, bool context_focus);

struct TurnContextInputs {
  std::string model;
  std::span<const ToolSpec> tools;
  const Message* extra_a = nullptr;
  const Message* extra_b = nullptr;
  const Message* extra_c = nullptr;
  std::uint32_t max_tokens = 0;
  provider::EffortOverride effort = provider::EffortOverride::kInherit;
};

// Places the extras, keeps the request snapshot last (before C), repairs the history and
// builds the request.
ProviderRequest finish_turn_context(const TurnContextInputs& in, ContextLayout layout);

// plain_layout then finish_turn_context.
ProviderRequest assemble_turn_context(const TurnContextInputs& in, std::span<const Message> conversation,
                                      const std::optional<std::string>& system_prompt_text,
                                      std::span<const SystemSegment> base_segments, bool context_focus);

// The repair steps, in the order finish_turn_context runs them.
void deepseek_trim_history(std::vector<Message>& messages);
void redact_old_thinking(std::vector<Message>& messages);
void pair_tool_calls(std::vector<Message>& messages);
void drop_orphan_results(std::vector<Message>& messages);
void drop_empty_messages(std::vector<Message>& messages);
void repair_history(std::vector<Message>& messages, std::string_view model);

}  // namespace tevra::prompt
