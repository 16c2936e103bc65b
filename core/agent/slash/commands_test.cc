/*
 * Runs slash command lines against real session logs, settings files and git repositories in
 * temporary folders. Most tests share a fixture that owns a log, its writer, the loop's state and
 * an event channel; a line goes through run_slash_command, and the test then looks at the outcome,
 * the queued events, that state and the files on disk. Where a command queues work for the loop,
 * the test carries it out by passing the queued value to run_swap_session. /rewind needs a second
 * thread, because the command waits for an answer to a question it has put on the same channel.
 * The last two tests cover the project list and need no session.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/agent/slash/export_command.h"
#include "core/agent/slash/slash_git.h"
#include "core/agent/slash/session_commands.h"
#include "core/agent/slash/slash.h"
#include "core/async/clock.h"
#include "core/prompt/compaction_history.h"
#include "core/session/checkpoint.h"
#include "core/session/replay.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::slash {
namespace {

namespace rec = session::rec;
namespace se = provider::stream_event;
using testing::read_file;
using testing::write_file;

// Gives records fixed, ordered times: at(5) is 1760000005 seconds after a default Instant, the
// same on every run.
base::Instant at(int s) { return base::Instant{} + std::chrono::seconds(1760000000 + s); }

// Callers add the "\n" themselves, since the log holds one record per line.
std::string serialize(const session::SessionRecord& r) { return session::session_record_serialize_to_vec(r).value(); }

// The session id comes from the file's stem, so the header and the file name agree; tests compare
// reported ids with that stem. Without a project the header carries no project key.
rec::Header header_for(const fs::path& log, const fs::path& cwd, std::optional<std::string> project = std::nullopt) {
  rec::Header h;
  h.session_id = log.stem().string();
  h.started_at = at(0);
  h.cwd = cwd;
  h.profile = "default";
  h.provider = "anthropic";
  h.model = "m1";
  h.tevra_version = "0.7.63";
  h.project_key = std::move(project);
  return h;
}

session::SessionRecord user_record(base::Instant t, std::string text) {
  rec::UserMessage m;
  m.at = t;
  m.content = std::move(text);
  return m;
}

// The in-memory counterpart of user_record: this form goes into history_, the other into the log
// file.
provider::Message user_text(std::string text) {
  provider::Message m;
  m.role = provider::Role::kUser;
  m.content.push_back(provider::block::Text{std::move(text)});
  return m;
}

// A session on disk, the loop's state, and an event channel read by the test.
class SlashTest : public ::testing::Test {
 protected:
  // The order of the steps matters. HOME has to point into the temporary root before a command
  // looks up a home path, and the log needs its header line on disk before the writer opens it for
  // appending. env_ is given the three variable names before the body changes them.
  SlashTest()
      : env_({"HOME", "TEVRA_HOME", "PAVIX_PROJECT_LIST"}),
        home_(root_ / "home"),
        work_(root_ / "work"),
        channel_(kEventChannelCapacity) {
    fs::create_directories(home_);
    fs::create_directories(work_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TEVRA_HOME");
    ::unsetenv("PAVIX_PROJECT_LIST");
    // The folder name is derived from the working directory, so sessions with the same work_ share
    // a folder. /resume looks its ids up here.
    folder_ = home_ / ".pavix" / "sessions" / session::session_cwd_hash(work_.string());
    fs::create_directories(folder_);
    log_ = folder_ / "20260101T000000-00000000000000000000000000000001.jsonl";
    write_file(log_, serialize(header_for(log_, work_)) + "\n");
    writer_ = std::make_unique<session::SharedSessionWriter>(session::session_writer_open_append(log_).value());
  }

  // Binds a new context to the fixture's members, so what a command changes, such as effort_ or
  // history_, is visible to the test afterwards. The project key is assigned as a value: set
  // project_key_ before calling this, because a later change does not reach a context that already
  // exists.
  SlashContext ctx() {
    SlashContext c{channel_.sender, work_, *writer_, history_, input_tokens_, output_tokens_, effort_, memory_, index_};
    c.reset_compaction_prompt = [this] { ++compaction_resets_; };
    c.home = home_;
    c.project_key = project_key_;
    return c;
  }

  // Takes what is queued now and does not wait. That is enough once a command has returned and no
  // other thread is sending; otherwise use next_event().
  std::vector<AgentEvent> drain() {
    std::vector<AgentEvent> out;
    while (auto e = channel_.receiver.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Waits up to ten seconds, for events that another thread may still have to send. On a timeout
  // it records a failure and returns an Error, so a caller that expects another kind gets an
  // exception from std::get instead of hanging.
  AgentEvent next_event() {
    auto e = channel_.receiver.recv(async::real_clock().after(std::chrono::seconds(10)));
    EXPECT_TRUE(e.has_value()) << "no event";
    if (!e) return ev::Error{"<timed out>"};
    return std::move(*e);
  }

  // The one event a command sent, as the given kind.
  template <class T>
  T only(std::string_view line, SlashOutcome* outcome = nullptr) {
    SlashContext c = ctx();
    SlashOutcome o = run_slash_command(c, line);
    if (outcome) *outcome = std::move(o);
    // Events left over from an earlier command are counted too, so the channel must be empty
    // before the call.
    std::vector<AgentEvent> events = drain();
    EXPECT_EQ(events.size(), 1u) << line;
    // A wrong count or kind is recorded without ending the test, and the caller gets a default T,
    // which T must therefore support. With several events queued, the message names the kind of
    // the first.
    if (events.size() != 1 || !std::holds_alternative<T>(events[0])) {
      ADD_FAILURE() << line << ": got " << (events.empty() ? "nothing" : agent_event_kind(events[0]));
      return T{};
    }
    return std::get<T>(std::move(events[0]));
  }

  std::string error_of(std::string_view line) { return only<ev::Error>(line).message; }
  // MemoryReport carries plain text replies well beyond memory: /effort, /rename, /diff and /index
  // answer with it too.
  std::string report_of(std::string_view line) { return only<ev::MemoryReport>(line).content; }

  // Stays the first member: home_ and work_ are built from it in declaration order, and
  // destruction runs in reverse, so the writer is gone before the temporary root is.
  testing::TempDir root_;
  testing::EnvGuard env_;
  fs::path home_;
  fs::path work_;
  fs::path folder_;
  fs::path log_;
  async::Channel<AgentEvent> channel_;
  // A pointer because the log has to be written in the constructor's body before the writer can
  // open it. A session swap changes the path of this same object.
  std::unique_ptr<session::SharedSessionWriter> writer_;
  std::vector<provider::Message> history_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  provider::EffortOverride effort_ = provider::EffortOverride::kInherit;
  // Counts calls of the reset_compaction_prompt callback. /compact --reset and a resume both raise
  // it.
  int compaction_resets_ = 0;
  std::vector<prompt::MemoryFile> memory_;
  IndexSwitches index_;
  std::optional<std::string> project_key_;
};

// The wording shows how far a line got. "/Help" is echoed with its slash, so names are matched by
// case, while "/effort bogus" has a known name with a bad argument and is reported as plain
// "effort". "/rewind 2" names the command but drops the "2". A missing name for /rename gives a
// usage line, still sent as an Error event.
TEST_F(SlashTest, ParseFailuresAndUnknownNamesAreOneError) {
  struct Case {
    std::string_view line;
    std::string want;
  };
  const Case cases[] = {
      {"/Help", "unknown slash command: /Help"},
      {"/effort bogus", "unknown slash command: effort"},
      {"hello there", "unknown slash command: hello there"},
      {"/", "unknown slash command: /"},
      {"/context now", "unknown slash command: context: unexpected args"},
      {"/export a b", "unknown slash command: export: too many path args"},
      {"/rewind 2", "unknown slash command: /rewind"},
      {"/rename", "Usage: /rename <name>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.line), c.want) << c.line;
}

// Checks the three ways a line can leave run_slash_command other than with an event: as a prompt
// for the model, as an exit, or as a request to clear.
TEST_F(SlashTest, SkillCommandsBecomePrompts) {
  SlashContext c = ctx();
  c.find_skill = [](std::string_view name) -> std::optional<SkillHit> {
    // One skill under two names. For "/s prod" the prompt text uses the returned name "ship",
    // while skill_command_name keeps the "s" that was typed.
    if (name == "ship" || name == "s") return SkillHit{"ship", "BODY"};
    return std::nullopt;
  };
  SlashOutcome o = run_slash_command(c, "/s prod");
  // An ASSERT, because the next lines dereference o.prompt.
  ASSERT_EQ(o.next, SlashOutcome::Next::kPrompt);
  EXPECT_EQ(o.prompt->text, "<command-name>ship</command-name>\n\nBODY\nprod");
  EXPECT_EQ(o.prompt->skill_command_name, "s");
  EXPECT_EQ(o.prompt->skill_command_args, "prod");
  o = run_slash_command(c, "/ship");
  // Without arguments the text ends at the body. With "prod" a line break and the argument follow
  // it.
  EXPECT_EQ(o.prompt->text, "<command-name>ship</command-name>\n\nBODY");
  EXPECT_TRUE(drain().empty());

  // The words after /init are dropped, so the text equals init_prompt() exactly. The unset
  // skill_command_name tells this prompt apart from one made by a skill.
  o = run_slash_command(c, "/init whatever");
  ASSERT_EQ(o.next, SlashOutcome::Next::kPrompt);
  EXPECT_EQ(o.prompt->text, init_prompt());
  EXPECT_FALSE(o.prompt->skill_command_name);
  EXPECT_EQ(run_slash_command(c, "/exit").next, SlashOutcome::Next::kExit);
  EXPECT_EQ(run_slash_command(c, "/new x").next, SlashOutcome::Next::kClear);
  EXPECT_TRUE(drain().empty());
}

TEST_F(SlashTest, HelpEffortCostRename) {
  EXPECT_EQ(only<ev::HelpRequested>("/help").content, help_text());
  EXPECT_EQ(report_of("/effort"), "effort: inherit");
  EXPECT_EQ(report_of("/effort high"), "effort: high");
  EXPECT_EQ(effort_, provider::EffortOverride::kHigh);
  // "show" reads the override like a bare /effort does; the value set by the previous command is
  // still there because it lives in the fixture and not in the context.
  EXPECT_EQ(report_of("/effort show"), "effort: high");

  input_tokens_ = 12;
  output_tokens_ = 34;
  ev::CostReport cost = only<ev::CostReport>("/cost");
  EXPECT_EQ(cost.input_tokens, 12u);
  EXPECT_EQ(cost.output_tokens, 34u);

  // Blanks around the name go and those inside stay: "  My  title " becomes "My  title", with both
  // inner spaces.
  EXPECT_EQ(report_of("/rename  My  title "), "Session renamed to: My  title");
  auto records = session::session_read_records_lenient(log_).value();
  // The header from the constructor plus one new record. The file is read back directly, so the
  // append has to have reached it by the time the command returns.
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<rec::SessionRenamed>(records[1]));
  EXPECT_EQ(std::get<rec::SessionRenamed>(records[1]).new_title, "My  title");
}

TEST_F(SlashTest, ExportPicksAFreshNameAndNeverWritesThroughALink) {
  // Rewrites the whole log with one user message after the header, which is the 1 expected in
  // message_count.
  write_file(log_, read_file(log_) + serialize(user_record(at(1), "hi")) + "\n");
  // Both exports use this one request with its fixed time, so they arrive at the same base name.
  // The first takes it and the second has to move on to "-1".
  ExportRequest req{log_, work_, home_, std::nullopt, true, at(5)};
  auto first = export_session(req);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = export_session(req);
  ASSERT_TRUE(second) << second.error().to_string();
  std::string stamp = base::format_compact_dash(at(5), std::chrono::minutes(0));
  EXPECT_EQ(first->path, home_ / ".pavix" / "exports" / (log_.stem().string() + "-" + stamp + ".md"));
  EXPECT_EQ(second->path, home_ / ".pavix" / "exports" / (log_.stem().string() + "-" + stamp + "-1.md"));
  EXPECT_EQ(first->message_count, 1u);
  // The suffix affects the name alone; the transcripts are the same byte for byte.
  EXPECT_EQ(read_file(first->path), read_file(second->path));
  // The mask keeps the permission bits: the owner may read and write, group and others get
  // nothing.
  EXPECT_EQ(testing::mode_of(first->path) & 0777, 0600u);

  // A link planted at the chosen name is left alone; the transcript goes to "-1".
  write_file(root_ / "victim", "keep");
  fs::create_symlink(root_ / "victim", work_ / "out.md");
  ExportRequest linked{log_, work_, home_, std::string("out.md"), true, at(5)};
  auto third = export_session(linked);
  ASSERT_TRUE(third) << third.error().to_string();
  // The returned path has its folder resolved, so the expected one must be too. A temporary root
  // can itself be reached through a link, and then work_ / "out-1.md" would not compare equal.
  EXPECT_EQ(third->path, fs::canonical(work_) / "out-1.md");
  EXPECT_EQ(read_file(root_ / "victim"), "keep");

  // Relative to the agent's folder, not the process's; missing folders are made.
  ev::ExportComplete done = only<ev::ExportComplete>("/export --no-tools sub/dir/t.md");
  EXPECT_EQ(done.path, fs::canonical(work_) / "sub" / "dir" / "t.md");
  EXPECT_EQ(done.bytes, read_file(done.path).size());

  // The message is built in layers: the command's name, the kind of error, then the tool's own
  // text, which starts with "export:" again.
  std::string refused = error_of("/export " + (home_ / ".ssh" / "x.md").string());
  EXPECT_EQ(refused, "export: tool error: export: protected path denied: " + (home_ / ".ssh" / "x.md").string() +
                         " (sensitive home directory)");
  // The refusal comes before missing folders are made, so not even an empty .ssh is left behind.
  EXPECT_FALSE(fs::exists(home_ / ".ssh"));
}

// Takes t.md and t-1.md to t-99.md, 100 names in all. The command then stops with an error and
// does not go on to t-100.md. The files are empty because a name counts as taken by existing,
// whatever it holds.
TEST_F(SlashTest, ExportGivesUpAfterNinetyNineConflicts) {
  write_file(work_ / "t.md", "");
  for (int n = 1; n <= 99; ++n) write_file(work_ / ("t-" + std::to_string(n) + ".md"), "");
  EXPECT_EQ(error_of("/export t.md"), "export: tool error: export: too many filename conflicts");
}

// A log with two checkpoints over real files, and blobs of their first contents.
struct RewindFixture {
  fs::path session_dir;
  std::string cp1 = "cp-1";
  std::string cp2 = "cp-2";
};

// Gives a.txt three contents over time: "a1" before the first turn, "a2" before the second, "a3"
// on disk now. A test can thus tell from the content which checkpoint was restored. The text is
// appended to what the log already holds, so the header must be there first.
RewindFixture make_rewind_log(const fs::path& log, const fs::path& work) {
  RewindFixture f;
  f.session_dir = session::session_dir_of(log);
  // The blobs are stored first because the checkpoint records name them by the hash returned here.
  std::string sha_a = session::checkpoint_store_blob(f.session_dir, "a1").value();
  std::string sha_b = session::checkpoint_store_blob(f.session_dir, "a2").value();
  std::string text = read_file(log);
  text += serialize(user_record(at(1), "first")) + "\n";
  // The baseline entry points to a blob of 2 bytes, the length of "a1". The kCreated entry has an
  // empty hash and size 0: the file did not exist before the turn, so restoring it means deleting
  // it.
  text += serialize(rec::Checkpoint{f.cp1,
                                    0,
                                    at(2),
                                    "first",
                                    {{"a.txt", sha_a, 2, at(0), session::SnapshotKind::kBaseline},
                                     {"new.txt", "", 0, at(0), session::SnapshotKind::kCreated}},
                                    {}}) +
          "\n";
  // Stands right before cp-2. Cutting the log at cp-2 therefore leaves "second" as the last
  // message.
  text += serialize(user_record(at(3), "second")) + "\n";
  text += serialize(rec::Checkpoint{f.cp2,
                                    1,
                                    at(4),
                                    "second",
                                    {{"a.txt", sha_b, 2, at(0), session::SnapshotKind::kBaseline}},
                                    {{"big.bin", session::SkipReason::kFileTooLarge, 1 << 30}}}) +
          "\n";
  write_file(log, text);
  write_file(work / "a.txt", "a3");
  write_file(work / "new.txt", "made in turn one");
  return f;
}

// Answers the rewind picker from a front-end thread, remembering what it was offered.
struct PickerAnswer {
  std::thread thread;
  // Written by the thread, so read it after the join and not before.
  std::vector<session::CheckpointSummary> offered;
  // A failed ASSERT leaves the test early, and destroying a std::thread that is still joinable
  // ends the process. Joining here covers that path.
  ~PickerAnswer() {
    if (thread.joinable()) thread.join();
  }
};

// Call this before run_slash_command, which blocks on the test's thread until the picker is
// answered. The thread takes a single event and leaves without answering if it is not the picker,
// so the channel must be empty beforehand. pa and rx are held by reference and must outlive the
// thread; pick is copied. An empty pick means the user cancelled.
void answer_picker(PickerAnswer& pa, async::Receiver<AgentEvent>& rx, std::optional<RewindPick> pick) {
  pa.thread = std::thread([&pa, &rx, pick] {
    auto e = rx.recv(async::real_clock().after(std::chrono::seconds(10)));
    if (!e || !std::holds_alternative<ev::RewindPicker>(*e)) return;
    auto& picker = std::get<ev::RewindPicker>(*e);
    // Copied because the event dies with this function.
    pa.offered = picker.checkpoints;
    (void)picker.responder.send(pick);
  });
}

TEST_F(SlashTest, RewindCodeRestoresFilesAndMarksTheLog) {
  RewindFixture f = make_rewind_log(log_, work_);
  history_ = {user_text("in memory")};
  {
    PickerAnswer pa;
    answer_picker(pa, channel_.receiver, RewindPick{f.cp1, session::RewindMode::kCode});
    SlashContext c = ctx();
    run_slash_command(c, "/rewind");
    // The thread has to end before offered is read, and before drain() uses the receiver it was
    // reading from.
    pa.thread.join();
    ASSERT_EQ(pa.offered.size(), 2u);
    // The newest checkpoint comes first. Its one skipped path, big.bin, is the "1" in the warning.
    EXPECT_EQ(pa.offered[0].id, f.cp2);
    ASSERT_TRUE(pa.offered[0].warning);
    EXPECT_EQ(pa.offered[0].warning->message, "1 paths skipped during checkpoint; not restored");
  }
  std::vector<AgentEvent> events = drain();
  // The picker event is not among these two, since the answering thread took it.
  ASSERT_EQ(events.size(), 2u);
  // The front ends learn that the rewind went through, and to which checkpoint, before the report.
  const auto* rewound = std::get_if<ev::Rewound>(&events[0]);
  ASSERT_NE(rewound, nullptr);
  EXPECT_EQ(rewound->checkpoint_id, f.cp1);
  EXPECT_EQ(rewound->mode, session::RewindMode::kCode);
  // The files of cp-1 and of the later cp-2 come back as they were before cp-1's turn; big.bin,
  // which cp-2 could not keep, is reported as not restored.
  EXPECT_EQ(std::get<ev::MemoryReport>(events[1]).content,
            "rewind code to cp-1: restored 2 files, skipped 1, truncated_jsonl=false");
  // a.txt is recorded by both checkpoints, and the content of the older one wins: "a1", not the
  // "a2" kept for cp-2. Removing new.txt is the second of the "restored 2 files".
  EXPECT_EQ(read_file(work_ / "a.txt"), "a1");
  EXPECT_FALSE(fs::exists(work_ / "new.txt"));
  EXPECT_EQ(history_.size(), 1u);  // the conversation stays
  auto records = session::session_read_records_lenient(log_).value();
  // Code mode adds a mark at the end of the log and cuts nothing, which matches
  // truncated_jsonl=false in the report.
  ASSERT_TRUE(std::holds_alternative<rec::RewindMark>(records.back()));

  // The checkpoint after the mark is no longer offered.
  PickerAnswer again;
  answer_picker(again, channel_.receiver, std::nullopt);
  SlashContext c = ctx();
  run_slash_command(c, "/rewind");
  again.thread.join();
  ASSERT_EQ(again.offered.size(), 1u);
  EXPECT_EQ(again.offered[0].id, f.cp1);
  EXPECT_TRUE(drain().empty());  // a cancelled picker says nothing
}

TEST_F(SlashTest, RewindConversationAndBothCutTheLogAndReloadTheHistory) {
  struct Case {
    session::RewindMode mode;
    std::string want_a;
    std::string summary;
  };
  // Both cases go to cp-2, where a.txt is the one file kept. kConversation restores 0 files and
  // leaves "a3"; kBoth restores 1 and brings back "a2". big.bin counts as skipped in both, even
  // where no file is touched. new.txt belongs to cp-1 and does not count.
  const Case cases[] = {
      {session::RewindMode::kConversation, "a3",
       "rewind conversation to cp-2: restored 0 files, skipped 1, truncated_jsonl=true"},
      {session::RewindMode::kBoth, "a2", "rewind both to cp-2: restored 1 files, skipped 1, truncated_jsonl=true"},
  };
  for (const Case& k : cases) {
    // make_rewind_log appends to the existing text, so the log goes back to a bare header first.
    // Otherwise the second case would build on what the first one left.
    write_file(log_, serialize(header_for(log_, work_)) + "\n");
    RewindFixture f = make_rewind_log(log_, work_);
    // Emptied so that the messages found after the command can only have come from the log.
    history_.clear();
    int reloaded = 0;
    PickerAnswer pa;
    answer_picker(pa, channel_.receiver, RewindPick{f.cp2, k.mode});
    SlashContext c = ctx();
    c.on_conversation_reloaded = [&] { ++reloaded; };
    run_slash_command(c, "/rewind");
    pa.thread.join();
    std::vector<AgentEvent> events = drain();
    ASSERT_EQ(events.size(), 2u);
    const auto* rewound = std::get_if<ev::Rewound>(&events[0]);
    ASSERT_NE(rewound, nullptr);
    EXPECT_EQ(rewound->checkpoint_id, f.cp2);
    EXPECT_EQ(rewound->mode, k.mode);
    EXPECT_EQ(std::get<ev::MemoryReport>(events[1]).content, k.summary);
    EXPECT_EQ(read_file(work_ / "a.txt"), k.want_a);
    EXPECT_EQ(reloaded, 1);
    // The log ends before the chosen checkpoint, the history is what it holds, and the writer
    // appends after the cut.
    ASSERT_FALSE(history_.empty());
    const auto& last = history_.back().content.back();
    EXPECT_EQ(std::get<provider::block::Text>(last).text, "second");
    // Goes through the writer that was open before the cut; the check below wants this record as
    // the very last line.
    ASSERT_TRUE(writer_->append(rec::SessionRenamed{at(9), "after"}));
    std::string text = read_file(log_);
    // Searches the whole file, so a mark that named cp-2 would fail here as well as the checkpoint
    // record itself.
    EXPECT_EQ(text.find("cp-2"), std::string::npos);
    EXPECT_TRUE(text.ends_with(serialize(rec::SessionRenamed{at(9), "after"}) + "\n"));
  }
}

// Uses kBoth, the mode that would change files and log alike. The id is looked up before either
// happens, so a.txt keeps "a3".
TEST_F(SlashTest, RewindToAMissingCheckpointFailsBeforeTouchingFiles) {
  make_rewind_log(log_, work_);
  PickerAnswer pa;
  answer_picker(pa, channel_.receiver, RewindPick{"cp-gone", session::RewindMode::kBoth});
  SlashContext c = ctx();
  run_slash_command(c, "/rewind");
  pa.thread.join();
  std::vector<AgentEvent> events = drain();
  // Only the error: no front end is told the turns went.
  ASSERT_EQ(events.size(), 1u);
  std::string want = "rewind: tool error: rewind to checkpoint: checkpoint not found: cp-gone";
  EXPECT_EQ(std::get<ev::Error>(events[0]).message, want);
  EXPECT_EQ(read_file(work_ / "a.txt"), "a3");
  // The failure is also kept in the log, with the same text as the event.
  auto records = session::session_read_records_lenient(log_).value();
  ASSERT_TRUE(std::holds_alternative<rec::Error>(records.back()));
  EXPECT_EQ(std::get<rec::Error>(records.back()).message, want);
}

TEST_F(SlashTest, BranchCopiesLogBlobsAndCheckpoints) {
  RewindFixture f = make_rewind_log(log_, work_);
  write_file(f.session_dir / "attachments" / "img.png", "png");
  // A line that cannot be parsed as a record. The branch has to carry it over unchanged.
  write_file(log_, read_file(log_) + "{not a record\n");
  ev::BranchSessionReady ready = only<ev::BranchSessionReady>("/branch fork one");
  EXPECT_EQ(ready.original_session_id, log_.stem().string());
  EXPECT_EQ(ready.title, "fork one");
  EXPECT_EQ(ready.new_path.parent_path(), folder_);
  EXPECT_EQ(ready.new_path.stem().string(), ready.new_session_id);
  // Read leniently because of that line. The first record is checked closely, as the header is
  // where the copy differs: it has the new id and the given title.
  auto records = session::session_read_records_lenient(ready.new_path).value();
  ASSERT_TRUE(std::holds_alternative<rec::Header>(records[0]));
  const auto& h = std::get<rec::Header>(records[0]);
  EXPECT_EQ(h.session_id, ready.new_session_id);
  EXPECT_EQ(h.custom_title, "fork one");
  EXPECT_NE(read_file(ready.new_path).find("{not a record\n"), std::string::npos);
  fs::path new_dir = session::session_dir_of(ready.new_path);
  EXPECT_EQ(read_file(new_dir / "attachments" / "img.png"), "png");
  // The copied corrupt line makes the branch's checkpoints unlistable, as it does the source's;
  // without it they are all there.
  EXPECT_EQ(session::list_checkpoints(ready.new_path).error().kind, session::ErrorKind::kInvalidData);
  std::string copy = read_file(ready.new_path);
  // Erases the line together with its line break, so the records on both sides stay on lines of
  // their own.
  copy.erase(copy.find("{not a record\n"), std::string_view("{not a record\n").size());
  write_file(ready.new_path, copy);
  auto listed = session::list_checkpoints(ready.new_path).value();
  ASSERT_EQ(listed.size(), 2u);
  // A rewind in the branch finds its blobs.
  write_file(work_ / "a.txt", "changed");
  // Rewinds by the branch's path, so "a1" has to be found from the branch's own session folder.
  ASSERT_TRUE(session::rewind_to_checkpoint(ready.new_path, work_, f.cp1, session::RewindMode::kCode));
  EXPECT_EQ(read_file(work_ / "a.txt"), "a1");

  // Without a name the copy keeps the source's title.
  ev::BranchSessionReady again = only<ev::BranchSessionReady>("/branch");
  EXPECT_EQ(again.title, std::nullopt);
  rec::Header titled = header_for(log_, work_);
  titled.custom_title = "kept";
  // Replaces the whole log by a header with a title. A name given to /branch would set the title;
  // here there is none, so "kept" passes to the copy.
  write_file(log_, serialize(titled) + "\n");
  EXPECT_EQ(only<ev::BranchSessionReady>("/branch").title, "kept");

  // A log without a header cannot be branched.
  write_file(log_, serialize(user_record(at(1), "x")) + "\n");
  // This failure arrives as a text report and not as an Error event, which is why report_of is
  // used.
  EXPECT_EQ(report_of("/branch"), "branch failed: source session is missing a Header record");
}

TEST_F(SlashTest, ResumeValidatesTheIdAndGuardsTheSpace) {
  fs::path other = folder_ / "20260102T000000-00000000000000000000000000000002.jsonl";
  write_file(other,
             serialize(header_for(other, work_, "proj-a")) + "\n" + serialize(user_record(at(1), "old prompt")) + "\n");
  // From the session folder, four steps up pass sessions, .pavix and home and end in root_, so
  // "../../../../x" would reach this real file. The refusal below is therefore about the form of
  // the id and not about a missing file.
  write_file(root_ / "x.jsonl", serialize(header_for(root_ / "x.jsonl", work_)) + "\n");

  EXPECT_EQ(error_of("/resume ../../../../x"), "invalid session id: ../../../../x");
  EXPECT_EQ(error_of("/resume ../x"), "invalid session id: ../x");
  EXPECT_EQ(error_of("/resume a/b"), "invalid session id: a/b");
  // A well-formed id that has no log gets a different message, which names the folder searched.
  EXPECT_EQ(error_of("/resume nope"), "no session nope in " + folder_.string());

  // The header of the target says proj-a. The reply says that the session belongs to another
  // space, proj-a, and asks the user to switch there with /space before resuming.
  project_key_ = "proj-b";
  EXPECT_EQ(error_of("/resume " + other.stem().string()),
            "该会话属于其他空间（proj-a），请先 /space 切换到该空间后再恢复");
  // A later project switch in the target decides.
  write_file(other, read_file(other) + serialize(rec::ProjectSwitched{at(2), "proj-b"}) + "\n");
  SlashOutcome o;
  // Built after project_key_ was set, since the context keeps its own value of it.
  SlashContext c = ctx();
  o = run_slash_command(c, "/resume " + other.stem().string());
  EXPECT_TRUE(drain().empty());
  // /resume itself swaps nothing and sends nothing. It hands the target back, and run_swap_session
  // does the work when the loop gets to it.
  ASSERT_TRUE(o.queued_swap);
  EXPECT_EQ(o.queued_swap->target, other);
  EXPECT_EQ(o.queued_swap->kind, SessionSwapKind::kResume);

  history_ = {user_text("current")};
  input_tokens_ = 5;
  // A resume takes on the whole state of the target: the history becomes its one message, the
  // token count goes back to 0, the compaction answers are reset and the writer moves to its log.
  ASSERT_TRUE(run_swap_session(c, *o.queued_swap));
  ev::SessionSwapped swapped = std::get<ev::SessionSwapped>(next_event());
  EXPECT_EQ(swapped.new_path, other);
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(std::get<provider::block::Text>(history_[0].content[0]).text, "old prompt");
  EXPECT_EQ(input_tokens_, 0u);
  EXPECT_EQ(compaction_resets_, 1) << "a resume forgets the compaction answers";
  EXPECT_EQ(writer_->path(), other);

  // A failed swap returns false, sends an error and leaves the writer on the log it had, so the
  // session can go on.
  EXPECT_FALSE(run_swap_session(c, cmd::SwapSession{folder_ / "missing.jsonl", SessionSwapKind::kBranch}));
  EXPECT_TRUE(std::get<ev::Error>(next_event()).message.starts_with("swap session failed: "));
  EXPECT_EQ(writer_->path(), other);
}

// The folder holds two logs, older and the current one, but a single entry is expected because the
// current session is left out. Its id is passed separately.
TEST_F(SlashTest, ResumePickerListsThisFolderWithoutTheCurrentSession) {
  fs::path older = folder_ / "20250101T000000-00000000000000000000000000000003.jsonl";
  write_file(older, serialize(header_for(older, work_)) + "\n" + serialize(user_record(at(1), "older prompt")) + "\n");
  project_key_ = "k";
  ev::ResumePickerRequest req = only<ev::ResumePickerRequest>("/resume");
  EXPECT_EQ(req.current_session_id, log_.stem().string());
  EXPECT_EQ(req.current_cwd, work_);
  EXPECT_EQ(req.current_project_key, "k");
  ASSERT_EQ(req.sessions.size(), 1u);
  EXPECT_EQ(req.sessions[0].id, older.stem().string());
}

TEST_F(SlashTest, DiffInARealRepository) {
  // ASSERT_TRUE returns from the lambda alone, so after a failed git step the test goes on with
  // the failure recorded. The message is git's error output if it ran, or the reason it could not
  // be run.
  auto git = [&](std::vector<std::string> args) {
    auto r = git_run(work_, args);
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
  };
  // Runs before "git init", and relies on the temporary root not lying inside a repository.
  EXPECT_EQ(report_of("/diff"), "(`" + work_.string() +
                                    "` is not inside a git repository — `/diff` runs `git diff` and needs a tracked "
                                    "workspace)");
  git({"init", "-q"});
  // The name and mail are given on the command line because HOME points to an empty folder, where
  // git finds no user settings. --allow-empty makes a first commit without files.
  git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "root"});
  write_file(work_ / "f.txt", "one\n");
  git({"add", "f.txt"});
  git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "f"});
  EXPECT_EQ(report_of("/diff"), "(working tree has no unstaged changes)");
  // The arguments are repeated in the reply. f.txt is committed by now, so nothing is staged
  // either.
  EXPECT_EQ(report_of("/diff --cached"), "(no unstaged changes for: --cached)");
  // Left unstaged on purpose, as a plain git diff compares the working tree with the index.
  write_file(work_ / "f.txt", "one\ntwo\n");
  std::string diff = report_of("/diff");
  EXPECT_NE(diff.find("diff --git a/f.txt b/f.txt"), std::string::npos);
  EXPECT_NE(diff.find("\n+two\n"), std::string::npos);
  // The flag is passed on to git, whose exit status and error output make up the report.
  EXPECT_EQ(report_of("/diff --no-such-flag"),
            "`git diff` exited with status 255\nerror: invalid option: --no-such-flag");
}

TEST_F(SlashTest, CompactRunsResetsAndReports) {
  int applied = 0;
  // The result the stub hands out. It is captured by reference, so each step sets it before
  // running the command.
  CompactResult next;
  SlashContext c = ctx();
  // Stands in for the loop's compaction. It touches the history just for kApplied, as the other
  // results mean that nothing was replaced.
  c.compact_now = [&] {
    if (next.kind == CompactResult::Kind::kApplied) {
      std::mutex lock;
      prompt::apply_compaction(history_, nullptr, &lock, "SUMMARY", 2, 1, false);
    }
    return next;
  };
  c.on_compaction_applied = [&] { ++applied; };

  history_ = {user_text("a"), user_text("b"), user_text("c")};
  next.kind = CompactResult::Kind::kApplied;
  run_slash_command(c, "/compact");
  EXPECT_EQ(applied, 1);
  // Three messages become two, the first of which carries the summary.
  ASSERT_EQ(history_.size(), 2u);
  EXPECT_NE(std::get<provider::block::Text>(history_[0].content[0]).text.find("SUMMARY"), std::string::npos);
  EXPECT_TRUE(drain().empty());

  next.kind = CompactResult::Kind::kCancelled;
  // Extra words after /compact are accepted. A cancelled run ends with Done and the reason
  // kCancelled, and not with an Error.
  run_slash_command(c, "/compact now please");
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Done>(events[0]).reason.kind, StopReason::Kind::kCancelled);

  next.kind = CompactResult::Kind::kFailed;
  next.error.kind = provider::AgentError::Kind::kTool;
  next.error.message = "boom";
  run_slash_command(c, "/compact");
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  // The prefix comes from the command and the error's kind, kTool. The same text is then found in
  // the log.
  EXPECT_EQ(std::get<ev::Error>(events[0]).message, "compact: tool error: boom");
  auto records = session::session_read_records_lenient(log_).value();
  EXPECT_EQ(std::get<rec::Error>(records.back()).message, "compact: tool error: boom");

  // Taken as a base value so that the check does not depend on whether the runs above have reset
  // anything.
  const int resets = compaction_resets_;
  run_slash_command(c, "/compact --reset");
  EXPECT_EQ(compaction_resets_, resets + 1);
  EXPECT_EQ(applied, 1);
  // next is still kFailed, and compacting would have sent an error as before. The empty channel
  // and the unchanged applied count show that --reset only resets.
  EXPECT_TRUE(drain().empty());
}

// A provider whose answer stops half-way until the test opens the gate.
class GatedProvider final : public provider::ModelProvider {
 public:
  // Guards open and seen. The members are mutable because send_streaming is const and the stream
  // reaches them through a const pointer.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool open = false;
  mutable std::vector<provider::ProviderRequest> seen;

  std::expected<std::unique_ptr<provider::ResponseStream>, provider::AgentError> send_streaming(
      provider::ProviderRequest request, provider::SendOptions, const async::CancelToken&) const override {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(request));
    }
    struct Stream final : provider::ResponseStream {
      // A plain pointer, so the provider has to outlive the stream. The test holds it in a
      // shared_ptr and joins the runner before it ends.
      const GatedProvider* p;
      int step = 0;
      std::optional<provider::StreamItem> next(const async::CancelToken&) override {
        // One item per call: "first ", then "second" once the gate is open, then Stop, then the
        // end of the stream.
        switch (step++) {
          case 0: return provider::StreamItem(se::TextDelta{"first "});
          case 1: {
            std::unique_lock lock(p->mu);
            // The predicate is checked before sleeping, so a gate opened early is not missed.
            // After ten seconds the answer goes on anyway, so a test that failed to open the gate
            // does not hang.
            p->cv.wait_for(lock, std::chrono::seconds(10), [&] { return p->open; });
            return provider::StreamItem(se::TextDelta{"second"});
          }
          case 2: return provider::StreamItem(se::Stop{});
          default: return std::nullopt;
        }
      }
    };
    auto s = std::make_unique<Stream>();
    s->p = this;
    return s;
  }
  std::string_view thinking_label(provider::EffortOverride) const override { return "none"; }
};

TEST_F(SlashTest, SideQuestionStreamsBesideLaterCommandsAndLeavesTheConversation) {
  auto gated = std::make_shared<GatedProvider>();
  SideQuestionRunner runner;
  SlashContext c = ctx();
  // Kept as a pointer, so the runner must live as long as the context uses it.
  c.side_questions = &runner;
  c.side_question_base = [&]() -> std::optional<prompt::SideQuestionInput> {
    prompt::SideQuestionInput in;
    in.provider = gated;
    in.model = "m1";
    in.max_tokens = 100;
    return in;
  };
  history_ = {user_text("the conversation")};
  auto before = history_;

  // report_of builds its own context, without a runner or a base. An empty question is answered
  // with the usage line before either is needed.
  EXPECT_EQ(report_of("/btw"), "Usage: /btw <your question>");
  SlashOutcome o = run_slash_command(c, "/btw what is x?");
  // The command returns at once with kContinue, while the answer arrives later from the runner.
  EXPECT_EQ(o.next, SlashOutcome::Next::kContinue);
  EXPECT_EQ(std::get<ev::BtwSideQuestionStarted>(next_event()).question, "what is x?");
  EXPECT_EQ(std::get<ev::BtwSideQuestionDelta>(next_event()).text, "first ");

  // The loop is free while the answer is still streaming: the next command runs and answers.
  run_slash_command(c, "/cost");
  // The stream is held at the gate, so no second delta can slip in before the cost report.
  EXPECT_TRUE(std::holds_alternative<ev::CostReport>(next_event()));
  {
    std::lock_guard lock(gated->mu);
    // Set under the mutex, and notified after it is released. Without the lock the change could
    // fall between the stream's check and its sleep and the wake-up would be lost.
    gated->open = true;
  }
  gated->cv.notify_all();
  EXPECT_EQ(std::get<ev::BtwSideQuestionDelta>(next_event()).text, "second");
  EXPECT_TRUE(std::holds_alternative<ev::BtwSideQuestionFinished>(next_event()));
  // Waits for the side question's work to end before the history and the recorded requests are
  // compared.
  runner.join_all();

  EXPECT_EQ(history_, before);
  std::lock_guard lock(gated->mu);
  // One request for one question: the bare /btw sent nothing to the provider.
  ASSERT_EQ(gated->seen.size(), 1u);
  EXPECT_TRUE(gated->seen[0].tools.empty());
}

TEST_F(SlashTest, HooksAndPermissionsReadTheSettingsFiles) {
  EXPECT_EQ(report_of("/hooks"),
            "(no hooks configured)\n  configure hooks in ~/.pavix/settings.json or <cwd>/.pavix/settings.json\n");
  // The delimiter j is needed because the text contains )" after Bash(ls, which would end a plain
  // raw string there.
  write_file(work_ / ".pavix" / "settings.json",
             R"j({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]},
                 "permissions": {"allow": ["Bash(ls)"], "deny": ["Bash(rm *)"]}})j");
  write_file(home_ / ".pavix" / "settings.json", R"({"permissions": {"ask": ["WebFetch"]}})");
  std::string table = report_of("/hooks list");
  EXPECT_EQ(table, report_of("/hooks"));
  // The group has no matcher, and the table shows "*" for it. The padding between the columns is
  // part of the expected text.
  EXPECT_NE(table.find("Stop                 *                              say done"), std::string::npos);
  EXPECT_EQ(report_of("/hooks show"), "usage: /hooks show <event>");
  EXPECT_TRUE(report_of("/hooks show Stop").starts_with("hooks for event 'Stop' (1 group(s)):\n\n"));
  EXPECT_EQ(report_of("/hooks rm x"), "unknown hooks subcommand 'rm'. Available: list, show <event>");

  SlashContext c = ctx();
  // Rules that live in the session and in no file; they show up below with the scope kSession.
  c.session_allow_entries = [] { return std::vector<std::string>{"Read(*)"}; };
  run_slash_command(c, "/permissions");
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  // Refers into events, so that vector must stay as it is while snap is in use.
  const PermissionsSnapshot& snap = std::get<ev::PermissionsPickerRequest>(events[0]).snapshot;
  using S = PermissionScope;
  // Rules from all layers are merged into one list, the file's before the session's, and each
  // keeps its scope: the file under work_ is kProjectShared, the one under home_ is kUserGlobal.
  EXPECT_EQ(snap.allow, (std::vector<LayeredRule>{{"Bash(ls)", S::kProjectShared}, {"Read(*)", S::kSession}}));
  EXPECT_EQ(snap.ask, (std::vector<LayeredRule>{{"WebFetch", S::kUserGlobal}}));
  EXPECT_EQ(snap.deny, (std::vector<LayeredRule>{{"Bash(rm *)", S::kProjectShared}}));
  EXPECT_EQ(snap.settings_path, work_ / ".pavix" / "settings.json");
  // Depends on the built-in list: adding or removing a rule there means changing this number.
  EXPECT_EQ(snap.builtin_deny.size(), 12u);

  // One broken file makes both commands fail as a whole, though the other two settings files are
  // still valid.
  write_file(work_ / ".pavix" / "settings.local.json", "{broken");
  EXPECT_TRUE(error_of("/permissions").starts_with("/permissions: "));
  EXPECT_TRUE(error_of("/hooks").starts_with("hooks: "));
}

TEST_F(SlashTest, MemoryAndIndexCommands) {
  write_file(work_ / "AGENTS.md", "rules\n");
  ev::MemoryPickerRequest picker = only<ev::MemoryPickerRequest>("/memory");
  // The picker names a file that has not been created here, so it offers paths whether or not they
  // exist.
  EXPECT_EQ(picker.user_memory_path, home_ / ".pavix" / "AGENTS.md");
  EXPECT_EQ(picker.project_memory_path, work_ / "AGENTS.md");
  EXPECT_EQ(picker.auto_memory_dir, work_ / ".pavix" / "memory");
  // AGENTS.md is on disk already, but --show reports what has been loaded into memory_, and that
  // is still empty until --reload. The 6 bytes reported later are "rules" and its line break.
  EXPECT_EQ(report_of("/memory --show"), "No project memory files loaded.");
  EXPECT_EQ(report_of("/memory --reload"),
            "Reloaded project memory.\n\nLoaded 1 project memory file(s):\n- AGENTS.md (6 bytes)");
  ASSERT_EQ(memory_.size(), 1u);
  EXPECT_EQ(report_of("/memory --show"), "## AGENTS.md (6 bytes)\nrules\n");
  EXPECT_NE(report_of("/memory --validate").find("AGENTS.md"), std::string::npos);
  fs::remove(work_ / "AGENTS.md");
  // A reload replaces the list and does not add to it, so a deleted file drops out.
  EXPECT_EQ(report_of("/memory --reload"), "Reloaded project memory.\n\nNo project memory files loaded.");

  ::setenv("TEVRA_HOME", (root_ / "pv").c_str(), 1);
  EXPECT_EQ(report_of("/index off"), "Code index skeleton injection disabled for this session.");
  EXPECT_EQ(report_of("/index on"), "Code index skeleton injection enabled for this session.");
  EXPECT_EQ(report_of("/index sync-mode nope"), "Usage: /index sync-mode <off|background|blocking|smart>");
  EXPECT_EQ(report_of("/index sync-mode background"), "Index startup sync mode set to `background` for this session.");
  // Asked for after TEVRA_HOME is set, since the path depends on it: the database sits two levels
  // below pv/index.
  fs::path db = index_db_path(work_);
  EXPECT_EQ(db.parent_path().parent_path(), root_ / "pv" / "index");
  EXPECT_EQ(report_of("/index"), index_status_text(db, false, index_, false));
  // An empty file is enough for "built": the status goes by the file being there.
  write_file(db, "");
  EXPECT_TRUE(report_of("/index status").starts_with("Code index: built\n"));
  EXPECT_EQ(report_of("/skills"), "No skills loaded.\n");
  EXPECT_TRUE(report_of("/doctor").starts_with("Ostrel Pavix · doctor\n"));
}

// Gives the context callbacks that record what they are asked to do, then checks that the commands
// reach them and that the order of the replies matches the order of the lines.
TEST_F(SlashTest, LoopOwnedWorkGoesThroughCallbacks) {
  SlashContext c = ctx();
  std::vector<AddDirAction> actions;
  int syncs = 0;
  c.add_dir = [&](const AddDirAction& a) { actions.push_back(a); };
  c.start_index_sync = [&] { ++syncs; };
  c.live_skeleton_loaded = [] { return true; };
  std::vector<provider::ToolSpec> tools{{"read_file", "d", nlohmann::json::object(), std::nullopt}};
  c.context_inputs = [&] {
    ContextReportInputs in;
    in.sections = {{"base", "abcdefgh"}};
    in.tools = tools;
    in.budget_tokens = 5000;
    return in;
  };
  history_ = {user_text("12345678")};

  run_slash_command(c, "/add-dir --remove /a");
  run_slash_command(c, "/add-dir /b");
  EXPECT_EQ(actions,
            (std::vector<AddDirAction>{{AddDirAction::Kind::kRemove, "/a"}, {AddDirAction::Kind::kAdd, "/b"}}));
  run_slash_command(c, "/add-dir");
  run_slash_command(c, "/index sync");
  run_slash_command(c, "/index");
  run_slash_command(c, "/context");
  auto events = drain();
  // Six commands, four events: the two /add-dir lines with a path go to the callback and send
  // nothing themselves. The bare /add-dir asks for a path.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ev::AddDirInputRequested>(events[0]));
  EXPECT_EQ(std::get<ev::MemoryReport>(events[1]).content, "Code index sync started.");
  EXPECT_EQ(syncs, 1);
  EXPECT_NE(std::get<ev::MemoryReport>(events[2]).content.find("\nlive skeleton: loaded\n"), std::string::npos);
  const ContextReport& report = std::get<ev::ContextReport>(events[3]).report;
  EXPECT_EQ(report.budget_tokens, 5000u);
  ASSERT_EQ(report.groups.size(), 4u);
  // "abcdefgh" is 8 characters and counts as 2 tokens, four characters to a token. The user
  // message "12345678" below comes to 2 in the same way.
  EXPECT_EQ(report.groups[0].tokens, 2u);
  ASSERT_EQ(report.groups[1].items.size(), 1u);
  EXPECT_EQ(context_item_text(report.groups[1].items[0]), "read_file: 3 tokens");
  ASSERT_EQ(report.groups[2].items.size(), 1u);
  EXPECT_EQ(context_item_text(report.groups[2].items[0]), "user #1: 2 tokens");

  // A branch swap changes only the writer.
  fs::path branch = folder_ / "20260103T000000-00000000000000000000000000000004.jsonl";
  write_file(branch, serialize(header_for(branch, work_)) + "\n");
  // Set to a value that a reset would change. A resume would bring it to 0, but a branch continues
  // the same conversation, so the 7 and the history stay.
  input_tokens_ = 7;
  ASSERT_TRUE(run_swap_session(c, cmd::SwapSession{branch, SessionSwapKind::kBranch}));
  EXPECT_EQ(std::get<ev::SessionSwapped>(next_event()).kind, SessionSwapKind::kBranch);
  EXPECT_EQ(writer_->path(), branch);
  EXPECT_EQ(history_.size(), 1u);
  EXPECT_EQ(input_tokens_, 7u);
}

TEST_F(SlashTest, SpacePickerAndSwitch) {
  testing::TempDir dir;
  testing::EnvGuard guard({"PAVIX_PROJECT_LIST"});
  write_file(dir / "list.json", R"({"spaces": [{"project_key": "p1", "display_name": "Alpha"}], "current": "p1"})");
  ::setenv("PAVIX_PROJECT_LIST", (dir / "list.json").c_str(), 1);
  SlashContext c = ctx();
  run_slash_command(c, "/space");
  auto picker = std::get<ev::SpacePickerRequest>(next_event());
  // Absent members differ by field: the tenant and the role stay unset, while the scope becomes an
  // empty string.
  EXPECT_EQ(picker.spaces, (std::vector<Space>{Space{"p1", std::nullopt, "Alpha", "", std::nullopt}}));
  EXPECT_EQ(picker.current, "p1");
  // The configuration's key wins over the list's current one.
  c.project_key = "p0";
  run_slash_command(c, "/space");
  EXPECT_EQ(std::get<ev::SpacePickerRequest>(next_event()).current, "p0");

  // The command and the direct call each make a full switch, so two events and two log records
  // follow. Switching to the space already chosen is not skipped.
  run_slash_command(c, "/space p2");
  run_switch_space(c, "p2");
  EXPECT_EQ(std::get<ev::SpaceSwitched>(next_event()).space, "p2");
  EXPECT_EQ(std::get<ev::SpaceSwitched>(next_event()).space, "p2");
  EXPECT_EQ(testing::count_of(read_file(writer_->path()), R"("type":"project_switched")"), 2u);
  // The header has no project key, so "p2" comes from the switch records.
  EXPECT_EQ(session_log_project_key(writer_->path()), "p2");
}

TEST_F(SlashTest, ClosedFrontEndOnlyLogs) {
  // Replacing the receiver drops the old one and closes the channel, so each later send fails.
  channel_.receiver = async::Receiver<AgentEvent>();
  std::string logged = testing::logged_during([&] {
    SlashContext c = ctx();
    // The failed send ends up in the log and the command still returns kContinue, so the loop is
    // not stopped by it.
    EXPECT_EQ(run_slash_command(c, "/help").next, SlashOutcome::Next::kContinue);
  });
  EXPECT_NE(logged.find("failed to forward help"), std::string::npos);
}

TEST(ProjectList, FormsAndFailures) {
  struct Case {
    std::string_view text;
    std::optional<ProjectList> want;  // nullopt: malformed
  };
  // A bare array is the short form of an object with spaces alone. An empty or null current means
  // none, null spaces mean an empty list, and an unknown member such as "x" is ignored. A repeated
  // key is malformed at either level, as are a wrong type, text after the value, and a top level
  // that is neither array nor object.
  const Case cases[] = {
      {"[]", ProjectList{}},
      {R"({"current": ""})", ProjectList{}},
      {R"({"current": null, "spaces": null})", ProjectList{}},
      {R"([{"project_key": "p1"}])", ProjectList{{Space{"p1", std::nullopt, "", "", std::nullopt}}, std::nullopt}},
      {R"({"spaces": [{"project_key": "p", "tenant_id": "t", "display_name": "D", "scope": "s", "role": null, "x": 1}],
           "current": "p"})",
       ProjectList{{Space{"p", "t", "D", "s", std::nullopt}}, "p"}},
      {R"({"spaces": [], "spaces": []})", std::nullopt},
      {R"([{"project_key": "a", "project_key": "b"}])", std::nullopt},
      {R"([{"project_key": 5}])", std::nullopt},
      {R"({"current": 3})", std::nullopt},
      {"[] x", std::nullopt},
      {"\"text\"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_project_list(c.text);
    if (c.want) {
      // An ASSERT, since got is dereferenced on the next line.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// The variable holds the path of a file. An unset variable, a malformed file and an unreadable one
// all give an empty list, and the last two also leave a message in the log.
TEST(ProjectList, FromTheEnvironment) {
  testing::TempDir dir;
  testing::EnvGuard guard({"PAVIX_PROJECT_LIST"});
  ::unsetenv("PAVIX_PROJECT_LIST");
  EXPECT_EQ(space_load_project_list(), ProjectList{});
  write_file(dir / "list.json", R"({"spaces": [{"project_key": "p"}], "current": "p"})");
  ::setenv("PAVIX_PROJECT_LIST", (dir / "list.json").c_str(), 1);
  EXPECT_EQ(space_load_project_list().current, "p");
  // Overwrites the same path while the variable stays set. The file is read again at each call, so
  // the new content takes effect at once.
  write_file(dir / "list.json", R"({"spaces": [], "spaces": []})");
  std::string logged = testing::logged_during([&] { EXPECT_EQ(space_load_project_list(), ProjectList{}); });
  EXPECT_NE(logged.find("PAVIX_PROJECT_LIST malformed; showing empty project list"), std::string::npos);
  ::setenv("PAVIX_PROJECT_LIST", (dir / "missing.json").c_str(), 1);
  logged = testing::logged_during([&] { EXPECT_EQ(space_load_project_list(), ProjectList{}); });
  EXPECT_NE(logged.find("PAVIX_PROJECT_LIST unreadable; showing empty project list"), std::string::npos);
}

}  // namespace
}  // namespace tevra::agent::slash
