/*
 * Checks the text form of tool results against literal strings, and the computed length against
 * the size of those strings, for plain text, an empty list and a mixed list.
 */
#include "core/provider/message.h"

#include <gtest/gtest.h>

namespace tevra::provider {
namespace {

TEST(ToolResultContentText, TextAndPartsForms) {
  struct Case {
    ToolResultContent content;
    std::string expected;
  };
  // The mixed list ends in an empty text part, which still gets its separator: 1 + 1 + 22 + 1 + 0
  // = 25 bytes.
  const Case cases[] = {
      {std::string("plain"), "plain"},
      {std::vector<ToolResultPart>{}, ""},
      {std::vector<ToolResultPart>{ToolResultTextPart{"a"}, ToolReferencePart{"grep"}, ToolResultTextPart{""}},
       "a\n[tool_reference: grep]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_result_content_text(c.content), c.expected);
    EXPECT_EQ(tool_result_content_text_len(c.content), c.expected.size());
  }
  // A reference part contributes 18 bytes plus its name.
  EXPECT_EQ(tool_result_content_text_len(std::vector<ToolResultPart>{ToolReferencePart{"ab"}}), 20u);
}

}  // namespace
}  // namespace tevra::provider
