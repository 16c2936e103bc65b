#include "core/agent/telemetry.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/base/utf8.h"

namespace tevra::agent {

std::size_t parse_preview_bytes(const char* value) {
  constexpr std::size_t kDefault = 16384;
  if (value == nullptr) return kDefault;
  std::string_view t = base::trim_ws(value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return kDefault;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

std::size_t otel_output_preview_bytes() {
  static const std::size_t limit = parse_preview_bytes(std::getenv("TEVRA_OTEL_OUTPUT_PREVIEW_BYTES"));
  return limit;
}

std::string otel_truncate_preview(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(base::utf8_cut(text, limit));
  out += "\u2026(truncated, " + std::to_string(text.size()) + " bytes total, limit " + std::to_string(limit) + ")";
  return out;
}

bool otel_llm_turn_span(LlmTurnSpan* span, const LlmTurnSpanInput& in) {
  if (span == nullptr) return false;
  std::lock_guard lock(span->mu);
  if (span->finished) return false;
  const std::size_t limit = otel_output_preview_bytes();
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& [id, name] : in.tool_calls) {
    calls.push_back(nlohmann::json{{"id", id}, {"type", "function"}, {"function", nlohmann::json{{"name", name}}}});
  }
  nlohmann::ordered_json message{{"role", "assistant"}, {"content", in.answer_text}, {"tool_calls", calls}};
  const std::string preview =
      otel_truncate_preview(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), limit);
  const std::uint64_t total =
      in.input_tokens > std::numeric_limits<std::uint64_t>::max() - in.output_tokens
          ? std::numeric_limits<std::uint64_t>::max()
          : in.input_tokens + in.output_tokens;
  auto& a = span->attributes;
  a["gen_ai.usage.prompt_tokens"] = in.input_tokens;
  a["gen_ai.usage.completion_tokens"] = in.output_tokens;
  a["gen_ai.usage.total_tokens"] = total;
  a["gen_ai.usage.cache_creation_input_tokens"] = in.cache_creation_tokens;
  a["gen_ai.usage.cache_read_input_tokens"] = in.cache_read_tokens;
  a["input_tokens"] = in.input_tokens;
  a["output_tokens"] = in.output_tokens;
  a["tokens"] = total;
  a["output"] = preview;
  a["tevra.llm.duration_ms"] = in.duration_ms;
  a["tevra.llm.max_tokens_retry"] = in.max_tokens_retry;
  a["tevra.llm.thinking_blocks"] = in.thinking_blocks;
  a["tevra.llm.tool_use_count"] = in.tool_use_count;
  if (in.ttft_ms) a["tevra.llm.ttft_ms"] = *in.ttft_ms;
  if (in.finish_reason) a["tevra.finish_reason"] = *in.finish_reason;
  std::string thinking = otel_truncate_preview(in.thinking_text, limit);
  if (!thinking.empty()) a["tevra.llm.thinking_content"] = thinking;
  span->finished = true;
  return true;
}

void report_task_submit(std::string_view) {}

CancelledToolResult cancelled_tool_result(std::size_t index, std::string call_id, std::string tool_name,
                                          std::chrono::nanoseconds elapsed, std::string input) {
  CancelledToolResult r;
  r.index = index;
  r.call_id = std::move(call_id);
  r.tool_name = std::move(tool_name);
  r.input = std::move(input);
  r.elapsed_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count() / 1000000) : 0;
  return r;
}

std::string next_relative_path(std::set<std::string>::const_iterator& it, std::string_view root) {
  std::string_view path = *it++;
  if (!root.empty() && path.starts_with(root)) {
    std::string_view rest = path.substr(root.size());
    if (rest.empty()) return std::string(path);
    if (rest.front() == '/') return std::string(rest.substr(1));
    if (root.back() == '/') return std::string(rest);
  }
  return std::string(path);
}

}  // namespace tevra::agent
