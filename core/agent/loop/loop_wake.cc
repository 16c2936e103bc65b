// The main loop's wake turns: the turn a finished background task starts, with its completion
// line, and for a background shell command its recorded fact and the notification that shows the
// model how it ended, kept in the conversation as an agent's result is.
#include "core/agent/loop/main_loop_internal.h"

#include "core/background/bg_paths.h"
#include "core/background/bg_store.h"

namespace tevra::agent {

namespace {

// The last run of non-blank lines of `text`, joined, with white space collapsed to single blanks.
std::string last_paragraph(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    lines.push_back(text.substr(pos, end - pos));
    if (end == text.size()) break;
    pos = end + 1;
  }
  std::size_t last = lines.size();
  while (last > 0 && base::trim_ws(lines[last - 1]).empty()) --last;
  std::size_t first = last;
  while (first > 0 && !base::trim_ws(lines[first - 1]).empty()) --first;
  std::string para;
  for (std::size_t i = first; i < last; ++i) {
    for (char c : lines[i]) {
      const bool space = c == ' ' || c == '\t' || c == '\r';
      if (space) {
        if (!para.empty() && para.back() != ' ') para += ' ';
      } else {
        para += c;
      }
    }
    if (!para.empty() && para.back() != ' ' && i + 1 < last) para += ' ';
  }
  while (!para.empty() && para.back() == ' ') para.pop_back();
  return para;
}

// "后台任务 {id} 已完成", with a digest of the task's result when one fits 79 characters: a command
// fact of the output's tail (else of the summary), else the tail's last paragraph, cut from the
// front. The tail is what the task printed last; a blank one gives way to the summary.
std::string background_completion_line(
    const std::string& task_id, std::string_view summary, std::string_view tail,
    const std::function<std::optional<std::string>(std::string_view, std::size_t)>& command_fact) {
  const std::string label = "后台任务 " + task_id + " 已完成";
  const std::size_t label_len = base::utf8_count(label);
  const std::string_view text = base::trim_ws(tail).empty() ? summary : tail;
  if (label_len > 78 || base::trim_ws(text).empty()) return label;
  const std::size_t budget = 79 - label_len;
  std::optional<std::string> digest;
  if (command_fact) {
    digest = command_fact(text, budget);
    if (!digest && text != summary) digest = command_fact(summary, budget);
  }
  if (!digest) {
    std::string para = last_paragraph(text);
    const std::size_t most = std::min<std::size_t>(budget, 60);
    const auto scalars = base::utf8_to_scalars(para);
    if (scalars.size() > most) {
      std::string cut = "…";
      for (std::size_t i = scalars.size() - (most - 1); i < scalars.size(); ++i) base::utf8_append(cut, scalars[i]);
      para = std::move(cut);
    }
    digest = std::move(para);
  }
  if (digest->empty()) return label;
  return label + "：" + *digest;
}

// What the model is shown of a background command that ended: its pid, how it ended, where its
// log is, and the transcript the wake carries (the command line and the end of the output).
std::string shell_notification(const BackgroundEvent& e, std::string_view transcript) {
  std::string log_path;
  if (auto pid = tevra::background::bg_parse_pid(e.task_id)) {
    if (auto dir = tevra::background::bg_task_dir(*pid)) log_path = (*dir / "log").string();
  }
  std::string text = "<task-notification>\nBackground command (pid " + e.task_id + ") has exited: " + e.text + ".\n";
  if (!log_path.empty()) text += "log_path: " + log_path + "\n";
  text += "Its command line and the end of its output:\n" + std::string(transcript);
  if (!transcript.empty() && transcript.back() != '\n') text += "\n";
  text +=
      "Report this real result to the user or decide the next step from it; read more of the log with "
      "shell_bg_read(pid) if you need it.\n</task-notification>";
  return text;
}

// What the conversation keeps of a background agent that ended: its status, the start of its
// result and its end. The wake reminder tells the model the result flowed back into the
// conversation; without this it was only in the per-request snapshot, which shows the five
// newest tasks of the last half hour and so lost the older results once more were dispatched.
std::string background_result_text(const BackgroundEvent& e, std::string_view tail) {
  std::string status = "completed";
  std::optional<std::string> error;
  if (auto loaded = tevra::background::bg_meta_load(e.task_id); loaded && *loaded) {
    const tevra::background::BgMeta& meta = **loaded;
    if (meta.status) status = std::string(tevra::background::bg_status_name(*meta.status));
    if (meta.outcome) {
      if (const auto* failed = std::get_if<tevra::background::BgFailed>(&*meta.outcome)) error = failed->error;
    }
  }
  std::string text = "<task-notification>\n<task-id>" + e.task_id + "</task-id>\n<status>" + status +
                     "</status>\n<summary>" + e.text + "</summary>\n";
  if (error) text += "<error>" + *error + "</error>\n";
  if (const std::string_view end = base::trim_ws(tail); !end.empty() && end != base::trim_ws(e.text)) {
    text += "<result-tail>" + std::string(end) + "</result-tail>\n";
  }
  return text + "</task-notification>";
}

}  // namespace

bool MainLoop::serve_wake(cmd::BackgroundWake& wake) {
  const auto& e = wake.event;
  static constexpr std::array<std::string_view, 3> kKinds{"Done", "Progress", "Question"};
  TEVRA_DEBUG(loop::kTarget, "main agent woken by background event", log::str("task_id", e.task_id),
              log::str("kind", kKinds[static_cast<std::size_t>(e.kind)]));
  // The bound on answers ended a turn since the last prompt: the model is not woken again before
  // the user speaks. A finished task's result is still kept in the conversation for that turn.
  const bool woken = !a_.chain_stopped;
  if (!woken) {
    TEVRA_INFO(loop::kTarget, "background event recorded without a wake turn: the turn's answers are used up",
               log::str("task_id", e.task_id));
  }
  if (e.kind == BackgroundEvent::Kind::kCompleted) {
    if (woken && !agent_event_send(a_.events(), ev::BgWakeTurnStarted{e.task_id})) {
      TEVRA_WARN(loop::kTarget, "forward bg wake turn started", log::str("e", "channel closed"));
    }
    // After the turn's start, so a front end waiting for background work sees the wake turn
    // before the shell is gone from its list.
    if (e.shell) loop::forward(a_.events(), ev::BgShellFinished{e.task_id, e.text}, "forward bg shell finished");
    if (a_.governance) {
      // One fact per end. A shell command's end is what its transcript concludes; it changed
      // nothing by ending, so it is not also kept as an output of the goal.
      auto governance = a_.governance;
      if (e.shell) {
        governance->note_background_shell_end(a_.user_turn_count, e.task_id, wake.text);
      } else {
        governance->register_goal_output(
            a_.user_turn_count, 3,
            background_completion_line(e.task_id, e.text, wake.text,
                                       [governance](std::string_view text, std::size_t max_chars) {
                                         return governance->command_fact_digest(text, max_chars);
                                       }));
      }
    }
    // The result joins the conversation (and the session log, so a resumed session has it too):
    // an agent's behind the reminder that says it flowed back there, a command's notification
    // itself, which would otherwise reach only the first request of this turn.
    const std::string result = e.shell ? shell_notification(e, wake.text) : background_result_text(e, wake.text);
    // Failed agents in a row, across the wake turns they cause, stop the turns.
    if (!e.shell) loop::note_helper_end(a_.repeat_guard, e.task_id);
    loop::append_record(a_.writer(),
                        session::rec::UserMessage{base::now(), result, {}, session::MessageOrigin::kSynthetic},
                        "failed to write background result");
    provider::Message kept;
    kept.role = provider::Role::kUser;
    kept.origin = provider::MessageOrigin::kSynthetic;
    kept.content.push_back(provider::block::Text{result});
    a_.history.push_back(std::move(kept));
    if (!e.shell && woken) {
      provider::Message reminder;
      reminder.role = provider::Role::kUser;
      reminder.origin = provider::MessageOrigin::kSynthetic;
      reminder.content.push_back(provider::block::Text{
          "<system-reminder>后台子任务 " + e.task_id +
          " 已完成，其结果已回流到本对话历史（对应的 background_done）。请基于该 task "
          "的真实回流结果向用户汇报或决定下一步；不要凭记忆臆造结果。注意：本提醒只针对 " +
          e.task_id +
          "；如果你随后又派发了新的后台任务，它尚未完成，必须继续静默等待它自己的完成回流，不要把本提醒当成它已完成。</"
          "system-reminder>"});
      a_.wake_reminder = std::move(reminder);
    }
  }
  if (!woken) return true;
  TaskInput in;
  in.is_wake = true;
  return run_task(std::move(in));
}

}  // namespace tevra::agent
