/*
 * Turns the references found in composer text into loaded images, messages and labels on the app.
 * resolve parses the text and either applies the outcome at once or submits one job to the pool;
 * finish collects that job once it is ready. Both routes end in apply, where the cache and the
 * app's attachment fields are written, so a job given up leaves them untouched. The task works on
 * copies and touches neither the app nor the refresh object.
 */
#include "ui/tui/app/composer_attachments.h"

#include <algorithm>
#include <utility>

#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

// The pointer leads into the cache itself, so use it before its entry can be evicted.
const AttachmentCacheEntry* cached(const TuiApp& app, const prompt::AttachmentSource& source) {
  for (const AttachmentCacheEntry& e : app.attachment_cache)
    if (e.source == source) return &e;
  return nullptr;
}

// Compares with what the fields were last set for, failed loads included, so an edit that leaves
// the references alone does not retry a failure.
bool same_references(const TuiApp& app, const prompt::ParsedPrompt& parsed) {
  return parsed.attachments == app.attachment_refs && parsed.errors == app.attachment_warnings_in;
}

bool same_references(const prompt::ParsedPrompt& a, const prompt::ParsedPrompt& b) {
  return a.attachments == b.attachments && a.errors == b.errors;
}

}  // namespace

AttachmentLoader attachment_loader(const http::Client& client) {
  // The client is held by reference and must outlive every copy of the returned loader.
  return [&client](const prompt::AttachmentSource& source,
                   const async::CancelToken& cancel) -> std::expected<protocol::PromptImage, std::string> {
    auto loaded = prompt::load_prompt_attachments(source, client, cancel);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    protocol::PromptImage image;
    image.media_type = std::move(loaded->media_type);
    image.data = std::move(loaded->data);
    image.width = loaded->width;
    image.height = loaded->height;
    image.display_name = std::move(loaded->display_name);
    if (const auto* path = std::get_if<prompt::AttachmentPath>(&source)) image.source_path = path->path;
    return image;
  };
}

void rebuild_composer_attachments(TuiApp& app) {
  app.image_attachments = app.loaded_attachments;
  app.attachment_labels.clear();
  for (const protocol::PromptImage& image : app.loaded_attachments) {
    app.attachment_labels.push_back("📎 " + clean_one_line(image.display_name) + " " + std::to_string(image.width) +
                                    "×" + std::to_string(image.height));
  }
  for (const std::string& m : app.attachment_messages) app.attachment_labels.push_back(m);
}

AttachmentRefresh::AttachmentRefresh(AttachmentLoader loader) : loader_(std::move(loader)) {}

AttachmentRefresh::~AttachmentRefresh() {
  // Cancelling first lets a load that watches its token return early, before the pool is shut
  // down.
  cancel();
  pool_.shutdown_now();
}

const async::Waitable* AttachmentRefresh::done() const { return job_ ? &job_->handle : nullptr; }

void AttachmentRefresh::cancel() {
  if (!job_) return;
  // The task has its own copy of the token, so it still sees the cancellation after the job is
  // dropped; nothing waits for it here.
  job_->cancel.cancel();
  job_.reset();
}

void AttachmentRefresh::resolve(TuiApp& app, std::string_view text) {
  prompt::ParsedPrompt parsed = prompt::parse_prompt_attachments(text);
  parsed.text.clear();
  if (job_) {
    if (same_references(job_->parsed, parsed)) return;
    cancel();
  }
  // Reached with no job left: going back to the references the fields already stand for needs no
  // work.
  if (same_references(app, parsed)) return;
  std::vector<prompt::AttachmentSource> loading;
  for (const prompt::AttachmentSource& source : parsed.attachments) {
    // A reference written twice is loaded once; apply finds the same result for both.
    if (cached(app, source) == nullptr && std::find(loading.begin(), loading.end(), source) == loading.end())
      loading.push_back(source);
  }
  if (loading.empty()) {
    apply(app, parsed, {}, {});
    return;
  }
  async::CancelToken token;
  auto handle = pool_.submit([loader = loader_, sources = loading, token]() {
    Loaded out;
    for (const prompt::AttachmentSource& source : sources) {
      if (token.is_cancelled()) break;
      out.push_back(loader(source, token));
    }
    return out;
  });
  job_.emplace(Job{std::move(parsed), std::move(loading), std::move(token), std::move(handle)});
}

bool AttachmentRefresh::finish(TuiApp& app) {
  if (!job_ || !job_->handle.ready()) return false;
  Job job = std::move(*job_);
  job_.reset();
  auto loaded = job.handle.wait();
  if (job.cancel.is_cancelled()) return false;
  Loaded results;
  if (loaded) {
    results = std::move(*loaded);
  } else {
    // One copy of the error per source keeps results and sources matched by index, as apply
    // expects.
    results.assign(job.loading.size(), std::unexpected(loaded.error().to_string()));
  }
  apply(app, job.parsed, job.loading, std::move(results));
  return true;
}

void AttachmentRefresh::apply(TuiApp& app, const prompt::ParsedPrompt& parsed,
                              const std::vector<prompt::AttachmentSource>& loading, Loaded loaded) {
  std::vector<protocol::PromptImage> images;
  std::vector<std::string> messages = parsed.errors;
  for (const prompt::AttachmentSource& source : parsed.attachments) {
    // A reference that was not part of the load gives at == loading.size() and is looked up in the
    // cache instead.
    const auto at = static_cast<std::size_t>(std::find(loading.begin(), loading.end(), source) - loading.begin());
    if (at < loading.size()) {
      if (at >= loaded.size()) continue;  // the loads stopped early
      if (loaded[at]) {
        // Copied, not moved: a repeated reference needs the image again, and so does the cache
        // below.
        images.push_back(*loaded[at]);
      } else {
        messages.push_back(loaded[at].error());
      }
    } else if (const AttachmentCacheEntry* hit = cached(app, source)) {
      images.push_back(hit->image);
    }
  }
  // Only now the cache takes the new loads: evicting earlier must not lose a reference above.
  for (std::size_t i = 0; i < loading.size() && i < loaded.size(); ++i) {
    if (!loaded[i]) continue;
    // The oldest load goes first; a cache hit does not move an entry back.
    if (app.attachment_cache.size() >= kAttachmentCacheSize) app.attachment_cache.pop_front();
    app.attachment_cache.push_back({loading[i], std::move(*loaded[i])});
  }
  app.attachment_refs = parsed.attachments;
  app.attachment_warnings_in = parsed.errors;
  app.loaded_attachments = std::move(images);
  app.attachment_messages = std::move(messages);
  rebuild_composer_attachments(app);
}

}  // namespace tevra::tui::app
