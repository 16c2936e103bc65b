/*
 * Checks logging from the variables up to the installed dispatcher, against real files in
 * temporary folders. Most tests hand build_logging a LoggingEnv of their own, send the same probe
 * events through the dispatcher it returns, and compare the lines that reach each file without
 * their times. Only the first test and the last read the process environment. The last one also
 * installs the process-wide dispatcher, which it does in a child process so that the other tests
 * are not affected.
 */
#include "cli/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/platform/paths.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;

// getline drops the line feeds, and one at the very end adds no empty element, so an empty file
// gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Strips the 27-character time and its space, which tests cannot predict.
std::vector<std::string> untimed_lines(const fs::path& p) {
  std::vector<std::string> out;
  // Cuts 27 + 1 = 28 characters. A line no longer than that is kept whole, which is how the
  // untimed "earlier" line survives in the append test.
  for (auto& line : lines_of(read_file(p))) out.push_back(line.size() > 28 ? line.substr(28) : line);
  return out;
}

// The mix every scenario offers its outputs.
void emit_probe_events(const log::Dispatcher& d) {
  // The five events differ in level and target so that each filter leaves its own trace. Under the
  // default filter the INFO from tevra::startup passes while the INFO from tevra::config and the
  // DEBUG event do not.
  const std::vector<log::Field> mark{log::field("pid", 1), log::str("phase", "tracing_init")};
  d.dispatch(log::Event{Level::kInfo, "tevra::startup", "mark", mark});
  d.dispatch(log::Event{Level::kWarn, "tevra::config", "warned", {}});
  d.dispatch(log::Event{Level::kInfo, "tevra::config", "informed", {}});
  d.dispatch(log::Event{Level::kDebug, "tevra::mcp::oauth", "mcp debug", {}});
  d.dispatch(log::Event{Level::kError, "tevra_core::session", "failed", {}});
}

// Levels are padded on the left to five characters, hence the space before INFO and WARN. Text
// fields are quoted and numbers are not.
const char* const kMark = " INFO tevra::startup: mark pid=1 phase=\"tracing_init\"";
const char* const kWarned = " WARN tevra::config: warned";
const char* const kMcpDebug = "DEBUG tevra::mcp::oauth: mcp debug";
const char* const kFailed = "ERROR tevra_core::session: failed";

TEST(LoggingEnvTest, ReadsTheVariables) {
  EnvGuard guard({"HOME", kLogFilterVar, kTraceFileVar, kTraceFilterVar});
  struct Case {
    const char* name;
    // What the variables are set to; the next three members are what the snapshot must then hold.
    std::optional<std::string> log, trace_file, trace_filter;
    std::optional<std::string> want_log, want_trace_path, want_trace_spec;
  };
  // Here {} means not set and "" means set to nothing. An empty TEVRA_LOG therefore reaches the
  // trace filter as an empty string too, through the fallback. The byte c3 starts a two-byte UTF-8
  // character that never ends, so that trace filter is ignored and "info" is used.
  const std::vector<Case> cases = {
      {"nothing set", {}, {}, {}, {}, {}, {}},
      {"empty TEVRA_LOG is kept", "", {}, {}, "", {}, ""},
      {"non-UTF-8 TEVRA_LOG is unset", "warn\xff", {}, {}, {}, {}, {}},
      {"blank trace file is unset", {}, " \t ", {}, {}, {}, {}},
      {"trace path is not trimmed", {}, " t.log ", {}, {}, " t.log ", {}},
      {"trace filter falls back to TEVRA_LOG", "debug", "t.log", {}, "debug", "t.log", "debug"},
      {"trace filter wins for the trace file", "debug", "t.log", "trace", "debug", "t.log", "trace"},
      {"non-UTF-8 trace filter falls back", "info", "t.log", "\xc3", "info", "t.log", "info"},
  };
  for (const auto& c : cases) {
    // An absent value must actively unset the variable, or the value from the previous case would
    // leak into this one.
    auto put = [](const char* var, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(var, v->c_str(), 1);
      } else {
        ::unsetenv(var);
      }
    };
    put(kLogFilterVar, c.log);
    put(kTraceFileVar, c.trace_file);
    put(kTraceFilterVar, c.trace_filter);
    ::setenv("HOME", "/home/someone", 1);
    const auto env = logging_env_from_process();
    EXPECT_EQ(env.log_spec, c.want_log) << c.name;
    EXPECT_EQ(env.trace_path, c.want_trace_path ? std::optional<fs::path>(*c.want_trace_path) : std::nullopt) << c.name;
    EXPECT_EQ(env.trace_spec, c.want_trace_spec) << c.name;
    EXPECT_EQ(env.home, fs::path("/home/someone")) << c.name;
  }
}

TEST(BuildLoggingTest, DebugLogFilterScenarios) {
  struct Case {
    const char* name;
    std::optional<std::string> spec;
    std::vector<std::string> expected;
  };
  // One bad piece throws away the whole text: had "info" survived on its own, the "informed" event
  // would be in the file as well. "tevra::mcp=debug" also covers the deeper target
  // tevra::mcp::oauth, and since it names no general level, even the ERROR event of another target
  // is dropped.
  const std::vector<Case> cases = {
      {"default", std::nullopt, {kMark, kWarned, kFailed}},
      {"empty lets nothing through", "", {}},
      {"a bad piece means the default", "info,tevra::mcp=loud", {kMark, kWarned, kFailed}},
      {"one target only", "tevra::mcp=debug", {kMcpDebug}},
  };
  for (const auto& c : cases) {
    TempDir home;
    const auto setup = build_logging(LoggingEnv{c.spec, std::nullopt, std::nullopt, home.path()});
    ASSERT_FALSE(setup.trace_failure.has_value());
    ASSERT_EQ(setup.dispatcher->output_count(), 1u) << c.name;
    // The file is read below while the dispatcher is still alive, so the lines must have reached
    // it by the time dispatch returns.
    emit_probe_events(*setup.dispatcher);

    const auto log_path = home.path() / ".pavix" / "debug.log";
    ASSERT_EQ(debug_log_path(home.path()), log_path);
    ASSERT_TRUE(fs::exists(log_path)) << c.name;  // created even when nothing passes
    EXPECT_EQ(untimed_lines(log_path), c.expected) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
    // The mask keeps only the permission bits, as st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    ASSERT_EQ(::stat(log_path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

TEST(BuildLoggingTest, AppendsAfterEarlierRuns) {
  TempDir home;
  const auto log_path = debug_log_path(home.path());
  // The folder is already there this time, which open_log_output must accept.
  fs::create_directories(log_path.parent_path());
  std::ofstream(log_path, std::ios::binary) << "earlier\n";
  // Each round builds its own dispatcher and drops it at the end, like two runs of the program.
  // Opening for append keeps "earlier" and the first warning.
  for (int run = 0; run < 2; ++run) {
    const auto setup = build_logging(LoggingEnv{std::nullopt, std::nullopt, std::nullopt, home.path()});
    setup.dispatcher->dispatch(log::Event{Level::kWarn, "tevra::config", "warned", {}});
  }
  const auto lines = untimed_lines(log_path);
  EXPECT_EQ(lines, (std::vector<std::string>{"earlier", kWarned, kWarned}));
}

TEST(BuildLoggingTest, TraceFileFiltersAndOrder) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto trace = dir.path() / "deep" / "er" / "trace.log";  // folders made as needed

  // Without its own filter the trace file uses TEVRA_LOG's.
  {
    // The filter is written out twice because the fallback to TEVRA_LOG happens in
    // logging_env_from_process; build_logging takes trace_spec as it is.
    const auto setup = build_logging(LoggingEnv{"tevra::mcp=debug", trace, "tevra::mcp=debug", home});
    ASSERT_EQ(setup.dispatcher->output_count(), 2u);
    emit_probe_events(*setup.dispatcher);
    EXPECT_EQ(untimed_lines(trace), std::vector<std::string>{kMcpDebug});
    EXPECT_EQ(untimed_lines(debug_log_path(home)), std::vector<std::string>{kMcpDebug});
  }
  // Outputs append, so the lines of the first block would otherwise still be there in the second.
  fs::remove(trace);
  fs::remove(debug_log_path(home));
  // Neither variable: both use the default. The trace filter alone changes only the trace file.
  {
    const auto setup = build_logging(LoggingEnv{std::nullopt, trace, "error", home});
    emit_probe_events(*setup.dispatcher);
    EXPECT_EQ(untimed_lines(trace), std::vector<std::string>{kFailed});
    EXPECT_EQ(untimed_lines(debug_log_path(home)), (std::vector<std::string>{kMark, kWarned, kFailed}));
  }
}

TEST(BuildLoggingTest, NoHomeStillWritesTheTraceFile) {
  TempDir dir;
  const auto trace = dir.path() / "trace.log";
  const auto setup = build_logging(LoggingEnv{std::nullopt, trace, std::nullopt, std::nullopt});
  // Only the trace file is opened: without a home folder there is no place for debug.log, and that
  // is not a failure.
  ASSERT_EQ(setup.dispatcher->output_count(), 1u);
  emit_probe_events(*setup.dispatcher);
  EXPECT_EQ(untimed_lines(trace), (std::vector<std::string>{kMark, kWarned, kFailed}));
}

TEST(BuildLoggingTest, RelativeTracePathResolvesAgainstTheWorkingDirectory) {
  TempDir dir;
  const auto old_cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const auto setup = build_logging(LoggingEnv{std::nullopt, fs::path("logs/t.log"), std::nullopt, std::nullopt});
  // Goes back before the next assertion can end the test, so a failure does not leave later tests
  // in the temporary folder.
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  ASSERT_FALSE(setup.trace_failure.has_value());
  // Sent after the working directory has changed back, and still expected in the first folder: the
  // path is resolved once, when the file is opened, and not again for each event.
  setup.dispatcher->dispatch(log::Event{Level::kWarn, "tevra::config", "warned", {}});
  EXPECT_EQ(untimed_lines(dir.path() / "logs" / "t.log"), std::vector<std::string>{kWarned});
}

TEST(BuildLoggingTest, TraceFileFailureIsReportedInDebugLog) {
  TempDir dir;
  const auto home = dir.path() / "home";
  // A plain file stands where a folder is needed, so making "sub" below it fails even for a user
  // whom permissions do not stop.
  std::ofstream(dir.path() / "plainfile") << "x";
  const auto trace = dir.path() / "plainfile" / "sub" / "trace.log";

  auto setup = build_logging(LoggingEnv{std::nullopt, trace, std::nullopt, home});
  // The one output is debug.log; a failed trace file must not take it down as well.
  ASSERT_EQ(setup.dispatcher->output_count(), 1u);
  ASSERT_TRUE(setup.trace_failure.has_value());
  EXPECT_EQ(setup.trace_failure->path, trace);
  // The number in the text shows that error_text took the branch for errors with an OS code.
  EXPECT_NE(setup.trace_failure->error.find("(os error "), std::string::npos) << setup.trace_failure->error;
  report_trace_failure(*setup.dispatcher, *setup.trace_failure);

  EXPECT_EQ(untimed_lines(debug_log_path(home)),
            std::vector<std::string>{std::string(" WARN tevra::logging: ") + std::string(kTraceFailedMessage) +
                                     " path=" + trace.string() + " error=" + setup.trace_failure->error});

  // A debug.log filter that hides tevra::logging warnings hides the report too.
  auto quiet = build_logging(LoggingEnv{"error", trace, std::nullopt, dir.path() / "home2"});
  report_trace_failure(*quiet.dispatcher, *quiet.trace_failure);
  // The file exists but is empty: a WARN does not pass the "error" filter, so report_trace_failure
  // returns before it dispatches. A second home keeps this apart from the report checked above.
  EXPECT_EQ(read_file(debug_log_path(dir.path() / "home2")), "");
}

TEST(BuildLoggingTest, UnopenableDebugLogIsDroppedSilently) {
  TempDir dir;
  // With a file in place of the home folder, .pavix cannot be created.
  std::ofstream(dir.path() / "home") << "not a folder";
  const auto setup = build_logging(LoggingEnv{std::nullopt, std::nullopt, std::nullopt, dir.path() / "home"});
  EXPECT_EQ(setup.dispatcher->output_count(), 0u);
  EXPECT_FALSE(setup.trace_failure.has_value());
  // With no outputs at all, dispatching must simply do nothing.
  emit_probe_events(*setup.dispatcher);
}

TEST(OpenLogOutputTest, ReportsTheOsError) {
  TempDir dir;
  // The parent folder exists, so here the open itself fails, not the making of folders as in the
  // tests above.
  const auto out = open_log_output(dir.path(), std::nullopt);  // a folder cannot be a log file
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().os_text(), "Is a directory (os error 21)");
}

// What init_logging does in a fresh process whose trace file cannot be opened: one dispatcher,
// installed by the first call only, the trace failure reported first in debug.log. Returns the
// mismatches found, empty when all holds.
std::string check_init_logging(const fs::path& home, const fs::path& trace) {
  // Mismatches are gathered so that one run shows them all; the early returns are for states in
  // which the later checks would mean nothing.
  std::string failures;
  const auto expect = [&](bool holds, const std::string& what) {
    if (!holds) failures += what + "\n";
  };
  if (log::installed_dispatcher() != nullptr) return "a dispatcher was installed before init_logging\n";
  init_logging();
  const auto* first = log::installed_dispatcher();
  if (first == nullptr) return "init_logging installed no dispatcher\n";
  init_logging();
  // The same pointer after the second call shows that the first dispatcher stayed in place.
  expect(log::installed_dispatcher() == first, "a second init_logging replaced the dispatcher");

  // These macros take no dispatcher and so log through the installed one. With no filter set the
  // default applies, which drops "informed" and leaves three lines: the failure report, the mark
  // and the warning.
  TEVRA_INFO("tevra::startup", "mark", log::field("pid", 1), log::str("phase", "tracing_init"));
  TEVRA_INFO("tevra::config", "informed");
  TEVRA_WARN("tevra::config", "colour \x1b[31mred\x1b[0m");

  const auto lines = untimed_lines(debug_log_path(home));
  // Also guards the indexing of lines[0] to lines[2] below.
  if (lines.size() != 3) return failures + "debug.log holds " + std::to_string(lines.size()) + " lines, not 3\n";
  const std::string warned = std::string(" WARN tevra::logging: ") + std::string(kTraceFailedMessage) +
                             " path=" + trace.string() + " error=";
  // Compared up to "error=" only, since the rest is the system's own text.
  expect(lines[0].starts_with(warned), "first line: " + lines[0]);
  expect(lines[1] == kMark, "second line: " + lines[1]);
  // The escape byte must be written as the four characters \x1b, so that a logged message cannot
  // recolour the terminal showing the file.
  expect(lines[2] == " WARN tevra::config: colour \\x1b[31mred\\x1b[0m", "third line: " + lines[2]);
  expect(read_file(debug_log_path(home)).find('\x1b') == std::string::npos, "debug.log holds an escape byte");
  return failures;
}

// The process-wide dispatcher is installed once and kept until the process ends, so the check
// runs in a forked child of its own: the test process never installs one, and a repeated run
// starts as clean as the first.
TEST(InitLoggingTest, InstallsOnceAndReportsTheTraceFailure) {
  EnvGuard guard({"HOME", kLogFilterVar, kTraceFileVar, kTraceFilterVar, "NO_COLOR"});
  TempDir dir;
  std::ofstream(dir.path() / "plainfile") << "x";
  // Its parent is a plain file, so the trace file cannot open, while debug.log still can under the
  // temporary HOME.
  const auto trace = dir.path() / "plainfile" / "trace.log";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv(kLogFilterVar);
  ::unsetenv(kTraceFilterVar);
  ::unsetenv("NO_COLOR");
  ::setenv(kTraceFileVar, trace.c_str(), 1);
  // The child exits with 0 only if no mismatch was found; otherwise its standard error lists them
  // for the test's failure message.
  EXPECT_EXIT(
      {
        const std::string failures = check_init_logging(dir.path(), trace);
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // What the child installed must not show up in the parent.
  EXPECT_EQ(log::installed_dispatcher(), nullptr);
}

}  // namespace
}  // namespace tevra::cli
