// The real pavix against a real MCP server, a loopback web server and a real image: "for the
// session" for an MCP tool covers its next calls for a host's --sse `allow_session` (the UI and
// the REPL are tried on a terminal, file_faults_tui_binary_test.cc); a headless fetch of a local address runs when a
// rule the user wrote allows it and otherwise says why it is refused, and one that runs out of time
// names the limit; an attached image of about a megabyte is counted by its pixels; a stdio server
// that never answers is not left behind.
// Every wait is bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "tests/e2e/headless_probe.h"
#include "core/platform/process.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A PNG of `w` x `h` RGB pixels, `raw` its filtered rows, written with its deflate stream in
// stored blocks: as large as its pixels.
bool write_png_stored(const fs::path& path, std::uint32_t w, std::uint32_t h, const std::string& raw) {
  std::uint32_t table[256];
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto chunk = [&](std::string& out, std::string_view type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + data;
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : body) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    out += body;
    be32(out, c ^ 0xffffffffu);
  };
  std::string zlib = "\x78\x01";
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    zlib.push_back(at + n == raw.size() ? '\x01' : '\x00');
    zlib.push_back(static_cast<char>(n & 0xff));
    zlib.push_back(static_cast<char>(n >> 8));
    zlib.push_back(static_cast<char>(~n & 0xff));
    zlib.push_back(static_cast<char>((~n >> 8) & 0xff));
    zlib.append(raw, at, n);
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(zlib, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary);
  out << png;
  return static_cast<bool>(out);
}

// One run with standard input and output piped, read frame by frame.
class SseRun {
 public:
  explicit SseRun(platform::SpawnOptions options) {
    auto child = platform::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
  }
  // The data of the next frame named `event`; none at the end of the output or after 60 s.
  std::optional<json> next(std::string_view event) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const std::size_t end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        const std::string frame = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        out_ += frame + "\n\n";
        const std::size_t data = frame.find("\ndata: ");
        if (frame.starts_with("event: ") && data != std::string::npos && frame.substr(7, data - 7) == event) {
          return json::parse(frame.substr(data + 7));
        }
        continue;
      }
      if (!child_ || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(child_->stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closes the input and waits (bounded) for the end: the exit code and the whole output.
  std::pair<int, std::string> finish() {
    child_->close_stdin();
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(60);
    auto output = platform::read_output(*child_, read);
    auto status = child_->wait(std::chrono::seconds(30));
    if (!status) status = child_->kill_group();
    return {status->code.value_or(-1), out_ + buffer_ + output.out + output.err};
  }

 private:
  std::optional<platform::Child> child_;
  std::string buffer_;
  std::string out_;
};

class ScopesImagesBinary : public BinaryFixture {
 protected:
  ScopesImagesBinary() : BinaryFixture("pavix-scopes") {}

  std::string peer(std::string_view relative) {
    auto path = testing::test_peer(relative);
    if (!path) ADD_FAILURE() << path.error();
    return path ? path->string() : std::string();
  }
  void everything_server() {
    testing::write_file(home_ / ".pavix" / "mcp.json", json{{"servers",
                                                             {{"everything",
                                                               {{"command", "node"},
                                                                {"args", {peer(testing::kServerEverything)}},
                                                                {"trust", "ask"},
                                                                {"timeout_ms", 60000}}}}}}
                                                           .dump());
  }
  testing::PavixRun run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = std::move(env);
    o.env.emplace_back("PAVIX_MANAGED_DIR", std::nullopt);
    o.input = std::move(input);
    return testing::run_pavix(o, args);
  }
  // A call of the server's toggle-simulated-logging, a tool that is not read-only (it asks).
  static json toggle(const std::string& id, const std::string& tool = "toggle-simulated-logging") {
    return {
        {"blocks",
         json::array(
             {{{"type", "tool_use"}, {"id", id}, {"name", "mcp__everything__" + tool}, {"input", json::object()}}})}};
  }
};

// A host's allow_session for an MCP tool lets the tool's next calls run unasked, and only that tool.
TEST_F(ScopesImagesBinary, SseAllowSessionForAnMcpToolCoversItsNextCalls) {
  write_config(
      "always_on = [\"mcp__everything__toggle-simulated-logging\", \"mcp__everything__toggle-subscriber-updates\"]\n");
  everything_server();
  script(json::array({toggle("t1"), toggle("t2"), toggle("u1", "toggle-subscriber-updates"), {{"text", "all done"}}}));
  SseRun live(probe::probe_spawn_options({"-p", "toggle twice", "--sse"}, work_, home_, {{"PAVIX_MANAGED_DIR", ""}}));
  auto ask = live.next("permission_ask");
  ASSERT_TRUE(ask.has_value()) << live.finish().second;
  EXPECT_EQ((*ask)["tool_name"], "mcp__everything__toggle-simulated-logging");
  live.write_line(
      json{{"type", "permission_decision"}, {"request_id", (*ask)["request_id"]}, {"decision", "allow_session"}}
          .dump());
  // The second call of the tool runs unasked; another tool of the same server asks.
  auto next_ask = live.next("permission_ask");
  ASSERT_TRUE(next_ask.has_value());
  EXPECT_EQ((*next_ask)["tool_name"], "mcp__everything__toggle-subscriber-updates");
  live.write_line(
      json{{"type", "permission_decision"}, {"request_id", (*next_ask)["request_id"]}, {"decision", "deny"}}.dump());
  const auto [code, out] = live.finish();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Started simulated"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped simulated logging"), std::string::npos) << out;
}

// A fetch of a local address in a plain headless run: refused with its real class and reason
// when no rule allows it, run when a rule the user wrote allows the host or the tool.
TEST_F(ScopesImagesBinary, AHeadlessLocalFetchRunsWhenTheUsersRuleAllowsIt) {
  write_config("always_on = [\"web_fetch\"]\n");
  testing::LoopbackServer web;
  web.server().Get(
      "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("local page body", "text/plain"); });
  ASSERT_TRUE(web.start().has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/x";
  struct Case {
    const char* what;
    std::optional<json> settings;
    std::vector<std::string> args;
    bool runs;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no rule",
       std::nullopt,
       {},
       false,
       "pavix: tool 'web_fetch' (Read) requires permission: it fetches 127.0.0.1, an address on this machine or its "
       "network; allow it with the rule WebFetch(domain:127.0.0.1) in a settings file"},
      {"the host's rule", json{{"permissions", {{"allow", {"WebFetch(domain:127.0.0.1)"}}}}}, {}, true, ""},
      {"the tool's rule", json{{"permissions", {{"allow", {"WebFetch"}}}}}, {}, true, ""},
      {"the tool's own name", json{{"permissions", {{"allow", {"web_fetch"}}}}}, {}, true, ""},
      {"another host's rule",
       json{{"permissions", {{"allow", {"WebFetch(domain:example.com)"}}}}},
       {},
       false,
       "it fetches 127.0.0.1"},
      {"approval policy never", std::nullopt, {"--approval-policy", "never"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.settings) {
      testing::write_file(home_ / "settings.json", c.settings->dump());
    } else {
      fs::remove(home_ / "settings.json");
    }
    probe::ProbeRun p{std::string("fetch it ") + c.what, "web_fetch", json{{"url", url}}, c.args, work_, home_, {}};
    const probe::ProbeOutcome o = probe::run_probe(server_, p);
    if (c.runs) {
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_NE(o.tool_result.find("local page body"), std::string::npos) << o.tool_result;
    } else {
      EXPECT_EQ(o.tool_result.find("local page body"), std::string::npos) << o.tool_result;
    }
    if (!c.says.empty()) {
      EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
    if (c.args.size() == 2) {
      // Nobody was asked: the model is told why, not that a user refused.
      EXPECT_NE(o.tool_result.find("permission denied: it fetches 127.0.0.1"), std::string::npos) << o.tool_result;
      EXPECT_EQ(o.tool_result.find("denied by user"), std::string::npos) << o.tool_result;
    }
  }
}

// A fetch that runs into its deadline says so and names the limit in force (made short here),
// whether the server never answered or stopped sending in the middle of the body. Both fetches of
// the answer run at once.
TEST_F(ScopesImagesBinary, AFetchThatRunsOutOfTimeSaysTheLimit) {
  write_config("always_on = [\"web_fetch\"]\n");
  testing::write_file(home_ / "settings.json",
                      json{{"permissions", {{"allow", {"WebFetch(domain:127.0.0.1)"}}}}}.dump());
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Holds a request until the test lets it go (at most a minute, far past the fetch's deadline).
  const auto hold = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return released; });
  };
  testing::LoopbackServer web;
  web.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    hold();
    res.set_content("too late", "text/plain");
  });
  web.server().Get("/halfway", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("the first half", 14);
      hold();
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(web.start().has_value());
  const auto fetch = [&](const char* id, const char* path) {
    return json{{"type", "tool_use"},
                {"id", id},
                {"name", "web_fetch"},
                {"input", {{"url", "http://127.0.0.1:" + std::to_string(web.port()) + path}}}};
  };
  script(json::array(
      {{{"blocks", json::array({fetch("f1", "/silent"), fetch("f2", "/halfway")})}}, {{"text", "both gave up"}}}));
  const auto r = run({"-p", "fetch both"}, std::string(), {{"TEVRA_WEB_FETCH_TIMEOUT_SECS", "1"}});
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(server_.requests().size(), 2u) << r.err;
  const std::string results = server_.requests()[1]["body"].dump();
  EXPECT_NE(results.find("web_fetch: request failed: timed out after 1s: "), std::string::npos) << results;
  EXPECT_NE(results.find("web_fetch: failed to read response: timed out after 1s: "), std::string::npos) << results;
}

// A PNG of about a megabyte (noise does not compress) attached to a prompt: the request is
// admitted, the image is sent whole, and the next prompt of the session goes through too.
TEST_F(ScopesImagesBinary, AnAttachedMegabyteImageIsCountedByItsPixels) {
  write_config("always_on = []\n", "supports_vision = true\n");
  const fs::path png = work_ / "screen.png";
  {
    // 600 x 600 RGB noise, stored (not compressed) in one IDAT chunk: about a megabyte.
    const std::uint32_t w = 600, h = 600;
    std::string raw;
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < h; ++y) {
      raw.push_back('\0');
      for (std::uint32_t x = 0; x < 3 * w; ++x) raw.push_back(static_cast<char>(rng() & 0xff));
    }
    ASSERT_TRUE(write_png_stored(png, w, h, raw)) << "cannot write the image";
  }
  ASSERT_GT(fs::file_size(png), 1000000u);
  script(json::array({{{"text", "I see noise."}}, {{"text", "still fine"}}}));
  const auto first = run({"-p", "what is this @screen.png"}, std::string());
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err.find("request admission"), std::string::npos) << first.err;
  EXPECT_EQ(first.out, "I see noise.\n");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0]["body"].dump().find("image/png"), std::string::npos);
  const std::string id = fs::path(first.err.substr(first.err.find("session: ") + 9,
                                                   first.err.find('\n', first.err.find("session: ")) -
                                                       first.err.find("session: ") - 9))
                             .stem()
                             .string();
  const auto second = run({"-p", "and now?", "--session", id}, std::string());
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "still fine\n");
}

// The pids of live processes whose command line holds `mark`.
std::vector<pid_t> processes_with(const std::string& mark) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmd.find(mark) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// A stdio server that never answers `initialize` and ignores the end of its input is stopped
// when the run that started it ends: after -p, `mcp list` and `mcp get`.
TEST_F(ScopesImagesBinary, AServerThatNeverAnswersIsNotLeftBehind) {
  write_config();
  script(json::array({json{{"text", "done"}, {"repeat", true}}}));
  const std::string mark = "never-answers-" + std::to_string(::getpid());
  testing::write_file(
      home_ / ".pavix" / "mcp.json",
      json{{"servers",
            {{"mute",
              {{"command", "node"},
               {"args", {peer(testing::kMcpFixture), "--delay-init", "600000", "--ignore-eof", "--instructions", mark}},
               {"trust", "always"},
               {"timeout_ms", 1500}}}}}}
          .dump());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "hi"}, std::vector<std::string>{"mcp", "list"},
        std::vector<std::string>{"mcp", "get", "mute"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const auto r = run(args, std::string());
    EXPECT_NE(r.code, -1) << r.err;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!processes_with(mark).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    const auto left = processes_with(mark);
    EXPECT_TRUE(left.empty()) << "a server outlived the run: pid " << (left.empty() ? 0 : left.front());
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tevra::cli
