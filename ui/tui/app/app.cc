#include "ui/tui/app/app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "ui/term/tty.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/tool_tracking.h"
#include "ui/tui/app/transcript_writer.h"
#include "core/base/saturating.h"
#include "core/tool_traits/tool_traits.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/viewport.h"

namespace tevra::tui::app {

const std::array<std::string_view, 40> SPINNER_VERBS = {
    "思考中", "琢磨中", "推敲中", "酝酿中", "沉思中", "折腾中", "鼓捣中", "捣鼓中", "盘算中", "凝神中",
    "冥想中", "苦思中", "揣摩中", "推演中", "反刍中", "整理中", "组织中", "编织中", "缝合中", "码字中",
    "耕耘中", "炖煮中", "酿造中", "雕琢中", "打磨中", "拼装中", "搭建中", "推算中", "演算中", "梳理中",
    "构思中", "勾勒中", "钻研中", "演练中", "调试中", "斟酌中", "搜寻中", "排查中", "捋顺中", "拆解中"};

namespace {

namespace ev = protocol::ev;
namespace cmd = protocol::cmd;

term::Style fg(term::Color c) { return term::Style{}.set_fg(c); }

// A one-line message after a marker (its later rows go under the text when it is drawn).
std::vector<term::Line> marked_notice(std::string_view marker, std::string_view message, const term::Style& style) {
  term::Line line;
  line.spans.emplace_back(std::string(marker), style);
  line.spans.emplace_back(clean_one_line(message), style);
  return {std::move(line)};
}

// "Running in the background (pid 42): npm run dev", or "Moved to the background …" for a
// command that outlived its blocking budget.
std::string background_started_text(const ev::BgShellStarted& e) {
  return fmt::format("{} (pid {}): {}", e.moved ? "Moved to the background" : "Running in the background", e.pid,
                     e.command);
}

// "Background command ended (pid 42, exit code 3): npm run dev"; the command is left out when
// its start was not seen.
std::string background_finished_text(const ev::BgShellFinished& e, std::string_view command) {
  std::string text = fmt::format("Background command ended (pid {}, {})", e.pid,
                                 e.outcome.empty() ? "ended" : e.outcome);
  if (!command.empty()) text += fmt::format(": {}", command);
  return text;
}

// One plain line per line of an outside text.
std::vector<term::Line> plain_lines(std::string_view text) {
  std::vector<term::Line> out;
  for (std::string& l : split_lines_plain(text)) {
    tabs_to_spaces(l);
    out.emplace_back(std::move(l));
  }
  return out;
}

// The end of a file as text: at most `max_bytes`, from a line's start when cut; none when it
// cannot be read.
std::optional<std::string> file_tail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const std::streamoff from = size > static_cast<std::streamoff>(max_bytes)
                                  ? size - static_cast<std::streamoff>(max_bytes)
                                  : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (from > 0) {
    const std::size_t nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);
  }
  return base::utf8_lossy(text);
}

// The end of `text`: at most `max_bytes`, from a line's start when cut.
std::string text_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string_view tail = text.substr(text.size() - max_bytes);
  if (const std::size_t nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return base::utf8_lossy(tail);
}

// A "!" command's output. Output too large to keep whole comes as a saved-output block holding
// only its head, but the user ran the command to see its result: the block's size and file are
// said in one line, then the end of the output is shown (read from the saved file, else from
// what the command showed while it ran).
void push_shell_output(std::vector<term::Line>& lines, std::string_view text, std::string_view live,
                       const term::Style& style, const term::Style& dim) {
  constexpr std::string_view kOpen = "<persisted-output>\n";
  constexpr std::string_view kSaved = "Full output saved to: ";
  constexpr std::size_t kTailBytes = 2048;
  if (!text.starts_with(kOpen)) return push_text_lines(lines, text, style);
  std::string_view head = text.substr(kOpen.size());
  head = head.substr(0, head.find('\n'));
  // The command's own output can begin like the block: it is one only when it names a file where
  // spilled output is kept, and only such a file is read. Anything else is the command's output,
  // shown as it is.
  const std::size_t at = head.find(kSaved);
  if (at == std::string_view::npos) return push_text_lines(lines, text, style);
  const std::filesystem::path saved(std::string(head.substr(at + kSaved.size())));
  if (!saved.is_absolute() || saved.parent_path().filename() != "tool-results" || saved.extension() != ".txt" ||
      !text.ends_with("\n</persisted-output>"))
    return push_text_lines(lines, text, style);
  std::optional<std::string> tail = file_tail(saved.string(), kTailBytes);
  if (!tail && !live.empty()) tail = text_tail(live, kTailBytes);
  if (!tail) return push_text_lines(lines, text, style);
  lines.emplace_back("[bash] " + clean_one_line(head) + " — its end:", dim);
  push_text_lines(lines, *tail, style);
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace

std::string cost_notice_text(const protocol::ev::CostReport& report) {
  std::string text = fmt::format("本会话 token 用量 · 输入 {} · 输出 {}",
                                 base::format_with_thousands_sep(report.input_tokens),
                                 base::format_with_thousands_sep(report.output_tokens));
  if (report.usd_estimate > 0) text += fmt::format(" · 约 ${:.4f}", report.usd_estimate);
  return text;
}

namespace {

bool is_slash(const protocol::AgentCommand& c, std::string_view text) {
  const auto* s = std::get_if<cmd::SlashCommand>(&c);
  return s && s->line == text;
}

// Whether a command popped from the queue opens a turn the agent closes (with Done, or with the
// shell command's result). Commands answered with a notice, a picker or nothing leave the UI idle.
bool starts_turn(const TuiApp& app, const protocol::AgentCommand& c) {
  if (std::holds_alternative<cmd::Prompt>(c) || std::holds_alternative<cmd::QueuedPrompts>(c) ||
      std::holds_alternative<cmd::ShellCommand>(c))
    return true;
  const auto* s = std::get_if<cmd::SlashCommand>(&c);
  if (s == nullptr) return false;
  std::string_view name = s->line;
  while (name.starts_with('/')) name.remove_prefix(1);
  std::size_t end = 0;
  while (end < name.size() && !is_ascii_space(name[end])) ++end;
  name = name.substr(0, end);
  if (s->line == "/compact" || name == "init") return true;
  const auto& skills = app.context.skill_names;
  return std::find(skills.begin(), skills.end(), name) != skills.end();
}

// Sends the front of the command queue next; `after_cancel` starts /compact as a plain turn.
void start_queued_command(TuiApp& app, bool after_cancel) {
  protocol::AgentCommand next = std::move(app.command_queue.front());
  app.command_queue.pop_front();
  if (!starts_turn(app, next)) {
    app.next_command = std::move(next);
    return;
  }
  const bool compact = is_slash(next, "/compact") && !after_cancel;
  const bool shell = std::holds_alternative<cmd::ShellCommand>(next);
  app.next_command = std::move(next);
  app.busy = true;
  app.ttft_ms.reset();
  app.assistant_text_started = false;
  begin_turn_status(app);
  if (compact) {
    app.activity = Activity::compacting();
    app.compaction = CompactionState{CompactionState::Kind::kRunning};
  } else if (shell) {
    app.activity = Activity::running_tool(std::string(tools::kRunBashTool));
    app.spinner_verb = std::string(kShellVerb);
  } else {
    app.activity = Activity::responding();
  }
}

void start_steers(TuiApp& app, protocol::AgentCommand command) {
  app.next_command = std::move(command);
  app.busy = true;
  app.ttft_ms.reset();
  app.activity = Activity::responding();
  begin_turn_status(app);
}

void leave_turn(TuiApp& app) {
  app.busy = false;
  end_turn_status(app);
  app.activity = Activity::idle();
}

// A permission request of the main agent's turn; a background agent's names its agent.
bool of_main_turn(const PermissionModal& modal) { return !modal.request.agent; }

struct Apply {
  TuiApp& app;
  term::Terminal& t;

  void flush() { flush_assistant_stream(app, t); }
  void notice(std::vector<term::Line> lines) { push_notice_lines(app, std::move(lines), t); }

  void operator()(ev::TokenDelta& e) {
    flush_tool_groups(app, t);
    stop_thinking_timer(app);
    app.streamed_chars = base::saturating_add(app.streamed_chars, base::utf8_count(e.text));
    std::string_view text = e.text;
    if (app.stream_text.empty()) {
      // Line feeds that open the text would only leave empty rows: where they part it from an
      // answer committed before, a blank line does that.
      const std::size_t feeds = std::min(text.find_first_not_of('\n'), text.size());
      if (feeds > 0) app.answer_break = true;
      text.remove_prefix(feeds);
      if (!text.empty()) {
        if (app.answer_break) separate_answer_paragraph();
        app.answer_break = false;
      }
    }
    app.stream_text += text;
    app.busy = true;
    app.activity = Activity::responding();
  }
  // The text of another model request after an answer committed as a cell: a blank line first,
  // so the two read as paragraphs (committed pieces of one answer join without one).
  void separate_answer_paragraph() { end_answer_paragraph(app, t); }
  void operator()(ev::ThinkingDelta& e) {
    if (!app.thinking_started_at) app.thinking_started_at = app.clock->now();
    if (!e.redacted) app.streamed_chars = base::saturating_add(app.streamed_chars, base::utf8_count(e.delta));
    app.busy = true;
    if (app.activity.kind == Activity::Kind::kIdle) app.activity = Activity::responding();
  }
  void operator()(ev::ToolCallStart& e) {
    on_tool_call_start(app, e.call, t);
    app.busy = true;
    app.activity = Activity::running_tool(clean_one_line(e.call.name));
  }
  void operator()(ev::ToolCallResult& e) { on_tool_call_result(app, e.result, e.elapsed_ms, t); }
  void operator()(ev::ToolCallEnded& e) { on_tool_call_ended(app, e.result, e.elapsed_ms); }
  void operator()(ev::ToolGuardResult& e) {
    const auto& r = e.report;
    if (r.status == session::GuardStatus::kPass) return;
    flush();
    const std::string cap = r.formatted_cap_bytes ? fmt::format(" (cap {} bytes)", *r.formatted_cap_bytes) : "";
    const std::string text = fmt::format("{} {}: returned {} bytes{}", clean_one_line(r.tool_name),
                                         r.status == session::GuardStatus::kTruncated ? "truncated" : "blocked",
                                         r.returned_result_bytes, cap);
    notice(marked_notice("[guard] ", text, fg(colors::kAmber)));
  }
  void operator()(ev::SteerAccepted& e) {
    flush();
    auto& q = app.steer_queue;
    if (!q.empty() && q.front().text == e.text) {
      q.pop_front();
    } else if (auto it = std::find_if(q.begin(), q.end(), [&](const QueuedSteer& s) { return s.text == e.text; });
               it != q.end()) {
      q.erase(it);
    }
    echo_command(app, cmd::Prompt{e.text, {}}, t);
    push_spacer(app, t);
  }
  void operator()(ev::FileDiff& e) {
    on_file_diff(app, std::move(e.diff));
    app.busy = true;
  }
  void operator()(ev::ToolProgress& e) {
    if (app.activity.kind != Activity::Kind::kRunningTool) return;
    app.activity.label += ": " + clean_one_line(e.text);
  }
  void operator()(ev::ToolPartialOutput& e) {
    if (app.shell_run && !e.call_id.empty() && e.call_id == app.shell_run->call_id) {
      std::string& out = app.shell_run->output;
      out += e.chunk;
      if (out.size() > kShellOutputKept) out.erase(0, out.size() - kShellOutputKept);
      return;
    }
    on_tool_partial_output(app, e.call_id, e.chunk);
  }
  void operator()(ev::Warning& e) {
    flush();
    if (e.kind == "microcompact" && app.compaction.kind == CompactionState::Kind::kRunning) {
      app.compaction = CompactionState{};
      leave_turn(app);
    }
    notice(marked_notice("⚠ ", e.message, fg(colors::kAmber)));
  }
  // The proposal is shown in the box that decides on it; the transcript gets it once it is
  // answered, or when it closes unanswered.
  void operator()(ev::CompactProposal& e) {
    flush();
    open_compaction_box(app, e.summary, e.replaced_count, e.kept_count);
    leave_turn(app);
  }
  void operator()(ev::CompactApplied& e) {
    record_compaction_proposal(app, t);
    app.compaction = CompactionState{};
    leave_turn(app);
    notice({term::Line(
        fmt::format("─── Compacted · replaced {} earlier messages, kept {} ───", e.replaced_count, e.kept_count),
        term::Style{}.add(term::mods::kDim))});
  }
  // The plan is shown in the box that decides on it; the transcript gets it once it is answered.
  void operator()(ev::PlanReady& e) {
    flush();
    leave_turn(app);
    open_plan_box(app, std::move(e.plan), std::move(e.responder));
  }
  // The box is drawn below the transcript while the request waits, not written into it: an
  // answered request leaves only the line that records its answer.
  void operator()(ev::PlanModeRequested& e) {
    flush();
    leave_turn(app);
    open_plan_mode_request(app, std::move(e.reason), std::move(e.responder));
  }
  void operator()(ev::UserQuestionAsk& e) {
    flush_tool_groups(app, t);
    app.busy = true;
    app.activity = Activity::idle();
    open_question_box(app, std::move(e.request), std::move(e.responder));
  }
  void operator()(ev::AddDirInputRequested&) {
    flush_tool_groups(app, t);
    open_add_dir_box(app);
    app.activity = Activity::idle();
  }
  void operator()(ev::RewindPicker& e) {
    flush_tool_groups(app, t);
    leave_turn(app);
    app.last_esc_at.reset();
    // The echo of the /rewind that asked for the picker stays with the picker's line.
    std::size_t at = app.cells.size();
    const auto* echo = at > 0 ? std::get_if<cell::UserPrompt>(&app.cells[at - 1]) : nullptr;
    if (echo != nullptr && base::trim_ws(echo->prompt.text) == "/rewind") --at;
    app.rewind_opened_at = at;
    open_rewind_box(app, std::move(e.checkpoints), std::move(e.responder));
  }
  void operator()(ev::RootsChanged& e) {
    flush();
    app.extra_root_count = e.roots.empty() ? 0 : e.roots.size() - 1;
    std::vector<term::Line> lines;
    switch (e.change.kind) {
      case protocol::RootChange::Kind::kAdded:
        lines.emplace_back("+ root: " + clean_one_line(e.change.path.string()), fg(colors::kGreen));
        break;
      case protocol::RootChange::Kind::kRemoved:
        lines.emplace_back("- root: " + clean_one_line(e.change.path.string()), fg(term::colors::kGray));
        break;
      case protocol::RootChange::Kind::kCleared:
        lines.emplace_back("- root: cleared all additional roots", fg(term::colors::kGray));
        break;
      case protocol::RootChange::Kind::kListed:
        lines.emplace_back("Active workspace roots:", fg(term::colors::kWhite));
        for (std::size_t i = 0; i < e.roots.size(); ++i)
          lines.emplace_back("  - " + clean_one_line(e.roots[i].string()) + (i == 0 ? " (main)" : ""),
                             fg(term::colors::kWhite));
        break;
    }
    notice(std::move(lines));
  }
  void operator()(ev::PermissionAsk& e) {
    flush_tool_groups(app, t);
    // A background agent's question does not pause the main agent's turn.
    if (!e.request.agent) leave_turn(app);
    open_permission_box(app, std::move(e.request), std::move(e.responder));
  }
  void operator()(ev::Usage& e) {
    app.last_usage = e.usage;
    app.context_tokens = base::saturating_add(base::saturating_add(e.usage.input, e.usage.cache_creation),
                                              e.usage.cache_read);
  }
  void operator()(ev::Ttft& e) { app.ttft_ms = e.ms; }
  void operator()(ev::ExportComplete& e) {
    flush();
    notice({term::Line(fmt::format("📄 export → {} ({}, {} messages)", clean_one_line(e.path.string()),
                                   size_text(e.bytes), e.message_count),
                       fg(term::colors::kWhite))});
  }
  void operator()(ev::ContextReport& e) {
    flush();
    flush_tool_groups(app, t);
    ensure_block_separator(t);
    if (app.seams.render_context_block) insert_lines(t, app.seams.render_context_block(e.report, app.width));
    app.cells.emplace_back(cell::ContextReport{std::move(e.report)});
  }
  void operator()(ev::BtwSideQuestionStarted& e) {
    flush();
    open_btw_box(app, std::move(e.question));
  }
  void operator()(ev::BtwSideQuestionDelta& e) {
    if (app.btw_panel) app.btw_panel->answer += e.text;
  }
  void operator()(ev::BtwSideQuestionFinished&) {
    if (app.btw_panel) app.btw_panel->status = BtwPanel::Status::kFinished;
  }
  void operator()(ev::BtwSideQuestionError& e) {
    if (app.btw_panel) {
      app.btw_panel->status = BtwPanel::Status::kError;
      app.btw_panel->error = std::move(e.message);
      return;
    }
    notice({term::Line("/btw error: " + clean_one_line(e.message),
                       fg(colors::error_orange(app.light_theme)).add(term::mods::kBold))});
  }
  void operator()(ev::MemoryReport& e) {
    flush();
    notice(plain_lines(e.content));
  }
  void operator()(ev::CostReport& e) {
    flush();
    notice({term::Line(cost_notice_text(e), fg(term::colors::kGray))});
  }
  void operator()(ev::MemoryPickerRequest& e) {
    flush();
    open_memory_box(app, std::move(e.user_memory_path), std::move(e.project_memory_path), std::move(e.auto_memory_dir));
  }
  void operator()(ev::BashCommandStart& e) {
    flush_tool_groups(app, t);
    app.shell_run = ShellRun{e.command, e.call_id, {}};
    app.busy = true;
    if (app.activity.kind != Activity::Kind::kCancelling)
      app.activity = Activity::running_tool(std::string(tools::kRunBashTool));
    if (!app.turn_started_at) begin_turn_status(app);
    app.spinner_verb = std::string(kShellVerb);
  }
  void operator()(ev::BashCommandResult& e) {
    flush();
    std::optional<ShellRun> run = std::move(app.shell_run);
    app.shell_run.reset();
    const term::Style orange = fg(colors::error_orange(app.light_theme));
    std::vector<term::Line> lines;
    lines.emplace_back("$ " + clean_one_line(e.command), fg(term::colors::kDarkGray));
    // A command stopped before its end returns no output: what it showed while it ran stands.
    const bool stopped_early = e.stdout_text.empty() && e.stderr_text.empty() && run && !run->output.empty();
    const term::Style dim = fg(term::colors::kDarkGray);
    push_shell_output(lines, stopped_early ? run->output : e.stdout_text, run ? run->output : "", term::Style{}, dim);
    push_shell_output(lines, e.stderr_text, "", orange, dim);
    if (e.error) lines.emplace_back("[bash error] " + clean_one_line(*e.error), orange);
    if (e.cancelled) {
      // Stopped by the user: what it showed stands, and it did not fail.
      lines.emplace_back("[bash] command cancelled", fg(term::colors::kDarkGray));
    } else if (e.timed_out) {
      lines.emplace_back("[bash] command timed out", orange);
    } else if (e.exit_status && *e.exit_status != 0) {
      lines.emplace_back(fmt::format("[bash] exited {}", *e.exit_status), orange);
    }
    notice(std::move(lines));
    leave_turn(app);
    app.assistant_text_started = false;
    // No Done follows a shell command: what waited behind it goes out now.
    if (auto steers = take_queued_steers(app)) {
      start_steers(app, std::move(*steers));
    } else if (!app.command_queue.empty()) {
      start_queued_command(app, false);
    }
  }
  // A command of the agent's that goes on in the background, and its end: a notice each.
  void operator()(ev::BgShellStarted& e) {
    flush();
    std::erase_if(app.background_shells, [&](const auto& s) { return s.first == e.pid; });
    app.background_shells.emplace_back(e.pid, e.command);
    notice(marked_notice("↳ ", background_started_text(e), fg(term::colors::kDarkGray)));
  }
  void operator()(ev::BgShellFinished& e) {
    flush();
    std::string command;
    for (auto it = app.background_shells.begin(); it != app.background_shells.end(); ++it) {
      if (it->first != e.pid) continue;
      command = std::move(it->second);
      app.background_shells.erase(it);
      break;
    }
    // The call that left it running says how it ended (redrawn where the screen can change).
    on_background_end(app, e.pid, e.outcome.empty() ? std::string("ended") : e.outcome);
    const bool clean = e.outcome == "exit code 0" || e.outcome == "killed";
    notice(marked_notice("↳ ", background_finished_text(e, command),
                         clean ? fg(term::colors::kDarkGray) : fg(colors::error_orange(app.light_theme))));
  }
  void operator()(ev::SubagentStart& e) { on_subagent_start(app, e.id, e.label); }
  void operator()(ev::SubagentDone& e) { on_subagent_done(app, e.id, e.status, t); }
  void operator()(ev::SubagentToolStart& e) { on_subagent_tool_start(app, e.id, e.tool); }
  void operator()(ev::SubagentToolResult& e) { on_subagent_tool_result(app, e.id, e.result); }
  void operator()(ev::Done& e) {
    flush();
    app.next_command.reset();
    std::optional<PendingPrompt> saved = std::move(app.pending_prompt);
    app.pending_prompt.reset();
    if (e.reason.kind == protocol::StopReason::Kind::kToolUse) {
      app.busy = true;
      app.activity = Activity::responding();
      // The next request's text is an answer of its own.
      app.answer_break = true;
      return;
    }
    app.answer_break = false;
    close_turn_boxes(app, t);
    release_held_groups(app, t);
    app.calls_not_run.clear();
    const bool cancelled = e.reason.kind == protocol::StopReason::Kind::kCancelled;
    clear_turn_diffs(app);
    push_spacer(app, t);
    if (e.checkpoint_id) {
      app.turn_ends.push_back(TurnEndMark{*e.checkpoint_id, app.cells.size(), turn_start(app)});
    }
    app.turn_begins = app.cells.size();
    app.busy = false;
    end_turn_status(app);
    if (cancelled) {
      // A proposal the turn's end left unanswered was not applied: the transcript says so.
      record_unapplied_proposal(app, t, "the turn was interrupted");
      app.compaction = CompactionState{};
    }
    app.activity = Activity::idle();
    app.assistant_text_started = false;
    const term::Style dark_grey = fg(term::colors::kDarkGray);
    if (auto steers = take_queued_steers(app)) {
      if (cancelled)
        notice({term::Line("已中断 · 继续执行追加的指令", term::Style(dark_grey).add(term::mods::kItalic))});
      start_steers(app, std::move(*steers));
    } else if (!app.command_queue.empty()) {
      if (cancelled) notice({term::Line("已中断", dark_grey)});
      start_queued_command(app, cancelled);
    } else if (cancelled) {
      if (saved) {
        app.restored_prompt = std::move(saved);
      } else {
        notice({term::Line("已中断 · 接下来想让模型做什么？", dark_grey)});
      }
      app.activity = Activity::idle();
    }
  }
  void operator()(ev::Rewound& e) {
    flush();
    apply_rewound(app, e, t);
  }
  void operator()(ev::Error& e) {
    flush();
    release_held_groups(app, t);
    app.calls_not_run.clear();
    clear_turn_diffs(app);
    const bool compacting = app.compaction.kind != CompactionState::Kind::kIdle &&
                            app.compaction.kind != CompactionState::Kind::kFailed;
    if (compacting && e.message.starts_with("compact: ")) {
      record_compaction_proposal(app, t);
      app.compaction = CompactionState{CompactionState::Kind::kFailed, e.message.substr(9)};
    }
    notice(marked_notice("✗ ", e.message, fg(colors::error_orange(app.light_theme))));
    leave_turn(app);
    app.assistant_text_started = false;
    clear_turn_diffs(app);
    if (auto steers = take_queued_steers(app)) {
      start_steers(app, std::move(*steers));
    } else if (!app.command_queue.empty()) {
      // A queued command must not wait for some later turn's end: the turn is over.
      start_queued_command(app, false);
    }
  }

  // Kinds the main loop handles itself, or that change nothing here.
  template <class E>
  void operator()(E&) {}
};

bool keeps_pending_prompt(const protocol::AgentEvent& e) {
  return std::holds_alternative<ev::Warning>(e) || std::holds_alternative<ev::Usage>(e) ||
         std::holds_alternative<ev::Ttft>(e) || std::holds_alternative<ev::ContextReport>(e) ||
         std::holds_alternative<ev::MemoryReport>(e) || std::holds_alternative<ev::Done>(e);
}

}  // namespace

void apply_agent_event(TuiApp& app, protocol::AgentEvent event, term::Terminal& terminal) {
  if (!keeps_pending_prompt(event)) app.pending_prompt.reset();
  std::visit(Apply{app, terminal}, event);
}

void close_turn_boxes(TuiApp& app, term::Terminal& terminal) {
  // The agent stopped waiting on these when the turn ended: each is closed with the answer that
  // lets nothing go on (a denial, a cancelled form, a declined plan), which a requester that has
  // gone ignores.
  std::erase_if(app.waiting_permissions, [](PermissionModal& modal) {
    if (!of_main_turn(modal)) return false;
    (void)modal.reply.send(protocol::Decision::deny());
    return true;
  });
  if (app.permission_modal && of_main_turn(*app.permission_modal)) {
    (void)app.permission_modal->reply.send(protocol::Decision::deny());
    app.permission_modal.reset();
    if (!app.waiting_permissions.empty()) {
      app.permission_modal = std::move(app.waiting_permissions.front());
      app.waiting_permissions.pop_front();
    }
  }
  if (app.question_form && !app.question_form->from_background) {
    (void)app.question_form->reply.send(protocol::UserQuestionReply{true, {}});
    app.question_form.reset();
  }
  if (app.pending_decision == PendingDecision::kPlan) {
    record_plan(app, terminal);
    (void)submit_plan_feedback(app, {});
  }
  if (app.pending_decision == PendingDecision::kPlanMode) {
    if (app.plan_mode_reply)
      (void)app.plan_mode_reply->send(protocol::PlanDecision::reject(std::string(kPlanModeDeclined)));
    app.plan_mode_reply.reset();
    app.plan_mode_reason.clear();
    app.pending_decision = PendingDecision::kNone;
  }
}

void begin_turn_status(TuiApp& app) {
  app.turn_started_at = app.clock->now();
  app.spinner_verb = std::string(SPINNER_VERBS[app.tick % SPINNER_VERBS.size()]);
  app.thinking_ms = 0;
  app.thinking_started_at.reset();
}

void end_turn_status(TuiApp& app) {
  stop_thinking_timer(app);
  app.turn_started_at.reset();
  app.spinner_verb.reset();
  app.thinking_ms = 0;
  app.streamed_chars = 0;
}

void stop_thinking_timer(TuiApp& app) {
  if (!app.thinking_started_at) return;
  const auto d = app.clock->now() - *app.thinking_started_at;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  app.thinking_ms = base::saturating_add(app.thinking_ms, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
  app.thinking_started_at.reset();
}

void begin_cancel_status(TuiApp& app, std::string_view key_label) {
  if (app.activity.kind == Activity::Kind::kCancelling) return;
  const bool compaction_quiet = app.compaction.kind == CompactionState::Kind::kIdle ||
                                app.compaction.kind == CompactionState::Kind::kFailed;
  if (!app.busy && app.activity.kind == Activity::Kind::kIdle && compaction_quiet) return;
  note_calls_not_run(app);
  app.activity = Activity::cancelling(std::string(key_label));
  app.last_ctrl_c_at.reset();
}

bool start_waiting_input(TuiApp& app) {
  if (auto steers = take_queued_steers(app, true)) {
    start_steers(app, std::move(*steers));
    return true;
  }
  if (app.command_queue.empty()) return false;
  start_queued_command(app, false);
  return true;
}

bool start_next_queued_command(TuiApp& app) {
  if (app.busy || app.next_command || app.command_queue.empty()) return false;
  start_queued_command(app, false);
  return true;
}

void queue_steer(TuiApp& app, std::string_view text) {
  if (base::trim_ws(text).empty()) return;
  app.steer_queue.push_back(QueuedSteer{std::string(text), false});
}

std::optional<protocol::AgentCommand> take_queued_steers(TuiApp& app, bool abandoned) {
  auto& q = app.steer_queue;
  // The steers sent are the front of the queue, in order; the agent's channel gives back its
  // youngest ones, which no turn took. The ones before them a turn took, and its SteerAccepted
  // is on the way: they stay.
  std::size_t sent = 0;
  while (sent < q.size() && q[sent].sent) ++sent;
  std::size_t keep = sent;
  if (app.seams.recall_steers) {
    const std::size_t back = std::min(app.seams.recall_steers().size(), sent);
    keep = sent - back;
  } else {
    keep = 0;
  }
  if (abandoned) keep = 0;
  if (keep == q.size()) return std::nullopt;
  std::vector<std::string> texts;
  for (std::size_t i = keep; i < q.size(); ++i) texts.push_back(std::move(q[i].text));
  q.erase(q.begin() + static_cast<std::ptrdiff_t>(keep), q.end());
  if (texts.size() == 1) return protocol::AgentCommand(cmd::Prompt{std::move(texts.front()), {}});
  return protocol::AgentCommand(cmd::QueuedPrompts{std::move(texts)});
}

namespace {

// Positions in `cells` (counts of the cells before them) after [from, to) went: those inside
// the range close up on its start.
void shift_cell_positions(TuiApp& app, std::size_t from, std::size_t to) {
  auto shift = [&](std::size_t& p) {
    if (p >= to) {
      p -= to - from;
    } else if (p > from) {
      p = from;
    }
  };
  for (TurnEndMark& m : app.turn_ends) {
    shift(m.cells);
    shift(m.start);
  }
  shift(app.turn_begins);
  if (app.rewind_opened_at) shift(*app.rewind_opened_at);
}

}  // namespace

TranscriptCell remove_cell(TuiApp& app, std::size_t index) {
  TranscriptCell removed = std::move(app.cells.at(index));
  app.cells.erase(app.cells.begin() + static_cast<std::ptrdiff_t>(index));
  shift_cell_positions(app, index, index + 1);
  ++app.cells_generation;
  return removed;
}

void remove_cells(TuiApp& app, std::size_t from, std::size_t to) {
  to = std::min(to, app.cells.size());
  if (from >= to) return;
  app.cells.erase(app.cells.begin() + static_cast<std::ptrdiff_t>(from),
                  app.cells.begin() + static_cast<std::ptrdiff_t>(to));
  shift_cell_positions(app, from, to);
  ++app.cells_generation;
}

void clear_cells(TuiApp& app) {
  app.cells.clear();
  app.held_unfinished.clear();
  app.turn_ends.clear();
  app.turn_begins = 0;
  app.rewind_opened_at.reset();
  ++app.cells_generation;
}

std::size_t turn_start(const TuiApp& app) {
  // The turn began at its prompt's echo: the first since the turn before it ended that is not a
  // slash command's (one typed between the turns), else the first echo of all (a command such
  // as /init that is a turn), else where the turn before it ended.
  const std::size_t begins = std::min(app.turn_begins, app.cells.size());
  std::optional<std::size_t> first_echo;
  for (std::size_t i = begins; i < app.cells.size(); ++i) {
    const auto* echo = std::get_if<cell::UserPrompt>(&app.cells[i]);
    if (echo == nullptr) continue;
    if (!base::trim_ws_start(echo->prompt.text).starts_with('/')) return i;
    if (!first_echo) first_echo = i;
  }
  return first_echo.value_or(begins);
}

void apply_rewound(TuiApp& app, const protocol::ev::Rewound& rewound, term::Terminal& terminal) {
  const std::optional<std::size_t> opened = std::exchange(app.rewind_opened_at, std::nullopt);
  // A rewind of the code alone keeps the conversation, and the screen with it.
  if (rewound.mode == protocol::RewindMode::kCode) return;
  const bool own_turn = rewound.mode == protocol::RewindMode::kBoth;
  const std::string_view notice = own_turn ? kRewoundTurnNotice : kRewoundTurnsNotice;
  const auto mark = std::find_if(app.turn_ends.begin(), app.turn_ends.end(),
                                 [&](const TurnEndMark& m) { return m.checkpoint_id == rewound.checkpoint_id; });
  if (mark == app.turn_ends.end()) {
    // A turn this screen did not see end (an earlier run of the session, one that ended in an
    // error): which cells were its later turns is not known, so none is taken away.
    push_notice_lines(app, {term::Line(std::string(notice), term::Style{}.set_fg(colors::kGreen))}, terminal);
    return;
  }
  const std::size_t from = own_turn ? mark->start : mark->cells;
  const std::size_t to = std::clamp(opened.value_or(app.cells.size()), from, app.cells.size());
  // The checkpoint went with its turn's record, and the later turns with theirs.
  app.turn_ends.erase(mark, app.turn_ends.end());
  const bool had_turns = std::any_of(app.cells.begin() + static_cast<std::ptrdiff_t>(from),
                                     app.cells.begin() + static_cast<std::ptrdiff_t>(to), [](const TranscriptCell& c) {
                                       return !std::holds_alternative<cell::Spacer>(c) &&
                                              !std::holds_alternative<cell::Notice>(c) &&
                                              !std::holds_alternative<cell::StyledLine>(c);
                                     });
  remove_cells(app, from, to);
  // What the inline viewport printed above itself stays there: the line under it says so. It is
  // printed only, not kept: the transcript printed again (Ctrl+L) holds neither those turns nor it.
  if (had_turns && inline_scrollback_active.load() && terminal.is_inline()) {
    ensure_block_separator(terminal);
    insert_lines(terminal, {term::Line(std::string(notice), term::Style{}.set_fg(colors::kGreen))});
  }
  app.turn_begins = std::min(app.turn_begins, app.cells.size());
}

std::int32_t clamp_scroll(TuiApp& app, std::int32_t delta) {
  if (app.scroll_max == 0) {
    app.scroll_offset = 0;
    return delta;
  }
  const std::int64_t sum = std::min<std::int64_t>(std::int64_t{app.scroll_offset} + delta,
                                                  std::numeric_limits<std::int32_t>::max());
  app.scroll_offset = static_cast<std::uint16_t>(std::clamp<std::int64_t>(sum, 0, app.scroll_max));
  return app.scroll_offset;
}

void leave_alternate_screen_unless_fullscreen() {
  if (fullscreen_active.load()) return;
  (void)term::set_mode(term::Mode::kAltScreen, false);
}

}  // namespace tevra::tui::app
