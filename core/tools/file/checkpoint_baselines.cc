/*
 * Records what a file looked like before a turn first changes it. The path is reduced to a key,
 * which makes repeated calls for one file harmless; a missing file is noted as created, and a
 * regular file within the limits has its content stored as a blob whose hash goes into the entry.
 * Anything else ends up in `skipped` with a reason and gets no entry.
 */
#include "core/tools/file/checkpoint_baselines.h"

#include <algorithm>
#include <chrono>

#include "core/base/sha256.h"
#include "core/session/checkpoint.h"
#include "core/tools/file/file_io.h"

namespace tevra::tools {

namespace fs = std::filesystem;

namespace {

base::Instant instant_of(std::optional<FileTime> t) {
  if (!t) return base::Instant{};
  return base::Instant{std::chrono::nanoseconds(*t)};
}

}  // namespace

fs::path checkpoint_key_path(const fs::path& workspace_root, const fs::path& path) {
  fs::path source = path;
  // Compares whole components, so "/wsx/a" does not count as lying under "/ws".
  auto [root_end, path_it] = std::mismatch(workspace_root.begin(), workspace_root.end(), path.begin(), path.end());
  // A trailing empty component of the root ("/proj/") does not stop it from being a prefix.
  if (root_end != workspace_root.end() && root_end->empty() && std::next(root_end) == workspace_root.end()) {
    root_end = workspace_root.end();
  }
  if (!workspace_root.empty() && root_end == workspace_root.end()) {
    source.clear();
    for (auto it = path_it; it != path.end(); ++it) source /= *it;
  }
  fs::path out;
  // Purely lexical: ".." stays in the key, and a path equal to the root gives an empty one.
  for (const auto& c : source) {
    if (c == "." || c.empty()) continue;
    out /= c;
  }
  return out;
}

void CheckpointBaselines::capture(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (!state_) return;
  BaselineState& s = *state_;
  const fs::path key = checkpoint_key_path(s.workspace_root, path);
  // Skipped paths have no entry here, so a later capture tries them again and may add a second
  // skip.
  if (s.files.contains(key.native())) return;

  auto skip = [&](std::uint64_t size, session::SkipReason reason) {
    s.skipped.push_back(session::SkippedCheckpointPath{key, reason, size});
  };
  auto meta = file_metadata(path);
  if (!meta) {
    // Only not-found means created; any other error may hide an existing file, which the turn's
    // end would then report as new.
    if (meta.error().not_found()) {
      s.files.emplace(key.native(),
                      BaselineEntry{key, path, std::nullopt, 0, base::now(), session::SnapshotKind::kCreated});
    } else {
      skip(0, session::SkipReason::kUnreadable);
    }
    return;
  }
  if (!meta->regular) return skip(meta->size, session::SkipReason::kUnreadable);
  if (meta->size > kCheckpointMaxFileBytes) return skip(meta->size, session::SkipReason::kFileTooLarge);
  // Saturates instead of wrapping, since a wrapped sum would look small and pass the turn limit.
  const std::uint64_t total = s.captured_bytes > UINT64_MAX - meta->size ? UINT64_MAX : s.captured_bytes + meta->size;
  if (total > kCheckpointMaxTurnBytes) return skip(meta->size, session::SkipReason::kTurnTooLarge);
  // Read at most one byte past the limit: a file that grew since the metadata was taken must
  // not make the store read without bound.
  auto content = read_regular_file(path, nullptr, kCheckpointMaxFileBytes + 1);
  if (!content) return skip(meta->size, session::SkipReason::kUnreadable);
  if (content->size() > kCheckpointMaxFileBytes) return skip(meta->size, session::SkipReason::kFileTooLarge);
  auto sha = session::checkpoint_store_blob(s.blob_root, *content);
  if (!sha) {
    s.store_failures += 1;
    s.last_store_failure = sha.error().to_string();
    return skip(meta->size, session::SkipReason::kUnreadable);
  }
  // Charged only once the blob is stored, so skipped files use up none of the turn's budget.
  s.captured_bytes = total;
  s.files.emplace(key.native(), BaselineEntry{key, path, *sha, meta->size, instant_of(meta->modified),
                                              session::SnapshotKind::kBaseline});
}

}  // namespace tevra::tools
