/*
 * Tests colour detection, palette reduction and the bytes TevraBackend writes. The first two run
 * tables of inputs through the functions. The back end tests build cells with cell() and pass them
 * to drawn(), which captures the output in memory to be searched for escape sequences. Each
 * drawn() call has its own back end, so one test can compare several draws without carrying state
 * between them.
 */
#include "ui/tui/render/color_support.h"

#include <map>

#include <gtest/gtest.h>

#include "tests/support/testing/log_capture.h"
#include "ui/term/terminal.h"
#include "ui/tui/render/hyperlink.h"

namespace tevra::tui {
namespace {

using term::Color;

// The lookup reads the case's map, not the process environment, so the result does not depend on
// the machine. The cases fix that the switch ignores case and surrounding spaces, that an unusable
// value falls through to the next variable, and that COLORTERM ignores case while TERM_PROGRAM
// does not.
TEST(DetectTruecolor, EnvironmentOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    bool truecolor;
  };
  const Case cases[] = {
      {{}, false},
      {{{"TEVRA_TRUECOLOR", " On "}}, true},
      {{{"TEVRA_TRUECOLOR", "off"}, {"COLORTERM", "truecolor"}}, false},
      {{{"TEVRA_TRUECOLOR", "maybe"}, {"COLORTERM", "truecolor"}}, true},
      {{{"TEVRA_TRUECOLOR", "maybe"}}, false},
      {{{"COLORTERM", "24BIT"}}, true},
      {{{"COLORTERM", "yes"}, {"TERM_PROGRAM", "WezTerm"}}, true},
      {{{"TERM_PROGRAM", "vscode"}}, true},
      {{{"TERM_PROGRAM", "VSCode"}}, false},
      {{{"TEVRA_TRUECOLOR", "1"}, {"TERM_PROGRAM", "Apple_Terminal"}}, true},
  };
  for (const Case& c : cases) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(detect_truecolor_from(lookup), c.truecolor);
  }
}

// (128, 128, 128) shows the grey ramp winning: the cube's nearest is 135 per channel at squared
// distance 147, while grey 128 is exact, at 232 + 12 = 244. For (8, 8, 8) the cube offers black at
// 192 and the ramp its first step at 0. Colours that are not RGB come back unchanged.
TEST(DowngradeRgbColor, Table) {
  struct Case {
    Color in;
    Color out;
  };
  const Case cases[] = {
      {Color::rgb(255, 0, 0), Color::indexed(196)},
      {Color::rgb(128, 128, 128), Color::indexed(244)},
      {Color::rgb(140, 142, 146), Color::indexed(245)},
      {Color::rgb(115, 0, 0), Color::indexed(52)},  // 115 is as far from 95 as from 135: the lower wins
      {Color::rgb(0, 0, 0), Color::indexed(16)},    // the cube's black is exact; grey must be strictly closer
      {Color::rgb(255, 255, 255), Color::indexed(231)},
      {Color::rgb(8, 8, 8), Color::indexed(232)},
      {term::colors::kRed, term::colors::kRed},
      {Color::indexed(42), Color::indexed(42)},
      {Color::reset(), Color::reset()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downgrade_rgb_color(c.in, false), c.out) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
    EXPECT_EQ(downgrade_rgb_color(c.in, true), c.in);
  }
}

// Draws `cells` (x, y, cell) through a TevraBackend writing to memory.
std::string drawn(const std::vector<std::tuple<std::uint16_t, std::uint16_t, term::Cell>>& cells, bool truecolor) {
  TevraBackend backend(
      term::Writer::memory(), nullptr,
      [] {
        return term::WindowSize{80, 24};
      },
      truecolor);
  std::vector<term::CellUpdate> updates;
  // The binding is a reference, so &c points into the caller's vector, which outlives the draw. A
  // copy would die at the end of each pass and leave the update dangling.
  for (const auto& [x, y, c] : cells) updates.push_back({x, y, &c});
  EXPECT_TRUE(backend.draw(updates));
  EXPECT_TRUE(backend.flush());
  return backend.writer().captured();
}

using ::tevra::testing::count_of;

term::Cell cell(std::string sym, term::Style style = {}) {
  term::Cell c;
  c.symbol = std::move(sym);
  c.set_style(style);
  return c;
}

TEST(TevraBackend, ColoursAreReducedWithoutTrueColour) {
  const auto out = drawn(
      {{0, 0, cell("a", term::Style{}.set_fg(Color::rgb(255, 0, 0)).set_bg(Color::rgb(128, 128, 128)))},
       {1, 0, cell("b", term::Style{}.set_fg(Color::rgb(140, 142, 146)))}},
      false);
  // Both colours are expected in one sequence, since draw writes them together when either
  // changes.
  EXPECT_NE(out.find("\x1b[38;5;196;48;5;244m"
                     "a"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("38;5;245"), std::string::npos);
  EXPECT_EQ(out.find("38;2;"), std::string::npos);
  const auto rgb = drawn({{0, 0, cell("a", term::Style{}.set_fg(Color::rgb(255, 0, 0)))}}, true);
  EXPECT_NE(rgb.find("38;2;255;0;0"), std::string::npos);
  // Resets at the end of every draw.
  EXPECT_TRUE(out.ends_with("\x1b[39;49m\x1b[59m\x1b[0m"));
}

// The colon form keeps the whole colour in one parameter, with an empty colour-space field before
// the channels. Written with semicolons, a terminal that does not know 58 could take the following
// numbers as attributes of their own, such as 2 for dim.
TEST(TevraBackend, UnderlineColourUsesTheColonForm) {
  const auto out = drawn(
      {{0, 0, cell("u", term::Style{}.set_underline_color(Color::rgb(10, 20, 30)).add(term::mods::kUnderlined))}},
      true);
  EXPECT_NE(out.find("\x1b[58:2::10:20:30m"), std::string::npos) << out;
  EXPECT_EQ(out.find("58;2"), std::string::npos);
}

TEST(TevraBackend, LinksOpenOnceAndReopenAfterAJump) {
  const std::string url = "https://example.com/a b";
  const term::Style link = intern_hyperlink_url(term::Style{}, url);
  const std::string open = "\x1b]8;id=" + hyperlink_id_hash(url) + ";https://example.com/a%20b\x07";
  const std::string close = "\x1b]8;;\x07";
  // Adjacent cells: one open, one close.
  const auto word = drawn(
      {{0, 0, cell("l", link)}, {1, 0, cell("i", link)}, {2, 0, cell("n", link)}, {3, 0, cell(" ")}}, false);
  EXPECT_EQ(count_of(word, "\x1b]8;id="), 1u) << word;
  EXPECT_NE(word.find(open + "lin" + close + " "), std::string::npos) << word;
  // A link wrapped onto the next row is closed at the row end and reopened.
  const auto wrapped = drawn({{78, 0, cell("a", link)}, {79, 0, cell("b", link)}, {0, 1, cell("c", link)}}, false);
  EXPECT_EQ(count_of(wrapped, "\x1b]8;id="), 2u);
  // Row 1, column 0 appears as 2;1 because the sequence counts from one, and the close has to come
  // before the move.
  EXPECT_NE(wrapped.find(open + "ab" + close + "\x1b[2;1H"), std::string::npos) << wrapped;
  // A frame that ends inside a link closes it before the final resets.
  EXPECT_TRUE(wrapped.ends_with("c" + close + "\x1b[39;49m\x1b[59m\x1b[0m")) << wrapped;
  // A linked word of wide characters is still one link: the covered cells are not a gap.
  const auto wide = drawn({{0, 0, cell("中", link)}, {2, 0, cell("文", link)}}, false);
  EXPECT_EQ(count_of(wide, "\x1b]8;id="), 1u) << wide;
  EXPECT_EQ(count_of(wide, "\x1b[1;"), 1u);  // one cursor move
  // The marker never reaches the terminal as an underline colour.
  EXPECT_EQ(wrapped.find("58:"), std::string::npos);
}

// With no URL behind it, the underline colour is treated like any other, so with true colour off
// it has to come out in the indexed 58:5: form.
TEST(TevraBackend, UnknownLinkIdIsPlainWithItsColourReduced) {
  term::Style s;
  s.underline_color = Color::rgb(0xFE, 0xCC, 250);
  const auto out = drawn({{0, 0, cell("x", s)}}, false);
  EXPECT_EQ(out.find("\x1b]8"), std::string::npos);
  EXPECT_NE(out.find("\x1b[58:5:"), std::string::npos) << out;
}

// SGR 22 switches off bold and dim together. Going from both to dim alone therefore writes 22 and
// then 2 again, and going from dim to bold writes 22 and then 1.
TEST(TevraBackend, ModifierDifferences) {
  const auto out = drawn({{0, 0, cell("a", term::Style{}.add(term::mods::kBold | term::mods::kDim))},
                          {1, 0, cell("b", term::Style{}.add(term::mods::kDim))},
                          {2, 0, cell("c", term::Style{}.add(term::mods::kBold))},
                          {3, 0, cell("d", term::Style{}.add(term::mods::kBold | term::mods::kHidden))}},
                         false);
  // Bold off keeps dim; dim off keeps bold; hidden is never written.
  EXPECT_NE(out.find("\x1b[1m\x1b[2m"
                     "a\x1b[22m\x1b[2m"
                     "b\x1b[22m\x1b[1m"
                     "c"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\x1b[8m"), std::string::npos);
}

}  // namespace
}  // namespace tevra::tui
