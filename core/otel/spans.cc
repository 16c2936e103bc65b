/*
 * Shapes what is recorded on trace spans: prompt and output previews cut to a limit, provider
 * names, and the ways a span is closed. Helpers that take a span treat a null one as nothing to
 * do. The functions that change a shared TaskSpan go through its mutex and ended flag, so the
 * first end wins and later ends, events and attributes are ignored.
 */
#include "core/otel/spans.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::otel {

// Accepts a whole decimal number, with blanks around it allowed. 4096 is used as it is, while 12k,
// -1, an empty text or a number too large for 64 bits gives the default. 0 is kept and means no
// limit to otel_truncate_preview.
std::size_t parse_preview_bytes(const char* value) {
  constexpr std::size_t kDefault = 16384;
  if (value == nullptr || !base::utf8_is_valid(value)) return kDefault;
  std::string_view t = base::trim_ws(value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return kDefault;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

std::size_t otel_input_preview_limit() {
  // Read once, at the first call; a later change of the environment has no effect in this process.
  static const std::size_t limit = parse_preview_bytes(std::getenv("TEVRA_OTEL_INPUT_PREVIEW_BYTES"));
  return limit;
}

std::size_t otel_output_preview_bytes() {
  static const std::size_t limit = parse_preview_bytes(std::getenv("TEVRA_OTEL_OUTPUT_PREVIEW_BYTES"));
  return limit;
}

std::string otel_truncate_preview(std::string_view text, std::size_t limit) {
  if (limit == 0 || text.size() <= limit) return std::string(text);
  // The note is added after the cut, so the result can be longer than limit. A text of 20000 bytes
  // with limit 16384 ends in (truncated, 20000 bytes total, limit 16384).
  std::string out(base::utf8_cut(text, limit));
  out += "\u2026(truncated, " + std::to_string(text.size()) + " bytes total, limit " + std::to_string(limit) + ")";
  return out;
}

std::string otel_gen_ai_system(std::string_view provider_name) {
  const std::string_view name = base::trim_ws(provider_name);
  if (name.empty()) return "OpenAI";
  const std::string lower = base::ascii_lowercase(name);
  // The order matters for a name holding both words, which counts as Anthropic. For mock the whole
  // name must match, and other names keep their own case.
  if (lower.find("anthropic") != std::string::npos) return "Anthropic";
  if (lower.find("openai") != std::string::npos) return "OpenAI";
  if (lower == "mock") return "Mock";
  return std::string(name);
}

void otel_record_user_prompt(const SpanPtr& span, std::string_view prompt) {
  if (!span || prompt.empty()) return;
  const std::string p = otel_truncate_preview(prompt, otel_input_preview_limit());
  span->set_attribute("input", p);
  span->set_attribute("tevra.user_prompt", p);
  span->add_event("gen_ai.user.message", {{"content", p}, {"role", std::string("user")}});
}

void otel_record_output_preview(const SpanPtr& span, std::string_view text) {
  if (!span || text.empty()) return;
  const std::string p = otel_truncate_preview(text, otel_output_preview_bytes());
  span->set_attribute("output", p);
  span->add_event("gen_ai.assistant.message", {{"content", p}, {"role", std::string("assistant")}});
}

void otel_span_finish(const SpanPtr& span, Attributes attributes, std::optional<Status> status) {
  if (!span) return;
  span->set_attributes(std::move(attributes));
  if (status) span->set_status(std::move(*status));
  span->end();
}

// Also ends the span, so this must be the last call made on it.
void otel_set_error_message(const SpanPtr& span, std::string_view message) {
  otel_span_finish(span, {{"tevra.error.message", std::string(message)}}, Status::error(std::string(message)));
}

void task_span_end(const std::shared_ptr<TaskSpan>& task, Attributes attributes, std::optional<Status> status) {
  if (!task) return;
  std::lock_guard lock(task->mu);
  if (task->ended) return;
  // Set under the lock, so when a cancel and a normal finish race, just the first one writes its
  // attributes and status.
  task->ended = true;
  otel_span_finish(task->span, std::move(attributes), std::move(status));
}

void task_span_end_error(const std::shared_ptr<TaskSpan>& task, std::string_view message) {
  task_span_end(task, {{"tevra.finish_reason", std::string("error")}, {"tevra.error.message", std::string(message)}},
                Status::error(std::string(message)));
}

void otel_finish_cancelled(const std::shared_ptr<TaskSpan>& task) {
  task_span_end(task, {{"tevra.finish_reason", std::string("cancelled")}}, Status::error("user"));
}

// The from state is fixed; only the state changed to comes from the caller.
void otel_state_change_event(const std::shared_ptr<TaskSpan>& task, std::string_view state) {
  if (!task) return;
  std::lock_guard lock(task->mu);
  if (task->ended || !task->span) return;
  task->span->add_event("state_change",
                        {{"tevra.state.from", std::string("running")}, {"tevra.state.to", std::string(state)}});
}

void task_span_set(const std::shared_ptr<TaskSpan>& task, std::string_view key, AttrValue value) {
  if (!task) return;
  std::lock_guard lock(task->mu);
  if (task->ended || !task->span) return;
  task->span->set_attribute(key, std::move(value));
}

namespace {

// Needs exactly two digits per byte, and from_chars must consume both, so a pair such as 0x or one
// with a blank fails. On failure out may be partly filled, which is why the caller discards the
// link.
template <std::size_t N>
bool hex_into(std::string_view hex, std::array<std::uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

}  // namespace

std::optional<ParentLink> parent_link_from_hex(std::string_view trace_hex, std::string_view span_hex,
                                               std::string parent_session_id) {
  ParentLink link;
  if (!hex_into(trace_hex, link.trace_id) || !hex_into(span_hex, link.span_id)) return std::nullopt;
  link.parent_session_id = std::move(parent_session_id);
  return link;
}

// The lock covers only this check. Another thread can end the task right afterwards, so ask again
// rather than keep the answer.
SpanPtr task_span_live(const std::shared_ptr<TaskSpan>& task) {
  if (!task) return nullptr;
  std::lock_guard lock(task->mu);
  return task->ended ? nullptr : task->span;
}

}  // namespace tevra::otel
