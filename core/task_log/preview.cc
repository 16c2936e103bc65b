#include "core/task_log/preview.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/known_secrets.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/base/saturating.h"

namespace tevra::task_log {

namespace {

constexpr std::array<std::string_view, 5> kSecretWords{"api_key", "apikey", "password", "token", "secret"};

// Unquoted values shorter than this after a ":" are taken for prose ("password: required"),
// as are words after "bearer" ("the bearer of"); real keys and tokens are longer.
constexpr std::size_t kMinLooseSecret = 12;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_token_char(char c) { return is_name_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }

bool ends_value(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
    case '&':
    case '"':
    case '\'':
    case ',':
    case ';':
    case ')':
    case '#':
    case '<':
    case '>':
    case '}':
    case ']': return true;
    default: return false;
  }
}

// A name whose value is a secret in "name=value", "name: value" or "name": "value". Query
// parameters use "ak" for the access key; headers spell names with hyphens.
bool is_secret_name(std::string_view name) {
  if (base::ascii_iequals(name, "ak")) return true;
  std::string n(name);
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return is_secret_key(n);
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

std::uint64_t string_size(std::string_view s) {
  std::uint64_t size = 2;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r': size += 2; break;
        default: size += c < 0x20 ? 6 : 1;
      }
      ++i;
      continue;
    }
    base::Utf8Step step = base::utf8_decode_at(s, i);
    size += step.valid ? step.length : 3;  // an invalid subpart is written as U+FFFD
    i += step.length;
  }
  return size;
}

std::uint64_t number_size(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>()).size();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>()).size();
  return v.dump().size();
}

// The walk of a value over the budget; `budget` is shared by the whole walk and never goes
// below 0.
class CutWalk {
 public:
  explicit CutWalk(std::uint64_t budget) : budget_(budget) {}

  nlohmann::json copy(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::string: return copy_string(v.get_ref<const std::string&>());
      case nlohmann::json::value_t::array: return copy_array(v);
      case nlohmann::json::value_t::object: return copy_object(v);
      default: lower(compact_json_size(v)); return v;
    }
  }

 private:
  void lower(std::uint64_t by) { budget_ = by >= budget_ ? 0 : budget_ - by; }

  // Sized before masking, so a long string is only masked as far as it is kept.
  nlohmann::json copy_string(const std::string& s) {
    std::uint64_t size = string_size(s);
    if (size <= budget_) {
      lower(size);
      return mask_secrets(s);
    }
    std::uint64_t limit = budget_ >= 64 ? budget_ - 64 : 0;
    if (limit < 1) limit = 1;
    budget_ = 0;
    return text_preview(s, static_cast<std::size_t>(limit)).text;
  }

  nlohmann::json copy_array(const nlohmann::json& v) {
    nlohmann::json out = nlohmann::json::array();
    lower(2);
    std::size_t i = 0;
    for (const auto& element : v) {
      if (budget_ <= 32) {
        out.push_back("... (truncated, " + std::to_string(v.size() - i) + " more items)");
        break;
      }
      if (i > 0) lower(1);
      out.push_back(copy(element));
      ++i;
    }
    return out;
  }

  nlohmann::json copy_object(const nlohmann::json& v) {
    nlohmann::json out = nlohmann::json::object();
    lower(2);
    std::size_t g = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++g) {
      if (budget_ <= 32) {
        out["_truncated"] = "... (truncated, " + std::to_string(v.size() - g) + " more fields)";
        break;
      }
      if (g > 0) lower(1);
      lower(base::saturating_add(string_size(it.key()), 1));
      if (is_secret_key(it.key())) {
        out[it.key()] = kRedacted;
        lower(kRedacted.size() + 2);
      } else {
        out[it.key()] = copy(it.value());
      }
    }
    return out;
  }

  std::uint64_t budget_;
};

// The backslashes right before position `at`.
std::size_t backslashes_before(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at > n && text[at - n - 1] == '\\') ++n;
  return n;
}

// Where the quoted value that opens at `open` (a quote `quote` after `depth` backslashes) ends: the
// position of the first backslash of its closing quote (the quote itself at depth 0), or the end
// of the text when it does not close.
std::size_t quoted_value_end(std::string_view text, std::size_t open, char quote, std::size_t depth) {
  const std::size_t n = text.size();
  std::size_t e = open + 1;
  if (depth == 0) {
    while (e < n && text[e] != quote) e += (text[e] == '\\' && e + 1 < n) ? 2 : 1;
    return std::min(e, n);
  }
  for (; e < n; ++e) {
    if (text[e] == quote && backslashes_before(text, e) == depth) return e - depth;
  }
  return n;
}

// Where the JSON object or array that opens at `open` ends (just past its closing bracket), or
// the end of the text when it does not close. Brackets inside strings at this level are skipped.
std::size_t structure_end(std::string_view text, std::size_t open, std::size_t depth) {
  const std::size_t n = text.size();
  int level = 0;
  for (std::size_t e = open; e < n; ++e) {
    const char c = text[e];
    if (c == '"' && backslashes_before(text, e) == depth) {
      e = quoted_value_end(text, e, '"', depth);
      if (e >= n) return n;
      e += depth;  // the closing quote
      continue;
    }
    if (c == '{' || c == '[') ++level;
    if ((c == '}' || c == ']') && --level == 0) return e + 1;
  }
  return n;
}

// With `cut`, the text is the kept start of a longer one: a secret running into its end may be
// longer than it looks, so it is masked whatever its length. A name in quotes may stand in JSON
// text that is itself inside a JSON string, its quotes escaped as many levels deep as the text is
// nested ("{\"token\": \"v\"}"): the value is found at the same level. A value already masked
// ("***", "[REDACTED]") is left as it is.
std::string mask_secrets_cut(std::string_view text, bool cut) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < n && is_name_char(text[j])) ++j;
    std::string_view name = text.substr(i, j - i);

    if (base::ascii_iequals(name, "bearer")) {
      std::size_t k = skip_blanks(text, j);
      std::size_t e = k;
      while (e < n && is_token_char(text[e])) ++e;
      if (k > j && e > k && (e - k >= kMinLooseSecret || (cut && e == n))) {
        out.append(text.substr(i, k - i));
        out += "***";
        i = e;
        continue;
      }
    } else if (is_secret_name(name)) {
      std::size_t k = j;
      // "name": a quoted name closes its quote (after as many backslashes) before the separator.
      bool quoted = false;
      std::size_t depth = 0;
      if (i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'')) {
        depth = backslashes_before(text, i - 1);
        if (k + depth < n && text.substr(k, depth) == std::string(depth, '\\') && text[k + depth] == text[i - 1]) {
          k += depth + 1;
          quoted = true;
        } else {
          depth = 0;
        }
      }
      k = skip_blanks(text, k);
      if (k < n && (text[k] == '=' || text[k] == ':')) {
        const char sep = text[k];
        k = skip_blanks(text, k + 1);
        // A quoted value opens with as many backslashes as the name's quotes had.
        const std::size_t v = k + depth;
        const bool escaped_here = depth == 0 || (v <= n && text.substr(k, depth) == std::string(depth, '\\'));
        if (escaped_here && v < n && (text[v] == '"' || text[v] == '\'')) {
          const char quote = text[v];
          const std::size_t e = quoted_value_end(text, v, quote, depth);
          const std::string_view value = text.substr(v + 1, e > v + 1 ? e - v - 1 : 0);
          if (e > v + 1 && value != "***" && value != "[REDACTED]") {
            out.append(text.substr(i, v + 1 - i));
            out += "***";
            i = e;  // the closing quote, when there is one, is copied next
            continue;
          }
        } else if (quoted && k < n && (text[k] == '{' || text[k] == '[')) {
          // A whole object or array under a secret name.
          const std::string q = std::string(depth, '\\') + "\"";
          out.append(text.substr(i, k - i));
          out += q + "***" + q;
          i = structure_end(text, k, depth);
          continue;
        } else if (depth == 0 || !quoted) {
          std::size_t e = k;
          while (e < n && !ends_value(text[e])) ++e;
          const std::size_t len = e - k;
          if (len > 0 && (sep == '=' || len >= kMinLooseSecret || (cut && e == n))) {
            out.append(text.substr(i, k - i));
            out += "***";
            i = e;
            continue;
          }
        } else {
          std::size_t e = k;
          while (e < n && !ends_value(text[e]) && text[e] != '\\') ++e;
          const std::size_t len = e - k;
          if (len > 0 && (len >= kMinLooseSecret || (cut && e == n))) {
            out.append(text.substr(i, k - i));
            out += "***";
            i = e;
            continue;
          }
        }
      }
    }
    out.append(name);
    i = j;
  }
  return out;
}

}  // namespace

std::string mask_secrets(std::string_view text) { return mask_secrets_cut(base::mask_known_secrets(text), false); }

TextPreview text_preview(std::string_view full_text, std::size_t limit) {
  const std::uint64_t total = full_text.size();
  // The values known to be secret are masked in the whole text first, so that a cut never keeps
  // the start of one.
  const std::string known = base::mask_known_secrets(full_text);
  const std::string_view text = known;
  if (text.size() <= limit) return TextPreview{mask_secrets_cut(text, false), total, false};
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out = mask_secrets_cut(text.substr(0, cut), true);
  out += "... (total ";
  out += std::to_string(total);
  out += " bytes)";
  return TextPreview{std::move(out), total, true};
}

bool is_secret_key(std::string_view name) {
  std::string lowered = base::ascii_lowercase(name);
  for (std::string_view word : kSecretWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t compact_json_size(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return 4;
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case nlohmann::json::value_t::string: return string_size(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::uint64_t size = 2;
      for (const auto& e : v) size = base::saturating_add(size, compact_json_size(e));
      if (v.size() > 1) size = base::saturating_add(size, v.size() - 1);
      return size;
    }
    case nlohmann::json::value_t::object: {
      std::uint64_t size = 2;
      for (auto it = v.begin(); it != v.end(); ++it) {
        size = base::saturating_add(size, string_size(it.key()) + 1);
        size = base::saturating_add(size, compact_json_size(it.value()));
      }
      if (v.size() > 1) size = base::saturating_add(size, v.size() - 1);
      return size;
    }
    case nlohmann::json::value_t::binary: return v.dump().size();
    case nlohmann::json::value_t::discarded: return 0;
    default: return number_size(v);
  }
}

nlohmann::json redact_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        out[it.key()] = is_secret_key(it.key()) ? nlohmann::json(kRedacted) : redact_json(it.value());
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(redact_json(e));
      return out;
    }
    case nlohmann::json::value_t::string: return mask_secrets(v.get_ref<const std::string&>());
    default: return v;
  }
}

JsonValuePreview json_value_preview(const nlohmann::json& value) {
  const std::uint64_t size = compact_json_size(value);
  if (size <= kArgsPreviewBudget) return JsonValuePreview{redact_json(value), size, false};
  return JsonValuePreview{CutWalk(kArgsPreviewBudget).copy(value), size, true};
}

TaskTokenUsage task_token_usage(std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return TaskTokenUsage{input_tokens, output_tokens, base::saturating_add(input_tokens, output_tokens)};
}

}  // namespace tevra::task_log
