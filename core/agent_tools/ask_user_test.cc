/*
 * Runs the ask_user tool at two levels: the question reader alone, over a table of inputs, and
 * whole calls through a Harness. A whole call waits for a reply, so the tests that answer or
 * cancel start a second thread as the front end before calling h.run. That thread takes the ask
 * event and replies through its responder, or holds on to it. The tests then compare the tool's
 * result with what the session log recorded, so the returned text, the records and the request id
 * have to agree.
 */
#include "core/agent_tools/ask_user.h"

#include <gtest/gtest.h>

#include "core/async/join_thread.h"
#include "core/agent_tools/test_harness.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools {
namespace {

using nlohmann::json;
using testing_support::Harness;

json option(std::string label) { return json{{"label", label}, {"description", "d"}}; }
// Supplies all four keys, so a case built with it can fail only on its values. The missing-field
// case writes its JSON by hand for that reason.
json question(std::string header, std::vector<json> options, std::string text = "Which one?") {
  return json{{"question", text}, {"header", header}, {"multiSelect", false}, {"options", options}};
}
// The third case pins the order of the checks: question 2 has both a 20-character header and a
// single option, and the option count is what gets reported. The header limit counts characters,
// not bytes: twelve Chinese characters take 36 bytes in UTF-8 and pass, thirteen fail. Labels are
// compared with case, so "Yes" and "yes" may stand together, and two questions may share a header.
TEST(AskUser, ChecksQuestionsInOrder) {
  const json two = json::array({option("Yes"), option("No")});
  struct Case {
    std::string name;
    json input;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"zero", {{"questions", json::array()}}, "ask_user: questions must contain 1 to 4 items"},
      {"five",
       {{"questions", std::vector<json>(5, question("h", two))}},
       "ask_user: questions must contain 1 to 4 items"},
      {"second has one option and a long header",
       {{"questions", {question("h", two), question(tevra::testing::repeat("x", 20), {option("A")})}}},
       "ask_user: question 2 options must contain 2 to 4 items"},
      {"12 Chinese characters", {{"questions", {question(tevra::testing::repeat("问", 12), two)}}}, ""},
      {"13 Chinese characters",
       {{"questions", {question(tevra::testing::repeat("问", 13), two)}}},
       "ask_user: question 1 header must be at most 12 characters"},
      {"Yes and yes", {{"questions", {question("h", {option("Yes"), option("yes")})}}}, ""},
      {"Yes twice",
       {{"questions", {question("h", {option("Yes"), option("Yes")})}}},
       "ask_user: question 1 option labels must be unique"},
      {"same headers", {{"questions", {question("h", two), question("h", two, "Again?")}}}, ""},
      {"missing options",
       {{"questions", {{{"question", "q"}, {"header", "h"}, {"multiSelect", true}}}}},
       "ask_user: invalid input: missing field `options`"},
  };
  for (const auto& c : cases) {
    auto r = ask_user_read_questions(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      // The assertion leaves the test at once, because error() must not be read from a result that
      // holds a value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
}

TEST(AskUser, AnsweredReplyIsCompactJsonAndBothRecordsAreLogged) {
  Harness h;
  auto tool = make_ask_user_tool();
  json input{{"questions",
              {{{"question", "Pick?"},
                {"header", "Lib"},
                {"multiSelect", false},
                {"options", {{{"label", "A"}, {"description", "a"}, {"preview", "code"}}, option("B")}}}}}};
  EXPECT_EQ(tool->input_summary(input), "Pick?");
  // Written by the front-end thread and read by the test without a lock, so that thread has to be
  // finished before the first read below.
  std::string seen_id;
  async::JoinThread front("front-end", [&] {
    auto ev = h.next_event();
    if (!ev) return;
    auto* ask = std::get_if<protocol::ev::UserQuestionAsk>(&*ev);
    if (!ask) return;
    seen_id = ask->request.request_id;
    protocol::UserQuestionReply reply;
    reply.answers.push_back(protocol::UserQuestionAnswer{"Pick?", {"A"}, std::nullopt});
    (void)ask->responder.send(std::move(reply));
  });
  auto r = h.run(*tool, input);
  front = {};
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The whole string is compared, which fixes the key order, the absence of spaces and that a
  // missing free text is written as null instead of being left out.
  EXPECT_EQ(r->content, R"({"status":"answered","answers":[{"question":"Pick?","selected":["A"],"freeText":null}]})");
  ASSERT_EQ(seen_id.size(), 8u);
  auto records = h.records();
  ASSERT_EQ(records.size(), 2u);
  auto* asked = std::get_if<session::rec::UserQuestionAsked>(&records[0]);
  auto* answered = std::get_if<session::rec::UserQuestionAnswered>(&records[1]);
  ASSERT_TRUE(asked && answered);
  EXPECT_EQ(asked->request_id, seen_id);
  EXPECT_EQ(answered->request_id, seen_id);
  // An option without a preview stays distinct from one with an empty text: A carries "code", B
  // has no value.
  EXPECT_EQ(asked->questions[0].options[0].preview, std::optional<std::string>("code"));
  EXPECT_EQ(asked->questions[0].options[1].preview, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<session::ReplyAnswered>(answered->reply));
  // The log line carries the reply in the same shape as the result.
  std::string log = tevra::testing::read_file(h.log_path());
  EXPECT_NE(
      log.find(R"("reply":{"status":"answered","answers":[{"question":"Pick?","selected":["A"],"freeText":null}]})"),
      std::string::npos)
      << log;
}

// Covers the ways a call ends without an answer. A front end that declines is a normal result with
// both records, while a lost responder and a cancelled turn are errors.
TEST(AskUser, CancelledDroppedAndInterrupted) {
  json input{{"questions", {question("h", {option("A"), option("B")})}}};
  auto tool = make_ask_user_tool();
  {
    Harness h;
    async::JoinThread front("front-end", [&] {
      auto ev = h.next_event();
      if (auto* ask = ev ? std::get_if<protocol::ev::UserQuestionAsk>(&*ev) : nullptr) {
        (void)ask->responder.send(protocol::UserQuestionReply{true, {}});
      }
    });
    auto r = h.run(*tool, input);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content, R"({"status":"cancelled"})");
    EXPECT_EQ(h.tags(), (std::vector<std::string>{"user_question_asked", "user_question_answered"}));
  }
  {
    Harness h;
    // The asked record is still expected in this case, so the question must be logged before the
    // event is sent.
    h.ctx.events = async::Sender<protocol::AgentEvent>();  // no front end: the event is dropped
    auto r = h.run(*tool, input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "tool error: ask_user: responder dropped");
    EXPECT_EQ(h.tags(), (std::vector<std::string>{"user_question_asked"}));
  }
  {
    Harness h;
    // Holding the event keeps its responder alive, so the wait can end only through the cancel
    // token and not as a dropped responder. It is declared before the thread so that it outlives
    // it.
    std::optional<protocol::AgentEvent> held;  // the question stays unanswered past the call
    async::JoinThread front("front-end", [&] {
      if (auto ev = h.next_event()) held = std::move(*ev);
      h.ctx.cancel.cancel();
    });
    auto r = h.run(*tool, input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, provider::AgentError::Kind::kCancelled);
  }
  {
    Harness h;
    auto r = h.run(*tool, json{{"questions", json::array()}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(h.tags().empty());  // a refused call leaves no trace
  }
}

}  // namespace
}  // namespace tevra::tools
