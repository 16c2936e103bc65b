/*
 * Turns environment variables into an installed dispatcher in three steps:
 * logging_env_from_process takes a snapshot, build_logging opens the files the snapshot asks for,
 * and init_logging installs the result. build_logging reads no variables itself, so it also works
 * on a LoggingEnv filled in by hand. A trace file failure travels back as data, because it can be
 * logged only once a dispatcher exists.
 */
#include "cli/logging.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "core/log/event.h"
#include "core/log/filter.h"
#include "core/log/targets.h"
#include "core/platform/paths.h"

namespace tevra::cli {

namespace {

// A variable that is set but empty comes back as an empty string, not as nullopt; for a filter the
// two mean different things.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A filter text that is not valid UTF-8 counts as unset.
std::optional<std::string> env_utf8(const char* name) {
  auto v = env_raw(name);
  if (v && !base::utf8_is_valid(*v)) return std::nullopt;
  return v;
}

// Code 0 means there is no OS error number to describe.
std::string error_text(const platform::OsError& e) { return e.code != 0 ? e.os_text() : e.to_string(); }

}  // namespace

LoggingEnv logging_env_from_process() {
  LoggingEnv env;
  env.log_spec = env_utf8(kLogFilterVar);
  // Read raw because a path, unlike a filter, need not be valid UTF-8.
  if (auto trace = env_raw(kTraceFileVar); trace && !base::trim_ws(*trace).empty()) {
    // Relative paths stay relative: they resolve against the working directory at open time.
    env.trace_path = std::filesystem::path(*trace);
  }
  env.trace_spec = env_utf8(kTraceFilterVar);
  // Needs log_spec to be read first. An empty trace filter counts as set and does not fall back.
  if (!env.trace_spec) env.trace_spec = env.log_spec;
  env.home = platform::home_dir();
  return env;
}

std::filesystem::path debug_log_path(const std::filesystem::path& home) { return home / ".pavix" / "debug.log"; }

std::expected<std::unique_ptr<log::LogOutput>, platform::OsError> open_log_output(
    const std::filesystem::path& path, std::optional<std::string_view> spec) {
  const auto parent = path.parent_path();
  // A bare name such as "t.log" has an empty parent, so there is no folder to make.
  if (!parent.empty()) {
    // The folders can end up holding private text (debug.log sits beside config.toml).
    if (auto made = platform::ensure_private_dir(parent); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  return log::LogOutput::open_append(path, log::Filter::from_spec(spec));
}

LoggingSetup build_logging(const LoggingEnv& env) {
  LoggingSetup setup;
  std::vector<std::unique_ptr<log::LogOutput>> outputs;
  if (env.home) {
    // A debug.log that cannot be opened is dropped without a word: there is nowhere to say it.
    if (auto out = open_log_output(debug_log_path(*env.home), env.log_spec)) {
      outputs.push_back(std::move(*out));
    }
  }
  if (env.trace_path) {
    if (auto out = open_log_output(*env.trace_path, env.trace_spec)) {
      outputs.push_back(std::move(*out));
    } else {
      setup.trace_failure = TraceFileFailure{*env.trace_path, error_text(out.error())};
    }
  }
  setup.dispatcher = std::make_unique<log::Dispatcher>(std::move(outputs));
  return setup;
}

void report_trace_failure(const log::Dispatcher& dispatcher, const TraceFileFailure& failure) {
  constexpr std::string_view kTarget = log::targets::kLogging;
  if (!dispatcher.enabled(log::Level::kWarn, kTarget)) return;
  const log::Field fields[] = {log::field("path", failure.path), log::field("error", failure.error)};
  dispatcher.dispatch(log::Event{log::Level::kWarn, kTarget, kTraceFailedMessage, fields});
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Checked before build_logging so that no file is created or opened for nothing.
    if (log::installed_dispatcher() != nullptr) return;
    auto setup = build_logging(logging_env_from_process());
    if (!log::install_dispatcher(std::move(setup.dispatcher))) return;
    // The dispatcher was moved out of setup, so the report goes through the installed one.
    if (setup.trace_failure) report_trace_failure(*log::installed_dispatcher(), *setup.trace_failure);
  });
}

}  // namespace tevra::cli
