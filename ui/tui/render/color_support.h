// Colour depth and the program's own terminal back end: true-colour detection from the
// environment (decided once per process), reduction of RGB colours to the xterm 256-colour
// palette, and a back end that writes cells with reduced colours and OSC 8 hyperlinks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/term/backend.h"
#include "ui/term/style.h"

namespace tevra::tui {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// TEVRA_TRUECOLOR (1/true/yes/on, 0/false/no/off), then COLORTERM (contains truecolor or 24bit),
// then TERM_PROGRAM (a known true-colour terminal), read through `env`.
bool detect_truecolor_from(const EnvLookup& env);
// The same over the process environment, computed on first use and cached.
bool detect_truecolor();

// The colour to write: RGB reduced to the nearest palette index unless `truecolor`.
term::Color downgrade_rgb_color(const term::Color& c, bool truecolor);
term::Color downgrade_rgb_color(const term::Color& c);

// The program's back end: ANSI output with colour reduction and OSC 8 links for cells whose
// underline colour is a link marker.
class TevraBackend : public term::AnsiBackend {
 public:
  TevraBackend(term::Writer writer, term::CursorQuery cursor_query, term::SizeQuery size_query = {},
               std::optional<bool> truecolor = std::nullopt);

  std::expected<void, term::TermError> draw(std::span<const term::CellUpdate> cells) override;

 private:
  bool truecolor_;
};

}  // namespace tevra::tui
