// The per-turn checkpoint baselines: before a file tool first changes a file in a turn, the
// file's content goes into the session's content-addressed blob store, so the turn's checkpoint
// can put it back. The agent loop opens the state when a turn starts and takes it at the end;
// the file tools capture into it. Capture never fails a tool call: problems become skips. What
// the agent loop calls (open, take, checkpoint_finalize) is defined here in the header, so the
// loop needs no link to the tools' library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/base/time.h"
#include "core/session/record.h"

namespace tevra::tools {

inline constexpr std::uint64_t kCheckpointMaxFileBytes = 5'242'880;
inline constexpr std::uint64_t kCheckpointMaxTurnBytes = 10'485'760;

struct BaselineEntry {
  std::filesystem::path rel_path;  // the key
  std::filesystem::path abs_path;  // as the tool passed it
  std::optional<std::string> sha;  // 64 lowercase hex digits; none for created files
  std::uint64_t size = 0;
  base::Instant mtime{};
  session::SnapshotKind kind = session::SnapshotKind::kBaseline;
  bool operator==(const BaselineEntry&) const = default;
};

struct BaselineState {
  std::filesystem::path workspace_root;  // canonical working folder
  std::filesystem::path blob_root;       // the session log's path without ".jsonl"
  std::vector<session::SkippedCheckpointPath> skipped;
  std::map<std::string, BaselineEntry, std::less<>> files;
  std::uint64_t captured_bytes = 0;
  // Baselines whose blob could not be stored (a full disk): skipped as unreadable, and said.
  std::uint32_t store_failures = 0;
  std::string last_store_failure;
};

// What the turn's end turns into a checkpoint record.
struct FinalizedCheckpoint {
  std::vector<session::CheckpointFile> files;  // sorted by path, component by component
  std::vector<session::SkippedCheckpointPath> skipped;
};

struct CheckpointBaselines {
  // Starts a turn's state (replacing any left over): `working_dir` canonicalised when possible,
  // blobs under `session_log_path` without its extension.
  void open(const std::filesystem::path& working_dir, const std::filesystem::path& session_log_path);
  // Ends the turn's state and hands it over; none when no state was open.
  std::optional<BaselineState> take();
  // Whether a turn's state is open.
  bool is_open() const;

  // Records `path`'s state before its first change in this turn. Never fails.
  void capture(const std::filesystem::path& path);

 private:
  mutable std::mutex mu_;  // held for a whole capture, so concurrent calls see each other's entries
  std::optional<BaselineState> state_;
};

// The key of `path` under `workspace_root`: the part below the root when it lies there, else the
// whole path, with "." components dropped.
std::filesystem::path checkpoint_key_path(const std::filesystem::path& workspace_root,
                                          const std::filesystem::path& path);

// The surviving files of a finished turn (created files that now exist; baselines whose file
// changed or vanished), or none when nothing survived and nothing was skipped.
std::optional<FinalizedCheckpoint> checkpoint_finalize(const BaselineState& state);

// ---- definitions used by the agent loop --------------------------------------------------------

inline void CheckpointBaselines::open(const std::filesystem::path& working_dir,
                                      const std::filesystem::path& session_log_path) {
  BaselineState s;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(working_dir, ec);
  s.workspace_root = ec ? working_dir : canonical;
  s.blob_root = session_log_path;
  if (s.blob_root.extension() == ".jsonl") s.blob_root.replace_extension();
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

inline std::optional<BaselineState> CheckpointBaselines::take() {
  std::lock_guard lock(mu_);
  std::optional<BaselineState> out = std::move(state_);
  state_.reset();
  return out;
}

inline bool CheckpointBaselines::is_open() const {
  std::lock_guard lock(mu_);
  return state_.has_value();
}

inline std::optional<FinalizedCheckpoint> checkpoint_finalize(const BaselineState& state) {
  namespace fs = std::filesystem;
  FinalizedCheckpoint out;
  for (const auto& [key, e] : state.files) {
    std::error_code ec;
    const fs::file_status st = fs::status(e.abs_path, ec);
    const bool exists = !ec && fs::exists(st);
    bool survives = false;
    if (e.kind == session::SnapshotKind::kCreated) {
      survives = exists;
    } else if (!exists || !fs::is_regular_file(st) || fs::file_size(e.abs_path, ec) != e.size || ec) {
      survives = true;  // gone, replaced by something else, or resized
    } else {
      // A regular file (checked above, so a FIFO cannot stall the turn's end) of the same size.
      std::ifstream in(e.abs_path, std::ios::binary);
      std::ostringstream now;
      now << in.rdbuf();
      survives = !in || base::sha256_hex(now.str()) != e.sha.value_or("");
    }
    if (!survives) continue;
    out.files.push_back(session::CheckpointFile{e.rel_path, e.sha.value_or(""), e.size, e.mtime, e.kind});
  }
  std::stable_sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  out.skipped = state.skipped;
  if (out.files.empty() && out.skipped.empty()) return std::nullopt;
  return out;
}

}  // namespace tevra::tools
