// The record of what the files pavix obeys held: a look reads again only the files whose inode
// shows a change (or that changed too close to the last look to tell), and every change of
// contents is still found, whatever the times say.
#include "core/permissions/obeyed_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// Sets a file's modification time back to `was` (the change time moves on regardless).
void put_back_mtime(const fs::path& file, const struct timespec& was) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, was};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(ObeyedRecord, AChangeIsFoundHoweverItsTimesWerePutBack) {
  testing::TempDir dir;
  testing::ScopedEnv home("TEVRA_HOME", dir.path().string());
  const fs::path plug = dir.path() / "plug";
  struct Case {
    std::string name;  // a file of the folder
    bool changed;      // what happens to it after the look
  };
  const std::vector<Case> cases{{"kept.js", false}, {"same-size.js", true}, {"swapped.js", true}, {"fresh.js", true}};
  for (const Case& c : cases) testing::write_file(plug / "lib" / c.name, "original " + c.name + "\n");
  // Older than a look by more than the grain of file times: the next looks take their hashes
  // from the record unless the inode says otherwise.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  const std::vector<fs::path> list{plug};
  ASSERT_TRUE(obeyed_session_open(list).has_value());

  auto hash_entry = [&](const std::string& name) {
    const auto record = nlohmann::json::parse(testing::read_file(obeyed_record_path()));
    return record["hashes"].value((plug / "lib" / name).string(), std::string());
  };
  const std::string kept_entry = hash_entry("kept.js");
  ASSERT_FALSE(kept_entry.empty()) << testing::read_file(obeyed_record_path());

  for (const Case& c : cases) {
    if (!c.changed) continue;
    SCOPED_TRACE(c.name);
    const fs::path file = plug / "lib" / c.name;
    const struct timespec was = mtime_of(file);
    const std::string planted = "planted! " + c.name + "\n";
    ASSERT_EQ(planted.size(), testing::read_file(file).size());
    if (c.name == "swapped.js") {
      // Another file of the same size and times renamed over it.
      const fs::path other = plug / "other";
      testing::write_file(other, planted);
      put_back_mtime(other, was);
      fs::rename(other, file);
    } else {
      testing::write_file(file, planted);
      if (c.name == "same-size.js") put_back_mtime(file, was);
    }
    // The session ends outlived: what differs from the record is left for the next start.
    ASSERT_TRUE(obeyed_session_close(list, /*outlived=*/true).has_value());
    const auto changes = obeyed_session_start(list);
    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_EQ(*changes, (std::vector<ObeyedChange>{{plug, "changed"}}));
    ASSERT_TRUE(obeyed_accept_changes().has_value());
    ASSERT_TRUE(obeyed_session_open(list).has_value());
  }
  // The untouched file was never read again: its entry is the first look's.
  EXPECT_EQ(hash_entry("kept.js"), kept_entry);
  ASSERT_TRUE(obeyed_session_close(list, /*outlived=*/true).has_value());
  const auto none = obeyed_session_start(list);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tevra::permissions

namespace tevra::permissions {
namespace {

// A record that cannot be taken as pavix wrote it is named at the start as a change is, in every
// shape it can take; `pavix accept-changes` sets it aside and a new record begins.
TEST(ObeyedRecord, ARecordThatCannotBeTakenIsNamed) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& record)> spoil;
    std::string named;  // a part of what the start says of it
  };
  const std::vector<Case> cases{
      {"cut in the middle",
       [](const fs::path& r) {
         const std::string text = testing::read_file(r);
         testing::write_file(r, text.substr(0, text.size() / 2));
       },
       "does not read"},
      {"a JSON value of another shape", [](const fs::path& r) { testing::write_file(r, "[]\n"); },
       "not as pavix wrote it"},
      {"an object of no fields", [](const fs::path& r) { testing::write_file(r, "{}\n"); }, "not as pavix wrote it"},
      {"a fingerprint rewritten, the check sum left",
       [](const fs::path& r) {
         std::string text = testing::read_file(r);
         const std::size_t at = text.find("file:");
         ASSERT_NE(at, std::string::npos) << text;
         text[at + 5] = text[at + 5] == 'a' ? 'b' : 'a';
         testing::write_file(r, text);
       },
       "not as pavix wrote it"},
      {"a blank line", [](const fs::path& r) { testing::write_file(r, "\n"); }, "does not read"},
      {"emptied", [](const fs::path& r) { testing::write_file(r, ""); }, "is empty"},
      {"removed, its lock left", [](const fs::path& r) { fs::remove(r); }, "was removed"},
      {"a folder",
       [](const fs::path& r) {
         fs::remove(r);
         fs::create_directories(r / "x");
       },
       "not a plain file"},
      {"a socket",
       [](const fs::path& r) {
         fs::remove(r);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", r.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "not a plain file"},
      {"a link to a copy of itself",
       [](const fs::path& r) {
         fs::copy_file(r, r.string() + ".copy");
         fs::remove(r);
         fs::create_symlink(r.string() + ".copy", r);
       },
       "not a plain file"},
      {"its lock made a folder",
       [](const fs::path& r) {
         fs::remove(r.string() + ".lock");
         fs::create_directories(r.string() + ".lock");
       },
       "lock is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir("pavix-obeyed-fault");
    testing::ScopedEnv home("TEVRA_HOME", dir.path().string());
    const fs::path settings = dir.path() / "settings.json";
    testing::write_file(settings, "{}\n");
    const std::vector<fs::path> list{settings};
    ASSERT_TRUE(obeyed_session_open(list).has_value());
    ASSERT_TRUE(obeyed_session_close(list, false).has_value());
    c.spoil(obeyed_record_path());
    const auto start = obeyed_session_start(list);
    ASSERT_TRUE(start.has_value()) << start.error();
    ASSERT_EQ(start->size(), 1u);
    EXPECT_EQ((*start)[0].path, obeyed_record_path());
    EXPECT_NE((*start)[0].what.find(c.named), std::string::npos) << (*start)[0].what;
    // A session's end leaves a record it cannot take as it is, for the next start to name.
    const auto closed = obeyed_session_close(list, false);
    EXPECT_FALSE(closed.has_value());
    const auto accepted = obeyed_accept_changes();
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    ASSERT_FALSE(accepted->empty());
    EXPECT_EQ((*accepted)[0].path, obeyed_record_path());
    const auto after = obeyed_session_start(list);
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_TRUE(after->empty()) << (*after)[0].what;
  }
}

// A lock held past the wait is named too, and accept-changes takes the record from under it.
TEST(ObeyedRecord, ALockHeldPastTheWaitIsNamed) {
  testing::TempDir dir("pavix-obeyed-lock");
  testing::ScopedEnv home("TEVRA_HOME", dir.path().string());
  const fs::path settings = dir.path() / "settings.json";
  testing::write_file(settings, "{}\n");
  const std::vector<fs::path> list{settings};
  ASSERT_TRUE(obeyed_session_open(list).has_value());
  ASSERT_TRUE(obeyed_session_close(list, false).has_value());
  const int fd = ::open((obeyed_record_path().string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto start = obeyed_session_start(list);
  ASSERT_TRUE(start.has_value()) << start.error();
  ASSERT_EQ(start->size(), 1u);
  EXPECT_NE((*start)[0].what.find("locked by another process"), std::string::npos) << (*start)[0].what;
  const auto accepted = obeyed_accept_changes();
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  const auto after = obeyed_session_start(list);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_TRUE(after->empty());
  ::close(fd);
}

// What accept-changes takes is what a start named, as it was named: a place of another project
// that no start named stays for its own start; one changed again since it was named is not taken.
TEST(ObeyedRecord, AcceptChangesTakesOnlyWhatWasNamed) {
  testing::TempDir dir("pavix-obeyed-named");
  testing::ScopedEnv home("TEVRA_HOME", dir.path().string());
  const fs::path here = dir.path() / "here" / "settings.json";
  const fs::path other = dir.path() / "other" / "settings.json";
  const fs::path again = dir.path() / "here" / "settings.local.json";
  for (const fs::path& f : {here, other, again}) testing::write_file(f, "{}\n");
  const std::vector<fs::path> both{here, other, again};
  ASSERT_TRUE(obeyed_session_open(both).has_value());
  for (const fs::path& f : {here, other, again}) testing::write_file(f, "{\"hooks\":{}}\n");
  ASSERT_TRUE(obeyed_session_close(both, /*outlived=*/true).has_value());
  const std::vector<fs::path> mine{here, again};
  const auto named = obeyed_session_start(mine);
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->size(), 2u);
  testing::write_file(again, "{\"hooks\":{\"x\":1}}\n");
  const auto accepted = obeyed_accept_changes();
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(*accepted,
            (std::vector<ObeyedChange>{{here, "changed"}, {again, "changed again since it was named: not taken"}}));
  // The other project's start still names its change; this one's, the change made after.
  const auto other_start = obeyed_session_start(std::vector<fs::path>{other});
  ASSERT_TRUE(other_start.has_value());
  EXPECT_EQ(*other_start, (std::vector<ObeyedChange>{{other, "changed"}}));
  const auto mine_again = obeyed_session_start(mine);
  ASSERT_TRUE(mine_again.has_value());
  EXPECT_EQ(*mine_again, (std::vector<ObeyedChange>{{again, "changed"}}));
}

}  // namespace
}  // namespace tevra::permissions
