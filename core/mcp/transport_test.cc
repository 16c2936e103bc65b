/*
 * Runs StdioTransport against real child processes (sh, cat, sleep) and checks framing, limits,
 * closing, logging and environment. The helpers spawn a child with a given argv; a test then
 * drains receive(), inspects end_reason() and the captured log, or watches the child's pid. The
 * pid has to be taken while the transport still exists. The StdioStart tests go through
 * stdio_transport_start instead, which adds the log file and the prepared environment.
 */
#include "core/mcp/transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/base/known_secrets.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A failed spawn is recorded with EXPECT and comes back as null, so a caller has to ASSERT the
// pointer before using it.
std::unique_ptr<StdioTransport> start(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  auto t = StdioTransport::spawn(options);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return t ? std::move(*t) : nullptr;
}

// A child that writes `bytes` (printf's %b escapes: \n, \r, \0nnn) and ends.
std::unique_ptr<StdioTransport> writer(const std::string& bytes) {
  // The bytes travel as the script's $0 and are not pasted into the script, so the quotes and
  // braces of JSON never reach the shell's parser. In C++ "\\n" is a backslash and an n; it
  // becomes a real line end only in the child's printf.
  return start({"sh", "-c", "printf '%b' \"$0\"", bytes});
}

// A child that writes `prefix`, `count` times the letter a, then `suffix` (%b escapes).
std::unique_ptr<StdioTransport> long_writer(const std::string& prefix, std::size_t count, const std::string& suffix) {
  // The filler is made inside the child: head takes $1 zero bytes and tr turns each into an a. Ten
  // megabytes as an argument would exceed what Linux accepts for one argument string.
  return start({"sh", "-c", "printf '%b' \"$0\"; head -c \"$1\" /dev/zero | tr '\\0' a; printf '%b' \"$2\"", prefix,
                std::to_string(count), suffix});
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but was
// not reaped still exists, so false here means it was reaped too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (bounded) for a detached or killed child to be gone.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a child that went during the final sleep.
  return !alive(pid);
}

// The subreaper attribute belongs to the whole process, not to one test, so TearDown clears it
// again. While it is set, orphaned descendants are handed to this process instead of to init.
class StdioTransportTest : public ::testing::Test {
 protected:
  // Children of transports dropped in the background are reaped by their detached waiter.
  void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Drains one child per case and compares the messages, the log and the end reason. Kinds are
// variant indexes: a request such as `ping` (method and id) is 0, a notification such as `note`
// (method, no id) is 1.
TEST_F(StdioTransportTest, IncomingFraming) {
  struct Case {
    std::string label;
    std::string bytes;       // the server's output, with printf's %b escapes
    std::vector<int> kinds;  // the messages received before the end, by variant index
    std::string warning;     // a warning the end must log
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"n"})";
  // In several failing cases a good `note` follows the bad line, yet kinds stays empty, because
  // the first undecodable line ends the stream for good. The one exception is an error whose id is
  // null: it is skipped, so the note behind it arrives as {1}. The octal escapes 0377 and 0376
  // give the bytes FF and FE, which no UTF-8 text contains. In the last case a raw carriage return
  // inside a JSON string is invalid; were it stripped like one before the line end, the line would
  // decode.
  const std::vector<Case> cases = {
      {"crlf and lf", ping + "\\r\\n" + note + "\\n", {0, 1}, ""},
      {"final line without its end", note + "\\n" + ping, {1, 0}, ""},
      {"blank around the value", "  " + note + "  \\n", {1}, ""},
      {"empty line", "\\n" + note + "\\n", {}, "mcp stdio decode failed: "},
      {"error without an id member",
       R"({"jsonrpc":"2.0","error":{"code":1,"message":"x"}})"
       "\\n",
       {},
       "mcp stdio decode failed: "},
      {"null id without an error",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"
       "\\n",
       {},
       "mcp stdio decode failed: "},
      {"error with a null id is skipped",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
       "\\n" +
           note + "\\n",
       {1},
       ""},
      {"two messages on one line", note + note + "\\n", {}, "mcp stdio decode failed: "},
      {"not utf-8", "\\0377\\0376\\n" + note + "\\n", {}, "mcp stdio read failed: "},
      {"a carriage return inside stays",
       R"({"jsonrpc":"2.0","method":"a)"
       "\\r"
       R"( b"})"
       "\\n",
       {},
       "mcp stdio decode failed: "},
  };
  for (const auto& c : cases) {
    auto t = writer(c.bytes);
    ASSERT_TRUE(t) << c.label;
    std::vector<int> kinds;
    const std::string log = testing::logged_during([&] {
      while (auto m = t->receive()) kinds.push_back(static_cast<int>(m->index()));
    });
    EXPECT_EQ(kinds, c.kinds) << c.label;
    if (!c.warning.empty()) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << c.label << "\n" << log;
      // What this side ended the stream for is kept for the requests it leaves unanswered.
      EXPECT_TRUE(t->end_reason().has_value()) << c.label;
    } else {
      EXPECT_EQ(log.find("WARN"), std::string::npos) << c.label << "\n" << log;
      EXPECT_EQ(t->end_reason(), std::nullopt) << "the server ended it: " << c.label;
    }
    // For the empty-line case the note is still in the transport's buffer at this point, so this
    // second call shows that the ended state decides, not a lack of bytes.
    EXPECT_FALSE(t->receive().has_value()) << "the end stays the end: " << c.label;
  }
}

TEST_F(StdioTransportTest, LongLines) {
  // Ten megabytes in one message are read whole.
  auto big = long_writer(R"({"jsonrpc":"2.0","method":"big","params":{"x":")", 10u << 20,
                         R"("}})"
                         "\\n");
  // 10u << 20 is 10485760 bytes, gathered from reads of at most 8192, so this also covers a
  // message spread over many reads. It stays well below the limit of 64 MiB.
  auto m = big->receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<RpcNotification>(*m).params->at("x").get<std::string>().size(), 10u << 20);

  // A line that never ends stops the stream past the limit instead of growing.
  auto endless = long_writer("", (64u << 20) + 9000, "");
  // The child writes 67108864 + 9000 bytes and no line end. The limit is checked before the next
  // read, so the buffer is given up as too long before the end of output could turn it into a
  // final line.
  const std::string log = testing::logged_during([&] { EXPECT_FALSE(endless->receive().has_value()); });
  EXPECT_NE(log.find("mcp stdio decode failed: line longer than 67108864 bytes"), std::string::npos) << log;
  EXPECT_EQ(endless->end_reason(),
            "the server sent a line longer than 67108864 bytes (64 MiB) without a line end, more than one message may "
            "hold; pavix closed its connection");
}

// cat returns what send() wrote, which lets receive() judge our own framing. The line ends inside
// the text must be escaped by the JSON encoding; a raw one would split the request into two lines
// and the first receive would fail to decode.
TEST_F(StdioTransportTest, OutgoingMessagesAreSingleLines) {
  auto echo = start({"cat"});
  ASSERT_TRUE(echo);
  RpcRequest request{3, "tools/call", nlohmann::json{{"text", "one\ntwo\r\nthree"}}};
  ASSERT_TRUE(echo->send(request).has_value());
  ASSERT_TRUE(echo->send(RpcNotification{"n", std::nullopt}).has_value());
  auto back = echo->receive();
  ASSERT_TRUE(back.has_value()) << "cat hands our line back";
  EXPECT_EQ(std::get<RpcRequest>(*back).params->at("text"), "one\ntwo\r\nthree");
  ASSERT_TRUE(echo->receive().has_value());

  ASSERT_TRUE(echo->close().has_value());
  // close() signals only the senders' stop descriptor, so receive() still works afterwards and
  // reaches the true end of cat's output.
  EXPECT_FALSE(echo->receive().has_value()) << "cat ended at the end of its input";
  // A send after close fails on the closed flag before it touches the pipe, hence kNotConnected
  // and not a kIo error from a write.
  auto after = echo->send(RpcNotification{"n", std::nullopt});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, TransportError::Kind::kNotConnected);
  EXPECT_EQ(after.error().message, "transport is closed");
}

TEST_F(StdioTransportTest, CloseKillsAChildThatIgnoresTheEndOfItsInput) {
  // The shell ignores SIGTERM and swaps its standard input for /dev/null, so it notices neither
  // the closed pipe nor a polite signal. The test therefore waits out the full grace of 3 seconds
  // before the kill.
  auto stubborn = start({"sh", "-c", "trap '' TERM; exec 0</dev/null; while :; do sleep 1; done"});
  ASSERT_TRUE(stubborn);
  const pid_t pid = stubborn->pid();
  ASSERT_TRUE(stubborn->close(kCloseGrace).has_value());
  EXPECT_FALSE(alive(pid)) << "killed after the grace";
}

TEST_F(StdioTransportTest, ClosingOneServerLeavesTheOtherRunning) {
  auto first = start({"cat"});
  auto second = start({"cat"});
  ASSERT_TRUE(first && second);
  const pid_t first_pid = first->pid();
  ASSERT_TRUE(first->close(kCloseGrace).has_value());
  EXPECT_FALSE(alive(first_pid));
  ASSERT_TRUE(second->send(RpcNotification{"still", std::nullopt}).has_value());
  auto back = second->receive();
  ASSERT_TRUE(back.has_value()) << "the other server still answers";
  EXPECT_EQ(std::get<RpcNotification>(*back).method, "still");

  // Dropping a transport closes the input and detaches the child, which ends on its own.
  const pid_t second_pid = second->pid();
  // reset() hands the child to a detached thread and returns at once, so the pid was copied first
  // and its end has to be polled for. The 10 seconds are well above the 1.5 and 1 seconds that
  // thread allows for ending and for killing.
  second.reset();
  EXPECT_TRUE(gone_within(second_pid, 10s)) << "cat ends at the end of its input and is reaped";
}

TEST_F(StdioTransportTest, ShutdownWakesAReceiver) {
  // sleep writes nothing, so receive() blocks in poll() until the stop descriptor becomes
  // readable. The 50 ms only make it likely that it is already waiting; a shutdown that came first
  // would end it just the same.
  auto quiet = start({"sleep", "30"});
  ASSERT_TRUE(quiet);
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    quiet->shutdown();
  });
  EXPECT_FALSE(quiet->receive().has_value());
  waker.join();
  // sleep does not read its input and would use up any grace, so zero goes straight to the kill.
  ASSERT_TRUE(quiet->close(std::chrono::milliseconds(0)).has_value());
}

TEST(StdioStart, EnvironmentLogAndSpawnFailure) {
  TempDir home("mcp-home");
  testing::ScopedEnv list("PAVIX_PROJECT_LIST", "/ours");
  testing::ScopedEnv managed("PAVIX_MANAGED_DIR", "/managed");
  testing::ScopedEnv host("PAVIX_HOST_CHANNEL_CMD", "host");
  // PAVIX_PROJECT_LIST is set both in our environment and in the entry. Only removing the host
  // variables first and applying the entry second leaves "/configured"; the other order would
  // delete it. The closing cat keeps the server running until its input is closed.
  McpStdioSpec spec{
      "sh", {"-c", "env; echo on-stderr >&2; cat >/dev/null"}, {{"PAVIX_PROJECT_LIST", "/configured"}, {"EXTRA", "1"}}};

  const auto env = stdio_child_environment(spec);
  auto has = [&](std::string_view entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("PAVIX_PROJECT_LIST=/configured"));
  EXPECT_TRUE(has("EXTRA=1"));
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("PAVIX_MANAGED_DIR=") || e.starts_with("PAVIX_HOST_CHANNEL_CMD=")) << e;
  }
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }));

  const auto log_path = stdio_log_path(spec, home.path(), "srv");
  ASSERT_TRUE(log_path.has_value());
  EXPECT_EQ(log_path->parent_path(), home.path() / ".pavix/mcp/logs");
  EXPECT_TRUE(log_path->filename().string().starts_with("srv-"));
  EXPECT_TRUE(log_path->filename().string().ends_with(".log"));
  EXPECT_FALSE(stdio_log_path(McpHttpSpec{"https://h", std::nullopt, {}}, home.path(), "srv").has_value());

  auto started = stdio_transport_start(spec, log_path);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE((*started)->close().has_value());
  EXPECT_EQ(testing::read_file(*log_path), "on-stderr\n");
  EXPECT_EQ(testing::mode_of(*log_path), 0600u);

  const auto missing_log = home.path() / ".pavix/mcp/logs/missing-1.log";
  auto missing = stdio_transport_start(McpStdioSpec{"/no/such/program", {}, {}}, missing_log);
  ASSERT_FALSE(missing.has_value());
  // kSpawn, not kIo, shows that the log was opened and only the start of the program failed. The
  // log is opened before the spawn, which is why the file exists below.
  EXPECT_EQ(missing.error().kind, StdioSpawnError::Kind::kSpawn);
  EXPECT_TRUE(missing.error().message.starts_with("spawn mcp stdio command: ")) << missing.error().message;
  EXPECT_TRUE(std::filesystem::exists(missing_log)) << "the attempt's log file stays, empty";
  EXPECT_EQ(testing::read_file(missing_log), "");
}

// A server's standard error may print what its environment holds: a value known to be secret
// reaches its log masked, also when the server writes it in two pieces with a pause between.
TEST(StdioStart, TheLogMasksValuesKnownToBeSecret) {
  TempDir home("mcp-home");
  const std::string value = "mcp-stderr-Secret-4242";
  // The value must be known before the server starts writing. The script cuts it around the word
  // Secret: the first printf sends the part before that word, the second, 0.3 s later, the word
  // and the rest. Neither piece equals the registered value, so masking each read by itself would
  // let both through.
  base::register_known_secret(value);
  McpStdioSpec spec{"sh",
                    {"-c",
                     "printf 'tok=%s' \"${V%Secret*}\" >&2; sleep 0.3; printf '%s end\\n' \"Secret${V#*Secret}\" >&2; "
                     "cat >/dev/null"},
                    {{"V", value}}};
  const auto log_path = stdio_log_path(spec, home.path(), "srv");
  ASSERT_TRUE(log_path.has_value());
  auto started = stdio_transport_start(spec, log_path);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE((*started)->close().has_value());
  // The copier ends on its own at the pipe's end.
  std::string log;
  // Polls for up to 200 times 25 ms, 5 seconds; "end" is in the server's last write, so finding it
  // means both pieces have arrived.
  for (int i = 0; i < 200 && log.find("end") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    log = testing::read_file(*log_path);
  }
  EXPECT_EQ(log, "tok=[REDACTED] end\n");
}

}  // namespace
}  // namespace tevra::mcp
