// `/export`: the session log as a markdown transcript in a file that did not exist before, made
// by the session store; this hands over the agent's folders and shapes the failure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/time.h"
#include "core/provider/agent_types.h"
#include "core/session/export.h"

namespace tevra::agent::slash {

struct ExportRequest {
  std::filesystem::path log_path;
  std::filesystem::path working_dir;
  std::optional<std::filesystem::path> home;  // nullopt: no home folder known
  std::optional<std::string> output;          // relative paths are under working_dir
  bool include_tools = true;
  base::Instant now{};
};

// Writes the transcript. The file is created exclusively (O_EXCL, no link followed): when the
// chosen name, or one put there while the transcript was being made, is taken, the next "-N"
// name is tried, so an existing file or link is never written through. Failures are a message
// (`Tool`) or an I/O error (`Io`); the caller sends "export: " + the error's display.
std::expected<session::ExportOutcome, provider::AgentError> export_session(const ExportRequest& request);

}  // namespace tevra::agent::slash
