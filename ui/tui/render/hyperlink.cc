/*
 * Finds bare web addresses in text and carries URLs through cell styles as one-byte ids.
 * intern_hyperlink_url stores a URL and writes its id into the underline colour; link_marker_id
 * reads the id back, and hyperlink_url_by_id gives the URL, which works only on the thread that
 * stored it. The last two functions prepare the id and the address for the terminal's link
 * sequence.
 */
#include "ui/tui/render/hyperlink.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/base/siphash.h"
#include "core/base/utf8.h"

namespace tevra::tui {

namespace {

// A URL's id is its index in `urls`. Entries are only appended, so an id once given out keeps its
// meaning.
struct Registry {
  std::shared_mutex mu;  // exclusive while registering, shared while looking up
  std::vector<std::string> urls;
};

Registry& registry() {
  thread_local Registry r;
  return r;
}

bool ends_url(char32_t c) {
  if (base::is_unicode_white_space(c)) return true;
  switch (c) {
    case U'"':
    case U'\'':
    case U'<':
    case U'>':
    case U'\\':
    case U'`':
    case 0xFF01:
    case 0xFF09:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
    case 0x3001:
    case 0x3002:
    case 0x300B:
    case 0x300D:
    case 0x3011:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D: return true;
    default: return false;
  }
}

bool trailing_punct(char c) { return std::string_view(".,;:!?)]}>\"'`").find(c) != std::string_view::npos; }

}  // namespace

std::vector<LinkRange> linkify_urls(std::string_view text, std::vector<LinkRange> known) {
  std::vector<LinkRange> found;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t prefix = 0;
    if (text.substr(b).starts_with("https://"))
      prefix = 8;
    else if (text.substr(b).starts_with("http://"))
      prefix = 7;
    if (prefix == 0) {
      // Moves by whole characters, so a range never starts inside a UTF-8 sequence.
      b += base::utf8_decode_at(text, b).length;
      continue;
    }
    std::size_t e = b + prefix;
    while (e < text.size()) {
      const base::Utf8Step s = base::utf8_decode_at(text, e);
      if (s.valid && ends_url(s.scalar)) break;
      e += s.length;
    }
    while (e > b + prefix && trailing_punct(text[e - 1])) --e;
    if (e > b + prefix) {
      bool overlaps = false;
      // Ranges are half-open, so a link that ends exactly where another starts does not overlap
      // it.
      for (const LinkRange& k : known)
        if (k.start < e && k.end > b) overlaps = true;
      if (!overlaps) found.push_back(LinkRange{b, e, std::string(text.substr(b, e - b))});
      b = e;
    } else {
      b += prefix;
    }
  }
  for (auto& f : found) known.push_back(std::move(f));
  std::stable_sort(known.begin(), known.end(),
                   [](const LinkRange& a, const LinkRange& c) { return a.start < c.start; });
  return known;
}

term::Style intern_hyperlink_url(const term::Style& style, std::string_view url) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  std::size_t id = 0;
  for (; id < r.urls.size(); ++id)
    if (r.urls[id] == url) break;
  if (id == r.urls.size()) {
    // Checked only for a new URL, so one already registered still gets its marker when the
    // registry is full. The limit of 256 keeps every id within the colour's one byte.
    if (r.urls.size() >= kMaxHyperlinks) return style;
    r.urls.emplace_back(url);
  }
  term::Style out = style;
  out.underline_color = term::Color::rgb(kLinkMarkerRed, kLinkMarkerGreen, static_cast<std::uint8_t>(id));
  return out;
}

std::optional<std::string> hyperlink_url_by_id(std::uint8_t id) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  if (id >= r.urls.size()) return std::nullopt;
  return r.urls[id];
}

std::optional<std::uint8_t> link_marker_id(const term::Color& c) {
  if (c.kind == term::Color::Kind::kRgb && c.r == kLinkMarkerRed && c.g == kLinkMarkerGreen) return c.b;
  return std::nullopt;
}

std::string hyperlink_id_hash(std::string_view url) {
  base::SipHasher13 h;
  h.write(url);
  const std::uint8_t ff = 0xFF;
  h.write(std::span<const std::uint8_t>(&ff, 1));
  return fmt::format("{:x}", h.finish());
}

// Works byte by byte, so "é" becomes "%C3%A9". A "%" is left alone, which keeps an already escaped
// "%20" from being escaped twice.
std::string escape_hyperlink_url(std::string_view url) {
  std::string out;
  for (char ch : url) {
    const auto b = static_cast<unsigned char>(ch);
    // The space is escaped too: a URL with a raw space would be cut there by some terminals.
    if (b <= 0x20 || b > 0x7E || b == '\\') {
      out += fmt::format("%{:02X}", b);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace tevra::tui
