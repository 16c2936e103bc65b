/*
 * Checks how odd characters are classified and replaced. The first test runs a table of code
 * points through first_odd_character, each one placed after a letter. The second varies what a
 * combining mark sits on, then puts several kinds into one command line for plain_characters.
 */
#include "core/base/odd_characters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace tevra::base {
namespace {

TEST(OddCharacters, EachClassIsNamedWithWhatWasMeant) {
  struct Case {
    char32_t c;
    OddKind kind;
    std::string plain;
  };
  // U+3164, U+115F and U+FFA0 are letters by category, so these rows hold only while the default
  // ignorable property is consulted.
  const std::vector<Case> cases{
      {U'\t', OddKind::kControl, " "},     {0x7F, OddKind::kControl, ""},       {0x85, OddKind::kControl, ""},
      {0xA0, OddKind::kBlank, " "},        {0x2028, OddKind::kBlank, " "},      {0x2029, OddKind::kBlank, " "},
      {0x3000, OddKind::kBlank, " "},      {0x200B, OddKind::kInvisible, ""},   {0xFEFF, OddKind::kInvisible, ""},
      {0xE0041, OddKind::kInvisible, ""},  // tag A
      {0x3164, OddKind::kInvisible, ""},   {0x115F, OddKind::kInvisible, ""},   {0xFFA0, OddKind::kInvisible, ""},
      {0xFE0F, OddKind::kInvisible, ""},   {0xE0100, OddKind::kInvisible, ""},  {0xE000, OddKind::kUnassigned, ""},
      {0x0378, OddKind::kUnassigned, ""},  {0x0301, OddKind::kMark, ""},        {0x2013, OddKind::kLookalike, "-"},
      {0x2014, OddKind::kLookalike, "-"},  {0x2212, OddKind::kLookalike, "-"},  {0x201C, OddKind::kLookalike, "\""},
      {0x2018, OddKind::kLookalike, "'"},  {0xAB, OddKind::kLookalike, "\""},   {0xFF52, OddKind::kLookalike, "r"},
      {0x1D42B, OddKind::kLookalike, "r"}, {0x0430, OddKind::kLookalike, "a"},  {0x03BF, OddKind::kLookalike, "o"},
      {0x2215, OddKind::kLookalike, "/"},  {0xFB01, OddKind::kLookalike, "fi"}, {0x00E9, OddKind::kNone, ""},
      {0x4E2D, OddKind::kNone, ""},        {U'r', OddKind::kNone, ""},          {U' ', OddKind::kNone, ""},
  };
  for (const Case& c : cases) {
    // The leading "a" gives U+0301 the ASCII base it needs to count as kMark, and puts the tested
    // character at byte 1.
    std::string text = "a";
    utf8_append(text, c.c);
    const auto odd = first_odd_character(text);
    if (c.kind == OddKind::kNone) {
      EXPECT_FALSE(odd) << code_point_text(c.c);
      continue;
    }
    // Must be an ASSERT, as the lines below dereference odd.
    ASSERT_TRUE(odd) << code_point_text(c.c);
    EXPECT_EQ(odd->kind, c.kind) << code_point_text(c.c);
    EXPECT_EQ(odd->offset, 1u);
    EXPECT_EQ(odd->plain, c.plain) << code_point_text(c.c);
  }
}

// A mark belongs to the letter before it where a script writes with marks; on ASCII it only
// changes how the character looks.
TEST(OddCharacters, MarksCountByWhatTheySitOn) {
  // Both marks, U+094D and U+0947, follow a letter beyond ASCII and so belong to it.
  EXPECT_FALSE(first_odd_character("\u0928\u092e\u0938\u094d\u0924\u0947"));  // Devanagari
  EXPECT_TRUE(first_odd_character("re\u0301sume\u0301"));
  EXPECT_TRUE(first_odd_character("\u0301rm"));
  // The mark and U+200B vanish, and the two different dashes each become "-".
  EXPECT_EQ(plain_characters("r\u0303m \uff0d\u2013rf \u200b*"), "rm --rf *");
}

}  // namespace
}  // namespace tevra::base
