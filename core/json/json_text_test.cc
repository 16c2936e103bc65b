/*
 * Checks the JSON text parser through its public functions: the tree and positions it builds, its
 * number and string conversion, and the exact text and column of its errors. Two tests work by
 * comparison instead of fixed answers. One places the same fragment at many offsets in long
 * strings to exercise the block scanning, and the other runs the full and the skimming parse on
 * the same lines and expects equal outcomes. The last converts a tree to and from nlohmann::json.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"

namespace tevra::json {
namespace {

TEST(JsonText, TreeKeepsPositionsOrderAndDuplicates) {
  auto v = parse_json_text("{\"b\": 1,\n \"a\": [true, null],\n \"b\": \"x\"}");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[1].value.begin, (Position{2, 7}));
  EXPECT_EQ(v->members[1].value.end, (Position{2, 18}));
  EXPECT_EQ(v->members[1].key_end, (Position{2, 4}));
  EXPECT_EQ(v->find("b")->text, "x");  // the last duplicate, for plain lookups
  EXPECT_EQ(v->end, (Position{3, 10}));
}

TEST(JsonText, NumbersAndStrings) {
  auto v = parse_json_text(
      R"([0, -1, 18446744073709551615, -9223372036854775808, -0, 1.5e3, 2E-2, "\u00e9\ud83d\ude00\/\b"])");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& i = v->items;
  EXPECT_EQ(i[0].kind, Kind::kUInt);
  EXPECT_EQ(i[1].kind, Kind::kInt);
  EXPECT_EQ(i[1].int_value, -1);
  EXPECT_EQ(i[2].uint_value, 18446744073709551615u);
  // The magnitude is one more than INT64_MAX and must still read as an integer.
  EXPECT_EQ(i[3].int_value, INT64_MIN);
  // An integer has no negative zero, so -0 becomes floating point.
  EXPECT_EQ(i[4].kind, Kind::kFloat);
  EXPECT_EQ(i[5].float_value, 1500.0);
  EXPECT_EQ(i[6].float_value, 0.02);
  EXPECT_EQ(i[7].text, "\xC3\xA9\xF0\x9F\x98\x80/\b");

  struct Bad {
    const char* text;
    const char* message;
  };
  // The columns tell the two kinds of error apart: a bad byte is reported where it stands, while
  // the end of input is reported at the last byte read, or at column 0 on an empty line.
  const Bad bad[] = {
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const Bad& b : bad) {
    auto r = parse_json_text(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().to_string(), b.message) << b.text;
  }
}

// Long strings are scanned a block at a time: an escape, a quote, a control character or a bad
// byte at any place in a long run reads (or fails) as it does in a short one.
TEST(JsonText, LongStringsReadAsShortOnes) {
  // A three-byte character, so repeated copies fall across the edges of the 8-byte and 32-byte
  // blocks.
  const std::string cjk = "\xE4\xB8\xAD";
  struct Mark {
    std::string raw;   // as written inside the string
    std::string text;  // what it reads as; empty when the string must fail
    std::string error;
  };
  // The last three are a sequence cut short, a byte that UTF-8 never uses, and a surrogate written
  // as three bytes.
  const Mark marks[] = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\\u00e9", "\xC3\xA9", ""},
      {cjk, cjk, ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xE4\xB8", "", "invalid unicode code point"},
      {"\xFF", "", "invalid unicode code point"},
      {"\xED\xA0\x80", "", "invalid unicode code point"},
  };
  for (const Mark& m : marks) {
    // Heads run from 0 to 69 characters, or 207 bytes with the wide fill, which passes the 8, 32
    // and 64 byte limits of the scanner. Steps of 3 put the fragment at every offset within an
    // 8-byte word.
    for (std::size_t before = 0; before < 70; before += 3) {
      for (const std::string& fill : {std::string("x"), cjk}) {
        std::string head;
        for (std::size_t i = 0; i < before; ++i) head += fill;
        const std::string tail(40, 'y');
        const std::string text = "\"" + head + m.raw + tail + "\"";
        auto v = parse_json_text(text);
        if (m.text.empty()) {
          ASSERT_FALSE(v) << text;
          // One for the opening quote and one because columns start at 1. head.size() counts
          // bytes, as the parser's columns do.
          const std::size_t column = 2 + head.size();  // the bad byte itself
          EXPECT_EQ(v.error().to_string(), m.error + " at line 1 column " + std::to_string(column)) << text;
        } else {
          ASSERT_TRUE(v) << text << ": " << v.error().to_string();
          EXPECT_EQ(v->text, head + m.text + tail);
        }
      }
    }
  }
}

// A skimmed member is checked as if it were read: the same outcome and the same error, and the
// rest of the tree is the full parse's.
TEST(JsonText, SkimmingFailsExactlyWhereParsingDoes) {
  // 200 levels are beyond kMaxDepth, so checking without storing must hit the recursion limit too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The runs of 100 bytes are long enough for the check of a whole run at once, on both sides of
  // an escape.
  const std::string long_text = "\"" + std::string(100, 'a') + "\\n\xE4\xB8\xAD" + std::string(100, 'b') + "\"";
  const std::vector<std::string> bodies = {
      R"({"a":[1,2.5,-3e2,true,false,null],"b":{"c":"d\u00e9\ud83d\ude00"}})",
      long_text,
      "[" + long_text + "," + long_text + "]",
      R"({"a":1,})",
      R"([1,2,])",
      R"({"a" 1})",
      R"({1:2})",
      "\"\xFF\"",
      "\"abc\x01\"",
      R"("\x")",
      R"("\ud800")",
      "1e999",
      "-",
      "01",
      "tru",
      deep,
      R"({"a":"unterminated)",
  };
  for (const std::string& body : bodies) {
    // The member stands between others, alone, and one level down inside `keep`, where skimming
    // must not apply.
    for (const std::string& line : {R"({"type":"t","big":)" + body + R"(,"after":"x"})", R"({"big":)" + body + "}",
                                    R"({"keep":{"big":)" + body + "}}"}) {
      const std::string_view skim[] = {"big"};
      auto full = parse_json_text(line, Family::kSessionRecord);
      auto skimmed = parse_json_text_skimming(line, Family::kSessionRecord, skim);
      ASSERT_EQ(full.has_value(), skimmed.has_value()) << line;
      if (!full) {
        EXPECT_EQ(full.error().to_string(), skimmed.error().to_string()) << line;
        continue;
      }
      Value expected = *full;
      // Only the outer members are cleared, so a nested `big` must still be present in the skimmed
      // tree.
      for (Member& m : expected.members) {
        if (m.key == "big") m.value = Value{};
      }
      EXPECT_EQ(to_nlohmann(*skimmed), to_nlohmann(expected)) << line;
    }
  }
}

TEST(JsonText, NlohmannRoundTrip) {
  nlohmann::json j = nlohmann::json::parse(R"({"z":[1,-2,2.5,"s",null,true],"a":{}})");
  Value v = from_nlohmann(j);
  // A tree made from nlohmann::json has no source text, so there is no place to report.
  EXPECT_FALSE(v.has_position);
  EXPECT_EQ(to_nlohmann(v), j);
}

}  // namespace
}  // namespace tevra::json
