/*
 * Pins the matching rules of the edit tools on small in-memory strings: the order of the string
 * checks, exact before lenient matching, re-indentation, the ranking of closest lines and the
 * wording of the not-found message. The expected offsets and counts are exact, so a change in how
 * lines are split or how overlaps are counted shows up here first.
 */
#include "core/tools/file/edit_match.h"

#include <gtest/gtest.h>

namespace tevra::tools {
namespace {

// The blank cases include U+3000, which a check for ASCII spaces alone would miss. In the third
// case the strings are both blank and equal, and the blank message is expected because that check
// runs first. An empty new_string passes, since it means deletion.
TEST(ValidateEditStrings, ChecksInOrder) {
  struct Case {
    std::string old_s, new_s;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", "x", "edit_file: old_string must be non-empty"},
      {"   ", "x", "edit_file: old_string must include non-whitespace context"},
      {" \t\n", " \t\n", "edit_file: old_string must include non-whitespace context"},
      {"\u3000", "x", "edit_file: old_string must include non-whitespace context"},
      {"a", "a", "edit_file: old_string and new_string must differ"},
      {"a", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_edit_strings("edit_file", c.old_s, c.new_s), c.want) << c.old_s;
}

TEST(EditMatch, ExactBeforeLenient) {
  // The exact copy wins although another copy differs only by indentation.
  auto m = edit_match("  foo()\n  bar\nfoo()\nbar\n", "foo()\nbar");
  ASSERT_TRUE(std::holds_alternative<EditMatchUnique>(m));
  // The two indented lines take 8 and 6 bytes, so the exact copy starts at 14.
  EXPECT_EQ(std::get<EditMatchUnique>(m).start, 14u);
  EXPECT_FALSE(std::get<EditMatchUnique>(m).lenient);

  // Two exact copies: ambiguous even when only one has the "right" indentation.
  auto two = edit_match("x = 1\n  x = 1\n", "x = 1");
  // The search is by substring, so the indented copy also contains "x = 1" exactly.
  ASSERT_TRUE(std::holds_alternative<EditMatchAmbiguous>(two));
  EXPECT_EQ(std::get<EditMatchAmbiguous>(two).count, 2u);

  // Overlapping occurrences count once.
  auto overlap = edit_match("aaa", "aa");
  ASSERT_TRUE(std::holds_alternative<EditMatchUnique>(overlap));
}

TEST(EditMatch, LenientCases) {
  const std::string file = "fn f() {\n        let a = 1;\n        let b = 2;\n}\n";
  auto m = edit_match(file, "    let a = 1;\n    let b = 2;");
  ASSERT_TRUE(std::holds_alternative<EditMatchUnique>(m));
  const auto& u = std::get<EditMatchUnique>(m);
  EXPECT_TRUE(u.lenient);
  // Both lines of old_string are indented by 4, while the file has 8.
  EXPECT_EQ(u.base_indent, 4u);
  EXPECT_EQ(file.substr(u.start, u.end - u.start), "        let a = 1;\n        let b = 2;");
  ASSERT_EQ(u.line_indents.size(), 2u);
  EXPECT_EQ(u.line_indents[0], "        ");
  // One line more than old_string: the extra line takes the last indentation plus its own extra.
  EXPECT_EQ(splice_match(file, u, "    let a = 10;\n    let b = 20;\n      let c = 30;"),
            "fn f() {\n        let a = 10;\n        let b = 20;\n          let c = 30;\n}\n");

  // CRLF file, "\n" old_string of two lines: no match; one line without an end still matches.
  EXPECT_TRUE(std::holds_alternative<EditMatchNotFound>(edit_match("a\r\nb\r\n", "a\nb")));
  // This one is found by the exact phase, as "a" occurs once as a substring.
  EXPECT_TRUE(std::holds_alternative<EditMatchUnique>(edit_match("a\r\nb\r\n", "a")));
  // Trailing "\n" on old_string: its empty last piece matches a blank line (a lone CR too).
  auto blank = edit_match("  x\n  q\n\r\nz", "x\nq\n");
  ASSERT_TRUE(std::holds_alternative<EditMatchUnique>(blank));
  EXPECT_TRUE(std::get<EditMatchUnique>(blank).lenient);
  // The blank line holds a lone "\r" at offset 8, so the match ends at 9, just before its "\n".
  EXPECT_EQ(std::get<EditMatchUnique>(blank).end, 9u);
  // Fewer file lines than old_string lines.
  EXPECT_TRUE(std::holds_alternative<EditMatchNotFound>(edit_match("  a", "a\nb\nc")));
  // Overlapping lenient windows.
  auto amb = edit_match("  x\n  x\n  x", "x\nx");
  ASSERT_TRUE(std::holds_alternative<EditMatchAmbiguous>(amb));
  EXPECT_EQ(std::get<EditMatchAmbiguous>(amb).count, 2u);
}

TEST(ReindentNewString, BlankLinesKeptAndTabsStayTabs) {
  // The third line has no partner, so it gets the last tab plus its own two spaces; the blank
  // lines stay as they were.
  EXPECT_EQ(reindent_new_string("a\n   \n  b\n", 0, {"\t", "\t"}), "\ta\n   \n\t  b\n");
  // Both lines have partners, so their own indentation is dropped entirely.
  EXPECT_EQ(reindent_new_string("  a\n    b", 2, {"\t", "\t\t"}), "\ta\n\t\tb");
  EXPECT_EQ(reindent_new_string("x\n  y", 0, {"\t"}), "\tx\n\t  y");
  EXPECT_EQ(reindent_new_string("x", 0, {}), "x");
}

TEST(ClosestLines, ScoresAndOrder) {
  EXPECT_TRUE(closest_lines("", "abc").empty());
  EXPECT_EQ(closest_lines("one\ntwo\n", "zzz").size(), 2u);
  // Nothing is shared, all scores are 0, and the first three lines come back in file order.
  auto none = closest_lines("aaa\nbbb\nccc\nddd\n", "zzz");
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0].line_number, 1u);
  EXPECT_EQ(none[2].line_number, 3u);
  auto best = closest_lines("let x = 1;\nlet y = 2;\r\nfoo bar\n", "let y = 3;");
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[0], (ClosestLine{2, "let y = 2;"}));
  // Texts under three bytes are compared whole, so the second line scores 1.
  auto single = closest_lines("a\nb\n", "b");
  EXPECT_EQ(single[0].line_number, 2u);
}

TEST(NotFoundMessage, Forms) {
  EXPECT_EQ(not_found_message("edit_file: old_string not found", "", "x"),
            "edit_file: old_string not found. Hint: read_file again to verify exact content, or include more unique "
            "context.");
  // "abd" and "abc" share no three-byte piece, yet the line is still listed.
  EXPECT_EQ(not_found_message("S", "abc\n", "abd"),
            "S. Closest lines in file:\n  L1: abc\nHint: the closest lines are already shown above — fix old_string "
            "directly from them (e.g. correct a typo or copy the exact text). Do NOT re-run `cat -n` or read_file to "
            "re-verify; the content above is current.");
}

TEST(ReplaceEvery, CountsNonOverlapping) {
  std::size_t n = 0;
  EXPECT_EQ(replace_every("aaaa", "aa", "b", &n), "bb");
  EXPECT_EQ(n, 2u);
  // A miss must also reset the count, which still holds 2 from the call above.
  EXPECT_EQ(replace_every("xyz", "q", "b", &n), "xyz");
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace tevra::tools
