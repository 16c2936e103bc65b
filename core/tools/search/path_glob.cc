/*
 * Translates a glob into an RE2 expression in one left-to-right pass, then matches whole paths
 * against it. Text that is not glob syntax is escaped on the way, so regular expression operators
 * in a path stay ordinary characters. Malformed globs come back as an error string, and a PathGlob
 * exists only once its expression has compiled.
 */
#include "core/tools/search/path_glob.h"

#include <cctype>

#include <re2/re2.h>

namespace tevra::tools::search {

namespace {

// Letters, digits and "_" stay bare because a backslash could give them a meaning, as in "\d".
// Bytes from 0x80 up pass unescaped so that multi-byte UTF-8 characters stay whole.
void append_literal(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80 && !std::isalnum(u) && c != '_') out += '\\';
  out += c;
}

}  // namespace

PathGlob::PathGlob(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
// The move operations and destructor are defined here because the header only forward-declares
// RE2, and unique_ptr needs the complete type to delete it.
PathGlob::PathGlob(PathGlob&&) noexcept = default;
PathGlob& PathGlob::operator=(PathGlob&&) noexcept = default;
PathGlob::~PathGlob() = default;

std::expected<PathGlob, std::string> PathGlob::compile(std::string_view pat) {
  std::string out = "^";
  const std::size_t n = pat.size();
  int braces = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = pat[i];
    if (c == '*') {
      std::size_t j = i;
      while (j < n && pat[j] == '*') ++j;
      const bool double_star = j - i >= 2;
      const bool at_start = i == 0 || pat[i - 1] == '/';
      if (double_star && at_start && j < n && pat[j] == '/') {
        // "**/" spans zero or more folders: "**/*.js" also matches "app.js".
        out += "(?:.*/)?";
        i = j + 1;
      } else {
        out += ".*";
        i = j;
      }
      continue;
    }
    if (c == '?') {
      out += '.';
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return std::unexpected("dangling '\\'");
      append_literal(out, pat[i + 1]);
      i += 2;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      std::string cls = "[";
      if (j < n && (pat[j] == '!' || pat[j] == '^')) {
        cls += '^';
        ++j;
      }
      // A "]" straight after "[" or "[!" is a member, not the end, so "[]a]" matches "]" or "a".
      bool first = true;
      bool closed = false;
      while (j < n) {
        char d = pat[j];
        if (d == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // These would change the class if left bare; "-" is passed through, so ranges such as
        // "a-z" keep working.
        if (d == '\\' || d == '[' || d == ']' || d == '^') cls += '\\';
        cls += d;
        ++j;
      }
      if (!closed) return std::unexpected("unclosed character class; missing ']'");
      cls += ']';
      out += cls;
      i = j + 1;
      continue;
    }
    if (c == '{') {
      ++braces;
      out += "(?:";
      ++i;
      continue;
    }
    // Outside a group, "}" and "," fall through to the literal case, which is why "x,y" matches
    // itself.
    if (c == '}' && braces > 0) {
      --braces;
      out += ')';
      ++i;
      continue;
    }
    if (c == ',' && braces > 0) {
      out += '|';
      ++i;
      continue;
    }
    append_literal(out, c);
    ++i;
  }
  if (braces > 0) return std::unexpected("unclosed alternate group; missing '}'");
  out += '$';
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Lets "." match a newline, which a file name may contain.
  opts.set_dot_nl(true);
  auto re = std::make_unique<re2::RE2>(out, opts);
  if (!re->ok()) return std::unexpected(re->error());
  return PathGlob(std::move(re));
}

bool PathGlob::matches(std::string_view path) const { return re2::RE2::FullMatch(path, *re_); }

}  // namespace tevra::tools::search
