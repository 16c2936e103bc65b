#include "core/agent/turn_records.h"

#include <gtest/gtest.h>

#include "core/agent/startup_marks.h"
#include "core/agent/telemetry.h"

namespace tevra::agent {
namespace {

using nlohmann::json;
namespace pb = provider::block;

TEST(TurnRecords, ThinkingText) {
  std::vector<provider::ContentBlock> blocks = {pb::Thinking{"first", std::nullopt}, pb::Text{"answer"},
                                                pb::RedactedThinking{std::string(120, 'x')}};
  EXPECT_EQ(thinking_blocks_text(blocks), "first\n\n[redacted thinking 120 bytes]");
}

TEST(TurnRecords, ResponseJson) {
  std::vector<provider::ContentBlock> blocks = {pb::Thinking{"t", std::nullopt}, pb::Thinking{"u", "sig"}};
  std::vector<DispatchCall> calls = {{"c1", "grep", R"({"pattern":"x"})"}, {"c2", "glob", "{broken"}};
  json j = turn_response_json("m", "", blocks, calls, StopReason{StopReason::Kind::kToolUse, {}}, std::nullopt,
                              std::nullopt);
  EXPECT_EQ(j["usage"], nullptr);
  EXPECT_FALSE(j.contains("logid"));
  ASSERT_EQ(j["content"].size(), 4u);
  EXPECT_FALSE(j["content"][0].contains("signature"));
  EXPECT_EQ(j["content"][1]["signature"], "sig");
  EXPECT_EQ(j["content"][2]["input"], (json{{"pattern", "x"}}));
  EXPECT_EQ(j["content"][3]["input"], json::object());
  EXPECT_EQ(j["stop_reason"], "tool_use");
  EXPECT_EQ(j.dump().substr(0, 11), R"({"content":)");

  json k = turn_response_json("m", "hi", {}, {}, StopReason{StopReason::Kind::kOther, "refusal"},
                              TokenUsage{1, 2, 3, 4}, std::string("log-1"));
  EXPECT_EQ(k["content"][0], (json{{"type", "text"}, {"text", "hi"}}));
  EXPECT_EQ(k["stop_reason"], "refusal");
  EXPECT_EQ(k["logid"], "log-1");
  EXPECT_EQ(k["usage"]["cache_read"], 4);
}

TEST(TurnRecords, Millis) {
  auto t0 = std::chrono::steady_clock::now();
  auto [ms, rest] = instant_diff_millis(t0 + std::chrono::microseconds(2500), t0);
  EXPECT_EQ(ms, 2u);
  EXPECT_EQ(rest, 500000u);
  EXPECT_EQ(instant_diff_millis(t0, t0 + std::chrono::seconds(1)).first, 0u);
}

TEST(StartupMarks, TookIsMeasuredFromTheLastMark) {
  startup_mark_push("queued");
  startup_report();
  StartupTiming first = startup_mark_timing();
  EXPECT_LE(first.took_ms, first.elapsed_ms);
  std::vector<ProjectEntry> entries = {{"k", std::string()}, {"k", std::string("Second")}, {"j", std::string("J")}};
  EXPECT_EQ(project_display_name(entries, "k"), "Second");
  EXPECT_EQ(project_display_name(entries, "none"), "none");
}

TEST(Telemetry, PreviewLimitsAndSpans) {
  EXPECT_EQ(parse_preview_bytes(" 100 "), 100u);
  EXPECT_EQ(parse_preview_bytes("abc"), 16384u);
  EXPECT_EQ(parse_preview_bytes(nullptr), 16384u);
  EXPECT_EQ(parse_preview_bytes("-1"), 16384u);
  EXPECT_EQ(otel_truncate_preview("short", 10), "short");
  EXPECT_EQ(otel_truncate_preview("中中", 4), "中\u2026(truncated, 6 bytes total, limit 4)");

  LlmTurnSpan span;
  LlmTurnSpanInput in;
  in.input_tokens = 3;
  in.output_tokens = 4;
  in.tool_calls = {{"c1", "grep"}};
  EXPECT_TRUE(otel_llm_turn_span(&span, in));
  EXPECT_EQ(span.attributes["gen_ai.usage.total_tokens"], 7);
  EXPECT_FALSE(span.attributes.contains("tevra.llm.thinking_content"));
  in.input_tokens = 100;
  EXPECT_FALSE(otel_llm_turn_span(&span, in)) << "a finished span ignores a second completion";
  EXPECT_EQ(span.attributes["gen_ai.usage.prompt_tokens"], 3);
  EXPECT_FALSE(otel_llm_turn_span(nullptr, in));
}

TEST(Telemetry, RelativePathsAndCancelledResults) {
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
