/*
 * Checks the shaping of turn records, the startup timings and the telemetry helpers. The record
 * tests compare built JSON and text with exact values. The telemetry tests start spans from a
 * tracer whose sink collects them as they end, so they can check both what a span carries and that
 * it ended exactly once. The collector is shared with the tracer, which lets a test look at the
 * spans after the code under test is done with them.
 */
#include "core/agent/turn_records.h"

#include <gtest/gtest.h>

#include "core/agent/startup_marks.h"
#include "core/agent/telemetry.h"

#include <map>
#include <mutex>

namespace tevra::agent {
namespace {

using nlohmann::json;
namespace pb = provider::block;

TEST(TurnRecords, ThinkingText) {
  std::vector<provider::ContentBlock> blocks = {pb::Thinking{"first", std::nullopt}, pb::Text{"answer"},
                                                pb::RedactedThinking{std::string(120, 'x')}};
  // The Text block between the two leaves no trace, not even an extra separator, and the redacted
  // data is shown only by its size.
  EXPECT_EQ(thinking_blocks_text(blocks), "first\n\n[redacted thinking 120 bytes]");
}

TEST(TurnRecords, ResponseJson) {
  std::vector<provider::ContentBlock> blocks = {pb::Thinking{"t", std::nullopt}, pb::Thinking{"u", "sig"}};
  // The second input is not valid JSON; it is expected below as an empty object, so a broken call
  // still gets a well-formed entry.
  std::vector<CallRecord> calls = {{"c1", "grep", R"({"pattern":"x"})"}, {"c2", "glob", "{broken"}};
  json j = turn_response_json("m", "", blocks, calls, StopReason{StopReason::Kind::kToolUse, {}}, std::nullopt,
                              std::nullopt);
  EXPECT_EQ(j["usage"], nullptr);
  EXPECT_FALSE(j.contains("logid"));
  // Two thinking blocks and two calls; the empty answer text adds no entry, so the calls sit at
  // indexes 2 and 3.
  ASSERT_EQ(j["content"].size(), 4u);
  EXPECT_FALSE(j["content"][0].contains("signature"));
  EXPECT_EQ(j["content"][1]["signature"], "sig");
  EXPECT_EQ(j["content"][2]["input"], (json{{"pattern", "x"}}));
  EXPECT_EQ(j["content"][3]["input"], json::object());
  EXPECT_EQ(j["stop_reason"], "tool_use");
  // Pins the sorted key order of the written text, in which "content" comes before "model" and
  // "role".
  EXPECT_EQ(j.dump().substr(0, 11), R"({"content":)");

  json k = turn_response_json("m", "hi", {}, {}, StopReason{StopReason::Kind::kOther, "refusal"},
                              TokenUsage{1, 2, 3, 4}, std::string("log-1"));
  EXPECT_EQ(k["content"][0], (json{{"type", "text"}, {"text", "hi"}}));
  EXPECT_EQ(k["stop_reason"], "refusal");
  EXPECT_EQ(k["logid"], "log-1");
  EXPECT_EQ(k["usage"]["cache_read"], 4);
}

// A call whose tool_call record holds its input whole gives its long strings to the response
// record as a note: the session log holds them once.
TEST(TurnRecords, LongInputsAreWrittenOnce) {
  // One byte over the limit and exactly at it, to pin which side the boundary falls on. The
  // "parts" array shows that strings nested inside the input are replaced as well.
  const std::string whole(kInputRecordedOnceBytes + 1, 'x');
  const std::string fits(kInputRecordedOnceBytes, 'y');
  std::vector<CallRecord> calls = {
      {"w1", "write_file", json{{"path", "a"}, {"content", whole}, {"parts", {whole, fits}}}.dump()}};
  const StopReason stop{StopReason::Kind::kToolUse, {}};
  const std::string note = "[" + std::to_string(whole.size()) + " bytes, whole in the tool_call record of w1]";
  json apart = turn_response_json("m", "", {}, calls, stop, std::nullopt, std::nullopt, {"w1"});
  EXPECT_EQ(apart["content"][0]["input"], (json{{"path", "a"}, {"content", note}, {"parts", {note, fits}}}));
  // A call that gets no record of its own (refused before it is decided, or in an answer asked
  // again) keeps them whole.
  json kept = turn_response_json("m", "", {}, calls, stop, std::nullopt, std::nullopt, {"w2"});
  EXPECT_EQ(kept["content"][0]["input"]["content"], whole);
}

TEST(TurnRecords, Millis) {
  auto t0 = std::chrono::steady_clock::now();
  // 2500 microseconds are 2500000 ns: 2 whole milliseconds and 500000 ns left over.
  auto [ms, rest] = instant_diff_millis(t0 + std::chrono::microseconds(2500), t0);
  EXPECT_EQ(ms, 2u);
  EXPECT_EQ(rest, 500000u);
  // With the instants the wrong way round the result is zero, not a wrapped unsigned number.
  EXPECT_EQ(instant_diff_millis(t0, t0 + std::chrono::seconds(1)).first, 0u);
}

TEST(StartupMarks, TookIsMeasuredFromTheLastMark) {
  startup_mark_push("queued");
  startup_report();
  StartupTiming first = startup_mark_timing();
  EXPECT_LE(first.took_ms, first.elapsed_ms);
  // The first "k" entry has an empty name and is passed over for the later one; a key with no
  // entry is returned as its own name.
  std::vector<ProjectEntry> entries = {{"k", std::string()}, {"k", std::string("Second")}, {"j", std::string("J")}};
  EXPECT_EQ(project_display_name(entries, "k"), "Second");
  EXPECT_EQ(project_display_name(entries, "none"), "none");
}

// Collects ended spans.
struct SpanCollector : otel::SpanSink {
  std::mutex mu;
  std::vector<otel::SpanData> ended;
  // Takes the lock for spans that end on other threads; the tests here read `ended` without it,
  // after the spans have ended on the test's own thread.
  void on_end(otel::SpanData span) override {
    std::lock_guard lock(mu);
    ended.push_back(std::move(span));
  }
};

otel::Tracer collecting_tracer(const std::shared_ptr<SpanCollector>& sink) {
  auto core = std::make_shared<otel::TracerCore>();
  core->sink = sink;
  return otel::Tracer(core);
}

// Allows lookup by key where the order does not matter. If a key occurs twice, the later value
// wins.
std::map<std::string, otel::AttrValue> attrs_of(const otel::Attributes& a) {
  std::map<std::string, otel::AttrValue> m;
  for (const auto& kv : a) m[kv.key] = kv.value;
  return m;
}

TEST(Telemetry, ModelRequestSpanEndsOnceWithItsEvents) {
  auto sink = std::make_shared<SpanCollector>();
  LlmTurnSpan span;
  span.span = collecting_tracer(sink).start_span("tevra.llm_turn", nullptr);
  LlmTurnSpanInput in;
  in.input_tokens = 3;
  in.output_tokens = 4;
  in.answer_text = "done";
  in.tool_calls = {{"c1", "grep"}, {"c2", "read_file"}};
  in.finish_reason = "tool_use";
  EXPECT_TRUE(otel_llm_turn_span(&span, in));
  // Changed so that a second completion would show: the total must stay 3 + 4 = 7 and the prompt
  // tokens 3.
  in.input_tokens = 100;
  EXPECT_FALSE(otel_llm_turn_span(&span, in)) << "a finished span ignores a second completion";
  EXPECT_FALSE(otel_llm_turn_span(nullptr, in));
  ASSERT_EQ(sink->ended.size(), 1u);
  const auto& d = sink->ended[0];
  auto a = attrs_of(d.attributes);
  EXPECT_EQ(std::get<std::int64_t>(a["gen_ai.usage.total_tokens"]), 7);
  EXPECT_EQ(std::get<std::int64_t>(a["gen_ai.usage.prompt_tokens"]), 3);
  EXPECT_EQ(std::get<std::string>(a["tevra.finish_reason"]), "tool_use");
  EXPECT_FALSE(a.contains("tevra.llm.thinking_content"));
  ASSERT_EQ(d.events.size(), 2u) << "no thinking event without thinking";
  EXPECT_EQ(d.events[0].name, "gen_ai.assistant.message");
  auto m = attrs_of(d.events[0].attributes);
  EXPECT_EQ(std::get<std::string>(m["tool_calls.1.id"]), "c2");
  EXPECT_EQ(std::get<std::string>(m["tool_calls.1.type"]), "function");
  EXPECT_EQ(std::get<std::string>(m["tool_calls.0.function.name"]), "grep");
  auto c = attrs_of(d.events[1].attributes);
  EXPECT_EQ(d.events[1].name, "gen_ai.choice");
  EXPECT_EQ(std::get<std::string>(c["message.tool_calls.0.id"]), "c1");
  EXPECT_EQ(std::get<std::int64_t>(c["index"]), 0);
}

TEST(Telemetry, SessionSpanEndsOnceWithItsTotals) {
  auto sink = std::make_shared<SpanCollector>();
  auto stats = std::make_shared<SessionStats>();
  stats->context = collecting_tracer(sink).start_span("tevra.session", nullptr);
  stats->user_turns += 2;
  stats->llm_turns += 3;
  stats->tool_calls += 1;
  // Input 10 and output 5 make the expected total of 15; the cache counts 7 and 9 have attributes
  // of their own.
  stats->add_usage(10, 5, 7, 9);
  {
    SessionSpanGuard guard;
    guard.arm(stats);
    // Taking the contents disarms the guard, so leaving the scope does not report a panic on top
    // of the normal finish.
    auto taken = guard.take();
    ASSERT_TRUE(taken);
    session_span_finish(*taken, otel::Status::ok());
  }  // a disarmed guard does nothing
  // The span has already ended, so the late error must neither change its status nor send it to
  // the sink again.
  session_span_finish(stats, otel::Status::error("late"));
  ASSERT_EQ(sink->ended.size(), 1u);
  const auto& d = sink->ended[0];
  EXPECT_EQ(d.status.code, otel::StatusCode::kOk);
  ASSERT_EQ(d.attributes.size(), 9u);
  EXPECT_EQ(d.attributes[0].key, "tevra.session.user_turns");
  auto a = attrs_of(d.attributes);
  EXPECT_EQ(std::get<std::int64_t>(a["tevra.session.user_turns"]), 2);
  EXPECT_EQ(std::get<std::int64_t>(a["tevra.session.llm_turns"]), 3);
  EXPECT_EQ(std::get<std::int64_t>(a["gen_ai.usage.total_tokens"]), 15) << "cache counters are not in the total";
  EXPECT_EQ(std::get<std::int64_t>(a["gen_ai.usage.cache_read_input_tokens"]), 9);
}

TEST(Telemetry, AnArmedGuardReportsAPanic) {
  auto sink = std::make_shared<SpanCollector>();
  auto stats = std::make_shared<SessionStats>();
  stats->context = collecting_tracer(sink).start_span("tevra.session", nullptr);
  {
    SessionSpanGuard guard;
    // Leaving the scope while armed stands in for an agent task torn down by an exception; no
    // finish is called by hand.
    guard.arm(stats);
  }
  ASSERT_EQ(sink->ended.size(), 1u);
  EXPECT_EQ(sink->ended[0].status.code, otel::StatusCode::kError);
  EXPECT_EQ(sink->ended[0].status.message, "agent panicked");
  EXPECT_EQ(std::get<std::string>(attrs_of(sink->ended[0].attributes)["tevra.error.message"]), "agent panicked");
  SessionSpanGuard off;
  off.arm(nullptr);  // telemetry off: nothing to report, nothing to crash
}

TEST(Telemetry, RelativePathsAndCancelledResults) {
  // The set iterates in byte order, the order the three calls expect, and each call moves the
  // shared iterator on by one. The last path is outside the root and comes back whole.
  std::set<std::string> written = {"/w/a.rs", "/w/src/b.rs", "/x/c.rs"};
  auto it = written.cbegin();
  EXPECT_EQ(next_relative_path(it, "/w"), "a.rs");
  EXPECT_EQ(next_relative_path(it, "/w"), "src/b.rs");
  EXPECT_EQ(next_relative_path(it, "/w"), "/x/c.rs");
  auto r = cancelled_tool_result(2, "id", "grep", std::chrono::milliseconds(5), "{}");
  EXPECT_EQ(r.content, "cancelled");
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_EQ(r.elapsed_ms, 5u);
}

}  // namespace
}  // namespace tevra::agent
