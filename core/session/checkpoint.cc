#include "core/session/checkpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/base/ids.h"
#include "core/base/known_secrets.h"
#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/platform/paths.h"
#include "core/session/lines.h"
#include "core/session/session_internal.h"

namespace tevra::session {

namespace {

namespace fs = std::filesystem;

std::string_view kind_display(SnapshotKind k) {
  switch (k) {
    case SnapshotKind::kBaseline: return "modified";
    case SnapshotKind::kPostchange: return "postchange";
    case SnapshotKind::kCreated: return "created";
  }
  return "modified";
}

std::expected<std::string, SessionError> read_blob(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io(errno, "cannot read checkpoint blob " + p.string()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(io(err, "cannot read checkpoint blob " + p.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `bytes` to a new temporary file beside `target` and renames it over the target.
std::expected<void, SessionError> replace_file(const fs::path& target, const std::string& bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io(ec.value(), "cannot create " + parent.string()));
  // The record holds no mode: keep the one the file has now (a script stays executable).
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  fs::path tmp = parent / ("tmp-" + base::uuid_v4().simple());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(io(errno, "cannot create " + tmp.string()));
  std::string_view rest(bytes);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(io(err, "cannot write " + tmp.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (keep_mode) (void)::fchmod(fd, mode);  // umask aside
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(io(err, "cannot flush " + tmp.string()));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io(err, "cannot rename " + tmp.string() + " to " + target.string()));
  }
  return {};
}

bool has_dotdot(const fs::path& p) {
  for (const fs::path& part : p) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

fs::path checkpoint_blob_path(const fs::path& root, std::string_view sha) {
  std::string_view head = sha.substr(0, std::min<std::size_t>(2, sha.size()));
  std::string_view tail = sha.size() > 2 ? sha.substr(2) : std::string_view();
  return root / "checkpoints" / "blobs" / std::string(head) / std::string(tail);
}

std::expected<std::string, SessionError> checkpoint_store_blob(const fs::path& root, std::string_view content) {
  std::string sha = base::sha256_hex(content);
  fs::path blob = checkpoint_blob_path(root, sha);
  if (exists_no_follow(blob)) return sha;
  fs::path folder = blob.parent_path();
  if (auto st = platform::ensure_private_dir(folder); !st) return std::unexpected(SessionError::from_os(st.error()));
  fs::path tmp = folder / ("tmp-" + base::uuid_v4().simple());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io(errno, "cannot create " + tmp.string()));
  std::string_view rest = content;
  int err = 0;
  while (!rest.empty() && err == 0) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = n < 0 ? errno : EIO;
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), blob.c_str()) != 0) {
    err = errno;
    if (exists_no_follow(blob)) err = 0;
  }
  ::unlink(tmp.c_str());  // gone after a rename; removed otherwise
  if (err != 0) return std::unexpected(io(err, "cannot store checkpoint blob " + blob.string()));
  return sha;
}

bool is_blob_hash(std::string_view sha) {
  if (sha.size() != 64) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<std::vector<SessionRecord>, SessionError> checkpoint_read_session_records(const fs::path& log_path) {
  std::vector<SessionRecord> records;
  std::optional<SessionError> failure;
  auto st = for_each_line(log_path, [&](std::string_view raw, std::uint64_t) {
    std::string_view line = strip_cr(raw);
    if (base::trim_ws(line).empty()) return true;
    // A rewind acts on what the log says; a line it cannot read (a torn rewind mark, say) could
    // change which checkpoints stand, so it fails before anything is changed.
    if (!base::utf8_is_valid(line)) {
      failure = SessionError::invalid_data("stream did not contain valid UTF-8");
      return false;
    }
    auto r = session_record_parse_line(line);
    if (!r) {
      failure = SessionError::invalid_data(r.error().to_string());
      return false;
    }
    records.push_back(std::move(*r));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (failure) return std::unexpected(std::move(*failure));
  return records;
}

std::string checkpoint_files_summary(const std::vector<CheckpointFile>& files, std::uint64_t skipped) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < files.size() && i < 3; ++i) {
    items.push_back(files[i].path.string() + " (" + std::string(kind_display(files[i].snapshot_kind)) + ")");
  }
  if (files.size() > 3) items.push_back("+" + std::to_string(files.size() - 3) + " more");
  if (skipped != 0) items.push_back(std::to_string(skipped) + " skipped");
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

void checkpoints_truncate_after_id(std::vector<CheckpointSummary>& list, std::string_view id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) {
      list.resize(i + 1);
      return;
    }
  }
  list.clear();
}

std::expected<std::vector<CheckpointSummary>, SessionError> list_checkpoints(const fs::path& log_path) {
  auto records = checkpoint_read_session_records(log_path);
  if (!records) return std::unexpected(records.error());
  std::vector<CheckpointSummary> list;
  // The newest prompt the user typed before each checkpoint: the turn it closes.
  std::string prompt;
  for (const SessionRecord& r : *records) {
    if (const auto* m = std::get_if<rec::UserMessage>(&r); m && m->origin == MessageOrigin::kUserInput) {
      prompt = m->content;
    } else if (const auto* cp = std::get_if<rec::Checkpoint>(&r)) {
      std::uint64_t skipped = cp->skipped_paths.size();
      CheckpointSummary& s = list.emplace_back();
      s.id = cp->id;
      s.label = cp->label;
      s.prompt = prompt;
      s.created_at = cp->created_at;
      s.file_count = cp->files.size();
      s.diff_excerpt = checkpoint_files_summary(cp->files, skipped);
      if (skipped != 0) {
        s.warning.emplace();
        s.warning->message = std::to_string(skipped) + " paths skipped during checkpoint; not restored";
        s.warning->skipped_paths = skipped;
      }
    } else if (const auto* mark = std::get_if<rec::RewindMark>(&r)) {
      checkpoints_truncate_after_id(list, mark->checkpoint_id);
    }
  }
  std::reverse(list.begin(), list.end());
  return list;
}

std::optional<RewindTarget> checkpoint_select_for_rewind(const std::vector<SessionRecord>& records,
                                                         std::string_view id) {
  std::optional<RewindTarget> target;
  // The paths a checkpoint at or after the target already decided: the oldest one that names a
  // path holds its content before the target's turn (or says it cannot be had).
  std::set<fs::path> decided;
  // The chosen checkpoint's own entries are all taken (and all checked before the restore); a
  // later one adds only the paths none before it named.
  const auto take = [&](const rec::Checkpoint& cp, bool chosen) {
    for (const CheckpointFile& f : cp.files) {
      if (decided.insert(f.path.lexically_normal()).second || chosen) target->files.push_back(f);
    }
    for (const SkippedCheckpointPath& p : cp.skipped_paths) {
      if (decided.insert(p.path.lexically_normal()).second || chosen) target->skipped_paths.push_back(p);
    }
  };
  for (const SessionRecord& r : records) {
    const auto* cp = std::get_if<rec::Checkpoint>(&r);
    if (!cp) continue;
    if (cp->id == id) {
      target = RewindTarget{};
      decided.clear();
      take(*cp, true);
    } else if (target) {
      target->invalidated_checkpoint_ids.push_back(cp->id);
      take(*cp, false);
    }
  }
  if (target) {
    std::stable_sort(target->files.begin(), target->files.end(),
                     [](const CheckpointFile& a, const CheckpointFile& b) { return a.path < b.path; });
  }
  return target;
}

std::expected<std::uint64_t, SessionError> checkpoint_restore_files(const fs::path& session_dir,
                                                                    const fs::path& workspace_root,
                                                                    const std::vector<CheckpointFile>& files) {
  // The log names the blobs and the targets: check all of it before touching anything.
  for (const CheckpointFile& f : files) {
    if (has_dotdot(f.path) || f.path.empty()) {
      return std::unexpected(
          SessionError::invalid_data("checkpoint path refused (empty or containing ..): " + f.path.string()));
    }
    // The log holds every value known to be secret masked, names of files too: such a name no
    // longer says which file to put back, and the mask's own name is never written to instead.
    if (f.path.string().find(base::kKnownSecretMask) != std::string::npos) {
      return std::unexpected(SessionError::invalid_data(
          "checkpoint path refused (a value known to be secret in its name is masked in the log): " + f.path.string()));
    }
    bool created = f.snapshot_kind == SnapshotKind::kCreated;
    if (created ? !f.snapshot_sha.empty() : !is_blob_hash(f.snapshot_sha)) {
      return std::unexpected(SessionError::invalid_data("invalid checkpoint snapshot hash for " + f.path.string() +
                                                        ": " + f.snapshot_sha));
    }
    if (!created) {
      fs::path blob = checkpoint_blob_path(session_dir, f.snapshot_sha);
      struct stat st {};
      if (::stat(blob.c_str(), &st) != 0) {
        return std::unexpected(io(errno, "cannot read checkpoint blob " + blob.string()));
      }
      if (!S_ISREG(st.st_mode)) {
        return std::unexpected(io(EISDIR, "cannot read checkpoint blob " + blob.string()));
      }
    }
  }
  std::uint64_t restored = 0;
  for (const CheckpointFile& f : files) {
    fs::path target = workspace_root / f.path;
    if (f.snapshot_kind == SnapshotKind::kCreated) {
      if (::unlink(target.c_str()) == 0) {
        ++restored;
      } else if (errno != ENOENT) {
        return std::unexpected(io(errno, "cannot remove " + target.string()));
      }
      continue;
    }
    auto bytes = read_blob(checkpoint_blob_path(session_dir, f.snapshot_sha));
    if (!bytes) return std::unexpected(bytes.error());
    if (auto st = replace_file(target, *bytes); !st) return std::unexpected(st.error());
    ++restored;
  }
  return restored;
}

namespace {

// Where the turn that ends in a checkpoint began, read forward through the log. A turn numbers its
// requests from 0, so its first request is its own mark: that opens a turn, which begins at the
// user messages just before it (the prompt and the texts sent with it; a wake turn has none). The
// turn's index alone cannot tell two turns apart: a turn resumed after a background wake turn can
// carry the wake turn's index. (A change of index still opens a turn, for logs that numbered
// requests otherwise.)
class TurnStartScan {
 public:
  void see(const SessionRecord& record, std::uint64_t offset) {
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, rec::UserMessage>) {
            if (!messages_at_) messages_at_ = offset;
          } else if constexpr (std::is_same_v<R, rec::TurnRequest>) {
            if (r.request_index == 0 || !turn_index_ || *turn_index_ != r.turn_index) {
              turn_index_ = r.turn_index;
              turn_start_ = messages_at_.value_or(offset);
            }
            messages_at_.reset();
          } else if constexpr (std::is_same_v<R, rec::Header> || std::is_same_v<R, rec::Cleared> ||
                               std::is_same_v<R, rec::RewindMark>) {
            turn_index_.reset();
            messages_at_.reset();
          } else if constexpr (std::is_same_v<R, rec::TurnResponse> || std::is_same_v<R, rec::AssistantText> ||
                               std::is_same_v<R, rec::Thinking> || std::is_same_v<R, rec::RedactedThinking> ||
                               std::is_same_v<R, rec::ToolCallRecord> || std::is_same_v<R, rec::ToolResultRecord> ||
                               std::is_same_v<R, rec::TurnEnd> || std::is_same_v<R, rec::Checkpoint> ||
                               std::is_same_v<R, rec::Compaction> || std::is_same_v<R, rec::Error>) {
            // Messages sent while a turn runs (steering, hook feedback) belong to that turn.
            messages_at_.reset();
          }
        },
        static_cast<const SessionRecord::variant&>(record));
  }
  // The start of the turn being read when it carries `turn_index`, else none.
  std::optional<std::uint64_t> start_of(std::uint32_t turn_index) const {
    if (turn_index_ && *turn_index_ == turn_index) return turn_start_;
    return std::nullopt;
  }

 private:
  std::optional<std::uint32_t> turn_index_;
  std::uint64_t turn_start_ = 0;
  std::optional<std::uint64_t> messages_at_;
};

// Cuts the log at the checkpoint's line, or with `before_turn` where the turn it closes began.
std::expected<std::uint64_t, SessionError> truncate_at(const fs::path& log_path, std::string_view id,
                                                       bool before_turn) {
  // Appenders of other processes lock the log for each line; holding the lock from the read to
  // the cut keeps a line appended meanwhile from being cut away unseen.
  int lock_fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0) return std::unexpected(io(errno, "cannot open " + log_path.string()));
  int rc;
  do {
    rc = ::flock(lock_fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  std::optional<std::uint64_t> cut;
  TurnStartScan turns;
  // Offsets count the bytes actually read, so lines ending in "\r\n" are cut exactly too.
  auto st = for_each_line(log_path, [&](std::string_view raw, std::uint64_t offset) {
    auto r = session_record_parse_line(strip_cr(raw));
    if (!r) return true;
    const auto* cp = std::get_if<rec::Checkpoint>(&*r);
    if (cp && cp->id == id) {
      cut = before_turn ? turns.start_of(cp->turn_index).value_or(offset) : offset;
      return false;
    }
    turns.see(*r, offset);
    return true;
  });
  std::expected<std::uint64_t, SessionError> result;
  if (!st) {
    result = std::unexpected(st.error());
  } else if (!cut) {
    result = std::unexpected(SessionError::not_found("checkpoint not found: " + std::string(id)));
  } else if (auto t = truncate_file(log_path, *cut); !t) {
    result = std::unexpected(t.error());
  } else {
    result = *cut;
  }
  ::close(lock_fd);
  return result;
}

}  // namespace

std::expected<std::uint64_t, SessionError> session_truncate_at_checkpoint(const fs::path& log_path,
                                                                          std::string_view id) {
  return truncate_at(log_path, id, false);
}

std::expected<std::uint64_t, SessionError> session_truncate_before_checkpoint_turn(const fs::path& log_path,
                                                                                   std::string_view id) {
  return truncate_at(log_path, id, true);
}

namespace {

std::expected<RewindOutcome, SessionError> rewind_unlocked(const fs::path& log_path, const fs::path& workspace_root,
                                                           std::string_view id, RewindMode mode) {
  auto records = checkpoint_read_session_records(log_path);
  if (!records) return std::unexpected(records.error());
  auto target = checkpoint_select_for_rewind(*records, id);
  if (!target) return std::unexpected(SessionError::not_found("checkpoint not found: " + std::string(id)));
  RewindOutcome outcome;
  if (mode != RewindMode::kConversation) {
    auto restored = checkpoint_restore_files(session_dir_of(log_path), workspace_root, target->files);
    if (!restored) return std::unexpected(restored.error());
    outcome.restored_files = *restored;
  }
  if (mode == RewindMode::kCode) {
    auto writer = session_writer_open_append(log_path);
    if (!writer) return std::unexpected(writer.error());
    auto st = session_append_record(*writer,
                                    SessionRecord(rec::RewindMark{base::now(), std::string(id), RewindMode::kCode}));
    session_writer_drop(std::move(*writer));
    if (!st) return std::unexpected(st.error());
  } else {
    // "both" leaves one point in time: the files are as they were before the checkpoint's turn,
    // so the conversation is cut where that turn began. "conversation" keeps that turn and cuts
    // at its checkpoint's line.
    auto cut = mode == RewindMode::kBoth ? session_truncate_before_checkpoint_turn(log_path, id)
                                         : session_truncate_at_checkpoint(log_path, id);
    if (!cut) return std::unexpected(cut.error());
    outcome.truncated_jsonl = true;
  }
  outcome.skipped_files = target->skipped_paths.size();
  outcome.invalidated_checkpoint_ids = std::move(target->invalidated_checkpoint_ids);
  return outcome;
}

}  // namespace

std::expected<RewindOutcome, SessionError> rewind_to_checkpoint(const fs::path& log_path,
                                                                const fs::path& workspace_root, std::string_view id,
                                                                RewindMode mode, SharedSessionWriter* live) {
  if (!live) return rewind_unlocked(log_path, workspace_root, id, mode);
  return live->locked([&](SessionWriter&) { return rewind_unlocked(log_path, workspace_root, id, mode); });
}

}  // namespace tevra::session
