// The two decisions the UI entry makes from the environment before it draws anything: full
// screen or an inline viewport (PAVIX_FULLSCREEN), and the colour theme (TEVRA_THEME, else the
// background colour COLORFGBG reports). Every colour of the UI depends on the theme.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/tui/render/color_support.h"

namespace tevra::tui {

enum class Theme : std::uint8_t { kDark, kLight };

// PAVIX_FULLSCREEN, trimmed and ASCII-lower-cased: "0", "false", "no" and "off" choose the
// inline viewport; anything else, an unset variable or text that is not UTF-8 full screen.
bool fullscreen_from_env(const EnvLookup& env);

// The background colour number of a COLORFGBG value: its last ";" field as a decimal 0..255
// (one leading "+" allowed); nullopt when it does not parse.
std::optional<std::uint8_t> colorfgbg_background(std::string_view value);

// TEVRA_THEME "dark" or "light" (trimmed, ASCII-lower-cased); else COLORFGBG's background: 7 and
// 9..255 light, 0..6 and 8 dark; else dark.
Theme detect_theme(const EnvLookup& env);

// The process environment as an EnvLookup.
EnvLookup process_env_lookup();

}  // namespace tevra::tui
