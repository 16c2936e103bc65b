#include "core/agent/call_runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <thread>

#include "core/agent/plan_mode.h"
#include "core/agent/telemetry.h"
#include "core/async/join_thread.h"
#include "core/base/known_secrets.h"
#include "core/index/code_index.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/engine.h"
#include "core/permissions/readonly_bash.h"
#include "core/session/writer.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::agent {
std::unique_ptr<tools::ToolContext> tool_context_from_config(
    const AgentConfig& config, const EventSender& events, const async::CancelToken& cancel,
    const std::shared_ptr<session::SharedSessionWriter>& writer, std::string call_id,
    std::optional<std::string> session_id, std::shared_ptr<tools::ReadTracker> read_tracker) {
  auto ctx = std::make_unique<tools::ToolContext>();
  ctx->working_dir = tools::effective_working_dir(config.tools.worktree_path, config.working_dir);
  ctx->project_dirs = {std::filesystem::path(config.working_dir)};
  if (ctx->working_dir != ctx->project_dirs.front()) ctx->project_dirs.push_back(ctx->working_dir);
  ctx->sandbox = config.sandbox;
  // A run without a session log has no session folder: its tools spill and archive nowhere
  // (not into a folder of that name under the project).
  if (writer && !session::session_log_disabled(writer->path())) ctx->session_log_path = writer->path();
  ctx->profile_name = config.profile_name;
  ctx->session_id = std::move(session_id);
  ctx->tool_call_id = std::move(call_id);
  ctx->model_name = config.model_name;
  ctx->repo_search = config.repo_search;
  ctx->events = events;
  ctx->cancel = cancel;
  ctx->read_tracker = std::move(read_tracker);
  ctx->session_writer = writer;
  ctx->added_dirs = config.added_dirs ? config.added_dirs : std::make_shared<tools::SharedRoots>();
  ctx->shared = config.shared;
  ctx->managed_dir = config.managed_dir;
  ctx->own_background_task_id = config.background_task_id;
  if (config.rules) {
    if (auto rules = config.rules->get(); rules && permissions::has_read_deny_rules(*rules)) {
      ctx->read_denied = [rules, cwd = ctx->working_dir.string()](const std::filesystem::path& path, bool is_dir) {
        return permissions::read_deny_covers(*rules, path.string(), is_dir, cwd);
      };
    }
  }
  if (!ctx->shared.guard_reports) ctx->shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
  if (!ctx->shared.value_map) ctx->shared.value_map = std::make_shared<tools::SharedValueMap>();
  if (!ctx->shared.code_index) {
    ctx->shared.code_index = std::make_shared<tools::CodeIndexEngine>(tools::CodeIndexEngine{index::code_index_open()});
  }
  return ctx;
}

namespace {

// Whether a call cleared to run only reads: a tool of the read class, or a command line every
// part of which the shell analysis knows as read-only.
bool call_only_reads(const RunOutcome& outcome) {
  if (outcome.permission_class == PermissionClass::kRead) return true;
  const auto& traits = tools::tool_traits(outcome.name);
  if (!traits.runs_command() || !outcome.input.is_object()) return false;
  const auto it = outcome.input.find(traits.command_member);
  return it != outcome.input.end() && it->is_string() && permissions::is_read_only_command(it->get<std::string>());
}

}  // namespace

FinishedRecord run_tool_call(RunOutcome outcome) {
  // The call's own run time: the calls of an answer are all decided (and may wait for a
  // permission answer) before the first runs, and the later ones wait for the earlier.
  const auto run_start = std::chrono::steady_clock::now();
  FinishedRecord rec;
  rec.call_id = outcome.call_id;
  rec.name = outcome.name;
  rec.index = outcome.index;
  rec.args_hash = outcome.args_hash;
  rec.reads_only = call_only_reads(outcome);
  try {
    tools::ToolCallOperation op = outcome.tool->call_boxed(std::move(outcome.input), *outcome.context);
    tools::ToolCallResult result = op.run();
    if (result) {
      rec.text = std::move(result->content);
      rec.parts = std::move(result->parts);
      rec.went_nowhere = result->went_nowhere;
    } else {
      rec.text = result.error().to_string();
      rec.kind = tool_error_kind(result.error());
      rec.is_error = true;
    }
  } catch (const std::exception& e) {
    rec.text = "tool panicked: " + std::string(e.what());
    rec.kind = "panic";
    rec.is_error = true;
  } catch (...) {
    rec.text = "tool panicked: tool panicked";
    rec.kind = "panic";
    rec.is_error = true;
  }
  auto elapsed = std::chrono::steady_clock::now() - run_start;
  if (elapsed.count() < 0) elapsed = {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  rec.elapsed_ms = static_cast<std::uint64_t>(ns / 1000000);
  rec.elapsed_sub_ms_nanos = static_cast<std::uint64_t>(ns % 1000000);
  outcome.context.reset();
  return rec;
}

FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const async::CancelToken& cancel) {
  return finish_tool_outcome(std::move(outcome), config, events, agent_final_answer_check(config), cancel);
}

std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const async::CancelToken& cancel) {
  return finish_tool_outcomes(std::move(outcomes), config, events, agent_final_answer_check(config), cancel);
}

FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const FinalAnswerCheck& final_check, const async::CancelToken& cancel) {
  if (auto* f = std::get_if<FinishedOutcome>(&outcome)) {
    FinishedRecord rec;
    rec.call_id = f->call_id;
    rec.name = f->name;
    rec.text = std::move(f->text);
    rec.kind = std::move(f->kind);
    rec.is_error = f->is_error;
    rec.args_hash = f->args_hash;
    rec.stalled = f->stalled;
    finished_record_set_elapsed(rec, f->start);
    return rec;
  }
  if (auto* run = std::get_if<RunOutcome>(&outcome)) return run_tool_call(std::move(*run));
  if (auto* enter = std::get_if<EnterPlanModeOutcome>(&outcome))
    return run_enter_plan_mode(*enter, config, events, cancel);
  if (auto* exit = std::get_if<ExitPlanModeOutcome>(&outcome)) return run_exit_plan_mode(*exit, config, events, cancel);
  return run_final_answer(std::get<FinalAnswerOutcome>(outcome), config, final_check);
}

namespace {

// Every value known to be secret leaves the result, whatever printed it (a command, a file, a
// server): what the model, the front ends and the session log get is the masked text.
void mask_known_secrets(FinishedRecord& rec) {
  rec.text = base::mask_known_secrets(rec.text);
  if (!rec.parts) return;
  for (provider::ToolResultPart& part : *rec.parts) {
    if (auto* text = std::get_if<provider::ToolResultTextPart>(&part))
      text->text = base::mask_known_secrets(text->text);
  }
}

// A call that ended: every value known to be secret masked out of its text, and the front ends
// told at once, while the answer's other calls may still run (its result comes with theirs).
FinishedRecord ended(FinishedRecord rec, const EventSender& events) {
  mask_known_secrets(rec);
  agent_event_forward(
      events,
      AgentEvent{ev::ToolCallEnded{ToolResult{rec.call_id, rec.is_error, rec.text, rec.declined}, rec.elapsed_ms}},
      "tool call ended", log::targets::kCoreAgentDispatch);
  return rec;
}

FinishedRecord cancelled_record(const ToolCallOutcome& o) {
  std::size_t index = 0;
  std::string call_id;
  std::string name;
  std::string input;
  std::uint64_t args_hash = 0;
  MonoTime start{};
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        call_id = x.call_id;
        name = x.name;
        args_hash = x.args_hash;
        start = x.start;
        if constexpr (!std::is_same_v<X, FinishedOutcome>) index = x.index;
        if constexpr (requires { x.input.dump(); }) {
          input = x.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
      },
      o);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) elapsed = {};
  CancelledToolResult cancelled = cancelled_tool_result(index, std::move(call_id), std::move(name),
                                                        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                                        std::move(input));
  FinishedRecord rec;
  rec.call_id = std::move(cancelled.call_id);
  rec.name = std::move(cancelled.tool_name);
  rec.index = cancelled.index;
  rec.args_hash = args_hash;
  rec.text = std::move(cancelled.content);
  rec.kind = std::move(cancelled.status);
  rec.is_error = true;
  finished_record_set_elapsed(rec, start);
  return rec;
}

}  // namespace

std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const FinalAnswerCheck& final_check,
                                                 const async::CancelToken& cancel) {
  const std::size_t n = outcomes.size();
  std::vector<std::optional<FinishedRecord>> records(n);
  std::vector<std::size_t> later;
  {
    std::vector<async::JoinThread> running;
    for (std::size_t i = 0; i < n; ++i) {
      ToolCallOutcome& o = outcomes[i];
      auto* run = std::get_if<RunOutcome>(&o);
      if (run != nullptr && run->permission_class == PermissionClass::kRead) {
        // Each thread writes only its own slot; the slots are read after every thread is joined.
        // (`events` outlives the thread: every one is joined before this returns.)
        running.emplace_back("tool-call", [slot = &records[i], outcome = std::move(*run), &events]() mutable {
          *slot = ended(run_tool_call(std::move(outcome)), events);
        });
      } else if (run != nullptr || std::holds_alternative<FinalAnswerOutcome>(o)) {
        later.push_back(i);
      } else {
        records[i] = ended(finish_tool_outcome(std::move(o), config, events, final_check, cancel), events);
      }
    }
  }  // joins the concurrent calls
  for (std::size_t i : later) {
    if (cancel.is_cancelled()) {
      records[i] = ended(cancelled_record(outcomes[i]), events);
    } else {
      records[i] = ended(finish_tool_outcome(std::move(outcomes[i]), config, events, final_check, cancel), events);
    }
  }
  std::vector<FinishedRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A thread that could not be started leaves its slot empty: it surfaces as cancelled.
    out.push_back(records[i] ? std::move(*records[i]) : ended(cancelled_record(outcomes[i]), events));
  }
  return out;
}

}  // namespace tevra::agent
