/*
 * Checks JSON writing through the record layer: sample values go in and the exact text is
 * compared, including key order, omitted and null fields, escapes and replaced bytes. Some tests
 * also read the text back and compare the result with what was written. Others make a codec fail
 * partway and check that the caller's buffer is as it was before the call. A small path-like type
 * with its own codec supplies one of those failures.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "core/json/test_records.h"

namespace tevra::json {
namespace testing {

// A path-like field that must be valid UTF-8 to be written, as real paths are.
struct PathText {
  std::string bytes;
};
// `name` comes before `path`, so the failing field is not the first one to be written.
struct WithPath {
  std::string name;
  PathText path;
};

}  // namespace testing

template <>
struct Codec<testing::PathText> {
  static std::string expecting() { return "a string"; }
  static Status read(Reader& r, const Value& v, testing::PathText& out) {
    return Codec<std::string>::read(r, v, out.bytes);
  }
  // Looks at all bytes before writing, so a refused path adds no text of its own.
  static void write(Writer& w, const testing::PathText& p) {
    for (unsigned char c : p.bytes) {
      if (c >= 0x80) {  // good enough for the test: only ASCII paths are "valid"
        w.fail(std::string(path_not_utf8_message()));
        return;
      }
    }
    w.string(p.bytes);
  }
};
template <>
struct Describe<testing::WithPath> {
  static constexpr std::string_view name = "WithPath";
  static inline const auto fields = std::tuple{field("name", &testing::WithPath::name),
                                               field("path", &testing::WithPath::path)};
};

namespace {

using namespace tevra::json::testing;

// EXPECT_TRUE is used because ASSERT_TRUE needs a function returning void. A failed write yields
// an empty string, which then fails the caller's comparison too.
std::string line(const Record& r) {
  auto out = to_json_line(r);
  EXPECT_TRUE(out);
  return out ? *out : std::string();
}

TEST(Writer, DeclaredOrderAndOmission) {
  // The empty attachment list and the kUserInput origin are both left out; the next case has one
  // attachment and kSynthetic, and both keys appear.
  EXPECT_EQ(line(UserMessage{"t", "c", {}, Origin::kUserInput}), R"({"type":"user_message","at":"t","content":"c"})");
  EXPECT_EQ(
      line(UserMessage{"t", "c", {{AttachmentKind::kImage, "h", 3, 4}}, Origin::kSynthetic}),
      R"({"type":"user_message","at":"t","content":"c","attachments":[{"kind":"image","sha256":"h","width":3,"bytes":4}],"origin":"synthetic"})");
  // An unset title drops its key altogether, unlike the unset `suggestion` further down, which is
  // written as null.
  EXPECT_EQ(line(Header{10, "s", std::nullopt}), R"({"type":"header","schema_version":10,"session_id":"s"})");
  EXPECT_EQ(line(Header{10, "s", "T"}), R"({"type":"header","schema_version":10,"session_id":"s","custom_title":"T"})");
  // Optional keys that are written as null, and a defaulted key that is always written.
  EXPECT_EQ(
      line(ToolGuardResult{"t", {"g", std::nullopt, false, std::nullopt}}),
      R"({"type":"tool_guard_result","at":"t","report":{"tool_name":"g","raw_result_bytes":null,"global_backstop_applied":false,"suggestion":null}})");
  EXPECT_EQ(line(Cleared{}), R"({"type":"cleared"})");
  // A JSON value is written compactly with its keys sorted.
  EXPECT_EQ(line(SampleToolCall{"t", "i", nlohmann::json::parse(R"({"b":1,"a":{"d":[1.5],"c":null}})")}),
            R"({"type":"tool_call","at":"t","id":"i","input":{"a":{"c":null,"d":[1.5]},"b":1}})");
}

// The first case shows what is not escaped: the two bytes of a valid character, 0x7F and the
// slash. In the second, E2 82 is the cut-off start of a three-byte character and gives one U+FFFD,
// while ED can never be followed by A0, so ED A0 80 counts as three bad runs and gives three.
TEST(Writer, StringsAndBadUtf8) {
  EXPECT_EQ(line(SessionRenamed{"t", "q\"\t\x01\xC3\xA9\x7F/\\"}),
            "{\"type\":\"session_renamed\",\"at\":\"t\",\"new_title\":\"q\\\"\\t\\u0001\xC3\xA9\x7F/\\\\\"}");
  // Invalid UTF-8 from outside is replaced, never a failure; each bad run is one U+FFFD.
  EXPECT_EQ(line(SessionRenamed{"t",
                                "a\xFF"
                                "b\xE2\x82"
                                "c\xED\xA0\x80"}),
            "{\"type\":\"session_renamed\",\"at\":\"t\",\"new_title\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  // Here the bad byte sits inside a nlohmann::json string, so the replacement is made by dump()
  // and not by append_json_string().
  nlohmann::json bad = std::string("x\xFFy");
  EXPECT_EQ(line(SampleToolCall{"t", "i", bad}),
            "{\"type\":\"tool_call\",\"at\":\"t\",\"id\":\"i\",\"input\":\"x\xEF\xBF\xBDy\"}");
}

TEST(Writer, RoundTripThroughTheReader) {
  const Record records[] = {
      Header{10, "s", "title"},
      SessionRenamed{"t", "Plan \xE2\x9C\x93"},
      UserMessage{"t", "c\n", {{AttachmentKind::kImage, "h", 1, 2}}, Origin::kHookFeedback},
      Cleared{},
      RootCleared{"t"},
      ToolGuardResult{"t", {"g", 5, true, "hint"}},
  };
  for (const Record& r : records) {
    std::string text = line(r);
    auto back = read_json_line<Record>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    // The comparison is between whole Records, so the kind of record has to survive the trip as
    // well as its fields.
    EXPECT_EQ(*back, r) << text;
  }
}

TEST(Writer, FailureLeavesNothingBehind) {
  std::string buffer = "previous\n";
  // A successful append goes after the existing text and adds no newline.
  auto st = append_json(buffer, WithPath{"n", {"ok/path"}});
  ASSERT_TRUE(st);
  EXPECT_EQ(buffer, "previous\n{\"name\":\"n\",\"path\":\"ok/path\"}");
  buffer = "previous\n";
  // The name is valid and only the path fails, so the unchanged buffer shows that no half-written
  // object is left in it.
  st = append_json(buffer, WithPath{"n", {"bad\xFF"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(buffer, "previous\n");
}

TEST(Writer, PathsMustBeText) {
  std::string buffer = "x";
  // The first path is valid and the second is not, so the failure comes in the middle of an array.
  auto st = append_json(buffer, std::vector<std::filesystem::path>{"a/b", "c\xFF"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(buffer, "x");
  // Non-ASCII text is fine as long as it is valid UTF-8; only the quotes are escaped, and reading
  // gives back the same bytes.
  auto ok = to_json_line(std::filesystem::path("dir/\xC3\xA9 \"q\""));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "\"dir/\xC3\xA9 \\\"q\\\"\"");
  auto back = read_json_text<std::filesystem::path>(*ok);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->native(), "dir/\xC3\xA9 \"q\"");
}

TEST(Writer, OrderedJsonKeepsDeclaredOrder) {
  auto j = to_ordered_json(Settings{"m", {"a", "b"}, true});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"model":"m","allow":["a","b"],"flag":true})");
  // With nothing set, `model` and `flag` disappear, but the empty `allow` list is still written.
  auto empty = to_ordered_json(Settings{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"allow":[]})");
  // Unions outside the session log: newtype and unit variants, untagged values.
  EXPECT_EQ(*to_json_line(StopReason{OtherReason{"why"}}), R"({"Other":"why"})");
  EXPECT_EQ(*to_json_line(StopReason{EndTurn{}}), R"("EndTurn")");
  // An untagged value shows no sign of which alternative it holds: a plain name is a bare string,
  // and the detailed form is just its own object.
  EXPECT_EQ(*to_json_line(Author{std::string("bob")}), R"("bob")");
  EXPECT_EQ(*to_json_line(Author{DetailedAuthor{"n", std::nullopt}}), R"({"name":"n","email":null})");
  // Here the tag sits beside the command's own fields instead of wrapping them.
  EXPECT_EQ(*to_json_line(Handler{CommandHandler{"ls", 5}}), R"({"type":"command","command":"ls","timeout":5})");
}

}  // namespace
}  // namespace tevra::json
