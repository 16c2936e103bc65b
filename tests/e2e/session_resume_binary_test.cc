// Sessions as a user meets them across runs of the real executable: a resume says what did not
// finish (a call cut off by a kill, a turn that failed) and keeps each prompt its own request, a
// session one pavix has open is not opened or rewound by another, and a rewind of files and
// conversation after a background wake turn cuts where the chosen turn began.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process.h"
#include "core/session/writer.h"
#include "tests/e2e/binary_fixture.h"
#include "tests/e2e/front_end_runs.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::session_resume {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json call(const std::string& id, const std::string& tool, json input, const std::string& match = {}) {
  json answer = fake_model::tool_call_answer(id, tool, std::move(input));
  if (!match.empty()) answer["match"] = match;
  return answer;
}

class SessionResume : public BinaryFixture {
 protected:
  void SetUp() override {
    BinaryFixture::SetUp();
    write_config("always_on = [\"run_bash\", \"write_file\"]\n");
  }

  runs::RunPlace place() const {
    // A quick command stays in the foreground however loaded the machine is.
    return runs::RunPlace{home_, work_, {{"TEVRA_BASH_BLOCKING_BUDGET_MS", "600000"}}, {}, 60s};
  }

  fs::path log_of(const std::string& id) const {
    return home_ / ".pavix/sessions" / session::session_cwd_hash(work_.string()) / (id + ".jsonl");
  }

  // The body of the last request that carries `prompt`.
  std::string last_request_with(const std::string& prompt) const {
    const auto requests = server_.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const std::string body = (*it)["body"].dump();
      if (body.find(prompt) != std::string::npos) return body;
    }
    return {};
  }

  // What a request marks as the current request (JSON-escaped, as the body holds it).
  static std::string current_request(const std::string& body) {
    const std::size_t open = body.rfind("<current_request>");
    if (open == std::string::npos) return {};
    return body.substr(open, body.find("</current_request>", open) - open);
  }
};

// pavix killed (SIGKILL) while a command runs: the resume says a call was cut off, names it, and
// the model is shown the call with the note that it was interrupted, instead of no call at all.
TEST_F(SessionResume, ACallCutOffByAKillIsNamedAndShownInterrupted) {
  script(json::array({call("slow1", "run_bash", {{"command", "touch started.txt; exec sleep 30"}}, "run the slow one"),
                      json{{"match", "what happened"}, {"text", "it was cut off"}}}));
  auto first = platform::Child::spawn(
      runs::spawn_options(place(), {"-p", "run the slow one", "--session", "s-kill", "--yolo", "--no-self-check"}));
  ASSERT_TRUE(first.has_value());
  first->close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(work_ / "started.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(work_ / "started.txt")) << "the command did not start within 30 s";
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait(10s).has_value());

  const runs::Ended r = runs::run_plain(place(), {"-p", "what happened", "--session", "s-kill", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  EXPECT_EQ(r.code, 0) << runs::shown(r);
  EXPECT_NE(r.err.find("ended while 1 tool call ran (`run_bash`)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the model is told it was interrupted"), std::string::npos) << r.err;
  const std::string sent = last_request_with("what happened");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.find("\"id\":\"slow1\""), std::string::npos) << "the call is shown: " << sent;
  EXPECT_NE(sent.find("the call was interrupted before completion"), std::string::npos) << sent;
}

// A prompt whose turn failed is not joined to the next prompt: the next request's current request
// is the next prompt alone, the failed one stands before it with a note that its turn failed. In
// the line REPL (one process) and across runs with --continue (the session log).
TEST_F(SessionResume, APromptWhoseTurnFailedStaysItsOwnRequest) {
  const json failing = {{"status", 400}, {"body", {{"error", {{"message", "refused by the service"}}}}}};
  struct Case {
    std::string name;
    std::function<runs::Ended()> second;  // runs the second prompt after the first failed
  };
  const std::vector<Case> cases = {
      {"repl",
       [&] {
         return runs::run_repl(place(), {"--session", "s-repl", "--no-self-check"},
                               "the first question\nthe second question\n");
       }},
      {"continue",
       [&] {
         const runs::Ended failed = runs::run_plain(place(), {"-p", "the first question", "--no-self-check"});
         EXPECT_EQ(failed.code, 1) << runs::shown(failed);
         return runs::run_plain(place(), {"-p", "the second question", "--continue", "--no-self-check"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(json::array({failing, json{{"match", "the second question"}, {"text", "answered"}}}));
    const runs::Ended r = c.second();
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    const std::string sent = last_request_with("the second question");
    ASSERT_FALSE(sent.empty()) << runs::shown(r);
    const std::string current = current_request(sent);
    EXPECT_NE(current.find("the second question"), std::string::npos) << sent;
    EXPECT_EQ(current.find("the first question"), std::string::npos) << "the two prompts were joined: " << current;
    const std::size_t first = sent.find("the first question");
    const std::size_t note = sent.find("failed and stops where it stands");
    EXPECT_NE(first, std::string::npos) << sent;
    EXPECT_NE(note, std::string::npos) << sent;
    EXPECT_LT(first, note);
    EXPECT_LT(note, sent.rfind("<current_request>"));
  }
}

// A run killed before the model answered its prompt: the prompt stays its own request on every
// way back to the session (--continue, --resume with the id, the line REPL): the next request's
// current request is the new prompt alone, the killed one stands before it with the note a failed
// turn gets, and the resume says so on standard error.
TEST_F(SessionResume, APromptKilledBeforeItsAnswerStaysItsOwnRequest) {
  struct Case {
    std::string name;
    std::vector<std::string> first;  // the killed run's arguments
    std::function<runs::Ended()> second;
  };
  const std::vector<Case> cases = {
      {"continue",
       {"-p", "the killed question", "--no-self-check"},
       [&] {
         return runs::run_plain(place(), {"-p", "the next question", "--continue", "--no-self-check"});
       }},
      {"resume",
       {"-p", "the killed question", "--session", "s-killed", "--no-self-check"},
       [&] {
         return runs::run_plain(place(), {"-p", "the next question", "--resume", "s-killed", "--no-self-check"});
       }},
      {"repl",
       {"--session", "s-killed-repl", "--no-self-check"},
       [&] {
         return runs::run_repl(place(), {"--session", "s-killed-repl", "--no-self-check"}, "the next question\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first answer is held back far longer than the test waits: the run is killed first.
    script(
        json::array({json{{"match", "the killed question"}, {"text", "too late"}, {"stall_before_headers_ms", 60000}},
                     json{{"match", "the next question"}, {"text", "answered"}}}));
    const std::size_t before = server_.requests().size();
    auto first = platform::Child::spawn(runs::spawn_options(place(), c.first));
    ASSERT_TRUE(first.has_value());
    if (c.name == "repl") {
      const std::string line = "the killed question\n";
      ASSERT_EQ(::write(first->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    } else {
      first->close_stdin();
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server_.requests().size() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(server_.requests().size(), before) << "the first request did not come within 30 s";
    ::kill(first->pid(), SIGKILL);
    ASSERT_TRUE(first->wait(10s).has_value());

    const runs::Ended r = c.second();
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    EXPECT_NE(r.err.find("ends with a prompt the model never answered"), std::string::npos) << r.err;
    const std::string sent = last_request_with("the next question");
    ASSERT_FALSE(sent.empty()) << runs::shown(r);
    const std::string current = current_request(sent);
    EXPECT_NE(current.find("the next question"), std::string::npos) << sent;
    EXPECT_EQ(current.find("the killed question"), std::string::npos) << "the two prompts were joined: " << current;
    const std::size_t killed = sent.find("the killed question");
    const std::size_t note = sent.find("failed and stops where it stands (the run ended before the model answered it)");
    EXPECT_NE(killed, std::string::npos) << sent;
    EXPECT_NE(note, std::string::npos) << sent;
    EXPECT_LT(killed, note);
    EXPECT_LT(note, sent.rfind("<current_request>"));
  }
}

// pavix killed hard while a background agent it dispatched works: the agent's log, a session log
// of the same folder, is then the newest, and --continue still resumes the user's conversation,
// whatever moment of the agent's life the kill met: its log just made (perhaps empty), the agent
// waiting for its model, the agent running a command.
TEST_F(SessionResume, AKillDuringABackgroundAgentLeavesTheUsersSessionToContinue) {
  write_config("always_on = [\"run_bash\", \"dispatch\"]\n");
  const fs::path folder = log_of("x").parent_path();
  // The logs of the folder other than the user's ones so far.
  std::vector<std::string> users;
  std::set<fs::path> agents_before;
  std::size_t requests_before = 0;
  const auto new_agent_logs = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().extension() != ".jsonl" || agents_before.count(e.path())) continue;
      if (std::find(users.begin(), users.end(), e.path().stem().string()) == users.end()) out.push_back(e.path());
    }
    return out;
  };
  struct Case {
    const char* name;
    json agent;  // the agent's answer
    std::function<bool()> moment;
  };
  const std::vector<Case> cases = {
      {"its log just made",
       {{"text", "never seen"}, {"stall_before_headers_ms", 60000}},
       [&] { return !new_agent_logs().empty(); }},
      {"the agent waiting for its model",
       {{"text", "never seen"}, {"stall_before_headers_ms", 60000}},
       [&] {
         const auto requests = server_.requests();
         for (std::size_t i = requests_before; i < requests.size(); ++i) {
           if (current_request(requests[i]["body"].dump()).find("KIDWORK") != std::string::npos) return true;
         }
         return false;
       }},
      {"the agent running a command",
       fake_model::tool_call_answer("k1", "run_bash", {{"command", "touch kid-started; exec sleep 30"}}),
       [&] { return fs::exists(work_ / "kid-started"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::exists(folder)) {
      for (const auto& p : new_agent_logs()) agents_before.insert(p);
    }
    requests_before = server_.requests().size();
    const std::string id = "s-dispatcher-" + std::to_string(++n);
    users.push_back(id);
    json agent = c.agent;
    agent["match"] = "<current_request>\nKIDWORK";
    agent["repeat"] = true;
    // The agent's own request first: it starts with a copy of the conversation.
    script(json::array(
        {agent, call("d1", "dispatch", {{"prompt", "KIDWORK for the user"}, {"label", "kid"}}, "start the work"),
         json{{"match", "\"task_id\""}, {"text", "waiting for the kid"}, {"repeat", true}},
         json{{"match", "what came of it"}, {"text", "resumed"}}}));
    auto first = platform::Child::spawn(
        runs::spawn_options(place(), {"-p", "start the work", "--session", id, "--yolo", "--no-self-check"}));
    ASSERT_TRUE(first.has_value());
    first->close_stdin();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!c.moment() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(c.moment()) << "the moment did not come within 30 s";
    ::kill(first->pid(), SIGKILL);
    ASSERT_TRUE(first->wait(10s).has_value());
    const auto agents = new_agent_logs();
    ASSERT_EQ(agents.size(), 1u) << "one agent's log per run";
    // The agent's log the newest of the folder, as it is when the agent wrote last before the
    // kill (here the user's turn may have ended after the agent's last record).
    fs::last_write_time(agents.front(), fs::last_write_time(log_of(id)) + 1s);
    agents_before.insert(agents.front());

    const runs::Ended r = runs::run_plain(place(), {"-p", "what came of it", "--continue", "--no-self-check"});
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    EXPECT_NE(r.err.find("continuing session " + id + " ("), std::string::npos) << r.err;
    const std::string sent = last_request_with("what came of it");
    ASSERT_FALSE(sent.empty()) << runs::shown(r);
    EXPECT_NE(sent.find("start the work"), std::string::npos) << "not the user's conversation: " << sent;
    EXPECT_NE(current_request(sent).find("what came of it"), std::string::npos) << sent;
    std::error_code ec;
    fs::remove(work_ / "kid-started", ec);
  }
}

// A headless run that stops a turn because a call needed an approval nobody can give records
// that, not that the user interrupted it: the log and the next request say what stopped it.
TEST_F(SessionResume, AStopForWantOfApprovalIsNotCalledTheUsers) {
  script(json::array({call("w1", "run_bash", {{"command", "make deploy"}}, "deploy it"),
                      json{{"match", "what now"}, {"text", "noted"}}}));
  const runs::Ended refused = runs::run_plain(place(),
                                              {"-p", "deploy it", "--session", "s-unapproved", "--no-self-check"});
  ASSERT_TRUE(refused.in_time) << runs::shown(refused);
  const std::string log = testing::read_file(log_of("s-unapproved"));
  EXPECT_NE(log.find("a tool call needed the user's approval and nobody could give it"), std::string::npos) << log;
  EXPECT_EQ(log.find("The user interrupted the turn above"), std::string::npos) << log;
  const runs::Ended r = runs::run_plain(place(), {"-p", "what now", "--session", "s-unapproved", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  const std::string sent = last_request_with("what now");
  EXPECT_NE(sent.find("nobody could give it"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("The user interrupted the turn above"), std::string::npos) << sent;
}

// A session a running pavix has open is not opened by a second one: that run is refused, naming
// the session and the holder's pid, and its log is untouched; --continue onto it likewise. Once
// the holder has ended, the session opens again. (The holder's answer is held back 10 s, far more
// than the refused runs take.)
TEST_F(SessionResume, ASessionOpenInAnotherProcessIsRefusedNamingIt) {
  script(json::array({json{{"match", "hold it"}, {"text", "held"}, {"stall_before_headers_ms", 10000}},
                      json{{"text", "again"}, {"repeat", true}}}));
  auto holder = platform::Child::spawn(
      runs::spawn_options(place(), {"-p", "hold it", "--session", "s-busy", "--no-self-check"}));
  ASSERT_TRUE(holder.has_value());
  holder->close_stdin();
  ASSERT_TRUE(server_.wait_for_requests(1, 30s)) << "the holder sent nothing";
  const std::string before = testing::read_file(log_of("s-busy"));
  const std::string named = "session s-busy is open in another pavix process (pid " + std::to_string(holder->pid()) +
                            ")";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "me too", "--session", "s-busy"}, {"-p", "me too", "--continue"}}) {
    SCOPED_TRACE(args.back());
    const runs::Ended refused = runs::run_plain(place(), args);
    ASSERT_TRUE(refused.in_time) << runs::shown(refused);
    EXPECT_EQ(refused.code, 1) << runs::shown(refused);
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  }
  EXPECT_EQ(testing::read_file(log_of("s-busy")), before);
  EXPECT_EQ(server_.requests().size(), 1u);

  runs::Ended held;
  runs::pump(*holder, std::chrono::steady_clock::now() + 30s, held, nullptr);
  held = runs::finish(*holder, std::chrono::steady_clock::now() + 30s, std::move(held));
  ASSERT_TRUE(held.in_time && held.code == 0) << runs::shown(held);
  const runs::Ended after = runs::run_plain(place(), {"-p", "now me", "--session", "s-busy", "--no-self-check"});
  EXPECT_EQ(after.code, 0) << runs::shown(after);
  EXPECT_EQ(testing::read_file(log_of("s-busy")).find("me too"), std::string::npos);
}

// A rewind of a session a running pavix has open is refused with the words a second start of it
// gets, in every mode: neither its log nor the files change under the holder. Once the holder has
// ended, the same rewind goes through.
TEST_F(SessionResume, ARewindOfASessionOpenInAnotherProcessIsRefused) {
  script(json::array({call("w1", "write_file", {{"path", "w.txt"}, {"content", "w\n"}}, "write w"),
                      json{{"match", "work/w.txt"}, {"text", "wrote w"}},
                      json{{"match", "hold it"}, {"text", "held"}, {"stall_before_headers_ms", 10000}}}));
  const runs::Ended wrote = runs::run_plain(place(),
                                            {"-p", "write w", "--session", "s-held", "--yolo", "--no-self-check"});
  ASSERT_TRUE(wrote.in_time && wrote.code == 0) << runs::shown(wrote);
  const runs::Ended listed = runs::run_plain(place(), {"sessions", "checkpoints", "--session", "s-held", "--json"});
  ASSERT_EQ(listed.code, 0) << runs::shown(listed);
  const json checkpoints = json::parse(listed.out);
  ASSERT_EQ(checkpoints.size(), 1u) << listed.out;
  const std::string checkpoint = checkpoints[0]["id"];

  auto holder = platform::Child::spawn(
      runs::spawn_options(place(), {"-p", "hold it", "--session", "s-held", "--no-self-check"}));
  ASSERT_TRUE(holder.has_value());
  holder->close_stdin();
  ASSERT_TRUE(server_.wait_for_requests(3, 30s)) << "the holder sent nothing";
  const std::string before = testing::read_file(log_of("s-held"));
  const runs::Ended second = runs::run_plain(place(), {"-p", "me too", "--session", "s-held"});
  const std::size_t at = second.err.find("session s-held is open in another pavix process (pid " +
                                         std::to_string(holder->pid()) + ")");
  ASSERT_NE(at, std::string::npos) << runs::shown(second);
  const std::string refusal = second.err.substr(at, second.err.find('\n', at) - at);
  for (const char* mode : {"conversation", "code", "both"}) {
    SCOPED_TRACE(mode);
    const runs::Ended refused = runs::run_plain(
        place(), {"sessions", "rewind", "--session", "s-held", "--checkpoint", checkpoint, "--mode", mode});
    ASSERT_TRUE(refused.in_time) << runs::shown(refused);
    EXPECT_EQ(refused.code, 1) << runs::shown(refused);
    EXPECT_NE(refused.err.find(refusal), std::string::npos) << refusal << "\n" << runs::shown(refused);
    EXPECT_TRUE(testing::read_file(log_of("s-held")) == before) << "the log changed under its holder";
    EXPECT_EQ(testing::read_file(work_ / "w.txt"), "w\n");
  }

  runs::Ended held;
  runs::pump(*holder, std::chrono::steady_clock::now() + 30s, held, nullptr);
  held = runs::finish(*holder, std::chrono::steady_clock::now() + 30s, std::move(held));
  ASSERT_TRUE(held.in_time && held.code == 0) << runs::shown(held);
  const runs::Ended rewound = runs::run_plain(
      place(), {"sessions", "rewind", "--session", "s-held", "--checkpoint", checkpoint, "--mode", "both"});
  EXPECT_EQ(rewound.code, 0) << runs::shown(rewound);
  EXPECT_FALSE(testing::read_file(log_of("s-held")) == before) << "the rewind left the log as it was";
}

// A background command's end wakes a turn that writes w.txt; the session, resumed, writes r.txt in
// a turn that carries the wake turn's number. A rewind of files and conversation to that turn's
// checkpoint cuts where it began: the wake turn, its checkpoint and its file stay.
TEST_F(SessionResume, ARewindAfterAWakeTurnCutsOnlyTheChosenTurn) {
  script(json::array(
      {call("bg1", "run_bash", {{"command", "sleep 0.3; echo job-done"}, {"background", true}}, "start the job"),
       json{{"after_call", "bg1"}, {"text", "started"}},
       call("w1", "write_file", {{"path", "w.txt"}, {"content", "w\n"}}, "task-notification"),
       json{{"match", "work/w.txt"}, {"text", "noted the job"}},
       call("r1", "write_file", {{"path", "r.txt"}, {"content", "r\n"}}, "write r"),
       json{{"match", "work/r.txt"}, {"text", "wrote r"}}}));
  const runs::Ended woke = runs::run_sse(
      place(), {"-p", "start the job", "--session", "s-wake", "--yolo", "--sse", "--no-self-check"}, "allow");
  ASSERT_TRUE(woke.in_time && woke.code == 0) << runs::shown(woke);
  ASSERT_TRUE(fs::exists(work_ / "w.txt")) << runs::shown(woke);
  const runs::Ended resumed = runs::run_plain(place(),
                                              {"-p", "write r", "--session", "s-wake", "--yolo", "--no-self-check"});
  ASSERT_TRUE(resumed.in_time && resumed.code == 0) << runs::shown(resumed);
  ASSERT_TRUE(fs::exists(work_ / "r.txt"));

  const auto pavix = [&](const std::vector<std::string>& args) {
    const runs::Ended e = runs::run_plain(place(), args);
    EXPECT_TRUE(e.in_time && e.code == 0) << runs::shown(e);
    return e;
  };
  const json listed = json::parse(pavix({"sessions", "checkpoints", "--session", "s-wake", "--json"}).out);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  pavix({"sessions", "rewind", "--session", "s-wake", "--checkpoint", listed[0]["id"], "--mode", "both"});
  EXPECT_FALSE(fs::exists(work_ / "r.txt"));
  EXPECT_TRUE(fs::exists(work_ / "w.txt"));
  const json left = json::parse(pavix({"sessions", "checkpoints", "--session", "s-wake", "--json"}).out);
  ASSERT_EQ(left.size(), 1u) << "the wake turn's checkpoint stays: " << left.dump();
  EXPECT_EQ(left[0]["id"], listed[1]["id"]);
  const std::string log = testing::read_file(log_of("s-wake"));
  EXPECT_NE(log.find("noted the job"), std::string::npos) << "the wake turn's conversation stays";
  EXPECT_EQ(log.find("write r"), std::string::npos) << "the chosen turn goes";
}

}  // namespace
}  // namespace tevra::cli::session_resume
