/*
 * Drives the credentials document, its lock and the per-server store through real files, with a
 * new TempDir for each test or table row. Document tests compare whole texts, so member order,
 * indentation and the closing line feed are all fixed by them. Store tests then check what a save
 * or clear leaves on disk, including file modes and the absence of a lock. Lock tests mostly pass
 * a ManualClock, which lets the 15 s deadline or a single retry go by without real waiting, while
 * the concurrent one runs threads on the real clock.
 */
#include "core/mcp/oauth/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/process.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Varies only in the access token, so two samples of the same token compare equal and a loaded
// entry can be checked as a whole. The scope members stay unset or empty.
StoredCredentials sample(std::string token) {
  StoredCredentials c;
  c.client_id = "client-1";
  TokenResponse t;
  t.access_token = std::move(token);
  t.token_type = "bearer";
  t.expires_in = 3600;
  t.refresh_token = "refresh-1";
  c.token_response = t;
  c.token_received_at = 1700000000;
  return c;
}

// Matches ".tmp-" anywhere in the name and looks only at the folder itself, not below it. The
// folder must exist, as directory_iterator throws otherwise.
bool leftover_owner_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

TEST(CredentialsFile, RoundTripTable) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;  // the text written back after reading `before`
  };
  // The second row shows most rules at once: "z|2" is read first but written after "a|1", "Bearer"
  // becomes "bearer", "junk" is lost and "id_token" survives. An absent expires_in or
  // refresh_token is left out of a token response, whereas a record's absent token_response and
  // token_received_at are written as null.
  const Case cases[] = {
      {"product sign-in kept after mcpOAuth, nested keys sorted",
       R"({"pavixAiOauth":{"z":1,"accessToken":"t"},"mcpOAuth":{"b|1":{"client_id":"c"}}})",
       "{\n  \"mcpOAuth\": {\n    \"b|1\": {\n      \"client_id\": \"c\",\n      \"token_response\": null,\n"
       "      \"granted_scopes\": [],\n      \"token_received_at\": null\n    }\n  },\n"
       "  \"pavixAiOauth\": {\n    \"accessToken\": \"t\",\n    \"z\": 1\n  }\n}\n"},
      {"servers in key order, token type lower-cased, unknown record key dropped, unknown token key kept",
       R"({"mcpOAuth":{"z|2":{"client_id":"z","junk":1},"a|1":{"client_id":"a","token_response":)"
       R"({"access_token":"x","token_type":"Bearer","scope":"read write","id_token":"i"},"granted_scopes":["read"],"token_received_at":5}}})",
       "{\n  \"mcpOAuth\": {\n    \"a|1\": {\n      \"client_id\": \"a\",\n      \"token_response\": {\n"
       "        \"access_token\": \"x\",\n        \"token_type\": \"bearer\",\n        \"scope\": \"read write\",\n"
       "        \"id_token\": \"i\"\n      },\n      \"granted_scopes\": [\n        \"read\"\n      ],\n"
       "      \"token_received_at\": 5\n    },\n    \"z|2\": {\n      \"client_id\": \"z\",\n"
       "      \"token_response\": null,\n      \"granted_scopes\": [],\n      \"token_received_at\": null\n    }\n  }\n}\n"},
      {"an empty mcpOAuth is left out", R"({"mcpOAuth":{},"other":[1]})", "{\n  \"other\": [\n    1\n  ]\n}\n"},
      {"blank file", " \n", "{}\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / ".credentials.json";
    write_file(path, c.before);
    auto file = credentials_file_read(path);
    ASSERT_TRUE(file) << c.name << ": " << file.error().message;
    EXPECT_EQ(credentials_file_text(*file), c.after) << c.name;
  }
}

TEST(CredentialsFile, InvalidDocumentsAreRefusedAndLeftAlone) {
  // In order: a null where the server map belongs, a record without its client_id, a repeated
  // member, a cut-off document, and text after the end. The repeated member needs a check of its
  // own, since nlohmann's default parse accepts duplicate keys.
  const std::string cases[] = {R"({"mcpOAuth":null})", R"({"mcpOAuth":{"a|1":{}}})", R"({"mcpOAuth":{},"mcpOAuth":{}})",
                               "{", R"({"mcpOAuth":{}} x)"};
  for (const auto& text : cases) {
    TempDir dir;
    const fs::path path = dir.path() / ".pavix" / ".credentials.json";
    write_file(path, text);
    FileCredentialStore store{path, "a|1"};
    auto loaded = credential_store_load(store);
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().message.starts_with("credentials file is not valid JSON: ")) << loaded.error().message;
    auto saved = credential_store_save(store, sample("t"));
    ASSERT_FALSE(saved) << text;
    // The same text as from the load, because a save has to read the document before it can add
    // its entry. Refusing there keeps a damaged file from being replaced by one holding only the
    // new entry.
    EXPECT_EQ(saved.error().message, loaded.error().message);
    EXPECT_FALSE(credential_store_clear(store)) << text;
    EXPECT_EQ(read_file(path), text);
    // Save and clear must give the lock back on their failure paths too, or the next writer would
    // find it held.
    EXPECT_FALSE(fs::exists(credentials_lock_path(path))) << text;
    EXPECT_FALSE(credential_store_load_blocking(store));
  }
}

TEST(CredentialStore, SaveLoadClearAndModes) {
  TempDir dir;
  const fs::path path = credentials_file_path(dir.path());
  EXPECT_EQ(path, dir.path() / ".pavix" / ".credentials.json");
  FileCredentialStore a{path, "a|1"};
  FileCredentialStore b{path, "b|2"};

  ASSERT_TRUE(credential_store_save(a, sample("ta")));
  EXPECT_EQ(testing::mode_of(path) & 0777, 0600u);
  EXPECT_EQ(testing::mode_of(path.parent_path()) & 0777, 0700u);
  // The second save goes into the same file under another key, and the load of the first entry
  // afterwards shows that it was merged in, not written over.
  ASSERT_TRUE(credential_store_save(b, sample("tb")));
  auto loaded = credential_store_load(a);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, sample("ta"));
  EXPECT_TRUE(credential_store_load_blocking(b));

  // A file others could read is tightened when it is next written.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const std::string before = read_file(path);
  ASSERT_TRUE(credential_store_clear(FileCredentialStore{path, "none|0"}));
  EXPECT_EQ(read_file(path), before);  // nothing to clear: not rewritten
  ASSERT_TRUE(credential_store_clear(a));
  EXPECT_EQ(testing::mode_of(path) & 0777, 0600u);
  EXPECT_FALSE(credential_store_load_blocking(a));
  EXPECT_TRUE(credential_store_load_blocking(b));
  EXPECT_FALSE(leftover_owner_files(path.parent_path()));
  EXPECT_FALSE(fs::exists(credentials_lock_path(path)));

  // An entry without a token response is no stored token.
  write_file(path, R"({"mcpOAuth":{"a|1":{"client_id":"c"}}})");
  EXPECT_FALSE(credential_store_load_blocking(a));
}

TEST(CredentialsPath, WithoutAHomeItIsTheProductSignInFile) {
  TempDir dir;
  testing::ScopedEnv pavix_home("PAVIX_HOME", (dir.path() / "ph").string());
  // With a home given, PAVIX_HOME plays no part even though it is set. Without one, the next check
  // expects the file directly in PAVIX_HOME, with no ".pavix" folder between.
  EXPECT_EQ(credentials_path_in_home(dir.path() / "h"), dir.path() / "h" / ".pavix" / ".credentials.json");
  EXPECT_EQ(credentials_path_in_home(std::nullopt), dir.path() / "ph" / ".credentials.json");
  testing::ScopedEnv empty("PAVIX_HOME", "");
  testing::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(credentials_path_in_home(std::nullopt), dir.path() / ".pavix" / ".credentials.json");
}

// The acquired_at of 1 ms after the epoch makes each record look decades old, so the rows that
// must not be broken also show that a readable record's age alone does not make it abandoned.
LockOwner owner_record(std::uint32_t pid, std::string host) {
  return LockOwner{"00000000-0000-4000-8000-000000000000." + std::to_string(pid), pid, std::move(host), 1};
}

// Gives a pid that belonged to a real process which has since ended. The wait matters: an exited
// child that was not reaped would still count as an existing process. Returns 0 when the spawn
// fails, with the test already marked as failed.
pid_t reaped_child_pid() {
  platform::SpawnOptions options;
  options.argv = {"true"};
  auto child = platform::Child::spawn(options);
  EXPECT_TRUE(child);
  if (!child) return 0;
  const pid_t pid = child->pid();
  EXPECT_TRUE(child->wait(std::chrono::seconds(10)));
  return pid;
}

TEST(CredentialsLock, ALiveHolderIsWaitedOnUntilTheDeadline) {
  TempDir dir;
  const fs::path path = dir.path() / ".credentials.json";
  auto held = credentials_lock_acquire(path);
  ASSERT_TRUE(held) << held.error().message;

  async::ManualClock clock(async::Clock::TimePoint{}, std::chrono::system_clock::now());
  // Each sleep moves the clock on at once, so the deadline comes after about 200 retries (15000 /
  // 75) with no real delay. The first lock was taken by this very process, whose pid is alive, so
  // it is never taken for abandoned.
  clock.set_auto_advance(true);
  auto second = credentials_lock_acquire(path, clock);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().timed_out);
  EXPECT_EQ(second.error().message, "credentials lock busy after 15000ms: " + credentials_lock_path(path).string());
  EXPECT_FALSE(leftover_owner_files(dir.path()));

  // The store reports it with its own prefix and leaves the file alone.
  auto saved = credential_store_save(FileCredentialStore{path, "a|1", &clock}, sample("t"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "credentials io: credentials lock busy after 15000ms: " + credentials_lock_path(path).string());
  // The save timed out before writing, so the credentials file was not even created.
  EXPECT_FALSE(fs::exists(path));

  // A release whose token is no longer in the lock file leaves the other holder's lock.
  credentials_lock_release(CredentialsLock{held->lock_path, "someone-else"});
  EXPECT_TRUE(fs::exists(held->lock_path));
  credentials_lock_release(std::move(*held));
  EXPECT_FALSE(fs::exists(credentials_lock_path(path)));
  EXPECT_TRUE(credential_store_save(FileCredentialStore{path, "a|1", &clock}, sample("t")));
}

TEST(CredentialsLock, AbandonedLocksAreBrokenOnlyWhenSafe) {
  struct Case {
    std::string name;
    // Leaves the lock file in the state under test. An ASSERT inside it ends only the lambda, not
    // the test.
    std::function<void(const fs::path& lock)> make;
    bool broken;
  };
  const pid_t dead = reaped_child_pid();
  const Case cases[] = {
      {"this host, process gone",
       [&](const fs::path& lock) { ASSERT_TRUE(lock_file_create_new(lock, owner_record(dead, lock_host_name()))); },
       true},
      {"this host, process alive",
       [&](const fs::path& lock) {
         ASSERT_TRUE(lock_file_create_new(lock, owner_record(static_cast<std::uint32_t>(getpid()), lock_host_name())));
       },
       false},
      {"another host, even with a pid that is gone here",
       [&](const fs::path& lock) { ASSERT_TRUE(lock_file_create_new(lock, owner_record(dead, "elsewhere.example"))); },
       false},
      {"unreadable and a minute old",
       [&](const fs::path& lock) {
         write_file(lock, "garbage");
         // Sets access and modification time 60 s back, well past the 10 s of
         // kCredentialsLockStaleAge. This has to follow the write, which would set the
         // modification time to now again.
         const timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / ".credentials.json";
    const fs::path lock = credentials_lock_path(path);
    c.make(lock);
    async::ManualClock clock(async::Clock::TimePoint{}, std::chrono::system_clock::now());
    clock.set_auto_advance(true);
    std::expected<CredentialsLock, LockIoError> got;
    const std::string logged = testing::logged_during([&] { got = credentials_lock_acquire(path, clock); });
    EXPECT_EQ(got.has_value(), c.broken) << c.name;
    if (c.broken) {
      EXPECT_NE(logged.find("removed stale credentials lock " + lock.string()), std::string::npos) << c.name << logged;
      // Of the broken rows only the one with a dead process has a readable record, so only there
      // can the warning name a pid.
      if (c.name.starts_with("this host")) {
        EXPECT_NE(logged.find("pid " + std::to_string(dead)), std::string::npos) << logged;
      }
      credentials_lock_release(std::move(*got));
    } else {
      EXPECT_TRUE(fs::exists(lock)) << c.name;
      EXPECT_EQ(logged.find("stale"), std::string::npos) << c.name << logged;
    }
    EXPECT_FALSE(leftover_owner_files(dir.path())) << c.name;
  }
}

TEST(CredentialsLock, AFreshUnreadableLockIsWaitedOn) {
  TempDir dir;
  const fs::path path = dir.path() / ".credentials.json";
  const fs::path lock = credentials_lock_path(path);
  write_file(lock, "");  // a holder that is still writing its record
  async::ManualClock clock(async::Clock::TimePoint{}, std::chrono::system_clock::now());
  std::expected<CredentialsLock, LockIoError> got;
  // The clock does not advance by itself here, so the waiter stays asleep until the test moves it.
  // `got` is written on that thread and may be read only after the join.
  std::thread waiter([&] { got = credentials_lock_acquire(path, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(10))) << "the acquisition never waited";
  EXPECT_TRUE(fs::exists(lock));
  // The file must be gone before the clock moves: the 75 ms advance wakes the waiter for one
  // retry, and if that still found the lock it would sleep again and the join would not return.
  fs::remove(lock);
  clock.advance(kCredentialsLockRetry);
  waiter.join();
  ASSERT_TRUE(got) << got.error().message;
  credentials_lock_release(std::move(*got));
}

// Each save reads, changes and rewrites the whole document, so two overlapping saves would lose an
// entry. Six threads with five rounds use distinct keys, "s0|0" to "s5|4", and anything under 30
// entries at the end means a lost update. All holders share this live process's pid, so no thread
// may take another's lock for abandoned.
TEST(CredentialsLock, ConcurrentSaversKeepEveryEntry) {
  TempDir dir;
  const fs::path path = dir.path() / ".credentials.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(credential_store_save(
            FileCredentialStore{path, "s" + std::to_string(i) + "|" + std::to_string(round)}, sample("t")));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto file = credentials_file_read(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mcp_oauth.size(), 30u);
  EXPECT_FALSE(leftover_owner_files(dir.path()));
}

}  // namespace
}  // namespace tevra::mcp
