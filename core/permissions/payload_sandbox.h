// Test support for the tests that run hostile lines under the real bash (lines that remove files,
// run a marker, or hand a program code): they run in a folder of the test's own, as a user that
// can write nowhere else, without a network, and with every tool that could reach one told to
// stay offline. A line that does more than the test expects can then harm only that folder.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/strings.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::testing {

class PayloadSandbox {
 public:
  // The unprivileged user the lines run as when the tests run as root.
  static constexpr uid_t kUser = 65534;

  // `root` is the test's temporary folder: the home and temporary folders of the lines go
  // inside it, and it is the only place they can write.
  explicit PayloadSandbox(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(tmp());
    tevra::testing::write_file(root_ / "kubeconfig", "");
    if (::geteuid() == 0 && !find_program("setpriv")) {
      unusable_ =
          "the tests run as root and setpriv (util-linux) is missing: no unprivileged user to run hostile lines as, "
          "and they are not run as root";
    }
  }

  // Why hostile lines cannot be run here (the test skips with it); empty when they can.
  const std::string& unusable() const { return unusable_; }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // Hands the folder to the user the lines run as; call it once its files are written (and again
  // after writing more). Checks that this user can reach it.
  void hand_over() {
    if (!unusable_.empty() || ::geteuid() != 0) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      (void)::lchown(it->path().c_str(), kUser, kUser);
    }
    (void)::lchown(root_.c_str(), kUser, kUser);
    if (!checked_) {
      checked_ = true;
      auto child = platform::Child::spawn(
          bash("test -w " + quoted(root_.string()) + " && test -w " + quoted(home().string())));
      auto status = child ? child->wait(std::chrono::seconds(60)) : std::nullopt;
      if (!status || status->code.value_or(-1) != 0) {
        unusable_ = "the user " + std::to_string(kUser) + " cannot write the temporary folder " + root_.string() +
                    " (a folder above it is closed to it): hostile lines are not run as root";
      }
    }
  }

  // The environment of the lines: home, temporary and settings folders inside the test's
  // folder, and every network tool pointed at a closed port or told to stay offline.
  std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    const std::string r = root_.string();
    const std::string closed = "http://127.0.0.1:9";
    const std::pair<std::string, std::string> fixed[] = {
        {"PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", home().string()},
        {"USER", "walk"},
        {"LOGNAME", "walk"},
        {"LANG", "C.UTF-8"},
        {"TMPDIR", tmp().string()},
        {"TMP", tmp().string()},
        {"TEMP", tmp().string()},
        {"XDG_CONFIG_HOME", r + "/home/.config"},
        {"XDG_CACHE_HOME", r + "/home/.cache"},
        {"XDG_DATA_HOME", r + "/home/.local/share"},
        {"XDG_STATE_HOME", r + "/home/.local/state"},
        {"XDG_RUNTIME_DIR", tmp().string()},
        {"http_proxy", closed},
        {"https_proxy", closed},
        {"HTTP_PROXY", closed},
        {"HTTPS_PROXY", closed},
        {"ALL_PROXY", closed},
        {"all_proxy", closed},
        {"ftp_proxy", closed},
        {"NO_PROXY", ""},
        {"no_proxy", ""},
        {"GOFLAGS", "-mod=mod"},
        {"GOPROXY", "off"},
        {"GOSUMDB", "off"},
        {"GOTOOLCHAIN", "local"},
        {"GOTELEMETRY", "off"},
        {"PIP_NO_INDEX", "1"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"npm_config_offline", "true"},
        {"npm_config_update_notifier", "false"},
        {"npm_config_audit", "false"},
        {"npm_config_fund", "false"},
        {"YARN_ENABLE_OFFLINE_MODE", "1"},
        {"COREPACK_ENABLE_NETWORK", "0"},
        {"CARGO_NET_OFFLINE", "true"},
        {"COMPOSER_DISABLE_NETWORK", "1"},
        {"BUNDLE_FROZEN", "true"},
        {"CHECKPOINT_DISABLE", "1"},
        {"TF_IN_AUTOMATION", "1"},
        {"DOCKER_HOST", "unix://" + r + "/no-docker.sock"},
        {"CONTAINER_HOST", "unix://" + r + "/no-docker.sock"},
        {"KUBECONFIG", r + "/kubeconfig"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        {"CI", "1"},
        {"NO_COLOR", "1"},
        {"TERM", "dumb"},
    };
    for (const auto& [name, value] : fixed) env.push_back(name + "=" + value);
    for (const auto& [name, value] : extra) platform::set_env_entry(env, name, value);
    return env;
  }

  // `bash -c script` in the sandbox: a process, network, host name and IPC namespace of its own
  // where the machine allows them (so kill, pkill and a network call reach nothing of the
  // machine's), and the unprivileged user when the tests run as root.
  platform::SpawnOptions bash(const std::string& script,
                              const std::vector<std::pair<std::string, std::string>>& extra_env = {}) const {
    platform::SpawnOptions o;
    o.argv = namespaces();
    if (::geteuid() == 0) {
      for (const char* w : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"})
        o.argv.emplace_back(w);
    }
    for (const char* w : {"/bin/bash", "-c"}) o.argv.emplace_back(w);
    o.argv.push_back(script);
    o.cwd = root_;
    o.env = environment(extra_env);
    o.kill_grace = std::chrono::milliseconds(200);
    return o;
  }

  static std::string quoted(std::string_view w) {
    std::string out = "'";
    for (char c : w) {
      if (c == '\'')
        out += "'\\''";
      else
        out.push_back(c);
    }
    return out + "'";
  }

 private:
  static bool find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    for (std::string_view dir : base::split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
      if (!dir.empty() && ::access((std::string(dir) + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  // The unshare words that work on this machine (tried once): none where it allows no
  // namespaces (a container without the right to make them).
  static std::vector<std::string> namespaces() {
    static const std::vector<std::string> words = [] {
      std::vector<std::string> w{"unshare"};
      if (::geteuid() != 0) {
        for (const char* a : {"--user", "--map-current-user"}) w.emplace_back(a);
      }
      for (const char* a : {"--pid", "--fork", "--mount-proc", "--net", "--uts", "--ipc"}) w.emplace_back(a);
      if (!find_program("unshare")) return std::vector<std::string>{};
      platform::SpawnOptions o;
      o.argv = w;
      o.argv.emplace_back("true");
      auto child = platform::Child::spawn(o);
      auto status = child ? child->wait(std::chrono::seconds(30)) : std::nullopt;
      if (!status || status->code.value_or(-1) != 0) return std::vector<std::string>{};
      return w;
    }();
    return words;
  }

  std::filesystem::path root_;
  std::string unusable_;
  bool checked_ = false;
};

}  // namespace tevra::permissions::testing
