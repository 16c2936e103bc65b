/*
 * Checks the prefilter from two sides: which literal text is taken from a pattern, and where the
 * finder reports that text. Extraction is compared with a table of patterns and with the case
 * folding of RE2 itself, so a letter RE2 folds beyond ASCII can't stay in a literal unnoticed. The
 * finder and the newline counter are compared with plain byte-by-byte loops over many texts,
 * offsets and lengths.
 */
#include "core/tools/search/literal_prefilter.h"

#include <random>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/base/utf8.h"

namespace tevra::tools::search {
namespace {

TEST(RequiredLiterals, OnlyWhatEveryMatchMustContain) {
  using L = std::vector<std::string>;
  struct Case {
    std::string pattern;
    bool ci;
    std::optional<L> want;
  };
  // A quantifier that allows zero or a varying count takes its character out of the run: in
  // "abc?d" the c may be absent, which leaves "ab" and "d", and the longer one is expected. On a
  // tie the earlier run is expected, as in "xy{2}z", which gives "x" and not "z".
  const std::vector<Case> cases{
      {"foo", false, L{"foo"}},
      {"foo|barx", false, L{"foo", "barx"}},
      {"fo+o", false, L{"fo"}},
      {"abc?d", false, L{"ab"}},
      {"abc*d|xy{2}z", false, L{"ab", "x"}},
      {"abc{2,3}", false, L{"ab"}},
      {"a\\.b\\(", false, L{"a.b("}},
      {"\\bcopyright\\b", false, L{"copyright"}},
      {"x(abc)yz", false, L{"yz"}},
      {"[abc]def", false, L{"def"}},
      {"a[|]b|cd", false, L{"a", "cd"}},
      {"[]a|]bc", false, L{"bc"}},
      {"[[:alpha:]]xy", false, L{"xy"}},
      {"\\x41bc", false, L{"bc"}},
      {"\\x{41}bc", false, L{"bc"}},
      {"\\101bc", false, L{"bc"}},
      {"\\pLab", false, L{"ab"}},
      {"\\p{Greek}ab", false, L{"ab"}},
      {"ab\\d{2}cde", false, L{"cde"}},
      {"\u00e9+x", false, L{"\u00e9"}},
      {"\u00e9?xy", false, L{"xy"}},
      {"\xEF\xBF\xBD"
       "ab",
       false, L{"ab"}},
      {"(a|b)", false, std::nullopt},
      {"foo|.*", false, std::nullopt},
      {"(?i)abc", false, std::nullopt},
      {"a\\Qb\\E", false, std::nullopt},
      // Case-insensitive: letters folding to non-ASCII characters and non-ASCII text end a run.
      {"Kelvin", true, L{"elvin"}},
      {"stra\u00dfe", true, L{"tra"}},
      {"MUTEX", true, L{"MUTEX"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(required_literals(c.pattern, c.ci), c.want) << c.pattern;
  }
}

// The case-insensitive prefilter folds ASCII only; every ASCII letter that the expression engine
// also matches to a non-ASCII character must be among those it leaves out.
TEST(RequiredLiterals, NonAsciiCasePartnersAreKnown) {
  std::string all;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form, so they would spoil the text RE2
    // scans.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    base::utf8_append(all, c);
  }
  for (char c = 'a'; c <= 'z'; ++c) {
    RE2 re(std::string("(?i)") + c);
    ASSERT_TRUE(re.ok());
    // The text holds no ASCII at all, so a match proves that the letter folds to something outside
    // ASCII.
    const bool has_partner = RE2::PartialMatch(all, re);
    // A kept letter gives the three-byte run "x", letter, "y"; a dropped one splits it into two
    // runs of one byte, so the length alone tells the two apart.
    const auto lits = required_literals(std::string("x") + c + "y", true);
    ASSERT_TRUE(lits);
    EXPECT_EQ(lits->front().size() == 3, !has_partner) << c;
  }
}

TEST(LiteralFinder, FindsTheFirstOccurrenceOfAny) {
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 rng(3);
  const std::string alphabet = "abcxyzABC\n ";
  for (bool ci : {false, true}) {
    for (const std::vector<std::string>& lits :
         {std::vector<std::string>{"abc"}, {"ab", "zyx"}, {"cab", "b\nx" /* never within a line */, "xa"}}) {
      auto f = LiteralFinder::make(lits, ci);
      ASSERT_TRUE(f);
      for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int i = 0, n = static_cast<int>(rng() % 120); i < n; ++i) text += alphabet[rng() % alphabet.size()];
        // The start may equal the text's size, so a search from the very end is covered too.
        const std::size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
        std::size_t want = std::string::npos;
        for (std::size_t q = from; q < text.size() && want == std::string::npos; ++q) {
          for (const auto& l : lits) {
            if (q + l.size() > text.size()) continue;
            bool eq = true;
            for (std::size_t k = 0; k < l.size() && eq; ++k) {
              char a = text[q + k];
              char b = l[k];
              if (ci) {
                a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
                b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
              }
              eq = a == b;
            }
            // Positions are tried in ascending order and the loop stops once this is set, so the
            // leftmost hit wins whichever literal made it.
            if (eq) want = q;
          }
        }
        EXPECT_EQ(f->find(text, from), want) << text << " from " << from;
      }
    }
  }
}

TEST(CountNewlines, AnyLengthAndAlignment) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += (i % 3 == 0) ? "\n" : "a";
  for (std::size_t start = 0; start < 20; ++start) {
    // Varying both start and length moves the view's ends across the buffer, and length 0 checks
    // that an empty view counts nothing.
    for (std::size_t len = 0; start + len <= text.size(); len += 7) {
      const std::string_view v = std::string_view(text).substr(start, len);
      EXPECT_EQ(count_newlines(v), static_cast<std::size_t>(std::count(v.begin(), v.end(), '\n')));
    }
  }
}

}  // namespace
}  // namespace tevra::tools::search
