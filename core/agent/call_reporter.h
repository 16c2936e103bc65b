// Where a tool call's phase changes leave their marks: the event the front ends see, the session
// record, the task-log entry and the call's span. The dispatcher reports a call's start and the
// input it decided on, the turn its result; each of these is written here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/call_record.h"
#include "core/agent/vocabulary.h"
#include "core/otel/trace.h"
#include "core/session/writer.h"
#include "core/task_log/context.h"

namespace tevra::agent {

class CallReporter {
 public:
  struct Sinks {
    EventSender events;
    std::shared_ptr<session::SharedSessionWriter> writer;  // none: no session records
    task_log::TaskLogContext* task_log = nullptr;
    std::optional<std::uint32_t> turn;  // the decision's task-log entries only when known
    // The span of the model request whose answer asked for the calls: each call's span is its
    // child, kept in `spans` at the call's index until the result ends it.
    otel::SpanPtr turn_span;
    std::vector<otel::SpanPtr>* spans = nullptr;
    std::optional<std::string> session_id;
  };

  explicit CallReporter(Sinks sinks) : s_(std::move(sinks)) {}

  // The answer's calls are about to be decided: no span of an earlier answer is left open.
  void begin_answer(std::size_t calls) const;
  // Before the decision: the call's span opens (none without a request span) and is kept at
  // `index`; the span is handed back for the tool that starts another agent.
  otel::SpanPtr open_span(std::size_t index, const CallRecord& call, std::string_view permission_class) const;
  // The front ends see the call start, with its input (or the text that is none).
  void started(const CallRecord& call) const;
  // The input the decision went on: the session's `tool_call` record and the task log's entry.
  void decided(const std::string& id, const std::string& name, const nlohmann::json& input) const;
  // The call's result as the model reads it: the `tool_result` record, the front ends' result
  // event, the end of the call's span and, with `task_log_entry`, the task log's entry.
  void finished(std::size_t index, const FinishedRecord& r, const std::string& text, bool is_error,
                bool task_log_entry) const;

 private:
  Sinks s_;
};

}  // namespace tevra::agent
