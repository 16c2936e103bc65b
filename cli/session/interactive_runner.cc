#include "cli/session/interactive_runner.h"

#include <unistd.h>

#include "core/base/utf8.h"
#include "core/platform/file_guard.h"
#include "core/session/writer.h"

namespace tevra::cli {

std::optional<std::string> session_id_of(const std::filesystem::path& session_path) {
  std::string stem = session_path.stem().string();
  if (stem.empty() || stem == session::kDisabledSessionStem || !base::utf8_is_valid(stem)) return std::nullopt;
  return stem;
}

void resolve_project(const std::optional<std::string>& configured, const ProjectList& list,
                     std::optional<std::string>& key, std::optional<std::string>& display_name) {
  key = configured ? configured : list.current;
  display_name.reset();
  if (key) display_name = agent::project_display_name(list.spaces, *key);
}

void print_resume_hint(repl::ReplOutput& out, const std::optional<std::string>& session_id) {
  if (!session_id) return;
  out.err("Resume this session with:\n  pavix --session " + *session_id + "\n");
}

tui::app::TuiContext to_tui_context(const FrontEndContext& c, const std::optional<std::string>& session_id) {
  tui::app::TuiContext t;
  t.working_dir = c.cwd;
  t.session_log_path = c.session_path;
  t.session_id = session_id.value_or("");
  t.space_key = c.project_key.value_or("");
  t.skill_names = c.skill_names;
  t.skill_descriptions = c.skill_descriptions;
  t.profile_name = c.profile_name;
  t.model = c.model;
  t.project_display_name = c.project_display_name;
  t.base_url = c.base_url;
  t.mcp_summary = c.mcp_summary;
  t.memory_file_count = c.memory_file_count;
  t.context_window = c.context_window;
  t.yolo = c.yolo;
  t.mcp_sign_in = c.mcp_sign_in;
  t.accept_edits = c.accept_edits;
  t.plan_mode = c.plan_mode;
  t.compact_soft_pct = c.compact_soft_pct;
  t.compact_hard_pct = c.compact_hard_pct;
  t.space_link = c.space_link;
  t.dispatch_turn = c.dispatch_turn;
  t.report_space_selection = c.report_space_selection;
  t.running_background_tasks = c.running_background_tasks;
  return t;
}

bool fullscreen_possible(int input_fd, int output_fd) { return ::isatty(input_fd) == 1 && ::isatty(output_fd) == 1; }

std::expected<int, std::string> run_interactive(InteractiveInputs inputs) {
  repl::ReplOutput out(inputs.output_fd, inputs.error_fd);
  FrontEndContext context = std::move(inputs.context);
  const std::optional<std::string> session_id = session_id_of(context.session_path);
  resolve_project(inputs.project_key, inputs.project_list, context.project_key, context.project_display_name);
  inputs.project_list = {};

  agent::AgentHandle handle = inputs.spawn();
  if (inputs.publish_command_sender) inputs.publish_command_sender(handle.commands);
  // The session can change while the front end runs (a clear starts a new log, a resume or a
  // branch swaps it): the hint names the one the writer holds at the end.
  const std::shared_ptr<session::SharedSessionWriter> writer = handle.session_writer;

  std::expected<int, std::string> result = 0;
  if (fullscreen_possible(inputs.input_fd, inputs.output_fd)) {
    tui::TuiEntryOptions options = std::move(inputs.tui);
    options.in_fd = inputs.input_fd;
    options.out_fd = inputs.output_fd;
    auto ran = tui::tui_entry(to_tui_context(context, session_id), std::move(handle), std::move(options));
    if (!ran) result = std::unexpected(ran.error().to_string());
  } else {
    // A prompt that failed fails the run, as it does headless: a script learns of it.
    if (run_repl(inputs.repl, std::move(handle), inputs.input_fd, out).failed) result = 1;
  }
  // The front end has released its copy of the context's parts; the runner's copy goes now.
  const std::filesystem::path session_log = writer ? writer->path() : context.session_path;
  const std::optional<std::string> current_id = session_id ? session_id_of(session_log) : std::nullopt;
  context = {};
  // No background command of the session outlives it; the user learns what was stopped.
  if (const std::string line = background::bg_stopped_line(background::reap_background_for_session(session_log));
      !line.empty()) {
    out.err(line);
  }
  // What the session's commands changed in the files only the user changes (up to their end, just
  // now for what they left running) was put back: the user hears of what was not told yet.
  for (const platform::PutBack& p : platform::take_unannounced_put_backs()) {
    out.err("[warning:" + std::string(platform::kPutBackWarningKind) + "] " +
            base::utf8_lossy(platform::put_back_warning(p)) + "\n");
  }
  print_resume_hint(out, current_id);
  return result;
}

}  // namespace tevra::cli
