// The colours of the frame and its blocks, by role; where the theme matters, a dark and a light
// value. Every block of the bottom pane and the status row draws with these.
#pragma once

#include "ui/term/style.h"

namespace tevra::tui::palette {

inline constexpr term::Color kMuted = term::Color::rgb(140, 142, 146);
inline constexpr term::Color kAccentIndigo = term::Color::rgb(91, 80, 224);
inline constexpr term::Color kFooterGreen = term::Color::rgb(34, 119, 56);
inline constexpr term::Color kAmber = term::Color::rgb(237, 193, 71);
inline constexpr term::Color kTitleBlue = term::Color::rgb(95, 155, 197);
inline constexpr term::Color kSpinnerDim = term::Color::rgb(60, 65, 90);
// What worked and what failed, in the full-screen modals and the small views.
inline constexpr term::Color kGreen = term::Color::rgb(131, 209, 151);
inline constexpr term::Color kOrange = term::Color::rgb(241, 137, 89);

inline term::Color theme_muted(bool light) { return light ? term::colors::kGray : term::colors::kDarkGray; }
inline term::Color strong_text(bool light) {
  return light ? term::Color::rgb(23, 24, 26) : term::Color::rgb(224, 226, 229);
}
inline term::Color lavender(bool light) {
  return light ? term::Color::rgb(172, 166, 255) : term::Color::rgb(127, 118, 255);
}
inline term::Color success_green(bool light) { return light ? term::Color::rgb(121, 197, 123) : kGreen; }
inline term::Color warning_orange(bool light) { return light ? term::Color::rgb(217, 69, 0) : kOrange; }

inline term::Style fg(term::Color c) { return term::Style{}.set_fg(c); }
// Hints and secondary text: dark grey.
inline term::Style dim() { return fg(term::colors::kDarkGray); }

}  // namespace tevra::tui::palette
