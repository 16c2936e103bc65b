// Skills and agent definitions through the real executable: SKILL.md folders and AGENT.md files
// under a temporary project and home, the scripted model service recording every request.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/platform/process.h"
#include "core/prompt/reminders.h"
#include "core/skills/loaded_skills.h"
#include "tests/support/fake_model_server/fake_model_server.h"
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
// How a run ended: its exit code and its output.
using Finished = tevra::testing::PavixRun;

// One message of a recorded chat request: its role and its text (parts joined).
struct Said {
  std::string role;
  std::string text;
};
// The result holds one entry for each message, in order, so index 0 is the first message the
// program sent. Content that is neither a string nor an array, such as null, gives an empty text
// instead of dropping the entry.
std::vector<Said> said(const json& request) {
  std::vector<Said> out;
  for (const auto& m : request["body"]["messages"]) {
    Said s{m.value("role", ""), {}};
    if (m["content"].is_string()) {
      s.text = m["content"].get<std::string>();
    } else if (m["content"].is_array()) {
      // Parts are joined with nothing between them, and a part without a text field adds nothing,
      // so a needle may match across two parts of one message.
      for (const auto& part : m["content"]) s.text += part.value("text", "");
    }
    out.push_back(std::move(s));
  }
  return out;
}
// The needle has to lie whole within a single message of that role; text split over two messages
// is not found.
bool any_said(const json& request, std::string_view role, std::string_view needle) {
  for (const auto& s : said(request)) {
    if (s.role == role && s.text.find(needle) != std::string::npos) return true;
  }
  return false;
}
// The values go into the front matter unquoted, so a caller can pass YAML syntax as a name or
// description, such as a quoted string or a block scalar. `extra` holds whole lines and has to end
// in a newline, or the closing fence would join its last line.
std::string skill_file(std::string_view name, std::string_view description, std::string_view body,
                       std::string_view extra = "") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n" + std::string(extra) +
         "---\n" + std::string(body);
}

// Base of the fixtures here. The configuration file is written once in SetUp() from `always_on_`
// and `extra_config_`, so a test that changes either one later has to call write_config() again
// before its run. `env_` is read at each spawn and needs no such step.
class SkillsBinary : public BinaryFixture {
 protected:
  SkillsBinary() : BinaryFixture("pavix-skills-e2e") {}
  // A derived fixture that needs other always-on tools sets `always_on_` before calling this,
  // because the configuration is written here.
  void SetUp() override {
    BinaryFixture::SetUp();
    write_config();
  }

  // The default profile on the fake service, `always_on_`, then `extra_config_`.
  void write_config() { BinaryFixture::write_config("always_on = " + always_on_ + "\n" + extra_config_); }

  void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testing::write_file(file, text);
  }

  // Only builds the options and starts nothing, so a caller can still choose the stdio modes.
  // run() pipes all three streams; tests that must act while the program runs spawn the child
  // themselves.
  platform::SpawnOptions spawn(const std::vector<std::string>& args) const {
    platform::SpawnOptions o;
    o.argv = {PAVIX_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = work_;
    std::vector<std::string> env = platform::current_environment();
    // The child starts from the environment of the test process, so values set in a developer's
    // shell would otherwise reach it and change what the run does.
    for (const char* unset : {"TEVRA_LOG", "TEVRA_TRACE_FILE", "PAVIX_MANAGED_DIR", "TEVRA_DISABLE_MEMORY"}) {
      platform::set_env_entry(env, unset, std::nullopt);
    }
    platform::set_env_entry(env, "HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
    // Applied last, so an entry of a test comes after the settings above and can replace them.
    for (const auto& [name, value] : env_) platform::set_env_entry(env, name, value);
    o.env = std::move(env);
    return o;
  }

  // Runs to the end with `input` on standard input (then closed), within a minute.
  Finished run(const std::vector<std::string>& args, const std::string& input = "") {
    // The input is written in one piece before any output is read, so it should stay small enough
    // for the pipe's buffer. An empty input writes zero bytes, which still equals its size.
    platform::SpawnOptions o = spawn(args);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(o);
    if (!child) {
      // The function returns a value, so a fatal ASSERT_* cannot be used in it; the failure is
      // recorded and an empty result handed back.
      ADD_FAILURE() << child.error().to_string();
      return {};
    }
    EXPECT_EQ(::write(child->stdin_fd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The end of input lets a program that reads standard input to its end go on.
    child->close_stdin();
    platform::ReadOptions read;
    read.timeout = 60s;
    // Output is drained before the wait, because a child blocked on a full pipe would never exit.
    auto output = platform::read_output(*child, read);
    auto status = child->wait(60s);
    // A run that outlives the wait is killed with its whole group, so that processes it started do
    // not linger into the next test.
    if (!status) status = child->kill_group();
    // An end without an exit code is reported as -1, which no test here expects.
    return {status->code.value_or(-1), std::move(output.out), std::move(output.err)};
  }

  // The first recorded request whose messages hold `needle` in a message of `role`.
  std::optional<json> request_with(std::string_view role, std::string_view needle) const {
    // Goes through the requests in recorded order, those of earlier runs in the same test
    // included, and returns a copy. Tests that repeat a run therefore note the request count
    // beforehand and search from there instead.
    for (const auto& r : server_.requests()) {
      if (any_said(r, role, needle)) return r;
    }
    return std::nullopt;
  }

  // The only session log of the work folder.
  fs::path session_log() const {
    // A forked skill writes a session log of its own, so this suits only tests with a single
    // session. The size check is not fatal, which is why an empty list gives an empty path rather
    // than reading logs[0].
    std::vector<fs::path> logs;
    for (const auto& e : fs::recursive_directory_iterator(home_ / ".pavix/sessions")) {
      if (e.path().extension() == ".jsonl") logs.push_back(e.path());
    }
    EXPECT_EQ(logs.size(), 1u);
    return logs.empty() ? fs::path() : logs[0];
  }

  // TOML array text, pasted into the configuration as it stands, brackets and quotes included.
  std::string always_on_ = "[]";
  // Follows the `always_on` line in the file, so text meant for another table has to open with
  // that table's header.
  std::string extra_config_;
  // Name and value pairs for the child's environment, applied by spawn().
  std::vector<std::pair<std::string, std::string>> env_;
};

// The tool result only confirms the load; the skill's body travels separately in a user message,
// which the test below checks on its own.
constexpr std::string_view kLoaded =
    "Skill 'review' loaded. Its full instructions follow in a user-role <system-reminder> on the next turn — read that "
    "block; do not re-invoke this skill in the same task.";

// Two runs share one session. The first loads the skill through a tool call and checks how its
// body is delivered; the second resumes that session and asks for the same skill, which has to be
// recognised as already loaded.
TEST_F(SkillsBinary, InlineSkillIsListedLoadedDeliveredAndRememberedOnResume) {
  put(work_ / ".pavix/skills/review/SKILL.md", skill_file("review", "Reviews code", "Check every line.\n"));
  // The test counts on a matched answer being used once: the second request still holds "review
  // please" in its history, yet it must get the plain "ok" and not another tool call.
  script(json::array({{{"match", "review please"},
                       {"blocks", fake_model::tool_call_answer("c1", "skill", {{"name", "review"}})["blocks"]}},
                      {{"match", "review again"},
                       {"blocks", fake_model::tool_call_answer("c2", "skill", {{"name", "review"}})["blocks"]}},
                      {{"text", "ok"}, {"repeat", true}}}));
  Finished first = run({"-p", "review please"});
  ASSERT_EQ(first.code, 0) << first.err;
  auto requests = server_.requests();
  // One request carries the prompt and one carries the tool result back.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(any_said(requests[0], "user", "- review: Reviews code")) << requests[0].dump();
  EXPECT_TRUE(any_said(requests[1], "tool", kLoaded)) << requests[1].dump();
  // The expected head takes its preamble from the program's own constant, so rewording that
  // constant does not break the test. What matters here is the order: reminder tag, skill tag,
  // preamble, base directory, body.
  const std::string block_head = "<system-reminder>\n<skill-instructions name=\"review\">\n" +
                                 std::string(skills::kSkillBlockPreamble) +
                                 "Base directory for this skill: " + (work_ / ".pavix/skills/review").string() +
                                 "\n\nCheck every line.\n";
  bool delivered = false;
  // starts_with() demands that the block opens its message; whatever follows the body is left
  // open.
  for (const auto& s : said(requests[1])) delivered = delivered || (s.role == "user" && s.text.starts_with(block_head));
  EXPECT_TRUE(delivered) << requests[1].dump();
  EXPECT_FALSE(any_said(requests[1], "user", "- review: Reviews code")) << "an announced skill is not listed again";

  // The log's file name without its extension is the session id that `--session` takes.
  const std::string id = session_log().stem().string();
  Finished second = run({"-p", "review again", "--session", id});
  ASSERT_EQ(second.code, 0) << second.err;
  // All requests are searched, the first run's too. That is harmless, because the first run's
  // confirmation does not contain this wording.
  auto resumed = request_with("tool", "is already loaded in this task");
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(any_said(*resumed, "tool", "Skill 'review' is already loaded in this task"));
}

// Adds one skill that runs as a sub-agent. Two markers tell the conversations apart: "please fork"
// is the main prompt, and "FORKBODY" opens the skill's body, which the sub-agent gets as its user
// message.
class ForkSkill : public SkillsBinary {
 protected:
  void SetUp() override {
    SkillsBinary::SetUp();
    put(work_ / ".pavix/skills/forky/SKILL.md",
        skill_file("forky", "Runs apart", "FORKBODY: do the work.\n", "context: fork\n"));
  }
  // The script entry in which the main agent calls the skill. Its call id "f1" turns up again in
  // the session log that the interrupt test reads.
  json fork_call() const {
    return {{"match", "please fork"},
            {"blocks", fake_model::tool_call_answer("f1", "skill", {{"name", "forky"}})["blocks"]}};
  }
};

TEST_F(ForkSkill, SubAgentTextIsTheResult) {
  // The sub-agent answers " done " with a space on each side, while the tool result is compared
  // with "done", so this covers the trimming as well.
  script(json::array(
      {fork_call(), {{"match", "FORKBODY"}, {"text", " done "}}, {{"text", "finished"}, {"repeat", true}}}));
  Finished r = run({"-p", "please fork"});
  ASSERT_EQ(r.code, 0) << r.err;
  bool answered = false;
  for (const auto& req : server_.requests()) {
    // Compared whole, since the substring search of any_said() would also accept the untrimmed
    // text.
    for (const auto& s : said(req)) answered = answered || (s.role == "tool" && s.text == "done");
  }
  EXPECT_TRUE(answered);
  auto sub = request_with("user", "FORKBODY: do the work.");
  ASSERT_TRUE(sub.has_value());
  EXPECT_FALSE(any_said(*sub, "user", "please fork")) << "the fork starts from a conversation of its own";
}

// The failed fork comes back to the model as a tool result, so the run still goes on and exits
// with 0. The script has no "FORKBODY" entry because no sub-agent is expected to ask.
TEST_F(ForkSkill, WithoutASessionLogThereIsNoSiblingSpawner) {
  script(json::array({fork_call(), {{"text", "finished"}, {"repeat", true}}}));
  Finished r = run({"-p", "please fork", "--no-session"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(request_with("tool",
                           "skill 'forky' declared `context: fork` but the runtime has no sibling spawner (headless or "
                           "test fixture?)"))
      << server_.requests().back().dump();
}

TEST_F(ForkSkill, InterruptedCallStopsTheSubAgent) {
  // The fork's answer is held back for 60 seconds, so the interrupt arrives while its request is
  // still open.
  script(json::array({fork_call(),
                      {{"match", "FORKBODY"}, {"text", "late"}, {"stall_before_headers_ms", 60000}},
                      {{"text", "finished"}, {"repeat", true}}}));
  auto child = platform::Child::spawn(spawn({"-p", "please fork"}));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  // The first request is the main agent's and the second the fork's. Signalling before the second
  // one would test an interrupt with no sub-agent at work.
  ASSERT_TRUE(server_.wait_for_requests(2, 30s)) << "the fork's request never came";
  child->signal_group(SIGINT);
  auto status = child->wait(60s);
  if (!status) status = child->kill_group();
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(status->code, 130);
  // The scripted "finished" answer would show up as a third request if the main agent went on
  // after the cancelled call.
  EXPECT_EQ(server_.requests().size(), 2u) << "nobody asks the model anything after the interrupt";

  // The fork's task log ends with its cancellation; the call answered the cancelled error.
  bool fork_cancelled = false;
  // Each task has a folder with its own event log. The fork's is recognised by the skill body in
  // it, and the logs of other tasks leave the result untouched.
  for (const auto& e : fs::directory_iterator(home_ / ".pavix/tasks")) {
    const std::string events = testing::read_file(e.path() / "events.jsonl");
    if (events.find("FORKBODY") != std::string::npos) {
      fork_cancelled = events.find("\"event\":\"task_cancelled\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(fork_cancelled);
  std::string main_log;
  // The fork may have a log here too. The main one is told by the prompt "please fork", which the
  // fork does not inherit.
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".pavix/sessions")) {
    const std::string text = testing::read_file(e.path());
    if (e.path().extension() == ".jsonl" && text.find("please fork") != std::string::npos) main_log = text;
  }
  EXPECT_NE(main_log.find("\"type\":\"tool_result\""), std::string::npos) << main_log;
  // The search is over raw JSON text, so it also fixes the order of the keys: id, is_error,
  // content.
  EXPECT_NE(main_log.find("\"id\":\"f1\",\"is_error\":true,\"content\":\"cancelled\""), std::string::npos) << main_log;
}

TEST_F(ForkSkill, RunsOnTheSkillsModelWithItsEffort) {
  // The skill names the model of a second profile, on the other protocol, and a reasoning effort.
  extra_config_ = "\n[profiles.alt]\nprovider = \"anthropic\"\nmodel = \"alt-model\"\napi_key = \"k\"\nbase_url = \"" +
                  server_.base_url() + "\"\n";
  // SetUp() has already written the configuration without the second profile, so it has to be
  // written again before the run.
  write_config();
  // Takes the place of the fixture's skill at the same path, now with a model and an effort.
  put(work_ / ".pavix/skills/forky/SKILL.md",
      skill_file("forky", "Runs apart", "FORKBODY: do the work.\n", "context: fork\nmodel: alt-model\neffort: high\n"));
  script(
      json::array({fork_call(), {{"match", "FORKBODY"}, {"text", "done"}}, {{"text", "finished"}, {"repeat", true}}}));
  Finished r = run({"-p", "please fork"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto sub = request_with("user", "FORKBODY: do the work.");
  ASSERT_TRUE(sub.has_value());
  // The path shows the protocol in use: /v1/messages for Anthropic, /v1/chat/completions for the
  // main agent's.
  EXPECT_TRUE((*sub)["path"].get<std::string>().ends_with("/v1/messages")) << (*sub)["path"];
  EXPECT_EQ((*sub)["body"]["model"], "alt-model");
  // With no "thinking" in the body, value() gives a null whose "type" is null as well, so the
  // check fails with a message instead of throwing.
  EXPECT_EQ((*sub)["body"].value("thinking", json())["type"], "enabled") << (*sub)["body"].value("thinking", json());
  // The calling agent stays on its own model.
  EXPECT_EQ(server_.requests()[0]["body"]["model"], "fake-model");
  // The answer came over one protocol and has to reach the main agent as a tool message in the
  // other.
  EXPECT_TRUE(request_with("tool", "done").has_value());
}

// A model name the configuration does not know is no error for a forked skill: the fork runs on
// the calling agent's provider, as that model name (its session says so), as skill files have
// always been able to say.
TEST_F(ForkSkill, AModelNamingNoProfileRunsOnTheParentsProviderUnderThatName) {
  // The second name holds a slash, a dot and a colon, which have to come through to the session
  // log unchanged.
  for (const std::string model : {"vendor-model-9", "org/some.model:latest"}) {
    SCOPED_TRACE(model);
    std::error_code ec;
    // The logs of the previous round would otherwise still be there for the search at the end of
    // the loop. The error_code overload keeps a failed removal from throwing.
    fs::remove_all(home_ / ".pavix/sessions", ec);
    // The server keeps the requests of both rounds, so only those from this index on belong to the
    // current one.
    const std::size_t before = server_.requests().size();
    put(work_ / ".pavix/skills/forky/SKILL.md",
        skill_file("forky", "Runs apart", "FORKBODY: do the work.\n", "context: fork\nmodel: " + model + "\n"));
    script(json::array(
        {fork_call(), {{"match", "FORKBODY"}, {"text", "done"}}, {{"text", "finished"}, {"repeat", true}}}));
    Finished r = run({"-p", "please fork"});
    ASSERT_EQ(r.code, 0) << r.err;
    // An agent definition with an unknown model does stop with this wording, as UnknownAgentModel
    // expects; a forked skill must not.
    EXPECT_EQ(r.err.find("was not found"), std::string::npos) << r.err;
    std::optional<json> sub;
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (any_said(requests[i], "user", "FORKBODY: do the work.")) sub = requests[i];
    }
    ASSERT_TRUE(sub.has_value()) << "the fork never asked the model";
    EXPECT_TRUE((*sub)["path"].get<std::string>().ends_with("/v1/chat/completions")) << (*sub)["path"];
    EXPECT_TRUE(any_said(requests.back(), "tool", "done")) << "the fork's answer is the call's result";
    // The fork's own session log names the skill's model.
    std::string fork_log;
    for (const auto& e : fs::recursive_directory_iterator(home_ / ".pavix/sessions")) {
      const std::string text = testing::read_file(e.path());
      if (e.path().extension() == ".jsonl" && text.find("FORKBODY") != std::string::npos) fork_log = text;
    }
    EXPECT_NE(fork_log.find("\"model\":\"" + model + "\""), std::string::npos) << fork_log.substr(0, 600);
  }
}

// Each body has 19000 characters. Five make 95000 and still fit the budget; the sixth brings them
// to 114000, and the block loaded first has to go.
TEST_F(SkillsBinary, SixLargeSkillsDropTheOldestBlock) {
  json answers = json::array();
  for (char c = 'a'; c <= 'f'; ++c) {
    const std::string name(1, c);
    put(work_ / ".pavix/skills" / name / "SKILL.md", skill_file(name, "Skill " + name, std::string(19000, c)));
    // These answers have no "match", so they are handed out in order, one skill load for each
    // request, with call ids "sa" to "sf".
    answers.push_back(fake_model::tool_call_answer(std::string("s") + c, "skill", {{"name", name}}));
  }
  answers.push_back({{"text", "done"}, {"repeat", true}});
  script(answers);
  // The requests go in the script's order only without governance's own judge requests.
  env_.emplace_back("TEVRA_CONTEXT_GOVERNANCE", "0");
  Finished r = run({"-p", "load six", "--no-self-check"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto requests = server_.requests();
  // Request n carries the outcome of n loads: requests[0] has only the prompt, requests[5] five
  // skills and requests[6] all six.
  ASSERT_GE(requests.size(), 7u);
  const json& after_sixth = requests[6];
  EXPECT_TRUE(any_said(after_sixth, "user", prompt::skill_dropped_marker("a"))) << after_sixth.dump().substr(0, 2000);
  // The check above builds its needle with the program's own function, so it cannot notice a
  // change of wording; this one pins the literal text.
  EXPECT_EQ(prompt::skill_dropped_marker("a"),
            "[skill 'a' instructions were dropped from context to stay within the skill-body budget. Re-invoke the "
            "'a' skill if you still need them.]");
  for (const char* kept : {"b", "c", "d", "e", "f"}) {
    EXPECT_TRUE(any_said(after_sixth, "user", "<skill-instructions name=\"" + std::string(kept) + "\">")) << kept;
  }
  // With five skills loaded nothing has been dropped yet, so it is the sixth that causes the drop.
  EXPECT_FALSE(any_said(requests[5], "user", prompt::skill_dropped_marker("a")));
}

// With no arguments the program reads commands from standard input. Besides the two valid skills
// there is a file without front matter, which must turn into a warning in the listing and not into
// a failure.
TEST_F(SkillsBinary, ReplSkillCommandAndListing) {
  put(work_ / ".pavix/skills/review/SKILL.md", skill_file("review", "Reviews code", "Check every line.\n"));
  // The description is a YAML block of two lines, which the listing has to show on one line as
  // "one two". The skill is also written after "review" but listed before it.
  put(work_ / ".pavix/skills/a/SKILL.md", skill_file("a", "|\n  one\n  two", "A body\n"));
  const fs::path broken = work_ / ".pavix/skills/broken/SKILL.md";
  put(broken, "no front matter\n");
  script(json::array({{{"text", "reviewed"}, {"repeat", true}}}));
  // /skills first: the line-mode REPL waits for nothing after a listing command, so a piped
  // /exit right behind it could end the run before the listing is printed.
  Finished r = run({}, "/skills\n/review two words\n/exit\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The words after the command name follow the body, set off by an empty line. The body ends in
  // one newline and the literal here adds the second.
  const std::string expansion = "<command-name>review</command-name>\n\nBase directory for this skill: " +
                                (work_ / ".pavix/skills/review").string() + "\n\nCheck every line.\n\ntwo words";
  // Only /review reaches the model; /skills and /exit are handled by the program itself.
  ASSERT_EQ(server_.requests().size(), 1u);
  // The prompt reaches the model inside the current-request frame.
  bool sent = false;
  for (const auto& s : said(server_.requests()[0])) {
    // The newlines on both sides require the expansion to stand on lines of its own inside the
    // frame, with nothing added to its first or last line.
    sent = sent || (s.role == "user" && s.text.find("\n" + expansion + "\n") != std::string::npos);
  }
  EXPECT_TRUE(sent) << server_.requests()[0].dump();
  const std::string listing =
      "Loaded skills (2):\n  - a — one two\n  - review — Reviews code\n\nWarnings:\n  - parse " + broken.string() +
      ": missing or malformed frontmatter\n";
  // Both streams are searched together, so the test does not depend on which of them the listing
  // goes to.
  EXPECT_NE((r.out + r.err).find(listing), std::string::npos) << r.out << r.err;
}

// Sets up one agent in the project and one in the home folder, so that lookups have to cover both
// places. "reviewer" names its tools, "helper" names none.
class AgentOption : public SkillsBinary {
 protected:
  void SetUp() override {
    // Has to come before SkillsBinary::SetUp(), which writes the configuration from it.
    always_on_ = "[\"read_files\", \"grep\"]";
    SkillsBinary::SetUp();
    put(work_ / ".pavix/agents/reviewer/AGENT.md",
        skill_file("reviewer", "Reviews changes", "You review.", "tools: [read_files, grep]\n"));
    put(home_ / ".pavix/agents/helper/AGENT.md", skill_file("helper", "Helps", "You help."));
    // A marker for the project memory, by which a test can tell whether the memory got into the
    // system prompt.
    put(work_ / "AGENTS.md", "MEMORYMARK\n");
    // The answer for tests that bring no script of their own.
    script(json::array({{{"text", "ok"}, {"repeat", true}}}));
  }
};

// install_skill through the real program: a skill's name becomes a folder of the skill root, so
// only an identifier is installed ("~" and a name holding an escape sequence are skipped).
class InstallSkill : public SkillsBinary {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp() so that the tool is already in the configuration when that is
    // written.
    always_on_ = "[\"install_skill\"]";
    SkillsBinary::SetUp();
  }
};

TEST_F(InstallSkill, OnlyIdentifiersBecomeSkillFolders) {
  // Quoted inside the file, because a bare ~ is null in YAML and would not arrive as a name.
  put(root_ / "src/tilde/SKILL.md", skill_file("'~'", "Home", "x"));
  // The file holds a double-quoted YAML string in which \e stands for the escape character, so the
  // parsed name contains a real control character.
  put(root_ / "src/esc/SKILL.md", skill_file("\"a\\e[2Jb\"", "Escape", "x"));
  put(root_ / "src/fine/SKILL.md", skill_file("fine-1.0", "Fine", "x"));
  script(json::array({{{"match", "install them"},
                       {"blocks", fake_model::tool_call_answer("i1", "install_skill",
                                                               {{"source", (root_ / "src").string()}})["blocks"]}},
                      {{"text", "ok"}, {"repeat", true}}}));
  Finished r = run({"-p", "install them", "--yolo"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Three folders are offered and one is installed; the two refusals do not fail the call.
  auto request = request_with("tool", "Installed 1 skill(s)");
  ASSERT_TRUE(request.has_value()) << server_.requests().back().dump();
  EXPECT_TRUE(any_said(*request, "tool", "  - ~: illegal skill name")) << request->dump();
  EXPECT_TRUE(any_said(*request, "tool", "  - fine-1.0 (from ")) << request->dump();
  std::vector<std::string> installed;
  for (const auto& e : fs::directory_iterator(home_ / ".pavix/skills"))
    installed.push_back(e.path().filename().string());
  // The folder takes its name from the front matter, "fine-1.0", not from the source folder
  // "fine". Comparing the whole list also shows that the refused names left nothing behind.
  EXPECT_EQ(installed, std::vector<std::string>{"fine-1.0"});
}

// The registry tool_search reads holds the tools start-up maps in after its own: expand_output
// while governance is on, and dispatch, whose description lists the named agents, unless the
// session is not recorded (no spawner, so no dispatch).
TEST_F(AgentOption, ToolSearchFindsTheToolsTheLaunchMapsIn) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string governance;
    // Whether the search by tool name, call "s1", is expected to find expand_output.
    bool expand_output;
    // Whether the search for "reviewer", call "s2", is expected to find dispatch, which it can do
    // only through the agent list in that tool's description.
    bool dispatch;
  };
  const std::vector<Case> cases = {
      {"governance on", {}, "1", true, true},
      {"governance off", {}, "0", false, true},
      {"no session", {"--no-session"}, "1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json search = {
        {"type", "tool_use"}, {"id", "s1"}, {"name", "tool_search"}, {"input", {{"query", "expand_output"}}}};
    json agents = {{"type", "tool_use"}, {"id", "s2"}, {"name", "tool_search"}, {"input", {{"query", "reviewer"}}}};
    script(json::array({{{"match", "find the tools"}, {"blocks", json::array({search, agents})}},
                        {{"text", "ok"}, {"repeat", true}}}));
    // Assigned rather than appended, so the setting of the previous case does not stay in the
    // list.
    env_ = {{"TEVRA_CONTEXT_GOVERNANCE", c.governance}};
    std::vector<std::string> args = {"-p", "find the tools"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Finished r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Keyed by call id. Requests of earlier cases are read as well, but they come first, so a
    // later result for the same id replaces theirs.
    std::map<std::string, std::string> results;
    for (const auto& request : server_.requests()) {
      for (const auto& m : request["body"]["messages"]) {
        if (m.value("role", "") == "tool" && m["content"].is_string()) {
          results[m.value("tool_call_id", "")] = m["content"].get<std::string>();
        }
      }
    }
    // Checked before the lookups below, since operator[] on a map would add an empty string for an
    // absent id.
    ASSERT_TRUE(results.contains("s1") && results.contains("s2")) << server_.requests().back().dump().substr(0, 4000);
    // The comparison with a flag works both ways: the tool has to be there when expected and
    // absent when not.
    EXPECT_EQ(results["s1"].find("\"name\": \"expand_output\"") != std::string::npos, c.expand_output) << results["s1"];
    EXPECT_EQ(results["s2"].find("\"name\": \"dispatch\"") != std::string::npos, c.dispatch) << results["s2"];
  }
}

// The list names "helper" from the home folder and "reviewer" from the project. The run ends
// before the model is asked anything.
TEST_F(AgentOption, UnknownNameListsTheAvailableAgents) {
  Finished r = run({"-p", "hi", "--agent", "nobody"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--agent: agent 'nobody' not found. Available agents: helper, reviewer"), std::string::npos)
      << r.err;
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentOption, DefinitionReplacesPromptToolsAndMemory) {
  env_.emplace_back("TEVRA_DISABLE_CONTEXT_FOCUS", "1");  // nothing goes before the prompt's head
  Finished r = run({"-p", "hi", "--agent", "reviewer"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(server_.requests().size(), 1u);
  const json request = server_.requests()[0];
  const auto messages = said(request);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_TRUE(messages[0].text.starts_with("You review.")) << messages[0].text.substr(0, 200);
  EXPECT_EQ(messages[0].text.find("MEMORYMARK"), std::string::npos);
  EXPECT_EQ(messages[0].text.find("coding agent"), std::string::npos) << "the default head is gone";
  const auto tools = fake_model::offered_tool_names(request);
  // Without this check an empty tool list would pass the loop below.
  EXPECT_FALSE(tools.empty());
  for (const auto& t : tools) EXPECT_TRUE(t == "read_files" || t == "grep") << t;
}

// Unlike a forked skill, an agent definition whose model matches nothing in the configuration ends
// the run with an error.
TEST_F(AgentOption, UnknownAgentModel) {
  put(work_ / ".pavix/agents/remote/AGENT.md", skill_file("remote", "Elsewhere", "Body", "model: x\n"));
  Finished r = run({"-p", "hi", "--agent", "remote"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("agent model `x` was not found in builtin, custom, or profiles"), std::string::npos) << r.err;
}

TEST_F(AgentOption, DispatchRunsANamedAgent) {
  script(
      json::array({{{"match", "dispatch it"},
                    {"blocks", fake_model::tool_call_answer(
                                   "d1", "dispatch",
                                   {{"prompt", "WORKERTASK"}, {"label", "check"}, {"agent", "reviewer"}})["blocks"]}},
                   {{"text", "ok"}, {"repeat", true}}}));
  platform::SpawnOptions o = spawn({"-p", "dispatch it", "--sse", "--yolo"});  // dispatch asks otherwise
  o.stdin_mode = platform::Stdio::pipe;  // open input keeps the run going while the worker starts
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  // The worker's request: its prompt without the main conversation (whose later requests name
  // the task too, in the background-task reminder).
  std::optional<json> worker;
  // Each pass waits until one more request has been recorded and then looks through all of them.
  // The loop ends when the worker's request is found or when 30 seconds bring no further request.
  for (std::size_t seen = 1; !worker && server_.wait_for_requests(seen, 30s); ++seen) {
    for (const auto& r : server_.requests()) {
      if (any_said(r, "user", "WORKERTASK") && !any_said(r, "user", "dispatch it")) worker = r;
    }
  }
  // The input was held open only to keep the run alive; closing it lets the program finish.
  child->close_stdin();
  if (!child->wait(60s)) child->kill_group();
  ASSERT_TRUE(worker.has_value()) << "the worker never asked the model";
  const auto messages = said(*worker);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].text.find("You review."), std::string::npos);
  // The first request is the main agent's. The description of its dispatch tool has to name the
  // agent, or the model could not know whom to call.
  const json first = server_.requests()[0];
  bool listed = false;
  for (const auto& t : first["body"]["tools"]) {
    if (t["function"]["name"] == "dispatch") {
      listed = t["function"]["description"].get<std::string>().find("reviewer") != std::string::npos;
    }
  }
  EXPECT_TRUE(listed);
}

// What is offered is the overlap of both lists. The reviewer has read_files and grep, the first
// case turns on read_files, write_file and run_bash, so read_files alone remains. A name that is
// no tool at all is a configuration error instead.
TEST_F(AgentOption, AlwaysOnToolsTheAgentLacksAreNotOffered) {
  struct Case {
    std::string always_on;
    int code;
    std::vector<std::string> offered;
    std::string error;
  };
  const std::vector<Case> cases = {
      // write_file and run_bash are tools, only not the reviewer's.
      {"[\"read_files\", \"write_file\", \"run_bash\"]", 0, {"read_files"}, ""},
      {"[\"read_files\", \"no_such_tool\"]", 1, {}, "discovery.always_on contains unknown tool: no_such_tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.always_on);
    always_on_ = c.always_on;
    // Each case has its own always-on list, so the file is written anew before the run.
    write_config();
    const std::size_t before = server_.requests().size();
    Finished r = run({"-p", "hi", "--agent", "reviewer"});
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code != 0) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      // A run that fails at start-up has no request to look at.
      continue;
    }
    ASSERT_EQ(server_.requests().size(), before + 1);
    EXPECT_EQ(fake_model::offered_tool_names(server_.requests()[before]), c.offered);
  }
}

// The tools of the built-in list, in its order: every sub-agent's own tools.
const std::vector<std::string> kBuiltinToolNames = {
    "read_file",  "ask_user",        "write_file",    "edit_file",          "multi_edit", "patch_file", "run_bash",
    "verify",     "shell_bg_list",   "shell_bg_read", "shell_bg_kill",      "list_dir",   "grep",       "glob",
    "read_files", "search_and_read", "install_skill", "install_mcp_server", "web_fetch",  "web_search", "sleep"};

// The text of a request's message that holds the current request, between its tags.
std::optional<std::string> current_request(const json& request) {
  // The returned text still begins with the opening tag and stops before the closing one, which is
  // enough for callers that only search in it. A message needs both tags to count.
  for (const auto& s : said(request)) {
    const std::size_t open = s.text.find("<current_request>");
    const std::size_t close = s.text.find("</current_request>");
    if (open != std::string::npos && close != std::string::npos) return s.text.substr(open, close - open);
  }
  return std::nullopt;
}

// Starts a sub-agent in four ways and compares its first request with what that kind should get:
// the exact tool list in order, the caller's conversation or none, and its own task as the current
// request.
TEST_F(AgentOption, EveryKindOfSubAgentGetsItsOwnToolList) {
  put(work_ / ".pavix/skills/forky/SKILL.md",
      skill_file("forky", "Runs apart", "FORKBODY " + std::string(170, '.') + " sub-marker\n", "context: fork\n"));
  std::vector<std::string> worker = kBuiltinToolNames;
  // A supervised worker has three more tools than a one-shot sibling, placed after the built-in
  // ones.
  for (const char* name : {"report_progress", "ask_parent", "bg_done"}) worker.emplace_back(name);
  struct Case {
    std::string name;
    json call;  // the main agent's call that starts the sub-agent
    // Compared in order. The named agent's tools follow the built-in list, grep before read_files,
    // although its file lists them the other way round.
    std::vector<std::string> tools;
    bool inherits;  // starts from the calling agent's conversation
  };
  // After the 160 characters the main agent's task reminder quotes of a prompt, so only the
  // sub-agent's own request ends with the marker.
  const std::string task = "SUBTASK " + std::string(170, '.') + " sub-marker";
  const std::vector<Case> cases = {
      {"one-shot sibling", {{"prompt", task}, {"label", "kid"}}, kBuiltinToolNames, true},
      {"supervised worker", {{"prompt", task}, {"label", "kid"}, {"mode", "supervised"}}, worker, true},
      {"named agent",
       {{"prompt", task}, {"label", "kid"}, {"agent", "reviewer"}},
       {"grep", "read_files", "report_progress", "ask_parent", "bg_done"},
       false},
      {"forked skill", json(), kBuiltinToolNames, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null call marks the forked skill, which is started through the skill tool instead of
    // dispatch.
    const json start = c.call.is_null() ? fake_model::tool_call_answer("s1", "skill", {{"name", "forky"}})
                                        : fake_model::tool_call_answer("s1", "dispatch", c.call);
    // The "sub-marker" entry stands before the "start it" one because the request of a sub-agent
    // that inherits the conversation holds both texts.
    script(json::array({{{"match", "sub-marker"}, {"text", "sub done"}},
                        {{"match", "start it"}, {"blocks", start["blocks"]}},
                        {{"text", "ok"}, {"repeat", true}}}));
    const std::size_t before = server_.requests().size();
    // Open input keeps a streamed run going while its background agent starts.
    platform::SpawnOptions o = spawn({"-p", "start it", "--sse", "--yolo"});
    o.stdin_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    std::optional<json> sub;
    for (std::size_t seen = before + 1; !sub && server_.wait_for_requests(seen, 30s); ++seen) {
      const auto requests = server_.requests();
      for (std::size_t i = before; i < requests.size() && !sub; ++i) {
        const auto messages = said(requests[i]);
        // Only the last message counts, since the marker also occurs elsewhere in the main agent's
        // conversation. said() reads message content alone, so the arguments of the dispatch call
        // are not seen here.
        if (!messages.empty() && messages.back().text.find("sub-marker") != std::string::npos) sub = requests[i];
      }
    }
    // A supervised worker lives on until it says it is done: the run is not waited for.
    (void)child->kill_group();
    ASSERT_TRUE(sub.has_value()) << "the sub-agent never asked the model";
    EXPECT_EQ(fake_model::offered_tool_names(*sub), c.tools);
    // The main prompt shows up in the sub-agent's messages exactly when it starts from the
    // caller's conversation.
    EXPECT_EQ(any_said(*sub, "user", "start it"), c.inherits);
    // Its own task, and only that, is the request it works on.
    const auto current = current_request(*sub);
    ASSERT_TRUE(current.has_value()) << sub->dump();
    EXPECT_NE(current->find("sub-marker"), std::string::npos) << *current;
    // This holds for the inheriting kinds too: they see the main prompt as history, not as the
    // request to work on.
    EXPECT_EQ(current->find("start it"), std::string::npos) << *current;
  }
}

}  // namespace
}  // namespace tevra::cli
