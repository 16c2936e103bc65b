// Operations on the conversation model: the Anthropic JSON shape of a block (also the request
// size estimate's), cutting tool results to a byte budget with the marker note, the tool-results
// message of a batch, and the tools that tool results activated.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/provider/message.h"

namespace tevra::provider {

// The start of the note; the context report searches tool outputs for it.
inline constexpr std::string_view kToolOutputTruncatedMarker = "[tool output truncated at ";

// The block as the Anthropic Messages service takes it, members in key order.
nlohmann::json content_block_to_json(const ContentBlock& block);

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

std::string tool_output_truncation_note(std::size_t budget, std::size_t full_len,
                                        const std::optional<std::string>& archive_id);

// The content unchanged when its text form fits `budget`, else cut so that it does, the note last.
ToolResultContent tool_result_content_truncate(ToolResultContent content, std::size_t budget,
                                               const std::optional<std::string>& archive_id);

// The three fields of a tool-call outcome that the tool-results message reads.
struct ToolOutcomeView {
  std::string_view call_id;
  const ToolResultContent* content;
  bool is_error = false;
};

// The user message carrying one batch's results, each cut to `budget` when `truncate`.
Message tool_results_message(std::span<const ToolOutcomeView> outcomes, bool truncate, std::size_t budget);

// Appends, in first-seen order, the names of tools referenced by tool results that are not yet
// in `seen`, adding them to it.
void collect_referenced_tool_names(std::span<const Message> messages, std::set<std::string>& seen,
                                   std::vector<std::string>& out);

}  // namespace tevra::provider
