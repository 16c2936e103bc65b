// One tool call of a model answer as it goes through the agent: read once from the stream (its
// input parsed here, once), decided by the dispatcher (call_dispatch.h), carried out by the call runner
// (call_runner.h) and reported by the turn (call_reporter.h). Every layer of that path reads the
// call through these types; none of them reaches back up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/vocabulary.h"
#include "core/provider/message.h"
#include "core/tools/tool.h"

namespace tevra::agent {

using MonoTime = std::chrono::steady_clock::time_point;

// One call as the model produced it, its input parsed once.
struct CallRecord {
  // Parses `raw_input`; every reader of the call's input takes it from here.
  CallRecord(std::string id, std::string name, std::string raw_input);

  std::string id;
  std::string name;
  // The JSON text as the model wrote it, kept only while no value stands for it (it did not
  // parse): a large input is held once, as its value.
  std::string raw_input;
  // The input as the dispatcher reads it: strict JSON text, or why it is none.
  std::expected<nlohmann::json, std::string> input;

  // The input the conversation and the response record carry: the value as far as it parses
  // (an object when it does not).
  const nlohmann::json& history_input() const;
  // The input the tool-result hooks and the turn's notes read: an empty text stands for `{}`,
  // an input that does not parse for null.
  const nlohmann::json& result_input() const;
  // The input for a span or a log line: its value, or none where the text does not parse (an
  // empty text reads as `{}`).
  const nlohmann::json* preview_input() const;
  // The repeated-call identity: the hash of the canonical input, or of the text that is none.
  std::uint64_t args_hash() const { return args_hash_; }

 private:
  bool empty_text_ = false;  // the model wrote no input at all
  // The value as far as it parses, where it is not `input`'s own (discarded when none): in the
  // common case the value is `input` itself, held once.
  bool value_is_input_ = false;
  nlohmann::json value_{nlohmann::json::value_t::discarded};
  std::uint64_t args_hash_ = 0;
};

// ---- the dispatcher's decision ----------------------------------------------------------------

// A call decided without running: refused, invalid, unknown or stalled.
struct FinishedOutcome {
  std::string call_id;
  std::string name;
  MonoTime start{};
  std::string text;
  std::optional<std::string> kind;
  bool is_error = true;
  std::uint64_t args_hash = 0;
  bool stalled = false;
};

// A call the runner carries out itself (plan mode, final answer).
struct SpecialCall {
  std::string call_id;
  std::string name;
  std::size_t index = 0;
  nlohmann::json input;
  MonoTime start{};
  std::uint64_t args_hash = 0;
};
struct ExitPlanModeOutcome : SpecialCall {};
struct EnterPlanModeOutcome : SpecialCall {};
struct FinalAnswerOutcome : SpecialCall {};

// A call cleared to run, with the context the decision made for it.
struct RunOutcome {
  std::string call_id;
  std::string name;
  std::size_t index = 0;
  MonoTime start{};
  tools::ToolHandle tool;
  nlohmann::json input;  // after hook rewrites
  std::unique_ptr<tools::ToolContext> context;
  PermissionClass permission_class = PermissionClass::kRead;
  std::uint64_t args_hash = 0;
};

using ToolCallOutcome =
    std::variant<FinishedOutcome, ExitPlanModeOutcome, EnterPlanModeOutcome, FinalAnswerOutcome, RunOutcome>;

// ---- the result -------------------------------------------------------------------------------

struct FinishedRecord {
  std::string call_id;
  std::string name;
  std::string text;
  // The result as the model gets it when the tool gave a list of parts (`text` is its text form).
  std::optional<std::vector<provider::ToolResultPart>> parts;
  bool is_error = false;
  // The user declined what the call asked (a plan-mode question); its text says so to the model.
  bool declined = false;
  std::optional<std::string> kind;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t elapsed_sub_ms_nanos = 0;
  std::size_t index = 0;
  std::uint64_t args_hash = 0;
  bool stalled = false;
  bool went_nowhere = false;  // ran without an error, yet everything it was asked failed (ToolOutput)
  // It ran, and only read: a tool of the read class, or a command line the shell analysis knows
  // as read-only. Beside a refused call, such calls are no progress.
  bool reads_only = false;
  std::optional<StructuredFinalAnswer> final_answer;  // an accepted final answer
  // A valid final answer the guard refused (absent for input that is not a valid answer).
  std::optional<StructuredFinalAnswer> refused_final_answer;
};

// Sets the record's elapsed time from `start` to now (a clock going back reads as zero).
void finished_record_set_elapsed(FinishedRecord& rec, MonoTime start);

// "provider", "timeout" (a tool error mentioning a timeout), "tool", "other", "cancelled", "io".
std::string tool_error_kind(const AgentError& error);

// ---- the call's identity ----------------------------------------------------------------------

// SipHash-1-3 (zero keys) over the 8-byte little-endian length and the bytes.
std::uint64_t stable_str_hash(std::string_view text);
// Sorted keys, no blanks; scalars as the JSON writer prints them.
std::string canonical_json(const nlohmann::json& value);
std::uint64_t tool_args_hash(const nlohmann::json& input);

}  // namespace tevra::agent
