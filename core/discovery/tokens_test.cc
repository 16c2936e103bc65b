/*
 * Runs the tokenizer over a table of texts and compares the exact token lists, so order and the
 * removal of repeats are checked too.
 */
#include "core/discovery/tokens.h"

#include <gtest/gtest.h>

namespace tevra::discovery {
namespace {

using Tokens = std::vector<std::string>;

TEST(DiscoveryTokenize, SplitsAtCaseDigitsAcronymsAndSeparators) {
  struct Case {
    std::string text;
    Tokens want;
  };
  // "ABC" stays whole because no lowercase letter follows its capitals, while "HTTPServer2" is cut
  // before S and before the digit.
  const Case cases[] = {
      {"readFile2JSONValue_read x", {"read", "file", "2", "json", "value", "x"}},
      {"JSONValueError", {"json", "value", "error"}},
      {"tool_search", {"tool", "search"}},
      {"v2beta", {"v", "2", "beta"}},
      {"mcp__docs__search", {"mcp", "docs", "search"}},
      {"读取文件", {}},
      {"读取file文件Read", {"file", "read"}},
      {"", {}},
      {"ABC", {"abc"}},
      {"HTTPServer2", {"http", "server", "2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery_tokenize(c.text), c.want) << c.text;
  EXPECT_TRUE(opt_tokenize(std::nullopt).empty());
  EXPECT_EQ(opt_tokenize(std::string("a b")), (Tokens{"a", "b"}));
}

}  // namespace
}  // namespace tevra::discovery
