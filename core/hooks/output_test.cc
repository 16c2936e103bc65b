/*
 * Fixes how a handler's answer text becomes an outcome. The reading tests call
 * hook_output_from_text alone and check which JSON is accepted and the exact wording and position
 * of each error. The outcome tests use functions of the runner: one reads a text and passes it to
 * hook_output_outcome to see what blocks and with which reason, the other builds results by hand
 * and checks the context gathered from them.
 */
#include "core/hooks/output.h"

#include <gtest/gtest.h>

#include "core/hooks/runner.h"

namespace tevra::hooks {
namespace {

TEST(HookOutputRead, AcceptedTexts) {
  auto empty = hook_output_from_text("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, HookOutput{});

  // Unknown members are skipped however deep they go, and a null leaves its member absent, so the
  // result equals an empty output.
  auto unknown_and_nulls = hook_output_from_text(R"({"x":{"deep":[1,{"y":null}]},"reason":null,"continue":null})");
  ASSERT_TRUE(unknown_and_nulls.has_value());
  EXPECT_EQ(*unknown_and_nulls, HookOutput{});

  auto blank_lines_after = hook_output_from_text("{\"decision\":\"block\"}\n\n  \n");
  ASSERT_TRUE(blank_lines_after.has_value());
  EXPECT_EQ(blank_lines_after->decision, "block");

  // Array elements fill the members in the order of the field table, decision first and reason
  // second; members past the end of the array stay absent.
  auto positional = hook_output_from_text(R"(["block","too risky"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->decision, "block");
  EXPECT_EQ(positional->reason, "too risky");

  // Reading only stores what was said: "approve" next to `continue` false is no error here.
  // `updatedInput` takes any JSON value, even a string, and a decision without `behavior` gets an
  // empty one.
  auto nested = hook_output_from_text(
      R"({"continue":false,"decision":"approve","asyncTimeout":7,
          "hookSpecificOutput":{"updatedInput":"text","decision":{"message":"m"},"watchPaths":["a"]}})");
  ASSERT_TRUE(nested.has_value()) << nested.error().to_string();
  EXPECT_EQ(nested->continue_, false);
  EXPECT_EQ(nested->decision, "approve");
  EXPECT_EQ(nested->async_timeout, 7u);
  ASSERT_TRUE(nested->hook_specific_output.has_value());
  EXPECT_EQ(nested->hook_specific_output->updated_input, nlohmann::json("text"));
  ASSERT_TRUE(nested->hook_specific_output->decision.has_value());
  EXPECT_EQ(nested->hook_specific_output->decision->behavior, "");  // decides nothing
  EXPECT_EQ(nested->hook_specific_output->decision->message, "m");

  // A member that can hold any JSON also treats null as absent, and does not store a JSON null.
  auto null_input = hook_output_from_text(R"({"hookSpecificOutput":{"updatedInput":null}})");
  ASSERT_TRUE(null_input.has_value());
  ASSERT_TRUE(null_input->hook_specific_output.has_value());
  EXPECT_FALSE(null_input->hook_specific_output->updated_input.has_value());
}

TEST(HookOutputRead, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read. In {"continue":"false"} the wrong
  // value ends at column 19, its closing quote; a wrong object is reported at its opening brace,
  // as with column 13 for `decision`; a repeated member is reported at the end of its second name,
  // column 22.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct HookOutput at line 1 column 4"},
      {"\"block\"", "invalid type: string \"block\", expected struct HookOutput at line 1 column 7"},
      {R"({"continue":"false"})", "invalid type: string \"false\", expected a boolean at line 1 column 19"},
      {R"({"asyncTimeout":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 19"},
      {R"({"asyncTimeout":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"reason":"a","reason":"b"})", "duplicate field `reason` at line 1 column 22"},
      {R"({"decision":{"behavior":"deny"}})", "invalid type: map, expected a string at line 1 column 13"},
      {R"({"hookSpecificOutput":5})",
       "invalid type: integer `5`, expected struct HookSpecificOutput at line 1 column 23"},
      {R"({"hookSpecificOutput":{"decision":true}})",
       "invalid type: boolean `true`, expected struct PermissionRequestDecision at line 1 column 38"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = hook_output_from_text(c.text);
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error) << c.text;
  }
}

TEST(HookOutputOutcome, BlockRules) {
  struct Case {
    const char* text;
    HookOutcome want;
  };
  // "Block" with a capital does not block, and `continue` false blocks even beside "approve". For
  // the text, `reason` comes first, even when empty, then `stopReason`, then the permission
  // reason, then the fixed words.
  const Case cases[] = {
      {R"({"decision":"Block"})", outcome::Allow{HookOutput{.decision = "Block"}}},
      {R"({"continue":false,"stopReason":"halt"})", outcome::Block{"halt"}},
      {R"({"decision":"block","reason":""})", outcome::Block{""}},
      {R"({"decision":"block","stopReason":"s"})", outcome::Block{"s"}},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", outcome::Block{"blocked by hook"}},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"p"}})", outcome::Block{"p"}},
      {R"({"continue":false,"decision":"approve"})", outcome::Block{"blocked by hook"}},
      {R"({"continue":true})", outcome::Allow{HookOutput{.continue_ = true}}},
  };
  for (const auto& c : cases) {
    auto read = hook_output_from_text(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(hook_output_outcome(*read), c.want) << c.text;
  }
}

TEST(HookOutputOutcome, AdditionalContext) {
  // Builds the result of a handler that allowed the event and gave this context.
  auto allow_with = [](std::string context) {
    HookOutput out;
    out.hook_specific_output = HookSpecificOutput{};
    out.hook_specific_output->additional_context = std::move(context);
    return HookRunResult{outcome::Allow{std::move(out)}, "x", 0};
  };
  // Blank context is dropped, " note " keeps its spaces, and the block and the timeout add
  // nothing; what remains keeps the order of the results.
  std::vector<HookRunResult> results = {allow_with("  \n"), allow_with(" note "),
                                        HookRunResult{outcome::Block{"b"}, "y", 0},
                                        HookRunResult{outcome::Timeout{}, "z", 0}, allow_with("second")};
  EXPECT_EQ(collect_hook_additional_context(results), (std::vector<std::string>{" note ", "second"}));
}

}  // namespace
}  // namespace tevra::hooks
