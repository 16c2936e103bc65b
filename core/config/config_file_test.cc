// config.toml on disk: reading without healing and the atomic whole-file write.
#include "core/config/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config/config_test_support.h"
#include "core/config/config_writer.h"

namespace tevra::config {
namespace {

using testing::ScopedHome;
using testing::TempDir;

// Permission bits with the file type masked off, setuid, setgid and sticky included, so a plain
// 0600 compares equal only when none of those is set. A failed stat records a test failure and
// yields 0, because `st` starts zeroed.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigFile, PathIsInTheHomeSettingsFolder) {
  ScopedHome home;
  auto path = config_toml_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home.path() / ".pavix" / "config.toml");
}

TEST(ConfigFile, ReadResults) {
  TempDir dir;
  const auto path = dir.path() / "config.toml";

  // A missing file and a missing folder both make open fail with ENOENT, which is a success
  // holding an empty optional, not an error.
  auto missing = config_toml_read(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto no_folder = config_toml_read(dir.path() / "none" / "config.toml");
  ASSERT_TRUE(no_folder.has_value());
  EXPECT_FALSE(no_folder->has_value());

  testing::write_file(path, "default = 'x'\n[active]\nmodel = 'm'\n");
  auto ok = config_toml_read(path);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->default_profile, "x");
  EXPECT_EQ((*ok)->active, (Active{ActiveSource::Default, "m", std::nullopt}));

  testing::write_file(path, "default = \n");
  auto syntax = config_toml_read(path);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, ConfigError::Kind::Parse);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with".
  EXPECT_EQ(syntax.error().to_string().rfind("parse " + path.string() + ": ", 0), 0u) << syntax.error().to_string();
  EXPECT_NE(syntax.error().to_string().find("line 1 column"), std::string::npos);

  // This is valid TOML that does not form a Config. It shares the Parse kind with the syntax error
  // above, and the position is that of the table header, since the missing field has none.
  testing::write_file(path, "[profiles.x]\nmodel = 'm'\n");
  auto typed = config_toml_read(path);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().to_string(), "parse " + path.string() +
                                           ": missing field `provider` for key `profiles.x` at "
                                           "line 1 column 1");

  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it. The check sits in
  // read_config_text, ahead of the TOML parser, hence Io and not Parse.
  testing::write_file(path, "default = 'caf\xe9'\n");
  auto latin1 = config_toml_read(path);
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(latin1.error().to_string(), "config io at " + path.string() + ": stream did not contain valid UTF-8");

  std::filesystem::remove(path);
  // Opening a folder read-only succeeds; it is the first read that fails, with EISDIR.
  std::filesystem::create_directory(path);
  auto folder = config_toml_read(path);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().to_string(), "config io at " + path.string() + ": Is a directory (os error 21)");
}

TEST(ConfigFile, WriteCreatesPrivateFolderAndFile) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "b";
  const auto path = folder / "config.toml";
  const Config c = config_builtin_default();
  ASSERT_TRUE(config_toml_write(path, c).has_value());
  EXPECT_EQ(testing::read_file(path), config_serialize_toml(c).value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Nothing else in the folder: neither a temporary file nor a trace of the write is left.
  EXPECT_EQ(testing::folder_names(folder), std::vector<std::string>{"config.toml"});

  // A file the user opened up keeps its mode across rewrites.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Config changed = c;
  changed.default_profile = "other";
  ASSERT_TRUE(config_toml_write(path, changed).has_value());
  EXPECT_EQ(mode_of(path), 0644u);
  auto back = config_toml_read(path);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, changed);
}

TEST(ConfigFile, FailedWritesLeaveTheOldFileAlone) {
  TempDir dir;
  const auto path = dir.path() / "config.toml";
  const std::string old_text = "default = 'old'\n";
  testing::write_file(path, old_text);

  Config bad_path;
  // 0xFF occurs in no UTF-8 text, so this path has no TOML form. config_toml_write serializes
  // before it looks at the existing file, which is why the error is Serialize.
  bad_path.sandbox.writable_roots = {std::filesystem::path("/x\xff")};
  auto serialize = config_toml_write(path, bad_path);
  ASSERT_FALSE(serialize.has_value());
  EXPECT_EQ(serialize.error().to_string(), "serialize config: path contains invalid UTF-8 characters");

  Config too_big;
  // This is 2^63, one more than the largest signed 64-bit integer, 9223372036854775807.
  too_big.repo_search.grep.max_results = 9223372036854775808ull;
  auto range = config_toml_write(path, too_big);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().to_string(), "serialize config: out-of-range value for u64 type");

  EXPECT_EQ(testing::read_file(path), old_text);
  EXPECT_EQ(testing::folder_names(dir.path()), std::vector<std::string>{"config.toml"});

  // A parent that is a plain file: Io carrying the folder's path.
  const auto blocker = dir.path() / "blocker";
  testing::write_file(blocker, "x");
  auto io = config_toml_write(blocker / "config.toml", Config{});
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(io.error().path, blocker.string());
}

// The disk fills up (here: the file-size limit) while the new text is written.
TEST(ConfigFile, WriteCutShortByTheFileSizeLimitKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir.path() / "config.toml";
  const std::string old_text = "default = 'old'\n";
  testing::write_file(path, old_text);

  Config big = config_builtin_default();
  for (int i = 0; i < 40; ++i) big.profiles["p" + std::to_string(i)] = Profile{};
  // The new text has to be well beyond the 4096-byte limit set below, or the write would fit and
  // the test would prove nothing.
  ASSERT_GT(config_serialize_toml(big)->size(), 8192u);

  // The limit is set in a child because it lasts for the life of the process, and an unprivileged
  // process cannot raise a lowered hard limit again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the child.
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = config_toml_write(path, big);
    // Exit codes carry the result to the parent: 0 when the write went through, 1 for the expected
    // Io error naming the file, 2 for another error. _exit skips the exit handlers and buffered
    // output inherited from the parent.
    if (written) ::_exit(0);
    ::_exit(written.error().kind == ConfigError::Kind::Io && written.error().path == path.string() ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing::read_file(path), old_text);
  EXPECT_EQ(testing::folder_names(dir.path()), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace tevra::config
