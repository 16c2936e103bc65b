/*
 * These tests drive the Anthropic and OpenAI-compatible clients through the shared send, retry and
 * first-event steps, and check the error texts, retry notices, waits and requests that come out.
 * The SendLoop tests use local servers over real sockets and give a manual clock to the back-offs,
 * so a wait of a minute passes at once and can still be measured. The StreamStart tests have no
 * network: a scripted transfer plays the response and moves the same manual clock that the code
 * under test reads, which makes timeouts of many minutes exact. In both groups the usual course is
 * to script the replies, send one small request, then compare the outcome with the clock and the
 * recorded notices.
 */
#include "core/provider/exchange.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/raw_test_server.h"
#include "core/provider/anthropic.h"
#include "core/provider/openai_compat.h"
#include "core/provider/stream_test_support.h"
#include "tests/support/fake_model_server/redirect.h"
#include "tests/support/fake_model_server/fake_model_server.h"

namespace tevra::provider {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Collects retry notices from the sending thread.
struct Notices {
  std::mutex mu;
  std::vector<RetryNotice> seen;
  // The returned function holds a bare pointer to this object, so a Notices has to outlive any
  // exchange that was given its notifier.
  RetryNotifier notifier() {
    return std::make_shared<const std::function<void(RetryNotice)>>([this](RetryNotice n) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(n));
    });
  }
  // Renders each stored notice with retry_notice_text and keeps the second half of the pair, the
  // sentence a user reads. The tests compare whole sentences, so delay, attempt number and wording
  // are checked together.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& n : seen) out.push_back(retry_notice_text(n.reason, n.delay, n.attempt, n.max_attempts).second);
    return out;
  }
};

// Finds a loopback port with no listener: the kernel picks one for a temporary socket, which is
// closed again before the number is returned. A connection to it is then refused, which gives a
// transport failure without any server.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initialisation of addr, and binding to port zero asks the kernel
  // to choose an unused one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads this as the size of the buffer and writes back the size of the address, so
  // it must be set before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order; without the conversion the URL would name
  // another port on a little-endian machine.
  return ntohs(addr.sin_port);
}

// The smallest useful request: one user message with one text block. The tests are about the
// exchange, so its content does not matter to them.
ProviderRequest hello() {
  ProviderRequest r;
  r.messages = {Message{{block::Text{"hello"}}, Role::kUser, {}}};
  return r;
}

class SendLoop : public ::testing::Test {
 protected:
  // With auto-advance a sleep on this clock moves the time forward by itself; no second thread has
  // to push the clock along during a back-off.
  void SetUp() override { sleeps.set_auto_advance(true); }
  ProviderEnv env() {
    ProviderEnv e;
    e.sleep_clock = &sleeps;  // back-offs pass at once; network waits stay real
    return e;
  }
  // Time spent on the manual clock since the fixture was built. Real network time does not show
  // here, so the result can be compared for equality.
  milliseconds slept() const { return std::chrono::duration_cast<milliseconds>(sleeps.now() - start); }
  // A Messages client of model "m" on `server`, whose back-offs pass at once.
  AnthropicClient client_on(const fake_model::FakeModelServer& server) {
    AnthropicClient c;
    c.model = "m";
    c.base_url = server.base_url();
    c.env = env();
    return c;
  }

  async::ManualClock sleeps;
  // Must stay declared after `sleeps`: members are initialised in the order of their declaration,
  // and this one reads that clock.
  async::Clock::TimePoint start = sleeps.now();
};

// Nothing listens on the port, so all four attempts fail before any response. A notice carries the
// number of the attempt to come, which is why the first says 2/4 and why the fourth failure brings
// an error and no notice.
TEST_F(SendLoop, FourTransportFailuresGiveThreeNoticesThenTheTransportText) {
  AnthropicClient c;
  c.model = "m";
  c.base_url = "http://127.0.0.1:" + std::to_string(free_port());
  c.env = env();
  Notices notices;
  auto result = c.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind, AgentError::Kind::kProvider);
  EXPECT_EQ(result.error().provider->kind, ProviderError::Kind::kTransport);
  EXPECT_TRUE(result.error().to_string().starts_with(
      "provider error: transport: error sending request for url (http://127.0.0.1:"))
      << result.error().to_string();
  EXPECT_EQ(notices.texts(), (std::vector<std::string>{"Provider request failed; retrying in 750ms (attempt 2/4).",
                                                       "Provider request failed; retrying in 1.500s (attempt 3/4).",
                                                       "Provider request failed; retrying in 3s (attempt 4/4)."}));
  // The back-off doubles from 750 ms: 750 + 1500 + 3000 = 5250 ms, with no wait after the last
  // attempt.
  EXPECT_EQ(slept(), 5250ms);
}

// The service's own Retry-After replaces the computed back-off: the wait is exactly 7 s, not the
// 750 ms a failed connection would get first.
TEST_F(SendLoop, RateLimitWaitsRetryAfterOnTheClockThenStreams) {
  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  ASSERT_TRUE(server
                  .set_script_json(nlohmann::json::parse(
                      R"([{"status":429,"retry_after":"7"},{"text":"ok","headers":{"x-qv-logid":"L9"}}])"))
                  .has_value());
  AnthropicClient c;
  c.model = "m";
  c.api_key = "secret-key";
  c.base_url = server.base_url();
  c.env = env();
  Notices notices;
  auto stream = c.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  EXPECT_EQ(slept(), 7s);
  EXPECT_EQ(notices.texts(), (std::vector<std::string>{"Provider rate limit; retrying in 7s (attempt 2/4)."}));
  const auto items = testing::drain(**stream);
  // The log id comes from a response header, so it is known before any event is decoded and leads
  // the items.
  EXPECT_EQ(items.front(), "logid L9");
  EXPECT_NE(std::find(items.begin(), items.end(), "text ok"), items.end());
  EXPECT_EQ(items.back(), "stop end_turn");
  const auto requests = server.requests();
  // One request for the 429 and one for the answer. The header checks below look at the second,
  // which shows that a retry carries the credential and fixed headers again.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"]["x-api-key"], "secret-key");
  EXPECT_EQ(requests[1]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(requests[1]["headers"]["user-agent"], "pavix/0.7.63");
}

// The forms overflow at different points. 9223372037 s is just past what a signed 64-bit count of
// nanoseconds holds, about 9223372036.85 s; 18446744073709551615 is the largest unsigned 64-bit
// number; the third fits in no 64-bit integer; the last is a date thousands of years away.
TEST_F(SendLoop, RetryAfterTooLongToCountFailsAtOnceAsTooLong) {
  // Each of these overflows a wait on the clock: it is longer than any wait, so it is refused at
  // once like any Retry-After beyond the ceiling, never read as unreadable and retried.
  const std::string forms[] = {"9223372037", "18446744073709551615", "99999999999999999999",
                               "Fri, 31 Dec 9999 23:59:59 GMT"};
  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    nlohmann::json script = nlohmann::json::array();
    script.push_back({{"status", 429}, {"retry_after", form}, {"body", "slow down"}});
    // A client that retried would reach this answer and return a stream, so a wrong retry shows up
    // as a success where the test expects a failure.
    script.push_back({{"text", "ok"}});
    ASSERT_TRUE(server.set_script_json(script).has_value());
    // The server and the fixture's clock are shared by all the forms, so requests and time are
    // measured as differences from the start of each round.
    const std::size_t before_requests = server.requests().size();
    AnthropicClient c = client_on(server);
    Notices notices;
    const auto before = sleeps.now();
    auto stream = c.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().to_string(),
              "provider error: rate limited, retry-after too long to wait: not waited for, longer than the 60s a "
              "request waits; the service said: slow down");
    EXPECT_EQ(sleeps.now() - before, 0ms) << "nothing is waited";
    EXPECT_TRUE(notices.texts().empty());
    EXPECT_EQ(server.requests().size() - before_requests, 1u);
  }
}

// A Retry-After that says "now" (a date already past, or 0) is taken at its word once; said
// again it is stale, and the rate-limit back-off paces the later tries instead of sending them
// all at once.
TEST_F(SendLoop, RetryAfterOfNowIsTakenOnceThenTheBackoffPaces) {
  for (const std::string form : {"Tue, 31 Dec 2024 23:00:00 GMT", "0"}) {
    SCOPED_TRACE(form);
    // Each form gets its own server, so the request count at the end of the round can be checked
    // as a plain 4.
    fake_model::FakeModelServer server;
    ASSERT_TRUE(server.start().has_value());
    nlohmann::json script = nlohmann::json::array();
    // Three refusals use up all but the last of the four attempts, so the answer arrives on the
    // final one and every wait between attempts is exercised.
    for (int i = 0; i < 3; ++i) script.push_back({{"status", 429}, {"retry_after", form}});
    script.push_back({{"text", "ok"}});
    ASSERT_TRUE(server.set_script_json(script).has_value());
    AnthropicClient c = client_on(server);
    Notices notices;
    const auto before = sleeps.now();
    auto stream = c.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    const auto texts = notices.texts();
    ASSERT_EQ(texts.size(), 3u);
    // The first wait is the 0 ms the service asked for, and the notice says so for attempt 2 of 4.
    EXPECT_EQ(texts[0], retry_notice_text("status:429", 0ms, 2, 4).second);
    EXPECT_EQ(texts[1].find("retrying in 0ms"), std::string::npos) << texts[1];
    EXPECT_EQ(texts[2].find("retrying in 0ms"), std::string::npos) << texts[2];
    // The back-off of the second and third tries: at least 22.5 s and 45 s.
    EXPECT_GE(sleeps.now() - before, 67500ms);
    EXPECT_EQ(server.requests().size(), 4u);
  }
}

// Checks both sides of the 60 s ceiling. A refused wait has to fail with one request, no notice
// and no time passed, while an allowed one is waited in full.
TEST_F(SendLoop, RetryAfterBeyondTheCeilingFailsAtOnceNamingTheWait) {
  struct Case {
    std::string retry_after;
    bool openai;
    std::optional<std::string> error;  // none: the wait is waited and the answer streams
  };
  // The ceiling itself is still allowed: 60 is waited and 61 is refused. The 600 case goes through
  // the OpenAI-compatible client, the others through the Anthropic one, so both are held to the
  // same rule.
  const Case cases[] = {
      {"600", true,
       "provider error: rate limited, retry-after 600s: not waited for, longer than the 60s a request waits; "
       "the service said: {\"error\":\"come back in ten minutes\"}"},
      {"61", false,
       "provider error: rate limited, retry-after 61s: not waited for, longer than the 60s a request waits; "
       "the service said: {\"error\":\"come back in ten minutes\"}"},
      {"60", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    fake_model::FakeModelServer server;
    ASSERT_TRUE(server.start().has_value());
    nlohmann::json script = nlohmann::json::array();
    script.push_back(
        {{"status", 429}, {"retry_after", c.retry_after}, {"body", R"({"error":"come back in ten minutes"})"}});
    script.push_back({{"text", "ok"}});
    ASSERT_TRUE(server.set_script_json(script).has_value());
    // Held by the base class so that the send and the checks below are written once for both
    // clients.
    std::unique_ptr<ModelProvider> client;
    if (c.openai) {
      auto o = std::make_unique<OpenAiCompatClient>();
      o->model = "m";
      // This client takes the full endpoint address, while the Anthropic client below is given the
      // server's root and adds its own path.
      o->base_url = server.base_url() + "/v1/chat/completions";
      o->env = env();
      client = std::move(o);
    } else {
      auto a = std::make_unique<AnthropicClient>();
      a->model = "m";
      a->base_url = server.base_url();
      a->env = env();
      client = std::move(a);
    }
    Notices notices;
    const auto before = sleeps.now();
    auto stream = client->send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
    if (c.error) {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().to_string(), *c.error);
      // The refused wait is also kept in the error as a number, in milliseconds: "61" becomes
      // 61000.
      EXPECT_EQ(stream.error().provider->retry_after, milliseconds(std::stoll(c.retry_after) * 1000));
      EXPECT_EQ(sleeps.now() - before, 0ms) << "nothing is waited";
      EXPECT_TRUE(notices.texts().empty());
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      EXPECT_EQ(sleeps.now() - before, 60s);
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

TEST_F(SendLoop, RefusalsThatAreNotRetried) {
  struct Case {
    std::string script;
    std::string want;
    std::size_t requests;
  };
  // The request count is what separates the cases. A 400, and a 503 whose body names
  // authn_unavailable, end the exchange after one request; a plain 500 is sent four times before
  // its error is reported.
  const Case cases[] = {
      {R"([{"status":400,"body":"bad thing"}])", "provider error: bad request: bad thing", 1},
      {R"([{"status":503,"body":{"error":{"code":"authn_unavailable"}}}])",
       "provider error: Pavix Router authentication is temporarily unavailable", 1},
      {R"([{"status":500,"body":"a","repeat":true}])", "provider error: server error 500: a", 4},
  };
  for (const auto& c : cases) {
    fake_model::FakeModelServer server;
    ASSERT_TRUE(server.start().has_value());
    ASSERT_TRUE(server.set_script_json(nlohmann::json::parse(c.script)).has_value());
    OpenAiCompatClient client;
    client.model = "m";
    client.api_key = "AKVALUE";
    client.auth_mode = config::AuthMode::QueryAk;
    client.base_url = server.base_url() + "/v1/chat/completions";
    client.env = env();
    auto result = client.send(hello(), async::CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.want);
    const auto requests = server.requests();
    // An ASSERT, because the checks after it index the first request and must not run on an empty
    // list.
    ASSERT_EQ(requests.size(), c.requests);
    // The credential travels only as the query parameter.
    EXPECT_EQ(requests[0]["query"]["ak"], "AKVALUE");
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  }
}

// A full answer with text followed by a tool call whose input the server sends in two pieces. The
// test joins the pieces again and checks the usage and the stop reason as well.
TEST_F(SendLoop, OpenAiStreamEndToEnd) {
  fake_model::FakeModelServer server;
  ASSERT_TRUE(server.start().has_value());
  ASSERT_TRUE(
      server
          .set_script_json(nlohmann::json::parse(
              R"([{"blocks":[{"type":"text","text":"Looking."},{"type":"tool_use","id":"c1","name":"glob","input":{"pattern":"*"},"pieces":2}],"usage":{"input_tokens":3,"output_tokens":4}}])"))
          .has_value());
  OpenAiCompatClient client;
  client.model = "m";
  client.api_key = "k";
  client.base_url = server.base_url() + "/v1/chat/completions";
  client.env = env();
  auto stream = client.send(hello(), async::CancelToken());
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  const auto items = testing::drain(**stream);
  std::string args;
  for (const auto& i : items) {
    // 14 is the length of the prefix "tool_input c1 ", so what is left is the raw piece of JSON.
    // One piece alone need not parse; they must be joined in order first.
    if (i.starts_with("tool_input c1 ")) args += i.substr(14);
  }
  // Compared as parsed JSON, so neither the spacing nor the place where the input was split can
  // affect the result.
  EXPECT_EQ(nlohmann::json::parse(args), nlohmann::json({{"pattern", "*"}}));
  EXPECT_NE(std::find(items.begin(), items.end(), "tool_start c1 glob"), items.end());
  EXPECT_NE(std::find(items.begin(), items.end(), "usage 3 4 0 0"), items.end());
  EXPECT_EQ(items.back(), "stop tool_use");
  EXPECT_EQ(server.requests()[0]["headers"]["authorization"], "Bearer k");
}

// The one complete event satisfies the first-event wait, so send_streaming succeeds and the cancel
// lands later, while the stream is being read.
TEST_F(SendLoop, CancelDuringAStalledStreamClosesTheConnection) {
  http::testing::RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
      "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n",
      true);
  AnthropicClient c;
  c.model = "m";
  c.base_url = "http://127.0.0.1:" + std::to_string(server.port());
  c.env = env();
  async::CancelToken cancel;
  auto stream = c.send_streaming(hello(), SendOptions{}, cancel);
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  // Cancelled from a second thread because next() blocks this one. The 50 ms are real time, as the
  // network waits in this fixture are not on the manual clock.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto item = (*stream)->next(cancel);  // message_start queues nothing; the next read stalls
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(item.has_value());
  // Cancellation arrives as an item holding an error; an empty outer optional would mean that the
  // stream had ended.
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().kind, AgentError::Kind::kCancelled);
  // Destroying the stream must release the connection, which the server then sees as closed.
  stream->reset();
  EXPECT_TRUE(server.wait_closed());
}

// A transfer that answers 200 at once and then plays a body on a manual clock: each piece comes
// after its delay; a read whose deadline comes first moves the clock to it and times out.
class ScriptedTransfer final : public http::Transfer {
 public:
  struct Piece {
    milliseconds after;
    std::string bytes;
  };
  // With `repeat_last` the final piece comes again and again after its delay, which makes a body
  // without end. A `head_error` makes head() fail instead of answering 200.
  ScriptedTransfer(async::ManualClock& clock, std::vector<Piece> pieces, bool repeat_last,
                   std::optional<http::HttpError> head_error = std::nullopt)
      : clock_(clock), pieces_(std::move(pieces)), repeat_last_(repeat_last), head_error_(std::move(head_error)) {}

  std::expected<http::ResponseHead, http::HttpError> head(const async::Deadline* deadline,
                                                          const async::CancelToken&) override {
    if (head_error_) {
      // A header timeout has to cost time as a real one would, so the clock moves to the deadline
      // before the error is returned. Other errors are returned at once.
      if (head_error_->kind == http::HttpError::Kind::kHeadTimeout && deadline)
        clock_.advance(deadline->at() - clock_.now());
      return std::unexpected(*head_error_);
    }
    http::ResponseHead h;
    h.status = 200;
    return h;
  }
  // Three things can happen once the pieces run out: the last one is played again, the body ends,
  // or, when there were none at all and a deadline is given, the read is silent until that
  // deadline.
  std::expected<std::string, http::BodyEnd> next_chunk(const async::Deadline* deadline,
                                                       const async::CancelToken*) override {
    if (next_ >= pieces_.size()) {
      if (!repeat_last_ || pieces_.empty()) {
        // With no pieces and no deadline, silence would have nothing to stop it, so the body ends.
        // With a deadline the call goes on to the silent case below.
        if (!pieces_.empty() || !deadline) return std::unexpected(http::BodyEnd{http::BodyEnd::Kind::kEnd, {}});
      } else {
        next_ = pieces_.size() - 1;
        waited_ = 0ms;
      }
    }
    // `deadline` cannot be null here, since the branch above has already returned for an empty
    // script without one.
    if (pieces_.empty()) {  // silence until the deadline
      clock_.advance(deadline->at() - clock_.now());
      return std::unexpected(http::BodyEnd{http::BodyEnd::Kind::kTimedOut, {}});
    }
    const Piece& p = pieces_[next_];
    // Time already waited for this piece in earlier reads counts. A piece due after 10 s and read
    // under a 4 s deadline times out once, and the next read needs 6 s more; without this credit,
    // short deadlines would hold a piece back forever.
    const auto due = p.after - waited_;
    // The comparison is strict, so a piece due exactly at the deadline is delivered and does not
    // time out.
    if (deadline && deadline->at() - clock_.now() < due) {
      const auto step = std::chrono::duration_cast<milliseconds>(deadline->at() - clock_.now());
      clock_.advance(step);
      waited_ += step;
      return std::unexpected(http::BodyEnd{http::BodyEnd::Kind::kTimedOut, {}});
    }
    clock_.advance(due);
    waited_ = 0ms;
    ++next_;
    return p.bytes;
  }
  std::expected<std::string, http::HttpError> read_body(const async::CancelToken&) override { return std::string(); }
  void abort() override {}

 private:
  // A reference, so the clock must outlive the transfer. It has to be the clock the client waits
  // on, or advancing it would not bring the client's deadlines nearer.
  async::ManualClock& clock_;
  std::vector<Piece> pieces_;
  bool repeat_last_;
  std::optional<http::HttpError> head_error_;
  std::size_t next_ = 0;
  milliseconds waited_{0};
};

// A client at http://fake whose sleeps and waits all run on `clock`, which jumps to each deadline.
AnthropicClient client_on(async::ManualClock& clock) {
  // Unlike the fixture, these tests put the waits for the network on the manual clock too; they
  // replace env.start with a scripted transfer, so the address is not contacted. The client keeps
  // a pointer to `clock`, which must outlive it.
  clock.set_auto_advance(true);
  AnthropicClient client;
  client.model = "m";
  client.base_url = "http://fake";
  client.env.sleep_clock = &clock;
  client.env.wait_clock = &clock;
  return client;
}

// Each way of missing the first event is tried three times in all, giving two notices and then the
// error for that failure.
TEST(StreamStart, FirstEventFailuresRetryTwiceThenFail) {
  struct Case {
    std::string name;
    std::vector<ScriptedTransfer::Piece> pieces;
    bool repeat_last;
    std::string reason;
    std::string error;
  };
  // With the default 60 s idle window the overall budget is 20 × 60 = 1200 s. A comment every 10 s
  // keeps the idle limit from firing, so the first case runs to 1200 s; silence stops at 60 s; a
  // body that ends after a lone comment is reported as an early end of stream.
  const Case cases[] = {
      {"comment lines only",
       {{10s, ": keep-alive\n\n"}},
       true,
       "first_event_overall_timeout_1200s",
       "provider error: transport: no SSE event within 1200s overall (url=http://fake/v1/messages, elapsed_ms=1200000, "
       "attempts=3): slow TTFT exceeded total budget"},
      {"silence",
       {},
       false,
       "first_event_idle_timeout_60s_idle_ms_60000",
       "provider error: transport: no SSE event within 60s idle (url=http://fake/v1/messages, elapsed_ms=60000, "
       "idle_ms=60000, attempts=3): upstream stopped sending bytes before first data event"},
      {"end before any event",
       {{1s, ": hi\n"}},
       false,
       "stream_eof_before_first_event",
       "provider error: stream ended unexpectedly"},
  };
  for (const auto& c : cases) {
    async::ManualClock clock;
    AnthropicClient client = client_on(clock);
    int started = 0;
    // Called once for each stream start. Every call builds a new transfer, so each try plays the
    // script from its first piece.
    client.env.start = [&](http::Request) -> std::unique_ptr<http::Transfer> {
      ++started;
      return std::make_unique<ScriptedTransfer>(clock, c.pieces, c.repeat_last);
    };
    Notices notices;
    auto result = client.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
    EXPECT_EQ(started, 3) << c.name;
    ASSERT_EQ(notices.seen.size(), 2u) << c.name;
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(notices.seen[i].reason, c.reason) << c.name;
      // A notice names the try about to begin: the two carry 2 and 3, out of the 3 stream starts
      // and not the 4 HTTP attempts.
      EXPECT_EQ(notices.seen[i].attempt, i + 2);
      EXPECT_EQ(notices.seen[i].max_attempts, 3u);
    }
  }
}

// Header timeouts count against the four HTTP attempts, not the three stream starts, so there are
// four requests and three notices.
TEST(StreamStart, HeaderTimeoutsAreRetriedThenReported) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  OpenAiCompatClient client;
  client.model = "m";
  client.base_url = "http://fake/chat";
  client.api_key = "SECRET";
  client.auth_mode = config::AuthMode::QueryAk;
  client.env.sleep_clock = &clock;
  client.env.wait_clock = &clock;
  std::vector<std::string> urls;
  client.env.start = [&](http::Request req) -> std::unique_ptr<http::Transfer> {
    urls.push_back(req.url());
    return std::make_unique<ScriptedTransfer>(clock, std::vector<ScriptedTransfer::Piece>{}, false,
                                              http::HttpError{http::HttpError::Kind::kHeadTimeout, "t"});
  };
  Notices notices;
  const auto start = clock.now();
  auto result = client.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "provider error: transport: timed out waiting for response headers after 120s");
  ASSERT_EQ(notices.seen.size(), 3u);
  for (const auto& n : notices.seen) EXPECT_EQ(n.reason, "header_timeout");
  // Four header waits of 120 s and the three back-offs, all on the manual clock.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(480) + milliseconds(750 + 1500 + 3000));
  ASSERT_EQ(urls.size(), 4u);
  // The key must be in the URL that is sent and absent from the one shown in logs and texts.
  EXPECT_EQ(urls[0], "http://fake/chat?ak=SECRET");
  EXPECT_EQ(client.display_url(), "http://fake/chat");

  // A whole-answer time the user set shorter than that bounds each wait for headers too.
  client.env.answer_time = std::chrono::seconds(5);
  notices.seen.clear();
  const auto again = clock.now();
  result = client.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "provider error: transport: timed out waiting for response headers after 5s");
  // Each header wait is now the shorter of 120 s and 5 s: 4 × 5 = 20 s, plus the same 5.25 s of
  // back-off.
  EXPECT_EQ(clock.now() - again, std::chrono::seconds(20) + milliseconds(750 + 1500 + 3000));
}

TEST(StreamStart, CommentBytesRunToTheOverallBudgetBeforeTheTransferStallGuard) {
  // One ":" every 5 s: under a byte a second, which the transfer's own stall guard would cut long
  // before the stream's overall budget; the guard is set beyond that budget for every attempt.
  struct Case {
    std::optional<milliseconds> idle;
    std::chrono::seconds stall_limit;
    std::string error;
  };
  // The guard is 21 idle periods, one more than the budget of 20: 21 × 60 = 1260 s against 1200 s,
  // and 21 × 30 = 630 s against 600 s.
  const Case cases[] = {
      {std::nullopt, std::chrono::seconds(1260),
       "provider error: transport: no SSE event within 1200s overall (url=http://fake/v1/messages, "
       "elapsed_ms=1200000, attempts=3): slow TTFT exceeded total budget"},
      {30s, std::chrono::seconds(630),
       "provider error: transport: no SSE event within 600s overall (url=http://fake/v1/messages, "
       "elapsed_ms=600000, attempts=3): slow TTFT exceeded total budget"},
  };
  for (const auto& c : cases) {
    async::ManualClock clock;
    AnthropicClient client = client_on(clock);
    std::vector<std::optional<std::chrono::seconds>> limits;
    client.env.start = [&](http::Request req) -> std::unique_ptr<http::Transfer> {
      limits.push_back(req.stall_limit());
      // The lone ":" has no line end, so no comment line is ever completed; its bytes alone must
      // count as activity, or the idle limit would fire first.
      return std::make_unique<ScriptedTransfer>(clock, std::vector<ScriptedTransfer::Piece>{{5s, ":"}}, true);
    };
    Notices notices;
    auto result = client.send_streaming(hello(), SendOptions{notices.notifier(), c.idle}, async::CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.error);
    ASSERT_EQ(limits.size(), 3u);
    for (const auto& limit : limits) EXPECT_EQ(limit, c.stall_limit);
    EXPECT_EQ(stream_stall_limit(c.idle.value_or(kDefaultFirstEventIdle)), c.stall_limit);
    ASSERT_EQ(notices.seen.size(), 2u);
    EXPECT_TRUE(notices.seen[0].reason.starts_with("first_event_overall_timeout_")) << notices.seen[0].reason;
  }
  // An idle time-out too long to count leaves the transfer without a guard rather than wrapping.
  EXPECT_EQ(stream_stall_limit(milliseconds::max()), std::chrono::seconds(0));
}

// An answer whose time was set shorter than the first-event budget ends each try at that time:
// started again as any stream without its first event, three tries, then the answer's own
// message.
TEST(StreamStart, TheAnswersTimeEndsAWaitForItsFirstEvent) {
  async::ManualClock clock;
  AnthropicClient client = client_on(clock);
  // 30 s is below both the 60 s idle window and the 1200 s budget, and the comment every 10 s
  // keeps the stream active, so the answer's deadline is the limit that is reached.
  client.env.answer_time = 30s;
  int started = 0;
  client.env.start = [&](http::Request) -> std::unique_ptr<http::Transfer> {
    ++started;
    return std::make_unique<ScriptedTransfer>(clock, std::vector<ScriptedTransfer::Piece>{{10s, ": hi\n\n"}}, true);
  };
  Notices notices;
  auto result = client.send_streaming(hello(), SendOptions{notices.notifier(), std::nullopt}, async::CancelToken());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "provider error: transport: answer cut at its time bound: it had not ended 30 seconds after the service "
            "accepted the request, the time set for one answer (change it with `answer_seconds` under `[turn]` in "
            "config.toml, or the TEVRA_ANSWER_SECONDS environment variable)");
  EXPECT_EQ(started, 3);
  ASSERT_EQ(notices.seen.size(), 2u);
  for (const auto& n : notices.seen) EXPECT_EQ(n.reason, "answer_deadline_before_first_event_30000ms");
}

// Calls the wait directly, without a client or retries. A comment every 20 s stays inside the 30 s
// idle window, so the wait runs to 20 × 30 = 600 s.
TEST(StreamStart, ShorterIdleTimeoutScalesTheBudget) {
  async::ManualClock clock;
  clock.set_auto_advance(true);
  auto source = std::make_unique<EventSource>(
      std::make_unique<ScriptedTransfer>(clock, std::vector<ScriptedTransfer::Piece>{{20s, ":\n"}}, true), clock);
  const FirstEvent first = wait_first_event(*source, 30s, async::CancelToken());
  EXPECT_EQ(first.kind, FirstEvent::Kind::kOverall);
  EXPECT_EQ(first.elapsed, 600s);
}

}  // namespace
}  // namespace tevra::provider

namespace tevra::provider {
namespace {

using tevra::testing::redirect_to;

// After a 401 the credential is read again, and the request is repeated once if the new token
// differs from the refused one.
TEST_F(SendLoop, RouterCredentialIsRecoveredOnceAtMost) {
  struct Case {
    std::string script;
    std::vector<std::string> tokens;  // what the credentials file holds at each read
    std::string want;
    std::vector<std::string> sent;  // the bearer of each request
  };
  // In the first case t1 is refused, t2 is read and refused, and t3 is not sent. In the second the
  // reread gives the same token, so a repeat would be pointless and one request is all. The third
  // recovers with t2; its empty `want` marks an expected success.
  const Case cases[] = {
      {R"([{"status":401,"body":{"error":{"code":"ak_invalid"}},"repeat":true}])",
       {"t1", "t2", "t3"},
       "provider error: Pavix Router access key is invalid or expired",
       {"Bearer t1", "Bearer t2"}},
      {R"([{"status":401,"body":{"error":{"code":"ak_invalid"}},"repeat":true}])",
       {"same", "same"},
       "provider error: Pavix Router access key is invalid or expired",
       {"Bearer same"}},
      {R"([{"status":401,"body":"no"},{"text":"fine"}])", {"t1", "t2"}, "", {"Bearer t1", "Bearer t2"}},
  };
  for (const auto& c : cases) {
    fake_model::FakeModelServer server;
    ASSERT_TRUE(server.start().has_value());
    ASSERT_TRUE(server.set_script_json(nlohmann::json::parse(c.script)).has_value());
    OpenAiCompatClient client;
    client.model = "pavix-router/auto";
    // This key appears in none of the expected requests: for the router, the token from
    // signin_token is sent in its place.
    client.api_key = "configured";
    client.auth_mode = config::AuthMode::BearerToken;
    client.base_url = std::string(config::kRouterChatCompletionsUrl);
    client.env = env();
    // The client keeps the router's own URL, while its transfers go to the local fake server.
    client.env.start = redirect_to(server);
    std::size_t reads = 0;
    // Moves on one token with each read and stays on the last, so an extra read cannot run past
    // the end of the list.
    client.signin_token = [&] { return std::optional<std::string>(c.tokens[std::min(reads++, c.tokens.size() - 1)]); };
    auto result = client.send(hello(), async::CancelToken());
    if (c.want.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.want);
    }
    std::vector<std::string> sent;
    // A request without the header is recorded as an empty string, so it shows up in the
    // comparison below as a mismatch.
    for (const auto& r : server.requests()) sent.push_back(r["headers"].value("authorization", ""));
    EXPECT_EQ(sent, c.sent) << c.script;
  }
}

}  // namespace
}  // namespace tevra::provider
