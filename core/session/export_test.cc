/*
 * Tests the transcript export against golden files and exact strings, and the protected-folder
 * rules behind its refusals. The fixture log puts the renderer's special cases into one session,
 * and the other tests cover target selection, name conflicts, truncation and missing headers. Logs
 * and outputs live in temporary folders, and HOME is redirected where a default or protected path
 * depends on it.
 */
#include "core/session/export.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/session/protected_path.h"
#include "core/session/test_support.h"

namespace tevra::session {
namespace {

using namespace testing;
namespace fs = std::filesystem;

fs::path testdata() { return ::tevra::testing::source_path("core/session/testdata"); }

// Points HOME at a test folder for one scope. The environment belongs to the whole process, so
// tests using this must not run side by side in threads. Declared after the TempDir, it restores
// HOME before that folder goes away.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    // An empty old_ means HOME was not set at all, so it is removed again instead of being set to
    // an empty string.
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

LogBuilder fixture_log() {
  rec::Header h;
  h.session_id = "20250314T081502-0123456789abcdef0123456789abcdef";
  h.started_at = base::parse_rfc3339("2025-03-14T08:15:02.120Z").value();
  h.cwd = "/home/u/app";
  h.profile = "default";
  h.provider = "anthropic";
  h.model = "claude-x";
  h.tevra_version = "0.1.0";
  auto t = [](int s) {
    // Steps of 250 ms: t(4) is exactly one second after 08:16:00.
    return base::parse_rfc3339("2025-03-14T08:16:00Z").value() + std::chrono::milliseconds(s * 250);
  };
  // The order matters. "c1" is answered normally, "orphan" has no call, and the raw line is cut
  // off mid-JSON. The "silent" update has no status and must print nothing. "c2" is called before
  // the clear and answered after it, so its result must show as unknown. The sizes 1536, 3000 and
  // 2048 cover a fractional size label, a cut text and one exactly at the limit.
  LogBuilder b;
  b.add(h)
      .add(rec::UserMessage{t(1), "First question", {}, {}})
      .add(rec::UserMessage{t(2), "Second line\n", {}, {}})
      .add(rec::Thinking{t(3), std::nullopt, "hidden"})
      .add(rec::AssistantText{t(4), "Let me look."})
      .add(rec::ToolCallRecord{t(5), "c1", "grep", nlohmann::json{{"pattern", "TODO"}, {"path", "src"}}})
      .add(rec::Usage{})
      .add(rec::ToolResultRecord{t(6), "c1", false, std::string(1536, 'r')})
      .add(rec::AssistantText{t(7), "Found them."})
      .add(rec::ToolResultRecord{t(8), "orphan", true, std::string(3000, 'e')})
      .raw("{\"type\":\"assistant_t")
      .add(rec::TodoItemAdded{TodoItem{"t-1", "fix it", std::nullopt, {}, TodoStatus::kPending, 1, 1}})
      .add(rec::TodoItemUpdated{"t-1", TodoStatus::kInProgress, std::nullopt, {}, {}, {}, 2, {}})
      .add(rec::TodoItemUpdated{"t-1", std::nullopt, std::string("silent"), {}, {}, {}, 3, {}})
      .add(rec::TodoItemDeleted{"t-1", 4})
      .add(rec::TodoListReset{5, std::nullopt})
      .add(rec::ToolCallRecord{t(9), "c2", "bash", nlohmann::json{{"cmd", "ls"}}})
      .add(rec::Cleared{})
      .add(rec::ToolResultRecord{t(10), "c2", false, std::string(2048, 'k')})
      .add(rec::AssistantText{t(11), "Done."});
  return b;
}

TEST(SessionExport, GoldenTranscriptsWithAndWithoutTools) {
  TempDir dir;
  fixture_log().write(dir / "s.jsonl");
  // Both passes ask for out.md in the same folder, so the second one also exercises the fallback
  // name.
  for (bool tools : {true, false}) {
    fs::path golden = testdata() / (tools ? "export_tools.md" : "export_no_tools.md");
    std::string warnings;
    std::expected<ExportOutcome, ExportError> out;
    warnings = logged_during(
        [&] { out = session_export_markdown(dir / "s.jsonl", dir.path(), fs::path("out.md"), tools); });
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(count_of(warnings, "export: skipping corrupt session line: "), 2u);  // read twice
    std::string text = read_file(out->path);
    // With this variable set the golden file is rewritten from the current output first, so the
    // comparison below then passes whatever was rendered; read the changed golden files before
    // keeping them.
    if (std::getenv("PAVIX_UPDATE_GOLDEN")) write_file(golden, text);
    EXPECT_EQ(text, read_file(golden)) << golden;
    EXPECT_EQ(out->bytes, text.size());
    EXPECT_EQ(out->message_count, 5u);
    struct stat st {};
    ASSERT_EQ(::stat(out->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The second export to the same path took the "-1" name.
  EXPECT_TRUE(fs::exists(dir / "out.md"));
  EXPECT_TRUE(fs::exists(dir / "out-1.md"));
}

TEST(SessionExport, HeaderOnlyLogAndTargets) {
  TempDir dir;
  ScopedHome home(dir.path() / "home");
  LogBuilder b;
  rec::Header h;
  h.session_id = "sid";
  h.cwd = "/w";
  b.add(h);
  b.write(dir / "sid.jsonl");
  // No output and no home argument, so the target must come from the redirected HOME. The fixed
  // time makes the file name predictable.
  auto out = session_export_markdown(dir / "sid.jsonl", dir.path(), std::nullopt, true,
                                     base::parse_rfc3339("2025-03-14T08:15:02Z").value());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->path, dir.path() / "home/.pavix/exports/sid-20250314-081502.md");
  // Header fields left unset still print their lines: the start time is the epoch and the names
  // are empty.
  EXPECT_EQ(read_file(out->path),
            "# Ostrel Pavix session sid\n\n- **Started**: 1970-01-01T00:00:00+00:00\n"
            "- **Profile**:  (provider=, model=)\n- **CWD**: /w\n- **Ostrel Pavix version**: \n\n---\n\n");
  EXPECT_EQ(out->message_count, 0u);

  auto ssh = session_export_markdown(dir / "sid.jsonl", dir.path(), dir.path() / "home/.ssh/x.md", true);
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().to_string(), "export: protected path denied: " + (dir.path() / "home/.ssh/x.md").string() +
                                         " (sensitive home directory)");
  // The refusal has to come before the parent folder is created.
  EXPECT_FALSE(fs::exists(dir.path() / "home/.ssh"));

  auto missing = session_export_markdown(dir / "none.jsonl", dir.path(), fs::path("n.md"), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory");

  // Takes all 100 candidates, full.md and full-1.md to full-99.md, so the export runs out of
  // names.
  for (int n = 0; n <= 99; ++n) write_file(dir / (n ? "full-" + std::to_string(n) + ".md" : "full.md"), "");
  EXPECT_EQ(session_export_markdown(dir / "sid.jsonl", dir.path(), fs::path("full.md"), true).error().to_string(),
            "export: too many filename conflicts");
}

TEST(SessionExport, TruncationAndNoHeader) {
  EXPECT_EQ(export_truncate_2048(std::string(2048, 'a')), std::string(2048, 'a'));
  EXPECT_EQ(export_truncate_2048(std::string(3000, 'a')), std::string(2048, 'a') + "\n... [+952 bytes truncated]");
  // "é" takes two bytes, so multi is 2049 bytes long and the 2048 limit falls inside that
  // character. With "b" added there are 2050 bytes; the cut backs up to 2047, leaving 3 truncated.
  std::string multi = std::string(2047, 'a') + "é";
  EXPECT_EQ(export_truncate_2048(multi + "b"), std::string(2047, 'a') + "\n... [+3 bytes truncated]");
  std::vector<SessionRecord> none;
  EXPECT_EQ(export_render_markdown(none, "", true), "# Ostrel Pavix session <unknown>\n\n---\n\n");
  EXPECT_EQ(export_render_markdown(none, "file-id", true), "# Ostrel Pavix session file-id\n\n---\n\n");
}

TEST(ProtectedPath, SystemAndCredentialFolders) {
  TempDir dir;
  ScopedHome home(dir.path());
  struct Case {
    fs::path path;
    std::optional<std::string> reason;
  };
  // "/etcx" and ".sshx" make sure whole path components are compared, not string prefixes, and
  // "/home/u/etc" that a system name counts only at the root. The home folder itself stays
  // allowed.
  const Case cases[] = {
      {"/etc", "system directory"},
      {"/etc/hosts", "system directory"},
      {"/usr/local/bin/x", "system directory"},
      {"/System/Library", "system directory"},
      {"/etcx", std::nullopt},
      {"/home/u/etc", std::nullopt},
      {dir.path(), std::nullopt},
      {dir.path() / ".ssh", "sensitive home directory"},
      {dir.path() / ".aws/credentials", "sensitive home directory"},
      {dir.path() / ".gnupg/", "sensitive home directory"},
      {dir.path() / ".sshx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dangerous_dir_reason(c.path), c.reason) << c.path;
  // A relative path is judged from the current folder.
  fs::path old = fs::current_path();
  // The current folder is shared by the whole process, so it is put back before the last check,
  // which expects the same relative path to be harmless from there.
  fs::current_path(dir.path());
  EXPECT_EQ(dangerous_dir_reason(".ssh/keys"), "sensitive home directory");
  fs::current_path(old);
  EXPECT_EQ(dangerous_dir_reason(".ssh/keys"), std::nullopt);
}

}  // namespace
}  // namespace tevra::session
