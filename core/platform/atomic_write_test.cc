/*
 * Runs atomic_write against real files and checks what a caller can see afterwards: contents, mode
 * bits, links, the error value and which names remain in the folder. Each test works in a
 * temporary folder of its own, so an exact listing of that folder shows whether a temporary file
 * was left behind. The two tests that need a crippled writer fork: the child takes the file size
 * limit or the kill, and the parent, unaffected, inspects the files once the child has been
 * reaped.
 */
#include "core/platform/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted because directory iteration has no defined order, and the callers compare the whole list
// for equality.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ModeOfNewAndExistingFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // mode of the file before the write; nullopt = no file
    mode_t new_file_mode;
    mode_t want;
  };
  // In the kept-* rows the two modes differ, so a result taken from new_file_mode would show.
  // kept-0400 works although the target is not writable: the target is never opened, the temporary
  // file is made 0600, and fchmod gives it 0400 before the rename.
  const Case cases[] = {
      {"new", std::nullopt, 0600, 0600}, {"new-public", std::nullopt, 0644, 0644}, {"kept-0644", 0644, 0600, 0644},
      {"kept-0755", 0755, 0600, 0755},   {"kept-0400", 0400, 0644, 0400},
  };
  for (const auto& c : cases) {
    auto path = dir / c.name;
    // Longer than "new", so a write over the old bytes without cutting the rest would leave a tail
    // that the comparison catches.
    if (c.existing) write_file(path, "old contents that are longer than the new", *c.existing);
    AtomicWriteOptions options;
    options.new_file_mode = c.new_file_mode;
    ASSERT_TRUE(atomic_write(path, "new", options).has_value()) << c.name;
    EXPECT_EQ(read_file(path), "new") << c.name;
    EXPECT_EQ(mode_of(path), c.want) << c.name;
  }
  // Nothing but the targets is left behind.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"kept-0400", "kept-0644", "kept-0755", "new", "new-public"}));
}

TEST(AtomicWrite, WritesThroughSymlinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  write_file(dir / "real/config", "old", 0640);
  std::filesystem::create_symlink("real/config", dir / "link");         // relative target
  std::filesystem::create_symlink(dir / "link", dir / "link-to-link");  // absolute, two hops

  ASSERT_TRUE(atomic_write(dir / "link-to-link", "via two links").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link-to-link"));
  EXPECT_EQ(read_file(dir / "real/config"), "via two links");
  EXPECT_EQ(mode_of(dir / "real/config"), 0640u);

  // A dangling link: its target is created, the link stays.
  std::filesystem::create_symlink("real/new-file", dir / "dangling");
  ASSERT_TRUE(atomic_write(dir / "dangling", "created").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
  EXPECT_EQ(read_file(dir / "real/new-file"), "created");
  EXPECT_EQ(mode_of(dir / "real/new-file"), 0600u);

  // Neither name ever leads to a file, so resolve_write_target uses up its hops and reports ELOOP
  // itself.
  std::filesystem::create_symlink("loop-b", dir / "loop-a");
  std::filesystem::create_symlink("loop-a", dir / "loop-b");
  auto loop = atomic_write(dir / "loop-a", "x");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().code, ELOOP);
}

TEST(AtomicWrite, FailuresAreValuesAndLeaveNothing) {
  TempDir dir;
  // The missing file alone is no error, since resolving takes ENOENT for a new file; it is opening
  // the parent folder that fails here.
  auto missing = atomic_write(dir / "no-such-folder/file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_NE(missing.error().to_string().find("No such file or directory (os error 2)"), std::string::npos)
      << missing.error().to_string();

  std::filesystem::create_directory(dir / "folder");
  auto onto_folder = atomic_write(dir / "folder", "x");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));

  // The type is read from the metadata without opening the FIFO, so the call cannot block waiting
  // for a reader. That error carries code 0, which is why its text is checked.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto onto_fifo = atomic_write(dir / "fifo", "x");
  ASSERT_FALSE(onto_fifo.has_value());
  EXPECT_NE(onto_fifo.error().to_string().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_regular_file(dir / "fifo"));
  std::filesystem::remove(dir / "fifo");

  if (::geteuid() != 0) {  // root writes into read-only folders anyway
    write_file(dir / "folder/f", "old");
    ::chmod((dir / "folder").c_str(), 0555);
    // Creating the temporary file needs write permission on the folder, so this fails before "f"
    // is touched. The mode is restored before the assertions, as a failing ASSERT returns at once.
    auto refused = atomic_write(dir / "folder/f", "new");
    ::chmod((dir / "folder").c_str(), 0755);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EACCES);
    EXPECT_EQ(read_file(dir / "folder/f"), "old");
  }
}

// A replacement that does not fit (the file size limit stands in for a full disk) leaves the
// old file as it was and no temporary file beside it.
TEST(AtomicWrite, AFullDiskKeepsTheOldFile) {
  TempDir dir;
  const auto target = dir.path() / "config.toml";
  write_file(target, "old = 1\n");
  // The limit applies to the whole process and a lowered hard limit cannot normally be raised
  // again, so only a child may take it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      1024, 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(atomic_write(target, std::string(100'000, 'n')) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's exit code is inverted: 0 means atomic_write returned an error, 1 that it claimed
  // success.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported";
  EXPECT_EQ(read_file(target), "old = 1\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(AtomicWrite, WriterKilledBeforeRenameLeavesOldFileWhole) {
  TempDir dir;
  const auto target = dir / "settings.json";
  const std::string old_contents = "{\"old\": true}\n";
  write_file(target, old_contents, 0644);

  // Carries the temporary file's name from the child, which also tells the parent that the hook
  // has been reached.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    AtomicWriteOptions options;
    options.before_rename = [&](const std::filesystem::path& temp) {
      std::string name = temp.filename().string() + "\n";
      [[maybe_unused]] ssize_t n = ::write(ready[1], name.data(), name.size());
      for (;;) ::pause();  // killed here, between the write and the rename
    };
    (void)atomic_write(target, std::string(100000, 'n'), options);
    ::_exit(1);
  }
  ::close(ready[1]);

  // Bounded to ten seconds so a stuck child cannot hang the test. A child that exits early also
  // wakes the poll, by closing the pipe; the read then returns 0.
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the writer never reached the rename";
  char buffer[512] = {};
  ssize_t n = ::read(ready[0], buffer, sizeof buffer - 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Must precede the next line, where n - 1 drops the newline and would wrap around for n = 0.
  ASSERT_GT(n, 0);
  std::string temp_name(buffer, static_cast<std::size_t>(n) - 1);

  EXPECT_EQ(read_file(target), old_contents);
  EXPECT_EQ(mode_of(target), 0644u);
  const std::string prefix = ".settings.json.tmp.";
  ASSERT_EQ(temp_name.size(), prefix.size() + 16) << temp_name;
  EXPECT_EQ(temp_name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(temp_name.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << temp_name;
  // The temporary name comes first because '.' sorts before 's'.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{temp_name, "settings.json"}));
  EXPECT_EQ(read_file(dir / temp_name), std::string(100000, 'n'));
}

TEST(AtomicWrite, LongNamesStillGetATemporaryFile) {
  TempDir dir;
  // With the leading dot and the 21-character suffix, 250 characters would become 272, over the
  // limit of 255. The name is cut to 233 in the temporary file only: 1 + 233 + 21 = 255.
  const std::string name(250, 'x');
  ASSERT_TRUE(atomic_write(dir / name, "long").has_value());
  EXPECT_EQ(read_file(dir / name), "long");
}

}  // namespace
}  // namespace tevra::platform
