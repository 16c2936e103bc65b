/*
 * Follows secrets.env from file text to parsed map to process environment, then covers the
 * SecretStore read from the same file and the choice of variables the start-up warning names.
 * Parser tests write a file into a TempDir and pass its path directly. Tests that call
 * load_secrets_env or load_secret_store first point HOME at such a folder, because those functions
 * find the file through the home folder. The environment is shared by the whole process, so a test
 * that changes it lists the names in an EnvGuard before its first setenv or unsetenv.
 */
#include "cli/startup/secrets_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/paths.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Creates the parent folders, so it also works for `.pavix/secrets.env` in a fresh home. Binary
// mode keeps CRLF endings and invalid bytes exactly as given. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the path is returned; an
// existing file is replaced, which lets a test reuse one path.
fs::path write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST(SecretsEnvTest, PathIsUnderTheSettingsFolder) {
  EXPECT_EQ(secrets_env_path("/home/u"), fs::path("/home/u/.pavix/secrets.env"));
}

TEST(SecretsEnvTest, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    SecretsMap expected;
  };
  // In the first case A=1 is stored, the comment and the bare D are skipped, "C = x y" splits into
  // C and "x y", and the last line replaces A with 3. The byte-order mark sits in a literal of its
  // own because A is a hex digit: written together, "\xbfA" would be read as one escape.
  const std::vector<Case> cases = {
      {"comments, blanks and lines without =", "A=1\n# B=2\n   C = x y   \nD\nA=3\n", {{"A", "3"}, {"C", "x y"}}},
      {"value keeps later equals signs", "KEY=a=b\n", {{"KEY", "a=b"}}},
      {"quotes stay", "Q=\"quoted\"\nS='single'\n", {{"Q", "\"quoted\""}, {"S", "'single'"}}},
      {"no escapes, references or export keyword",
       "export X=1\nY=a\\nb $HOME ${Z}\n",
       {{"export X", "1"}, {"Y", "a\\nb $HOME ${Z}"}}},
      {"CRLF endings and no final newline", "A=1\r\nB = 2 \r\nC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"Unicode white space trimmed", "\xe3\x80\x80N\xc2\xa0=\tv\xc2\xa0\n", {{"N", "v"}}},
      {"byte-order mark is part of the first name",
       "\xef\xbb\xbf"
       "A=1\nB=2\n",
       {{"\xef\xbb\xbf"
         "A",
         "1"},
        {"B", "2"}}},
      {"indented comment", "   #A=1\n", {}},
      {"empty name and empty value are entries", "=v\nE=\n", {{"", "v"}, {"E", ""}}},
      {"names are case-sensitive", "a=1\nA=2\n", {{"A", "2"}, {"a", "1"}}},
      {"empty file", "", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto p = write_file(dir.path() / "secrets.env", c.text);
    const auto parsed = secrets_env_parse(p);
    // An ASSERT, since reading *parsed without a value is undefined. The message is evaluated only
    // on failure, so error() is not called on a successful parse.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

TEST(SecretsEnvTest, MapIsInByteOrder) {
  TempDir dir;
  // The first bytes are 0x42 for B, 0x5f for _, 0x62 for b and 0xc3 for the accented letter.
  // std::string compares bytes as unsigned, so 0xc3 sorts last even where char is signed.
  const auto p = write_file(dir.path() / "s.env", "\xc3\xa9=3\nb=2\nB=1\n_=4\n");
  const auto parsed = secrets_env_parse(p);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> names;
  for (const auto& [k, v] : *parsed) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "b", "\xc3\xa9"}));
}

TEST(SecretsEnvTest, MissingFileIsEmptyOtherFailuresAreErrors) {
  TempDir dir;
  const auto missing = secrets_env_parse(dir.path() / "nope.env");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  // Invalid UTF-8 in the last line discards the entries before it too.
  const auto bad = write_file(dir.path() / "bad.env", "A=1\nB=2\nC=\xff\xfe\n");
  const auto parsed = secrets_env_parse(bad);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().path, bad);
  EXPECT_EQ(parsed.error().to_string(), bad.string() + ": stream did not contain valid UTF-8");
  EXPECT_TRUE(secrets_env_or_empty(secrets_env_parse(bad)).empty());

  // A folder exists, so it must not pass for the missing file that gives an empty map. 21 is
  // EISDIR on Linux, and the check depends on that platform's number and text.
  const auto as_dir = secrets_env_parse(dir.path());
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_EQ(as_dir.error().reason, "Is a directory (os error 21)");

  const auto good = write_file(dir.path() / "good.env", "A=1\n");
  EXPECT_EQ(secrets_env_or_empty(secrets_env_parse(good)), (SecretsMap{{"A", "1"}}));
}

TEST(SecretsEnvTest, EnvironmentWinsAndUnsettableEntriesAreSkipped) {
  EnvGuard guard({"PAVIX_T_NEW", "PAVIX_T_SET", "PAVIX_T_EMPTY", "PAVIX_T_NUL"});
  ::unsetenv("PAVIX_T_NEW");
  ::unsetenv("PAVIX_T_NUL");
  ::setenv("PAVIX_T_SET", "from-env", 1);
  ::setenv("PAVIX_T_EMPTY", "", 1);

  // The NUL value needs its explicit length of 3: built from the literal alone it would end at the
  // NUL and become a plain "a", which the environment can hold.
  const SecretsMap entries{
      {"", "nameless"},
      {"PAVIX_T_NEW", "from-file"},
      {"PAVIX_T_SET", "from-file"},
      {"PAVIX_T_EMPTY", "from-file"},
      {"PAVIX_T_NUL", std::string("a\0b", 3)},
  };
  // Of the five entries only PAVIX_T_NEW counts: one has no name, two are already present (one of
  // them as ""), and one holds a NUL.
  EXPECT_EQ(apply_secrets_env(entries), 1u);
  EXPECT_STREQ(std::getenv("PAVIX_T_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("PAVIX_T_SET"), "from-env");
  EXPECT_STREQ(std::getenv("PAVIX_T_EMPTY"), "");
  EXPECT_EQ(std::getenv("PAVIX_T_NUL"), nullptr);
}

TEST(SecretsEnvTest, LoadAppliesTheHomeFileOrNothing) {
  EnvGuard guard({"HOME", "PAVIX_T_A", "PAVIX_T_B", "PAVIX_T_C"});
  ::unsetenv("PAVIX_T_A");
  ::unsetenv("PAVIX_T_B");
  ::setenv("PAVIX_T_C", "", 1);
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);

  // No file: nothing happens.
  load_secrets_env();
  EXPECT_EQ(std::getenv("PAVIX_T_A"), nullptr);

  // A broken last line: nothing at all is applied.
  write_file(secrets_env_path(home.path()), "PAVIX_T_A=1\nPAVIX_T_B=\xc3\x28\n");
  // 0xc3 opens a two-byte character, but 0x28 is "(" and not a continuation byte, so the text is
  // invalid UTF-8 and the sound PAVIX_T_A line is dropped with it.
  load_secrets_env();
  EXPECT_EQ(std::getenv("PAVIX_T_A"), nullptr);
  EXPECT_EQ(std::getenv("PAVIX_T_B"), nullptr);

  // The load that succeeds has to come last: once it sets PAVIX_T_A and PAVIX_T_B they stay in the
  // environment, and the nullptr checks above would fail after it.
  write_file(secrets_env_path(home.path()), "PAVIX_T_A=1\nPAVIX_T_B = two words \nPAVIX_T_C=x\n");
  load_secrets_env();
  EXPECT_STREQ(std::getenv("PAVIX_T_A"), "1");
  EXPECT_STREQ(std::getenv("PAVIX_T_B"), "two words");
  EXPECT_STREQ(std::getenv("PAVIX_T_C"), "");  // present though empty: kept

  // The secret store still sees the file's value.
  const auto store = load_secret_store();
  EXPECT_EQ(store->lookup("PAVIX_T_C"), "x");
}

TEST(SecretStoreTest, LookupAndRereading) {
  EnvGuard guard({"HOME"});
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const auto file = write_file(secrets_env_path(home.path()), "TOKEN=abc\nKEY = \"q\" \n");

  const auto store = load_secret_store();
  EXPECT_EQ(store->size(), 2u);
  EXPECT_EQ(store->lookup("TOKEN"), "abc");
  EXPECT_EQ(store->lookup("KEY"), "\"q\"");
  EXPECT_EQ(store->lookup("token"), std::nullopt);
  EXPECT_EQ(store->lookup("MISSING"), std::nullopt);

  // Each start reads the file afresh; a removed file gives an empty store while the one
  // already handed out stays as it was.
  fs::remove(file);
  EXPECT_TRUE(load_secret_store()->empty());
  EXPECT_EQ(store->lookup("TOKEN"), "abc");

  // Unlike the removed file, this one exists but fails to parse, as 0xff never occurs in UTF-8;
  // the store comes out empty, without the valid A entry.
  write_file(file, "A=1\n\xff\n");
  EXPECT_TRUE(secret_store_from_file(file)->empty());
}

// Variables that make programs run code are named, credentials and plain values are not.
TEST(SecretsEnvTest, CodeVariablesAreNamed) {
  // The _TOKEN and _KEY names are dropped by their endings before any other judgement.
  // GIT_AUTHOR_NAME, DATABASE_URL and NODE_ENV are on neither list of names, so leaving them out
  // rests on permissions::assigned_variable_use finding them inert.
  const SecretsMap entries{{"BASH_ENV", "/tmp/x.sh"},
                           {"ENV", "/tmp/y"},
                           {"PROMPT_COMMAND", "x"},
                           {"LD_PRELOAD", "/tmp/x.so"},
                           {"NODE_OPTIONS", "--require x"},
                           {"PYTHONSTARTUP", "x.py"},
                           {"PERL5OPT", "-Mx"},
                           {"GIT_SSH_COMMAND", "ssh -i k"},
                           {"GIT_CONFIG_PARAMETERS", "x"},
                           {"BASH_FUNC_ls%%", "() { x; }"},
                           {"GITHUB_TOKEN", "t"},
                           {"CARGO_REGISTRY_TOKEN", "c"},
                           {"OPENAI_API_KEY", "k"},
                           {"GIT_AUTHOR_NAME", "a"},
                           {"DATABASE_URL", "postgres://x"},
                           {"NODE_ENV", "production"}};
  const std::vector<std::string> want{"BASH_ENV",        "BASH_FUNC_ls%%", "ENV",          "GIT_CONFIG_PARAMETERS",
                                      "GIT_SSH_COMMAND", "LD_PRELOAD",     "NODE_OPTIONS", "PERL5OPT",
                                      "PROMPT_COMMAND",  "PYTHONSTARTUP"};
  EXPECT_EQ(secrets_env_code_names(entries), want);
  EXPECT_EQ(secrets_env_code_warning("/h/.pavix/secrets.env", {}), "");

  // In the families a line's analysis takes whole, the plain settings are data; the programs'
  // own variables that load code or name a program are named too.
  const SecretsMap families{{"NPM_CONFIG_REGISTRY", "https://registry.example.invalid/"},
                            {"npm_config_registry", "https://registry.example.invalid/"},
                            {"NPM_CONFIG_CACHE", "/tmp/npm"},
                            {"CARGO_TERM_COLOR", "always"},
                            {"GIT_SSL_CAINFO", "/ca.pem"},
                            {"NPM_CONFIG_SCRIPT_SHELL", "/tmp/sh"},
                            {"npm_config_userconfig", "/tmp/npmrc"},
                            {"CARGO_HOME", "/tmp/cargo"},
                            {"GIT_EXEC_PATH", "/tmp/git"},
                            {"KUBECONFIG", "/tmp/kube"},
                            {"LUA_INIT", "os.execute('x')"},
                            {"PYTHONWARNINGS", "ignore::x.Y"}};
  // KUBECONFIG and PYTHONWARNINGS match the extra list exactly and LUA_INIT matches its "LUA_"
  // prefix; the other four are named through the shell analysis. Plain settings are compared in
  // lower case, so both spellings of the npm registry drop out. The result keeps the map's byte
  // order, which puts the lower-case name last.
  EXPECT_EQ(secrets_env_code_names(families),
            (std::vector<std::string>{"CARGO_HOME", "GIT_EXEC_PATH", "KUBECONFIG", "LUA_INIT",
                                      "NPM_CONFIG_SCRIPT_SHELL", "PYTHONWARNINGS", "npm_config_userconfig"}));
  const std::string warning = secrets_env_code_warning("/h/.pavix/secrets.env", {"BASH_ENV", "ENV"});
  // Only the start, with the path and the joined names, and the final line end are pinned; the
  // wording between them can change without breaking the test.
  EXPECT_TRUE(warning.starts_with("pavix: warning: /h/.pavix/secrets.env sets BASH_ENV, ENV, ")) << warning;
  EXPECT_TRUE(warning.ends_with("\n")) << warning;
}

}  // namespace
}  // namespace tevra::cli
