#include "core/tools/shell/final_answer.h"

#include <gtest/gtest.h>

#include "core/tools/todo_store.h"
#include "core/tools/shell/shell_test_support.h"

namespace tevra::tools::shell {
namespace {

using nlohmann::json;

session::TodoItem todo(std::string content, session::TodoStatus status) {
  session::TodoItem t;
  t.content = std::move(content);
  t.status = status;
  return t;
}

class FinalAnswerTest : public ::testing::Test, public testing_support::ShellFixture {
 protected:
  FinalAnswerOutcome check(const json& input) { return final_answer_check(input, work(), todos_); }
  std::optional<std::vector<session::TodoItem>> todos_;
};

TEST_F(FinalAnswerTest, InvalidInputs) {
  struct Case {
    json input;
    std::string error;
  };
  const Case cases[] = {
      {json{{"summary", "  \n "}}, "tool error: final_answer.summary must be a non-empty string"},
      {json{{"summary", "s"}, {"status", "done"}},
       "tool error: invalid final_answer input: unknown variant `done`, expected one of `complete`, `partial`, `blocked`"},
      {json{{"summary", "s"}, {"artifacts", json::array({json{{"kind", "url"}}})}},
       "tool error: invalid final_answer input: missing field `title`"},
      {json{{"summary", "s"}, {"artifacts", nullptr}}, "tool error: invalid final_answer input: invalid type: null"},
      {json::object(), "tool error: invalid final_answer input: missing field `summary`"},
  };
  for (const auto& c : cases) {
    auto out = check(c.input);
    auto* err = std::get_if<provider::AgentError>(&out);
    ASSERT_NE(err, nullptr) << c.input.dump();
    // Compared as a prefix, so the reader may add more detail after the expected words.
    EXPECT_TRUE(err->to_string().starts_with(c.error)) << err->to_string();
  }
}

TEST_F(FinalAnswerTest, OpenTodosRefuseOnlyACompleteAnswer) {
  // Three of the four are open, one of them in progress; the refusal lists them in this order and
  // leaves out the completed one.
  todos_ = std::vector<session::TodoItem>{
      todo("write code", session::TodoStatus::kPending), todo("done already", session::TodoStatus::kCompleted),
      todo("test it", session::TodoStatus::kInProgress), todo("ship", session::TodoStatus::kPending)};
  auto out = check(json{{"summary", "all done"}});
  auto* rejected = std::get_if<FinalAnswerRejected>(&out);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->text,
            "final_answer rejected: status=complete but 3 todo item(s) are not marked completed:\n- write code\n- test "
            "it\n- ship\nFinish them (then mark them done with task_update), or set status to partial/blocked if you "
            "are intentionally stopping early.");
  EXPECT_TRUE(std::holds_alternative<FinalAnswerAccepted>(check(json{{"summary", "s"}, {"status", "partial"}})));
  // The status may also come as an object whose single key is the name and whose value is null; it
  // reads as the plain word would. The open items do not stop this answer because it does not
  // claim to be complete.
  auto partial = check(json{{"summary", "s"}, {"status", json{{"blocked", nullptr}}}, {"kind", "other"}});
  auto* ok = std::get_if<FinalAnswerAccepted>(&partial);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->answer.status, FinalStatus::kBlocked);
  EXPECT_EQ(ok->answer.kind, "other");
}

TEST_F(FinalAnswerTest, ToolAndAgentCheckShareTheGuard) {
  // The kind uses the object form here and must come out as the plain word file in the JSON
  // compared at the end.
  json input = {
      {"summary", "# Done"},
      {"artifacts", json::array({json{{"kind", json{{"file", nullptr}}}, {"title", "report"}, {"path", "r.md"}}})}};
  FinalAnswerTool tool;
  auto text = tool.call(input, context());
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "final answer accepted; the task is being finalized.");
  // The tool reads the session's todo store from its context.
  ToolContext with_todos = context();
  with_todos.shared.todo_store = std::make_shared<TodoStore>();
  with_todos.shared.todo_store->store.items.push_back(todo("left", session::TodoStatus::kInProgress));
  auto refused_tool = tool.call(input, with_todos);
  ASSERT_FALSE(refused_tool);
  EXPECT_NE(refused_tool.error().message.find("1 todo item(s) are not marked completed:\n- left\n"), std::string::npos);

  auto store = std::make_shared<TodoStore>();
  store->store.items.push_back(todo("x", session::TodoStatus::kPending));
  ShellFinalAnswerCheck agent_check(store);
  auto refused = agent_check.check(input, work());
  ASSERT_TRUE(std::holds_alternative<tools::FinalAnswerCheck::Refused>(refused));
  // The refused answer is valid: it travels with the refusal, for the agent to take once the
  // guard has refused it often enough.
  const auto& held = std::get<tools::FinalAnswerCheck::Refused>(refused).answer;
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->value["summary"], "# Done");
  EXPECT_EQ(held->value["status"], "complete");
  // The item in the store is still open; the changed status alone lets the answer pass.
  input["status"] = "partial";
  auto accepted = agent_check.check(input, work());
  auto* ok = std::get_if<tools::FinalAnswerCheck::Accepted>(&accepted);
  ASSERT_NE(ok, nullptr);
  // Optional fields that were not given, such as source or mime, must be absent rather than null.
  EXPECT_EQ(
      ok->answer.value,
      json::parse(
          R"({"summary":"# Done","status":"partial","artifacts":[{"kind":"file","title":"report","path":"r.md"}]})"));
}

}  // namespace
}  // namespace tevra::tools::shell
