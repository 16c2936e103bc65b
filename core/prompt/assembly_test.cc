/*
 * Checks request assembly from two sides: the exact messages and texts it produces, and whether
 * the fake model server's strict check accepts the result. The HistoryRepair tests build damaged
 * histories and send them through a helper with focus, system prompt and extras all off, so what
 * changes comes from the repair alone. The Assembly tests cover the tags, the system segments, the
 * placing of the extras and the environment switch. One test goes through a running local server,
 * while the others that need the check apply it directly to the request body.
 */
#include "core/prompt/assembly.h"

#include <gtest/gtest.h>

#include "core/provider/anthropic.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/fake_model_server/wire.h"

namespace tevra::prompt {
namespace {

namespace pb = provider::block;
using provider::MessageOrigin;
using provider::Role;

Message user(std::string text, MessageOrigin o = MessageOrigin::kUserInput) {
  return Message{{pb::Text{std::move(text)}}, Role::kUser, o};
}
Message assistant(std::vector<provider::ContentBlock> blocks) { return Message{std::move(blocks), Role::kAssistant}; }
pb::ToolUse call(std::string id) { return pb::ToolUse{std::move(id), "glob", nlohmann::json{{"pattern", "*"}}}; }
pb::ToolResult result(std::string id, std::string text = "ok") {
  return pb::ToolResult{std::move(id), std::move(text), false};
}
Message results(std::vector<provider::ContentBlock> blocks) { return Message{std::move(blocks), Role::kUser}; }

// Lists the answered ids in block order, with "!" after those flagged as errors. The recorded
// results in these tests are built without the flag, so the mark singles out the synthetic ones.
std::vector<std::string> result_ids(const Message& m) {
  std::vector<std::string> out;
  for (const auto& b : m.content) {
    if (auto* r = std::get_if<pb::ToolResult>(&b)) out.push_back(r->tool_use_id + (r->is_error ? "!" : ""));
  }
  return out;
}

// The strict pairing check of the scripted model server, on the body the Anthropic client sends.
std::optional<std::string> service_refusal(const ProviderRequest& r) {
  // The client only builds the body here and sends nothing, so the base URL is never contacted. An
  // empty return means the check found nothing to refuse.
  provider::AnthropicClient client;
  client.model = r.model;
  client.base_url = "http://127.0.0.1:1";
  return fake_model::check_request(fake_model::Protocol::Anthropic, nlohmann::json::parse(client.request_body(r)));
}

// A bare request: no system prompt, no tools, no extras and focus off. The model name is a
// parameter because the DeepSeek trimming depends on it.
ProviderRequest assemble(std::vector<Message> conv, std::string model = "fake-model") {
  TurnContextInputs in;
  in.model = std::move(model);
  return assemble_turn_context(in, conv, std::nullopt, {}, false);
}

TEST(HistoryRepair, OrphanResultAndUnansweredCallPassTheStrictCheck) {
  std::vector<Message> conv = {
      user("first"),
      assistant({pb::Text{"calling"}, call("t1"), call("t2")}),
      results({result("t1"), result("t3")}),  // t3 was never called; t2 never answered
      assistant({call("t4"), call("t5")}),    // followed by another assistant message
      assistant({pb::Text{"done"}}),
      user("again"),
      results({result("t9")}),  // results after a user message: all orphans
  };
  // Unrepaired, the service refuses it.
  {
    // Built by hand to get round the repair, which shows that the check really fails on this
    // history and that the later pass means something.
    ProviderRequest raw;
    raw.model = "fake-model";
    raw.messages = conv;
    EXPECT_TRUE(service_refusal(raw).has_value());
  }
  ProviderRequest r = assemble(conv);
  EXPECT_EQ(service_refusal(r), std::nullopt);
  // Seven messages go in and seven come out, though not the same ones: a filler is added after the
  // t4/t5 call, and the last message is dropped once its orphan t9 is gone.
  ASSERT_EQ(r.messages.size(), 7u);
  // t3 is removed during pairing because no call has that id, and t2 gets an error result after
  // the recorded t1.
  EXPECT_EQ(result_ids(r.messages[2]), (std::vector<std::string>{"t1", "t2!"}));
  EXPECT_EQ(result_ids(r.messages[4]), (std::vector<std::string>{"t4!", "t5!"}));
  // The filler carries the user input origin, yet has no text, so it can't be taken for the
  // current request.
  EXPECT_EQ(r.messages[4].origin, MessageOrigin::kUserInput);
  EXPECT_EQ(r.messages.back(), user("again"));  // the emptied message is gone
  const auto& synthetic = std::get<pb::ToolResult>(r.messages[2].content[1]);
  EXPECT_EQ(std::get<std::string>(synthetic.content), kNoToolResultRecorded);
}

TEST(HistoryRepair, RepairedRequestIsAnsweredByTheScriptedService) {
  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  ASSERT_TRUE(server.set_script_json(nlohmann::json::parse(R"([{"text":"fine","repeat":true}])")).has_value());
  provider::AnthropicClient client;
  client.model = "fake-model";
  client.api_key = "k";
  client.base_url = server.base_url();
  // Damaged in two ways: t1 has no result, and zz answers no call. The prompt that follows is a
  // message of its own, so it stays separate from the repaired results.
  std::vector<Message> conv = {user("go"), assistant({call("t1"), call("t2")}), results({result("t2"), result("zz")}),
                               user("and then?")};
  ProviderRequest raw;
  raw.model = "fake-model";
  raw.messages = conv;
  // The server's refusal comes back as an error from send itself, before there is a stream to
  // read.
  auto refused = client.send(raw, async::CancelToken());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("bad request"), std::string::npos) << refused.error().to_string();

  auto stream = client.send(assemble(conv), async::CancelToken());
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  std::string text;
  // The loop ends when next returns nothing; an item without a value is an error in the middle of
  // the stream and fails the test.
  while (auto item = (*stream)->next(async::CancelToken())) {
    ASSERT_TRUE(item->has_value());
    if (auto* d = std::get_if<provider::stream_event::TextDelta>(&**item)) text += d->text;
  }
  EXPECT_EQ(text, "fine");
  const auto requests = server.requests();
  // The server records refused requests as well, so the raw one comes first with 400 and the
  // repaired one second with 200.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["status"], 400);
  EXPECT_EQ(requests[1]["status"], 200);
}

// A resumed log merges the results of an ended turn with the next prompt into one user message:
// the recorded results stay the answers, ahead of the prompt, whatever order the blocks came in.
TEST(HistoryRepair, MixedResultsMessageKeepsItsRecordedResults) {
  // The recorded result stands before the prompt, after it, and behind a stray result; the three
  // shapes must all come out the same.
  const std::vector<std::vector<provider::ContentBlock>> shapes = {
      {result("a", "real output"), pb::Text{"note"}},
      {pb::Text{"note"}, result("a", "real output")},
      {result("zz"), result("a", "real output"), pb::Text{"note"}},
  };
  for (const auto& blocks : shapes) {
    std::vector<Message> conv = {user("q"), assistant({call("a"), call("b")}), Message{blocks, Role::kUser}};
    ProviderRequest r = assemble(conv);
    // Still three messages: the mixed one is recognised as the results message, so no filler is
    // inserted before it.
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(result_ids(r.messages[2]), (std::vector<std::string>{"a", "b!"}));
    const auto& first = std::get<pb::ToolResult>(r.messages[2].content[0]);
    EXPECT_EQ(std::get<std::string>(first.content), "real output");
    // The real result for a, the synthetic one for b, and the note. In the third shape the stray
    // zz would make a fourth block if it were kept.
    ASSERT_EQ(r.messages[2].content.size(), 3u);
    EXPECT_EQ(std::get<pb::Text>(r.messages[2].content[2]).text, "note");
    EXPECT_EQ(service_refusal(r), std::nullopt);
  }
}

TEST(HistoryRepair, ThinkingRedaction) {
  // One assistant message for each rule: index 1 has nothing but thinking, index 3 has thinking
  // beside a call, and index 5 is the last assistant message.
  std::vector<Message> conv = {
      user("q"),
      assistant({pb::Thinking{"only thinking", "sig"}}),
      user("q2"),
      assistant({pb::Thinking{"keeps", "sig"}, call("c")}),
      results({result("c")}),
      assistant({pb::Thinking{"last", "sig"}, pb::Text{"answer"}}),
  };
  // The default model name matters here. Under a "deepseek" name the message at index 1 would be
  // trimmed away as empty and would never get the placeholder.
  ProviderRequest r = assemble(conv);
  EXPECT_EQ(r.messages[1].content, (std::vector<provider::ContentBlock>{pb::Text{std::string(kThinkingRedacted)}}));
  EXPECT_TRUE(std::holds_alternative<pb::Thinking>(r.messages[3].content[0]));
  // Kept because it is the last assistant message, even though it calls no tool.
  EXPECT_TRUE(std::holds_alternative<pb::Thinking>(r.messages[5].content[0]));
}

TEST(HistoryRepair, DeepSeekCutsOldResultsOnly) {
  std::string big(5000, 'x');
  // Three bytes replace three, so the size stays 5000. The character fills bytes 1023 to 1025, and
  // a head of 1024 bytes would split it.
  big.replace(1023, 3, "汉");  // a character across the head's edge
  // The prompt "now" at index 3 is the last user text, so the results for a and b lie before the
  // boundary and the one for c after it.
  std::vector<Message> conv = {
      user("q"),
      assistant({pb::Thinking{"t", std::nullopt}, call("a"), call("b")}),
      results({result("a", big), result("b", std::string(3000, 'y'))}),
      user("now"),
      assistant({call("c")}),
      results({result("c", std::string(5000, 'z'))}),
  };
  ProviderRequest r = assemble(conv, "deepseek-chat");
  const auto& cut = std::get<std::string>(std::get<pb::ToolResult>(r.messages[2].content[0]).content);
  // The head stops at 1023, before the split character. The tail starts at 5000 - 1024 = 3976, on
  // a plain x, and keeps its full 1024 bytes.
  EXPECT_NE(cut.find("\n...[historical tool_result truncated: 5000 bytes total; head 1023 + tail 1024 shown]...\n"),
            std::string::npos)
      << cut.substr(1000, 200);
  // 3000 bytes is under the 4096 limit, so this result is whole although it is just as old as the
  // cut one.
  EXPECT_EQ(std::get<std::string>(std::get<pb::ToolResult>(r.messages[2].content[1]).content).size(), 3000u);
  // Over the limit but behind the last user text, so it is not cut.
  EXPECT_EQ(std::get<std::string>(std::get<pb::ToolResult>(r.messages[5].content[0]).content).size(), 5000u);
  // Old thinking is gone before the last user text.
  EXPECT_TRUE(std::holds_alternative<pb::ToolUse>(r.messages[1].content[0]));
  EXPECT_EQ(service_refusal(r), std::nullopt);

  // The same history under another model name keeps the long result, as the trimming is chosen by
  // the name's prefix.
  ProviderRequest other = assemble(conv, "claude-x");
  EXPECT_EQ(std::get<std::string>(std::get<pb::ToolResult>(other.messages[2].content[0]).content).size(), 5000u);
}

TEST(Assembly, FocusLayoutExtrasAndSnapshot) {
  // Being synthetic, the snapshot is not a user request, so the tags below end on "part two" and
  // not on this message.
  const Message snap = user("<current_request_snapshot>\nold\n</current_request_snapshot>", MessageOrigin::kSynthetic);
  std::vector<Message> conv = {user("earlier"), assistant({pb::Text{"ok"}}), user("part one"), user("part two"), snap};
  // The inputs hold only pointers to the extras and a span over the tools, so these named objects
  // have to outlive the calls that use them.
  const Message a = user("A", MessageOrigin::kSynthetic);
  const Message b = user("B", MessageOrigin::kSynthetic);
  const Message c = user("C", MessageOrigin::kSynthetic);
  TurnContextInputs in;
  in.model = "m";
  in.extra_a = &a;
  in.extra_b = &b;
  in.extra_c = &c;
  std::vector<ToolSpec> tools = {{"glob", "find", nlohmann::json::object(), true}};
  in.tools = tools;
  const std::vector<SystemSegment> base = {{"env info", "E", provider::CacheScope::kGlobal}};
  ProviderRequest r = assemble_turn_context(in, conv, std::string("SYS"), base, true);
  // Five messages plus three extras. The snapshot starts at index 4 and ends at 6, behind A and B
  // and ahead of C.
  ASSERT_EQ(r.messages.size(), 8u);
  EXPECT_EQ(std::get<pb::Text>(r.messages[2].content[0]).text, "<current_request>\npart one");
  EXPECT_EQ(std::get<pb::Text>(r.messages[3].content[0]).text, "part two\n</current_request>");
  EXPECT_EQ(r.messages[4], a);
  EXPECT_EQ(r.messages[5], b);
  EXPECT_EQ(r.messages[6], snap);
  EXPECT_EQ(r.messages[7], c);
  EXPECT_EQ(r.system_text, std::string(kContextFocusRules) + "\n\nSYS");
  ASSERT_EQ(r.system_segments.size(), 2u);
  EXPECT_EQ(r.system_segments[0].label, "context_focus");
  EXPECT_EQ(r.system_segments[1].label, "env info");
  // The input spec sets the hint to true, so an unset one here shows that it was left out on
  // purpose and was not simply missing.
  EXPECT_FALSE(r.tools[0].read_only_hint.has_value());

  // Marking twice does not wrap twice; focus off leaves the history plain.
  std::vector<Message> again(r.messages.begin(), r.messages.begin() + 4);
  // These four messages already carry the tags from the first assembly, so the head check has to
  // return early.
  mark_current_request(again);
  EXPECT_EQ(std::get<pb::Text>(again[2].content[0]).text, "<current_request>\npart one");
  // Uses conv again after the focused call; the untagged "part one" also shows that marking worked
  // on a copy.
  ProviderRequest plain = assemble_turn_context(in, conv, std::nullopt, {}, false);
  EXPECT_EQ(std::get<pb::Text>(plain.messages[2].content[0]).text, "part one");
  EXPECT_FALSE(plain.system_text.has_value());
  ProviderRequest no_prompt = assemble_turn_context(in, conv, std::nullopt, {}, true);
  EXPECT_EQ(no_prompt.system_text, std::string(kContextFocusRules));
  // Neither prompt nor base segments were given, so the rules are the only segment.
  ASSERT_EQ(no_prompt.system_segments.size(), 1u);
  ProviderRequest no_base = assemble_turn_context(in, conv, std::string("SYS"), {}, true);
  ASSERT_EQ(no_base.system_segments.size(), 2u);
  // With a prompt but no base segments, the prompt itself becomes the second segment under this
  // label.
  EXPECT_EQ(no_base.system_segments[1].label, "system_base");
}

// The current request is the run of user prompts that ends with the last one; the walk back stops
// at a message that is not a prompt, and before an earlier shell escape ("<bash-input>"), while a
// last prompt that is itself a shell escape still gathers the prompts just before it.
TEST(Assembly, MarkCurrentRequestWalksBackOverPrompts) {
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::vector<std::string> want;  // every message's first text after marking
  };
  const Message answer = assistant({pb::Text{"done"}});
  // In the case where the last prompt is a shell escape, the walk starts at index 2, takes "a" at
  // index 1 and stops at the answer. With shell escapes in a row it stops before the earlier one,
  // which stays untagged.
  const std::vector<Case> cases = {
      {"one prompt", {user("a")}, {"<current_request>\na\n</current_request>"}},
      {"two prompts", {user("a"), user("b")}, {"<current_request>\na", "b\n</current_request>"}},
      {"an answer between", {user("a"), answer, user("b")}, {"a", "done", "<current_request>\nb\n</current_request>"}},
      {"earlier shell escape",
       {user("<bash-input>ls</bash-input>"), user("b")},
       {"<bash-input>ls</bash-input>", "<current_request>\nb\n</current_request>"}},
      {"last is a shell escape",
       {answer, user("a"), user("<bash-input>ls</bash-input>")},
       {"done", "<current_request>\na", "<bash-input>ls</bash-input>\n</current_request>"}},
      {"shell escapes in a row",
       {user("<bash-input>pwd</bash-input>"), user("a"), user("<bash-input>ls</bash-input>")},
       {"<bash-input>pwd</bash-input>", "<current_request>\na", "<bash-input>ls</bash-input>\n</current_request>"}},
      {"a synthetic note ends the run",
       {user("a"), user("note", MessageOrigin::kSynthetic), user("b")},
       {"a", "note", "<current_request>\nb\n</current_request>"}},
  };
  // Each case is copied because marking changes its messages in place.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    mark_current_request(c.messages);
    ASSERT_EQ(c.messages.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(std::get<pb::Text>(c.messages[i].content[0]).text, c.want[i]) << i;
    }
  }
}

TEST(Assembly, FocusSwitchFromEnvironment) {
  EXPECT_TRUE(context_focus_enabled_by_env(nullptr));
  EXPECT_TRUE(context_focus_enabled_by_env("no"));
  // Surrounding spaces and letter case do not matter for a yes, and a yes turns focus off since
  // the variable is a disabling one.
  EXPECT_FALSE(context_focus_enabled_by_env(" Yes "));
  EXPECT_TRUE(context_focus_enabled_by_env("on"));
}

}  // namespace
}  // namespace tevra::prompt
