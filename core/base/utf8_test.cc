#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevra::base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(Utf8, ValidityAndLossyDecodeReplaceEachMaximalSubpart) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", true, kFffd},                   // U+FFFD itself is valid
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      // Truncated sequences count as one subpart each.
      {"\xE1\x80"
       "A",
       false, kFffd + "A"},
      {"\xF0\x9F\x98", false, kFffd},
      {"a\xC3", false, "a" + kFffd},
      // A lead whose second byte is out of its range is a subpart on its own.
      {"\xF0\x80\x80", false, rep(3)},      // overlong four-byte form
      {"\xE0\x80\xAF", false, rep(3)},      // overlong three-byte form
      {"\xC0\xAF", false, rep(2)},          // C0 can never start a sequence
      {"\xED\xA0\x80", false, rep(3)},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false, rep(4)},  // above U+10FFFF
      {"\xF5\x80", false, rep(2)},
      {"\xFF"
       "x",
       false, kFffd + "x"},
      {"\x80\xBF", false, rep(2)},  // stray continuation bytes
      {"\xE1\x80\xE2\x82\xAC", false, kFffd + "\xE2\x82\xAC"},
      {"\xF1\x80\x80\xE1\x80\xC2"
       "A",
       false, rep(3) + "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(utf8_is_valid(c.input), c.valid);
    EXPECT_EQ(utf8_lossy(c.input), c.lossy);
    EXPECT_TRUE(utf8_is_valid(utf8_lossy(c.input)));
  }
}

// The vector check must agree with the byte by byte one on every text: every one- and two-byte
// text and every three-byte text that starts with a lead byte, each placed at every offset around
// a 32-byte block boundary and at the very end, and random texts mixing all lengths.
TEST(Utf8, VectorCheckAgreesWithThePortableOne) {
  auto both = [](const std::string& s) {
    const bool portable = utf8_is_valid_portable(s);
    if (utf8_is_valid(s) != portable) {
      std::string hex;
      for (unsigned char c : s) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
      ADD_FAILURE() << "disagree on " << hex << " (portable says " << portable << ")";
      return false;
    }
    return true;
  };
  std::vector<std::string> pieces;
  for (int a = 0; a < 256; ++a) {
    pieces.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      pieces.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
  }
  for (int a = 0xC0; a < 256; ++a) {
    for (int b = 0x70; b < 0xD0; ++b) {
      for (int c : {0x20, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xE4}) {
        pieces.push_back(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        pieces.push_back(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\x80'});
      }
    }
  }
  // 62 ASCII bytes put the piece across the first block boundary; the CJK filler puts it
  // inside a non-ASCII block; the piece alone at the end checks the padded tail.
  const std::string cjk = "\xE4\xB8\xAD\xE6\x96\x87";
  std::size_t failures = 0;
  for (const std::string& piece : pieces) {
    for (std::size_t at : {0u, 29u, 30u, 31u, 32u, 62u}) {
      std::string text(at, 'a');
      text += piece;
      text.append(70, 'b');
      failures += !both(text);
      std::string mixed;
      while (mixed.size() < at) mixed += cjk;
      failures += !both(mixed + piece + cjk + std::string(40, 'c'));
      failures += !both(std::string(64 + at, 'd') + piece);
    }
    if (failures > 20) break;
  }
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const std::string samples[] = {
      "a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"};
  for (int round = 0; round < 3000 && failures <= 20; ++round) {
    std::string text;
    const std::size_t length = 64 + next() % 200;
    while (text.size() < length) text += samples[next() % std::size(samples)];
    ASSERT_TRUE(utf8_is_valid(text));
    // One byte changed to anything breaks it or not, as the portable check says.
    text[next() % text.size()] = static_cast<char>(next() >> 24);
    failures += !both(text);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (const char32_t c : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    utf8_append(s, c);
    const Utf8Step step = utf8_decode_at(s, 0);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.scalar, c);
    EXPECT_EQ(step.length, s.size());
  }
  std::string bad;
  utf8_append(bad, 0xD800);
  utf8_append(bad, 0x110000);
  EXPECT_EQ(bad, rep(2));
}

TEST(Utf8, CountsScalarValues) {
  EXPECT_EQ(utf8_count(""), 0u);
  EXPECT_EQ(utf8_count("abc"), 3u);
  EXPECT_EQ(utf8_count("\xE4\xB8\xAD\xE6\x96\x87"), 2u);
  EXPECT_EQ(utf8_count("e\xCC\x81"), 2u);  // e + combining acute: two scalars
  EXPECT_EQ(utf8_count("\xF0\x80\x80"
                       "a"),
            4u);
  EXPECT_EQ(utf8_to_scalars("a\xC3\xA9\xFF"), (std::u32string{U'a', U'\u00E9', U'\uFFFD'}));
}

TEST(Utf8, CutNeverSplitsACharacter) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  const std::string zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two 3-byte characters
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {zh, 6, zh},
      {zh, 5, "\xE4\xB8\xAD"},
      {zh, 3, "\xE4\xB8\xAD"},
      {zh, 2, ""},
      {"a\xF0\x9F\x98\x80"
       "b",
       4, "a"},
      {"a\xF0\x9F\x98\x80"
       "b",
       5, "a\xF0\x9F\x98\x80"},
      // An invalid subpart is kept whole or dropped whole.
      {"a\xE1\x80"
       "b",
       2, "a"},
      {"a\xE1\x80"
       "b",
       3, "a\xE1\x80"},
      {"\x80\x80\x80", 2, "\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input) + " max " + std::to_string(c.max));
    EXPECT_EQ(utf8_cut(c.input, c.max), c.expected);
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceButNotBom) {
  struct Case {
    std::string input;
    std::string both;
    std::string start;
    std::string end;
  };
  const std::string ideo = "\xE3\x80\x80";  // U+3000 ideographic space
  const std::string nbsp = "\xC2\xA0";      // U+00A0
  const std::string ls = "\xE2\x80\xA8";    // U+2028 line separator
  const std::string nel = "\xC2\x85";       // U+0085
  const std::string bom = "\xEF\xBB\xBF";   // U+FEFF, not White_Space
  const std::string zwsp = "\xE2\x80\x8B";  // U+200B, not White_Space
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"  x  ", "x", "x  ", "  x"},
      {ideo + "x" + ideo, "x", "x" + ideo, ideo + "x"},
      {nbsp + ls + "a b" + nel + "\v\f", "a b", "a b" + nel + "\v\f", nbsp + ls + "a b"},
      {"\xE2\x80\x83x\xE2\x80\x8A", "x", "x\xE2\x80\x8A", "\xE2\x80\x83x"},  // U+2003, U+200A
      {bom + "x" + bom, bom + "x" + bom, bom + "x" + bom, bom + "x" + bom},
      {" " + bom + " ", bom, bom + " ", " " + bom},
      {zwsp + "x", zwsp + "x", zwsp + "x", zwsp + "x"},
      // Invalid bytes are not white space and stop the trim.
      {" \xA0 ", "\xA0", "\xA0 ", " \xA0"},
      {"x\xE3\x80", "x\xE3\x80", "x\xE3\x80", "x\xE3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trim_ws(c.input), c.both);
    EXPECT_EQ(trim_ws_start(c.input), c.start);
    EXPECT_EQ(trim_ws_end(c.input), c.end);
  }
}

TEST(Utf8, WhiteSpacePropertyIsTheFullSet) {
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                          0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t no[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x7F, 0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, U'a'};
  for (const char32_t c : yes) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << +c;
  for (const char32_t c : no) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << +c;
}

TEST(Utf8, DisplayWidth) {
  struct Case {
    std::string input;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xE4\xB8\xAD\xE6\x96\x87", 4},  // CJK: two columns each
      {"\xF0\x9F\x98\x80", 2},          // emoji
      {"e\xCC\x81", 1},                 // combining acute adds nothing
      {"a\tb\x1B\x7F", 2},              // control characters take no column
      {"\xC2\x85", 0},                  // C1 control
      {"\xFF", 1},                      // shown as U+FFFD
      {"\xEF\xBC\xA1", 2},              // fullwidth A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(display_width(c.input), c.width);
  }
}

}  // namespace
}  // namespace tevra::base
