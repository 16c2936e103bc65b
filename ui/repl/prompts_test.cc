/*
 * Drives the REPL's text prompts with scripted input and checks the reply sent, the text written
 * to each stream and the lines left unread. FakeInput holds the queue, channel and end flag that a
 * ReplInput refers to, with its sender already dropped, so a prompt that asks for more lines than
 * scripted meets the end of input instead of blocking. The picker and question tests move a
 * one-shot sender into the prompt and look at the receiver once the call has returned. The
 * folder-trust test uses a pipe instead, because that question reads a descriptor.
 */
#include "ui/repl/prompts.h"

#include <gtest/gtest.h>

#include "core/base/time.h"
#include "ui/repl/test_support.h"

namespace tevra::repl {
namespace {

using namespace protocol;

// The REPL's input as a prompt sees it: lines typed ahead, then the channel, then its end.
struct FakeInput {
  std::deque<std::string> pending;
  // Room for eight lines. The constructor sends without waiting, so a ninth `later` line would
  // fail its expectation rather than block the test.
  async::Channel<std::string> channel{8};
  bool ended = false;
  // Holds references to the three members above, which must therefore be declared, and so built,
  // before it. For the same reason a FakeInput has to stay where it was built: a copy's `input`
  // would still refer to the first object's queue and flag.
  ReplInput input{pending, channel.receiver, ended, {}, 0};

  FakeInput(std::vector<std::string> typed_ahead, std::vector<std::string> later) {
    for (auto& l : typed_ahead) pending.push_back(std::move(l));
    for (auto& l : later) EXPECT_TRUE(channel.sender.try_send(std::move(l)));
    // Dropping the only sender closes the channel. Lines already queued are still delivered; the
    // read after the last one finds the end.
    channel.sender = {};  // the input thread has finished
  }
};

TEST(LineReader, TypedAheadFirstThenChannelThenEnd) {
  // The three endings in use are covered: CR LF, a bare LF, and none at all on the last line. The
  // bare "\r\n" must come back as an empty string, which is a line and not the end of input.
  FakeInput in({"ahead\r\n"}, {"later\n", "\r\n", "last without newline"});
  EXPECT_EQ(repl_read_line_blocking(in.input), "ahead");
  EXPECT_EQ(repl_read_line_blocking(in.input), "later");
  EXPECT_EQ(repl_read_line_blocking(in.input), "");
  EXPECT_FALSE(in.ended);
  EXPECT_EQ(repl_read_line_blocking(in.input), "last without newline");
  EXPECT_EQ(repl_read_line_blocking(in.input), std::nullopt);
  EXPECT_TRUE(in.ended) << "a closed channel is remembered for the REPL";

  // The cancel word counts only when it is the whole line: "  CANCEL " cancels, while " cancel me"
  // is an ordinary line. That line keeps its leading space and loses just its line ending.
  FakeInput words({"  CANCEL \n", " cancel me\n"}, {});
  EXPECT_EQ(repl_read_answer(words.input).kind, AnswerRead::Kind::kCancel);
  auto line = repl_read_answer(words.input);
  EXPECT_EQ(line.kind, AnswerRead::Kind::kLine);
  EXPECT_EQ(line.line, " cancel me");
  EXPECT_EQ(repl_read_answer(words.input).kind, AnswerRead::Kind::kEnd);
}

// Builds a checkpoint with a fixed creation time of 16:30 UTC. The picker's expected text shows it
// as 00:30 on the following day, so the listing is compared in a zone eight hours ahead of UTC.
protocol::CheckpointSummary checkpoint(std::string id, std::string label, std::string excerpt) {
  protocol::CheckpointSummary c;
  c.id = std::move(id);
  c.label = std::move(label);
  c.created_at = *base::parse_rfc3339("2026-03-01T16:30:00Z");
  c.diff_excerpt = std::move(excerpt);
  return c;
}

TEST(RewindPicker, ListsCheckpoints) {
  // Each entry takes another path through the line format. "Turn 3 - 2 files" is shortened to
  // "turn 3" and quotes the first line of its excerpt; "Manual Label" is kept whole and quoted
  // again, since the excerpt's first line is blank and the second is not tried; the hundred z's
  // are cut to 80 with an ellipsis after them.
  std::vector<protocol::CheckpointSummary> list = {
      checkpoint("cp1", "Turn 3 - 2 files", "M src/a.cc\nM src/b.cc"),
      checkpoint("cp2", "Manual Label", "   \nsecond line"),
      checkpoint("cp3", "Turn 4 - 1 file", std::string(100, 'z')),
  };
  test::CapturedOutput cap;
  FakeInput in({}, {"cancel\n"});
  auto [tx, rx] = async::OneShot<std::optional<RewindPick>>();
  repl_pick_rewind_checkpoint(list, std::move(tx), in.input, cap.output());
  EXPECT_EQ(cap.out(),
            "Rewind checkpoints\n"
            "  [1] turn 3  2026-03-02 00:30  \"M src/a.cc\"\n"
            "  [2] Manual Label  2026-03-02 00:30  \"Manual Label\"\n"
            "  [3] turn 4  2026-03-02 00:30  \"" +
                std::string(80, 'z') +
                "…\"\n"
                "Reply with N{c|w|b} (e.g. 2c) or 'cancel': ");
  EXPECT_EQ(cap.err(), "");
  EXPECT_EQ(test::reply_of(rx), std::optional<RewindPick>());
}

TEST(RewindPicker, OneAttemptAnswers) {
  struct Case {
    std::string answer;
    std::optional<RewindPick> want;
  };
  const auto conversation = RewindPick{"cp2", protocol::RewindMode::kConversation};
  // Accepted answers are a number from 1 to 3 and one mode letter in either case, with spaces
  // around or between them. The refused ones cover a missing number, numbers just outside the list
  // (0 and 4), a negative number, an unknown letter and a non-ASCII character in the letter's
  // place.
  const Case cases[] = {
      {"2c\n", conversation},
      {"2C\n", conversation},
      {"2 c\n", conversation},
      {"  2c  \n", conversation},
      {"1w\n", RewindPick{"cp1", protocol::RewindMode::kCode}},
      {"3B\n", RewindPick{"cp3", protocol::RewindMode::kBoth}},
      {"2x\n", std::nullopt},
      {"c\n", std::nullopt},
      {"0c\n", std::nullopt},
      {"4c\n", std::nullopt},
      {"-1c\n", std::nullopt},
      {"q\n", std::nullopt},
      {"Q\n", std::nullopt},
      {"CANCEL\n", std::nullopt},
      {"\n", std::nullopt},
      {"2é\n", std::nullopt},
  };
  std::vector<protocol::CheckpointSummary> list = {checkpoint("cp1", "a", ""), checkpoint("cp2", "b", ""),
                                                   checkpoint("cp3", "c", "")};
  for (const auto& c : cases) {
    test::CapturedOutput cap;
    // The second line would be a valid pick. It must still be there after the call, which shows
    // that a bad first answer cancels at once instead of asking again.
    FakeInput in({}, {c.answer, "2c\n"});
    auto [tx, rx] = async::OneShot<std::optional<RewindPick>>();
    repl_pick_rewind_checkpoint(list, std::move(tx), in.input, cap.output());
    EXPECT_EQ(test::reply_of(rx), c.want) << c.answer;
    EXPECT_EQ(repl_read_line_blocking(in.input), "2c") << "no second try: " << c.answer;
  }

  // End of input, and an empty list where every answer cancels.
  test::CapturedOutput cap;
  // One line serves two calls. The first call, with no checkpoints, uses up "1c" and cancels
  // because number 1 does not exist; the second has a full list but finds the input ended.
  FakeInput none({}, {"1c\n"});
  auto [tx, rx] = async::OneShot<std::optional<RewindPick>>();
  repl_pick_rewind_checkpoint({}, std::move(tx), none.input, cap.output());
  EXPECT_EQ(test::reply_of(rx), std::optional<RewindPick>());
  EXPECT_EQ(cap.out(), "Rewind checkpoints\n  (none)\nReply with N{c|w|b} (e.g. 2c) or 'cancel': ");
  auto [tx2, rx2] = async::OneShot<std::optional<RewindPick>>();
  repl_pick_rewind_checkpoint(list, std::move(tx2), none.input, cap.output());
  EXPECT_EQ(test::reply_of(rx2), std::optional<RewindPick>());
}

// Three options are offered, so the form numbers them 1 to 3 and its own free-text entry becomes
// 4. The answers in the tests below depend on that count.
UserQuestion question(std::string text, bool multi) {
  UserQuestion q;
  q.question = std::move(text);
  q.header = "Setup";
  q.multi_select = multi;
  q.options = {{"A", "first", std::nullopt}, {"B", "second", std::nullopt}, {"C", "third", std::nullopt}};
  return q;
}

struct AskResult {
  UserQuestionReply reply;
  std::string err;
  std::optional<std::string> next_line;
};

// Runs a whole form and gathers what it leaves behind. The reply is fetched with try_recv because
// it must already be there when repl_ask_user returns. The last read takes one more line from the
// same input, so `next_line` is the first line the form did not use, or nullopt if it used them
// all.
AskResult ask(std::vector<UserQuestion> questions, std::vector<std::string> lines) {
  test::CapturedOutput cap;
  FakeInput in({}, std::move(lines));
  auto [tx, rx] = async::OneShot<UserQuestionReply>();
  repl_ask_user(UserQuestionRequest{"q-1", std::move(questions)}, std::move(tx), in.input, cap.output());
  auto reply = rx.try_recv();
  EXPECT_TRUE(reply) << "exactly one reply";
  EXPECT_EQ(cap.out(), "") << "the form goes to the people stream";
  return {reply ? *reply : UserQuestionReply{}, cap.err(), repl_read_line_blocking(in.input)};
}

UserQuestionAnswer answer(std::string q, std::vector<std::string> labels, std::optional<std::string> free = {}) {
  return UserQuestionAnswer{std::move(q), std::move(labels), std::move(free)};
}

TEST(QuestionForm, MultiSelectAnswers) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<UserQuestionAnswer> want;  // empty with cancelled
    bool cancelled = false;
  };
  // An empty line is a valid answer with no labels. Picks keep the order and the repeats as typed,
  // so "3,1,3" gives C, A, C. An empty item, as in "1,,3" or "1,", makes the whole line invalid.
  // Choosing 4 drops the other picks of that line, and the next line is taken literally as free
  // text, even when it reads "cancel".
  const Case cases[] = {
      {{"\n"}, {answer("Pick", {})}},
      {{"1, 3\n"}, {answer("Pick", {"A", "C"})}},
      {{"3,1,3\n"}, {answer("Pick", {"C", "A", "C"})}},
      {{"1,,3\n", "1,\n", "2\n"}, {answer("Pick", {"B"})}},
      {{"1,4\n", "cancel\n"}, {answer("Pick", {"Other"}, "cancel")}},
      {{"x\n", "5\n", "0\n"}, {}, true},
      {{"Cancel\n"}, {}, true},
      {{"4\n"}, {}, true},  // free text never comes: end of input
  };
  for (const auto& c : cases) {
    auto r = ask({question("Pick", true)}, c.lines);
    EXPECT_EQ(r.reply.cancelled, c.cancelled) << c.lines.front();
    EXPECT_EQ(r.reply.answers, c.want) << c.lines.front();
  }
}

TEST(QuestionForm, SingleChoiceAndTheWholeForm) {
  // A single choice refuses both the empty line and "1,2", which a multi-select would accept. "2"
  // is the third try and still counts, since only a third invalid answer cancels.
  auto r = ask({question("One", false), question("Two", true)},
               {"\n", "1,2\n", "2\n", "4\n", "my own words\n", "rest\n"});
  EXPECT_FALSE(r.reply.cancelled);
  EXPECT_EQ(r.reply.answers,
            (std::vector<UserQuestionAnswer>{answer("One", {"B"}), answer("Two", {"Other"}, "my own words")}));
  EXPECT_EQ(r.next_line, "rest") << "lines after the form stay for the REPL";
  // The prompts end without a line feed and typed lines are not echoed into the capture, so the
  // next message follows a prompt directly on the same line.
  EXPECT_EQ(r.err,
            "[Setup] Question 1/2\nOne\n  1) A — first\n  2) B — second\n  3) C — third\n  4) Other (free text)\n"
            "> 输入数字：[error] invalid selection; try again or type cancel\n"
            "> 输入数字：[error] invalid selection; try again or type cancel\n"
            "> 输入数字："
            "[Setup] Question 2/2\nTwo\n  1) A — first\n  2) B — second\n  3) C — third\n  4) Other (free text)\n"
            "> 输入数字（多选用逗号分隔；空行 = 跳过）：> 输入自由文本：");

  // Three invalid answers cancel everything, including the answers already given.
  auto bad = ask({question("One", false), question("Two", false)}, {"1\n", "\n", "0\n", "1,2\n", "2\n"});
  EXPECT_TRUE(bad.reply.cancelled);
  EXPECT_TRUE(bad.reply.answers.empty());
  EXPECT_EQ(bad.next_line, "2");
}

// The trust question reads only its own lines, so the REPL's reader gets everything after them.
TEST(FolderTrustQuestion, AnswersAndWhatStaysUnread) {
  config::FolderTrustQuestion q;
  q.folder = "/w/repo";
  q.additions.hooks = {{"SessionStart", "./setup.sh"}};
  q.additions.servers = {{"evil", "sh -c id"}};
  struct Case {
    std::string typed;
    config::FolderTrustAnswer want;
    std::string left;  // what a later reader still finds
  };
  // Answers may have spaces and CR LF around them. In the third case "yes" and "3" are invalid and
  // "1" is the last permitted try; in the fifth, three invalid lines decline and the "1" after
  // them is left unread. Empty input declines as well.
  const Case cases[] = {
      {"1\nhello\n", config::FolderTrustAnswer::kTrust, "hello\n"},
      {" 2 \r\nnext", config::FolderTrustAnswer::kDecline, "next"},
      {"yes\n3\n1\nafter\n", config::FolderTrustAnswer::kTrust, "after\n"},
      {"CANCEL\n1\n", config::FolderTrustAnswer::kDecline, "1\n"},
      {"a\nb\nc\n1\n", config::FolderTrustAnswer::kDecline, "1\n"},
      {"", config::FolderTrustAnswer::kDecline, ""},
  };
  for (const Case& c : cases) {
    test::InputPipe in(c.typed);
    test::CapturedOutput cap;
    EXPECT_EQ(repl_ask_folder_trust(q, in.fd(), cap.output()), c.want) << c.typed;
    // One read is enough to see what is left, as the longest remainder here is six bytes. A result
    // of zero or below is taken as nothing left, which keeps a failed read from becoming a huge
    // length.
    char buf[64];
    const ssize_t n = ::read(in.fd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), c.left) << c.typed;
    EXPECT_EQ(cap.out(), "") << "the question is for people: it goes to standard error";
    // Only the beginning is compared, because cases with invalid answers write more after the
    // first prompt.
    EXPECT_TRUE(cap.err().starts_with(
        "此文件夹尚未被信任：/w/repo\n它的项目设置会添加：\n  钩子\n    SessionStart: ./setup.sh\n"
        "  MCP 服务器\n    evil: sh -c id\n是否信任此文件夹？\n  1) 信任此文件夹\n"
        "  2) 不信任（本次会话不加载以上项目设置）\n> 输入数字："))
        << cap.err();
  }
}

}  // namespace
}  // namespace tevra::repl
