/*
 * Checks the note wording, the byte arithmetic of cutting plain text and part lists, the JSON of
 * three block types, and the collection of tool references. Expected strings are mostly computed
 * from the real note, so a change of wording breaks the literal checks while the size cases adapt.
 * The last test runs in sequence: outcomes become a message, and that message is then searched for
 * tool names.
 */
#include "core/provider/conversation_ops.h"

#include <gtest/gtest.h>

namespace tevra::provider {
namespace {

using Parts = std::vector<ToolResultPart>;

TEST(ConversationOps, TruncationNote) {
  EXPECT_EQ(tool_output_truncation_note(10, 20, std::nullopt),
            "\n... [tool output truncated at 10 bytes; original 20 bytes]");
  EXPECT_EQ(tool_output_truncation_note(10, 20, std::string("call_1")),
            "\n... [tool output truncated at 10 bytes; original 20 bytes; full original archived, recover via "
            "expand_output(id=\"tool:call_1\")]");
}

TEST(ConversationOps, CutsTextToTheBudget) {
  // With three-digit numbers the note is 61 bytes, so the second case keeps 39 letters and ends at
  // exactly 100 bytes.
  const std::string note100 = tool_output_truncation_note(100, 200, std::nullopt);
  struct Case {
    std::string text;
    std::size_t budget;
    std::string want;
  };
  // The cases cover a text exactly at the budget, a normal cut, a budget smaller than the note,
  // and a budget of zero.
  const Case cases[] = {
      {std::string(100, 'a'), 100, std::string(100, 'a')},
      {std::string(200, 'a'), 100, std::string(100 - note100.size(), 'a') + note100},
      {std::string(101, 'a'), 14, "\n... [tool out"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    const auto got = tool_result_content_truncate(c.text, c.budget, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), c.want) << c.budget;
    EXPECT_LE(tool_result_content_text_len(got), std::max(c.budget, c.text.size() <= c.budget ? c.text.size() : 0));
  }
  // A cut inside a multi-byte character backs off to its start.
  const std::string note = tool_output_truncation_note(64, 200, std::nullopt);
  // The note is 60 bytes here because 64 has two digits, which leaves 4 bytes for text. Three
  // letters fill the first 3, and the two-byte character would straddle the limit, so the result
  // is 63 bytes long.
  std::string text = std::string(64 - note.size() - 1, 'a') + "é" + std::string(150, 'b');
  text.resize(200, 'b');
  const auto got = std::get<std::string>(tool_result_content_truncate(text, 64, std::nullopt));
  EXPECT_EQ(got, std::string(64 - note.size() - 1, 'a') + note);
}

TEST(ConversationOps, CutsPartLists) {
  const std::size_t budget = 120;
  // Every case below has a full length of three digits, so the note length is the same.
  const std::string note = tool_output_truncation_note(budget, 100, std::nullopt);
  // The note quotes the full length, so the expected note is rebuilt for each case from its
  // measured size.
  auto note_for = [&](std::size_t full) { return tool_output_truncation_note(budget, full, std::nullopt); };
  struct Case {
    Parts parts;
    Parts want_prefix;  // the parts before the note
  };
  // Mirrors the cutter's own arithmetic: 120 less the 61-byte note and one separator gives 58. In
  // the second case 53 letters and a separator leave 4 bytes, too few for the 34-byte reference.
  // In the third the reference takes 19 and a separator 1, leaving 38 letters.
  const std::size_t room = budget - (note.size() + 1);
  const Case cases[] = {
      // The first part alone is too long: [cut first part, note].
      {Parts{ToolResultTextPart{std::string(200, 'x')}}, Parts{ToolResultTextPart{std::string(room, 'x')}}},
      // A reference that does not fit is dropped, never cut.
      {Parts{ToolResultTextPart{std::string(room - 5, 'x')}, ToolReferencePart{"a_long_tool_name"},
             ToolResultTextPart{std::string(100, 'y')}},
       Parts{ToolResultTextPart{std::string(room - 5, 'x')}}},
      // A reference that fits stays; the next text is cut to what is left.
      {Parts{ToolReferencePart{"t"}, ToolResultTextPart{std::string(200, 'y')}},
       Parts{ToolReferencePart{"t"}, ToolResultTextPart{std::string(room - 19 - 1, 'y')}}},
  };
  for (const auto& c : cases) {
    const ToolResultContent content = c.parts;
    const std::size_t full = tool_result_content_text_len(content);
    const auto got = std::get<Parts>(tool_result_content_truncate(content, budget, std::nullopt));
    Parts want = c.want_prefix;
    want.push_back(ToolResultTextPart{note_for(full)});
    EXPECT_EQ(got, want);
    EXPECT_LE(tool_result_content_text_len(got), budget);
  }
  // A budget below the note's length replaces the whole list with a single part holding the start
  // of the note.
  const auto tiny = std::get<Parts>(
      tool_result_content_truncate(Parts{ToolResultTextPart{std::string(50, 'a')}}, 14, std::nullopt));
  EXPECT_EQ(tiny, (Parts{ToolResultTextPart{"\n... [tool out"}}));
}

TEST(ConversationOps, BlockJsonAndReferencedTools) {
  EXPECT_EQ(content_block_to_json(block::Thinking{"t", std::nullopt}).dump(), R"({"thinking":"t","type":"thinking"})");
  EXPECT_EQ(content_block_to_json(block::ToolResult{"id", std::string("out"), false}).dump(),
            R"({"content":"out","is_error":false,"tool_use_id":"id","type":"tool_result"})");
  EXPECT_EQ(content_block_to_json(block::Image{"image/png", "AAA="}).dump(),
            R"({"source":{"data":"AAA=","media_type":"image/png","type":"base64"},"type":"image"})");

  const ToolResultContent a = Parts{ToolReferencePart{"grep"}, ToolResultTextPart{"x"}, ToolReferencePart{"seen"}};
  const ToolResultContent b = Parts{ToolReferencePart{"grep"}, ToolReferencePart{"glob"}};
  const ToolOutcomeView outcomes[] = {{"c1", &a, false}, {"c2", &b, true}};
  // Truncation is off, so the budget of 0 is ignored and the contents arrive whole.
  const Message m = tool_results_message(outcomes, false, 0);
  ASSERT_EQ(m.content.size(), 2u);
  EXPECT_TRUE(std::get<block::ToolResult>(m.content[1]).is_error);
  // One name is known beforehand and "grep" is referenced by both results, so the expected list
  // proves both kinds of skipping as well as first-seen order.
  std::set<std::string> seen{"seen"};
  std::vector<std::string> names;
  collect_referenced_tool_names(std::span(&m, 1), seen, names);
  EXPECT_EQ(names, (std::vector<std::string>{"grep", "glob"}));
}

}  // namespace
}  // namespace tevra::provider
