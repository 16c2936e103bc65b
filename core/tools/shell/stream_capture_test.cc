#include "core/tools/shell/stream_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/async/channel.h"
#include "core/base/known_secrets.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools::shell {
namespace {

TEST(StreamCapture, KeepsThirtyThousandBytesAndCountsAll) {
  StreamCapture exact;
  exact.append(std::string(29999, 'a'));
  exact.append("b");
  EXPECT_FALSE(exact.truncated());
  EXPECT_EQ(render_stream_text(exact, std::nullopt), std::string(29999, 'a') + "b");

  StreamCapture over;
  over.append(std::string(30001, 'x'));
  EXPECT_TRUE(over.truncated());
  EXPECT_EQ(over.total(), 30001u);
  EXPECT_EQ(over.kept().size(), 30000u);
  std::string text = render_stream_text(over, std::filesystem::path("/s/tool-results/b000000001.txt"));
  EXPECT_EQ(text,
            "<persisted-output>\nOutput too large (29.3KB). Full output saved to: /s/tool-results/b000000001.txt"
            "\n\nPreview (first 2KB):\n" +
                std::string(2048, 'x') + "\n</persisted-output>");
  EXPECT_NE(render_stream_text(over, std::nullopt).find("(29.3KB). Spillover file unavailable.\n\nPreview"),
            std::string::npos);
}

TEST(StreamCapture, PreviewNeverEndsInsideACharacter) {
  StreamCapture c;
  // 2047 ASCII bytes, then a 3-byte character across the 2048 boundary.
  c.append(std::string(2047, 'a') + "\xe2\x82\xac" + std::string(30000, 'b'));
  std::string text = render_stream_text(c, std::nullopt);
  EXPECT_NE(text.find("\n" + std::string(2047, 'a') + "\n</persisted-output>"), std::string::npos);
}

TEST(StreamCapture, SizeTexts) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const Case cases[] = {{17, "17B"},
                        {1023, "1023B"},
                        {1024, "1.0KB"},
                        {30001, "29.3KB"},
                        {1048576, "1.0MB"},
                        {5ULL << 30, "5.0GB"},
                        {UINT64_MAX, "17179869184.0GB"}};
  for (const auto& c : cases) EXPECT_EQ(format_output_size(c.bytes), c.text) << c.bytes;
}

TEST(StreamCapture, SpillPathsAreRandomPerStream) {
  EXPECT_FALSE(spill_path_for(""));
  auto a = spill_path_for("/s/abc.jsonl");
  auto b = spill_path_for("/s/abc.jsonl");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), std::filesystem::path("/s/abc/tool-results"));
  EXPECT_TRUE(std::regex_match(a->filename().string(), std::regex("b[0-9a-z]{9}\\.txt")));
}

// A spill file that cannot take every byte (a full disk: /dev/full here) is given up and
// removed, and no longer named; one that took them all is.
TEST(SpillFile, AFileThatCannotBeWrittenWholeIsGivenUp) {
  testing::TempDir dir("pavix-spill");
  SpillFile whole(dir / "tool-results" / "b1.txt");
  whole.write("all of it");
  whole.flush();
  EXPECT_EQ(whole.intact_path(), dir / "tool-results" / "b1.txt");
  EXPECT_EQ(testing::read_file(dir / "tool-results" / "b1.txt"), "all of it");

  if (std::filesystem::exists("/dev/full")) {
    std::filesystem::create_symlink("/dev/full", dir / "tool-results" / "b2.txt");
    SpillFile full(dir / "tool-results" / "b2.txt");
    full.write("lost");
    full.write("more");
    full.flush();
    EXPECT_EQ(full.intact_path(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "tool-results" / "b2.txt")));
  }

  // A folder that cannot be made: nothing is written, nothing named.
  testing::write_file(dir / "plain", "a file where the folder would go");
  SpillFile nowhere(dir / "plain" / "b3.txt");
  nowhere.write("x");
  EXPECT_EQ(nowhere.intact_path(), std::nullopt);
}

// A file of a command's output keeps its first part, never half a character, and ends with one
// line that says the rest was dropped; nothing is written after it.
TEST(OutputBudget, TheFirstPartIsKeptAndTheFileEndsWithANote) {
  const std::string note = "[pavix kept only the first 10B of this output; the rest was read and dropped]\n";
  struct Case {
    std::vector<std::string> chunks;
    std::string file;
  };
  const Case cases[] = {
      {{"0123456789"}, "0123456789"},                          // exactly the limit: whole, no note
      {{"01234", "56789", ""}, "0123456789"},                  // in pieces
      {{"0123456789x", "more"}, "0123456789\n" + note},        // one byte over
      {{"012345678\n", "x"}, "012345678\n" + note},            // cut after a line break: no empty line
      {{"01234", "5678\xc3\xa9", "z"}, "012345678\n" + note},  // never half a character
      {{std::string(100000, 'y')}, std::string(10, 'y') + "\n" + note},
  };
  for (const Case& c : cases) {
    testing::TempDir dir("pavix-spill");
    const std::filesystem::path spill_path = dir / "tool-results" / "b.txt";
    const std::filesystem::path log_path = dir / "log";
    {
      SpillFile spill(spill_path, 10);
      const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_GE(log_fd, 0);
      OutputLog log(log_fd, 10);
      for (const std::string& chunk : c.chunks) {
        spill.write(chunk);
        log.write(chunk);
      }
      spill.flush();
      const bool cut = c.file.ends_with(note);
      EXPECT_EQ(spill.intact_path(), spill_path);
      EXPECT_EQ(spill.kept_only(), cut ? std::optional<std::uint64_t>(10) : std::nullopt) << c.file;
    }
    EXPECT_EQ(testing::read_file(spill_path), c.file);
    EXPECT_EQ(testing::read_file(log_path), c.file);
  }
}

// The model is told the size of the whole output and that the file holds only its first part.
TEST(StreamCapture, TheBlockSaysWhenTheFileHoldsOnlyTheFirstPart) {
  StreamCapture c;
  c.append(std::string(3 << 20, 'q'));
  const std::string text = render_stream_text(c, std::filesystem::path("/s/tool-results/b1.txt"), 1 << 20);
  EXPECT_TRUE(
      text.starts_with("<persisted-output>\nOutput too large (3.0MB). Only the first 1.0MB was kept; it is "
                       "saved to: /s/tool-results/b1.txt\n\nPreview (first 2KB):\nqq"))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("q\n</persisted-output>"));
}

TEST(OutputPump, LiveLinesAndTheUnterminatedTail) {
  testing::TempDir tmp;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto channel = async::Channel<protocol::AgentEvent>(16);
  auto capture = std::make_shared<StreamCapture>();
  auto spill = std::make_shared<SpillFile>(tmp.path() / "r" / "b.txt");
  {
    OutputPump pump(fds[0], capture, spill, LiveOutput{"c1", channel.sender});
    ASSERT_EQ(::write(fds[1], "one\n", 4), 4);
    auto first = channel.receiver.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<protocol::ev::ToolPartialOutput>(*first).chunk, "one\n");
    EXPECT_EQ(std::get<protocol::ev::ToolPartialOutput>(*first).call_id, "c1");
    ASSERT_EQ(::write(fds[1], "tail", 4), 4);
    ::close(fds[1]);
    join_pumps({&pump}, std::chrono::seconds(10));
    EXPECT_TRUE(pump.finished());
  }
  auto tail = channel.receiver.try_recv();
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::get<protocol::ev::ToolPartialOutput>(*tail).chunk, "tail");
  spill->flush();
  EXPECT_EQ(testing::read_file(tmp.path() / "r" / "b.txt"), "one\ntail");
  EXPECT_EQ(capture->kept(), "one\ntail");
}

// A known secret never reaches the files the output is kept in (the spill file, a task's log),
// also where it is cut between two reads; the capture keeps the bytes, masked with the result.
TEST(OutputPump, KnownSecretsAreMaskedInTheFilesKept) {
  base::register_known_secret("sc-spill-secret-9f8e7d6c5b");
  testing::TempDir tmp;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::filesystem::path log_path = tmp.path() / "task.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  auto capture = std::make_shared<StreamCapture>();
  auto spill = std::make_shared<SpillFile>(tmp.path() / "r" / "b.txt");
  {
    OutputPump pump(fds[0], capture, spill, std::nullopt, std::make_shared<OutputLog>(log_fd));
    ASSERT_EQ(::write(fds[1], "key=sc-spill-sec", 16), 16);
    ::usleep(50 * 1000);  // two reads, as a command's output may come
    ASSERT_EQ(::write(fds[1], "ret-9f8e7d6c5b end", 18), 18);
    ::close(fds[1]);
    join_pumps({&pump}, std::chrono::seconds(10));
  }
  spill->flush();
  const std::string masked = "key=" + std::string(base::kKnownSecretMask) + " end";
  EXPECT_EQ(testing::read_file(tmp.path() / "r" / "b.txt"), masked);
  EXPECT_EQ(testing::read_file(log_path), masked);
  EXPECT_EQ(capture->kept(), "key=sc-spill-secret-9f8e7d6c5b end");
}

TEST(OutputPump, StoppedPumpReadsNoMore) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto capture = std::make_shared<StreamCapture>();
  {
    OutputPump pump(fds[0], capture, nullptr, std::nullopt);
    ASSERT_EQ(::write(fds[1], "early", 5), 5);
    // The writer keeps the pipe open, like a grandchild that outlives the shell.
    for (int i = 0; i < 1000 && capture->total() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    join_pumps({&pump}, std::chrono::milliseconds(50));
    ASSERT_EQ(::write(fds[1], "late", 4), 4);
  }
  ::close(fds[1]);
  EXPECT_EQ(capture->kept(), "early");
}

}  // namespace
}  // namespace tevra::tools::shell

namespace tevra::tools::shell {
namespace {

TEST(OutputPump, UnsentLiveTextStaysBounded) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto channel = async::Channel<protocol::AgentEvent>(16);
  auto capture = std::make_shared<StreamCapture>();
  std::thread writer([fd = fds[1]] {
    std::string block(1 << 16, 'z');
    for (int i = 0; i < 32; ++i) (void)!::write(fd, block.data(), block.size());
    ::close(fd);
  });
  {
    OutputPump pump(fds[0], capture, nullptr, LiveOutput{"c1", channel.sender});
    join_pumps({&pump}, std::chrono::seconds(30));
  }
  writer.join();
  EXPECT_EQ(capture->total(), 32u << 16);
  auto tail = channel.receiver.try_recv();
  ASSERT_TRUE(tail);
  EXPECT_LE(std::get<protocol::ev::ToolPartialOutput>(*tail).chunk.size(), 64u * 1024);
}

}  // namespace
}  // namespace tevra::tools::shell
