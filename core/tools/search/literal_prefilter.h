// The literal text a pattern's every match must contain, and a fast search for it, so that the
// line search runs the regular expression only on lines that hold one of those literals. Used by
// LineMatcher; the prefilter only ever skips lines that cannot match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::tools::search {

// For a pattern split at its top-level "|", one literal per branch that every match of that
// branch contains; nullopt when some branch has none that is known for certain (groups, classes,
// flags and the like are skipped, never guessed). With `case_insensitive`, only ASCII letters
// whose case partners are all ASCII are kept.
std::optional<std::vector<std::string>> required_literals(std::string_view pattern, bool case_insensitive);

class LiteralFinder {
 public:
  // nullopt when the literals are too many to search for together.
  static std::optional<LiteralFinder> make(std::vector<std::string> literals, bool case_insensitive);

  // The start of the first occurrence of any literal in `text` at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

 private:
  struct Probe {
    std::string literal;   // lower-cased when case-insensitive
    std::size_t off1 = 0;  // the two rarest bytes' offsets in the literal
    std::size_t off2 = 0;
    std::uint8_t b1[2] = {0, 0};  // each byte and its other case (the same when it has none)
    std::uint8_t b2[2] = {0, 0};
  };
  bool verify(const Probe& p, const char* at) const;

  std::vector<Probe> probes_;
  std::size_t min_len_ = 0;
  std::size_t max_off_ = 0;
  bool case_insensitive_ = false;
};

// The number of "\n" bytes in `text`.
std::size_t count_newlines(std::string_view text);

// Whether every byte of `text` is ASCII.
bool is_ascii(std::string_view text);

}  // namespace tevra::tools::search
