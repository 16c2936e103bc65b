/*
 * Pins down the parser's observable behaviour: similarity scores, exact help and error text, and
 * the matches handed back. The parsing tests build the same small command tree, feed it an
 * argument vector, and look at which alternative of the returned variant came out. Help and usage
 * texts are compared as whole strings, so a change in spacing, order or wording fails here.
 */
#include "cli/args/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevra::cli::args {
namespace {

TEST(Jaro, SimilarityOfKnownPairs) {
  EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("config", "config"), 1.0);
  // All six letters match and one pair is swapped: (6/6 + 6/6 + 5/6) / 3 = 0.9444.
  EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.9444, 1e-4);
  EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.7667, 1e-4);
  EXPECT_GT(jaro_similarity("confg", "config"), 0.7);
  // Just under the suggestion threshold: p, l and n match, so (3/4 + 3/10 + 3/3) / 3 = 0.683.
  EXPECT_LT(jaro_similarity("plan", "plugin-dir"), 0.7);
  // Counted in characters, not bytes.
  EXPECT_DOUBLE_EQ(jaro_similarity("全局", "全局"), 1.0);
  EXPECT_GT(jaro_similarity("全局到", "全局的"), 0.7);
}

CommandDef tiny_tree() {
  CommandDef root;
  root.name = "tool";
  root.about = "a tool";
  ArgDef verbose{.id = "verbose", .long_name = "verbose", .global = true, .help = "talk more"};
  root.args.push_back(verbose);
  CommandDef run;
  run.name = "run";
  run.about = "runs it";
  ArgDef count{.id = "count",
               .long_name = "count",
               .value_name = "N",
               .action = ArgAction::kSet,
               .kind = ValueKind::kU16,
               .default_value = std::string("3"),
               .help = "how often"};
  // Without a long name this is a positional; being required with no default, it makes a bare
  // `run` fail.
  ArgDef target{.id = "target", .value_name = "TARGET", .action = ArgAction::kSet, .required = true};
  run.args = {count, target};
  root.subcommands.push_back(run);
  return root;
}

TEST(Parser, ProgramNameComesFromTheArgumentPath) {
  const CommandDef root = tiny_tree();
  auto r = parse_command_line(root, {"/usr/local/bin/mytool", "run"}, "1.0");
  const ParseExit* exit = std::get_if<ParseExit>(&r);
  ASSERT_NE(exit, nullptr);
  // The usage line takes `mytool` from argv[0], not the root's name `tool`. `count` is not
  // reported as missing because its default fills it.
  EXPECT_EQ(exit->err,
            "error: the following required arguments were not provided:\n"
            "  <TARGET>\n"
            "\n"
            "Usage: mytool run [OPTIONS] <TARGET>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(Parser, ShortHelpLayout) {
  const CommandDef root = tiny_tree();
  auto r = parse_command_line(root, {"tool", "run", "-h"}, "1.0");
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  // Help wins over the missing TARGET. The root's global option follows the command's own, and
  // options without a short letter are indented to line up with `--help`.
  EXPECT_EQ(std::get<ParseExit>(r).out,
            "runs it\n"
            "\n"
            "Usage: tool run [OPTIONS] <TARGET>\n"
            "\n"
            "Arguments:\n"
            "  <TARGET>\n"
            "\n"
            "Options:\n"
            "      --count <N>  how often [default: 3]\n"
            "      --verbose    talk more\n"
            "  -h, --help       Print help\n");
  auto v = parse_command_line(root, {"tool", "--version"}, "1.0");
  EXPECT_EQ(std::get<ParseExit>(v).code, 2);  // this tree declares no version
}

TEST(Parser, DefaultsAreFilledAndMarked) {
  const CommandDef root = tiny_tree();
  auto r = parse_command_line(root, {"tool", "run", "x", "--verbose"}, "1.0");
  ASSERT_TRUE(std::holds_alternative<Matches>(r));
  const Matches& m = std::get<Matches>(r);
  // Written after `run`, yet found in the root's matches because the option is global.
  EXPECT_TRUE(m.flag("verbose"));
  // Must be fatal: `subcommand` is null when no subcommand matched, and the lines below
  // dereference it.
  ASSERT_EQ(m.subcommand_name, "run");
  const ArgMatch* count = m.subcommand->find("count");
  ASSERT_NE(count, nullptr);
  EXPECT_TRUE(count->from_default);
  EXPECT_EQ(count->values, std::vector<std::string>{"3"});
  EXPECT_EQ(m.subcommand->value("target"), "x");
}

}  // namespace
}  // namespace tevra::cli::args
