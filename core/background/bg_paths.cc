/*
 * Builds the locations in layers: the home folder, "bg" below it, then a folder named by a pid or
 * a checked id. A failure to find the home passes upward unchanged, and these lookups create
 * nothing on disk.
 */
#include "core/background/bg_paths.h"

#include <unistd.h>

#include <random>

#include "core/platform/paths.h"

namespace tevra::background {

std::expected<fs::path, BgIoError> tevra_home_dir() {
  // An empty TEVRA_HOME counts as unset, as everywhere else in the program, so that an empty
  // export never puts task folders into whatever folder the process happens to run in.
  if (auto home = platform::env_nonempty("TEVRA_HOME")) return fs::path(*home);
  if (auto home = platform::home_dir()) return *home / ".pavix";
  return std::unexpected(BgIoError::not_found("no home dir"));
}

std::expected<fs::path, BgIoError> bg_root_dir() {
  auto home = tevra_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "bg";
}

std::expected<fs::path, BgIoError> bg_task_dir(std::int32_t pid) {
  auto root = bg_root_dir();
  if (!root) return std::unexpected(root.error());
  return *root / std::to_string(pid);
}

std::string bg_pending_name() {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string suffix;
  std::uint64_t v = rng();
  // Sixteen digits of four bits use up the 64-bit value, lowest digit first: 0x1a gives "a1" and
  // fourteen zeros.
  for (int i = 0; i < 16; ++i, v >>= 4) suffix += kHex[v & 15];
  return std::string(kBgPendingPrefix) + std::to_string(::getpid()) + "-" + suffix;
}

bool bg_task_id_valid(std::string_view task_id) {
  if (task_id.empty() || task_id == "." || task_id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return task_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<fs::path, BgIoError> bg_task_dir_for_id(std::string_view task_id) {
  auto root = bg_root_dir();
  if (!root) return std::unexpected(root.error());
  // Must precede the join, because an absolute right-hand side of the path operator / discards the
  // root.
  if (!bg_task_id_valid(task_id))
    return std::unexpected(BgIoError::not_found("unknown task id: " + std::string(task_id)));
  return *root / std::string(task_id);
}

}  // namespace tevra::background
