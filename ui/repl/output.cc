/*
 * Writes the two streams under one mutex and tracks what the product stream ends with, so that
 * prompt markers and answer paragraphs get line breaks only where needed. Output first settles a
 * deferred marker, then clears marker_open_, because the text now stands behind the marker. Answer
 * text also feeds a short tail, from which the next step or the answer's end works out its line
 * feeds.
 */
#include "ui/repl/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::repl {

ReplOutput::ReplOutput(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd) {
  struct stat a {
  }, b{};
  // Different descriptors can still reach one file, so device and inode are compared; if either
  // fstat fails, the streams count as separate.
  one_stream_ = out_fd == err_fd ||
                (::fstat(out_fd, &a) == 0 && ::fstat(err_fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

void ReplOutput::out(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!text.empty()) settle_locked();
  if (!text.empty()) marker_open_ = false;
  write_all(out_fd_, text);
}

void ReplOutput::prompt_marker() {
  std::lock_guard lock(mu_);
  settle_locked();
  if (defer_marker_) {
    marker_owed_ = true;
    return;
  }
  if (marker_open_) write_all(out_fd_, "\n");
  write_all(out_fd_, "> ");
  marker_open_ = true;
}

void ReplOutput::end_line() {
  std::lock_guard lock(mu_);
  marker_owed_ = false;
  if (marker_open_) write_all(out_fd_, "\n");
  marker_open_ = false;
}

void ReplOutput::defer_prompt_marker(bool on) {
  std::lock_guard lock(mu_);
  if (!on) settle_locked();
  defer_marker_ = on;
}

void ReplOutput::settle_prompt_marker() {
  std::lock_guard lock(mu_);
  settle_locked();
}

// The flag is cleared before writing, so an owed marker is written once however many calls follow.
void ReplOutput::settle_locked() {
  if (!marker_owed_) return;
  marker_owed_ = false;
  if (marker_open_) write_all(out_fd_, "\n");
  write_all(out_fd_, "> ");
  marker_open_ = true;
}

void ReplOutput::err(std::string_view text) {
  std::lock_guard lock(mu_);
  if (one_stream_ && !text.empty()) settle_locked();
  if (one_stream_ && !text.empty()) marker_open_ = false;
  write_all(err_fd_, text);
}

void ReplOutput::answer_text(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  settle_locked();
  if (new_paragraph_) {
    new_paragraph_ = false;
    write_all(out_fd_, base::paragraph_gap(answer_tail_, text));
  }
  write_all(out_fd_, text);
  marker_open_ = false;
  answer_tail_ += text;
  if (answer_tail_.size() > 2) answer_tail_.erase(0, answer_tail_.size() - 2);
  // Blank text alone does not open an answer, so a later step or end adds no line feeds for it.
  if (!base::trim_ws(text).empty()) answer_open_ = true;
}

void ReplOutput::answer_step() {
  std::lock_guard lock(mu_);
  new_paragraph_ = answer_open_;
}

void ReplOutput::end_answer() {
  std::lock_guard lock(mu_);
  if (answer_open_ && !answer_tail_.ends_with('\n')) {
    settle_locked();
    write_all(out_fd_, "\n");
    marker_open_ = false;
  }
  answer_tail_.clear();
  answer_open_ = false;
  new_paragraph_ = false;
}

void ReplOutput::write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Other errors drop the rest of the text.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tevra::repl
