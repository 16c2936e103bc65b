// The interactive runner: after start-up has built the agent stack, it works out the project the
// user sees, starts the agent task, hands it and the front-end context to a front end (the
// full-screen UI when standard input and output are both terminals, else the line-mode REPL)
// and, when that front end ends, prints how to resume the session. Called by the interactive
// start road.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/background/bg_store.h"
#include "core/protocol/events.h"
#include "core/agent/spawner.h"
#include "core/agent/startup_marks.h"
#include "ui/repl/output.h"
#include "ui/repl/repl.h"
#include "ui/tui/app/app.h"
#include "ui/tui/ui.h"

namespace tevra::cli {

using McpSummary = tui::app::McpSummary;

// What a front end receives besides the agent handle. The line-mode REPL reads none of it; the
// full-screen UI reads it as its context.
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
  // Live space switching through the host application.
  tui::app::SpaceLink space_link;
  // Ctrl+B's hand-over of the running turn to a background sibling agent; null without one.
  tui::app::TurnDispatcher dispatch_turn;
  std::uint64_t memory_file_count = 0;
  // Sends a chosen space to the host application; the error text when that failed.
  std::function<std::optional<std::string>(std::string_view project_key)> report_space_selection;
  std::uint32_t context_window = 0;
  bool yolo = false;
  // The /mcp panel's browser sign-in (it reads no project MCP server in an untrusted folder).
  tui::app::McpSignInLink mcp_sign_in;
  bool accept_edits = false;
  bool plan_mode = false;
  std::uint8_t compact_soft_pct = 0;
  std::uint8_t compact_hard_pct = 0;
  // The number of running background tasks of a session log (for the status line).
  std::function<std::uint64_t(const std::filesystem::path&)> running_background_tasks;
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
  repl::ReplOptions repl;
  tui::TuiEntryOptions tui;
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
void print_resume_hint(repl::ReplOutput& out, const std::optional<std::string>& session_id);

// The full-screen UI's context from the front-end context.
tui::app::TuiContext to_tui_context(const FrontEndContext& context, const std::optional<std::string>& session_id);

// Both standard streams of the run are terminals: the full-screen UI runs there.
bool fullscreen_possible(int input_fd, int output_fd);

// Runs one interactive session to its end: the exit code (1 when a prompt of the line-mode REPL
// failed, else 0), or the full-screen UI's terminal error.
std::expected<int, std::string> run_interactive(InteractiveInputs inputs);

}  // namespace tevra::cli
