/*
 * Drives the side-question task against a scripted provider and compares the complete list of
 * events, so a missing, extra or reordered event fails. The helper run() turns each event into a
 * short string and can hand back the provider, whose recorded request is then inspected. The last
 * test exercises the code-index sync commands from index_sync.h, with lambdas in place of the
 * engine and local variables as the shared state.
 */
#include "core/prompt/side_question.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/base/utf8.h"
#include "core/prompt/index_sync.h"

namespace tevra::prompt {
namespace {

namespace se = provider::stream_event;

// A provider that plays one scripted stream.
class ScriptedProvider final : public provider::ModelProvider {
 public:
  std::vector<provider::StreamItem> items;
  std::optional<provider::AgentError> refuse;
  // The provider is reached through a pointer to const and send_streaming is const, so recording
  // the request needs a mutable member.
  mutable std::optional<provider::ProviderRequest> seen;

  std::expected<std::unique_ptr<provider::ResponseStream>, provider::AgentError> send_streaming(
      provider::ProviderRequest request, provider::SendOptions, const async::CancelToken&) const override {
    seen = std::move(request);
    if (refuse) return std::unexpected(*refuse);
    struct Stream final : provider::ResponseStream {
      std::deque<provider::StreamItem> q;
      // Running out of items ends the stream without a Stop event, which lets a test cover a
      // stream that simply ends.
      std::optional<provider::StreamItem> next(const async::CancelToken&) override {
        if (q.empty()) return std::nullopt;
        auto x = std::move(q.front());
        q.pop_front();
        return x;
      }
    };
    auto s = std::make_unique<Stream>();
    // The items are copied, not moved, because this method is const and must leave the script as
    // it was.
    s->q.assign(items.begin(), items.end());
    return s;
  }
  std::string_view thinking_label(provider::EffortOverride) const override { return "none"; }
};

// Runs the task on the calling thread, so the log is complete when the call returns and the
// reference captured by `send` outlives its last use.
std::vector<std::string> run(std::vector<provider::StreamItem> items,
                             std::shared_ptr<ScriptedProvider>* out = nullptr) {
  auto p = std::make_shared<ScriptedProvider>();
  p->items = std::move(items);
  std::vector<std::string> log;
  SideQuestionInput in;
  in.question = "why?";
  in.model = "m";
  // Two segments are the minimum that shows the separator in the flattened system text.
  in.segments = {{"a", "A", provider::CacheScope::kGlobal}, {"b", "B", provider::CacheScope::kSession}};
  in.provider = p;
  in.send = [&](SideQuestionEvent e) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The branches are chosen at compile time for each event type; a plain `if` would not
          // compile, since Finished has no fields and the others have different ones.
          if constexpr (std::is_same_v<T, side_event::Started>) log.push_back("started:" + x.question);
          if constexpr (std::is_same_v<T, side_event::Delta>) log.push_back("delta:" + x.text);
          if constexpr (std::is_same_v<T, side_event::Finished>) log.push_back("finished");
          if constexpr (std::is_same_v<T, side_event::Error>) log.push_back("error:" + x.message);
        },
        e);
    return true;
  };
  side_question_task(std::move(in), async::CancelToken());
  if (out) *out = p;
  return log;
}

TEST(SideQuestion, Outcomes) {
  // The kind supplies the "tool error: " prefix in the expected text and the message supplies
  // "cut". The delta before the error is still delivered.
  provider::AgentError broken;
  broken.kind = provider::AgentError::Kind::kTool;
  broken.message = "cut";
  EXPECT_EQ(run({se::TextDelta{"a"}, std::unexpected(broken)}),
            (std::vector<std::string>{"started:why?", "delta:a", "error:tool error: cut"}));
  // A tool call after some text does not spoil the answer: the run ends with finished and the call
  // is not mentioned.
  EXPECT_EQ(run({se::TextDelta{"a"}, se::ToolUseStart{"1", "glob"}, se::Stop{}}),
            (std::vector<std::string>{"started:why?", "delta:a", "finished"}));
  // Neither text nor Stop arrives here. The run ends when the script is exhausted, and the first
  // of the two tools is the one named.
  EXPECT_EQ(run({se::ToolUseStart{"1", "glob"}, se::ToolUseStart{"2", "grep"}}),
            (std::vector<std::string>{"started:why?",
                                      "error:(The model tried to call glob instead of answering directly. Try "
                                      "rephrasing or ask in the main conversation.)"}));
  std::shared_ptr<ScriptedProvider> p;
  // An empty script gives the third outcome, no text and no tool call. This run also hands back
  // its provider for the request checks below.
  EXPECT_EQ(run({}, &p), (std::vector<std::string>{"started:why?", "error:No response received"}));
  ASSERT_TRUE(p->seen.has_value());
  EXPECT_EQ(p->seen->system_text, "A\n\nB");
  EXPECT_TRUE(p->seen->tools.empty());
  // The question has to be in the final message, after the reminder and a blank line.
  const auto& last = std::get<provider::block::Text>(p->seen->messages.back().content[0]).text;
  EXPECT_TRUE(last.starts_with("<system-reminder>This is a side question from the user."));
  EXPECT_TRUE(last.ends_with("</system-reminder>\n\nwhy?"));
}

// The reminder in front of a side question: 1026 characters, opening and closing as fixed.
TEST(SideQuestion, ReminderText) {
  EXPECT_EQ(base::utf8_count(kSideQuestionReminder), 1026u);
  EXPECT_TRUE(kSideQuestionReminder.starts_with(
      "<system-reminder>This is a side question from the user. You must answer this question directly in a single "
      "response."));
  EXPECT_TRUE(
      kSideQuestionReminder.ends_with("Simply answer the question with the information you have.</system-reminder>"));
  for (const char* part : {"IMPORTANT CONTEXT:", "CRITICAL CONSTRAINTS:", "\"previously doing\"",
                           "\"Let me try...\", \"I'll now...\", \"Let me check...\""}) {
    EXPECT_NE(kSideQuestionReminder.find(part), std::string_view::npos) << part;
  }
}

TEST(IndexSync, DisabledEngineAndSkeleton) {
  std::vector<std::string> reports;
  IndexSyncInput in;
  in.workspace_root = "/w";
  // The disabled engine returns an error instead of statistics, and the command must turn it into
  // a readable report, not stay silent.
  in.sync = disabled_index_sync;
  in.report = [&](std::string r) {
    reports.push_back(std::move(r));
    return true;
  };
  index_sync_command(in);
  EXPECT_EQ(reports,
            (std::vector<std::string>{"Code index sync failed: index disabled (feature off or config disabled)."}));

  // Stands in for state shared with other threads, which is why the skeleton and the path set each
  // come with a lock. The input holds plain pointers to these locals, so they must outlive the
  // calls below.
  std::optional<std::string> live = "old";
  std::shared_mutex live_lock;
  std::set<std::string> paths = {"a.c"};
  std::mutex paths_lock;
  // Four different numbers, so that a mix-up of fields would show in the report: 3 scanned, 2
  // indexed, 10 symbols, 7 ms.
  in.sync = [](const std::string&) { return std::expected<IndexSyncStats, IndexError>(IndexSyncStats{3, 2, 10, 7}); };
  // Puts the first recorded path into its result, so "skeleton of a.c" proves that the path set
  // reached the builder; at() would throw if it arrived empty.
  in.skeleton = [](const std::string&, std::uint64_t, const std::vector<std::string>& p) {
    return std::optional<std::string>("skeleton of " + p.at(0));
  };
  in.live_skeleton = &live;
  in.live_skeleton_lock = &live_lock;
  in.recorded_paths = &paths;
  in.recorded_paths_lock = &paths_lock;
  index_sync_command(in);  // injection off: the live skeleton stays
  EXPECT_EQ(reports.back(),
            "Code index sync complete: files_scanned=3, files_indexed=2, symbols_indexed=10, elapsed_ms=7.");
  EXPECT_EQ(live, "old");
  // The same input gives a different result from the command above: here "old" is replaced by the
  // new skeleton.
  index_background_resync(in);  // the re-sync refreshes whatever the setting
  EXPECT_EQ(live, "skeleton of a.c");
}

}  // namespace
}  // namespace tevra::prompt
