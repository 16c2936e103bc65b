#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(i[3].int_value, INT64_MIN);
  EXPECT_EQ(i[4].kind, Kind::kFloat);
  EXPECT_EQ(i[5].float_value, 1500.0);
  EXPECT_EQ(i[6].float_value, 0.02);
  EXPECT_EQ(i[7].text, "\xC3\xA9\xF0\x9F\x98\x80/\b");

  struct Bad {
    const char* text;
    const char* message;
  };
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

TEST(JsonText, NlohmannRoundTrip) {
  nlohmann::json j = nlohmann::json::parse(R"({"z":[1,-2,2.5,"s",null,true],"a":{}})");
  Value v = from_nlohmann(j);
  EXPECT_FALSE(v.has_position);
  EXPECT_EQ(to_nlohmann(v), j);
}

}  // namespace
}  // namespace tevra::json
