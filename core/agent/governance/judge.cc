/*
 * Asks a model, at the start of each turn, whether the current goal is done and whether a new one
 * has begun, and folds older conversation into the summary alongside. prepare_turn runs the
 * sequence: it picks the recent window, builds the request from goals and dialogue, parses the
 * reply into a signal, and then applies that signal to the goals. A failed or unreadable reply
 * becomes a conservative signal, so the turn goes on without a verdict. The first fold piece may
 * run on a second thread, and the governance state is changed by its result only after that thread
 * has been joined.
 */
#include "core/agent/governance/judge.h"

#include <chrono>
#include <pthread.h>

#include <thread>

#include <fmt/format.h>

#include "core/agent/governance/compactor.h"
#include "core/agent/governance/text.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/prompt/assembly.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::agent::governance {

namespace pb = provider::block;

// clang-format off
const std::string_view kJudgeInstructions =
    "你是会话目标边界判官。根据最近对话判断：\n"
    "1. 当前活跃目标是否已完成（用户已认可结果，或明确转向新话题）；\n"
    "2. 是否出现了新目标；若是，给出标题，并从已有产出列表中挑选它可能依赖的产出 id；\n"
    "3. 若目标完成，提取其最终产出（title + 结构化 payload）。\n"
    "4. 补登记：若当前目标列表为空，但对话显示有一个主任务正在进行中（例如用户此前提出的开发/排查任务，或已调用某个 skill 并正在执行其流程），必须把该主任务作为 new_goal 登记——即使它不是本轮新出现的。标题概括任务本身，而不是 skill 名。\n"
    "5. 假设交叉验证（仅当本次输入含【待验证假设】时）：依据最近对话与已知事实判断该假设当前是否成立，在 hypothesis_verdict 给出 confirm（有明确证据成立）/ refute（有明确证据被推翻）/ unknown（证据不足，拿不准）；无【待验证假设】时省略该字段或填 null。拿不准一律 unknown，不要臆断。\n"
    "原则：宁可误判未完成，不可误判完成。用户在追问、修改、质疑时一律视为未完成。\n"
    "只输出 JSON，schema：{\"goal_completed\":bool,\"confidence\":0~1,\"current_goal_id\":string|null,\"new_goal\":{\"title\":string,\"candidate_deps\":[string]}|null,\"declared_output\":{\"title\":string,\"payload\":object}|null,\"reason\":\"一句话\",\"hypothesis_verdict\":\"confirm|refute|unknown\"|null}";
// clang-format on

std::uint64_t recent_window_start(std::span<const provider::Message> messages, std::uint64_t recent_user_turns) {
  // Holds the indexes of the messages that count as user requests. With requests at 0, 4 and 9 and
  // two recent turns, the window starts at 4. Zero turns, or no more requests than turns asked
  // for, gives 0, which means the whole conversation and not an empty window.
  std::vector<std::uint64_t> prompts;
  for (std::uint64_t i = 0; i < messages.size(); ++i) {
    if (prompt::is_user_request(messages[i])) prompts.push_back(i);
  }
  if (recent_user_turns == 0 || prompts.size() <= recent_user_turns) return 0;
  return prompts[prompts.size() - recent_user_turns];
}

namespace {

// A text within `max_chars` characters: its head and tail around a note of how much was left out.
std::string judge_text(std::string_view text, std::size_t max_chars) {
  const std::size_t n = char_count(text);
  if (n <= max_chars) return std::string(text);
  // The end gets three quarters of the room. For a limit of 100 and a text of 1000 characters, 25
  // are kept from the start, 75 from the end, and the note says 900. The tail is what remains
  // after the head, so the two add up to the limit even when it does not divide by four.
  const std::size_t head = max_chars / 4;
  const std::size_t tail = max_chars - head;
  return fmt::format("{}\n[...{} 字已省略...]\n{}", first_chars(text, head), n - head - tail, last_chars(text, tail));
}

}  // namespace

std::string judge_input(const GovernanceState& state, std::span<const provider::Message> recent,
                        const std::optional<HypothesisCheck>& hypothesis, std::string_view user_prompt) {
  std::string out = "当前目标列表：\n";
  // Said outright because the instructions have a rule of their own for an empty list: a main task
  // already under way must then be registered.
  if (state.data.goals.goals.empty()) out += "(无)\n";
  for (const auto& g : state.data.goals.goals) {
    out += fmt::format("- id={} title={} status={}\n", g.id, g.title, goal_status_display(g.status));
  }
  out += "\n最近对话：\n";
  // The judge reads the recent dialogue to tell whether a goal is done, not to redo the work: a
  // long text keeps its head and tail, and only the newest lines are kept within a budget, so
  // the request that runs every turn stays small however large the answers were.
  std::vector<std::string> lines;
  for (const auto& m : recent) {
    // Text and skill calls make it into the request; other blocks, such as thinking and tool
    // results, are passed over. A skill call matters since the instructions count it as a sign of
    // a task in progress.
    for (const auto& b : m.content) {
      if (auto* t = std::get_if<pb::Text>(&b)) {
        lines.push_back(fmt::format("[{}] {}\n", provider::role_word(m.role), judge_text(t->text, kJudgeTextChars)));
      } else if (auto* u = std::get_if<pb::ToolUse>(&b); u != nullptr && u->name == tools::kSkillTool) {
        std::string name = "(unknown)";
        if (u->input.is_object()) {
          auto it = u->input.find("name");
          if (it != u->input.end() && it->is_string()) name = it->get<std::string>();
        }
        lines.push_back(fmt::format("[{}] （调用 skill：{}）\n", provider::role_word(m.role), name));
      }
    }
  }
  // Walks back from the newest line and stops at the first that does not fit, so the kept lines
  // form one unbroken run. With a budget of 100 and lines of 50, 30 and 60 characters, oldest
  // first, the last two are kept and first ends at 1. That is also the number of lines left out,
  // which the note reports.
  std::size_t first = lines.size();
  std::size_t chars = 0;
  while (first > 0 && chars + char_count(lines[first - 1]) <= kJudgeDialogueChars) chars += char_count(lines[--first]);
  if (first > 0) out += fmt::format("[...前 {} 段对话已省略...]\n", first);
  for (std::size_t i = first; i < lines.size(); ++i) out += lines[i];
  if (hypothesis) {
    out += "\n\n【待验证假设】（请在 hypothesis_verdict 给出 confirm/refute/unknown，拿不准填 unknown）：\n";
    out += hypothesis->content;
    out += "\n";
  }
  out += "\n本轮用户消息：\n";
  // The user's message has its own limit, apart from the budget spent on the dialogue above, so a
  // long history cannot push it out.
  out += judge_text(user_prompt, kJudgeDialogueChars);
  out += "\n\n请输出 JSON 判断。";
  return out;
}

provider::ProviderRequest judge_request(const GovernanceState& state, std::string input) {
  provider::ProviderRequest r;
  r.model = state.judge_model;
  r.system_text = std::string(kJudgeInstructions);
  provider::Message m;
  m.role = provider::Role::kUser;
  m.origin = provider::MessageOrigin::kSynthetic;
  m.content.push_back(pb::Text{std::move(input)});
  r.messages.push_back(std::move(m));
  r.max_tokens = kJudgeMaxTokens;
  return r;
}

// Goal completion and confidence stay at the defaults of JudgeSignal, and the goal that was active
// stays named. A posed hypothesis gets kUnknown, which keeps it apart from a turn where none was
// asked.
JudgeSignal conservative_signal(const std::optional<std::string>& prior_active_goal, bool hypothesis_posed,
                                std::uint32_t turn) {
  JudgeSignal s;
  s.reason = "conservative default (no/invalid judge signal)";
  s.current_goal_id = prior_active_goal;
  s.turn = turn;
  s.hypothesis_verdict = hypothesis_posed ? HypothesisVerdict::kUnknown : HypothesisVerdict::kNone;
  return s;
}

// Each field is read on its own: a missing one or one of the wrong type is skipped and the others
// still count. Only a reply without a JSON object falls back as a whole.
JudgeSignal parse_judge_reply(std::string_view reply, const std::optional<std::string>& prior_active_goal,
                              bool hypothesis_posed, std::uint32_t turn) {
  auto span = json_object_span(reply);
  if (!span) return conservative_signal(prior_active_goal, hypothesis_posed, turn);
  nlohmann::json j = json::parse_nlohmann_or_discarded(*span);
  if (j.is_discarded() || !j.is_object()) return conservative_signal(prior_active_goal, hypothesis_posed, turn);
  JudgeSignal s;
  s.turn = turn;
  if (auto it = j.find("goal_completed"); it != j.end() && it->is_boolean()) s.goal_completed = it->get<bool>();
  if (auto it = j.find("confidence"); it != j.end() && it->is_number()) {
    double c = it->get<double>();
    // NaN is the one value that differs from itself. clamp would hand it through, since its
    // comparisons with both bounds are false, so it is turned into 0 first. Otherwise 1.7 becomes
    // 1 and -0.2 becomes 0.
    s.confidence = c != c ? 0.0 : std::clamp(c, 0.0, 1.0);
  }
  if (auto it = j.find("current_goal_id"); it != j.end() && it->is_string()) {
    s.current_goal_id = it->get<std::string>();
  } else {
    s.current_goal_id = prior_active_goal;
  }
  if (auto it = j.find("new_goal"); it != j.end() && it->is_object()) {
    auto t = it->find("title");
    // A goal without a usable title is dropped together with its dependencies; the same test
    // guards the declared output and its payload.
    if (t != it->end() && t->is_string() && !is_blank(t->get<std::string>())) {
      NewGoal g;
      g.title = trimmed(t->get<std::string>());
      if (auto d = it->find("candidate_deps"); d != it->end() && d->is_array()) {
        for (const auto& e : *d) {
          if (e.is_string()) g.candidate_deps.push_back(e.get<std::string>());
        }
      }
      s.new_goal = std::move(g);
    }
  }
  if (auto it = j.find("declared_output"); it != j.end() && it->is_object()) {
    auto t = it->find("title");
    if (t != it->end() && t->is_string() && !is_blank(t->get<std::string>())) {
      DeclaredOutput o;
      o.title = trimmed(t->get<std::string>());
      auto p = it->find("payload");
      o.payload = p != it->end() ? bound_payload_depth(*p) : nlohmann::json(nullptr);
      s.declared_output = std::move(o);
    }
  }
  if (auto it = j.find("reason"); it != j.end() && it->is_string()) s.reason = it->get<std::string>();
  // A verdict nobody asked for is ignored. When one was asked for, anything but the exact words
  // "confirm" and "refute" leaves it unknown.
  if (hypothesis_posed) {
    s.hypothesis_verdict = HypothesisVerdict::kUnknown;
    if (auto it = j.find("hypothesis_verdict"); it != j.end() && it->is_string()) {
      if (*it == "confirm") s.hypothesis_verdict = HypothesisVerdict::kConfirm;
      if (*it == "refute") s.hypothesis_verdict = HypothesisVerdict::kRefute;
    }
  }
  return s;
}

PrepareTurnResult prepare_turn(const PrepareTurnContext& ctx) {
  GovernanceState& state = *ctx.state;
  state.data.current_turn = ctx.turn;
  const auto started = std::chrono::steady_clock::now();
  PrepareTurnResult result;
  result.window_start = recent_window_start(ctx.messages, state.settings.recent_user_turns);
  // Copied now, because the lifecycle steps further down may change the active goal, while the
  // signal has to refer to the one the judge was shown.
  const std::optional<std::string> prior_active = state.data.goals.active_goal_id;
  // The first piece of the fold runs beside the judge; the rest, if the span is longer than one
  // request may carry, after it.
  std::optional<CompactionInput> input;
  if (fold_allowed(state, ctx.turn))
    input = next_fold_piece(state, ctx.messages, result.window_start, ctx.window_tokens);
  std::optional<HypothesisCheck> hypothesis = choose_hypothesis(state, ctx.turn, prior_active);

  // The compaction pass runs on a helper thread while this thread waits for the judge; both only
  // read (the conversation is left as it is until the join), and the state changes after the join.
  std::optional<CompactionOutcome> compaction;
  std::thread compactor;
  // Catches everything, since an exception leaving a thread's function ends the process. The
  // failed outcome is built from the summary text the piece came with. The locals captured by
  // reference stay valid because the thread is joined before they go out of scope.
  auto run_compaction = [&] {
    try {
      compaction = incremental_compaction(*input, *ctx.model, state.compaction_model,
                                          state.settings.compaction_max_tokens, ctx.cancel);
    } catch (...) {
      compaction = failed_compaction(input->summary_text);
    }
  };
  bool compact_after_judge = false;
  if (input) {
    try {
      compactor = std::thread([&] {
        // Linux allows 15 characters for a thread name; this one has 14.
        pthread_setname_np(pthread_self(), "gov-compaction");
        run_compaction();
      });
    } catch (...) {
      // No thread to be had: the pass runs after the judge instead of beside it.
      compact_after_judge = true;
    }
  }
  JudgeSignal signal;
  // Nothing may escape between starting the thread and joining it: destroying a thread object that
  // is still joinable ends the process.
  try {
    // subspan needs an offset within the span, hence the cap at the size.
    auto recent = ctx.messages.subspan(std::min<std::uint64_t>(result.window_start, ctx.messages.size()));
    auto reply = model_text_call(
        *ctx.model, judge_request(state, judge_input(state, recent, hypothesis, ctx.user_prompt)), ctx.cancel);
    signal = reply ? parse_judge_reply(*reply, prior_active, hypothesis.has_value(), ctx.turn)
                   : conservative_signal(prior_active, hypothesis.has_value(), ctx.turn);
    if (!reply) {
      TEVRA_DEBUG(log::targets::kGovernanceJudge, "judge request failed",
                  log::field("error", reply.error().to_string()));
    }
  } catch (...) {
    signal = conservative_signal(prior_active, hypothesis.has_value(), ctx.turn);
  }
  if (compactor.joinable()) compactor.join();
  if (compact_after_judge) run_compaction();
  // Says that a piece was sent for compaction, not that it succeeded; the outcome is in the fold
  // result.
  result.compacted = input.has_value();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  TEVRA_INFO(log::targets::kGovernance, "prepare_turn: judge + L2 round-trips done", log::field("turn", ctx.turn),
             log::field("elapsed_ms", elapsed), log::field("summarized", result.compacted));
  TEVRA_INFO(log::targets::kGovernanceJudge, "judge_signal", log::field("turn", ctx.turn),
             log::field("goal_completed", signal.goal_completed), log::field("confidence", signal.confidence),
             log::str("current_goal_id", signal.current_goal_id.value_or("")),
             log::field("has_new_goal", signal.new_goal.has_value()), log::str("reason", signal.reason));
  // The signal is applied in a fixed order: a new goal first, then the declared output, then the
  // lifecycle step, which thus sees both. With the lifecycle off, the signal is still logged and
  // returned.
  if (state.lifecycle_enabled) {
    if (signal.new_goal) register_new_goal(state, *signal.new_goal, ctx.turn);
    if (signal.declared_output) store_declared_output(state, *signal.declared_output);
    if (auto e = lifecycle_step(state, signal, ctx.turn)) result.events.push_back(std::move(*e));
  }
  for (const auto& e : result.events) {
    TEVRA_INFO(log::targets::kGovernanceLifecycle, "lifecycle_event", log::str("event", lifecycle_event_debug(e)));
  }
  for (const auto& e : result.events) {
    if (auto* f = std::get_if<lifecycle::Finalized>(&e)) register_finalized_output(state, *f);
  }
  // Keeps the original start, because the field in the result is replaced near the end and the
  // calls in between need the first value.
  const std::uint64_t window = result.window_start;
  if (input && compaction) {
    // Read once, so that settling the piece and deciding whether to report a failure rest on the
    // same answer. A cancelled pass is not marked as failed.
    const bool cancelled = ctx.cancel.is_cancelled();
    if (settle_fold_piece(state, ctx.turn, ctx.messages, *input, *compaction, cancelled)) {
      // The first piece has been settled, so the span can go on from there with whatever is left
      // before the window.
      result.fold = fold_span(state, *ctx.model, ctx.messages, window, ctx.turn, ctx.window_tokens, ctx.cancel);
    } else if (!cancelled) {
      result.fold.failed = true;
      result.fold.error = compaction->error;
    }
  } else if (!input && state.data.summarized_through < window) {
    // Nothing could start beside the judge (paced, or no piece fits): fold_span says which.
    result.fold = fold_span(state, *ctx.model, ctx.messages, window, ctx.turn, ctx.window_tokens, ctx.cancel);
  }
  // What could not be folded is kept as far as the request can carry it, never dropped unseen.
  result.window_start = kept_tail_start(ctx.messages, state.data.summarized_through, window, ctx.keep_tokens);
  // Done even with the lifecycle off. If the judge failed, the verdict passed on is kUnknown.
  if (hypothesis) apply_hypothesis_verdict(state, ctx.turn, *hypothesis, signal.hypothesis_verdict);
  result.signal = std::move(signal);
  return result;
}

}  // namespace tevra::agent::governance
