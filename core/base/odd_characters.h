// Characters a name or pattern that a person typed holds where the writer plainly meant another,
// decided from Unicode's classes rather than from examples: control characters; format, default
// ignorable (fillers, variation selectors, tag characters), private-use, unassigned and surrogate
// code points; every separator other than the ASCII space (Zs, Zl, Zp); combining marks that sit on
// an ASCII character or on nothing; and look-alikes: a character beyond ASCII that compatibility
// decomposition (NFKD: fullwidth and mathematical letters, ligatures) or Unicode's confusables data
// (UTS #39: Cyrillic "а", "∕", "–") folds to plain ASCII text, and every dash and quotation mark
// beyond ASCII (Pd, Pi, Pf). Used by the settings check (rules, matchers, event names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::base {

enum class OddKind : std::uint8_t {
  kNone,
  kControl,     // Cc
  kInvisible,   // Cf, default ignorable
  kBlank,       // Zs other than U+0020, Zl, Zp
  kMark,        // Mn, Mc, Me on an ASCII base or at the start
  kUnassigned,  // Cn, Cs, Co
  kLookalike,   // folds to ASCII; or a dash or quotation mark beyond ASCII
};

struct OddCharacter {
  std::size_t offset = 0;  // byte offset in the text
  char32_t c = 0;
  OddKind kind = OddKind::kNone;
  // What the writer plainly meant in its place: a blank for a blank, the ASCII text a look-alike
  // folds to, nothing for an invisible character, a mark or a control character other than the
  // white-space ones.
  std::string plain;
};

// The kind of one character, `after` the one before it (0 at the start).
OddKind odd_kind(char32_t c, char32_t after);

// The first odd character of `text`, if any; an invalid UTF-8 subpart counts as unassigned.
std::optional<OddCharacter> first_odd_character(std::string_view text);

// `text` with every odd character replaced by what it plainly meant.
std::string plain_characters(std::string_view text);

// "U+200B".
std::string code_point_text(char32_t c);

// What is wrong with one, as a settings message says it after the name or rule: "holds the
// invisible character U+200B", "holds the character – (U+2013), which looks like `-` but is not
// it".
std::string odd_character_problem(const OddCharacter& odd);

// The ASCII text a character beyond ASCII folds to by compatibility decomposition or by Unicode's
// confusables data; nullopt when it folds to none (or is ASCII).
std::optional<std::string> ascii_fold(char32_t c);

}  // namespace tevra::base
