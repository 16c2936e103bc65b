#include "core/agent/call_record.h"

#include <gtest/gtest.h>

#include <string>

namespace tevra::agent {
namespace {

using nlohmann::json;

// Each reader of a call's input sees what it read before the input was parsed once for all of
// them: the dispatcher strict JSON text, the history and the response record an object where the
// text is none, the tool-result hooks `{}` for an empty text and null for one that does not parse.
TEST(CallRecord, EachReaderSeesTheInputItRead) {
  struct Case {
    std::string raw;
    bool parses;
    json history;
    json result;
    bool previewed;
  };
  const json object = json::object();
  const Case cases[] = {
      {R"({"path":"a.txt"})", true, json{{"path", "a.txt"}}, json{{"path", "a.txt"}}, true},
      {"[1, 2]", true, json::array({1, 2}), json::array({1, 2}), true},
      {"", false, object, object, true},
      {"{oops", false, object, json(), false},
      {R"({"path":)", false, object, json(), false},
  };
  for (const Case& c : cases) {
    CallRecord call("c1", "read_file", c.raw);
    EXPECT_EQ(call.input.has_value(), c.parses) << c.raw;
    EXPECT_EQ(call.history_input(), c.history) << c.raw;
    EXPECT_EQ(call.result_input(), c.result) << c.raw;
    EXPECT_EQ(call.preview_input() != nullptr, c.previewed) << c.raw;
    if (c.parses) {
      EXPECT_EQ(call.args_hash(), tool_args_hash(*call.input)) << c.raw;
    } else {
      EXPECT_EQ(call.args_hash(), stable_str_hash(c.raw)) << c.raw;
      EXPECT_FALSE(call.input.error().empty()) << c.raw;
    }
  }
}

// The repeated-call identity does not depend on how the model spaced or ordered the input.
TEST(CallRecord, SpellingsOfOneInputShareTheirHash) {
  CallRecord a("c1", "grep", R"({"pattern":"x","path":"src"})");
  CallRecord b("c2", "grep", "{ \"path\" : \"src\",\n \"pattern\" : \"x\" }");
  CallRecord c("c3", "grep", R"({"pattern":"y","path":"src"})");
  EXPECT_EQ(a.args_hash(), b.args_hash());
  EXPECT_NE(a.args_hash(), c.args_hash());
}

// An input nested deeper than any reader may walk is no input, and no reader gets a value of it.
TEST(CallRecord, TooDeepAnInputIsNone) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  CallRecord call("c1", "read_file", deep);
  EXPECT_FALSE(call.input.has_value());
  EXPECT_EQ(call.history_input(), json::object());
  EXPECT_TRUE(call.result_input().is_null());
  EXPECT_EQ(call.preview_input(), nullptr);
}

}  // namespace
}  // namespace tevra::agent
