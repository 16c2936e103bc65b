/*
 * Fills in and ends the tracing spans of model turns and of whole sessions. A turn's span is
 * written in one go from its input, while a session's counters build up in SessionStats and are
 * written when the session finishes. A SessionSpanGuard covers the session's scope: taken, it does
 * nothing more; destroyed while armed, it reports a panic. Armed sessions are also listed in
 * g_open, so those still open can be finished from outside. Several paths may try to finish the
 * same span, so a flag lets only the first through. Two small helpers build cancelled tool results
 * and shorten paths.
 */
#include "core/agent/telemetry.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "core/base/saturating.h"
#include "core/base/utf8.h"

namespace tevra::agent {

namespace {

// Span integers are signed, so a count above the signed maximum is capped there instead of turning
// negative.
std::int64_t as_int(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// Three attributes per call under `prefix`: .{i}.id, .{i}.type, .{i}.function.name.
void add_tool_calls(otel::Attributes& attrs, std::string_view prefix,
                    const std::vector<std::pair<std::string, std::string>>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string base = std::string(prefix) + "." + std::to_string(i);
    attrs.push_back({base + ".id", calls[i].first});
    attrs.push_back({base + ".type", std::string("function")});
    attrs.push_back({base + ".function.name", calls[i].second});
  }
}

}  // namespace

// True means this call did the finishing; a null span or one already finished gives false.
bool otel_llm_turn_span(LlmTurnSpan* span, const LlmTurnSpanInput& in) {
  if (span == nullptr) return false;
  std::lock_guard lock(span->mu);
  if (span->finished) return false;
  // Set before the check for a real span, so a turn without one also counts as finished. The lock
  // is held to the end, and a second caller waits and then gets false.
  span->finished = true;
  const otel::SpanPtr s = span->span;
  if (!s) return true;
  const std::size_t limit = otel_output_preview_bytes();
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& [id, name] : in.tool_calls) {
    calls.push_back(nlohmann::json{{"id", id}, {"type", "function"}, {"function", nlohmann::json{{"name", name}}}});
  }
  // The ordered type keeps role, content and tool_calls in this order; plain nlohmann::json would
  // sort the keys.
  nlohmann::ordered_json message{{"role", "assistant"}, {"content", in.answer_text}, {"tool_calls", calls}};
  // Invalid UTF-8 is replaced, since the default handler would throw here. The cut comes after
  // serializing, so a long preview need not be complete JSON; the events below carry the full
  // answer.
  const std::string preview = otel_truncate_preview(
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), limit);
  const std::uint64_t total = base::saturating_add(in.input_tokens, in.output_tokens);
  otel::Attributes a{
      {"gen_ai.usage.prompt_tokens", as_int(in.input_tokens)},
      {"gen_ai.usage.completion_tokens", as_int(in.output_tokens)},
      {"gen_ai.usage.total_tokens", as_int(total)},
      {"gen_ai.usage.cache_creation_input_tokens", as_int(in.cache_creation_tokens)},
      {"gen_ai.usage.cache_read_input_tokens", as_int(in.cache_read_tokens)},
      {"input_tokens", as_int(in.input_tokens)},
      {"output_tokens", as_int(in.output_tokens)},
      {"tokens", as_int(total)},
      {"output", preview},
      {"tevra.llm.duration_ms", as_int(in.duration_ms)},
      {"tevra.llm.max_tokens_retry", in.max_tokens_retry},
      {"tevra.llm.thinking_blocks", std::int64_t{in.thinking_blocks}},
      {"tevra.llm.tool_use_count", std::int64_t{in.tool_use_count}},
  };
  if (in.ttft_ms) a.push_back({"tevra.llm.ttft_ms", as_int(*in.ttft_ms)});
  if (in.finish_reason) a.push_back({"tevra.finish_reason", *in.finish_reason});
  const std::string thinking = otel_truncate_preview(in.thinking_text, limit);
  if (!thinking.empty()) a.push_back({"tevra.llm.thinking_content", thinking});
  s->set_attributes(std::move(a));
  if (!thinking.empty()) {
    s->add_event("gen_ai.assistant.thinking", {{"content", thinking}, {"role", std::string("assistant")}});
  }
  otel::Attributes message_event{{"content", in.answer_text}, {"role", std::string("assistant")}};
  add_tool_calls(message_event, "tool_calls", in.tool_calls);
  s->add_event("gen_ai.assistant.message", std::move(message_event));
  otel::Attributes choice{{"finish_reason", in.finish_reason.value_or("unknown")},
                          {"index", std::int64_t{0}},
                          {"message.role", std::string("assistant")},
                          {"message.content", in.answer_text}};
  add_tool_calls(choice, "message.tool_calls", in.tool_calls);
  s->add_event("gen_ai.choice", std::move(choice));
  // OpenTelemetry ignores attributes and events added after a span has ended, so this comes last.
  s->end();
  return true;
}

namespace {

std::mutex g_open_mu;
// Weak, so the list does not keep a session alive after its owners are gone.
std::vector<std::weak_ptr<SessionStats>> g_open;  // guarded by g_open_mu

}  // namespace

void session_spans_finish_open() {
  std::vector<std::weak_ptr<SessionStats>> open;
  {
    std::lock_guard lock(g_open_mu);
    // Taken out under the lock and finished outside it, so g_open_mu is not held while spans are
    // closed. Sessions that have already ended are skipped by session_span_finish.
    open.swap(g_open);
  }
  for (auto& weak : open) {
    if (auto stats = weak.lock()) session_span_finish(stats, std::nullopt);
  }
}

void SessionSpanGuard::arm(std::shared_ptr<SessionStats> stats) {
  if (stats) {
    std::lock_guard lock(g_open_mu);
    // Dropping dead entries at each arming keeps the list from growing with every past session.
    std::erase_if(g_open, [](const std::weak_ptr<SessionStats>& w) { return w.expired(); });
    g_open.push_back(stats);
  }
  // Armed even with null stats; take() then returns a filled optional that holds a null pointer.
  armed_ = true;
  stats_ = std::move(stats);
}

void SessionStats::add_usage(std::uint64_t input, std::uint64_t output, std::uint64_t cache_creation,
                             std::uint64_t cache_read) {
  // Relaxed is enough for independent counters: no addition is lost, but a reader may see one
  // updated before another.
  prompt_tokens.fetch_add(input, std::memory_order_relaxed);
  completion_tokens.fetch_add(output, std::memory_order_relaxed);
  cache_creation_input_tokens.fetch_add(cache_creation, std::memory_order_relaxed);
  cache_read_input_tokens.fetch_add(cache_read, std::memory_order_relaxed);
}

otel::SpanPtr SessionStats::live_span() const { return ended.load() ? nullptr : context; }

void session_span_finish(const std::shared_ptr<SessionStats>& stats, std::optional<otel::Status> status) {
  if (!stats) return;
  // The exchange lets exactly one caller past, whether it is the normal end, the guard or
  // session_spans_finish_open. Usage added after the values are read below does not reach the
  // span.
  if (stats->ended.exchange(true)) return;
  // Read once into locals, so the total matches the two parts written beside it.
  const std::uint64_t prompt = stats->prompt_tokens.load();
  const std::uint64_t completion = stats->completion_tokens.load();
  otel::Attributes a{
      {"tevra.session.user_turns", as_int(stats->user_turns.load())},
      {"tevra.session.llm_turns", as_int(stats->llm_turns.load())},
      {"tevra.session.tool_calls", as_int(stats->tool_calls.load())},
      {"tevra.session.errors", as_int(stats->errors.load())},
      {"gen_ai.usage.prompt_tokens", as_int(prompt)},
      {"gen_ai.usage.completion_tokens", as_int(completion)},
      {"gen_ai.usage.total_tokens", as_int(base::saturating_add(prompt, completion))},
      {"gen_ai.usage.cache_creation_input_tokens", as_int(stats->cache_creation_input_tokens.load())},
      {"gen_ai.usage.cache_read_input_tokens", as_int(stats->cache_read_input_tokens.load())},
  };
  otel::otel_span_finish(stats->context, std::move(a), std::move(status));
}

SessionSpanGuard::~SessionSpanGuard() {
  if (armed_) agent_task_panic_report(*this);
}

std::optional<std::shared_ptr<SessionStats>> SessionSpanGuard::take() {
  if (!armed_) {
    stats_.reset();
    return std::nullopt;
  }
  armed_ = false;
  return std::move(stats_);
}

void agent_task_panic_report(SessionSpanGuard& guard) {
  auto stats = guard.take();
  // Tests the optional, meaning the guard was not armed; the pointer inside may still be null,
  // which the next check and session_span_finish both allow.
  if (!stats) return;
  if (*stats && !(*stats)->ended.load() && (*stats)->context) {
    (*stats)->context->set_attribute("tevra.error.message", std::string("agent panicked"));
  }
  session_span_finish(*stats, otel::Status::error("agent panicked"));
}

CancelledToolResult cancelled_tool_result(std::size_t index, std::string call_id, std::string tool_name,
                                          std::chrono::nanoseconds elapsed, std::string input) {
  CancelledToolResult r;
  r.index = index;
  r.call_id = std::move(call_id);
  r.tool_name = std::move(tool_name);
  r.input = std::move(input);
  // Rounds down, so 1,999,999 ns gives 1. A zero or negative duration gives 0, as the cast would
  // turn a negative one into a huge number.
  r.elapsed_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count() / 1000000) : 0;
  return r;
}

std::string next_relative_path(std::set<std::string>::const_iterator& it, std::string_view root) {
  // Advances the caller's iterator, which must not be at the end. The view stays valid because it
  // points into the set's element.
  std::string_view path = *it++;
  if (!root.empty() && path.starts_with(root)) {
    // A prefix counts only at a folder boundary: with root "/a/b", "/a/b/c" becomes "c" but
    // "/a/bc" stays whole, as does the root itself. A root ending in a slash has its boundary
    // inside the prefix, hence the last check.
    std::string_view rest = path.substr(root.size());
    if (rest.empty()) return std::string(path);
    if (rest.front() == '/') return std::string(rest.substr(1));
    if (root.back() == '/') return std::string(rest);
  }
  return std::string(path);
}

}  // namespace tevra::agent
