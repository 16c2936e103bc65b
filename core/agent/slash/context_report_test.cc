/*
 * Checks build_context_report on hand-built inputs, comparing whole items in some places and
 * single fields in others. The first test covers the system prompt, tools and reserved groups,
 * then a near-empty input where the optional lines must vanish. The second walks a three-message
 * history and checks how reports derived from tool text merge with a recorded one. The inputs hold
 * spans, so the vectors behind them are locals that stay alive through the build call.
 */
#include "core/agent/slash/context_report.h"

#include <gtest/gtest.h>

namespace tevra::agent::slash {
namespace {

namespace blk = provider::block;

provider::Message msg(provider::Role role, std::vector<provider::ContentBlock> blocks) {
  provider::Message m;
  m.role = role;
  m.content = std::move(blocks);
  return m;
}

// at() throws on a missing group instead of reading past the end.
const ContextGroup& group(const ContextReportRecord& r, std::size_t i) { return r.groups.at(i); }

TEST(ContextReport, SystemPromptToolsAndReserved) {
  std::vector<prompt::MemoryFile> files(2);
  files[0].path = "/w/AGENTS.md";
  files[0].scope = prompt::MemoryScope::kProject;
  files[0].bytes = 1500;
  files[0].size = {prompt::MemorySize::Kind::kWithin, 1500, 0};
  files[1].path = "/home/u/.pavix/AGENTS.md";
  files[1].scope = prompt::MemoryScope::kUser;
  // The file's bytes equal the kept size, not the 300000 in its size record, so the expected
  // strings show which number each label uses.
  files[1].bytes = 204900;
  files[1].size = {prompt::MemorySize::Kind::kTruncated, 300000, 204900};
  std::vector<provider::ToolSpec> tools{
      {"read_file", "Reads.", nlohmann::json{{"type", "object"}}, std::nullopt},
      {"mcp__github__search", "", nlohmann::json::object(), std::nullopt},
  };
  ContextReportInputs in;
  // The names after the prefix are in shown form: relative inside /w, absolute outside it. That is
  // what lets each section find its file.
  in.sections = {{"base", ""}, {"memory: AGENTS.md", std::string(10, 'x')}, {"memory: /home/u/.pavix/AGENTS.md", "y"}};
  in.memory_files = files;
  in.working_dir = "/w";
  in.tools = tools;
  in.budget_tokens = 1000;
  in.max_response_tokens = 77;
  ContextReportRecord r = build_context_report(in);
  ASSERT_EQ(r.groups.size(), 4u);
  EXPECT_EQ(group(r, 0).label, "System prompt");
  const auto& sys = group(r, 0).items;
  ASSERT_EQ(sys.size(), 5u);
  EXPECT_EQ(sys[0], (ContextItem{"base", 1, {}, {}, {}, {}}));  // an empty section still counts 1
  // The 3 tokens come from the section's 10 bytes, while 1500 and 2 KiB come from the file record.
  EXPECT_EQ(sys[1], (ContextItem{"memory: AGENTS.md", 3, "project · 2 KiB", 1500, "project", "ok"}));
  // 204900 / 1024 is just over 200 and 300000 / 1024 just under 293, so both round up.
  EXPECT_EQ(sys[2], (ContextItem{"memory: /home/u/.pavix/AGENTS.md", 1, "user · 201 KiB · hard-truncated", 204900,
                                 "user", "hard-truncated (293 KiB → 201 KiB)"}));
  EXPECT_EQ(sys[3], (ContextItem{"system separators", 1, {}, {}, {}, {}}));
  EXPECT_EQ(sys[4], (ContextItem{"Total memory: 2 files, 202 KiB", 0, {}, {}, {}, {}}));
  // 1 + 3 + 1 + 1 + 0: the memory total adds nothing.
  EXPECT_EQ(group(r, 0).tokens, 6u);

  const auto& t = group(r, 1).items;
  ASSERT_EQ(t.size(), 2u);
  // "read_file" 9 + "Reads." 6 + {"type":"object"} 17 = 32 bytes.
  EXPECT_EQ(t[0], (ContextItem{"read_file", 8, {}, {}, {}, {}}));
  EXPECT_EQ(t[1].detail, "MCP: github");
  EXPECT_EQ(group(r, 3).items, (std::vector<ContextItem>{{"max_response_tokens", 77, {}, {}, {}, {}}}));
  EXPECT_EQ(group(r, 3).tokens, 77u);
  EXPECT_EQ(r.budget_tokens, 1000u);

  // One section: no separators; no memory: no total.
  ContextReportInputs one;
  one.sections = {{"base", "abcd"}};
  ContextReportRecord small = build_context_report(one);
  EXPECT_EQ(group(small, 0).items, (std::vector<ContextItem>{{"base", 1, {}, {}, {}, {}}}));
  EXPECT_FALSE(small.tool_results.largest_tool_result_tool_name);
  EXPECT_EQ(small.tool_results, ToolResultSummary{});
}

TEST(ContextReport, MessagesAndToolResultSummary) {
  // Above 32768 and below 65536, so it enters only the first size counter.
  std::string big(40000, 'r');
  std::vector<provider::Message> history{
      msg(provider::Role::kUser, {blk::Text{"hello"}, blk::Text{"again"}}),
      msg(provider::Role::kAssistant, {blk::Thinking{"th", std::string("sig")}, blk::RedactedThinking{"zz"},
                                       blk::ToolUse{"toolu_0123456789", "grep", nlohmann::json{{"q", 1}}},
                                       blk::ToolUse{"abcdefgh", "glob", nlohmann::json::object()}}),
      msg(provider::Role::kUser,
          {blk::ToolResult{"toolu_0123456789", big, false},
           blk::ToolResult{"abcdefgh", std::string("blocked by repo_search_guard: too broad"), true},
           blk::ToolResult{"orphan", std::string("x [tool output truncated at 10 bytes]"), false},
           blk::Image{"image/png", "AAAA"}}),
  };
  ContextReportInputs in;
  in.history = history;
  // The text for this call says blocked in 39 bytes, while this report says truncated with 70000,
  // so the summary shows which one was used. No raw size is set, which also exercises the fallback
  // to the returned size.
  session::ToolGuardReport recorded;
  recorded.tool_name = "glob";
  recorded.tool_call_id = "abcdefgh";
  recorded.status = session::GuardStatus::kTruncated;
  recorded.reason = session::GuardReason::kContextBudgetExceeded;
  recorded.returned_result_bytes = 70000;
  in.guard_reports["abcdefgh"] = recorded;
  ContextReportRecord r = build_context_report(in);
  const auto& items = group(r, 2).items;
  // 2 + 4 + 4 blocks, one item each.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].label, "user #1");
  EXPECT_EQ(items[1].label, "user #1");  // two blocks of one message share its number
  // 2 bytes of thinking and 3 of signature are summed first: 5 bytes round up to 2 tokens.
  EXPECT_EQ(items[2], (ContextItem{"thinking", 2, {}, {}, {}, {}}));
  EXPECT_EQ(items[3], (ContextItem{"redacted_thinking", 1, {}, {}, {}, {}}));
  EXPECT_EQ(items[4].label, "tool_use: grep");
  EXPECT_EQ(items[4].detail, "id: toolu_0123456789");
  EXPECT_EQ(items[6].label, "tool_result: toolu_01");
  EXPECT_EQ(items[6].detail, "40000 bytes");
  EXPECT_EQ(items[7].label, "tool_result: abcdefgh");  // exactly eight bytes: whole
  EXPECT_EQ(items[7].detail, "39 bytes [error]");
  EXPECT_EQ(items[8].label, "tool_result: orphan");
  // An image whose size cannot be read from its header costs the most an image costs.
  EXPECT_EQ(items[9], (ContextItem{"image", 1600, {}, {}, {}, {}}));

  const ToolResultSummary& s = r.tool_results;
  // The guard's own report replaces the one derived from the text.
  EXPECT_EQ(s.largest_tool_result_bytes, 70000u);
  EXPECT_EQ(s.largest_tool_result_tool_name, "glob");
  EXPECT_EQ(s.largest_tool_result_guard_status, "truncated");
  EXPECT_EQ(s.largest_tool_result_guard_reason, "context_budget_exceeded");
  // The 40000-byte result and the recorded 70000.
  EXPECT_EQ(s.tool_result_over_32kb_count, 2u);
  EXPECT_EQ(s.tool_result_over_64kb_count, 1u);
  EXPECT_EQ(s.tool_result_blocked_count, 0u);
  EXPECT_EQ(s.tool_result_truncated_count, 2u);  // the recorded one and the backstop
  // Only the orphan result carries the backstop marker; the recorded report does not set its flag.
  EXPECT_EQ(s.global_backstop_applied_count, 1u);
  EXPECT_EQ(s.context_budget_applied_count, 1u);

  ASSERT_EQ(r.groups.size(), 4u);
  EXPECT_EQ(r.groups[2].label, "Messages");
  ASSERT_EQ(r.groups[2].items.size(), 10u);
  EXPECT_EQ(protocol::context_item_text(r.groups[2].items[9]), "image: 1600 tokens");
}

}  // namespace
}  // namespace tevra::agent::slash
