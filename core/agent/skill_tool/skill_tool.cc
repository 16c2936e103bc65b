/*
 * Answers a model's request for a skill in one of two ways. SkillTool::call parses the input,
 * finds the skill and branches on its context: load_inline renders the body, queues it in the
 * task's LoadedSkills and returns only a notice, while run_fork starts a sub-agent through the
 * configured spawner and blocks on its events until a final answer, an error or a cancel. A
 * ForkGuard owns that sub-agent once it is started, so returns from the event loop need no
 * clean-up of their own.
 */
#include "core/agent/skill_tool/skill_tool.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/skills/loaded_skills.h"
#include "core/skills/render.h"
#include "core/task_log/recorder.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

namespace {

constexpr std::string_view kTarget = log::targets::kCoreToolsSkill;

struct SkillInput {
  std::string name;
};

}  // namespace
}  // namespace tevra::tools

// Written at global scope because a specialisation has to stand in a namespace that encloses
// json::Describe, which tevra::tools does not; hence the break between the namespace blocks.
template <>
struct tevra::json::Describe<tevra::tools::SkillInput> {
  static constexpr std::string_view name = "SkillInput";
  static inline const auto fields = std::tuple{field("name", &tevra::tools::SkillInput::name)};
};

namespace tevra::tools {

namespace {

AgentError tool_error(std::string text) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::move(text);
  return e;
}

// Owns a fork's sub-agent for the whole call: on every way out it stops listening, cancels the
// sub-agent (so an abandoned call leaves nothing running) and waits, bounded, for it to end.
class ForkGuard {
 public:
  ForkGuard(agent::AgentHandle handle, std::chrono::milliseconds end_wait)
      : handle_(std::move(handle)), end_wait_(end_wait) {}
  // With these deleted there is no implicit move either, so one guard cancels and joins its
  // sub-agent once.
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
  ~ForkGuard() {
    // Without a receiver the sub-agent's sends fail at once instead of waiting for room.
    handle_.events = protocol::EventReceiver();
    handle_.cancel.cancel();
    // Dropped before the wait: as a member it would otherwise live until this body had finished,
    // holding the command sender through the join.
    handle_.commands = protocol::CommandSender();
    // A sub-agent that outlasts end_wait_ is only logged, so the caller is held up for a bounded
    // time, 10 seconds by default.
    if (!handle_.join.join(async::real_clock().after(end_wait_))) {
      TEVRA_WARN(kTarget, "forked skill sub-agent still running after cancel");
    }
  }
  const protocol::EventReceiver& events() const { return handle_.events; }

 private:
  agent::AgentHandle handle_;
  std::chrono::milliseconds end_wait_;
};

class SkillTool final : public BuiltinTool {
 public:
  explicit SkillTool(SkillToolOptions options) : BuiltinTool(BuiltinToolId::kSkill), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    if (input.is_object()) {
      auto it = input.find("name");
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    return tool_input_summary(input);
  }

  ToolCallText call(nlohmann::json input, const ToolContext& ctx) const override {
    auto in = json::read_json_value<SkillInput>(input);
    if (!in) return std::unexpected(tool_error("skill: invalid input: " + in.error().to_string()));
    // Stands in for a null registry, so that case ends in the ordinary unknown-skill error.
    static const skills::SkillRegistry kNoSkills;
    const skills::SkillRegistry& registry = ctx.shared.skill_registry ? *ctx.shared.skill_registry : kNoSkills;
    const skills::Skill* skill = skills::registry_lookup_name_or_alias(registry, in->name);
    if (skill == nullptr) {
      return std::unexpected(tool_error("unknown skill: " + in->name + skill_suggestion_suffix(registry, in->name)));
    }
    if (skill->context == skills::SkillContext::kFork) return run_fork(*skill, ctx);
    return load_inline(*skill, ctx);
  }

 private:
  // Works with skill.name, not the name the model gave, so an alias and the full name meet in the
  // same entry. The name is not marked as loaded here: until it is, a second call queues the body
  // again.
  static ToolCallText load_inline(const skills::Skill& skill, const ToolContext& ctx) {
    auto loaded = ctx.shared.loaded_skills ? ctx.shared.loaded_skills : std::make_shared<skills::LoadedSkills>();
    const std::string& name = skill.name;
    if (loaded->name_loaded(name)) {
      return "Skill '" + name +
             "' is already loaded in this task — its full instructions are still in your context (loaded earlier "
             "this session, in a <skill-instructions name=\"" +
             name + "\"> block). Re-read that block and follow it; re-invoking does not reload anything.";
    }
    std::string text = skills::render_skill_body(skill);
    {
      std::lock_guard lock(loaded->pending.mu);
      // Copies the text, because the upsert below moves it away; the order of the two matters.
      loaded->pending.pairs.emplace_back(name, text);
    }
    skills::tool_ctx_upsert_by_name(loaded->loaded, {name, std::move(text)});
    return "Skill '" + name +
           "' loaded. Its full instructions follow in a user-role <system-reminder> on the next turn — read that "
           "block; do not re-invoke this skill in the same task.";
  }

  ToolCallText run_fork(const skills::Skill& skill, const ToolContext& ctx) const {
    const std::string& name = skill.name;
    const std::string prefix = "skill '" + name + "' (fork) ";
    std::optional<std::expected<agent::AgentHandle, std::string>> spawned;
    // Calling a null function would throw; skipping it leaves spawned empty, the same outcome as a
    // spawner that returns nullopt.
    if (options_.spawn_fork) {
      spawned = options_.spawn_fork(ctx, ForkSkillRequest{skills::render_skill_body(skill), skill.model, skill.effort,
                                                          task_log::task_log_new_task_id()});
    }
    if (!spawned) {
      return std::unexpected(tool_error("skill '" + name +
                                        "' declared `context: fork` but the runtime has no sibling spawner (headless "
                                        "or test fixture?)"));
    }
    if (!*spawned) {
      TEVRA_WARN(kTarget, "spawn_forked_skill failed", log::str("err", spawned->error()), log::str("skill", name));
      return std::unexpected(tool_error(prefix + "failed to spawn sub-agent: " + spawned->error()));
    }
    ForkGuard fork(std::move(**spawned), options_.fork_end_wait);
    std::string text;
    bool after_tool_step = false;
    for (;;) {
      // Waits on the caller's token too, so an interrupted call leaves the loop even when the
      // sub-agent sends nothing.
      auto event = fork.events().recv(ctx.cancel);
      if (!event) {
        if (event.error() == async::AsyncError::kCancelled) return std::unexpected(AgentError::cancelled());
        return std::unexpected(tool_error(prefix + (after_tool_step ? "ended on tool_use without a final answer"
                                                                    : "event stream closed without terminal event")));
      }
      if (const auto* delta = std::get_if<protocol::ev::TokenDelta>(&*event)) {
        // Text gathers across tool steps: "look ", a tool step, then "found" gives "look found".
        text += delta->text;
        after_tool_step = false;
      } else if (const auto* done = std::get_if<protocol::ev::Done>(&*event)) {
        using K = protocol::StopReason::Kind;
        // A tool step ends with Done(ToolUse) while the sub-agent's turn goes on.
        if (done->reason.kind == K::kToolUse) {
          after_tool_step = true;
          continue;
        }
        if (done->reason.kind == K::kCancelled) {
          return std::unexpected(tool_error(prefix + "was cancelled before completing"));
        }
        // Any stop reason but tool use and cancellation lands here, so an answer cut off by the
        // token limit is returned as it stands.
        const std::string_view answer = base::trim_ws(text);
        if (answer.empty()) return std::unexpected(tool_error(prefix + "returned no text"));
        return std::string(answer);
      } else if (const auto* error = std::get_if<protocol::ev::Error>(&*event)) {
        return std::unexpected(tool_error(prefix + "failed: " + error->message));
      }
      // Every other event is dropped, with any reply slot it carries: the sub-agent reads a
      // dropped permission reply as a denial and goes on.
    }
  }

  SkillToolOptions options_;
};

}  // namespace

// Matches are case-sensitive substrings: for p:test-runner the bare part is test-runner, and the
// query test finds it. A blank query returns early, since an empty string is found in every name.
std::string skill_suggestion_suffix(const skills::SkillRegistry& registry, std::string_view name) {
  const std::string_view query = base::trim_ws(name);
  if (query.empty()) return {};
  std::vector<std::string_view> found;
  for (const auto& [registered, skill] : registry.skills) {
    const std::size_t colon = registered.find(':');
    const std::string_view bare = colon == std::string::npos ? std::string_view(registered)
                                                             : std::string_view(registered).substr(colon + 1);
    if (bare.find(query) != std::string_view::npos || registered.find(query) != std::string::npos) {
      found.push_back(registered);
    }
  }
  // Sorted before the cut, so x1 to x7 give x1 to x5 whatever order the registry yields them in;
  // unique also needs equal names side by side.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > 5) found.resize(5);
  if (found.empty()) return {};
  std::string out = " — did you mean: ";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) out += ", ";
    out += found[i];
  }
  return out;
}

ToolHandle make_skill_tool(SkillToolOptions options) { return std::make_shared<SkillTool>(std::move(options)); }

}  // namespace tevra::tools
