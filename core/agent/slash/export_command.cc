/*
 * Passes an export request to the session store's markdown writer and maps a failure to an agent
 * error, keeping the store's message and its split between I/O and other errors.
 */
#include "core/agent/slash/export_command.h"

namespace tevra::agent::slash {

std::expected<session::ExportOutcome, provider::AgentError> export_session(const ExportRequest& req) {
  // Home is required only when no output is named; this case is refused before the store is
  // called.
  if (!req.output && !req.home) {
    provider::AgentError e;
    e.kind = provider::AgentError::Kind::kTool;
    e.message = "export: no home dir";
    return std::unexpected(std::move(e));
  }
  std::optional<std::filesystem::path> output;
  if (req.output) output = std::filesystem::path(*req.output);
  auto done = session::session_export_markdown(req.log_path, req.working_dir, output, req.include_tools, req.now,
                                               req.home);
  if (!done) {
    provider::AgentError e;
    e.kind = done.error().io ? provider::AgentError::Kind::kIo : provider::AgentError::Kind::kTool;
    e.message = std::move(done.error().message);
    return std::unexpected(std::move(e));
  }
  return std::move(*done);
}

}  // namespace tevra::agent::slash
