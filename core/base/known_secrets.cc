#include "core/base/known_secrets.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include "core/base/utf8.h"

namespace tevra::base {
namespace {

// The registered values and a table from their first four bytes to them: a text is scanned once,
// four bytes looked up at each place, and only the values that start so are compared.
struct Matcher {
  std::vector<std::string> values;                // longest first
  std::vector<std::uint32_t> prefix;              // open addressing, 0 marks an empty slot's key...
  std::vector<std::vector<std::uint32_t>> slots;  // ...and these the values (indices) of each key
  std::vector<bool> used;
  // Some value holds a sign JSON writes escaped (a quote, a backslash, a control character, a
  // letter beyond ASCII): its forms differ from level to level of JSON written inside JSON, and
  // a JSON string is read with its escapes undone as well (mask_json_string_into).
  bool escaped_forms = false;
};

std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::size_t slot_of(std::uint32_t key, std::size_t mask) {
  return static_cast<std::size_t>((key * 2654435761u) >> 7) & mask;
}

std::shared_ptr<const Matcher> build(std::vector<std::string> values, bool escaped_forms) {
  auto m = std::make_shared<Matcher>();
  m->escaped_forms = escaped_forms;
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size() || (a.size() == b.size() && a < b);
  });
  m->values = std::move(values);
  std::size_t size = 16;
  while (size < m->values.size() * 4) size *= 2;
  m->prefix.assign(size, 0);
  m->slots.assign(size, {});
  m->used.assign(size, false);
  for (std::uint32_t i = 0; i < m->values.size(); ++i) {
    const std::uint32_t key = load4(m->values[i].data());
    std::size_t s = slot_of(key, size - 1);
    while (m->used[s] && m->prefix[s] != key) s = (s + 1) & (size - 1);
    m->used[s] = true;
    m->prefix[s] = key;
    m->slots[s].push_back(i);  // in value order: longest first
  }
  return m;
}

struct Registry {
  std::mutex mu;  // registrations only
  std::vector<std::string> values;
  // Swapped whole under its own lock and copied out under it. Not std::atomic<std::shared_ptr>:
  // libstdc++ 12 unlocks that one's internal lock with relaxed ordering after a load, which a
  // thread checker reports as a race with the next store.
  mutable std::mutex matcher_mu;
  std::shared_ptr<const Matcher> matcher;
  std::atomic<bool> any{false};
  bool escaped_forms = false;  // under mu: see Matcher
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// An ASCII letter, or a byte of a character beyond ASCII (the letters of other scripts).
bool letter_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a short value reads as ordinary text (see kPlainTextBelow).
bool reads_as_text(std::string_view value) {
  bool letter = false;
  bool mixed = false;
  for (char c : value) {
    if (letter_byte(c)) {
      letter = true;
    } else if (std::string_view(" .-_/:@,").find(c) == std::string_view::npos) {
      mixed = true;  // a digit or another sign
    }
  }
  return !letter || !mixed;
}

constexpr char kSecretHex[] = "0123456789abcdef";

// JSON's escapes: `ascii` writes characters beyond ASCII as \u escapes (surrogate pairs above the
// basic plane), `slash` writes "/" as "\/".
std::string json_escaped(std::string_view value, bool ascii, bool slash) {
  std::string out;
  out.reserve(value.size() + 16);
  for (std::size_t i = 0; i < value.size();) {
    // A run that needs no escape goes over whole.
    std::size_t run = i;
    while (run < value.size()) {
      const auto b = static_cast<unsigned char>(value[run]);
      if (b < 0x20 || b == '"' || b == '\\' || (b == '/' && slash) || (b >= 0x80 && ascii)) break;
      ++run;
    }
    out.append(value.substr(i, run - i));
    i = run;
    if (i == value.size()) break;
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80 && ascii) {
      const Utf8Step step = utf8_decode_at(value, i);
      auto unit = [&](unsigned u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kSecretHex[(u >> shift) & 0xF];
      };
      if (step.scalar > 0xFFFF) {
        const unsigned v = static_cast<unsigned>(step.scalar) - 0x10000;
        unit(0xD800 + (v >> 10));
        unit(0xDC00 + (v & 0x3FF));
      } else {
        unit(static_cast<unsigned>(step.scalar));
      }
      i += step.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '/': out += slash ? "\\/" : "/"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kSecretHex[c >> 4];
      out += kSecretHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The debug log's escapes (log/line_format.cc): BEL, BS, FF, ESC and DEL as \xNN, C1 controls as
// \u{NN}.
std::string log_escaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == 0x07 || c == 0x08 || c == 0x0c || c == 0x1b || c == 0x7f) {
      out += "\\x";
      out += kSecretHex[c >> 4];
      out += kSecretHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      const auto next = static_cast<unsigned char>(value[++i]);
      out += "\\u{";
      out += kSecretHex[next >> 4];
      out += kSecretHex[next & 0xF];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The longest registered form, for the streams' held tail.
std::atomic<std::size_t> g_longest{0};

}  // namespace

std::vector<std::string> known_secret_encodings(std::string_view value) {
  std::vector<std::string> out;
  auto add = [&](std::string form) {
    if (form != value && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  // A text written into JSON that is itself written into JSON again (a command's output that
  // prints JSON, in a tool result that is JSON; a hook's answer in a log line): up to three levels.
  std::vector<std::string> level{std::string(value)};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> next;
    for (const std::string& form : level) {
      for (bool ascii : {false, true}) {
        for (bool slash : {false, true}) {
          std::string escaped = json_escaped(form, ascii, slash);
          if (std::find(next.begin(), next.end(), escaped) == next.end()) next.push_back(escaped);
        }
      }
    }
    for (const std::string& form : next) add(form);
    level = std::move(next);
  }
  add(log_escaped(value));
  return out;
}

void register_known_secret(std::string_view value) {
  while (!value.empty() &&
         (value.front() == ' ' || value.front() == '\t' || value.front() == '\r' || value.front() == '\n')) {
    value.remove_prefix(1);
  }
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  if (value.size() < kMinKnownSecret || (value.size() < kPlainTextBelow && reads_as_text(value))) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return;
  r.values.emplace_back(value);
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') r.escaped_forms = true;
  }
  for (std::string& form : known_secret_encodings(value)) {
    if (std::find(r.values.begin(), r.values.end(), form) == r.values.end()) r.values.push_back(std::move(form));
  }
  for (const std::string& v : r.values) g_longest.store(std::max(g_longest.load(), v.size()));
  std::shared_ptr<const Matcher> fresh = build(r.values, r.escaped_forms);
  {
    std::lock_guard swap(r.matcher_mu);
    r.matcher.swap(fresh);
  }
  r.any.store(true);
}

namespace {

std::shared_ptr<const Matcher> current_matcher() {
  Registry& r = registry();
  if (!r.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard copy(r.matcher_mu);
  return r.matcher;
}

// The length of the longest registered value that starts at `i` of `text`, 0 for none.
std::size_t match_at(const Matcher& m, std::string_view text, std::size_t i) {
  const std::size_t mask = m.prefix.size() - 1;
  const std::uint32_t key = load4(text.data() + i);
  for (std::size_t s = slot_of(key, mask); m.used[s]; s = (s + 1) & mask) {
    if (m.prefix[s] != key) continue;
    for (std::uint32_t v : m.slots[s]) {
      const std::string& value = m.values[v];
      if (text.size() - i >= value.size() && text.compare(i, value.size(), value) == 0) return value.size();
    }
    return 0;
  }
  return 0;
}

// `text` up to where the values that start before `limit` end, masked, appended to `out`;
// returns that place (at least `limit`, at most the text's end). `*hit` is set when a value was
// masked.
std::size_t mask_range_into(const Matcher* m, std::string_view text, std::size_t limit, std::string& out,
                            bool* hit = nullptr) {
  limit = std::min(limit, text.size());
  if (m == nullptr || text.size() < kMinKnownSecret) {
    out.append(text.substr(0, limit));
    return limit;
  }
  out.reserve(out.size() + limit);
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t i = 0;
  const std::size_t last = text.size() - 4;
  while (i <= last && i < limit) {
    const std::size_t matched = match_at(*m, text, i);
    if (matched == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append(kKnownSecretMask);
    if (hit != nullptr) *hit = true;
    i += matched;
    copied = i;
  }
  const std::size_t end = std::max(copied, limit);
  out.append(text.substr(copied, end - copied));
  return end;
}

std::string mask_range(std::string_view text, std::size_t limit, std::size_t* end) {
  const std::shared_ptr<const Matcher> m = current_matcher();
  std::string out;
  *end = mask_range_into(m.get(), text, limit, out);
  return out;
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// Four hex digits at `p`, or nullopt.
std::optional<unsigned> hex4(std::string_view text, std::size_t p) {
  if (p + 4 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = p; k < p + 4; ++k) {
    const unsigned d = hex_value(text[k]);
    if (d > 15) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// The text a JSON string's written content (between its quotes) stands for; nullopt when it is
// not valid JSON (a bad escape, a lone surrogate).
std::optional<std::string> json_unescaped(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size();) {
    if (content[i] != '\\') {
      const std::size_t next = std::min(content.find('\\', i), content.size());
      out.append(content.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 >= content.size()) return std::nullopt;
    const char e = content[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    const std::optional<unsigned> unit = hex4(content, i);
    if (!unit) return std::nullopt;
    i += 4;
    char32_t scalar = *unit;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (i + 2 > content.size() || content[i] != '\\' || content[i + 1] != 'u') return std::nullopt;
      const std::optional<unsigned> low = hex4(content, i + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      i += 6;
      scalar = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
    }
    utf8_append(out, scalar);
  }
  return out;
}

// The bytes of the escape or character that starts at `i` of a JSON string's written content.
std::size_t written_unit(std::string_view content, std::size_t i) {
  if (content[i] != '\\' || i + 1 >= content.size()) return 1;
  if (content[i + 1] == 'u' && hex4(content, i + 2)) return 6;
  return 2;
}

// A JSON string's written content with every registered value in its bytes masked, the mask
// widened to whole escapes where a value starts or ends inside one (the "n" of "\\n" may be a
// value's first letter): the bytes of the file never hold a value, and the string stays valid.
void mask_written_into(const Matcher& m, std::string_view content, std::string& out) {
  if (content.size() < kMinKnownSecret) {
    out.append(content);
    return;
  }
  std::size_t copied = 0;
  std::size_t escape = 0;      // the last escape seen starts here...
  std::size_t escape_end = 0;  // ...and ends here
  for (std::size_t p = 0; p + 4 <= content.size();) {
    if (content[p] == '\\' && p >= escape_end) {
      escape = p;
      escape_end = p + written_unit(content, p);
    }
    const std::size_t n = match_at(m, content, p);
    if (n == 0) {
      ++p;
      continue;
    }
    // From the escape the value starts in (past the last escape, every byte starts a unit) to
    // the end of the escape it ends in.
    const std::size_t start = p < escape_end ? escape : p;
    std::size_t end = start;
    while (end < p + n) end += written_unit(content, end);
    out.append(content.substr(copied, start - copied));
    out.append(kKnownSecretMask);
    copied = end;
    p = end;
  }
  out.append(content.substr(copied));
}

// The written content of one JSON string (between its quotes), masked as written and, where it
// holds JSON text written inside it (an escaped backslash shows that), as it reads with its
// escapes undone: that reaches a value written once more escaped than the forms registered. A
// string whose reading held a value is written again, with the escapes of this program's JSON
// writer. Appends to `out`.
void mask_json_string_into(const Matcher& m, std::string_view content, std::string& out) {
  // A value without a sign JSON escapes reads the same at every level, as written; and without an
  // escaped backslash, the reading holds a value only where the written bytes hold one of its
  // registered forms. In both cases the pass over the bytes finds it.
  if (m.escaped_forms && content.find("\\\\") != std::string_view::npos) {
    if (const std::optional<std::string> read = json_unescaped(content)) {
      std::string masked;
      bool hit = false;
      mask_range_into(&m, *read, read->size(), masked, &hit);
      if (hit) {
        mask_written_into(m, json_escaped(masked, false, false), out);
        return;
      }
    }
  }
  mask_written_into(m, content, out);
}

}  // namespace

std::string mask_known_secrets(std::string_view text) {
  std::size_t end = 0;
  return mask_range(text, text.size(), &end);
}

std::string mask_known_secrets_in_json(std::string_view text) {
  const std::shared_ptr<const Matcher> m = current_matcher();
  if (m == nullptr || text.size() < kMinKnownSecret) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Between strings stand numbers, and a value of digits sent as a number is the value still: a
  // number holding one becomes the masked text as a string, so the record stays JSON.
  const auto append_between = [&](std::string_view between) {
    std::size_t k = 0;
    while (k < between.size()) {
      const auto starts_number = [&](std::size_t at) {
        return std::isdigit(static_cast<unsigned char>(between[at])) != 0 || between[at] == '-';
      };
      if (!starts_number(k)) {
        out += between[k++];
        continue;
      }
      std::size_t end = k;
      while (end < between.size() && (std::isdigit(static_cast<unsigned char>(between[end])) != 0 ||
                                      std::string_view("-+.eE").find(between[end]) != std::string_view::npos)) {
        ++end;
      }
      const std::string_view number = between.substr(k, end - k);
      std::string masked = number.size() < kMinKnownSecret ? std::string(number) : mask_known_secrets(number);
      if (masked == number) {
        out.append(number);
      } else {
        out += '"';
        out += masked;
        out += '"';
      }
      k = end;
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('"', i);
    if (open == std::string_view::npos) {
      append_between(text.substr(i));
      break;
    }
    append_between(text.substr(i, open - i));
    out += '"';
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    close = std::min(close, text.size());
    mask_json_string_into(*m, text.substr(open + 1, close - open - 1), out);
    if (close < text.size()) out += '"';
    i = close + 1;
  }
  return out;
}

std::string KnownSecretStream::feed(std::string_view piece) {
  held_.append(piece);
  const std::size_t longest = g_longest.load();
  if (longest == 0) return std::exchange(held_, std::string());
  // What may still be the start of a value is held: the last (longest - 1) bytes.
  if (held_.size() < longest) return {};
  std::size_t limit = held_.size() - (longest - 1);
  while (limit > 0 && (static_cast<unsigned char>(held_[limit]) & 0xC0) == 0x80) --limit;
  std::size_t end = 0;
  std::string out = mask_range(held_, limit, &end);
  held_.erase(0, end);
  return out;
}

std::string KnownSecretStream::finish() { return mask_known_secrets(std::exchange(held_, std::string())); }

}  // namespace tevra::base
