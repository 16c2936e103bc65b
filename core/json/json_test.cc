// The usage example at the top of json.h, compiled as written (at global scope).
#include "core/json/json.h"

#include <gtest/gtest.h>

namespace example {
enum class Source { kDefault, kCustom };
struct Active {
  // The initializer is what a reader gets when the input has no `source`, because that field is
  // marked `defaulted` below.
  Source source = Source::kDefault;
  std::string model;
  std::optional<std::string> effort;
};
}  // namespace example

template <>
struct tevra::json::Describe<example::Source> {
  static constexpr std::string_view name = "Source";
  // A name's index is the enumerator's value: 0 is kDefault and 1 is kCustom, so both lists must
  // keep the same order.
  static constexpr std::array<std::string_view, 2> names{"default", "custom"};
};
template <>
struct tevra::json::Describe<example::Active> {
  static constexpr std::string_view name = "Active";
  // The order here is also that of the array form and of the written keys, so moving an entry
  // changes what `["custom","m","high"]` means.
  static inline const auto fields = std::tuple{field("source", &example::Active::source, defaulted),
                                               field("model", &example::Active::model),
                                               field("effort", &example::Active::effort, omit_if_none)};
};

namespace {

using example::Active;
using example::Source;
using namespace tevra::json;

TEST(Example, ReadsAndWritesAsDocumented) {
  ReadResult<Active> a = read_json_text<Active>(R"({"model":"m"})");
  ASSERT_TRUE(a);
  ReadResult<Active> b = read_json_line<Active>(R"(["custom","m","high"])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source, Source::kCustom);
  EXPECT_EQ(b->effort, "high");
  // For an optional field an explicit null reads the same as a missing key.
  ReadResult<Active> c = read_json_value<Active>(nlohmann::json{{"model", "m"}, {"effort", nullptr}});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->effort);
  ReadResult<Active> d = read_toml_text<Active>("model = 'm'");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, "m");
  ReadResult<Active> e = read_json_text<Active>("{}");
  ASSERT_FALSE(e);
  // A missing field is reported at the end of its object, and the closing brace of `{}` is byte 2.
  EXPECT_EQ(e.error().to_string(), "missing field `model` at line 1 column 2");
  std::expected<std::string, WriteError> out = to_json_line(*a);
  ASSERT_TRUE(out);
  // `source` is written although the input left it out, while the empty `effort` is dropped by
  // omit_if_none.
  EXPECT_EQ(*out, R"({"source":"default","model":"m"})");
  EXPECT_EQ(enum_name(Source::kCustom), "custom");
  EXPECT_EQ(enum_from_name<Source>("custom"), Source::kCustom);
  // Name lookup is case-sensitive.
  EXPECT_FALSE(enum_from_name<Source>("Custom"));
}

TEST(Example, FieldsCanBeWalkedForOtherFormats) {
  std::vector<std::string> keys;
  for_each_field<Active>([&](const auto& f) { keys.emplace_back(f.key); });
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "model", "effort"}));
}

TEST(Example, ValueFieldsKeepWhatWasRead) {
  auto v = parse_json_text(R"({"b":[1,"x"],"a":null})");
  ASSERT_TRUE(v);
  auto copy = read_value<Value>(*v, Family::kJsonText);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*to_json_line(*copy), R"({"b":[1,"x"],"a":null})");
}

}  // namespace
