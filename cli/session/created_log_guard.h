// Start-up creates a new session log before later steps can still fail; an empty log left
// behind would then be the newest session and win --continue. The guard removes a log this run
// created when the run ends before anything (the header first) was written to it.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace tevra::cli {

class CreatedLogGuard {
 public:
  CreatedLogGuard() = default;
  // Watches `path`, a log this run has just created.
  explicit CreatedLogGuard(std::filesystem::path path) : path_(std::move(path)) {}
  CreatedLogGuard(CreatedLogGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  CreatedLogGuard& operator=(CreatedLogGuard&& other) noexcept;
  CreatedLogGuard(const CreatedLogGuard&) = delete;
  CreatedLogGuard& operator=(const CreatedLogGuard&) = delete;
  // Removes the log when it is still empty, and then its session folder and scratchpad when
  // they are empty.
  ~CreatedLogGuard() { remove_if_empty(); }

  // The session is under way; the log stays whatever it holds.
  void keep() { path_.reset(); }
  // Removes the log now when it is still empty; afterwards the guard watches nothing.
  void remove_if_empty();

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace tevra::cli
