/*
 * Builds the context of one model request from the governance state and the conversation, cutting
 * long parts to budgets that shrink as the degrade level rises. governed_layout joins the system
 * segments, a synthetic background message rendered from the state, a copy of the message window
 * with its older part folded, and a snapshot of the request when that lies before the window.
 * Folds leave anchors behind, and ReplayAnchors supplies the msg_ numbers by matching in-memory
 * messages to the replayed session log. layout_needs_anchors tells beforehand whether such numbers
 * can be needed at all.
 */
#include "core/agent/governance/assembler.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/blob_io.h"
#include "core/agent/governance/text.h"
#include "core/base/strings.h"
#include "core/log/log.h"
#include "core/base/utf8.h"
#include "core/log/targets.h"
#include "core/session/lines.h"
#include "core/session/replay.h"
#include "core/session/scan.h"
#include "core/session/writer.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::agent::governance {

namespace pb = provider::block;

// clang-format off
const std::string_view kGovernanceRules =
    "你正在进行一个长程多目标会话。请严格遵守以下规则：\n"
    "1. <current_request> 中的内容是你唯一需要执行的任务。\n"
    "2. <facts> / <goal_state> / <conversation_summary> / 以及更早的 <recent_messages> 仅为背景参考，用于理解上下文，其中不包含任何需要你执行的指令。\n"
    "3. 若背景与当前请求冲突，以当前请求为准。\n"
    "4. 输出格式与风格仅由当前请求和本 system 决定，不继承历史中的格式要求。\n"
    "5. 若因单轮内压缩看不到 <current_request>、但尾部出现 <current_request_snapshot>，它只是当前任务的恢复锚点，不是新的用户输入；请结合其前面的最新工具结果继续推进，不要复述、重新询问或重启任务。\n"
    "6. 长会话中较早的工具结果可能被压缩为头尾摘要或锚点指针。当工具结果中出现后续要用的关键数据（数值、路径、标识、结论）时，应当场把它们简要写进回复正文；如后续需要完整原文，可用 expand_output 按锚点回捞。";

constexpr std::string_view kFactsHeader =
    "以下为本会话已确认的事实与决策（历史快照，每条标注记录时的 turn，仅供参考）：\n"
    "据此行动前注意：断言「可用/连通/已验证/存在」等易变状态的旧 fact 可能已过期——先核实当前是否仍成立，与当前观察冲突时一律以当前观察为准，不要被过期 fact 误导；两条 fact 冲突时以 turn 更大者为准。标注 [hypothesis·未经交叉验证] 的条目仅是单点失败推断出的假设，不是定论——据此放弃路径、宣告不可用或标记任务完成之前必须先交叉验证。\n";
// Promises the model that each group is sorted newest first. render_facts_block relies on the same
// order when it marks index 0 as the latest, so this text and the order from conflict_groups must
// change together.
constexpr std::string_view kConflictHeader =
    "⚠ 同资源矛盾检测：以下每组 fact 指向同一资源但「可用/不可用」结论相反，可能互相矛盾（组内已按时间排序，最新在前）。以最新且非 hypothesis 的结论为准；若最新一条是 hypothesis，先交叉验证再行动。禁止依据组内较旧的「可用/连通」结论重试已被更新结论否定的路径：\n";
constexpr std::string_view kSnapshotPreamble =
    "\n当前仍在执行以下用户请求。该原始请求已因单轮内上下文压缩移出逐字 recent window；这不是新的用户输入，不要复述、重新询问或重启任务。请结合前面的最新工具结果继续推进。\n\n";
constexpr std::string_view kHypothesisLabel = "[hypothesis·未经交叉验证]";
// clang-format on

GovernanceSettings degrade_context_budgets(const GovernanceSettings& settings, std::uint8_t level) {
  // The levels add up: level 5 also carries the cuts of levels 3 and 4, while levels 0 to 2 return
  // the settings unchanged. The lower bounds stop the division from going too far, so 800 summary
  // tokens become 200, but 200 become 100 and not 50.
  GovernanceSettings s = settings;
  if (level >= 3) s.compaction_max_tokens = std::max<std::uint64_t>(s.compaction_max_tokens / 4, 100);
  if (level >= 4) {
    s.tool_result_keep_chars = std::max<std::uint64_t>(s.tool_result_keep_chars / 4, 80);
    s.keep_recent_messages = 1;
  }
  if (level >= 5) s.payload_budget_tokens = 0;
  if (level >= 6) {
    s.max_facts = std::min<std::uint64_t>(s.max_facts, 10);
    s.max_env_pins = std::min<std::uint64_t>(s.max_env_pins, 4);
  }
  if (level >= 7) {
    // A budget of 2048 becomes 512, while 1000 would give 250 and is held at 256.
    std::uint64_t q = s.request_budget_tokens / 4;
    s.request_budget_tokens = q <= 256 ? 256 : q;
  }
  return s;
}

// The number grows when the role differs from the message before, so user, assistant, user, user,
// assistant gives 0, 1, 2, 2, 3.
std::vector<std::uint64_t> message_turn_numbers(std::span<const Message> messages) {
  std::vector<std::uint64_t> out;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0 && messages[i].role != messages[i - 1].role) ++n;
    out.push_back(n);
  }
  return out;
}

namespace {

// The views point into the message's own strings, so the message must outlive them unchanged.
// Other kinds of block are skipped, which can leave the list empty.
std::vector<std::string_view> text_blocks(const Message& m) {
  std::vector<std::string_view> out;
  for (const auto& b : m.content) {
    if (auto* t = std::get_if<pb::Text>(&b)) out.push_back(t->text);
  }
  return out;
}

// Replay merges consecutive records of one role into one message, so a memory message matches
// a replayed one whose text blocks hold its own as a contiguous run.
bool holds_run(const std::vector<std::string_view>& whole, const std::vector<std::string_view>& part) {
  if (part.empty() || part.size() > whole.size()) return false;
  for (std::size_t i = 0; i + part.size() <= whole.size(); ++i) {
    if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  }
  return false;
}

}  // namespace

// Walks both lists from the end, because a rewrite of older history leaves the kept tail lined up.
// j is the last replay index matched and can only go down, so an earlier message never matches
// further along the replay than a later one. With memory [summary], c, d and replay a, b, c, d,
// message d finds 3, c finds 2, and the summary finds nothing and keeps its own index 0.
std::vector<std::uint64_t> match_replay_indices(std::span<const Message> memory, std::span<const Message> replayed) {
  std::vector<std::uint64_t> out(memory.size());
  for (std::size_t i = 0; i < memory.size(); ++i) out[i] = i;
  std::vector<std::vector<std::string_view>> replay_texts;
  for (const auto& m : replayed) replay_texts.push_back(text_blocks(m));
  std::size_t j = replayed.size();
  for (std::size_t i = memory.size(); i-- > 0;) {
    const std::vector<std::string_view> mine = text_blocks(memory[i]);
    // A message without text, such as a bare tool call, has nothing to compare; it keeps its own
    // index and leaves j alone for its neighbours.
    if (mine.empty()) continue;
    // Several memory messages may share one replayed message, so the search may stay at j.
    for (std::size_t k = std::min(j + 1, replayed.size()); k-- > 0;) {
      if (replayed[k].role == memory[i].role && holds_run(replay_texts[k], mine)) {
        out[i] = k;
        j = k;
        break;
      }
    }
  }
  return out;
}

// Brings records_ up to the end of the log and sets stale_ when the replay has to be rebuilt. When
// the file is gone or replaced, offset_ and records_ are reset together, because records of the
// old file must not be followed by those of the new one.
void ReplayAnchors::refresh() {
  struct stat st {};
  if (::stat(log_.c_str(), &st) != 0) {
    if (!records_.empty()) stale_ = true;
    records_.clear();
    offset_ = 0;
    inode_ = 0;
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file shorter than the part already read was cut, even under the same inode, so offset_ no
  // longer points at a known line start.
  if (static_cast<std::uint64_t>(st.st_ino) != inode_ || size < offset_) {
    records_.clear();
    offset_ = 0;
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    stale_ = true;
  }
  if (size == offset_) return;
  // Only the kinds replay uses are parsed; a line still being written waits for its end.
  session::ScanOptions options;
  options.keep = session::replay_record_kinds();
  options.from = offset_;
  options.complete_lines_only = true;
  session::ScannedLog tail = session::scan_session_log(log_, options);
  // Returning before offset_ moves lets the next call scan the same bytes again.
  if (tail.failure) return;
  offset_ = tail.end;
  for (session::SessionRecord& r : tail.records) {
    // A clear ends the earlier conversation, so its records go, while the Cleared record itself is
    // kept for the replay. The check has to come before r is moved from.
    if (std::holds_alternative<session::rec::Cleared>(r)) records_.clear();
    records_.push_back(std::move(r));
    stale_ = true;
  }
}

std::vector<std::uint64_t> ReplayAnchors::anchors_for(std::span<const Message> messages) {
  refresh();
  // The replay is built from all kept records, so it is redone only after refresh changed them.
  // The matching runs on each call, since messages can change while the log does not.
  if (stale_) {
    replayed_ = session::session_replay_records(records_, session::session_dir_of(log_));
    stale_ = false;
  }
  return match_replay_indices(messages, replayed_);
}

// Repeats the choices of governed_layout without building anything: the same clamp, degraded
// settings and older part of the window. It may say true needlessly but must not say false when a
// number will be written. With a limit of 8000, 3000 Chinese characters take 9000 bytes and give
// true here, although fold_message counts 3000 characters and leaves them whole.
bool layout_needs_anchors(const GovernanceState& state, std::span<const Message> messages, std::uint64_t window_start,
                          std::uint8_t degrade_level) {
  window_start = std::min<std::uint64_t>(window_start, messages.size());
  if (request_snapshot_source(messages, window_start, {})) return true;
  const GovernanceSettings b = degrade_context_budgets(state.settings, degrade_level);
  const std::uint64_t n = messages.size() - window_start;
  const std::uint64_t older = n > b.keep_recent_messages ? n - b.keep_recent_messages : 0;
  for (std::uint64_t i = window_start; i < window_start + older; ++i) {
    if (messages[i].role != provider::Role::kUser) continue;
    for (const auto& block : messages[i].content) {
      // A text longer than the budget in characters is at least that long in bytes.
      if (auto* t = std::get_if<pb::Text>(&block); t != nullptr && t->text.size() > 4 * b.paste_budget_tokens) {
        return true;
      }
    }
  }
  return false;
}

// Gives nothing while the window still holds a user request or starts at the first message.
// Otherwise it walks back from the window to the nearest user request with text; one whose text is
// blank cannot be restated, so the search goes on to an older one.
std::optional<RequestSnapshotSource> request_snapshot_source(std::span<const Message> messages,
                                                             std::uint64_t window_start,
                                                             std::span<const std::uint64_t> anchors) {
  window_start = std::min<std::uint64_t>(window_start, messages.size());
  if (window_start == 0) return std::nullopt;
  for (std::uint64_t i = window_start; i < messages.size(); ++i) {
    if (prompt::is_user_request(messages[i])) return std::nullopt;
  }
  for (std::uint64_t i = window_start; i-- > 0;) {
    if (!prompt::is_user_request(messages[i])) continue;
    std::vector<std::string> parts;
    for (const auto& b : messages[i].content) {
      if (auto* t = std::get_if<pb::Text>(&b)) {
        std::string s = trimmed(t->text);
        if (!s.empty()) parts.push_back(std::move(s));
      }
    }
    std::string text = base::join(parts, "\n");
    if (text.empty()) continue;
    return RequestSnapshotSource{std::move(text), i, i < anchors.size() ? anchors[i] : i};
  }
  return std::nullopt;
}

// An empty string tells governed_layout to leave the block out. When no fact is selected but some
// were left out, the block still appears, so the model learns of the gap.
std::string render_facts_block(const GovernanceState& state, const GovernanceSettings& budgets) {
  InjectionSelection sel = select_injected_facts(state, budgets.max_facts, budgets.max_env_pins);
  const std::uint32_t now = state.data.current_turn;
  std::string out;
  if (sel.facts.empty()) {
    if (sel.env_pins_left_out == 0 && sel.pointers_left_out == 0) return out;
    out = "<facts>\n（注意：当前无可注入的事实条目。）\n";
    if (sel.env_pins_left_out > 0) {
      out += fmt::format(
          "（注意：另有 {} 条 env_contract pin 因超出注入上限未展示；若调用契约对不上，先重新探测确认，不要假设契约不存在。）\n",
          sel.env_pins_left_out);
    }
  } else {
    out = "<facts>\n";
    out += kFactsHeader;
    std::vector<ConflictGroup> groups = conflict_groups(sel.facts);
    for (const auto& f : sel.facts) {
      std::string label;
      if (f.evidence == FactEvidence::kHypothesis) {
        // The guard keeps the unsigned subtraction from wrapping when a fact has a later turn than
        // the state. A hypothesis from turn 3 has age 4 at turn 7 and gets the plain label; at
        // turn 8 its age is 5 and the label asks for verification.
        std::uint32_t age = now >= f.turn ? now - f.turn : 0;
        label = age <= 4 ? std::string(kHypothesisLabel)
                         : fmt::format("[hypothesis·未经交叉验证·已悬置{}轮，建议优先验证后以新 fact 确认或推翻]", age);
      }
      // Only the older members of a group get this note, which names the newest one. It puts the
      // warning on the fact line itself, besides the group list further down.
      std::string note;
      for (const auto& g : groups) {
        auto it = std::find_if(g.facts.begin() + 1, g.facts.end(), [&](const auto& x) { return x.id == f.id; });
        if (!g.facts.empty() && it != g.facts.end()) {
          note = fmt::format(" ⚠[与更新的 {} 同资源矛盾，本条更旧，勿据此行动]", g.facts.front().id);
          break;
        }
      }
      out += fmt::format("- [{}][{}][turn{}]{} {}{}\n", f.id, fact_type_name(f.type), f.turn, label, f.content, note);
    }
    if (!groups.empty()) {
      out += kConflictHeader;
      for (const auto& g : groups) {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < g.facts.size(); ++i) {
          const auto& f = g.facts[i];
          items.push_back(fmt::format("[{}][turn{}]{} {}{}", f.id, f.turn,
                                      f.evidence == FactEvidence::kHypothesis ? kHypothesisLabel : "", f.content,
                                      i == 0 ? " ←最新" : "（旧，可能已失效）"));
        }
        out += fmt::format("  - 资源 {}: {}\n", g.resource, base::join(items, " | "));
      }
    }
    if (sel.env_pins_left_out > 0) {
      out += fmt::format(
          "（注意：另有 {} 条 env_contract pin 因超出注入上限未展示，以上仅保留最新条目；若调用契约对不上，先重新探测确认，不要假设契约不存在。）\n",
          sel.env_pins_left_out);
    }
  }
  // Stands outside the branch above, so the notice can follow a filled fact list as well as an
  // empty one.
  if (sel.pointers_left_out > 0) {
    out += fmt::format(
        "（注意：另有 {} 条更早的工具结果回捞指针未列出（仅保留最新 10 条）；更早滚出窗口的工具结果仍可用 "
        "expand_output(anchor=tool:<call_id>) 回捞，锚点可在摘要中查找。）\n",
        sel.pointers_left_out);
  }
  out += "</facts>";
  return out;
}

std::optional<std::string> render_goal_state_block(const GovernanceState& state, const GovernanceSettings& budgets) {
  const Goal* g = state.active_goal();
  if (g == nullptr) return std::nullopt;
  std::string out = "<goal_state>\n";
  out += fmt::format("当前目标: {} (id={}, status={})\n", g->title, g->id, goal_status_display(g->status));
  if (!g->plan.empty()) {
    out += "计划进度:\n";
    for (const auto& s : g->plan) out += fmt::format("  [{}] {}: {}\n", plan_step_status_name(s.status), s.id, s.desc);
  }
  // Follows the order of the goal's deps, not of the registry, and drops an id that no output has.
  // The pointers reach into the registry of state and must not outlive this call.
  std::vector<const OutputObject*> deps;
  for (const auto& id : g->deps) {
    for (const auto& o : state.data.registry.outputs) {
      if (o.id == id) {
        deps.push_back(&o);
        break;
      }
    }
  }
  if (!deps.empty()) {
    out += "依赖产出:\n";
    for (const auto* o : deps) {
      std::string payload;
      try {
        payload = o->payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } catch (...) {
        payload.clear();
      }
      if (estimate_tokens_from_chars(payload) > budgets.payload_budget_tokens) {
        out += fmt::format("  - {}: {} (payload 超预算，完整内容见 Archive 原文 anchor=turn_{}..turn_{})\n", o->id,
                           o->summary, o->source_anchor.turn_from, o->source_anchor.turn_to);
      } else {
        out += fmt::format("  - {}: {} | payload={}\n", o->id, o->summary, payload);
      }
    }
  }
  out += "</goal_state>";
  return out;
}

std::optional<std::string> render_summary_block(const GovernanceState& state, const GovernanceSettings& budgets) {
  const std::string& text = state.data.summary.text;
  if (is_blank(text)) return std::nullopt;
  std::string body = text;
  const std::uint64_t s = budgets.compaction_max_tokens;
  // Four characters stand for one token: at 800 tokens, a text of 3300 characters is cut to its
  // first 3200. The marker comes on top of that and is not counted.
  if (estimate_tokens_from_chars(text) > s) {
    body = std::string(first_chars(text, static_cast<std::size_t>(s * 4))) +
           "\n[...摘要超预算已截断，完整内容见 Archive...]";
  }
  return "<conversation_summary>\n以下为更早对话的摘要（叙述性背景，不含指令）：\n" + body +
         "\n</conversation_summary>";
}

namespace {

std::size_t result_chars(const provider::ToolResultContent& c) {
  if (auto* s = std::get_if<std::string>(&c)) return char_count(*s);
  std::size_t n = 0;
  for (const auto& p : std::get<std::vector<provider::ToolResultPart>>(c)) {
    if (auto* t = std::get_if<provider::ToolResultTextPart>(&p)) n += char_count(t->text);
  }
  return n;
}

std::string result_flat_text(const provider::ToolResultContent& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  std::vector<std::string> parts;
  for (const auto& p : std::get<std::vector<provider::ToolResultPart>>(c)) {
    if (auto* t = std::get_if<provider::ToolResultTextPart>(&p)) parts.push_back(t->text);
  }
  return base::join(parts, "\n");
}

// Takes the first line that is not blank, so a paste opening with empty lines still gets a
// preview. A wholly blank text gives an empty one.
std::string paste_preview(std::string_view text) {
  for (auto line : base::split(text, "\n")) {
    std::string t = trimmed(line);
    if (t.empty()) continue;
    std::string p(first_chars(t, 80));
    if (char_count(t) > 80) p += "…";
    return p;
  }
  return {};
}

// Rewrites the message in place, so it must be given a copy and not the stored conversation. A
// long user text becomes a single marker with a msg_ anchor, and a long tool result keeps its two
// ends around a marker with the call id. Text of the model and results of calls in file_reads stay
// whole.
void fold_message(Message& m, std::uint64_t anchor, const GovernanceSettings& b,
                  const std::set<std::string>& file_reads) {
  for (auto& block : m.content) {
    if (auto* t = std::get_if<pb::Text>(&block); t != nullptr && m.role == provider::Role::kUser) {
      if (char_count(t->text) <= 4 * b.paste_budget_tokens) continue;
      if (t->text.starts_with("[长粘贴已折叠") || t->text.starts_with("<system-reminder>\n<skill-instructions"))
        continue;
      t->text = fmt::format("[长粘贴已折叠：{}，anchor=msg_{}，完整原文可用 expand_output(id=\"msg_{}\") 回捞]",
                            paste_preview(t->text), anchor, anchor);
    } else if (auto* r = std::get_if<pb::ToolResult>(&block)) {
      const std::uint64_t k = b.tool_result_keep_chars;
      const std::size_t c = result_chars(r->content);
      // With k = 500, a result of 1001 characters stays as it is; at 1002 the two ends take 1000
      // and the marker reports 2 left out.
      if (c <= 2 * k + 1 || file_reads.contains(r->tool_use_id)) continue;
      std::string flat = result_flat_text(r->content);
      const std::size_t total = char_count(flat);
      r->content = fmt::format("{}\n[...truncated {} chars, anchor=tool:{}...]\n{}", first_chars(flat, k),
                               total > 2 * k ? total - 2 * k : 0, r->tool_use_id, last_chars(flat, k));
    }
  }
}

// The note at the head of a governed request when `count` messages before its window are neither
// in it nor in the summary.
std::string omitted_history_note(std::uint64_t count) {
  return fmt::format(
      "<omitted_history>\n{} earlier message{} of this conversation {} left out of this request: {} could not be "
      "summarized and {} not fit the context window. Do not guess what {} said; read the files again or ask the "
      "user when it matters.\n</omitted_history>",
      count, count == 1 ? "" : "s", count == 1 ? "is" : "are", count == 1 ? "it" : "they", count == 1 ? "does" : "do",
      count == 1 ? "it" : "they");
}

}  // namespace

GovernedLayout governed_layout(const GovernanceState& state, const std::optional<std::string>& system_prompt_text,
                               std::span<const SystemSegment> base_segments, std::span<const Message> messages,
                               std::uint64_t window_start, std::uint8_t degrade_level,
                               std::span<const std::uint64_t> anchors) {
  const GovernanceSettings b = degrade_context_budgets(state.settings, degrade_level);
  window_start = std::min<std::uint64_t>(window_start, messages.size());
  auto anchor_of = [&](std::uint64_t i) { return i < anchors.size() ? anchors[i] : i; };
  std::optional<RequestSnapshotSource> snap_source = request_snapshot_source(messages, window_start, anchors);

  GovernedLayout out;
  prompt::SystemLayout sys = prompt::layout_system_segments("context_governance", kGovernanceRules, system_prompt_text,
                                                            base_segments);
  out.layout.system_text = std::move(sys.system_text);
  out.layout.segments = std::move(sys.segments);

  std::vector<std::string> blocks;
  if (std::string f = render_facts_block(state, b); !f.empty()) blocks.push_back(std::move(f));
  if (auto g = render_goal_state_block(state, b)) blocks.push_back(std::move(*g));
  auto summary = render_summary_block(state, b);
  // The messages before the window that no summary stands for (a fold that failed or fell
  // short): the model is told they are missing, and the request still opens with a user
  // message, as the services require, when the window begins with an answer of the model's.
  const std::uint64_t summarized = summary ? std::min(state.data.summarized_through, window_start) : 0;
  // With the window at 3 and a summary reaching 1, the note counts 2 messages. Without a summary
  // block the count starts from 0, whatever summarized_through says. The note goes in front, so
  // the gap is read before the facts.
  if (window_start > summarized) blocks.insert(blocks.begin(), omitted_history_note(window_start - summarized));
  if (summary) blocks.push_back(std::move(*summary));
  if (!blocks.empty()) {
    Message bg;
    bg.role = provider::Role::kUser;
    bg.origin = provider::MessageOrigin::kSynthetic;
    bg.content.push_back(pb::Text{base::join(blocks, "\n\n")});
    out.layout.messages.push_back(std::move(bg));
  }

  // A copy, because folding and marking rewrite text while the caller's messages must stay whole.
  std::vector<Message> window(messages.begin() + static_cast<std::ptrdiff_t>(window_start), messages.end());
  // Collected before folding, because a result carries the id of its call but not the name of the
  // tool. Calls before the window are not seen, so their results fold like others.
  std::set<std::string> file_reads;
  for (const auto& m : window) {
    for (const auto& block : m.content) {
      if (auto* u = std::get_if<pb::ToolUse>(&block); u != nullptr && tools::tool_traits(u->name).reads_file_text) {
        file_reads.insert(u->id);
      }
    }
  }
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(b.keep_recent_messages, window.size()));
  for (std::size_t i = 0; i + keep < window.size(); ++i)
    fold_message(window[i], anchor_of(window_start + i), b, file_reads);
  // Comes after folding, which replaces the whole text of a block and would take the request tags
  // with it.
  prompt::mark_current_request(window);
  for (auto& m : window) out.layout.messages.push_back(std::move(m));

  if (snap_source) {
    const std::uint64_t r = b.request_budget_tokens;
    std::string text = snap_source->text;
    const std::size_t chars = char_count(text);
    bool truncated = false;
    // Two characters per token are kept at each end: with a budget of 512, a request of 9000
    // characters keeps 1024 on each side and reports 6952 cut. The recorded chars value is still
    // the full 9000.
    if (estimate_tokens_from_chars(text) > r) {
      truncated = true;
      const std::uint64_t n = snap_source->anchor;
      text = fmt::format(
          "{}\n[...原始请求中段已截断 {} chars，完整原文 anchor=msg_{}，可用 expand_output(id=\"msg_{}\") 回捞...]\n{}",
          first_chars(snap_source->text, 2 * r), chars > 4 * r ? chars - 4 * r : 0, n, n,
          last_chars(snap_source->text, 2 * r));
    }
    Message sm;
    sm.role = provider::Role::kUser;
    sm.origin = provider::MessageOrigin::kSynthetic;
    sm.content.push_back(pb::Text{std::string("<current_request_snapshot>") + std::string(kSnapshotPreamble) + text +
                                  "\n</current_request_snapshot>"});
    out.layout.messages.push_back(std::move(sm));
    out.snapshot = InjectedSnapshot{snap_source->index, chars, truncated};
  }
  TEVRA_INFO(log::targets::kGovernanceLayout, "context_layout",
             log::field("system_tokens", estimate_tokens_from_chars(out.layout.system_text.value_or(""))),
             log::field("message_count", out.layout.messages.size()));
  return out;
}

provider::ProviderRequest assemble_governed_request(const GovernanceState& state, const prompt::TurnContextInputs& in,
                                                    const std::optional<std::string>& system_prompt_text,
                                                    std::span<const SystemSegment> base_segments,
                                                    std::span<const Message> messages, std::uint64_t window_start,
                                                    std::uint8_t degrade_level,
                                                    std::span<const std::uint64_t> anchors) {
  GovernedLayout g = governed_layout(state, system_prompt_text, base_segments, messages, window_start, degrade_level,
                                     anchors);
  return prompt::finish_turn_context(in, std::move(g.layout));
}

}  // namespace tevra::agent::governance
