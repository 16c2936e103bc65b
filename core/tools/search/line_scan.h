// Line-by-line regular-expression search over a file's text, shared by grep and search_and_read:
// lines split at "\n" with trailing "\r"s removed, invalid UTF-8 read as U+FFFD, "^" and "$" at
// the line's ends. When the pattern names literals every match must contain, only the lines
// holding one are tested; otherwise lines are found by one pass of the expression over the whole
// text where that gives the same answer, and tested one by one where it might not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/search/literal_prefilter.h"

namespace re2 {
class RE2;
}

namespace tevra::tools::search {

class LineMatcher {
 public:
  // The compiled pattern (Unicode-aware; "." never matches a line break), or the compiler's message.
  static std::expected<LineMatcher, std::string> compile(std::string_view pattern, bool case_insensitive);

  LineMatcher(LineMatcher&&) noexcept;
  LineMatcher& operator=(LineMatcher&&) noexcept;
  ~LineMatcher();

  enum class End : std::uint8_t { kDone, kStopped, kCancelled };
  // Another matcher for the same pattern, for another thread: each keeps its own caches.
  LineMatcher copy() const;

  // Calls `hit` with the 0-based index and decoded text of every matching line of `text` (raw
  // bytes, whole lines), in order; `hit` returning false stops the scan. The text handed to `hit`
  // lives until it returns. `cancelled` is polled at least every 100 lines.
  End scan(std::string_view text, const std::function<bool()>& cancelled,
           const std::function<bool(std::size_t, std::string_view)>& hit) const;

  // Whether one line (already without its line end) matches.
  bool matches_line(std::string_view line) const;

  // Whether a match lies wholly within [start, end) of `context`, decoded text of one line around
  // a part of it: "^" matches only where `context` begins and "$" only where it ends, and word
  // boundaries see the text on either side. A line too long to hold is searched so, part by part.
  bool matches_within(std::string_view context, std::size_t start, std::size_t end) const;

 private:
  LineMatcher() = default;
  End scan_candidates(std::string_view text, const std::function<bool()>& cancelled,
                      const std::function<bool(std::size_t, std::string_view)>& hit) const;

  std::string pattern_;
  bool case_insensitive_ = false;
  std::unique_ptr<re2::RE2> line_re_;
  std::unique_ptr<re2::RE2> text_re_;  // the multi-line form, when it is equivalent
  std::optional<LiteralFinder> finder_;
};

// The text's lines as views: split at "\n", trailing "\r"s removed; an empty text is one empty
// line and a text ending in "\n" has an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The text with invalid UTF-8 replaced by U+FFFD; `storage` holds it when a copy was needed.
std::string_view decode_lossy(std::string_view bytes, std::string& storage);

// The byte length decode_lossy gives.
std::size_t decoded_size(std::string_view bytes);

// The decoded length of a text handed over in pieces cut anywhere, counted without holding it.
class LossyLength {
 public:
  void add(std::string_view bytes);
  // The length of everything added.
  std::uint64_t finish();

 private:
  std::uint64_t counted_ = 0;
  std::string pending_;  // the last character's bytes, while more of it may follow
};

}  // namespace tevra::tools::search
