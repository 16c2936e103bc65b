/*
 * Checks the task log's JSON lines in both directions. samples() pairs events with the exact line
 * each must give, and two tests share it: one writes the event and compares, the other reads the
 * line and writes it again. The remaining tests cover the time format, a write that fails, the
 * lines the reader accepts or refuses, and the kind names. The expected lines are built around one
 * fixed instant, so kT and its written form kTs must change together.
 */
#include "core/task_log/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevra::task_log {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only valid RFC 3339 text.
base::Instant at(std::string_view rfc3339) { return *base::parse_rfc3339(rfc3339); }

// 09:05:09 in UTC is 17:05:09 at +08:00, the form in kTs.
const base::Instant kT = at("2025-03-04T09:05:09Z");
constexpr std::string_view kTs = R"("ts":"2025-03-04T17:05:09+08:00")";

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed write it gives an empty string, so the caller's comparison goes on without
// touching a missing value.
std::string line_of(const AgentTaskEvent& e) {
  auto s = serialize_task_event(e);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? *s : "";
}

// `rest` must bring its own leading comma; the closing brace is added here.
std::string with_ts(std::string_view kind, std::string_view rest) {
  return "{\"event\":\"" + std::string(kind) + "\"," + std::string(kTs) + std::string(rest) + "}";
}

// One sample of each kind in each shape of its optional members, with the exact line it gives.
std::vector<std::pair<AgentTaskEvent, std::string>> samples() {
  std::vector<std::pair<AgentTaskEvent, std::string>> out;
  const std::string hi = R"({"text":"hi","original_size_bytes":2,"truncated":false})";

  // Without a reasoning_effort the key is absent, and working_dir follows model directly.
  out.emplace_back(TaskStart{kT, text_preview("hi", 2048), "m", std::nullopt, "/w"},
                   with_ts("task_start", R"(,"prompt":)" + hi + R"(,"model":"m","working_dir":"/w")"));
  out.emplace_back(
      TaskStart{kT, text_preview("hi", 2048), "m", "high", "/w"},
      with_ts("task_start", R"(,"prompt":)" + hi + R"(,"model":"m","reasoning_effort":"high","working_dir":"/w")"));
  out.emplace_back(LlmConnecting{kT, 1}, with_ts("llm_connecting", R"(,"turn_idx":1)"));
  // Both optional members are empty here, yet context_tokens shows as null and usage does not
  // show.
  out.emplace_back(
      LlmRequest{kT, 2, 15, {"read_file", "grep"}, 3, std::nullopt, std::nullopt},
      with_ts(
          "llm_request",
          R"(,"turn_idx":2,"duration_ms":15,"tools_available":["read_file","grep"],"message_count":3,"context_tokens":null)"));
  // An empty tool list is still written, as []. Inside usage each count is left out by itself, so
  // only output_tokens remains.
  out.emplace_back(
      LlmRequest{kT, 2, 15, {}, 3, 1200, TaskTokenUsage{std::nullopt, 5, std::nullopt}},
      with_ts(
          "llm_request",
          R"(,"turn_idx":2,"duration_ms":15,"tools_available":[],"message_count":3,"context_tokens":1200,"usage":{"output_tokens":5})"));
  out.emplace_back(LlmResponse{kT, 1, 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                   with_ts("llm_response", R"(,"turn_idx":1,"duration_ms":7)"));
  // The total of 3 is not given by hand; task_token_usage adds 1 and 2.
  out.emplace_back(
      LlmResponse{kT, 1, 7, text_preview("hi", 8192), "end_turn", "L1", task_token_usage(1, 2)},
      with_ts(
          "llm_response",
          R"(,"turn_idx":1,"duration_ms":7,"text":)" + hi +
              R"(,"finish_reason":"end_turn","logid":"L1","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3})"));
  // The JSON object sorts its keys, so api_key comes before b although the input has them the
  // other way round. The size is taken before redaction: {"api_key":"x","b":1} is 21 bytes, while
  // the value shown is longer.
  out.emplace_back(
      TaskToolCall{kT, 1, "c1", "grep", json_value_preview(nlohmann::json::parse(R"({"b":1,"api_key":"x"})"))},
      with_ts(
          "tool_call",
          R"(,"turn_idx":1,"call_id":"c1","tool_name":"grep","args_json":{"value":{"api_key":"[REDACTED]","b":1},"original_size_bytes":21,"truncated":false})"));
  out.emplace_back(
      TaskToolResult{kT, 1, "c1", false, 4, text_preview("boom", 2048)},
      with_ts(
          "tool_result",
          R"(,"turn_idx":1,"call_id":"c1","ok":false,"duration_ms":4,"result_preview":{"kind":"text","text":"boom","original_size_bytes":4,"truncated":false})"));
  out.emplace_back(
      TaskToolResult{kT, 1, "c1", true, 4, BinaryResultPreview{10}},
      with_ts(
          "tool_result",
          R"(,"turn_idx":1,"call_id":"c1","ok":true,"duration_ms":4,"result_preview":{"kind":"binary","size_bytes":10})"));
  // The largest 64-bit value must come out with all its digits, which a detour through a double
  // would lose.
  out.emplace_back(
      ToolStall{kT, 3, "c", "grep", 1, 3, UINT64_MAX},
      with_ts(
          "tool_stall",
          R"(,"turn_idx":3,"call_id":"c","tool_name":"grep","args_hash":1,"repeated_count":3,"prior_result_hash":18446744073709551615)"));
  out.emplace_back(StateChange{kT, std::nullopt, "running", "notifying_ui", std::nullopt},
                   with_ts("state_change", R"(,"from":"running","to":"notifying_ui")"));
  out.emplace_back(StateChange{kT, 2, "running", "cancelling", "user"},
                   with_ts("state_change", R"(,"turn_idx":2,"from":"running","to":"cancelling","reason":"user")"));
  out.emplace_back(
      Error{kT, std::nullopt, text_preview("bad\nthing\x01", 16384)},
      with_ts("error", R"(,"message":{"text":"bad\nthing\u0001","original_size_bytes":10,"truncated":false})"));
  // 4294967295 is the largest turn_idx a 32-bit field can hold.
  out.emplace_back(
      Error{kT, 4294967295u, text_preview("x", 16384)},
      with_ts("error", R"(,"turn_idx":4294967295,"message":{"text":"x","original_size_bytes":1,"truncated":false})"));
  // Zero counters and an empty map are written, since no member of TaskEnd is optional.
  out.emplace_back(TaskEnd{kT, 0, 0, {}}, with_ts("task_end", R"(,"duration_ms":0,"total_tokens":0,"tool_counts":{})"));
  // The map sorts by byte value whatever the order of insertion, so the capital Z of "Zed" (0x5A)
  // comes before the g of "grep" (0x67).
  out.emplace_back(
      TaskEnd{kT, 12, 30, {{"read_file", 3}, {"grep", 1}, {"Zed", 2}}},
      with_ts("task_end", R"(,"duration_ms":12,"total_tokens":30,"tool_counts":{"Zed":2,"grep":1,"read_file":3})"));
  out.emplace_back(TaskCancelled{kT, "user"}, with_ts("task_cancelled", R"(,"reason":"user")"));
  return out;
}

// Comparing whole lines also pins the member order and the absence of omitted keys, which a
// comparison of parsed JSON would miss.
TEST(TaskEventWrite, MemberOrderAndOmittedMembersPerKind) {
  for (const auto& [event, expected] : samples()) {
    EXPECT_EQ(line_of(event), expected);
  }
}

// The event structs have no equality operator, so the events are compared by kind index and by the
// line they write again.
TEST(TaskEventWrite, EveryKindReadsBackToTheSameLine) {
  for (const auto& [event, expected] : samples()) {
    auto parsed = parse_task_event(expected);
    ASSERT_TRUE(parsed.has_value()) << expected << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->index(), event.index());
    EXPECT_EQ(line_of(*parsed), expected);
  }
}

TEST(TaskEventWrite, TimeAtPlusEightWithFewestFractionDigits) {
  struct Case {
    base::Instant t;
    std::string_view ts;
  };
  // Fractions come in groups of three digits, as few groups as hold the value: none, .500,
  // .000001, and nine digits for 123456700 ns with its final zeros kept. The last case moves 8
  // hours past midnight, so the day, month and year change too.
  const Case cases[] = {
      {kT, "2025-03-04T17:05:09+08:00"},
      {kT + 500ms, "2025-03-04T17:05:09.500+08:00"},
      {kT + 5ms, "2025-03-04T17:05:09.005+08:00"},
      {kT + 1us, "2025-03-04T17:05:09.000001+08:00"},
      {kT + 123456700ns, "2025-03-04T17:05:09.123456700+08:00"},
      {at("2025-12-31T20:00:00Z"), "2026-01-01T04:00:00+08:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(TaskCancelled{c.t, "user"}),
              R"({"event":"task_cancelled","ts":")" + std::string(c.ts) + R"(","reason":"user"})");
  }
}

// The bytes 0xFF and 0xFE never occur in UTF-8. working_dir is the last member of TaskStart, so
// earlier members may already have been appended when it fails; the text that was in `out` must
// remain, with nothing added.
TEST(TaskEventWrite, NonUtf8WorkingDirFailsTheWholeEvent) {
  std::string out = "kept";
  auto st = append_task_event(
      out, TaskStart{kT, text_preview("p", 2048), "m", std::nullopt, std::filesystem::path("/w/\xff\xfe")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(st.error().kind, TaskLogError::Kind::kInvalidData);
  EXPECT_EQ(out, "kept");
}

// Places the default timestamp between two clock readings. The bounds are inclusive because the
// readings may be equal.
TEST(TaskEventWrite, EventTimeIsTakenWhenBuilt) {
  const base::Instant before = base::now();
  TaskCancelled e;
  EXPECT_GE(e.ts.instant, before);
  EXPECT_LE(e.ts.instant, base::now());
}

TEST(TaskEventRead, AcceptsAndRejectsPerTheReadingRules) {
  // Copied into a string so that it can be joined to the literals with +.
  const std::string ts(kTs);
  struct Case {
    std::string line;
    std::string error;  // empty: reads
  };
  // The tag may stand anywhere in the object, but its case must match. Optional members may be
  // absent or null and unknown ones are ignored, while a missing required member or a repeated one
  // is refused. For turn_idx, 4294967295 fits and 4294967296 does not; numbers out of range give
  // "invalid value", whereas 1.5 and "1" give "invalid type". The last case nests 201 arrays to
  // pass the depth limit.
  const Case cases[] = {
      {R"({"event":"Task_cancelled",)" + ts + R"(,"reason":"user"})",
       "unknown variant `Task_cancelled`, expected one of `task_start`, `llm_connecting`, "
       "`llm_request`, `llm_response`, `tool_call`, `tool_result`, `tool_stall`, `state_change`, "
       "`error`, `task_end`, `task_cancelled`"},
      {"{" + ts + R"(,"reason":"user","event":"task_cancelled"})", ""},
      {"  {" + ts + R"(,"reason":"user","event":"task_cancelled"}  )", ""},
      {"{" + ts + R"(,"reason":"user"})", "missing field `event`"},
      {R"({"event":"task_cancelled","event":"task_cancelled",)" + ts + R"(,"reason":"user"})",
       "duplicate field `event`"},
      {R"({"event":"tool_call",)" + ts + R"(,"turn_idx":1,"call_id":"c","tool_name":"t"})",
       "missing field `args_json`"},
      {R"({"event":"state_change",)" + ts + R"(,"from":"a","to":"b"})", ""},
      {R"({"event":"state_change",)" + ts + R"(,"from":"a","to":"b","reason":null,"turn_idx":null})", ""},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":1,"reason":"x","prompt":[1,{}]})", ""},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":4294967295})", ""},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":4294967296})", "invalid value"},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":-1})", "invalid value"},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":1.5})", "invalid type"},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":"1"})", "invalid type"},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":1,"turn_idx":2})", "duplicate field `turn_idx`"},
      {R"({"event":"llm_connecting",)" + ts + R"(,"turn_idx":1} x)", "trailing characters"},
      {R"({"event":"llm_connecting","ts":"yesterday","turn_idx":1})", "input contains invalid characters"},
      {R"({"event":"llm_request",)" + ts +
           R"(,"turn_idx":1,"duration_ms":0,"tools_available":[],"message_count":0,"usage":null})",
       ""},
      {R"({"event":"error",)" + ts + R"(,"message":{"text":"x","original_size_bytes":1}})",
       "missing field `truncated`"},
      {R"({"event":"tool_result",)" + ts +
           R"(,"turn_idx":1,"call_id":"c","ok":true,"duration_ms":1,"result_preview":{"size_bytes":3,"kind":"binary"}})",
       ""},
      {R"({"event":"tool_result",)" + ts +
           R"(,"turn_idx":1,"call_id":"c","ok":true,"duration_ms":1,"result_preview":{"kind":"Text","text":"","original_size_bytes":0,"truncated":false}})",
       "unknown variant `Text`, expected `text` or `binary`"},
      {"[" + std::string(200, '[') + std::string(200, ']') + "]", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_task_event(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error().to_string();
    } else {
      // A line accepted by mistake has no error to look at, so the test must stop here.
      ASSERT_FALSE(parsed.has_value()) << c.line;
      // The expected text needs only to be part of the message, so the reader may add more around
      // it.
      EXPECT_NE(parsed.error().to_string().find(c.error), std::string::npos)
          << c.line << ": " << parsed.error().to_string();
    }
  }
}

TEST(TaskEventRead, ReadValuesAsWritten) {
  // A repeated key in a map is allowed and the last one wins: grep is 2, then 5, and reads as 5.
  // This differs from a repeated record member, which is an error.
  auto end = parse_task_event(R"({"event":"task_end","ts":"2025-03-04T09:05:09Z","duration_ms":5,)"
                              R"("total_tokens":9,"tool_counts":{"grep":2,"read_file":1,"grep":5}})");
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  const auto& e = std::get<TaskEnd>(*end);
  EXPECT_EQ(e.tool_counts.at("grep"), 5u);
  EXPECT_EQ(e.ts.instant, kT);
  // Any offset in, +08:00 out.
  EXPECT_NE(line_of(*end).find(kTs), std::string::npos);

  auto change = parse_task_event(R"({"event":"state_change","ts":"2025-03-04T17:05:09+08:00","from":"a","to":"b"})");
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(std::get<StateChange>(*change).reason.has_value());
  EXPECT_FALSE(std::get<StateChange>(*change).turn_idx.has_value());

  // usage is null and context_tokens is absent, and both read as empty. So a missing
  // context_tokens is accepted although the writer always puts the key.
  auto request = parse_task_event(R"({"event":"llm_request","ts":"2025-03-04T17:05:09+08:00","turn_idx":1,)"
                                  R"("duration_ms":0,"tools_available":[],"message_count":0,"usage":null})");
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(std::get<LlmRequest>(*request).usage.has_value());
  EXPECT_FALSE(std::get<LlmRequest>(*request).context_tokens.has_value());
}

// Samples the first, seventh and last names (indexes 0, 6 and 10); the other names are pinned by
// the lines in samples().
TEST(TaskEventKind, NamesInFixedOrder) {
  EXPECT_EQ(event_kind_name(TaskStart{}), "task_start");
  EXPECT_EQ(event_kind_name(ToolStall{}), "tool_stall");
  EXPECT_EQ(event_kind_name(TaskCancelled{}), "task_cancelled");
}

}  // namespace
}  // namespace tevra::task_log
