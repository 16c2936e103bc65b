// Inside the agent loop: the class `MainLoop`, the loop of one agent task serving its commands,
// and the helpers its files share. Not for other libraries. Its members are spread over
// agent_loop.cc (the loop's life: start, resume, index sync, finish), loop_commands.cc (the control
// messages), loop_slash.cc (the slash commands), loop_prompts.cc (a prompt's task) and
// loop_wake.cc (the wake turns of finished background tasks).
#pragma once

#include "core/agent/loop/agent_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "core/agent/loop/agent_loop_internal.h"
#include "core/agent/loop/mcp_services.h"
#include "core/agent/slash/slash.h"
#include "core/agent/space_bundle.h"
#include "core/discovery/registry.h"
#include "core/index/code_index.h"
#include "core/prompt/index_sync.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_adapter.h"
#include "core/platform/paths.h"
#include "core/agent/loop/turn_texts.h"
#include "core/base/base64.h"
#include "core/base/time.h"
#include "core/base/version.h"
#include "core/task_log/recorder.h"
#include "core/base/utf8.h"
#include "core/tools/file/read_tracker.h"
#include "core/log/log.h"
#include "core/session/replay.h"
#include "core/permissions/denial_log.h"
#include "core/session/todo.h"
#include "core/skills/loaded_skills.h"
#include "core/skills/render.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/todo_store.h"

namespace tevra::agent {

namespace fs = std::filesystem;

// The task a command starts.
struct TaskInput {
  std::string prompt;
  std::vector<std::string> extra_texts;
  std::vector<PromptImage> images;
  bool is_wake = false;
};

std::optional<std::string> last_block_reason(const std::vector<hooks::HookRunResult>& results);

std::string hook_context_block(const std::vector<std::string>& texts);

class MainLoop {
 public:
  MainLoop(AgentLoopSettings settings, AgentTaskState& task) : a_(std::move(settings), task) {}
  // agent_loop.cc
  void run();

 private:
  void start();
  void run_session_start_hooks(bool resumed);
  // loop_commands.cc
  std::optional<AgentCommand> next_command();
  bool serve(AgentCommand command);
  // loop_slash.cc
  LoopServices loop_services();
  std::optional<fs::path> clear_session(bool reload_memory = true);
  void refresh_mcp_tools();
  // loop_commands.cc
  void apply_space_bundle(protocol::SpaceBundle& bundle);
  static void drain_mcp_manager(std::shared_ptr<mcp::McpManager> old);
  // loop_slash.cc
  void rebuild_system_prompt();
  // The system prompt names the workspace roots: rebuilt when they changed since it was built.
  void follow_roots();
  slash::SlashContext slash_context();
  bool serve_slash(std::string_view line);
  // agent_loop.cc
  void start_session_span();
  // What a new session log's header records of this session.
  session::HeaderInfo session_header_info() const;
  // loop_prompts.cc
  void open_task_span(const std::string& prompt, const std::vector<PromptImage>& images);
  void fail_task_telemetry(const std::string& text);
  void report_task_finish(const loop::TurnResult& result, std::chrono::steady_clock::time_point started);
  // agent_loop.cc
  void after_resume();
  void forget_files_seen();
  void rebuild_activated_tools();
  void start_index_sync(bool command);
  void reload_guard_reports();
  // loop_wake.cc
  bool serve_wake(cmd::BackgroundWake& wake);
  // loop_commands.cc
  void rollback_cancelled_turn();
  // loop_prompts.cc
  bool run_task(TaskInput in);
  void keep_failed_turn(const std::string& error_text);
  void finish_task(const loop::TurnResult& result, std::chrono::steady_clock::time_point started);

 public:
  static std::optional<std::string> finalize_pending_checkpoint(loop::AgentState& a);

 private:
  // agent_loop.cc
  void finish();

  loop::AgentState a_;
  // Ends the session span as failed when the loop is torn down by an exception.
  SessionSpanGuard guard_;
  // Served signals of the commands in progress, answered once nothing they queued is left.
  std::vector<CommandServedSender> served_;
  slash::SideQuestionRunner side_questions_;
  std::vector<provider::ToolSpec> context_tools_;
  // The added roots the system prompt was built with.
  std::vector<std::string> prompt_roots_;
};

}  // namespace tevra::agent
