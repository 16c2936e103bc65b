// The JSON text parser: one pass over the text into a Value tree that keeps the position of
// every node, so the record reader can say where a bad value stands. Used for session log
// lines, settings and hook files, metadata files and anything else read from JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/json/error.h"
#include "core/json/value.h"

namespace tevra::json {

// Objects and arrays may nest this deep minus one; the next level is "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

enum class SyntaxCode : std::uint8_t {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
  kYamlMoreThanOneDocument,
  kYamlDuplicateKey,
  kYamlRepetitionLimit,
};

std::string_view syntax_message(SyntaxCode code);
// "duplicate entry with key \"name\"".
std::string yaml_duplicate_key_message(std::string_view key);

// Parses exactly one JSON value (white space around it allowed). Syntax errors always carry
// " at line L column C"; `family` only labels the error for its display.
ReadResult<Value> parse_json_text(std::string_view text, Family family = Family::kJsonText);

// The same, except that the values of the top-level object's members named in `skim` are only
// checked (the same errors at the same places) and come back as null. For readers that pass
// over a large member they do not use but must still know whether the text parses.
ReadResult<Value> parse_json_text_skimming(std::string_view text, Family family,
                                           std::span<const std::string_view> skim);

}  // namespace tevra::json
