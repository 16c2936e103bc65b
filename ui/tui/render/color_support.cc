/*
 * Decides whether the terminal takes RGB colours and writes cells to it accordingly. TevraBackend
 * fixes the colour depth at construction, and draw reduces a cell's colours before comparing them
 * with what was last written, so only changes produce escape sequences. Cells whose underline
 * colour resolves to a URL are wrapped in OSC 8 links instead of getting that colour. A draw
 * starts from default attributes and restores them at its end, which the next draw depends on.
 */
#include "ui/tui/render/color_support.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "ui/term/ansi.h"
#include "ui/term/sequences.h"
#include "ui/tui/render/hyperlink.h"

namespace tevra::tui {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::array<int, 6> kCube = {0, 95, 135, 175, 215, 255};

int nearest_cube(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (std::abs(kCube[i] - v) < std::abs(kCube[best] - v)) best = i;  // strict: the lower wins a tie
  return best;
}

int dist2(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

}  // namespace

// A variable that is set but not recognised passes the decision on: TEVRA_TRUECOLOR=maybe falls
// through to COLORTERM. TERM_PROGRAM comes last and is compared exactly, including case.
bool detect_truecolor_from(const EnvLookup& env) {
  if (auto v = env("TEVRA_TRUECOLOR")) {
    if (base::switch_on(*v)) return true;
    if (base::switch_off(*v)) return false;
  }
  if (auto v = env("COLORTERM")) {
    const std::string t = ascii_lower(*v);
    if (t.find("truecolor") != std::string::npos || t.find("24bit") != std::string::npos) return true;
  }
  if (auto v = env("TERM_PROGRAM")) {
    static constexpr std::string_view kKnown[] = {"iTerm.app", "ghostty", "WezTerm", "vscode", "Tabby", "Hyper", "rio"};
    return std::find(std::begin(kKnown), std::end(kKnown), *v) != std::end(kKnown);
  }
  return false;
}

// Later changes to the environment have no effect, since the first call initialises the static.
bool detect_truecolor() {
  static const bool cached = detect_truecolor_from([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  return cached;
}

// Compares the nearest colour of the 6x6x6 cube with a grey from the ramp 8, 18, ... 238. For
// (140, 142, 146) the cube gives 135 per channel, index 102, at squared distance 195. The average
// 142 gives k = 13, grey 138, at distance 84, so the result is 232 + 13 = 245. On a tie the cube
// wins.
term::Color downgrade_rgb_color(const term::Color& c, bool truecolor) {
  if (truecolor || c.kind != term::Color::Kind::kRgb) return c;
  const int r = c.r, g = c.g, b = c.b;
  const int ri = nearest_cube(r), gi = nearest_cube(g), bi = nearest_cube(b);
  const int cube_index = 16 + 36 * ri + 6 * gi + bi;
  const int avg = (r + g + b) / 3;
  const int k = std::min((std::max(avg - 8, 0) + 5) / 10, 23);
  const int grey = 8 + 10 * k;
  const int cube_d = dist2(r, g, b, kCube[ri], kCube[gi], kCube[bi]);
  const int grey_d = dist2(r, g, b, grey, grey, grey);
  return term::Color::indexed(static_cast<std::uint8_t>(grey_d < cube_d ? 232 + k : cube_index));
}

term::Color downgrade_rgb_color(const term::Color& c) { return downgrade_rgb_color(c, detect_truecolor()); }

TevraBackend::TevraBackend(term::Writer writer, term::CursorQuery cursor_query, term::SizeQuery size_query,
                           std::optional<bool> truecolor)
    : AnsiBackend(std::move(writer), std::move(cursor_query), std::move(size_query)),
      truecolor_(truecolor.value_or(detect_truecolor())) {}

std::expected<void, term::TermError> TevraBackend::draw(std::span<const term::CellUpdate> cells) {
  std::string out;
  term::Color fg, bg, ul;
  term::Modifiers modifier = 0;
  std::optional<term::Position> last;  // where the cursor stands after the previous cell
  std::optional<std::string> open_link;
  constexpr std::string_view kCloseLink = "\x1b]8;;\x07";
  for (const term::CellUpdate& u : cells) {
    const term::Cell& c = *u.cell;
    std::optional<std::string> link;
    term::Color cell_ul = c.underline_color;
    if (auto id = link_marker_id(c.underline_color)) {
      link = hyperlink_url_by_id(*id);
      if (link) cell_ul = term::Color::reset();
    }
    // A marker whose id has no URL is kept as an ordinary colour and reduced.
    if (!link) cell_ul = downgrade_rgb_color(cell_ul, truecolor_);
    const term::Color cell_fg = downgrade_rgb_color(c.fg, truecolor_);
    const term::Color cell_bg = downgrade_rgb_color(c.bg, truecolor_);

    // The cell right after the previous one (after its covered cells, for a wide character).
    if (!(last && last->y == u.y && last->x == u.x)) {
      // An open link is closed before the cursor jumps and reopened below if the next cell has it
      // too.
      if (open_link) {
        out += kCloseLink;
        open_link.reset();
      }
      out += term::seq::move_to(u.x, u.y);
    }
    // A wide character at column 0 makes the next expected column 2; a zero-width symbol still
    // counts as one column.
    last = term::Position{static_cast<std::uint16_t>(u.x + std::max(term::grapheme_width(c.symbol), 1)), u.y};
    if (c.modifier != modifier) {
      term::ansi::append_modifier_diff(out, modifier, c.modifier);
      modifier = c.modifier;
    }
    if (cell_fg != fg || cell_bg != bg) {
      term::ansi::append_colors(out, cell_fg, cell_bg);
      fg = cell_fg;
      bg = cell_bg;
    }
    if (cell_ul != ul) {
      term::ansi::append_underline_color(out, cell_ul);
      ul = cell_ul;
    }
    if (open_link && open_link != link) {
      out += kCloseLink;
      open_link.reset();
    }
    if (link && !open_link) {
      out += "\x1b]8;id=";
      // The id, derived from the URL, lets a terminal treat separately opened pieces as one link.
      out += hyperlink_id_hash(*link);
      out += ';';
      out += escape_hyperlink_url(*link);
      out += '\x07';
      open_link = link;
    }
    out += c.symbol;
  }
  if (open_link) out += kCloseLink;
  out += "\x1b[39;49m\x1b[59m\x1b[0m";
  writer_.write(out);
  return {};
}

}  // namespace tevra::tui
