// End-to-end checks of the real executable: command lines with their exact output and exit
// codes, run as child processes with HOME and TEVRA_HOME in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/platform/process.h"
#include "core/platform/sigpipe.h"
#include "core/session/writer.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/json_lines.h"
#include "tests/support/testing/paths.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// What run() and LiveRun::finish() hand back once a child has ended. The code stays at -1 when the
// spawn itself failed; run() also reports -1 for a child that ended without an exit code, as one
// killed by a signal does, while finish() turns that into 128 plus the signal.
struct BinaryRunResult {
  int code = -1;
  std::string out;
  std::string err;
};

using tevra::testing::read_file;

// Fixture that gives a test its own folder tree and, on demand, its own fake model server.
// Googletest builds a new object per test, so nothing carries over between tests. Within one test,
// though, config.toml, session logs, hook logs and the server's recorded requests pile up from run
// to run; tests that loop over cases clear what would disturb the next count, or compare against a
// count taken before the run.
class PavixBinary : public ::testing::Test {
 protected:
  // Lays out home and work as siblings under one root. The program's own files therefore do not
  // land in the workspace, and a path directly under the root is outside the workspace yet still
  // removed at the end; the permission tests rely on such paths.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pavix-cli-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in the buffer it is given, so the
    // string must be mutable and root_ may be taken from it only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    // The overload with an error code reports a failed removal there instead of throwing, so
    // leftovers in the temporary folder cannot turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The binary in the work folder with the temporary home.
  platform::SpawnOptions spawn_options(const std::vector<std::string>& args) const {
    // Starts from the environment of the test process, so PATH and the like still reach the child,
    // and then overrides the entries that would tie a run to the developer's real home or
    // settings. The standard streams are left untouched here, because run() and LiveRun each
    // choose their own modes.
    platform::SpawnOptions options;
    options.argv.push_back(PAVIX_BIN);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = work_;
    auto env = platform::current_environment();
    platform::set_env_entry(env, "HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_LOG", std::nullopt);
    platform::set_env_entry(env, "TEVRA_TRACE_FILE", std::nullopt);
    platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
    options.env = std::move(env);
    return options;
  }

  // Runs the program to its end and collects everything it wrote. No input and empty input are
  // different cases: without a value the stdin mode stays at its default, while an empty string
  // makes a pipe that is closed at once, so the child reads end of input immediately. Tests that
  // mean "nobody is there to answer" pass an empty string.
  BinaryRunResult run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    platform::SpawnOptions options = spawn_options(args);
    if (input) options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().to_string();
      return {};
    }
    if (input) {
      // Small inputs fit in the pipe, so writing before reading cannot stall. A run that exits
      // without reading fails the check below rather than ending the test binary.
      platform::SigpipeBlocked no_sigpipe;
      // One write call has to take the whole input, since there is no loop for the rest. For empty
      // input it writes zero bytes, which equals the size, and the check holds.
      const ssize_t n = ::write(child->stdin_fd(), input->data(), input->size());
      EXPECT_EQ(n, static_cast<ssize_t>(input->size()));
      // Closing the pipe is what the child sees as the end of its input. A run that reads a prompt
      // from `-`, or a line-mode session without /exit, would otherwise wait for more until the
      // time limit.
      child->close_stdin();
    }
    platform::ReadOptions read;
    // Output is drained before the exit is awaited, because a child blocked on a full pipe would
    // never exit. Both steps have their own limit of 30 seconds, and a child still alive after
    // them is killed with its group so that a hang costs a bounded time.
    read.timeout = std::chrono::seconds(30);
    auto output = platform::read_output(*child, read);
    auto status = child->wait(std::chrono::seconds(30));
    if (!status) status = child->kill_group();
    BinaryRunResult r;
    // A child ended by a signal has no exit code and becomes -1 here. That is how a check for code
    // 0, 1 or 2 also catches a crash.
    r.code = status->code.value_or(-1);
    r.out = std::move(output.out);
    r.err = std::move(output.err);
    return r;
  }

  // A config.toml whose default profile talks to the fake model server; `extra` is appended.
  void write_fake_config(const std::string& extra = "") {
    // The server is started on the first call and kept afterwards, so a later call rewrites only
    // config.toml: the script and the recorded requests stay as they are. The server must be
    // running before the file is written, because the file contains its base_url. An empty `extra`
    // stands for a config with an empty always_on list.
    if (!server_) {
      server_ = std::make_unique<fake_model::FakeModelServer>();
      auto started = server_->start();
      ASSERT_TRUE(started.has_value()) << started.error();
      // The default script answers with "done" however often it is asked. Tests that need other
      // answers replace it after write_fake_config has returned.
      ASSERT_TRUE(server_->set_script_json(nlohmann::json::parse(R"([{"text":"done","repeat":true}])")).has_value());
    }
    fs::create_directories(home_ / ".pavix");
    std::ofstream(home_ / ".pavix" / "config.toml")
        << fake_profile_config(server_->base_url(), extra.empty() ? "always_on = []\n" : extra);
  }

  // Waits (at most 20 s) for a request whose last message holds `marker`.
  bool wait_for_request_with(const std::string& marker) const {
    // Polls 2000 times with 10 ms pauses, which makes the 20 seconds. Only the last message is
    // searched, because a request repeats the conversation so far: a marker from an earlier turn
    // would otherwise match later requests as well.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : server_->requests()) {
        const auto& messages = r["body"].value("messages", nlohmann::json::array());
        if (!messages.empty() && messages.back().dump().find(marker) != std::string::npos) return true;
      }
      ::usleep(10 * 1000);
    }
    return false;
  }

  // Every regular file under the sessions folder but the lock a session was held by.
  std::vector<fs::path> session_files() const {
    // A missing sessions folder yields an empty list, so callers can use emptiness to mean that no
    // log was left. The lock file is skipped because it would make that check fail without any log
    // being there.
    std::vector<fs::path> files;
    std::error_code ec;
    const fs::path sessions = home_ / ".pavix" / "sessions";
    if (!fs::exists(sessions, ec)) return files;
    for (const auto& e : fs::recursive_directory_iterator(sessions, ec)) {
      if (e.is_regular_file() && e.path().filename() != "holder.lock") files.push_back(e.path());
    }
    return files;
  }

  // Null until write_fake_config is called. A test may reset it to give the next run a server with
  // no recorded requests and no script left over, and must then call write_fake_config again,
  // since the config on disk still names the previous server.
  std::unique_ptr<fake_model::FakeModelServer> server_;
  fs::path root_;
  fs::path home_;
  fs::path work_;
};

// The leading newline follows the one that ends a usage line, which produces the blank line
// between them. Where the text before it is made of literals alone, the cases wrap this constant
// in std::string, because two character pointers cannot be joined with a plus sign.
constexpr const char* kMoreInfo = "\nFor more information, try '--help'.\n";

// Compares code, stdout and stderr as whole strings, so an additional line on either stream fails
// a case. Command lines that cannot be parsed or combined end with 2, and those that parse but
// cannot be carried out end with 1. No fake config is written here: the cases depend on a home
// without a model profile, a marketplace or an MCP server. The version line is literal too and has
// to move along with the program's version.
TEST_F(PavixBinary, CommandLinesWithTheirExactOutput) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Shared by the errors raised at the top level; errors inside a subcommand spell out that
  // subcommand's own usage. In the two conflict cases the argument given first is also the one
  // named first, which is why swapping the order of the same two options changes the expected
  // text.
  const std::string root_usage = "\nUsage: pavix [OPTIONS] [COMMAND]\n";
  const std::vector<Case> cases{
      {{"--version"}, 0, "pavix 0.7.63+1981.ge7468a5.dirty\n", ""},
      {{"-V", "--yolo"}, 0, "pavix 0.7.63+1981.ge7468a5.dirty\n", ""},
      {{"--yolo", "--sandbox", "read-only"},
       2,
       "",
       "error: the argument '--yolo' cannot be used with '--sandbox <MODE>'\n" + root_usage + kMoreInfo},
      {{"--sandbox", "read-only", "--yolo"},
       2,
       "",
       "error: the argument '--sandbox <MODE>' cannot be used with '--yolo'\n" + root_usage + kMoreInfo},
      {{"-p", "hi", "config"}, 2, "", "pavix: --prompt cannot be used with a subcommand\n"},
      {{"confg"},
       2,
       "",
       "error: unrecognized subcommand 'confg'\n\n  tip: a similar subcommand exists: 'config'\n" + root_usage +
           kMoreInfo},
      {{"frobnicate"}, 2, "", "error: unrecognized subcommand 'frobnicate'\n" + root_usage + kMoreInfo},
      {{"--yoll"},
       2,
       "",
       "error: unexpected argument '--yoll' found\n\n  tip: a similar argument exists: '--yolo'\n" + root_usage +
           kMoreInfo},
      {{"mcp", "add", "x", "--callback-port", "70000"},
       2,
       "",
       "error: invalid value '70000' for '--callback-port <CALLBACK_PORT>': 70000 is not in 0..=65535\n"
       "\nUsage: pavix mcp add [OPTIONS] <NAME> [COMMAND_OR_URL] [ARGS]...\n" +
           std::string(kMoreInfo)},
      {{"mcp", "--yolo"},
       2,
       "",
       "error: 'pavix mcp' requires a subcommand but one was not provided\n"
       "  [subcommands: list, get, test, add, add-json, remove, login, logout, reload, help]\n"
       "\nUsage: pavix mcp [OPTIONS] <COMMAND>\n" +
           std::string(kMoreInfo)},
      {{"mcp", "list", "--plan"},
       2,
       "",
       "error: unexpected argument '--plan' found\n\n  tip: '--plan' is accepted only before the subcommand name\n"
       "\nUsage: pavix mcp list [OPTIONS]\n" +
           std::string(kMoreInfo)},
      {{"plugin", "marketplace", "rm"},
       2,
       "",
       "error: the following required arguments were not provided:\n  <NAME>\n"
       "\nUsage: pavix plugin marketplace remove [OPTIONS] <NAME>\n" +
           std::string(kMoreInfo)},
      {{"bg-kill", "-5"},
       2,
       "",
       "error: unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use '-- -5'\n"
       "\nUsage: pavix bg-kill [OPTIONS] <PID>\n" +
           std::string(kMoreInfo)},
      // Line mode has no sign-in modal: the router model without a sign-in stops the start.
      {{},
       1,
       "",
       "model `pavix-router/auto` has no Ostrel Pavix credential. Sign in to Ostrel Pavix first (start `pavix` in a terminal: its first screen signs you in), or describe your own model service as a profile in `~/.pavix/config.toml` (see \"Pointing pavix at a model service\" in the README), or run `pavix select-model` to pick another model.\n"},
      // A marketplace that was never added.
      {{"plugin", "marketplace", "rm", "x"}, 1, "", "marketplace 'x' not found\n"},
      // A global option after the subcommand's arguments still parses.
      {{"mcp", "login", "fs", "--yolo"}, 1, "", "MCP server `fs` not found in config\n"},
      // Without a command or URL `mcp add` asks, which needs a terminal.
      {{"mcp", "add", "x", "--callback-port", "0"}, 1, "", "IO error: not a terminal\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The arguments are joined for the trace, since a failed comparison of output alone would not
    // tell which of the many cases it belongs to.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const BinaryRunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Holds the help output byte for byte against files in testdata, so a change to any of these texts
// needs the matching file changed too. `--help` and the `help` subcommand share one file, which
// also pins that both print the long form, while `-h` has a file of its own.
TEST_F(PavixBinary, HelpTextsMatchTheReference) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
  };
  const std::vector<Case> cases{
      {{"-h"}, "root_short_help.txt"},        {{"--help"}, "root_long_help.txt"},
      {{"help"}, "root_long_help.txt"},       {{"mcp", "add", "-h"}, "mcp_add_short_help.txt"},
      {{"bg", "--help"}, "bg_long_help.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const BinaryRunResult r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(::tevra::testing::source_path("tests/e2e/testdata") / c.file));
  }
}

// A command that needs a subcommand and gets none must print the same text as with `-h`, but on
// stderr and with code 2. The two runs are compared with each other rather than with stored text.
TEST_F(PavixBinary, CommandRequiringASubcommandAloneShowsItsHelpOnStderr) {
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{{"mcp"}, {"index", "search"}, {"plugin", "marketplace"}, {"sessions"}}) {
    SCOPED_TRACE(cmd.front());
    const BinaryRunResult alone = run(cmd);
    std::vector<std::string> with_help = cmd;
    with_help.push_back("-h");
    const BinaryRunResult help = run(with_help);
    EXPECT_EQ(alone.code, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, help.out);
    // Guards the comparison above, which two empty outputs would also satisfy. The first word
    // alone is looked for, so `index search` has to show a usage that begins with `pavix index`.
    EXPECT_TRUE(help.out.find("Usage: pavix " + cmd.front()) != std::string::npos) << help.out;
  }
}

// The counterpart of HeadlessStartLogsItsMarksInOrder: the words that test searches for in
// debug.log must be absent after a plain subcommand.
TEST_F(PavixBinary, SubcommandsWriteNoStartupMarks) {
  const BinaryRunResult r = run({"config"});
  EXPECT_EQ(r.code, 0);
  const std::string log = read_file(home_ / ".pavix" / "debug.log");
  EXPECT_EQ(log.find("startup phase"), std::string::npos) << log;
}

// Runs in two stages whose order matters. The first table is run with no usable model configured,
// so its errors can appear only if the program stops before it needs a provider. The second stage
// writes the fake config and expects complete runs. Swapping them would break the check in between
// that no sessions folder exists yet.
TEST_F(PavixBinary, HeadlessStartSteps) {
  const fs::path project = home_ / ".pavix" / "sessions" / session::session_cwd_hash(work_.string());
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    std::string err;
  };
  // The prompts count as empty when they hold only blanks, and the ideographic space U+3000 is one
  // of those. Empty prompts end with 2 like other misuse of the command line, while bytes that are
  // not UTF-8 are a failure to read the stream and end with 1.
  const std::vector<Case> before_provider{
      {{"-p", "x", "--continue"},
       std::nullopt,
       1,
       "--continue: no sessions found under " + project.string() +
           ". Run `pavix` to start one, or `pavix sessions list` to inspect.\n"},
      {{"-p", "x", "-r", "s1"},
       std::nullopt,
       1,
       "--resume s1: session not found at " + (project / "s1.jsonl").string() +
           ". List with `pavix sessions list` (sessions are cwd-scoped).\n"},
      // The synthesised config.toml carries an [active] choice; an unknown --profile still stops.
      {{"-p", "x", "--profile", "nope"}, std::nullopt, 1, "profile `nope` not found in config\n"},
      {{"-p", "-"}, std::string(""), 2, "pavix: empty prompt\n"},
      {{"-p", "-"}, std::string(" \t\n\u3000 "), 2, "pavix: empty prompt\n"},
      {{"-p", "  "}, std::nullopt, 2, "pavix: empty prompt\n"},
      {{"-p", "-"}, std::string("\xff\xfe"), 1, "stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : before_provider) {
    SCOPED_TRACE(c.args.back());
    const BinaryRunResult r = run(c.args, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The test has written no config at this point, so the file is the program's own work from the
  // runs above. None of those failed starts may have created a sessions folder.
  EXPECT_NE(read_file(home_ / ".pavix" / "config.toml").find("[active]"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".pavix" / "sessions"));

  // With a usable model the whole run goes through: the answer on stdout, the session line and
  // the resume hint on stderr, and a log that starts with its header.
  write_fake_config();
  // Here `err` is left empty and is not compared, because the session id differs from run to run;
  // the loop checks the fixed parts of stderr around it instead.
  const std::vector<Case> whole_stack{
      {{"-p", "-"}, std::string("  x  "), 0, ""},
      {{"-p", "x", "--reasoning-effort", "high", "--bare"}, std::nullopt, 0, ""},
      {{"-p", "x", "--profile", "fake", "--plan"}, std::nullopt, 0, ""},
  };
  for (const auto& c : whole_stack) {
    SCOPED_TRACE(c.args.back());
    const BinaryRunResult r = run(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "done\n");
    // The session line must point into the folder derived from the working directory, the same
    // `project` path the first table expects in its error messages. The next check ties the end of
    // that line to the resume hint directly below it.
    EXPECT_TRUE(r.err.starts_with("session: " + project.string() + "/")) << r.err;
    EXPECT_NE(r.err.find(".jsonl\nResume this session with:\n  pavix --session "), std::string::npos) << r.err;
  }
  const auto logs = session_files();
  EXPECT_FALSE(logs.empty());
  // The three runs share one home, so their logs are looked at together here. The extension filter
  // is needed because session_files also returns files that are not logs.
  for (const auto& log : logs) {
    if (log.extension() == ".jsonl") {
      EXPECT_TRUE(read_file(log).starts_with("{\"type\":\"header\"")) << log;
    }
  }
}

// Input nested twenty thousand deep, whichever door it comes through, is refused or passed over
// with a message; it never ends the process with a signal.
TEST_F(PavixBinary, DeepInputNeverEndsTheProcess) {
  // The nesting is balanced: 20000 opening brackets followed by 20000 closing ones, and a dotted
  // name of "a" plus 19999 times ".a", which is 20000 parts. Depth is thus the only thing wrong
  // with the input, and a parser cannot reject it for a missing bracket.
  constexpr int kDeep = 20000;
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string deep_json = repeat("[", kDeep) + repeat("]", kDeep);
  const std::string dotted = "a" + repeat(".a", kDeep - 1);

  // The configuration file, read before anything else starts.
  for (const std::string& config : {dotted + " = 1\n", "[" + dotted + "]\n", "x = " + deep_json + "\n"}) {
    // Three ways to reach the same depth in TOML are tried: a dotted key, a table header and a
    // nested array. Code 1 is the point of the check as much as the message, since run() would
    // report -1 for a process ended by a stack overflow signal.
    fs::create_directories(home_ / ".pavix");
    std::ofstream(home_ / ".pavix" / "config.toml") << config;
    const BinaryRunResult r = run({"-p", "x", "--no-session"});
    EXPECT_EQ(r.code, 1) << config.substr(0, 20) << ": " << r.err;
    EXPECT_NE(r.err.find("recursion limit exceeded"), std::string::npos) << config.substr(0, 20) << ": " << r.err;
  }

  // What the model service streams: both protocols, and the tool input the model writes.
  write_fake_config();
  // One scripted reply with the outcome it must lead to. An empty out_end or err_part matches any
  // text, because ends_with and find both succeed for an empty string; such a field simply asks
  // nothing.
  struct Case {
    std::string name;
    std::string config;  // extra profile settings; empty for the chat-completions profile
    nlohmann::json script;
    int code;
    std::string out_end;
    std::string err_part;
  };
  // Has to be built after write_fake_config, because it needs the address of the running server.
  // It replaces the whole config file, so the run speaks the other protocol with the same fake
  // server.
  const std::string anthropic_profile =
      "default = \"msg\"\n\n[profiles.msg]\nprovider = \"anthropic\"\n"
      "model = \"fake-model\"\napi_key = \"k\"\nbase_url = \"" +
      server_->base_url() + "\"\n";
  // Builds one raw server-sent event: the name, the data and the blank line that ends it. The raw
  // form lets a case put text on the wire that the JSON script format would not produce by itself.
  auto sse = [](std::string_view name, const std::string& data) {
    return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
  };
  // The three cases end differently. A deep member in a ping is passed over and the answer still
  // arrives; a deep chat chunk fails the run with code 1; a deep tool input is the model's
  // mistake, so the run goes on to the next answer and ends with 0.
  const std::vector<Case> cases = {
      {"a ping with a deep member", anthropic_profile,
       nlohmann::json::array(
           {{{"raw_events",
              {sse("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})"),
               sse("ping", R"({"type":"ping","x":)" + deep_json + "}"),
               sse("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})"),
               sse("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"done"}})"),
               sse("content_block_stop", R"({"index":0})"),
               sse("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})"),
               sse("message_stop", "{}")}}}}),
       0, "done\n", ""},
      {"a chat chunk with a deep member", "",
       nlohmann::json::array({{{"raw_events", {"data: {\"x\":" + deep_json + "}\n\n"}}}}), 1, "",
       "recursion limit exceeded"},
      {"a tool input nested deep", "",
       nlohmann::json::array(
           {{{"blocks", {{{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input_json", deep_json}}}}},
            {{"text", "done"}}}),
       0, "done\n", ""},
  };
  for (const auto& c : cases) {
    if (!c.config.empty()) std::ofstream(home_ / ".pavix" / "config.toml") << c.config;
    ASSERT_TRUE(server_->set_script_json(c.script).has_value()) << c.name;
    const BinaryRunResult r = run({"-p", "x", "--no-session"});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.ends_with(c.out_end)) << c.name << ": " << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << ": " << r.err;
    // Puts the default profile back after a case that replaced config.toml, as the following cases
    // rely on it. The server and its address do not change.
    if (!c.config.empty()) write_fake_config();
  }

  // A settings file too deep to read stops the run with the reader's message (nothing the user
  // wrote is dropped in silence); what a hook prints is passed over and the run goes on.
  ASSERT_TRUE(server_->set_script_json(nlohmann::json::parse(R"([{"text":"done","repeat":true}])")).has_value());
  // The deep text goes to a file because the hook's command prints it with cat. It lies under the
  // root, outside both home and workspace, so that the program does not come across it in any
  // other way.
  std::ofstream(root_ / "deep.json") << deep_json;
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"deep settings", R"({"permissions":{"allow":)" + deep_json + "}}"},
      {"a hook printing deep JSON", R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"cat )" +
                                        (root_ / "deep.json").string() + R"("}]}]}})"},
  };
  for (const auto& [name, text] : settings) {
    // Settings are read from the folder named by TEVRA_HOME itself, not from .pavix below it where
    // config.toml lives. The second case overwrites the first one's file.
    std::ofstream(home_ / "settings.json") << text;
    const BinaryRunResult r = run({"-p", "x", "--no-session"});
    if (name == "deep settings") {
      EXPECT_EQ(r.code, 1) << name << ": " << r.err;
      EXPECT_NE(r.err.find("recursion limit exceeded at line 1 column"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "") << name;
      continue;
    }
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, "done\n") << name;
  }
}

// Without a session the program has neither a session line nor a resume hint to print, hence the
// completely empty stderr, which the runs in HeadlessStartSteps do not have.
TEST_F(PavixBinary, NoSessionCreatesNothingUnderTheSessionsFolder) {
  write_fake_config();
  const BinaryRunResult r = run({"-p", "x", "--no-session"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home_ / ".pavix" / "sessions"));
  const std::string log = read_file(home_ / ".pavix" / "debug.log");
  // The phase is still logged without a session, but with nothing loaded. The search is cut at the
  // end of that line so that a count belonging to another mark cannot satisfy it.
  const std::size_t at = log.find("phase=\"session_loaded\"");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("count=0"), std::string::npos) << log;
}

// A phase after the session fails: the log this run created goes again, a resumed log stays.
TEST_F(PavixBinary, FailedStartLeavesNoEmptyLog) {
  // The same folder is used in both halves. The loop lets starts fail after the session has been
  // opened; the part after it repeats such a failure on a log that existed before, which has to
  // survive.
  const fs::path project = home_ / ".pavix" / "sessions" / session::session_cwd_hash(work_.string());
  struct Case {
    std::string extra;
    std::vector<std::string> args;
    std::string err;
  };
  // An empty `err` marks the settings case. Its message ends with the JSON parser's own words, so
  // the loop checks its prefix rather than the complete text.
  const std::vector<Case> cases{
      {"always_on = [\"nope\"]\n", {"-p", "x"}, "discovery.always_on contains unknown tool: nope\n"},
      {"", {"-p", "x", "--settings", "{\"permissions\": "}, ""},
      {"", {"-p", "x", "--agent", "reviewer"}, "--agent: agent 'reviewer' not found. Available agents: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    write_fake_config(c.extra);
    const BinaryRunResult r = run(c.args);
    EXPECT_EQ(r.code, 1);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    // Two conditions are compared with each other: the prefix must be present exactly when the
    // case has no fixed message. A case with a fixed message therefore also fails if the settings
    // error shows up in its place.
    EXPECT_EQ(r.err.rfind("--settings: invalid --settings JSON: ", 0) == 0, c.err.empty()) << r.err;
    EXPECT_TRUE(session_files().empty());
    // Stricter than the line above, which ignores the lock file: here nothing at all may remain in
    // the folder. The folder itself does stay, as is_empty would throw if it were missing, and the
    // next step writes into it.
    EXPECT_TRUE(fs::is_empty(project));
  }

  const std::string header = "{\"type\":\"header\"}\n";
  // Plants a minimal log for the resumed run. Opening a file does not create folders, so this
  // depends on the project folder that the failed starts above have left behind.
  std::ofstream(project / "s1.jsonl") << header;
  write_fake_config("always_on = [\"nope\"]\n");
  const BinaryRunResult r = run({"-p", "x", "-r", "s1"});
  EXPECT_EQ(r.err, "discovery.always_on contains unknown tool: nope\n");
  // The whole file is compared, so a resumed log may be neither removed nor extended when the
  // start fails.
  EXPECT_EQ(read_file(project / "s1.jsonl"), header);
}

// A headless run loads the HTTP library beside its start-up; one that fails before its first
// request ends while the loading may still be running, and must still end with its own code.
TEST_F(PavixBinary, AFailedHeadlessStartEndsCleanlyWhileTheHttpLibraryLoads) {
  // The overlap depends on timing, so the start is repeated 100 times. The unknown agent makes it
  // fail before a request is sent, and a crash while exiting would show up as -1 instead of 1. The
  // first bad run stops the loop and names its number.
  write_fake_config();
  for (int i = 0; i < 100; ++i) {
    const BinaryRunResult r = run({"-p", "x", "--agent", "reviewer"});
    ASSERT_EQ(r.code, 1) << "run " << i << ": " << r.err;
  }
}

// A resumed log is read into the conversation and appended to; what it held stays. Its last
// prompt, which nothing answered, stays a turn of its own, told as failed.
TEST_F(PavixBinary, ResumedLogIsRestoredAndKept) {
  // The folder name comes from the working directory, and the program looks for `-r s1` in exactly
  // this folder. A log planted anywhere else would be reported as not found.
  const fs::path project = home_ / ".pavix" / "sessions" / session::session_cwd_hash(work_.string());
  fs::create_directories(project);
  const std::string log_text = "{\"type\":\"user_message\",\"at\":\"2025-03-14T16:15:02+08:00\",\"content\":\"hi\"}\n";
  std::ofstream(project / "s1.jsonl") << log_text;
  write_fake_config();
  const BinaryRunResult r = run({"-p", "x", "-r", "s1"});
  EXPECT_TRUE(r.err.starts_with("warning: the session log " + (project / "s1.jsonl").string() +
                                " ends with a prompt the model never answered"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("session: " + (project / "s1.jsonl").string() +
                              "\nResume this session with:\n  pavix --session s1\n"))
      << r.err;
  // Only the beginning is compared, because the run appends its own records behind the old ones.
  // Whatever the file held must still be there byte for byte.
  EXPECT_TRUE(read_file(project / "s1.jsonl").starts_with(log_text));
  ASSERT_EQ(server_->requests().size(), 1u);
  // The restored prompt is in the conversation, but not in the current request.
  const std::string messages = server_->requests()[0]["body"]["messages"].dump();
  EXPECT_NE(messages.find("hi"), std::string::npos) << messages;
  // The text searched is dumped JSON, so a line break inside a message appears as a backslash and
  // an n; the literal doubles the backslash for that reason. The closing quote ends the match
  // right after the old prompt, which must not stand where the new prompt belongs.
  EXPECT_EQ(messages.find("<current_request>\\nhi\""), std::string::npos) << messages;
  const std::string log = read_file(home_ / ".pavix" / "debug.log");
  const std::size_t at = log.find("phase=\"session_loaded\"");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  // The planted file held one record, but two entries are expected after loading.
  EXPECT_NE(line.find("count=2"), std::string::npos) << line;
}

TEST_F(PavixBinary, HeadlessStartLogsItsMarksInOrder) {
  write_fake_config();
  const BinaryRunResult r = run({"-p", "hi"});
  EXPECT_EQ(r.code, 0);
  const std::string log = read_file(home_ / ".pavix" / "debug.log");
  // The expected marks in the order the start passes through them. The loop takes the next mark
  // line each time, whatever its name, so a phase that is added, dropped or moved anywhere before
  // the last entry fails at that position and needs a change in this list.
  const std::vector<std::string> phases{
      "tracing_init",          "secrets_env_loaded", "cli_parsed",      "config_loaded",  "prompt_resolved",
      "session_resolved",      "build_stack_start",  "provider_built",  "session_loaded", "memory_loaded",
      "plugins_loaded",        "skills_loaded",      "agents_loaded",   "index_skipped",  "mcp_ready",
      "settings_hooks_loaded", "discovery_ready",    "build_stack_done"};
  std::size_t at = 0;
  for (const auto& phase : phases) {
    const std::size_t found = log.find("startup phase pid=", at);
    ASSERT_NE(found, std::string::npos) << phase << "\n" << log;
    const std::size_t line_end = log.find('\n', found);
    const std::string line = log.substr(found, line_end - found);
    EXPECT_NE(line.find("phase=\"" + phase + "\" elapsed_ms="), std::string::npos) << line;
    EXPECT_NE(line.find(" took_ms="), std::string::npos) << line;
    // Moving on to the end of the line makes the next search find the following mark. Marks after
    // the last expected one are not examined.
    at = line_end;
  }
}

// A headless run the test talks to while it runs: SSE frames read from stdout as they come,
// decision lines written to stdin.
class LiveRun {
 public:
  // Takes the options by value and sets the three streams to pipes, as the methods below need
  // them. A spawn failure is recorded with ADD_FAILURE, since the fatal assertions contain a
  // return that a constructor does not allow. child_ then stays empty, and the waiting methods
  // give up at once.
  explicit LiveRun(platform::SpawnOptions options) {
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
  }

  // The data of the next frame named `event`, skipping others; none at the end of the output.
  std::optional<nlohmann::json> next(std::string_view event) {
    // Serves complete frames from the buffer first and reads more only when no blank line is left
    // in it. Frames with another name are erased on the way, so a test must ask for events in the
    // order in which they arrive: a frame that was passed over cannot be fetched later.
    for (;;) {
      const std::size_t end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        const std::string frame = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        const std::size_t data = frame.find("\ndata: ");
        // Both "event: " and "\ndata: " are seven characters long. For a frame beginning "event:
        // tool_start", the data mark is found at 17, so the name is the 10 characters from
        // position 7 and the JSON begins at 24.
        if (frame.starts_with("event: ") && data != std::string::npos && frame.substr(7, data - 7) == event) {
          return nlohmann::json::parse(frame.substr(data + 7));
        }
        continue;
      }
      if (!child_) return std::nullopt;
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      // The limit of 30 seconds applies to each wait for more output, not to the whole call. A
      // timeout, an error and the end of the output all give the caller the same empty result.
      if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads standard output until it holds `text` (after what earlier waits consumed); false at
  // its end.
  bool wait_for_output(std::string_view text) {
    for (;;) {
      // Searches everything read so far from seen_ onwards, so text that arrives split over two
      // reads is still found. Moving seen_ behind the match lets two waits for the same word, such
      // as "done" for two turns, find two different answers.
      if (const std::size_t at = buffer_.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!child_) return false;
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void write_line(const std::string& line) {
    // Adds the newline that completes the line and sends both in one write. The same method serves
    // permission decisions in JSON and prompts typed to the line mode.
    const std::string text = line + "\n";
    EXPECT_EQ(::write(child_->stdin_fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() { child_->close_stdin(); }
  // Reaches the child's whole process group, much as Ctrl-C in a terminal reaches more than a
  // single process. kill_program below is the deliberate contrast.
  void signal(int signo) { child_->signal_group(signo); }
  // The program alone, not its group: as `kill -9 <pid>` from a shell.
  void kill_program(int signo) { ::kill(child_->pid(), signo); }

  // Waits for the end: the exit code and the rest of standard error.
  BinaryRunResult finish() {
    // Reads the remaining output before waiting, for the same reason as run(): a child blocked on
    // a full pipe would not exit. Standard input is not closed here by this code, so a test that
    // wants the end of input to be seen calls close_stdin first.
    BinaryRunResult r;
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(30);
    auto output = platform::read_output(*child_, read);
    auto status = child_->wait(std::chrono::seconds(30));
    if (!status) status = child_->kill_group();
    // Uses the shell's convention for a death by signal: SIGKILL, number 9, becomes 137. run()
    // reports -1 in that case.
    r.code = status->code.value_or(status->signal ? 128 + *status->signal : -1);
    // Frames that next() has taken are gone from the buffer. Tests build on this: after a question
    // was fetched with next(), finding "permission_ask" in this output means that a second
    // question was asked. Text matched by wait_for_output, in contrast, is still included.
    r.out = buffer_ + output.out;
    r.err = std::move(output.err);
    return r;
  }

 private:
  std::optional<platform::Child> child_;
  std::string buffer_;
  // An offset into buffer_ counted from its front. next() erases from that front and does not
  // adjust the offset, so one LiveRun is used either with next() or with wait_for_output, not with
  // both.
  std::size_t seen_ = 0;
};

// One scripted answer in which the model calls write_file with the content "x" and a newline. The
// call id is built from the name, so f.txt gives "w_f.txt"; the last test of the file looks for
// such an id in the conversation. The array is spelled out because nested braces alone could be
// taken for an object.
nlohmann::json write_answer(const std::string& file) {
  return {{"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                             {"id", "w_" + file},
                                             {"name", "write_file"},
                                             {"input", {{"path", file}, {"content", "x\n"}}}}})}};
}

// Walks through the stream in the order the program emits it: session, tool_start, the question,
// then the result. The request id from the question has to come back in the answer, which is how
// the decision is matched to the waiting call.
TEST_F(PavixBinary, SseRunAsksPermissionThroughStandardInput) {
  write_fake_config("always_on = [\"write_file\", \"read_files\"]\n");
  ASSERT_TRUE(server_
                  ->set_script_json(
                      nlohmann::json::array({write_answer("f.txt"), write_answer("g.txt"), {{"text", "both written"}}}))
                  .has_value());
  LiveRun run(spawn_options({"-p", "write two files", "--sse", "--approval-policy", "ask"}));
  ASSERT_TRUE(run.next("session").has_value());
  ASSERT_TRUE(run.next("tool_start").has_value());
  auto ask = run.next("permission_ask");
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ((*ask)["tool_name"], "write_file");
  // The session-scoped answer lets the second write through without a question.
  run.write_line(nlohmann::json{
      {"type", "permission_decision"}, {"request_id", (*ask)["request_id"]}, {"decision", "allow_session"}}
                     .dump());
  auto result = run.next("tool_result");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["is_error"], false) << result->dump();
  const BinaryRunResult r = run.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  // The frames up to the first result were consumed above, so this output covers the second write
  // only. A question in it would mean that the session-wide answer was not remembered.
  EXPECT_EQ(r.out.find("permission_ask"), std::string::npos) << "asked twice: " << r.out;
  EXPECT_NE(r.out.find("\"final_text\":\"both written\""), std::string::npos) << r.out;
  EXPECT_EQ(read_file(work_ / "f.txt"), "x\n");
  EXPECT_EQ(read_file(work_ / "g.txt"), "x\n");
}

// The end of input is the only reply this question gets. It has to count as a refusal rather than
// leave the run waiting, and the run ends with 1 although the model still has an answer to give.
TEST_F(PavixBinary, ClosedInputDeniesAPendingPermission) {
  write_fake_config("always_on = [\"write_file\"]\n");
  ASSERT_TRUE(
      server_->set_script_json(nlohmann::json::array({write_answer("f.txt"), {{"text", "gave up"}}})).has_value());
  LiveRun run(spawn_options({"-p", "write", "--sse", "--approval-policy", "ask"}));
  ASSERT_TRUE(run.next("permission_ask").has_value());
  run.close_stdin();
  const BinaryRunResult r = run.finish();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_FALSE(fs::exists(work_ / "f.txt"));
}

TEST_F(PavixBinary, PlainModeRefusesACallThatNeedsPermission) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json call;
    std::string names;
  };
  // The file lies beside the workspace and is never created. The refusal must come before any
  // attempt to read it, and it needs no approval option, in contrast to the write inside the
  // workspace.
  const std::string outside = (root_ / "elsewhere.txt").string();
  const std::vector<Case> cases = {
      {{"-p", "write", "--approval-policy", "ask"}, write_answer("f.txt"), "Write"},
      {{"-p", "read"},
       {{"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                           {"id", "r1"},
                                           {"name", "read_files"},
                                           {"input", {{"files", nlohmann::json::array({{{"path", outside}}})}}}}})}},
       "(Read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    // A server of its own for each run: a refused run ends with its next request possibly still
    // on the way, and that request must not take the answer meant for the next run.
    server_.reset();
    write_fake_config("always_on = [\"write_file\", \"read_files\"]\n");
    ASSERT_TRUE(server_->set_script_json(nlohmann::json::array({c.call, {{"text", "refused"}}})).has_value());
    // Empty input, so the child has a standard input that is already at its end and nobody who
    // could answer.
    const BinaryRunResult r = run(c.args, std::string());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(work_ / "f.txt"));
}

// The first question to arrive names run_bash, and the file exists at that moment. Together this
// shows that the write before it ran without a question. The command would delete the same file,
// so its presence at the end shows that the denial was respected.
TEST_F(PavixBinary, DefaultModeLetsWorkspaceWritesThroughButAsksForRiskyCommands) {
  write_fake_config("always_on = [\"write_file\", \"run_bash\"]\n");
  ASSERT_TRUE(server_
                  ->set_script_json(nlohmann::json::parse(R"([
      {"blocks": [{"type": "tool_use", "id": "w1", "name": "write_file",
                   "input": {"path": "f.txt", "content": "x\n"}}]},
      {"blocks": [{"type": "tool_use", "id": "b1", "name": "run_bash",
                   "input": {"command": "rm -f f.txt"}}]},
      {"text": "done"}])"))
                  .has_value());
  LiveRun run(spawn_options({"-p", "write then clean", "--sse"}));
  auto ask = run.next("permission_ask");
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ((*ask)["tool_name"], "run_bash") << ask->dump();
  EXPECT_EQ(read_file(work_ / "f.txt"), "x\n");
  run.write_line(
      nlohmann::json{{"type", "permission_decision"}, {"request_id", (*ask)["request_id"]}, {"decision", "deny"}}
          .dump());
  (void)run.finish();
  EXPECT_TRUE(fs::exists(work_ / "f.txt")) << "the denied command did not run";
}

TEST_F(PavixBinary, InterruptEndsTheRunWith130AndTheResumeHint) {
  write_fake_config();
  // The answer comes in pieces with three seconds between events. Once the request has reached the
  // server, the signal therefore arrives while the answer is still being streamed, and not before
  // or after the turn.
  ASSERT_TRUE(
      server_
          ->set_script_json(nlohmann::json::parse(
              R"([{"blocks":[{"type":"text","text":"slow answer here","pieces":3}],"stall_between_events_ms":3000}])"))
          .has_value());
  LiveRun run(spawn_options({"-p", "talk", "--sse"}));
  ASSERT_TRUE(run.next("session").has_value());
  ASSERT_TRUE(server_->wait_for_requests(1, std::chrono::seconds(20)));
  run.signal(SIGINT);
  const BinaryRunResult r = run.finish();
  // 130 is 128 plus SIGINT, number 2. finish() would compute the same number for a process that
  // the signal killed outright, so the resume hint checked next is what shows that the program
  // wound up by itself.
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_NE(r.err.find("Resume this session with:"), std::string::npos) << r.err;
}

// Three lines are piped in, but one request is expected: the slash commands are handled by the
// program and never sent to the model. The output begins with the prompt sign followed directly by
// the answer, as piped input is not echoed.
TEST_F(PavixBinary, LineModeReplTakesPipedPrompts) {
  write_fake_config();
  const BinaryRunResult r = run({}, std::string("hello\n/plan\n/exit\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("> done")) << r.out;
  EXPECT_NE(r.err.find("[plan mode] enabled"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Resume this session with:\n  pavix --session "), std::string::npos) << r.err;
  ASSERT_EQ(server_->requests().size(), 1u);
}

TEST_F(PavixBinary, LineModeAnswersQuestionsByNumber) {
  write_fake_config();
  // Builds an answer that asks one multiple-choice question through ask_user. The id differs per
  // call, so that the two questions are separate calls in the conversation.
  const auto ask = [](const std::string& id) {
    return nlohmann::json{
        {"blocks",
         nlohmann::json::array(
             {{{"type", "tool_use"},
               {"id", id},
               {"name", "ask_user"},
               {"input",
                {{"questions",
                  nlohmann::json::array(
                      {{{"question", "Which parts?"},
                        {"header", "Parts"},
                        {"multiSelect", true},
                        {"options", nlohmann::json::array({{{"label", "alpha"}, {"description", "a"}},
                                                           {{"label", "beta"}, {"description", "b"}},
                                                           {{"label", "gamma"}, {"description", "c"}}})}}})}}}}})}};
  };
  // Two questions in one turn, the answers typed ahead.
  ASSERT_TRUE(server_->set_script_json(nlohmann::json::array({ask("q1"), ask("q2"), {{"text", "fine"}}})).has_value());
  // The first line is the prompt, the second answers the first question and the third the second
  // one. "1, 3" counts from one and selects alpha and gamma.
  const BinaryRunResult r = run({}, std::string("pick\n1, 3\ncancel\n"));
  EXPECT_EQ(r.code, 0) << r.err;
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u) << r.out << r.err;
  // Request 0 carries the prompt, request 1 the answer to the first question and request 2 the
  // answer to the second. The labels are JSON inside a JSON string, so their quotes appear escaped
  // in the dump.
  const std::string first = requests[1]["body"]["messages"].dump();
  EXPECT_NE(first.find("[\\\"alpha\\\",\\\"gamma\\\"]"), std::string::npos) << first;
  const std::string second = requests[2]["body"]["messages"].dump();
  EXPECT_NE(second.find("cancelled"), std::string::npos) << second;
  EXPECT_NE(r.out.find("fine"), std::string::npos) << r.out;
}

// The answers of two line-mode turns that each write a file (a.txt, then b.txt) and then say
// "one" and "two".
nlohmann::json two_writing_turns() {
  return nlohmann::json::array({write_answer("a.txt"), {{"text", "one"}}, write_answer("b.txt"), {{"text", "two"}}});
}

// Sends the two prompts of two_writing_turns and waits for their answers.
void run_two_writing_turns(LiveRun& run, const std::string& first, const std::string& second) {
  // Waits for each answer before going on, so the second prompt is typed only after the first turn
  // has answered. The assertions leave just this helper when they fail, which is why the callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  run.write_line(first);
  ASSERT_TRUE(run.wait_for_output("one"));
  run.write_line(second);
  ASSERT_TRUE(run.wait_for_output("two"));
}

// The reply to the picker is a number and a letter. The newest checkpoint is number 1, so with two
// turns number 2 is the first turn's, and C restores the conversation alone. Capital and small
// letters are both used in these tests.
TEST_F(PavixBinary, LineModeRewindPicksACheckpoint) {
  write_fake_config("always_on = [\"write_file\"]\n");
  ASSERT_TRUE(server_->set_script_json(two_writing_turns()).has_value());
  LiveRun run(spawn_options({"--yolo"}));
  ASSERT_NO_FATAL_FAILURE(run_two_writing_turns(run, "first", "second"));
  // The picker lists both turns' checkpoints; "0c" cancels it.
  run.write_line("/rewind");
  ASSERT_TRUE(run.wait_for_output("or 'cancel': "));
  run.write_line("0c");
  run.write_line("/rewind");
  // wait_for_output continues behind its previous match, so this needs the picker's question to be
  // printed a second time. That proves the cancelled rewind returned to the prompt.
  ASSERT_TRUE(run.wait_for_output("or 'cancel': "));
  EXPECT_TRUE(fs::exists(work_ / "b.txt"));
  // "2C": the first turn's checkpoint, the conversation rewound and the files left as they are.
  run.write_line("2C");
  run.write_line("/exit");
  const BinaryRunResult r = run.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("rewind conversation to cp-"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_TRUE(fs::exists(work_ / "b.txt"));
}

// The path in the prompt names an image that does not exist. The run has to fail before the
// session event and before any request, so that a model is never asked about a picture it did not
// get.
TEST_F(PavixBinary, UnusableAttachmentEndsTheRunBeforeTheAgentStarts) {
  write_fake_config();
  const BinaryRunResult r = run({"-p", "look\nimage attachment:\n" + (work_ / "missing.png").string(), "--sse"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out.find("event: session"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("missing.png"), std::string::npos) << r.err;
  EXPECT_TRUE(server_->requests().empty());
  // The log this run created is gone again.
  EXPECT_TRUE(session_files().empty());
}

// settings.json with one command hook per event that appends the hook's input as a line to
// `log`.
std::string logging_hooks(const std::vector<std::string>& events, const fs::path& log) {
  nlohmann::json hooks = nlohmann::json::object();
  // Hook input may contain line breaks. tr removes them and echo adds one at the end, which leaves
  // one JSON document per line for read_json_lines. The path is put in single quotes for the
  // shell.
  const std::string command = "tr -d '\\n' >> '" + log.string() + "'; echo >> '" + log.string() + "'";
  for (const auto& e : events) {
    hooks[e] = nlohmann::json::array(
        {{{"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}}})}}});
  }
  return nlohmann::json{{"hooks", hooks}}.dump();
}

// The inputs of the logged hook runs of `event`.
std::vector<nlohmann::json> hook_runs(const fs::path& log, std::string_view event) {
  std::vector<nlohmann::json> out;
  // A hook that never ran has not created its log, and that counts as no runs. The callers then
  // fail on the number of runs they expect rather than on a missing file.
  if (!fs::exists(log)) return out;
  for (auto& line : tevra::testing::read_json_lines(log)) {
    if (line.value("hook_event_name", "") == event) out.push_back(std::move(line));
  }
  return out;
}

// Covers three ways in which a session can end, and expects the hook to run exactly once for each.
// The log is deleted before each run because the hook only appends to it.
TEST_F(PavixBinary, SessionEndHooksRunAsEverySessionEnds) {
  write_fake_config();
  const fs::path log = root_ / "hooks.jsonl";
  std::ofstream(home_ / "settings.json") << logging_hooks({"SessionEnd"}, log);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::vector<Case> cases = {
      {"plain headless run", {"-p", "hi"}, std::nullopt},
      {"streamed headless run", {"-p", "hi", "--sse"}, std::string()},
      {"line-mode session", {}, std::string("hi\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(log, ec);
    const BinaryRunResult r = run(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto ends = hook_runs(log, "SessionEnd");
    ASSERT_EQ(ends.size(), 1u) << r.err;
    EXPECT_EQ(ends[0].value("reason", ""), "other");
  }
}

// In a plain run the refusal comes from the program, as there is nobody to ask, and the hook has
// to hear of it nevertheless. Its input must carry the tool's name and the id "b1" that the
// scripted call was given.
TEST_F(PavixBinary, PlainRefusalRunsThePermissionDeniedHooks) {
  write_fake_config("always_on = [\"run_bash\"]\n");
  ASSERT_TRUE(server_
                  ->set_script_json(nlohmann::json::array(
                      {fake_model::tool_call_answer("b1", "run_bash", {{"command", "rm -f a.txt"}}),
                       {{"text", "never asked"}, {"repeat", true}}}))
                  .has_value());
  std::ofstream(work_ / "a.txt") << "a\n";
  const fs::path log = root_ / "hooks.jsonl";
  std::ofstream(home_ / "settings.json") << logging_hooks({"PermissionDenied"}, log);
  const BinaryRunResult r = run({"-p", "remove it", "--approval-policy", "ask"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("pavix: tool 'run_bash' (Exec) requires permission"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  const auto denied = hook_runs(log, "PermissionDenied");
  ASSERT_EQ(denied.size(), 1u) << r.err;
  EXPECT_EQ(denied[0].value("tool_name", ""), "run_bash");
  EXPECT_EQ(denied[0].value("tool_use_id", ""), "b1");
}

TEST_F(PavixBinary, DispatchedSiblingDefersTheFinalDone) {
  write_fake_config();
  ASSERT_TRUE(server_
                  ->set_script_json(nlohmann::json::parse(R"([
      {"match": "parent task",
       "blocks": [{"type": "tool_use", "id": "d1", "name": "dispatch",
                   "input": {"prompt": "child task: say hi", "label": "kid"}}]},
      {"text": "all done", "repeat": true}])"))
                  .has_value());
  // The parent's prompt matches the first scripted answer, which dispatches a sibling; the
  // remaining requests are answered with the repeating text.
  const BinaryRunResult r = run({"-p", "parent task", "--sse", "--yolo"}, std::string());
  EXPECT_EQ(r.code, 0) << r.err;
  const std::size_t started = r.out.find("event: subagent_start");
  const std::size_t finished = r.out.find("event: subagent_done");
  // The stream may hold more than one done event, so the last is taken. It has to come after the
  // sibling has finished, and the reason is searched from that position on so that it belongs to
  // this final event.
  const std::size_t last_done = r.out.rfind("event: done");
  ASSERT_NE(started, std::string::npos) << r.out;
  ASSERT_NE(finished, std::string::npos) << r.out;
  EXPECT_LT(started, finished);
  EXPECT_LT(finished, last_done) << r.out;
  EXPECT_NE(r.out.find("\"reason\":\"end_turn\"", last_done), std::string::npos) << r.out;
  // The parent's dispatch, its follow-up and its wake turn, and the sibling's own request.
  EXPECT_GE(server_->requests().size(), 4u);
}

// Runs a command through the shell and returns its standard output; standard error is included
// only if the command redirects it. The exit status is dropped, and a failed popen gives an empty
// string, so callers judge by the text alone.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// A pavix session in a tmux pane of its own server: its pane is captured as the user sees it.
class TmuxPane {
 public:
  // A server of its own per pane: a server just told to end may still answer on its socket.
  TmuxPane(const std::string& inner, int columns, int rows)
      : tmux_("tmux -L pavix-cli-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()) + " -f /dev/null ") {
    // The session starts detached and with a fixed size, since there is no real terminal to take
    // one from. The socket name is made of the process id and a counter, which keeps parallel test
    // processes and successive panes apart, and /dev/null as the configuration keeps personal tmux
    // settings out.
    shell_output(tmux_ + "new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " \"" +
                 inner + "\" 2>&1");
  }
  ~TmuxPane() { shell_output(tmux_ + "kill-server 2>/dev/null"); }
  // The capture includes up to 200 lines of history above the visible screen, so text that has
  // scrolled away can still be found.
  std::string capture() const { return shell_output(tmux_ + "capture-pane -p -S -200 2>/dev/null"); }
  // Waits (at most 10 s) for `what` in the pane.
  bool wait(const std::string& what) const {
    // 200 attempts with 50 ms between them make up the 10 seconds, to which the time of the tmux
    // calls is added.
    for (int i = 0; i < 200; ++i) {
      if (capture().find(what) != std::string::npos) return true;
      ::usleep(50 * 1000);
    }
    return false;
  }
  // The argument is pasted into a tmux command line, so the caller quotes it for the shell. Quoted
  // text is typed as it stands, while a bare word such as Enter names a key.
  void keys(const std::string& keys) const { shell_output(tmux_ + "send-keys " + keys); }
  void command(const std::string& command) const { shell_output(tmux_ + command + " 2>&1"); }

 private:
  static int next_id() {
    static int id = 0;
    return ++id;
  }

  std::string tmux_;
};

TEST_F(PavixBinary, TerminalStartRunsTheFullScreenUi) {
  if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  write_fake_config();
  struct Case {
    const char* name;
    const char* fullscreen;
  };
  for (const Case c : {Case{"full screen", "1"}, Case{"inline", "0"}}) {
    SCOPED_TRACE(c.name);
    // The long sleep at the end keeps the pane open so that the screen can still be captured after
    // the program has gone. The grep looks for " echo " with a blank on both sides: when echoing
    // is off, stty prints "-echo", which does not match because a dash stands before the word.
    const std::string inner = "cd '" + work_.string() + "' && env HOME='" + home_.string() + "' TEVRA_HOME='" +
                              home_.string() + "' PAVIX_FULLSCREEN=" + c.fullscreen + " TEVRA_OTEL_DISABLE=1 '" +
                              PAVIX_BIN + "'; echo EXITED:$?; stty -a | grep -o ' echo ' ; sleep 30";
    TmuxPane pane(inner, 120, 40);
    EXPECT_TRUE(pane.wait("Type a task or use / @ ! for commands...")) << pane.capture();
    pane.keys("'hello' Enter");
    EXPECT_TRUE(pane.wait("done")) << pane.capture();
    if (std::string(c.fullscreen) == "0") {
      // The composer box stays whole when the window changes size.
      pane.command("resize-window -x 90 -y 30");
      EXPECT_TRUE(pane.wait("└" + std::string("─"))) << pane.capture();
      // The redraw after a resize takes a moment, so the check is repeated for up to about five
      // seconds. It takes the last top and the last bottom border on the screen and wants both
      // right corners in their places: the upper one between the two borders, the lower one after
      // the bottom border has begun.
      bool whole = false;
      for (int i = 0; i < 100 && !whole; ++i) {
        const std::string screen = pane.capture();
        const auto top = screen.rfind("\n┌");
        const auto bottom = screen.rfind("\n└");
        whole = top != std::string::npos && bottom != std::string::npos && top < bottom &&
                screen.find("┐", top) < bottom && screen.find("┘", bottom) != std::string::npos;
        if (!whole) ::usleep(50 * 1000);
      }
      EXPECT_TRUE(whole) << pane.capture();
    }
    pane.keys("'/exit' Enter");
    // The program ended well and left the terminal in its ordinary mode: input echoes again.
    EXPECT_TRUE(pane.wait("EXITED:0\n echo")) << pane.capture();
    if (std::string(c.fullscreen) == "0") {
      // Inline mode writes to the ordinary screen, so the conversation has to remain readable
      // after the program has ended, with the prompt above the answer.
      const std::string screen = pane.capture();
      const auto answer = screen.find("done");
      const auto prompt = screen.find("hello");
      EXPECT_NE(answer, std::string::npos) << screen;
      EXPECT_LT(prompt, answer) << "the answer stays above, after the prompt: " << screen;
      EXPECT_LT(answer, screen.find("EXITED:0")) << screen;
    }
  }
}

// Pins the exact bytes of the stream, the order of the members included, because other programs
// read it. Comparing the end of the output also shows that no frame follows the done event.
TEST_F(PavixBinary, SseFramesOfATextAnswerAndOfAnEmptyOne) {
  write_fake_config();
  ASSERT_TRUE(server_->set_script_json(nlohmann::json::parse(R"([{"text": "Hello"}])")).has_value());
  BinaryRunResult r = run({"-p", "hi", "--sse", "--no-session"}, std::string());
  EXPECT_EQ(r.code, 0) << r.err;
  // Members in byte order, one frame per event, a blank line after each.
  EXPECT_NE(r.out.find("event: text\ndata: {\"delta\":\"Hello\"}\n\n"), std::string::npos) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("event: done\ndata: {\"final_answer_structured\":null,\"final_text\":\"Hello\","
                      "\"reason\":\"end_turn\",\"synthetic\":false}\n\n"))
      << r.out;

  ASSERT_TRUE(
      server_->set_script_json(nlohmann::json::parse(R"([{"blocks": [], "stop_reason": "end_turn", "repeat": true}])"))
          .has_value());
  r = run({"-p", "hi", "--sse", "--no-session"}, std::string());
  EXPECT_EQ(r.code, 0) << r.err;
  // An answer without any content must give a null final_text, not an empty string, and still end
  // with the ordinary reason.
  EXPECT_TRUE(
      r.out.ends_with("event: done\ndata: {\"final_answer_structured\":null,\"final_text\":null,"
                      "\"reason\":\"end_turn\",\"synthetic\":false}\n\n"))
      << r.out;
}

TEST_F(PavixBinary, ClearReadsTheMemoryFilesAgain) {
  write_fake_config();
  { std::ofstream(work_ / "AGENTS.md") << "Always follow alpha-rule.\n"; }
  // The session stays open while the memory file changes on disk. Waiting for the first answer
  // before rewriting the file guarantees that the first request was built from the old rule.
  LiveRun run(spawn_options({}));
  run.write_line("hi");
  ASSERT_TRUE(run.wait_for_output("done"));
  { std::ofstream(work_ / "AGENTS.md") << "Always follow beta-rule.\n"; }
  run.write_line("/clear");
  run.write_line("again");
  ASSERT_TRUE(run.wait_for_output("done"));
  run.write_line("/exit");
  (void)run.finish();
  const auto requests = server_->requests();
  // Two prompts make two requests; /clear itself does not call the model. The second request must
  // hold the new rule and neither the old rule nor the first prompt.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["body"].dump().find("alpha-rule"), std::string::npos);
  const std::string second = requests[1]["body"].dump();
  EXPECT_NE(second.find("beta-rule"), std::string::npos);
  EXPECT_EQ(second.find("alpha-rule"), std::string::npos);
  EXPECT_EQ(second.find("\"hi\""), std::string::npos) << "the conversation was cleared";
}

// ---- what a user of the line mode and of a headless run sees at the edges ---------------------

// The session id named by the resume hint at the end of standard error.
std::string hinted_session(const std::string& err) {
  const std::string mark = "pavix --session ";
  // Searches from the end, because the hint is the last thing printed. For "pavix --session s1"
  // and a newline, the mark takes 16 characters and the newline is at 18, which leaves two
  // characters, "s1". Without a hint the result is empty.
  const std::size_t at = err.rfind(mark);
  if (at == std::string::npos) return {};
  return err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());
}

// Input arrives at once and ends immediately, so commands wait in line while a turn is still
// running. They must all be carried out, in order, before the program ends.
TEST_F(PavixBinary, PipedLineModeServesEverySlashCommandInOrder) {
  write_fake_config();
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> exports;  // in the order they must be reported
  };
  const std::vector<Case> cases = {
      {"a prompt, then an export", "hello\n/export out.md\n", {"out.md"}},
      {"a prompt, then several slash commands", "hello\n/cost\n/export a.md\n/export b.md\n", {"a.md", "b.md"}},
      {"slash commands only", "/export c.md\n/cost\n/export d.md\n", {"c.md", "d.md"}},
  };
  // The fault was a race between the end of input and the agent taking the command: many runs.
  for (const auto& c : cases) {
    for (int run_no = 0; run_no < 20; ++run_no) {
      // Files from the run before have to go first, otherwise their existence would say nothing
      // about this run.
      for (const auto& f : c.exports) fs::remove(work_ / f);
      const BinaryRunResult r = run({}, c.input);
      ASSERT_EQ(r.code, 0) << c.name << ", run " << run_no << "\n" << r.err;
      std::size_t at = 0;
      for (const auto& f : c.exports) {
        ASSERT_TRUE(fs::exists(work_ / f)) << c.name << ", run " << run_no << ": no " << f << "\n" << r.err;
        // The search starts at the previous report, so a report printed too early is not found and
        // the order is checked along with the content.
        const std::size_t line = r.err.find("Exported to " + (work_ / f).string() + " (", at);
        ASSERT_NE(line, std::string::npos) << c.name << ", run " << run_no << ": " << f << " not reported in order\n"
                                           << r.err;
        at = line;
      }
      if (c.input.starts_with("hello")) {
        // Although the export was already waiting in the pipe, it may run only after the turn
        // before it has ended.
        EXPECT_LT(r.err.find("[done: EndTurn]"), r.err.find("Exported to")) << c.name << "\n" << r.err;
      }
      EXPECT_GT(r.err.rfind("Resume this session with:"), at) << c.name << "\n" << r.err;
    }
  }
}

// Both cases expect no request at all: the "hello" after /exit must not reach the model, even
// though it is already in the pipe when the command is read. The repetition is there because the
// outcome could depend on timing.
TEST_F(PavixBinary, OnlyARealExitEndsPipedLineMode) {
  write_fake_config();
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> prompts;  // what reaches the model, one request each
  };
  const std::vector<Case> cases = {
      // Blanks around a command leave it the command, as in the full-screen UI.
      {"spaces before /exit end it too", "  /exit\nhello\n", {}},
      {"/exit followed by a prompt", "/exit\nhello\n", {}},
  };
  for (const auto& c : cases) {
    for (int run_no = 0; run_no < 20; ++run_no) {
      // The server is shared by all the runs of this test, so requests are counted from this point
      // on.
      const std::size_t before = server_->requests().size();
      const BinaryRunResult r = run({}, c.input);
      ASSERT_EQ(r.code, 0) << c.name << "\n" << r.err;
      const auto requests = server_->requests();
      ASSERT_EQ(requests.size() - before, c.prompts.size()) << c.name << ", run " << run_no << "\n" << r.err;
      for (std::size_t i = 0; i < c.prompts.size(); ++i) {
        const auto& messages = requests[before + i]["body"]["messages"];
        ASSERT_FALSE(messages.empty());
        EXPECT_NE(messages.back().dump().find(c.prompts[i]), std::string::npos) << c.name << ": " << messages.back();
      }
    }
  }
}

TEST_F(PavixBinary, ResumeHintAfterClearNamesTheNewSession) {
  write_fake_config();
  const BinaryRunResult r = run({}, std::string("hello\n/clear\n"));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = hinted_session(r.err);
  ASSERT_FALSE(id.empty()) << r.err;
  // The order in which a directory is listed is not specified. The logs are therefore told apart
  // by content, and swapped if needed, so that index 0 is the one with the old conversation.
  std::vector<fs::path> logs;
  for (const auto& f : session_files()) {
    if (f.extension() == ".jsonl") logs.push_back(f);
  }
  ASSERT_EQ(logs.size(), 2u) << "the clear starts a second log";
  // The first log holds the conversation; the clear's log is the one to resume.
  if (read_file(logs[0]).find("\"content\":\"hello\"") == std::string::npos) std::swap(logs[0], logs[1]);
  ASSERT_NE(read_file(logs[0]).find("\"content\":\"hello\""), std::string::npos);
  EXPECT_EQ(read_file(logs[1]).find("\"content\":\"hello\""), std::string::npos);
  // Resuming by the hint has to continue after the clear, so the id must be the file name of the
  // new log and not of the one the program started with.
  EXPECT_EQ(id, logs[1].stem().string()) << r.err;
}

// The session line on stderr and the resume hint have to name the same log, in plain and in
// streamed output alike. With --no-session neither may promise a log that does not exist.
TEST_F(PavixBinary, HeadlessStartNamesItsSessionLog) {
  write_fake_config();
  struct Case {
    std::vector<std::string> args;
    bool named;
  };
  const std::vector<Case> cases = {
      {{"-p", "hi"}, true},
      {{"-p", "hi", "--sse"}, true},
      {{"-p", "hi", "--no-session"}, false},
  };
  for (const auto& c : cases) {
    const BinaryRunResult r = run(c.args, std::string());
    SCOPED_TRACE(c.args.back());
    ASSERT_EQ(r.code, 0) << r.err;
    if (!c.named) {
      EXPECT_EQ(r.err.find("session: "), std::string::npos) << r.err;
      continue;
    }
    ASSERT_TRUE(r.err.starts_with("session: ")) << r.err;
    // "session: " is nine characters long, so the path runs from position 9 to the end of the
    // first line.
    const fs::path log = r.err.substr(9, r.err.find('\n') - 9);
    EXPECT_TRUE(fs::is_regular_file(log)) << log;
    EXPECT_EQ(log.extension(), ".jsonl");
    EXPECT_EQ(log.stem().string(), hinted_session(r.err)) << r.err;
  }
}

TEST_F(PavixBinary, PlainRefusalOfEachCallAppearsOnceWithItsOwnResult) {
  write_fake_config("always_on = [\"run_bash\"]\n");
  ASSERT_TRUE(server_
                  ->set_script_json(nlohmann::json::parse(R"([
      {"blocks": [{"type": "tool_use", "id": "b1", "name": "run_bash", "input": {"command": "rm -f a.txt"}},
                  {"type": "tool_use", "id": "b2", "name": "run_bash", "input": {"command": "rm -f b.txt"}}]},
      {"text": "never asked", "repeat": true}])"))
                  .has_value());
  std::ofstream(work_ / "a.txt") << "a\n";
  std::ofstream(work_ / "b.txt") << "b\n";
  const BinaryRunResult r = run({"-p", "remove both", "--approval-policy", "ask"}, std::string());
  EXPECT_EQ(r.code, 1) << r.err;
  // The message is the same for both calls, as it names the tool and not the command. That is why
  // the test counts how often it occurs instead of looking for two different texts.
  const std::string refusal =
      "pavix: tool 'run_bash' (Exec) requires permission; non-interactive mode cannot prompt. Pass --yolo or run in "
      "TUI mode.\n";
  std::size_t refusals = 0;
  for (std::size_t at = r.err.find(refusal); at != std::string::npos; at = r.err.find(refusal, at + 1)) ++refusals;
  EXPECT_EQ(refusals, 2u) << "one for each call\n" << r.err;
  // Each refused call reports its own result once, after the refusals.
  for (const std::string file : {"a.txt", "b.txt"}) {
    const std::string line = "[tool: run_bash({\"command\":\"rm -f " + file + "\"}) · 1 行]\n";
    // Three things are checked for each call: its line is present, it does not occur a second
    // time, and it stands after the last refusal, so results do not mix with the refusals.
    const std::size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;
    EXPECT_GT(at, r.err.rfind(refusal)) << r.err;
    EXPECT_TRUE(fs::exists(work_ / file));
  }
  std::vector<fs::path> logs;
  for (const auto& f : session_files()) {
    if (f.extension() == ".jsonl") logs.push_back(f);
  }
  ASSERT_EQ(logs.size(), 1u);
  // The contents are collected in a list per call id, so a result recorded twice would show as a
  // second element and fail the comparison with a list of one.
  std::map<std::string, std::vector<std::string>> results;
  for (const auto& rec : testing::read_json_lines(logs[0])) {
    if (rec["type"] == "tool_result") {
      results[rec["id"].get<std::string>()].push_back(rec["content"].get<std::string>());
    }
  }
  EXPECT_EQ(results["b1"], std::vector<std::string>{"denied by user"});
  EXPECT_EQ(results["b2"], std::vector<std::string>{"denied by user"});
}

struct SseFrame {
  std::string event;
  nlohmann::json data;
};

// Splits finished output into frames, where LiveRun::next does this for output still arriving.
// Pieces that are not events are skipped, and text after the last blank line is dropped. The
// loop's own step moves both positions on, so `continue` cannot get stuck on a piece.
std::vector<SseFrame> sse_frames(const std::string& out) {
  std::vector<SseFrame> frames;
  std::size_t at = 0;
  for (std::size_t end = out.find("\n\n"); end != std::string::npos; at = end + 2, end = out.find("\n\n", at)) {
    const std::string frame = out.substr(at, end - at);
    const std::size_t data = frame.find("\ndata: ");
    if (!frame.starts_with("event: ") || data == std::string::npos) continue;
    frames.push_back({frame.substr(7, data - 7), nlohmann::json::parse(frame.substr(data + 7))});
  }
  return frames;
}

TEST_F(PavixBinary, SseEveryToolCallGetsItsResultBeforeTheTurnEnds) {
  write_fake_config("always_on = [\"write_file\"]\n");
  const std::string config_path = (home_ / ".pavix" / "config.toml").string();
  const std::string base_config = read_file(config_path);
  // Starts from the saved original each time, so the window setting is replaced rather than added
  // again. The new line is placed directly after the model line, which keeps it inside the
  // profile's table.
  const auto with_window = [&](std::uint64_t tokens) {
    std::string text = base_config;
    const std::string model = "model = \"fake-model\"\n";
    text.replace(text.find(model), model.size(), model + "context_window_tokens = " + std::to_string(tokens) + "\n");
    std::ofstream(config_path) << text;
  };
  // What the first request needs: a window that admits it leaves no room for a follow-up that
  // repeats a 40 KB tool input.
  with_window(1000);
  const BinaryRunResult probe = run({"-p", "write it", "--sse", "--yolo", "--no-session"}, std::string());
  const std::string needs = "request admission requires ";
  const std::size_t at = probe.err.find(needs);
  ASSERT_NE(at, std::string::npos) << probe.err;
  // stoull stops at the first character that is not a digit, so the rest of the message does no
  // harm.
  const std::uint64_t required = std::stoull(probe.err.substr(at + needs.size()));

  const nlohmann::json big_write = {
      {"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                         {"id", "w1"},
                                         {"name", "write_file"},
                                         {"input", {{"path", "big.txt"}, {"content", std::string(40000, 'y')}}}}})}};
  const nlohmann::json two_writes = {
      {"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                         {"id", "w2"},
                                         {"name", "write_file"},
                                         {"input", {{"path", "f.txt"}, {"content", "x\n"}}}},
                                        {{"type", "tool_use"},
                                         {"id", "w3"},
                                         {"name", "write_file"},
                                         {"input", {{"path", "g.txt"}, {"content", "x\n"}}}}})}};
  struct Case {
    const char* name;
    std::uint64_t window;
    nlohmann::json answer;
    std::vector<std::string> args;
    std::string last;  // the frame that ends the turn
    std::vector<std::string> calls;
  };
  // A window 2000 tokens above the need admits the first request, but not a second one that
  // repeats 40000 characters of file content, so the turn fails after the tool has run. The other
  // case has ample room and fails because its empty input refuses both questions.
  const std::vector<Case> cases = {
      {"the follow-up cannot fit after a write",
       required + 2000,
       big_write,
       {"-p", "write it", "--sse", "--yolo", "--no-session"},
       "error",
       {"w1"}},
      {"both calls refused after the input closed",
       256000,
       two_writes,
       {"-p", "write both", "--sse", "--approval-policy", "ask", "--no-session"},
       "done",
       {"w2", "w3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_window(c.window);
    ASSERT_TRUE(
        server_->set_script_json(nlohmann::json::array({c.answer, {{"text", "after"}, {"repeat", true}}})).has_value());
    const BinaryRunResult r = run(c.args, std::string());
    EXPECT_EQ(r.code, 1) << r.err.substr(0, 2000);
    const auto frames = sse_frames(r.out);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().event, c.last);
    for (const auto& id : c.calls) {
      std::optional<std::size_t> start, result;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].event == "tool_start" && frames[i].data["id"] == id) start = i;
        // Keeps the first result for a call and demands a start before it. The result must also
        // come before the last frame, since a reader may stop at the event that ends the turn.
        if (frames[i].event == "tool_result" && frames[i].data["id"] == id && !result) result = i;
      }
      ASSERT_TRUE(start.has_value()) << id;
      ASSERT_TRUE(result.has_value()) << id << " started but got no result";
      EXPECT_LT(*start, *result) << id;
      EXPECT_LT(*result, frames.size() - 1) << id;
    }
  }
  // The file proves that the error in the first case came from the follow-up request and not from
  // the call itself.
  EXPECT_TRUE(fs::exists(work_ / "big.txt")) << "the write ran before the follow-up failed";
}

// SIGKILL cannot be caught, so the program has no chance to clean up after itself. The test checks
// that the command it had started ends nevertheless.
TEST_F(PavixBinary, KilledProgramTakesItsRunningCommandAlong) {
  write_fake_config("always_on = [\"run_bash\"]\n");
  ASSERT_TRUE(server_
                  ->set_script_json(nlohmann::json::parse(R"([
      {"blocks": [{"type": "tool_use", "id": "s1", "name": "run_bash",
                   "input": {"command": "echo $$ > group.txt; sleep 300; echo never"}}]},
      {"text": "done", "repeat": true}])"))
                  .has_value());
  LiveRun run(spawn_options({"-p", "wait a while", "--yolo"}));
  const fs::path report = work_ / "group.txt";
  // Waits up to about 20 seconds for the shell's process id. An existing file is not enough,
  // because the shell creates it before echo has written into it.
  for (int i = 0; i < 2000 && (!fs::exists(report) || read_file(report).empty()); ++i) ::usleep(10 * 1000);
  ASSERT_TRUE(fs::exists(report)) << "the command never started";
  // bash and its sleep are members of the command's group (led by the command's keeper).
  const pid_t pgid = ::getpgid(std::stoi(read_file(report)));
  ASSERT_GT(pgid, 0);
  ASSERT_TRUE(platform::process_group_alive(pgid));

  run.kill_program(SIGKILL);
  const BinaryRunResult r = run.finish();
  EXPECT_EQ(r.code, 128 + SIGKILL);
  bool alive = true;
  for (int i = 0; i < 1000 && alive; ++i) {
    alive = platform::process_group_alive(pgid);
    if (alive) ::usleep(10 * 1000);
  }
  EXPECT_FALSE(alive) << "the command's group " << pgid << " outlived the program by more than 10 s";
  // Cleans up if the check has failed, so that the long sleep does not outlive the test. A
  // negative id addresses the whole group.
  if (alive) ::kill(-pgid, SIGKILL);
}

// The metadata of every sibling agent under the background root, by task id.
std::map<std::string, nlohmann::json> sibling_metas(const fs::path& home) {
  std::map<std::string, nlohmann::json> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "bg", ec)) {
    const fs::path meta = e.path() / "meta.json";
    if (!fs::exists(meta)) continue;
    // Parsing without exceptions turns a file that is still being written into a discarded value.
    // That is not an object, so the entry is skipped like tasks of another mode. A missing bg
    // folder gives an empty map.
    auto j = nlohmann::json::parse(read_file(meta), nullptr, false);
    if (j.is_object() && j.value("mode", "") == "sibling_agent") out[e.path().filename().string()] = j;
  }
  return out;
}

TEST_F(PavixBinary, EndOfAHeadlessRunSettlesItsBackgroundAgents) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool interrupt;  // SIGINT once the sibling has started (the streamed run waits for it otherwise)
    int code;
  };
  const std::vector<Case> cases = {
      {"plain run interrupted", {"-p", "parent task", "--yolo"}, true, 130},
      {"streamed run interrupted", {"-p", "parent task", "--sse", "--yolo"}, true, 130},
  };
  // The sibling's prompt outruns the 160-character quote the parent's reminder shows of it, so
  // only the sibling's own request carries the marker.
  const std::string child_prompt = "child task " + std::string(170, '.') + " sibling-marker";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The whole home is wiped between the cases, since exactly one sibling is expected in the
    // metadata below.
    fs::remove_all(home_, ec);
    fs::create_directories(home_);
    // A server of its own per run: the wait below must see this run's sibling, not the last one's.
    server_.reset();
    write_fake_config();
    // The sibling's answer is held back for 60 seconds, so it is certainly still at work when the
    // signal arrives. Its entry has a marker of its own, which keeps it from taking the parent's
    // answer.
    ASSERT_TRUE(
        server_
            ->set_script_json(nlohmann::json::array(
                {{{"match", "sibling-marker"}, {"text", "never heard"}, {"stall_before_headers_ms", 60000}},
                 {{"match", "parent task"},
                  {"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                                     {"id", "d1"},
                                                     {"name", "dispatch"},
                                                     {"input", {{"prompt", child_prompt}, {"label", "kid"}}}}})}},
                 {{"text", "all done"}, {"repeat", true}}}))
            .has_value());
    LiveRun live(spawn_options(c.args));
    if (c.interrupt) {
      // Both runs wait for the sibling: it has started once its request reached the server.
      ASSERT_TRUE(wait_for_request_with("sibling-marker")) << "the sibling never asked the model";
      live.signal(SIGINT);
    }
    const BinaryRunResult r = live.finish();
    EXPECT_EQ(r.code, c.code) << r.err;
    // The run lets go of a sibling still at work, and says so.
    EXPECT_NE(r.err.find("was still running and was stopped; its result is lost"), std::string::npos) << r.err;
    const auto metas = sibling_metas(home_);
    ASSERT_EQ(metas.size(), 1u) << r.err;
    const nlohmann::json& meta = metas.begin()->second;
    // The record on disk must be closed properly, with a final status and an end time. Otherwise a
    // later `tasks list` could take the dead sibling for a crashed one, which the last check of
    // the loop rules out.
    EXPECT_EQ(meta.value("status", ""), "cancelled") << meta.dump();
    EXPECT_TRUE(meta.contains("completed_at")) << meta.dump();
    const BinaryRunResult listed = run({"tasks", "list"});
    EXPECT_EQ(listed.out.find("crashed"), std::string::npos) << listed.out;
  }
}

// A parent that dispatches the sibling "kid" on "parent task", then `sibling_first` for the
// sibling's first request (the one whose last message ends in the marker), then `more`, then
// `rest` for every other request (the parent's follow-up, the sibling's next step, the wake turn).
// The sibling's prompt outruns the 160 characters the parent's reminder quotes of it.
const std::string kSiblingPrompt = "child task " + std::string(170, '.') + " sibling-marker";
// Assembles the script shared by the dispatch tests. The sibling's answer is taken by value
// because its match entry is added here; the caller passes only the content. `rest` goes to the
// end so that the more specific entries come before the general one.
nlohmann::json dispatch_script(nlohmann::json sibling_first, const nlohmann::json& rest,
                               const std::vector<nlohmann::json>& more = {}) {
  sibling_first["match"] = "sibling-marker";
  nlohmann::json script = nlohmann::json::array(
      {sibling_first,
       {{"match", "parent task"},
        {"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                           {"id", "d1"},
                                           {"name", "dispatch"},
                                           {"input", {{"prompt", kSiblingPrompt}, {"label", "kid"}}}}})}}});
  for (const auto& m : more) script.push_back(m);
  script.push_back(rest);
  return script;
}

// The sibling's result comes back in an additional turn that the program starts by itself. A plain
// run must wait for that turn and print its answer, instead of ending with the parent's first
// reply.
TEST_F(PavixBinary, PlainRunWaitsForItsDispatchedAgentAndReportsItsResult) {
  write_fake_config();
  // The wake turn's request opens with the reminder that a background task finished.
  ASSERT_TRUE(
      server_
          ->set_script_json(dispatch_script({{"text", "sibling result"}}, {{"text", "all done"}, {"repeat", true}},
                                            {{{"match", "后台子任务"}, {"text", "the kid reported"}}}))
          .has_value());
  const BinaryRunResult r = run({"-p", "parent task", "--yolo"}, std::string());
  EXPECT_EQ(r.code, 0) << r.err;
  // The wake turn that carries the sibling's result is part of the run's answer.
  EXPECT_NE(r.out.find("the kid reported"), std::string::npos) << r.out;
  // Both texts have to occur in the same request, which shows that the reminder carried the
  // sibling's result to the parent and did not just announce that it had finished.
  bool delivered = false;
  for (const auto& request : server_->requests()) {
    const std::string body = request["body"].dump();
    delivered = delivered ||
                (body.find("后台子任务") != std::string::npos && body.find("sibling result") != std::string::npos);
  }
  EXPECT_TRUE(delivered) << "the main agent never saw the sibling's result";
  EXPECT_EQ(r.err.find("was still running"), std::string::npos) << r.err;
  const auto metas = sibling_metas(home_);
  ASSERT_EQ(metas.size(), 1u) << r.err;
  EXPECT_EQ(metas.begin()->second.value("status", ""), "completed") << metas.begin()->second.dump();
}

// The main agent's dispatch is allowed by the settings, so the one question in each run comes from
// the sibling. The command touches a file outside the workspace, and whether that file exists
// tells if the command ran.
TEST_F(PavixBinary, DispatchedAgentsPermissionRequestsReachTheUser) {
  const fs::path outside = root_ / "outside.txt";
  const nlohmann::json touch = {
      {"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                         {"id", "b1"},
                                         {"name", "run_bash"},
                                         {"input", {{"command", "touch " + outside.string()}}}}})}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> decision;  // the host's answer; none: nobody is asked
    int code;
  };
  const std::vector<Case> cases = {
      {"plain run refuses it", {"-p", "parent task"}, std::nullopt, 1},
      {"the host denies it", {"-p", "parent task", "--sse"}, "deny", 0},
      {"the host allows it", {"-p", "parent task", "--sse"}, "allow", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(outside, ec);
    // Records of the previous case would add to the number of siblings counted at the end of the
    // loop.
    fs::remove_all(home_ / "bg", ec);
    // A server of its own per run: a request of the run before must not take this run's answers.
    server_.reset();
    write_fake_config("always_on = [\"run_bash\", \"dispatch\"]\n");
    // The user lets the main agent dispatch; the sibling's command is the user's to decide.
    std::ofstream(home_ / "settings.json") << R"({"permissions":{"allow":["dispatch"]}})";
    ASSERT_TRUE(server_->set_script_json(dispatch_script(touch, {{"text", "all done"}, {"repeat", true}})).has_value());
    LiveRun live(spawn_options(c.args));
    if (c.decision) {
      // The id from the start event is kept to compare it with the question: a host has to know
      // which agent is asking. Questions of the main agent carry no such id, as
      // SessionGrantsHoldForDispatchedAgents checks.
      auto start = live.next("subagent_start");
      ASSERT_TRUE(start.has_value());
      auto ask = live.next("permission_ask");
      ASSERT_TRUE(ask.has_value());
      EXPECT_EQ((*ask)["tool_name"], "run_bash");
      EXPECT_EQ((*ask)["agent_id"], (*start)["id"]) << ask->dump();
      EXPECT_EQ((*ask)["agent_label"], "kid") << ask->dump();
      live.write_line(nlohmann::json{
          {"type", "permission_decision"}, {"request_id", (*ask)["request_id"]}, {"decision", *c.decision}}
                          .dump());
    }
    const BinaryRunResult r = live.finish();
    // The same refusal leads to different codes. With nobody to ask, the plain run ends with 1; a
    // denial given by the host is an ordinary answer, and the run ends with 0.
    EXPECT_EQ(r.code, c.code) << r.err;
    // An optional without a value is not equal to any text, so the plain run counts as not
    // allowed.
    const bool allowed = c.decision == "allow";
    EXPECT_EQ(fs::exists(outside), allowed) << r.err;
    if (!c.decision) {
      EXPECT_NE(r.err.find("pavix: tool 'run_bash' of background agent "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" (Exec) requires permission; non-interactive mode cannot prompt."), std::string::npos)
          << r.err;
    }
    if (!allowed) {
      // The sibling was told, and went on with the refusal as its tool result.
      EXPECT_TRUE(wait_for_request_with("denied by user")) << "the sibling never heard of the refusal";
    }
    // It ran to its end either way: the run waited for it.
    const auto metas = sibling_metas(home_);
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas.begin()->second.value("status", ""), "completed") << metas.begin()->second.dump();
  }
}

// The parent runs `touch abc` and gets leave for the session, then dispatches a sibling that runs
// `touch abcdef`. The command differs, but it falls under the granted rule, so the grant is shown
// to work by rule and across agents.
TEST_F(PavixBinary, SessionGrantsHoldForDispatchedAgents) {
  write_fake_config("always_on = [\"run_bash\", \"dispatch\"]\n");
  std::ofstream(home_ / "settings.json") << R"({"permissions":{"allow":["dispatch"]}})";
  // Builds an answer with a single run_bash call. The match entries are added afterwards, because
  // only the first call of each agent is tied to a prompt.
  auto bash = [](const std::string& id, const std::string& command) {
    return nlohmann::json{
        {"blocks", nlohmann::json::array(
                       {{{"type", "tool_use"}, {"id", id}, {"name", "run_bash"}, {"input", {{"command", command}}}}})}};
  };
  nlohmann::json first = bash("a1", "touch abc");
  first["match"] = "parent task";
  nlohmann::json dispatch = {
      {"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                         {"id", "d1"},
                                         {"name", "dispatch"},
                                         {"input", {{"prompt", kSiblingPrompt}, {"label", "kid"}}}}})}};
  nlohmann::json sibling = bash("b1", "touch abcdef");
  sibling["match"] = "sibling-marker";
  // Unmatched answers play in order: the parent's answer after its command is the dispatch.
  ASSERT_TRUE(
      server_
          ->set_script_json(nlohmann::json::array({sibling, first, dispatch, {{"text", "all done"}, {"repeat", true}}}))
          .has_value());
  LiveRun live(spawn_options({"-p", "parent task", "--sse"}));
  auto ask = live.next("permission_ask");
  ASSERT_TRUE(ask.has_value());
  EXPECT_FALSE(ask->contains("agent_id")) << ask->dump();
  // Allowed for the session, which grants the question's suggested rule (Bash(touch abc*)): the
  // sibling's command under that rule runs unasked.
  live.write_line(nlohmann::json{
      {"type", "permission_decision"}, {"request_id", (*ask)["request_id"]}, {"decision", "allow_session"}}
                      .dump());
  const BinaryRunResult r = live.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  // next() has consumed the first question, so another one in this output would come from the
  // sibling.
  EXPECT_EQ(r.out.find("permission_ask"), std::string::npos) << "asked again: " << r.out;
  EXPECT_TRUE(fs::exists(work_ / "abc"));
  EXPECT_TRUE(fs::exists(work_ / "abcdef")) << r.out;
}

// After the prompt, the piped input holds "1" and "y", which would pass for consent if the program
// showed its question and read on. It must refuse without consulting them, with the same message
// as the headless run.
TEST_F(PavixBinary, PipedLineModeRefusesAsTheHeadlessRunDoes) {
  const fs::path outside = root_ / "outside.txt";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"headless", {"-p", "do it", "--approval-policy", "ask"}, ""},
      {"line REPL fed by a pipe", {"--approval-policy", "ask"}, "do it\n1\ny\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    write_fake_config("always_on = [\"run_bash\"]\n");
    std::error_code ec;
    // Logs of the case before are removed, so that the single file found below belongs to this
    // run.
    fs::remove_all(home_ / ".pavix" / "sessions", ec);
    ASSERT_TRUE(server_
                    ->set_script_json(nlohmann::json::array(
                        {{{"match", "do it"},
                          {"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                                             {"id", "b1"},
                                                             {"name", "run_bash"},
                                                             {"input", {{"command", "touch " + outside.string()}}}}})}},
                         {{"text", "refused"}, {"repeat", true}}}))
                    .has_value());
    const BinaryRunResult r = run(c.args, c.input);
    EXPECT_NE(r.err.find("pavix: tool 'run_bash' (Exec) requires permission; non-interactive mode cannot prompt. Pass "
                         "--yolo or run in TUI mode.\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(outside)) << r.err;
    // The refused call is recorded alike: a denied result in the session log.
    const auto files = session_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(read_file(files.front()).find("denied by user"), std::string::npos);
  }
}

// The names of the tools a chat-completions request offered.
std::set<std::string> offered_tools(const nlohmann::json& request) {
  // A request without a tools member gives an empty set, so a check that a tool is offered then
  // fails normally instead of throwing.
  std::set<std::string> names;
  for (const auto& t : request["body"].value("tools", nlohmann::json::array())) {
    names.insert(t["function"].value("name", ""));
  }
  return names;
}

// The text of a request's last message.
std::string last_message_text(const nlohmann::json& request) {
  // The content may be a plain string or a list of blocks, and dumping it handles both. The result
  // is JSON text with quotes and escapes, fit for searching but not for comparing with the bare
  // message.
  const auto& messages = request["body"].value("messages", nlohmann::json::array());
  return messages.empty() ? std::string() : messages.back().value("content", nlohmann::json()).dump();
}

// What an agent is offered depends on its role: a supervised worker gets the tools for reporting
// to its parent, a one-shot sibling does not, and neither may dispatch further agents. A main
// agent without a session log is not offered dispatch either.
TEST_F(PavixBinary, AgentsAreOfferedTheToolsTheirRuntimeServes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string mode;  // of the dispatched agent; empty: nothing is dispatched
    std::vector<std::string> offered;
    std::vector<std::string> withheld;
  };
  const std::vector<std::string> worker_tools = {"report_progress", "ask_parent", "bg_done"};
  const std::vector<Case> cases = {
      {"supervised worker", {"--sse", "--yolo"}, "supervised", worker_tools, {"dispatch"}},
      {"one-shot sibling", {"--sse", "--yolo"}, "oneshot", {"run_bash"}, {"dispatch", "report_progress", "bg_done"}},
      {"main agent of a session without a log", {"--no-session", "--yolo"}, "", {"run_bash"}, {"dispatch"}},
  };
  // After the 160 characters the parent's reminder quotes of a prompt, so only the sibling's own
  // request ends with the marker.
  const std::string child_prompt = "child task " + std::string(170, '.') + " sibling-marker";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default offer (discovery on, nothing always on): the worker's tools must not wait for
    // tool search.
    write_fake_config("always_on = [\"run_bash\"]\n");
    nlohmann::json dispatch_input = {{"prompt", child_prompt}, {"label", "kid"}};
    // Left out of the input when nothing is dispatched. In that case the script below is reduced
    // to its last entry, the repeating text.
    if (!c.mode.empty()) dispatch_input["mode"] = c.mode;
    const nlohmann::json script = nlohmann::json::array({
        // The sibling's first step is its progress note, its second ends a supervised worker.
        {{"match", "sibling-marker"},
         {"blocks",
          nlohmann::json::array(
              {{{"type", "tool_use"}, {"id", "p1"}, {"name", "report_progress"}, {"input", {{"note", "halfway"}}}}})}},
        {{"match", "logged"},
         {"blocks",
          nlohmann::json::array(
              {{{"type", "tool_use"}, {"id", "b1"}, {"name", "bg_done"}, {"input", {{"summary", "finished"}}}}})}},
        {{"match", "parent task"},
         {"blocks", nlohmann::json::array(
                        {{{"type", "tool_use"}, {"id", "d1"}, {"name", "dispatch"}, {"input", dispatch_input}}})}},
        {{"text", "all done"}, {"repeat", true}},
    });
    ASSERT_TRUE(server_->set_script_json(c.mode.empty() ? nlohmann::json::array({script.back()}) : script).has_value());
    const std::size_t before = server_->requests().size();
    std::vector<std::string> args = {"-p", "parent task"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const BinaryRunResult r = run(args, std::string());
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    const auto requests = server_->requests();
    std::optional<nlohmann::json> first;
    // Finds the first request of the agent under test. For a dispatched agent it is the one whose
    // last message ends in the marker; for the main agent it is simply the first request of this
    // run, since `before` skips those of earlier cases.
    for (std::size_t i = before; i < requests.size() && !first; ++i) {
      const bool sibling = last_message_text(requests[i]).find("sibling-marker") != std::string::npos;
      if (c.mode.empty() || sibling) first = requests[i];
    }
    ASSERT_TRUE(first.has_value()) << "no request of the agent under test";
    const auto names = offered_tools(*first);
    for (const auto& n : c.offered) EXPECT_TRUE(names.contains(n)) << n << " not offered";
    for (const auto& n : c.withheld) EXPECT_FALSE(names.contains(n)) << n << " offered";
    if (c.mode == "supervised") {
      // The worker's first progress note worked: its result went back to the worker.
      bool logged = false;
      // The scripted worker goes on only when its last message contains "logged", the result of
      // its progress note. Finding such a request shows that the tool was carried out and not
      // merely offered.
      for (std::size_t i = before; i < requests.size(); ++i) {
        logged = logged || last_message_text(requests[i]).find("logged") != std::string::npos;
      }
      EXPECT_TRUE(logged) << "report_progress did not run";
    }
  }
}

// One turn is kept by the compaction, and that is turn-two. A tool activated there is still
// offered in turn-three, while one activated in turn-one goes away together with the turn that was
// summarised.
TEST_F(PavixBinary, CompactionKeepsTheToolsTheKeptTurnsActivated) {
  write_fake_config();  // starts the server
  // Discovery on with nothing always on: grep is offered only once tool_search activated it.
  // Compaction keeps the last turn.
  std::ofstream(home_ / ".pavix" / "config.toml")
      << fake_profile_config(server_->base_url(), "always_on = []\n", "context_compact_keep_recent_turns = 1\n");
  struct Case {
    std::string name;
    std::string selecting;  // the prompt whose turn activates grep
    bool offered_after;
  };
  const std::vector<Case> cases = {
      {"activated in the kept turn", "turn-two", true},
      {"activated in a summarised turn", "turn-one", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The turn named by `selecting` searches for grep. The answer to that search contains
    // "Activated" and gets a plain text back; the remaining requests are answered with "ok".
    ASSERT_TRUE(
        server_
            ->set_script_json(nlohmann::json::array(
                {{{"match", c.selecting},
                  {"blocks", fake_model::tool_call_answer("t1", "tool_search", {{"query", "select:grep"}})["blocks"]}},
                 {{"match", "Activated"}, {"text", "selected"}},
                 {{"text", "ok"}, {"repeat", true}}}))
            .has_value());
    const std::size_t before = server_->requests().size();
    const BinaryRunResult r = run({}, std::string("turn-one\nturn-two\n/compact\nturn-three\n"));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[compacted]"), std::string::npos) << r.err;
    const auto requests = server_->requests();
    // `selected` is the request that carried the search result, and it must offer grep already.
    // This rules out that the tool is missing in turn-three simply because it was never activated.
    std::optional<nlohmann::json> selected, third;
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (last_message_text(requests[i]).find("Activated") != std::string::npos) selected = requests[i];
      if (last_message_text(requests[i]).find("turn-three") != std::string::npos) third = requests[i];
    }
    ASSERT_TRUE(selected.has_value()) << "tool_search never answered";
    EXPECT_TRUE(offered_tools(*selected).contains("grep"));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(offered_tools(*third).contains("grep"), c.offered_after);
  }
}

// A rewind of files and conversation to a turn's checkpoint puts both back to before that turn:
// its files go back and the log is cut where the turn began, so its conversation (its prompt
// among it) goes too, and nothing the model saw of the files is taken for current any more.
TEST_F(PavixBinary, RewindOfBothGoesBackToBeforeTheChosenTurn) {
  write_fake_config("always_on = [\"write_file\"]\n");
  // The two writing turns are extended by an answer for the prompt that follows the rewind.
  nlohmann::json script = two_writing_turns();
  script.push_back({{"text", "three"}});
  ASSERT_TRUE(server_->set_script_json(script).has_value());
  LiveRun run(spawn_options({"--yolo"}));
  ASSERT_NO_FATAL_FAILURE(run_two_writing_turns(run, "first prompt", "second prompt"));
  run.write_line("/rewind");
  ASSERT_TRUE(run.wait_for_output("or 'cancel': "));
  // "1b": the newest checkpoint (the second turn's), files and conversation.
  run.write_line("1b");
  run.write_line("third prompt");
  ASSERT_TRUE(run.wait_for_output("three"));
  run.write_line("/exit");
  const BinaryRunResult r = run.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("rewind both to cp-"), std::string::npos) << r.err;
  // The first turn lies before the checkpoint, so its file stays; b.txt was created by the rewound
  // turn and has to be deleted.
  EXPECT_TRUE(fs::exists(work_ / "a.txt"));
  EXPECT_FALSE(fs::exists(work_ / "b.txt"));
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  // The last request shows what the model is told after the rewind: the first and the third
  // prompt, but nothing of the second turn, neither its prompt nor its tool call.
  const std::string last = requests.back()["body"]["messages"].dump();
  EXPECT_NE(last.find("first prompt"), std::string::npos) << last;
  EXPECT_EQ(last.find("second prompt"), std::string::npos) << last;
  EXPECT_EQ(last.find("w_b.txt"), std::string::npos) << last;  // the second turn's write_file call
  EXPECT_NE(last.find("third prompt"), std::string::npos) << last;
  // The files in context start afresh: the deleted b.txt (written, so tracked) is not listed.
  EXPECT_EQ(last.find("b.txt ("), std::string::npos) << last;
  EXPECT_EQ(last.find("## Files in context"), std::string::npos) << last;
}

}  // namespace
}  // namespace tevra::cli
