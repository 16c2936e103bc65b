/*
 * Checks URL detection, the registry of link ids, and the hash and escaping used when links are
 * written out. The registry tests run in threads of their own, because ids are counted per thread
 * and a fresh thread starts at 0 whatever ran before. The detection and escaping cases are tables,
 * where a new case is one more row.
 */
#include "ui/tui/render/hyperlink.h"

#include <thread>

#include <gtest/gtest.h>

namespace tevra::tui {
namespace {

// Keeps only the URLs, in the order returned; tests that care about positions call linkify_urls
// directly.
std::vector<std::string> urls(std::string_view text, std::vector<LinkRange> known = {}) {
  std::vector<std::string> out;
  for (const auto& l : linkify_urls(text, std::move(known))) out.push_back(l.url);
  return out;
}

TEST(LinkifyUrls, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  // Closing brackets at the end are trimmed without pairing them, so "x_(y))" becomes "x_(y". The
  // scheme is matched in lower case only.
  const Case cases[] = {
      {"see https://example.com/a).", {"https://example.com/a"}},
      {"(https://example.com/x_(y))", {"https://example.com/x_(y"}},
      {"https:// nothing", {}},
      {"HTTPS://example.com", {}},
      {"访问 https://example.com/路径。然后", {"https://example.com/路径"}},
      {"a http://x.y/?q=1, and https://z.w/\"q\"", {"http://x.y/?q=1", "https://z.w/"}},
      {"<https://example.com>", {"https://example.com"}},
      {"https://a.b/c\\d", {"https://a.b/c"}},
      {"“https://a.b/c”", {"https://a.b/c"}},
      {"https://a.b/c?!", {"https://a.b/c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(urls(c.text), c.found) << c.text;
}

TEST(LinkifyUrls, KnownLinksWinAndResultIsSorted) {
  const std::string text = "[https://inner.example](https://md.example) then https://bare.example";
  // The range ends before the final ")". Neither "]" nor "(" ends a URL, so the scan sees one
  // candidate from 1 to 42, and the known link suppresses it whole.
  std::vector<LinkRange> known = {{0, 42, "https://md.example"}};
  auto all = linkify_urls(text, known);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].url, "https://md.example");
  EXPECT_EQ(all[1].url, "https://bare.example");
  EXPECT_EQ(text.substr(all[1].start, all[1].end - all[1].start), "https://bare.example");
  // A later known link still comes after an earlier found one.
  auto sorted = linkify_urls("https://a.example x", {{18, 19, "https://later"}});
  // The found link covers 0 to 17 and is appended after the known one at 18, so only the sort puts
  // it first.
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].url, "https://a.example");
}

TEST(HyperlinkRegistry, IdsAreStablePerThreadAndCapped) {
  // A fresh thread has an empty registry.
  std::thread([] {
    const term::Style base = term::Style{}.set_fg(term::colors::kBlue);
    term::Style a = intern_hyperlink_url(base, "https://a.example");
    term::Style again = intern_hyperlink_url(base, "https://a.example");
    EXPECT_EQ(a, again);
    EXPECT_EQ(a.fg, base.fg);
    EXPECT_EQ(a.underline_color, term::Color::rgb(0xFE, 0xCC, 0));
    // Id 0 is taken above, so these 255 URLs fill the registry to exactly 256.
    for (int i = 1; i < 256; ++i) {
      term::Style s = intern_hyperlink_url(base, "https://n.example/" + std::to_string(i));
      ASSERT_EQ(s.underline_color, term::Color::rgb(0xFE, 0xCC, static_cast<std::uint8_t>(i)));
    }
    term::Style full = intern_hyperlink_url(base, "https://one-too-many.example");
    EXPECT_EQ(full, base);
    // A full registry still finds the URLs it holds; only new ones are turned away.
    EXPECT_EQ(intern_hyperlink_url(base, "https://n.example/255").underline_color, term::Color::rgb(0xFE, 0xCC, 255));
    EXPECT_EQ(hyperlink_url_by_id(0), "https://a.example");
    EXPECT_EQ(hyperlink_url_by_id(255), "https://n.example/255");
  }).join();
  std::thread([] { EXPECT_EQ(hyperlink_url_by_id(0), std::nullopt); }).join();
}

TEST(HyperlinkIdHash, KnownValueAndStable) {
  // Pins the exact digits, so a change to the keys, the hashed bytes or the format shows up here.
  EXPECT_EQ(hyperlink_id_hash("https://example.com"), "d46509967eb63234");
  EXPECT_EQ(hyperlink_id_hash("https://example.com"), hyperlink_id_hash(std::string("https://example.com")));
  EXPECT_NE(hyperlink_id_hash("https://example.org"), hyperlink_id_hash("https://example.com"));
}

TEST(EscapeHyperlinkUrl, Table) {
  struct Case {
    std::string in, out;
  };
  // 0x7F is the first byte above the range kept as it is. The escape byte must not reach the
  // terminal raw, where it could end the link sequence early.
  const Case cases[] = {
      {"https://a.b/x y", "https://a.b/x%20y"},  {"https://a.b/\\", "https://a.b/%5C"},
      {"https://a.b/é", "https://a.b/%C3%A9"},   {"https://a.b/%20;x", "https://a.b/%20;x"},
      {"https://a.b/\x1b]", "https://a.b/%1B]"}, {"https://a.b/\x7f", "https://a.b/%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_hyperlink_url(c.in), c.out);
}

}  // namespace
}  // namespace tevra::tui
