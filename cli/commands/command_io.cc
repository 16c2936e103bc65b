/*
 * Holds the input and output helpers the subcommands share. Text is written straight to the file
 * descriptors, files are read whole, and calls interrupted by a signal are repeated. Failures come
 * back as OsError values, except that writes to standard error drop them. The text helpers prepare
 * strings for display, either by stripping control sequences or by padding to a column.
 */
#include "cli/commands/command_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/base/utf8.h"
#include "ui/tui/render/text.h"

namespace tevra::cli {
namespace {

std::expected<void, platform::OsError> write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the part taken is cut off and the rest tried again.
    // Empty text makes no call at all.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error("failed writing to the output"));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, platform::OsError> print_stdout_text(std::string_view text) {
  auto written = write_fd(STDOUT_FILENO, text);
  // Whoever read our output has gone; what they read is all they wanted.
  if (!written && written.error().code == EPIPE) return {};
  return written;
}

void print_stderr_text(std::string_view text) { (void)write_fd(STDERR_FILENO, text); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string terminal_text(std::string_view text, bool terminal) {
  if (!terminal) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    // Stripping goes line by line so that the line breaks themselves survive. For "a\nb" it
    // handles "a", adds the break, then handles "b", where no further break is found and the loop
    // ends.
    const std::size_t nl = text.find('\n');
    out += tui::strip_control_sequences(text.substr(0, nl), false);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::expected<std::string, platform::OsError> working_dir_text() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(platform::OsError{ec.value(), "cannot read the working directory"});
  std::string text = base::utf8_lossy(cwd.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::expected<std::optional<std::string>, platform::OsError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty optional and an empty file is an empty string, so callers can
    // tell them apart; other failures to open are errors.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(platform::last_os_error("cannot open " + path.string()));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      auto error = platform::last_os_error("cannot read " + path.string());
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

std::size_t char_count(std::string_view text) { return base::utf8_count(text); }

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Counts characters, not bytes: "é" is two bytes in UTF-8 but fills one place, so padding by
  // size would come out one space short.
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

TrustOutcome subcommand_folder_trust(const std::filesystem::path& home, const std::filesystem::path& cwd,
                                     CommandOutput& out, bool may_ask) {
  // With may_ask false an empty asker is passed, so there is nothing to put the question with.
  // Notices go to the error text and stay out of the command's own output.
  return settle_folder_trust(home, cwd, may_ask ? line_folder_trust_asker() : FolderTrustAsker{},
                             [&](std::string_view notice) { out.err += notice; });
}

}  // namespace tevra::cli
