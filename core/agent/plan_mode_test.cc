/*
 * Drives the plan-mode and final-answer calls through the call runner rather than calling their
 * functions directly. The fixture joins an event channel to a fake front end that plays the user,
 * so each test sets an input and an answer, then checks the record and the shared plan-mode flag.
 * Later tests hand the runner outcomes that are already finished, or batches of small lambda
 * tools, to pin down passing through, ordering and cancellation.
 */
#include "core/agent/plan_mode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/agent/call_runner.h"
#include "core/agent/test_front_end.h"

namespace tevra::agent {
namespace {

using nlohmann::json;
using testing_support::FakeFrontEnd;

// Holds the two ends of one event channel: events_ goes to the runner, and the receiver belongs to
// the fake front end. The config_ member lives for a whole test, so the plan-mode flag carries
// over from one call to the next unless a test resets it.
class PlanModeTest : public ::testing::Test {
 protected:
  PlanModeTest() {
    auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
    events_ = channel.sender;
    front_ = std::make_unique<FakeFrontEnd>(channel.receiver);
  }

  // The front end has to be running before the call, because a plan-mode call blocks until its
  // question is answered. It is stopped before the record is returned, so a test looks at what the
  // front end saw only after the exchange is over.
  FinishedRecord finish(ToolCallOutcome outcome) {
    front_->start();
    FinishedRecord r = finish_tool_outcome(std::move(outcome), config_, events_, check_, async::CancelToken());
    front_->stop();
    return r;
  }
  template <class Outcome>
  FinishedRecord call(json input) {
    // Fills in only the id, the input and the start time; the Outcome type chosen by the test
    // decides which call the runner carries out.
    Outcome o;
    o.call_id = "id";
    o.input = std::move(input);
    o.start = std::chrono::steady_clock::now();
    return finish(std::move(o));
  }

  AgentConfig config_;
  EventSender events_;
  std::unique_ptr<FakeFrontEnd> front_;
  BasicFinalAnswerCheck check_;
};

// Characters, not bytes: the schema promises the model 10 to 200 characters.
TEST_F(PlanModeTest, EnterReasonLimitsCountTrimmedCharacters) {
  // Each of these characters takes three bytes in UTF-8, so byte and character counts differ:
  // cjk(4) is 12 bytes yet too short, and cjk(200) is 600 bytes yet allowed.
  auto cjk = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "中";
    return s;
  };
  struct Case {
    json input;
    std::string want;
  };
  // The first reason is 14 characters long but trims to 10, exactly the minimum, and 201
  // characters miss the maximum by one. The array case shows that the reason may also be given by
  // position instead of by name.
  const std::vector<Case> cases = {
      {json{{"reason", "  0123456789  "}}, "entered plan mode"},
      {json{{"reason", "012345678"}}, "rejected: reason too short, min 10 chars"},
      {json{{"reason", std::string(201, 'r')}}, "rejected: reason too long, max 200 chars"},
      {json{{"reason", cjk(200)}}, "entered plan mode"},
      {json{{"reason", " " + cjk(201) + " "}}, "rejected: reason too long, max 200 chars"},
      {json{{"reason", cjk(4)}}, "rejected: reason too short, min 10 chars"},
      {json::array({"a reason in an array"}), "entered plan mode"},
      {json{{"why", "x"}}, "rejected: invalid input: missing field `reason`"},
  };
  for (const auto& c : cases) {
    // An approved case leaves the flag on, and the next valid reason would then get the "Already
    // in plan mode" text instead of its own result.
    config_.plan_mode->store(false);
    FinishedRecord r = call<EnterPlanModeOutcome>(c.input);
    EXPECT_EQ(r.text, c.want) << c.input.dump();
    EXPECT_FALSE(r.is_error);
    EXPECT_FALSE(r.kind);
    EXPECT_EQ(config_.plan_mode->load(), c.want == "entered plan mode");
  }
}

TEST_F(PlanModeTest, EnterWhileInPlanModeNeverReachesTheFrontEnd) {
  config_.plan_mode->store(true);
  FinishedRecord r = call<EnterPlanModeOutcome>(json{{"reason", "plan the refactor"}});
  // The reason is valid here, so the early return can only come from the flag.
  EXPECT_TRUE(r.text.starts_with("Already in plan mode"));
  EXPECT_TRUE(front_->plans().empty());
}

TEST_F(PlanModeTest, ExitAnswers) {
  struct Case {
    json input;
    std::optional<PlanDecision> answer;
    std::string want;
    bool plan_mode_after;
  };
  // An answer of nullopt stands for a front end that drops the question without deciding. In the
  // last two cases the input fails before anything is sent, so their approval is never used and
  // plan mode stays on. An empty want selects the prefix comparison below.
  const std::vector<Case> cases = {
      {json{{"plan", "  1. do it  "}}, PlanDecision::approve(), "approved", false},
      {json{{"plan", "1. do it"}}, PlanDecision::reject("add tests"), "rejected: add tests", true},
      {json{{"plan", "1. do it"}}, std::nullopt, "rejected: responder dropped", true},
      {json{{"plan", " \n\t "}}, PlanDecision::approve(), "rejected: plan must be non-empty", true},
      {json{{"plan", 3}}, PlanDecision::approve(), "", true},
  };
  for (const auto& c : cases) {
    config_.plan_mode->store(true);
    front_->clear();
    // Expecting the trimmed text here proves that the user is shown the plan without its outer
    // blanks. The lambda refers to the current case, which is fine because the call finishes
    // within the same iteration.
    front_->on_plan = [&](const std::string& plan) {
      EXPECT_EQ(plan, "1. do it");
      return c.answer;
    };
    FinishedRecord r = call<ExitPlanModeOutcome>(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(r.text.starts_with("rejected: invalid plan input: invalid type")) << r.text;
    } else {
      EXPECT_EQ(r.text, c.want);
    }
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(config_.plan_mode->load(), c.plan_mode_after);
  }
}

TEST_F(PlanModeTest, UnreachableFrontEnd) {
  // A default-made sender has no channel behind it, so the send itself fails and no reply is
  // awaited. Both inputs are valid, as otherwise they would be rejected before the send.
  events_ = EventSender();
  EXPECT_EQ(call<ExitPlanModeOutcome>(json{{"plan", "p"}}).text, "rejected: ui unreachable");
  EXPECT_EQ(call<EnterPlanModeOutcome>(json{{"reason", "long enough reason"}}).text, "rejected: ui unreachable");
}

TEST_F(PlanModeTest, FinalAnswerAcceptedOrGuarded) {
  FinishedRecord ok = call<FinalAnswerOutcome>(json{{"answer", "done"}});
  EXPECT_EQ(ok.text, "final answer accepted; the task is being finalized.");
  ASSERT_TRUE(ok.final_answer);
  EXPECT_EQ(ok.final_answer->value["answer"], "done");
  // A JSON string is not an object, so the basic check refuses it.
  FinishedRecord refused = call<FinalAnswerOutcome>(json("just text"));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.kind, "final_answer_guard");
  EXPECT_FALSE(refused.final_answer);
  // Input that is not an answer carries no answer the agent could take later.
  EXPECT_FALSE(refused.refused_final_answer);
}

// A check start-up put in the configuration is the one the agent applies; without one the basic
// check judges.
TEST_F(PlanModeTest, ConfiguredFinalAnswerCheckIsUsed) {
  class RefuseAll final : public FinalAnswerCheck {
   public:
    Result check(const nlohmann::json&, const std::filesystem::path&) const override { return Refused{"not yet"}; }
  };
  FinalAnswerOutcome o;
  o.call_id = "id";
  o.input = json{{"answer", "done"}};
  o.start = std::chrono::steady_clock::now();
  // This overload takes no check, so the configuration decides; none is set yet and the basic
  // check accepts the object. The outcome is passed as a copy and can be used again below. No
  // front end is started, since a final answer sends no question.
  EXPECT_TRUE(finish_tool_outcome(o, config_, events_, async::CancelToken()).final_answer);
  config_.final_answer_check = std::make_shared<RefuseAll>();
  FinishedRecord r = finish_tool_outcome(o, config_, events_, async::CancelToken());
  EXPECT_FALSE(r.final_answer);
  EXPECT_EQ(r.kind, "final_answer_guard");
  EXPECT_NE(r.text.find("not yet"), std::string::npos) << r.text;
  // RefuseAll gives a text but no answer, so the record has none to hand on.
  EXPECT_FALSE(r.refused_final_answer);

  // A guard that holds back a valid answer hands it on with the refusal.
  class HoldBack final : public FinalAnswerCheck {
   public:
    Result check(const nlohmann::json& input, const std::filesystem::path&) const override {
      return Refused{"todo items are open", protocol::StructuredFinalAnswer{input}};
    }
  };
  // Replaces RefuseAll for the third run of the same outcome, which shows that the check is looked
  // up for each call.
  config_.final_answer_check = std::make_shared<HoldBack>();
  FinishedRecord held = finish_tool_outcome(o, config_, events_, async::CancelToken());
  EXPECT_TRUE(held.is_error);
  EXPECT_FALSE(held.final_answer);
  ASSERT_TRUE(held.refused_final_answer);
  EXPECT_EQ(held.refused_final_answer->value["answer"], "done");
}

TEST_F(PlanModeTest, FinishedOutcomesPassThrough) {
  FinishedOutcome f;
  f.call_id = "c";
  f.name = "grep";
  f.text = "stall: ...";
  f.kind = "tool_stall";
  f.stalled = true;
  f.args_hash = 9;
  f.start = std::chrono::steady_clock::now();
  // The outcome never sets is_error itself, yet the record is expected to be an error with its
  // text, kind and hash unchanged.
  FinishedRecord r = finish(f);
  EXPECT_EQ(r.text, "stall: ...");
  EXPECT_EQ(r.kind, "tool_stall");
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.stalled);
  EXPECT_EQ(r.args_hash, 9u);
}

// A tool whose whole behaviour is the given body; the permission class is what the batch tests
// vary, and input and context are ignored.
class LambdaTool final : public tools::Tool {
 public:
  LambdaTool(PermissionClass cls, std::function<tools::ToolCallText()> body) : cls_(cls), body_(std::move(body)) {}
  std::string name() const override { return "lambda"; }
  std::string description() const override { return ""; }
  json input_schema() const override { return json::object(); }
  PermissionClass permission_class() const override { return cls_; }
  std::string display_label() const override { return "L"; }
  tools::ToolCallText call(json, const tools::ToolContext&) const override { return body_(); }

 private:
  PermissionClass cls_;
  std::function<tools::ToolCallText()> body_;
};

// The id is built from the index, so index 1 gives "c1", and the class is set on both the tool and
// the outcome so that the two agree.
RunOutcome run_outcome(std::size_t index, PermissionClass cls, std::function<tools::ToolCallText()> body) {
  RunOutcome r;
  r.call_id = "c" + std::to_string(index);
  r.name = "lambda";
  r.index = index;
  r.start = std::chrono::steady_clock::now();
  r.tool = std::make_shared<LambdaTool>(cls, std::move(body));
  r.context = std::make_unique<tools::ToolContext>();
  r.permission_class = cls;
  return r;
}

TEST_F(PlanModeTest, ReadsRunTogetherAndTheEditAfterThem) {
  std::mutex mu;
  std::condition_variable cv;
  int reads_started = 0;
  int reads_done = 0;
  // Waiting releases the mutex, which lets the second read enter and raise the count to 2; that
  // wakes the first, and both return "together".
  auto read = [&]() -> tools::ToolCallText {
    std::unique_lock lock(mu);
    ++reads_started;
    cv.notify_all();
    // Both reads must be in flight at once; bounded so a serial runner fails instead of hanging.
    bool both = cv.wait_for(lock, std::chrono::seconds(20), [&] { return reads_started == 2; });
    ++reads_done;
    return both ? "together" : "alone";
  };
  // Starts at -1 so that an edit that never ran can't be mistaken for one that ran before any read
  // finished, which would record 0.
  int reads_done_before_edit = -1;
  auto edit = [&]() -> tools::ToolCallText {
    std::lock_guard lock(mu);
    reads_done_before_edit = reads_done;
    return "edited";
  };
  std::vector<ToolCallOutcome> outcomes;
  // The write comes first in the batch on purpose: it must still run after both reads, while the
  // records keep the order of the input.
  outcomes.push_back(run_outcome(0, PermissionClass::kWrite, edit));
  outcomes.push_back(run_outcome(1, PermissionClass::kRead, read));
  outcomes.push_back(run_outcome(2, PermissionClass::kRead, read));
  auto records = finish_tool_outcomes(std::move(outcomes), config_, events_, check_, async::CancelToken());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "edited");
  EXPECT_EQ(records[1].text, "together");
  EXPECT_EQ(records[2].text, "together");
  EXPECT_EQ(reads_done_before_edit, 2);
}

TEST_F(PlanModeTest, CancelledTurnReportsTheWaitingCallsAsCancelled) {
  async::CancelToken cancel;
  bool edit_ran = false;
  std::vector<ToolCallOutcome> outcomes;
  // The read cancels the turn from inside its own body, so the token is already set when the exec
  // call's turn comes. The read still reports its own text, because it had started before the
  // cancellation.
  outcomes.push_back(run_outcome(0, PermissionClass::kRead, [&]() -> tools::ToolCallText {
    cancel.cancel();
    return "read";
  }));
  outcomes.push_back(run_outcome(1, PermissionClass::kExec, [&]() -> tools::ToolCallText {
    edit_ran = true;
    return "ran";
  }));
  auto records = finish_tool_outcomes(std::move(outcomes), config_, events_, check_, cancel);
  EXPECT_EQ(records[0].text, "read");
  EXPECT_EQ(records[1].text, "cancelled");
  EXPECT_EQ(records[1].kind, "cancelled");
  // A call that never ran still gets a record under its own id, so each call in the batch has a
  // result.
  EXPECT_EQ(records[1].call_id, "c1");
  EXPECT_FALSE(edit_ran);
}

}  // namespace
}  // namespace tevra::agent
