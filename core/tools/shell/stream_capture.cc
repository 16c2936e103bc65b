#include "core/tools/shell/stream_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "core/base/known_secrets.h"
#include "core/base/utf8.h"
#include "core/platform/paths.h"
#include "core/session/writer.h"

namespace tevra::tools::shell {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kLivePendingLimit = 64 * 1024;

// Writes every byte, going on after an interrupted write; false on a failure.
bool write_fd(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

OutputBudget::Admitted OutputBudget::admit(std::string_view chunk) {
  Admitted out;
  if (cut_ || chunk.empty()) return out;
  const std::uint64_t room = limit_ - written_;
  if (chunk.size() <= room) {
    out.part = chunk;
  } else {
    // The file ends on a whole character, then the note on a line of its own.
    out.part = base::utf8_cut(chunk, static_cast<std::size_t>(room));
    cut_ = true;
  }
  written_ += out.part.size();
  if (!out.part.empty()) ends_line_ = out.part.back() == '\n';
  if (cut_) {
    out.note = fmt::format("{}[pavix kept only the first {} of this output; the rest was read and dropped]\n",
                           ends_line_ ? "" : "\n", format_output_size(limit_));
  }
  return out;
}

void StreamCapture::append(std::string_view chunk) {
  std::lock_guard lock(mu_);
  std::uint64_t n = chunk.size();
  total_ = total_ > UINT64_MAX - n ? UINT64_MAX : total_ + n;
  if (kept_.size() < kCaptureLimit) {
    std::size_t room = kCaptureLimit - kept_.size();
    kept_.append(chunk.substr(0, room));
    if (chunk.size() <= room) return;
  }
  if (!chunk.empty()) truncated_ = true;
}

std::string StreamCapture::kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}
std::uint64_t StreamCapture::total() const {
  std::lock_guard lock(mu_);
  return total_;
}
bool StreamCapture::truncated() const {
  std::lock_guard lock(mu_);
  return truncated_;
}

std::optional<fs::path> spill_path_for(const fs::path& session_log_path) {
  if (session_log_path.empty()) return std::nullopt;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  constexpr std::uint64_t kMod = 101559956668416ULL;  // 36^9
  std::uint64_t v = rng() % kMod;
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name(9, '0');
  for (int i = 8; i >= 0; --i) {
    name[static_cast<std::size_t>(i)] = kDigits[v % 36];
    v /= 36;
  }
  return session::session_dir_of(session_log_path) / "tool-results" / ("b" + name + ".txt");
}

SpillFile::~SpillFile() { flush(); }

void SpillFile::write(std::string_view chunk) {
  if (chunk.empty()) return;
  std::lock_guard lock(mu_);
  if (failed_ || budget_.cut()) return;
  if (fd_ < 0) {
    // Tool output can hold secrets: the folder is private like the session log beside it.
    if (!platform::ensure_private_dir(path_.parent_path())) return give_up();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return give_up();
  }
  const OutputBudget::Admitted admitted = budget_.admit(chunk);
  if (!write_fd(fd_, admitted.part) || !write_fd(fd_, admitted.note)) return give_up();
  // Past the limit nothing more is written: the descriptor goes at once.
  if (budget_.cut()) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<std::uint64_t> SpillFile::kept_only() const {
  std::lock_guard lock(mu_);
  if (!budget_.cut()) return std::nullopt;
  return budget_.limit();
}

void SpillFile::give_up() {
  failed_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
}

std::optional<fs::path> SpillFile::intact_path() const {
  std::lock_guard lock(mu_);
  if (failed_) return std::nullopt;
  return path_;
}

void SpillFile::flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OutputLog::~OutputLog() {
  if (fd_ >= 0) ::close(fd_);
}

void OutputLog::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  const OutputBudget::Admitted admitted = budget_.admit(chunk);
  // A failed write is dropped; the next chunk tries again.
  if (write_fd(fd_, admitted.part)) (void)write_fd(fd_, admitted.note);
  // Past the limit nothing more is written: the descriptor goes at once.
  if (budget_.cut()) {
    ::close(fd_);
    fd_ = -1;
  }
}

OutputPump::OutputPump(int fd, std::shared_ptr<StreamCapture> capture, std::shared_ptr<SpillFile> spill,
                       std::optional<LiveOutput> live, std::shared_ptr<OutputLog> log)
    : fd_(fd), capture_(std::move(capture)), spill_(std::move(spill)), live_(std::move(live)), log_(std::move(log)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] {
    try {
      run();
    } catch (...) {
      // Nothing the pump does should throw; if it does, the capture keeps what it has.
    }
    {
      std::lock_guard lock(done_mu_);
      finished_.store(true);
    }
    done_cv_.notify_all();
  });
}

OutputPump::~OutputPump() {
  stop();
  join();
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void OutputPump::stop() {
  stop_token_.cancel();
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
}

bool OutputPump::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_for(lock, limit, [this] { return finished_.load(); });
}

void OutputPump::join() {
  if (thread_.joinable()) thread_.join();
}

void OutputPump::move_to_log() {
  moved_.store(true);
  live_token_.cancel();
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
}

void OutputPump::send_live(std::string text) {
  protocol::AgentEvent ev = protocol::ev::ToolPartialOutput{live_->call_id, std::move(text)};
  (void)live_->events.send(std::move(ev), live_token_);
}

void OutputPump::run() {
  std::string pending;
  // The live view shows what the call's result will: known secrets masked, also where one is cut
  // between two reads.
  base::KnownSecretStream secrets;
  // What is written to a file (the task log, the spill file) is masked as well.
  base::KnownSecretStream stored;
  struct StoreRest {
    OutputPump& pump;
    base::KnownSecretStream& stored;
    ~StoreRest() {
      const std::string rest = stored.finish();
      if (rest.empty()) return;
      if (pump.log_) pump.log_->write(rest);
      if (pump.spill_ && !pump.moved_.load()) pump.spill_->write(rest);
    }
  } store_rest{*this, stored};
  bool sent_any = false;
  auto last_send = std::chrono::steady_clock::now();
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Without the wake-up descriptor (eventfd refused), look at the stop flag every 100 ms.
    int ready = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, stop_fd_ >= 0 ? -1 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop_token_.is_cancelled()) return;
    if (moved_.load() && live_) {
      // The call has answered: the front end's channel is let go at once, not at the next output.
      live_.reset();
      pending.clear();
      pending.shrink_to_fit();
    }
    if (stop_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(stop_fd_, &count, sizeof count);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) {
      if (live_) pending += base::utf8_lossy(secrets.finish());
      if (live_ && !pending.empty()) send_live(std::move(pending));
      return;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    const std::string masked = stored.feed(chunk);
    if (log_) log_->write(masked);
    if (moved_.load()) continue;
    capture_->append(chunk);
    if (spill_) spill_->write(masked);
    if (!live_) continue;
    // The masking stream holds back a character split between two reads with the tail that may
    // start a secret; the capture keeps the bytes (the result is masked as a whole).
    pending += base::utf8_lossy(secrets.feed(chunk));
    // The live view is only a display: when a flood outruns the one-piece-per-100ms pace (or a
    // stream never prints a line break), the oldest unsent text is dropped so memory stays
    // bounded. The capture and the spill file are not affected.
    if (pending.size() > kLivePendingLimit) {
      std::size_t cut = pending.size() - kLivePendingLimit;
      while (cut < pending.size() && (static_cast<unsigned char>(pending[cut]) & 0xC0) == 0x80) ++cut;
      pending.erase(0, cut);
    }
    auto nl = pending.find('\n');
    auto now = std::chrono::steady_clock::now();
    if (nl != std::string::npos && (!sent_any || now - last_send >= std::chrono::milliseconds(100))) {
      std::string head = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      send_live(std::move(head));
      sent_any = true;
      last_send = std::chrono::steady_clock::now();
    }
  }
}

void join_pumps(const std::vector<OutputPump*>& pumps, std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (OutputPump* p : pumps) {
    std::unique_lock lock(p->done_mu_);
    p->done_cv_.wait_until(lock, deadline, [p] { return p->finished_.load(); });
  }
  for (OutputPump* p : pumps) {
    if (!p->finished()) p->stop();
    p->join();
  }
}

std::string format_output_size(std::uint64_t bytes) {
  constexpr double kKB = 1024.0;
  if (bytes >= 1073741824ULL) return fmt::format("{:.1f}GB", static_cast<double>(bytes) / (kKB * kKB * kKB));
  if (bytes >= 1048576ULL) return fmt::format("{:.1f}MB", static_cast<double>(bytes) / (kKB * kKB));
  if (bytes < 1024) return fmt::format("{}B", bytes);
  return fmt::format("{:.1f}KB", static_cast<double>(bytes) / kKB);
}

std::string render_stream_text(const StreamCapture& capture, const std::optional<fs::path>& spill_path,
                               std::optional<std::uint64_t> kept_only) {
  std::string kept = capture.kept();
  if (!capture.truncated()) return base::utf8_lossy(kept);
  // Masked before the cut, so that a secret the cut would halve shows no part of itself.
  kept = base::mask_known_secrets(kept);
  std::size_t end = std::min(kept.size(), kPreviewBytes);
  // Step back over continuation bytes so the preview never ends inside a character.
  std::string_view preview = base::utf8_cut(kept, end);
  std::string out = "<persisted-output>\nOutput too large (" + format_output_size(capture.total());
  if (spill_path && kept_only) {
    out += "). Only the first " + format_output_size(*kept_only) + " was kept; it is saved to: " + spill_path->string();
  } else if (spill_path) {
    out += "). Full output saved to: " + spill_path->string();
  } else {
    out += "). Spillover file unavailable.";
  }
  out += "\n\nPreview (first 2KB):\n" + base::utf8_lossy(preview) + "\n</persisted-output>";
  return out;
}

}  // namespace tevra::tools::shell
