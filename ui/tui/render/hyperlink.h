// Clickable links: bare URLs found in text, and a per-thread registry that gives each URL a
// one-byte id carried to the back end inside a cell's underline colour (0xFE, 0xCC, id); the
// back end turns such cells into OSC 8 hyperlinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/style.h"

namespace tevra::tui {

struct LinkRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string url;
  friend bool operator==(const LinkRange&, const LinkRange&) = default;
};

inline constexpr std::size_t kMaxHyperlinks = 256;
inline constexpr std::uint8_t kLinkMarkerRed = 0xFE;
inline constexpr std::uint8_t kLinkMarkerGreen = 0xCC;

// All link ranges of `text`: `known` plus the bare http(s) URLs that do not overlap one of them,
// sorted by start (stable).
std::vector<LinkRange> linkify_urls(std::string_view text, std::vector<LinkRange> known);

// `style` with the link marker of `url` as its underline colour; unchanged when this thread's
// registry is full.
term::Style intern_hyperlink_url(const term::Style& style, std::string_view url);
// The URL registered under `id` in this thread, if any.
std::optional<std::string> hyperlink_url_by_id(std::uint8_t id);
// The link id a colour carries when it is a link marker.
std::optional<std::uint8_t> link_marker_id(const term::Color& c);

// The OSC 8 "id=" value: SipHash-1-3 (zero keys) of the URL bytes and 0xFF, lower-case hex.
std::string hyperlink_id_hash(std::string_view url);
// Control bytes, the space, bytes above 0x7E and "\" as %XX; everything else as it is.
std::string escape_hyperlink_url(std::string_view url);

}  // namespace tevra::tui
