/*
 * Pins the debug notation by comparing whole strings from event_debug, debug_quoted and
 * stop_reason_debug. One table of events covers records, nested records, lists, optionals and
 * single payloads; two smaller tests take the escaping and the stop reasons alone. A change in
 * spacing, field order or spelling of a covered form fails here.
 */
#include "ui/repl/debug_notation.h"

#include <gtest/gtest.h>

namespace tevra::repl {
namespace {

using namespace protocol;

// The rows fix the less obvious forms: a zero amount prints as 0.0, an event without fields prints
// its bare name, a pair prints in parentheses, and JSON input has no space after its colon.
TEST(DebugNotation, EventsPrintedAsEventLines) {
  struct Case {
    AgentEvent event;
    std::string want;
  };
  // Built apart from the table so its fields can be set by name; summary stays unset and must
  // print as None.
  ev::TodoListChanged todos;
  todos.kind = TodoChangeKind::kUpdated;
  todos.items.push_back(TodoItem{"t1", "write tests", std::nullopt, {"t0"}, TodoStatus::kInProgress, 5, 6});
  todos.last_change = TodoChangeRef{"t1", TodoStatus::kPending};
  todos.counts = TodoCounts{1, 1, 0};
  // In the raw strings \n and \t are a backslash and a letter, while the events hold the real
  // control characters.
  Case cases[] = {
      {ev::ThinkingDelta{"let me \"think\"\n", false},
       R"(ThinkingDelta { delta: "let me \"think\"\n", redacted: false })"},
      {ev::Cleared{"/s/new.jsonl"}, R"(Cleared { new_session_path: "/s/new.jsonl" })"},
      {ev::CostReport{10, 20, 0}, "CostReport { input_tokens: 10, output_tokens: 20, usd_estimate: 0.0 }"},
      {ev::CostReport{1, 2, 0.25}, "CostReport { input_tokens: 1, output_tokens: 2, usd_estimate: 0.25 }"},
      {ev::BtwSideQuestionFinished{}, "BtwSideQuestionFinished"},
      {ev::SubagentDone{"a1", "ok", std::nullopt}, R"(SubagentDone { id: "a1", status: "ok", summary: None })"},
      {ev::HookResult{"PreToolUse", "bash", "check.sh", "blocked", "no\tway", 12},
       R"(HookResult { event_name: "PreToolUse", tool_name: "bash", handler_command: "check.sh", outcome: "blocked", reason: Some("no\tway"), elapsed_ms: 12 })"},
      {ev::SpaceSwitchApplied{"p1", "Alpha", "/s/x.jsonl", {{"lint", "Lints"}}},
       R"(SpaceSwitchApplied { space: "p1", space_name: Some("Alpha"), new_session_path: "/s/x.jsonl", skills: [("lint", "Lints")] })"},
      {ev::SubagentToolStart{"a1", ToolCall{"c1", "grep", nlohmann::json{{"q", "x"}}}},
       R"(SubagentToolStart { id: "a1", tool: ToolCall { id: "c1", name: "grep", input: {"q":"x"} } })"},
      {std::move(todos),
       R"(TodoListChanged { kind: Updated, items: [TodoItem { id: "t1", content: "write tests", active_form: None, blocked_by: ["t0"], status: InProgress, created_at_ms: 5, updated_at_ms: 6 }], last_change: Some(TodoChangeRef { id: "t1", previous_status: Some(Pending) }), counts: TodoCounts { pending: 1, in_progress: 1, completed: 0 }, summary: None })"},
      {ev::Done{StopReason{StopReason::Kind::kOther, "refusal"}}, R"(Done(Other("refusal")))"},
      {ev::Error{"boom"}, R"(Error("boom"))"},
      {ev::VisionFallbackEnd{true}, "VisionFallbackEnd { ok: true }"},
      {ev::CompactApplied{3, 4}, "CompactApplied { replaced_count: 3, kept_count: 4 }"},
      {ev::SessionSwapped{"/p", SessionSwapKind::kResume}, R"(SessionSwapped { new_path: "/p", kind: Resume })"},
      {ev::McpPickerRequest{
           McpPickerSnapshot{{McpServerRow{"fs", McpServerRowStatus::kConnected, 14, "always", std::nullopt},
                              McpServerRow{"gh", McpServerRowStatus::kNeedsAuth, 0, "ask", "401"}}}},
       R"(McpPickerRequest { snapshot: McpPickerSnapshot { servers: [McpServerRow { name: "fs", status: Connected, tool_count: 14, trust: "always", detail: None }, McpServerRow { name: "gh", status: NeedsAuth, tool_count: 0, trust: "ask", detail: Some("401") }] } })"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(event_debug(c.event), c.want);
}

TEST(DebugNotation, QuotedTextEscapesControlCharacters) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\r\t"), R"("a\"b\\c\n\r\t")");
  // The explicit length 4 keeps the leading zero byte, which would otherwise end the string at
  // once and leave it empty.
  EXPECT_EQ(debug_quoted(std::string("\0\x01\x1b\x7f", 4)), R"("\0\u{1}\u{1b}\u{7f}")");
  // Text beyond ASCII passes through unescaped.
  EXPECT_EQ(debug_quoted("naïve ✓"), "\"naïve ✓\"");
}

TEST(DebugNotation, StopReasons) {
  using K = StopReason::Kind;
  EXPECT_EQ(stop_reason_debug({K::kEndTurn, ""}), "EndTurn");
  EXPECT_EQ(stop_reason_debug({K::kToolUse, ""}), "ToolUse");
  EXPECT_EQ(stop_reason_debug({K::kMaxTokens, ""}), "MaxTokens");
  EXPECT_EQ(stop_reason_debug({K::kCancelled, ""}), "Cancelled");
  // The payload is quoted like any other text, so its inner quote comes out escaped.
  EXPECT_EQ(stop_reason_debug({K::kOther, "x\"y"}), R"(Other("x\"y"))");
}

}  // namespace
}  // namespace tevra::repl
