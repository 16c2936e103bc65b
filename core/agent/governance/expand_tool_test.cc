/*
 * Covers paging, id resolution and the tool object of expand_output. ExpandTest gives each case a
 * fresh session log and an empty OutputStore; cases append records through the writer, then call
 * run, which reads the same log back by path while the writer is still open. Many errors are
 * compared as whole strings, so a change of wording in expand_output has to be made here too.
 */
#include "core/agent/governance/expand_tool.h"

#include <gtest/gtest.h>

#include "core/prompt/admission.h"
#include "core/tools/builtin_specs.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::governance {
namespace {

TEST(Expand, Paging) {
  EXPECT_EQ(page_content("abcde", 0, 5), "abcde");
  EXPECT_EQ(page_content("abcdef", 0, 5), "[expand_output: chars 0..5 of 6; 继续读取用 offset=5]\nabcde");
  EXPECT_EQ(page_content("abcdef", 5, 5), "[expand_output: chars 5..6 of 6; 已到末尾]\nf");
  EXPECT_EQ(page_content("abcdef", 6, 5),
            "[expand_output: offset 6 超出范围（total 6 chars），无内容返回；全文范围是 0..6]");
  // Empty content at offset 0 is returned bare, not reported as out of range.
  EXPECT_EQ(page_content("", 0, 5), "");
  // Offsets count characters: 1..3 picks the second and third of four, though each takes three
  // bytes in UTF-8.
  EXPECT_EQ(page_content("中文字符", 1, 2), "[expand_output: chars 1..3 of 4; 继续读取用 offset=3]\n文字");
  // 1 + UINT64_MAX would wrap to 0; the end must be clamped to the length instead.
  EXPECT_EQ(page_content("abc", 1, UINT64_MAX), "[expand_output: chars 1..3 of 3; 已到末尾]\nbc");
}

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = session::session_writer_create_at(log_);
    ASSERT_TRUE(w.has_value());
    writer_ = std::make_unique<session::SessionWriter>(std::move(*w));
  }
  void append(session::SessionRecord r) { ASSERT_TRUE(writer_->append(r).has_value()); }
  std::expected<std::string, std::string> run(nlohmann::json input) { return expand_output(store_, log_, input); }

  // dir_ has to be declared before log_, whose initializer reads it, because members are
  // initialized in declaration order.
  tevra::testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "sess.jsonl";
  std::unique_ptr<session::SessionWriter> writer_;
  OutputStore store_;
};

TEST_F(ExpandTest, InputErrors) {
  EXPECT_EQ(run({{"id", "  "}}).error(), "expand_output: id must be non-empty");
  EXPECT_EQ(run({{"id", "x"}, {"limit", 0}}).error(), "expand_output: limit must be >= 1");
  EXPECT_TRUE(run(nlohmann::json::object()).error().starts_with("expand_output: invalid input: missing field `id`"));
  EXPECT_TRUE(run({{"id", "x"}, {"offset", -1}}).error().starts_with("expand_output: invalid input: "));
  EXPECT_EQ(
      run({{"id", "nothing"}}).error(),
      "expand_output: unknown id nothing; no outputs have been registered in this session yet (entries appear once "
      "a goal is finalized). For a trimmed tool output use its \"anchor=tool:<id>\" marker; for a folded paste / "
      "truncated request snapshot use its \"anchor=msg_<N>\" marker.");
  // With one output registered, the unknown-id message lists it. The number does not fit in 64
  // bits, so the id is treated as unknown and not as an index out of range.
  store_.replace({{"g_001.out", "g_001", "T", nullptr, "S", {}, 1, {}}});
  EXPECT_EQ(run({{"id", "msg_99999999999999999999"}}).error(),
            "expand_output: unknown id msg_99999999999999999999. Available outputs:\n- g_001.out (T): S");
}

TEST_F(ExpandTest, ToolAnchorsFromBlobThenLogAfterTheLastClear) {
  append(session::rec::ToolResultRecord{{}, "toolu_1", false, "old result"});
  append(session::rec::Cleared{});
  append(session::rec::ToolResultRecord{{}, "toolu_2", false, std::string(10, 'n')});
  // The anchor is found inside the surrounding notice, and limit 4 pages the 10-character result.
  EXPECT_EQ(run({{"id", "[...truncated 5 chars, anchor=tool:toolu_2...]"}, {"limit", 4}}).value(),
            "Recovered full tool output trimmed at anchor=tool:toolu_2 (from session Archive):\n"
            "[expand_output: chars 0..4 of 10; 继续读取用 offset=4]\nnnnn");
  // toolu_1 was recorded before the Cleared record, so the log search must not find it.
  EXPECT_EQ(
      run({{"id", "tool:toolu_1"}}).error(),
      "expand_output: anchor tool:toolu_1 references tool_use_id toolu_1, but no tool result with that id exists in "
      "the session Archive; the anchor may be stale or mistyped.");
  // Once an archived original exists, the same call id succeeds, as the archive is consulted
  // before the log and ignores the clear.
  ASSERT_TRUE(prompt::archive_clamped_tool_output(log_, "toolu_1", "full original"));
  EXPECT_EQ(run({{"id", "anchor=tool:toolu_1"}}).value(),
            "Recovered full original tool output for anchor=tool:toolu_1 (from ingress archive; pre-clamp original):\n"
            "full original");
}

// The replayed messages are "first" at 0, "answer" at 1, "second" at 2, the c1 call at 3 and its
// result at 4; the unanswered grep call takes no index.
TEST_F(ExpandTest, MessageAnchorsIndexTheReplayedConversation) {
  append(session::rec::UserMessage{{}, "first", {}, session::MessageOrigin::kUserInput});
  append(session::rec::ToolCallRecord{{}, "dropped", "grep", nlohmann::json::object()});  // no result: replay drops it
  append(session::rec::AssistantText{{}, "answer"});
  append(session::rec::UserMessage{{}, "second", {}, session::MessageOrigin::kUserInput});
  append(session::rec::ToolCallRecord{{}, "c1", "grep", nlohmann::json::object()});
  append(session::rec::ToolResultRecord{{}, "c1", false, "r"});
  EXPECT_EQ(run({{"id", "anchor=msg_2"}}).value(),
            "Recovered full original message at anchor=msg_2 (from session Archive):\nsecond");
  // A space follows tool:, so the call id is empty and the msg_1 later in the id is used.
  EXPECT_EQ(run({{"id", "tool: x msg_1"}}).value(),
            "Recovered full original message at anchor=msg_1 (from session Archive):\nanswer");
  EXPECT_EQ(
      run({{"id", "msg_5"}}).error(),
      "expand_output: anchor msg_5 references message index 5, but the session Archive only holds 5 messages; the "
      "anchor may be stale or mistyped.");
  // Message 4 holds only a tool result, so there are no text blocks to join.
  EXPECT_EQ(
      run({{"id", "msg_4"}}).error(),
      "expand_output: message msg_4 exists in the session Archive but carries no text content (anchor msg_4 may be "
      "stale); for a tool output use its \"anchor=tool:<id>\" marker instead.");
}

TEST(ExpandToolObject, Interface) {
  auto tool = make_expand_output_tool(std::make_shared<OutputStore>());
  EXPECT_EQ(tool->name(), "expand_output");
  EXPECT_EQ(tool->permission_class(), protocol::PermissionClass::kRead);
  EXPECT_TRUE(tool->auto_allow());
  EXPECT_FALSE(tool->auto_allow_any_sandbox());
  auto schema = tool->input_schema();
  EXPECT_EQ(schema["required"], nlohmann::json::array({"id"}));
  EXPECT_EQ(schema["properties"]["limit"]["minimum"], 1);
  const std::string d = tool->description();
  EXPECT_TRUE(d.starts_with("Expand a compressed or trimmed-away piece of context back to its full original content."));
  // Six breaks of two newlines each separate the seven paragraphs.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 12) << "seven paragraphs";
  // A default context is enough, since the empty id is rejected before the session log path is
  // used.
  tools::ToolContext ctx;
  auto r = tool->call({{"id", ""}}, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "tool error: expand_output: id must be non-empty");
}

// expand_output answers as its row of the built-in table.
TEST(Expand, ToolAnswersAsItsBuiltinRow) {
  tools::ToolHandle tool = make_expand_output_tool(std::make_shared<OutputStore>());
  auto row = tools::builtin_tool_spec("expand_output");
  ASSERT_TRUE(row);
  EXPECT_EQ(tool->name(), "expand_output");
  EXPECT_EQ(tool->description(), row->description);
  EXPECT_EQ(tool->input_schema(), row->input_schema);
  EXPECT_EQ(tool->search_keywords(), row->search_keywords);
  EXPECT_TRUE(tool->auto_allow());
}

}  // namespace
}  // namespace tevra::agent::governance
