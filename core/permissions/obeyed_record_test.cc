// The record of what the files pavix obeys held: a look reads again only the files whose inode
// shows a change (or that changed too close to the last look to tell), and every change of
// contents is still found, whatever the times say.
#include "core/permissions/obeyed_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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
