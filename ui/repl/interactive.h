// The interactive runner: after start-up has built the agent stack, it works out the project the
// user sees, starts the agent task, hands it to a front end and, when that front end ends,
// prints how to resume the session. Until the full-screen UI exists every interactive start runs
// the line-mode REPL (with one line on the people stream when a terminal was available).
// Called by the interactive start road of the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/events.h"
#include "core/agent/spawner.h"
#include "core/agent/startup_marks.h"
#include "ui/repl/output.h"
#include "ui/repl/repl.h"

namespace tevra::repl {

struct McpSummary {
  std::uint64_t ready = 0;
  std::uint64_t failed = 0;
  std::uint64_t pending = 0;
  bool operator==(const McpSummary&) const = default;
};

// What a front end receives besides the agent handle. The line-mode REPL reads none of it; the
// full-screen UI will.
struct FrontEndContext {
  std::optional<McpSummary> mcp_summary;
  std::string profile_name;
  std::string model;
  std::string cwd;
  std::vector<std::string> skill_names;
  std::vector<std::string> skill_descriptions;  // same order and length as skill_names
  std::filesystem::path session_path;
  std::optional<std::string> project_display_name;
  std::optional<std::string> project_key;
  std::optional<std::string> base_url;
  bool host_channel_available = false;
  std::uint64_t memory_file_count = 0;
  std::uint32_t context_window = 0;
  bool yolo = false;
  bool accept_edits = false;
  std::uint8_t compact_soft_pct = 0;
  std::uint8_t compact_hard_pct = 0;
};

// The host's project list (from the file named by PAVIX_PROJECT_LIST; empty when unset,
// unreadable or malformed).
struct ProjectList {
  std::vector<agent::ProjectEntry> spaces;
  std::optional<std::string> current;
};

struct InteractiveInputs {
  // Filled by the caller from the agent stack; the project fields are worked out here.
  FrontEndContext context;
  // The configuration's project key (--project-key or the fallback key); wins over the list's
  // `current`.
  std::optional<std::string> project_key;
  ProjectList project_list;
  // Starts the agent task (agent_spawn with the stack's provider, tools, session writer, a copy
  // of the configuration and the main loop). Called once.
  std::function<agent::AgentHandle()> spawn;
  // Receives a copy of the new agent's command sender (the stack's command-sender slot, through
  // which sub-agents and other parts reach the main agent). Optional.
  std::function<void(const protocol::CommandSender&)> publish_command_sender;
  ReplOptions repl;
  int input_fd = 0;
  int output_fd = 1;
  int error_fd = 2;
};

// The session id of a log path: its file name without extension, unless that is the disabled
// session's "disabled-session" (or not valid text).
std::optional<std::string> session_id_of(const std::filesystem::path& session_path);

// The effective project key (the configured one, else the list's current) and its display name.
void resolve_project(const std::optional<std::string>& configured, const ProjectList& list,
                     std::optional<std::string>& key, std::optional<std::string>& display_name);

// With a session id writes "Resume this session with:\n  pavix --session {id}\n"; else nothing.
void print_resume_hint(ReplOutput& out, const std::optional<std::string>& session_id);

// The line written when a terminal would have allowed the full-screen UI.
inline constexpr std::string_view kLineModeNotice =
    "pavix: the full-screen UI is not available in this build; using line mode\n";

// Runs one interactive session to its end. The line-mode REPL cannot fail, so this returns
// success; the error side is kept for the full-screen UI's terminal errors.
std::expected<void, std::string> run_interactive(InteractiveInputs inputs);

}  // namespace tevra::repl
