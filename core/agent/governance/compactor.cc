/*
 * Folds the older part of a conversation into a running summary and a list of facts, so that later
 * messages alone need to stay verbatim. intra_turn_compaction picks a cut and hands it to
 * fold_span, which works piece by piece: next_fold_piece builds an input whose request fits the
 * window, incremental_compaction asks the model and parses its JSON, and settle_fold_piece applies
 * the outcome or records the failure. They share GovernanceState, where summarized_through is the
 * index of the first message not yet folded. It moves in apply_compaction alone, after an outcome
 * was accepted, so a failed pass leaves its messages to be folded later.
 */
#include "core/agent/governance/compactor.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/text.h"
#include "core/base/strings.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/prompt/admission.h"

namespace tevra::agent::governance {

namespace pb = provider::block;

// Drains the answer's stream into one string. A Stop event does not end the loop: the stream is
// read until it has no more items, so an error that follows a Stop still fails the call.
std::expected<std::string, provider::AgentError> model_text_call(const provider::ModelProvider& model,
                                                                 provider::ProviderRequest request,
                                                                 const async::CancelToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(provider::AgentError::cancelled());
  auto stream = model.send(std::move(request), cancel);
  if (!stream) return std::unexpected(stream.error());
  std::string text;
  // Kept apart from the deltas because a service may send the same text both ways; adding both to
  // one string would double the answer. The completed blocks count only when no delta text came.
  std::string completed;
  bool stopped = false;
  while (auto item = (*stream)->next(cancel)) {
    if (!*item) return std::unexpected(item->error());
    if (auto* d = std::get_if<provider::stream_event::TextDelta>(&**item)) {
      text += d->text;
    } else if (auto* b = std::get_if<provider::stream_event::BlockComplete>(&**item)) {
      if (auto* t = std::get_if<pb::Text>(&b->block)) completed += t->text;
    } else if (std::holds_alternative<provider::stream_event::Stop>(**item)) {
      stopped = true;
    }
    // Checked after each item too, so a cancel that arrives while the answer streams ends the call
    // as cancelled, whatever text was collected.
    if (cancel.is_cancelled()) return std::unexpected(provider::AgentError::cancelled());
  }
  // An answer whose stream ended before the service said it was complete was cut off: what came
  // may be a summary's first half that still reads as one.
  if (!stopped) {
    return std::unexpected(provider::AgentError::from_provider(
        provider::ProviderError::transport("the answer's stream ended before the answer was complete")));
  }
  return text.empty() ? completed : text;
}

// Cuts from the first opening brace to the last closing one, which drops prose or a code fence
// around the object: 'Here: {"a":1} done' gives '{"a":1}'. Braces are not matched, so a stray one
// in the prose ends up in the span and is left for the JSON parser to reject.
std::optional<std::string_view> json_object_span(std::string_view reply) {
  std::size_t first = reply.find('{');
  std::size_t last = reply.rfind('}');
  // The last test covers a reply such as '} {', where both braces exist but enclose nothing;
  // without it the length below would wrap around.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return reply.substr(first, last - first + 1);
}

// clang-format off
const std::string_view kCompactionSystemText =
    "你在为一个长程多目标的编码会话做增量上下文压缩。给你【已确认事实】（已记录的 fact，含 F### 编号）、【已有摘要】和【新增对话片段】，输出严格 JSON：{\"facts\":[{\"type\":\"constraint|decision|irreversible_action|conclusion|env_contract\",\"scope\":\"global|<goal_id>\",\"content\":\"≤80字陈述句\",\"supersedes\":[\"F0xx\"],\"evidence\":\"confirmed|hypothesis\",\"observation_count\":1}],\"summary\":\"合并后的新摘要\"}。supersedes / evidence / observation_count 均可省略（evidence 默认 confirmed，observation_count 默认 1）。规则：\n"
    "1. facts 只收长期有效的内容：硬约束（部署、安全、合规、长期成立的技术选型）、关键决策、不可逆操作、明确结论、环境契约；每条不超过 80 字，用陈述句；只有长期且全局成立的内容才用 scope=global。不可逆操作仅指已经改变外部状态的动作（写文件、提交代码、发送消息、调用有副作用的外部接口）；只读操作一律不得标为 irreversible_action。\n"
    "1a. 用户的纠正与否定（如“不需要”“不要”“取消”“作废”“改成”“换成”）必须提取为 constraint 或 decision；若否定了已有事实或摘要中的旧方案或旧决策，新 fact 必须带 supersedes；保留被否定的对象、原因和新方向，并在摘要「意图」一节简要保留这一演变。\n"
    "2. 表现层要求（风格、输出格式、语气、篇幅）一律不得成为 fact；摘要最多以过去时记录，绝不写成仍需遵守的要求。\n"
    "3. 不要重复：与已有 fact 或摘要内容等价的约束或决策即使措辞不同也不再输出。\n"
    "4. 阻断性结论（某路径、工具、接口或能力因环境策略被拦截、不可用、不可达、缺少权限或范围、已确认走不通）必须提取为 constraint 或 conclusion，写明被阻断的对象和原因，不得作为悬而未决的问题留在摘要里。\n"
    "5. 环境契约必须提取（type=env_contract，通常 scope=global）：试出来的或用户给出的可复用调用契约，如必需的 header 或参数、端点 URL 及认证方式与凭据来源（环境变量名、配置文件路径，或用户在哪一轮给出的 token）、参数 schema 要点、环境文件的加载方式；用户消息中给出的端点或凭据同样要提取。\n"
    "6. 证据强度：仅凭一次探测或一次报错推断出的全局否定结论（无外网、token 无效或过期、无权限、X 不可用）必须标 \"evidence\":\"hypothesis\"；只有经多条途径交叉核实的失败才能作为 confirmed 事实；此类结论用 \"observation_count\" 记录独立观察次数；系统会自动把 observation_count<=1 的 confirmed 全局否定结论降级为 hypothesis。\n"
    "7. 新 fact 与已有 fact 矛盾或使其失效时，在 \"supersedes\":[\"F0xx\"] 中列出旧编号；两条相互矛盾的 fact 不得同时保留；经交叉验证证实或推翻的假设同样由一条 supersedes 它的新 fact 取代。\n"
    "8. summary 把 facts 未覆盖的叙述合并进已有摘要，分节书写，节标题即使内容未变也保留（只有确实无内容时才省略该节正文）：「意图」（用户明确的目标与请求及其演变）、「文件与代码」（读过、写过或改过的文件的准确路径，关键函数或类型签名及其作用）、「已修错误」（遇到并已修复的问题及修法）、「进度与未决」（已完成、进行中、待办，附具体数字、名称和未决问题）、「下一步」（与用户最新明确请求一致的下一步动作）；约束、决策、不可逆操作和阻断性结论已是 fact，不再重复；标签简短，不要大标题或开场白；寒暄、推理过程和已被取代的中间方案一律删去。\n"
    "9. 所有祈使句都改写为过去时陈述，任何内容都不得读起来像当前指令。\n"
    "10. 已有摘要中仍然有效的内容原样保留，不要改写。\n"
    "11. 标为 [assistant thinking]（可能已截断）的片段中的结论必须提炼为 fact（type 为 decision 或 conclusion）或写入「文件与代码」「下一步」两节；只保留结论，不保留推理链。\n"
    "12. 新增对话中与任务相关的大块结果（查询结果、列表、文件清单、长工具输出）必须在摘要「文件与代码」或「进度与未决」一节中用一句话保留其规模、关键标识和来源 call_id，格式为“turn N 经 <工具> 取得 <规模/内容概述> 结果，call_id=xxx，明细可用 expand_output 回捞”；这类回捞指针只写进摘要，绝不写进 facts。\n"
    "只输出 JSON，不要任何额外文字。";
// clang-format on

namespace {

// A tool result as the compaction dialogue shows it: list items other than text are left out.
std::string result_text(const provider::ToolResultContent& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  std::vector<std::string> parts;
  for (const auto& p : std::get<std::vector<provider::ToolResultPart>>(c)) {
    if (auto* t = std::get_if<provider::ToolResultTextPart>(&p)) parts.push_back(t->text);
  }
  return base::join(parts, "\n");
}

constexpr std::size_t kThinkingKeepWhole = 2401;

// Keeps the first 600 and the last 1800 characters of a long text, the larger share going to the
// end, where conclusions tend to stand. Lengths are in characters, not bytes: a text of 3000 loses
// the 600 in the middle.
std::string thinking_for_dialogue(std::string_view t) {
  const std::size_t n = char_count(t);
  if (n <= kThinkingKeepWhole) return std::string(t);
  return fmt::format("{}\n[...thinking truncated {} chars; conclusions/decisions kept below...]\n{}",
                     first_chars(t, 600), n - 2400, last_chars(t, 1800));
}

// The start of the last `n` bytes of `s`, moved forward to a character boundary.
std::string_view last_bytes(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are skipped. The result can
  // therefore be a few bytes shorter than asked for, but it does not begin inside a character.
  std::size_t at = s.size() - n;
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return s.substr(at);
}

// A block's text within `max_bytes` (0: whole): its head and tail around a note of what was cut.
std::string cut_for_fold(std::string text, std::size_t max_bytes) {
  if (max_bytes == 0 || text.size() <= max_bytes) return text;
  // A quarter goes to the head and the rest to the tail: with 1000 bytes allowed, 250 and 750. The
  // note between them comes on top of the limit. Both views point into the text parameter, which
  // must stay unchanged until the result is formatted.
  const std::string_view head = base::utf8_cut(text, max_bytes / 4);
  const std::string_view tail = last_bytes(text, max_bytes - max_bytes / 4);
  return fmt::format("{}\n[...{} bytes of this message were left out of the fold...]\n{}", head,
                     text.size() - head.size() - tail.size(), tail);
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](auto w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

// Gathers what one request needs: the live facts, the current summary and the messages from
// summarized_through up to the end given, which is clamped to the message count. None means there
// is nothing new to fold. The messages are a view, so the caller's array has to outlive the
// result.
std::optional<CompactionInput> compaction_input(const GovernanceState& state, std::span<const Message> messages,
                                                std::uint64_t end) {
  end = std::min<std::uint64_t>(end, messages.size());
  const std::uint64_t from = state.data.summarized_through;
  if (from >= end) return std::nullopt;
  CompactionInput in;
  std::vector<std::string> lines;
  for (const auto& f : state.data.facts.entries) {
    if (f.live()) lines.push_back("- [" + f.id + "] " + f.content);
  }
  in.facts_text = base::join(lines, "\n");
  in.summary_text = state.data.summary.text;
  in.new_messages = messages.subspan(from, end - from);
  in.from = from;
  in.end = end;
  return in;
}

// Renders messages as plain labelled lines. A tool call shows its name without its arguments, and
// kinds of block not listed here are dropped. piece_within measures pieces with this same
// function, so a change in the format changes the piece sizes along with it.
std::string compaction_dialogue_text(std::span<const Message> messages, std::size_t block_bytes) {
  std::string out;
  for (const auto& m : messages) {
    const std::string_view role = provider::role_word(m.role);
    for (const auto& b : m.content) {
      if (auto* t = std::get_if<pb::Text>(&b)) {
        out += fmt::format("[{}] {}\n", role, cut_for_fold(t->text, block_bytes));
      } else if (auto* th = std::get_if<pb::Thinking>(&b)) {
        // Two cuts in a row: first the character limit for thinking, then the byte limit that
        // applies when an oversized message is folded alone.
        out += fmt::format("[{} thinking] {}\n", role, cut_for_fold(thinking_for_dialogue(th->thinking), block_bytes));
      } else if (auto* u = std::get_if<pb::ToolUse>(&b)) {
        out += fmt::format("[{}] (tool_use: {})\n", role, u->name);
      } else if (auto* r = std::get_if<pb::ToolResult>(&b)) {
        out += "[tool_result] " + cut_for_fold(result_text(r->content), block_bytes) + "\n";
      }
    }
  }
  return out;
}

// The three headings are the names by which the system text refers to its inputs, so both have to
// change together. Empty facts or a blank summary get a placeholder, which keeps each section
// present.
std::string compaction_user_text(const CompactionInput& in) {
  std::string facts = trimmed(in.facts_text);
  std::string out = "【已确认事实】\n";
  out += facts.empty() ? "(无)" : facts;
  out += "\n\n【已有摘要】\n";
  out += is_blank(in.summary_text) ? std::string("(空)") : in.summary_text;
  out += "\n\n【新增对话片段】\n";
  out += trimmed(compaction_dialogue_text(in.new_messages, in.block_bytes));
  return out;
}

// Builds the same request for measuring in next_fold_piece and for sending in
// incremental_compaction; that the two agree is what makes the admission check meaningful.
provider::ProviderRequest compaction_request(const CompactionInput& in, std::string model, std::uint64_t max_tokens) {
  provider::ProviderRequest r;
  r.model = std::move(model);
  r.system_text = std::string(kCompactionSystemText);
  Message m;
  m.role = provider::Role::kUser;
  m.origin = provider::MessageOrigin::kSynthetic;
  m.content.push_back(pb::Text{compaction_user_text(in)});
  r.messages.push_back(std::move(m));
  // Clamped before narrowing, since a plain cast of a larger value would keep its low 32 bits and
  // could ask for a tiny answer.
  r.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_tokens, UINT32_MAX));
  return r;
}

// Decides whether a fact claimed as confirmed should be held as a hypothesis. Hedged wording
// demotes a constraint or conclusion however often it was observed; a statement that something is
// unavailable demotes it only when it rests on fewer than two observations. Other fact types are
// left as they are.
bool should_demote(FactType type, std::string_view content, std::uint32_t observation_count) {
  if (type != FactType::kConstraint && type != FactType::kConclusion) return false;
  if (contains_any(content, {"疑似", "似乎", "待确认", "待验证", "或许", "存疑", "不确定", "大概率"})) return true;
  // The word means "possibly", but preceded by one of the two characters tested below it reads
  // "impossible" or "as far as possible", which is no hedge. Each occurrence is looked at, so a
  // harmless first one does not hide a real hedge further on.
  for (std::size_t pos = content.find("可能"); pos != std::string_view::npos; pos = content.find("可能", pos + 1)) {
    std::string_view before = content.substr(0, pos);
    if (!before.ends_with("不") && !before.ends_with("尽")) return true;
  }
  static constexpr std::string_view kHedges[] = {"maybe",      "might",       "perhaps",   "possibly", "presumably",
                                                 "unverified", "unconfirmed", "suspected", "seemingly"};
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Compares whole ASCII words without regard to case, so "Might" is a hedge and "mighty" is not.
  // Bytes of Chinese text are not alphanumeric here and act as separators, which finds an English
  // word set directly between Chinese characters.
  for (std::size_t i = 0; i < content.size();) {
    if (!alnum(content[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < content.size() && alnum(content[j])) ++j;
    std::string_view word = content.substr(i, j - i);
    for (auto h : kHedges) {
      if (base::ascii_iequals(word, h)) return true;
    }
    i = j;
  }
  // This has to come after the hedge tests: repeated observation backs up a negative finding, but
  // does not turn a guess into a certainty.
  if (observation_count >= 2) return false;
  if (availability_verdict(content) == Availability::kUnavailable) return true;
  return contains_any(content, {"无外网", "无网络", "无法联网", "无公网", "无权限", "无访问权限"});
}

// Carries the previous summary along with the error, so the outcome's summary still holds the old
// text when a pass fails.
CompactionOutcome failed_compaction(std::string_view previous_summary, std::string error) {
  CompactionOutcome o;
  o.summary = std::string(previous_summary);
  o.failed = true;
  o.error = std::move(error);
  return o;
}

// Turns the model's reply into an outcome. A missing object, broken JSON or a missing summary
// fails the whole reply, while a malformed fact is skipped by itself, so one bad entry does not
// cost the summary or the other facts. A reply without a facts array is accepted.
CompactionOutcome parse_compaction_reply(std::string_view reply, std::string_view previous_summary) {
  auto span = json_object_span(reply);
  if (!span) return failed_compaction(previous_summary, "the answer holds no JSON object");
  nlohmann::json j = json::parse_nlohmann_or_discarded(*span);
  if (j.is_discarded() || !j.is_object())
    return failed_compaction(previous_summary, "the answer's JSON does not parse");
  if (!j.contains("summary") || !j["summary"].is_string()) {
    return failed_compaction(previous_summary, "the answer has no summary text");
  }
  CompactionOutcome o;
  o.summary = trimmed(j["summary"].get<std::string>());
  if (auto it = j.find("facts"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto ty = e.find("type");
      auto sc = e.find("scope");
      auto co = e.find("content");
      if (ty == e.end() || !ty->is_string() || sc == e.end() || !sc->is_string() || co == e.end() || !co->is_string()) {
        continue;
      }
      auto type = fact_type_from_name(ty->get<std::string>());
      std::string content = trimmed(co->get<std::string>());
      if (!type || content.empty()) continue;
      CompactedFact f;
      f.type = *type;
      f.scope = trimmed(sc->get<std::string>());
      f.content = std::move(content);
      if (auto s = e.find("supersedes"); s != e.end() && s->is_array()) {
        for (const auto& id : *s) {
          if (!id.is_string()) continue;
          std::string t = trimmed(id.get<std::string>());
          if (!t.empty()) f.supersedes.push_back(std::move(t));
        }
      }
      // Only the exact word changes the evidence; a missing or unknown value leaves the default in
      // place.
      if (auto ev = e.find("evidence"); ev != e.end() && ev->is_string() && ev->get<std::string>() == "hypothesis") {
        f.evidence = FactEvidence::kHypothesis;
      }
      // Counts above 32 bits are clamped, not wrapped. Negative, fractional or textual values are
      // ignored, and whatever is left below 2 becomes 1, so a reported 0 counts as a single
      // observation.
      if (auto oc = e.find("observation_count"); oc != e.end() && oc->is_number_unsigned()) {
        f.observation_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(oc->get<std::uint64_t>(), UINT32_MAX));
      } else if (oc != e.end() && oc->is_number_integer() && oc->get<std::int64_t>() >= 0) {
        f.observation_count = static_cast<std::uint32_t>(std::min<std::int64_t>(oc->get<std::int64_t>(), UINT32_MAX));
      }
      if (f.observation_count < 2) f.observation_count = 1;
      // Runs after the count is settled, because should_demote depends on it. It can only weaken a
      // fact: a hypothesis from the model is not raised to confirmed.
      if (f.evidence == FactEvidence::kConfirmed && should_demote(f.type, f.content, f.observation_count)) {
        f.evidence = FactEvidence::kHypothesis;
      }
      o.facts.push_back(std::move(f));
    }
  }
  return o;
}

// Asks the model once and parses its answer, without touching the state. A failed call and an
// unusable answer both come back as a failed outcome with the old summary, so the caller has one
// case to handle.
CompactionOutcome incremental_compaction(const CompactionInput& in, const provider::ModelProvider& model,
                                         std::string_view model_name, std::uint64_t max_tokens,
                                         const async::CancelToken& cancel) {
  auto reply = model_text_call(model, compaction_request(in, std::string(model_name), max_tokens), cancel);
  if (!reply) {
    TEVRA_DEBUG(log::targets::kGovernanceCompaction, "compaction request failed",
                log::field("error", reply.error().to_string()));
    return failed_compaction(in.summary_text, reply.error().to_string());
  }
  CompactionOutcome out = parse_compaction_reply(*reply, in.summary_text);
  if (out.failed) {
    TEVRA_DEBUG(log::targets::kGovernanceCompaction, "compaction answer unusable", log::str("error", out.error));
  }
  return out;
}

// Writes an accepted outcome into the state. Both refusals, an end before the folded mark and a
// failed outcome, come before the first change, so false means the state is as it was.
bool apply_compaction(GovernanceState& state, std::uint32_t turn, std::span<const Message> messages, std::uint64_t end,
                      const CompactionOutcome& outcome) {
  auto& d = state.data;
  end = std::min<std::uint64_t>(end, messages.size());
  if (d.summarized_through > end) return false;
  const std::uint64_t old_through = d.summarized_through;
  if (outcome.failed) return false;
  const std::string scope = state.default_scope();
  for (const auto& cf : outcome.facts) {
    // A fact that names a tool call which a live fact already points at would be a second pointer
    // to the same output. It is skipped as a whole, its supersedes list included.
    bool duplicate_pointer = false;
    for (const auto& id : fact_pointer_ids(cf.content)) {
      if (live_fact_points_at(d.facts, id)) duplicate_pointer = true;
    }
    if (duplicate_pointer) {
      TEVRA_DEBUG(log::targets::kGovernance, "skipped L2 fact duplicating an active tool-pointer fact",
                  log::str("content", cf.content));
      continue;
    }
    const std::string id = push_fact(d.facts, turn, cf.type, cf.scope.empty() ? scope : cf.scope, cf.content,
                                     cf.evidence, cf.observation_count)
                               .id;
    // The new fact is pushed first because the old ones are marked with its id.
    for (const auto& old : cf.supersedes) mark_superseded(d.facts, old, id);
  }
  d.summary.text = outcome.summary;
  // The range starts at 0 because the new summary replaces the old one and is meant to have merged
  // it in.
  d.summary.covers_turns = TurnRange{0, turn};
  d.summary.version += 1;
  const std::string pointer_scope = state.default_scope();
  // Large tool results leave the verbatim messages here, so each of 4096 bytes or more gets a fact
  // with its call id, by which the full output can be fetched again. This runs after the model's
  // facts were added, so a pointer the model wrote itself is seen and not repeated.
  for (std::uint64_t i = old_through; i < end; ++i) {
    for (const auto& b : messages[i].content) {
      auto* r = std::get_if<pb::ToolResult>(&b);
      if (r == nullptr) continue;
      std::string text = provider::tool_result_content_text(r->content);
      if (text.size() < 4096 || live_fact_points_at(d.facts, r->tool_use_id)) continue;
      push_confirmed_fact(d.facts, turn, FactType::kConclusion, pointer_scope,
                          fmt::format("工具结果（call_id={}，约 {} 字节）已滚出近期窗口；需要完整内容时用 "
                                      "expand_output(anchor=tool:{}) 回捞。摘要：{}",
                                      r->tool_use_id, text.size(), r->tool_use_id, first_chars(text, 160)));
    }
  }
  // From here on these messages count as folded, and the next compaction_input starts at this
  // index.
  d.summarized_through = end;
  TEVRA_INFO(log::targets::kGovernanceCompaction, "compaction_event", log::field("rolled_to", end),
             log::field("summarized_through", old_through), log::field("fact_count", d.facts.entries.size()));
  return true;
}

// ---- folding in pieces ----------------------------------------------------------------------

namespace {

// Below this, a piece could not carry even a short exchange: better not to fold at all.
constexpr std::uint64_t kMinFoldPieceBytes = 4096;
// The framing the admission estimate adds to every request, in tokens.
constexpr std::uint64_t kFramingTokens = 512;

// A message the verbatim part (or a piece) may start at: an assistant message, or a user message
// with text. A user message of tool results only never starts one, so calls keep their results.
bool tail_may_start_at(const Message& m) {
  if (m.role == provider::Role::kAssistant) return true;
  return m.role == provider::Role::kUser && std::any_of(m.content.begin(), m.content.end(), [](const auto& b) {
           return std::holds_alternative<pb::Text>(b);
         });
}

// Counts the blocks that compaction_dialogue_text can cut. Tool calls are left out, as they take
// no part in sharing the budget.
std::size_t text_block_count(const Message& m) {
  std::size_t n = 0;
  for (const auto& b : m.content) {
    n += std::holds_alternative<pb::Text>(b) || std::holds_alternative<pb::Thinking>(b) ||
         std::holds_alternative<pb::ToolResult>(b);
  }
  return n;
}

// The piece of [from, end) that fits `budget` dialogue bytes, as [from, piece end) and the cut
// each block gets (0: none).
std::pair<std::uint64_t, std::size_t> piece_within(std::span<const Message> messages, std::uint64_t from,
                                                   std::uint64_t end, std::uint64_t budget) {
  std::uint64_t used = 0;
  std::optional<std::uint64_t> last_start;  // the last end at which the next message may start a tail
  for (std::uint64_t i = from; i < end; ++i) {
    const std::uint64_t size = compaction_dialogue_text(messages.subspan(i, 1)).size();
    // Sizes are taken uncut. With a budget of 1000 and messages of 400, 300 and 500 bytes, the
    // third does not fit, and the piece ends before it if it may start a tail, otherwise at the
    // last earlier message that may.
    if (used + size > budget) {
      if (i == from) {
        // One message larger than a whole piece: alone, each of its blocks cut to its share.
        const std::size_t blocks = std::max<std::size_t>(text_block_count(messages[i]), 1);
        // A budget of 8192 over four blocks gives 2048 bytes each. The floor of 256 keeps
        // something readable of every block, though with very many blocks the sum may then exceed
        // the budget.
        return {i + 1, static_cast<std::size_t>(std::max<std::uint64_t>(budget / blocks, 256))};
      }
      // Without an allowed boundary the piece ends at the message that did not fit, so it still
      // holds at least one message and the fold moves on.
      return {last_start.value_or(i), 0};
    }
    used += size;
    if (i + 1 == end || tail_may_start_at(messages[i + 1])) last_start = i + 1;
  }
  return {end, 0};
}

}  // namespace

// Estimates how many dialogue bytes one request can hold, at four bytes to a token. For a window
// of 32000 tokens, 4000 answer tokens and 10000 fixed bytes: 128000 less 18048 less 10000 leaves
// 99952, and half of that is 49976. Zero means no worthwhile piece fits.
std::uint64_t fold_piece_budget(const GovernanceState& state, std::uint64_t window_tokens) {
  std::uint64_t facts = 0;
  for (const auto& f : state.data.facts.entries) {
    // The 5 stands for the bullet, brackets and space that compaction_input puts around each id.
    if (f.live()) facts += f.id.size() + f.content.size() + 5;
  }
  const std::uint64_t fixed = kCompactionSystemText.size() + facts + state.data.summary.text.size() + 256;
  const std::uint64_t reserve = (state.settings.compaction_max_tokens + kFramingTokens) * 4;
  // Saturates for a huge window, where the multiplication would wrap to a small number.
  const std::uint64_t window_bytes = window_tokens > UINT64_MAX / 4 ? UINT64_MAX : window_tokens * 4;
  // Also guards the subtraction below, which is unsigned and would wrap to an enormous budget.
  if (window_bytes <= reserve + fixed) return 0;
  // Half of what is left: escaping in the request's JSON can grow a text (a line feed takes two
  // bytes), and a request of half the window is already a large one.
  const std::uint64_t budget = (window_bytes - reserve - fixed) / 2;
  return budget < kMinFoldPieceBytes ? 0 : budget;
}

// Picks the next piece and checks it as a finished request. None has two meanings, nothing left to
// fold or no room for a piece; fold_span rules out the first before it calls.
std::optional<CompactionInput> next_fold_piece(const GovernanceState& state, std::span<const Message> messages,
                                               std::uint64_t end, std::uint64_t window_tokens) {
  end = std::min<std::uint64_t>(end, messages.size());
  const std::uint64_t from = state.data.summarized_through;
  if (from >= end) return std::nullopt;
  std::uint64_t budget = fold_piece_budget(state, window_tokens);
  // The request is measured as it will be sent; a text that escapes badly halves the piece.
  for (int attempt = 0; attempt < 8 && budget >= kMinFoldPieceBytes; ++attempt, budget /= 2) {
    const auto [piece_end, block_bytes] = piece_within(messages, from, end, budget);
    auto in = compaction_input(state, messages, piece_end);
    if (!in) return std::nullopt;
    in->block_bytes = block_bytes;
    const auto request = compaction_request(*in, state.compaction_model, state.settings.compaction_max_tokens);
    if (prompt::request_admission_tokens(request) <= window_tokens) return in;
  }
  return std::nullopt;
}

// Two brakes: no folding before retry_turn after a failure, and a limit on pieces within one turn.
// A count left from another turn does not apply, since settle_fold_piece resets it when the turn
// changes.
bool fold_allowed(const GovernanceState& state, std::uint32_t turn) {
  const FoldPacing& p = state.fold_pacing;
  if (turn < p.retry_turn) return false;
  return p.pieces_turn != turn || p.pieces_sent < kFoldPiecesPerTurn;
}

// Records how a piece went and applies it if it succeeded. True means the state moved forward and
// the next piece may follow.
bool settle_fold_piece(GovernanceState& state, std::uint32_t turn, std::span<const Message> messages,
                       const CompactionInput& piece, const CompactionOutcome& outcome, bool cancelled) {
  FoldPacing& p = state.fold_pacing;
  if (p.pieces_turn != turn) {
    p.pieces_turn = turn;
    p.pieces_sent = 0;
  }
  // Counted before the outcome is looked at, so failed and cancelled pieces use up the turn's
  // allowance too.
  p.pieces_sent += 1;
  if (outcome.failed) {
    // A cancelled call says nothing about the service or the piece, so it adds no failure and no
    // waiting time.
    if (cancelled) return false;
    p.failures += 1;
    // The wait doubles with each failure in a row: 1, 2, 4, 8, 16, then 32 turns, or less where
    // kFoldRetryMaxTurns is lower. A third failure on turn 10 gives retry_turn 14, if the cap
    // allows. Capping the exponent keeps the shift in range.
    const std::uint32_t wait = std::min<std::uint32_t>(1u << std::min<std::uint32_t>(p.failures - 1, 5),
                                                       kFoldRetryMaxTurns);
    p.retry_turn = turn + wait;
    p.last_error = outcome.error;
    TEVRA_WARN(log::targets::kGovernanceCompaction, "compaction pass failed; its messages stay unfolded",
               log::field("summarized_through", piece.from), log::field("end", piece.end),
               log::field("failures", p.failures), log::field("retry_turn", p.retry_turn),
               log::str("error", outcome.error));
    return false;
  }
  p.failures = 0;
  p.retry_turn = 0;
  p.last_error.clear();
  return apply_compaction(state, turn, messages, piece.end, outcome);
}

// Folds up to the given end, one piece after another, each request carrying the facts and summary
// the last one left. It may stop early because of pacing or a cancel without reporting a failure,
// so callers must read summarized_through to learn how far it came. Pieces already applied stay
// applied.
FoldReport fold_span(GovernanceState& state, const provider::ModelProvider& model, std::span<const Message> messages,
                     std::uint64_t end, std::uint32_t turn, std::uint64_t window_tokens,
                     const async::CancelToken& cancel) {
  FoldReport report;
  end = std::min<std::uint64_t>(end, messages.size());
  while (state.data.summarized_through < end && fold_allowed(state, turn) && !cancel.is_cancelled()) {
    auto piece = next_fold_piece(state, messages, end, window_tokens);
    if (!piece) {
      // The facts and the summary alone leave no room in a request: nothing can be folded now.
      CompactionInput none;
      // An empty piece, there to give the warning its position. Settling it as a failure starts
      // the waiting time, so the same hopeless attempt is not made again at once.
      none.from = none.end = state.data.summarized_through;
      report.failed = true;
      report.error = "the facts and summary leave no room for a fold request in the context window";
      (void)settle_fold_piece(state, turn, messages, none, failed_compaction(state.data.summary.text, report.error),
                              false);
      return report;
    }
    CompactionOutcome out = incremental_compaction(*piece, model, state.compaction_model,
                                                   state.settings.compaction_max_tokens, cancel);
    // Read after the call, so that a failure caused by a cancel during it is told apart from a
    // real one.
    const bool cancelled = cancel.is_cancelled();
    if (!settle_fold_piece(state, turn, messages, *piece, out, cancelled)) {
      if (!cancelled) {
        report.failed = true;
        report.error = out.error;
      }
      return report;
    }
  }
  return report;
}

// Finds the earliest unfolded message from which everything to the end of the conversation fits in
// keep_tokens, and falls back to the cut. With seven messages of 100 tokens, folded 2, cut 5 and
// 400 tokens to keep, index 2 needs 500 and index 3 needs 400, so the answer is 3 if that message
// may start a tail.
std::uint64_t kept_tail_start(std::span<const Message> messages, std::uint64_t folded, std::uint64_t cut,
                              std::uint64_t keep_tokens) {
  cut = std::min<std::uint64_t>(cut, messages.size());
  if (folded >= cut) return cut;
  std::vector<std::uint64_t> suffix(messages.size() - folded + 1, 0);
  // The comparison uses the value before the decrement, so the body runs from the last message
  // down to the folded mark and the unsigned index does not wrap, even when the mark is 0.
  for (std::uint64_t i = messages.size(); i-- > folded;) {
    suffix[i - folded] = suffix[i - folded + 1] + prompt::messages_token_estimate(messages.subspan(i, 1));
  }
  for (std::uint64_t i = folded; i < cut; ++i) {
    if (suffix[i - folded] <= keep_tokens && tail_may_start_at(messages[i])) return i;
  }
  return cut;
}

// Returns the index at which the verbatim messages should begin. It is ctx.from, with no model
// call, when the threshold is 0, the tail is within it or no later message may start a tail.
std::uint64_t intra_turn_compaction(const IntraTurnContext& ctx, FoldReport* report) {
  const std::uint64_t n = ctx.messages.size();
  if (ctx.from >= n || ctx.threshold == 0) return ctx.from;
  auto tail = ctx.messages.subspan(ctx.from);
  const std::uint64_t tail_tokens = prompt::messages_token_estimate(tail);
  if (tail_tokens <= ctx.threshold) return ctx.from;
  std::vector<std::uint64_t> candidates;
  // Starts one past ctx.from, so a chosen cut always leaves at least one message before it.
  for (std::uint64_t i = ctx.from + 1; i < n; ++i) {
    if (tail_may_start_at(ctx.messages[i])) candidates.push_back(i);
  }
  if (candidates.empty()) return ctx.from;
  const std::uint64_t half = ctx.threshold / 2;
  // Suffix estimates, so the search is linear.
  std::vector<std::uint64_t> suffix(n + 1, 0);
  for (std::uint64_t i = n; i-- > ctx.from;) {
    suffix[i] = suffix[i + 1] + prompt::messages_token_estimate(ctx.messages.subspan(i, 1));
  }
  // The first candidate with at most half the threshold behind it wins, which keeps as much as
  // that half allows: at a threshold of 8000, the earliest one with 4000 tokens or fewer left. If
  // even the last candidate leaves more, it is used anyway.
  std::uint64_t cut = candidates.back();
  for (auto c : candidates) {
    if (suffix[c] <= half) {
      cut = c;
      break;
    }
  }
  // Starts from summarized_through, not from ctx.from, and may stop short of the cut; the start is
  // therefore worked out from the mark as it stands afterwards.
  FoldReport fold = fold_span(*ctx.state, *ctx.model, ctx.messages, cut, ctx.turn, ctx.window_tokens, ctx.cancel);
  // What could not be folded is kept as far as the request can carry it.
  const std::uint64_t start = kept_tail_start(ctx.messages, ctx.state->data.summarized_through, cut, ctx.keep_tokens);
  TEVRA_INFO(log::targets::kGovernanceCompaction, "intra_turn_compaction", log::field("from", ctx.from),
             log::field("to", start), log::field("tail_tokens", tail_tokens), log::field("threshold", ctx.threshold));
  if (report) *report = std::move(fold);
  return start;
}

}  // namespace tevra::agent::governance
