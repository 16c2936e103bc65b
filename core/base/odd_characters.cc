/*
 * Finds characters in a text that stand where a plain one was meant, and supplies the plain
 * replacement. Both scanners, first_odd_character and plain_characters, decode the text step by
 * step and give odd_kind each valid scalar together with the one before it; the kind then selects
 * the replacement in plain_of. Look-alikes other than dashes and quotes are settled by ascii_fold,
 * which tries utf8proc's compatibility decomposition before the table of confusables. Nothing is
 * kept between calls.
 */
#include "core/base/odd_characters.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/base/utf8.h"

namespace tevra::base {
namespace {

// An inclusive range of code points that share one replacement text.
struct LookalikeRow {
  char32_t first;
  char32_t last;
  const char* text;
};

constexpr LookalikeRow kLookalikes[] = {
#include "core/base/lookalike_table.inc"
};

// The rows are in ascending order (the generator walks the code points in order).
const LookalikeRow* confusable_row(char32_t c) {
  const auto* end = std::end(kLookalikes);
  // Finds the first row that starts after c, so the row before it is the one that can hold c.
  // There is none when c lies before the whole table, and the check against last rejects a c that
  // falls in a gap between rows.
  const auto* it = std::upper_bound(std::begin(kLookalikes), end, c,
                                    [](char32_t v, const LookalikeRow& r) { return v < r.first; });
  if (it == std::begin(kLookalikes)) return nullptr;
  --it;
  return c <= it->last ? it : nullptr;
}

// The space is left out on purpose of the range: U+00A8 decomposes to a space and a combining
// mark, and neither counts as a visible ASCII character.
bool ascii_printable(char32_t c) { return c >= 0x21 && c <= 0x7E; }

std::optional<std::string> compatibility_fold(char32_t c) {
  std::array<utf8proc_int32_t, 32> buf{};
  int boundclass = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(c), buf.data(), buf.size(),
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &boundclass);
  // utf8proc returns a negative number on error, and the size it needed when the buffer is too
  // small, so a count above 32 must not be used to read buf.
  if (n <= 0 || n > static_cast<utf8proc_ssize_t>(buf.size())) return std::nullopt;
  std::string out;
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    // One character outside the range discards the whole fold. U+00E9 becomes "e" and U+0301 and
    // so has no fold here, while U+FB01 yields "fi".
    if (!ascii_printable(static_cast<char32_t>(buf[static_cast<std::size_t>(i)]))) return std::nullopt;
    out += static_cast<char>(buf[static_cast<std::size_t>(i)]);
  }
  return out;
}

bool is_quote_class(utf8proc_category_t cat) { return cat == UTF8PROC_CATEGORY_PI || cat == UTF8PROC_CATEGORY_PF; }

// A quotation mark's plain form: a single quote for the marks Unicode folds to one, else double.
std::string plain_quote(char32_t c) {
  if (const LookalikeRow* row = confusable_row(c); row != nullptr && std::string_view(row->text) == "'") return "'";
  return "\"";
}

std::string plain_of(char32_t c, OddKind kind) {
  switch (kind) {
    case OddKind::kBlank: return " ";
    // White-space controls become a space so that the words around them stay apart; the others are
    // dropped.
    case OddKind::kControl: return c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ? " " : std::string();
    case OddKind::kLookalike: {
      const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
      // Dashes and quotes are decided by category before ascii_fold is asked, so one that has no
      // fold, or folds to something else, still gets a plain dash or quote.
      if (cat == UTF8PROC_CATEGORY_PD) return "-";
      if (is_quote_class(cat)) return plain_quote(c);
      if (auto fold = ascii_fold(c)) return *fold;
      return std::string();
    }
    case OddKind::kInvisible:
    case OddKind::kMark:
    case OddKind::kUnassigned:
    case OddKind::kNone: break;
  }
  return std::string();
}

}  // namespace

std::optional<std::string> ascii_fold(char32_t c) {
  // Stops ASCII before the table is searched, so a plain character is not reported as a look-alike
  // of another.
  if (c < 0x80) return std::nullopt;
  if (auto fold = compatibility_fold(c)) return fold;
  if (const LookalikeRow* row = confusable_row(c)) return std::string(row->text);
  return std::nullopt;
}

OddKind odd_kind(char32_t c, char32_t after) {
  if (c == ' ') return OddKind::kNone;
  if (c < 0x80 && c >= 0x21 && c != 0x7F) return OddKind::kNone;
  // Values beyond the last Unicode code point are settled before the property lookups below.
  if (c > 0x10FFFF) return OddKind::kUnassigned;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  const utf8proc_category_t cat = utf8proc_category(cp);
  switch (cat) {
    case UTF8PROC_CATEGORY_CC: return OddKind::kControl;
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return OddKind::kBlank;
    case UTF8PROC_CATEGORY_CF: return OddKind::kInvisible;
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: return OddKind::kUnassigned;
    default: break;
  }
  // Default ignorable characters, and the braille blank: a symbol drawn as nothing.
  if (utf8proc_get_property(cp)->ignorable || c == 0x2800) return OddKind::kInvisible;
  // Ignorable marks have already returned: U+FE0F is a mark by category, yet it counts as
  // invisible whatever stands before it.
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME) {
    // A mark is part of the letter before it in the scripts that write with marks; on an ASCII
    // character, or on nothing, it changes what the character looks like and nothing else.
    return after < 0x80 ? OddKind::kMark : OddKind::kNone;
  }
  if (cat == UTF8PROC_CATEGORY_PD || is_quote_class(cat)) return OddKind::kLookalike;
  if (ascii_fold(c)) return OddKind::kLookalike;
  return OddKind::kNone;
}

std::optional<OddCharacter> first_odd_character(std::string_view text) {
  // Zero stands for the start of the text. As it is below 0x80, a combining mark there is treated
  // like one on an ASCII character.
  char32_t before = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_decode_at(text, pos);
    const OddKind kind = step.valid ? odd_kind(step.scalar, before) : OddKind::kUnassigned;
    if (kind != OddKind::kNone) return OddCharacter{pos, step.scalar, kind, plain_of(step.scalar, kind)};
    before = step.scalar;
    // An invalid step must also have a length of at least 1, or the loop would not end.
    pos += step.length;
  }
  return std::nullopt;
}

std::string plain_characters(std::string_view text) {
  std::string out;
  char32_t before = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = utf8_decode_at(text, pos);
    const OddKind kind = step.valid ? odd_kind(step.scalar, before) : OddKind::kUnassigned;
    if (kind == OddKind::kNone) {
      // Copies the original bytes, so ordinary characters pass through unchanged.
      out.append(text.substr(pos, step.length));
    } else {
      out += plain_of(step.scalar, kind);
    }
    before = step.scalar;
    pos += step.length;
  }
  return out;
}

std::string code_point_text(char32_t c) {
  char buf[16];
  // Four digits are the minimum, not the limit: 0x41 gives "U+0041" and 0x1D42B gives "U+1D42B".
  // Even eight digits fit in buf with the prefix and the final zero.
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

std::string odd_character_problem(const OddCharacter& odd) {
  const std::string at = code_point_text(odd.c);
  std::string shown;
  utf8_append(shown, odd.c);
  switch (odd.kind) {
    case OddKind::kControl: return "holds the control character " + at;
    case OddKind::kInvisible: return "holds the invisible character " + at;
    case OddKind::kBlank: return "holds the blank " + at + ", which is not a plain space";
    case OddKind::kMark:
      return "holds the combining mark " + at + ", which changes how the character before it looks and nothing else";
    case OddKind::kUnassigned: return "holds " + at + ", a private-use or unassigned character";
    case OddKind::kLookalike:
      // Has to come before the quote test: U+FF02 folds to a double quote but is to be reported as
      // fullwidth.
      if (odd.c >= 0xFF01 && odd.c <= 0xFF5E) {
        return "holds the fullwidth character " + shown + " (" + at + "), not its plain form";
      }
      if (odd.plain == "\"" || odd.plain == "'") {
        return "holds the typographic quote " + shown + " (" + at + "), not a plain quote";
      }
      return "holds the character " + shown + " (" + at + "), which looks like `" + odd.plain + "` but is not it";
    case OddKind::kNone: break;
  }
  return {};
}

}  // namespace tevra::base
