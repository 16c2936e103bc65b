#include "core/permissions/obeyed_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "core/base/sha256.h"
#include "core/json/json.h"
#include "core/permissions/protected_files.h"
#include "core/platform/atomic_write.h"
#include "core/platform/busy_sessions.h"
#include "core/platform/file_guard.h"
#include "core/platform/lock_file.h"
#include "core/platform/model_path.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

struct ObeyedRecordFile {
  std::map<std::string, std::string> files;                  // place -> fingerprint
  std::map<std::string, std::vector<std::string>> sessions;  // "<pid>:<start time>" -> the places it watches
  std::vector<std::string> unsettled;                        // watched by a session that did not look last
  // file -> "<inode stamp> <look's time> <SHA-256>": what each file of the places held when it was
  // last read, so that the next look reads only the files whose inode says they changed.
  std::map<std::string, std::string> hashes;
  // place -> what it held when a start named it changed: what `pavix accept-changes` takes.
  std::map<std::string, std::string> named;
  // SHA-256 of the record as written with this field empty: a record that was cut, garbled or
  // edited by hand does not read as one pavix wrote.
  std::string sum;
};

// Which keys a record without a check sum holds: versions before the check sum wrote `files`,
// `sessions` and `unsettled` always (and `hashes` later), never `named` or `sum`.
struct ObeyedRecordKeys {
  std::optional<std::map<std::string, std::string>> files;
  std::optional<std::map<std::string, std::vector<std::string>>> sessions;
  std::optional<std::vector<std::string>> unsettled;
  std::optional<std::map<std::string, std::string>> named;
  std::optional<std::string> sum;
};

}  // namespace
}  // namespace tevra::permissions

namespace tevra::json {
template <>
struct Describe<permissions::ObeyedRecordKeys> {
  using T = permissions::ObeyedRecordKeys;
  static constexpr std::string_view name = "ObeyedRecordKeys";
  static inline const auto fields = std::tuple{
      field("files", &T::files, omit_if_none), field("sessions", &T::sessions, omit_if_none),
      field("unsettled", &T::unsettled, omit_if_none), field("named", &T::named, omit_if_none),
      field("sum", &T::sum, omit_if_none)};
};
template <>
struct Describe<permissions::ObeyedRecordFile> {
  using T = permissions::ObeyedRecordFile;
  static constexpr std::string_view name = "ObeyedRecordFile";
  static inline const auto fields = std::tuple{
      field("files", &T::files, defaulted),         field("sessions", &T::sessions, defaulted),
      field("unsettled", &T::unsettled, defaulted), field("hashes", &T::hashes, defaulted),
      field("named", &T::named, defaulted),         field("sum", &T::sum, defaulted)};
};
}  // namespace tevra::json

namespace tevra::permissions {
namespace {

constexpr std::uint64_t kRecordMaxHashedBytes = 64u << 20;

// How long a look waits for the record's lock: past it the record counts as one that cannot be
// read. Looks take well under a second; what holds the lock longer is no look of pavix's.
constexpr std::chrono::seconds kRecordLockWait{3};

std::optional<std::string> record_read_whole(const std::string& path) {
  // Not blocking: what was swapped for a FIFO since it was looked at is no file to read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

std::string record_stamp_of(const struct stat& st) {
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// The form a fingerprint is written in. Versions before the record's check sum printed a file
// they did not read by its size and times alone, and a folder by its first 4000 entries; a record
// they wrote is compared in their form (record_take_earlier_form).
enum class PrintForm : std::uint8_t { kToday, kEarlier };

constexpr std::size_t kEarlierMaxFolderEntries = 4000;

// A file's print when its contents are not read (past the budget of hashed bytes, or unreadable):
// its inode, size and times; a change of its contents changes its change time, which no program
// can set back.
std::string record_unread_print(const struct stat& st, PrintForm form) {
  if (form == PrintForm::kEarlier) return "file@" + record_stamp_of(st);
  return "file@" + record_stamp_of(st) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_dev);
}

// A file's hash is taken from the last look when its inode shows no change since: the same
// size, times, inode and device, and times older than that look by more than the grain of file
// times (a write within the grain of the look's own reading could leave the times as they were).
constexpr std::int64_t kRecordTimeGrainNs = 3'000'000'000;

std::int64_t record_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Reads the files of one look. `known`: the record's hashes from earlier looks.
class RecordHasher {
 public:
  explicit RecordHasher(const std::map<std::string, std::string>& known) : known_(known) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    taken_ = record_ns(now);
  }

  // "file:<SHA-256>", or "file@<stamp>" past the budget or when it cannot be read.
  std::string file_print(const std::string& path, const struct stat& st, std::uint64_t& budget, PrintForm form) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > budget) return record_unread_print(st, form);
    budget -= size;
    const std::string stamp = record_stamp_of(st) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_dev);
    if (auto sha = known_hash(path, stamp, st)) {
      fresh[path] = known_.at(path);
      return "file:" + *sha;
    }
    auto bytes = record_read_whole(path);
    if (!bytes) return record_unread_print(st, form);
    std::string sha = base::sha256_hex(*bytes);
    fresh[path] = stamp + " " + std::to_string(taken_) + " " + sha;
    return "file:" + sha;
  }

  std::map<std::string, std::string> fresh;  // what this look read or took, as `hashes` holds it

 private:
  std::optional<std::string> known_hash(const std::string& path, const std::string& stamp,
                                        const struct stat& st) const {
    auto it = known_.find(path);
    if (it == known_.end()) return std::nullopt;
    const std::string& entry = it->second;
    const std::size_t first = entry.find(' ');
    const std::size_t second = first == std::string::npos ? std::string::npos : entry.find(' ', first + 1);
    if (second == std::string::npos || entry.compare(0, first, stamp) != 0) return std::nullopt;
    std::int64_t looked = 0;
    const auto r = std::from_chars(entry.data() + first + 1, entry.data() + second, looked);
    if (r.ec != std::errc() || r.ptr != entry.data() + second) return std::nullopt;
    if (record_ns(st.st_mtim) > looked - kRecordTimeGrainNs || record_ns(st.st_ctim) > looked - kRecordTimeGrainNs) {
      return std::nullopt;
    }
    return entry.substr(second + 1);
  }

  const std::map<std::string, std::string>& known_;
  std::int64_t taken_ = 0;
};

// One entry: its kind and what it holds. `budget`: bytes still to hash; past it a file counts
// by its size and times (a change of its contents still changes its change time).
std::string record_entry_print(const std::string& path, const struct stat& st, std::uint64_t& budget,
                               RecordHasher& hasher, PrintForm form) {
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // A file reached through a link is obeyed for what it holds: a change of the file the link
    // names is a change of the place. (The earlier form printed the link's text alone.)
    struct stat reached {};
    if (form == PrintForm::kToday && ::stat(path.c_str(), &reached) == 0 && S_ISREG(reached.st_mode)) {
      return "link:" + target + " " + hasher.file_print(path, reached, budget, form);
    }
    return "link:" + target;
  }
  if (S_ISDIR(st.st_mode)) return "folder";
  if (!S_ISREG(st.st_mode)) return "other";
  return hasher.file_print(path, st, budget, form);
}

// `entries`: those met so far, which the earlier form counts.
void record_folder_lines(const std::string& root, const std::string& folder, std::string& lines, std::uint64_t& budget,
                         RecordHasher& hasher, PrintForm form, std::size_t& entries) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (form == PrintForm::kEarlier && ++entries > kEarlierMaxFolderEntries) return;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    lines += path.substr(root.size()) + "\t" + record_entry_print(path, st, budget, hasher, form) + "\n";
    if (S_ISDIR(st.st_mode)) record_folder_lines(root, path, lines, budget, hasher, form, entries);
  }
}

// What a place holds, in one text: a file's SHA-256, a link's target, a folder's entries with
// theirs, however many, or "missing".
std::string record_fingerprint_with(const std::string& p, RecordHasher& hasher, PrintForm form = PrintForm::kToday) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::uint64_t budget = kRecordMaxHashedBytes;
  if (!S_ISDIR(st.st_mode)) return record_entry_print(p, st, budget, hasher, form);
  std::string lines;
  std::size_t entries = 0;
  record_folder_lines(p, p, lines, budget, hasher, form, entries);
  return "folder:" + base::sha256_hex(lines);
}

std::string record_self_key() {
  return platform::process_identity(::getpid()).value_or(std::to_string(::getpid()) + ":0");
}

std::string record_key_of(const fs::path& path) { return platform::normalize_lexically(path.string()); }

// The keys of the places of `list`, each once, the record itself left out: it changes with every
// look at the others, and only pavix writes it.
std::vector<std::string> record_keys_of(std::span<const fs::path> list) {
  const fs::path self = obeyed_record_path();
  const std::string self_key = record_key_of(self);
  const std::string self_real = platform::resolve_links_allow_missing(self).string();
  std::vector<std::string> out;
  for (const fs::path& place : list) {
    std::string key = record_key_of(place);
    if (key == self_key || platform::resolve_links_allow_missing(place).string() == self_real) continue;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

// What is wrong with the record, when it cannot be taken as pavix wrote it.
struct RecordFault {
  std::string what;
};

// What a look does with a record that cannot be taken: kStrict leaves it as it is and fails
// (named at the next start), kReplace moves it (and a lock file that is no plain file, or that
// is held past the wait) aside and starts a new record.
enum class RecordMode { kStrict, kReplace };

std::string record_sum_of(ObeyedRecordFile record) {
  record.sum.clear();
  auto text = json::to_json_line(record);
  return text ? base::sha256_hex(*text) : std::string();
}

// What stands at the record's name when it is no plain file.
std::string record_kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no plain file";
}

bool record_is_sha256(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A record without a check sum, as the versions before it wrote it: what is wrong with it when it
// is not one of theirs either.
std::optional<std::string> record_earlier_fault(const std::string& text) {
  auto keys = json::read_json_text<ObeyedRecordKeys>(text);
  if (!keys) return "the record does not read: " + keys.error().to_string();
  if (keys->sum) return std::string("the record's check sum is empty");
  if (keys->named) {
    return std::string(
        "the record has no check sum, yet holds `named`, which only the versions that write a check sum write");
  }
  std::vector<std::string> missing;
  if (!keys->files) missing.push_back("`files`");
  if (!keys->sessions) missing.push_back("`sessions`");
  if (!keys->unsettled) missing.push_back("`unsettled`");
  if (missing.empty()) return std::nullopt;
  std::string list = missing.front();
  for (std::size_t i = 1; i < missing.size(); ++i) list += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
  return "the record has no check sum and lacks " + list + ", which every version of pavix writes";
}

// The record at `path` as pavix wrote it, or what is wrong with it. `lock_was_there`: the record's
// lock file stood before this look made it, so a record was written here before. A record of a
// version before the check sum is read as that version wrote it; its `sum` stays empty.
std::expected<ObeyedRecordFile, RecordFault> record_read(const fs::path& path, bool lock_was_there) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(RecordFault{"the record cannot be read: " + platform::errno_text(errno)});
    // None yet: every place is seen for the first time. One that went is no first time.
    if (lock_was_there) return std::unexpected(RecordFault{"the record was removed (its lock file is still there)"});
    return ObeyedRecordFile{};
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(RecordFault{"the record is not a plain file but " + record_kind_text(st.st_mode)});
  }
  errno = 0;
  auto text = record_read_whole(path.string());
  if (!text) {
    return std::unexpected(
        RecordFault{"the record cannot be read" + (errno != 0 ? ": " + platform::errno_text(errno) : std::string())});
  }
  if (text->empty()) return std::unexpected(RecordFault{"the record is empty"});
  auto read = json::read_json_text<ObeyedRecordFile>(*text);
  if (!read) return std::unexpected(RecordFault{"the record does not read: " + read.error().to_string()});
  const std::size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != '{') {
    return std::unexpected(RecordFault{"the record is not the JSON object pavix writes"});
  }
  if (read->sum.empty()) {
    if (auto fault = record_earlier_fault(*text)) return std::unexpected(RecordFault{std::move(*fault)});
    return std::move(*read);
  }
  if (!record_is_sha256(read->sum)) {
    return std::unexpected(RecordFault{"the record's check sum is no SHA-256: it was edited since pavix wrote it"});
  }
  if (read->sum != record_sum_of(*read)) {
    return std::unexpected(
        RecordFault{"the record is not as pavix wrote it: its check sum does not match what it holds (edited since)"});
  }
  return std::move(*read);
}

// A record of a version before the check sum, in today's form (defined below).
void record_take_earlier_form(ObeyedRecordFile& record);

// The record under its lock, read and written back by `change`, which says whether it changed it.
// A record that cannot be taken is a fault (kStrict) or is replaced (kReplace).
// `replaced`: told what was wrong with a record that was replaced.
template <class F>
std::expected<void, std::variant<RecordFault, std::string>> record_with_record(
    F&& change, RecordMode mode, std::optional<std::string>* replaced = nullptr) {
  using Failure = std::variant<RecordFault, std::string>;
  const fs::path path = obeyed_record_path();
  if (auto made = platform::ensure_private_dir(path.parent_path()); !made)
    return std::unexpected(Failure(made.error().to_string()));
  const fs::path lock_path = path.string() + ".lock";
  struct stat lock_st {};
  const bool lock_was_there = ::lstat(lock_path.c_str(), &lock_st) == 0;
  const bool lock_plain = lock_was_there && S_ISREG(lock_st.st_mode);
  if (lock_was_there && !lock_plain) {
    if (mode == RecordMode::kStrict)
      return std::unexpected(Failure(RecordFault{"the record's lock is not a plain file"}));
    if (replaced != nullptr) *replaced = "the record's lock is not a plain file";
    (void)::rename(lock_path.c_str(), platform::aside_name(lock_path).c_str());
  }
  auto lock = platform::LockFile::acquire(lock_path, kRecordLockWait);
  if (!lock && lock.error().timed_out && mode == RecordMode::kReplace) {
    // Whoever holds it keeps a lock on a file no look uses any more.
    if (replaced != nullptr) *replaced = "the record is locked by another process";
    (void)::rename(lock_path.c_str(), platform::aside_name(lock_path).c_str());
    lock = platform::LockFile::acquire(lock_path, kRecordLockWait);
  }
  if (!lock) {
    if (lock.error().timed_out) {
      return std::unexpected(Failure(RecordFault{"the record is locked by another process past " +
                                                 std::to_string(kRecordLockWait.count()) + " s"}));
    }
    return std::unexpected(Failure(RecordFault{"the record cannot be locked: " + lock.error().to_string()}));
  }
  ObeyedRecordFile record;
  // A look that finds no record leaves one, so that a lock file without a record means one went.
  bool fresh = false;
  if (auto read = record_read(path, lock_was_there && lock_plain)) {
    record = std::move(*read);
    // None yet, or one an earlier version wrote: written in today's form whatever the look does.
    fresh = record.sum.empty();
    if (fresh && !record.files.empty()) record_take_earlier_form(record);
  } else if (mode == RecordMode::kStrict) {
    return std::unexpected(Failure(read.error()));
  } else {
    if (replaced != nullptr) *replaced = read.error().what;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && ::rename(path.c_str(), platform::aside_name(path).c_str()) != 0) {
      return std::unexpected(
          Failure("cannot move the record " + path.string() + " aside: " + platform::errno_text(errno)));
    }
  }
  if (!change(record) && !fresh) return {};
  record.sum = record_sum_of(record);
  auto text = json::to_json_line(record);
  if (!text) return std::unexpected(Failure(text.error().to_string()));
  if (auto w = platform::atomic_write(path, *text + "\n"); !w) return std::unexpected(Failure(w.error().to_string()));
  return {};
}

// A failure's text: what is wrong with the record, or what went wrong.
std::string record_failure_text(const std::variant<RecordFault, std::string>& failure) {
  if (const auto* fault = std::get_if<RecordFault>(&failure)) return obeyed_record_path().string() + ": " + fault->what;
  return std::get<std::string>(failure);
}

// Sessions whose process is gone leave their places unsettled. Whether any did.
bool record_settle_dead_sessions(ObeyedRecordFile& record) {
  bool changed = false;
  std::set<std::string> unsettled(record.unsettled.begin(), record.unsettled.end());
  for (auto it = record.sessions.begin(); it != record.sessions.end();) {
    if (platform::process_identity_alive(it->first)) {
      ++it;
      continue;
    }
    unsettled.insert(it->second.begin(), it->second.end());
    it = record.sessions.erase(it);
    changed = true;
  }
  record.unsettled.assign(unsettled.begin(), unsettled.end());
  return changed;
}

bool record_is_unsettled(const ObeyedRecordFile& record, const std::string& key) {
  return std::find(record.unsettled.begin(), record.unsettled.end(), key) != record.unsettled.end();
}

std::string record_what_changed(const std::string& was, const std::string& now) {
  if (was == now) return "unchanged";
  if (was == "missing") return "added";
  if (now == "missing") return "removed";
  return "changed";
}

// What `key` holds now, read through the record's hashes, which learn what this look read: the
// entries at and below `key` are those it met now.
std::string record_fingerprint(ObeyedRecordFile& record, const std::string& key) {
  RecordHasher hasher(record.hashes);
  std::string print = record_fingerprint_with(key, hasher);
  const std::string below = key + "/";
  for (auto it = record.hashes.lower_bound(key); it != record.hashes.end();) {
    if (it->first != key && !it->first.starts_with(below)) {
      // Past the place's own entries ("<key>/..." sort right after "<key>" but for names that
      // continue "<key>" itself, such as "<key>.old", which may come between).
      if (!it->first.starts_with(key)) break;
      ++it;
      continue;
    }
    it = record.hashes.erase(it);
  }
  record.hashes.merge(hasher.fresh);
  return print;
}

void record_take_earlier_form(ObeyedRecordFile& record) {
  // The record itself was a place of the first versions: it changes with every look.
  const std::string self = record_key_of(obeyed_record_path());
  record.files.erase(self);
  std::erase(record.unsettled, self);
  for (auto& [session, places] : record.sessions) std::erase(places, self);
  // A place that holds what the record says, printed that version's way, is printed today's way;
  // one that does not changed since, and stays as it was, to be named where a change counts.
  for (auto& [key, print] : record.files) {
    std::string now = record_fingerprint(record, key);
    if (now == print) continue;
    RecordHasher hasher(record.hashes);
    if (record_fingerprint_with(key, hasher, PrintForm::kEarlier) == print) print = std::move(now);
  }
}

}  // namespace

fs::path obeyed_record_path() {
  if (auto home = platform::env_nonempty("TEVRA_HOME")) return fs::path(*home) / "obeyed_files.json";
  const std::optional<fs::path> folder = platform::user_settings_dir();
  return folder.value_or(fs::path(".pavix")) / "obeyed_files.json";
}

namespace {

// The latest change time of what stands at `place`: a file's or link's own, the latest among a
// folder and everything below it (a folder's changes when an entry comes or goes), and for a place
// that is gone, the nearest folder above it that is there.
std::int64_t record_latest_change_ns(const std::string& place) {
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0) {
    for (fs::path at = fs::path(place).parent_path();; at = at.parent_path()) {
      if (::lstat(at.c_str(), &st) == 0) return record_ns(st.st_ctim);
      if (at == at.parent_path()) return std::numeric_limits<std::int64_t>::max();
    }
  }
  // A link counts by its own change and by that of the file it names, which is what is obeyed.
  const auto with_reached = [](const fs::path& at, const struct stat& own) {
    std::int64_t ns = record_ns(own.st_ctim);
    struct stat reached {};
    if (S_ISLNK(own.st_mode) && ::stat(at.c_str(), &reached) == 0) ns = std::max(ns, record_ns(reached.st_ctim));
    return ns;
  };
  std::int64_t latest = with_reached(place, st);
  if (!S_ISDIR(st.st_mode)) return latest;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(place, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0) latest = std::max(latest, with_reached(it->path(), st));
  }
  // A folder that could not be walked whole may hide a change: it counts as changed now.
  if (ec) return std::numeric_limits<std::int64_t>::max();
  return latest;
}

// The places of `keys` that are unsettled and differ from the record, and, while `busy` holds
// another session's running command, those that differ and changed since the earliest of them
// began (within the grain of file times), in their order; each is noted as named, with what it
// holds now, for `pavix accept-changes` to take. An unsettled one that holds what the record holds
// is settled.
std::vector<ObeyedChange> record_changes(ObeyedRecordFile& record, std::span<const std::string> keys,
                                         std::span<const platform::BusySession> busy) {
  std::vector<ObeyedChange> out;
  for (const std::string& key : keys) {
    const bool unsettled = record_is_unsettled(record, key);
    if (!unsettled && busy.empty()) continue;
    auto known = record.files.find(key);
    if (known == record.files.end()) continue;
    std::string now = record_fingerprint(record, key);
    if (now == known->second) {
      if (unsettled) std::erase(record.unsettled, key);
      continue;
    }
    std::optional<platform::BusySession> running;
    if (!unsettled) {
      // Changed before any running command began: no command of theirs made it.
      const std::int64_t changed = record_latest_change_ns(key);
      auto maker = std::find_if(busy.begin(), busy.end(), [&](const platform::BusySession& b) {
        return changed >= b.since_ns - kRecordTimeGrainNs;
      });
      if (maker == busy.end()) continue;
      running = *maker;
    }
    out.push_back({fs::path(key), record_what_changed(known->second, now), std::move(running)});
    record.named[key] = std::move(now);
  }
  return out;
}

// `keys` taken as they are now, watched by this process.
void record_open(ObeyedRecordFile& record, std::vector<std::string> keys) {
  for (const std::string& key : keys) {
    record.files[key] = record_fingerprint(record, key);
    std::erase(record.unsettled, key);
    record.named.erase(key);
  }
  record.sessions[record_self_key()] = std::move(keys);
}

bool record_below_or_at(const std::string& path, const std::string& key) {
  return path == key || (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/');
}

}  // namespace

std::expected<std::vector<ObeyedChange>, std::string> obeyed_session_start(std::span<const fs::path> list) {
  std::vector<ObeyedChange> out;
  // Looked at before the record: a command that begins after this look began after the start.
  const std::vector<platform::BusySession> busy = platform::busy_sessions(obeyed_record_path().parent_path());
  auto done = record_with_record(
      [&](ObeyedRecordFile& record) {
        (void)record_settle_dead_sessions(record);
        std::vector<std::string> keys = record_keys_of(list);
        out = record_changes(record, keys, busy);
        if (!out.empty()) return true;  // what was named is noted
        record_open(record, std::move(keys));
        return true;
      },
      RecordMode::kStrict);
  if (!done) {
    // A record that cannot be taken is named as a change is: nothing can be compared.
    if (const auto* fault = std::get_if<RecordFault>(&done.error())) {
      return std::vector<ObeyedChange>{{obeyed_record_path(), fault->what}};
    }
    return std::unexpected(record_failure_text(done.error()));
  }
  return out;
}

std::expected<void, std::string> obeyed_session_open(std::span<const fs::path> list) {
  auto done = record_with_record(
      [&](ObeyedRecordFile& record) {
        (void)record_settle_dead_sessions(record);
        record_open(record, record_keys_of(list));
        return true;
      },
      RecordMode::kReplace);
  if (!done) return std::unexpected(record_failure_text(done.error()));
  return {};
}

std::expected<void, std::string> obeyed_session_close(std::span<const fs::path> list, bool outlived) {
  // A file the watch found changed and could not put back stays for the next start to name.
  const std::vector<fs::path> unrestored = platform::unrestored_files();
  auto done = record_with_record(
      [&](ObeyedRecordFile& record) {
        record.sessions.erase(record_self_key());
        (void)record_settle_dead_sessions(record);
        for (const std::string& key : record_keys_of(list)) {
          if (record_is_unsettled(record, key)) continue;
          std::string now = record_fingerprint(record, key);
          auto known = record.files.find(key);
          const bool kept_changed = std::any_of(unrestored.begin(), unrestored.end(),
                                                [&](const fs::path& p) { return record_below_or_at(p.string(), key); });
          if ((outlived || kept_changed) && known != record.files.end() && known->second != now) {
            record.unsettled.push_back(key);
            continue;
          }
          record.files[key] = std::move(now);
        }
        return true;
      },
      RecordMode::kStrict);
  if (!done) return std::unexpected(record_failure_text(done.error()));
  return {};
}

std::expected<std::vector<ObeyedChange>, std::string> obeyed_accept_changes() {
  std::vector<ObeyedChange> out;
  std::optional<std::string> fault;
  auto done = record_with_record(
      [&](ObeyedRecordFile& record) {
        (void)record_settle_dead_sessions(record);
        // Only what a start named, and only while it holds what was named then.
        for (auto it = record.named.begin(); it != record.named.end();) {
          const std::string& key = it->first;
          std::string now = record_fingerprint(record, key);
          if (now != it->second) {
            out.push_back({fs::path(key), "changed again since it was named: not taken"});
            ++it;
            continue;
          }
          auto known = record.files.find(key);
          out.push_back(
              {fs::path(key), known == record.files.end() ? "unchanged" : record_what_changed(known->second, now)});
          record.files[key] = std::move(now);
          std::erase(record.unsettled, key);
          it = record.named.erase(it);
        }
        return true;
      },
      RecordMode::kReplace, &fault);
  if (!done) return std::unexpected(record_failure_text(done.error()));
  if (fault) out.insert(out.begin(), ObeyedChange{obeyed_record_path(), *fault + ": set aside, a new record begins"});
  return out;
}

void obeyed_note_own_write(const fs::path& path) {
  const std::string key = record_key_of(path);
  // Only a file that holds rules can be in the record; anything else is left without a look.
  if (key == record_key_of(obeyed_record_path()) || protected_place(key) < ProtectedPlace::kRuleFile) return;
  (void)record_with_record(
      [&](ObeyedRecordFile& record) {
        auto known = record.files.find(key);
        if (known == record.files.end() || record_is_unsettled(record, key)) return false;
        known->second = record_fingerprint(record, key);
        return true;
      },
      RecordMode::kStrict);
}

}  // namespace tevra::permissions
