// Checkpoints and rewind: the content-addressed blob store of a session, listing the
// checkpoints of a log for the rewind pickers, choosing one, restoring its files and cutting or
// marking the log. Used by the agent loop's /rewind, the sessions subcommand and the pickers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/error.h"
#include "core/session/record.h"
#include "core/session/writer.h"

namespace tevra::session {

using protocol::CheckpointSummary;
using protocol::RewindWarning;

// root / "checkpoints" / "blobs" / first two hex digits / the other 62.
std::filesystem::path checkpoint_blob_path(const std::filesystem::path& root, std::string_view sha);
// True for exactly 64 lowercase hexadecimal digits (the only names a blob may have).
bool is_blob_hash(std::string_view sha);

// Stores `content` as the blob named by its SHA-256 under `root` unless that blob exists: written
// to "tmp-<uuid>" in the blob's folder, flushed, then renamed into place (a blob another writer
// put there first counts as stored). Returns the hash. For the file tools' baseline capture.
std::expected<std::string, SessionError> checkpoint_store_blob(const std::filesystem::path& root,
                                                               std::string_view content);

// What a rewind to a checkpoint restores: the files of that checkpoint and of every later one,
// each path as the oldest of them holds it (its content before the chosen turn), so the files
// come back as they were at one point and not as a mix of turns.
struct RewindTarget {
  std::vector<CheckpointFile> files;                 // by path
  std::vector<SkippedCheckpointPath> skipped_paths;  // paths whose content then was not kept
  std::vector<std::string> invalidated_checkpoint_ids;
};

struct RewindOutcome {
  std::uint64_t restored_files = 0;
  std::uint64_t skipped_files = 0;
  std::vector<std::string> invalidated_checkpoint_ids;
  bool truncated_jsonl = false;
};

// The records of a log in file order; blank lines are skipped. Open and read errors are
// returned, and so is the first line that is not UTF-8 or does not parse (kInvalidData, with the
// parser's message): listing and rewinding act on nothing a log does not plainly say.
std::expected<std::vector<SessionRecord>, SessionError> checkpoint_read_session_records(
    const std::filesystem::path& log_path);

// Up to three "path (modified|postchange|created)" lines, "+N more", "N skipped", joined by "\n".
std::string checkpoint_files_summary(const std::vector<CheckpointFile>& files, std::uint64_t skipped);

// The checkpoints a rewind can go back to, newest first; a rewind mark hides those after it.
std::expected<std::vector<CheckpointSummary>, SessionError> list_checkpoints(const std::filesystem::path& log_path);

// Keeps the entries up to and including the first with `id`; none match → empty.
void checkpoints_truncate_after_id(std::vector<CheckpointSummary>& list, std::string_view id);

// The last checkpoint with `id`, with the files of the checkpoints after it, and their ids.
std::optional<RewindTarget> checkpoint_select_for_rewind(const std::vector<SessionRecord>& records,
                                                         std::string_view id);

// Puts the files back as they were before the checkpoint's turn. Everything is checked before
// any file is touched: hashes must be blob names (empty for created files), paths may not hold
// "..", and every blob must exist. A restored file keeps the mode of the file it replaces.
// Returns the number of files rewritten or removed.
std::expected<std::uint64_t, SessionError> checkpoint_restore_files(const std::filesystem::path& session_dir,
                                                                    const std::filesystem::path& workspace_root,
                                                                    const std::vector<CheckpointFile>& files);

// Cuts the log at the first byte of the checkpoint's line; returns the new length. Lines that
// do not parse are passed over. "checkpoint not found: <id>" (kNotFound) when absent.
std::expected<std::uint64_t, SessionError> session_truncate_at_checkpoint(const std::filesystem::path& log_path,
                                                                          std::string_view id);
// The same, cut where the turn the checkpoint closes began (its prompt and what was sent with
// it); at the checkpoint's line when that start cannot be told.
std::expected<std::uint64_t, SessionError> session_truncate_before_checkpoint_turn(
    const std::filesystem::path& log_path, std::string_view id);

// Read, choose, restore (modes code and both: the checkpoint's files and every later one's), then
// mark (code) or cut: at the checkpoint's line (conversation), where its turn began (both). A log
// line that cannot be read fails it before any change.
// With `live`, the session's shared writer is held locked from the read to the cut or mark, so
// no record appended meanwhile by the running session is lost.
std::expected<RewindOutcome, SessionError> rewind_to_checkpoint(const std::filesystem::path& log_path,
                                                                const std::filesystem::path& workspace_root,
                                                                std::string_view id, RewindMode mode,
                                                                SharedSessionWriter* live = nullptr);

}  // namespace tevra::session
