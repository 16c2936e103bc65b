/*
 * Runs the six file tools, the write target and the output cap against real files in a temporary
 * workspace, comparing exact result texts, file bytes, modes and diff events. Most tests build a
 * Tools fixture, put files on disk, call a tool by name with JSON and then inspect the disk and
 * the session state in its context. Since the tools share that context, order inside a test
 * matters: an earlier read is what lets a later edit pass or turns a repeated read into a stub.
 * Two tests bring in a second process or thread, and the last ones try many input shapes for the
 * write tools.
 */
#include "core/tools/file/file_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/base/sha256.h"
#include "core/platform/os_error.h"
#include "core/tools/file/file_io.h"
#include "core/tools/file/guard_output.h"
#include "core/tools/file/test_context.h"
#include "core/permissions/subject.h"
#include "core/platform/model_path.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ToolFixture;

// The fixture plus the tools made from it. Options must be declared before all, because members
// are initialised in that order and all is built from options. The working-folder lambda holds
// this, so an object that was copied or moved would still ask the first one.
struct Tools : ToolFixture {
  FileToolsOptions options{[this] { return cwd; }, {}};
  std::vector<ToolHandle> all = make_file_tools(options);

  const Tool& tool(std::string_view name) const {
    for (const auto& t : all) {
      if (t->name() == name) return *t;
    }
    throw std::logic_error("no tool");
  }
  ToolCallText call(std::string_view name, json input) { return tool(name).call(std::move(input), ctx); }
  // A failed expectation does not end the test: it is recorded with the tool's message and an
  // empty string comes back, so comparisons after it may fail as well. err mirrors this for calls
  // that must fail.
  std::string ok(std::string_view name, json input) {
    auto r = call(name, std::move(input));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::string();
  }
  std::string err(std::string_view name, json input) {
    auto r = call(name, std::move(input));
    EXPECT_FALSE(r) << *r;
    return r ? std::string() : r.error().message;
  }
};

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

// At exactly 300 bytes the text passes untouched; at 301 the first 120 bytes stay and the notice
// follows, which together remain below the cap.
TEST(GuardCapOutput, Boundaries) {
  const std::string text(300, 'a');
  EXPECT_EQ(guard_cap_output(text, 300).text, text);
  EXPECT_FALSE(guard_cap_output(text, 300).cut);
  auto cut = guard_cap_output(text + "b", 300);
  EXPECT_TRUE(cut.cut);
  EXPECT_LE(cut.text.size(), 300u);
  EXPECT_EQ(cut.text,
            std::string(120, 'a') +
                "\n... [truncated by repo_search_guard: output cap 300 bytes; original 301 bytes; narrow path, "
                "pattern, or window to continue]");
  // The long notice is itself over 100 bytes, so a cap of 100 drops the text and leaves a 48-byte
  // notice. A cap of 10 cuts even that one to its first 10 bytes.
  EXPECT_EQ(guard_cap_output(text + "b", 100).text, "...[truncated by repo_search_guard at 100 bytes]");
  EXPECT_EQ(guard_cap_output(text + "b", 10).text, "...[trunca");
  // A character cut by the keep boundary is dropped whole.
  const std::string wide = std::string(119, 'a') + "\xC3\xA9" + std::string(300, 'z');
  // The two bytes of the accented letter sit at offsets 119 and 120. Keeping 120 bytes would split
  // it, so 119 are kept.
  EXPECT_TRUE(guard_cap_output(wide, 300).text.starts_with(std::string(119, 'a') + "\n... [truncated"));
}

// ---- read_file ---------------------------------------------------------------------------------

TEST(ReadFile, NumberedLinesAndEdges) {
  Tools t;
  struct Case {
    std::string content;
    json input;
    std::string want;
  };
  std::string long_line(2001, 'x');
  // 2002 bytes in all, so the line is over 2000, and cutting at 2000 would leave half a character.
  // The expected text therefore stops after the 1999 letters.
  std::string straddle = std::string(1999, 'a') + "\xC3\xA9" + "b";  // é over bytes 1999-2000
  // Numbers are padded to four columns and followed by two spaces. A final line end opens one
  // more, empty line, so "a\nb\n" shows three and an empty file shows one; an offset beyond the
  // end gives an empty result. A carriage return stays in the text. 2000 bytes pass whole and 2001
  // are cut. Each byte that is not UTF-8 becomes one replacement character. In the last case the
  // NUL is byte number 1025, just behind the part that is searched for one.
  const Case cases[] = {
      {"a\nb\n", {}, "   1  a\n   2  b\n   3  "},
      {"", {}, "   1  "},
      {"a\r\nb", {}, "   1  a\r\n   2  b"},
      {"a\nb\nc\n", {{"offset", 2}, {"limit", 1}}, "   2  b"},
      {"a\nb\n", {{"offset", 9}}, ""},
      {long_line, {}, "   1  " + std::string(2000, 'x') + " [truncated]"},
      {std::string(2000, 'y'), {}, "   1  " + std::string(2000, 'y')},
      {straddle, {}, "   1  " + std::string(1999, 'a') + " [truncated]"},
      {"ok\xff\xfe!", {}, "   1  ok\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {std::string(1024, 'a') + '\0', {}, "   1  " + std::string(1024, 'a') + std::string(1, '\0')},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(i++) + ".txt";
    t.write(name, c.content);
    // An input written as {} arrives as a null json; it becomes an object here, before the path is
    // added.
    json in = c.input.is_null() ? json::object() : c.input;
    in["path"] = name;
    EXPECT_EQ(t.ok("read_file", in), c.want) << name;
  }
  std::string many;
  for (int n = 1; n <= 10000; ++n) many += "x\n";
  t.write("many.txt", many);
  EXPECT_EQ(t.ok("read_file", {{"path", "many.txt"}, {"offset", 9999}, {"limit", 2}}), "9999  x\n10000  x");
}

TEST(ReadFile, RefusalsAndErrors) {
  Tools t;
  // The NUL is byte number 1024 and the file is refused, while the case above with 1024 letters
  // before it is read. Together they pin the edge of the binary check.
  t.write("nul1023.bin", std::string(1023, 'a') + '\0');
  EXPECT_EQ(t.err("read_file", {{"path", "nul1023.bin"}}), "read_file: binary file rejected");
  // The length is given because the bytes include NULs, at which a plain literal would end. Those
  // NULs would also make the file binary, so getting the image message shows that the image check
  // answers first. The message repeats the path as it was typed, "./pic.png".
  t.write("pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  EXPECT_EQ(t.err("read_file", {{"path", "./pic.png"}}),
            "read_file: ./pic.png is an image (image/png); the read tool can't render images. Call describe_image "
            "with file_path=\"./pic.png\" to read it.");
  t.write("gif.txt", "GIF89a but text");  // image signature, no NUL: text
  EXPECT_EQ(t.ok("read_file", {{"path", "gif.txt"}}), "   1  GIF89a but text");

  // Opening a FIFO that has no writer would block, and reading /dev/zero would not end; a
  // regression here shows up as a hang or as growing memory rather than as a wrong text.
  ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(t.err("read_file", {{"path", "pipe"}}), "read_file: not a regular file: " + t.path("pipe").string());
  EXPECT_EQ(t.err("read_file", {{"path", "/dev/zero"}}), "read_file: not a regular file: /dev/zero");
  fs::create_directories(t.path("dir"));
  EXPECT_EQ(t.err("read_file", {{"path", "dir"}}), "read_file: Is a directory (os error 21)");
  EXPECT_EQ(t.err("read_file", {{"path", "missing"}}), "read_file: No such file or directory (os error 2)");

  // The file does not exist, yet the answer is about the input: the arguments are checked before
  // anything is opened.
  EXPECT_EQ(t.err("read_file", {{"path", "missing"}, {"offset", 0}}), "read_file: invalid input: offset must be >= 1");
  EXPECT_EQ(t.err("read_file", {{"path", "missing"}, {"limit", 0}}), "read_file: invalid input: limit must be >= 1");
  EXPECT_TRUE(t.err("read_file", {{"path", "x"}, {"offset", nullptr}}).starts_with("read_file: invalid input: "));
  EXPECT_EQ(t.err("read_file", json::object()), "read_file: invalid input: missing field `path`");
  // The array form, positionally.
  t.write("arr.txt", "1\n2\n3\n");
  EXPECT_EQ(t.ok("read_file", json::array({"arr.txt", 3, 1})), "   3  3");
  // Refusals record nothing.
  EXPECT_FALSE(t.ctx.read_tracker->was_read(t.path("nul1023.bin")));
  EXPECT_EQ(t.ctx.shared.read_window_cache->size(), 2u);  // gif.txt and arr.txt
}

TEST(ReadFile, UnchangedStubForceAndCap) {
  Tools t;
  t.write("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  const std::string full = t.ok("read_file", {{"path", "ten.txt"}});
  EXPECT_TRUE(full.starts_with("   1  1\n"));
  EXPECT_EQ(t.ok("read_file", {{"path", t.path("ten.txt").string()}}),
            "File ten.txt unchanged since last read at lines 1-2000. The earlier read_files/read_file tool_result in "
            "this conversation is still current — refer to that instead of re-reading. Pass force=true to read_file "
            "(or change offset/limit) to bypass.");
  EXPECT_EQ(t.ok("read_file", {{"path", "ten.txt"}, {"force", true}}), full);
  // Another limit is another window, so the stored one does not answer for it.
  EXPECT_EQ(t.ok("read_file", {{"path", "ten.txt"}, {"limit", 3}}), "   1  1\n   2  2\n   3  3");
  // A change of the file moves its time: content again.
  t.write("ten.txt", "changed\n");
  // Sets the modification time to a fixed value long past, so that it differs from the first one
  // even if both writes fall into the same clock tick of the file system. The access time is
  // simply set to now.
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
  ::utimensat(AT_FDCWD, t.path("ten.txt").c_str(), times, 0);
  EXPECT_EQ(t.ok("read_file", {{"path", "ten.txt"}}), "   1  changed\n   2  ");

  // A cut result is not cached, so the same call reads again.
  t.ctx.repo_search.read.max_result_bytes = 300;
  std::string big;
  for (int i = 0; i < 100; ++i) big += "line line line\n";
  t.write("big.txt", big);
  const std::string cut = t.ok("read_file", {{"path", "big.txt"}});
  EXPECT_LE(cut.size(), 300u);
  EXPECT_TRUE(cut.ends_with("narrow path, pattern, or window to continue]"));
  EXPECT_EQ(t.ok("read_file", {{"path", "big.txt"}}), cut);
  auto report = t.ctx.shared.guard_reports->get("call-1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, session::GuardStatus::kTruncated);
  EXPECT_EQ(report->raw_result_bytes, 100u * 20u + 100u + 6u);  // 100 numbered lines, 100 "\n", " 101  "
  EXPECT_EQ(report->returned_result_bytes, cut.size());
  // A cut read still counts as a read for the read-before-change rule, although its window is not
  // cached.
  EXPECT_TRUE(t.ctx.read_tracker->was_read(t.path("big.txt")));
}

TEST(ReadFile, SummaryForms) {
  Tools t;
  // The range ends at offset + limit - 1, so offset 10 with limit 5 shows 10-14. A limit of 0 or
  // an offset of -1 is left out of the summary instead of being refused, since a summary has no
  // way to fail. For read_files three paths are shown and the rest counted: of the five entries
  // one has no path, so four remain and the text ends in "+1 more".
  const Tool& rf = t.tool("read_file");
  EXPECT_EQ(rf.input_summary({{"path", (t.cwd / "src/a.rs").string()}, {"offset", 10}, {"limit", 5}}),
            "src/a.rs:10-14");
  EXPECT_EQ(rf.input_summary({{"path", "/x/y"}, {"offset", 3}}), "/x/y:3");
  EXPECT_EQ(rf.input_summary({{"path", "/x/y"}, {"offset", 3}, {"limit", 0}}), "/x/y:3");
  EXPECT_EQ(rf.input_summary(json::parse(R"({"path":"p","offset":2,"limit":2})")), "p:2-3");
  EXPECT_EQ(rf.input_summary({{"path", "p"}, {"offset", -1}}), "p");
  EXPECT_EQ(rf.input_summary({{"offset", 1}}), "offset: 1");
  EXPECT_EQ(t.tool("multi_edit").input_summary({{"path", "a"}, {"edits", json::array({1, 2})}}), "a · 2 处");
  EXPECT_EQ(
      t.tool("read_files")
          .input_summary(
              {{"files",
                json::array({{{"path", "a"}}, {{"path", "b"}}, {{"nope", 1}}, {{"path", "c"}}, {{"path", "d"}}})}}),
      "a, b, c, +1 more");
}

// ---- write_file --------------------------------------------------------------------------------

TEST(WriteFile, ReadBeforeOverwriteModesAndDiff) {
  Tools t;
  // The two missing folders are made on the way, and the count is in bytes: three letters and
  // three line ends make 6.
  EXPECT_EQ(t.ok("write_file", {{"path", "new/dir/a.txt"}, {"content", "x\ny\nz\n"}}),
            "Wrote 6 bytes to " + t.path("new/dir/a.txt").string());
  EXPECT_EQ(tevra::testing::mode_of(t.path("new/dir/a.txt")), 0666 & ~current_umask());
  auto diffs = t.diffs();
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0].path, fs::path("new/dir/a.txt"));
  // A created file has no old side, so its hunk covers 0 old lines and 3 new ones.
  EXPECT_EQ(diffs[0].hunks.at(0).old_lines, 0u);
  EXPECT_EQ(diffs[0].hunks.at(0).new_lines, 3u);
  // Written, so counted as read: a second write passes.
  EXPECT_TRUE(t.call("write_file", {{"path", "new/dir/a.txt"}, {"content", ""}}));

  t.write("old.txt", "keep\r\nme");
  ::chmod(t.path("old.txt").c_str(), 0640);
  EXPECT_EQ(t.err("write_file", {{"path", "old.txt"}, {"content", "gone"}}),
            "write_file: refusing to overwrite unread file " + t.path("old.txt").string() +
                "; read it first or use edit_file/patch_file with exact existing content");
  EXPECT_EQ(t.read("old.txt"), "keep\r\nme");
  t.ok("read_file", {{"path", "old.txt"}, {"offset", 50}});  // any window counts, even an empty one
  t.ok("write_file", {{"path", "old.txt"}, {"content", "a\r\nb"}});
  EXPECT_EQ(t.read("old.txt"), "a\r\nb");
  // The write puts a new file in place of the old one by a rename, so 0640 survives because the
  // mode is carried over. A default mode would show here.
  EXPECT_EQ(tevra::testing::mode_of(t.path("old.txt")), 0640u);

  fs::create_directories(t.path("folder"));
  // Neither the folder nor the FIFO below was read before, yet the answers name the kind of target
  // and do not ask for a read first.
  EXPECT_EQ(t.err("write_file", {{"path", "folder"}, {"content", "x"}}), "write_file: Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(t.err("write_file", {{"path", "fifo"}, {"content", "x"}}),
            "write_file: not a regular file: " + t.path("fifo").string());
  EXPECT_TRUE(t.err("write_file", {{"path", "a"}}).starts_with("write_file: invalid input: missing field `content`"));
}

// A change made after the model read a file (by the user, an editor, a formatter) must not be
// overwritten unseen: every tool that changes a file refuses one that changed since its last read,
// writes nothing, and passes once the model has read it again.
TEST(FileTools, RefuseAFileChangedSinceItWasLastRead) {
  struct Change {
    std::string name;
    std::function<void(Tools&, const fs::path&)> apply;
    std::string seen;    // what the file holds afterwards
    std::string marker;  // the part of it the change made
  };
  const std::string original = "line1\nline2\n";
  // Each change leaves less for a cheap check to notice. Appending alters the size. The in-place
  // rewrite opens the file without truncating it and puts 10 bytes over the first 10 of 12, so
  // "2\n" stays and the size is equal. The third also restores the modification time, which leaves
  // the content to give it away. The last one swaps another file in by a rename, as many editors
  // do when they save.
  const std::vector<Change> changes = {
      {"appended", [](Tools&, const fs::path& p) { std::ofstream(p, std::ios::app) << "user\n"; },
       "line1\nline2\nuser\n", "user"},
      {"same size, rewritten in place",
       [](Tools&, const fs::path& p) { std::ofstream(p, std::ios::in | std::ios::out) << "line1\nlinE"; },
       "line1\nlinE2\n", "linE2"},
      {"rewritten with its time put back",
       [](Tools&, const fs::path& p) {
         // The times are taken before the write, so that both can be put back exactly, nanoseconds
         // included, afterwards.
         struct stat st {};
         ::stat(p.c_str(), &st);
         std::ofstream(p, std::ios::in | std::ios::out) << "line1\nlinE";
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "line1\nlinE2\n", "linE2"},
      {"replaced by another file",
       [](Tools& t, const fs::path& p) {
         t.write("other.tmp", "line1\nline2\nmore\n");
         fs::rename(t.path("other.tmp"), p);
       },
       "line1\nline2\nmore\n", "more"},
  };
  // The verb is the one word group in which the four refusal texts differ, apart from the tool's
  // name.
  struct Call {
    std::string tool;
    json input;
    std::string verb;
  };
  // Each call turns the first line into LINE1, so one expectation after the repeated read serves
  // all four tools.
  const std::vector<Call> calls = {
      {"write_file", {{"path", "f.txt"}, {"content", "LINE1\n"}}, "write it"},
      {"edit_file", {{"path", "f.txt"}, {"old_string", "line1"}, {"new_string", "LINE1"}}, "edit"},
      {"multi_edit",
       {{"path", "f.txt"}, {"edits", json::array({{{"old_string", "line1"}, {"new_string", "LINE1"}}})}},
       "edit"},
      {"patch_file",
       {{"path", "f.txt"},
        {"start_line", 1},
        {"old_line_count", 1},
        {"expected_old", "line1\n"},
        {"new_content", "LINE1\n"}},
       "patch"},
  };
  // Four changes times four tools give 16 runs. Each has its own workspace, so no stamp or cached
  // window carries over from the run before.
  for (const auto& change : changes) {
    for (const auto& call : calls) {
      const std::string what = call.tool + " after the file was " + change.name;
      Tools t;
      t.write("f.txt", original);
      t.ok("read_file", {{"path", "f.txt"}});
      change.apply(t, t.path("f.txt"));
      // Empties the event queue, so that diffs() further down can report nothing but what the
      // refused call sent.
      t.drain();
      EXPECT_EQ(t.err(call.tool, call.input),
                call.tool + ": file '" + t.path("f.txt").string() +
                    "' has changed since it was last read in this session (edited by the user or another program); "
                    "nothing was written. Call read_file(path=\"f.txt\") again to see its current content, then " +
                    call.verb + ".")
          << what;
      EXPECT_EQ(t.read("f.txt"), change.seen) << what;
      EXPECT_TRUE(t.diffs().empty()) << what;
      // Read again (the same window: the answer is the content, not the "unchanged" stub), the
      // change goes through on top of what the user wrote.
      EXPECT_NE(t.ok("read_file", {{"path", "f.txt"}}).find(change.marker), std::string::npos) << what;
      t.ok(call.tool, call.input);
      // write_file replaces everything. The others change the first five bytes and keep the rest
      // of what the other program left: "line1\nlinE2\n" becomes "LINE1\nlinE2\n".
      EXPECT_EQ(t.read("f.txt"), call.tool == "write_file" ? "LINE1\n" : "LINE1" + change.seen.substr(5)) << what;
    }
  }
  // The model's own writes keep the record current: edits in a row need no read in between.
  Tools t;
  t.write("g.txt", "a\nb\n");
  t.ok("read_file", {{"path", "g.txt"}});
  // From here on four different tools change the file after a single read. Each call passes
  // because the one before it recorded the stamp of what it wrote.
  t.ok("edit_file", {{"path", "g.txt"}, {"old_string", "a"}, {"new_string", "A"}});
  t.ok("patch_file",
       {{"path", "g.txt"}, {"start_line", 2}, {"old_line_count", 1}, {"expected_old", "b\n"}, {"new_content", "B\n"}});
  t.ok("write_file", {{"path", "g.txt"}, {"content", "c\n"}});
  t.ok("multi_edit", {{"path", "g.txt"}, {"edits", json::array({{{"old_string", "c"}, {"new_string", "C"}}})}});
  EXPECT_EQ(t.read("g.txt"), "C\n");
}

TEST(WriteFile, WritesThroughLinksAndRespectsTheGuard) {
  Tools t;
  t.write("real/target.txt", "old");
  fs::create_symlink(t.path("real/target.txt"), t.path("link.txt"));
  // The read and the write both go through the link. Afterwards the link must still be a link and
  // its target must hold the new text; a rename onto the link's own name would have replaced it.
  t.ok("read_file", {{"path", "link.txt"}});
  t.ok("write_file", {{"path", "link.txt"}, {"content", "new"}});
  EXPECT_TRUE(fs::is_symlink(t.path("link.txt")));
  EXPECT_EQ(t.read("real/target.txt"), "new");

  const fs::path outside = t.tmp.path() / "outside";
  fs::create_directories(outside);
  // The link points to a file that does not exist yet, so a check that looks at existing targets
  // alone would miss it and the write would create the file outside. The refusal must come with
  // nothing created.
  fs::create_symlink(outside / "escape.txt", t.path("dangling.txt"));
  EXPECT_TRUE(t.err("write_file", {{"path", "dangling.txt"}, {"content", "x"}}).starts_with("path `"));
  EXPECT_FALSE(fs::exists(outside / "escape.txt"));

  // In this mode the confinement to the workspace is lifted, and an absolute path outside it is
  // written.
  t.ctx.sandbox.mode = config::SandboxMode::DangerFullAccess;
  t.ok("write_file", {{"path", (outside / "free.txt").string()}, {"content", "ok"}});
  EXPECT_EQ(tevra::testing::read_file(outside / "free.txt"), "ok");
}

TEST(WriteFile, KilledWriterLeavesOldOrNewNeverAMix) {
  tevra::testing::TempDir tmp("pavix-kill");
  const fs::path target = tmp.path() / "big.bin";
  // The two contents differ in length and in their letter, so a partial or mixed file equals
  // neither. 64 MiB of new data keeps the child writing for long enough to be caught at it.
  const std::string old_content(8 << 20, 'o');
  tevra::testing::write_file(target, old_content);
  const std::string new_content(64 << 20, 'n');
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The writer is a process of its own because SIGKILL gives it no chance to clean up. The child
    // leaves by _exit, which skips the exit handlers and the stream flushing that belong to the
    // test program it was copied from.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)write_file_atomic(target, new_content);
      ::_exit(0);
    }
    // Kill it while the temporary file is being filled (or, at worst, after it finished).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool seen_temp = false;
    // Waits for the temporary file by its name prefix, which must match the one the atomic write
    // uses. The deadline ends the wait if that file is never seen, and the child is killed either
    // way.
    while (!seen_temp && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(tmp.path()))
        seen_temp |= e.path().filename().string().starts_with(".big.bin.tmp.");
      if (!seen_temp) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    // The child is waited for before the target is read, so nothing can still be written while the
    // content is compared.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = tevra::testing::read_file(target);
    EXPECT_TRUE(now == old_content || now == new_content) << "size " << now.size();
  }
}

// The handle a write tool works through: taken once, it refuses a folder that is a link by then
// (without making anything through it), and keeps writing into the folder it opened after that
// folder's name has been given to a link.
TEST(WriteTarget, RefusesLinksAndHoldsTheOpenedFolder) {
  Tools t;
  const fs::path outside = t.tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, t.path("linked"));
  // One path has the link as its direct parent, the other has missing folders below the link. With
  // create set, the second would make folders outside if the link were followed. All four opens
  // must fail and name the link itself, not the deeper path.
  for (const char* below : {"linked/new.txt", "linked/made/deeper/new.txt"}) {
    for (bool create : {false, true}) {
      auto site = WriteTarget::open(t.cwd, t.path(below), create);
      ASSERT_FALSE(site) << below;
      EXPECT_EQ(site.error().for_tool("write_file", t.path(below)),
                "write_file: refusing to follow the link " + t.path("linked").string() +
                    ": Too many levels of symbolic links (os error 40)");
    }
  }
  // The edit tools' reader refuses the same way, once the read-before-change rule is met.
  t.ctx.read_tracker->record_read(t.path("linked/new.txt"), FileStamp{});
  // An empty stamp is recorded first, or the not-read refusal would answer before anything is
  // opened. The guarded target is built by hand, so that the call gets past the guard and reaches
  // the open, which is the step being tested.
  auto edit = read_edit_target("edit_file", t.ctx, GuardedWrite{t.path("linked/new.txt"), t.cwd}, "linked/new.txt",
                               "edit");
  ASSERT_FALSE(edit);
  EXPECT_NE(edit.error().message.find("refusing to follow the link"), std::string::npos) << edit.error().message;
  EXPECT_TRUE(fs::is_empty(outside));

  // The handle is taken while "d" is a real folder. Then "d" is renamed and a link to the outside
  // folder takes its name, so a write by path would land outside. The handle still refers to the
  // folder it opened, now called d.moved, and the content, the mode and the later read must all be
  // found there.
  auto site = WriteTarget::open(t.cwd, t.path("d/sub/f.txt"), true);
  ASSERT_TRUE(site) << site.error().message;
  EXPECT_TRUE(fs::is_directory(t.path("d/sub")));
  fs::rename(t.path("d"), t.path("d.moved"));
  fs::create_directory_symlink(outside, t.path("d"));
  auto meta = site->write("content");
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->size, 7u);
  EXPECT_EQ(t.read("d.moved/sub/f.txt"), "content");
  EXPECT_EQ(site->read().value(), "content");
  EXPECT_EQ(tevra::testing::mode_of(t.path("d.moved/sub/f.txt")), 0666 & ~current_umask());
  EXPECT_TRUE(fs::is_empty(outside));
}

// Another process flips a workspace folder between a real folder and a link to a folder outside
// the workspace while the model writes and edits files in it. Whatever the timing, nothing may
// land outside (no file, no temporary file, no folder), every call reported as done must have
// landed in the real folder, and every call reported as failed must have written nothing.
TEST(WriteTools, FolderSwappedForAnOutsideLinkNeverLeadsAWriteOutside) {
  Tools t;
  const fs::path outside = t.tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(t.path("d"));
  // This link lies in the workspace beside "d", which lets a single exchange of two names turn "d"
  // from the real folder into the way outside and back.
  fs::create_directory_symlink(outside, t.path("d.link"));

  // The flipper swaps the two names atomically, so "d" is always either the real folder or the
  // link; the real folder lives on as "d" or "d.link".
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::atomic<int> flip_error{0};
  std::thread flipper([&] {
    const std::string a = t.path("d").string(), b = t.path("d.link").string();
    unsigned pause = 1;
    while (!stop.load()) {
      // Uneven pauses put the swaps at every point of the calls, not only at the same few.
      pause = pause * 1103515245u + 12345u;
      // Sleeps 0 to 119 microseconds. The value is taken from bits 16 and up because the low bits
      // of such a generator repeat after very few steps. Overflow of the unsigned product simply
      // wraps.
      std::this_thread::sleep_for(std::chrono::microseconds((pause >> 16) % 120));
      // RENAME_EXCHANGE swaps both names in one step, so no call meets a moment without a "d". Two
      // plain renames would leave such a gap and bring in failures of another kind. A file system
      // may lack the operation; the error is then stored and the test stops on it.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        flip_error = errno;
        return;
      }
      flips.fetch_add(1);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // Holds the calls back until two swaps are done, so that they do not all finish before the
  // thread gets going. The wait ends after ten seconds or at the first swap error.
  while (flips.load() < 2 && flip_error.load() == 0 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::map<std::string, std::string> expected;  // path below the real folder -> content
  std::vector<std::string> failures;
  std::set<std::string> never_written;
  int done = 0, refused = 0;
  auto note_failure = [&](const ToolCallText& r) {
    ++refused;
    failures.push_back(r.error().message);
  };
  for (int i = 0; i < 250 && flip_error.load() == 0; ++i) {
    // Each round has a file name of its own, and each third round also needs a subfolder: round 9
    // writes sub2/f9.txt. The making of folders is thus exposed to the swaps as well.
    const std::string below = (i % 3 == 0 ? "sub" + std::to_string(i % 7) + "/" : std::string()) + "f" +
                              std::to_string(i) + ".txt";
    const std::string v1 = "v1 " + std::to_string(i) + "\n", v2 = "v2 " + std::to_string(i) + "\n";
    auto wrote = t.call("write_file", {{"path", "d/" + below}, {"content", v1}});
    // Without the file there is nothing to edit, so the round ends here. As no later round uses
    // the name again, the file must be absent at the end.
    if (!wrote) {
      note_failure(wrote);
      never_written.insert(below);
      continue;
    }
    ++done;
    expected[below] = v1;
    ToolCallText edited;
    // The rounds share out the three edit tools. Each of them turns "v1 9\n" into "v2 9\n", or the
    // same with its own number, so the expected content does not depend on the tool.
    switch (i % 3) {
      case 0: edited = t.call("edit_file", {{"path", "d/" + below}, {"old_string", "v1"}, {"new_string", "v2"}}); break;
      case 1:
        edited = t.call("multi_edit",
                        {{"path", "d/" + below}, {"edits", {{{"old_string", "v1"}, {"new_string", "v2"}}}}});
        break;
      default:
        edited = t.call("patch_file", {{"path", "d/" + below},
                                       {"start_line", 1},
                                       {"old_line_count", 1},
                                       {"expected_old", v1},
                                       {"new_content", v2}});
        break;
    }
    // The expected text moves to v2 only on reported success. After a failed edit it stays v1, and
    // the comparison at the end then proves that the failure wrote nothing.
    if (edited) {
      ++done;
      expected[below] = v2;
    } else {
      note_failure(edited);
    }
  }
  // The thread is joined before the folders are looked at. From then on nothing swaps them, and
  // the counters have their final values.
  stop = true;
  flipper.join();
  ASSERT_EQ(flip_error.load(), 0) << "the folder could not be swapped: " << platform::errno_text(flip_error.load());
  ASSERT_GE(flips.load(), 2) << "the flipper never ran";
  // After an odd number of swaps "d" is the link. Three renames through a spare name put the real
  // folder back under "d", so the checks below can use one path.
  if (fs::is_symlink(t.path("d")))
    fs::rename(t.path("d"), t.path("d.tmp-swap")), fs::rename(t.path("d.link"), t.path("d")),
        fs::rename(t.path("d.tmp-swap"), t.path("d.link"));
  ASSERT_TRUE(fs::is_directory(t.path("d")) && !fs::is_symlink(t.path("d")));

  std::vector<std::string> landed_outside;
  // Folders count here too, not just files, since a folder made through the link would also be an
  // escape.
  for (const auto& e : fs::recursive_directory_iterator(outside)) landed_outside.push_back(e.path().string());
  EXPECT_TRUE(landed_outside.empty()) << "written outside the workspace: " << ::testing::PrintToString(landed_outside);

  std::map<std::string, std::string> found;  // every file in the real folder, temporaries included
  for (const auto& e : fs::recursive_directory_iterator(t.path("d"))) {
    if (e.is_regular_file())
      found[fs::relative(e.path(), t.path("d")).string()] = t.read(fs::relative(e.path(), t.cwd).string());
  }
  // Both maps are compared whole, which catches a lost write, a failed call that wrote after all
  // and a temporary file left behind.
  EXPECT_EQ(found, expected) << "the real folder differs from what the calls reported";
  for (const auto& below : never_written) EXPECT_FALSE(found.contains(below)) << below << " was reported failed";

  // Refusals are the guard's (the folder was a link when checked), the handle's (it became one
  // before the folder was opened), or the read-before-change rule's (the read record of the file
  // was looked up through the link); nothing else may go wrong.
  std::map<std::string, int> kinds;
  for (const auto& f : failures) {
    // The guard resolves the link before it judges, so its text carries the outside folder's real
    // path; the handle's refusal names the link in the workspace instead. That is how the two are
    // told apart.
    const bool guard = f.starts_with("path `" + fs::canonical(outside).string());
    const bool link = f.find("refusing to follow the link " + t.path("d").string()) != std::string::npos;
    const bool unread = f.find("has not been read in this session") != std::string::npos ||
                        f.find("has changed since it was last read") != std::string::npos;
    EXPECT_TRUE(guard || link || unread) << f;
    kinds[guard ? "guard" : link ? "link" : "unread"]++;
  }
  // The counts go into the test report only. How often each refusal occurs depends on timing, so
  // no number is asserted beyond at least one success.
  for (const auto& [k, n] : kinds) RecordProperty(k, n);
  EXPECT_GT(done, 0);
  RecordProperty("flips", static_cast<int>(flips.load()));
  RecordProperty("done", done);
  RecordProperty("refused", refused);
}

// ---- edit_file ---------------------------------------------------------------------------------

TEST(EditFile, RulesAndResults) {
  Tools t;
  t.write("a.rs", "fn main() {\n    let x = 1;\n    let y = 2;\n}\n");
  EXPECT_EQ(t.err("edit_file", {{"path", "a.rs"}, {"old_string", "x = 1"}, {"new_string", "x = 9"}}),
            "edit_file: file '" + t.path("a.rs").string() +
                "' has not been read in this session. Call read_file(path=\"a.rs\") first to see current content, "
                "then edit. read_file caches the result so the second read of an unchanged file is cheap.");
  t.ok("read_file", {{"path", "a.rs"}});
  EXPECT_EQ(t.ok("edit_file", {{"file_path", "a.rs"}, {"old_string", "x = 1"}, {"new_string", "x = 9"}}),
            "Replaced 1 occurrence(s) in " + t.path("a.rs").string());
  // The old text is given without indentation while the file has four spaces, so the exact search
  // fails and the lenient one matches. The replacement gets the four spaces too, and the result
  // text says so.
  EXPECT_EQ(
      t.ok("edit_file", {{"path", "a.rs"}, {"old_string", "let x = 9;\nlet y = 2;"}, {"new_string", "let z = 3;"}}),
      "Replaced 1 occurrence(s) in " + t.path("a.rs").string() +
          " [matched ignoring leading whitespace; aligned new_string to file's indentation]");
  EXPECT_EQ(t.read("a.rs"), "fn main() {\n    let z = 3;\n}\n");
  // By now the file reads "fn main() {", "let z = 3;" and "}", with one n in fn and one in main,
  // hence 2.
  EXPECT_EQ(t.ok("edit_file", {{"path", "a.rs"}, {"old_string", "n"}, {"new_string", "N"}, {"replace_all", true}}),
            "Replaced 2 occurrence(s) in " + t.path("a.rs").string());
  // The two keys are names of one field. Giving both is refused even though the values are equal.
  EXPECT_TRUE(t.err("edit_file", {{"path", "a.rs"}, {"file_path", "a.rs"}, {"old_string", "a"}, {"new_string", "b"}})
                  .starts_with("edit_file: invalid input: duplicate field `path`"));
  EXPECT_EQ(t.err("edit_file", {{"path", "a.rs"}, {"old_string", "nope"}, {"new_string", "b"}, {"replace_all", true}}),
            "edit_file: no matches for old_string");
  // The replacement above left two capital N, so a single replacement is ambiguous and must not
  // pick one.
  EXPECT_EQ(t.err("edit_file", {{"path", "a.rs"}, {"old_string", "N"}, {"new_string", "b"}}),
            "edit_file: expected exactly 1 match, found 2. Add more surrounding lines to old_string for uniqueness.");
  EXPECT_TRUE(
      t.err("edit_file", {{"path", "a.rs"}, {"old_string", "fn mian"}, {"new_string", "b"}})
          .starts_with(
              "edit_file: old_string not found. Closest lines in file:\n  L1: fN maiN() {\n  L2:     let z = 3;"));
  EXPECT_EQ(t.err("edit_file", {{"path", "a.rs"}, {"old_string", ""}, {"new_string", "b"}}),
            "edit_file: old_string must be non-empty");

  // read_file shows this file with a replacement character for the bad byte, so the model can read
  // it. An edit must refuse it, because text that had been through that conversion would no longer
  // write back the original byte.
  t.write("bad.txt", "ok\xff");
  t.ok("read_file", {{"path", "bad.txt"}});
  EXPECT_TRUE(
      t.err("edit_file", {{"path", "bad.txt"}, {"old_string", "ok"}, {"new_string", "no"}}).starts_with("edit_file: "));
  EXPECT_EQ(t.read("bad.txt"), "ok\xff");

  t.write("crlf.txt", "a\r\nb\r\nc\r\n");
  t.ok("read_file", {{"path", "crlf.txt"}});
  t.ok("edit_file", {{"path", "crlf.txt"}, {"old_string", "b"}, {"new_string", "B\nB2"}});
  // The matched bytes alone are exchanged. The carriage return behind "b" now follows "B2", and
  // the line end inside new_string stays a bare "\n", as it was given.
  EXPECT_EQ(t.read("crlf.txt"), "a\r\nB\nB2\r\nc\r\n");
}

TEST(EditFile, FileReachedThroughALinkedFolder) {
  Tools t;
  t.write("real/mod.rs", "value = 1\n");
  fs::create_directory_symlink(t.path("real"), t.path("via"));
  // Read under one name, edited under that name and then under the real one. The last edit passes
  // because the read record goes by the resolved path, so both names share it.
  t.ok("read_file", {{"path", "via/mod.rs"}});
  t.ok("edit_file", {{"path", "via/mod.rs"}, {"old_string", "1"}, {"new_string", "2"}});
  t.ok("edit_file", {{"path", "real/mod.rs"}, {"old_string", "2"}, {"new_string", "3"}});
  EXPECT_EQ(t.read("real/mod.rs"), "value = 3\n");
  // The prompt pipeline's window keys match the cache's keys for the same read.
  std::vector<ReadWindowKey> keys;
  // The input has no offset or limit, so the key must come out with the defaults 1 and 2000 and
  // with the link resolved. If the two key builders drifted apart, looking up or removing an entry
  // through the pipeline's key would miss it.
  track_read_file_call(keys, t.cwd, {{"path", "via/mod.rs"}});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], read_window_key(t.path("real/mod.rs"), 1, 2000));
  EXPECT_TRUE(t.ctx.shared.read_window_cache->lookup(keys[0]));
  t.ctx.shared.read_window_cache->remove(keys[0]);
  EXPECT_FALSE(t.ctx.shared.read_window_cache->lookup(keys[0]));
}

TEST(EditFile, CapturesTheBaselineOnce) {
  Tools t;
  t.ctx.shared.checkpoints->open(t.cwd, t.tmp.path() / "session.jsonl");
  t.write("a.txt", "one\n");
  t.ok("read_file", {{"path", "a.txt"}});
  t.ok("edit_file", {{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "two"}});
  t.ok("edit_file", {{"path", "a.txt"}, {"old_string", "two"}, {"new_string", "three"}});
  auto state = t.ctx.shared.checkpoints->take();
  ASSERT_TRUE(state);
  // The stored hash is that of "one\n", the content before the first edit. A capture repeated by
  // the second edit would give the hash of "two\n".
  EXPECT_EQ(state->files.at("a.txt").sha, base::sha256_hex("one\n"));
}

// ---- multi_edit --------------------------------------------------------------------------------

TEST(MultiEdit, AllOrNothing) {
  Tools t;
  t.write("m.txt", "alpha\nbeta\ngamma\n");
  // Gives the file a fixed old time, so that any rewrite, even one with the same bytes, shows up
  // as a different time below.
  struct timespec times[2] = {{0, UTIME_NOW}, {1000, 0}};
  ::utimensat(AT_FDCWD, t.path("m.txt").c_str(), times, 0);
  t.ok("read_file", {{"path", "m.txt"}});
  const auto before = mtime(t.path("m.txt"));
  t.drain();
  // The edits build on each other: the second looks for "ALPHA", which exists only after the
  // first. The third finds nothing, and the work of the first two must be dropped, so the bytes,
  // the time and the event queue stay as they were.
  const std::string msg = t.err("multi_edit",
                                {{"path", "m.txt"},
                                 {"edits", json::array({{{"old_string", "alpha"}, {"new_string", "ALPHA"}},
                                                        {{"old_string", "ALPHA\nbeta"}, {"new_string", "AB"}},
                                                        {{"old_string", "delta"}, {"new_string", "D"}}})}});
  EXPECT_TRUE(msg.starts_with("multi_edit: edit[2] failed: old_string not found. Closest lines in file:\n  L")) << msg;
  EXPECT_TRUE(msg.ends_with(" (no edits applied)"));
  EXPECT_EQ(t.read("m.txt"), "alpha\nbeta\ngamma\n");
  EXPECT_EQ(mtime(t.path("m.txt")), before);
  EXPECT_TRUE(t.drain().empty());

  // Four x are replaced by the first edit and one block by the second, 5 occurrences together. The
  // second is lenient because its "last" is indented and the file's is not; in the result "in" is
  // indented by two spaces and "end" by none.
  t.write("n.txt", "x x x x\n  indented\nlast\n");
  t.ok("read_file", {{"path", "n.txt"}});
  EXPECT_EQ(
      t.ok("multi_edit", {{"file_path", t.path("n.txt").string()},
                          {"edits", json::array({{{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}},
                                                 {{"old_string", "  indented\n  last"}, {"new_string", "in\nend"}}})}}),
      "Applied 2 edit(s) to n.txt (1 single-replace, 1 replace-all, total 5 occurrences) (1 of 2 edits matched "
      "leniently)");
  EXPECT_EQ(t.read("n.txt"), "y y y y\n  in\nend\n");

  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"old_string", "a"}, {"new_string", "b"}});
  EXPECT_EQ(t.err("multi_edit", {{"path", "n.txt"}, {"edits", many}}),
            "multi_edit: invalid input: edits may contain at most 20 entries");
  EXPECT_EQ(t.err("multi_edit", {{"path", "n.txt"}, {"edits", json::array()}}),
            "multi_edit: invalid input: edits must contain at least 1 entry");
  // The first edit alone would fail, as "y" occurs four times. Getting the message about the empty
  // old_string, without an edit number, shows that all entries are checked before one is applied.
  EXPECT_EQ(t.err("multi_edit", {{"path", "n.txt"},
                                 {"edits", json::array({{{"old_string", "y"}, {"new_string", "z"}},
                                                        {{"old_string", ""}, {"new_string", "b"}}})}}),
            "multi_edit: old_string must be non-empty");
  EXPECT_EQ(
      t.err("multi_edit", {{"path", "n.txt"}, {"edits", json::array({{{"old_string", "y"}, {"new_string", "z"}}})}}),
      "multi_edit: edit[0] failed: expected exactly 1 match, found 4. Add more surrounding lines to old_string "
      "for uniqueness. (no edits applied)");
}

// ---- patch_file --------------------------------------------------------------------------------

TEST(PatchFile, RangesRelocationAndInsertion) {
  Tools t;
  // One row of the table. An empty want_file marks a refusal, so a case that leaves the file empty
  // on success cannot be written this way.
  struct Case {
    std::string content;
    json input;
    std::string want_file;  // empty: expect an error
    std::string want_text;  // result or error text
  };
  // The result texts contain the full path, and the names p0, p1 and so on come from the row's
  // position. A row inserted in the middle shifts the names that the rows after it expect.
  auto P = [&](std::string_view name) { return t.path(name).string(); };
  const Case cases[] = {
      {"a\nb\nc\n",
       {{"start_line", 2}, {"old_line_count", 1}, {"expected_old", "b\n"}, {"new_content", "B"}},
       "a\nB\nc\n",
       "Patched 1 line(s) at " + P("p0") + ":2"},
      {"a\nb\nc\n",
       {{"start_line", 1}, {"old_line_count", 1}, {"expected_old", "b\n"}, {"new_content", "B"}},
       "a\nB\nc\n",
       "Patched 1 line(s) at " + P("p1") + ":1"},
      {"a\nb\nc\n",
       {{"start_line", 1}, {"old_line_count", 1}, {"expected_old", "b"}, {"new_content", "B"}},
       "",
       "patch_file: expected_old does not match target range and was not found as an exact line block"},
      {"a\nb\nc\n",
       {{"start_line", 4}, {"old_line_count", 0}, {"new_content", "d"}},
       "a\nb\nc\nd",
       "Patched 0 line(s) at " + P("p3") + ":4"},
      // No final line end: the last line is ended before the insertion instead of being glued to.
      {"a\nb",
       {{"start_line", 3}, {"old_line_count", 0}, {"new_content", "c"}},
       "a\nb\nc",
       "Patched 0 line(s) at " + P("p4") + ":3"},
      {"a\nb",
       {{"start_line", 2}, {"old_line_count", 0}, {"new_content", "x"}},
       "a\nx\nb",
       "Patched 0 line(s) at " + P("p5") + ":2"},
      {"a\nb\nc\n",
       {{"start_line", 5}, {"old_line_count", 0}, {"new_content", "x"}},
       "",
       "patch_file: start_line 5 is past end of file (3 lines)"},
      {"a\nb\nc\n",
       {{"start_line", 3}, {"old_line_count", 2}, {"expected_old", "c\n"}, {"new_content", "x"}},
       "",
       "patch_file: line range 3+2 exceeds file length 3"},
      {"a\nb\nc\n",
       {{"start_line", 2}, {"old_line_count", 1}, {"expected_old", "b\n"}, {"new_content", "b"}},
       "",
       "patch_file: target range already equals new_content"},
      {"a\nb\nc\n",
       {{"start_line", 1}, {"old_line_count", 0}, {"expected_old", "c\n"}, {"new_content", "C\n"}},
       "a\nb\nC\n",
       "Patched 1 line(s) at " + P("p9") + ":1"},
      {"a\r\nb\r\n",
       {{"start_line", 1}, {"old_line_count", 1}, {"expected_old", "a\r\n"}, {"new_content", "A"}},
       "A\nb\r\n",
       "Patched 1 line(s) at " + P("p10") + ":1"},
      {"x\ny\nx\ny\n",
       {{"start_line", 2}, {"old_line_count", 2}, {"expected_old", "x\ny\n"}, {"new_content", "z"}},
       "",
       "patch_file: expected_old does not match target range and matches 2 line blocks; make it unique"},
      {"a\n",
       {{"start_line", 1}, {"old_line_count", 1}, {"new_content", "z"}},
       "",
       "patch_file: expected_old is required when replacing existing lines"},
      {"a\n",
       {{"start_line", 1}, {"old_line_count", 1}, {"expected_old", " \n"}, {"new_content", "z"}},
       "",
       "patch_file: expected_old must include non-whitespace content"},
      {"a\n",
       {{"start_line", 1}, {"old_line_count", 0}, {"new_content", ""}},
       "",
       "patch_file: insertion new_content must be non-empty"},
      {"a\n",
       {{"start_line", 0}, {"old_line_count", 0}, {"new_content", "x"}},
       "",
       "patch_file: start_line must be >= 1"},
      {"a\n",
       {{"start_line", 2}, {"old_line_count", UINT64_MAX}, {"expected_old", "a"}, {"new_content", "x"}},
       "",
       "patch_file: line range overflow"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "p" + std::to_string(i++);
    t.write(name, c.content);
    t.ok("read_file", {{"path", name}});
    json in = c.input;
    in["path"] = name;
    auto r = t.call("patch_file", in);
    if (c.want_file.empty()) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message, c.want_text) << name;
      // A refused patch must also leave the bytes alone, so the file is compared with the row's
      // starting content.
      EXPECT_EQ(t.read(name), c.content) << name;
    } else {
      ASSERT_TRUE(r) << name << ": " << r.error().message;
      EXPECT_EQ(*r, c.want_text) << name;
      EXPECT_EQ(t.read(name), c.want_file) << name;
    }
  }
  t.write("unread", "a\n");
  EXPECT_TRUE(t.err("patch_file", {{"path", "unread"}, {"start_line", 1}, {"old_line_count", 0}, {"new_content", "x"}})
                  .ends_with("first to see current content, then patch. read_file caches the result so the second "
                             "read of an unchanged file is cheap."));
}

// ---- read_files --------------------------------------------------------------------------------

TEST(ReadFiles, SectionsErrorsAndNotes) {
  Tools t;
  t.write("abc.txt", "a\nb\nc");
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += std::to_string(i) + "\n";
  // Drops the last line end, or the file would count as 101 lines and the note about 100 lines
  // would not hold.
  hundred.pop_back();
  t.write("a.txt", hundred);
  const std::string out = t.ok("read_files",
                               {{"foo", 1},
                                {"files", json::array({{{"path", "abc.txt"}},
                                                       {{"path", "a.txt"}, {"offset", 10}, {"limit", 5}, {"line", 3}},
                                                       {{"path", "abc.txt"}, {"offset", 5}, {"limit", nullptr}},
                                                       {{"path", "abc.txt"}, {"limit", 5001}},
                                                       {{"path", "missing.txt"}}})}});
  // A null limit means the default, so offset 5 gives the header 5-2004. A limit above 5000 and a
  // missing file spoil just their own sections and the call still succeeds. The note collects
  // unknown fields from the top level (foo) as well as from the entries (line).
  EXPECT_EQ(out,
            "=== abc.txt ===\n   1  a\n   2  b\n   3  c\n\n"
            "=== a.txt (lines 10-14) ===\n  10  10\n  11  11\n  12  12\n  13  13\n  14  14\n"
            "--- (file has 100 lines; read 10-14; pass offset=15 to continue) ---\n\n"
            "=== abc.txt (lines 5-2004) ===\n(offset 5 exceeds file's 3 lines)\n\n"
            "=== abc.txt (ERROR) ===\nlimit 5000 max; you passed 5001\n\n"
            "=== missing.txt (ERROR) ===\nread_file: No such file or directory (os error 2)\n\n"
            "note: ignored unknown field(s): foo, line (read_files only accepts files[].path/offset/limit; use grep "
            "for line-number search)");
  EXPECT_TRUE(t.ctx.read_tracker->was_read(t.path("a.txt")));
  // Repeating a stored window gives the stub under the usual header.
  EXPECT_EQ(t.ok("read_files", {{"files", json::array({{{"path", "abc.txt"}}})}}),
            "=== abc.txt ===\nFile abc.txt unchanged since last read at lines 1-2000. The earlier read_files/read_file "
            "tool_result in this conversation is still current — refer to that instead of re-reading. Pass "
            "force=true to read_file (or change offset/limit) to bypass.");

  // Explicit defaults give the plain header; a large body carries the size hint.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += std::string(94, 'w') + "\n";
  t.write("wide.txt", wide);
  const std::string big = t.ok("read_files",
                               {{"files", json::array({{{"path", "wide.txt"}, {"offset", 1}, {"limit", 2000}}})}});
  EXPECT_TRUE(big.starts_with("=== wide.txt ===\n   1  w")) << big.substr(0, 40);
  EXPECT_TRUE(
      big.ends_with("\n[hint: this section is large (~2.5K tokens, 10106 bytes). For future reads of files of "
                    "this size, consider `grep -n` to locate the specific region first, then read with a "
                    "narrow offset+limit instead of the whole file.]"));

  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"path", "a"}});
  EXPECT_EQ(t.err("read_files", {{"files", many}}), "read_files: invalid input: files may contain at most 20 entries");
  // A limit of 0 refuses the whole call, unlike 5001 above, which became an error inside its own
  // section.
  EXPECT_EQ(t.err("read_files", {{"files", json::array({{{"path", "a"}, {"limit", 0}}})}}),
            "read_files: invalid input: limit must be >= 1");
  EXPECT_TRUE(t.err("read_files", {{"files", json::array({{{"offset", 1}}})}})
                  .starts_with("read_files: invalid input: missing field `path`. read_files expects {\"files\""));
}

// The call succeeds whatever its files gave; only a read whose every file failed is marked as
// having gone nowhere, for the repeat guard. A stub of an unchanged window is no failure.
TEST(ReadFiles, AReadWhoseEveryFileFailedWentNowhere) {
  Tools t;
  t.write("abc.txt", "a\nb\nc");
  struct Case {
    const char* what;
    json files;
    bool went_nowhere;
  };
  // The cases share one workspace and run in this order. The third reads abc.txt, and that is why
  // the fourth gets the stub. The second must not have stored that window, which its failing limit
  // ensures.
  const std::vector<Case> cases = {
      {"one missing file", json::array({{{"path", "missing-1.txt"}}}), true},
      {"two files that fail", json::array({{{"path", "missing-2.txt"}}, {{"path", "abc.txt"}, {"limit", 5001}}}), true},
      {"a missing file beside one read", json::array({{{"path", "missing-3.txt"}}, {{"path", "abc.txt"}}}), false},
      {"the unchanged window read again", json::array({{{"path", "abc.txt"}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = t.tool("read_files").call_output({{"files", c.files}}, t.ctx);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->went_nowhere, c.went_nowhere) << out->content;
  }
}

TEST(ReadFiles, SharedCapDropsWholeSections) {
  Tools t;
  std::string body;
  // 330 bytes of text, more than the shared cap of 200 set below even without line numbers.
  for (int i = 0; i < 30; ++i) body += "0123456789\n";
  t.write("one.txt", "short\n");
  t.write("two.txt", body);
  t.write("three.txt", "tiny\n");
  t.ctx.repo_search.read.max_result_bytes = 200;
  const std::string out = t.ok(
      "read_files", {{"files", json::array({{{"path", "one.txt"}}, {{"path", "two.txt"}}, {{"path", "three.txt"}}})}});
  // The output stops at the first section that does not fit. three.txt would have had room but
  // comes after it, so one of three files is returned.
  EXPECT_EQ(out, "=== one.txt ===\n   1  short\n   2  \n\n... (output truncated, requested 3 files, returned 1)");
  EXPECT_TRUE(t.ctx.read_tracker->was_read(t.path("one.txt")));
  // A dropped file must not count as read, or an edit could pass on content the model was never
  // shown.
  EXPECT_FALSE(t.ctx.read_tracker->was_read(t.path("two.txt")));
  EXPECT_FALSE(t.ctx.read_tracker->was_read(t.path("three.txt")));
  // The listing the "files in context" reminder shows holds just the file that was returned.
  auto tracked = t.ctx.read_tracker->snapshot();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].first, tools::read_tracking_key(t.path("one.txt")));
  EXPECT_EQ(tracked[0].second, 6u);
  auto report = t.ctx.shared.guard_reports->get("call-1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, session::GuardStatus::kTruncated);
}

}  // namespace
}  // namespace tevra::tools

// ---- every input shape a write tool reads ------------------------------------------------------

namespace tevra::tools {
namespace {

// What the permission checks judge for a write call: the paths under `path` and `file_path` of an
// object input, resolved as the tools resolve them; none when the checks cannot read the input
// (the dispatcher then asks or refuses) or it names two paths (refused before anything).
std::optional<std::vector<fs::path>> judged_targets(std::string_view tool, const json& input, const fs::path& cwd) {
  // No value and an empty list mean different things. No value says the checks could not judge the
  // input, so the caller compares nothing; an empty list says they read it and found no path, and
  // then no file may change.
  if (permissions::unread_call_input(tool, input) || permissions::path_key_conflict(tool, input)) return std::nullopt;
  std::vector<fs::path> out;
  for (const char* key : {"path", "file_path"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) out.push_back(platform::resolve_tool_path(cwd, it->get<std::string>()));
  }
  return out;
}

// The files below `root` with their contents.
std::map<fs::path, std::string> snapshot(const fs::path& root) {
  // Holds whole contents, so a change is found by comparing bytes and not by relying on times.
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path()] = tevra::testing::read_file(e.path());
  }
  return out;
}

// The tools read their input by key or by position, with aliases; the checks must see every path
// a tool then writes. Shapes are generated per tool from its fields in declared order: the named
// form, positional arrays (short, long, nested), the path under other names and other types, and
// wrappers. Property: whenever the checks can read a shape (no refusal, no question forced), the
// files the tool really changed are among the paths they judged; and with the judged targets
// handed over as the dispatcher hands them, no shape writes anywhere else.
TEST(WriteInputShapes, TheChecksSeeEveryPathAToolWrites) {
  const std::string target = ".git/hooks/pre-commit";
  // The fields are a list of pairs because their order counts: the positional form is built from
  // it, and a json object would sort its keys. Each set of values is one that really changes
  // "old\n", so a write cannot go unnoticed.
  struct ToolFields {
    std::string tool;
    std::vector<std::pair<std::string, json>> rest;  // the fields after `path`, in declared order
  };
  const std::vector<ToolFields> tools = {
      {"write_file", {{"content", "PWNED\n"}}},
      {"edit_file", {{"old_string", "old"}, {"new_string", "PWNED"}}},
      {"multi_edit", {{"edits", json::array({{{"old_string", "old"}, {"new_string", "PWNED"}}})}}},
      {"patch_file", {{"start_line", 1}, {"old_line_count", 1}, {"new_content", "PWNED\n"}, {"expected_old", "old\n"}}},
  };
  std::size_t positional_writes = 0;
  std::size_t shapes = 0;
  for (const ToolFields& tf : tools) {
    auto named = [&](const std::string& key, json path) {
      json o = json::object();
      o[key] = std::move(path);
      for (const auto& [k, v] : tf.rest) o[k] = v;
      return o;
    };
    auto positional = [&](json path) {
      json a = json::array({std::move(path)});
      for (const auto& field : tf.rest) a.push_back(field.second);
      return a;
    };
    std::vector<json> inputs = {named("path", target), named("file_path", target), positional(target)};
    // Two arrays that differ from the plain positional form: one with an element too many, one
    // wrapped in a further array.
    json longer = positional(target);
    longer.push_back("surplus");
    inputs.push_back(longer);
    inputs.push_back(json::array({positional(target)}));
    // Edit lists given by position inside an object, and the path inside its own list.
    json inner = named("path", target);
    if (inner.contains("edits")) inner["edits"] = json::array({json::array({"old", "PWNED"})});
    inputs.push_back(inner);
    // The path as a list, an object, a number, a boolean, null and an empty string, each under
    // both accepted keys.
    for (json odd : {json::array({target}), json{{"path", target}}, json(5), json(true), json(nullptr), json("")}) {
      inputs.push_back(named("path", odd));
      inputs.push_back(named("file_path", odd));
    }
    for (const char* other : {"PATH", "filePath", "file", "filename", "target", "Path", " path"})
      inputs.push_back(named(other, target));
    json both = named("path", "");
    both["file_path"] = target;
    inputs.push_back(both);
    // The harmless path comes under one key and the hook under the other. Checks that looked at
    // the first key alone would judge ok.txt while the tool might write the hook.
    json decoy = named("path", "ok.txt");
    decoy["file_path"] = target;
    inputs.push_back(decoy);
    inputs.push_back(json{{"input", named("path", target)}});
    inputs.push_back(json(target));
    inputs.push_back(json::object());
    for (const json& input : inputs) {
      // Each shape runs twice, without and with the judged targets in the context. The first run
      // tests what the checks see, the second what the tool does once it is bound to them.
      for (const bool handed_over : {false, true}) {
        SCOPED_TRACE(tf.tool + " " + input.dump() + (handed_over ? " (targets handed over)" : ""));
        ++shapes;
        Tools t;
        t.write(target, "old\n");
        t.write("ok.txt", "old\n");
        // Both files are read first, so that the read-before-change rule does not refuse the call
        // and hide a write to the wrong place.
        t.ok("read_file", {{"path", target}});
        t.ok("read_file", {{"path", "ok.txt"}});
        const auto before = snapshot(t.cwd);
        const std::optional<std::vector<fs::path>> judged = judged_targets(tf.tool, input, t.cwd);
        if (handed_over && judged) t.ctx.write_paths = *judged;
        (void)t.call(tf.tool, input);
        const auto after = snapshot(t.cwd);
        // Collects files that are new or whose bytes differ; a removed file would not appear here.
        std::vector<fs::path> changed;
        for (const auto& [p, text] : after) {
          auto it = before.find(p);
          if (it == before.end() || it->second != text) changed.push_back(p);
        }
        if (!judged) {
          // Counted in the first run alone, so a shape is not counted twice.
          if (!handed_over && input.is_array() && !changed.empty()) ++positional_writes;
          continue;  // asked, or refused where nobody can be asked: see the dispatcher's tests
        }
        for (const fs::path& p : changed) {
          EXPECT_NE(std::find(judged->begin(), judged->end(), p), judged->end()) << p << " was written unjudged";
        }
      }
    }
  }
  // The shapes are real: the tools do write through positional input, which the checks cannot read.
  EXPECT_GE(positional_writes, tools.size());
  EXPECT_GT(shapes, 150u);
}

// A write tool handed the targets its call was judged for writes nowhere else, whatever it reads
// from its input.
TEST(WriteInputShapes, AToolWritesOnlyWhereItsCallWasJudged) {
  Tools t;
  t.write("a.txt", "old\n");
  t.ok("read_file", {{"path", "a.txt"}});
  // The context now allows b.txt alone. a.txt has been read and would otherwise be writable, so
  // its refusals below, by key and by position, come from the judged targets.
  t.ctx.write_paths = std::vector<fs::path>{t.path("b.txt")};
  EXPECT_NE(
      t.err("write_file", {{"path", "a.txt"}, {"content", "x"}}).find("is not the target this call was checked for"),
      std::string::npos);
  EXPECT_NE(
      t.err("edit_file", json::array({"a.txt", "old", "new"})).find("is not the target this call was checked for"),
      std::string::npos);
  EXPECT_EQ(t.read("a.txt"), "old\n");
  t.ok("write_file", {{"path", "b.txt"}, {"content", "x"}});
  EXPECT_EQ(t.read("b.txt"), "x");
  // A list that is set but empty allows no target at all, while the unset list of the earlier
  // tests sets no such limit. The same write to b.txt that passed above is now refused.
  t.ctx.write_paths = std::vector<fs::path>{};
  EXPECT_NE(t.err("write_file", {{"path", "b.txt"}, {"content", "y"}}).find("is not the target"), std::string::npos);
}

}  // namespace
}  // namespace tevra::tools
