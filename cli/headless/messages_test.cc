/*
 * Feeds literal JSON to read_stdin_line and to the payload readers, and pins what comes back: the
 * variant a line lands in, the values it carries and fragments of the error text. The first test
 * checks only the choice of variant. The other two look inside the records, using whole lines
 * where the request id or the kind matters and bare payloads where the reader's own success or
 * failure does.
 */
#include "cli/headless/messages.h"

#include <gtest/gtest.h>

namespace tevra::cli::headless {
namespace {

using protocol::Decision;

// The names are picked by variant index, so their order has to follow the alternatives of
// StdinLine; a new alternative needs its name at the same position.
std::string kind_of(const StdinLine& l) {
  static const char* names[] = {"steer", "permission", "question", "plan", "rewind", "ignored", "malformed", "invalid"};
  return names[l.index()];
}

TEST(HeadlessMessages, LineKinds) {
  struct Case {
    const char* line;
    const char* kind;
  };
  // Several rows pin a boundary. The second carries both a steer and a complete permission answer,
  // and comes out as a steer because that is tried first. Text after the closing brace makes a
  // line ignored even though its type is known, while a known type with a bad record is malformed.
  // Types match by exact case, and "requestId" is refused for a question although a rewind line
  // accepts it.
  const std::vector<Case> cases = {
      {R"({"type":"permission_decision","request_id":"perm-1","decision":"allow"})", "permission"},
      {R"({"steer_decision":{"message":"go"},"type":"permission_decision","request_id":"p","decision":"allow"})",
       "steer"},
      {R"([{"message":"go","mode":"interrupt"}])", "steer"},
      {R"({"type":"steer_decision","message":"go"})", "ignored"},
      {R"({"type":"interrupt"})", "ignored"},
      {R"({"type":"Permission_decision","request_id":"p","decision":"allow"})", "ignored"},
      {"", "ignored"},
      {"not json", "ignored"},
      {R"({"type":"plan_decision"} x)", "ignored"},
      {"42", "ignored"},
      {R"({"type":"permission_decision","request_id":"p","decision":"allow_session_scoped"})", "malformed"},
      {R"({"type":"permission_decision","request_id":"p","decision":{"allow":null,"deny":null}})", "malformed"},
      {R"({"type":"user_question_decision","requestId":"q","reply":{"status":"cancelled"}})", "malformed"},
      {R"({"type":"plan_decision","request_id":"p","decision":"Approve"})", "invalid"},
      {R"({"type":"plan_mode_decision","request_id":"p","decision":"reject","feedback":null})", "plan"},
      {R"({"type":"rewind_picker_decision","request_id":"r","decision":{"kind":"cancelled","x":1}})", "rewind"},
      {R"({"type":"user_question_decision","request_id":"q","reply":["cancelled"]})", "question"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(read_stdin_line(c.line)), c.kind) << c.line;
}

TEST(HeadlessMessages, PermissionDecisions) {
  struct Case {
    const char* decision;
    Decision expected;
  };
  // A decision without a payload may be a string or a one-key object holding null. Scoped ones may
  // be objects with keys in any order, or arrays read by position: in [["class","exec"]] the outer
  // array holds the scope and the inner one its kind, then its class. Unknown keys such as "note"
  // are passed over.
  const std::vector<Case> cases = {
      {R"("allow")", Decision::allow()},
      {R"({"allow_session":null})", Decision::allow_session()},
      {R"("deny")", Decision::deny()},
      {R"({"allow_session_scoped":{"scope":{"prefix":"src/","kind":"write_path_prefix"},"note":1}})",
       Decision::allow_session_scoped(protocol::scope::WritePathPrefix{"src/"})},
      {R"({"allow_session_scoped":[["class","exec"]]})",
       Decision::allow_session_scoped(protocol::scope::Class{protocol::PermissionClass::kExec})},
      {R"({"allow_session_scoped":{"scope":{"kind":"class","class":{"read":null}}}})",
       Decision::allow_session_scoped(protocol::scope::Class{protocol::PermissionClass::kRead})},
      {R"({"allow_session_scoped":{"scope":{"kind":"bash_rules","rules":["git status"]}}})",
       Decision::allow_session_scoped(protocol::scope::BashRules{{"git status"}})},
      {R"({"allow_session_scoped":{"scope":{"kind":"accept_edits_session","x":2}}})",
       Decision::allow_session_scoped(protocol::scope::AcceptEditsSession{})},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"type":"permission_decision","request_id":"perm-9","decision":)") +
                             c.decision + "}";
    auto parsed = read_stdin_line(line);
    auto* p = std::get_if<line::Permission>(&parsed);
    // Stops the test here, since the checks below dereference the pointer, which is null for any
    // other variant.
    ASSERT_NE(p, nullptr) << line;
    EXPECT_EQ(p->request_id, "perm-9");
    EXPECT_EQ(p->decision, c.expected) << c.decision;
  }

  struct Bad {
    const char* decision;
    const char* error_part;
  };
  // A scoped decision needs its payload, so the bare string fails, and a repeated key is an error
  // rather than the last value winning.
  const std::vector<Bad> bad = {
      {R"("allow_session_scoped")", "invalid type"},
      {R"("maybe")",
       "unknown variant `maybe`, expected one of `allow`, `allow_session`, `allow_session_scoped`, `deny`"},
      {R"({"allow_session_scoped":{}})", "missing field `scope`"},
      {R"({"allow_session_scoped":{"scope":{"kind":"nope"}}})", "unknown variant `nope`"},
      {R"({"allow_session_scoped":{"scope":{"kind":"class","class":"read","class":"write"}}})",
       "duplicate field `class`"},
      {R"({"allow_session_scoped":{"scope":"class"}})", "invalid type"},
  };
  for (const auto& b : bad) {
    auto err = decision_from_json(b.decision);
    ASSERT_FALSE(err) << b.decision;
    // Looks for a fragment only, so the reader may add detail such as a position around it.
    EXPECT_NE(err.error().find(b.error_part), std::string::npos) << b.decision << " -> " << err.error();
  }
}

TEST(HeadlessMessages, PlanQuestionRewindAndSteerRecords) {
  auto reject = read_stdin_line(R"({"type":"plan_decision","request_id":"plan-1","decision":"reject"})");
  ASSERT_TRUE(std::holds_alternative<line::Plan>(reject));
  // A rejection without feedback is accepted and carries empty text.
  EXPECT_EQ(std::get<line::Plan>(reject).decision, protocol::PlanDecision::reject(""));
  auto approve = read_stdin_line(
      R"({"type":"plan_mode_decision","request_id":"pm","decision":"approve","feedback":"x"})");
  ASSERT_TRUE(std::holds_alternative<line::Plan>(approve));
  EXPECT_EQ(std::get<line::Plan>(approve).kind, AnswerKind::kPlanMode);
  // The feedback "x" sent with the approval is not kept.
  EXPECT_EQ(std::get<line::Plan>(approve).decision, protocol::PlanDecision::approve());
  auto invalid = read_stdin_line(R"({"type":"plan_decision","request_id":"p","decision":"Approve"})");
  EXPECT_EQ(std::get<line::InvalidPlanDecision>(invalid).value, "Approve");

  // The two lines give the same pick: both spellings of the request id and checkpoint id are read,
  // and "kind" may come after the fields that depend on it.
  for (const char* l : {R"({"type":"rewind_picker_decision","requestId":"rw-1",
                            "decision":{"kind":"selected","checkpointId":"cp","mode":"code"}})",
                        R"({"type":"rewind_picker_decision","request_id":"rw-1",
                            "decision":{"checkpoint_id":"cp","mode":"code","kind":"selected"}})"}) {
    auto r = read_stdin_line(l);
    ASSERT_TRUE(std::holds_alternative<line::Rewind>(r)) << l;
    EXPECT_EQ(std::get<line::Rewind>(r).request_id, "rw-1");
    // The parentheses around the braced value keep the macro from taking its comma as an argument
    // separator.
    EXPECT_EQ(std::get<line::Rewind>(r).pick, (protocol::RewindPick{"cp", protocol::RewindMode::kCode}));
  }
  auto no_id = rewind_picker_decision_from_json(R"({"kind":"selected","mode":"both"})");
  ASSERT_FALSE(no_id);
  // The error names the camel-case spelling, even though the snake-case one is accepted too.
  EXPECT_NE(no_id.error().find("missing field `checkpointId`"), std::string::npos) << no_id.error();

  // Here "status" follows the answers it governs, so the reader cannot rely on seeing it first.
  auto q = read_stdin_line(R"({"type":"user_question_decision","request_id":"q1","reply":{"answers":[
      {"question":"Which?","selected":["A"],"freeText":null},{"question":"Why?","selected":["Other"],"freeText":"t"}],
      "status":"answered"}})");
  ASSERT_TRUE(std::holds_alternative<line::Question>(q));
  const auto& reply = std::get<line::Question>(q).reply;
  EXPECT_FALSE(reply.cancelled);
  ASSERT_EQ(reply.answers.size(), 2u);
  EXPECT_EQ(reply.answers[1].free_text, "t");
  EXPECT_FALSE(user_question_reply_from_json(R"({"status":"answered","answers":[{"question":"q"}]})"));
  // A bare string is refused, though the one-element array ["cancelled"] is read as a question
  // reply in LineKinds.
  EXPECT_FALSE(user_question_reply_from_json(R"("cancelled")"));

  struct SteerCase {
    const char* payload;
    protocol::SteerMessage expected;
  };
  // Only the exact "interrupt" selects that mode; another spelling or null falls back to soft
  // instead of failing. A missing message gives empty text.
  const std::vector<SteerCase> steers = {
      {R"({"message":"go","mode":"interrupt"})", {"go", protocol::SteerMode::kInterrupt}},
      {R"({"message":"go","mode":"Interrupt"})", {"go", protocol::SteerMode::kSoft}},
      {R"({"message":"go","mode":null})", {"go", protocol::SteerMode::kSoft}},
      {R"({"mode":"interrupt"})", {"", protocol::SteerMode::kInterrupt}},
  };
  // An expected holding an error never equals a plain value, so a failed read fails this check
  // too.
  for (const auto& s : steers) EXPECT_EQ(steer_decision_payload_from_json(s.payload), s.expected) << s.payload;
  EXPECT_FALSE(steer_decision_payload_from_json(R"({"message":"a","message":"b"})"));
}

}  // namespace
}  // namespace tevra::cli::headless
