/*
 * Checks replay by building small logs with LogBuilder, writing them to a temporary folder and
 * reading them back through the public loaders. Most tests turn the resulting messages into short
 * strings with `texts`, so that block order and message borders can be compared at once. The
 * functions that work on records alone are also called directly on a vector. Several tests read
 * the same log a second way, as a resume does, to show that both ways agree or differ only in the
 * calls marked interrupted.
 */
#include "core/session/replay.h"

#include <gtest/gtest.h>

#include "core/log/dispatcher.h"
#include "core/session/test_support.h"
#include "core/session/writer.h"

namespace tevra::session {
namespace {

using namespace testing;
using provider::ContentBlock;
using provider::Message;
using provider::MessageOrigin;
using provider::Role;
namespace block = provider::block;

// The id is also placed in the input, so a test can tell that a replayed call kept its own
// arguments.
SessionRecord call(std::string id) { return rec::ToolCallRecord{test_time(0), id, "grep", nlohmann::json{{"q", id}}}; }
SessionRecord result(std::string id) { return rec::ToolResultRecord{test_time(0), id, false, "out-" + id}; }

// Loads with the default, which leaves out unanswered calls. The log stays in `dir` as s.jsonl, so
// a test can load it again in another way; value() throws if the load fails, which fails the test.
std::vector<Message> replay(const LogBuilder& b, TempDir& dir) {
  b.write(dir / "s.jsonl");
  return session_load_messages(dir / "s.jsonl").value();
}

std::string texts(const Message& m) {
  std::string out;
  for (const ContentBlock& b : m.content) {
    if (auto* t = std::get_if<block::Text>(&b)) out += "T(" + t->text + ")";
    if (auto* t = std::get_if<block::Thinking>(&b)) out += "K(" + t->thinking + ")";
    if (auto* t = std::get_if<block::ToolUse>(&b)) out += "U(" + t->id + ")";
    if (auto* t = std::get_if<block::ToolResult>(&b)) out += "R(" + t->tool_use_id + ")";
    if (auto* t = std::get_if<block::Image>(&b)) out += "I(" + t->media_type + ":" + t->data + ")";
  }
  return out;
}

TEST(Replay, EmptyHeaderOnlyAndClearedLogsGiveNothing) {
  TempDir dir;
  EXPECT_TRUE(replay(LogBuilder(), dir).empty());
  rec::Header h;
  EXPECT_TRUE(replay(LogBuilder().add(h), dir).empty());
  EXPECT_TRUE(replay(LogBuilder().add(h).add(user("a")).add(said("b")).add(rec::Cleared{}), dir).empty());
  // A missing log is an error with its own kind, unlike the logs above, which load well and hold
  // no conversation.
  auto missing = session_load_messages(dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST(Replay, MergesRolesPairsToolCallsAndSkipsNoise) {
  TempDir dir;
  // The id "old" is answered before the `cleared` and called again after it without a result, so
  // the old answer must not count for the new call. The raw lines are empty, cut-off JSON and
  // bytes that are not UTF-8; none of them may end the load or split a message.
  LogBuilder b;
  b.add(rec::Header{})
      .add(call("old"))
      .add(result("old"))
      .add(rec::Cleared{})
      .add(user("one"))
      .add(user("two"))
      .raw("")
      .raw("{\"type\":\"assistant_text\"")
      .add(said("a1"))
      .add(rec::Usage{})
      .add(rec::Thinking{test_time(0), std::nullopt, "think"})
      .add(call("c1"))
      .add(call("dangling"))
      .add(call("old"))
      .add(rec::TurnEnd{})
      .add(rec::Compaction{test_time(0), 2, 0, 3, "SUMMARY"})
      .add(result("c1"))
      .add(user("three"))
      .add(said("a2"))
      .raw("\xff\xfe not utf8");
  auto msgs = replay(b, dir);
  // The four messages are the two merged prompts, the assistant's blocks, c1's result joined by
  // "three", and "a2". Usage, turn end and compaction records stand between the assistant's blocks
  // and the result without showing up.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(texts(msgs[0]), "T(one)T(two)");
  EXPECT_EQ(msgs[0].role, Role::kUser);
  EXPECT_EQ(texts(msgs[1]), "T(a1)K(think)U(c1)");
  EXPECT_EQ(msgs[1].role, Role::kAssistant);
  EXPECT_EQ(texts(msgs[2]), "R(c1)T(three)");
  EXPECT_EQ(texts(msgs[3]), "T(a2)");
  for (const auto& m : msgs) EXPECT_EQ(texts(m).find("SUMMARY"), std::string::npos);
  // Index 2 is the call, after the text "a1" and the thinking block; "dangling" and the second
  // "old" were dropped and take no place.
  auto* use = std::get_if<block::ToolUse>(&msgs[1].content[2]);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->input, (nlohmann::json{{"q", "c1"}}));
}

// User texts of one origin make one message; a text of another origin (a note the program added
// after a failed or interrupted turn, hook feedback) stays a message of its own, as it was sent,
// so that it never joins the prompts around it into one request. Tool results take the origin of
// the text they are sent with.
TEST(Replay, UserTextsOfDifferentOriginsStayApart) {
  struct Case {
    std::vector<MessageOrigin> origins;
    bool lead_with_result;
    std::vector<MessageOrigin> expected;  // of the messages after the call's answer
  };
  using O = MessageOrigin;
  // With a leading result the first text joins it and gives the message its origin, so a synthetic
  // text and then a prompt still make two messages. With no text at all the result's message falls
  // back to kUserInput.
  const Case cases[] = {
      {{O::kSynthetic, O::kUserInput}, false, {O::kSynthetic, O::kUserInput}},
      {{O::kUserInput, O::kSynthetic, O::kUserInput}, false, {O::kUserInput, O::kSynthetic, O::kUserInput}},
      {{O::kUserInput, O::kUserInput}, false, {O::kUserInput}},
      {{O::kSynthetic, O::kHookFeedback}, false, {O::kSynthetic, O::kHookFeedback}},
      {{O::kHookFeedback}, true, {O::kHookFeedback}},
      {{O::kSynthetic, O::kUserInput}, true, {O::kSynthetic, O::kUserInput}},
      {{}, true, {O::kUserInput}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogBuilder b;
    if (c.lead_with_result) b.add(call("x")).add(result("x"));
    for (O o : c.origins) b.add(user("u", o));
    auto msgs = replay(b, dir);
    std::vector<MessageOrigin> got;
    // With a leading result, message 0 is the assistant's call, so the comparison starts at the
    // message that holds the result.
    for (std::size_t i = c.lead_with_result ? 1 : 0; i < msgs.size(); ++i) got.push_back(msgs[i].origin);
    EXPECT_EQ(got, c.expected) << c.origins.size() << " texts, lead_with_result " << c.lead_with_result;
  }
}

// A call the log holds no result for is left out of a conversation that may still be running it,
// and kept with the interrupted note as its error result in one resumed: right after its answer,
// before the next prompt, and at the very end too.
TEST(Replay, UnansweredCallsAreMarkedInterruptedOnResume) {
  TempDir dir;
  LogBuilder b;
  b.add(rec::Header{})
      .add(user("one"))
      .add(said("a1"))
      .add(call("mid"))
      .add(call("c1"))
      .add(result("c1"))
      .add(user("two"))
      .add(call("last"));
  // Without marking, "mid" and "last" vanish. As "last" was the only block after "two", no fourth
  // message is made.
  auto left_out = replay(b, dir);
  ASSERT_EQ(left_out.size(), 3u);
  EXPECT_EQ(texts(left_out[1]), "T(a1)U(c1)");
  EXPECT_EQ(texts(left_out[2]), "R(c1)T(two)");

  auto marked = session_load_messages(dir / "s.jsonl", UnansweredCalls::kMarkInterrupted).value();
  ASSERT_EQ(marked.size(), 5u);
  EXPECT_EQ(texts(marked[1]), "T(a1)U(mid)U(c1)");
  // The note for "mid" comes out when c1's result arrives as the first user block, so it stands
  // before that result, and the prompt "two" then joins both.
  EXPECT_EQ(texts(marked[2]), "R(mid)R(c1)T(two)");
  EXPECT_EQ(texts(marked[3]), "U(last)");
  // No user record follows "last", so its note is a message of its own at the end.
  EXPECT_EQ(texts(marked[4]), "R(last)");
  const auto* note = std::get_if<block::ToolResult>(&marked[4].content[0]);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->is_error);
  EXPECT_EQ(std::get<std::string>(note->content), kInterruptedCallResult);

  // The resume loader takes no option and marks the calls itself. It also lists them in log order
  // with their names, which the plain loader does not report.
  auto resumed = session_load_resume(dir / "s.jsonl").value();
  EXPECT_EQ(resumed.messages.size(), 5u);
  ASSERT_EQ(resumed.interrupted_calls.size(), 2u);
  EXPECT_EQ(resumed.interrupted_calls[0].id, "mid");
  EXPECT_EQ(resumed.interrupted_calls[1].id, "last");
  EXPECT_EQ(resumed.interrupted_calls[1].name, "grep");
}

TEST(Replay, AttachmentsReadOnlyFromTheSessionFolder) {
  TempDir dir;
  write_file(dir.path() / "s" / "attachments" / "a.png", "PNG");
  write_file(dir.path() / "outside.txt", "SECRET");
  // The link lies inside the attachments folder but leads out of it, so its spelling passes and
  // only the resolved path shows that it must be refused.
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "s" / "attachments" / "link.png");
  auto att = [](std::string path, std::string sha) {
    return AttachmentRef{AttachmentKind::kImage, sha, "image/png", path, 1, 1, 3, "a.png"};
  };
  LogBuilder b;
  // After the good image come six that must not load: a missing file, an absolute path, a leading
  // "..", a ".." further in, the link that leads outside, and an empty path. Each has its own
  // digest, so the placeholders show which one was refused.
  b.add(user("", MessageOrigin::kUserInput,
             {att("attachments/a.png", "0123456789abcdef"), att("attachments/gone.png", "abcde"),
              att((dir.path() / "outside.txt").string(), "11111111x"), att("../outside.txt", "22222222x"),
              att("attachments/../../outside.txt", "33333333x"), att("attachments/link.png", "44444444x"),
              att("", "55555555x")}));
  auto msgs = replay(b, dir);
  ASSERT_EQ(msgs.size(), 1u);
  // The empty prompt text still gives "T()". "UE5H" is the base64 form of the bytes "PNG", and the
  // digest "abcde", being shorter than 8 characters, appears whole. The order is that of the
  // record.
  EXPECT_EQ(texts(msgs[0]),
            "T()I(image/png:UE5H)T([missing image: abcde])"
            "T([missing image: 11111111])T([missing image: 22222222])T([missing image: 33333333])"
            "T([missing image: 44444444])T([missing image: 55555555])");
}

TEST(Replay, AddedRootsAndGovernanceSnapshot) {
  // The `cleared` drops "/a" and the snapshot "old". "/b" is added twice but listed once, so one
  // removal is enough to take it out, which leaves "/c".
  std::vector<SessionRecord> recs = {rec::RootAdded{test_time(0), "/a"},
                                     rec::GovernanceSnapshot{test_time(0), "old"},
                                     rec::Cleared{},
                                     rec::RootAdded{test_time(0), "/b"},
                                     rec::RootAdded{test_time(0), "/b"},
                                     rec::RootAdded{test_time(0), "/c"},
                                     rec::RootAdded{test_time(0), "/d/[REDACTED]"},  // masked: names no folder
                                     rec::RootRemoved{test_time(0), "/b"},
                                     rec::GovernanceSnapshot{test_time(0), "s1"},
                                     rec::GovernanceSnapshot{test_time(0), "s2"}};
  EXPECT_EQ(session_added_roots(recs), std::vector<fs::path>{"/c"});
  EXPECT_EQ(session_governance_snapshot(recs), "s2");
  // A `cleared` at the very end wipes both results, although the records before it are still in
  // the vector.
  recs.push_back(rec::Cleared{});
  EXPECT_EQ(session_governance_snapshot(recs), std::nullopt);
  EXPECT_TRUE(session_added_roots(recs).empty());
}

// A tool_search answer that activated tools is recorded as text with one "[tool_reference: NAME]"
// line per tool; replay gives back its reference parts, exactly as the live conversation held
// them, so a resumed session activates the same tools. Nothing else is read that way.
TEST(Replay, ToolSearchActivationsComeBackAsReferences) {
  using provider::ToolReferencePart;
  using provider::ToolResultPart;
  using provider::ToolResultTextPart;
  // This text ends with a line feed of its own, so the recorded form has an empty line before the
  // first reference. The text part must keep that line feed and lose only the one that joins the
  // parts.
  const std::string activated =
      "Activated: read_file, mcp__docs__find. The schemas are inlined below \u2014 call any of them now.\nNot found: "
      "nope.\n";
  const std::vector<ToolResultPart> live = {ToolResultTextPart{activated}, ToolReferencePart{"read_file"},
                                            ToolReferencePart{"mcp__docs__find"}};
  // The text form the log holds (each reference part as "[tool_reference: NAME]", parts joined
  // with line feeds).
  const std::string recorded = activated + "\n[tool_reference: read_file]\n[tool_reference: mcp__docs__find]";
  // Joins the parts as the log does, so parts and plain text can be held against the same recorded
  // string.
  const auto text_of = [](const provider::ToolResultContent& content) {
    if (const auto* text = std::get_if<std::string>(&content)) return *text;
    std::string out;
    for (const auto& part : std::get<std::vector<ToolResultPart>>(content)) {
      // The address check puts the line feed before each part but the first, even when what was
      // written so far is empty.
      if (!out.empty() || &part != &std::get<std::vector<ToolResultPart>>(content).front()) out += "\n";
      if (const auto* t = std::get_if<ToolResultTextPart>(&part)) out += t->text;
      if (const auto* r = std::get_if<ToolReferencePart>(&part)) out += "[tool_reference: " + r->tool_name + "]";
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string tool;
    std::string text;
    bool is_error;
    bool parts;  // read back as the live parts
  };
  // The refused texts fail at different steps. The added "." and the mid-text mention end their
  // line in "." instead of "]", and the empty name leaves nothing between the opener and the
  // bracket. The other tool and the error answer hold a well-formed text, and are refused by the
  // call's name and the error flag.
  const std::vector<Case> cases = {
      {"select answer", "tool_search", recorded, false, true},
      {"same text from another tool", "read_file", recorded, false, false},
      {"refused search", "tool_search", recorded, true, false},
      {"plain search answer", "tool_search", "Not found: x.\n", false, false},
      {"reference line followed by text", "tool_search", recorded + ".", false, false},
      {"a reference mentioned mid-text", "tool_search", "Not found: a\n[tool_reference: read_file].\n", false, false},
      {"an empty name", "tool_search", "Activated: .\n\n[tool_reference: ]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogBuilder b;
    b.add(rec::Header{})
        .add(user("find tools"))
        .add(rec::ToolCallRecord{test_time(0), "s1", c.tool, nlohmann::json{{"query", "select:read_file"}}})
        .add(rec::ToolResultRecord{test_time(0), "s1", c.is_error, c.text});
    auto messages = replay(b, dir);
    // The messages are the prompt, the call and the result, so the result is the first block of
    // message 2.
    ASSERT_EQ(messages.size(), 3u);
    const auto& r = std::get<block::ToolResult>(messages[2].content.at(0));
    if (c.parts) {
      ASSERT_TRUE(std::holds_alternative<std::vector<ToolResultPart>>(r.content));
      EXPECT_EQ(std::get<std::vector<ToolResultPart>>(r.content), live);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r.content));
      EXPECT_EQ(std::get<std::string>(r.content), c.text);
    }
    // Either way the text the model reads is the recorded one.
    EXPECT_EQ(text_of(r.content), c.text);
  }
}

TEST(ToolGuardStoreTest, LatestReportPerCallAfterLastClear) {
  TempDir dir;
  // The byte count serves as a marker that tells one report from another for the same call.
  auto report = [](std::string id, std::uint64_t n) {
    ToolGuardReport r;
    r.tool_name = "grep";
    r.tool_call_id = id;
    r.returned_result_bytes = n;
    return SessionRecord(rec::ToolGuardResult{test_time(0), r});
  };
  LogBuilder b;
  // "gone" stands before the `cleared` and must not appear. Of the two reports for "a" the one
  // with 2 stays, so the store ends with two entries; the empty line between them changes nothing.
  b.add(report("gone", 1)).add(rec::Cleared{}).add(report("a", 1)).raw("").add(report("a", 2)).add(report("b", 3));
  b.write(dir / "s.jsonl");
  auto store = load_tool_guard_store(dir / "s.jsonl");
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store["a"].returned_result_bytes, 2u);
  EXPECT_EQ(store["b"].returned_result_bytes, 3u);
  // A missing log gives an empty store here, where the conversation loader returns an error.
  EXPECT_TRUE(load_tool_guard_store(dir / "missing.jsonl").empty());
  // A resume reads the same store in its one pass over the log.
  auto resumed = session_load_resume(dir / "s.jsonl");
  ASSERT_TRUE(resumed.has_value());
  // Comparing whole stores covers the keys and the full reports, not only the byte counts checked
  // above.
  EXPECT_EQ(resumed->guard_store, store);
}

}  // namespace
}  // namespace tevra::session
