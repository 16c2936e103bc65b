/*
 * Checks how the common members are derived from a session log path and what JSON text each kind
 * of event member produces. Texts are compared whole, which pins member order and the absence of
 * empty optionals as well as the values. The object form is tested where it differs from the text,
 * namely when one name is written twice. No files are needed, as the paths are only taken apart
 * and never opened.
 */
#include "core/hooks/input.h"

#include <gtest/gtest.h>

namespace tevra::hooks {
namespace {

// The folder name holds two-byte UTF-8 letters, so every case built on this also checks that
// non-ASCII text is written unescaped.
HookInvocation common_fields() {
  return hook_invocation_new("/s/proj/abc.jsonl", "/work/\xC3\xA9t\xC3\xA9", std::nullopt, false, false, false);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the string is empty, and the caller's comparison fails too.
std::string encode(const HookInvocation& common, const HookEvent& event) {
  std::string out;
  auto st = hook_input_to_json(common, event, out);
  EXPECT_TRUE(st.has_value());
  return out;
}

TEST(HookInvocation, CommonFieldsAndModes) {
  const HookInvocation inv = common_fields();
  EXPECT_EQ(inv.session_id, "abc");
  EXPECT_EQ(inv.session_dir, "/s/proj/abc");
  EXPECT_EQ(inv.transcript_path, "/s/proj/abc.jsonl");
  EXPECT_FALSE(inv.agent_id.has_value());
  EXPECT_FALSE(inv.agent_type.has_value());

  struct Case {
    bool bypass, plan, accept;
    const char* mode;
  };
  // Each row clears the strongest flag left in the row before, so the table proves the precedence
  // and not just the four names.
  const Case cases[] = {{true, true, true, "bypassPermissions"},
                        {false, true, true, "plan"},
                        {false, false, true, "acceptEdits"},
                        {false, false, false, "default"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hook_invocation_new("a.jsonl", "/", "agent-1", c.bypass, c.plan, c.accept).permission_mode, c.mode);
  }
  // The first path has no parent folder, and the second has a stem that is not valid UTF-8. They
  // give a folder under "." and an empty id.
  EXPECT_EQ(hook_invocation_new("a.jsonl", "/", std::nullopt, false, false, false).session_dir, "./a");
  EXPECT_EQ(hook_invocation_new("/s/\xFF.jsonl", "/", std::nullopt, false, false, false).session_id, "");
}

TEST(HookInputJson, MemberOrderAndPresence) {
  const HookInvocation common = common_fields();
  // The second piece is an ordinary literal because \x escapes are not processed inside a raw
  // string.
  const std::string head = R"({"session_id":"abc","session_dir":"/s/proj/abc","transcript_path":"/s/proj/abc.jsonl",)"
                           "\"cwd\":\"/work/\xC3\xA9t\xC3\xA9\",\"permission_mode\":\"default\",";
  struct Case {
    HookEvent event;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {hook_event::Stop{}, R"("hook_event_name":"Stop","stop_hook_active":false})"},
      {hook_event::PreToolUse{"run_bash", {{"command", "ls"}}, "t1"},
       R"("hook_event_name":"PreToolUse","tool_name":"run_bash","tool_input":{"command":"ls"},"tool_use_id":"t1"})"},
      {hook_event::PostToolBatch{}, R"("hook_event_name":"PostToolBatch","tool_calls":[]})"},
      {hook_event::PostToolBatch{{{"glob", {{"pattern", "*"}}, "t2", "a\nb"}}},
       R"("hook_event_name":"PostToolBatch","tool_calls":[{"tool_name":"glob","tool_input":{"pattern":"*"},)"
       R"("tool_use_id":"t2","tool_response":"a\nb"}]})"},
      {hook_event::MessageDisplay{"turn", "m", 3, true, "d"},
       R"("hook_event_name":"MessageDisplay","turn_id":"turn","message_id":"m","index":3,"final":true,"delta":"d"})"},
      {hook_event::Notification{"hi", std::nullopt, "idle"},
       R"("hook_event_name":"Notification","message":"hi","notification_type":"idle"})"},
      {hook_event::SessionStart{"resume", "m1"}, R"("hook_event_name":"SessionStart","source":"resume","model":"m1"})"},
      {hook_event::TaskCompleted{{"t", "s", std::nullopt, "mate", std::nullopt}},
       R"("hook_event_name":"TaskCompleted","task_id":"t","task_subject":"s","teammate_name":"mate"})"},
      {hook_event::InstructionsLoaded{"f", "project", "startup", std::vector<std::string>{"*.cc"}},
       R"("hook_event_name":"InstructionsLoaded","file_path":"f","memory_type":"project","load_reason":"startup",)"
       R"("globs":["*.cc"]})"},
      // Escapes: quote, backslash, the short forms, \u00xx in lower case; DEL and non-ASCII as they are.
      {hook_event::UserPromptSubmit{"q\"\\\b\t\n\f\r\x01\x1f\x7f\xE2\x82\xAC"},
       "\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xE2\x82\xAC\"}"},
  };
  // The common part is the same for all cases, so each one spells out only what follows it, from
  // the event name to the closing brace.
  for (const auto& c : cases) EXPECT_EQ(encode(common, c.event), head + c.tail);
}

TEST(HookInputJson, SubagentIdsTwiceInTextOnceInObject) {
  HookInvocation common = common_fields();
  common.agent_id = "outer";
  const hook_event::SubagentStart event{"inner", "worker"};
  const std::string text = encode(common, event);
  EXPECT_NE(text.find(R"("agent_id":"outer")"), std::string::npos);
  EXPECT_NE(text.find(R"("agent_id":"inner")"), std::string::npos);
  // The common value has to come first: parsing keeps the last of a repeated name, and that is why
  // the object below holds "inner".
  EXPECT_LT(text.find("outer"), text.find("inner"));
  auto value = hook_input_to_value(common, event);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["agent_id"], "inner");
  EXPECT_EQ((*value)["hook_event_name"], "SubagentStart");
}

TEST(HookInputJson, InvalidPathBytesAreReplaced) {
  HookInvocation common = common_fields();
  // The byte 0xFF can never occur in UTF-8. It must come out as U+FFFD, the bytes EF BF BD, and
  // the encoding must still succeed.
  common.cwd = "/w/\xFF";
  const std::string text = encode(common, hook_event::Setup{"init"});
  EXPECT_NE(text.find("\"cwd\":\"/w/\xEF\xBF\xBD\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tevra::hooks
