// Start-up wiring of the diagnostic log: reads TEVRA_LOG, TEVRA_TRACE_FILE and
// TEVRA_TRACE_FILTER, opens debug.log and the trace file, and installs the process-wide
// dispatcher. Called once by the program's entry; everything else logs through core/log.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/dispatcher.h"
#include "core/log/output.h"
#include "core/platform/os_error.h"

namespace tevra::cli {

// Filter of debug.log, and of the trace file unless kTraceFilterVar is set.
inline constexpr const char* kLogFilterVar = "TEVRA_LOG";
// The trace file's path; blank counts as unset.
inline constexpr const char* kTraceFileVar = "TEVRA_TRACE_FILE";
// The generic log-filter variable: takes precedence over TEVRA_LOG for the trace file only.
inline constexpr const char* kTraceFilterVar = "TEVRA_TRACE_FILTER";

inline constexpr std::string_view kTraceFailedMessage = "TEVRA_TRACE_FILE 打开失败，trace 文件输出已降级关闭";

// What the environment says about logging, read once at start-up.
struct LoggingEnv {
  std::optional<std::string> log_spec;              // TEVRA_LOG; unset when not valid UTF-8
  std::optional<std::filesystem::path> trace_path;  // TEVRA_TRACE_FILE, untrimmed
  std::optional<std::string> trace_spec;            // TEVRA_TRACE_FILTER, else TEVRA_LOG
  std::optional<std::filesystem::path> home;        // no debug.log without it
};

// Reads the variables above and the home folder from the process.
LoggingEnv logging_env_from_process();

// `<home>/.pavix/debug.log`.
std::filesystem::path debug_log_path(const std::filesystem::path& home);

// Creates the missing folders above `path` (0700), opens it for appending (0600 when new)
// and builds its filter from `spec` (none: the default; empty: nothing passes; malformed:
// the default, silently).
std::expected<std::unique_ptr<log::LogOutput>, platform::OsError> open_log_output(const std::filesystem::path& path,
                                                                                  std::optional<std::string_view> spec);

struct TraceFileFailure {
  std::filesystem::path path;
  std::string error;  // the OS error's text
};

struct LoggingSetup {
  std::unique_ptr<log::Dispatcher> dispatcher;  // never null; may have no outputs
  std::optional<TraceFileFailure> trace_failure;
};

// Opens the outputs `env` asks for: debug.log first, then the trace file. A debug.log that
// cannot be opened is dropped silently; a trace file failure is returned for reporting.
LoggingSetup build_logging(const LoggingEnv& env);

// Logs the WARN event for a trace file that could not be opened (target tevra::logging,
// fields path then error) through `dispatcher`.
void report_trace_failure(const log::Dispatcher& dispatcher, const TraceFileFailure& failure);

// Reads the environment, opens the outputs and installs the process-wide dispatcher, then
// reports a failed trace file. Never fails and never prints; only the first call has effect.
void init_logging();

}  // namespace tevra::cli
