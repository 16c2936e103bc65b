/*
 * Parses JSON text by recursive descent into a Value tree whose nodes carry line and column. Both
 * entry points build a Parser for a single call; run() reads one value, then insists that nothing
 * but white space follows. parse_value picks a method by the first byte, and arrays and objects
 * call back into it. The methods share the cursor p_, the line counters and the depth budget. The
 * first failure fills error_ and returns false, which callers pass straight up, so parsing is
 * never resumed after an error. Strings are scanned in blocks, with a shorter-step walk to place a
 * bad byte.
 */
#include "core/json/json_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <span>
#include <utility>

#include "core/base/cpu_features.h"
#include "core/base/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tevra::json {

namespace {

#if defined(__x86_64__)
// The first quote, backslash or control character in whole 32-byte blocks from `q`; where
// fewer than 32 bytes are left without one, that point.
__attribute__((target("avx2"))) const char* plain_blocks_end_avx2(const char* q, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  // The unsigned minimum of a byte and 0x1F equals the byte exactly when it is 0x1F or less, which
  // finds control characters. A signed compare would also catch the bytes from 0x80 up, which
  // belong to multi-byte characters.
  const __m256i control_top = _mm256_set1_epi8(0x1F);
  for (; end - q >= 32; q += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)),
                                        _mm256_cmpeq_epi8(_mm256_min_epu8(x, control_top), x));
    if (const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)); mask != 0) {
      // Bit i of the mask stands for byte i of the block, so the count of trailing zeros is the
      // offset of the first hit.
      return q + std::countr_zero(mask);
    }
  }
  return q;
}

// Must be asked before plain_blocks_end_avx2 is called: that function is compiled for AVX2
// whatever the rest of the build targets, and a processor without it would stop on an illegal
// instruction.
bool have_avx2() { return base::cpu_features().avx2; }
#endif

class Parser {
 public:
  // Both `text` and `skim` are kept as views, so the caller's storage has to outlive the parser.
  Parser(std::string_view text, Family family, std::span<const std::string_view> skim = {})
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()), family_(family), skim_(skim) {}

  ReadResult<Value> run() {
    Value root;
    if (!parse_value<true>(root)) return std::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      fail_at(p_, SyntaxCode::kTrailingCharacters);
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  // Columns are one-based and count bytes, not characters: a three-byte character moves the column
  // on by three.
  Position pos_of(const char* q) const { return Position{line_, static_cast<std::uint32_t>(q - line_start_ + 1)}; }

  bool fail_at(const char* q, SyntaxCode code) {
    error_.family = family_;
    error_.message = std::string(syntax_message(code));
    error_.position = pos_of(q);
    return false;
  }

  // End of input: the position is that of the last byte read.
  bool fail_eof(SyntaxCode code) {
    error_.family = family_;
    error_.message = std::string(syntax_message(code));
    error_.position = Position{line_, static_cast<std::uint32_t>(end_ - line_start_)};
    return false;
  }

  // Lines are counted here and nowhere else. That is enough because a raw newline inside a string
  // is refused as a control character, and no other token can contain one.
  void skip_ws() {
    while (p_ != end_) {
      char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  // `last` is the value's final byte, not the one after it, so callers that have already moved on
  // pass p_ - 1.
  void mark(Value& v, const char* first, const char* last) {
    v.has_position = true;
    v.begin = pos_of(first);
    v.end = pos_of(last);
  }

  // With kKeep false the value is only checked: the same errors at the same places, but nothing
  // is stored in `out` beyond its kind.
  template <bool kKeep>
  bool parse_value(Value& out) {
    skip_ws();
    if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingValue);
    const char* first = p_;
    switch (*p_) {
      case 'n': out.kind = Kind::kNull; return literal("null", out, first);
      case 't':
        out.kind = Kind::kBool;
        out.boolean = true;
        return literal("true", out, first);
      case 'f':
        out.kind = Kind::kBool;
        out.boolean = false;
        return literal("false", out, first);
      case '"':
        out.kind = Kind::kString;
        if (!parse_string<kKeep>(out.text)) return false;
        mark(out, first, p_ - 1);
        return true;
      case '[': return parse_array<kKeep>(out);
      case '{': return parse_object<kKeep>(out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail_at(p_, SyntaxCode::kExpectedValue);
    }
  }

  // parse_value has already matched the first letter, so comparison starts at the second. The byte
  // after the word is not looked at: in `nullx` the word is accepted and the caller then fails on
  // the `x`.
  bool literal(const char* word, Value& out, const char* first) {
    ++p_;
    for (const char* w = word + 1; *w; ++w, ++p_) {
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingValue);
      if (*p_ != *w) return fail_at(p_, SyntaxCode::kExpectedIdent);
    }
    mark(out, first, p_ - 1);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar by hand first, so that errors point at the exact byte, and converts
  // afterwards. Integers that fit become kUInt or, when negative, kInt; everything else becomes
  // kFloat.
  bool parse_number(Value& out) {
    const char* first = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingValue);
    }
    if (!is_digit(*p_)) return fail_at(p_, SyntaxCode::kInvalidNumber);
    bool is_float = false;
    if (*p_ == '0') {
      ++p_;
      // A zero may not be followed by another digit: `01` fails at column 2.
      if (p_ != end_ && is_digit(*p_)) return fail_at(p_, SyntaxCode::kInvalidNumber);
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingValue);
      if (!is_digit(*p_)) return fail_at(p_, SyntaxCode::kInvalidNumber);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingValue);
      if (!is_digit(*p_)) return fail_at(p_, SyntaxCode::kInvalidNumber);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    mark(out, first, p_ - 1);
    // from_chars takes no minus sign for an unsigned type, so the sign is skipped here and applied
    // below.
    const char* digits = negative ? first + 1 : first;
    if (!is_float) {
      std::uint64_t u = 0;
      auto r = std::from_chars(digits, p_, u);
      // An integer too large for 64 bits fails this test and falls through to the floating-point
      // conversion, so 18446744073709551616 reads as kFloat.
      if (r.ec == std::errc() && r.ptr == p_) {
        if (!negative) {
          out.kind = Kind::kUInt;
          out.uint_value = u;
          return true;
        }
        // -0 and magnitudes beyond i64 read as floating point.
        if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          out.kind = Kind::kInt;
          // Subtracting in unsigned arithmetic wraps instead of overflowing, which makes a
          // magnitude of 9223372036854775808 come out as INT64_MIN.
          out.int_value = static_cast<std::int64_t>(0 - u);
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, p_, d);
    // from_chars reports overflow and underflow with the same code, so the sign after the `e`
    // decides: 1e-400 becomes 0 while 1e999 is refused.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      for (const char* q = first; q != p_; ++q) {
        if (*q == 'e' || *q == 'E') {
          tiny = q + 1 != p_ && q[1] == '-';
          break;
        }
      }
      if (!tiny) return fail_at(first, SyntaxCode::kNumberOutOfRange);
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail_at(first, SyntaxCode::kInvalidNumber);
    }
    out.kind = Kind::kFloat;
    out.float_value = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingString);
      int h = hex_value(*p_);
      if (h < 0) return fail_at(p_, SyntaxCode::kInvalidEscape);
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p_ (a lead byte), or 0. Two- and
  // three-byte sequences whose second byte has the full range are checked here; the rest go to
  // the decoder.
  std::size_t utf8_length_at() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t avail = static_cast<std::size_t>(end_ - p_);
    const unsigned char b0 = u[0];
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms. The length is
    // tested before the following bytes are read, so a sequence cut off by the end of the text
    // gives 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && cont(u[1]) ? 2 : 0;
    // 0xE0 and 0xED are missing from these ranges: after them the second byte is restricted, to
    // rule out overlong forms and surrogates, so they go to the decoder with the four-byte leads.
    if (((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)) {
      return avail >= 3 && cont(u[1]) && cont(u[2]) ? 3 : 0;
    }
    base::Utf8Step step = base::utf8_decode_at(std::string_view(p_, avail), 0);
    return step.valid ? step.length : 0;
  }

  // The bytes of `word` that end a string's plain text: a quote, a backslash or a control
  // character (the lowest marked byte is exact; those above it may be marked wrongly).
  static std::uint64_t special_bytes(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Sets the top bit of each zero byte. The subtraction borrows from the byte above a zero, so a
    // 0x01 there is marked as well: in the text `"#` the quote test marks both bytes. Borrows
    // travel upward only, which keeps the lowest mark exact.
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    // The XOR turns the wanted character into a zero byte. In the last term, subtracting 0x20 sets
    // the top bit for bytes below 0x20, and ~word removes bytes whose top bit was already set.
    return has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) | ((word - kOnes * 0x20) & ~word & kHigh);
  }

  // True when none of the eight bytes of `word` ends a plain ASCII run.
  static bool plain_word(std::uint64_t word) { return (special_bytes(word) | (word & 0x8080808080808080ULL)) == 0; }

  // The first byte from `q` on that is a quote, a backslash or a control character, or `end`.
  static const char* plain_text_end(const char* q, const char* end) {
#if defined(__x86_64__)
    // The block scan may stop on a hit or with fewer than 32 bytes left. The loops below handle
    // both; on a hit they return at once.
    if (end - q >= 32 && have_avx2()) q = plain_blocks_end_avx2(q, end);
#endif
    for (; end - q >= 8; q += 8) {
      std::uint64_t word;
      std::memcpy(&word, q, 8);
      // A mark is the top bit of its byte, so bit 7 gives byte 0 and bit 15 gives byte 1. This
      // relies on the first byte of text being the lowest of the word, as on little-endian
      // machines.
      if (const std::uint64_t hit = special_bytes(word); hit != 0) return q + std::countr_zero(hit) / 8;
    }
    while (q != end) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++q;
    }
    return q;
  }

  // p_ at the opening quote; leaves p_ after the closing quote. With kKeep false the contents
  // are checked but not copied.
  template <bool kKeep>
  bool parse_string(std::string& out) {
    ++p_;
    for (;;) {
      // A run of plain text, multi-byte characters included, is copied in one piece. A long run
      // is checked as a whole; the byte by byte walk below finds where a bad one goes wrong.
      const char* run = p_;
      if (const char* stop = plain_text_end(p_, end_);
          stop - run >= 64 && base::utf8_is_valid(std::string_view(run, static_cast<std::size_t>(stop - run)))) {
        // The whole run is known to be valid, so the walk below finds the stopping byte
        // immediately. Runs under 64 bytes, or with a bad byte, are left to the walk from their
        // start.
        p_ = stop;
      }
      while (p_ != end_) {
        while (end_ - p_ >= 8) {
          std::uint64_t word;
          std::memcpy(&word, p_, 8);
          if (!plain_word(word)) break;
          p_ += 8;
        }
        // The eight-byte steps can land exactly on the end, where reading *p_ would run past the
        // text.
        if (p_ == end_) break;
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x80) {
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++p_;
          continue;
        }
        const std::size_t length = utf8_length_at();
        // p_ stays on the lead byte of the bad sequence, which is where the error after the loop
        // is reported.
        if (length == 0) break;
        p_ += length;
      }
      if constexpr (kKeep) out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingString);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // The walk stops on a byte of 0x80 or more only when its sequence is malformed.
      if (c >= 0x80) return fail_at(p_, SyntaxCode::kInvalidUnicodeCodePoint);
      if (c < 0x20) return fail_at(p_, SyntaxCode::kControlCharacter);
      // Backslash.
      ++p_;
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingString);
      char e = *p_++;
      [[maybe_unused]] char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(p_ - 1, SyntaxCode::kLoneLeadingSurrogate);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2) {
              if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingString);
              return fail_at(p_, SyntaxCode::kUnexpectedEndOfHexEscape);
            }
            if (p_[0] != '\\' || p_[1] != 'u') return fail_at(p_, SyntaxCode::kUnexpectedEndOfHexEscape);
            p_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(p_ - 1, SyntaxCode::kLoneLeadingSurrogate);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if constexpr (kKeep) base::utf8_append(out, static_cast<char32_t>(cp));
          break;
        }
        default: return fail_at(p_ - 1, SyntaxCode::kInvalidEscape);
      }
      if constexpr (kKeep) {
        if (plain != 0) out.push_back(plain);
      }
    }
  }

  bool enter(const char* at) {
    // The budget starts at 128 and reaching zero fails, so 127 levels are accepted. Callers give
    // the level back only when they succeed; after a failure the parser is finished anyway.
    if (--depth_left_ == 0) return fail_at(at, SyntaxCode::kRecursionLimitExceeded);
    return true;
  }

  template <bool kKeep>
  bool parse_array(Value& out) {
    const char* first = p_;
    if (!enter(p_)) return false;
    ++p_;
    out.kind = Kind::kArray;
    skip_ws();
    if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingList);
    if (*p_ == ']') {
      mark(out, first, p_);
      ++p_;
      ++depth_left_;
      return true;
    }
    for (;;) {
      if constexpr (kKeep) {
        out.items.emplace_back();
        // The reference to the last item stays valid during the call, because nested values grow
        // their own vectors and not this one.
        if (!parse_value<true>(out.items.back())) return false;
      } else {
        Value scratch;
        if (!parse_value<false>(scratch)) return false;
      }
      skip_ws();
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingList);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // When the text ends after the comma, the loop goes on and parse_value reports the end of
        // input instead.
        if (p_ != end_ && *p_ == ']') return fail_at(p_, SyntaxCode::kTrailingComma);
        continue;
      }
      if (*p_ == ']') break;
      return fail_at(p_, SyntaxCode::kExpectedListCommaOrEnd);
    }
    mark(out, first, p_);
    ++p_;
    ++depth_left_;
    return true;
  }

  template <bool kKeep>
  bool parse_object(Value& out) {
    // The top-level object's skimmed members are only checked.
    [[maybe_unused]] const bool top = depth_left_ == kMaxDepth;
    const char* first = p_;
    // `top` has to be worked out before this call, which lowers depth_left_.
    if (!enter(p_)) return false;
    ++p_;
    out.kind = Kind::kObject;
    skip_ws();
    if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingObject);
    if (*p_ == '}') {
      mark(out, first, p_);
      ++p_;
      ++depth_left_;
      return true;
    }
    for (;;) {
      // p_ is never at the end here: both the check before the loop and the one after a comma have
      // ruled that out.
      if (*p_ != '"') return fail_at(p_, SyntaxCode::kKeyMustBeAString);
      if constexpr (kKeep) {
        // Repeated keys are all kept, in text order; rejecting or choosing among them is left to
        // whoever reads the tree.
        out.members.emplace_back();
        Member& m = out.members.back();
        if (!parse_string<true>(m.key)) return false;
        // Taken before skip_ws, which could move on to another line and change what pos_of
        // computes.
        m.key_end = pos_of(p_ - 1);
        skip_ws();
        if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingObject);
        if (*p_ != ':') return fail_at(p_, SyntaxCode::kExpectedColon);
        ++p_;
        const bool skimmed = top && std::find(skim_.begin(), skim_.end(), m.key) != skim_.end();
        if (!(skimmed ? parse_value<false>(m.value) : parse_value<true>(m.value))) return false;
        // Clears the kind and position that the checking parse left behind, so the member looks
        // the same whatever its value was.
        if (skimmed) m.value = Value{};
      } else {
        std::string key;
        if (!parse_string<false>(key)) return false;
        skip_ws();
        if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingObject);
        if (*p_ != ':') return fail_at(p_, SyntaxCode::kExpectedColon);
        ++p_;
        Value scratch;
        if (!parse_value<false>(scratch)) return false;
      }
      skip_ws();
      if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingObject);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // After a comma the end of input is reported as a missing value, not as an unfinished
        // object.
        if (p_ == end_) return fail_eof(SyntaxCode::kEofWhileParsingValue);
        if (*p_ == '}') return fail_at(p_, SyntaxCode::kTrailingComma);
        continue;
      }
      if (*p_ == '}') break;
      return fail_at(p_, SyntaxCode::kExpectedObjectCommaOrEnd);
    }
    mark(out, first, p_);
    ++p_;
    ++depth_left_;
    return true;
  }

  const char* p_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  // Levels still available; it equals kMaxDepth only while no array or object is open.
  int depth_left_ = kMaxDepth;
  Family family_;
  std::span<const std::string_view> skim_;
  // Filled by fail_at and fail_eof, and moved out by run().
  ReadError error_;
};

}  // namespace

ReadResult<Value> parse_json_text(std::string_view text, Family family) { return Parser(text, family).run(); }

ReadResult<Value> parse_json_text_skimming(std::string_view text, Family family,
                                           std::span<const std::string_view> skim) {
  return Parser(text, family, skim).run();
}

}  // namespace tevra::json
