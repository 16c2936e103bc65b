/*
 * Feeds argument lists through parse_cli and checks either the filled Cli record or the ParseExit
 * it yields, which carries an exit code and the text for stdout and stderr. Small helpers do the
 * plumbing: one puts the program name in front, one expects a record, one expects an exit, and one
 * unpacks the nested variants that hold a subcommand. Error and help text is compared literally,
 * so changing a name, default, conflict or description in the command tree can fail a test here.
 * Two tests go below that entry point, to the general parser and to make_subcommand_record.
 */
#include "cli/args/cli_args.h"
#include "cli/args/cli_definition.h"

#include <gtest/gtest.h>

#include "core/base/version.h"

#include <string>
#include <vector>

namespace tevra::cli {
namespace {

// The list is taken by value, so putting the program name at index 0 leaves the caller's vector
// unchanged: {"mcp", "list"} becomes {"pavix", "mcp", "list"}.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "pavix");
  return rest;
}

// Expects a successful parse. An unexpected exit is recorded as a non-fatal failure with its code
// and both texts, and a default Cli comes back so the calling test keeps running. Its command is
// then empty, which is why several tests assert has_value() before dereferencing it.
Cli parsed(std::vector<std::string> rest) {
  auto r = parse_cli(argv_of(rest));
  if (auto* exit = std::get_if<args::ParseExit>(&r)) {
    ADD_FAILURE() << "exit " << exit->code << "\n" << exit->err << exit->out;
    return Cli{};
  }
  return std::get<Cli>(r);
}

// The mirror of parsed(): a record where an exit was expected is a non-fatal failure, and the
// default ParseExit returned then goes on to the caller's own checks.
args::ParseExit exited(std::vector<std::string> rest) {
  auto r = parse_cli(argv_of(rest));
  if (auto* exit = std::get_if<args::ParseExit>(&r)) return *exit;
  ADD_FAILURE() << "parsed without exit";
  return {};
}

// Reads one alternative of a variant by reference. The result points into v, so v has to outlive
// its use; a temporary from parsed() does so only until the end of the full expression, which is
// why results kept in a reference come from a named Cli.
template <class T, class V>
const T& as(const V& v) {
  // Static, so the reference returned after a mismatch still refers to a live object. It also
  // means T must be default constructible.
  static const T empty{};
  const T* p = std::get_if<T>(&v);
  EXPECT_NE(p, nullptr);
  return p != nullptr ? *p : empty;
}

// Mixes "--name value" with "--name=value" and shows that a lone "-" counts as a value, not as an
// option. The list also pairs --session with --no-session and --plan with --accept-edits: neither
// pair is declared as conflicting, so both must parse.
TEST(CliArgs, RootOptionsFillTheRecord) {
  const Cli cli = parsed({"--profile",
                          "work",
                          "--reasoning-effort=high",
                          "--writable-root",
                          "a",
                          "--writable-root=b",
                          "--plugin-dir",
                          "p",
                          "-p",
                          "-",
                          "--sandbox",
                          "workspace-write",
                          "--approval-policy",
                          "never",
                          "--no-session",
                          "--session",
                          "s1",
                          "--plan",
                          "--accept-edits",
                          "--language",
                          "English"});
  EXPECT_EQ(cli.profile, "work");
  EXPECT_EQ(cli.reasoning_effort, config::ReasoningEffort::High);
  ASSERT_EQ(cli.writable_roots.size(), 2u);
  EXPECT_EQ(cli.writable_roots[0], "a");
  EXPECT_EQ(cli.writable_roots[1], "b");
  EXPECT_EQ(cli.plugin_dir.size(), 1u);
  EXPECT_EQ(cli.prompt, "-");
  EXPECT_EQ(cli.sandbox, config::SandboxMode::WorkspaceWrite);
  EXPECT_EQ(cli.approval_policy, config::ApprovalPolicy::Never);
  EXPECT_TRUE(cli.no_session);
  EXPECT_EQ(cli.session, "s1");
  EXPECT_TRUE(cli.plan);
  EXPECT_TRUE(cli.accept_edits);
  EXPECT_EQ(cli.language, "English");
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_FALSE(cli.yolo);
}

TEST(CliArgs, ShortClustersAndAttachedValues) {
  // In a cluster, flags are read letter by letter until one takes a value, which then swallows the
  // rest: -c is set, then -p receives "hi". With "-p=x" the equals sign is a separator and not
  // part of the prompt.
  const Cli a = parsed({"-cphi"});
  EXPECT_TRUE(a.continue_session);
  EXPECT_EQ(a.prompt, "hi");
  const Cli b = parsed({"-p=x", "-r", "id1"});
  EXPECT_EQ(b.prompt, "x");
  EXPECT_EQ(b.resume, "id1");
}

TEST(CliArgs, GlobalOptionsAtAnyDepthLandInTheRoot) {
  // --yolo and --profile are root options given two levels down, mixed with the subcommand's own
  // --tools. The first two must reach the root record while --tools stays in McpList.
  const Cli cli = parsed({"mcp", "list", "--yolo", "--tools", "--profile", "p"});
  EXPECT_TRUE(cli.yolo);
  EXPECT_EQ(cli.profile, "p");
  ASSERT_TRUE(cli.command.has_value());
  EXPECT_TRUE(std::get<McpList>(as<McpArgs>(*cli.command).command).tools);

  const Cli deep = parsed({"plugin", "marketplace", "list", "--sse", "-c"});
  EXPECT_TRUE(deep.sse);
  EXPECT_TRUE(deep.continue_session);
}

// The parser has no conflict between a prompt and a subcommand and hands over both, although the
// root help lists the pair as a parameter error. A refusal can therefore only come after parsing.
TEST(CliArgs, PromptWithSubcommandParses) {
  const Cli cli = parsed({"-p", "hi", "config"});
  EXPECT_EQ(cli.prompt, "hi");
  ASSERT_TRUE(cli.command.has_value());
  EXPECT_TRUE(std::holds_alternative<ConfigArgs>(*cli.command));
}

TEST(CliArgs, McpAddTrailingArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> command;
    std::vector<std::string> rest;
    std::optional<McpTransportKind> transport;
  };
  // Options of `mcp add` are still recognised after the command, as in "npx -t stdio", until the
  // first stdio argument is taken. From "server" on, even "-t stdio" is passed through. The
  // unknown "-y" in the first row itself becomes the first stdio argument. An explicit "--" starts
  // the pass-through part and is dropped, leaving {"-t", "x"}.
  const std::vector<Case> cases{
      {{"mcp", "add", "fs", "npx", "-y", "server"}, "npx", {"-y", "server"}, std::nullopt},
      {{"mcp", "add", "fs", "-t", "stdio", "npx"}, "npx", {}, McpTransportKind::Stdio},
      {{"mcp", "add", "fs", "npx", "-t", "stdio"}, "npx", {}, McpTransportKind::Stdio},
      {{"mcp", "add", "fs", "npx", "server", "-t", "stdio"}, "npx", {"server", "-t", "stdio"}, std::nullopt},
      {{"mcp", "add", "fs", "npx", "-r", "id", "--", "-t", "x"}, "npx", {"-t", "x"}, std::nullopt},
      {{"mcp", "add", "api", "https://h/mcp", "-t", "http"}, "https://h/mcp", {}, McpTransportKind::Http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Cli cli = parsed(c.args);
    // Fatal on purpose, since the next line dereferences the optional. A failure here ends the
    // whole test, so later rows are not tried.
    ASSERT_TRUE(cli.command.has_value());
    const McpAdd& add = std::get<McpAdd>(as<McpArgs>(*cli.command).command);
    EXPECT_EQ(add.command_or_url, c.command);
    EXPECT_EQ(add.args, c.rest);
    EXPECT_EQ(add.transport, c.transport);
    EXPECT_EQ(add.scope, McpScope::Local);
  }
  // "-r" before the first stdio argument is the root's --resume.
  EXPECT_EQ(parsed({"mcp", "add", "fs", "npx", "-r", "id", "--", "-t"}).resume, "id");
}

// Covers the value forms of `mcp add`: repeated -e keeps its values in order, port 0 is a real
// value, and a leading plus is accepted for numbers, so "+5000" gives 5000. With the command left
// out, command_or_url stays unset instead of becoming an empty string.
TEST(CliArgs, McpAddOptions) {
  const Cli cli = parsed({"mcp", "add", "x", "--callback-port", "0", "-e", "A=1", "-e", "B=2", "-H", "X: y", "--scope",
                          "project", "--trust", "never", "--timeout-ms", "+5000", "--verify"});
  const McpAdd& add = std::get<McpAdd>(as<McpArgs>(*cli.command).command);
  EXPECT_EQ(add.callback_port, 0);
  EXPECT_EQ(add.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(add.header, (std::vector<std::string>{"X: y"}));
  EXPECT_EQ(add.scope, McpScope::Project);
  EXPECT_EQ(add.trust, McpTrust::Never);
  EXPECT_EQ(add.timeout_ms, 5000u);
  EXPECT_TRUE(add.verify);
  EXPECT_FALSE(add.command_or_url.has_value());
}

TEST(CliArgs, SubcommandRecordsAndDefaults) {
  const Cli rewind = parsed({"sessions", "rewind", "--session", "s", "--checkpoint", "c"});
  const auto& r = std::get<SessionsRewind>(as<SessionsArgs>(*rewind.command).command);
  EXPECT_EQ(r.session, "s");
  EXPECT_EQ(r.checkpoint, "c");
  EXPECT_EQ(r.mode, RewindMode::Conversation);
  EXPECT_FALSE(rewind.session.has_value());  // the subcommand's own --session

  // The default is declared as the text "20" and arrives as the number 20 through the same field
  // that "+7" fills with 7.
  EXPECT_EQ(std::get<TasksList>(as<TasksArgs>(*parsed({"tasks", "list"}).command).command).limit, 20u);
  EXPECT_EQ(std::get<TasksList>(as<TasksArgs>(*parsed({"tasks", "list", "--limit", "+7"}).command).command).limit, 7u);
  const Cli index = parsed({"index", "search", "skeleton"});
  const auto& search = std::get<IndexSearch>(as<IndexArgs>(*index.command).command);
  EXPECT_EQ(std::get<IndexSearchSkeleton>(search.command).budget, 1000u);
  // The parser accepts a word the help does not list, because this positional has no set of
  // possible values; judging "turbo" is left to whoever reads the record.
  EXPECT_EQ(as<EffortArgs>(*parsed({"effort", "turbo"}).command).value, "turbo");
  // Without "--" the leading dash would make -5 look like an option; after it the token is read as
  // the signed pid.
  EXPECT_EQ(as<BgKillArgs>(*parsed({"bg-kill", "--", "-5"}).command).pid, -5);
  // hooks is a command group that may stand alone, so its inner command is empty rather than an
  // error.
  EXPECT_FALSE(as<HooksArgs>(*parsed({"hooks"}).command).command.has_value());

  const Cli rm = parsed({"plugin", "marketplace", "rm", "x"});
  const auto& market = std::get<PluginMarketplace>(as<PluginArgs>(*rm.command).command);
  EXPECT_EQ(std::get<MarketplaceRemove>(market.command).name, "x");
  // The path is built from the canonical name, so typing the alias "rm" still reports "remove".
  EXPECT_EQ(subcommand_path(*rm.command), "plugin marketplace remove");
  EXPECT_EQ(subcommand_path(*parsed({"hooks"}).command), "hooks");
  EXPECT_EQ(subcommand_path(*parsed({"index", "search", "skeleton"}).command), "index search skeleton");
}

TEST(CliArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Conflict messages name the option typed first, so swapping --continue and --session swaps the
  // text, and an option with several clashes ends the line with a colon. A separate token starting
  // with a dash is not taken as a value: "--limit -1" lacks a value, while "--limit=-1" reaches
  // the number check and fails there. Numbers have two limits: 99999999999999999999 does not fit
  // the 64-bit type, and 4294967296 is a valid number outside the 32-bit pid range.
  const std::vector<Case> cases{
      {{"--profile", "a", "--profile", "b"}, "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
      {{"--yolo", "--yolo"}, "error: the argument '--yolo' cannot be used multiple times"},
      {{"mcp", "list", "--plan"}, "error: unexpected argument '--plan' found"},
      {{"--continue", "--session", "x"}, "error: the argument '--continue' cannot be used with '--session <SESSION>'"},
      {{"--session", "x", "-c"}, "error: the argument '--session <SESSION>' cannot be used with '--continue'"},
      {{"--resume", "x", "--no-session"}, "error: the argument '--resume <ID>' cannot be used with '--no-session'"},
      {{"--bare", "--agent", "a"}, "error: the argument '--bare' cannot be used with '--agent <NAME>'"},
      {{"--system-prompt", "s", "--agent", "a"},
       "error: the argument '--system-prompt <PROMPT>' cannot be used with '--agent <NAME>'"},
      {{"--accept-edits", "mcp", "list", "--yolo"},
       "error: the argument '--accept-edits' cannot be used with '--yolo'"},
      {{"--yolo", "--sandbox", "read-only", "--approval-policy", "ask"},
       "error: the argument '--yolo' cannot be used with:"},
      {{"--yolo=1"}, "error: unexpected value '1' for '--yolo' found; no more were expected"},
      {{"--profile"}, "error: a value is required for '--profile <PROFILE>' but none was supplied"},
      {{"-p", "--yolo"}, "error: a value is required for '--prompt <PROMPT>' but none was supplied"},
      {{"tasks", "list", "--limit", "-1"}, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
      {{"tasks", "list", "--limit=-1"},
       "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
      {{"tasks", "list", "--limit", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--limit <LIMIT>': number too large to fit in target type"},
      {{"bg-kill", "abc"}, "error: invalid value 'abc' for '<PID>': invalid digit found in string"},
      {{"bg-kill", "4294967296"},
       "error: invalid value '4294967296' for '<PID>': 4294967296 is not in -2147483648..=2147483647"},
      {{"sessions", "rewind", "--session", "s"}, "error: the following required arguments were not provided:"},
      {{"mcp", "--yolo"}, "error: 'pavix mcp' requires a subcommand but one was not provided"},
      {{"mcp", "get"}, "error: the following required arguments were not provided:"},
      {{"mcp", "get", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"mcp", "add", "x", "--callback-port", "x1"},
       "error: invalid value 'x1' for '--callback-port <CALLBACK_PORT>': invalid digit found in string"},
      {{"plugin", "marketplace", "rmv", "x"}, "error: unrecognized subcommand 'rmv'"},
      {{"mcp", "add", "-y"}, "error: unexpected argument '-y' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"config", "extra"}, "error: unexpected argument 'extra' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const args::ParseExit exit = exited(c.args);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(exit.out, "");
    // Only the first line is compared, because the usage block in between differs by command; the
    // closing hint is checked separately below.
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), c.first_line) << exit.err;
    EXPECT_TRUE(exit.err.ends_with("\n\nFor more information, try '--help'.\n")) << exit.err;
  }
}

TEST(CliArgs, InvalidEnumerationListsTheValuesAndSuggests) {
  // Values are matched with regard to case, so "Read-Only" is refused, yet it is close enough to
  // "read-only" to earn a tip. The second half uses "always", which resembles neither "ask" nor
  // "never", and the tip block must then vanish together with its blank line.
  const args::ParseExit exit = exited({"--sandbox", "Read-Only"});
  EXPECT_EQ(exit.err,
            "error: invalid value 'Read-Only' for '--sandbox <MODE>'\n"
            "  [possible values: read-only, workspace-write, danger-full-access]\n"
            "\n"
            "  tip: a similar value exists: 'read-only'\n"
            "\n"
            "Usage: pavix [OPTIONS] [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");
  const args::ParseExit policy = exited({"--approval-policy", "always"});
  EXPECT_EQ(policy.err,
            "error: invalid value 'always' for '--approval-policy <POLICY>'\n"
            "  [possible values: ask, never]\n"
            "\n"
            "Usage: pavix [OPTIONS] [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliArgs, MissingRequiredListsEveryArgument) {
  // Missing arguments are gathered into one error in declaration order instead of stopping at the
  // first. The usage line spells out the two required options, while --mode, which has a default,
  // is covered by [OPTIONS].
  EXPECT_EQ(exited({"sessions", "rewind"}).err,
            "error: the following required arguments were not provided:\n"
            "  --session <SESSION>\n"
            "  --checkpoint <CHECKPOINT>\n"
            "\n"
            "Usage: pavix sessions rewind [OPTIONS] --session <SESSION> --checkpoint <CHECKPOINT>\n"
            "\n"
            "For more information, try '--help'.\n");
}

// A version query alone is answered without the command tree: the answer is the parser's.
TEST(CliArgs, VersionAloneAnswersAsTheParserDoes) {
  // The program name varies, down to a path and an empty string, because the answer must not
  // depend on argv[0].
  const std::vector<std::vector<std::string>> cases{
      {"pavix", "--version"}, {"pavix", "-V"}, {"/usr/local/bin/pavix", "--version"}, {"./px", "-V"}, {"", "-V"}};
  for (const auto& argv : cases) {
    auto fast = parse_cli(argv);
    auto full = args::parse_command_line(build_root_command(), argv, base::product_version_string());
    // Both variants are asserted to hold an exit before std::get, which would throw on the other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<args::ParseExit>(fast)) << argv[0];
    ASSERT_TRUE(std::holds_alternative<args::ParseExit>(full)) << argv[0];
    EXPECT_EQ(std::get<args::ParseExit>(fast).code, std::get<args::ParseExit>(full).code) << argv[0];
    EXPECT_EQ(std::get<args::ParseExit>(fast).out, std::get<args::ParseExit>(full).out) << argv[0];
    EXPECT_EQ(std::get<args::ParseExit>(fast).err, std::get<args::ParseExit>(full).err) << argv[0];
  }
}

TEST(CliArgs, HelpAndVersionExitZero) {
  const args::ParseExit v = exited({"-V"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "pavix " + std::string(base::product_version_string()) + "\n");
  // -V belongs to the root only.
  EXPECT_EQ(exited({"mcp", "list", "-V"}).code, 2);

  // The help subcommand works at the root and inside a group, and both forms give the same long
  // text as --help. The shorter -h text is compared with itself, once after two positionals, where
  // -h is still an option of `mcp add`.
  const args::ParseExit help_sub = exited({"help", "mcp", "add"});
  EXPECT_EQ(help_sub.code, 0);
  EXPECT_EQ(help_sub.out, exited({"mcp", "add", "--help"}).out);
  EXPECT_EQ(exited({"mcp", "help", "add"}).out, help_sub.out);
  EXPECT_EQ(exited({"mcp", "add", "x", "npx", "-h"}).out, exited({"mcp", "add", "-h"}).out);
  // After the first stdio argument even -h belongs to the server's command line.
  EXPECT_EQ(std::get<McpAdd>(as<McpArgs>(*parsed({"mcp", "add", "x", "npx", "a", "-h"}).command).command).args,
            (std::vector<std::string>{"a", "-h"}));

  // Naming a group with nothing after it prints its short help, but on stderr and with code 2.
  // Compare `mcp --yolo` in UsageErrors, where an option was given and a one-line error appears
  // instead.
  const args::ParseExit index = exited({"index", "search"});
  EXPECT_EQ(index.code, 2);
  EXPECT_EQ(index.out, "");
  EXPECT_EQ(index.err, exited({"index", "search", "-h"}).out);
}

TEST(CliArgs, SubcommandHelpShowsArgumentsDefaultsAndScopeValues) {
  const std::string short_help = exited({"mcp", "add-json", "-h"}).out;
  EXPECT_TRUE(
      short_help.starts_with("用一段 JSON 添加 MCP server\n\nUsage: pavix mcp add-json [OPTIONS] <NAME> <JSON>\n"))
      << short_help;
  EXPECT_NE(short_help.find(
                "  -s, --scope <SCOPE>                [default: local] [possible values: local, user, project]\n"),
            std::string::npos)
      << short_help;
  // The long form gives each possible value its own row with its description, where the short form
  // folds the bare names into one bracket.
  const std::string long_help = exited({"mcp", "add-json", "--help"}).out;
  EXPECT_NE(long_help.find("  -s, --scope <SCOPE>\n"
                           "          [default: local]\n"
                           "\n"
                           "          Possible values:\n"
                           "          - local:   机器本地 + 当前项目私有，不入库（默认）\n"
                           "          - user:    全局到用户\n"
                           "          - project: 团队共享，入库\n"),
            std::string::npos)
      << long_help;
  // The hidden alias never shows.
  EXPECT_EQ(exited({"plugin", "marketplace", "-h"}).out.find("  rm "), std::string::npos);
  // --plan is not offered below the root.
  EXPECT_EQ(exited({"hooks", "-h"}).out.find("\n      --plan "), std::string::npos);
  // Counterpart of the check above: the same pattern must match at the root, or its absence
  // elsewhere would prove nothing. The newline and indent tie it to an option row, since other
  // options mention --plan in their prose.
  EXPECT_NE(exited({"-h"}).out.find("\n      --plan "), std::string::npos);
}

TEST(CliArgs, RecordErrorsForUnknownNames) {
  // An empty match set bypasses the parser's own checks, so the record builder has to report what
  // is absent by itself. It returns errors as values, and for bg-kill it names the argument by its
  // id "pid", not by the "<PID>" shown to users.
  args::Matches m;
  auto r = make_subcommand_record("frobnicate", m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "the subcommand 'frobnicate' wasn't recognized");
  auto mcp = make_subcommand_record("mcp", m);
  ASSERT_FALSE(mcp.has_value());
  EXPECT_EQ(mcp.error().message, "a subcommand is required but one was not provided");
  auto kill = make_subcommand_record("bg-kill", m);
  ASSERT_FALSE(kill.has_value());
  EXPECT_EQ(kill.error().message, "the following required argument was not provided: pid");
}

}  // namespace
}  // namespace tevra::cli
