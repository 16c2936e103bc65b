/*
 * Reads short YAML texts into a small struct and checks the fields or the exact error text. The
 * first test covers how scalars and nulls fit typed fields. The second is a table of refused texts
 * and one accepted sequence, followed by inputs that are built up to hit the depth and repetition
 * limits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/json.h"

namespace tevra::json {
namespace testing {

struct Front {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> context;
  std::optional<std::uint32_t> max_turns;
  std::vector<std::string> tools;
};

}  // namespace testing

template <>
struct Describe<testing::Front> {
  // This name turns up in error text, as in "expected struct SkillFrontmatter" below.
  static constexpr std::string_view name = "SkillFrontmatter";
  static inline const auto fields = std::tuple{field("name", &testing::Front::name, omit_if_none),
                                               field("description", &testing::Front::description, omit_if_none),
                                               field("context", &testing::Front::context, omit_if_none),
                                               field("max_turns", &testing::Front::max_turns, omit_if_none),
                                               field("tools", &testing::Front::tools, defaulted)};
};

namespace {

using testing::Front;

TEST(Yaml, ScalarsReadAsTextAndNullAsAbsent) {
  // `other` has no field in Front, so this also shows that an unknown key with a nested value is
  // passed over.
  auto r = read_yaml_text<Front>(
      "name: 123\ndescription: 'quoted: yes'\ncontext:\nother: [1, {a: b}]\ntools: [read, 5]\n");
  ASSERT_TRUE(r) << r.error().to_string();
  // 123 resolves to an integer, but a text field takes the source text kept beside it.
  EXPECT_EQ(r->name, "123");
  EXPECT_EQ(r->description, "quoted: yes");
  // A key with nothing after the colon is null, which leaves the optional empty.
  EXPECT_FALSE(r->context);
  ASSERT_EQ(r->tools.size(), 2u);
  EXPECT_EQ(r->tools[1], "5");
  r = read_yaml_text<Front>("name: true\nmax_turns: 7\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "true");
  EXPECT_EQ(r->max_turns, 7u);
}

TEST(Yaml, Errors) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns point at the value: "max_turns: " takes 11 bytes, so its value starts at column 12. A
  // repeated key is reported where the second one starts.
  const Case cases[] = {
      {"name: [a]\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
      {"name: {a: 1}\n", "name: invalid type: map, expected a string at line 1 column 7"},
      {"name: a\nname: b\n", "duplicate entry with key \"name\" at line 2 column 1"},
      {"max_turns: -1\n", "max_turns: invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {"max_turns: x\n", "max_turns: invalid type: string \"x\", expected u32 at line 1 column 12"},
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      // A stray comma outside brackets stalls the YAML reader in endless empty documents.
      {",", "deserializing from YAML containing more than one document is not supported"},
      {"# c\n,name", "deserializing from YAML containing more than one document is not supported"},
      {"'a'\n,b\n", "deserializing from YAML containing more than one document is not supported"},
      {"- a\n- b\n", "OK"},
      {"just text\n", "invalid type: string \"just text\", expected struct SkillFrontmatter at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto r = read_yaml_text<Front>(c.text);
    // Success is turned into "OK", so accepted and refused texts share one table.
    EXPECT_EQ(r ? std::string("OK") : r.error().to_string(), c.expected) << c.text;
  }
  // The YAML reader's own syntax messages come with a position.
  auto r = read_yaml_text<Front>("name: [unclosed\n");
  ASSERT_FALSE(r);
  // Only the presence of a position is checked, as the message itself belongs to the library.
  EXPECT_TRUE(r.error().position);
  // Deep nesting (or an alias loop) stops at the recursion limit.
  std::string deep = "a: " + std::string(200, '[') + std::string(200, ']') + "\n";
  // The brackets are balanced, so the nesting is the only thing to refuse.
  r = read_yaml_text<Front>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
  // Aliases that multiply into millions of values are refused instead of expanded.
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it ten times, so l1 stands for 100 scalars and l7 for 10^8,
  // from a text of a few hundred bytes. Counting sequences as well, l0 to l4 cost about 123,000
  // nodes and l5 alone over 1.1 million, so the budget of 1,000,000 runs out inside l5.
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  r = read_yaml_text<Front>(laughs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "repetition limit exceeded");
}

}  // namespace
}  // namespace tevra::json
