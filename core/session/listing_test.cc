/*
 * Pins down how folders of session logs are summarised, sampled, filtered and sorted, working
 * mostly on real files in temporary folders. The tests build logs record by record with
 * LogBuilder, write them as .jsonl files and compare the resulting summaries with expected counts,
 * prompts and titles. Small helpers make headers, set file times, pad a log to an exact size and
 * fetch one summary by file name. A summary depends on record order, since a clear discards what
 * came before it, so the order of the add calls is part of each case.
 */
#include "core/session/listing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/session/test_support.h"
#include "core/session/writer.h"

namespace tevra::session {
namespace {

using namespace testing;

// Comes back as a SessionRecord, ready for LogBuilder::add; a test that needs another header field
// takes the rec::Header out again with std::get.
SessionRecord header(std::string id, std::optional<std::string> title = {}) {
  rec::Header h;
  h.session_id = std::move(id);
  h.cwd = "/w";
  h.custom_title = std::move(title);
  return h;
}

// Times count from an hour ago, so a larger value is newer and small values stay in the past: 20
// is ten seconds newer than 10, give or take the time between the calls.
void set_mtime(const fs::path& p, int seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds));
}

// Pads a log with assistant records until it is exactly `size` bytes.
void pad_to(LogBuilder& b, std::size_t size) {
  // The size of a record with empty text is the fixed cost of each filler; every 'x' then adds
  // exactly one byte, as it needs no JSON escape.
  std::string base = session_record_serialize_to_vec(said("")).value();  // {"...","text":""}
  while (b.text().size() + base.size() + 1 < size) {
    // What is left for text after the fixed part and the line end. With 500 bytes missing and a
    // base of 70, room is 429, and a filler of 429 closes the gap: 70 + 429 + 1.
    std::size_t room = size - b.text().size() - base.size() - 1;
    std::size_t fill = std::min<std::size_t>(room, 1000);
    if (room - fill > 0 && room - fill < base.size() + 1) fill = room - base.size() - 1;
    b.add(said(std::string(fill, 'x')));
  }
  // ASSERT_EQ needs a function returning void, and a failure here leaves only this helper; the
  // calling test runs on.
  ASSERT_EQ(b.text().size(), size);
}

// Lists the folder afresh on each call. A missing name is recorded as a failure and yields an
// empty summary, so the caller's own checks still run.
SessionSummary only(const fs::path& folder, const std::string& name) {
  auto list = list_sessions(folder).value();
  for (auto& s : list) {
    if (s.path.filename() == name) return s;
  }
  ADD_FAILURE() << name;
  return {};
}

// The limit counts characters, not bytes: sixty "é" take 120 bytes in UTF-8 and still pass uncut.
// Outer whitespace is trimmed, while a line break inside the text stays.
TEST(SessionListing, PreviewCutsAtSixtyCharacters) {
  EXPECT_EQ(session_prompt_preview("  hi\n "), "hi");
  std::string seventy(70, 'a');
  EXPECT_EQ(session_prompt_preview(seventy), std::string(60, 'a') + "…");
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  EXPECT_EQ(session_prompt_preview(sixty), sixty);
  EXPECT_EQ(session_prompt_preview("a\nb"), "a\nb");
}

TEST(SessionListing, SummariesOfAGeneratedFolder) {
  TempDir dir;
  fs::path f = dir.path();
  // A folder that does not exist is an empty listing, not an error.
  EXPECT_TRUE(list_sessions(f / "missing").value().empty());

  LogBuilder plain;
  // The rename must win over the header's title "T", and the blank message sits between the
  // prompts to show that it counts as a message without becoming the last prompt.
  plain.add(header("id-plain", "T"))
      .add(user(std::string(70, 'q')))
      .add(user("   "))
      .add(rec::SessionRenamed{test_time(1), "Renamed"})
      .add(rec::ProjectSwitched{test_time(1), "pk"})
      .add(user("last one"))
      .add(said("a"));
  plain.write(f / "plain.jsonl");

  LogBuilder corrupt;
  // The two raw lines must each cost one warning and not end the reading, and the clear must wipe
  // every prompt and message before it.
  corrupt.add(header("id-corrupt"))
      .add(user("one"))
      .raw("{\"type\":\"user_mess")
      .raw("\xff")
      .add(said("x"))
      .add(user("a"))
      .add(user("b"))
      .add(rec::Cleared{})
      .add(said("c"));
  corrupt.write(f / "corrupt.jsonl");

  // No session of the folder: a log without a header, and a background agent's.
  LogBuilder headless;
  headless.add(user("hello"));
  headless.write(f / "headless.jsonl");
  rec::Header agent = std::get<rec::Header>(header("agent"));
  agent.background_agent = true;
  LogBuilder agents;
  agents.add(agent).add(user("the agent's task"));
  agents.write(f / "agent.jsonl");

  write_file(f / "notes.txt", "x");
  // A folder and a symbolic link that carry the right extension must be passed over just like the
  // text file.
  fs::create_directories(f / "dir.jsonl");
  fs::create_symlink(f / "plain.jsonl", f / "link.jsonl");

  std::string warnings;
  std::vector<SessionSummary> list;
  // Only this call is captured: every later call of only() lists the folder again and would repeat
  // the warnings, spoiling the counts of one.
  warnings = logged_during([&] { list = list_sessions(f).value(); });
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(count_of(warnings, "list_sessions: skipping corrupt line in " + (f / "corrupt.jsonl").string() + ": "), 1u);
  EXPECT_EQ(count_of(warnings, "list_sessions: skipping unreadable line in " + (f / "corrupt.jsonl").string()), 1u);

  SessionSummary p = only(f, "plain.jsonl");
  EXPECT_EQ(p.id, "id-plain");
  EXPECT_EQ(p.first_prompt, std::string(60, 'q') + "…");
  EXPECT_EQ(p.last_prompt, "last one");
  EXPECT_EQ(p.title, "Renamed");
  EXPECT_EQ(p.project_key, "pk");
  EXPECT_EQ(p.cwd, fs::path("/w"));
  // Three user messages, the blank one included, and one answer; the header, the rename and the
  // project switch are not messages.
  EXPECT_EQ(p.message_count, 4u);
  EXPECT_EQ(p.turn_count, 3u) << "the user's messages";
  EXPECT_EQ(p.size_bytes, plain.text().size());

  SessionSummary c = only(f, "corrupt.jsonl");
  // Only the answer "c" follows the clear, so one message is left and no prompt.
  EXPECT_EQ(c.message_count, 1u);
  EXPECT_EQ(c.first_prompt, std::nullopt);
  EXPECT_EQ(c.last_prompt, std::nullopt);
}

// Whether a log is one of its folder's sessions is settled by its first line, whole and a header
// that marks no background agent: however a hard kill cuts a background agent's log, it never
// reads as one, and the user's log does once its header is whole.
TEST(SessionListing, AnAgentsLogCutAnywhereIsNoSession) {
  TempDir dir;
  rec::Header marked = std::get<rec::Header>(header("task-1"));
  marked.background_agent = true;
  LogBuilder agent;
  agent.add(marked).add(user("the task")).add(said("working")).add(rec::TurnEnd{test_time(2), StopEndTurn{}});
  LogBuilder own;
  own.add(header("mine")).add(user("my prompt")).add(said("answer"));
  // One past the first line end, so a cut at header_end is the shortest text that holds the whole
  // header line.
  const std::size_t header_end = own.text().find('\n') + 1;
  // The bound is inclusive so that the last round tests the complete log; cut 0 tests an empty
  // file, which is a plain no and not an error.
  for (std::size_t cut = 0; cut <= agent.text().size(); ++cut) {
    write_file(dir / "task-1.jsonl", agent.text().substr(0, cut));
    EXPECT_FALSE(log_file_begins_session(dir / "task-1.jsonl").value()) << cut;
  }
  for (std::size_t cut = 0; cut <= own.text().size(); ++cut) {
    write_file(dir / "mine.jsonl", own.text().substr(0, cut));
    EXPECT_EQ(log_file_begins_session(dir / "mine.jsonl").value(), cut >= header_end) << cut;
  }
  // The listing goes by the same: only the user's log, once its header is whole.
  fs::remove(dir / "mine.jsonl");
  // The last round of the first loop left the agent's log complete, so this shows that even a
  // whole one is not listed.
  EXPECT_TRUE(list_sessions(dir.path()).value().empty());
  write_file(dir / "mine.jsonl", own.text());
  auto list = list_sessions(dir.path()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "mine");
  EXPECT_FALSE(log_begins_session("{\"type\":\"user_message\"}", true));
  // Here the result itself is tested, not its value: a missing file is an error, unlike a missing
  // folder in the listing.
  EXPECT_FALSE(log_file_begins_session(dir / "missing.jsonl"));
}

TEST(SessionListing, LogsOverTheLimitAreSampled) {
  TempDir dir;
  fs::path f = dir.path();
  // The largest size that is read whole, 256 KiB, and the first that is sampled.
  for (std::size_t size : {std::size_t{262144}, std::size_t{262145}}) {
    LogBuilder b;
    b.add(header("big-" + std::to_string(size))).add(user("first")).add(rec::ProjectSwitched{test_time(1), "head-key"});
    // Stopping 200 bytes short puts "middle" close to the end, where sampling still finds it,
    // while the project switch stays in the head.
    pad_to(b, size - 200);
    b.add(user("middle"));
    pad_to(b, size);
    b.write(f / ("big" + std::to_string(size) + ".jsonl"));
  }
  SessionSummary whole = only(f, "big262144.jsonl");
  SessionSummary sampled = only(f, "big262145.jsonl");
  EXPECT_EQ(whole.size_bytes, 262144u);
  EXPECT_EQ(whole.project_key, "head-key");
  EXPECT_EQ(whole.last_prompt, "middle");
  EXPECT_EQ(sampled.project_key, std::nullopt);  // ignored in the head of a sampled log
  EXPECT_EQ(sampled.first_prompt, "first");
  EXPECT_EQ(sampled.last_prompt, "middle");
  // The count is extrapolated from the head: close to, but not exactly, the real count.
  EXPECT_GT(sampled.message_count, whole.message_count / 2);
  // The logs differ by a single byte, so the whole log's count can serve as the yardstick for the
  // estimate.
  EXPECT_LT(sampled.message_count, whole.message_count * 2);
}

TEST(SessionListing, SampledTailWithClearAndRenames) {
  TempDir dir;
  LogBuilder b;
  b.add(header("s", "Head title")).add(user("before"));
  // Well over 262144 bytes, so the log is sampled and the records added next lie in its tail.
  pad_to(b, 300000);
  // The rename with the later time is written first: the title follows the records' times, not
  // their order in the log, and outlives the clear.
  b.add(rec::SessionRenamed{test_time(5), "Later"})
      .add(rec::SessionRenamed{test_time(3), "Earlier"})
      .add(rec::Cleared{})
      .add(user("  "))
      .add(said("x"))
      .add(user("after clear"));
  b.write(dir / "s.jsonl");
  SessionSummary s = only(dir.path(), "s.jsonl");
  // After a clear in the tail the count is exact again: the blank message, the answer and the last
  // prompt. The blank one is a turn too, but never the first prompt.
  EXPECT_EQ(s.message_count, 3u);
  EXPECT_EQ(s.turn_count, 2u);
  EXPECT_EQ(s.first_prompt, "after clear");
  EXPECT_EQ(s.last_prompt, "after clear");
  EXPECT_EQ(s.title, "Later");
}

// The notes the agent writes as user messages (that a turn was interrupted, a hook's feedback) are
// messages, but neither turns nor prompts: whole or sampled.
TEST(SessionListing, NotesOfTheAgentAreNoTurns) {
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{300000}}) {
    LogBuilder b;
    b.add(header("n" + std::to_string(size)));
    if (size > 0) pad_to(b, size);
    // The clear drops the padding from the counts, so both sizes must give the same numbers: four
    // messages, of which only "do it" is a turn.
    b.add(rec::Cleared{})
        .add(user("do it"))
        .add(said("half"))
        .add(user("[The user interrupted the turn above]", provider::MessageOrigin::kSynthetic))
        .add(user("hook said no", provider::MessageOrigin::kHookFeedback));
    b.write(dir / ("n" + std::to_string(size) + ".jsonl"));
    SessionSummary s = only(dir.path(), "n" + std::to_string(size) + ".jsonl");
    EXPECT_EQ(s.message_count, 4u) << size;
    EXPECT_EQ(s.turn_count, 1u) << size;
    EXPECT_EQ(s.last_prompt, "do it") << size;
  }
}

TEST(SessionListing, SortAndFilterKeepsNewestOfEachId) {
  TempDir dir;
  for (const auto& [folder, name, id, age] :
       std::vector<std::tuple<std::string, std::string, std::string, int>>{{"p1", "a.jsonl", "dup", 10},
                                                                           {"p2", "b.jsonl", "dup", 20},
                                                                           {"p1", "c.jsonl", "current", 30},
                                                                           {"p2", "d.jsonl", "other", 5}}) {
    LogBuilder b;
    b.add(header(id));
    b.write(dir.path() / folder / name);
    // Set after writing, since the write itself would renew the file time.
    set_mtime(dir.path() / folder / name, age);
  }
  std::vector<SessionSummary> all = list_sessions(dir.path() / "p1").value();
  std::vector<SessionSummary> p2 = list_sessions(dir.path() / "p2").value();
  for (auto& s : p2) all.push_back(s);
  // "current" is left out although it is the newest; of the two "dup" logs the one aged 20 beats
  // the one aged 10, which leaves b.jsonl before d.jsonl.
  auto sorted = session_summaries_sort_filter(all, std::string("current"));
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].path.filename(), "b.jsonl");
  EXPECT_EQ(sorted[1].path.filename(), "d.jsonl");
}

TEST(SessionListing, ResumePickerTakesEachFolderOnce) {
  TempDir home;
  fs::path folder = home.path() / ".pavix" / "sessions" / session_cwd_hash("/repo");
  LogBuilder b;
  b.add(header("one"));
  b.write(folder / "one.jsonl");
  // "/repo" is given twice but its log may appear once, and "/repo-wt", which has no folder under
  // sessions, must not make the call fail.
  auto list = resume_picker_sessions(home.path(), {"/repo", "/repo", "/repo-wt"}, std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "one");

  fs::path root = home.path() / ".pavix" / "sessions";
  LogBuilder other;
  other.add(header("two"));
  other.write(root / "feedfeedfeedfeed" / "two.jsonl");
  fs::create_directory_symlink(folder, root / "linked");
  // Covers the folders under the root without being told their working directories; leaving out
  // "one" leaves only "two".
  auto all = list_all_sessions(root, std::string("one"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, "two");
  EXPECT_TRUE(list_all_sessions(home.path() / "none", std::nullopt).value().empty());
}

}  // namespace
}  // namespace tevra::session
