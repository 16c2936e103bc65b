#include "core/tools/search/line_scan.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#include "core/base/utf8.h"

namespace tevra::tools::search {

LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;
LineMatcher::~LineMatcher() = default;

std::expected<LineMatcher, std::string> LineMatcher::compile(std::string_view pattern, bool case_insensitive) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(!case_insensitive);
  LineMatcher m;
  m.pattern_ = std::string(pattern);
  m.case_insensitive_ = case_insensitive;
  m.line_re_ = std::make_unique<re2::RE2>(pattern, opts);
  if (!m.line_re_->ok()) return std::unexpected(m.line_re_->error());
  // With "^"/"$" at every line end, a match inside one line of the whole text is exactly a match
  // of that line alone, unless the pattern names the text's own ends or changes flags itself.
  const bool whole_text_safe = pattern.find("(?") == std::string_view::npos &&
                               pattern.find("\\A") == std::string_view::npos &&
                               pattern.find("\\z") == std::string_view::npos;
  if (whole_text_safe) {
    auto re = std::make_unique<re2::RE2>("(?m)" + std::string(pattern), opts);
    if (re->ok()) m.text_re_ = std::move(re);
  }
  if (auto literals = required_literals(pattern, case_insensitive)) {
    // Single bytes are too common for the search to skip much.
    const bool long_enough = std::all_of(literals->begin(), literals->end(),
                                         [](const std::string& l) { return l.size() >= 2; });
    if (long_enough) m.finder_ = LiteralFinder::make(std::move(*literals), case_insensitive);
  }
  return m;
}

LineMatcher LineMatcher::copy() const {
  // The pattern compiled once already, so it compiles again.
  return std::move(*compile(pattern_, case_insensitive_));
}

bool LineMatcher::matches_line(std::string_view line) const { return re2::RE2::PartialMatch(line, *line_re_); }

bool LineMatcher::matches_within(std::string_view context, std::size_t start, std::size_t end) const {
  // RE2 reads the text outside [start, end) only to decide "^", "$" and word boundaries.
  return line_re_->Match(re2::StringPiece(context.data(), context.size()), start, end, re2::RE2::UNANCHORED, nullptr,
                         0);
}

LineMatcher::End LineMatcher::scan_candidates(std::string_view text, const std::function<bool()>& cancelled,
                                              const std::function<bool(std::size_t, std::string_view)>& hit) const {
  // Decoding keeps every "\n" and never joins bytes across one, so lines decode one by one and a
  // literal (valid UTF-8 without U+FFFD) lies in the raw line exactly when it lies in the decoded one.
  std::size_t line_index = 0;
  std::size_t counted = 0;  // a line start; the line ends before it are counted in line_index
  std::string storage;
  const char* base = text.data();
  while (true) {
    if (cancelled && cancelled()) return End::kCancelled;
    const std::size_t at = finder_->find(text, counted);
    if (at == std::string_view::npos) return End::kDone;
    std::size_t line_start = counted;
    if (const void* nl = ::memrchr(base + counted, '\n', at - counted)) {
      line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      line_index += count_newlines(text.substr(counted, line_start - counted));
    }
    std::size_t line_end = text.size();
    if (const void* nl = std::memchr(base + at, '\n', text.size() - at)) {
      line_end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    }
    std::string_view line = text.substr(line_start, line_end - line_start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    storage.clear();
    const std::string_view decoded = decode_lossy(line, storage);
    if (matches_line(decoded) && !hit(line_index, decoded)) return End::kStopped;
    if (line_end == text.size()) return End::kDone;
    counted = line_end + 1;
    ++line_index;
  }
}

LineMatcher::End LineMatcher::scan(std::string_view raw, const std::function<bool()>& cancelled,
                                   const std::function<bool(std::size_t, std::string_view)>& hit) const {
  if (finder_) return scan_candidates(raw, cancelled, hit);
  std::string decoded_storage;
  const std::string_view text = decode_lossy(raw, decoded_storage);
  auto is_cancelled = [&] { return cancelled && cancelled(); };
  // The whole-text pass cannot see a "\r" before a line end as the line's end.
  const bool fast = text_re_ && std::memchr(text.data(), '\r', text.size()) == nullptr;
  if (!fast) {
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
      if (i % 100 == 0 && is_cancelled()) return End::kCancelled;
      std::size_t end = text.find('\n', start);
      const bool last = end == std::string_view::npos;
      if (last) end = text.size();
      std::string_view line = text.substr(start, end - start);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (matches_line(line) && !hit(i, line)) return End::kStopped;
      if (last) return End::kDone;
      start = end + 1;
    }
  }
  if (is_cancelled()) return End::kCancelled;
  std::size_t line_index = 0;
  std::size_t line_start = 0;
  std::size_t pos = 0;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!text_re_->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) return End::kDone;
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t before = line_index;
    // Count the line ends between the last line start and the match.
    while (true) {
      const void* nl = std::memchr(text.data() + line_start, '\n', at - line_start);
      if (!nl) break;
      line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      ++line_index;
    }
    if (line_index / 100 != before / 100 && is_cancelled()) return End::kCancelled;
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    const bool spans = std::memchr(m.data(), '\n', m.size()) != nullptr;
    if ((!spans || matches_line(line)) && !hit(line_index, line)) return End::kStopped;
    if (line_end == text.size()) return End::kDone;
    pos = line_end + 1;
    line_start = pos;
    ++line_index;
  }
  return End::kDone;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::string_view decode_lossy(std::string_view bytes, std::string& storage) {
  if (is_ascii(bytes) || base::utf8_is_valid(bytes)) return bytes;
  storage = base::utf8_lossy(bytes);
  return storage;
}

std::size_t decoded_size(std::string_view bytes) {
  std::string storage;
  return decode_lossy(bytes, storage).size();
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void LossyLength::add(std::string_view bytes) {
  // A character never runs past the next byte that can start one, and is complete (or invalid)
  // four bytes after its start whatever follows: up to there the pieces decode as the whole would.
  if (!pending_.empty()) {
    std::size_t j = 0;
    while (j < bytes.size() && j < 4 && continuation(bytes[j])) ++j;
    pending_.append(bytes.substr(0, j));
    bytes.remove_prefix(j);
    if (bytes.empty() && pending_.size() < 4) return;
    counted_ += decoded_size(pending_);
    pending_.clear();
  }
  std::size_t cut = bytes.size();
  while (cut > 0 && continuation(bytes[cut - 1])) --cut;
  if (cut > 0) --cut;
  if (bytes.size() - cut >= 4) cut = bytes.size();
  counted_ += decoded_size(bytes.substr(0, cut));
  pending_.assign(bytes.substr(cut));
}

std::uint64_t LossyLength::finish() {
  counted_ += decoded_size(pending_);
  pending_.clear();
  return counted_;
}

}  // namespace tevra::tools::search
