#include "core/platform/system.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "core/platform/paths.h"
#include "core/platform/process.h"

namespace tevra::platform {

namespace {

// A launcher such as xdg-open hands the URL on and exits at once; its exit status says whether
// that worked. A browser started directly keeps running, and is then left to run.
constexpr std::chrono::milliseconds kLaunchCheck{500};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

// The argv for one $BROWSER command: "%s" is the URL, "%%" a percent sign.
std::vector<std::string> browser_argv(std::string_view command, std::string_view url) {
  std::vector<std::string> argv = split_words(command);
  bool placed = false;
  for (auto& word : argv) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '%' && i + 1 < word.size() && (word[i + 1] == 's' || word[i + 1] == '%')) {
        if (word[i + 1] == 's') {
          out += url;
          placed = true;
        } else {
          out += '%';
        }
        ++i;
      } else {
        out += word[i];
      }
    }
    word = std::move(out);
  }
  if (!argv.empty() && !placed) argv.emplace_back(url);
  return argv;
}

// Empty on success, else why this command did not open the URL.
std::string launch(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  auto child = Child::spawn(options);
  if (!child) return child.error().to_string();
  if (auto status = child->wait(kLaunchCheck)) {
    if (status->success()) return {};
    return options.argv.front() + " ended with " + status->to_string();
  }
  child->detach();
  return {};
}

}  // namespace

std::string_view platform_name() { return "linux"; }

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::expected<std::string, OsError> hostname() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::unexpected(last_os_error("cannot read the host name"));
  return std::string(buffer);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<TerminalSize> terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

std::expected<void, std::string> open_url(std::string_view url) {
  // A URL is handed over as an argument; one that starts with "-" would be read as an option.
  if (url.empty() || url.front() == '-') return std::unexpected("cannot open \"" + std::string(url) + "\": not a URL");

  std::vector<std::string> failures;
  if (auto browser = env_nonempty("BROWSER")) {
    std::string_view list = *browser;
    std::size_t pos = 0;
    while (pos <= list.size()) {
      std::size_t end = list.find(':', pos);
      if (end == std::string_view::npos) end = list.size();
      auto argv = browser_argv(list.substr(pos, end - pos), url);
      pos = end + 1;
      if (argv.empty()) continue;
      std::string failure = launch(std::move(argv));
      if (failure.empty()) return {};
      failures.push_back(std::move(failure));
    }
  }
  std::string failure = launch({"xdg-open", std::string(url)});
  if (failure.empty()) return {};
  failures.push_back(std::move(failure));

  std::string message = "could not open a browser";
  for (std::size_t i = 0; i < failures.size(); ++i) message += (i == 0 ? ": " : "; ") + failures[i];
  return std::unexpected(message);
}

}  // namespace tevra::platform
