/*
 * Ties the turn driver to the fact log, the compactor and the request assembler through one
 * GovernanceState. restore_from_log starts a session, prepare_turn runs the folding pass of a
 * turn, intra_turn_compaction may cut again within it, and assemble builds requests from the
 * resulting state. Two marks matter throughout: the state's summarized_through, up to which
 * messages are folded, and live_tail_, where verbatim messages begin. Messages between the two are
 * in neither part, and note_fold words a notice about them. Tool results, goal outputs and
 * finished background tasks reach the same state as scoped facts.
 */
#include "core/agent/governance/governance.h"

#include <fmt/format.h>

#include "core/agent/governance/assembler.h"
#include "core/agent/governance/compactor.h"
#include "core/agent/governance/deterministic_extract.h"
#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/judge.h"
#include "core/agent/governance/text.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/prompt/admission.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::agent::governance {

namespace {

// An empty getter, an unset variable and invalid UTF-8 all give nullopt, so the caller keeps its
// default. A variable set to blanks gives an empty string instead, which counts as set.
std::optional<std::string> env_text(const std::function<const char*(const char*)>& get, const char* name) {
  const char* v = get ? get(name) : nullptr;
  if (v == nullptr || !base::utf8_is_valid(v)) return std::nullopt;
  return trimmed(v);
}

bool is_off_word(std::string_view v) { return base::switch_off(v); }

// Accepts decimal digits only: empty text, a minus sign, inner blanks or a value beyond 64 bits
// give nullopt. With allow_plus a single leading plus is dropped, so "+500" is 500 and "++500" is
// refused.
std::optional<std::uint64_t> parse_unsigned(std::string_view v, bool allow_plus) {
  if (allow_plus && v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. For n =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while the digit 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

GovernanceSwitches governance_switches_from_env(const std::function<const char*(const char*)>& get,
                                                bool no_admission_yield) {
  GovernanceSwitches s;
  // The two switches read unknown words in opposite ways: only an off word disables governance,
  // and only an on word enables low_risk. A misspelt value so leaves both at their defaults.
  if (auto v = env_text(get, "TEVRA_CONTEXT_GOVERNANCE")) s.enabled = !is_off_word(*v);
  if (auto v = env_text(get, "TEVRA_GOVERNANCE_LOW_RISK")) s.low_risk = base::switch_on(*v);
  if (auto v = env_text(get, "TEVRA_GOVERNANCE_MIN_TOKENS")) {
    auto n = parse_unsigned(*v, true);
    // Zero counts as malformed here and falls back to 4000.
    s.min_tokens = n && *n != 0 ? *n : 4000;
  }
  if (auto v = env_text(get, "TEVRA_GOVERNANCE_INTRA_TURN_TOKENS")) {
    auto n = parse_unsigned(*v, false);
    // Unlike min_tokens, zero is accepted as a value, and a leading plus is malformed and gives
    // 128000.
    s.intra_turn_tokens = n ? *n : 128000;
  }
  if (auto v = env_text(get, "TEVRA_ADMISSION_YIELD")) s.admission_yield = !is_off_word(*v);
  // Applied last so that the command-line option wins over the variable.
  if (no_admission_yield) s.admission_yield = false;
  return s;
}

void record_background_task_fact(GovernanceState& state, std::uint32_t turn, std::string_view task_id,
                                 std::string_view transcript) {
  const std::string prefix = fmt::format("后台任务 {} 已完成", task_id);
  // Counted in characters, not bytes, with one more for the full-width colon. For the id "bg-1"
  // the prefix has 13 characters, so used is 14 and room is 65.
  const std::size_t used = char_count(prefix) + 1;
  // The subtraction is unsigned, so a long task id has to be caught here or room would wrap to a
  // huge number.
  const std::size_t room = used < 79 ? 79 - used : 0;
  std::optional<std::string> digest = shell_output_digest(transcript, room);
  if (!digest || digest->empty()) {
    // The last non-blank output lines, newest last, cut to the room left.
    std::vector<std::string> lines;
    for (auto line : base::split(transcript, "\n")) {
      std::string t = trimmed(line);
      if (!t.empty()) lines.push_back(std::move(t));
    }
    // Taking at most lines.size() off the end keeps the iterator in range when there are fewer
    // than two lines. A blank transcript gives an empty tail.
    std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(lines.size(), 2)),
                                  lines.end());
    std::string fallback = collapse_whitespace(base::join(tail, " "));
    // One character of the room is kept for the ellipsis: with room 65, 64 characters of text and
    // "…".
    if (char_count(fallback) > room) fallback = std::string(first_chars(fallback, room == 0 ? 0 : room - 1)) + "…";
    digest = fallback;
  }
  // A task that printed nothing is still recorded, as the bare prefix without a colon.
  const std::string content = digest->empty() ? prefix : prefix + "：" + *digest;
  record_scoped_fact(state, turn, FactType::kConclusion, content);
}

// low_risk turns the goal lifecycle off in the state, which in turn makes register_goal_output do
// nothing. A store passed in is shared with its other holder, otherwise a new one is made here.
Governance::Governance(GovernanceOptions options)
    : provider_(std::move(options.provider)),
      switches_(options.switches),
      state_(GovernanceState::fresh(std::move(options.model), !options.switches.low_risk)),
      store_(options.output_store ? std::move(options.output_store) : std::make_shared<OutputStore>()) {}

void Governance::restore_from_log(const std::filesystem::path& session_log) {
  // A session resumed or cleared in place starts from its own log: what another conversation
  // folded (its summary, its facts, how far it folded) would be shown as this one's, or hide
  // messages of this one behind its fold mark.
  state_ = GovernanceState::fresh(state_.compaction_model, state_.lifecycle_enabled);
  publish_registry_outputs(state_, *store_);
  notices_.clear();
  // Turn numbers can repeat in the new session, so the remembered span must go or its first notice
  // could be taken for a repeat.
  told_turn_.reset();
  session_log_ = session_log;
  // The anchors were built from the previous log. anchors_for builds them again from the new path
  // when they are next needed.
  anchors_.reset();
  restore_governance_state(session_log, state_, *store_);
  // Read after the restore, so that the live tail starts at the fold mark this log recorded.
  live_tail_ = state_.data.summarized_through;
}

void Governance::prepare_turn(const agent::TurnPreparation& turn) {
  PrepareTurnContext ctx;
  ctx.state = &state_;
  ctx.model = provider_.get();
  ctx.messages = turn.conversation;
  ctx.user_prompt = turn.task_text;
  ctx.cancel = turn.cancel;
  ctx.turn = turn.turn_index;
  ctx.window_tokens = turn.window_tokens;
  ctx.keep_tokens = turn.keep_tokens;
  window_tokens_ = turn.window_tokens;
  // Without a model nothing can be folded. Only the window start moves, summarized_through stays
  // as it is, and no notice is written.
  if (provider_ == nullptr) {
    state_.data.current_turn = turn.turn_index;
    live_tail_ = recent_window_start(turn.conversation, state_.settings.recent_user_turns);
    return;
  }
  // The qualifier is needed: inside this method the plain name finds the member itself.
  PrepareTurnResult r = governance::prepare_turn(ctx);
  live_tail_ = r.window_start;
  publish_registry_outputs(state_, *store_);
  note_fold(r.fold, turn.conversation, live_tail_);
}

// Works on the span from the fold mark to the live tail. With 4 messages folded and the live tail
// at 10, messages 4 to 9 are reported as left out, six in all.
void Governance::note_fold(const FoldReport& fold, std::span<const provider::Message> history,
                           std::uint64_t live_tail) {
  const std::uint32_t turn = state_.data.current_turn;
  const std::uint64_t from = std::min<std::uint64_t>(state_.data.summarized_through, history.size());
  // Both ends are clamped to the history, and `to` never falls below `from`. A live tail of 10
  // behind a fold mark of 12 gives an empty span instead of a wrapped length in subspan.
  const std::uint64_t to = std::max(from, std::min<std::uint64_t>(live_tail, history.size()));
  const bool told = told_turn_ == turn && told_from_ == from && told_to_ == to;
  // A failure passes even with an empty or already told span. Without a failure, the notice needs
  // a non-empty span that is new for this turn.
  if (!fold.failed && (to == from || told)) return;
  told_turn_ = turn;
  told_from_ = from;
  told_to_ = to;
  std::string left_out;
  if (to > from) {
    const std::uint64_t tokens = prompt::messages_token_estimate(history.subspan(from, to - from));
    const bool one = to - from == 1;
    left_out = fmt::format(
        "{} earlier message{} (~{} tokens) {} not folded and {} not fit the context window: {} "
        "left out of the model's context",
        to - from, one ? "" : "s", tokens, one ? "is" : "are", one ? "does" : "do", one ? "it is" : "they are");
  }
  std::string text;
  if (fold.failed) {
    text = fmt::format("context fold failed ({}); ", fold.error);
    text += left_out.empty() ? "the conversation is sent unfolded" : left_out;
    text += "; folding is tried again in a later turn";
  } else {
    text = "context: " + left_out;
    // This pass did not fail, but earlier failures still counted by the pacing explain why the
    // messages remain unfolded.
    if (state_.fold_pacing.failures > 0) {
      text += fmt::format(" (the last fold failed: {})", state_.fold_pacing.last_error);
    }
  }
  notices_.push_back(std::move(text));
}

std::optional<std::string> Governance::snapshot_json() const {
  auto text = write_snapshot_text(state_.data);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::uint64_t Governance::intra_turn_compaction(std::span<const provider::Message> history, std::uint64_t split_from,
                                                std::uint64_t target_tokens, std::uint64_t keep_tokens,
                                                const async::CancelToken& cancel) {
  // Returning split_from unchanged tells the caller that nothing was cut, and live_tail_ is left
  // alone.
  if (provider_ == nullptr) return split_from;
  IntraTurnContext ctx;
  ctx.state = &state_;
  ctx.model = provider_.get();
  ctx.messages = history;
  ctx.cancel = cancel;
  ctx.from = split_from;
  ctx.threshold = target_tokens;
  ctx.turn = state_.data.current_turn;
  // The window size is the one the last prepare_turn stored, or 256000 if no turn has been
  // prepared.
  ctx.window_tokens = window_tokens_;
  ctx.keep_tokens = keep_tokens;
  FoldReport fold;
  const std::uint64_t cut = governance::intra_turn_compaction(ctx, &fold);
  live_tail_ = cut;
  note_fold(fold, history, cut);
  return cut;
}

std::vector<std::uint64_t> Governance::anchors_for(std::span<const provider::Message> history) const {
  if (!session_log_) return {};
  // Built on first use and kept for later calls, which is why the member is mutable in a const
  // method.
  if (!anchors_) anchors_ = std::make_unique<ReplayAnchors>(*session_log_);
  return anchors_->anchors_for(history);
}

provider::ProviderRequest Governance::assemble(const agent::GovernedRequestInputs& in) {
  prompt::TurnContextInputs t;
  t.model = in.model;
  t.tools = in.tools;
  t.extra_a = in.extra_a;
  t.extra_b = in.extra_b;
  t.extra_c = in.extra_c;
  t.max_tokens = in.max_tokens;
  t.effort = in.effort;
  std::vector<std::uint64_t> anchors;
  // Anchors come from the session log, so they are looked up only for a layout that uses them.
  // Otherwise an empty list is passed on.
  if (layout_needs_anchors(state_, in.conversation, in.summarized_through, in.degrade_level)) {
    anchors = anchors_for(in.conversation);
  }
  return assemble_governed_request(state_, t, in.system_prompt_text, in.base_segments, in.conversation,
                                   in.summarized_through, in.degrade_level, anchors);
}

std::optional<agent::SnapshotBoundary> Governance::snapshot_boundary(std::span<const provider::Message> history,
                                                                     std::uint64_t summarized_through,
                                                                     std::uint8_t degrade_level) const {
  auto src = request_snapshot_source(history, summarized_through, {});
  if (!src) return std::nullopt;
  const GovernanceSettings b = degrade_context_budgets(state_.settings, degrade_level);
  agent::SnapshotBoundary out;
  out.source_index = src->index;
  out.chars = char_count(src->text);
  // Measured against the budget after degradation. An estimate equal to the budget is not
  // truncated, and chars above counts the whole source text.
  out.truncated = estimate_tokens_from_chars(src->text) > b.request_budget_tokens;
  return out;
}

std::optional<std::string> Governance::command_fact_digest(std::string_view text, std::size_t max_chars) const {
  return shell_output_digest(text, max_chars);
}

void Governance::register_goal_output(std::uint32_t turn_index, std::uint32_t, std::string text) {
  if (!state_.lifecycle_enabled || is_blank(text)) return;
  // Kept as a confirmed fact of the active goal (or "global"); pushing the same text again in
  // the same scope returns the existing fact, so a repeat is not added twice.
  record_scoped_fact(state_, turn_index, FactType::kIrreversibleAction, text);
}

void Governance::note_tool_result(std::uint32_t turn_index, std::string_view tool_name, const nlohmann::json& input,
                                  std::string_view result_text, bool is_error) {
  if (is_error || !input.is_object()) return;
  // Only a finished background shell task is recorded; an ordinary call's output is left to
  // the compaction pass, which sees it with its context. shell_bg_read answers with the task's
  // record: its pid, its status, the command it ran and the log it wrote.
  const nlohmann::json read = tool_name == tools::kShellBgReadTool
                                  ? nlohmann::json::parse(std::string(result_text), nullptr, false)
                                  : nlohmann::json();
  // Parsing runs without exceptions, so malformed text gives a discarded value. Like the null used
  // for other tools, that is no object and falls through to the task_id route.
  if (read.is_object()) {
    if (read.value("status", "") != "finished") return;
    const auto pid = read.find("pid");
    const auto meta = read.find("meta");
    if (pid == read.end() || !pid->is_number_integer() || meta == read.end() || !meta->is_object()) return;
    const std::string command = meta->value("command", "");
    if (command.empty()) return;
    const std::string log = read.value("log", "");
    // Put together in the form of a shell transcript, with the command on a "$ " line above its
    // output, for the digest to read.
    record_background_task_fact(state_, turn_index, std::to_string(pid->get<std::int64_t>()),
                                "$ " + command + "\n" + log);
    return;
  }
  auto task = input.find("task_id");
  if (task == input.end() || !task->is_string()) return;
  if (!tool_name.starts_with("shell_bg")) return;
  // Used only as a test: without a digest this route records nothing. The text that is stored is
  // worked out again with the room its prefix leaves.
  if (!shell_output_digest(result_text, 79)) return;
  record_background_task_fact(state_, turn_index, task->get<std::string>(), result_text);
}

// Records the end without asking for a digest first, so a transcript that has none is kept through
// its last lines.
void Governance::note_background_shell_end(std::uint32_t turn_index, std::string_view task_id,
                                           std::string_view transcript) {
  record_background_task_fact(state_, turn_index, task_id, transcript);
}

std::shared_ptr<agent::GovernancePort> make_governance(GovernanceOptions options) {
  return std::make_shared<Governance>(std::move(options));
}

}  // namespace tevra::agent::governance
