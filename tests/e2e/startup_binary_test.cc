// Start-up choices and headless output as a user meets them through the real executable: the
// reply language, the environment switches, what a plain run prints and which runs load the HTTP
// library and the environment it loads in, against the scripted model service with HOME in a
// temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "cli/entry.h"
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

// The look at the words before the parse: a prompt option and no help or version query.
TEST(RoadOpensHttpSoon, APromptWithoutAHelpOrVersionQuery) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"-p", "hi"}, true},
      {{"--prompt", "hi"}, true},
      {{"--prompt=hi"}, true},
      {{"-phi"}, true},
      {{"-ph"}, true},  // the prompt "h"
      {{"--verbose", "-p", "-"}, true},
      {{"-p", "hi", "--no-session", "--sse"}, true},
      {{"--help"}, false},
      {{"-h"}, false},
      {{"--version"}, false},
      {{"-V"}, false},
      {{"-p", "hi", "--help"}, false},
      {{"--version", "-p", "hi"}, false},
      {{"-hp", "hi"}, false},
      {{"-Vp", "hi"}, false},
      {{"--", "-p", "hi"}, false},
      {{"--prompted", "hi"}, false},
      {{"--system-prompt", "x"}, false},
      {{"mcp", "list"}, false},
      {{"config"}, false},
      {{"sessions", "list"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"pavix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(road_opens_http_soon(argv), c.expected) << line;
  }
}

class StartupBinary : public BinaryFixture {
 protected:
  StartupBinary() : BinaryFixture("pavix-startup") {}

  void config(const std::string& always_on = "[]") { write_config("always_on = " + always_on + "\n"); }

  testing::PavixRun run(const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = {{"PAVIX_LANGUAGE", std::nullopt}, {"PAVIX_HOME", std::nullopt}, {"TEVRA_DISABLE_MEMORY", std::nullopt}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.limit = 60s;
    return testing::run_pavix(o, args);
  }

  // The whole body of the last chat request, as text.
  std::string last_request_body() {
    const auto requests = server_.requests();
    if (requests.empty()) return {};
    return requests.back()["body"].dump();
  }
};

// The reply language, from the option or from the environment, reaches the system prompt as a
// section of its own; without one the prompt has no such section.
TEST_F(StartupBinary, TheReplyLanguageReachesTheSystemPrompt) {
  config();
  script(json::array({json{{"text", "ok"}, {"repeat", true}}}));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string expected;  // empty: no language section
  };
  const std::vector<Case> cases = {
      {{"-p", "hi", "--language", "Japanese"}, {}, "Always reply in Japanese"},
      {{"-p", "hi"}, {{"PAVIX_LANGUAGE", "French"}}, "Always reply in French"},
      {{"-p", "hi", "--language", "German"}, {{"PAVIX_LANGUAGE", "French"}}, "Always reply in German"},
      {{"-p", "hi"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.empty() ? "no language" : c.expected);
    const auto r = run(c.args, c.env);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string body = last_request_body();
    ASSERT_FALSE(body.empty()) << "no request reached the model";
    if (c.expected.empty()) {
      EXPECT_EQ(body.find("# Language"), std::string::npos) << body;
    } else {
      EXPECT_NE(body.find("# Language\\n" + c.expected), std::string::npos) << body;
    }
  }
}

// TEVRA_DISABLE_MEMORY turns memory off only for a plain yes ("1", "true", "yes", in any case
// and with blanks around): "on" is not one, and leaves memory on.
TEST_F(StartupBinary, MemoryIsTurnedOffOnlyByAPlainYes) {
  config();
  script(json::array({json{{"text", "ok"}, {"repeat", true}}}));
  testing::write_file(work_ / "AGENTS.md", "Remember the marker zebra-1729.\n");
  struct Case {
    std::optional<std::string> value;
    bool memory_loaded;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"on", true}, Case{" ON ", true}, Case{"yes", false}, Case{" YES ", false},
        Case{"1", false}, Case{"True", false}, Case{"off", true}, Case{"maybe", true}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto r = run({"-p", "hi"}, {{"TEVRA_DISABLE_MEMORY", c.value}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(last_request_body().find("zebra-1729") != std::string::npos, c.memory_loaded);
  }
}

// A plain run that ends through the final-answer tool prints the answer's summary.
TEST_F(StartupBinary, APlainRunPrintsTheFinalAnswersSummary) {
  config(R"(["final_answer"])");
  script(json::array({fake_model::tool_call_answer(
                          "f1", "final_answer",
                          {{"summary", "Renamed 3 files."}, {"status", "complete"}, {"artifacts", json::array()}}),
                      json{{"text", "should not be asked"}, {"repeat", true}}}));
  const auto r = run({"-p", "finish up", "--final-answer-tool"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed 3 files.\n") << r.err;

  // A summary the model also wrote out is not printed twice.
  script(json::array(
      {json{{"blocks",
             json::array(
                 {{{"type", "text"}, {"text", "Renamed 3 files."}},
                  {{"type", "tool_use"},
                   {"id", "f2"},
                   {"name", "final_answer"},
                   {"input",
                    {{"summary", "Renamed 3 files."}, {"status", "complete"}, {"artifacts", json::array()}}}}})}},
       json{{"text", "should not be asked"}, {"repeat", true}}}));
  const auto again = run({"-p", "finish up", "--final-answer-tool"});
  ASSERT_FALSE(again.timed_out);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Renamed 3 files.\n") << again.err;
}

// The HTTP library (libcurl with some thirty libraries behind it) is loaded by the runs that ask
// the model and by no other: a help or version query never maps it, whatever else the command line
// holds. The loader's own record of the files it opens (LD_DEBUG=files, on standard error) tells.
TEST_F(StartupBinary, OnlyARunThatAsksTheModelLoadsTheHttpLibrary) {
  config();
  script(json::array({json{{"text", "ok"}, {"repeat", true}}}));
  struct Case {
    std::vector<std::string> args;
    int code;
    bool loads;
    std::string out;  // a piece of standard output
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, false, "pavix "},
      {{"-V"}, 0, false, "pavix "},
      {{"--help"}, 0, false, "--prompt"},
      {{"-h"}, 0, false, "--prompt"},
      {{"-p", "hi", "--help"}, 0, false, "--prompt"},
      {{"--prompt=hi", "-V"}, 0, false, "pavix "},
      {{"-p", "hi", "-h"}, 0, false, "--prompt"},
      {{"config"}, 0, false, ""},
      {{"-p", "hi"}, 0, true, "ok"},
      {{"--prompt=hi"}, 0, true, "ok"},
      {{"--prompt", "hi", "--no-session"}, 0, true, "ok"},
      {{"--verbose", "-phi"}, 0, true, "ok"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = run(c.args, {{"LD_DEBUG", "files"}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("file=libcurl") != std::string::npos, c.loads) << r.err;
  }
}

// The libraries behind the HTTP library read the environment as they load, and a headless run
// loads them early: they see the variables secrets.env adds as they see the process's own, and
// without a secrets.env (when the load starts at once) nothing changes either. GnuTLS, which
// libcurl's RTMP support brings, says so on standard error when GNUTLS_DEBUG_LEVEL asks it to
// while it starts; where the library is built without it there is nothing to see.
TEST_F(StartupBinary, TheHttpLibrarySeesTheVariablesSecretsEnvAdds) {
  config();
  script(json::array({json{{"text", "ok"}, {"repeat", true}}}));
  const std::string said = "Enabled GnuTLS";
  const fs::path secrets = home_ / ".pavix" / "secrets.env";
  const auto own_env = [&](std::optional<std::string> level) {
    const auto r = run({"-p", "hi", "--no-session"}, {{"GNUTLS_DEBUG_LEVEL", level}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    return r.err.find(said) != std::string::npos;
  };
  if (!own_env("2")) GTEST_SKIP() << "the HTTP library loads no GnuTLS here";
  EXPECT_FALSE(own_env(std::nullopt));
  EXPECT_FALSE(own_env("0"));

  struct Case {
    std::string file;  // secrets.env's text
    bool says;
  };
  const std::vector<Case> cases = {
      {"GNUTLS_DEBUG_LEVEL=2\n", true},
      {"# a comment\nOTHER_SECRET=x\nGNUTLS_DEBUG_LEVEL=3\n", true},
      {"OTHER_SECRET=x\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::write_file(secrets, c.file);
    EXPECT_EQ(own_env(std::nullopt), c.says);
  }
  // The process's own variable still wins over the file's.
  testing::write_file(secrets, "GNUTLS_DEBUG_LEVEL=2\n");
  EXPECT_FALSE(own_env("0"));
  fs::remove(secrets);
  EXPECT_FALSE(own_env(std::nullopt));

  // A secrets.env slow to read (here a pipe whose text comes a moment after the run opens it) is
  // still read before the libraries load.
  ASSERT_EQ(::mkfifo(secrets.c_str(), 0600), 0) << std::strerror(errno);
  std::atomic<bool> run_over{false};
  std::thread writer([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    int fd = -1;
    while (fd < 0 && !run_over.load() && std::chrono::steady_clock::now() < give_up) {
      fd = ::open(secrets.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails until the run opens it
      if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    std::this_thread::sleep_for(1s);  // a load that did not wait would be over by now
    const std::string text = "GNUTLS_DEBUG_LEVEL=2\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });
  const bool says = own_env(std::nullopt);
  run_over = true;
  writer.join();
  fs::remove(secrets);
  EXPECT_TRUE(says) << "the libraries loaded before secrets.env was read";
}

// A command line that looks like a headless run but is refused ends at once with the refusal,
// whether or not the library had begun to load.
TEST_F(StartupBinary, ARefusedPromptRunEndsWithItsRefusal) {
  config();
  script(json::array({json{{"text", "ok"}, {"repeat", true}}}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-p"}, "a value is required for '--prompt <PROMPT>'"},
      {{"-p", "hi", "config"}, "--prompt cannot be used with a subcommand"},
      {{"-p", "hi", "--no-such-option"}, "unexpected argument '--no-such-option'"},
      {{"-p", "   "}, "empty prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run(c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(server_.requests().empty()) << "a refused run reached the model";
  }
}

}  // namespace
}  // namespace tevra::cli
