/*
 * Drives the skill tool through its public handle and checks the texts a model would read. The
 * fixture holds the registry, the LoadedSkills the tool writes to, and records of fork requests
 * and cancel tokens; run() turns a result or an error into one string to compare. Inline cases
 * then look into the loaded collections, while fork cases use fork_tool to play a scripted
 * sub-agent over a real event channel. The last two tests need a second thread, since the tool
 * blocks its caller while the fork runs.
 */
#include "core/agent/skill_tool/skill_tool.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/async/oneshot.h"
#include "core/skills/loaded_skills.h"

namespace tevra::tools {
namespace {

using protocol::StopReason;
namespace ev = protocol::ev;
using namespace std::chrono_literals;

skills::Skill skill(std::string name, skills::SkillContext context = skills::SkillContext::kInline) {
  skills::Skill s;
  s.name = std::move(name);
  s.description = "d";
  s.body = "Body of " + s.name + "\n";
  s.path = "/skills/" + s.name + "/SKILL.md";
  s.context = context;
  return s;
}

std::shared_ptr<const skills::SkillRegistry> registry(std::vector<skills::Skill> list,
                                                      std::map<std::string, std::string, std::less<>> aliases = {}) {
  auto r = std::make_shared<skills::SkillRegistry>();
  for (auto& s : list) r->skills.emplace(s.name, s);
  r->aliases = std::move(aliases);
  return r;
}

// Events are move-only, so a list of them is built one by one.
template <class... E>
std::vector<protocol::AgentEvent> seq(E... events) {
  // The comma fold appends from left to right, so events play in the order they are written.
  std::vector<protocol::AgentEvent> v;
  (v.emplace_back(std::move(events)), ...);
  return v;
}

class SkillToolTest : public ::testing::Test {
 protected:
  SkillToolTest() {
    ctx_.shared.skill_registry = registry(
        {skill("review"), skill("p:lint"), skill("forky", skills::SkillContext::kFork)}, {{"lint", "p:lint"}});
    // loaded_ has its value by now, because member initialisers run before this body. Sharing the
    // pointer lets tests inspect what the tool wrote.
    ctx_.shared.loaded_skills = loaded_;
  }
  // The call's text, or its error's text.
  std::string run(const ToolHandle& tool, nlohmann::json input) {
    auto r = tool->call(std::move(input), ctx_);
    return r ? *r : "error: " + r.error().to_string();
  }
  // A skill tool whose fork starts the events `play` sends.
  ToolHandle fork_tool(std::function<void(protocol::EventSender)> play) {
    SkillToolOptions options;
    // Captures this, so a tool made here must not be called after the fixture is gone.
    options.spawn_fork =
        [this, play](const ToolContext&,
                     ForkSkillRequest request) -> std::optional<std::expected<agent::AgentHandle, std::string>> {
      requests_.push_back(request);
      // The tool holds the handle; `play` is the sub-agent's end of its event channel.
      async::Channel<protocol::AgentEvent> events(64);
      agent::AgentHandle handle;
      handle.events = std::move(events.receiver);
      // The copy shares its state with the handle's token, so a test can still see the cancel
      // after the tool has consumed the handle.
      cancels_.push_back(handle.cancel);
      // Runs before the tool has the handle and starts to read, so a script sent straight from
      // here must fit in the channel's 64 places; one that waits for an answer needs its own
      // thread.
      play(std::move(events.sender));
      return handle;
    };
    return make_skill_tool(std::move(options));
  }

  ToolContext ctx_;
  std::shared_ptr<skills::LoadedSkills> loaded_ = std::make_shared<skills::LoadedSkills>();
  std::vector<ForkSkillRequest> requests_;
  std::vector<async::CancelToken> cancels_;
};

TEST_F(SkillToolTest, Presentation) {
  const ToolHandle tool = make_skill_tool();
  EXPECT_EQ(tool->name(), "skill");
  EXPECT_EQ(tool->display_label(), "Skill");
  EXPECT_EQ(tool->result_label(), "成功加载技能");
  EXPECT_EQ(tool->permission_class(), PermissionClass::kRead);
  EXPECT_EQ(tool->input_summary({{"name", std::string(100, 'n')}}), std::string(100, 'n'));
  EXPECT_EQ(tool->input_summary({{"other", 1}}), "other: 1");
  EXPECT_EQ(tool->input_schema()["required"], nlohmann::json::array({"name"}));
}

TEST_F(SkillToolTest, FailureTexts) {
  const ToolHandle tool = make_skill_tool();
  EXPECT_EQ(run(tool, nlohmann::json::object()), "error: tool error: skill: invalid input: missing field `name`");
  EXPECT_EQ(run(tool, {{"name", 5}}),
            "error: tool error: skill: invalid input: invalid type: integer `5`, expected a string");
  ctx_.shared.skill_registry = registry(
      {skill("alpha-test"), skill("beta-test"), skill("p:test-runner"), skill("gamma")});
  EXPECT_EQ(run(tool, {{"name", "test"}}),
            "error: tool error: unknown skill: test — did you mean: alpha-test, beta-test, p:test-runner");
  // The error quotes the name untrimmed, while the search for suggestions trims it.
  EXPECT_EQ(run(tool, {{"name", " test "}}),
            "error: tool error: unknown skill:  test  — did you mean: alpha-test, beta-test, p:test-runner");
  // Blank input gets no suggestions, though an empty query would match every name.
  EXPECT_EQ(run(tool, {{"name", "  "}}), "error: tool error: unknown skill:   ");
  EXPECT_EQ(run(tool, {{"name", "zzz"}}), "error: tool error: unknown skill: zzz");
  // Seven matches in mixed order show that names are sorted first and cut to five after.
  ctx_.shared.skill_registry = registry(
      {skill("x7"), skill("x1"), skill("x3"), skill("x2"), skill("x6"), skill("x5"), skill("x4")});
  EXPECT_EQ(run(tool, {{"name", "x"}}), "error: tool error: unknown skill: x — did you mean: x1, x2, x3, x4, x5");
  ctx_.shared.skill_registry = nullptr;
  EXPECT_EQ(run(tool, {{"name", "review"}}), "error: tool error: unknown skill: review");
}

TEST_F(SkillToolTest, InlineLoadsQueueAndAnswerAlreadyLoaded) {
  const ToolHandle tool = make_skill_tool();
  const std::string loaded_text =
      "Skill 'p:lint' loaded. Its full instructions follow in a user-role <system-reminder> on the next turn — read "
      "that block; do not re-invoke this skill in the same task.";
  // Alias first, then full name: both resolve to p:lint. As the name is not marked loaded yet, the
  // second call queues the block again, giving two pending pairs but one loaded entry.
  EXPECT_EQ(run(tool, {{"name", "lint"}}), loaded_text);
  EXPECT_EQ(run(tool, {{"name", "p:lint"}}), loaded_text);
  const std::string rendered = "Base directory for this skill: /skills/p:lint\n\nBody of p:lint\n";
  EXPECT_EQ(loaded_->pending.pairs, (std::vector<skills::SkillPair>{{"p:lint", rendered}, {"p:lint", rendered}}));
  EXPECT_EQ(loaded_->loaded.pairs, (std::vector<skills::SkillPair>{{"p:lint", rendered}}));
  EXPECT_TRUE(loaded_->names.empty()) << "the turn driver adds the name once the block is placed";
  // Does the turn driver's part by hand, so the next call takes the already-loaded path; the
  // pending count staying at 2 shows it queued nothing.
  loaded_->names.insert("p:lint");
  EXPECT_EQ(run(tool, {{"name", "lint"}}),
            "Skill 'p:lint' is already loaded in this task — its full instructions are still in your context (loaded "
            "earlier this session, in a <skill-instructions name=\"p:lint\"> block). Re-read that block and follow it; "
            "re-invoking does not reload anything.");
  EXPECT_EQ(loaded_->pending.pairs.size(), 2u);
}

TEST_F(SkillToolTest, ForkWithoutSpawner) {
  EXPECT_EQ(run(make_skill_tool(), {{"name", "forky"}}),
            "error: tool error: skill 'forky' declared `context: fork` but the runtime has no sibling spawner "
            "(headless or test fixture?)");
  SkillToolOptions none;
  none.spawn_fork = [](const ToolContext&, ForkSkillRequest) { return std::nullopt; };
  EXPECT_NE(run(make_skill_tool(none), {{"name", "forky"}}).find("has no sibling spawner"), std::string::npos);
  SkillToolOptions failing;
  failing.spawn_fork = [](const ToolContext&,
                          ForkSkillRequest) -> std::optional<std::expected<agent::AgentHandle, std::string>> {
    return std::unexpected("boom");
  };
  EXPECT_EQ(run(make_skill_tool(failing), {{"name", "forky"}}),
            "error: tool error: skill 'forky' (fork) failed to spawn sub-agent: boom");
}

TEST_F(SkillToolTest, ForkEndings) {
  struct Case {
    std::string label;
    // A function pointer rather than a list, because the initializer list below copies its cases
    // and events are move-only; calling it builds a fresh list.
    std::vector<protocol::AgentEvent> (*events)();
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text between blanks", [] { return seq(ev::TokenDelta{" done "}, ev::Done{}); }, "done"},
      {"no text", [] { return seq(ev::Done{}); }, "error: tool error: skill 'forky' (fork) returned no text"},
      {"max tokens after text",
       [] {
         return seq(ev::TokenDelta{"part"}, ev::Done{{StopReason::Kind::kMaxTokens, {}}});
       },
       "part"},
      {"a tool step goes on",
       [] {
         return seq(ev::TokenDelta{"look "}, ev::Done{{StopReason::Kind::kToolUse, {}}}, ev::TokenDelta{"found"},
                    ev::Done{});
       },
       "look found"},
      {"ends after a tool step",
       [] {
         return seq(ev::Done{{StopReason::Kind::kToolUse, {}}});
       },
       "error: tool error: skill 'forky' (fork) ended on tool_use without a final answer"},
      {"cancelled",
       [] {
         return seq(ev::Done{{StopReason::Kind::kCancelled, {}}});
       },
       "error: tool error: skill 'forky' (fork) was cancelled before completing"},
      {"error", [] { return seq(ev::TokenDelta{"x"}, ev::Error{"provider broke"}); },
       "error: tool error: skill 'forky' (fork) failed: provider broke"},
      {"closed", [] { return seq(ev::TokenDelta{"x"}); },
       "error: tool error: skill 'forky' (fork) event stream closed without terminal event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The sender is destroyed once the script has played, which closes the channel after the last
    // event; the cases without a terminal event depend on it.
    const ToolHandle tool = fork_tool([&](protocol::EventSender events) {
      for (auto& e : c.events()) ASSERT_TRUE(events.send(std::move(e)).has_value());
    });
    EXPECT_EQ(run(tool, {{"name", "forky"}}), c.want);
    ASSERT_FALSE(cancels_.empty());
    EXPECT_TRUE(cancels_.back().is_cancelled()) << "every ending cancels the sub-agent";
  }
  ASSERT_FALSE(requests_.empty());
  EXPECT_EQ(requests_[0].prompt, "Base directory for this skill: /skills/forky\n\nBody of forky\n");
  EXPECT_TRUE(loaded_->pending.pairs.empty()) << "a fork leaves the loaded collections alone";
}

TEST_F(SkillToolTest, ForkPermissionAskIsDroppedAsADenial) {
  std::thread agent_side;
  // Starts as a value other than the expected one, and kFull below marks a reply that did arrive,
  // so a real answer fails the test.
  async::AsyncError seen = async::AsyncError::kClosed;
  const ToolHandle tool = fork_tool([&](protocol::EventSender events) {
    // On its own thread because the sub-agent waits for the reply while the tool must be reading;
    // done in the calling thread, the wait would hold up the tool until its 30 seconds ran out.
    agent_side = std::thread([events = std::move(events), &seen]() mutable {
      auto [reply_tx, reply_rx] = async::OneShot<protocol::Decision>();
      (void)events.send(ev::PermissionAsk{protocol::PermissionRequest{}, std::move(reply_tx)});
      auto reply = reply_rx.recv(async::real_clock().after(30s));
      seen = reply ? async::AsyncError::kFull : reply.error();
      (void)events.send(ev::TokenDelta{"went on"});
      (void)events.send(ev::Done{});
    });
  });
  EXPECT_EQ(run(tool, {{"name", "forky"}}), "went on");
  // Joined before seen is read, since the thread writes it.
  agent_side.join();
  EXPECT_EQ(seen, async::AsyncError::kDropped);
}

TEST_F(SkillToolTest, AbandonedForkIsCancelled) {
  // Keeping the sender alive holds the stream open and silent, so only the cancel can end the
  // call.
  protocol::EventSender kept;
  const ToolHandle tool = fork_tool([&](protocol::EventSender events) { kept = std::move(events); });
  async::CancelToken call;
  // Copies of a token share state, so cancelling `call` from the thread reaches the context the
  // tool waits on.
  ctx_.cancel = call;
  std::thread interrupt([call] {
    std::this_thread::sleep_for(20ms);
    call.cancel();
  });
  // Called directly instead of through run(), which would flatten the error to text and lose its
  // kind.
  auto r = tool->call({{"name", "forky"}}, ctx_);
  interrupt.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AgentError::Kind::kCancelled);
  ASSERT_EQ(cancels_.size(), 1u);
  EXPECT_TRUE(cancels_[0].is_cancelled());
  EXPECT_FALSE(kept.send(ev::TokenDelta{"late"}).has_value()) << "nobody listens any more";
}

}  // namespace
}  // namespace tevra::tools
