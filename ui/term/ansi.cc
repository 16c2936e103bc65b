/*
 * Turns colours and modifier sets into the SGR escape bytes that take a terminal from one style to
 * the next. The functions keep no state, so the caller must remember what the terminal last
 * received. Foreground and background share one mapping that differs only in its base numbers,
 * while underline colours have their own.
 */
#include "ui/term/ansi.h"

#include <fmt/format.h>

namespace tevra::term::ansi {

namespace {

std::string color_param(const Color& c, int base, int bright_base, int extended, int reset) {
  switch (c.kind) {
    case Color::Kind::kReset: return std::to_string(reset);
    case Color::Kind::kNamed:
      // Indexes 0 to 7 use the base range, higher ones the bright range: foreground 1 gives 30 + 1
      // = 31, foreground 9 gives 90 + 9 - 8 = 91.
      return c.index() < 8 ? std::to_string(base + c.index()) : std::to_string(bright_base + c.index() - 8);
    case Color::Kind::kIndexed: return fmt::format("{};5;{}", extended, c.index());
    case Color::Kind::kRgb: return fmt::format("{};2;{};{};{}", extended, c.r, c.g, c.b);
  }
  return std::to_string(reset);
}

}  // namespace

std::string fg_param(const Color& c) { return color_param(c, 30, 90, 38, 39); }
std::string bg_param(const Color& c) { return color_param(c, 40, 100, 48, 49); }

void append_colors(std::string& out, const Color& fg, const Color& bg) {
  out += "\x1b[";
  out += fg_param(fg);
  out += ';';
  out += bg_param(bg);
  out += 'm';
}

void append_underline_color(std::string& out, const Color& c) {
  switch (c.kind) {
    case Color::Kind::kReset: out += "\x1b[59m"; return;
    // SGR 58 has no short codes like 30 to 37, so a named colour is sent as its palette number:
    // named 9 gives 58:5:9.
    case Color::Kind::kNamed: out += fmt::format("\x1b[58:5:{}m", c.index()); return;
    case Color::Kind::kIndexed: out += fmt::format("\x1b[58:5:{}m", c.index()); return;
    case Color::Kind::kRgb: out += fmt::format("\x1b[58:2::{}:{}:{}m", c.r, c.g, c.b); return;
  }
}

void append_modifier_diff(std::string& out, Modifiers from, Modifiers to) {
  if (from == to) return;
  const Modifiers removed = static_cast<Modifiers>(from & ~to);
  const Modifiers added = static_cast<Modifiers>(to & ~from);
  auto sgr = [&](int code) { out += fmt::format("\x1b[{}m", code); };
  if (removed & mods::kReversed) sgr(27);
  if (removed & mods::kBold) {
    sgr(22);
    // 22 ends dim as well, so a dim that stays is set again.
    if (from & to & mods::kDim) sgr(2);
  }
  if (removed & mods::kItalic) sgr(23);
  if (removed & mods::kUnderlined) sgr(24);
  if (removed & mods::kDim) {
    sgr(22);
    // Likewise a bold that stays, unless the bold removal above already handled 22.
    if (from & to & mods::kBold) sgr(1);
  }
  if (removed & mods::kCrossedOut) sgr(29);
  if (removed & (mods::kSlowBlink | mods::kRapidBlink)) sgr(25);
  // Additions come after the removals: going from dim to bold sends 22, then 1. The other way
  // round, 22 would end the new bold.
  if (added & mods::kReversed) sgr(7);
  if (added & mods::kBold) sgr(1);
  if (added & mods::kItalic) sgr(3);
  if (added & mods::kUnderlined) sgr(4);
  if (added & mods::kDim) sgr(2);
  if (added & mods::kCrossedOut) sgr(9);
  if (added & mods::kSlowBlink) sgr(5);
  if (added & mods::kRapidBlink) sgr(6);
}

}  // namespace tevra::term::ansi
