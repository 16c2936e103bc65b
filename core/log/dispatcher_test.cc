/*
 * Runs dispatchers against real files in temporary directories and compares what ends up on disk.
 * Local dispatchers are built from outputs opened by `open_output`; where whole lines are
 * compared, events go in through `dispatch_at` with a fixed instant, so the time text is
 * predictable. The last case uses the macros and the process-wide dispatcher, and there the order
 * matters: the checks made before installation cannot be repeated after it.
 */
#include "core/log/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/known_secrets.h"
#include "core/log/log.h"
#include "core/platform/paths.h"
#include "tests/support/testing/testing.h"

namespace tevra::log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Splits at line feeds without keeping them. A final line feed adds no empty entry, while an
// unfinished last line is kept: "a\nb" and "a\nb\n" both give two entries, so a count alone does
// not show that the last line was ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// `spec` has to be one that parses, because the result is dereferenced directly. A failed open is
// recorded as a test failure with the error's text, and the caller gets null.
std::unique_ptr<LogOutput> open_output(const fs::path& p, std::string_view spec) {
  auto out = LogOutput::open_append(p, *Filter::parse(spec));
  if (!out) ADD_FAILURE() << out.error().to_string();
  return out ? std::move(*out) : nullptr;
}

// Has a non-zero microsecond part, so the expected lines also pin all six fraction digits.
base::Instant fixed_time() { return *base::parse_rfc3339("2025-03-01T08:15:02.123456Z"); }

TEST(DispatcherTest, EachOutputGetsWhatItsFilterEnables) {
  TempDir dir;
  const auto debug_log = dir.path() / "debug.log";
  const auto trace_log = dir.path() / "trace.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(open_output(debug_log, "warn,tevra::startup=info"));
  outputs.push_back(open_output(trace_log, "tevra::mcp=debug"));
  const Dispatcher d(std::move(outputs));

  // The first output's lowest threshold is info (2) and the second's is debug (1), so the
  // dispatcher as a whole reports debug.
  EXPECT_EQ(d.most_verbose(), LevelFilter::kDebug);
  EXPECT_TRUE(d.enabled(Level::kInfo, "tevra::startup"));
  EXPECT_TRUE(d.enabled(Level::kDebug, "tevra::mcp::oauth"));
  EXPECT_FALSE(d.enabled(Level::kInfo, "tevra::config"));
  EXPECT_FALSE(d.enabled(Level::kTrace, "tevra::mcp"));

  const std::vector<Field> fields{field("pid", 7), str("phase", "tracing_init")};
  d.dispatch_at(fixed_time(), Event{Level::kInfo, "tevra::startup", "mark", fields});
  d.dispatch_at(fixed_time(), Event{Level::kDebug, "tevra::mcp", "connecting", {}});
  // Both files get this one: the bare "warn" covers it in the first filter, and a debug threshold
  // lets warn through in the second.
  d.dispatch_at(fixed_time(), Event{Level::kWarn, "tevra::mcp", "slow", {}});
  // Info passes the dispatcher-wide debug threshold, so this event is turned away by the two
  // filters one by one, not by the early return.
  d.dispatch_at(fixed_time(), Event{Level::kInfo, "tevra::config", "dropped", {}});

  // The files are read while `d` is still alive, so a line has to be in the file by the time
  // `dispatch_at` returns, not only when the output is closed.
  EXPECT_EQ(read_file(debug_log),
            "2025-03-01T08:15:02.123456Z  INFO tevra::startup: mark pid=7 phase=\"tracing_init\"\n"
            "2025-03-01T08:15:02.123456Z  WARN tevra::mcp: slow\n");
  EXPECT_EQ(read_file(trace_log),
            "2025-03-01T08:15:02.123456Z DEBUG tevra::mcp: connecting\n"
            "2025-03-01T08:15:02.123456Z  WARN tevra::mcp: slow\n");
}

// A value known to be secret never reaches a log file, whatever field or message carries it.
TEST(DispatcherTest, KnownSecretValuesAreMaskedInEveryLine) {
  // Registered before the dispatch, since masking happens while the line is being built.
  base::register_known_secret("log-probe-secret-value-0042");
  TempDir dir;
  const auto debug_log = dir.path() / "debug.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(open_output(debug_log, "debug"));
  const Dispatcher d(std::move(outputs));
  const std::vector<Field> fields{str("header", "Bearer log-probe-secret-value-0042")};
  // Carries the value twice, in the message and inside a longer field text. Masking runs on the
  // finished line, so both are replaced and the surrounding "Bearer " and quotes stay.
  d.dispatch_at(fixed_time(), Event{Level::kWarn, "tevra::mcp", "got log-probe-secret-value-0042 back", fields});
  EXPECT_EQ(read_file(debug_log),
            "2025-03-01T08:15:02.123456Z  WARN tevra::mcp: got [REDACTED] back header=\"Bearer [REDACTED]\"\n");
}

TEST(DispatcherTest, OutputIsPrivateAndAppends) {
  TempDir dir;
  const auto p = dir.path() / "debug.log";
  {
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the output opens the file for appending.
    std::ofstream(p, std::ios::binary) << "earlier run\n";
    ::chmod(p.c_str(), 0644);
  }
  const auto fresh = dir.path() / "fresh.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(open_output(p, "warn"));
  outputs.push_back(open_output(fresh, "warn"));
  const Dispatcher d(std::move(outputs));
  d.dispatch_at(fixed_time(), Event{Level::kError, "tevra::x", "boom", {}});

  EXPECT_EQ(read_file(p), "earlier run\n2025-03-01T08:15:02.123456Z ERROR tevra::x: boom\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also holds and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DispatcherTest, OpenFailureCarriesTheOsError) {
  TempDir dir;
  // The directory "missing" is never created, so the open fails with ENOENT: opening an output
  // does not create parent directories.
  auto out = LogOutput::open_append(dir.path() / "missing" / "x.log", Filter::default_filter());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ENOENT);
  EXPECT_EQ(out.error().os_text(), "No such file or directory (os error 2)");
}

TEST(DispatcherTest, WithoutOutputsEverythingIsDiscarded) {
  const Dispatcher d;
  EXPECT_EQ(d.most_verbose(), LevelFilter::kOff);
  EXPECT_FALSE(d.enabled(Level::kError, "tevra::x"));
  // Even error (4) is below kOff (5), so this returns before any formatting; the test only needs
  // it to finish normally.
  d.dispatch(Event{Level::kError, "tevra::x", "nowhere", {}});
}

TEST(DispatcherTest, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  const auto p = dir.path() / "debug.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(open_output(p, "info"));
  const Dispatcher d(std::move(outputs));

  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  // Long enough that a line written in pieces by several threads would be likely to show up as
  // mixed text.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // The order of these two fields has to match the scan pattern used below.
        const std::vector<Field> fields{field("thread", t), field("i", i)};
        d.dispatch(Event{Level::kInfo, "tevra::x", payload, fields});
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = lines_of(read_file(p));
  // 4 threads with 300 lines each make 1200; a lost or split line changes the count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Holds, for each thread, the `i` its next line should carry. Lines of different threads may
  // interleave freely, but within one thread they must count up from 0.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto pos = line.find(" INFO tevra::x: " + payload + " thread=");
    ASSERT_NE(pos, std::string::npos) << line;
    int t = -1;
    int i = -1;
    // 16 is the length of " INFO tevra::x: ", so together with the payload size the scan starts at
    // " thread=". Changing the target or level in this test means changing that number too.
    ASSERT_EQ(std::sscanf(line.c_str() + pos + 16 + payload.size(), " thread=%d i=%d", &t, &i), 2) << line;
    // These bounds are asserted, not just expected, because `t` comes from the file and is used as
    // an index into `next`.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
  }
}

TEST(DispatcherTest, KeepsErrno) {
  TempDir dir;
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(open_output(dir.path() / "debug.log", "info"));
  const Dispatcher d(std::move(outputs));
  // Set after the output is opened, because opening a file may change errno itself.
  errno = EAGAIN;
  d.dispatch(Event{Level::kInfo, "tevra::x", "m", {}});
  EXPECT_EQ(errno, EAGAIN);
}

// The only test that installs the process-wide dispatcher (each ctest case runs in its own
// process; run directly, the others never touch the global one).
TEST(GlobalDispatcherTest, MacrosEvaluateArgumentsOnlyWhenEnabled) {
  TempDir dir;
  const auto p = dir.path() / "debug.log";
  // Installation cannot be undone, so this case only works in a process where nothing was
  // installed earlier.
  ASSERT_EQ(installed_dispatcher(), nullptr);

  int evaluated = 0;
  auto costly = [&evaluated] {
    ++evaluated;
    return std::string("built");
  };
  // Before installation nothing is enabled.
  EXPECT_FALSE(level_may_be_enabled(Level::kError));
  // `costly` stands in both the message and a field, so evaluating either one would raise the
  // count.
  TEVRA_ERROR("tevra::x", costly(), field("v", costly()));
  EXPECT_EQ(evaluated, 0);

  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(open_output(p, "info,tevra::quiet=off"));
  ASSERT_TRUE(install_dispatcher(std::make_unique<Dispatcher>(std::move(outputs))));
  // The refused dispatcher has no outputs. Had it replaced the first, the lines expected further
  // down would be missing.
  EXPECT_FALSE(install_dispatcher(std::make_unique<Dispatcher>()));

  TEVRA_DEBUG("tevra::x", costly(), field("v", costly()));      // below every filter
  // Error passes the cheap level check, as the installed threshold is info, so only the target
  // filter can stop the arguments from being evaluated here.
  TEVRA_ERROR("tevra::quiet", costly(), field("v", costly()));  // target switched off
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(TEVRA_LOG_ENABLED(Level::kError, "tevra::quiet::sub"));
  EXPECT_TRUE(TEVRA_LOG_ENABLED(Level::kInfo, "tevra::x"));

  const std::string path = "/home/u/.pavix/config.toml";
  TEVRA_INFO("tevra::x", "plain");
  TEVRA_WARN("tevra::config", costly(), field("path", path), str("name", costly()), field("n", 3));
  // One call for the message and one for the "name" field of the warning; the plain info line
  // calls nothing.
  EXPECT_EQ(evaluated, 2);
  log_event(Level::kError, "tevra::y", "direct");

  const auto lines = lines_of(read_file(p));
  // The info line, the warning and the `log_event` call; the events filtered out above left
  // nothing behind.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("  INFO tevra::x: plain")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN tevra::config: built path=/home/u/.pavix/config.toml name=\"built\" n=3"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" ERROR tevra::y: direct")) << lines[2];
  // 2025-03-01T08:15:02.123456Z: 27 characters, then the level column.
  EXPECT_EQ(lines[0].size() > 27 ? lines[0][26] : '\0', 'Z');
  // This line was stamped with the real clock, so only its form can be checked: the first 27
  // characters must parse as a time.
  EXPECT_TRUE(base::parse_rfc3339(lines[0].substr(0, 27)).has_value()) << lines[0];
}

}  // namespace
}  // namespace tevra::log
