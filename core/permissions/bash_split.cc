#include "core/permissions/bash_split.h"

#include "core/base/utf8.h"

namespace tevra::permissions {
namespace {

// Nesting beyond this is kept as one piece rather than scanned further, so a line of many
// thousand "(" cannot exhaust the stack. Any such piece is a plain (unmatched) command.
constexpr int kMaxNesting = 64;

std::size_t skip_single_quoted(std::string_view s, std::size_t i) {
  // i is just after the opening quote; returns the position after the closing one.
  std::size_t close = s.find('\'', i);
  return close == std::string_view::npos ? s.size() : close + 1;
}

std::size_t skip_double_quoted_plain(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '"') return i + 1;
    ++i;
  }
  return s.size();
}

struct Nested {
  std::string_view inner;
  std::size_t after;
};

// `from` is just after an opening "(".
Nested read_parenthesised(std::string_view s, std::size_t from) {
  int depth = 1;
  std::size_t j = from;
  while (j < s.size()) {
    char c = s[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '\'') {
      j = skip_single_quoted(s, j + 1);
      continue;
    }
    if (c == '"') {
      j = skip_double_quoted_plain(s, j + 1);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return Nested{s.substr(from, j - from), j + 1};
    }
    ++j;
  }
  return Nested{s.substr(std::min(from, s.size())), s.size()};
}

// `from` is just after an opening backquote.
Nested read_backquoted(std::string_view s, std::size_t from) {
  std::size_t j = from;
  while (j < s.size()) {
    char c = s[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '\'') {
      j = skip_single_quoted(s, j + 1);
      continue;
    }
    if (c == '"') {
      j = skip_double_quoted_plain(s, j + 1);
      continue;
    }
    if (c == '`') return Nested{s.substr(from, j - from), j + 1};
    ++j;
  }
  return Nested{s.substr(std::min(from, s.size())), s.size()};
}

void append_trimmed(std::string_view piece, std::vector<std::string>& out) {
  piece = base::trim_ws(piece);
  if (!piece.empty()) out.emplace_back(piece);
}

void split_into(std::string_view s, std::vector<std::string>& out, int depth);

void split_nested(std::string_view inner, std::vector<std::string>& out, int depth) {
  if (depth >= kMaxNesting) {
    append_trimmed(inner, out);
    return;
  }
  split_into(inner, out, depth + 1);
}

void split_into(std::string_view s, std::vector<std::string>& out, int depth) {
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t pos) {
    if (pos > start) append_trimmed(s.substr(start, pos - start), out);
    start = pos;
  };
  while (i < n) {
    const char c = s[i];
    switch (c) {
      case ';':
      case '\n':
      case '\r':
        flush(i);
        start = ++i;
        break;
      case '&':
      case '|':
        flush(i);
        ++i;
        if (i < n && s[i] == c) ++i;
        start = i;
        break;
      case '(': {
        flush(i);
        Nested nested = read_parenthesised(s, i + 1);
        split_nested(nested.inner, out, depth);
        start = i = nested.after;
        break;
      }
      case '$':
        if (i + 1 < n && s[i + 1] == '(') {
          flush(i);
          Nested nested = read_parenthesised(s, i + 2);
          split_nested(nested.inner, out, depth);
          start = i = nested.after;
        } else if (i + 1 < n && s[i + 1] == '{') {
          std::size_t close = s.find('}', i + 2);
          i = close == std::string_view::npos ? n : close + 1;
        } else {
          ++i;
        }
        break;
      case '`': {
        flush(i);
        Nested nested = read_backquoted(s, i + 1);
        if (!nested.inner.empty()) split_nested(nested.inner, out, depth);
        start = i = nested.after;
        break;
      }
      case '\'':
        i = skip_single_quoted(s, i + 1);
        break;
      case '"': {
        // The quoted text stays with its simple command; commands nested in it are found first.
        std::size_t j = i + 1;
        while (j < n && s[j] != '"') {
          if (s[j] == '\\') {
            j += 2;
          } else if (s[j] == '$' && j + 1 < n && s[j + 1] == '(') {
            Nested nested = read_parenthesised(s, j + 2);
            split_nested(nested.inner, out, depth);
            j = nested.after;
          } else if (s[j] == '$' && j + 1 < n && s[j + 1] == '{') {
            std::size_t close = s.find('}', j + 2);
            j = close == std::string_view::npos ? n : close + 1;
          } else if (s[j] == '`') {
            Nested nested = read_backquoted(s, j + 1);
            if (!nested.inner.empty()) split_nested(nested.inner, out, depth);
            j = nested.after;
          } else {
            ++j;
          }
        }
        i = std::min(j + 1, n);
        break;
      }
      case '\\':
        i = std::min(i + 2, n);
        break;
      default:
        ++i;
        break;
    }
  }
  flush(n);
}

}  // namespace

std::vector<std::string> bash_split_commands(std::string_view command_line) {
  std::string_view trimmed = base::trim_ws(command_line);
  std::vector<std::string> out;
  if (trimmed.empty()) return out;
  split_into(trimmed, out, 0);
  if (out.empty()) out.emplace_back(trimmed);
  return out;
}

std::vector<std::string> bash_words(std::string_view simple_command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  auto finish = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    std::string_view w = simple_command.substr(word_start, end - word_start);
    word_start = std::string_view::npos;
    for (;;) {
      if (w.size() >= 2 && w.front() == '"' && w.back() == '"') {
        w = w.substr(1, w.size() - 2);
      } else if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') {
        w = w.substr(1, w.size() - 2);
      } else {
        break;
      }
    }
    words.emplace_back(w);
  };
  while (i < simple_command.size()) {
    base::Utf8Step step = base::utf8_decode_at(simple_command, i);
    if (step.valid && base::is_unicode_white_space(step.scalar)) {
      finish(i);
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += step.length == 0 ? 1 : step.length;
  }
  finish(simple_command.size());
  return words;
}

bool is_env_assignment(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k) {
    char c = word[k];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::span<const std::string> bash_skip_wrappers(std::span<const std::string> words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (is_env_assignment(w)) {
      ++i;
    } else if (w == "sudo" || w == "nohup" || w == "nice" || w == "time") {
      ++i;
    } else if (w == "timeout") {
      if (i + 1 >= words.size() || words[i + 1].starts_with("-")) break;
      i += 2;
    } else if (w == "env") {
      ++i;
      while (i < words.size() && is_env_assignment(words[i])) ++i;
    } else {
      break;
    }
  }
  return words.subspan(i);
}

}  // namespace tevra::permissions
