#include "ui/repl/interactive.h"

#include <unistd.h>

#include "core/base/utf8.h"
#include "core/session/writer.h"

namespace tevra::repl {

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

void print_resume_hint(ReplOutput& out, const std::optional<std::string>& session_id) {
  if (!session_id) return;
  out.err("Resume this session with:\n  pavix --session " + *session_id + "\n");
}

std::expected<void, std::string> run_interactive(InteractiveInputs inputs) {
  ReplOutput out(inputs.output_fd, inputs.error_fd);
  FrontEndContext context = std::move(inputs.context);
  resolve_project(inputs.project_key, inputs.project_list, context.project_key, context.project_display_name);
  inputs.project_list = {};

  agent::AgentHandle handle = inputs.spawn();
  if (inputs.publish_command_sender) inputs.publish_command_sender(handle.commands);
  // The session can change while the front end runs (a clear starts a new log, a resume or a
  // branch swaps it): the hint names the one the writer holds at the end.
  const std::shared_ptr<session::SharedSessionWriter> writer = handle.session_writer;

  if (::isatty(inputs.input_fd) == 1 && ::isatty(inputs.output_fd) == 1) out.err(kLineModeNotice);
  run_repl(inputs.repl, std::move(handle), inputs.input_fd, out);
  const std::optional<std::string> session_id = session_id_of(writer ? writer->path() : context.session_path);
  // The REPL has released its copy of the context's parts; the runner's copy goes now.
  context = {};
  print_resume_hint(out, session_id);
  return {};
}

}  // namespace tevra::repl
