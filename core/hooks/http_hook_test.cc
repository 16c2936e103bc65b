/*
 * Runs HTTP hooks against a real server on the loopback interface and checks the outcome, the
 * request that arrived and the log. Most tests go through run_hook_handler, so the handler's time
 * limit and the runner's result are covered along with the request itself. HookServer answers on
 * its own threads and keeps the last recorded request under a mutex, where the test reads it after
 * the hook has returned. The header expansion table needs no server and calls the function
 * directly. Several tests change process-wide state, such as environment variables, and undo it
 * through scoped objects.
 */
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/hooks/handlers.h"
#include "core/hooks/runner.h"
#include "core/hooks/test_log.h"
#include "core/platform/process.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::hooks {
namespace {

using test::count_of;
using test::logged_during;
using namespace std::chrono_literals;

// A loopback server with one route per answer the tests need.
class HookServer {
 public:
  // The routes are registered before loop_.start(), so no request can arrive while the table is
  // still being filled. /500 and /204 set no body, which makes the hook work from the status
  // alone.
  HookServer() {
    server_.Post("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.Post("/403", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(" denied\n", "text/plain");
    });
    server_.Post("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Post("/plain",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("not json", "text/plain"); });
    server_.Post("/record", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the getters run on the test's thread, so both
      // sides take mu_ and the getters return copies.
      std::lock_guard lock(mu_);
      last_body_ = req.body;
      last_authorization_ = req.get_header_value("Authorization");
      last_content_type_ = req.get_header_value("Content-Type");
      res.set_content(R"({"hookSpecificOutput":{"additionalContext":"ctx"}})", "application/json");
    });
    server_.Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Waits at most 500 × 10 ms, about 5 seconds, in short steps, so that shutdown need not wait
      // for the whole delay once stopping_ is set.
      for (int i = 0; i < 500 && !stopping_.load(); ++i) std::this_thread::sleep_for(10ms);
      res.set_content("{}", "application/json");
    });
    auto started = loop_.start();
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded as a failure and the test goes on.
    if (!started) ADD_FAILURE() << started.error();
  }

  std::string url(std::string_view path) const { return loop_.url(path); }
  std::string last_body() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  std::string last_authorization() {
    std::lock_guard lock(mu_);
    return last_authorization_;
  }
  std::string last_content_type() {
    std::lock_guard lock(mu_);
    return last_content_type_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string last_body_, last_authorization_, last_content_type_;
  // Last, so it stops (ending the slow route first) before the state its routes use goes.
  testing::LoopbackServer loop_{std::make_unique<httplib::Server>(), [this] { stopping_.store(true); }};
  // Must stay below loop_: members are initialized in declaration order, and this reference is
  // taken from loop_.
  httplib::Server& server_ = loop_.server();
};

HookInvocation common() { return hook_invocation_new("/s/x.jsonl", "/w", std::nullopt, false, false, false); }

// Passes a new token that nobody cancels, so none of these runs can end as cancelled.
HookRunResult run_http(hook_config::HttpHook hook) {
  return run_hook_handler(HookRunner{}, hook, hook_event::SessionEnd{"exit"}, common(), async::CancelToken());
}

TEST(HttpHook, StatusesAndAnswers) {
  HookServer server;
  struct Case {
    const char* path;
    HookOutcome want;
  };
  // The 500 answer has no body, so its message is built from status, reason phrase and URL. The
  // 403 answer has one, and its surrounding white space is trimmed away.
  const std::vector<Case> cases = {
      {"/500", outcome::Error{"HTTP 500 Internal Server Error from " + server.url("/500"), 500}},
      {"/403", outcome::Error{"denied", 403}},
      {"/204", outcome::Allow{}},
  };
  for (const auto& c : cases) {
    hook_config::HttpHook h;
    h.url = server.url(c.path);
    const HookRunResult r = run_http(h);
    EXPECT_EQ(r.outcome, c.want) << c.path;
    EXPECT_EQ(r.handler_command, "http:" + h.url);
  }

  hook_config::HttpHook plain;
  plain.url = server.url("/plain");
  HookRunResult r;
  // The hook runs inside the capture, and `r` is declared outside it so that the outcome can still
  // be checked afterwards. Text that is not JSON must allow the action and log exactly one
  // warning.
  const std::string log = logged_during([&] { r = run_http(plain); });
  EXPECT_EQ(r.outcome, HookOutcome(outcome::Allow{}));
  EXPECT_EQ(count_of(log, "WARN tevra_core::hooks::runner: http hook body JSON parse failed; treating as allow"), 1u)
      << log;
}

TEST(HttpHook, BodyAndHeaders) {
  HookServer server;
  testing::ScopedEnv token("TOKEN", "abc123");
  hook_config::HttpHook h;
  h.url = server.url("/record");
  h.headers = std::map<std::string, std::string>{{"Authorization", "Bearer ${TOKEN}"}};
  h.allowed_env_vars = std::vector<std::string>{"TOKEN"};
  const HookRunResult listed = run_http(h);
  ASSERT_TRUE(std::holds_alternative<outcome::Allow>(listed.outcome));
  EXPECT_EQ(collect_hook_additional_context({listed}), std::vector<std::string>{"ctx"});
  EXPECT_EQ(server.last_authorization(), "Bearer abc123");
  EXPECT_EQ(server.last_content_type(), "application/json");
  std::string want_body;
  // The expected body is encoded from the same common members and event that run_http uses, so the
  // comparison covers every byte sent.
  ASSERT_TRUE(hook_input_to_json(common(), hook_event::SessionEnd{"exit"}, want_body).has_value());
  EXPECT_EQ(server.last_body(), want_body);

  // Without a list no variable may be expanded, even though TOKEN is still set. The check asks
  // only that the value is absent from the header.
  h.allowed_env_vars.reset();
  ASSERT_TRUE(std::holds_alternative<outcome::Allow>(run_http(h).outcome));
  EXPECT_EQ(server.last_authorization().find("abc123"), std::string::npos) << server.last_authorization();
}

// A project's hook may name a variable that secrets.env set, but never receives its value.
TEST(HttpHook, AProjectHookGetsNoSecretsInItsHeaders) {
  HookServer server;
  testing::ScopedEnv token("PAVIX_HTTP_HOOK_SECRET", "abc123");
  // The set of secret names belongs to the process, so Restore empties it again in its destructor,
  // which also runs when an ASSERT leaves the test early.
  platform::set_secret_env_names({"PAVIX_HTTP_HOOK_SECRET"});
  struct Restore {
    ~Restore() { platform::set_secret_env_names({}); }
  } restore;
  hook_config::HttpHook h;
  h.url = server.url("/record");
  h.headers = std::map<std::string, std::string>{{"Authorization", "Bearer ${PAVIX_HTTP_HOOK_SECRET}"}};
  h.allowed_env_vars = std::vector<std::string>{"PAVIX_HTTP_HOOK_SECRET"};
  // The same hook runs twice and `from_project` is the sole difference. The value must arrive in
  // the first run and be missing in the second, although the variable is listed both times.
  for (bool from_project : {false, true}) {
    const HookRunResult r = run_hook_handler(HookRunner{}, h, hook_event::SessionEnd{"exit"}, common(),
                                             async::CancelToken(), from_project);
    ASSERT_TRUE(std::holds_alternative<outcome::Allow>(r.outcome)) << from_project;
    EXPECT_EQ(server.last_authorization().find("abc123") != std::string::npos, !from_project)
        << server.last_authorization();
  }
}

TEST(HttpHook, SlowAnswerTimesOut) {
  HookServer server;
  hook_config::HttpHook h;
  h.url = server.url("/slow");
  // 300 ms is far below the 5 seconds that the slow route can take, so the limit ends the request
  // first.
  h.timeout_ms = 300;
  EXPECT_EQ(run_http(h).outcome, HookOutcome(outcome::Timeout{}));
}

TEST(HttpHook, RefusedConnectionIsAnError) {
  // A port that was free a moment ago and on which nothing listens.
  int port = 0;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then reads back the choice. The socket never listens and is closed before the
    // hook runs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  hook_config::HttpHook h;
  h.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // The limit is long enough for the refusal to come well before it. A connect failure after the
  // limit would be reported as a Timeout instead of an Error.
  h.timeout_ms = 5000;
  const HookRunResult r = run_http(h);
  const auto* error = std::get_if<outcome::Error>(&r.outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, -1);
  EXPECT_TRUE(error->message.starts_with("http hook: request to " + h.url + " failed: ")) << error->message;
}

TEST(HttpHeaderExpansion, Table) {
  testing::ScopedEnv token("TOKEN", "abc");
  // Removes the variable for the length of the test, so that a value inherited from the
  // environment cannot change the "${UNSET_VAR}-" case.
  testing::ScopedEnv unset("UNSET_VAR", std::nullopt);
  const std::optional<std::vector<std::string>> allowed = std::vector<std::string>{"TOKEN", "UNSET_VAR"};
  struct Case {
    const char* value;
    bool listed;
    const char* want;
  };
  const Case cases[] = {
      {"Bearer ${TOKEN}", true, "Bearer abc"},
      {"Bearer ${TOKEN}", false, "Bearer "},
      {"Bearer $TOKEN!", true, "Bearer abc!"},
      {"$TOKENx", true, "abcx"},  // lower case ends the name
      {"$path and $", true, "$path and $"},
      {"${TOKEN", true, "${TOKEN"},
      {"${}", true, "${}"},
      {"${UNSET_VAR}-", true, "-"},
      {"a\r\nb\n", true, "ab"},
  };
  for (const auto& c : cases) {
    // With `listed` false the function gets no list at all, as opposed to a list that lacks the
    // name.
    EXPECT_EQ(detail::expand_header_value(c.value, c.listed ? allowed : std::nullopt), c.want) << c.value;
  }
  // The length is given explicitly because construction from a plain literal would stop at the NUL
  // and never test its removal.
  EXPECT_EQ(detail::expand_header_value(std::string("a\0b", 3), std::nullopt), "ab");
}

}  // namespace
}  // namespace tevra::hooks
