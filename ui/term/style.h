// Colours, styles and styled text: the vocabulary the cell buffer, the widgets and the UI's
// renderers share. A Style patches another (set fields win), so renderers can layer a base
// style, ranges and link markers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::term {

struct Color {
  enum class Kind : std::uint8_t { kReset, kNamed, kIndexed, kRgb };
  Kind kind = Kind::kReset;
  // kNamed: 0..15 (black, red, green, yellow, blue, magenta, cyan, gray, dark gray, light red, ...
  // white); kIndexed: the palette index; kRgb: r, g, b.
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color reset() { return Color{}; }
  static constexpr Color named(std::uint8_t n) { return Color{Kind::kNamed, n, 0, 0}; }
  static constexpr Color indexed(std::uint8_t i) { return Color{Kind::kIndexed, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color{Kind::kRgb, r, g, b}; }
  std::uint8_t index() const { return r; }

  friend bool operator==(const Color&, const Color&) = default;
};

// The sixteen named colours in SGR order (30..37, then 90..97).
namespace colors {
inline constexpr Color kBlack = Color::named(0), kRed = Color::named(1), kGreen = Color::named(2),
                       kYellow = Color::named(3), kBlue = Color::named(4), kMagenta = Color::named(5),
                       kCyan = Color::named(6), kGray = Color::named(7), kDarkGray = Color::named(8),
                       kLightRed = Color::named(9), kLightGreen = Color::named(10), kLightYellow = Color::named(11),
                       kLightBlue = Color::named(12), kLightMagenta = Color::named(13), kLightCyan = Color::named(14),
                       kWhite = Color::named(15);
}  // namespace colors

// Modifier bit set.
using Modifiers = std::uint16_t;
namespace mods {
inline constexpr Modifiers kNone = 0, kBold = 1 << 0, kDim = 1 << 1, kItalic = 1 << 2, kUnderlined = 1 << 3,
                           kSlowBlink = 1 << 4, kRapidBlink = 1 << 5, kReversed = 1 << 6, kHidden = 1 << 7,
                           kCrossedOut = 1 << 8;
}  // namespace mods

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  Modifiers add_modifier = 0;
  Modifiers sub_modifier = 0;

  Style& set_fg(Color c) {
    fg = c;
    return *this;
  }
  Style& set_bg(Color c) {
    bg = c;
    return *this;
  }
  Style& set_underline_color(Color c) {
    underline_color = c;
    return *this;
  }
  Style& add(Modifiers m) {
    add_modifier |= m;
    sub_modifier &= static_cast<Modifiers>(~m);
    return *this;
  }
  Style& remove(Modifiers m) {
    sub_modifier |= m;
    add_modifier &= static_cast<Modifiers>(~m);
    return *this;
  }

  // `other` layered over this style: its set colours win, its modifiers are added and removed.
  Style patch(const Style& other) const;

  friend bool operator==(const Style&, const Style&) = default;
};

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
  std::size_t width() const;
  friend bool operator==(const Span&, const Span&) = default;
};

enum class Alignment : std::uint8_t { kLeft, kCenter, kRight };

struct Line {
  std::vector<Span> spans;
  Style style;
  std::optional<Alignment> alignment;

  Line() = default;
  Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
  explicit Line(std::vector<Span> sp, Style s = {}) : spans(std::move(sp)), style(s) {}
  std::size_t width() const;
  // The spans' text joined.
  std::string plain() const;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Text {
  std::vector<Line> lines;
  Style style;

  Text() = default;
  explicit Text(std::vector<Line> l) : lines(std::move(l)) {}
  // One line per "\n"-separated piece of `raw`.
  static Text raw(std::string_view raw, Style s = {});
  std::size_t width() const;
  std::size_t height() const { return lines.size(); }
};

}  // namespace tevra::term
