// Where background tasks live on disk: the program's home folder, its "bg" root and one folder
// per task id. The metadata file and the background store are built on these locations; every
// id that reaches a path here is checked to be one plain path component first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tevra::background {

namespace fs = std::filesystem;

// An I/O failure of the background files: a kind the callers branch on and the display text.
struct BgIoError {
  enum class Kind { kNotFound, kInvalidData, kOther };
  Kind kind = Kind::kOther;
  std::string message;
  int os_code = 0;  // errno when the operating system reported the failure

  std::string to_string() const { return message; }
  static BgIoError not_found(std::string message) { return {Kind::kNotFound, std::move(message), 0}; }
};

// TEVRA_HOME when set and not empty, else ".pavix" in the user's home folder; "no home dir"
// (kind not found) when neither exists.
std::expected<fs::path, BgIoError> tevra_home_dir();
// "bg" in the home folder.
std::expected<fs::path, BgIoError> bg_root_dir();
// The folder of a background shell: its pid in decimal ("-3" for minus three).
std::expected<fs::path, BgIoError> bg_task_dir(std::int32_t pid);

// Entries of the background root that a starter is still making (a task folder before it is
// put under its pid, a foreground command's output that may become a task's log) are named
// ".pending-<starter pid>-<random>"; a scan removes those whose starter is gone.
inline constexpr std::string_view kBgPendingPrefix = ".pending-";
// A fresh such name for this process.
std::string bg_pending_name();

// True for a text usable as one folder name under the root: not empty, not "." or "..", and
// without "/", "\\" or NUL. Ids come from the model and from files, so nothing else may name a
// path.
bool bg_task_id_valid(std::string_view task_id);
// The folder of any task id; an id that is not one plain component is "unknown task id: <id>"
// (kind not found), so it reads as a task that does not exist.
std::expected<fs::path, BgIoError> bg_task_dir_for_id(std::string_view task_id);

}  // namespace tevra::background
