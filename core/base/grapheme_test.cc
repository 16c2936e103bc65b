// Cluster boundaries and widths as terminals that draw by cluster show them: each case is a text,
// the clusters it splits into and the columns of each.
#include "core/base/grapheme.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/utf8.h"

namespace tevra::base {
namespace {

// One row of the table. The two vectors run in parallel, one width per cluster, and the clusters
// joined together give the text back.
struct Case {
  const char* what;
  std::string text;
  std::vector<std::string> clusters;
  std::vector<int> widths;
};

// Shared by the byte and the scalar test and built once, on first use. Some rows differ by a
// single character to isolate a rule: '1' with U+20E3 stays one column, while '#' with VS16 before
// U+20E3 takes two. In the rows with broken bytes, the combining mark does not attach to the
// invalid part before it, so it forms a cluster of its own with width 0.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"ascii", "ab", {"a", "b"}, {1, 1}},
      {"wide CJK", "中a", {"中", "a"}, {2, 1}},
      {"combining mark on its base", "e\u0301x", {"e\u0301", "x"}, {1, 1}},
      {"two marks on a wide base", "中\u0301\u0302", {"中\u0301\u0302"}, {2}},
      {"a mark with nothing to stand on", "\u0301", {"\u0301"}, {0}},
      {"flag", "🇨🇳", {"🇨🇳"}, {2}},
      {"two flags", "🇨🇳🇺🇸", {"🇨🇳", "🇺🇸"}, {2, 2}},
      {"a flag and a lone indicator", "🇨🇳🇺", {"🇨🇳", "🇺"}, {2, 1}},
      {"lone regional indicator", "🇨x", {"🇨", "x"}, {1, 1}},
      {"skin tone", "👍🏽", {"👍🏽"}, {2}},
      {"skin tone on a text-default base", "☝🏽", {"☝🏽"}, {2}},
      {"skin tone alone", "🏽", {"🏽"}, {2}},
      {"ZWJ family of three", "👨‍👩‍👧", {"👨‍👩‍👧"}, {2}},
      {"ZWJ family of four", "👨‍👩‍👧‍👦", {"👨‍👩‍👧‍👦"}, {2}},
      {"ZWJ with a skin tone", "👩🏽‍💻", {"👩🏽‍💻"}, {2}},
      {"ZWJ with VS16 on a narrow base", "🏳️‍🌈", {"🏳️‍🌈"}, {2}},
      {"ZWJ between text-default emoji", "👁‍🗨", {"👁‍🗨"}, {2}},
      {"VS16 widens a text-default emoji", "❤️", {"❤️"}, {2}},
      {"text-default emoji alone", "❤", {"❤"}, {1}},
      {"VS15 on a text-default emoji", "❤︎", {"❤︎"}, {1}},
      {"VS15 narrows an emoji-default emoji", "⌚︎", {"⌚︎"}, {1}},
      {"emoji-default emoji alone", "⌚", {"⌚"}, {2}},
      {"VS16 on a wide emoji", "😀️", {"😀️"}, {2}},
      {"keycap with VS16", "#️⃣", {"#️⃣"}, {2}},
      {"keycap without VS16", "1⃣", {"1⃣"}, {1}},
      {"VS16 after a letter changes nothing", "a\uFE0F", {"a\uFE0F"}, {1}},
      {"ZWJ after a letter joins nothing", "a\u200Db", {"a\u200D", "b"}, {1, 1}},
      {"conjoining Hangul jamo", "\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}, {2}},
      {"zero-width space", "a\u200Bb", {"a", "\u200B", "b"}, {1, 0, 1}},
      {"clusters among plain text",
       "ab👨‍👩‍👧cd🇨🇳🇺🇸xy",
       {"a", "b", "👨‍👩‍👧", "c", "d", "🇨🇳", "🇺🇸", "x", "y"},
       {1, 1, 2, 1, 1, 2, 2, 1, 1}},
      {"indicators pair from the first after plain text", "x🇨🇳🇺🇸🇨", {"x", "🇨🇳", "🇺🇸", "🇨"}, {1, 2, 2, 1}},
      {"CR LF is one cluster without width", "\r\nx", {"\r\n", "x"}, {0, 1}},
      {"escape and DEL", "\x1b\x7f", {"\x1b", "\x7f"}, {0, 0}},
      {"C1 control", "\u0085", {"\u0085"}, {0}},
      {"invalid bytes stand alone as U+FFFD", "\xFF\xCC\x81", {"\xFF", "\xCC\x81"}, {1, 0}},
      {"a truncated sequence before a mark", "\xE4\xB8\xCC\x81", {"\xE4\xB8", "\xCC\x81"}, {1, 0}},
  };
  return all;
}

TEST(Grapheme, ClustersAndTheirWidths) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    std::vector<int> widths;
    for (std::string_view g : graphemes(c.text)) {
      // The views point into the case's text; they are copied into strings so that they compare
      // with the expected list.
      got.emplace_back(g);
      widths.push_back(grapheme_width(g));
    }
    EXPECT_EQ(got, c.clusters);
    EXPECT_EQ(widths, c.widths);
    std::size_t total = 0;
    for (int w : c.widths) total += static_cast<std::size_t>(w);
    // The width of a whole text must equal the sum over its clusters, or a laid-out row would end
    // at a different column than its cells do.
    EXPECT_EQ(display_width(c.text), total);
  }
}

TEST(Grapheme, ScalarTextSplitsAndMeasuresTheSame) {
  for (const Case& c : cases()) {
    // Rows with broken UTF-8 have no faithful scalar form, so they are left to the byte test.
    if (!utf8_is_valid(c.text)) continue;
    SCOPED_TRACE(c.what);
    const std::u32string text = utf8_to_scalars(c.text);
    std::vector<int> widths;
    std::size_t pos = 0;
    for (const std::string& cluster : c.clusters) {
      const std::size_t len = grapheme_length(text, pos);
      // Lengths here count scalar values, not bytes: a flag is 2 here and 8 in UTF-8.
      EXPECT_EQ(len, utf8_to_scalars(cluster).size());
      // Taking the view first lets substr slice the text without copying it.
      widths.push_back(grapheme_width(std::u32string_view(text).substr(pos, len)));
      // Every position inside the cluster belongs to the cluster that starts at `pos`.
      for (std::size_t k = pos; k < pos + len; ++k) EXPECT_EQ(grapheme_start(text, k), pos);
      pos += len;
    }
    EXPECT_EQ(pos, text.size());
    // A position at the end belongs to no cluster and comes back unchanged.
    EXPECT_EQ(grapheme_start(text, text.size()), text.size());
    EXPECT_EQ(widths, c.widths);
  }
}

TEST(Grapheme, AValueThatIsNoScalarStandsAloneAsOneColumn) {
  const std::u32string text = {U'a', static_cast<char32_t>(0xD800), 0x0301, static_cast<char32_t>(0x110000)};
  // The surrogate ends its cluster at once, even though a combining mark follows that would join a
  // valid base.
  EXPECT_EQ(grapheme_length(text, 1), 1u);
  EXPECT_EQ(grapheme_width(std::u32string_view(text).substr(1, 1)), 1);
  EXPECT_EQ(grapheme_length(text, 3), 1u);
  // Index 4 is the end of the text, where the length is 0. A loop that steps by this length has to
  // test for the end itself.
  EXPECT_EQ(grapheme_length(text, 4), 0u);
}

// A terminal that draws an emoji's skin tone, or the emoji of a ZWJ sequence, apart: once told,
// those clusters measure what their parts take, and nothing else changes.
TEST(Grapheme, ClustersATerminalDrawsApartMeasureTheirParts) {
  const std::string toned = "\U0001F44D\U0001F3FD";                         // thumbs up, medium skin tone
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // man, woman, girl
  const std::string flag = "\U0001F1E8\U0001F1F3";
  EXPECT_EQ(grapheme_width(toned), 2);
  EXPECT_EQ(grapheme_width(family), 2);
  // The thumb and the swatch take two columns each. In the family the three emoji add up to 6, as
  // the joiners between them count 0.
  EXPECT_EQ(grapheme_parts_width(toned), 4);
  EXPECT_EQ(grapheme_parts_width(family), 6);
  // The setting is shared by the whole process, and the field not named here stays false, so the
  // family below still measures 2.
  set_cluster_drawing(ClusterDrawing{.modifier_apart = true});
  EXPECT_EQ(grapheme_width(toned), 4);
  // The scalar overload reads the same setting as the byte one.
  EXPECT_EQ(grapheme_width(std::u32string_view(U"\U0001F44D\U0001F3FD")), 4);
  EXPECT_EQ(grapheme_width(family), 2);
  // A flag's width depends on neither switch, as its pair of indicators is neither a skin tone nor
  // a joined sequence.
  EXPECT_EQ(grapheme_width(flag), 2);
  // The setting reaches whole-text measuring too: 1 for "a", 4 for the parts, 1 for "b".
  EXPECT_EQ(display_width("a" + toned + "b"), 6u);
  // Each call replaces both switches, so this one also turns modifier_apart off again and the
  // toned thumb returns to 2.
  set_cluster_drawing(ClusterDrawing{.zwj_apart = true});
  EXPECT_EQ(grapheme_width(toned), 2);
  EXPECT_EQ(grapheme_width(family), 6);
  // Puts the defaults back; otherwise tests that run later in the same process would measure with
  // the switch still on. The checks above use EXPECT, which carries on after a failure, so this
  // line is reached even then.
  set_cluster_drawing({});
  EXPECT_EQ(cluster_drawing(), ClusterDrawing{});
  EXPECT_EQ(grapheme_width(family), 2);
}

}  // namespace
}  // namespace tevra::base
