/*
 * Checks how TOML text becomes C++ records and what the errors say when it cannot. Small record
 * types are declared first, then Describe specialisations list their keys and defaults, and the
 * tests read text into Config through them. Errors are compared word for word, key path included,
 * so a change of wording in the reader shows up here. The same Config is read under two families,
 * kTomlDocument and kTomlValueTree, which differ in positions, date-times, surplus array elements
 * and some enum messages. Other tests call parse_toml_text and from_toml directly, to check
 * refusals made before parsing and the conversion of a node parsed elsewhere.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/json/toml_node.h"

namespace tevra::json {
namespace testing {

// The enumerators stand in the same order as the strings in the matching Describe names; keep the
// two in step when adding one.
enum class Provider { kAnthropic, kOpenaiCompat };
enum class Effort { kLow, kMedium, kHigh };
enum class Source { kDefault, kCustom };

struct Active {
  Source source = Source::kDefault;
  std::string model;
  std::optional<Effort> reasoning_effort;
};

// The initializers here differ on purpose from the defaults in Describe<c::Profile>: a profile
// without max_tokens must read as 16384, not 0, which shows that the described default was
// applied.
struct Profile {
  Provider provider = Provider::kAnthropic;
  std::string model;
  std::uint32_t max_tokens = 0;
  // The 8-bit type sets the only range the tests expect: 255 reads, while 256 and -1 are refused
  // as not fitting u8.
  std::uint8_t soft_pct = 0;
  std::optional<Effort> reasoning_effort;
};

// Neither key has a default, so an entry with only a model fails with "missing field `base_url`".
struct Custom {
  std::string model;
  std::string base_url;
};

struct Section {
  // False here, but true in both defaults below, so a test that sees true knows that the value
  // came from a description and not from this initializer.
  bool enabled = false;
  std::vector<std::string> roots;
};

struct Config {
  std::string default_profile;
  // Keyed by the header part after "profiles": [profiles.x] fills the entry "x".
  std::map<std::string, Profile> profiles;
  Section section;
  std::optional<Active> active;
  // Filled from [[custom]] entries or an inline array; a single [custom] table is refused, as a
  // map where a sequence is expected.
  std::vector<Custom> custom;
};

}  // namespace testing

namespace c = tevra::json::testing;

// Explicit specialisations must be declared before anything instantiates Describe for these types,
// so they all come ahead of the first read_toml_text<Config>.
template <>
struct Describe<c::Provider> {
  static constexpr std::string_view name = "ProviderKind";
  static constexpr std::array<std::string_view, 2> names{"anthropic", "openai_compat"};
};
template <>
struct Describe<c::Effort> {
  static constexpr std::string_view name = "ReasoningEffort";
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};
template <>
struct Describe<c::Source> {
  static constexpr std::string_view name = "ActiveSource";
  static constexpr std::array<std::string_view, 2> names{"default", "custom"};
};
template <>
struct Describe<c::Active> {
  // This name is part of the expected messages ("expected struct Active with 3 elements"), so
  // changing it changes the tests' texts.
  static constexpr std::string_view name = "Active";
  // The order matters, because a record can also be written as an array: ["custom", "m"] fills
  // source, then model. The number of fields shows in messages too, as the 3 in "with 3 elements".
  static inline const auto fields = std::tuple{field("source", &c::Active::source, defaulted),
                                               field("model", &c::Active::model),
                                               field("reasoning_effort", &c::Active::reasoning_effort, omit_if_none)};
};
template <>
struct Describe<c::Profile> {
  static constexpr std::string_view name = "Profile";
  static inline const auto fields = std::tuple{field("provider", &c::Profile::provider),
                                               field("model", &c::Profile::model),
                                               field("max_tokens", &c::Profile::max_tokens, with_default(16384u)),
                                               field("soft_pct", &c::Profile::soft_pct, with_default(80)),
                                               field("reasoning_effort", &c::Profile::reasoning_effort, omit_if_none)};
};
template <>
struct Describe<c::Custom> {
  static constexpr std::string_view name = "CustomModel";
  static inline const auto fields = std::tuple{field("model", &c::Custom::model),
                                               field("base_url", &c::Custom::base_url)};
};
template <>
struct Describe<c::Section> {
  static constexpr std::string_view name = "Section";
  // The default for enabled applies when the section is present but lacks the key; a missing
  // section takes the whole-record default given in Describe<c::Config>.
  static inline const auto fields = std::tuple{field("enabled", &c::Section::enabled, with_default(true)),
                                               field("roots", &c::Section::roots, defaulted)};
};
template <>
struct Describe<c::Config> {
  static constexpr std::string_view name = "Config";
  // No key is required at this level, so an empty text is a valid Config. The section default is
  // spelled out as {true, {}} because a plain c::Section{} would have enabled false.
  static inline const auto fields = std::tuple{
      field("default", &c::Config::default_profile, defaulted), field("profiles", &c::Config::profiles, defaulted),
      field("section", &c::Config::section, with_default(c::Section{true, {}})),
      field("active", &c::Config::active, omit_if_none), field("custom", &c::Config::custom, defaulted)};
};

namespace {

using namespace tevra::json::testing;

// The message with its key path, without the position (checked separately).
std::string doc_error(const std::string& text, Family family = Family::kTomlDocument) {
  auto r = read_toml_text<Config>(text, family);
  // Success is reported as "OK", so accepted and refused texts can share one table of cases.
  if (r) return "OK";
  ReadError e = r.error();
  // Without a position, to_string() ends after the key path, and the expected texts need no " at
  // line L column C".
  e.position.reset();
  return e.to_string();
}

// The expected text is either "OK" or the complete error message, not a fragment of it.
struct TomlCase {
  std::string toml;
  std::string expected;
};

TEST(TomlDocument, RecordsAndDefaults) {
  auto r = read_toml_text<Config>("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->default_profile, "");
  EXPECT_TRUE(r->profiles.empty());
  EXPECT_TRUE(r->section.enabled);
  EXPECT_FALSE(r->active);

  // Unknown keys stand at three levels here (the root, a profile and a custom entry), and none of
  // them may cause an error.
  r = read_toml_text<Config>(R"(
unknown = { deep = [1, 2] }
[profiles.x]
provider = "openai_compat"
model = "m"
extra = 1
[active]
model = "a"
[[custom]]
model = "c"
base_url = "u"
what = true
)");
  // The streamed r.error() is evaluated only if the assertion fails, so it is not called on a
  // result that holds a value.
  ASSERT_TRUE(r) << r.error().to_string();
  const Profile& p = r->profiles.at("x");
  EXPECT_EQ(p.provider, Provider::kOpenaiCompat);
  EXPECT_EQ(p.max_tokens, 16384u);
  EXPECT_EQ(p.soft_pct, 80);
  EXPECT_FALSE(p.reasoning_effort);
  ASSERT_TRUE(r->active);
  EXPECT_EQ(r->active->source, Source::kDefault);
  ASSERT_EQ(r->custom.size(), 1u);
  EXPECT_EQ(r->custom[0].base_url, "u");

  // Positional records: the array of two strings equals the table form; surplus is ignored.
  for (const char* form : {"active = [\"custom\", \"m\"]", "active = [\"custom\", \"m\", \"low\", 5]",
                           "active = { source = \"custom\", model = \"m\" }"}) {
    // In the four-element form "low" fills reasoning_effort and the 5 is dropped. The value-tree
    // family refuses an array that long, as LoaderMessages checks.
    r = read_toml_text<Config>(form);
    ASSERT_TRUE(r) << form << ": " << r.error().to_string();
    EXPECT_EQ(r->active->source, Source::kCustom);
    EXPECT_EQ(r->active->model, "m");
  }
  // A date-time in place of a record is a table without keys.
  r = read_toml_text<Config>("section = 1979-05-27T07:32:00Z");
  ASSERT_TRUE(r) << r.error().to_string();
  // Here the section key is present, so true comes from the default of the field enabled, not from
  // the default of the whole section as in the empty text above.
  EXPECT_TRUE(r->section.enabled);
}

TEST(TomlDocument, Messages) {
  // A profile with both required keys and a final line end: a line appended to it lands in
  // [profiles.x] and is the only thing that can fail.
  const std::string prof = "[profiles.x]\nprovider = \"anthropic\"\nmodel = \"m\"\n";
  // For "active = []" the length 1 is not the array's size: element 0, source, has a default, so
  // the first element really missed is model, at index 1. The limits are tested from both sides,
  // such as 4294967295 read and 4294967296 refused for u32.
  const TomlCase cases[] = {
      {"[profiles.x]\nmodel = \"m\"\n", "missing field `provider` for key `profiles.x`"},
      {"[profiles.x]\nprovider = \"anthropic\"\n", "missing field `model` for key `profiles.x`"},
      {"[profiles.x]\nprovider = \"Anthropic\"\nmodel = \"m\"\n",
       "unknown variant `Anthropic`, expected `anthropic` or `openai_compat` for key `profiles.x.provider`"},
      {prof + "reasoning_effort = \"off\"\n",
       "unknown variant `off`, expected one of `low`, `medium`, `high` for key `profiles.x.reasoning_effort`"},
      {prof + "max_tokens = 4294967295\n", "OK"},
      {prof + "max_tokens = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `profiles.x.max_tokens`"},
      {prof + "soft_pct = 255\n", "OK"},
      {prof + "soft_pct = 256\n", "invalid value: integer `256`, expected u8 for key `profiles.x.soft_pct`"},
      {prof + "soft_pct = -1\n", "invalid value: integer `-1`, expected u8 for key `profiles.x.soft_pct`"},
      {prof + "soft_pct = 1.5\n", "invalid type: floating point `1.5`, expected u8 for key `profiles.x.soft_pct`"},
      {prof + "soft_pct = \"5\"\n", "invalid type: string \"5\", expected u8 for key `profiles.x.soft_pct`"},
      {"active = []", "invalid length 1, expected struct Active with 3 elements for key `active`"},
      {"active = 5", "invalid type: integer `5`, expected struct Active for key `active`"},
      {"active = 1979-05-27T07:32:00Z", "missing field `model` for key `active`"},
      {"default = 1979-05-27T07:32:00Z", "invalid type: map, expected a string for key `default`"},
      {"[custom]\nmodel = \"m\"\n", "invalid type: map, expected a sequence for key `custom`"},
      {"[[custom]]\nmodel = \"m\"\n", "missing field `base_url` for key `custom`"},
      {"custom = []", "OK"},
      {"profiles = 5", "invalid type: integer `5`, expected a map for key `profiles`"},
      {"profiles = [1]", "invalid type: sequence, expected a map for key `profiles`"},
      {"profiles = 1979-05-27", "invalid type: string \"1979-05-27\", expected struct Profile for key `profiles`"},
      // Unit variants: a string, or a table of one entry holding an empty table or array.
      {"active = { model = \"m\", source = { custom = {} } }", "OK"},
      {"active = { model = \"m\", source = { custom = [] } }", "OK"},
      {"active = { model = \"m\", source = { custom = { a = 1 } } }", "expected empty table for key `active.source`"},
      {"active = { model = \"m\", source = { custom = [1] } }", "expected empty array for key `active.source`"},
      {"active = { model = \"m\", source = { custom = 1 } }", "expected table, found integer for key `active.source`"},
      {"active = { model = \"m\", source = { custom = \"x\" } }",
       "expected table, found string for key `active.source`"},
      {"active = { model = \"m\", source = {} }", "wanted exactly 1 element, found 0 elements for key `active.source`"},
      {"active = { model = \"m\", source = { custom = {}, default = {} } }",
       "wanted exactly 1 element, more than 1 element for key `active.source`"},
      {"active = { model = \"m\", source = 5 }", "wanted string or table for key `active.source`"},
      {"active = { model = \"m\", source = [] }", "wanted string or table for key `active.source`"},
      {"active = { model = \"m\", source = 1979-05-27T07:32:00Z }", "wanted string or table for key `active.source`"},
      {"active = { model = \"m\", source = { nope = {} } }",
       "unknown variant `nope`, expected `default` or `custom` for key `active.source`"},
  };
  for (const TomlCase& c : cases) EXPECT_EQ(doc_error(c.toml), c.expected) << c.toml;
}

TEST(TomlDocument, PositionsAndSyntax) {
  auto r = read_toml_text<Config>(
      "default = \"d\"\n\n[profiles.x]\nprovider = \"anthropic\"\nmodel = \"m\"\nmax_tokens = -5\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid value: integer `-5`, expected u32 for key `profiles.x.max_tokens` at line 6 column 14");
  // A key defined twice is a syntax error from the TOML reader, raised before any record is
  // filled, so it has a position but no key path.
  r = read_toml_text<Config>("default = \"a\"\ndefault = \"b\"\n");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().position);
  EXPECT_EQ(r.error().position->line, 2u);
  EXPECT_TRUE(r.error().key_path.empty());
  r = read_toml_text<Config>("default = ");
  ASSERT_FALSE(r);
  // Only the line is fixed; the column is left open because the TOML reader chooses it.
  EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos);
}

// Texts that break what the TOML library takes for granted (a table name after "[", a value
// where "}" stands in an array, the time's digits after a date and "T") are refused with an error
// before the library reads them; the texts beside them, each close to one rule, still read.
TEST(TomlDocument, TextsTheLibraryCannotTakeAreRefused) {
  // Unlike TomlCase, the error text here includes the position, since where the scan stops is part
  // of what is tested.
  struct Case {
    std::string text;
    std::string error;  // empty: the text reads
  };
  // Columns count bytes from 1, a tab as one: in "  [[ \t|x]]" the bar is at column 7. The
  // accepted texts show what must not be mistaken for a fault: "[" opening a line inside an array
  // is no header, a date followed by "T" may begin a key, and strings and comments are stepped
  // over.
  const Case cases[] = {
      {"[\n'", "expected bare key starting character or string delimiter, saw '\\n' at line 1 column 2"},
      {"[[[=", "expected bare key starting character or string delimiter, saw '[' at line 1 column 3"},
      {"[*.b", "expected bare key starting character or string delimiter, saw '*' at line 1 column 2"},
      {"[{e = [1, 2]}\n[[f]] 1979",
       "expected bare key starting character or string delimiter, saw '{' at line 1 column 2"},
      {"a = 1\n  [[ \t|x]]\n", "expected bare key starting character or string delimiter, saw '|' at line 2 column 7"},
      {"x = [1, [2, }]]\n", "expected value, saw '}' at line 1 column 13"},
      {"x = [\n  1,\n  # c\n}\n", "expected value, saw '}' at line 4 column 1"},
      {"g = 1979-05-27T&7:32:00Z\n", "expected 2-digit hour, saw '&' at line 1 column 16"},
      {"g = [1979-05-27t\\7:32:00Z]\n", "expected 2-digit hour, saw '\\' at line 1 column 17"},
      // Close to the rules, and sound.
      {"[ a . \"b\" ]\n[[ 'c' ]]\n[d]\n", ""},
      {"x = [\n[ [1], [2] ],\n[\n  3,\n],\n]\n", ""},
      {"x = [{a = 1}, {b = [{}]}]\n", ""},
      {"1979-05-27Tx = 1\ny = {1979-05-27Tz = 2}\n", ""},
      {"g = 1979-05-27T07:32:00Z\nh = 1979-05-27 07:32:00\ni = 1979-05-27 # T\nj = [1979-05-27t07:32:00]\n", ""},
      {"s = \"[*\"\nt = '''\n[*\n}'''\nu = \"1979-05-27T&\"\n", ""},
  };
  for (const auto& c : cases) {
    // The refusal comes from the scan that runs before conversion and sets its own position, so
    // the message must be the same when node positions are not kept.
    for (const bool keep : {true, false}) {
      auto r = parse_toml_text(c.text, keep);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
        continue;
      }
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(TomlDocument, FromAParsedNode) {
  // The text is well formed but gives model an integer, so parsing and conversion succeed and the
  // error arises only when the record is read.
  toml::table doc = toml::parse("[active]\nsource = \"custom\"\nmodel = 7\n");
  auto r = read_value<Config>(*from_toml(doc), Family::kTomlDocument);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid type: integer `7`, expected a string for key `active.model` at line 3 column 9");
  r = read_value<Config>(*from_toml(doc, false), Family::kTomlValueTree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `7`, expected a string for key `active.model`");
}

TEST(TomlValueTree, LoaderMessages) {
  const std::string prof = "[profiles.a]\nprovider = \"anthropic\"\nmodel = \"m\"\n";
  // Several texts repeat ones from Messages with another outcome. A date-time counts as a string
  // here, so "active = 1979-05-27T07:32:00Z" is a wrong type rather than a table lacking model,
  // and a fourth element in the array for active is an error instead of being ignored.
  const TomlCase cases[] = {
      {prof + "max_tokens = \"x\"\n", "invalid type: string \"x\", expected u32 for key `profiles.a.max_tokens`"},
      {"default = 1979-05-27T07:32:00Z", "OK"},
      {"active = 1979-05-27T07:32:00Z",
       "invalid type: string \"1979-05-27T07:32:00Z\", expected struct Active for key `active`"},
      {"section = 1979-05-27T07:32:00Z",
       "invalid type: string \"1979-05-27T07:32:00Z\", expected struct Section for key `section`"},
      {"active = [\"default\", \"m\", \"low\", \"x\"]",
       "invalid length 4, expected fewer elements in array for key `active`"},
      {"active = [\"default\", \"m\", \"low\"]", "OK"},
      {"active = []", "invalid length 1, expected struct Active with 3 elements for key `active`"},
      {"[profiles.a]\nprovider = 5\nmodel = \"m\"\n",
       "invalid type: unit variant, expected string only for key `profiles.a.provider`"},
      {"[profiles.a]\nprovider = 1979-05-27T07:32:00Z\nmodel = \"m\"\n",
       "invalid type: unit variant, expected string only for key `profiles.a.provider`"},
      {"[profiles.a]\nprovider = { openai_compat = {} }\nmodel = \"m\"\n", "OK"},
      {"[profiles.a]\nprovider = {}\nmodel = \"m\"\n",
       "wanted exactly 1 element, found 0 elements for key `profiles.a.provider`"},
      {"[profiles.a]\nmodel = \"m\"\n", "missing field `provider` for key `profiles.a`"},
  };
  for (const TomlCase& c : cases) {
    auto r = read_toml_text<Config>(c.toml, Family::kTomlValueTree);
    std::string got = r ? "OK" : r.error().to_string();
    EXPECT_EQ(got, c.expected) << c.toml;
    if (!r) {
      // Checks the field itself as well as the text, since callers can read position without going
      // through to_string().
      EXPECT_FALSE(r.error().position) << c.toml;
    }
  }
  // The document family refuses this same text as a map; here the date-time must arrive in the
  // string field with its text unchanged.
  auto r = read_toml_text<Config>("default = 1979-05-27T07:32:00Z", Family::kTomlValueTree);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->default_profile, "1979-05-27T07:32:00Z");
}

}  // namespace
}  // namespace tevra::json
