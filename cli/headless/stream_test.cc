/*
 * Pins what the headless renderers print, mostly by comparing whole strings, so that a change in
 * member order, escaping or spacing fails a test. Events are filled in by hand as protocol
 * structs, rendered by sse_event or sse_done_reason, and turned into frames by text_of. Where
 * member order is not the point, the data is parsed back and compared as JSON. Later tests cover
 * the final-answer record, the lines for people, the random request ids, and the resume hint,
 * which is read back through a pipe.
 */
#include "cli/headless/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "core/base/time.h"

namespace tevra::cli::headless {
namespace {

namespace ev = protocol::ev;
using nlohmann::json;

// Joins name and data through sse_frame, so the table below can compare frames as strings without
// a file descriptor.
std::string text_of(const SseEvent& e) { return sse_frame(e.name, e.data); }

// Two member orders are expected. The guard report, the user question and the rewind picker keep
// the order of their records, as ordered_json does; the other frames have their keys sorted, as
// plain nlohmann::json does. Switching a renderer from one JSON type to the other would fail here.
TEST(HeadlessStream, FramesAreByteExactWithSortedOrRecordMemberOrder) {
  ev::ToolGuardResult guard;
  // The raw and returned sizes differ (9000 and 4096), so swapping them would show. The two absent
  // optionals must be printed as null, not left out.
  guard.report = protocol::ToolGuardReport{"grep",
                                           "c1",
                                           protocol::GuardStatus::kTruncated,
                                           protocol::GuardReason::kResultBudgetExceeded,
                                           9000,
                                           4096,
                                           std::nullopt,
                                           true,
                                           std::nullopt};
  ev::UserQuestionAsk question;
  question.request.request_id = "q-1";
  question.request.questions = {
      protocol::UserQuestion{"Which?", "Pick", true, {protocol::UserQuestionOption{"A", "first", std::nullopt}}}};
  ev::RewindPicker rewind;
  protocol::CheckpointSummary cp;
  cp.id = "cp1";
  cp.label = "edit";
  // 03:04:05 in UTC must come out as 11:04:05+08:00, eight hours later, whatever the time zone of
  // the machine.
  cp.created_at = *base::parse_rfc3339("2026-01-02T03:04:05Z");
  cp.file_count = 2;
  cp.diff_excerpt = "+x";
  cp.warning = protocol::RewindWarning{"1 paths skipped during checkpoint; not restored", 1};
  rewind.checkpoints = {cp};
  ev::PermissionAsk ask;
  // This request names no agent, and the frame must then have no agent_id or agent_label at all.
  // That differs from the guard report, where an absent value is written as null.
  ask.request = protocol::PermissionRequest{
      "perm-1", "run_bash", "rm -rf x", protocol::PermissionClass::kExec,
      protocol::preview::BashCommand{
          "rm -rf x", "/w", protocol::BashRisk{protocol::BashRisk::Kind::kWarn, "rm"}, {"Bash(rm:*)"}}};
  ev::PermissionAsk background_ask;
  // The sixth member, left out of the request above, is what adds agent_id and agent_label;
  // sorting puts them first in the frame.
  background_ask.request = protocol::PermissionRequest{"perm-2",
                                                       "write_file",
                                                       "a.txt",
                                                       protocol::PermissionClass::kWrite,
                                                       protocol::preview::Generic{"a.txt"},
                                                       protocol::RequestingAgent{"20250101-120000-0a1b2c3d", "kid"}};
  ev::TodoListChanged todo;
  todo.kind = protocol::TodoChangeKind::kUpdated;
  // The absent active form must print as null and the empty blocker list as [], while 1 and 2
  // become created_at_ms and updated_at_ms.
  todo.items = {protocol::TodoItem{"t1", "do it", std::nullopt, {}, protocol::TodoStatus::kInProgress, 1, 2}};
  todo.last_change = protocol::TodoChangeRef{"t1", protocol::TodoStatus::kPending};
  todo.counts = {0, 1, 0};

  struct Case {
    const char* what;
    // SseEvent holds its name as a string_view, and the table is read after the renderers have
    // returned. The names must therefore live in storage that outlasts the sse_event call.
    SseEvent event;
    std::string frame;
  };
  // A line feed ends a data line and a blank line ends the frame, so line feeds inside the text
  // must stay escaped. For "hi\n" the frame holds a backslash and an n, and its only real line
  // feeds are the one after the event name and the two at the end. In the last case the lone byte
  // ff becomes ef bf bd, the UTF-8 form of U+FFFD.
  const std::vector<Case> cases = {
      {"text", sse_event(ev::TokenDelta{"hi\n"}), "event: text\ndata: {\"delta\":\"hi\\n\"}\n\n"},
      {"tool_result keeps line feeds escaped on one data line",
       sse_event(ev::ToolCallResult{protocol::ToolResult{"t1", false, "a\nb\n"}}),
       "event: tool_result\ndata: {\"content\":\"a\\nb\\n\",\"id\":\"t1\",\"is_error\":false}\n\n"},
      {"tool_start keeps the input as given",
       sse_event(ev::ToolCallStart{protocol::ToolCall{"t1", "write_file", json{{"path", "f.txt"}, {"content", "x"}}}}),
       "event: tool_start\ndata: {\"id\":\"t1\",\"input\":{\"content\":\"x\",\"path\":\"f.txt\"},\"name\":\"write_file\"}"
       "\n\n"},
      {"usage", sse_event(ev::Usage{protocol::TokenUsage{10, 20, 3, 4}}),
       "event: usage\ndata: {\"cache_creation\":3,\"cache_read\":4,\"input_tokens\":10,\"output_tokens\":20}\n\n"},
      {"guard report in its own order", sse_event(guard),
       "event: tool_guard_result\ndata: {\"tool_name\":\"grep\",\"tool_call_id\":\"c1\",\"status\":\"truncated\","
       "\"reason\":\"result_budget_exceeded\",\"raw_result_bytes\":9000,\"returned_result_bytes\":4096,"
       "\"formatted_cap_bytes\":null,\"global_backstop_applied\":true,\"suggestion\":null}\n\n"},
      {"user_question in record order", sse_event(question),
       "event: user_question\ndata: {\"requestId\":\"q-1\",\"questions\":[{\"question\":\"Which?\",\"header\":\"Pick\","
       "\"multiSelect\":true,\"options\":[{\"label\":\"A\",\"description\":\"first\",\"preview\":null}]}]}\n\n"},
      {"rewind_picker at +08:00", sse_event(rewind, "rw-0000abcd"),
       "event: rewind_picker\ndata: {\"requestId\":\"rw-0000abcd\",\"checkpoints\":[{\"id\":\"cp1\",\"label\":\"edit\","
       "\"createdAt\":\"2026-01-02T11:04:05+08:00\",\"fileCount\":2,\"diffExcerpt\":\"+x\",\"warning\":{\"message\":"
       "\"1 paths skipped during checkpoint; not restored\",\"skippedPaths\":1}}]}\n\n"},
      {"permission_ask with a bash preview", sse_event(ask),
       "event: permission_ask\ndata: {\"input_summary\":\"rm -rf x\",\"permission_class\":\"exec\",\"preview\":{"
       "\"command\":\"rm -rf x\",\"cwd\":\"/w\",\"kind\":\"bash_command\",\"risk\":{\"kind\":\"warn\",\"reason\":\"rm\"},"
       "\"suggested_rules\":[\"Bash(rm:*)\"]},\"request_id\":\"perm-1\",\"tool_name\":\"run_bash\"}\n\n"},
      {"a background agent's permission_ask names the agent", sse_event(background_ask),
       "event: permission_ask\ndata: {\"agent_id\":\"20250101-120000-0a1b2c3d\",\"agent_label\":\"kid\",\"input_summary\":"
       "\"a.txt\",\"permission_class\":\"write\",\"preview\":{\"kind\":\"generic\",\"summary\":\"a.txt\"},"
       "\"request_id\":\"perm-2\",\"tool_name\":\"write_file\"}\n\n"},
      {"plan_mode_requested", sse_event(ev::PlanModeRequested{"why", {}}, "plan-mode-01234567"),
       "event: plan_mode_requested\ndata: {\"reason\":\"why\",\"request_id\":\"plan-mode-01234567\"}\n\n"},
      {"todo_list_changed", sse_event(todo),
       "event: todo_list_changed\ndata: {\"counts\":{\"completed\":0,\"in_progress\":1,\"pending\":0},\"items\":[{"
       "\"active_form\":null,\"blocked_by\":[],\"content\":\"do it\",\"created_at_ms\":1,\"id\":\"t1\",\"status\":"
       "\"in_progress\",\"updated_at_ms\":2}],\"kind\":\"updated\",\"last_change\":{\"id\":\"t1\",\"previous_status\":"
       "\"pending\"},\"summary\":null}\n\n"},
      {"roots listed",
       sse_event(ev::RootsChanged{{"/a"}, protocol::RootChange{protocol::RootChange::Kind::kListed, {}}}),
       "event: roots_changed\ndata: {\"change\":{\"kind\":\"listed\"},\"roots\":[\"/a\"]}\n\n"},
      {"add_dir", sse_event(ev::AddDirInputRequested{}), "event: add_dir_input_requested\ndata: {}\n\n"},
      {"subagent_done without summary", sse_event(ev::SubagentDone{"s1", "ok", std::nullopt}),
       "event: subagent_done\ndata: {\"id\":\"s1\",\"status\":\"ok\",\"summary\":null}\n\n"},
      {"done tool_use", sse_done_reason(protocol::StopReason{protocol::StopReason::Kind::kToolUse, ""}),
       "event: done\ndata: {\"reason\":\"tool_use\"}\n\n"},
      {"done max tokens reads other", sse_done_reason(protocol::StopReason{protocol::StopReason::Kind::kMaxTokens, ""}),
       "event: done\ndata: {\"reason\":\"other\"}\n\n"},
      {"text that is not UTF-8 is repaired", sse_event(ev::TokenDelta{std::string("a\xff")}),
       "event: text\ndata: {\"delta\":\"a\xef\xbf\xbd\"}\n\n"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the label tells which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.event), c.frame) << c.what;
}

// Old and new line numbers run separately from the hunk's starts, both 3 here. The context line
// takes 3 on both sides and moves both on to 4; the deleted line takes old 4 and the inserted line
// takes new 4. The side a line does not exist on is null, and the leading marker character is cut
// from the text.
TEST(HeadlessStream, FileDiffNumbersLinesFromTheHunkStarts) {
  ev::FileDiff e;
  e.diff.tool_call_id = "c1";
  e.diff.path = "src/a.txt";
  e.diff.stats = {1, 1};
  e.diff.hunks = {protocol::DiffHunk{3, 2, 3, 2, {" keep", "-old", "+new"}}};
  const json data = json::parse(sse_event(e).data);
  // The test sets no change type, so this also pins what a default diff reports.
  EXPECT_EQ(data["change_type"], "modified");
  EXPECT_EQ(data["hunks"][0]["lines"], json::parse(R"([
    {"kind":"context","new_line":3,"old_line":3,"text":"keep"},
    {"kind":"delete","new_line":null,"old_line":4,"text":"old"},
    {"kind":"insert","new_line":4,"old_line":null,"text":"new"}])"));
  // Two lines on the old side: the context line and the deleted one.
  EXPECT_EQ(data["hunks"][0]["old_count"], 2);
}

// A shell request's risk carries what made it risky: the paths and notes, not placeholders.
TEST(HeadlessStream, BashRiskCarriesItsPathsAndNotes) {
  using Risk = protocol::BashRisk;
  struct Case {
    Risk risk;
    json expected;
  };
  // The same member for outside paths is printed as "paths" for an outside_workspace risk but as
  // "outside_paths" for a sensitive one. The last case sets only a sensitive path, which shows the
  // defaults: false, null and an empty list are all written out. The empty reason appears in none
  // of them.
  const Case cases[] = {
      {Risk{Risk::Kind::kOutsideWorkspace, "", {"/etc", "../x"}, true},
       json::parse(R"({"kind":"outside_workspace","paths":["/etc","../x"],"uncertain_syntax":true})")},
      {Risk{Risk::Kind::kSensitive, "", {"/o"}, false, {".git/config"}, "cp", true},
       json::parse(R"({"cd_with_write":true,"flag_bypass":"cp","kind":"sensitive","outside_paths":["/o"],
                       "sensitive_paths":[".git/config"]})")},
      {Risk{Risk::Kind::kSensitive, "", {}, false, {".ssh/id"}},
       json::parse(R"({"cd_with_write":false,"flag_bypass":null,"kind":"sensitive","outside_paths":[],
                       "sensitive_paths":[".ssh/id"]})")},
  };
  for (const Case& c : cases) {
    ev::PermissionAsk ask;
    ask.request = protocol::PermissionRequest{"perm-1", "run_bash", "x", protocol::PermissionClass::kExec,
                                              protocol::preview::BashCommand{"x", "/w", c.risk, {}}};
    // Comparing parsed values leaves key order out of it; the frame table above already checks the
    // order for a bash preview.
    EXPECT_EQ(json::parse(sse_event(ask).data)["preview"]["risk"], c.expected);
  }
}

// Text made only of whitespace becomes null, yet " x " keeps its spaces: blankness is tested, but
// the text is not trimmed.
TEST(HeadlessStream, FinalAnswerRecord) {
  EXPECT_EQ(compact_json(final_answer_to_json(" \n\t", std::nullopt)),
            R"({"final_answer_structured":null,"final_text":null,"reason":"end_turn","synthetic":false})");
  EXPECT_EQ(compact_json(final_answer_to_json(" x ", std::nullopt)),
            R"({"final_answer_structured":null,"final_text":" x ","reason":"end_turn","synthetic":false})");
  // The file artifact has an unknown member, "extra", which must be dropped, while the chart keeps
  // its spec object. The input has no top-level kind, and the result must not gain one.
  protocol::StructuredFinalAnswer structured{json::parse(R"({"summary":"did it","status":"partial",
      "artifacts":[{"kind":"file","title":"F","path":"f.txt","extra":1},{"kind":"chart","title":"C","spec":{"a":1}}]})")};
  EXPECT_EQ(compact_json(final_answer_to_json("x", structured)),
            R"({"final_answer_structured":{"artifacts":[{"kind":"file","path":"f.txt","title":"F"},)"
            R"({"kind":"chart","spec":{"a":1},"title":"C"}],"status":"partial","summary":"did it"},)"
            R"("final_text":"x","reason":"end_turn","synthetic":false})");
}

TEST(HeadlessStream, StandardErrorLines) {
  EXPECT_EQ(content_line_count(""), 0u);
  // A last line without a line feed still counts, and so does an empty line in the middle:
  // "a\n\nb" gives 3.
  EXPECT_EQ(content_line_count("a"), 1u);
  EXPECT_EQ(content_line_count("a\nb\n"), 2u);
  EXPECT_EQ(content_line_count("a\n\nb"), 3u);
  EXPECT_EQ(tool_line("read_file", R"({"path":"a"})", "x\ny\n"), "[tool: read_file({\"path\":\"a\"}) · 2 行]\n");

  std::string twelve;
  // Twelve lines against a limit of ten leave 12 - 10 = 2 for the closing count.
  for (int i = 1; i <= 12; ++i) twelve += "l" + std::to_string(i) + "\n";
  const std::string preview = verbose_preview(twelve);
  EXPECT_TRUE(preview.starts_with("  | l1\n  | l2\n"));
  EXPECT_TRUE(preview.ends_with("  | l10\n  | … (2 more lines)\n")) << preview;
  // Empty content gives no text at all, not a bare "  | " line.
  EXPECT_EQ(verbose_preview(""), "");
  EXPECT_EQ(verbose_preview("one"), "  | one\n");

  protocol::ToolGuardReport r;
  r.tool_name = "grep";
  // A default report counts as passed; setting the status below is what makes it print.
  EXPECT_EQ(guard_line(r), "");
  r.status = protocol::GuardStatus::kBlocked;
  r.reason = protocol::GuardReason::kRepoRootBroadSearch;
  r.returned_result_bytes = 12;
  // Status and reason appear here as CamelCase words, unlike the snake_case values in the frames.
  EXPECT_EQ(guard_line(r), "[guard:grep] Blocked: RepoRootBroadSearch (12 bytes)\n");

  EXPECT_EQ(thinking_block_text("hmm", false), "[thinking]\nhmm\n[/thinking]\n");
  // The text already ends in a line feed, so no second one is added before the closing label;
  // "hmm" above gets the one it lacks.
  EXPECT_EQ(thinking_block_text("x\n", true), "[thinking:redacted]\nx\n[/thinking:redacted]\n");
  EXPECT_EQ(debug_quoted("a\"b\\c\n\x01"), R"("a\"b\\c\n\u{1}")");
}

TEST(HeadlessStream, RequestIdsAndResumeHint) {
  // regex_match must cover the whole string, so a ninth digit or an uppercase one fails.
  EXPECT_TRUE(std::regex_match(make_request_id("plan-mode"), std::regex("plan-mode-[0-9a-f]{8}")));
  // Eight random hex digits make a chance match about one in 2^32.
  EXPECT_NE(make_request_id("rw"), make_request_id("rw"));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Output out(fds[1]);
  // Having no id counts as success and writes nothing, so the pipe holds only the hint of the next
  // call.
  ASSERT_TRUE(print_resume_hint(out, std::nullopt));
  ASSERT_TRUE(print_resume_hint(out, std::string("abc")));
  ::close(fds[1]);
  char buf[256];
  // The write end is closed by now, so read returns even if nothing was written. One read is
  // enough because the hint is far shorter than the buffer.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "Resume this session with:\n  pavix --session abc\n");
}

}  // namespace
}  // namespace tevra::cli::headless
