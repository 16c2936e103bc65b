#include "core/base/levenshtein.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::base {
namespace {

TEST(Levenshtein, CountsCharactersNotBytes) {
  struct Case {
    std::string a;
    std::string b;
    std::size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"read_file", "read_files", 1},
      {"grep", "gerp", 2},
      {"caf\xC3\xA9", "cafe", 1},                       // é is one character of two bytes
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x96\x87", 1},  // 中文 -> 文
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", 1},      // one emoji for another
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD", 0},      // invalid bytes read as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " / " + testing::PrintToString(c.b));
    EXPECT_EQ(levenshtein(c.a, c.b), c.distance);
    EXPECT_EQ(levenshtein(c.b, c.a), c.distance);
  }
}

// A name that differs only in case, "_", "-" or blanks is the one meant, before any closer
// spelling; then the nearest within closest_key's reach, letter case aside.
TEST(Levenshtein, ClosestNameFoldsCaseAndSeparators) {
  const std::vector<std::string_view> events{"PreToolUse", "PostToolUse", "Stop", "SubagentStop"};
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"PreToolUSE", "PreToolUse"},   {"pre_tool_use", "PreToolUse"},
      {"PRE-TOOL-USE", "PreToolUse"}, {"SubAgentStop", "SubagentStop"},
      {"PreToolUze", "PreToolUse"},   {"posttooluses", "PostToolUse"},
      {"Start", std::nullopt},        {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(closest_name(c.name, events), c.want) << c.name;
}

}  // namespace
}  // namespace tevra::base
