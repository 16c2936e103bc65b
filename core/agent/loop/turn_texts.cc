/*
 * Makes the small decisions of a turn and words their results: whether an error body means a
 * context overflow, what the next token limit is, which tool call was cut, whether the answers
 * have stalled, and how files, commits, checkpoints and outcomes are reported. The functions keep
 * no turn state; callers pass in what they need. Stall detection takes two steps:
 * answer_window_push keeps the recent fingerprints, detect_stall judges the last three, and the
 * resulting kind selects the name and the text. Lengths shown to the user are measured in UTF-8
 * characters through the helpers at the top, not in bytes.
 */
#include "core/agent/loop/turn_texts.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent/call_dispatch.h"
#include "core/base/ids.h"
#include "core/base/utf8.h"
#include "core/protocol/turn_values.h"

namespace tevra::agent {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters: where char is signed, a UTF-8 byte above 0x7F is negative, and passing that
  // to tolower is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) { return base::trim_ws(s); }

// Characters, not bytes: the path budget and the command preview count what the user sees.
std::size_t char_count(std::string_view s) { return base::utf8_count(s); }

// Returns the first `n` characters without splitting one: for "é1" and 1 it takes both bytes of
// "é". Each step moves at least one byte, so the walk goes on even if a decode reports length 0. A
// shorter string comes back whole.
std::string prefix_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i)
    pos += std::max<std::size_t>(1, base::utf8_decode_at(s, pos).length);
  return std::string(s.substr(0, std::min(pos, s.size())));
}

}  // namespace

// ---- retries -----------------------------------------------------------------------------------

std::optional<std::string> context_overflow_phrase(std::string_view body) {
  // The entries must be lower case, since they are sought in a lowered body. Order decides which
  // phrase is reported: "maximum context window" stands before "context window", which it
  // contains, so the fuller phrase wins.
  static constexpr std::array<std::string_view, 9> kPhrases{"model_context_window_exceeded",
                                                            "context_window_exceeded",
                                                            "context_length_exceeded",
                                                            "prompt is too long",
                                                            "input is too long",
                                                            "maximum context length",
                                                            "maximum context window",
                                                            "exceeds the maximum",
                                                            "context window"};
  const std::string lowered = lower_ascii(body);
  for (std::string_view phrase : kPhrases) {
    if (lowered.find(phrase) != std::string::npos) return std::string(phrase);
  }
  return std::nullopt;
}

std::string overflow_retry_message(std::string_view phrase) {
  return fmt::format("provider rejected request as over context window ({}); auto-compacting and retrying", phrase);
}

std::string empty_retry_message(std::uint32_t n) {
  return fmt::format("模型返回空回复（end_turn 且无任何输出），自动重试 ({}/{})", n, kEmptyRetries);
}

std::uint32_t doubled_max_tokens(std::uint32_t old_limit) {
  // Doubled in 64 bits so that a large limit cannot wrap: 3000000000 gives 6000000000 and then the
  // cap. 8192 becomes 16384 and 40000 becomes 65536. A limit already at the cap comes back
  // unchanged, so a caller that wants growth must compare the two.
  const std::uint64_t doubled = std::uint64_t{old_limit} * 2;
  return doubled < kMaxTokensCap ? static_cast<std::uint32_t>(doubled) : kMaxTokensCap;
}

std::string max_tokens_retry_message(std::uint32_t old_limit, std::uint32_t new_limit) {
  return fmt::format("模型输出在 tool_use 参数中被 max_tokens={} 截断，自动将 max_tokens 翻倍重试 ({} → {}, cap={})",
                     old_limit, old_limit, new_limit, kMaxTokensCap);
}

std::string stream_cut_retry_message(std::string_view cause, std::string_view notice) {
  return fmt::format(
      "The answer was cut off before its end ({}); the part shown is dropped from the conversation and the answer is "
      "asked for again. {}",
      cause, notice);
}

std::optional<std::size_t> find_cut_tool_call(std::span<const StreamedCall> calls,
                                              std::span<const std::string> completed_ids) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Both signs are needed. Bad JSON whose end arrived is the model's own mistake, not a cut, and
    // input that parses is usable even without its end. Empty input does not parse, so a call that
    // only started counts as cut. With "a" completed and "b" left at `{"p":`, the result is 1.
    const bool parses = nlohmann::json::accept(calls[i].input);
    const bool completed = std::find(completed_ids.begin(), completed_ids.end(), calls[i].id) != completed_ids.end();
    if (!parses && !completed) return i;
  }
  return std::nullopt;
}

// ---- answer end --------------------------------------------------------------------------------

const std::string_view kFinalAnswerNudge =
    "请调用 final_answer 工具收尾：确实做完了，就用它给出最终交付（summary 正文 + "
    "status=complete/partial/blocked + 可选 artifacts）；还没做完就继续干，别空转——只有调用 final_answer "
    "才算结束。";

const std::string_view kRepeatedAnswerStall =
    "Turn stall detected: you have produced nearly identical responses multiple times in a row. You are stuck in a "
    "loop. STOP repeating yourself. Either:\n1. Use a tool to make concrete progress (read a file, run a command, "
    "edit code)\n2. If you are genuinely done, state your final answer clearly and differently\n3. If you are "
    "blocked, explain what is blocking you specifically\nDo NOT repeat your previous response.";

const std::string_view kNoToolIdleStall =
    "Turn stall detected: you have produced multiple consecutive responses without using any tools. You appear to "
    "be thinking out loud without making progress. STOP monologuing. Either:\n1. Use a tool NOW to take concrete "
    "action (read_file, run_bash, edit_file, etc.)\n2. If the task is truly complete, confirm completion in one "
    "sentence\n3. If you need user input, ask a specific question\nDo NOT continue generating text without using "
    "tools.";

// Ends in a newline so that text appended to it starts on its own line.
const std::string_view kStopHookFeedbackHead = "Stop hook feedback:\n";

const std::string_view kAnswerWithoutCallNote =
    "Your last answer ended as if tool calls followed (its stop reason asked for tools), but it held no tool call: "
    "nothing ran, and the task did not move. To act, put the tool call, with its complete input, in your answer. "
    "If the task is done or you cannot go on, say so in plain text and end your turn without asking for tools. "
    "Answers that make no progress end the turn after a few in a row.";

// Refers to the protocol's constant instead of repeating the words, so the two cannot drift apart.
const std::string_view kInterruptedTurnNote = protocol::kInterruptedTurnNote;

std::string lost_answer_note(std::string_view why) {
  return "[This answer could not be saved in the session log (" + std::string(why) + "); it is lost.]";
}

// The opening and the closing sentence are always there; each list adds its part only when it has
// entries. With both lists empty the text is just the general check.
std::string self_check_text(std::span<const std::string> open_todos, std::span<const std::string> unverified) {
  std::string out =
      "自检：快速核一下有没有遗漏——用户最初的请求里，还有没做、做错、或改了却没验证的吗？有就现在补上（改了代码就跑下 "
      "build/测试确认；任务要求产出的文件逐个回读核对内容，别只凭生成逻辑推断落盘正确）；已经做过或验证过的不必重来，没遗漏"
      "就直接收尾。";
  if (!open_todos.empty()) {
    out += fmt::format("\n另外 todo 里还有 {} 项未标记完成：\n", open_todos.size());
    for (std::size_t i = 0; i < open_todos.size(); ++i) {
      if (i > 0) out += "\n";
      out += open_todos[i];
    }
    out += "\n确实做完的用 task_update 标记 completed，没做完的继续做。";
  }
  if (!unverified.empty()) {
    // The text tells the model that each entry is a git status code and a path, so callers must
    // pass the entries in that form.
    out += fmt::format(
        "\n另外，工作区有 {} 处改动不是编辑工具产生的（多半是 shell 命令的副作用，格式为 git status 状态码 + 路径）：\n",
        unverified.size());
    for (std::size_t i = 0; i < unverified.size(); ++i) {
      if (i > 0) out += "\n";
      out += "- ";
      out += unverified[i];
    }
    out +=
        "\n逐个确认：确属交付所需的说明用途；不是的清理掉（rm / git checkout -- <路径>），别让意外文件混进交付改动。";
  }
  out += "\n用一句话收尾即可。";
  return out;
}

std::string_view stall_kind_name(StallKind kind) {
  return kind == StallKind::kRepeatedAnswer ? "RepeatedAnswer" : "NoToolIdle";
}

std::string_view stall_text(StallKind kind) {
  return kind == StallKind::kRepeatedAnswer ? kRepeatedAnswerStall : kNoToolIdleStall;
}

void answer_window_push(std::deque<AnswerFingerprint>& window, AnswerFingerprint entry) {
  // Dropping the oldest entry before adding keeps a window that starts empty at four entries or
  // fewer.
  if (window.size() >= 4) window.pop_front();
  window.push_back(entry);
}

// Judges only the last three entries, oldest first in a, b, c; with fewer than three there is no
// verdict.
std::optional<StallKind> detect_stall(const std::deque<AnswerFingerprint>& window) {
  if (window.size() < 3) return std::nullopt;
  const auto& a = window[window.size() - 3];
  const auto& b = window[window.size() - 2];
  const auto& c = window[window.size() - 1];
  // Answers without text all share this hash. They must not count as repeats, or three tool steps
  // in a row with no text would look like a loop.
  static const std::uint64_t kEmptyHash = stable_str_hash("");
  // Checked first, so three equal answers without tools are reported as repeated, not idle. Equal
  // text counts even when tools ran. Hashes 5, 5, 5 give kRepeatedAnswer.
  if (a.hash != kEmptyHash && a.hash == b.hash && b.hash == c.hash) return StallKind::kRepeatedAnswer;
  // A single tool step among the three clears this. Hashes 5, 6, 7 without tools give kNoToolIdle,
  // and so do three empty answers without tools.
  if (!a.tool_step && !b.tool_step && !c.tool_step) return StallKind::kNoToolIdle;
  return std::nullopt;
}

std::string changed_files_text(std::uint32_t turn_index, std::vector<std::string> relative_paths) {
  // std::unique removes only neighbouring duplicates, so the sort must come first. It also makes
  // the text independent of the order in which files were changed. The list is a copy, so the
  // caller's own stays as it was.
  std::sort(relative_paths.begin(), relative_paths.end());
  relative_paths.erase(std::unique(relative_paths.begin(), relative_paths.end()), relative_paths.end());
  std::string listed;
  std::size_t count = 0;
  std::size_t used = 0;
  for (const auto& p : relative_paths) {
    // The extra character pays for the separator. Three paths of 30 characters use 30, then 61,
    // and the third would reach 92, so two are listed.
    const std::size_t add = char_count(p) + (count > 0 ? 1 : 0);
    // The first path is exempt from the 80-character budget, so a very long one is still named
    // whole.
    if (count > 0 && used + add > 80) break;
    if (count > 0) listed += "、";
    listed += p;
    used += add;
    ++count;
  }
  std::string out = fmt::format("turn {} 修改了文件 {}", turn_index, listed);
  // Added only when some paths were left out. The number is the total of distinct files, including
  // those listed.
  if (count < relative_paths.size()) out += fmt::format(" 等 {} 个文件", relative_paths.size());
  return out;
}

std::optional<std::string> git_command_output_text(std::string_view command, std::string_view result_text) {
  std::vector<std::string_view> labels;
  // A plain substring search over the whole command, so a commit on a later line of a script
  // counts too. The labels come out as commit, then push, whatever their order in the command.
  const bool commit = command.find("git commit") != std::string_view::npos;
  if (commit) labels.push_back("git commit");
  if (command.find("git push") != std::string_view::npos) labels.push_back("git push");
  if (labels.empty()) return std::nullopt;

  // Without a newline find returns npos, and substr then takes the whole command.
  std::string_view first_line = command.substr(0, command.find('\n'));
  first_line = trim(first_line);
  std::string preview(first_line);
  // Exactly 60 characters stay as they are; from 61 on, the first 60 are kept and the ellipsis is
  // added.
  if (char_count(first_line) >= 61) {
    preview = prefix_chars(first_line, 60);
    preview += "…";
  }

  std::string out = "执行了 ";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += " 与 ";
    out += labels[i];
  }
  // Looks for the line git prints after a commit, such as "[main 1a2b3c4] Fix typo". The bracket
  // holds "main 1a2b3c4", and its last word, 1a2b3c4, is the hash.
  if (commit) {
    std::size_t pos = 0;
    while (pos <= result_text.size()) {
      // The min turns npos into the text's length, so a last line without a newline is read as
      // well. An empty result gives one pass over an empty line.
      const std::size_t end = std::min(result_text.find('\n', pos), result_text.size());
      const std::string_view line = result_text.substr(pos, end - pos);
      const std::size_t open = line.find('[');
      const std::size_t close = open == std::string_view::npos ? open : line.find(']', open + 1);
      if (close != std::string_view::npos) {
        std::string_view inside = trim(line.substr(open + 1, close - open - 1));
        const std::size_t space = inside.find_last_of(" \t");
        std::string_view word = space == std::string_view::npos ? inside : inside.substr(space + 1);
        const bool hex = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
        // The word must be 7 to 40 hex digits; otherwise the commit is still reported, just
        // without a hash. The break below ends the search at the first line with a bracket pair
        // either way, so later lines are not tried.
        if (hex && word.size() >= 7 && word.size() <= 40) out += fmt::format("，commit {}", word);
        break;
      }
      if (end == result_text.size()) break;
      pos = end + 1;
    }
  }
  out += fmt::format("（命令：{}）", preview);
  return out;
}

// ---- checkpoint --------------------------------------------------------------------------------

std::string checkpoint_id_new(base::Instant now) {
  // The zero offset makes the time UTC. It has no parts finer than a second, so the random uuid is
  // what keeps two ids from the same second apart.
  return fmt::format("cp-{}-{}", base::format_compact(now, std::chrono::minutes{0}), base::uuid_v4().simple());
}

session::rec::Checkpoint checkpoint_record(const tools::FinalizedCheckpoint& finalized, std::uint32_t turn_index,
                                           base::Instant id_time, base::Instant created_at) {
  session::rec::Checkpoint record;
  // The id carries `id_time`, which may differ from the `created_at` stored in the record, so the
  // creation time should not be read back out of the id.
  record.id = checkpoint_id_new(id_time);
  record.turn_index = turn_index;
  record.created_at = created_at;
  // The label counts the saved files only; skipped paths are listed in the record but not counted
  // here.
  record.label = fmt::format("Turn {} - {} files", turn_index, finalized.files.size());
  record.files = finalized.files;
  record.skipped_paths = finalized.skipped;
  return record;
}

// ---- task outcome ------------------------------------------------------------------------------

std::pair<std::string, std::string> task_outcome_words(const provider::StopReason& stop) {
  using K = provider::StopReason::Kind;
  switch (stop.kind) {
    case K::kEndTurn: return {"success", "EndTurn"};
    case K::kCancelled: return {"user_stop", "Cancelled"};
    case K::kToolUse: return {"other", "ToolUse"};
    case K::kMaxTokens: return {"other", "MaxTokens"};
    case K::kOther: break;
  }
  // Quotes, backslashes, newlines, returns and tabs are escaped so that the text stays on one line
  // inside its quotes: a"b becomes Other("a\"b"). Other bytes, including UTF-8 ones, pass
  // unchanged.
  std::string escaped;
  for (char c : stop.other) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default: escaped += c;
    }
  }
  return {"other", fmt::format("Other(\"{}\")", escaped)};
}

std::pair<std::string, std::string> task_outcome_words(const provider::AgentError& error) {
  using K = provider::AgentError::Kind;
  // A cancellation gives "user_stop" here as it does for a stop reason, so both count as the same
  // result; only the second word differs in case. Kinds without a case of their own become "error"
  // with their text.
  switch (error.kind) {
    case K::kProvider: return {"provider_error", error.to_string()};
    case K::kCancelled: return {"user_stop", "cancelled"};
    default: return {"error", error.to_string()};
  }
}

}  // namespace tevra::agent
