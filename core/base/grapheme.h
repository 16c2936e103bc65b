// Grapheme clusters and the columns a terminal draws each one in: the one measure of text width
// for wrapping, truncation, the cell buffers and the text editor, so that a row the UI lays out
// ends where the terminal's row ends. Terminals that draw by cluster show a flag (a pair of
// regional indicators), an emoji with a skin tone, a ZWJ sequence and an emoji with VS16 as one
// glyph two columns wide, an emoji with VS15 one column wide, and a combining mark on the
// character before it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tevra::base {

// Bytes of the grapheme cluster that starts at `pos` (0 at the end of `s`), by the extended
// cluster rules; each maximal invalid subpart is a cluster of its own. `pos` is a cluster start.
std::size_t grapheme_length(std::string_view s, std::size_t pos);
// The same over scalar values (the text editor keeps its lines so); a value that is no scalar
// stands alone.
std::size_t grapheme_length(std::u32string_view s, std::size_t pos);

// The start of the cluster that holds `pos` of `s` (whose own start is a cluster start); `pos`
// itself when it starts a cluster or lies at or past the end.
std::size_t grapheme_start(std::u32string_view s, std::size_t pos);

// Columns one cluster takes: 0 for a control character and for marks with nothing to stand on,
// 2 for a flag, an emoji with a skin tone or VS16 (an emoji, or a keycap's digit, # or *), a ZWJ
// sequence of emoji and a wide character, 1 for an emoji with VS15 and everything else (an
// invalid subpart shows as U+FFFD).
int grapheme_width(std::string_view cluster);
int grapheme_width(std::u32string_view cluster);

// The clusters of `s`, in order.
std::vector<std::string_view> graphemes(std::string_view s);

// How the terminal in use draws a cluster of several emoji parts. Most draw each as one glyph, and
// that is what is measured until told otherwise; some (tmux 3.3 among them) draw an emoji with a
// skin tone, or the emoji of a ZWJ sequence, side by side. The full-screen UI measures its terminal
// at start-up and sets this before it lays anything out; the widths above follow it.
struct ClusterDrawing {
  bool modifier_apart = false;  // an emoji with a skin tone: the emoji, then the swatch
  bool zwj_apart = false;       // a ZWJ sequence of emoji: each emoji in turn
  bool operator==(const ClusterDrawing&) const = default;
};
void set_cluster_drawing(ClusterDrawing drawing);
ClusterDrawing cluster_drawing();
// Columns `cluster` takes when drawn as its parts side by side: the sum of its characters' widths.
int grapheme_parts_width(std::string_view cluster);

}  // namespace tevra::base
