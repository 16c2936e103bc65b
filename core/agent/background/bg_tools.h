// The model's tools over background agents: dispatch, bg_reply, bg_cancel and bg_status for the
// main agent, and the worker tools bg_done, ask_parent and report_progress for supervised
// workers; also the worker log mirror that dispatch starts. Start-up maps the names through
// make_background_tool; the spawner gives workers make_worker_tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/background/background_agents.h"
#include "core/tools/registry.h"
#include "core/tools/tool.h"

namespace tevra::agent::background {

// The working tool for one of dispatch, bg_reply, bg_cancel, bg_status, bg_done, ask_parent,
// report_progress; null for any other name.
tools::ToolHandle make_background_tool(std::string_view name);
// report_progress, ask_parent, bg_done, in the order a worker's tool list holds them.
std::vector<tools::ToolHandle> make_worker_tools();
// `inner` with the background tool names answered by make_background_tool first.
tools::ToolProvider background_tool_provider(tools::ToolProvider inner);

// Task ids of dispatched agents without an end notice yet, read under the "bg mailbox" lock; for
// sleep's check.
std::vector<std::string> unfinished_siblings(const tools::ToolContext& context);

// The worker log mirror's position in one worker's log.
struct MirrorCursor {
  std::uint64_t offset = 0;  // bytes of whole lines already handled
};
// One pass: copies the progress, question and done records of whole new lines into `parent`.
// A failed append leaves the cursor at that line, so the next pass retries it.
void mirror_pass(const std::filesystem::path& worker_log, session::SharedSessionWriter& parent, MirrorCursor& cursor);
// Polls the worker's log until the task ends (one final pass after that), or its metadata has
// been missing for a while.
void start_worker_log_mirror(std::shared_ptr<BackgroundHub> hub, std::string task_id, std::filesystem::path worker_log,
                             std::shared_ptr<session::SharedSessionWriter> parent);

// The ask_parent time-out: TEVRA_ASK_PARENT_TIMEOUT_SECS as an unsigned number with an optional
// "+", else `fallback`.
std::chrono::milliseconds ask_parent_timeout(const char* env_value, std::chrono::milliseconds fallback);

}  // namespace tevra::agent::background
