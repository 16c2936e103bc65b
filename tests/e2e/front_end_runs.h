// Test support for end-to-end runs of the real pavix through its non-terminal front ends: a
// plain headless run, an --sse run with a host that answers its questions and closes its input
// after the last frame, and the line REPL on a pipe. Every run is bounded; a run still going at
// its deadline is killed and reported as not ended. Used by the tests beside it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process.h"
#include "core/platform/sigpipe.h"
#include "tests/support/testing/paths.h"

namespace tevra::cli::runs {

// Where a run happens and what it is given.
struct RunPlace {
  std::filesystem::path home;                                           // HOME and TEVRA_HOME
  std::filesystem::path work;                                           // its working folder
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // further variables
  // Shell text run before pavix starts (limits such as `ulimit -f`); pavix then runs under sh.
  std::string shell_prefix;
  std::chrono::seconds limit{90};
};

struct Ended {
  bool in_time = false;
  int code = -1;
  std::string out, err;
  std::vector<std::pair<std::string, nlohmann::json>> frames;  // --sse: name and data, in order
  bool final_frame = false;                                    // --sse: a last `done` or `error` came
};

inline platform::SpawnOptions spawn_options(const RunPlace& place, const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  if (place.shell_prefix.empty()) {
    o.argv = {std::string(testing::pavix_bin())};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
  } else {
    o.argv = {"/bin/sh", "-c", place.shell_prefix + "; exec \"$0\" \"$@\"", std::string(testing::pavix_bin())};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
  }
  o.cwd = place.work;
  auto env = platform::current_environment();
  for (const char* name : {"TEVRA_LOG", "TEVRA_TRACE_FILE", "PAVIX_MANAGED_DIR"}) {
    platform::set_env_entry(env, name, std::nullopt);
  }
  platform::set_env_entry(env, "HOME", place.home.string());
  platform::set_env_entry(env, "TEVRA_HOME", place.home.string());
  platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
  for (const auto& [name, value] : place.env) platform::set_env_entry(env, name, value);
  o.env = std::move(env);
  o.stdin_mode = platform::Stdio::pipe;
  o.stdout_mode = platform::Stdio::pipe;
  o.stderr_mode = platform::Stdio::pipe;
  return o;
}

// Reads both outputs until they end or `deadline`; `on_out` sees standard output as it comes
// (what it leaves in its argument is kept for the next call).
inline void pump(platform::Child& child, std::chrono::steady_clock::time_point deadline, Ended& r,
                 const std::function<void(std::string&)>& on_out) {
  int fds[2] = {child.release_stdout(), child.release_stderr()};
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string pending;
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2];
    nfds_t n = 0;
    for (int fd : fds) {
      if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
    }
    if (::poll(p, n, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      char buf[65536];
      for (;;) {
        const ssize_t got = ::read(fds[i], buf, sizeof buf);
        if (got > 0) {
          (i == 0 ? pending : r.err).append(buf, static_cast<std::size_t>(got));
          if (i == 0) r.out.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        break;
      }
    }
    if (on_out) on_out(pending);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

inline Ended finish(platform::Child& child, std::chrono::steady_clock::time_point deadline, Ended r) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto status = child.wait(std::max(left, std::chrono::milliseconds(1)));
  r.in_time = status.has_value();
  if (!status) status = child.kill_group();
  r.code = status->code.value_or(-1);
  return r;
}

// A plain headless run with nothing on its standard input.
inline Ended run_plain(const RunPlace& place, const std::vector<std::string>& args) {
  auto child = platform::Child::spawn(spawn_options(place, args));
  if (!child) return {};
  child->close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + place.limit;
  Ended r;
  pump(*child, deadline, r, nullptr);
  return finish(*child, deadline, std::move(r));
}

// An --sse run (args must hold --sse) with a host on the other end: it answers every permission
// question with `decision` ("allow" or "deny"), and closes its input once the run's last frame
// has come, as a host does.
inline Ended run_sse(const RunPlace& place, const std::vector<std::string>& args, const std::string& decision) {
  auto child = platform::Child::spawn(spawn_options(place, args));
  if (!child) return {};
  const auto deadline = std::chrono::steady_clock::now() + place.limit;
  Ended r;
  platform::SigpipeBlocked no_sigpipe;
  pump(*child, deadline, r, [&](std::string& pending) {
    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
      const std::string frame = pending.substr(0, end);
      std::string name, data;
      for (std::size_t at = 0; at < frame.size();) {
        const std::size_t nl = std::min(frame.find('\n', at), frame.size());
        const std::string line = frame.substr(at, nl - at);
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) data = line.substr(6);
        at = nl + 1;
      }
      const nlohmann::json value = nlohmann::json::parse(data, nullptr, false);
      r.frames.emplace_back(name, value);
      if (name == "permission_ask" && value.is_object() && child->stdin_fd() >= 0) {
        const std::string line = nlohmann::json{{"type", "permission_decision"},
                                                {"request_id", value.value("request_id", "")},
                                                {"decision", decision}}
                                     .dump() +
                                 "\n";
        [[maybe_unused]] const ssize_t w = ::write(child->stdin_fd(), line.data(), line.size());
      }
      const bool last = name == "error" ||
                        (name == "done" && value.is_object() && value.value("reason", "") != "tool_use");
      if (last) {
        r.final_frame = true;
        child->close_stdin();
      }
    }
  });
  return finish(*child, deadline, std::move(r));
}

// The line REPL on a pipe, given `lines` and then the end of its input.
inline Ended run_repl(const RunPlace& place, const std::vector<std::string>& args, const std::string& lines) {
  auto child = platform::Child::spawn(spawn_options(place, args));
  if (!child) return {};
  {
    platform::SigpipeBlocked no_sigpipe;
    [[maybe_unused]] const ssize_t w = ::write(child->stdin_fd(), lines.data(), lines.size());
    child->close_stdin();
  }
  const auto deadline = std::chrono::steady_clock::now() + place.limit;
  Ended r;
  pump(*child, deadline, r, nullptr);
  return finish(*child, deadline, std::move(r));
}

inline std::string tail(const std::string& s, std::size_t n = 1500) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// What a failure message shows of a run.
inline std::string shown(const Ended& r) {
  return "\n--- stderr (end) ---\n" + tail(r.err) + "\n--- stdout (end) ---\n" + tail(r.out);
}

}  // namespace tevra::cli::runs
