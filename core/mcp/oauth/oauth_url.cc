/*
 * Splits URL text into the fields of Url, resolves references against a parsed base, writes a Url
 * back as text and converts form-encoded names and values both ways. parse_url cuts off scheme,
 * fragment and query first, then has parse_authority fill userinfo, host and port of the same Url.
 * resolve_url mostly joins pieces of the base with the reference and sends the text through
 * parse_url again, so dot segments and host checks are handled in one place. Path, query and
 * fragment are stored without added escapes; to_string adds them on output.
 */
#include "core/mcp/oauth/oauth_url.h"

#include <cctype>

#include "core/base/strings.h"

namespace tevra::mcp::oauth {

namespace {

// Decides whether parse_url demands a host and reads a backslash as a slash. The comparison is
// exact, so the scheme must already be in lower case.
bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The nullopt for other schemes never equals a parsed number, so parse_authority keeps any
// explicit port they carry.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Bytes a serialised component may hold as they are; everything else is written as %XX. A "%"
// already followed by two hex digits stays an escape.
bool keep_in(char c, std::string_view extra) {
  // As unsigned, bytes from 0x80 up fail the range test too, so UTF-8 text is escaped byte by
  // byte.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  if (std::isalnum(u)) return true;
  if (std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) return true;
  // to_string passes "?" for a query and "?#" for a fragment, where these no longer start a new
  // component. In a path they are escaped, or a reader would end the path there.
  return extra.find(c) != std::string_view::npos;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string encode_component(std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only the "%" is copied here; its two digits pass keep_in on the next rounds. A "%" without
    // them becomes %25: "50%" gives "50%25", while "%2F" stays as it is.
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += c;
      continue;
    }
    if (keep_in(c, extra)) {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// "." and ".." segments removed.
std::string remove_dot_segments(std::string_view path) {
  // A stack of kept segments: "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with("/");
  std::size_t i = absolute ? 1 : 0;
  bool trailing = false;
  // The "<=" allows a last round with an empty segment when the path ends in a slash; joining it
  // restores that slash, so "/a/" stays "/a/".
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    // Reset for each segment, so only the last one counts: "/a/b/.." ends as "/a/", not "/a".
    trailing = false;
    if (seg == "." || base::ascii_lowercase(seg) == "%2e") {
      trailing = true;
    } else if (seg == ".." || base::ascii_lowercase(seg) == ".%2e" || base::ascii_lowercase(seg) == "%2e." ||
               base::ascii_lowercase(seg) == "%2e%2e") {
      // A ".." at the root has nothing to pop and vanishes: "/../x" gives "/x".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (trailing && !result.ends_with("/")) result += '/';
  return result;
}

// Needs url.scheme set beforehand, as the default port is looked up from it. After an error some
// fields may already be filled, so the caller must discard `url`.
std::expected<void, std::string> parse_authority(std::string_view authority, bool special, Url& url) {
  // The last "@" ends the userinfo: "a@b@h" has userinfo "a@b" and host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    std::string_view inside = authority.substr(1, close - 1);
    if (inside.empty()) return std::unexpected("invalid IPv6 address");
    for (char c : inside) {
      if (!is_hex(c) && c != ':' && c != '.') return std::unexpected("invalid IPv6 address");
    }
    // The brackets stay in the host, so a port can be appended to it unambiguously and
    // secure_or_loopback can compare with "[::1]".
    url.host = base::ascii_lowercase(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::unexpected("invalid port number");
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    // Without a colon, npos as the length takes the whole authority.
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|\"`{}").find(c) != std::string_view::npos) {
        return std::unexpected("invalid domain character");
      }
    }
    url.host = special ? base::ascii_lowercase(host) : std::string(host);
  }
  if (!port.empty()) {
    // Five digits reach 99999 at most, so the sum below cannot overflow before it is compared with
    // 65535.
    if (port.size() > 5) return std::unexpected("invalid port number");
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::unexpected("invalid port number");
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  if (special && url.host.empty()) return std::unexpected("empty host");
  return {};
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  // Leading and trailing blanks and control characters are dropped, tabs and line breaks inside
  // removed, as browsers do.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view rest = cleaned;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0]))) {
    return std::unexpected("relative URL without a base");
  }
  // A "/" or "?" before the first colon fails here, so "a/b:c" counts as relative and resolve_url
  // can join it to its base.
  for (char c : rest.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::unexpected("relative URL without a base");
    }
  }
  Url url;
  url.scheme = base::ascii_lowercase(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);
  // The fragment must go before the query, since a "?" after "#" belongs to the fragment: "#a?b"
  // holds no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (special) {
    while (rest.starts_with("\\")) rest.remove_prefix(1);
    std::size_t slashes = 0;
    while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
    if (slashes < 2) return std::unexpected("empty host");
    rest.remove_prefix(slashes);
    const std::size_t end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, end);
    url.has_authority = true;
    if (auto ok = parse_authority(authority, true, url); !ok) return std::unexpected(ok.error());
    // A copy in which backslashes can be rewritten; query and fragment are already cut off and
    // keep theirs.
    std::string path(end == std::string_view::npos ? std::string_view("/") : rest.substr(end));
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    url.path = remove_dot_segments(path);
    if (url.path.empty()) url.path = "/";
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('/');
    url.has_authority = true;
    if (auto ok = parse_authority(rest.substr(0, end), false, url); !ok) return std::unexpected(ok.error());
    url.path = end == std::string_view::npos ? "" : remove_dot_segments(rest.substr(end));
  } else {
    // Without an authority the path stays as written, dot segments included.
    url.path = std::string(rest);
  }
  return url;
}

std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference) {
  std::string_view ref = reference;
  while (!ref.empty() && static_cast<unsigned char>(ref.front()) <= 0x20) ref.remove_prefix(1);
  // A failure is not final here: a relative reference fails for want of a scheme and is joined to
  // the base below.
  if (auto absolute = parse_url(ref); absolute) return absolute;
  const std::size_t colon = ref.find(':');
  const std::size_t first_delim = ref.find_first_of("/?#");
  if (colon != std::string_view::npos && (first_delim == std::string_view::npos || colon < first_delim) && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(ref[0]))) {
    return parse_url(ref);  // a scheme of its own that did not parse: its error
  }
  if (!base.has_authority) return std::unexpected("relative URL with a cannot-be-a-base base");
  std::string prefix = base.scheme + "://" + (base.userinfo.empty() ? "" : base.userinfo + "@") + base.host +
                       (base.port ? ":" + std::to_string(*base.port) : "");
  // Must precede the test for a single "/", which would match as well and keep the base's host.
  if (ref.starts_with("//")) return parse_url(base.scheme + ":" + std::string(ref));
  if (ref.starts_with("/")) return parse_url(prefix + std::string(ref));
  if (ref.empty()) {
    Url out = base;
    out.fragment.reset();
    return out;
  }
  if (ref.starts_with("?")) return parse_url(prefix + base.path + std::string(ref));
  if (ref.starts_with("#")) {
    return parse_url(prefix + base.path + (base.query ? "?" + *base.query : "") + std::string(ref));
  }
  // The part after the base's last slash is replaced: "/t/x" with "y" gives "/t/y". An empty base
  // path yields "/", which keeps the reference from running into the host.
  const std::size_t last = base.path.rfind('/');
  std::string dir = last == std::string::npos ? "/" : base.path.substr(0, last + 1);
  return parse_url(prefix + dir + std::string(ref));
}

std::string Url::to_string() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += encode_component(userinfo, "") + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += encode_component(path, "");
  if (query) out += "?" + encode_component(*query, "?");
  if (fragment) out += "#" + encode_component(*fragment, "?#");
  return out;
}

// Userinfo is left out, so a password in the URL does not reach the label.
std::string Url::origin() const {
  return scheme + "://" + (host.empty() ? "<unknown>" : host) + (port ? ":" + std::to_string(*port) : "");
}

bool Url::secure_or_loopback() const {
  if (scheme == "https") return true;
  return scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Unlike in encode_component, an existing escape gets no exception: "%41" becomes "%2541", and
    // form_decode returns the original text.
    if (std::isalnum(u) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair adds at least "=", so `out` is empty only before the first.
    if (!out.empty()) out += '&';
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Steps over the two digits. Decoded bytes are not read again, so "%2B" gives "+" and not a
      // blank.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Splitting comes before decoding, so an escaped "%26" stays inside its value. Repeated names
  // are kept, in their order.
  for (std::string_view piece : base::split(text, "&")) {
    if (piece.empty()) continue;
    // The first "=" divides: "a=b=c" gives "a" and "b=c".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), "");
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace tevra::mcp::oauth
