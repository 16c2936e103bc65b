/*
 * Takes submitted composer text through a fixed chain of tests, where the first match decides the
 * outcome. Open panels and blank text stop it at once; then come the commands that change UI
 * state, "/compact", "!" lines, other slash commands and at last prompts. What happens next
 * depends on whether a turn runs: agent commands wait in `command_queue` and prompts steer the
 * running turn, while an idle app starts a turn or just sends. Pastes are expanded on the prompt
 * path only, so commands see their placeholders as typed.
 */
#include "ui/tui/app/dispatch.h"

#include "ui/tui/app/effort_box.h"

#include <limits>
#include <optional>

#include "core/base/utf8.h"
#include "core/prompt/attachments.h"
#include "core/tool_traits/tool_traits.h"
#include "ui/tui/app/prompt_history.h"
#include "ui/tui/app/tool_tracking.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

// Rows are in alphabetical order, and the help panel lists them in this order. The table only
// describes commands: `dispatch_slash_command` tests its own literals, and a name without a branch
// there is passed to the agent. The array size is part of the declaration in the header, so both
// change together.
const std::array<SlashCommandRow, 23> SLASH_COMMANDS = {{
    {"add-dir", "添加或管理额外工作区根目录", true},
    {"branch", "将当前对话分叉到新会话", true},
    {"btw", "问一个旁支问题，不打断主对话", true},
    {"clear", "清空对话历史，释放上下文空间", false},
    {"compact", "总结并压缩对话", false},
    {"cost", "显示 token 用量和费用统计", false},
    {"diff", "在工作区中执行 `git diff`（支持与 git 相同的参数/路径）", false},
    {"doctor", "诊断你的Ostrel Pavix 会话（模型、记忆、MCP 等）", false},
    {"effort", "设置推理力度", false},
    {"exit", "退出Ostrel Pavix 会话", false},
    {"help", "显示可用命令和快捷键", false},
    {"hooks", "显示已配置的生命周期钩子", false},
    {"index", "管理代码库索引", false},
    {"init", "为当前仓库生成 AGENTS.md（可选：个人记忆 + 技能）", false},
    {"mcp", "查看 MCP 服务器状态", false},
    {"memory", "管理长期记忆条目", false},
    {"permissions", "管理工具允许/禁止规则", false},
    {"plan", "切换计划模式（等同 Shift+Tab）", false},
    {"rename", "为当前会话设置标题", true},
    {"resume", "恢复当前目录的历史会话", false},
    {"skills", "列出可用技能", false},
    {"space", "切换Ostrel Pavix 空间", false},
    {"theme", "切换暗色 / 亮色主题", false},
}};

namespace {

using protocol::AgentCommand;
namespace cmd = protocol::cmd;

// Trims the end only. A leading blank therefore survives, and " /clear" is not recognised as a
// command but goes down the prompt path.
std::string trim_end(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// "/word" exactly, or followed by whitespace and anything.
bool is_command_word(std::string_view cmd, std::string_view word) {
  // "/effort high" matches "/effort"; "/efforts" does not, because the character after the word is
  // no whitespace.
  if (!cmd.starts_with(word)) return false;
  return cmd.size() == word.size() || is_ascii_space(cmd[word.size()]);
}

// A decimal u32 with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `v` is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot overflow however long the input is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Marks the app busy at once, before the agent has reported anything, so a second submission is
// already queued or steered. The status is begun last, when the new activity is in place.
void start_turn(TuiApp& app, Activity activity) {
  app.busy = true;
  app.ttft_ms.reset();
  app.activity = std::move(activity);
  begin_turn_status(app);
}

// `text` is what the notice shows and `command` what the agent gets; they differ for "!" lines,
// where only the text keeps the "!". The count is taken after the push, so the first waiting
// command reports 1.
SubmitOutcome to_agent(TuiApp& app, AgentCommand command, std::string_view text, bool busy) {
  if (busy) {
    app.command_queue.push_back(std::move(command));
    return SubmitOutcome::queued(std::string(text), app.command_queue.size());
  }
  return SubmitOutcome::send(std::move(command));
}

}  // namespace

bool submission_busy(const TuiApp& app) {
  using K = Activity::Kind;
  // `busy` alone is not enough: a status such as cancelling or compacting also has to hold back
  // new work when the flag is off.
  const K k = app.activity.kind;
  return app.busy || k == K::kResponding || k == K::kRunningTool || k == K::kCancelling || k == K::kCompacting;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the "\n" of a pair so it counts once: "a\r\r\nb" becomes "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Works in one pass, and inserted text is not scanned again, so a paste that itself contains a
// placeholder stays literal. The line and char counts must be numbers but are not compared with
// the stored block; only the id selects it, and among equal ids the last one wins.
std::string expand_paste_placeholders(std::string_view text, const std::vector<PastedBlock>& pastes) {
  static constexpr std::string_view kOpen = "[Pasted #";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with(kOpen)) {
      const std::size_t id_start = i + kOpen.size();
      const std::size_t plus = text.find(" +", id_start);
      // A failed search hands its npos on to the next step, so one test of `chars_end` covers all
      // three. The searches may run far past this bracket; the number parsing then rejects
      // whatever lies between.
      const std::size_t lines_end = plus == std::string_view::npos ? plus : text.find(" lines · ", plus + 2);
      const std::size_t chars_end = lines_end == std::string_view::npos
                                        ? lines_end
                                        : text.find(" chars]", lines_end + std::string_view(" lines · ").size());
      if (chars_end != std::string_view::npos) {
        const auto id = parse_u32(text.substr(id_start, plus - id_start));
        const auto lines = parse_u32(text.substr(plus + 2, lines_end - plus - 2));
        const std::size_t chars_start = lines_end + std::string_view(" lines · ").size();
        const auto chars = parse_u32(text.substr(chars_start, chars_end - chars_start));
        if (id && lines && chars) {
          const std::size_t end = chars_end + std::string_view(" chars]").size();
          const PastedBlock* found = nullptr;
          for (const PastedBlock& p : pastes)
            if (p.id == *id) found = &p;
          if (found) {
            out += found->text;
          } else {
            // A well-formed placeholder whose id is unknown is kept as typed.
            out.append(text.substr(i, end - i));
          }
          i = end;
          continue;
        }
      }
      // Not a placeholder: only the "[" is copied and the scan goes on right behind it, so a real
      // one later in the text is still found.
      out += '[';
      ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

HelpPanel build_help_listing(const TuiApp& app) {
  HelpPanel panel;
  for (const SlashCommandRow& r : SLASH_COMMANDS)
    panel.builtins.emplace_back(std::string(r.name), std::string(r.description));
  const auto& names = app.context.skill_names;
  const auto& descriptions = app.context.skill_descriptions;
  // Descriptions are paired with names by index; if that list is shorter, the remaining skills
  // show an empty text.
  for (std::size_t i = 0; i < names.size(); ++i)
    panel.customs.emplace_back(names[i], i < descriptions.size() ? descriptions[i] : std::string());
  return panel;
}

SubmitOutcome dispatch_slash_command(TuiApp& app, std::string_view text) {
  using CK = CompactionState::Kind;
  // While one of these panels is open or a compaction runs or awaits an answer, the submission is
  // swallowed without changing any state.
  if (app.permission_modal || app.question_form || app.add_dir_input || app.rewind_picker ||
      app.compaction.kind == CK::kRunning || app.compaction.kind == CK::kProposal || app.effort_picker ||
      app.help_panel) {
    return SubmitOutcome::handled();
  }
  // A failed compaction does not block; the next submission dismisses it, even a blank one.
  if (app.compaction.kind == CK::kFailed) app.compaction = CompactionState{};
  {
    const prompt::ParsedPrompt parsed = prompt::parse_prompt_attachments(text);
    // Images alone are enough to go on. Blank text without them leaves before the scroll position
    // and the history are touched.
    if (base::trim_ws(parsed.text).empty() && app.image_attachments.empty()) return SubmitOutcome::handled();
  }
  app.scroll_offset = 0;
  const std::string cmd = trim_end(text);
  const bool busy = submission_busy(app);
  // Recorded before the branches, so a command is in the history even if it is later queued or
  // rejected. "/exit" is left out.
  if (cmd.starts_with('/') && cmd != "/exit") {
    append_prompt_history(app, cmd, false);
    reset_history_recall(app);
  }

  if (cmd == "/exit") return SubmitOutcome::exit();
  if (cmd == "/theme") {
    app.light_theme = !app.light_theme;
    return SubmitOutcome::handled();
  }
  // The local stream, images and pastes are dropped immediately, even when the agent's own
  // "/clear" has to wait in the queue.
  if (cmd == "/clear") {
    app.stream_text.clear();
    app.last_assistant_text.reset();
    app.stream_rows_committed = 0;
    app.assistant_text_started = false;
    app.image_attachments.clear();
    app.attachment_labels.clear();
    app.pasted_blocks.clear();
    return to_agent(app, cmd::SlashCommand{"/clear"}, cmd, busy);
  }
  // Toggles and sends even during a turn. The command carries the new value and not a request to
  // toggle, so both sides end up in the same mode.
  if (cmd == "/plan") {
    app.plan_mode = !app.plan_mode;
    return SubmitOutcome::send(cmd::SetPlanMode{app.plan_mode});
  }
  if (is_command_word(cmd, "/effort")) {
    if (auto outcome = effort_command(app, cmd)) return std::move(*outcome);
  }
  if (is_command_word(cmd, "/help")) {
    open_help_box(app, build_help_listing(app));
    app.slash_selected = 0;
    app.slash_popup_dismissed = false;
    return SubmitOutcome::handled();
  }

  if (cmd == "/compact") {
    // Queued without touching `compaction`: marking it running now would make the check at the top
    // swallow every submission while the current turn still goes on.
    if (busy) return to_agent(app, cmd::SlashCommand{"/compact"}, cmd, true);
    clear_turn_diffs(app);
    app.compaction = CompactionState{CK::kRunning};
    start_turn(app, Activity::compacting());
    return SubmitOutcome::send(cmd::SlashCommand{"/compact"});
  }
  if (cmd.starts_with('!')) {
    const std::string rest(base::trim_ws(std::string_view(cmd).substr(1)));
    if (rest.empty()) return SubmitOutcome::handled();
    // The history gets the command without its "!", with the flag set to tell it from a prompt: "!
    // ls " is stored as "ls". A bare "!" has already returned.
    append_prompt_history(app, rest, true);
    reset_history_recall(app);
    if (busy) return to_agent(app, cmd::ShellCommand{rest}, cmd, true);
    clear_turn_diffs(app);
    app.assistant_text_started = false;
    start_turn(app, Activity::running_tool(std::string(tools::kRunBashTool)));
    // Set after `start_turn`, so the shell verb is the one that stands when the command goes out.
    app.spinner_verb = std::string(kShellVerb);
    return SubmitOutcome::send(cmd::ShellCommand{rest});
  }
  if (cmd.starts_with('/')) {
    if (busy) return to_agent(app, cmd::SlashCommand{cmd}, cmd, true);
    clear_turn_diffs(app);
    app.assistant_text_started = false;
    std::string_view name = cmd;
    while (name.starts_with('/')) name.remove_prefix(1);
    std::size_t end = 0;
    while (end < name.size() && !is_ascii_space(name[end])) ++end;
    name = name.substr(0, end);
    const auto& skills = app.context.skill_names;
    // Only "init" and skills start a turn here. Other commands are sent without marking the app
    // busy. The name is cut at the first blank, so "/init now" counts as "init".
    if (name == "init" || std::find(skills.begin(), skills.end(), name) != skills.end())
      start_turn(app, Activity::responding());
    return SubmitOutcome::send(cmd::SlashCommand{cmd});
  }

  // A prompt.
  reset_history_recall(app);
  // Expanding comes before attachment parsing, so pasted text is parsed just like typed text.
  const std::string expanded = expand_paste_placeholders(text, app.pasted_blocks);
  const prompt::ParsedPrompt parsed = prompt::parse_prompt_attachments(expanded);
  const std::string prompt_text(base::trim_ws(parsed.text));
  if (expanded != text && !prompt_text.empty()) {
    // Its echo shows the pastes folded, as the composer did.
    constexpr std::size_t kFoldedKept = 16;
    // Pairs the prompt as sent with its folded form, so the echo can be looked up by the full
    // text. The oldest pairs go once there are more than 16.
    app.folded_prompts.emplace_back(prompt_text,
                                    std::string(base::trim_ws(prompt::parse_prompt_attachments(text).text)));
    while (app.folded_prompts.size() > kFoldedKept) app.folded_prompts.pop_front();
  }
  // Pasted blocks of blanks expand to nothing: such a prompt asks nothing and is not sent.
  if (prompt_text.empty() && app.image_attachments.empty()) return SubmitOutcome::handled();
  std::vector<protocol::PromptImage> attachments = std::move(app.image_attachments);
  // A moved-from vector has no guaranteed content; clearing makes it surely empty for the next
  // prompt.
  app.image_attachments.clear();
  app.attachment_labels.clear();
  app.pasted_blocks.clear();
  std::optional<session::HistoryEntry> entry;
  if (!prompt_text.empty()) entry = append_prompt_history(app, prompt_text, false);
  if (busy) return SubmitOutcome::steer(prompt_text);
  clear_turn_diffs(app);
  app.assistant_text_started = false;
  start_turn(app, Activity::responding());
  // Kept only for a text prompt with a history entry. Otherwise an older pending prompt is
  // cleared, so it cannot be mistaken for this one.
  if (attachments.empty() && entry) {
    app.pending_prompt = PendingPrompt{prompt_text, *entry};
  } else {
    app.pending_prompt.reset();
  }
  return SubmitOutcome::send(cmd::Prompt{prompt_text, std::move(attachments)});
}

}  // namespace tevra::tui::app
