// The metadata record of one background task, `meta.json` in its folder: who started it, where,
// what it runs and how it ended. The only definition of the file format; dispatch, the monitor,
// bg_cancel, bg_status, the snapshot, the store and the `bg` subcommand all go through here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/background/bg_paths.h"
#include "core/base/time.h"

namespace tevra::background {

enum class BgMode : std::uint8_t { kBackground, kForeground, kSiblingAgent };
enum class BgSource : std::uint8_t { kCtrlB, kDispatchBg, kDispatchSupervised, kDispatchAgent };
enum class BgStatus : std::uint8_t { kRunning, kCompleted, kCancelled, kFailed };

struct BgCompleted {
  bool operator==(const BgCompleted&) const = default;
};
struct BgFailed {
  std::string error;
  bool operator==(const BgFailed&) const = default;
};
struct BgCancelled {
  bool operator==(const BgCancelled&) const = default;
};
// Written {"kind":"completed"}, {"kind":"failed","error":...}, {"kind":"cancelled"}.
using BgOutcome = std::variant<BgCompleted, BgFailed, BgCancelled>;

// A time written in UTC with "Z" and the shortest exact fraction; read from any RFC 3339 offset.
struct UtcTime {
  base::Instant at{};
  bool operator==(const UtcTime&) const = default;
};
std::string format_utc_z(base::Instant t);

struct BgMeta {
  std::string cwd;
  std::string command;
  std::string started_at;  // kept as text, never parsed
  BgMode mode = BgMode::kBackground;
  std::optional<std::string> label;
  std::optional<std::string> prompt;
  std::optional<BgSource> source;
  std::optional<std::filesystem::path> parent_session_path;
  std::optional<std::filesystem::path> session_path;
  bool keep_after_task = false;
  std::optional<BgStatus> status;
  std::optional<UtcTime> dispatched_at;
  std::optional<UtcTime> completed_at;
  std::optional<std::string> result_summary;
  std::optional<BgOutcome> outcome;
  bool operator==(const BgMeta&) const = default;
};

std::string_view bg_mode_name(BgMode mode);  // "background", "foreground", "sibling_agent"
std::string_view bg_source_name(BgSource source);
std::string_view bg_status_name(BgStatus status);

// The record as the file holds it: compact JSON, fields in declared order, absent ones left out,
// the values known to be secret masked (known_secrets).
// Fails ("path contains invalid UTF-8 characters") when a path is not UTF-8.
std::expected<std::string, BgIoError> bg_meta_to_json(const BgMeta& meta);
// The lenient reader: unknown members skipped, duplicates refused, null as absent for the
// optional fields, the positional array form; errors with " at line L column C".
std::expected<BgMeta, BgIoError> bg_meta_from_json(std::string_view text);

// meta.json in the folder of `task_id`; an id that is not one plain path component is not found.
std::expected<std::filesystem::path, BgIoError> bg_meta_path(std::string_view task_id);
// Creates the folder and replaces meta.json atomically (temporary file, sync, rename), so a
// reader or a crash at any moment sees the whole old or the whole new record.
std::expected<void, BgIoError> bg_meta_write(std::string_view task_id, const BgMeta& meta);
// Reads one metadata file; a missing file is kind not found.
std::expected<BgMeta, BgIoError> bg_meta_read(const std::filesystem::path& path);
// None when the task (or its meta.json) does not exist, or the id cannot name a task.
std::expected<std::optional<BgMeta>, BgIoError> bg_meta_load(std::string_view task_id);

}  // namespace tevra::background
