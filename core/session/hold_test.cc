#include "core/session/hold.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/base/strings.h"
#include "core/session/test_support.h"
#include "core/session/writer.h"

namespace tevra::session {
namespace {

using namespace testing;

// A session is held by one holder at a time; a second is refused with the holder's pid, and the
// session is free again once the hold is let go.
TEST(SessionHold, OneHolderAtATimeNamedByItsPid) {
  TempDir dir;
  const fs::path log = dir.path() / "s-1.jsonl";
  auto first = SessionHold::take(log);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(fs::exists(session_hold_path(log)));
  EXPECT_EQ(session_hold_path(log), dir.path() / "s-1" / "holder.lock");
  auto second = SessionHold::take(log);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::kInUse);
  EXPECT_NE(second.error().to_string().find("session s-1 is open in another pavix process (pid " +
                                            std::to_string(::getpid()) + ")"),
            std::string::npos)
      << second.error().to_string();
  EXPECT_TRUE(SessionHold::take(dir.path() / "s-2.jsonl").has_value()) << "another session is free";
  first = std::unexpected(SessionError{});
  EXPECT_TRUE(SessionHold::take(log).has_value()) << "free once let go";
}

// A holder that dies without letting go (SIGKILL) leaves nothing held: the lock went with it.
TEST(SessionHold, AKilledHolderFreesTheSession) {
  TempDir dir;
  const fs::path log = dir.path() / "s-k.jsonl";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = SessionHold::take(log);
    const char c = held ? '1' : '0';
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  auto refused = SessionHold::take(log);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("(pid " + std::to_string(child) + ")"), std::string::npos)
      << refused.error().to_string();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(SessionHold::take(log).has_value());
}

// The clear command's new log is held in place of the old one: the old session is free again.
TEST(SessionHold, TheClearCommandsNewLogIsHeldInstead) {
  TempDir dir;
  auto created = session_writer_create_at(dir.path() / "old.jsonl");
  ASSERT_TRUE(created.has_value());
  auto hold = SessionHold::take(dir.path() / "old.jsonl");
  ASSERT_TRUE(hold.has_value());
  SharedSessionWriter shared(std::move(*created), std::move(*hold));
  auto rotated = session_clear_rotate(shared, HeaderInfo{}, base::now());
  ASSERT_TRUE(rotated.has_value() && rotated->has_value());
  EXPECT_TRUE(shared.holds());
  EXPECT_TRUE(SessionHold::take(dir.path() / "old.jsonl").has_value());
  auto fresh = SessionHold::take(**rotated);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().kind, ErrorKind::kInUse);
}

// The lock file removed (in several ways) under its holder, or made impossible to create: a
// second process is refused all the same, never let in unseen.
TEST(SessionHold, ARemovedOrBlockedLockFileLetsNoSecondHolderIn) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& lock)> spoil;
    bool held_first;  // a first holder holds the session while it is spoilt
    ErrorKind refused;
  };
  const std::vector<Case> cases{
      {"removed", [](const fs::path& lock) { fs::remove(lock); }, true, ErrorKind::kInUse},
      {"renamed away", [](const fs::path& lock) { fs::rename(lock, lock.string() + ".old"); }, true, ErrorKind::kInUse},
      {"replaced by an empty file",
       [](const fs::path& lock) {
         fs::remove(lock);
         write_file(lock, "");
       },
       true, ErrorKind::kInUse},
      {"the session's folder moved away and made anew",
       [](const fs::path& lock) {
         fs::rename(lock.parent_path(), lock.parent_path().string() + ".old");
         fs::create_directories(lock.parent_path());
       },
       true, ErrorKind::kInUse},
      {"a folder where the lock file goes",
       [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_directories(lock / "x");
       },
       false, ErrorKind::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path log = dir.path() / "s-r.jsonl";
    write_file(log, "");
    std::optional<SessionHold> first;
    if (auto taken = SessionHold::take(log)) first = std::move(*taken);
    ASSERT_TRUE(first.has_value());
    if (!c.held_first) first.reset();
    c.spoil(session_hold_path(log));
    auto second = SessionHold::take(log);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, c.refused) << second.error().to_string();
  }
}

}  // namespace
}  // namespace tevra::session
