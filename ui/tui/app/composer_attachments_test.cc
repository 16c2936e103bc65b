// The prompt's attachments kept in step with the composer text: the cache of the last eight
// loads, failures shown and tried again, and loads on the worker that a change of the
// references gives up (their results neither cached nor shown), while unchanged references keep
// theirs. The loader is a stand-in that counts its calls and can hold a load until released.
#include "ui/tui/app/composer_attachments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/async/wait.h"
#include "ui/tui/app/app_test_support.h"

namespace tevra::tui::app {
namespace {

using namespace std::chrono_literals;
using testing::AppHarness;

// Upper limit for every wait here, so a stuck worker fails a test instead of hanging it.
constexpr auto kBound = 10s;

// Loads "x.png" as an image named "x.png"; names starting with "bad" fail; names starting with
// "slow" wait until released or cancelled.
struct FakeLoader {
  // Shared between the test thread and the worker. The loader is copied into the refresh object
  // and its tasks, so the copies hold this state through a shared_ptr. Fields are read and written
  // under mu.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> calls;
    std::vector<std::string> cancelled;  // loads that saw their token cancelled
    bool released = false;
    int waiting = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  AttachmentLoader loader() const {
    return [state = state](const prompt::AttachmentSource& source,
                           const async::CancelToken& cancel) -> std::expected<protocol::PromptImage, std::string> {
      // std::get throws for any other kind of source, so the tests write only file references.
      const std::string name = std::get<prompt::AttachmentPath>(source).path;
      std::unique_lock lock(state->mu);
      // Counted before the outcome is known, so failed and cancelled loads count as well.
      ++state->calls[name];
      if (name.starts_with("slow")) {
        ++state->waiting;
        state->cv.notify_all();
        // Taking mu before notifying keeps the wakeup from falling between the waiter's check of
        // its condition and its sleep.
        auto reg = cancel.on_cancel([state] {
          std::lock_guard l(state->mu);
          state->cv.notify_all();
        });
        // The wait gives up mu, so the test can inspect the state meanwhile. A timeout falls
        // through and loads the image like any other name.
        state->cv.wait_for(lock, kBound, [&] { return state->released || cancel.is_cancelled(); });
        --state->waiting;
        // Cancellation wins over a release. The waiting count drops and the name is recorded under
        // one hold of mu, so whoever sees the name also sees the lower count.
        if (cancel.is_cancelled()) {
          state->cancelled.push_back(name);
          state->cv.notify_all();
          return std::unexpected("cancelled");
        }
      }
      if (name.starts_with("bad")) return std::unexpected("not found: " + name);
      protocol::PromptImage image;
      image.display_name = name;
      image.media_type = "image/png";
      image.data = "data of " + name;
      image.width = 3;
      image.height = 2;
      return image;
    };
  }
  int calls(const std::string& name) const {
    std::lock_guard lock(state->mu);
    // A name never loaded is inserted with a count of 0.
    return state->calls[name];
  }
  bool wait_waiting(int n) const {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, kBound, [&] { return state->waiting == n; });
  }
  bool wait_cancelled(const std::string& name) const {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, kBound, [&] {
      return std::find(state->cancelled.begin(), state->cancelled.end(), name) != state->cancelled.end();
    });
  }
  void release() const {
    std::lock_guard lock(state->mu);
    // Stays set: later "slow" loads no longer wait.
    state->released = true;
    state->cv.notify_all();
  }
};

std::vector<std::string> names(const std::vector<protocol::PromptImage>& images) {
  std::vector<std::string> out;
  for (const auto& i : images) out.push_back(i.display_name);
  return out;
}

// Resolves and, when loads started, waits (bounded) for them and takes them.
void settle(AttachmentRefresh& r, TuiApp& app, std::string_view text) {
  r.resolve(app, text);
  if (!r.pending()) return;
  const auto deadline = async::real_clock().after(kBound);
  (void)async::select({std::cref(*r.done())}, deadline);
  // A fatal failure in a helper returns from the helper only; the calling test goes on.
  ASSERT_TRUE(r.finish(app)) << "the loads did not finish in time";
}

class AttachmentRefreshTest : public ::testing::Test {
 protected:
  AppHarness h;
  FakeLoader fake;
  // Declared last, so it is built after the fake it takes its loader from and destroyed first,
  // ending the worker while the other members still exist.
  AttachmentRefresh r{fake.loader()};
};

TEST_F(AttachmentRefreshTest, CacheKeepsTheLastEightLoads) {
  settle(r, h.app, "look at @a.png");
  EXPECT_EQ(names(h.app.loaded_attachments), std::vector<std::string>{"a.png"});
  EXPECT_EQ(names(h.app.image_attachments), std::vector<std::string>{"a.png"});
  EXPECT_EQ(h.app.attachment_labels, std::vector<std::string>{"📎 a.png 3×2"});

  settle(r, h.app, "look at @a.png please");
  EXPECT_EQ(fake.calls("a.png"), 1) << "a character that leaves the references alone loads nothing";

  // With no references there is nothing to load, so resolve applies the empty result itself.
  settle(r, h.app, "look at");
  EXPECT_TRUE(h.app.loaded_attachments.empty()) << "a removed reference goes at once";
  EXPECT_TRUE(h.app.attachment_labels.empty());
  EXPECT_FALSE(r.pending());
  settle(r, h.app, "look at @a.png");
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(names(h.app.loaded_attachments), std::vector<std::string>{"a.png"});
  EXPECT_EQ(fake.calls("a.png"), 1) << "adding it back takes the cached copy";

  // With a.png already cached, i1 to i7 fill the eight places and i8 evicts a.png, leaving i1.png
  // at the front.
  for (int i = 1; i <= 8; ++i) settle(r, h.app, "@i" + std::to_string(i) + ".png");
  ASSERT_EQ(h.app.attachment_cache.size(), kAttachmentCacheSize);
  EXPECT_EQ(std::get<prompt::AttachmentPath>(h.app.attachment_cache.front().source).path, "i1.png")
      << "the ninth distinct load pushed the first one out";
  settle(r, h.app, "@a.png");
  EXPECT_EQ(fake.calls("a.png"), 2);
}

TEST_F(AttachmentRefreshTest, NineReferencesInOneTextAllLoad) {
  settle(r, h.app, "@c1.png @c2.png");
  std::string text;
  for (int i = 1; i <= 9; ++i) text += "@c" + std::to_string(i) + ".png ";
  // c1 and c2 come from the cache and seven are loaded: c3 to c8 fill it to eight, then c9 evicts
  // c1, whose image was already copied into the list.
  settle(r, h.app, text);
  EXPECT_EQ(h.app.loaded_attachments.size(), 9u) << "cached ones are not lost to the evictions of new ones";
  EXPECT_EQ(h.app.attachment_cache.size(), kAttachmentCacheSize);
}

TEST_F(AttachmentRefreshTest, FailuresAreShownAndTriedAgain) {
  settle(r, h.app, "@bad.png and @ok.png\nUser attachments:\nfile: notes.txt");
  EXPECT_EQ(names(h.app.loaded_attachments), std::vector<std::string>{"ok.png"});
  // Parser warnings come before load failures, whatever their order in the text.
  EXPECT_EQ(h.app.attachment_messages,
            (std::vector<std::string>{"file: attachments not supported yet", "not found: bad.png"}));
  EXPECT_EQ(h.app.attachment_labels,
            (std::vector<std::string>{"📎 ok.png 3×2", "file: attachments not supported yet", "not found: bad.png"}));
  // The references have to change in between: resolving the same ones again would return early and
  // never retry bad.png.
  settle(r, h.app, "@ok.png");
  settle(r, h.app, "@bad.png and @ok.png");
  EXPECT_EQ(fake.calls("bad.png"), 2) << "a failure is not cached";
  EXPECT_EQ(fake.calls("ok.png"), 1);
}

TEST_F(AttachmentRefreshTest, ChangedReferencesGiveUpPendingLoads) {
  r.resolve(h.app, "@slow1.png");
  ASSERT_TRUE(r.pending());
  // The load must be inside the loader before it is cancelled; a task cancelled earlier skips the
  // loader, and slow1.png would never be recorded.
  ASSERT_TRUE(fake.wait_waiting(1)) << "the load never started";
  EXPECT_TRUE(h.app.loaded_attachments.empty()) << "the fields wait for the load";

  r.resolve(h.app, "@slow1.png and more words");
  EXPECT_TRUE(r.pending()) << "unchanged references keep their load";
  EXPECT_EQ(fake.calls("slow1.png"), 1);

  r.resolve(h.app, "@slow2.png");
  // Waiting for this first makes the next check meaningful: slow1.png has left the waiting count
  // by then, so a count of 1 can only be slow2.png.
  ASSERT_TRUE(fake.wait_cancelled("slow1.png")) << "the old load never saw its token";
  ASSERT_TRUE(fake.wait_waiting(1)) << "the new load never started";
  fake.release();
  const auto deadline = async::real_clock().after(kBound);
  (void)async::select({std::cref(*r.done())}, deadline);
  ASSERT_TRUE(r.finish(h.app));
  EXPECT_EQ(names(h.app.loaded_attachments), std::vector<std::string>{"slow2.png"});
  EXPECT_TRUE(h.app.attachment_messages.empty()) << "a cancelled load reports nothing";
  ASSERT_EQ(h.app.attachment_cache.size(), 1u) << "and is not cached";
  EXPECT_EQ(std::get<prompt::AttachmentPath>(h.app.attachment_cache.front().source).path, "slow2.png");
}

TEST_F(AttachmentRefreshTest, CancelDropsTheLoads) {
  settle(r, h.app, "@a.png");
  r.resolve(h.app, "@slow.png");
  ASSERT_TRUE(fake.wait_waiting(1));
  // The load was never applied, so the app still records a.png as its current reference, and the
  // last resolve below returns without a job.
  r.cancel();
  EXPECT_FALSE(r.pending());
  EXPECT_FALSE(r.finish(h.app));
  EXPECT_EQ(names(h.app.loaded_attachments), std::vector<std::string>{"a.png"}) << "the fields stay as they were";
  settle(r, h.app, "@a.png");
  EXPECT_FALSE(r.pending()) << "back to the references the fields hold: nothing to load";
}

}  // namespace
}  // namespace tevra::tui::app
