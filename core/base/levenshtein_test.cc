#include "core/base/levenshtein.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tevra::base
