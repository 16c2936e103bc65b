// What the model is shown of a long conversation, end to end: a resumed session whose fold fails
// keeps what it could not fold, says so in every front end, and never sends a request larger
// than the window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/writer.h"
#include "tests/e2e/front_end_runs.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::context {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What the fold's and the judge's requests say last: the fake service tells them apart by it.
constexpr const char* kFoldMatch = "【新增对话片段】";
constexpr const char* kJudgeMatch = "请输出 JSON 判断";

class ContextRuns : public testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config();
  }

  runs::RunPlace place(std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                       std::chrono::seconds limit = 60s) const {
    return runs::RunPlace{home_, work_, std::move(env), {}, limit};
  }

  fs::path log_of(const std::string& id) const {
    return home_ / ".pavix/sessions" / session::session_cwd_hash(work_.string()) / (id + ".jsonl");
  }

  // A session log as the program writes it: `turns` prompts ("old question i", or `question(i)`),
  // each answered by `answer(i)`.
  void write_session(const std::string& id, std::size_t turns, const std::function<std::string(std::size_t)>& answer,
                     const std::function<std::string(std::size_t)>& question = {}) {
    const fs::path log = log_of(id);
    fs::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    const std::string at = "2026-01-01T00:00:00+08:00";
    out << json{{"type", "header"},
                {"schema_version", 10},
                {"session_id", id},
                {"started_at", at},
                {"cwd", work_.string()},
                {"profile", "fake"},
                {"provider", "openai_compat"},
                {"model", "fake-model"},
                {"tevra_version", "1"}}
               .dump()
        << "\n";
    for (std::size_t i = 0; i < turns; ++i) {
      out << json{{"type", "user_message"},
                  {"at", at},
                  {"content", question ? question(i) : "old question " + std::to_string(i)},
                  {"attachments", json::array()}}
                 .dump()
          << "\n";
      out << json{{"type", "assistant_text"}, {"at", at}, {"text", answer(i)}}.dump() << "\n";
      out << json{{"type", "turn_end"}, {"at", at}, {"stop_reason", "EndTurn"}}.dump() << "\n";
    }
  }

  // The requests of the conversation itself (not the fold's, not the judge's) that carry `prompt`.
  std::vector<std::string> main_requests(const std::string& prompt) const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (!r["body"].is_object() || !r["body"].contains("messages")) continue;
      const std::string body = r["body"].dump();
      if (body.find(prompt) == std::string::npos) continue;
      if (body.find("会话目标边界判官") != std::string::npos || body.find("增量上下文压缩") != std::string::npos)
        continue;
      out.push_back(body);
    }
    return out;
  }
};

// A 100 MB session (a hundred answers of 1 MB) resumed against a service that answers every fold
// with HTTP 500: no request is larger than the window, the earlier conversation that cannot be
// carried is named as left out, and the turn goes on.
TEST_F(ContextRuns, AHundredMegabyteSessionWhoseFoldFailsDropsNothingUnsaid) {
  const std::string megabyte(1000 * 1000, 'y');
  write_session("big", 100, [&](std::size_t i) { return "answer " + std::to_string(i) + "\n" + megabyte; });
  script(json::array({{{"match", kFoldMatch}, {"status", 500}, {"repeat", true}},
                      {{"match", kJudgeMatch}, {"text", "{}"}, {"repeat", true}},
                      {{"text", "answer new"}, {"repeat", true}}}));
  const runs::Ended r = runs::run_plain(place({}, 120s), {"-p", "new question", "--session", "big", "--no-self-check"});
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  EXPECT_EQ(r.code, 0) << runs::shown(r);
  EXPECT_NE(r.out.find("answer new"), std::string::npos) << runs::shown(r);
  const std::size_t warned = r.err.find("[warning:context_fold] context fold failed (provider error: server error 500");
  ASSERT_NE(warned, std::string::npos) << runs::shown(r);
  EXPECT_NE(r.err.find("left out of the model's context", warned), std::string::npos) << runs::shown(r);
  // The window is 256000 tokens, four bytes each: no request body comes near it.
  std::size_t folds = 0;
  for (const auto& req : requests()) {
    const std::string body = req["body"].dump();
    EXPECT_LT(body.size(), 256000u * 4) << body.substr(0, 300);
    folds += body.find("增量上下文压缩") != std::string::npos;
  }
  EXPECT_GE(folds, 1u);
  EXPECT_LE(folds, 4u) << "one fold request (the service's own retries aside), not one per piece";
  EXPECT_EQ(main_requests("new question").size(), 1u);
}

// A session of long questions and short answers whose fold fails: what the request can carry
// begins with one of the model's own answers. The request still opens with a user message, as
// the services require, and tells the model how many earlier messages it does not see.
TEST_F(ContextRuns, AFailedFoldsKeptPartOpensWithANoteOfWhatWasLeftOut) {
  const std::string big(300 * 1000, 'q');
  write_session(
      "long-questions", 10, [](std::size_t i) { return "short answer " + std::to_string(i); },
      [&](std::size_t i) { return "long question " + std::to_string(i) + "\n" + big; });
  for (const char* provider : {"openai_compat", "anthropic"}) {
    SCOPED_TRACE(provider);
    const std::string url = provider == std::string("anthropic") ? server_.base_url()
                                                                 : server_.base_url() + "/v1/chat/completions";
    std::ofstream(home_ / ".pavix/config.toml")
        << "default = \"f\"\n\n[profiles.f]\nprovider = \"" << provider
        << "\"\nmodel = \"fake-model\"\napi_key = \"k\"\nbase_url = \"" << url << "\"\n";
    // A refusal the service's client does not send again: one fold request per run.
    script(json::array({{{"match", kFoldMatch}, {"status", 400}, {"repeat", true}},
                        {{"match", kJudgeMatch}, {"text", "{}"}, {"repeat", true}},
                        {{"text", "answer new"}, {"repeat", true}}}));
    const runs::Ended r = runs::run_plain(place({}, 120s),
                                          {"-p", "new question", "--session", "long-questions", "--no-self-check"});
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    EXPECT_NE(r.err.find("left out of the model's context"), std::string::npos) << runs::shown(r);
    const auto sent = main_requests("new question");
    ASSERT_FALSE(sent.empty()) << runs::shown(r);
    const json body = json::parse(sent.back());
    json first;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") != "system") {
        first = m;
        break;
      }
    }
    EXPECT_EQ(first.value("role", ""), "user") << first.dump().substr(0, 300);
    EXPECT_NE(first.dump().find("earlier messages of this conversation are left out of this request"),
              std::string::npos)
        << first.dump().substr(0, 300);
    EXPECT_EQ(sent.back().find("long question 0"), std::string::npos) << "the oldest question does not fit";
    EXPECT_NE(sent.back().find("short answer 9"), std::string::npos);
  }
}

// A session with a long answer whose fold fails in a form of each front end's own: the request
// still carries the answer (it fits the window), and the user is told the fold failed.
TEST_F(ContextRuns, AFailedFoldKeepsTheConversationAndIsToldInEveryFrontEnd) {
  // With the in-turn threshold at 4000 tokens a 24 KB answer is folded at the next prompt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"TEVRA_GOVERNANCE_INTRA_TURN_TOKENS", "4000"}};
  const std::string answer = "MARKER-LONG-ANSWER\n" + std::string(24 * 1024, 'x');
  const json judge = {{"match", kJudgeMatch}, {"text", "{}"}, {"repeat", true}};
  const json main = {{"text", "answer two"}, {"repeat", true}};
  const std::string anthropic =
      "default = \"msg\"\n\n[profiles.msg]\nprovider = \"anthropic\"\nmodel = \"fake-model\"\n"
      "api_key = \"k\"\nbase_url = \"" +
      server_.base_url() + "\"\n";
  struct Case {
    std::string name;
    json fold;               // how the fold is answered
    bool anthropic = false;  // the Messages service instead of the chat-completions one
  };
  const std::vector<Case> cases = {
      // The whole summary came, then the connection closed before the service said it ended.
      {"plain, a cut stream",
       {{"match", kFoldMatch},
        {"text", R"({"summary":"CUT-SHORT-SUMMARY","facts":[]})"},
        {"cut_after_events", 2},
        {"repeat", true}}},
      {"sse, a summary that is not text",
       {{"match", kFoldMatch}, {"text", R"({"summary":{"text":"nested"},"facts":[]})"}, {"repeat", true}}},
      {"repl, an error event from the Messages service",
       {{"match", kFoldMatch}, {"text", R"({"summary":"x","facts":[]})"}, {"error_after_events", 3}, {"repeat", true}},
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "fold-" + std::to_string(i);
    write_session(id, 1, [&](std::size_t) { return answer; });
    if (c.anthropic) {
      std::ofstream(home_ / ".pavix/config.toml") << anthropic;
    } else {
      write_config();
    }
    script(json::array({c.fold, judge, main}));
    runs::Ended r;
    std::string told;
    switch (i) {
      case 0:
        r = runs::run_plain(place(env), {"-p", "second question", "--session", id, "--no-self-check"});
        told = r.err;
        break;
      case 1:
        r = runs::run_sse(place(env), {"-p", "second question", "--session", id, "--no-self-check", "--sse"}, "allow");
        for (const auto& [name, data] : r.frames) {
          if (name == "warning" && data.value("kind", "") == "context_fold") told += data.value("message", "");
        }
        break;
      default:
        r = runs::run_repl(place(env), {"--session", id, "--no-self-check"}, "second question\n");
        told = r.err + r.out;
        break;
    }
    ASSERT_TRUE(r.in_time) << runs::shown(r);
    EXPECT_EQ(r.code, 0) << runs::shown(r);
    EXPECT_NE(told.find("context fold failed"), std::string::npos) << runs::shown(r);
    const auto sent = main_requests("second question");
    ASSERT_FALSE(sent.empty()) << runs::shown(r);
    EXPECT_NE(sent.back().find("MARKER-LONG-ANSWER"), std::string::npos) << "the answer was not folded, so it stays";
    EXPECT_EQ(sent.back().find("CUT-SHORT-SUMMARY"), std::string::npos) << "a cut answer is not a summary";
  }

  // The full-screen UI: an answer with no JSON at all.
  write_config();
  write_session("fold-tui", 1, [&](std::size_t) { return answer; });
  script(json::array(
      {{{"match", kFoldMatch}, {"text", "Sure, here is a summary of it."}, {"repeat", true}}, judge, main}));
  Launch l;
  l.args = "--session fold-tui --no-self-check";
  l.env = {"TEVRA_GOVERNANCE_INTRA_TURN_TOKENS=4000"};
  auto t = started(l);
  type(*t, "second question\r");
  ASSERT_TRUE(t->wait_for("context fold failed", kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_for("answer two", kWait)) << t->screen_text();
  const auto sent = main_requests("second question");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("MARKER-LONG-ANSWER"), std::string::npos);
  quit(*t);
}

// The system prompt names the folders the model may work in. An added root reaches the very next
// request in the line REPL and the full-screen UI, and resuming a session in place (/resume)
// brings back the roots it had, as --session does.
TEST_F(ContextRuns, AddedRootsReachTheNextRequestAndAResumeBringsThemBack) {
  fs::create_directories(work_ / "extra");
  fs::create_directories(work_ / "extra2");
  const std::string extra = (work_ / "extra").string();
  const std::string extra2 = (work_ / "extra2").string();
  script(json::array({{{"text", "ok"}, {"repeat", true}}}));
  const auto system_of = [&](const std::string& prompt) -> std::string {
    // The first request that carries the prompt: later ones carry it in their history.
    for (const auto& r : requests()) {
      const json& body = r["body"];
      if (!body.is_object() || !body.contains("messages")) continue;
      if (body["messages"].dump().find(prompt) == std::string::npos) continue;
      return body["messages"][0]["role"] == "system" ? body["messages"][0].dump() : body.dump();
    }
    ADD_FAILURE() << "no request for " << prompt;
    return "";
  };
  runs::Ended r = runs::run_repl(place(), {"--session", "s-roots", "--no-self-check"},
                                 "/add-dir extra\nfirst prompt\n/add-dir extra2\nsecond prompt\n");
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  std::string sys = system_of("first prompt");
  EXPECT_NE(sys.find("工作区根目录"), std::string::npos) << sys.substr(0, 2000);
  EXPECT_NE(sys.find(extra), std::string::npos);
  EXPECT_EQ(sys.find(extra2), std::string::npos);
  sys = system_of("second prompt");
  EXPECT_NE(sys.find(extra2), std::string::npos);

  // Another session resumes it in place.
  r = runs::run_repl(place(), {"--no-self-check"}, "/resume s-roots\nthird prompt\n");
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  sys = system_of("third prompt");
  EXPECT_NE(sys.find(extra), std::string::npos) << sys.substr(0, 2000);
  EXPECT_NE(sys.find(extra2), std::string::npos);

  // The full-screen UI.
  auto t = started();
  type(*t, "/add-dir extra\r");
  ASSERT_TRUE(t->wait_for("extra", kWait)) << t->screen_text();
  type(*t, "fourth prompt\r");
  ASSERT_TRUE(t->wait_for("ok", kWait)) << t->screen_text();
  ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  EXPECT_NE(system_of("fourth prompt").find(extra), std::string::npos);
  quit(*t);
}

// Three turns write a.txt, b.txt and c.txt. A rewind to the second turn's checkpoint leaves the
// files as they were before that turn (a.txt alone), in code mode keeping the conversation (a
// mark in the log) and in both modes cutting it where that turn began: through `pavix sessions
// rewind` and through the full-screen UI's rewind box. (The line REPL's is in the engine tests.)
TEST_F(ContextRuns, ARewindLeavesFilesAndConversationAtOnePoint) {
  const auto write = [](const std::string& file) {
    return json{{"blocks", json::array({{{"type", "tool_use"},
                                         {"id", "w_" + file},
                                         {"name", "write_file"},
                                         {"input", {{"path", file}, {"content", file + "\n"}}}}})}};
  };
  const json turns = json::array({write("a.txt"),
                                  {{"text", "wrote a"}},
                                  write("b.txt"),
                                  {{"text", "wrote b"}},
                                  write("c.txt"),
                                  {{"text", "wrote c"}},
                                  {{"text", "ok"}, {"repeat", true}}});
  write_config("[discovery]\nalways_on = [\"write_file\"]\n");
  script(turns);
  runs::Ended r = runs::run_repl(place(), {"--session", "s-rw", "--yolo", "--no-self-check"},
                                 "write one\nwrite two\nwrite three\n");
  ASSERT_TRUE(r.in_time) << runs::shown(r);
  ASSERT_TRUE(fs::exists(work_ / "c.txt")) << runs::shown(r);
  const auto pavix = [&](std::vector<std::string> args) {
    const runs::Ended e = runs::run_plain(place(), args);
    EXPECT_TRUE(e.in_time && e.code == 0) << runs::shown(e);
    return e;
  };
  const json listed = json::parse(pavix({"sessions", "checkpoints", "--session", "s-rw", "--json"}).out);
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  const std::string second = listed[1]["id"];  // newest first

  pavix({"sessions", "rewind", "--session", "s-rw", "--checkpoint", second, "--mode", "code"});
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_FALSE(fs::exists(work_ / "b.txt"));
  EXPECT_FALSE(fs::exists(work_ / "c.txt")) << "the later turn's file goes too";
  const std::string log = testing::read_file(log_of("s-rw"));
  EXPECT_NE(log.find("\"type\":\"rewind_mark\""), std::string::npos);
  EXPECT_NE(log.find("write three"), std::string::npos) << "a rewind of the code keeps the conversation";

  // Files and conversation: the later files (made again here) go, and so do the second and third
  // turns' records, so a resumed conversation no longer says they were written.
  testing::write_file(work_ / "b.txt", "b.txt\n");
  testing::write_file(work_ / "c.txt", "c.txt\n");
  pavix({"sessions", "rewind", "--session", "s-rw", "--checkpoint", second, "--mode", "both"});
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_FALSE(fs::exists(work_ / "b.txt"));
  EXPECT_FALSE(fs::exists(work_ / "c.txt"));
  pavix({"-p", "what is there now", "--session", "s-rw", "--no-self-check"});
  const auto sent = main_requests("what is there now");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("write one"), std::string::npos);
  EXPECT_NE(sent.back().find("wrote a"), std::string::npos);
  for (const char* gone : {"write two", "wrote b", "write three", "wrote c"}) {
    EXPECT_EQ(sent.back().find(gone), std::string::npos) << gone;
  }

  // The full-screen UI's rewind box, in a new session: the second checkpoint, files and
  // conversation.
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) fs::remove(work_ / f);
  script(turns);
  auto t = started();
  for (const char* prompt : {"write one", "write two", "write three"}) {
    type(*t, std::string(prompt) + "\r");
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
  }
  ASSERT_TRUE(t->wait_for("wrote c", kWait)) << t->screen_text();
  ASSERT_TRUE(fs::exists(work_ / "c.txt"));
  t->send("\x1b");
  t->send("\x1b");
  ASSERT_TRUE(t->wait_for("回退到检查点", kWait)) << t->screen_text();
  wait_box_ready(*t);
  type(*t, "\x1b[B");  // the second checkpoint
  type(*t, "b");
  ASSERT_TRUE(t->wait_for("mode: conversation+code", kWait)) << t->screen_text();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_until([&] { return !fs::exists(work_ / "b.txt"); }, kWait)) << t->screen_text();
  ASSERT_TRUE(t->wait_until([&] { return !screen_has(*t, "wrote b"); }, kWait)) << t->screen_text();
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_FALSE(fs::exists(work_ / "c.txt"));
  EXPECT_TRUE(screen_has(*t, "wrote a")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "wrote c")) << t->screen_text();
  quit(*t);
}

// config.toml as the user wrote it: a start heals a missing key by adding it alone, and no later
// start writes the file again; `pavix effort` and `pavix select-model` change only the keys they
// are about. Comments and keys pavix does not know stay.
TEST_F(ContextRuns, ChangesToConfigTomlKeepTheUsersText) {
  const fs::path file = home_ / ".pavix/config.toml";
  const std::string original =
      "# my pavix settings\n"
      "default = \"fake\"  # the service the tests run\n"
      "\n"
      "[profiles.fake]\n"
      "provider = \"openai_compat\"\n"
      "model = \"fake-model\"   # its one model\n"
      "api_key = \"test-key\"\n"
      "base_url = \"" +
      server_.base_url() +
      "/v1/chat/completions\"\n"
      "\n"
      "# tools offered from the start\n"
      "[discovery]\n"
      "always_on = []\n";
  testing::write_file(file, original);
  script(json::array({{{"text", "ok"}, {"repeat", true}}}));
  // Every line of `before`, in order, in `after`.
  const auto keeps = [](const std::string& before, const std::string& after) {
    std::size_t at = 0;
    for (std::size_t from = 0, end; from < before.size(); from = end + 1) {
      end = before.find('\n', from);
      const std::string line = before.substr(from, end - from + 1);
      at = after.find(line, at);
      if (at == std::string::npos) return false;
      at += line.size();
    }
    return true;
  };
  const auto run = [&](std::vector<std::string> args) {
    const runs::Ended r = runs::run_plain(place(), args);
    EXPECT_TRUE(r.in_time && r.code == 0) << runs::shown(r);
  };
  const auto stamp = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL};
  };

  run({"-p", "hello", "--no-session", "--no-self-check"});
  std::string text = testing::read_file(file);
  EXPECT_TRUE(keeps(original, text)) << text;
  EXPECT_EQ(text.size(), original.size() + std::string("api_key_env = \"\"\n").size()) << text;
  EXPECT_NE(text.find("/v1/chat/completions\"\napi_key_env = \"\"\n"), std::string::npos) << text;
  const auto healed = stamp();
  run({"-p", "hello again", "--no-session", "--no-self-check"});
  EXPECT_EQ(testing::read_file(file), text);
  EXPECT_EQ(stamp(), healed) << "a start that has nothing to heal does not write the file";

  // The user adds a key pavix does not know: the commands below keep it too.
  text.insert(text.find("api_key_env"), "colour = \"blue\"  # a key pavix does not know\n");
  testing::write_file(file, text);

  run({"effort", "high"});
  std::string after = testing::read_file(file);
  EXPECT_TRUE(keeps(text, after)) << after;
  EXPECT_EQ(after.size(), text.size() + std::string("reasoning_effort = \"high\"\n").size()) << after;
  text = after;

  run({"select-model", "mine", "--base-url", server_.base_url() + "/v1/chat/completions", "--apikey", "k2"});
  after = testing::read_file(file);
  EXPECT_TRUE(keeps(text, after)) << after;
  EXPECT_NE(after.find("[[custom]]\nmodel = \"mine\""), std::string::npos) << after;
  EXPECT_NE(after.find("[active]\nsource = \"custom\"\nmodel = \"mine\"\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("[repo_search"), std::string::npos) << "no section it did not change: " << after;
  text = after;

  run({"effort", "low"});
  after = testing::read_file(file);
  EXPECT_TRUE(keeps(text, after)) << after;
  EXPECT_NE(after.find("model = \"mine\"\nreasoning_effort = \"low\"\n"), std::string::npos) << after;
}

}  // namespace
}  // namespace tevra::cli::context
