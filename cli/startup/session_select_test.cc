#include "cli/startup/session_select.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "core/session/record.h"
#include "core/session/writer.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pavix-select-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the test body in another working directory and goes back afterwards.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A home and a working folder, the test running in the latter, and the latter's sessions folder.
struct InWork {
  TempFolder tmp;
  fs::path home = tmp.path() / "home";
  fs::path work = tmp.path() / "work";
  bool made = fs::create_directories(work);
  CwdGuard cwd{work};
  fs::path folder = project_sessions_folder(home, *current_dir_string());
};

std::string turn_end_line() {
  session::SessionRecord record = session::rec::TurnEnd{base::now(), session::StopEndTurn{}};
  auto line = session::session_record_serialize_to_vec(record);
  EXPECT_TRUE(line.has_value());
  return line.value_or("") + "\n";
}

// The header every log of a session starts with; a background agent's says so.
std::string header_line(bool background_agent = false) {
  session::rec::Header header;
  header.background_agent = background_agent;
  auto line = session::session_record_serialize_to_vec(session::SessionRecord(header));
  EXPECT_TRUE(line.has_value());
  return line.value_or("") + "\n";
}

void write_log(const fs::path& path, const std::string& text, fs::file_time_type modified) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::last_write_time(path, modified);
}

TEST(CurrentDir, NormalisesVerbatimPrefixesAndBackslashes) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases{
      {"/home/u/p", "/home/u/p"},
      {"\\\\?\\C:\\work\\p", "C:/work/p"},
      {"\\\\?\\UNC\\server\\share\\p", "//server/share/p"},
      {"a\\b", "a/b"},
      {std::string("/x/\xff"), "/x/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dir_text(c.raw), c.text) << c.raw;
  // The verbatim form of a folder lands in the same project folder as the plain form.
  EXPECT_EQ(project_sessions_folder("/h", normalize_dir_text("\\\\?\\C:\\w")),
            project_sessions_folder("/h", normalize_dir_text("C:\\w")));
}

TEST(ResolveSession, ContinuePicksTheLogModifiedLast) {
  InWork in;
  const fs::path& home = in.home;
  const fs::path& folder = in.folder;
  const auto now = fs::file_time_type::clock::now();
  // The id that sorts first is the older file; a stray non-log file is ignored.
  write_log(folder / "a-old.jsonl", header_line() + turn_end_line() + turn_end_line(), now - std::chrono::hours(2));
  write_log(folder / "b-new.jsonl", header_line() + turn_end_line() + "not json turn_end\n",
            now - std::chrono::hours(1));
  write_log(folder / "notes.txt", "", now);

  Cli cli;
  cli.continue_session = true;
  ::testing::internal::CaptureStderr();
  auto r = resolve_session(cli, home);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, "b-new");
  EXPECT_EQ(err, "continuing session b-new (1 turn)\n");

  auto listed = list_sessions_cli(folder);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].id, "a-old");
  EXPECT_EQ((*listed)[1].turns, 2u);

  // Equal times order by id.
  fs::last_write_time(folder / "a-old.jsonl", now);
  fs::last_write_time(folder / "b-new.jsonl", now);
  EXPECT_EQ(list_sessions_cli(folder)->front().id, "a-old");

  // A newer log that cannot be read (a folder, which not even root can read) is passed over, and
  // with none readable there is nothing to continue.
  fs::create_directories(folder / "c-newest.jsonl");
  fs::last_write_time(folder / "c-newest.jsonl", now + std::chrono::hours(1));
  ::testing::internal::CaptureStderr();
  r = resolve_session(cli, home);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "continuing session a-old (2 turns)\n");
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, "a-old");
  fs::remove(folder / "a-old.jsonl");
  fs::remove(folder / "b-new.jsonl");
  r = resolve_session(cli, home);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(to_string(r.error()).starts_with("--continue: no sessions found under ")) << to_string(r.error());
}

std::string record_line(session::SessionRecord record) {
  auto line = session::session_record_serialize_to_vec(record);
  EXPECT_TRUE(line.has_value());
  return line.value_or("") + "\n";
}

TEST(ListSessions, FullRowsAndUnreadableLogsLeftOut) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / "project";
  const auto now = fs::file_time_type::clock::now();
  session::rec::Header header;
  header.profile = "work";
  header.model = "m1";
  header.started_at = *base::parse_rfc3339("2025-03-01T10:00:00Z");
  session::rec::UserMessage blank;
  blank.content = " \n\t ";
  session::rec::UserMessage first;
  first.content = "  fix\n the   build " + std::string(60, 'x');
  session::rec::UserMessage second;
  second.content = "later";
  write_log(folder / "good.jsonl",
            record_line(header) + "{\"type\":\"torn\n" + record_line(blank) + record_line(first) + record_line(second) +
                turn_end_line() + turn_end_line(),
            now - std::chrono::hours(1));
  write_log(folder / "bare.jsonl", header_line(), now - std::chrono::hours(2));
  // No sessions: an empty log, and one without a header.
  write_log(folder / "empty.jsonl", "", now - std::chrono::hours(3));
  write_log(folder / "headless.jsonl", turn_end_line(), now - std::chrono::hours(3));
  write_log(folder / "UPPER.JSONL", header_line() + turn_end_line(), now);
  fs::create_directory_symlink(tmp.path() / "nowhere", folder / "dangling.jsonl");
  fs::create_directories(folder / "folder.jsonl");
  write_log(folder / "locked.jsonl", header_line() + turn_end_line(), now);
  fs::permissions(folder / "locked.jsonl", fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it anyway

  auto listed = list_sessions_cli(folder);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::string> ids;
  for (const auto& row : *listed) ids.push_back(row.id);
  EXPECT_EQ(ids,
            root ? std::vector<std::string>({"locked", "good", "bare"}) : std::vector<std::string>({"good", "bare"}));
  const SessionListRow& good = (*listed)[root ? 1 : 0];
  EXPECT_EQ(good.profile, "work");
  EXPECT_EQ(good.model, "m1");
  EXPECT_EQ(good.started_at, header.started_at);
  EXPECT_EQ(good.turns, 2u);
  EXPECT_EQ(good.preview, "fix the build " + std::string(46, 'x') + "...");
  const SessionListRow& bare = listed->back();
  EXPECT_EQ(bare.preview, "");
  EXPECT_EQ(bare.profile, "");
  EXPECT_EQ(bare.turns, 0u);

  EXPECT_TRUE(list_sessions_cli(tmp.path() / "missing")->empty());
}

// A listing reads each log a piece at a time; what it makes of a log must not depend on where
// the pieces end. Logs of records of many sizes (some far longer than a piece), with and without
// a last newline and with torn lines, are listed and compared with the row of the whole text.
TEST(ListSessions, ReadingInPiecesGivesTheRowOfTheWholeText) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / "project";
  std::mt19937 random(7);
  const auto now = fs::file_time_type::clock::now();
  for (int n = 0; n < 12; ++n) {
    std::string text;
    session::rec::Header header;
    header.profile = "p" + std::to_string(n);
    text += record_line(header);
    // A later header (a log that replayed to nothing and was started again) is the one shown.
    if (n % 3 == 0) header.profile += "-again";
    const int records = 5 + static_cast<int>(random() % 40);
    for (int i = 0; i < records; ++i) {
      switch (random() % 4) {
        case 0: {
          session::rec::UserMessage message;
          // Up to about three pieces long.
          message.content = std::string(random() % 200000, static_cast<char>('a' + i % 26)) + " turn_end";
          text += record_line(message);
          break;
        }
        case 1: text += n % 3 == 0 && i == records / 2 ? record_line(header) : turn_end_line(); break;
        case 2:
          text += "{\"type\":\"turn_end\"" + std::string(random() % 70000, ' ') + "\n";  // torn
          break;
        default: text += std::string(random() % 100000, 'x') + "\n"; break;
      }
    }
    if (n % 2 == 1) text += turn_end_line().substr(0, turn_end_line().size() - 1);  // no last newline
    const std::string id = "log" + std::to_string(n);
    write_log(folder / (id + ".jsonl"), text, now - std::chrono::minutes(n));

    auto listed = list_sessions_cli(folder);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    const SessionListRow& row = listed->back();
    ASSERT_EQ(row.id, id);
    const SessionListRow whole = session_list_row_from_text(text);
    EXPECT_EQ(row.turns, whole.turns) << id;
    EXPECT_EQ(row.preview, whole.preview) << id;
    EXPECT_EQ(row.profile, whole.profile) << id;
  }
}

// The logs of background agents are the agents', not the folder's: after a hard kill during one
// its log is the newest, and --continue still takes the user's session, as the listing does;
// however the kill cut it. A log cut within the user's own header has nothing to continue.
TEST(ResolveSession, ContinueNeverTakesABackgroundAgentsLog) {
  InWork in;
  const fs::path& home = in.home;
  const fs::path& folder = in.folder;
  const auto now = fs::file_time_type::clock::now();
  write_log(folder / "older.jsonl", header_line() + turn_end_line(), now - std::chrono::hours(2));
  write_log(folder / "mine.jsonl", header_line() + turn_end_line() + turn_end_line(), now - std::chrono::hours(1));
  const std::string agent = header_line(true) + record_line(session::rec::UserMessage{}) + turn_end_line();
  Cli cli;
  cli.continue_session = true;
  for (std::size_t cut = 0; cut <= agent.size(); ++cut) {
    write_log(folder / "task-agent.jsonl", agent.substr(0, cut), now);
    ::testing::internal::CaptureStderr();
    auto r = resolve_session(cli, home);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(*r, "mine") << cut;
    EXPECT_EQ(err, "continuing session mine (2 turns)\n") << cut;
  }
  auto listed = list_sessions_cli(folder);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& row : *listed) ids.push_back(row.id);
  EXPECT_EQ(ids, std::vector<std::string>({"mine", "older"}));

  // The user's newest log, cut within its header by a kill at its very start, holds nothing.
  write_log(folder / "newest.jsonl", header_line().substr(0, 20), now + std::chrono::hours(1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_session(cli, home).value(), "mine");
  ::testing::internal::GetCapturedStderr();
}

TEST(ResolveSession, FailuresNameTheFolderOrPath) {
  TempFolder tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path work = tmp.path() / "work";
  const fs::path other = tmp.path() / "other";
  fs::create_directories(work);
  fs::create_directories(other);
  CwdGuard cwd(work);
  const fs::path folder = project_sessions_folder(home, *current_dir_string());

  Cli cont;
  cont.continue_session = true;
  auto none = resolve_session(cont, home);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(to_string(none.error()), "--continue: no sessions found under " + folder.string() +
                                         ". Run `pavix` to start one, or `pavix sessions list` to inspect.");

  // A log of another working directory does not count.
  write_log(project_sessions_folder(home, other.string()) / "s1.jsonl", "", fs::file_time_type::clock::now());
  Cli resume;
  resume.resume = "s1";
  auto missing = resolve_session(resume, home);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(to_string(missing.error()), "--resume s1: session not found at " + (folder / "s1.jsonl").string() +
                                            ". List with `pavix sessions list` (sessions are cwd-scoped).");
  write_log(folder / "s1.jsonl", "", fs::file_time_type::clock::now());
  EXPECT_EQ(resolve_session(resume, home).value(), "s1");

  Cli named;
  named.session = "fresh";
  EXPECT_EQ(resolve_session(named, home).value(), "fresh");
  EXPECT_EQ(resolve_session(Cli{}, home).value(), std::nullopt);
}

}  // namespace
}  // namespace tevra::cli
