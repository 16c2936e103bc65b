/*
 * One table pairs command lines with the exact ParsedSlashCommand each must give, and a single
 * loop parses and compares them. The rows cover the plain forms and the edges between them:
 * ignored, rejected and passed-on arguments, blanks, and letter case.
 */
#include "core/protocol/slash_parse.h"

#include <gtest/gtest.h>

namespace tevra::protocol::slash {
namespace {

using protocol::EffortOverride;

// The rows fix what happens to unexpected arguments, which differs by command: "/exit now" still
// exits, "/mcp x" is Invalid, and "/skills x" becomes SkillOrUnknown. A change that makes the
// commands treat them alike will fail here.
TEST(ParseSlashCommand, Table) {
  struct Case {
    std::string_view line;
    ParsedSlashCommand want;
  };
  // Inner blanks show which commands split their text. "/rename  a  b " keeps "a  b" with both
  // blanks, while "/diff --cached  src/" yields two words. In "/add-dir --remove  /a b" the flag
  // takes one of the two blanks, the trim removes the other, and the blank inside the path stays.
  const Case cases[] = {
      {"  /help  ", parsed::Help{}},
      {"/Help", parsed::SkillOrUnknown{"Help", std::nullopt}},
      {"/", parsed::SkillOrUnknown{"", std::nullopt}},
      {"help", parsed::Invalid{"help"}},
      {"/exit now", parsed::Exit{}},
      {"/clear everything", parsed::Clear{}},
      {"/reset", parsed::Clear{}},
      {"/new", parsed::Clear{}},
      {"/rewind", parsed::Rewind{}},
      {"/rewind 3", parsed::SkillOrUnknown{"rewind", "3"}},
      {"/context x", parsed::Invalid{"context: unexpected args"}},
      {"/compact", parsed::Compact{true, false}},
      {"/compact --reset", parsed::Compact{false, true}},
      {"/compact --reset now", parsed::Compact{true, false}},
      {"/resume", parsed::ResumePicker{}},
      {"/resume ../x", parsed::ResumeSession{"../x"}},
      {"/space  key-1 ", parsed::SpaceSwitchTo{"key-1"}},
      {"/branch", parsed::BranchSession{std::nullopt}},
      {"/branch my fork", parsed::BranchSession{"my fork"}},
      {"/effort", parsed::EffortShow{}},
      {"/effort show", parsed::EffortShow{}},
      {"/effort high", parsed::EffortSet{EffortOverride::kHigh}},
      {"/effort off", parsed::EffortSet{EffortOverride::kOff}},
      {"/effort bogus", parsed::Invalid{"effort"}},
      {"/btw", parsed::SideQuestionUsage{}},
      {"/btw why  is it?", parsed::SideQuestion{"why  is it?"}},
      {"/export", parsed::Export{std::nullopt, true, true}},
      {"/export --no-diffs out.md --no-tools", parsed::Export{"out.md", false, false}},
      {"/export a b", parsed::Invalid{"export: too many path args"}},
      {"/export --bogus", parsed::Invalid{"export: unknown flag --bogus"}},
      {"/memory", parsed::MemoryPicker{}},
      {"/memory --validate", parsed::MemoryValidate{}},
      {"/memory --bogus", parsed::SkillOrUnknown{"memory", "--bogus"}},
      {"/skills x", parsed::SkillOrUnknown{"skills", "x"}},
      {"/hooks", parsed::Hooks{std::nullopt, std::nullopt}},
      {"/hooks show", parsed::Hooks{"show", std::nullopt}},
      {"/hooks show   Stop ", parsed::Hooks{"show", "Stop"}},
      {"/add-dir", parsed::AddDirPrompt{}},
      {"/add-dir --list", parsed::AddDir{{AddDirAction::Kind::kList, {}}}},
      {"/add-dir --remove  /a b", parsed::AddDir{{AddDirAction::Kind::kRemove, "/a b"}}},
      {"/add-dir --x", parsed::Invalid{"add-dir: unknown flag --x"}},
      {"/add-dir /tmp/a b", parsed::AddDir{{AddDirAction::Kind::kAdd, "/tmp/a b"}}},
      {"/index", parsed::Index{"status"}},
      {"/index sync-mode smart", parsed::Index{"sync-mode smart"}},
      {"/index sync-mode", parsed::SkillOrUnknown{"index", "sync-mode"}},
      {"/index bogus", parsed::SkillOrUnknown{"index", "bogus"}},
      {"/diff --cached  src/", parsed::Diff{{"--cached", "src/"}}},
      {"/doctor x", parsed::Doctor{}},
      {"/init", parsed::Init{}},
      {"/mcp", parsed::Mcp{}},
      {"/mcp x", parsed::Invalid{"mcp: unexpected args"}},
      {"/allowed-tools", parsed::Permissions{}},
      {"/allowed-tools x", parsed::Invalid{"allowed-tools: unexpected args"}},
      {"/rename", parsed::Rename{std::nullopt}},
      {"/rename  a  b ", parsed::Rename{"a  b"}},
      {"/plan", parsed::SkillOrUnknown{"plan", std::nullopt}},
      {"/deploy prod now", parsed::SkillOrUnknown{"deploy", "prod now"}},
      // U+3000 IDEOGRAPHIC SPACE is Unicode white space: it separates the name.
      {"/btw\xE3\x80\x80hi", parsed::SideQuestion{"hi"}},
  };
  for (const Case& c : cases) {
    // Variants are equal only when they hold the same alternative and equal values, so two empty
    // forms such as Help and Init never match each other. The line is printed on failure because
    // the rows have no names, and EXPECT lets the remaining rows run.
    EXPECT_EQ(parse_slash_command(c.line), c.want) << c.line;
  }
}

}  // namespace
}  // namespace tevra::protocol::slash
