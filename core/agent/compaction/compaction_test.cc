/*
 * Checks compaction at three levels: the pure decision and cut functions with literal tables,
 * whole compact_conversation runs on the test's own thread, and proposals answered across a real
 * agent thread. The runs borrow their stores, channels and counters from one Harness, which also
 * owns the scripted model server, so successive runs of a test see the state that earlier ones
 * left. Many of them start from the same six-message history, whose first four messages are
 * replaced and last two kept. Results are read back from the history, the session log, the event
 * channel and the requests the server recorded.
 */
#include "core/agent/compaction/compaction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/agent/spawner.h"
#include "core/prompt/assembly.h"
#include "core/prompt/compaction_history.h"
#include "core/provider/anthropic.h"
#include "core/tools/file/read_tracker.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/fake_model_server/wire.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::compaction {
namespace {

namespace pb = provider::block;
using provider::MessageOrigin;
using provider::Role;

Message user(std::string text) { return Message{{pb::Text{std::move(text)}}, Role::kUser, MessageOrigin::kUserInput}; }
Message assistant(std::string text) { return Message{{pb::Text{std::move(text)}}, Role::kAssistant}; }
// The id is what pairs a call with its result(); a call whose id is never answered stands for a
// cancelled one.
Message call(std::string id, std::string name = "glob") {
  return Message{{pb::ToolUse{std::move(id), std::move(name), nlohmann::json{{"pattern", "*"}}}}, Role::kAssistant};
}
Message result(std::string id, provider::ToolResultContent content) {
  return Message{{pb::ToolResult{std::move(id), std::move(content), false}}, Role::kUser};
}
// Throws when the message is empty or does not begin with text, so a wrong shape fails the test
// instead of reading something undefined.
std::string text_of(const Message& m) { return std::get<pb::Text>(m.content.at(0)).text; }

// Gives 2n messages, with turn i starting at index 2i. Up to ten turns the texts have equal
// length, which the size-based cut test depends on.
std::vector<Message> answered_turns(int n, std::size_t text_bytes = 10) {
  std::vector<Message> h;
  for (int i = 0; i < n; ++i) {
    h.push_back(user("q" + std::to_string(i) + std::string(text_bytes, 'u')));
    h.push_back(assistant("a" + std::to_string(i) + std::string(text_bytes, 'a')));
  }
  return h;
}

std::vector<nlohmann::json> log_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}
// A record without a type counts as having an empty one instead of throwing.
std::size_t count_type(const std::vector<nlohmann::json>& recs, std::string_view type) {
  return static_cast<std::size_t>(
      std::count_if(recs.begin(), recs.end(), [&](const nlohmann::json& r) { return r.value("type", "") == type; }));
}

// ---- pure parts ----------------------------------------------------------------------------

TEST(CompactionMode, ThresholdsDeclineAndNeverAsk) {
  config::CompactSettings s;  // window 256000: soft 204800, hard 243200, dead zone 25600
  struct Case {
    std::uint64_t before;
    CompactionPromptState state;
    bool force;
    bool unattended;
    CompactionMode want;
  };
  // Both thresholds are inclusive: 204799 does nothing and 204800 asks. A decline up to 230000
  // silences 210000 but not 230000. With never_ask set nothing happens up to 243199, and from
  // 243200 on the run is silent. Force wins even at 0 tokens, while unattended changes how a run
  // goes ahead, not when.
  const Case cases[] = {
      {204799, {}, false, false, CompactionMode::kNone},
      {204800, {}, false, false, CompactionMode::kPrompt},
      {0, {}, true, false, CompactionMode::kSilent},
      {204800, {}, false, true, CompactionMode::kSilent},
      {204799, {}, false, true, CompactionMode::kNone},
      {210000, {1, 230000, false}, false, false, CompactionMode::kNone},
      {230000, {1, 230000, false}, false, false, CompactionMode::kPrompt},
      {243200, {1, 300000, false}, false, false, CompactionMode::kPrompt},  // hard beats a decline
      {243199, {0, 0, true}, false, false, CompactionMode::kNone},
      {243200, {0, 0, true}, false, false, CompactionMode::kSilent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_compaction_mode(c.before, s, c.state, c.force, c.unattended), c.want) << c.before;
  }
  // The product saturates before the division, so a huge window gives a large threshold and not a
  // small wrapped one.
  EXPECT_EQ(window_percent(std::numeric_limits<std::uint64_t>::max(), 80),
            std::numeric_limits<std::uint64_t>::max() / 100);
}

TEST(CompactionCut, KeepsRecentAnsweredTurnsAndUnansweredNewest) {
  struct Case {
    std::vector<Message> history;
    std::uint64_t keep;
    std::size_t want;
  };
  auto five = answered_turns(5);
  auto with_pending = answered_turns(4);
  with_pending.push_back(user("still waiting"));
  auto with_tools = answered_turns(2);
  with_tools.insert(with_tools.end(), {user("run it"), call("c1"), result("c1", "out"), assistant("ran")});
  // Wanted values are message indexes. Five turns with three kept start at turn 2, index 4; with
  // one kept, at turn 4, index 8. In with_pending the three answered turns kept are 1 to 3, so the
  // cut is 2 and the ninth message stays as an extra. A history without any user message gives 0,
  // which means there is nothing to replace.
  const Case cases[] = {
      {answered_turns(3), 3, 0},  // the turns run out: the oldest turn's start
      {five, 3, 4},
      {five, 1, 8},
      {with_pending, 3, 2},  // the unanswered newest turn is kept besides the three
      {with_tools, 1, 4},    // a turn spans its tool calls
      {{assistant("hello")}, 3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compaction_turn_cut(c.history, c.keep), c.want);
}

TEST(Microcompaction, ClearsOnlyOlderLargeResultsOnce) {
  // Message 0 is the prompt, call i sits at index 1 + 2i and its result at 2 + 2i. Nine results
  // less the five newest leave 0 to 3 as candidates.
  std::vector<Message> h{user("go")};
  const std::string big(40, 'x');
  for (int i = 0; i < 9; ++i) {
    const std::string id = "c" + std::to_string(i);
    h.push_back(call(id));
    provider::ToolResultContent content = big;
    // The placeholder is itself 33 bytes long, so replacing a result of that size would free
    // nothing.
    if (i == 0) content = std::string(33, 's');  // 33 bytes: never cleared
    // A result made of references alone has no text to clear, so it is left as it is and not
    // counted.
    if (i == 1) content = std::vector<provider::ToolResultPart>{provider::ToolReferencePart{"web_fetch"}};
    // Each text part is shorter than the placeholder, but together they have 40 bytes: the sum
    // decides, not the single part.
    if (i == 2) {
      content = std::vector<provider::ToolResultPart>{provider::ToolResultTextPart{std::string(20, 'p')},
                                                      provider::ToolReferencePart{"grep"},
                                                      provider::ToolResultTextPart{std::string(20, 'q')}};
    }
    h.push_back(result(id, content));
  }
  const auto before = h;
  EXPECT_EQ(microcompact_tool_results(h), 2u);  // results 2 and 3; 4..8 are the five newest
  auto content_of = [&](int i) { return std::get<pb::ToolResult>(h[2 + 2 * i].content[0]).content; };
  EXPECT_EQ(content_of(0), before[2].content.size() ? std::get<pb::ToolResult>(before[2].content[0]).content
                                                    : provider::ToolResultContent{});
  // Both text parts collapse into one placeholder placed after the reference. The reference has to
  // survive, because compaction_keep_list reads the tool names from the results that are kept.
  EXPECT_EQ(content_of(2),
            (provider::ToolResultContent{std::vector<provider::ToolResultPart>{
                provider::ToolReferencePart{"grep"}, provider::ToolResultTextPart{std::string(kClearedToolResult)}}}));
  // A plain string result stays a plain string and is not turned into a list of parts.
  EXPECT_EQ(content_of(3), provider::ToolResultContent{std::string(kClearedToolResult)});
  for (int i = 4; i < 9; ++i) EXPECT_EQ(content_of(i), provider::ToolResultContent{big});
  // The placeholders are not longer than 33 bytes, so a second pass finds nothing to clear and the
  // count is not reported twice.
  EXPECT_EQ(microcompact_tool_results(h), 0u);
}

TEST(CompactionCut, SizeCutTakesOldestFittingBoundary) {
  const auto h = answered_turns(3);
  // The size of one message; the others are about as long. Four of them fit into 4 * each + 8, so
  // the cut can go back to index 2, while 2 * each + 4 holds only the last two and gives 4.
  const std::uint64_t each = prompt::message_json_len(h[5]);
  EXPECT_EQ(compaction_size_cut(h, 4 * each + 8), 2u);  // positions 0 and 1 are never examined
  EXPECT_EQ(compaction_size_cut(h, 2 * each + 4), 4u);
  EXPECT_EQ(compaction_size_cut(h, 1), 5u);  // nothing fits: the newest boundary
  // With two messages there is no position left to examine, and the result is empty rather than 0.
  EXPECT_EQ(compaction_size_cut(std::vector<Message>{user("a"), assistant("b")}, 1000), std::nullopt);
}

TEST(CompactionKeepList, PinnedFirstThenKeptReferences) {
  std::vector<Message> kept{
      result("c1", std::vector<provider::ToolResultPart>{provider::ToolReferencePart{"grep"},
                                                         provider::ToolReferencePart{"web_fetch"}}),
      result("c2", std::vector<provider::ToolResultPart>{provider::ToolReferencePart{"grep"}})};
  // The repeated "web_fetch" is dropped within the pinned names, and again when a kept result
  // refers to it. That leaves "grep" as the one name the kept messages add.
  const std::vector<std::string> pinned{"web_fetch", "sleep", "web_fetch"};
  EXPECT_EQ(compaction_keep_list(pinned, kept), (std::vector<std::string>{"web_fetch", "sleep", "grep"}));
}

TEST(SummaryRequest, RepairedImagesReplacedInstructionLast) {
  std::vector<Message> replaced{user("look"), Message{{pb::Text{"see"}, pb::Image{"image/png", "AAAA"}}, Role::kUser},
                                call("c1"),  // cancelled: its result was never recorded
                                user("never mind")};
  const auto r = build_summary_request("fake-model", replaced);
  EXPECT_EQ(r.system_text, std::string(kCompactionSystemPrompt));
  EXPECT_TRUE(r.tools.empty());
  EXPECT_EQ(r.max_tokens, kSummaryMaxTokens);
  // The instruction has to be the last message, since it speaks of the conversation above it.
  EXPECT_EQ(text_of(r.messages.back()), kSummaryInstruction);
  bool saw_image_text = false;
  for (const auto& m : r.messages) {
    for (const auto& b : m.content) {
      EXPECT_FALSE(std::holds_alternative<pb::Image>(b));
      if (auto* t = std::get_if<pb::Text>(&b)) saw_image_text |= t->text == "[image]";
    }
  }
  EXPECT_TRUE(saw_image_text);
  // This client is never asked to send; it only turns the request into the body that would go out.
  // The scripted server's own checker then reads that body and returns no complaint, which covers
  // the call that has no result.
  provider::AnthropicClient client;
  client.model = "fake-model";
  client.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(fake_model::check_request(fake_model::Protocol::Anthropic, nlohmann::json::parse(client.request_body(r))),
            std::nullopt);
  EXPECT_TRUE(kCompactionSystemPrompt.starts_with(
      "You are summarizing an in-progress coding-agent session for context compaction."));
  // The scripts of the service tests recognise a summary request by the opening words of this
  // text, so a change here has to be made there too.
  EXPECT_TRUE(kSummaryInstruction.starts_with(
      "Summarize the conversation above now, following the structure and rules in the system instructions."));
  EXPECT_TRUE(kSummaryInstruction.ends_with("Begin the summary now."));
}

// ---- runs against the scripted model service --------------------------------------------------

struct Harness {
  // Declared first and so destroyed last, after the writer that has its log file in this
  // directory.
  testing::TempDir tmp{"pavix-compaction"};
  fake_model::FakeModelServer server;
  std::shared_ptr<provider::AnthropicClient> client = std::make_shared<provider::AnthropicClient>();
  std::filesystem::path log = tmp / "session.jsonl";
  std::shared_ptr<session::SharedSessionWriter> writer;
  // The tests that run on their own thread read events after the run has returned, so the events
  // of those runs have to fit into the channel.
  async::Channel<protocol::AgentEvent> events{64};
  async::Channel<protocol::AgentCommand> commands{32};
  std::deque<protocol::AgentCommand> postponed;
  CompactionPromptState state;
  // Starts away from zero so that a test can tell a counter that was advanced from one that was
  // set: one summary request must give 8.
  std::uint32_t counter = 7;
  std::uint64_t in_tokens = 0, out_tokens = 0;
  std::shared_ptr<tools::ReadWindowCache> cache = std::make_shared<tools::ReadWindowCache>();
  std::shared_ptr<tools::DiscoveredTools> discovered = std::make_shared<tools::DiscoveredTools>();

  Harness() {
    // An ASSERT macro cannot be used in a constructor, because it returns a value-less `return`;
    // EXPECT records the failure and goes on.
    EXPECT_TRUE(server.start().has_value());
    client->model = "fake-model";
    client->api_key = "k";
    client->base_url = server.base_url();
    writer = std::make_shared<session::SharedSessionWriter>(*session::session_writer_create_at(log));
    discovered->names = {"grep", "web_fetch"};
  }
  // A failed ASSERT leaves this helper, not the test that called it.
  void script(nlohmann::json answers) { ASSERT_TRUE(server.set_script_json(answers).has_value()); }

  // The run that is returned points into this harness and into `history`, so both must outlive it.
  // State, counters and stores are shared by runs from the same harness: a decline in one is seen
  // by the next. Hooks stay unset unless a test adds them.
  CompactionRun run(std::vector<Message>& history, bool force) {
    CompactionRun r;
    r.settings.context_window_tokens = 20000;  // a quarter is 5000 bytes
    r.settings.keep_recent_turns = 1;
    // The estimate includes the output reserve: 30000 puts every unforced run past the hard
    // threshold, while the 4000-token summary request still fits the window.
    r.assembly.max_tokens = 30000;
    r.model = "fake-model";
    r.read_cache = cache;
    r.discovered = discovered;
    r.provider = client.get();
    r.history = &history;
    r.writer = writer;
    r.events = events.sender;
    r.commands = &commands.receiver;
    r.postponed = &postponed;
    r.state = &state;
    r.request_counter = &counter;
    r.turn_input_tokens = &in_tokens;
    r.turn_output_tokens = &out_tokens;
    r.turn_index = 2;
    r.force = force;
    r.announce_applied = true;
    return r;
  }
  // Takes what is there without waiting, so it gives the complete list only once the run has
  // returned.
  std::vector<protocol::AgentEvent> drain() {
    std::vector<protocol::AgentEvent> out;
    while (auto e = events.receiver.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

// A history whose older part holds a tool call that a cancelled turn never answered.
std::vector<Message> history_with_cancelled_call() {
  // With one turn kept, the cut is at index 4: four messages are replaced, the unanswered call
  // among them, and "third task" with its answer is kept.
  std::vector<Message> h{user("first task"),    call("toolu_lost"), user("second task"),
                         assistant("done two"), user("third task"), assistant("done three")};
  return h;
}

TEST(CompactConversation, ForcedRunSummarizesRecordsAndPassesPairingCheck) {
  Harness t;
  // The reply is padded with blanks to show that the summary is trimmed before it is stored. The
  // second entry answers the follow-up request at the end of the test.
  t.script(nlohmann::json::parse(
      R"([{"text":"  **User intent & requests**: three tasks.  ","usage":{"input_tokens":50,"output_tokens":9}},
          {"text":"next answer"}])"));
  auto history = history_with_cancelled_call();
  auto r = t.run(history, true);
  auto outcome = compact_conversation(r);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (CompactionOutcome{0, true}));

  // One synthetic message for the four that were replaced, plus the two kept ones.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].origin, MessageOrigin::kSynthetic);
  EXPECT_EQ(text_of(history[0]),
            "## Previous session summary (replaces 4 earlier messages)\n\n**User intent & requests**: three "
            "tasks.\n\nTool set has been reset; re-discover via tool_search if needed.");
  EXPECT_EQ(text_of(history[1]), "third task");
  // Both discovered names are built-in tools that no kept message refers to, so the set ends up
  // empty. That is also why the summary message closes with the note about the tool reset.
  EXPECT_TRUE(t.discovered->names.empty());
  EXPECT_EQ(t.counter, 8u);
  EXPECT_EQ(t.in_tokens, 50u);
  EXPECT_EQ(t.out_tokens, 9u);

  const auto requests = t.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], 200) << requests[0].dump();
  EXPECT_EQ(requests[0]["body"]["max_tokens"], 4000);

  const auto recs = log_records(t.log);
  // The summary request is logged like any other request, ahead of the compaction record that
  // holds its result.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["type"], "turn_request");
  EXPECT_EQ(recs[1]["type"], "compaction");
  EXPECT_EQ(recs[1]["replaced_count"], 4);
  EXPECT_EQ(recs[1]["kept_count"], 2);
  // Counts the trimmed summary alone, without the heading above it or the tool note below it.
  EXPECT_EQ(recs[1]["summary_chars"], 40);

  auto events = t.drain();
  // A forced run makes no proposal, so the announcement is the one event.
  ASSERT_EQ(events.size(), 1u);
  auto* applied = std::get_if<protocol::ev::CompactApplied>(&events[0]);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->replaced_count, 4u);
  EXPECT_EQ(applied->kept_count, 2u);

  // The next turn's request over the compacted history is accepted as well.
  prompt::TurnContextInputs in;
  // Builds the request as an ordinary turn would, so the pairing check also covers the cut itself:
  // a kept result whose call had been replaced would be refused.
  in.model = "fake-model";
  history.push_back(user("fourth task"));
  auto stream = t.client->send(prompt::assemble_turn_context(in, history, std::nullopt, {}, false),
                               async::CancelToken());
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  EXPECT_EQ(t.server.requests().back()["status"], 200);
}

// The MCP tools the model activated outlive the fold, though nothing kept refers to them: the
// model goes on calling the user's servers after it. Built-in tools found by search are reset.
TEST(CompactConversation, ActivatedMcpToolsStayActivated) {
  Harness t;
  t.script(nlohmann::json::parse(R"([{"text":"The summary."}])"));
  // Two names carry the mcp__ prefix and two do not; nothing in the kept messages refers to any of
  // them, so the prefix alone decides what stays.
  t.discovered->names = {"grep", "mcp__sec__greet", "web_fetch", "mcp__docs__search"};
  auto history = history_with_cancelled_call();
  auto r = t.run(history, true);
  ASSERT_TRUE(compact_conversation(r).has_value());
  EXPECT_EQ(t.discovered->names, (std::set<std::string>{"mcp__docs__search", "mcp__sec__greet"}));
  // The note belongs to a set that was emptied. Here two tools are still active, and telling the
  // model otherwise would be untrue.
  EXPECT_EQ(text_of(history[0]).find("Tool set has been reset"), std::string::npos) << text_of(history[0]);
}

TEST(CompactConversation, PreAndPostCompactHooksRunWithTheSummary) {
  Harness t;
  t.script(nlohmann::json::parse(R"([{"text":"The summary."}])"));
  // The two hooks run as tasks of their own, possibly at once: one file each.
  hook_config::HooksConfig config;
  for (const char* event : {"PreCompact", "PostCompact"}) {
    const auto file = t.tmp / (std::string(event) + ".json");
    config.events[event] = {
        hook_config::HookMatcherGroup{"", {hook_config::CommandHook{"cat > '" + file.string() + "'"}}}};
  }
  // The run holds a plain pointer to this, so it has to live until the run and its hooks are done.
  agent::HookTasks tasks;
  auto history = history_with_cancelled_call();
  auto r = t.run(history, true);
  r.hooks = hooks::hook_runner_new(config);
  r.hook_common = hooks::hook_invocation_new(t.log, t.tmp.path(), std::nullopt, false, false, false);
  r.hook_tasks = &tasks;
  ASSERT_TRUE(compact_conversation(r).has_value());
  // compact_conversation may return while the hooks are still running; without this wait the files
  // could be missing or half written.
  tasks.wait_all();
  const auto pre = nlohmann::json::parse(testing::read_file(t.tmp / "PreCompact.json"));
  const auto post = nlohmann::json::parse(testing::read_file(t.tmp / "PostCompact.json"));
  EXPECT_EQ(pre["hook_event_name"], "PreCompact");
  EXPECT_EQ(pre["trigger"], "auto");
  EXPECT_EQ(post["hook_event_name"], "PostCompact");
  EXPECT_EQ(post["trigger"], "auto");
  EXPECT_EQ(post["compact_summary"], "The summary.");
}

TEST(CompactConversation, DeclineHoldsInsideTheDeadZoneAndUnattendedIsSilent) {
  Harness t;
  t.script(nlohmann::json::parse(R"([{"text":"S1."},{"text":"S2."}])"));
  auto history = history_with_cancelled_call();
  // The answer is already waiting when the proposal is made.
  ASSERT_TRUE(t.commands.sender.send(protocol::cmd::CompactDecision{protocol::CompactDecision::kDecline}).has_value());
  // The estimate is past the hard threshold, so the run asks. The summary is requested before the
  // user is, which is why a declined run still costs one request.
  auto r = t.run(history, false);
  ASSERT_TRUE(compact_conversation(r).has_value());
  EXPECT_EQ(t.state.declined, 1u);
  const auto threshold = t.state.decline_threshold;
  ASSERT_EQ(t.server.requests().size(), 1u);

  // Between the thresholds and below the decline threshold: nothing is proposed.
  auto again = t.run(history, false);
  // The estimate comes to a little over 17000 tokens, which would normally lead to a proposal. The
  // decline before it moved the threshold beyond 32000, so the run ends before any request is
  // sent.
  again.assembly.max_tokens = 17000;  // between soft (16000) and hard (19000), below the threshold
  ASSERT_LT(plain_request_tokens(again.assembly, "fake-model", history), threshold);
  ASSERT_TRUE(compact_conversation(again).has_value());
  EXPECT_EQ(t.server.requests().size(), 1u) << "no request inside the dead zone";

  // run() sets the reserve back to 30000, past the hard threshold. No answer is waiting in the
  // channel, so this run can finish only because it does not ask.
  auto unattended = t.run(history, false);
  unattended.unattended = true;
  auto outcome = compact_conversation(unattended);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_TRUE(outcome->applied);
  // Applying a summary clears the earlier decline, so the next proposal is judged by the normal
  // thresholds.
  EXPECT_EQ(t.state.declined, 0u);
  auto events = t.drain();
  // The first event is the proposal of the first run and the second the notice of the third; the
  // run in the dead zone sent nothing. An unattended run announces itself with a warning, not with
  // CompactApplied.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::ev::CompactProposal>(events[0]));
  auto* w = std::get_if<protocol::ev::Warning>(&events[1]);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, "compact_auto");
  EXPECT_EQ(w->message, "context compacted: replaced 4 earlier messages, kept 2");
}

TEST(CompactConversation, EmptySummaryIsNeverAppliedOrProposed) {
  for (const bool force : {true, false}) {
    Harness t;
    // Blanks and a line break alone: empty after trimming, though the reply is not empty as sent.
    t.script(nlohmann::json::parse(R"([{"text":"  \n "}])"));
    auto history = history_with_cancelled_call();
    const auto before = history;
    auto r = t.run(history, force);
    auto outcome = compact_conversation(r);
    // A forced run has someone waiting for its result, so it reports an error. An unforced one
    // returns the default outcome and lets the turn go on.
    if (force) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, AgentError::Kind::kTool);
      EXPECT_EQ(outcome.error().to_string(), "tool error: " + std::string(kEmptySummary));
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      EXPECT_EQ(*outcome, CompactionOutcome{});
    }
    EXPECT_EQ(history, before);
    EXPECT_EQ(count_type(log_records(t.log), "compaction"), 0u);
    EXPECT_TRUE(t.drain().empty()) << "force=" << force;
    // The user never saw a proposal, so nothing may be noted as declined.
    EXPECT_EQ(t.state, CompactionPromptState{});
  }
}

TEST(CompactConversation, NotEnoughHistory) {
  Harness t;
  // One answered turn, and one is kept, so the cut by turns is 0; the cut by size does not look at
  // the first two positions. Neither finds anything to replace.
  std::vector<Message> history{user("hi"), assistant("hello")};
  auto forced = t.run(history, true);
  auto failed = compact_conversation(forced);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "tool error: not enough history to compact yet");
  auto unforced = t.run(history, false);
  auto quiet = compact_conversation(unforced);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(*quiet, CompactionOutcome{});
  // Covers both runs: the lack of history is noticed before a summary is paid for.
  EXPECT_TRUE(t.server.requests().empty());
}

TEST(CompactConversation, MicrocompactionComesFirstWhenKeptTurnsAreLarge) {
  Harness t;
  // A single turn with 16 messages, so the cut by turns finds nothing older. Its seven results
  // hold 14000 bytes, well over the 5000 of a quarter window, and two of them lie outside the five
  // newest.
  std::vector<Message> history{user("start")};
  for (int i = 0; i < 7; ++i) {
    history.push_back(call("c" + std::to_string(i)));
    history.push_back(result("c" + std::to_string(i), std::string(2000, 'r')));
  }
  history.push_back(assistant("all read"));
  // Any entry will do: clearing tool results must also empty the cache of file reads, which is
  // checked by its size below.
  t.cache->insert(tools::ReadWindowKey{"/x", 1, 2000}, {});
  auto r = t.run(history, true);
  auto outcome = compact_conversation(r);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  // Two results were cleared and no summary was applied. Clearing is enough for this run, even
  // though it is forced, so the server is never called.
  EXPECT_EQ(*outcome, (CompactionOutcome{2, false}));
  EXPECT_EQ(t.cache->size(), 0u);
  auto events = t.drain();
  ASSERT_EQ(events.size(), 1u);
  auto* w = std::get_if<protocol::ev::Warning>(&events[0]);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, "microcompact");
  EXPECT_EQ(w->message, "context microcompacted: cleared 2 old tool results, kept the 5 most recent");
  EXPECT_TRUE(t.server.requests().empty());
}

TEST(CompactConversation, ProviderErrorLeavesEverythingAsItWas) {
  Harness t;
  t.script(nlohmann::json::parse(
      R"([{"status":400,"body":{"type":"error","error":{"type":"invalid_request_error","message":"nope"}}}])"));
  auto history = history_with_cancelled_call();
  const auto before = history;
  auto r = t.run(history, true);
  auto outcome = compact_conversation(r);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, AgentError::Kind::kProvider);
  // The history and the discovered tools are changed only once a summary has arrived, so a refused
  // request leaves nothing to undo.
  EXPECT_EQ(history, before);
  EXPECT_EQ(t.discovered->names.size(), 2u);
}

// The proposal path through a real agent thread: the front end answers with a stray prompt, a
// no-op and then the decision; the prompt is set aside for the main loop.
struct ProposalResult {
  std::expected<CompactionOutcome, AgentError> outcome = CompactionOutcome{};
  std::vector<Message> history;
  std::deque<protocol::AgentCommand> postponed;
  CompactionPromptState state;
};

// Puts the compaction in place of the agent's main loop and plays the front end on the calling
// thread. `t` is captured by reference and must outlive the agent thread; result and history are
// shared pointers, so the thread keeps its own hold on them.
ProposalResult run_proposal(Harness& t, std::vector<protocol::AgentCommand> answers, CompactionPromptState state = {},
                            bool interrupt = false) {
  auto result = std::make_shared<ProposalResult>();
  result->state = state;
  auto history = std::make_shared<std::vector<Message>>(history_with_cancelled_call());
  // The harness has already created the log, so it is opened for appending here.
  auto writer = session::session_writer_open_append(t.log);
  auto handle = agent::agent_spawn(t.client, {}, std::move(*writer), agent::AgentConfig{}, task_log::TaskRecording{},
                                   [&t, result, history](agent::AgentTaskState& st) {
                                     CompactionRun r = t.run(*history, false);
                                     // The channels, cancel token and interrupt of the real thread
                                     // replace those of the harness, so answers and interrupts
                                     // take the path they take in a session.
                                     r.writer = st.session_writer;
                                     r.events = st.events;
                                     r.commands = &st.commands;
                                     r.postponed = &result->postponed;
                                     r.state = &result->state;
                                     r.turn_cancel = st.cancel;
                                     r.interrupt = st.interrupt;
                                     result->outcome = compact_conversation(r);
                                     result->history = *history;
                                   });
  const auto deadline = async::Deadline::after(async::real_clock(), std::chrono::seconds(20));
  bool proposed = false;
  // Ends when the agent thread closes its event channel, or at the deadline, which the join below
  // shares.
  while (auto e = handle.events.recv(deadline)) {
    if (auto* p = std::get_if<protocol::ev::CompactProposal>(&*e)) {
      proposed = true;
      EXPECT_EQ(p->summary, "Summary of the early work.");
      EXPECT_EQ(p->replaced_count, 4u);
      EXPECT_EQ(p->kept_count, 2u);
      // The interrupt is raised only after the proposal has been seen, so it is sure to meet a run
      // that has already asked its question.
      if (interrupt) agent::interrupt_signal_bump(handle.interrupt);
      for (auto& a : answers) EXPECT_TRUE(handle.commands.send(std::move(a)).has_value());
    }
  }
  EXPECT_TRUE(proposed);
  // The thread writes the result, so it has to be finished before the fields are moved out.
  EXPECT_TRUE(handle.join.join(deadline));
  return std::move(*result);
}

TEST(CompactProposal, AcceptAfterStrayCommandsApplies) {
  Harness t;
  t.script(nlohmann::json::parse(R"([{"text":"Summary of the early work."}])"));
  std::vector<protocol::AgentCommand> answers;
  answers.emplace_back(protocol::cmd::Prompt{"stray prompt", {}});
  answers.emplace_back(protocol::cmd::Noop{});
  answers.emplace_back(protocol::cmd::CompactDecision{protocol::CompactDecision::kAccept});
  // Starts with an earlier decline whose threshold is 0. It does not stop the proposal, and
  // accepting must set `declined` back to 0.
  auto r = run_proposal(t, std::move(answers), CompactionPromptState{1, 0, false});
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().to_string();
  EXPECT_EQ(*r.outcome, (CompactionOutcome{0, true}));
  EXPECT_EQ(r.history.size(), 3u);
  EXPECT_EQ(r.state.declined, 0u);
  // The prompt is kept for the main loop, while the no-op is dropped; neither is taken for an
  // answer.
  ASSERT_EQ(r.postponed.size(), 1u);
  EXPECT_EQ(std::get<protocol::cmd::Prompt>(r.postponed[0]).text, "stray prompt");
  const auto recs = log_records(t.log);
  EXPECT_EQ(count_type(recs, "compaction"), 1u);
  EXPECT_EQ(t.server.requests().at(0)["status"], 200);
}

TEST(CompactProposal, DeclineNeverAskAndInterrupt) {
  {
    Harness t;
    t.script(nlohmann::json::parse(R"([{"text":"Summary of the early work."}])"));
    std::vector<protocol::AgentCommand> answers;
    answers.emplace_back(protocol::cmd::CompactDecision{protocol::CompactDecision::kDecline});
    auto r = run_proposal(t, std::move(answers));
    ASSERT_TRUE(r.outcome.has_value());
    EXPECT_EQ(*r.outcome, CompactionOutcome{});
    EXPECT_EQ(r.state.declined, 1u);
    // The output reserve alone makes the estimate at least 30000, and the dead zone adds 2000
    // tokens.
    EXPECT_GT(r.state.decline_threshold, 32000u);  // the estimate plus 10 % of the 20000-token window
    EXPECT_EQ(r.history, history_with_cancelled_call());
    EXPECT_EQ(count_type(log_records(t.log), "compaction"), 0u);
  }
  {
    Harness t;
    t.script(nlohmann::json::parse(R"([{"text":"Summary of the early work."}])"));
    std::vector<protocol::AgentCommand> answers;
    answers.emplace_back(protocol::cmd::CompactDecision{protocol::CompactDecision::kNeverAskAgain});
    auto r = run_proposal(t, std::move(answers), CompactionPromptState{1, 5, false});
    ASSERT_TRUE(r.outcome.has_value());
    // "Never ask again" replaces the earlier decline but leaves its threshold, 5, as it was.
    EXPECT_EQ(r.state, (CompactionPromptState{0, 5, true}));
  }
  {
    Harness t;
    t.script(nlohmann::json::parse(R"([{"text":"Summary of the early work."}])"));
    // No answer is sent, so the interrupt is the one thing that can end the wait before the
    // deadline.
    auto r = run_proposal(t, {}, {}, true);
    ASSERT_FALSE(r.outcome.has_value());
    // The kind matters to CompactionService: a cancelled run starts no retry wait and sends no
    // failure warning.
    EXPECT_EQ(r.outcome.error().kind, AgentError::Kind::kCancelled);
    EXPECT_EQ(r.history, history_with_cancelled_call());
  }
}

}  // namespace
}  // namespace tevra::agent::compaction
