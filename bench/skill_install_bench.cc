// Unpacking a skill archive at the whole-archive limit: a tar.gz of ten 10 MiB entries of
// incompressible content (104,857,600 bytes, the limit exactly), unpacked by
// extract_skill_archive (BM_ExtractTarGzAtLimit) and, on the same archive, by `tar -xzf`
// (BM_TarCommandSameArchive). Both report MB/s of content written; goal: ours within twice
// the time of tar.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/skills/install/archive.h"
#include "core/skills/install/test_archives.h"

namespace {

namespace fs = std::filesystem;
using tevra::skills::install::kArchiveByteLimit;
using tevra::skills::install::testing::TarEntry;

constexpr int kEntries = 10;
constexpr std::uint64_t kEntryBytes = kArchiveByteLimit / kEntries;

// The archive, made once and removed at exit.
struct Fixture {
  fs::path root;
  fs::path archive;
  bool ok = false;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "pavix-extract-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    archive = root / "skills.tar.gz";
    std::mt19937_64 random(42);
    std::vector<TarEntry> entries;
    for (int i = 0; i < kEntries; ++i) {
      std::string content(kEntryBytes, '\0');
      for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
        const std::uint64_t word = random();
        __builtin_memcpy(content.data() + at, &word, 8);
      }
      entries.push_back({"skill-" + std::to_string(i) + "/data.bin", std::move(content)});
    }
    ok = tevra::skills::install::testing::write_tar_gz(archive, entries);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times `unpack(archive, fresh folder)` (true on success), removing each folder untimed.
template <class Unpack>
void run_unpacking(benchmark::State& state, const char* label, Unpack unpack) {
  const Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("could not write the archive");
    return;
  }
  int run = 0;
  for (auto _ : state) {
    const fs::path target = f.root / (std::string(label) + "-" + std::to_string(run++));
    const bool ok = unpack(f.archive, target);
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(target, ignored);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("unpacking failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveByteLimit));
}

void BM_ExtractTarGzAtLimit(benchmark::State& state) {
  run_unpacking(state, "ours", [](const fs::path& archive, const fs::path& target) {
    return tevra::skills::install::extract_skill_archive(archive, target).has_value();
  });
}
BENCHMARK(BM_ExtractTarGzAtLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_TarCommandSameArchive(benchmark::State& state) {
  run_unpacking(state, "tar", [](const fs::path& archive, const fs::path& target) {
    fs::create_directories(target);
    const std::string command = "tar -xzf '" + archive.string() + "' -C '" + target.string() + "'";
    return std::system(command.c_str()) == 0;
  });
}
BENCHMARK(BM_TarCommandSameArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
