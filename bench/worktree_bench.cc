// enter_worktree on a repository of 5,000 files: the whole call against `git worktree add` of
// the same repository alone, so the difference is what the tool adds (repository queries, base
// choice, the failed fetch of a repository without a remote, links, slot updates). Goal: under
// 100 ms beyond the checkout.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/agent_tools/worktree.h"
#include "core/tools/git_run.h"

namespace {

namespace fs = std::filesystem;

void git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full{"-c", "user.name=B",          "-c", "user.email=b@example.invalid",
                                "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  full.insert(full.end(), args.begin(), args.end());
  (void)tevra::tools::worktree_git_run(dir, full);
}

// A repository of 5,000 small files in 50 folders, made once and removed at exit.
const fs::path& repository() {
  struct Repo {
    fs::path root;
    Repo() {
      std::string pattern = (fs::temp_directory_path() / "pavix-worktree-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return;
      root = pattern;
      for (int d = 0; d < 50; ++d) {
        const fs::path dir = root / ("dir" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << d << ":" << f << "\n";
      }
      git(root, {"init", "-q"});
      git(root, {"add", "-A"});
      git(root, {"commit", "-q", "-m", "files"});
    }
    ~Repo() {
      std::error_code ec;
      if (!root.empty()) fs::remove_all(root, ec);
    }
  };
  static Repo repo;
  return repo.root;
}

void remove_worktree(const fs::path& root, const fs::path& path, const std::string& branch) {
  git(root, {"worktree", "remove", "--force", path.string()});
  git(root, {"branch", "-D", branch});
}

void BM_GitWorktreeAddAlone(benchmark::State& state) {
  const fs::path& root = repository();
  int n = 0;
  for (auto _ : state) {
    const std::string branch = "bench-plain-" + std::to_string(n);
    const fs::path path = root / ".pavix" / "plain" / std::to_string(n++);
    git(root, {"worktree", "add", "-q", "-b", branch, path.string(), "HEAD"});
    state.PauseTiming();
    remove_worktree(root, path, branch);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitWorktreeAddAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EnterWorktree(benchmark::State& state) {
  const fs::path& root = repository();
  tevra::tools::ToolContext ctx;
  ctx.working_dir = root;
  int n = 0;
  for (auto _ : state) {
    tevra::tools::WorktreeSlots slots{tevra::tools::worktree_session_slot_new(),
                                      tevra::tools::worktree_path_slot_new()};
    auto tool = tevra::tools::make_enter_worktree_tool(slots, {"node_modules"});
    const std::string name = "bench-" + std::to_string(n++);
    auto r = tool->call(nlohmann::json{{"name", name}}, ctx);
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    remove_worktree(root, root / ".pavix" / "worktrees" / name, "worktree-" + name);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EnterWorktree)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
