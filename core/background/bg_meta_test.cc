/*
 * Pins the exact text of meta.json and how the reader treats unusual input, going through the
 * write, load and parse functions and, where the bytes matter, through the file itself. The
 * fixture gives each test a temporary home of its own, so an id such as "t-1" resolves to bg/t-1
 * below it and no record passes between tests. Refused writes are checked from both sides: the
 * call fails, and the disk shows no new record.
 */
#include "core/background/bg_meta.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/atomic_write.h"
#include "tests/support/testing/testing.h"

namespace tevra::background {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class BgMetaTest : public ::testing::Test {
 protected:
  TempDir home_;
  // Must stay below home_: members are built in declaration order and this initializer reads the
  // folder's path. Destruction runs the other way, so the variable is released before the folder.
  ScopedEnv env_{"TEVRA_HOME", home_.path().string()};
};

// Dereferences the parse result unchecked, so pass it valid RFC 3339 literals.
base::Instant at(std::string_view text) { return *base::parse_rfc3339(text); }

TEST_F(BgMetaTest, DispatchRecordIsWrittenInFieldOrderAndReadBack) {
  BgMeta m;
  m.cwd = "/work/proj";
  m.command = "sibling_agent";
  m.started_at = "2025-03-01T08:15:30+00:00";
  m.mode = BgMode::kSiblingAgent;
  m.label = "tests";
  m.prompt = "run the tests";
  m.source = BgSource::kDispatchBg;
  m.parent_session_path = "/s/parent.jsonl";
  m.status = BgStatus::kRunning;
  m.dispatched_at = UtcTime{at("2025-03-01T08:15:30.250Z")};
  ASSERT_TRUE(bg_meta_write("t-1", m));
  // Compared whole, so a reordered, renamed or extra member fails here. The unset session_path,
  // completed_at, result_summary and outcome leave no trace, while keep_after_task is written even
  // when false.
  EXPECT_EQ(read_file(home_.path() / "bg" / "t-1" / "meta.json"),
            R"({"cwd":"/work/proj","command":"sibling_agent","started_at":"2025-03-01T08:15:30+00:00",)"
            R"("mode":"sibling_agent","label":"tests","prompt":"run the tests","source":"dispatch_bg",)"
            R"("parent_session_path":"/s/parent.jsonl","keep_after_task":false,"status":"running",)"
            R"("dispatched_at":"2025-03-01T08:15:30.250Z"})");
  // Folder and file are open to their owner alone, since a record holds prompts and commands.
  EXPECT_EQ(testing::mode_of(home_.path() / "bg" / "t-1"), 0700u);
  EXPECT_EQ(testing::mode_of(home_.path() / "bg" / "t-1" / "meta.json"), 0600u);
  auto back = bg_meta_load("t-1");
  // Two layers: the outer value says the read worked, the inner one that a record exists.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, m);

  // The second write goes to the same id, so it also covers replacing an existing record.
  m.status = BgStatus::kFailed;
  m.completed_at = UtcTime{at("2025-03-01T08:16:00Z")};
  m.outcome = BgFailed{"boom \"x\""};
  m.result_summary = "sum";
  ASSERT_TRUE(bg_meta_write("t-1", m));
  back = bg_meta_load("t-1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, m);
  // The round trip alone would not show the stored form; this pins the "kind" tag and the escaped
  // quotes in the error text.
  EXPECT_NE(
      read_file(home_.path() / "bg" / "t-1" / "meta.json").find(R"("outcome":{"kind":"failed","error":"boom \"x\""})"),
      std::string::npos);
}

TEST_F(BgMetaTest, LenientReadingAndItsErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The three required members without braces, so that a case can append its own member before
  // closing the object.
  const std::string base = R"("cwd":"/w","command":"c","started_at":"s")";
  // Null is accepted for the optional label but refused for mode, which has a default yet is not
  // optional. Column 26 in the missing field case is the closing brace of that 26-character text,
  // where the absence becomes certain. The array form fills fields in declared order, so its
  // fourth element is the mode.
  const Case cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"label":null,"note":1})", ""},
      {R"({"cwd":"/w","command":"c"})", "missing field `started_at` at line 1 column 26"},
      {"{" + base + R"(,"keep_after_task":"false"})", "invalid type"},
      {"{" + base + R"(,"mode":null})", "invalid type"},
      {"{" + base + R"(,"cwd":"/x"})", "duplicate field `cwd`"},
      {"{" + base + R"(,"mode":"daemon"})", "unknown variant `daemon`"},
      {"{" + base + R"(,"outcome":{"kind":"failed"}})", "missing field `error`"},
      {"{" + base + R"(,"outcome":{"kind":"completed","error":"x"}})", ""},
      {"{" + base + R"(,"outcome":"completed"})", "internally tagged enum BgOutcome"},
      {"{" + base + "} x", "trailing characters"},
      {R"(["/w","c","s","foreground"])", ""},
      {"5", "struct BgMeta"},
  };
  for (const auto& c : cases) {
    auto m = bg_meta_from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
    } else {
      ASSERT_FALSE(m) << c.text;
      // A fragment is enough here; the position is checked apart from it because it differs from
      // case to case.
      EXPECT_NE(m.error().to_string().find(c.error), std::string::npos) << m.error().to_string();
      EXPECT_NE(m.error().to_string().find(" at line "), std::string::npos) << m.error().to_string();
      EXPECT_EQ(m.error().kind, BgIoError::Kind::kInvalidData);
    }
  }
  // Absent members take the defaults of the struct: background mode, not kept, and empty
  // optionals.
  auto minimal = bg_meta_from_json("{" + base + "}");
  EXPECT_EQ(minimal->mode, BgMode::kBackground);
  EXPECT_FALSE(minimal->keep_after_task);
  EXPECT_FALSE(minimal->label || minimal->outcome || minimal->status);
  EXPECT_TRUE(std::holds_alternative<BgCompleted>(
      *bg_meta_from_json("{" + base + R"(,"outcome":{"kind":"completed","error":"x"}})")->outcome));
  EXPECT_EQ(bg_meta_from_json(R"(["/w","c","s","foreground"])")->mode, BgMode::kForeground);
  // A skipped member is gone after the next write.
  auto with_note = bg_meta_from_json("{" + base + R"(,"note":1,"label":null})");
  // The null label disappears along with the note, while mode and keep_after_task appear although
  // the input had neither.
  EXPECT_EQ(*bg_meta_to_json(*with_note), "{" + base + R"(,"mode":"background","keep_after_task":false})");
}

TEST_F(BgMetaTest, TimesAreReadInAnyOffsetAndWrittenInUtc) {
  struct Case {
    std::string in;
    std::string out;
  };
  // 16:15:30 at +08:00 is 08:15:30 in UTC. Fractions come out in groups of three digits: .250
  // keeps its final zero, a microsecond takes six digits and a nanosecond nine.
  const Case cases[] = {{"2025-03-01T16:15:30+08:00", "2025-03-01T08:15:30Z"},
                        {"2025-03-01T08:15:30.250Z", "2025-03-01T08:15:30.250Z"},
                        {"2025-03-01T08:15:30.000001Z", "2025-03-01T08:15:30.000001Z"},
                        {"2025-03-01T08:15:30.000000001Z", "2025-03-01T08:15:30.000000001Z"}};
  for (const auto& c : cases) {
    auto m = bg_meta_from_json(R"({"cwd":"/w","command":"c","started_at":"s","dispatched_at":")" + c.in + "\"}");
    ASSERT_TRUE(m) << c.in;
    // The closing quote is part of the search, so surplus digits or a different suffix cannot
    // pass.
    EXPECT_NE(bg_meta_to_json(*m)->find("\"dispatched_at\":\"" + c.out + "\""), std::string::npos) << c.in;
  }
}

TEST_F(BgMetaTest, MissingAndInvalidIdsLoadAsNone) {
  EXPECT_FALSE(*bg_meta_load("nope"));
  // A temporary file without its meta.json is not a record, even though its content would parse.
  write_file(home_.path() / "bg" / "tmp-only" / "meta.json.tmp", R"({"cwd":"/w","command":"c","started_at":"s"})");
  EXPECT_FALSE(*bg_meta_load("tmp-only"));
  // An id climbing out of the root never reaches a file, even one that would parse.
  write_file(home_.path() / "meta.json", R"({"cwd":"/w","command":"c","started_at":"s"})");
  // Joined unchecked, "..", "../bg/.." and "a/../.." would all lead from bg back to the home
  // folder, where the planted record lies; "/etc" would replace the root altogether.
  for (std::string_view id : {"..", "../bg/..", "/etc", "a/../.."}) {
    auto loaded = bg_meta_load(id);
    ASSERT_TRUE(loaded) << id;
    EXPECT_FALSE(*loaded) << id;
    EXPECT_FALSE(bg_meta_write(id, BgMeta{"/w", "c", "s"})) << id;
  }
  EXPECT_EQ(read_file(home_.path() / "meta.json"), R"({"cwd":"/w","command":"c","started_at":"s"})");
  // A record that exists but is cut short is an error, unlike a missing one, so damage is not
  // mistaken for an unknown task.
  write_file(home_.path() / "bg" / "bad" / "meta.json", "{");
  auto bad = bg_meta_load("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, BgIoError::Kind::kInvalidData);
}

TEST_F(BgMetaTest, WriteAfterACrashBeforeTheRenameLeavesAReadableRecord) {
  ASSERT_TRUE(bg_meta_write("t", BgMeta{"/w", "old", "s"}));
  fs::path meta = home_.path() / "bg" / "t" / "meta.json";
  // A writer process that dies after the new bytes are on disk but before the rename.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on both paths, so it never returns into the test runner or
  // destroys the fixture it shares with the parent. Status 0 comes from the hook; 1 means
  // atomic_write returned without dying there.
  if (pid == 0) {
    platform::AtomicWriteOptions opts;
    opts.before_rename = [](const fs::path&) { ::_exit(0); };
    (void)platform::atomic_write(meta, *bg_meta_to_json(BgMeta{"/w", "new", "s"}), opts);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Without this check the test could pass although the child never reached the point before the
  // rename.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto still = bg_meta_load("t");
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->command, "old");
  // Whatever the dead writer left in the folder must not block the next write.
  ASSERT_TRUE(bg_meta_write("t", BgMeta{"/w", "new", "s"}));
  EXPECT_EQ((*bg_meta_load("t"))->command, "new");
}

TEST_F(BgMetaTest, NonUtf8PathIsRefusedAndNothingIsWritten) {
  BgMeta m{"/w", "c", "s"};
  // The byte 0xff occurs in no valid UTF-8 text, yet a POSIX path may hold it.
  m.session_path = fs::path(std::string("/s/\xff.jsonl"));
  auto w = bg_meta_write("u", m);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, BgIoError::Kind::kInvalidData);
  EXPECT_EQ(w.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(home_.path() / "bg" / "u" / "meta.json"));
}

}  // namespace
}  // namespace tevra::background
