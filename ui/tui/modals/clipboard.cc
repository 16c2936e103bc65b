#include "ui/tui/modals/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/base/base64.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/process.h"
#include "core/platform/sigpipe.h"

namespace tevra::tui {

namespace {

constexpr std::string_view kClipboardLogTarget = log::targets::kUiTuiClipboard;

// Writes all of `text` to a non-blocking descriptor; gives up after `stall_limit` without
// progress or when the reader has gone.
void write_bounded(int fd, std::string_view text, std::chrono::milliseconds stall_limit) {
  platform::SigpipeBlocked no_sigpipe;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(stall_limit.count()));
    if (ready == 0) {
      TEVRA_DEBUG(kClipboardLogTarget, "clipboard program stopped reading; giving up on it");
      return;
    }
    if (ready < 0 && errno != EINTR) return;
  }
}

}  // namespace

const std::vector<std::vector<std::string>>& clipboard_programs() {
  static const std::vector<std::vector<std::string>> programs = {{"wl-copy"}, {"xclip", "-selection", "clipboard"}};
  return programs;
}

std::string osc52_sequence(std::string_view text, bool bel) {
  return "\x1b]52;c;" + base::base64_encode(text) + (bel ? "\x07" : "\x1b\\");
}

std::optional<std::string> hand_to_clipboard_program(std::string_view text, std::chrono::milliseconds stall_limit) {
  for (const auto& argv : clipboard_programs()) {
    platform::SpawnOptions options;
    options.argv = argv;
    options.stdin_mode = platform::Stdio::pipe;
    options.new_session = true;  // it has no business with our terminal
    auto child = platform::Child::spawn(options);
    if (!child) continue;
    write_bounded(child->stdin_fd(), text, stall_limit);
    child->close_stdin();
    // It may keep serving the clipboard for as long as it likes (wl-copy does); the background
    // waiter reaps it when it ends.
    child->detach();
    return argv.front();
  }
  return std::nullopt;
}

void hand_to_clipboard_program_async(std::string text) {
  try {
    // Detached: nothing waits for a copy, and the UI's exit must not wait for a slow program.
    // The write is bounded, so the thread ends by itself.
    std::thread([text = std::move(text)] {
      ::pthread_setname_np(::pthread_self(), "clipboard-copy");
      try {
        (void)hand_to_clipboard_program(text);
      } catch (const std::exception& e) {
        TEVRA_WARN(kClipboardLogTarget, "clipboard copy failed", log::str("e", e.what()));
      } catch (...) {
        TEVRA_WARN(kClipboardLogTarget, "clipboard copy failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    TEVRA_WARN(kClipboardLogTarget, "cannot start the clipboard copy", log::str("e", e.what()));
  }
}

}  // namespace tevra::tui
