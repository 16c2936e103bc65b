/*
 * Checks the exact error texts and the values that the JSON readers give for the small records of
 * test_records.h. Many tests walk a table of inputs: a reader runs on each input, outcome() turns
 * the result into a string, and that string must equal the expected one. The three readers differ
 * in where their errors stand. read_json_line gives a position for syntax and the tag but none for
 * the record's own keys, read_json_text gives one for those keys too, and read_json_value gives
 * none because it starts from a parsed value.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "core/json/test_records.h"

namespace tevra::json {
namespace {

using namespace tevra::json::testing;

// Turns success and failure into one string so that both fit the same table column. The value read
// is dropped, so an OK row proves acceptance and says nothing of the fields.
template <class T>
std::string outcome(const ReadResult<T>& r) {
  return r ? std::string("OK") : r.error().to_string();
}

struct Case {
  std::string input;
  std::string expected;  // "OK" or the exact display text
};

// Follows the order of the tags array in Describe<Record>. The comparison is exact, so adding,
// renaming or moving a tag there means changing this text too.
constexpr const char* kAllTags =
    "`header`, `session_renamed`, `user_message`, `cleared`, `root_cleared`, "
    "`tool_guard_result`, `tool_call`";

// A bad tag is reported at its end: the closing quote of `nope` is character 14. A repeated `type`
// is reported at the second key, whose closing quote is character 24. For u32, -1 and 4294967296
// are integers out of range, hence an invalid value, while 1e2 is a floating point number and an
// invalid type even though it equals 100. An integer past 64 bits is also shown as floating point.
// In array lines the tag is not counted, so `["session_renamed","t"]` has length 1.
TEST(SessionFamily, TwoStageErrors) {
  const Case cases[] = {
      // First stage: syntax and the tag, with a position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"cleared"} x)", "trailing characters at line 1 column 20"},
      {R"({"type":"cleared"}{})", "trailing characters at line 1 column 19"},
      {R"({"type":"cleared"})"
       "\r\n ",
       "OK"},
      {"5", "invalid type: integer `5`, expected internally tagged enum SessionRecord at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum SessionRecord at line 1 column 3"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"nope"})",
       std::string("unknown variant `nope`, expected one of ") + kAllTags + " at line 1 column 14"},
      {R"({"type":"Header"})",
       std::string("unknown variant `Header`, expected one of ") + kAllTags + " at line 1 column 16"},
      {R"({"at":"t"})", "missing field `type` at line 1 column 10"},
      {R"({"type":"cleared","type":"cleared"})", "duplicate field `type` at line 1 column 24"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[true]", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
      // Second stage: the kind's own keys, without a position.
      {R"({"type":"session_renamed","at":"t"})", "missing field `new_title`"},
      {R"({"type":"session_renamed","at":"t","new_title":"a","new_title":"b"})", "duplicate field `new_title`"},
      {R"({"type":"user_message","at":"t","content":"c","attachments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"user_message","at":"t","content":"c","origin":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"user_message","at":"t","content":"c","origin":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"user_message","at":"t","content":"c","origin":{"synthetic":null,"x":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"user_message","at":"t","content":"c","origin":"x"})",
       "unknown variant `x`, expected one of `user_input`, `synthetic`, `hook_feedback`"},
      {R"({"type":"user_message","at":"t","content":"c","origin":{"synthetic":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"user_message","at":"t","content":"c","attachments":[{"kind":"video"}]})",
       "unknown variant `video`, expected `image`"},
      {R"({"type":"header","schema_version":-1,"session_id":"s"})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"header","schema_version":4294967296,"session_id":"s"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"header","schema_version":"10","session_id":"s"})", "invalid type: string \"10\", expected u32"},
      {R"({"type":"header","schema_version":1.5,"session_id":"s"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"header","schema_version":1e2,"session_id":"s"})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"type":"header","schema_version":18446744073709551616,"session_id":"s"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"type":"tool_guard_result","at":"t","report":{"tool_name":"g","global_backstop_applied":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"tool_call","at":"t","id":"i"})", "missing field `input`"},
      // Array lines.
      {R"(["session_renamed","t"])",
       "invalid length 1, expected struct variant SessionRecord::SessionRenamed with 2 elements"},
      {R"(["session_renamed","t","a","b"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["root_cleared"])", "invalid length 0, expected struct variant SessionRecord::RootCleared with 1 element"},
      {R"(["root_cleared","t","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["cleared",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["tool_guard_result","t",["g"]])", "invalid length 1, expected struct GuardReport with 4 elements"},
      {R"(["header",10])", "invalid length 1, expected struct variant SessionRecord::Header with 3 elements"},
  };
  for (const Case& c : cases) {
    // The input is added to the failure message because all rows fail at this same source line.
    EXPECT_EQ(outcome(read_json_line<Record>(c.input)), c.expected) << c.input;
  }
}

// Checks the values behind accepted spellings, which OK rows cannot show. The variable r is
// reused, so each read needs its own ASSERT before *r is looked at.
TEST(SessionFamily, AcceptedForms) {
  // The tag may stand anywhere; unknown keys are skipped whatever their value.
  auto r = read_json_line<Record>(
      R"({"at":"t","x":{"deep":[1,{"y":null}]},"new_title":"Plan","type":"session_renamed"})");
  // ASSERT leaves the test on failure, so *r below is reached only with a value. The streamed text
  // is evaluated only on failure, so error() is not called on a successful result.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::get<SessionRenamed>(*r), (SessionRenamed{"t", "Plan"}));

  // Cleared has no fields, so even `at` is an unknown key here and is skipped together with `z`.
  r = read_json_line<Record>(R"({"type":"cleared","at":"t","z":[[]]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Cleared>(*r));
  r = read_json_line<Record>(R"(["cleared"])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Cleared>(*r));

  // Defaulted keys: absent gives the default; the unit variant in its map forms.
  for (const char* origin :
       {"", R"(,"origin":"user_input")", R"(,"origin":{"user_input":null})", R"(,"origin":{"user_input":{}})"}) {
    // The first literal leaves the object open. An origin fragment brings its own leading comma,
    // and the brace added last closes the object.
    r = read_json_line<Record>(std::string(R"({"type":"user_message","at":"t","content":"c")") + origin + "}");
    ASSERT_TRUE(r) << origin << ": " << r.error().to_string();
    EXPECT_EQ(std::get<UserMessage>(*r), (UserMessage{"t", "c", {}, Origin::kUserInput}));
  }
  // An array may stop early where the remaining fields have defaults: attachments and origin are
  // filled in here. `session_renamed` has no defaults, so stopping early is an error there.
  r = read_json_line<Record>(R"(["user_message","t","c"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<UserMessage>(*r).origin, Origin::kUserInput);
  // The attachment is an array too, read in the field order kind, sha256, width, bytes, so 3 is
  // the width and 4 the bytes.
  r = read_json_line<Record>(R"(["user_message","t","c",[["image","h",3,4]],{"synthetic":null}])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::get<UserMessage>(*r),
            (UserMessage{"t", "c", {{AttachmentKind::kImage, "h", 3, 4}}, Origin::kSynthetic}));

  // Null reads as absent for an optional key; absent optional and defaulted keys.
  r = read_json_line<Record>(R"({"type":"header","schema_version":11,"session_id":"s","custom_title":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Header>(*r), (Header{11, "s", std::nullopt}));
  // In an object the optionals and the defaulted flag may be left out. The array form `["g"]` of
  // the same report is refused in TwoStageErrors, so the two forms do not accept the same
  // omissions.
  r = read_json_line<Record>(R"({"type":"tool_guard_result","at":"t","report":{"tool_name":"g"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ToolGuardResult>(*r).report, (GuardReport{"g", std::nullopt, false, std::nullopt}));

  // A JSON value keeps null as null.
  r = read_json_line<Record>(R"({"type":"tool_call","at":"t","id":"i","input":null})");
  ASSERT_TRUE(r);
  // The key itself is still required: a tool call without `input` fails with a missing field, so
  // null and absent stay distinct.
  EXPECT_TRUE(std::get<SampleToolCall>(*r).input.is_null());
}

TEST(JsonTextFamily, PositionsOnEveryMessage) {
  const Case cases[] = {
      {R"({"model":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"model\":\"a\",\n \"model\":\"b\"}", "duplicate field `model` at line 2 column 8"},
      {R"({"allow":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"flag":"5"})", "invalid type: string \"5\", expected a boolean at line 1 column 11"},
      {R"(["m",["a"],true,1])", "trailing characters at line 1 column 17"},
      {R"(["m",["a"],true])", "OK"},
      {R"(["m"])", "OK"},
      {"7", "invalid type: integer `7`, expected struct Settings at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a", "EOF while parsing a string at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
      {"{\"a\":x}", "expected value at line 1 column 6"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"a\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"a\":1e999}", "number out of range at line 1 column 6"},
      {"{\n  \"model\": \"x\"\n} y", "trailing characters at line 3 column 3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_json_text<Settings>(c.input)), c.expected) << c.input;
  }
}

// The deepest accepted nesting is 127 levels. The error stands at the bracket that opens level
// 128, hence column 128, and the closing brackets play no part.
TEST(JsonTextFamily, RecursionLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_text(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse_json_text(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Objects count as levels too, and the limit holds for log lines.
  std::string objects;
  // Each step adds five characters and one level, so the 128th brace is character 127 * 5 + 1 =
  // 636. Record has no key `a`, so skipped values count towards the depth as well.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(outcome(read_json_line<Record>(objects)), "recursion limit exceeded at line 1 column 636");
}

// Unlike Record, Handler takes an index as its tag, and 0 means `command`. A bad tag is reported
// at the tag, as with 7 at column 9. Field errors move to the closing brace: the timeout -1 ends
// at column 44, but its error stands at 45.
TEST(JsonTextFamily, InternallyTaggedHandlers) {
  const Case cases[] = {
      {R"({"type":"command","command":"x"})", "OK"},
      {R"({"command":"x","type":"command"})", "OK"},
      {R"({"type":0,"command":"x"})", "OK"},
      {R"(["command","x",5])", "OK"},
      // The body of a tagged record is read whole, so a surplus element is counted.
      {R"(["command","x",5,1])", "invalid length 3, expected 2 elements in sequence at line 1 column 19"},
      {R"(["command"])",
       "invalid length 0, expected struct variant RawHookHandler::Command with 2 elements at line 1 column 11"},
      {R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 2 at line 1 column 9"},
      {R"({"type":"Command"})", "unknown variant `Command`, expected `command` or `prompt` at line 1 column 17"},
      {R"({"command":"x"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"command"})", "missing field `command` at line 1 column 18"},
      // Errors in the handler's own keys stand at the end of the handler.
      {R"({"type":"command","command":"x","timeout":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {R"({"type":"command","timeout":1.5,"command":"x"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {R"({"type":"prompt","prompt":"p","extra":[1,2]})", "OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_json_text<Handler>(c.input)), c.expected) << c.input;
  }
  auto r = read_json_text<Handler>(R"({"type":0,"command":"ls","timeout":30})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<CommandHandler>(*r).command, "ls");
  // An optional equals a plain number only when it holds a value, so this also checks that timeout
  // was set.
  EXPECT_EQ(std::get<CommandHandler>(*r).timeout, 30u);
}

TEST(JsonTextFamily, ValueReadWholeReportsItsEnd) {
  // A codec that takes a value whole before checking it puts every inner error at its end.
  const Case cases[] = {
      {"{\"Stop\": [{\"type\": \"command\"}],\n \"Pre\": []\n}", "missing field `command` at line 3 column 1"},
      {"{\"Stop\": [{\"type\": \"command\", \"command\": 1}]}",
       "invalid type: integer `1`, expected a string at line 1 column 45"},
      {"{\"Stop\": [{\"type\": \"command\", \"command\": \"x\"}]}", "OK"},
      // Syntax errors still stand where they are.
      {"{\"Stop\": [{\"type\": \"command\",}]}", "trailing comma at line 1 column 30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_json_text<HookTable>(c.input)), c.expected) << c.input;
  }
}

TEST(JsonTextFamily, DuplicateKeysWhereTheRecordAllowsThem) {
  // Settings refuses a repeated key; Lenient accepts it through allow_duplicate_keys, and the
  // later value overwrites the earlier one.
  auto r = read_json_text<Lenient>(R"({"name":"a","name":"b"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "b");
}

// An untagged mismatch gives one general message, so it does not tell that `{"email":"x"}` lacks a
// name. With external tags the kind is a bare string or the single key of a map. EndTurn and
// MaxTokens carry no content, so their name is enough, while `"Other"` alone fails because its
// text is missing.
TEST(JsonTextFamily, UntaggedAndExternallyTagged) {
  const Case authors[] = {
      {R"("bob")", "OK"},
      {R"({"name":"n","email":null})", "OK"},
      {"5", "data did not match any variant of untagged enum Author at line 1 column 1"},
      {R"({"email":"x"})", "data did not match any variant of untagged enum Author at line 1 column 13"},
  };
  for (const Case& c : authors) {
    EXPECT_EQ(outcome(read_json_text<Author>(c.input)), c.expected) << c.input;
  }
  auto a = read_json_text<Author>(R"({"name":"n"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<DetailedAuthor>(*a).name, "n");

  const Case reasons[] = {
      {R"("EndTurn")", "OK"},
      {R"({"MaxTokens":null})", "OK"},
      {R"({"Other":"why"})", "OK"},
      {R"("Other")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"("Stop")", "unknown variant `Stop`, expected one of `EndTurn`, `MaxTokens`, `Other` at line 1 column 6"},
      {R"({"Other":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"[]", "invalid type: sequence, expected string or map at line 1 column 1"},
  };
  for (const Case& c : reasons) {
    EXPECT_EQ(outcome(read_json_text<StopReason>(c.input)), c.expected) << c.input;
  }
  auto s = read_json_text<StopReason>(R"({"Other":"why"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<OtherReason>(*s).text, "why");
}

// A parsed value holds no lines or columns, so the messages end without a position. There is no
// tag to leave out of the count, so `["a",1,2,3]` has length 4. `["a"]` is refused although offset
// and limit are optionals, while an object may omit them.
TEST(JsonValueFamily, ToolInputsHaveNoPosition) {
  const Case cases[] = {
      {"{}", "missing field `path`"},
      {R"({"path":5})", "invalid type: integer `5`, expected a string"},
      {R"({"path":"a","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","offset":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"path":"a","offset":null,"other":{"x":1}})", "OK"},
      {R"(["a",1,2])", "OK"},
      {R"(["a",1,2,3])", "invalid length 4, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct ReadFileInput with 3 elements"},
      {"null", "invalid type: null, expected struct ReadFileInput"},
      {R"("p")", "invalid type: string \"p\", expected struct ReadFileInput"},
  };
  for (const Case& c : cases) {
    // parse() throws on bad syntax, so the rows must be valid JSON and only errors of shape and
    // type reach the reader.
    nlohmann::json j = nlohmann::json::parse(c.input);
    EXPECT_EQ(outcome(read_json_value<ReadFileInput>(j)), c.expected) << c.input;
  }
  // nlohmann::json turns a braced list of pairs that begin with strings into an object, not into
  // an array of arrays.
  auto r = read_json_value<ReadFileInput>(nlohmann::json{{"path", "src/a.cc"}, {"limit", 20}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "src/a.cc");
  EXPECT_EQ(r->offset, std::nullopt);
  EXPECT_EQ(r->limit, 20u);
}

// Whole numbers that are written out keep `.0`, and negative zero keeps its sign. The two formats
// part at the extremes: 1e15 is written out by both, while 1e16 gets an exponent from the first
// and sixteen zeros from the second. The first format has the shape seen in the error texts, such
// as `100.0` for 1e2.
TEST(Messages, FloatsAreShownShortest) {
  struct F {
    double value;
    const char* json;
    const char* fixed;
  };
  const F cases[] = {
      {1.5, "1.5", "1.5"},
      {2.0, "2.0", "2.0"},
      {0.1, "0.1", "0.1"},
      {-0.0, "-0.0", "-0.0"},
      {1e20, "1e20", "100000000000000000000.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {123.456, "123.456", "123.456"},
      {0.0001, "0.0001", "0.0001"},
      {1e-7, "1e-7", "0.0000001"},
      {1.25e-7, "1.25e-7", "0.000000125"},
  };
  for (const F& c : cases) {
    EXPECT_EQ(format_double_json(c.value), c.json);
    EXPECT_EQ(format_double_fixed(c.value), c.fixed);
  }
}

}  // namespace
}  // namespace tevra::json
