// The attachments of the prompt being written, kept in step with the composer text: the
// references are parsed from the text after every change, images the last eight loads do not
// hold are loaded on a worker thread, and the composer shows a label per loaded image and a
// message per warning or failed load. The main loop never waits for a load: it keeps reading
// keys, and a change of the references cancels the loads of the old ones.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/async/cancel_token.h"
#include "core/prompt/attachments.h"
#include "core/protocol/events.h"
#include "ui/tui/app/app.h"

namespace tevra::http {
class Client;
}

namespace tevra::tui::app {

inline constexpr std::size_t kAttachmentCacheSize = 8;

// Loads one reference: blocking, on a worker thread; gives up once `cancel` is cancelled. A
// failure is the text shown to the user.
using AttachmentLoader = std::function<std::expected<protocol::PromptImage, std::string>(
    const prompt::AttachmentSource&, const async::CancelToken& cancel)>;

// The attachments service's loader: files are read, URLs fetched through `client`.
AttachmentLoader attachment_loader(const http::Client& client);

// What a prompt takes, rebuilt from the loaded list and the messages: `image_attachments` and
// `attachment_labels` (one label per image, then the messages).
void rebuild_composer_attachments(TuiApp& app);

class AttachmentRefresh {
 public:
  explicit AttachmentRefresh(AttachmentLoader loader);
  // Cancels what is still loading and waits for the worker.
  ~AttachmentRefresh();
  AttachmentRefresh(const AttachmentRefresh&) = delete;
  AttachmentRefresh& operator=(const AttachmentRefresh&) = delete;

  // Brings the app's attachment fields in step with `text` (the composer's lines joined with
  // "\n"). When every reference is cached or the references did not change, this finishes at
  // once. Otherwise loads start on the worker and the fields keep their values until `finish`;
  // loads already running for the same references are kept, loads for other ones cancelled.
  void resolve(TuiApp& app, std::string_view text);

  bool pending() const { return job_.has_value(); }
  // Ready once the pending loads are done (none when nothing is pending).
  const async::Waitable* done() const;
  // Takes finished loads: successful ones enter the cache, and the fields are set for the text
  // the loads were started for. False when nothing was pending or the loads still run.
  bool finish(TuiApp& app);
  // Gives the pending loads up: nothing of them is cached or reported.
  void cancel();

 private:
  using Loaded = std::vector<std::expected<protocol::PromptImage, std::string>>;
  struct Job {
    prompt::ParsedPrompt parsed;
    std::vector<prompt::AttachmentSource> loading;  // distinct references the cache lacks
    async::CancelToken cancel;
    async::JobHandle<Loaded> handle;
  };
  void apply(TuiApp& app, const prompt::ParsedPrompt& parsed, const std::vector<prompt::AttachmentSource>& loading,
             Loaded loaded);

  AttachmentLoader loader_;
  std::optional<Job> job_;
  async::BlockingPool pool_{1, "tui-attach"};
};

}  // namespace tevra::tui::app
