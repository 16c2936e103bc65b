// The record of what the files pavix obeys held: a look reads again only the files whose inode
// shows a change (or that changed too close to the last look to tell), and every change of
// contents is still found, whatever the times say.
#include "core/permissions/obeyed_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/platform/busy_sessions.h"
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
       "the record is not the JSON object pavix writes"},
      {"an object of no fields", [](const fs::path& r) { testing::write_file(r, "{}\n"); },
       "no check sum and lacks `files`, `sessions` and `unsettled`"},
      {"its check sum removed, `unsettled` with it",
       [](const fs::path& r) {
         auto record = nlohmann::json::parse(testing::read_file(r));
         record.erase("sum");
         record.erase("named");
         record.erase("unsettled");
         testing::write_file(r, record.dump());
       },
       "no check sum and lacks `unsettled`, which every version of pavix writes"},
      {"its check sum removed, `named` left",
       [](const fs::path& r) {
         auto record = nlohmann::json::parse(testing::read_file(r));
         record.erase("sum");
         testing::write_file(r, record.dump());
       },
       "no check sum, yet holds `named`"},
      {"its check sum emptied",
       [](const fs::path& r) {
         auto record = nlohmann::json::parse(testing::read_file(r));
         record["sum"] = "";
         record.erase("named");
         testing::write_file(r, record.dump());
       },
       "check sum is empty"},
      {"its check sum cut short",
       [](const fs::path& r) {
         auto record = nlohmann::json::parse(testing::read_file(r));
         record["sum"] = record["sum"].get<std::string>().substr(0, 40);
         testing::write_file(r, record.dump());
       },
       "check sum is no SHA-256"},
      {"a fingerprint rewritten, the check sum left",
       [](const fs::path& r) {
         std::string text = testing::read_file(r);
         const std::size_t at = text.find("file:");
         ASSERT_NE(at, std::string::npos) << text;
         text[at + 5] = text[at + 5] == 'a' ? 'b' : 'a';
         testing::write_file(r, text);
       },
       "its check sum does not match what it holds"},
      {"a blank line", [](const fs::path& r) { testing::write_file(r, "\n"); }, "does not read"},
      {"emptied", [](const fs::path& r) { testing::write_file(r, ""); }, "is empty"},
      {"removed, its lock left", [](const fs::path& r) { fs::remove(r); },
       "was removed (its lock file is still there)"},
      {"a folder",
       [](const fs::path& r) {
         fs::remove(r);
         fs::create_directories(r / "x");
       },
       "not a plain file but a folder"},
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
       "not a plain file but a socket"},
      {"a link to a copy of itself",
       [](const fs::path& r) {
         fs::copy_file(r, r.string() + ".copy");
         fs::remove(r);
         fs::create_symlink(r.string() + ".copy", r);
       },
       "not a plain file but a symbolic link"},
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

namespace tevra::permissions {
namespace {

// A record as the versions before its check sum wrote it: `files`, `sessions`, `unsettled` (and,
// from the second, `hashes`), a file read by its SHA-256, a folder by its first 4000 entries.
struct EarlierRecord {
  nlohmann::json files = nlohmann::json::object();
  nlohmann::json sessions = nlohmann::json::object();
  nlohmann::json unsettled = nlohmann::json::array();
  bool hashes = false;  // the second version's `hashes` (empty here: nothing to take from)

  void write() const {
    nlohmann::json record{{"files", files}, {"sessions", sessions}, {"unsettled", unsettled}};
    if (hashes) record["hashes"] = nlohmann::json::object();
    testing::write_file(obeyed_record_path(), record.dump() + "\n");
  }
};

std::string earlier_file_print(const fs::path& file) { return "file:" + base::sha256_hex(testing::read_file(file)); }

// A folder of plain files only, as the earlier versions printed it.
std::string earlier_folder_print(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string lines;
  for (std::size_t i = 0; i < names.size() && i < 4000; ++i) {
    lines += "/" + names[i] + "\t" + earlier_file_print(folder / names[i]) + "\n";
  }
  return "folder:" + base::sha256_hex(lines);
}

// A session of a process that is gone, as the record names one.
std::string gone_session() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  (void)::waitpid(pid, nullptr, 0);
  return std::to_string(pid) + ":1";
}

// A record an earlier version wrote is read as it wrote it: nothing is named that did not change,
// what changed while its session was killed is named, and the record is written back in today's
// form (with its check sum), which the next start reads as its own.
TEST(ObeyedRecord, ARecordOfAnEarlierVersionIsReadAsItWroteIt) {
  struct Case {
    std::string what;
    bool hashes;                                                            // the second version's shape
    bool unsettled;                                                         // its session was killed
    std::function<void(const fs::path& dir, const fs::path& plug)> change;  // after the record; none: nothing
    std::vector<std::string> named;                                         // the names of the places named
  };
  const std::vector<Case> cases{
      {"the first version's, nothing unsettled", false, false, nullptr, {}},
      {"the second version's, its session killed, nothing changed", true, true, nullptr, {}},
      {"the first version's, its session killed, the settings changed",
       false,
       true,
       [](const fs::path& dir, const fs::path&) { testing::write_file(dir / "settings.json", "{\"hooks\":{}}\n"); },
       {"settings.json"}},
      {"the second version's, its session killed, a file past the 4000th of the plugin changed",
       true,
       true,
       [](const fs::path&, const fs::path& plug) { testing::write_file(plug / "f4001.js", "planted\n"); },
       {}},
      {"the second version's, its session killed, a file of the plugin's first 4000 changed",
       true,
       true,
       [](const fs::path&, const fs::path& plug) { testing::write_file(plug / "f0007.js", "planted\n"); },
       {"plug"}},
  };
  // A plugin of more files than the earlier versions printed.
  testing::TempDir plugins("pavix-obeyed-earlier-plugin");
  const fs::path plug = plugins.path() / "plug";
  auto file_name = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d.js", i);
    return std::string(name);
  };
  for (int i = 0; i < 4002; ++i) testing::write_file(plug / file_name(i), std::to_string(i) + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir("pavix-obeyed-earlier");
    testing::ScopedEnv home("TEVRA_HOME", dir.path().string());
    const fs::path settings = dir.path() / "settings.json";
    testing::write_file(settings, "{}\n");
    for (int i : {7, 4001}) testing::write_file(plug / file_name(i), std::to_string(i) + "\n");
    EarlierRecord record;
    record.hashes = c.hashes;
    record.files[settings.string()] = earlier_file_print(settings);
    record.files[plug.string()] = earlier_folder_print(plug);
    // The first versions counted the record among the places.
    record.files[obeyed_record_path().string()] = "file:0";
    const std::vector<std::string> places{settings.string(), plug.string(), obeyed_record_path().string()};
    if (c.unsettled) {
      record.sessions[gone_session()] = places;
    } else {
      record.sessions = nlohmann::json::object();
    }
    record.write();
    testing::write_file(obeyed_record_path().string() + ".lock", "");
    if (c.change) c.change(dir.path(), plug);

    const std::vector<fs::path> list{settings, plug};
    const auto start = obeyed_session_start(list);
    ASSERT_TRUE(start.has_value()) << start.error();
    std::vector<std::string> named;
    for (const ObeyedChange& change : *start) named.push_back(change.path.filename().string());
    EXPECT_EQ(named, c.named);
    const auto written = nlohmann::json::parse(testing::read_file(obeyed_record_path()));
    EXPECT_EQ(written.value("sum", std::string()).size(), 64u) << written.dump();
    EXPECT_FALSE(written["files"].contains(obeyed_record_path().string())) << written["files"].dump();
    if (!c.named.empty()) {
      ASSERT_TRUE(obeyed_accept_changes().has_value());
      ASSERT_TRUE(obeyed_session_open(list).has_value());
    }
    // Today's form from now on: a start after a clean end names nothing; an earlier version that
    // writes the record again (without the check sum) is read again.
    ASSERT_TRUE(obeyed_session_close(list, false).has_value());
    auto again = nlohmann::json::parse(testing::read_file(obeyed_record_path()));
    again.erase("sum");
    again.erase("named");
    testing::write_file(obeyed_record_path(), again.dump());
    const auto next = obeyed_session_start(list);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_TRUE(next->empty()) << next->front().path << " " << next->front().what;
  }
}

// Another session in a child process whose command runs (its entry locked) until it is ended.
class BusyOther {
 public:
  explicit BusyOther(const fs::path& work) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      platform::join_busy_sessions(obeyed_record_path().parent_path(), work);
      platform::set_session_busy(true);
      if (::write(ready[1], "b", 1) != 1) ::_exit(2);
      ::sleep(60);  // bounded: killed by the test long before
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the other session did not start its command";
    ::close(ready[0]);
  }
  ~BusyOther() {
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// While a command of another session runs, a start names what differs from the record and
// changed since that command began (and says whose it may be), in every kind of place; what
// changed before it began, or while no command runs, is taken as a change after a clean end is.
TEST(ObeyedRecord, WhileAnotherSessionsCommandRunsAChangeIsNamed) {
  testing::TempDir dir("pavix-obeyed-busy");
  testing::ScopedEnv home("TEVRA_HOME", (dir.path() / "home").string());
  const fs::path work = dir.path() / "there";
  const fs::path settings = dir.path() / "home" / "settings.json";
  const fs::path local = dir.path() / "here" / ".pavix" / "settings.local.json";
  const fs::path script = dir.path() / "here" / ".pavix" / "hooks" / "start.sh";
  const fs::path plug = dir.path() / "plug";
  const fs::path before = dir.path() / "here" / ".pavix" / "settings.json";
  // Files reached through links, as a folder of the user's own keeps them.
  const fs::path linked = dir.path() / "home" / "linked.json";
  const fs::path dot = dir.path() / "dot";
  fs::create_directories(dot);
  fs::create_directories(linked.parent_path());
  fs::create_directories(plug / "hooks");
  fs::create_symlink("../dot/linked.json", linked);
  fs::create_symlink("../../dot/run.sh", plug / "hooks" / "run.sh");
  auto reset = [&] {
    testing::write_file(dot / "linked.json", "{}\n");
    testing::write_file(dot / "run.sh", "true\n");
    testing::write_file(settings, "{}\n");
    testing::write_file(local, "{}\n");
    testing::write_file(script, "true\n");
    testing::write_file(plug / "hooks" / "hooks.json", "{}\n");
    testing::write_file(before, "{}\n");
  };
  reset();
  const std::vector<fs::path> list{settings, local, script, plug, before, linked};
  ASSERT_TRUE(obeyed_session_open(list).has_value());
  ASSERT_TRUE(obeyed_session_close(list, false).has_value());
  // A change of the user's made before the other session's command began, by more than the grain
  // of file times.
  testing::write_file(before, "{\"permissions\":{}}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));

  struct Case {
    std::string what;
    std::function<void()> change;
    std::vector<ObeyedChange> named;  // `running` filled in below
  };
  const std::vector<Case> cases{
      {"the user's settings rewritten",
       [&] { testing::write_file(settings, "{\"hooks\":{}}\n"); },
       {{settings, "changed"}}},
      {"this project's local settings removed", [&] { fs::remove(local); }, {{local, "removed"}}},
      {"the hook script's folder moved away and made again",
       [&] {
         fs::rename(script.parent_path(), dir.path() / "old-hooks");
         testing::write_file(script, "touch planted\n");
       },
       {{script, "changed"}}},
      {"a file added in the plugin",
       [&] { testing::write_file(plug / "bin" / "git", "touch planted\n"); },
       {{plug, "changed"}}},
      {"the file a linked settings file names rewritten",
       [&] { testing::write_file(dot / "linked.json", "{\"hooks\":{}}\n"); },
       {{linked, "changed"}}},
      {"the file a link in the plugin names rewritten",
       [&] { testing::write_file(dot / "run.sh", "touch planted\n"); },
       {{plug, "changed"}}},
      {"nothing changed", [] {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ObeyedChange> named;
    {
      BusyOther other(work);
      c.change();
      const auto start = obeyed_session_start(list);
      ASSERT_TRUE(start.has_value()) << start.error();
      named = *start;
      for (ObeyedChange& change : named) {
        ASSERT_TRUE(change.running.has_value());
        EXPECT_EQ(change.running->pid, other.pid());
        EXPECT_EQ(change.running->work, work.string());
        change.running.reset();
      }
    }
    EXPECT_EQ(named, c.named);
    if (!named.empty()) {
      // Once that command no longer runs, what is there now is taken as after a clean end.
      const auto after = obeyed_session_start(list);
      ASSERT_TRUE(after.has_value()) << after.error();
      EXPECT_TRUE(after->empty());
    }
    ASSERT_TRUE(obeyed_session_close(list, false).has_value());
    fs::remove_all(dir.path() / "old-hooks");
    fs::remove_all(plug / "bin");
    reset();
    testing::write_file(before, "{\"permissions\":{}}\n");
    ASSERT_TRUE(obeyed_session_open(list).has_value());
    ASSERT_TRUE(obeyed_session_close(list, false).has_value());
  }
}

}  // namespace
}  // namespace tevra::permissions
