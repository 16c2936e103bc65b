// One run of the real pavix executable for end-to-end tests: in a working folder, with HOME and
// TEVRA_HOME in a temporary folder, logging and telemetry switched off unless asked, standard
// input fed (or /dev/null), and every wait bounded. Binaries that include this link
// pavix_platform.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/process.h"
#include "core/platform/sigpipe.h"
#include "tests/support/testing/paths.h"

namespace tevra::testing {

struct PavixRun {
  int code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct PavixRunOptions {
  std::filesystem::path bin;
  std::filesystem::path cwd;
  std::filesystem::path home;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (or unset) on top
  std::optional<std::string> input;                                     // standard input, else /dev/null
  std::chrono::seconds limit{60};
};

inline PavixRun run_pavix(const PavixRunOptions& o, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv.push_back(o.bin.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = o.cwd;
  auto env = platform::current_environment();
  platform::set_env_entry(env, "HOME", o.home.string());
  platform::set_env_entry(env, "TEVRA_HOME", o.home.string());
  platform::set_env_entry(env, "TEVRA_LOG", std::nullopt);
  platform::set_env_entry(env, "TEVRA_TRACE_FILE", std::nullopt);
  platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
  for (const auto& [name, value] : o.env) {
    if (value) {
      platform::set_env_entry(env, name, *value);
    } else {
      platform::set_env_entry(env, name, std::nullopt);
    }
  }
  options.env = std::move(env);
  if (o.input) options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(options);
  PavixRun r;
  if (!child) {
    r.err = "spawn: " + child.error().to_string();
    return r;
  }
  if (o.input) {
    // Small inputs fit in the pipe, so writing before reading cannot stall. A run that exits
    // without reading its input closes the pipe first; that must not end the test binary.
    platform::SigpipeBlocked no_sigpipe;
    [[maybe_unused]] const ssize_t n = ::write(child->stdin_fd(), o.input->data(), o.input->size());
    child->close_stdin();
  }
  platform::ReadOptions read;
  read.timeout = o.limit;
  auto output = platform::read_output(*child, read);
  auto status = child->wait(o.limit);
  r.timed_out = output.timed_out || !status;
  if (!status) status = child->kill_group();
  r.code = status->code.value_or(-1);
  r.out = std::move(output.out);
  r.err = std::move(output.err);
  return r;
}

}  // namespace tevra::testing
