/*
 * Turns a background task's record into JSON and back, and keeps it as meta.json in the task's
 * folder. The specialisations in tevra::json set the names and shapes used in the file; the two
 * conversion functions apply them, and the write, read and load functions add the file access.
 * Failures come back as a BgIoError whose kind separates a missing file from bad data and from
 * other errors.
 */
#include "core/background/bg_meta.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/base/known_secrets.h"
#include "core/json/json.h"
#include "core/platform/atomic_write.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"

namespace tevra::json {

namespace bg = tevra::background;

// The array names no enumerators, so position alone ties a string to its value: keep it in the
// order of the enum. The strings end up in stored records, so changing one affects files already
// written.
template <>
struct Describe<bg::BgMode> {
  static constexpr std::string_view name = "BgMode";
  static constexpr std::array<std::string_view, 3> names{"background", "foreground", "sibling_agent"};
};
template <>
struct Describe<bg::BgSource> {
  static constexpr std::string_view name = "BgSource";
  static constexpr std::array<std::string_view, 4> names{"ctrl_b", "dispatch_bg", "dispatch_supervised",
                                                         "dispatch_agent"};
};
template <>
struct Describe<bg::BgStatus> {
  static constexpr std::string_view name = "BgStatus";
  static constexpr std::array<std::string_view, 4> names{"running", "completed", "cancelled", "failed"};
};
template <>
struct Describe<bg::BgCompleted> {
  static constexpr std::string_view name = "Completed";
  static inline const auto fields = std::tuple{};
};
template <>
struct Describe<bg::BgFailed> {
  using R = bg::BgFailed;
  static constexpr std::string_view name = "Failed";
  static inline const auto fields = std::tuple{field("error", &R::error)};
};
template <>
struct Describe<bg::BgCancelled> {
  static constexpr std::string_view name = "Cancelled";
  static inline const auto fields = std::tuple{};
};
// The tag sits in the same object as the fields of the chosen alternative: a failure is written as
// an object with "kind" set to "failed" next to "error", while a completion or a cancellation has
// "kind" alone.
template <>
struct Describe<bg::BgOutcome> {
  static constexpr std::string_view name = "BgOutcome";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 3> tags{"completed", "failed", "cancelled"};
};

// A value that is not a string and a string that does not parse give different errors, the second
// carrying the parser's own text. Writing goes through format_utc_z().
template <>
struct Codec<bg::UtcTime> {
  static std::string expecting() { return "an RFC 3339 formatted date and time string"; }
  static Status read(Reader& r, const Value& v, bg::UtcTime& out) {
    if (v.kind != Kind::kString) return std::unexpected(r.invalid_type(v, expecting()));
    auto t = base::parse_rfc3339(v.text);
    if (!t) return std::unexpected(r.custom(std::string(t.error().to_string()), v));
    out.at = *t;
    return {};
  }
  static void write(Writer& w, const bg::UtcTime& t) { w.string(bg::format_utc_z(t.at)); }
};

// A record without `mode` reads as background, and one without `keep_after_task` as false. An
// unset optional field is left out of the file. Give a new field a default or make it optional if
// records already on disk must still be read.
template <>
struct Describe<bg::BgMeta> {
  using R = bg::BgMeta;
  static constexpr std::string_view name = "BgMeta";
  static inline const auto fields = std::tuple{field("cwd", &R::cwd),
                                               field("command", &R::command),
                                               field("started_at", &R::started_at),
                                               field("mode", &R::mode, with_default(bg::BgMode::kBackground)),
                                               field("label", &R::label, omit_if_none),
                                               field("prompt", &R::prompt, omit_if_none),
                                               field("source", &R::source, omit_if_none),
                                               field("parent_session_path", &R::parent_session_path, omit_if_none),
                                               field("session_path", &R::session_path, omit_if_none),
                                               field("keep_after_task", &R::keep_after_task, with_default(false)),
                                               field("status", &R::status, omit_if_none),
                                               field("dispatched_at", &R::dispatched_at, omit_if_none),
                                               field("completed_at", &R::completed_at, omit_if_none),
                                               field("result_summary", &R::result_summary, omit_if_none),
                                               field("outcome", &R::outcome, omit_if_none)};
};

}  // namespace tevra::json

namespace tevra::background {

namespace fs = std::filesystem;

namespace {

// ENOTDIR counts as not found too: a part of the path is no folder, so no record can be there. The
// code is kept in the text as well, so code 2 ends in "(os error 2)".
BgIoError os_failure(int code) {
  auto kind = code == ENOENT || code == ENOTDIR ? BgIoError::Kind::kNotFound : BgIoError::Kind::kOther;
  return BgIoError{kind, platform::errno_text(code) + " (os error " + std::to_string(code) + ")", code};
}

}  // namespace

// Swaps a closing "+00:00" for "Z", so 10:00:00+00:00 becomes 10:00:00Z; text with another ending
// is returned as it is.
std::string format_utc_z(base::Instant t) {
  std::string text = base::format_rfc3339_utc(t);
  constexpr std::string_view kUtc = "+00:00";
  if (text.ends_with(kUtc)) text.replace(text.size() - kUtc.size(), kUtc.size(), "Z");
  return text;
}

std::string_view bg_mode_name(BgMode mode) { return json::enum_name(mode); }
std::string_view bg_source_name(BgSource source) { return json::enum_name(source); }
std::string_view bg_status_name(BgStatus status) { return json::enum_name(status); }

std::expected<std::string, BgIoError> bg_meta_to_json(const BgMeta& meta) {
  auto text = json::to_json_line(meta);
  if (!text) return std::unexpected(BgIoError{BgIoError::Kind::kInvalidData, text.error().to_string(), 0});
  // Every writer of the record goes through here: a prompt, a command or a summary holding a value
  // known to be secret is written masked, as the session log would hold it.
  return base::mask_known_secrets_in_json(*text);
}

// Bad JSON and JSON of the wrong shape both give kInvalidData, with code 0 as no system call
// failed. Values masked on writing stay masked here, so a record read back can differ from the one
// passed in.
std::expected<BgMeta, BgIoError> bg_meta_from_json(std::string_view text) {
  auto meta = json::read_json_text<BgMeta>(text, json::Family::kJsonText);
  if (!meta) return std::unexpected(BgIoError{BgIoError::Kind::kInvalidData, meta.error().to_string(), 0});
  return std::move(*meta);
}

std::expected<fs::path, BgIoError> bg_meta_path(std::string_view task_id) {
  auto dir = bg_task_dir_for_id(task_id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "meta.json";
}

// Replaces the whole record, so a caller that changes one field must pass the others along with
// it.
std::expected<void, BgIoError> bg_meta_write(std::string_view task_id, const BgMeta& meta) {
  auto path = bg_meta_path(task_id);
  if (!path) return std::unexpected(path.error());
  fs::path parent = path->parent_path();
  if (parent.empty()) return std::unexpected(BgIoError{BgIoError::Kind::kOther, "meta path missing parent", 0});
  // Serialise first: a record that cannot be written leaves nothing behind, not even a folder.
  auto text = bg_meta_to_json(meta);
  if (!text) return std::unexpected(text.error());
  // The folder holds the task's prompt and, for a shell, its output: private to the user.
  if (auto made = platform::ensure_private_dir(parent); !made) return std::unexpected(os_failure(made.error().code));
  // The replacement is synced before the rename, so a crash between the two leaves either the
  // old record or the new one, never a torn file; a stale temporary file is never read.
  auto written = platform::atomic_write(*path, *text);
  if (!written) {
    // The folder was ensured just above, so ENOENT points to a path that went away since. Unlike
    // in os_failure(), ENOTDIR is kOther here.
    auto kind = written.error().code == ENOENT ? BgIoError::Kind::kNotFound : BgIoError::Kind::kOther;
    return std::unexpected(BgIoError{kind, written.error().to_string(), written.error().code});
  }
  return {};
}

std::expected<BgMeta, BgIoError> bg_meta_read(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return std::unexpected(os_failure(errno));
  std::string bytes;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  // fread() returns 0 both at the end and on an error, and ferror() tells them apart. errno is
  // saved before fclose(), which may overwrite it.
  int code = std::ferror(f) != 0 ? errno : 0;
  std::fclose(f);
  if (code != 0) return std::unexpected(os_failure(code));
  return bg_meta_from_json(bytes);
}

// Has three results: the record, an empty optional when there is none, or an error. A record that
// exists but does not parse is an error, so damage is not taken for absence.
std::expected<std::optional<BgMeta>, BgIoError> bg_meta_load(std::string_view task_id) {
  auto path = bg_meta_path(task_id);
  if (!path) {
    // An invalid id can have no record, so it reads as absent, but only if the root folder is
    // known. Without a root the lookup itself failed, and the caller gets that error.
    if (!bg_task_id_valid(task_id) && bg_root_dir()) return std::optional<BgMeta>{};
    return std::unexpected(path.error());
  }
  auto meta = bg_meta_read(*path);
  if (!meta) {
    if (meta.error().kind == BgIoError::Kind::kNotFound) return std::optional<BgMeta>{};
    return std::unexpected(meta.error());
  }
  return std::optional<BgMeta>(std::move(*meta));
}

}  // namespace tevra::background
