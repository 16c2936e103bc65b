/*
 * Pins the exact text of a log line: time, level column, target, message, then fields as
 * name=value pairs, ended by a line feed. The helper line_of() wraps its arguments in an Event
 * under one fixed time, so the tests compare whole lines instead of fragments. The cases cover the
 * padding of the level, the style chosen for each kind of field, the escaping of control
 * characters, and the spacing when the message is empty.
 */
#include "core/log/line_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tevra::log {
namespace {

constexpr const char* kTime = "2025-03-01T08:15:02.123456Z";

std::string line_of(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  return format_line(kTime, Event{level, target, message, fields});
}

// Offers nothing but to_string(), so it shows how field() renders such a type: the text goes out
// bare, with its spaces and colon and without quotes.
struct Failure {
  std::string to_string() const { return "config io at /x: denied"; }
};

TEST(LineFormatTest, LevelsArePaddedToFiveColumns) {
  struct Case {
    Level level;
    const char* expected;
  };
  // Padding goes on the left, so INFO and WARN follow the time after two spaces: one separator and
  // one pad.
  const std::vector<Case> cases = {
      {Level::kTrace, "2025-03-01T08:15:02.123456Z TRACE tevra::x: m\n"},
      {Level::kDebug, "2025-03-01T08:15:02.123456Z DEBUG tevra::x: m\n"},
      {Level::kInfo, "2025-03-01T08:15:02.123456Z  INFO tevra::x: m\n"},
      {Level::kWarn, "2025-03-01T08:15:02.123456Z  WARN tevra::x: m\n"},
      {Level::kError, "2025-03-01T08:15:02.123456Z ERROR tevra::x: m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.level, "tevra::x", "m"), c.expected);
}

TEST(LineFormatTest, FieldsInOrderWithTheirStyles) {
  std::vector<Field> fields;
  fields.push_back(field("path", std::filesystem::path("/tmp/a b/trace.log")));
  fields.push_back(field("error", Failure{}));
  // str() puts its value in double quotes, while field() writes even text bare, as phase shows
  // further down.
  fields.push_back(str("name", "default"));
  fields.push_back(field("pid", 4242));
  fields.push_back(field("elapsed_ms", 12.5));
  fields.push_back(field("ok", true));
  fields.push_back(field("ec", std::make_error_code(std::errc::permission_denied)));
  fields.push_back(field("phase", std::string_view("tracing_init")));
  EXPECT_EQ(line_of(Level::kInfo, "tevra::startup", "mark", fields),
            "2025-03-01T08:15:02.123456Z  INFO tevra::startup: mark path=/tmp/a b/trace.log "
            "error=config io at /x: denied name=\"default\" pid=4242 elapsed_ms=12.5 ok=true "
            "ec=Permission denied phase=tracing_init\n");
}

TEST(LineFormatTest, ControlCharactersAreEscapedInMessageAndValues) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The first literal is split because a hex escape takes in every hex digit after it: "\x07b"
  // would be the single byte 0x7b. U+0080 to U+009F are escaped only as the complete UTF-8 pair C2
  // 80 to C2 9F, so a lone 0xC2 or 0x80 passes through.
  const std::vector<Case> cases = {
      {"a\x07"
       "b",
       "a\\x07b"},
      {"\x08", "\\x08"},
      {"\x0c", "\\x0c"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x7f", "\\x7f"},
      {"\xc2\x80", "\\u{80}"},
      {"x\xc2\x9by", "x\\u{9b}y"},
      {"\xc2\x9f", "\\u{9f}"},
      // Left alone: line feeds, tabs, other C0 controls, U+00A0 and beyond, stray bytes.
      {"l1\nl2\tend\r", "l1\nl2\tend\r"},
      {"\x01\x0b", "\x01\x0b"},
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"\xc2", "\xc2"},
      {"\x80\x9b", "\x80\x9b"},
      {"打开失败", "打开失败"},
  };
  for (const auto& c : cases) {
    std::string escaped;
    append_escaped(escaped, c.in);
    EXPECT_EQ(escaped, c.out) << c.in;

    // The same text goes in as message, bare field and quoted field, since each of the three has
    // to be escaped alike.
    std::vector<Field> fields;
    fields.push_back(field("d", c.in));
    fields.push_back(str("s", c.in));
    EXPECT_EQ(line_of(Level::kWarn, "t", c.in, fields),
              std::string(kTime) + "  WARN t: " + c.out + " d=" + c.out + " s=\"" + c.out + "\"\n");
  }
}

TEST(LineFormatTest, EmptyMessageStillSeparatesFields) {
  std::vector<Field> fields;
  fields.push_back(field("a", 1));
  fields.push_back(field("b", 2));
  // The first field follows the one space after the colon; a separator written regardless of the
  // empty message would give two.
  EXPECT_EQ(line_of(Level::kWarn, "t", "", fields), std::string(kTime) + "  WARN t: a=1 b=2\n");
}

}  // namespace
}  // namespace tevra::log
