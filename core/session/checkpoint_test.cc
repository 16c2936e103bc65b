/*
 * Exercises blob storage, listing, selection and rewinding on real files in a temporary directory.
 * The fixture writes blobs, builds log records that point to them, and fills a workspace with
 * content unlike the blobs, so that a restore is visible. The tests then run a whole rewind or one
 * of its steps and compare workspace and log with what was there before. Byte offsets noted while
 * the log text grows say where a cut must fall. The builder is shared and only ever added to, so a
 * test that builds a second standard log must replace it first.
 */
#include "core/session/checkpoint.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/session/lines.h"
#include "core/session/test_support.h"

namespace tevra::session {
namespace {

using namespace testing;

// A session log in <dir>/s.jsonl, its blob store in <dir>/s, a workspace in <dir>/ws.
class RewindFixture : public ::testing::Test {
 protected:
  fs::path log() const { return dir_ / "s.jsonl"; }
  // A rewind is given only the log path, yet it must find the blobs here: for s.jsonl the store is
  // the sibling folder s.
  fs::path sdir() const { return dir_ / "s"; }
  fs::path ws() const { return dir_ / "ws"; }

  // Writes the blob directly instead of through checkpoint_store_blob, so the restore tests do not
  // depend on that function. The blob exists as soon as the record is made.
  CheckpointFile baseline(const std::string& path, const std::string& content) {
    std::string sha = base::sha256_hex(content);
    write_file(checkpoint_blob_path(sdir(), sha), content);
    return CheckpointFile{path, sha, content.size(), test_time(0), SnapshotKind::kBaseline};
  }
  // Stands for a file the turn made: there is no earlier content to store, so no blob is written,
  // and restoring it means removing the file.
  static CheckpointFile created(const std::string& path) {
    return CheckpointFile{path, "", 0, test_time(0), SnapshotKind::kCreated};
  }
  static SessionRecord checkpoint(const std::string& id, std::vector<CheckpointFile> files,
                                  std::vector<SkippedCheckpointPath> skipped = {}) {
    rec::Checkpoint cp;
    cp.id = id;
    cp.turn_index = 1;
    cp.created_at = test_time(1);
    // Must come before the move below, since it counts the files that the move takes away.
    cp.label = "Turn 1 - " + std::to_string(files.size()) + " files";
    cp.files = std::move(files);
    cp.skipped_paths = std::move(skipped);
    return cp;
  }
  static SessionRecord said(const std::string& t) { return rec::AssistantText{test_time(0), t}; }
  // Uses code mode because that is the mode that leaves a mark; the others cut the log.
  static SessionRecord mark(const std::string& id) { return rec::RewindMark{test_time(2), id, RewindMode::kCode}; }

  // Log: A (a.txt), text, B (a.txt, b.txt, new.txt created), text, C (a.txt).
  // Workspace: a.txt "now", b.txt "now-b", new.txt "made".
  void standard_log() {
    // The contents differ from those in the blobs, so a file that was not restored can be told
    // from one that was.
    write_file(ws() / "a.txt", "now");
    write_file(ws() / "sub/b.txt", "now-b");
    write_file(ws() / "new.txt", "made");
    ::chmod((ws() / "a.txt").c_str(), 0751);
    builder_.add(rec::Header{}).add(checkpoint("A", {baseline("a.txt", "v0")})).add(said("turn 2"));
    // Taken before B is added: the text so far is the header, A and "turn 2", so its size is the
    // offset of B's first byte and the log length expected after a cut there.
    b_offset_ = builder_.text().size();
    builder_.add(checkpoint("B", {baseline("a.txt", "v1"), baseline("sub/b.txt", "b1"), created("new.txt")}))
        .add(said("turn 3"))
        .add(checkpoint("C", {baseline("a.txt", "v2")}));
    builder_.write(log());
  }

  // Declared before dir_, which is initialized from it; members are initialized in the order of
  // their declaration.
  TempDir tmp_;
  fs::path dir_ = tmp_.path();
  LogBuilder builder_;
  std::size_t b_offset_ = 0;
};

TEST_F(RewindFixture, BlobStoreIsContentAddressed) {
  auto sha = checkpoint_store_blob(sdir(), "hello");
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha, base::sha256_hex("hello"));
  fs::path blob = checkpoint_blob_path(sdir(), *sha);
  EXPECT_EQ(blob, sdir() / "checkpoints" / "blobs" / sha->substr(0, 2) / sha->substr(2));
  EXPECT_EQ(read_file(blob), "hello");
  // An existing blob is never rewritten.
  write_file(blob, "tampered");
  EXPECT_EQ(checkpoint_store_blob(sdir(), "hello").value(), *sha);
  EXPECT_EQ(read_file(blob), "tampered");
  // Temporary files are made in the blob's own folder, so counting there after two stores would
  // show one left behind by either.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(blob.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left
  EXPECT_TRUE(is_blob_hash(*sha));
  // One digit short: 63 instead of 64.
  EXPECT_FALSE(is_blob_hash(sha->substr(1)));
}

TEST_F(RewindFixture, ExcerptAndWarning) {
  std::vector<CheckpointFile> files = {baseline("src/a.rs", "x"), created("new.rs"), baseline("b.rs", "y"),
                                       baseline("c.rs", "z")};
  std::vector<SkippedCheckpointPath> skipped = {{"big", SkipReason::kFileTooLarge, 9},
                                                {"dir", SkipReason::kUnreadable, 0}};
  builder_.add(checkpoint("X", files, skipped)).add(checkpoint("E", {}));
  builder_.write(log());
  auto list = list_checkpoints(log()).value();
  // E was logged last and comes first, as the listing runs from newest to oldest.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "E");
  EXPECT_EQ(list[0].diff_excerpt, "");
  EXPECT_FALSE(list[0].warning);
  // Four files give three lines and "+1 more"; the two skipped paths add the last line. The files
  // keep the order of the record and are not sorted by path.
  EXPECT_EQ(list[1].diff_excerpt, "src/a.rs (modified)\nnew.rs (created)\nb.rs (modified)\n+1 more\n2 skipped");
  EXPECT_EQ(list[1].file_count, 4u);
  ASSERT_TRUE(list[1].warning);
  EXPECT_EQ(list[1].warning->message, "2 paths skipped during checkpoint; not restored");
  EXPECT_EQ(list[1].warning->skipped_paths, 2u);
  EXPECT_EQ(list[1].label, "Turn 1 - 4 files");
}

// (A line that cannot be read fails the listing: AnUnreadableLineFailsListingAndRewindBeforeAnyChange.)
TEST_F(RewindFixture, ListingFollowsRewindMarks) {
  // The white-space lines between B and C must neither fail the listing nor count as entries.
  builder_.add(checkpoint("A", {}))
      .add(checkpoint("B", {}))
      .raw("")
      .raw("   ")
      .add(checkpoint("C", {}))
      .add(mark("B"))
      .add(checkpoint("D", {}));
  builder_.write(log());
  auto list = list_checkpoints(log());
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> ids;
  for (auto& s : *list) ids.push_back(s.id);
  // Traced in log order: A, B and C are collected, the mark for B cuts the list to A and B, then D
  // is added. Reversed, that gives D, B, A. A checkpoint logged after a mark is therefore not
  // hidden by it.
  EXPECT_EQ(ids, (std::vector<std::string>{"D", "B", "A"}));

  LogBuilder other;
  // A mark whose id matches no checkpoint empties the list collected so far, so A goes and only Z,
  // logged later, remains.
  other.add(checkpoint("A", {})).add(mark("nope")).add(checkpoint("Z", {}));
  other.write(log());
  ASSERT_EQ(list_checkpoints(log()).value().size(), 1u);
  EXPECT_EQ(list_checkpoints(dir_ / "missing.jsonl").error().kind, ErrorKind::kNotFound);
}

TEST_F(RewindFixture, CodeModeRestoresAndMarks) {
  standard_log();
  std::string before = read_file(log());
  auto out = rewind_to_checkpoint(log(), ws(), "B", RewindMode::kCode);
  ASSERT_TRUE(out) << out.error().message;
  // Two files are rewritten, a.txt and sub/b.txt, and new.txt is removed; removals count as well.
  EXPECT_EQ(out->restored_files, 3u);
  EXPECT_EQ(out->invalidated_checkpoint_ids, std::vector<std::string>{"C"});
  EXPECT_FALSE(out->truncated_jsonl);
  // Both B and C hold a.txt. B's "v1" wins over C's "v2" because it is the older of the two.
  EXPECT_EQ(read_file(ws() / "a.txt"), "v1");
  EXPECT_EQ(read_file(ws() / "sub/b.txt"), "b1");
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((ws() / "a.txt").c_str(), &st), 0);
  // The blob file carries no mode of the workspace file, so 0751 can only come from the a.txt that
  // was replaced.
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  std::string after = read_file(log());
  // Code mode only appends: the old log must be an exact prefix of the new one, and the rest is
  // the mark's line.
  ASSERT_EQ(after.substr(0, before.size()), before);
  auto mark_line = after.substr(before.size());
  // Drops the line's closing newline before parsing.
  auto m = session_record_parse_line(mark_line.substr(0, mark_line.size() - 1));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<rec::RewindMark>(*m).checkpoint_id, "B");
  // The chosen checkpoint stays listed; those after it are gone.
  EXPECT_EQ(list_checkpoints(log()).value().front().id, "B");
  // A created file that no longer exists is passed over and not counted.
  auto again = rewind_to_checkpoint(log(), ws(), "B", RewindMode::kCode);
  // a.txt and sub/b.txt already hold the restored content from the first rewind but are written
  // and counted again; only the missing new.txt drops out of the former three.
  EXPECT_EQ(again->restored_files, 2u);
}

TEST_F(RewindFixture, ConversationAndBothModesCutAtTheCheckpointLine) {
  standard_log();
  auto out = rewind_to_checkpoint(log(), ws(), "B", RewindMode::kConversation);
  ASSERT_TRUE(out) << out.error().message;
  // Conversation mode leaves the workspace alone, so nothing is counted and a.txt stays "now"
  // although B holds another version.
  EXPECT_EQ(out->restored_files, 0u);
  EXPECT_TRUE(out->truncated_jsonl);
  EXPECT_EQ(read_file(ws() / "a.txt"), "now");
  EXPECT_EQ(read_file(log()), builder_.text().substr(0, b_offset_));

  // standard_log adds to builder_, so without a new one the second log would hold A, B and C
  // twice.
  builder_ = LogBuilder();
  standard_log();
  fs::remove_all(ws() / "sub");
  auto both = rewind_to_checkpoint(log(), ws(), "B", RewindMode::kBoth);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->restored_files, 3u);
  EXPECT_EQ(read_file(ws() / "sub/b.txt"), "b1");  // the deleted folder is made again
  // This log has no prompt or request records from which the start of B's turn could be told, so
  // the cut falls back to the checkpoint's line, the same place as in conversation mode.
  EXPECT_EQ(read_file(log()), builder_.text().substr(0, b_offset_));
}

TEST_F(RewindFixture, RefusalsChangeNothing) {
  // One bad entry and a part of the message expected for it, so that a case cannot pass by being
  // refused for another reason.
  struct Case {
    std::string name;
    CheckpointFile file;
    std::string message_part;
  };
  std::string good_sha = base::sha256_hex("v9");
  // The hash cases fail in different ways: 64 times 'e' is a well-formed name without a blob, 64
  // times 'E' has the right length but the wrong case, and "..x" is no hash at all.
  const Case cases[] = {
      {"missing blob", CheckpointFile{"a.txt", std::string(64, 'e'), 1, test_time(0), SnapshotKind::kBaseline},
       "cannot read checkpoint blob"},
      {"escaping hash", CheckpointFile{"a.txt", "..x", 1, test_time(0), SnapshotKind::kBaseline},
       "invalid checkpoint snapshot hash"},
      {"upper-case hash", CheckpointFile{"a.txt", std::string(64, 'E'), 1, test_time(0), SnapshotKind::kBaseline},
       "invalid checkpoint snapshot hash"},
      {"created with hash", CheckpointFile{"new.txt", good_sha, 0, test_time(0), SnapshotKind::kCreated},
       "invalid checkpoint snapshot hash"},
      {"dotdot path", CheckpointFile{"../outside.txt", good_sha, 2, test_time(0), SnapshotKind::kBaseline},
       "checkpoint path refused"},
      {"inner dotdot", CheckpointFile{"sub/../../outside.txt", good_sha, 2, test_time(0), SnapshotKind::kBaseline},
       "checkpoint path refused"},
      // A name the log holds masked names no file to put back, and never the mask's own.
      {"masked name", CheckpointFile{"key-[REDACTED].txt", good_sha, 2, test_time(0), SnapshotKind::kBaseline},
       "is masked in the log"},
  };
  for (const auto& c : cases) {
    // Only these two modes restore files, so only they reach the checks on paths, hashes and
    // blobs.
    for (RewindMode mode : {RewindMode::kCode, RewindMode::kBoth}) {
      TempDir tmp;
      fs::path ws = tmp.path() / "ws", log = tmp.path() / "s.jsonl";
      // Stores the blob for good_sha, so the path cases are refused for their path and not for a
      // missing blob.
      write_file(checkpoint_blob_path(tmp.path() / "s", good_sha), "v9");
      write_file(ws / "a.txt", "now");
      write_file(ws / "new.txt", "made");
      write_file(tmp.path() / "outside.txt", "keep");
      // A valid entry goes along with the bad one. A restore that checked each file only when its
      // turn came could delete new.txt before it met the refusal.
      CheckpointFile first = created("new.txt");
      LogBuilder b;
      b.add(checkpoint("B", {first, c.file}));
      b.write(log);
      auto out = rewind_to_checkpoint(log, ws, "B", mode);
      ASSERT_FALSE(out) << c.name;
      EXPECT_NE(out.error().message.find(c.message_part), std::string::npos) << out.error().message;
      EXPECT_EQ(read_file(ws / "a.txt"), "now") << c.name;
      EXPECT_TRUE(fs::exists(ws / "new.txt")) << c.name;
      EXPECT_EQ(read_file(tmp.path() / "outside.txt"), "keep") << c.name;
      // The log must be unchanged too: neither a mark in code mode nor a cut in both mode.
      EXPECT_EQ(read_file(log), b.text()) << c.name;
    }
  }
}

TEST_F(RewindFixture, UnknownIdAndAbsoluteKeys) {
  standard_log();
  std::string before = read_file(log());
  // Both mode would change files and log alike, so the comparison with the old log further down
  // covers a failed choice before either step.
  auto out = rewind_to_checkpoint(log(), ws(), "nope", RewindMode::kBoth);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "checkpoint not found: nope");
  EXPECT_EQ(out.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(session_truncate_at_checkpoint(log(), "nope").error().message, "checkpoint not found: nope");
  EXPECT_EQ(read_file(log()), before);

  // A file outside the workspace was captured by its absolute path.
  fs::path outside = dir_ / "elsewhere" / "x.cfg";
  write_file(outside, "changed");
  LogBuilder b;
  // The record holds the absolute path, which must be used as it stands and not placed under the
  // workspace.
  b.add(checkpoint("O", {baseline(outside.string(), "orig")}));
  b.write(log());
  ASSERT_TRUE(rewind_to_checkpoint(log(), ws(), "O", RewindMode::kCode));
  EXPECT_EQ(read_file(outside), "orig");
}

TEST_F(RewindFixture, CutCountsCrLfLinesExactlyAndSkipsCorruptOnes) {
  // The serialized record has no line ending, so the test can add its own "\r\n".
  std::string cp = session_record_serialize_to_vec(checkpoint("B", {})).value();
  // Three lines: a record, a blank one and one that does not parse. With their endings they take
  // 20, 2 and 7 bytes, 29 in all; counting one byte for each ending would give 26 and cut inside
  // the third line.
  std::string head = "{\"type\":\"cleared\"}\r\n\r\n{\"bad\r\n";
  write_file(log(), head + cp + "\r\n" + "{\"type\":\"cleared\"}\n");
  // Calls the cutting step directly, because it passes over a line that does not parse, whereas a
  // whole rewind would fail on it.
  auto len = session_truncate_at_checkpoint(log(), "B");
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, head.size());
  EXPECT_EQ(read_file(log()), head);
}

TEST_F(RewindFixture, LiveWriterKeepsAppendingAfterTheCut) {
  standard_log();
  // Opened before the rewind and used after it, as a running session would do.
  SharedSessionWriter live(session_writer_open_append(log()).value());
  std::atomic<bool> stop{false};
  // Appends without pause, so that records are likely to arrive while the rewind reads and cuts
  // the log.
  std::thread appender([&] {
    while (!stop) (void)live.append(said("bg"));
  });
  // Passing the writer makes the rewind hold its lock from the read to the cut; an append happens
  // either before that or after it.
  auto out = rewind_to_checkpoint(log(), ws(), "B", RewindMode::kConversation, &live);
  // Stopped and joined before the result is asserted: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  stop = true;
  appender.join();
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(live.append(said("after")));
  std::vector<std::string> lines;
  ASSERT_TRUE(for_each_line(log(), [&](std::string_view l, std::uint64_t) {
    lines.emplace_back(l);
    return true;
  }));
  for (const auto& l : lines) {
    auto r = session_record_parse_line(l);
    // Every remaining line must parse, which would fail if an append had been torn by the cut or
    // written at the old end of the file, leaving a gap.
    ASSERT_TRUE(r) << l;
    auto* cpr = std::get_if<rec::Checkpoint>(&*r);
    // B and C lie behind the cut, so A is the only checkpoint that may remain; background records
    // may follow it.
    EXPECT_TRUE(!cpr || cpr->id == "A");
  }
  // The appender has been joined by then, so nothing can come after this record.
  EXPECT_EQ(lines.back(), session_record_serialize_to_vec(said("after")).value());
}

// "both" cuts the conversation where the files now are: before the turn whose changes were
// undone. "conversation" keeps that turn and cuts at its checkpoint's line.
TEST_F(RewindFixture, BothModeCutsWhereTheCheckpointsTurnBegan) {
  const auto user = [](const std::string& text, MessageOrigin origin = MessageOrigin::kUserInput) {
    return SessionRecord(rec::UserMessage{test_time(0), text, {}, origin});
  };
  const auto request = [](std::uint32_t turn, std::uint32_t n) {
    return SessionRecord(rec::TurnRequest{test_time(0), turn, n, "m", nlohmann::json::object()});
  };
  const auto end = [](StopReason why) { return SessionRecord(rec::TurnEnd{test_time(0), why}); };
  // The shared helper gives every checkpoint turn index 1; here the index matters, since it links
  // a checkpoint to the requests of its turn.
  const auto turn_checkpoint = [&](const std::string& id, std::uint32_t turn, std::vector<CheckpointFile> files) {
    SessionRecord r = checkpoint(id, std::move(files));
    std::get<rec::Checkpoint>(r).turn_index = turn;
    return r;
  };
  // Two turns, each closed by its checkpoint. The second was steered mid-way and sent back to
  // work by a hook; a rename and a background wake turn sit between them. The second, resumed
  // after the wake turn, carries the wake turn's index: its own first request tells it apart.
  std::size_t a_starts = 0, a_at = 0, w_starts = 0, b_starts = 0, b_at = 0;
  // Run anew for each case, since the case before may have cut the log and removed made.txt. It
  // also sets the offsets the cases compare with.
  const auto build = [&] {
    write_file(ws() / "made.txt", "made");
    builder_ = LogBuilder();
    builder_.add(rec::Header{});
    a_starts = builder_.text().size();
    builder_.add(user("first")).add(request(0, 0)).add(said("one")).add(end(StopEndTurn{}));
    a_at = builder_.text().size();
    builder_.add(turn_checkpoint("A", 0, {}))
        .add(rec::SessionRenamed{test_time(0), "t"})
        .add(rec::HookExecution{test_time(0), "UserPromptSubmit", "", "true", 0, false, 1});
    // The wake turn has no prompt, so it begins at its own request. The rename and hook records
    // before it are not part of it and stay when W is rewound.
    w_starts = builder_.text().size();
    builder_.add(request(1, 0)).add(said("woken")).add(end(StopEndTurn{})).add(turn_checkpoint("W", 1, {}));
    b_starts = builder_.text().size();
    // Turn index 1 appears in both the wake turn and this one, but the request number starts again
    // at 0 here. The steering message and the hook feedback precede requests 1 and 2, so they
    // belong to the running turn and must not be taken for its start.
    builder_.add(user("second"))
        .add(request(1, 0))
        .add(rec::ToolCallRecord{test_time(0), "c1", "write_file", nlohmann::json::object()})
        .add(rec::ToolResultRecord{test_time(0), "c1", false, "ok"})
        .add(end(StopToolUse{}))
        .add(user("steer"))
        .add(request(1, 1))
        .add(said("two"))
        .add(end(StopEndTurn{}))
        .add(user("keep going", MessageOrigin::kHookFeedback))
        .add(request(1, 2))
        .add(said("two again"))
        .add(end(StopEndTurn{}));
    b_at = builder_.text().size();
    builder_.add(turn_checkpoint("B", 1, {created("made.txt")}));
    builder_.write(log());
  };
  struct Case {
    std::string name;
    std::string id;
    RewindMode mode;
    // A function and not a number, because the table is made before build() has set the offsets.
    std::function<std::size_t()> kept;  // bytes of the log left; the whole log plus a mark for code
    bool file_removed;
  };
  const std::vector<Case> cases = {
      {"both, newest", "B", RewindMode::kBoth, [&] { return b_starts; }, true},
      {"both, the wake turn", "W", RewindMode::kBoth, [&] { return w_starts; }, true},
      // The files of A and of every later checkpoint come back: made.txt, created by B, goes.
      {"both, older", "A", RewindMode::kBoth, [&] { return a_starts; }, true},
      {"conversation", "B", RewindMode::kConversation, [&] { return b_at; }, false},
      {"code", "B", RewindMode::kCode, [&] { return builder_.text().size(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    // If a turn's start and its checkpoint's line were the same offset, the cases could not tell
    // the two kinds of cut apart.
    ASSERT_LT(a_starts, a_at);
    ASSERT_LT(b_starts, b_at);
    auto out = rewind_to_checkpoint(log(), ws(), c.id, c.mode);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->truncated_jsonl, c.mode != RewindMode::kCode);
    const std::string after = read_file(log());
    EXPECT_EQ(after.substr(0, c.kept()), builder_.text().substr(0, c.kept()));
    if (c.mode == RewindMode::kCode) {
      // Searches only behind the old text, so the mark found must be the one this rewind appended.
      EXPECT_NE(after.find("\"type\":\"rewind_mark\"", c.kept()), std::string::npos);
    } else {
      EXPECT_EQ(after.size(), c.kept());
    }
    // Rewinding to W or A removes made.txt as well, although only B lists it, because B is later
    // than both.
    EXPECT_EQ(fs::exists(ws() / "made.txt"), !c.file_removed);
  }
}

// Three turns create a.txt, b.txt and c.txt, and each edits shared.txt. A rewind to the second
// turn's checkpoint leaves the files as they were before that turn, whatever the later turns did:
// the oldest checkpoint from the chosen one on holds each path's content then. A path a
// checkpoint could not keep is reported, not taken from a later one.
TEST_F(RewindFixture, ARewindRestoresTheChosenCheckpointAndEveryLaterOne) {
  // The files are written again for each mode, as the first round deletes b.txt and c.txt.
  for (RewindMode mode : {RewindMode::kCode, RewindMode::kBoth}) {
    SCOPED_TRACE(mode == RewindMode::kCode ? "code" : "both");
    write_file(ws() / "a.txt", "a");
    write_file(ws() / "b.txt", "b");
    write_file(ws() / "c.txt", "c");
    write_file(ws() / "shared.txt", "after three");
    write_file(ws() / "big.bin", "after three");
    builder_ = LogBuilder();
    // The mark for B stands before C, so it does not hide C: C still counts as a later checkpoint
    // when B is chosen.
    builder_.add(rec::Header{})
        .add(checkpoint("A", {created("a.txt"), baseline("shared.txt", "before one")}))
        .add(checkpoint("B", {created("b.txt"), baseline("shared.txt", "before two")},
                        {SkippedCheckpointPath{"big.bin", SkipReason::kFileTooLarge, 1}}))
        .add(mark("B"))
        .add(checkpoint("C", {created("c.txt"), baseline("shared.txt", "before three"), baseline("big.bin", "x")}));
    builder_.write(log());
    const auto target = checkpoint_select_for_rewind(checkpoint_read_session_records(log()).value(), "A");
    ASSERT_TRUE(target);
    std::vector<std::string> paths;
    for (const auto& f : target->files) paths.push_back(f.path.string());
    // The files of A, B and C are merged and sorted by path. big.bin is absent although C holds
    // it, because the older B had to skip it.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "shared.txt"}));
    // shared.txt is in all three checkpoints; the version of A, the oldest, is taken.
    EXPECT_EQ(target->files.back().snapshot_sha, base::sha256_hex("before one"));
    auto out = rewind_to_checkpoint(log(), ws(), "B", mode);
    ASSERT_TRUE(out) << out.error().message;
    // Created by A, which is older than the chosen B, so it existed before B's turn and stays.
    EXPECT_EQ(read_file(ws() / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(ws() / "b.txt"));
    EXPECT_FALSE(fs::exists(ws() / "c.txt")) << "the later turn's file goes too";
    EXPECT_EQ(read_file(ws() / "shared.txt"), "before two");
    EXPECT_EQ(read_file(ws() / "big.bin"), "after three") << "not kept by B: not taken from C";
    // b.txt and c.txt are removed and shared.txt is rewritten; big.bin is the one path reported as
    // skipped.
    EXPECT_EQ(out->restored_files, 3u);
    EXPECT_EQ(out->skipped_files, 1u);
    EXPECT_EQ(out->invalidated_checkpoint_ids, std::vector<std::string>{"C"});
  }
}

// A line the log cannot be read by (torn by a crash, a rewind mark cut short, bytes that are not
// UTF-8) fails listing and every mode of rewind before anything changes: files, log and marks
// stay as they were. Blank lines are only skipped.
TEST_F(RewindFixture, AnUnreadableLineFailsListingAndRewindBeforeAnyChange) {
  // A real serialized mark, so that cutting it in half below gives JSON that ends too early.
  const std::string mark =
      session_record_serialize_to_vec(SessionRecord(rec::RewindMark{test_time(0), "A", RewindMode::kCode})).value();
  struct Case {
    std::string name;
    std::string line;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"torn rewind mark", mark.substr(0, mark.size() / 2), "EOF while parsing"},
      {"rewind mark without its id",
       "{\"type\":\"rewind_mark\",\"at\":\"2025-01-01T00:00:00+08:00\",\"mode\":\"code\"}",
       "missing field `checkpoint_id`"},
      {"not JSON", "garbage", ""},
      {"not UTF-8", std::string("{\"type\":\"cleared\"}\xff"), "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new builder for each case keeps b_offset_ pointing at the first and only B line.
    builder_ = LogBuilder();
    standard_log();
    // The bad line sits between the checkpoints, where a mark would hide the later ones.
    const std::string whole = builder_.text();
    // Inserts the bad line, then a blank one, right before B's line, so the log is still readable
    // up to and including "turn 2".
    const std::string text = whole.substr(0, b_offset_) + c.line + "\n\n" + whole.substr(b_offset_);
    write_file(log(), text);
    write_file(ws() / "a.txt", "now");
    auto listed = list_checkpoints(log());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ErrorKind::kInvalidData);
    EXPECT_NE(listed.error().message.find(c.message_part), std::string::npos) << listed.error().message;
    // Conversation mode fails as well, although it restores no files: the log is read in full
    // before a checkpoint is chosen.
    for (RewindMode mode : {RewindMode::kCode, RewindMode::kConversation, RewindMode::kBoth}) {
      auto out = rewind_to_checkpoint(log(), ws(), "B", mode);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, ErrorKind::kInvalidData);
      // An exact comparison, so neither an appended mark nor a cut would go unnoticed.
      EXPECT_EQ(read_file(log()), text);
      EXPECT_EQ(read_file(ws() / "a.txt"), "now");
    }
  }
  // Blank and white-space lines are not records and fail nothing.
  builder_ = LogBuilder();
  standard_log();
  // Covers an empty line, one of spaces only and one ended by "\r\n", all ahead of the first
  // record.
  write_file(log(), "\n  \n\r\n" + builder_.text());
  EXPECT_TRUE(list_checkpoints(log()));
}

}  // namespace
}  // namespace tevra::session
