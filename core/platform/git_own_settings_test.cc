/*
 * Feeds hand-written listings and settings to the parser and to the functions that work on parsed
 * settings, and compares the results exactly, order and duplicates included. No git is run and no
 * settings file is read; the one outside input is HOME, which the include test sets. Most tests
 * build GitSetting values directly, so a parsing failure shows in the first test alone.
 */
#include "core/platform/git_own_settings.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

#include <string>
#include <utility>
#include <vector>

namespace tevra::platform {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(OwnGitSettings, ListingIsReadByScopeOriginKeyAndValue) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NULs; a plain C string would end after "global". The three
  // records cover a key with a value, a bare key without a line feed, and a value that contains a
  // line feed itself.
  const std::string listing =
      "global\0file:/h/.gitconfig\0user.name\nA B\0local\0file:.git/config\0core.bare\0command\0command "
      "line:\0x.y\nv\nw\0"s;
  const std::vector<GitSetting> settings = parse_git_settings(listing);
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].scope, "global");
  EXPECT_EQ(settings[0].origin, "file:/h/.gitconfig");
  EXPECT_EQ(settings[0].key, "user.name");
  EXPECT_EQ(settings[0].value, "A B");
  EXPECT_EQ(settings[1].key, "core.bare");
  EXPECT_EQ(settings[1].value, "");
  // Only the first line feed separates key from value, so the second one stays in the value.
  EXPECT_EQ(settings[2].value, "v\nw");
  // Without scopes the first field is already the origin. Read as scoped, the same text would take
  // the path for the scope.
  const std::vector<GitSetting> unscoped = parse_git_settings("file:/x/inc\0filter.z.clean\ncat\0"s, false);
  ASSERT_EQ(unscoped.size(), 1u);
  EXPECT_EQ(unscoped[0].origin, "file:/x/inc");
  EXPECT_EQ(unscoped[0].key, "filter.z.clean");
}

// Where an include directive leads, whatever its condition.
TEST(OwnGitSettings, IncludeTargetsAreFoundForEveryDirective) {
  // Fixes the home folder, so that the "~" cases have a known answer.
  testing::ScopedEnv home("HOME", "/home/me");
  struct Case {
    GitSetting setting;
    // None means the setting is no include directive; an empty path means it is one, but its
    // target cannot be told. The two must not be confused.
    std::optional<std::filesystem::path> target;
  };
  // Keys are cut at the first and last dot, so a condition may hold dots, as "onbranch:a.b" does.
  // "includeif.path" has no condition and "include.x.path" has one too many, so neither is a
  // directive. In the first case the relative origin is placed under "/w", giving the folder
  // "/w/.git"; the ".." is kept because the path is not normalized.
  const std::vector<Case> cases = {
      {{"local", "include.path", "../z.cfg", "file:.git/config"}, "/w/.git/../z.cfg"},
      {{"local", "includeif.onbranch:worktree-*.path", "x.cfg", "file:/r/.git/config"}, "/r/.git/x.cfg"},
      {{"local", "includeif.gitdir:**/worktrees/**.path", "/abs/y", "file:.git/config"}, "/abs/y"},
      {{"local", "includeif.gitdir/i:~/W/.path", "~/inc", "file:.git/config"}, "/home/me/inc"},
      {{"local", "includeif.hasconfig:remote.*.url:https://*/**.path", "~", "file:.git/config"}, "/home/me"},
      {{"local", "includeif.onbranch:a.b.path", "%(prefix)/etc/x", "file:.git/config"}, std::filesystem::path()},
      {{"command", "include.path", "rel", "command line:"}, std::filesystem::path()},
      {{"local", "include.path", "", "file:.git/config"}, std::filesystem::path()},
      {{"local", "includeif.path", "x", "file:.git/config"}, std::nullopt},
      {{"local", "include.x.path", "x", "file:.git/config"}, std::nullopt},
      {{"local", "filter.z.clean", "x", "file:.git/config"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(include_target(c.setting, "/w"), c.target) << c.setting.key << " = " << c.setting.value;
  }
}

// What a user's settings file holds reaches a run of our own only when it names no program; the
// repository's own single settings win over the user's.
TEST(OwnGitSettings, OnlyTheUsersSettingsThatNameNoProgramAreHandedOver) {
  struct Case {
    std::string what;
    std::vector<GitSetting> settings;
    Entries expected;
  };
  // Whatever is missing from the table of carried settings is dropped, which is how the program
  // settings vanish. The local "user.name" removes the global one and is not emitted itself, since
  // git reads it from the repository. "safe.directory" is a list, so the global "*" survives
  // beside the local "/w". "url.insteadof" is dropped for lack of a URL part, whereas "http"
  // settings pass with or without one.
  const std::vector<Case> cases = {
      {"identity, ignore file and ownership are kept",
       {{"global", "user.email", "me@example.invalid"},
        {"system", "safe.directory", "/srv/repo"},
        {"global", "core.excludesfile", "~/.gitignore_global"}},
       {{"user.email", "me@example.invalid"},
        {"safe.directory", "/srv/repo"},
        {"core.excludesfile", "~/.gitignore_global"}}},
      {"programs are not",
       {{"global", "core.fsmonitor", "/x"},
        {"global", "core.hookspath", "/x"},
        {"global", "core.pager", "/x"},
        {"global", "core.sshcommand", "/x"},
        {"global", "credential.helper", "/x"},
        {"global", "diff.external", "/x"},
        {"global", "diff.conv.textconv", "/x"},
        {"global", "core.attributesfile", "/x"},
        {"global", "gpg.program", "/x"},
        {"global", "remote.origin.uploadpack", "/x"},
        {"command", "alias.st", "!/x"}},
       {}},
      {"the repository's own single value wins, a list is added to",
       {{"global", "user.name", "Global"},
        {"local", "user.name", "Local"},
        {"global", "safe.directory", "*"},
        {"local", "safe.directory", "/w"}},
       {{"safe.directory", "*"}}},
      {"URL rewrites and HTTP settings, with and without a URL",
       {{"global", "url.git@example.invalid:.insteadof", "https://example.invalid/"},
        {"global", "url.insteadof", "odd"},
        {"global", "http.proxy", "http://proxy:3128"},
        {"global", "http.https://example.invalid/.sslcainfo", "/ca.pem"},
        {"global", "http.cookiefile", "/c"},
        {"global", "http.extraheader", "X: 1"}},
       {{"url.git@example.invalid:.insteadof", "https://example.invalid/"},
        {"http.proxy", "http://proxy:3128"},
        {"http.https://example.invalid/.sslcainfo", "/ca.pem"},
        {"http.extraheader", "X: 1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(own_git_config_entries(c.settings), c.expected) << c.what;
}

// Every filter any scope names is emptied once, whatever its name holds.
TEST(OwnGitSettings, EveryNamedFilterIsEmptied) {
  // "x" is named in three scopes and still gets a single group of entries. "filter.clean" has no
  // name between its dots and yields nothing. "My.Odd=Name" keeps its inner dot and its case.
  const std::vector<GitSetting> settings = {
      {"global", "filter.x.clean", "/x"},    {"local", "filter.x.smudge", "/x"},
      {"local", "filter.lfs.process", "/x"}, {"worktree", "filter.My.Odd=Name.required", "true"},
      {"global", "filter.clean", "no name"}, {"command", "filter.x.process", "/x"},
  };
  Entries expected;
  // Groups follow the order in which names first appear, four entries each, so twelve in all. The
  // "true" given for "My.Odd=Name" comes out as "false".
  for (const std::string name : {"x", "lfs", "My.Odd=Name"}) {
    expected.emplace_back("filter." + name + ".clean", "");
    expected.emplace_back("filter." + name + ".smudge", "");
    expected.emplace_back("filter." + name + ".process", "");
    expected.emplace_back("filter." + name + ".required", "false");
  }
  EXPECT_EQ(own_git_config_entries(settings), expected);
}

// Every remote any scope names, once, in the order first named, its name quoted as a settings
// file quotes it; keys of no remote give nothing.
TEST(OwnGitSettings, EveryRemoteGetsGitsOwnPrograms) {
  // "origin" appears twice but gets one section, and its "/planted" program is not copied.
  // "remote.pushdefault" has no remote name, and "remotes" is another section, so both are
  // skipped. In the name a.b"c\d the quote and the backslash each gain a backslash.
  const std::vector<GitSetting> settings = {
      {"local", "remote.origin.url", "/x"},       {"local", "remote.origin.uploadpack", "/planted"},
      {"worktree", "remote.a.b\"c\\d.url", "/y"}, {"global", "remote.Up.Stream.promisor", "true"},
      {"local", "remote.pushdefault", "origin"},  {"command", "remotes.x.y", "z"},
  };
  EXPECT_EQ(own_git_reaching_settings(settings),
            "[remote \"origin\"]\n\tuploadpack = git-upload-pack\n\treceivepack = git-receive-pack\n"
            "[remote \"a.b\\\"c\\\\d\"]\n\tuploadpack = git-upload-pack\n\treceivepack = git-receive-pack\n"
            "[remote \"Up.Stream\"]\n\tuploadpack = git-upload-pack\n\treceivepack = git-receive-pack\n");
  // With no remote named the text is empty, without even a header.
  EXPECT_EQ(own_git_reaching_settings({{"local", "core.bare", "false"}}), "");
}

}  // namespace
}  // namespace tevra::platform
