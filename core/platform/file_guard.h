// A watch over a few small files that only the user may change while a command the model started
// runs: their state is taken when the first watch opens, and whatever changed without this
// process writing it (atomic_write reports its writes here) and without the user's clearance is
// put back, the changed version moved aside beside it. The shell tools open a watch around each
// command (kept open while a command runs on in the background), and the tool-call dispatcher
// checks the open watches before every batch of calls. A watch may stay open past its command's
// end while what the command left running lives on (to the end of the session at most). While
// any watch is open, the session's entry among the busy sessions (busy_sessions.h) is locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::platform {

// One file put back (or that could not be).
struct PutBack {
  std::filesystem::path path;
  std::optional<std::filesystem::path> kept;  // where the changed version now is
  std::string error;                          // empty when the file holds its old state again
};

// An open watch. Dropping it stops watching without a check.
class FileWatch {
 public:
  explicit FileWatch(std::uint64_t id) : id_(id) {}
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  // Puts back every watched file that changed since it was last seen as good, except the files
  // this watch was cleared to change (taken as they are now); then stops watching. Once only.
  std::vector<PutBack> close();

 private:
  std::uint64_t id_;
  bool closed_ = false;
};

// Starts watching `files` (absolute). A folder among them (not a link to one) is watched as a
// tree, entry by entry, however many it holds: what appears below it is moved aside to a folder
// under `rejected/` in the user's settings folder, what changes or goes is put back (a file whose
// earlier contents were not kept, past a budget of bytes, is told changed and not put back). A
// file counts as changed by the digest of its contents; a look reads again only the files whose
// inode shows a change since they were read. `cleared`:
// files the command may change, by the user's leave (a place in a tree clears the whole tree). Before it starts, the watches already open are checked (check_watched_files), so that
// what a command still running changed is not taken for good.
std::shared_ptr<FileWatch> watch_files(std::span<const std::filesystem::path> files,
                                       std::span<const std::filesystem::path> cleared = {});

// Checks every open watch as FileWatch::close does, keeping them open. Nothing when none is open.
std::vector<PutBack> check_watched_files();

// Whether any watch is open (cheap: for writers that must work out the path they wrote).
bool watching_files();

// This process wrote `path` (where links lead; atomic_write reports every write): an open watch
// takes the new state as good, and the observer is told (not of the watch's own put-backs).
void note_own_write(const std::filesystem::path& path);

// Who else learns of this process's own writes (the record of fingerprints). Set once at start;
// called on the writing thread with no lock of the watch held.
void set_own_write_observer(void (*observer)(const std::filesystem::path& path));

// A name beside `path` that nothing uses: "<name>.rejected-<UTC time>[-n]".
std::filesystem::path aside_name(const std::filesystem::path& path);

// "`<path>` was put back as it was; the changed version is at `<kept>`", or what went wrong.
std::string put_back_text(const PutBack& put_back);

// The kind of the warning event that tells the user of a file put back, and its text.
inline constexpr std::string_view kPutBackWarningKind = "rule_file_put_back";
std::string put_back_warning(const PutBack& put_back);

// The put-backs not yet reported to the model, taken (every check adds its own).
std::vector<PutBack> take_unreported_put_backs();

// The files a check found changed and could not put back, in this process's life: the record of
// what the obeyed files held leaves them for the next start to name.
std::vector<std::filesystem::path> unrestored_files();

// The put-backs not yet told to the user, taken (every check adds its own). Kept apart from
// the model's: whichever check finds a change, on whatever thread, each is told once.
std::vector<PutBack> take_unannounced_put_backs();

}  // namespace tevra::platform
