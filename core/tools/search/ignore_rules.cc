// The ignore rules: gitignore patterns parsed into rules, and a path matched against them.
#include "core/tools/search/walk_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <re2/re2.h>

namespace tevra::tools::search::walk {

// One parsed pattern line. parse picks the simplest kind that can express it, so match runs RE2
// just where a plain string comparison cannot decide; re stays null for the other two kinds.
struct IgnoreRules::Rule {
  enum class Kind : std::uint8_t { kLiteral, kSuffix, kRegex };
  Kind kind = Kind::kLiteral;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path, not the last name
  std::string text;       // the literal, or the suffix after "*"
  std::unique_ptr<RE2> re;
};

namespace {

// Escapes ASCII punctuation so that RE2 reads it literally. Letters, digits and "_" stay bare
// because a backslash gives some of them a meaning, as in "\d". Bytes from 0x80 up also pass as
// they are, each being one character under the Latin-1 option that parse sets.
void append_literal(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80 && !std::isalnum(u) && c != '_') out += '\\';
  out += c;
}

// Translates one gitignore glob (already stripped of "!", the trailing "/" and a leading "/")
// into an anchored regular expression over bytes. False when the glob is malformed.
bool gitignore_regex(std::string_view pat, std::string& out) {
  out = "^";
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = pat[i];
    if (c == '*' && i + 1 < n && pat[i + 1] == '*' && (i == 0 || pat[i - 1] == '/') &&
        (i + 2 == n || pat[i + 2] == '/')) {
      if (i + 2 == n) {
        out += ".*";
        i += 2;
      } else {
        out += "(?:.*/)?";
        // Skips the following slash too, since the optional group already contains it.
        i += 3;
      }
      continue;
    }
    if (c == '*') {
      while (i < n && pat[i] == '*') ++i;
      out += "[^/]*";
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return false;
      append_literal(out, pat[i + 1]);
      i += 2;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      bool negate = false;
      if (j < n && (pat[j] == '!' || pat[j] == '^')) {
        negate = true;
        ++j;
      }
      std::string cls;
      bool first = true;
      bool closed = false;
      while (j < n) {
        char d = pat[j];
        // A "]" directly after "[" or "[!" is a member, not the end, so a closed class has at
        // least one member.
        if (d == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (d == '\\' && j + 1 < n) {
          d = pat[++j];
          cls += '\\';
          cls += d;
        } else if (d == '[' || d == ']' || d == '^' || d == '\\') {
          cls += '\\';
          cls += d;
        } else {
          cls += d;
        }
        ++j;
      }
      // An unclosed "[" stands for itself and scanning resumes right after it: "a[b" becomes
      // "^a\[b$".
      if (!closed) {
        append_literal(out, c);
        ++i;
        continue;
      }
      // A negated class also excludes "/", so that, like "*" and "?", it stays within one path
      // segment: "[!a]" becomes "[^/a]".
      out += negate ? "[^/" : "[";
      out += cls;
      out += ']';
      i = j + 1;
      continue;
    }
    append_literal(out, c);
    ++i;
  }
  out += '$';
  return true;
}

bool has_glob_meta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

// The special members are defaulted here because destroying the owned rules needs the complete
// Rule type.
IgnoreRules::IgnoreRules() = default;
IgnoreRules::~IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;

bool IgnoreRules::empty() const { return rules_.empty(); }

// A line whose pattern is malformed is skipped and does not fail the parse. The remaining rules
// keep the order of the text, which match depends on.
IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go unless escaped by a backslash.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    auto rule = std::make_unique<Rule>();
    if (line.front() == '!') {
      rule->negated = true;
      line.remove_prefix(1);
    }
    // This slash goes before the search for other slashes, so "build/" stays unanchored and
    // matches a directory of that name at any depth.
    if (!line.empty() && line.back() == '/') {
      rule->dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) {
      rule->anchored = true;
      if (line.front() == '/') line.remove_prefix(1);
    }
    if (line.empty()) continue;
    if (!has_glob_meta(line)) {
      rule->kind = Rule::Kind::kLiteral;
      rule->text = std::string(line);
    } else if (!rule->anchored && line.size() > 1 && line.front() == '*' && !has_glob_meta(line.substr(1))) {
      // "*.log" keeps ".log". An unanchored rule sees just the last name, which holds no slash, so
      // the star reduces to a suffix test.
      rule->kind = Rule::Kind::kSuffix;
      rule->text = std::string(line.substr(1));
    } else {
      std::string re;
      if (!gitignore_regex(line, re)) continue;
      RE2::Options opts;
      // With one character per byte, names that are not valid UTF-8 can still match.
      opts.set_encoding(RE2::Options::EncodingLatin1);
      opts.set_log_errors(false);
      opts.set_dot_nl(true);
      rule->re = std::make_unique<RE2>(re, opts);
      if (!rule->re->ok()) continue;
      rule->kind = Rule::Kind::kRegex;
    }
    out.rules_.push_back(std::move(rule));
    if (end == text.size()) break;
  }
  return out;
}

// Judges the path itself and not its parents: "build/" hits the directory "build" but gives no
// verdict on the file "build/x.o". The path must come without a leading slash, because anchored
// patterns have lost theirs.
IgnoreRules::Verdict IgnoreRules::match(std::string_view relative, bool is_dir) const {
  std::string_view base = relative;
  if (auto slash = relative.rfind('/'); slash != std::string_view::npos) base = relative.substr(slash + 1);
  // Runs backwards so that the last matching rule decides: after "*.log" and "!keep.log", the name
  // "keep.log" meets the negated rule first and returns kWhitelist.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = **it;
    if (r.dir_only && !is_dir) continue;
    const std::string_view subject = r.anchored ? relative : base;
    bool hit = false;
    switch (r.kind) {
      case Rule::Kind::kLiteral: hit = subject == r.text; break;
      case Rule::Kind::kSuffix: hit = subject.ends_with(r.text); break;
      case Rule::Kind::kRegex: hit = RE2::FullMatch(subject, *r.re); break;
    }
    if (hit) return r.negated ? Verdict::kWhitelist : Verdict::kIgnore;
  }
  return Verdict::kNone;
}

}  // namespace tevra::tools::search::walk
