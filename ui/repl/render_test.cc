/*
 * Checks, byte for byte, what line mode writes for an agent event and what it replies when nobody
 * can. An event goes through render(), which prints it into a fresh capture and hands back the
 * product stream and the people stream as two strings. The table tests compare both, so text on
 * the wrong stream fails as well as wrong text. The last test keeps the receiving end of a
 * one-shot channel, puts the sending end into the event, and reads the reply after rendering. The
 * number, preview and context table helpers are called directly.
 */
#include "ui/repl/render.h"

#include <gtest/gtest.h>

#include "ui/repl/test_support.h"

namespace tevra::repl {
namespace {

using namespace protocol;

// What one event left behind: out is the product stream, err the people stream. Keeping them apart
// lets a case demand that one of them stayed empty.
struct Written {
  std::string out;
  std::string err;
};

// The event is taken by value and moved on, so a reply sender inside it goes with it to
// repl_print_event. The capture is local, so nothing written for one event can show up in the next
// one's text.
Written render(AgentEvent event) {
  test::CapturedOutput cap;
  repl_print_event(std::move(event), cap.output());
  return {cap.out(), cap.err()};
}

TEST(Preview, CharactersNotBytes) {
  const std::string a120(120, 'a');
  EXPECT_EQ(preview_chars(a120, 120), a120);
  // One character over the limit adds the mark, while the line above shows that a text of exactly
  // the limit stays as it is.
  EXPECT_EQ(preview_chars(a120 + "b", 120), a120 + "…");
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "é";
  // Each "é" takes two bytes in UTF-8, so 121 of them are 242 bytes. A cut at 120 bytes would keep
  // 60 characters; the 120 wanted here show that characters are counted.
  EXPECT_EQ(preview_chars(wide, 120), want + "…");
  EXPECT_EQ(preview_chars("", 3), "");
}

TEST(Thousands, GroupsOfThree) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  // 999 and 1000 sit on either side of the first comma, and 123456 has a full leading group, which
  // must not get a comma in front. The last value is the largest a uint64 holds: 20 digits, six
  // commas.
  for (const auto& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{123456, "123,456"},
                        Case{1234567, "1,234,567"}, Case{18446744073709551615ull, "18,446,744,073,709,551,615"}}) {
    EXPECT_EQ(thousands(c.n), c.want);
  }
}

// Cases are rendered one by one with nothing carried over. That is why a call's end and its result
// both print "[tool ok]" here: dropping the second line for the same call id is done by
// print_event in run_repl, not by repl_print_event.
TEST(Render, LinesOfEachKind) {
  struct Case {
    AgentEvent event;
    std::string out;
    std::string err;
  };
  ToolGuardReport truncated;
  truncated.tool_name = "grep";
  truncated.status = protocol::GuardStatus::kTruncated;
  truncated.reason = protocol::GuardReason::kResultBudgetExceeded;
  truncated.returned_result_bytes = 4096;
  // Differs from the truncated report in its status alone, so the silence expected for it can come
  // from nothing but kPass.
  ToolGuardReport pass = truncated;
  pass.status = protocol::GuardStatus::kPass;

  // As JSON this input begins with a quote, so the 120 characters shown of a call's input are that
  // quote and 119 x, and the closing quote is cut off. Results have a longer limit: 201 characters
  // come out as 200 and the mark.
  const std::string long_input(200, 'x');
  // A plain array rather than a braced list in the loop, whose elements would be const: the events
  // are moved out of it. In the case with the byte \xff, which is not valid UTF-8, the printed
  // input must carry U+FFFD (ef bf bd) in its place; nlohmann's dump throws on such bytes by
  // default.
  Case cases[] = {
      {ev::TokenDelta{"partial "}, "partial ", ""},
      {ev::ToolCallStart{ToolCall{"c1", "read", nlohmann::json{{"path", "a.txt"}}}}, "",
       "\n[tool: read({\"path\":\"a.txt\"})]\n"},
      {ev::ToolCallStart{ToolCall{"c1", "write", nlohmann::json(long_input)}}, "",
       "\n[tool: write(\"" + std::string(119, 'x') + "…)]\n"},
      {ev::ToolCallStart{ToolCall{"c2", "grep", nlohmann::json{{"q", std::string("\xff")}}}}, "",
       "\n[tool: grep({\"q\":\"\xef\xbf\xbd\"})]\n"},
      {ev::ToolCallResult{ToolResult{"c1", false, "line1\nline2"}}, "", "[tool ok] line1\nline2\n"},
      {ev::ToolCallResult{ToolResult{"c1", true, std::string(201, 'e')}}, "",
       "[tool error] " + std::string(200, 'e') + "…\n"},
      {ev::ToolGuardResult{pass}, "", ""},
      {ev::ToolGuardResult{truncated}, "", "[guard:grep] Truncated: ResultBudgetExceeded (4096 bytes)\n"},
      {ev::SteerAccepted{"go left"}, "", "\n> go left\n"},
      {ev::ToolProgress{"indexing"}, "", "[…] indexing\n"},
      {ev::ToolPartialOutput{"c1", "chunk"}, "", ""},
      // A call's end, ahead of its result: its line.
      {ev::ToolCallEnded{ToolResult{"c1", false, "line1"}, 12}, "", "[tool ok] line1\n"},
      {ev::FinalAnswer{"answer", std::nullopt}, "", ""},
      {ev::Warning{"retry", "slow down"}, "", "[warning:retry] slow down\n"},
      // A cut answer's notice follows its text on a line of its own.
      {ev::Warning{"stream_cut_retry", "cut"}, "", "\n[warning:stream_cut_retry] cut\n"},
      {ev::AddDirInputRequested{}, "",
       "/add-dir requires a path argument in pipe mode. Use `/add-dir <path>` or `/add-dir --list`.\n"},
      {ev::RootsChanged{{"/w", "/a", "/b"}, RootChange{RootChange::Kind::kListed, {}}}, "",
       "Active workspace roots:\n  - /w (main)\n  - /a\n  - /b\n"},
      {ev::RootsChanged{{"/w"}, RootChange{RootChange::Kind::kAdded, "/a"}}, "", "+ root: /a\n"},
      {ev::RootsChanged{{"/w"}, RootChange{RootChange::Kind::kRemoved, "/a"}}, "", "- root: /a\n"},
      {ev::RootsChanged{{"/w"}, RootChange{RootChange::Kind::kCleared, {}}}, "", "- cleared all additional roots\n"},
      {ev::Usage{TokenUsage{12, 34, 1, 2}}, "", "\n[usage] in=12 out=34\n"},
      {ev::Ttft{250}, "", "\n[ttft] 250ms\n"},
      {ev::ExportComplete{"/tmp/x.md", 10, 2}, "", "Exported to /tmp/x.md (10 bytes, 2 messages)\n"},
      {ev::MemoryReport{"memory files: 2"}, "", "memory files: 2\n"},
      {ev::HelpRequested{"commands: ..."}, "", "commands: ...\n"},
      {ev::BashCommandStart{"ls"}, "", "\n$ ls\n"},
      // The marker that asks for the next line is the REPL's, once the command is over; a tool
      // step's Done is no end at all.
      {ev::Done{StopReason{StopReason::Kind::kCancelled, ""}}, "", "\n[done: Cancelled]\n"},
      {ev::Done{StopReason{StopReason::Kind::kOther, "weird"}}, "", "\n[done: Other(\"weird\")]\n"},
      {ev::Done{StopReason{StopReason::Kind::kToolUse, ""}}, "", ""},
      {ev::Error{"provider error: 500"}, "", "\n[error] provider error: 500\n"},
      {ev::CostReport{12345, 678, 0}, "", "[cost] input 12,345 tokens · output 678 tokens\n"},
      {ev::CostReport{1, 2, 0.25}, "", "[cost] input 1 tokens · output 2 tokens · about $0.2500\n"},
      {ev::ThinkingBlock{"hm", true, false}, "",
       "[event] ThinkingBlock { content: \"hm\", redacted: true, signature_present: false }\n"},
      {ev::CompactProposal{"sum", 3, 2}, "",
       "[event] CompactProposal { summary: \"sum\", replaced_count: 3, kept_count: 2 }\n"},
      {ev::BgShellStarted{"42", "npm run dev", false}, "",
       "[background] `npm run dev` started in the background (pid 42)\n"},
      {ev::BgShellStarted{"43", "make all", true}, "", "[background] `make all` moved to the background (pid 43)\n"},
      {ev::BgShellFinished{"42", "exit code 3"}, "", "[background] pid 42 ended: exit code 3\n"},
      {ev::BgShellFinished{"43", "killed"}, "", "[background] pid 43 ended: killed\n"},
      // Background agents as lines, not as their debug notation.
      {ev::SubagentStart{"t1", "w", "dispatch"}, "", "[background agent t1] started: w (dispatch)\n"},
      {ev::SubagentToolStart{"t1", ToolCall{"c9", "grep", nlohmann::json{{"pattern", "x"}}}}, "",
       "[background agent t1] [tool: grep({\"pattern\":\"x\"})]\n"},
      {ev::SubagentToolResult{"t1", ToolResult{"c9", true, "no match"}}, "",
       "[background agent t1] [tool error] no match\n"},
      {ev::SubagentProgress{"t1", "half done"}, "", "[background agent t1] half done\n"},
      {ev::SubagentDone{"t1", "failed", std::string("provider error")}, "",
       "[background agent t1] failed: provider error\n"},
      {ev::SubagentDone{"t2", "completed", std::nullopt}, "", "[background agent t2] completed\n"},
  };
  for (auto& c : cases) {
    // Copied before the next line moves the event away, so that a failure can still name the kind.
    const std::string kind(agent_event_kind(c.event));
    auto w = render(std::move(c.event));
    EXPECT_EQ(w.out, c.out) << kind;
    EXPECT_EQ(w.err, c.err) << kind;
  }
}

// The command's own output belongs to the product stream, its error output and the notices to the
// people stream. A missing final line feed is added ("a\nb" becomes "a\nb\n") but one already
// there is not doubled. With status 137 and the timeout flag both set, only the timeout is
// reported.
TEST(Render, ShellResults) {
  struct Case {
    const char* name;
    ev::BashCommandResult result;
    std::string out;
    std::string err;
  };
  Case cases[] = {
      {"success writes only the output", {"ls", "a\nb", "", 0, 5, false, std::nullopt}, "a\nb\n", ""},
      {"status absent says nothing", {"ls", "a\n", "warn", std::nullopt, 5, false, std::nullopt}, "a\n", "warn\n"},
      {"non-zero status", {"false", "", "", 1, 5, false, std::nullopt}, "", "[bash] `false` exited 1\n"},
      {"timeout wins over status", {"sleep 9", "", "", 137, 5, true, std::nullopt}, "", "[bash] `sleep 9` timed out\n"},
      {"spawn error", {"x", "", "", std::nullopt, 0, false, "no shell"}, "", "[bash error] no shell\n"},
      {"stopped by the user",
       {"sleep 60", "so far\n", "", std::nullopt, 5, false, std::nullopt, true},
       "so far\n",
       "[bash] `sleep 60` cancelled\n"},
  };
  for (auto& c : cases) {
    auto w = render(std::move(c.result));
    EXPECT_EQ(w.out, c.out) << c.name;
    EXPECT_EQ(w.err, c.err) << c.name;
  }
}

TEST(Render, ContextTable) {
  auto item = [](std::string label, std::uint64_t tokens, std::optional<std::string> detail = std::nullopt) {
    ContextItem i;
    i.label = std::move(label);
    i.tokens = tokens;
    i.detail = std::move(detail);
    return i;
  };
  ContextReport report;
  // The budget for the first table: the groups' 12,345 and 7,655 make 20,000, which is 10% of it,
  // and leave 180,000 free, 90%.
  report.budget_tokens = 200000;
  report.groups.push_back({"System prompt", 12345, {item("memory", 345, "AGENTS.md"), item("base", 12000)}});
  // Largest first, equal counts by label; only the first five are shown.
  ContextGroup tools{"Tools", 7655, {}};
  // Pushed out of order on purpose, with "big" last, so the expected order can only come from
  // sorting. Of the eight items five are shown, which leaves "3 more" for the folded line.
  for (int i : {7, 3, 1, 6, 2, 5, 4}) tools.items.push_back(item("t" + std::to_string(i), 1));
  tools.items.push_back(item("big", 7648));
  report.groups.push_back(tools);
  // An item's line: four spaces, the label padded to 36 columns, a space, the count right-aligned
  // in 10. The label must fit in 36 and the count in 10, since the unsigned subtractions would
  // wrap otherwise.
  auto row = [](std::string_view label, std::string_view tokens) {
    return "    " + std::string(label) + std::string(36 - label.size(), ' ') + " " +
           std::string(10 - tokens.size(), ' ') + std::string(tokens);
  };
  // Group labels are indented by two and padded to 38, so their counts end in the same column as
  // the items'. For "Free" that gives 34 spaces of label padding, 1 separator and 3 more before
  // the seven characters of "180,000".
  const std::string want =
      "context: 20,000 / 200,000 (10%)\n"
      "\n  System prompt                              12,345\n" +
      row("base", "12,000") + "\n" + row("memory", "345") + "  AGENTS.md\n" +
      "\n  Tools                                       7,655\n" + row("big", "7,648") + "\n" + row("t1", "1") + "\n" +
      row("t2", "1") + "\n" + row("t3", "1") + "\n" + row("t4", "1") + "\n" +
      "    ... (3 more) [folded]\n"
      "\n  Free" +
      std::string(34 + 1 + 3, ' ') + "180,000  (90%)";
  EXPECT_EQ(context_table(report), want);

  ContextReport empty;
  // A budget of zero must give 0% on both lines instead of a division by zero.
  EXPECT_EQ(context_table(empty), "context: 0 / 0 (0%)\n\n  Free" + std::string(34 + 1 + 9, ' ') + "0  (0%)");

  // Over budget: nothing free, and a percentage above 100 rather than a wrapped count.
  ContextReport over;
  over.budget_tokens = 100;
  // This label has 44 characters: it is printed whole and pushes its count to the right. The group
  // has no items, so the 150 in the total comes from the group's own count.
  over.groups.push_back({"A label longer than thirty-eight characters!", 150, {}});
  EXPECT_EQ(context_table(over),
            "context: 150 / 100 (150%)\n"
            "\n  A label longer than thirty-eight characters!        150\n"
            "\n  Free" +
                std::string(34 + 1 + 9, ' ') + "0  (0%)");
}

// The replies are looked for on the same thread once render() has returned, so repl_print_event
// has to answer before it returns.
TEST(Render, AutomaticAnswers) {
  auto [perm_tx, perm_rx] = async::OneShot<Decision>();
  auto w = render(ev::PermissionAsk{
      PermissionRequest{"perm-1", "bash", "ls", PermissionClass::kExec, preview::Generic{"ls"}}, std::move(perm_tx)});
  // Nobody can answer a permission request here: refused as a headless run refuses it.
  EXPECT_EQ(w.err,
            "pavix: tool 'bash' (Exec) requires permission; non-interactive mode cannot prompt. Pass --yolo or run in "
            "TUI mode.\n");
  EXPECT_EQ(test::reply_of(perm_rx), Decision::deny());

  auto [plan_tx, plan_rx] = async::OneShot<PlanDecision>();
  EXPECT_EQ(render(ev::PlanReady{"1. do it", std::move(plan_tx)}).err, "[plan] 1. do it\n");
  EXPECT_EQ(test::reply_of(plan_rx), PlanDecision::approve());

  auto [mode_tx, mode_rx] = async::OneShot<PlanDecision>();
  EXPECT_EQ(render(ev::PlanModeRequested{"big change", std::move(mode_tx)}).err, "[plan-mode-request] big change\n");
  EXPECT_EQ(test::reply_of(mode_rx), PlanDecision::approve());

  auto [q_tx, q_rx] = async::OneShot<UserQuestionReply>();
  EXPECT_EQ(render(ev::UserQuestionAsk{UserQuestionRequest{"q1", {}}, std::move(q_tx)}).err,
            "[warning] ask_user cancelled because no stdin reader is available\n");
  auto q = q_rx.try_recv();
  // An assertion that stops the test, because the next line dereferences the reply.
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->cancelled);

  // The reply is itself an optional, so two things are checked: that an answer arrived at all, and
  // that it holds no pick. A sender dropped without answering would fail the first check.
  auto [r_tx, r_rx] = async::OneShot<std::optional<RewindPick>>();
  EXPECT_EQ(render(ev::RewindPicker{{}, std::move(r_tx)}).err,
            "[warning] rewind picker cancelled because no stdin reader is available\n");
  auto r = r_rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // A requester that has gone: the line is still written and nothing breaks.
  auto [gone_tx, gone_rx] = async::OneShot<Decision>();
  { auto drop = std::move(gone_rx); }
  // The receiver was moved into a local whose scope has closed, so it is destroyed before the
  // event is rendered and the denial has nowhere to go. The refusal line must come out all the
  // same.
  EXPECT_EQ(
      render(ev::PermissionAsk{PermissionRequest{"perm-2", "write", "", PermissionClass::kWrite, preview::Generic{""}},
                               std::move(gone_tx)})
          .err,
      plain_refusal_line("write", "Write"));
}

}  // namespace
}  // namespace tevra::repl
