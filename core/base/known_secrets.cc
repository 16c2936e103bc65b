#include "core/base/known_secrets.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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
};

std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::size_t slot_of(std::uint32_t key, std::size_t mask) {
  return static_cast<std::size_t>((key * 2654435761u) >> 7) & mask;
}

std::shared_ptr<const Matcher> build(std::vector<std::string> values) {
  auto m = std::make_shared<Matcher>();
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
  for (std::size_t i = 0; i < value.size();) {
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
  for (std::string& form : known_secret_encodings(value)) {
    if (std::find(r.values.begin(), r.values.end(), form) == r.values.end()) r.values.push_back(std::move(form));
  }
  for (const std::string& v : r.values) g_longest.store(std::max(g_longest.load(), v.size()));
  std::shared_ptr<const Matcher> fresh = build(r.values);
  {
    std::lock_guard swap(r.matcher_mu);
    r.matcher.swap(fresh);
  }
  r.any.store(true);
}

namespace {

// `text` up to where the values that start before `limit` end, masked; `*end` is that place (at
// least `limit`, at most the text's end).
std::string mask_range(std::string_view text, std::size_t limit, std::size_t* end) {
  Registry& r = registry();
  limit = std::min(limit, text.size());
  if (!r.any.load(std::memory_order_acquire) || text.size() < kMinKnownSecret) {
    *end = limit;
    return std::string(text.substr(0, limit));
  }
  const std::shared_ptr<const Matcher> m = [&r] {
    std::lock_guard copy(r.matcher_mu);
    return r.matcher;
  }();
  const std::size_t mask = m->prefix.size() - 1;
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t i = 0;
  const std::size_t last = text.size() - 4;
  while (i <= last && i < limit) {
    const std::uint32_t key = load4(text.data() + i);
    std::size_t s = slot_of(key, mask);
    std::size_t matched = 0;
    while (m->used[s]) {
      if (m->prefix[s] == key) {
        for (std::uint32_t v : m->slots[s]) {
          const std::string& value = m->values[v];
          if (text.size() - i >= value.size() && text.compare(i, value.size(), value) == 0) {
            matched = value.size();
            break;
          }
        }
        break;
      }
      s = (s + 1) & mask;
    }
    if (matched == 0) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, i - copied));
    out.append(kKnownSecretMask);
    i += matched;
    copied = i;
  }
  *end = std::max(copied, limit);
  out.append(text.substr(copied, *end - copied));
  return out;
}

}  // namespace

std::string mask_known_secrets(std::string_view text) {
  std::size_t end = 0;
  return mask_range(text, text.size(), &end);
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
