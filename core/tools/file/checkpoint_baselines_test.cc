/*
 * Runs captures against real files in a temporary workspace, then takes the state and checks its
 * entries, skips and byte count, in some tests also what `checkpoint_finalize` keeps of it. The
 * cases cover blob sharing, repeated captures, the exact size limits, a closed store and the
 * forming of keys.
 */
#include "core/tools/file/checkpoint_baselines.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/session/checkpoint.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using session::SkipReason;
using session::SnapshotKind;

// A fresh workspace with a turn already open on it. The temporary folder is canonicalised before
// "ws" is added because `open` canonicalises its root too: were the two spelled differently,
// captured paths would not match the root and their keys would stay absolute.
struct Store {
  tevra::testing::TempDir tmp{"pavix-ckpt"};
  fs::path ws;
  fs::path log;
  CheckpointBaselines baselines;
  Store() {
    ws = fs::canonical(tmp.path()) / "ws";
    fs::create_directories(ws);
    log = tmp.path() / "sessions" / "abc.jsonl";
    baselines.open(ws, log);
  }
  // Where blobs are expected: the log path with its ".jsonl" removed.
  fs::path blob_root() const { return tmp.path() / "sessions" / "abc"; }
};

TEST(CheckpointBaselines, BlobsAtTheirPathAndDeduplicated) {
  Store s;
  tevra::testing::write_file(s.ws / "a.txt", "same content");
  tevra::testing::write_file(s.ws / "b.txt", "same content");
  s.baselines.capture(s.ws / "a.txt");
  // The "./" is dropped from the key, which is why the entry is found below as "b.txt".
  s.baselines.capture(s.ws / "./b.txt");
  auto state = s.baselines.take();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->files.size(), 2u);
  const std::string sha = base::sha256_hex("same content");
  const fs::path blob = s.blob_root() / "checkpoints" / "blobs" / sha.substr(0, 2) / sha.substr(2);
  EXPECT_EQ(tevra::testing::read_file(blob), "same content");
  std::size_t blobs = 0;
  for (auto& e : fs::recursive_directory_iterator(s.blob_root())) blobs += e.is_regular_file();
  EXPECT_EQ(blobs, 1u);
  EXPECT_EQ(state->files.at("b.txt").sha, sha);
  EXPECT_EQ(state->files.at("b.txt").kind, SnapshotKind::kBaseline);
  // Two files of 12 bytes each: the turn's count goes by file, even though both share one blob on
  // disk.
  EXPECT_EQ(state->captured_bytes, 24u);
  EXPECT_FALSE(s.baselines.is_open());
}

TEST(CheckpointBaselines, FirstCaptureWinsAndCreatedStays) {
  Store s;
  tevra::testing::write_file(s.ws / "a.txt", "v1");
  s.baselines.capture(s.ws / "a.txt");
  tevra::testing::write_file(s.ws / "a.txt", "v2");
  // The key is already present, so this returns before reading and the hash of "v1" stays.
  s.baselines.capture(s.ws / "a.txt");
  s.baselines.capture(s.ws / "new.txt");
  tevra::testing::write_file(s.ws / "new.txt", "now exists");
  // The file exists by now, but its first entry stands: still created, with no hash.
  s.baselines.capture(s.ws / "new.txt");
  s.baselines.capture("/outside/file");
  auto state = s.baselines.take();
  EXPECT_EQ(state->files.at("a.txt").sha, base::sha256_hex("v1"));
  EXPECT_EQ(state->files.at("new.txt").kind, SnapshotKind::kCreated);
  EXPECT_FALSE(state->files.at("new.txt").sha);
  EXPECT_EQ(state->files.at("/outside/file").kind, SnapshotKind::kCreated);

  // "v1" and "v2" have the same length, so the size check cannot tell them apart and a.txt
  // survives through the hash comparison.
  auto fin = checkpoint_finalize(*state);
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->files.size(), 2u);  // a.txt changed, new.txt exists; /outside/file does not
  EXPECT_EQ(fin->files[0].path, fs::path("a.txt"));
  EXPECT_EQ(fin->files[1].path, fs::path("new.txt"));
  EXPECT_EQ(fin->files[1].snapshot_sha, "");
}

TEST(CheckpointBaselines, SizeLimitsAndUnreadable) {
  Store s;
  const std::string five(kCheckpointMaxFileBytes, 'x');
  tevra::testing::write_file(s.ws / "five.bin", five);
  tevra::testing::write_file(s.ws / "over.bin", five + "y");
  tevra::testing::write_file(s.ws / "three.bin", std::string(3 * 1024 * 1024, 'z'));
  tevra::testing::write_file(s.ws / "two.bin", std::string(2 * 1024 * 1024, 'w'));
  tevra::testing::write_file(s.ws / "more.bin", std::string(3 * 1024 * 1024, 'v'));
  fs::create_directories(s.ws / "dir");
  s.baselines.capture(s.ws / "five.bin");   // 5 MiB: captured
  s.baselines.capture(s.ws / "over.bin");   // one byte more: file_too_large
  s.baselines.capture(s.ws / "over.bin");   // skipped again, another entry
  s.baselines.capture(s.ws / "three.bin");  // 8 MiB total: captured
  // 8 + 3 MiB is over the limit of 10. The skip leaves the count at 8, so two.bin still fits
  // afterwards: 8 + 2 is exactly 10, and only a larger total is refused.
  s.baselines.capture(s.ws / "more.bin");   // 11 MiB: turn_too_large
  s.baselines.capture(s.ws / "two.bin");    // exactly 10 MiB: captured
  s.baselines.capture(s.ws / "dir");
  auto state = s.baselines.take();
  EXPECT_EQ(state->captured_bytes, kCheckpointMaxTurnBytes);
  using P = session::SkippedCheckpointPath;
  ASSERT_EQ(state->skipped.size(), 4u);
  EXPECT_EQ(state->skipped[0], (P{"over.bin", SkipReason::kFileTooLarge, kCheckpointMaxFileBytes + 1}));
  EXPECT_EQ(state->skipped[1], state->skipped[0]);
  EXPECT_EQ(state->skipped[2], (P{"more.bin", SkipReason::kTurnTooLarge, 3 * 1024 * 1024}));
  // The size is left unchecked, as what a directory reports depends on the file system.
  EXPECT_EQ(state->skipped[3].path, fs::path("dir"));
  EXPECT_EQ(state->skipped[3].reason, SkipReason::kUnreadable);
  EXPECT_TRUE(state->files.contains("two.bin"));
}

// Without an open turn, capture returns at once and there is nothing to take. An empty file,
// unlike a missing one, is a baseline with a hash and a stored blob of its own.
TEST(CheckpointBaselines, ClosedStoreDoesNothingAndEmptyFileIsABlob) {
  CheckpointBaselines closed;
  closed.capture("/etc/hostname");
  EXPECT_FALSE(closed.take());

  Store s;
  tevra::testing::write_file(s.ws / "empty", "");
  s.baselines.capture(s.ws / "empty");
  auto state = s.baselines.take();
  const std::string sha = base::sha256_hex("");
  EXPECT_TRUE(fs::exists(session::checkpoint_blob_path(s.blob_root(), sha)));
  EXPECT_FALSE(checkpoint_finalize(*state));  // unchanged: nothing survives, nothing skipped
}

// The second case shares the text "/ws" with the root but not the component, so the path stays
// whole; the third shows that ".." is not resolved.
TEST(CheckpointKeyPath, UnderAndOutsideTheRoot) {
  EXPECT_EQ(checkpoint_key_path("/ws", "/ws/./a/./b"), fs::path("a/b"));
  EXPECT_EQ(checkpoint_key_path("/ws", "/wsx/a"), fs::path("/wsx/a"));
  EXPECT_EQ(checkpoint_key_path("/ws", "/other/../x"), fs::path("/other/../x"));
}

}  // namespace
}  // namespace tevra::tools
