/*
 * Pins the text helpers by small examples, chiefly at their edges: empty input, empty separators,
 * overlapping matches, bytes outside ASCII and words that are almost switches.
 */
#include "core/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevra::base {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Strings, SplitKeepsEmptyPieces) {
  EXPECT_EQ(split("a,,b", ","), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (Pieces{""}));
  EXPECT_EQ(split(",a,", ","), (Pieces{"", "a", ""}));
  EXPECT_EQ(split("a::b::c", "::"), (Pieces{"a", "b", "c"}));
  // The match takes the first two colons and the search resumes after them, so the third colon
  // belongs to the next piece.
  EXPECT_EQ(split("a:::b", "::"), (Pieces{"a", ":b"}));
  EXPECT_EQ(split("abc", ""), (Pieces{"abc"}));
}

TEST(Strings, JoinIsTheInverseOfSplit) {
  // The pieces point into `s`, which lives for the whole iteration, so they are still valid when
  // joined.
  for (const std::string s : {"", "a", "a,,b", ",x,"}) {
    const Pieces parts = split(s, ",");
    EXPECT_EQ(join(parts, ","), s);
  }
  const std::vector<std::string> owned = {"x", "y", "z"};
  EXPECT_EQ(join(owned, ", "), "x, y, z");
}

TEST(Strings, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lowercase("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  // These are the UTF-8 forms of a capital and a small e with acute accent. They differ in a byte
  // outside A-Z, so they count as different.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

TEST(Strings, ReplaceAllIsLeftToRightAndNonOverlapping) {
  // The first match uses up two letters; the one left is too short to match and is copied.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(replace_all("xx", "x", "xx"), "xxxx");  // replacement text is not rescanned
  EXPECT_EQ(replace_all("", "a", "b"), "");
}

TEST(Strings, HexLower) {
  // 0x00 and 0x0f show that a leading zero digit is kept, so each byte takes two digits.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower({}), "");
}

// One reading for every boolean switch: on and off words alike, in any case, blanks around them.
TEST(Strings, SwitchWords) {
  for (const char* v : {"1", "true", "yes", "on", " On ", "TRUE", "\tyes\n"}) {
    EXPECT_TRUE(switch_on(v)) << v;
    EXPECT_FALSE(switch_off(v)) << v;
  }
  for (const char* v : {"0", "false", "no", "off", " OFF ", "No"}) {
    EXPECT_TRUE(switch_off(v)) << v;
    EXPECT_FALSE(switch_on(v)) << v;
  }
  // Unknown words are neither on nor off, so callers can tell them from a clear "off". "o n" shows
  // that blanks are trimmed only at the ends.
  for (const char* v : {"", " ", "enabled", "y", "2", "o n"}) {
    EXPECT_FALSE(switch_on(v)) << v;
    EXPECT_FALSE(switch_off(v)) << v;
  }
}

TEST(Strings, ParagraphGap) {
  struct Case {
    const char* tail;
    const char* next;
    const char* gap;
  };
  // Feeds on both sides count together, and more than two still give an empty gap. An empty tail
  // has no feeds, so it gets the full gap.
  for (const Case& c : {Case{"done.", "Next", "\n\n"}, Case{"done.\n", "Next", "\n"}, Case{"done.\n\n", "Next", ""},
                        Case{"done.", "\nNext", "\n"}, Case{"done.", "\n\nNext", ""}, Case{"done.\n", "\nNext", ""},
                        Case{"\n\n\n", "x", ""}, Case{"", "x", "\n\n"}}) {
    EXPECT_EQ(paragraph_gap(c.tail, c.next), c.gap) << c.tail << "|" << c.next;
  }
}

}  // namespace
}  // namespace tevra::base
