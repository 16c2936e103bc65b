/*
 * Exercises the session log end to end on real files: ids and paths, creating, appending,
 * repairing a torn tail, rotating on clear, masking secrets and branching into a new session. The
 * tests build records with the small helpers below, send them through a writer or a shared writer,
 * then read the file back as lines and parse those, so both the bytes and their meaning are
 * checked. Cases that need a lowered file size limit or a second writing process fork a child,
 * which reports through its exit status. Most tests work in a TempDir of their own.
 */
#include "core/session/writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/known_secrets.h"
#include "core/base/strings.h"
#include "core/session/lines.h"
#include "core/session/replay.h"
#include "core/session/test_support.h"

namespace tevra::session {
namespace {

using namespace testing;

// A fixed base plus an offset, so that times can be compared exactly: at(5) is five seconds after
// at(0) in every run.
base::Instant at(int seconds) { return base::Instant{} + std::chrono::seconds(1741939000 + seconds); }

HeaderInfo info() {
  return HeaderInfo{.cwd = "/home/u/app",
                    .profile = "default",
                    .provider = "anthropic",
                    .model = "m",
                    .tevra_version = "0.1.0",
                    .project_key = std::nullopt};
}

SessionRecord text(std::string t) { return rec::AssistantText{at(0), std::move(t)}; }

// Reads the log back through for_each_line, copying each view into a string so the result outlives
// the read. The callback returns true to go on to the next line.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  auto st = for_each_line(p, [&](std::string_view l, std::uint64_t) {
    out.emplace_back(l);
    return true;
  });
  // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which does not
  // compile in a function that returns a vector.
  EXPECT_TRUE(st);
  return out;
}

TEST(SessionPaths, IdsHashesAndFolders) {
  // An id becomes a file name under the project folder, so separators of either platform, dot
  // names and drive prefixes must be refused; otherwise "a/b" would name a file in another folder.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a/", "C:", "c:x"}) {
    auto st = session_id_validate(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, "invalid session id: " + std::string(bad));
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalidInput);
  }
  std::string id = new_session_id(at(0));
  EXPECT_EQ(id.size(), 48u);
  // The id opens with a timestamp of the form 20250314T081502, which is 8 + 1 + 6 = 15 characters,
  // so the hyphen falls at index 15.
  EXPECT_EQ(id[15], '-');
  EXPECT_TRUE(session_id_validate(id));
  EXPECT_EQ(session_cwd_hash("C:/Users/dev/app").size(), 16u);
  // The hash is case-sensitive: paths that differ just in "dev" and "Dev" get different project
  // folders.
  EXPECT_NE(session_cwd_hash("C:/Users/dev/app"), session_cwd_hash("C:/Users/Dev/app"));
  EXPECT_EQ(session_cwd_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(session_dir_of("C:/x/sessions/0123456789abcdef/20250314T081502-ab.jsonl"),
            fs::path("C:/x/sessions/0123456789abcdef/20250314T081502-ab"));
  // The side folder is the log path without its extension; a bare name with no parent is anchored
  // at "./".
  EXPECT_EQ(session_dir_of("log"), fs::path("./log"));
  EXPECT_EQ(session_file_path("/r", "x").value(), fs::path("/r/x.jsonl"));
}

TEST(SessionWriterTest, CreateOnceWithPrivateModes) {
  TempDir dir;
  auto w = session_writer_create(dir.path() / "sessions", "/home/u/app", "s1");
  ASSERT_TRUE(w) << w.error().message;
  fs::path project = dir.path() / "sessions" / session_cwd_hash("/home/u/app");
  EXPECT_EQ(w->path(), project / "s1.jsonl");
  struct stat st {};
  ASSERT_EQ(::stat(project.c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns in st_mode, leaving the permissions:
  // owner access alone for both the folder and the log.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(w->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(w->append(text("a")));
  // Creating the same id again must fail instead of truncating or sharing the log; the record
  // appended above is still the single line afterwards.
  auto again = session_writer_create(dir.path() / "sessions", "/home/u/app", "s1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kAlreadyExists);
  EXPECT_EQ(lines_of(w->path()).size(), 1u);
  auto bad = session_writer_create(dir.path() / "sessions", "/x", "a/b");
  EXPECT_EQ(bad.error().message, "invalid session id: a/b");
  auto missing = session_writer_open_append(dir.path() / "none.jsonl");
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  // Opening for append must not create the file as a side effect of failing.
  EXPECT_FALSE(fs::exists(dir.path() / "none.jsonl"));
}

TEST(SessionWriterTest, DisabledWriterDiscardsAndNeverRotates) {
  SharedSessionWriter shared(SessionWriter::discarding());
  EXPECT_TRUE(shared.append(text("x")));
  EXPECT_EQ(shared.path(), fs::path("disabled-session.jsonl"));
  // It names no log and no side folder; a session of that name elsewhere is a session.
  EXPECT_TRUE(session_log_disabled(shared.path()));
  EXPECT_TRUE(session_log_disabled(fs::path()));
  EXPECT_FALSE(session_log_disabled("/h/.pavix/sessions/0123456789abcdef/disabled-session.jsonl"));
  EXPECT_FALSE(session_log_disabled("/h/.pavix/sessions/0123456789abcdef/x.jsonl"));
  auto r = session_clear_rotate(shared, info(), at(0));
  ASSERT_TRUE(r);
  // Two layers: the call itself succeeded, but the optional inside is empty because there was no
  // log to rotate.
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists("disabled-session.jsonl"));
}

TEST(SessionWriterTest, BadPathLeavesNoPartialLine) {
  TempDir dir;
  auto w = session_writer_create_at(dir / "l.jsonl");
  ASSERT_TRUE(w);
  // The byte 0xff cannot occur in UTF-8, so this path cannot be written as JSON text.
  auto st = w->append(rec::RootAdded{at(0), fs::path(std::string("/x\xff"))});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(st.error().message, "path contains invalid UTF-8 characters");
  // Not even the start of the failed record may reach the file, and the writer must stay usable
  // for the append that follows.
  EXPECT_EQ(read_file(w->path()), "");
  ASSERT_TRUE(w->append(text("ok")));
  EXPECT_EQ(lines_of(w->path()).size(), 1u);
}

// A log whose last record was cut off part-way (a crash, a full disk before this release): the
// fragment is cut off when the log is opened for appending, so nothing follows a torn record.
TEST(SessionWriterTest, TornTailIsCutWhenTheLogIsOpenedForAppending) {
  TempDir dir;
  fs::path log = dir / "l.jsonl";
  const std::string torn = "{\"type\":\"assistant_te";
  write_file(log, "{\"type\":\"cleared\"}\n" + torn);
  auto w = session_writer_open_append(log);
  ASSERT_TRUE(w);
  // The fragment is 21 bytes long and has no line feed; the whole `cleared` line before it stays,
  // so the log has two lines after the next append.
  EXPECT_EQ(w->repaired_bytes(), torn.size());
  ASSERT_TRUE(w->append(text("after")));
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(session_record_parse_line(lines[0]));
  auto last = session_record_parse_line(lines[1]);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<rec::AssistantText>(*last).text, "after");

  // A whole log is left as it is.
  auto again = session_writer_open_append(log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->repaired_bytes(), 0u);
  EXPECT_EQ(lines_of(log).size(), 2u);
}

// A record that does not fit (the file size limit stands in for a full disk) is not written at
// all: the log stays as it was, the writer counts the failure, and the next record follows the
// last whole one.
TEST(SessionWriterTest, FileSizeLimitMidAppendLeavesTheLogAsItWas) {
  TempDir dir;
  fs::path log = dir / "l.jsonl";
  {
    // This writer goes out of scope before the size is taken, and the child and the parent below
    // each open the log anew.
    auto w = session_writer_create_at(log);
    ASSERT_TRUE(w->append(text("first")));
  }
  std::uintmax_t size = fs::file_size(log);
  // The limit is set in a child because it applies to the whole process, and a lowered hard limit
  // cannot be raised again without privilege.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child answers through its exit status, since gtest failures recorded there would not reach
  // the parent. _exit also skips destructors, so the child's copy of the TempDir does nothing to
  // the folder the parent still uses. SIGXFSZ is ignored because its default action would kill the
  // child; with it ignored the write fails with an error instead.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for 40 bytes more, while the next record carries 500 characters of text: a write
    // can start but cannot finish.
    struct rlimit lim {
      static_cast<rlim_t>(size + 40), static_cast<rlim_t>(size + 40)
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto w = session_writer_open_append(log);
    auto st = w->append(text(std::string(500, 'x')));
    // The append must report the failure, and the writer keep count of it.
    const bool counted = w->failed_appends() == 1 && w->last_failure().has_value();
    ::_exit(!st && counted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Must come before the log is opened again: opening cuts a torn tail, which would hide a
  // fragment left by the failed append.
  EXPECT_EQ(fs::file_size(log), size) << "no fragment is left";
  auto w = session_writer_open_append(log);
  EXPECT_EQ(w->repaired_bytes(), 0u);
  ASSERT_TRUE(w->append(text("next")));
  // The failure count belongs to one writer, so a newly opened one starts at zero.
  EXPECT_EQ(w->failed_appends(), 0u);
  auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(session_record_parse_line(lines[0]));
  EXPECT_TRUE(session_record_parse_line(lines[1]));
}

TEST(SessionWriterTest, ThreadsAndProcessesNeverInterleave) {
  TempDir dir;
  fs::path log = dir / "l.jsonl";
  // Created before the forks, because the children open the log for appending and that fails when
  // the file does not exist.
  SharedSessionWriter shared(session_writer_create_at(log).value());
  constexpr int kThreads = 16, kPerThread = 2000, kPerChild = 2000;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    // The children are forked before any thread starts: fork copies just the calling thread, and a
    // lock held by another one would stay locked in the child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto w = session_writer_open_append(log);
      bool ok = w.has_value();
      for (int i = 0; ok && i < kPerChild; ++i) {
        // The first letter tells the source (p for a process, t for a thread), and the padding
        // varies the line length from one record to the next.
        ok = w->append(text("p" + std::to_string(c) + "-" + std::to_string(i) + std::string(i % 300, 'y'))).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        (void)shared.append(text("t" + std::to_string(t) + "-" + std::to_string(i) + std::string(i % 200, 'z')));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Lines are tallied by the first letter of their text. A record mixed with another would fail to
  // parse, and a lost one would show in the totals: 16 * 2000 = 32000 from threads and 2 * 2000 =
  // 4000 from children.
  std::map<char, int> counts;
  for (const std::string& line : lines_of(log)) {
    auto r = session_record_parse_line(line);
    ASSERT_TRUE(r) << line;
    counts[std::get<rec::AssistantText>(*r).text[0]]++;
  }
  EXPECT_EQ(counts['t'], kThreads * kPerThread);
  EXPECT_EQ(counts['p'], 2 * kPerChild);
}

TEST(SessionWriterTest, ClearRotationSwapsTheSharedWriter) {
  TempDir dir;
  fs::path log = dir / "old.jsonl";
  SharedSessionWriter shared(session_writer_create_at(log).value());
  ASSERT_TRUE(shared.append(session_header(log, at(0), info())));
  auto rotated = session_clear_rotate(shared, info(), at(5));
  // The outer check is for an error, the inner one for a new path; the second is empty for a
  // disabled writer.
  ASSERT_TRUE(rotated && rotated->has_value());
  fs::path fresh = **rotated;
  EXPECT_EQ(fresh.parent_path(), dir.path());
  EXPECT_EQ(shared.path(), fresh);
  ASSERT_TRUE(shared.append(text("new")));
  auto lines = lines_of(fresh);
  // The rotation writes the header of the fresh log itself, so "new" is its second line.
  ASSERT_EQ(lines.size(), 2u);
  auto h = session_record_parse_line(lines[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<rec::Header>(*h).session_id, fresh.stem().string());
  EXPECT_EQ(std::get<rec::Header>(*h).started_at, at(5));
  // A rotation that succeeds adds nothing to the old log, which still holds just its header.
  EXPECT_EQ(lines_of(log).size(), 1u);

  // A log without a parent folder cannot rotate: the current log gets `cleared`.
  SharedSessionWriter bare(SessionWriter::adopt(::open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC), "bare.jsonl"));
  // The adopted descriptor writes to the old log while the path given is a bare name. The rotation
  // therefore fails on the path, yet what it appends can be read back from the log.
  auto failed = session_clear_rotate(bare, info(), at(6));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "session path has no parent directory");
  EXPECT_EQ(lines_of(log).back(), R"({"type":"cleared"})");
}

// Whatever record carries a value known to be secret, and wherever in it, the log holds it masked,
// every line still reads as its record, and a resume reads the log (the model then sees the
// masks). Among them a value that starts with the letter of an escape, right after that escape.
TEST(SessionWriterTest, KnownSecretsAreMaskedInEveryRecordAndTheLogStillResumes) {
  // Starts with n on purpose. In the JSON bytes a line feed is a backslash and an n, so a line
  // feed followed by the rest of this value spells the whole value.
  const std::string a = "nW4-session-secret-6610";
  // Holds a quote and a backslash, so its form inside a JSON string differs from the raw one and
  // both have to be masked.
  const std::string b = "sw-other\"secret\\value-2";
  base::register_known_secret(a);
  base::register_known_secret(b);
  TempDir dir;
  auto w = session_writer_create_at(dir / "s.jsonl");
  ASSERT_TRUE(w);
  // JSON text carried as a string inside the record, so that its quotes are escaped once more in
  // the log.
  const nlohmann::json nested = nlohmann::json{{"token", a}}.dump();
  std::vector<SessionRecord> records{
      session_header(w->path(), at(0), info()),
      rec::UserMessage{at(1), "use " + a + " and\n" + b, {}, provider::MessageOrigin::kUserInput},
      rec::Thinking{at(2), std::string("sig"), "thinking of " + b},
      rec::AssistantText{at(3), "line one\n" + a.substr(1) + " stays, " + a + " goes"},
      rec::ToolCallRecord{at(4),
                          "c1",
                          "run_bash",
                          {{"command", "curl -H 'x: " + a + "'"}, {"json", nested}, {a, 1}, {b, {{"deep", b}}}}},
      rec::ToolResultRecord{at(5), "c1", false, "got " + a},
      rec::TodoItemAdded{TodoItem{"t1", "rotate " + b, std::nullopt, {}, TodoStatus::kPending, 1, 1}},
      rec::Error{at(6), "401 for key " + a},
  };
  for (const SessionRecord& r : records) ASSERT_TRUE(w->append(r));
  const std::string log = read_file(w->path());
  // Besides both raw values, this looks for a piece of the second one in its escaped form and for
  // the first one without its leading n.
  for (const std::string& gone : {a, b, std::string("other\\\"secret"), std::string("W4-session-secret-6610")}) {
    EXPECT_EQ(log.find(gone), std::string::npos) << gone << " in\n" << log;
  }
  // The file's bytes held the value from the line feed's escape on: it went with the value.
  EXPECT_NE(log.find("\"line one[REDACTED] stays, [REDACTED] goes\""), std::string::npos) << log;
  const auto lines = lines_of(w->path());
  ASSERT_EQ(lines.size(), records.size());
  // Masking must not leave half an escape behind: a backslash followed by "[" is not valid JSON,
  // and the assistant line would no longer parse.
  for (const std::string& line : lines) EXPECT_TRUE(session_record_parse_line(line)) << line;
  const auto call = std::get<rec::ToolCallRecord>(session_record_parse_line(lines[4]).value());
  EXPECT_EQ(call.input["json"], "{\"token\":\"[REDACTED]\"}");
  // Both secret keys mask to the same key, so one entry remains. The number 1 and the object with
  // one member each have size 1, so the check holds whichever value was kept.
  EXPECT_EQ(call.input["[REDACTED]"].size(), 1u) << call.input.dump();
  auto resumed = session_load_resume(w->path());
  ASSERT_TRUE(resumed) << resumed.error().message;
  ASSERT_FALSE(resumed->messages.empty());
  const auto& prompt = std::get<provider::block::Text>(resumed->messages[0].content[0]).text;
  EXPECT_EQ(prompt, "use [REDACTED] and\n[REDACTED]");
}

TEST(SessionBranch, CopiesLinesRewritesHeadersAndSideFolders) {
  TempDir dir;
  fs::path log = dir / "src.jsonl";
  std::string header = session_record_serialize_to_vec(session_header(log, at(0), info())).value();
  // The source holds a header, a blank CRLF line, a torn record and a record ending in CRLF. The
  // branch reads back as three lines: the blank one is gone, the torn one is kept as it was, and
  // the last has no carriage return.
  write_file(log, header + "\n\r\n{\"type\":\"assistant_te\n" +
                      R"({"type":"cleared"})"
                      "\r\n");
  for (const char* sub : {"attachments", "blobs", "checkpoints/blobs/ab"}) {
    // Each file holds the name of its own subfolder, so a copy that lands in the wrong place shows
    // in its content.
    write_file(dir.path() / "src" / sub / "f", sub);
  }
  fs::create_directories(dir.path() / "src" / "tool-results");
  fs::create_symlink("/etc/hostname", dir.path() / "src" / "attachments" / "link");
  auto branched = session_branch(log, std::string("Fork"), at(9));
  ASSERT_TRUE(branched) << branched.error().message;
  auto lines = lines_of(*branched);
  ASSERT_EQ(lines.size(), 3u);
  auto h = std::get<rec::Header>(session_record_parse_line(lines[0]).value());
  // The id, title and start time belong to the branch, while the working folder is carried over
  // from the source.
  EXPECT_EQ(h.session_id, branched->stem().string());
  EXPECT_EQ(h.custom_title, "Fork");
  EXPECT_EQ(h.started_at, at(9));
  EXPECT_EQ(h.cwd, fs::path("/home/u/app"));
  EXPECT_EQ(lines[1], "{\"type\":\"assistant_te");
  EXPECT_EQ(lines[2], R"({"type":"cleared"})");
  fs::path nd = session_dir_of(*branched);
  EXPECT_EQ(read_file(nd / "checkpoints/blobs/ab/f"), "checkpoints/blobs/ab");
  EXPECT_EQ(read_file(nd / "attachments/f"), "attachments");
  EXPECT_FALSE(fs::exists(nd / "attachments/link"));
  EXPECT_FALSE(fs::exists(nd / "tool-results"));
  // The temporary name must be gone once the branch is in place.
  EXPECT_FALSE(fs::exists(fs::path(branched->string() + ".tmp")));

  fs::path headless = dir / "nohdr.jsonl";
  write_file(headless, R"({"type":"cleared"})"
                       "\n");
  auto none = session_branch(headless, std::nullopt, at(10));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "source session is missing a Header record");
  EXPECT_EQ(none.error().kind, ErrorKind::kInvalidData);
}

TEST(SessionBranch, FailedCopyLeavesNothingBehind) {
  TempDir dir;
  fs::path log = dir / "src.jsonl";
  write_file(log, session_record_serialize_to_vec(session_header(log, at(0), info())).value() + "\n");
  // A blob of 2 MiB against the 1 MiB limit set in the child, so its copy has to fail part-way.
  // The FIFO beside it must not be opened for reading, which would block until a writer came and
  // hang the test.
  write_file(dir.path() / "src" / "blobs" / "big", std::string(2 << 20, 'b'));
  ::mkfifo((dir.path() / "src" / "blobs" / "fifo").c_str(), 0600);
  // The copy of the big blob runs into a file-size limit (which binds root too).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      1 << 20, 1 << 20
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The exit status is turned round here: a branch that succeeds is the failure.
    auto branched = session_branch(log, std::nullopt, at(1));
    ::_exit(branched ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted first. Only the source log and
  // its side folder may remain: no new log, temporary file or half-copied folder.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"src", "src.jsonl"}));
}

}  // namespace
}  // namespace tevra::session
