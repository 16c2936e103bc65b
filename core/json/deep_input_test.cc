// Every reader of outside text in this library, fed nesting far beyond its limit and thousands of
// mutated documents: each answers with a value or an error and never exhausts the stack.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/nlohmann_text.h"
#include "tests/support/testing/mutate.h"
#include "tests/support/testing/testing.h"

namespace tevra::json {
namespace {

constexpr int kDeep = 20000;

// A dotted key or header of `n` parts: "a.a.a".
std::string dotted(int n) { return "a" + tevra::testing::repeat(".a", n - 1); }

// Walks a value the way its users do (copy, compare, write out), so a tree that is too deep for
// them crashes here rather than passing unnoticed.
void use(const nlohmann::json& v) {
  // Copying, comparing and dumping each visit the whole tree. The dump replaces invalid UTF-8,
  // since the default handler would throw on the broken bytes that mutated documents can carry.
  nlohmann::json copy = v;
  EXPECT_TRUE(copy == v);
  (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// Going through to_nlohmann puts the conversion under the same test as the walk that follows.
void use(const Value& v) { use(to_nlohmann(v)); }

// One reader: the error text, or none when it read a value (which it then uses).
struct TextReader {
  std::string name;
  // Returns no text on success, so an empty optional means the document was read.
  std::function<std::optional<std::string>(std::string_view)> read;
};

// Fits results whose error has to_string(). The value is used before success is reported, so a
// tree that parses but is too deep to handle still fails the test.
template <class R>
std::optional<std::string> outcome(R r) {
  if (!r) return r.error().to_string();
  use(*r);
  return std::nullopt;
}

const std::vector<TextReader>& readers() {
  // The names are the keys that the test tables and seeds look up through reader(). The boolean
  // given to the TOML parser matches what read_toml_text passes: true for the document family,
  // false for the value tree.
  static const std::vector<TextReader> all = {
      {"json text", [](std::string_view t) { return outcome(parse_json_text(t)); }},
      {"nlohmann text",
       [](std::string_view t) -> std::optional<std::string> {
         // This parser's error is already plain text, so outcome(), which calls to_string() on it,
         // does not fit.
         auto r = parse_nlohmann_text(t);
         if (!r) return r.error();
         use(*r);
         return std::nullopt;
       }},
      {"toml document", [](std::string_view t) { return outcome(parse_toml_text(t, true)); }},
      {"toml value tree",
       [](std::string_view t) { return outcome(parse_toml_text(t, false, Family::kTomlValueTree)); }},
      {"yaml", [](std::string_view t) { return outcome(parse_yaml_text(t)); }},
  };
  return all;
}

const TextReader& reader(std::string_view name) {
  for (const auto& r : readers()) {
    if (r.name == name) return r;
  }
  // A misspelt name is recorded as a failure without stopping the test; the first reader is
  // returned so that the reference stays valid.
  ADD_FAILURE() << "no reader " << name;
  return readers().front();
}

TEST(DeepInput, NestingFarBeyondTheLimitIsAnError) {
  struct Case {
    std::string reader;
    std::string name;
    std::string text;
    // An empty string matches every error, so the YAML cases require a failure but leave its
    // wording open.
    std::string error;  // the start of the error text
  };
  const std::string deep_arrays = tevra::testing::repeat("[", kDeep) + tevra::testing::repeat("]", kDeep);
  const std::string deep_objects = tevra::testing::repeat(R"({"a":)", kDeep) + "1" + tevra::testing::repeat("}", kDeep);
  // The columns point at the bracket that opens level 128. For arrays that is column 128; each
  // {"a": takes five characters, so for objects it is 127 * 5 + 1 = 636. In the case with brackets
  // inside strings, the outer object is level 1 and "d": fills four columns, so the 127th bracket
  // stands at 4 + 127 = 131. The joined header and key have 100 parts each: either alone is within
  // the limit, and only their sum exceeds it.
  const Case cases[] = {
      {"json text", "arrays", deep_arrays, "recursion limit exceeded at line 1 column 128"},
      {"json text", "objects", deep_objects, "recursion limit exceeded at line 1 column 636"},
      {"nlohmann text", "arrays", deep_arrays, "recursion limit exceeded at line 1 column 128"},
      {"nlohmann text", "objects", deep_objects, "recursion limit exceeded at line 1 column 636"},
      {"nlohmann text", "brackets inside strings do not count",
       R"({"s":"[[[{{{\"[",)"
       "\n"
       R"("d":)" +
           tevra::testing::repeat("[", kDeep) + tevra::testing::repeat("]", kDeep) + "}",
       "recursion limit exceeded at line 2 column 131"},
      {"nlohmann text", "unclosed", tevra::testing::repeat("[", kDeep),
       "recursion limit exceeded at line 1 column 128"},
      {"toml document", "dotted keys", dotted(kDeep) + " = 1\n", "recursion limit exceeded at line 1 column "},
      {"toml document", "table header", "[" + dotted(kDeep) + "]\nx = 1\n",
       "recursion limit exceeded at line 1 column "},
      {"toml document", "array of tables", "[[" + dotted(kDeep) + "]]\nx = 1\n",
       "recursion limit exceeded at line 1 column "},
      {"toml document", "quoted parts", "[" + tevra::testing::repeat(R"("a.b".)", kDeep) + "x]\n",
       "recursion limit exceeded"},
      {"toml document", "inline arrays", "x = " + deep_arrays + "\n", "recursion limit exceeded at line 1 column "},
      {"toml document", "inline tables",
       "x = " + tevra::testing::repeat("{a = ", kDeep) + "1" + tevra::testing::repeat("}", kDeep) + "\n",
       "recursion limit exceeded at line 1 column "},
      {"toml document", "dotted keys inside an inline table", "x = {" + dotted(kDeep) + " = 1}\n",
       "recursion limit exceeded at line 1 column "},
      {"toml document", "header and key together", "[" + dotted(100) + "]\n" + dotted(100) + " = 1\n",
       "recursion limit exceeded at line 2 column "},
      {"toml value tree", "dotted keys", dotted(kDeep) + " = 1\n", "recursion limit exceeded"},
      {"toml value tree", "table header", "[" + dotted(kDeep) + "]\n", "recursion limit exceeded"},
      {"yaml", "flow sequences", deep_arrays, ""},
      {"yaml", "flow mappings", tevra::testing::repeat("{a: ", kDeep) + "1" + tevra::testing::repeat("}", kDeep), ""},
      {"yaml", "block mappings",
       [] {
         std::string s;
         // Line i is indented by i spaces, so the text grows with the square of the depth: 2000
         // levels make about 2 million characters, while kDeep levels would make about 200
         // million.
         for (int i = 0; i < 2000; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
         return s;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    const auto error = reader(c.reader).read(c.text);
    // Must be fatal, because the next check dereferences the error.
    ASSERT_TRUE(error.has_value()) << c.reader << ": " << c.name;
    EXPECT_TRUE(error->starts_with(c.error)) << c.reader << ": " << c.name << ": " << *error;
  }
}

TEST(DeepInput, NestingJustInsideTheLimitReads) {
  struct Case {
    std::string reader;
    std::string name;
    std::string text;
    bool reads;
  };
  // Arrays, objects and dotted keys read at 127 levels and fail at 128. A table header reaches the
  // limit one part sooner, at 127. The last case makes sure that dots in strings, numbers and a
  // comment do not upset an ordinary document.
  const Case cases[] = {
      {"json text", "127 arrays", tevra::testing::repeat("[", 127) + tevra::testing::repeat("]", 127), true},
      {"json text", "128 arrays", tevra::testing::repeat("[", 128) + tevra::testing::repeat("]", 128), false},
      {"nlohmann text", "127 arrays", tevra::testing::repeat("[", 127) + tevra::testing::repeat("]", 127), true},
      {"nlohmann text", "128 arrays", tevra::testing::repeat("[", 128) + tevra::testing::repeat("]", 128), false},
      {"nlohmann text", "127 objects", tevra::testing::repeat(R"({"a":)", 127) + "1" + tevra::testing::repeat("}", 127),
       true},
      {"nlohmann text", "128 objects", tevra::testing::repeat(R"({"a":)", 128) + "1" + tevra::testing::repeat("}", 128),
       false},
      {"toml document", "key of 127 parts", dotted(127) + " = 1\n", true},
      {"toml document", "key of 128 parts", dotted(128) + " = 1\n", false},
      {"toml document", "header of 126 parts", "[" + dotted(126) + "]\n", true},
      {"toml document", "header of 127 parts", "[" + dotted(127) + "]\n", false},
      {"toml document", "a usual configuration",
       "default = \"a\"\n[profiles.a]\nmodel = 'm.1' # a.b.c\nx = [1.5, 2.5, {y.z = \"\"\"q.r\n.s\"\"\"}]\n"
       "[[custom]]\nmodel = \"a.b\"\n[features.skills.dirs]\nlist = [\"a.b\", 'c.d']\n",
       true},
  };
  for (const auto& c : cases) {
    const auto error = reader(c.reader).read(c.text);
    EXPECT_EQ(!error.has_value(), c.reads) << c.reader << ": " << c.name << ": " << error.value_or("");
  }
  // A record read from text far too deep reports the same, positioned.
  auto r = read_json_text<std::vector<int>>(tevra::testing::repeat("[", kDeep));
  // The brackets are never closed, yet the depth error wins because it is met before the end of
  // the text. It also comes before any complaint about element types, since the record is read
  // only after the whole tree has parsed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// Openers of nested levels in JSON, TOML and YAML, along with quotes that start a string.
constexpr std::string_view kRuns[] = {
    "[", "{", "{\"a\":", "a.", "[a.", "{a = ", "- ", "  - ", "{a: ", "[[", "\"", "'''"};
// The characters are mostly punctuation with meaning in these formats. The last two bytes are not
// valid UTF-8 together. The final number comes to 5000, still far above the 128-level limit.
const tevra::testing::Damage kDamage{"[]{}\"':,.=\n#-&*| \\ax0\xc3\xff", kRuns, kDeep / 4};

// Values and errors are both acceptable here, so the outcome is dropped. What counts is that
// reading returns and that any value read survives use().
TEST(DeepInput, MutatedDocumentsNeverCrashAReader) {
  // Each seed is paired with the name of its reader and mixes nesting with features of its format,
  // such as escapes, dates, block text and aliases.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"json text", R"({"type":"user_message","content":[{"text":"a","b":[1,2.5,null,true,{"c":"\u00e9"}]}],"n":-3})"},
      {"nlohmann text",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":[1]}"}}]}}],"logid":"x"})"},
      {"toml document",
       "default = \"a\"\n[profiles.a]\nmodel = \"m\"\nmax_tokens = 10\nx = [1, [2, {y = 3}]]\n[[custom]]\nmodel = 'c'\n"},
      {"toml value tree", "[a.b]\nc.d = {e = [1, 2]}\n[[f]]\ng = 1979-05-27T07:32:00Z\n"},
      {"yaml", "name: s\ndescription: |\n  text\nlist:\n  - a\n  - {b: [1, 2]}\nanchor: &x [1]\nref: *x\n"},
  };
  // One generator serves all seeds in turn, so adding, moving or resizing a seed can change the
  // documents made for those after it.
  std::mt19937 rng(20240611);  // fixed: the same documents on every run
  for (const auto& [name, seed] : seeds) {
    const TextReader& r = reader(name);
    for (int i = 0; i < 1500; ++i) {
      const std::string text = tevra::testing::mutate(seed, kDamage, rng);
      (void)r.read(text);
      // Stops at a fatal failure only; a failed comparison in use() is non-fatal and lets the loop
      // go on.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tevra::json
