// The plugin phase of start-up over 50 plugins given with --plugin-dir, each with 10 skills, 10
// commands, 2 agent definitions, a hooks file and an .mcp.json: discovery, the dependency
// pruning (every manifest read) and the loading of every component.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/startup/stack_plugins.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// loader reads it. A failed write goes unreported here.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

struct Plugins {
  fs::path root;
  std::vector<fs::path> dirs;
  Plugins() {
    std::string pattern = (fs::temp_directory_path() / "pavix-plugins-bench-XXXXXX").string();
    // mkdtemp fills in the X's inside the string itself, so pattern must be mutable. On failure
    // root and dirs stay empty, and the benchmark's count check then reports the error.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    for (int p = 0; p < 50; ++p) {
      const std::string name = "plugin-" + std::to_string(p);
      const fs::path dir = root / name;
      dirs.push_back(dir);
      write(dir / ".pavix-plugin/plugin.json",
            R"({"name":")" + name + R"(","version":"1.0.0","description":"bench plugin"})");
      for (int i = 0; i < 10; ++i) {
        const std::string item = "item-" + std::to_string(i);
        // Item names repeat in each plugin: item-0 exists 50 times, so the expected totals hold
        // only if equal names from different plugins are kept apart.
        write(dir / "skills" / item / "SKILL.md", "---\nname: " + item + "\ndescription: Does " + item + " for " +
                                                      name + "\n---\n" + std::string(800, 'x') + "\n");
        write(dir / "commands" / (item + ".md"), "---\ndescription: Runs " + item + "\n---\n" + std::string(400, 'y'));
      }
      for (int a = 0; a < 2; ++a) {
        write(dir / "agents" / ("agent-" + std::to_string(a) + ".md"),
              "---\nname: agent-" + std::to_string(a) + "\ndescription: Helps\ntools: [read_file]\n---\nPrompt.\n");
      }
      write(
          dir / "hooks/hooks.json",
          R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"${PAVIX_PLUGIN_ROOT}/check.sh"}]}]}})");
      write(dir / ".mcp.json", R"({"mcpServers":{"srv-)" + std::to_string(p) +
                                   R"(":{"command":"${PAVIX_PLUGIN_ROOT}/server","args":["--stdio"]}}})");
    }
  }
  ~Plugins() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

void BM_LoadStackPlugins50(benchmark::State& state) {
  // Static, so the tree is written once even though the library may call this function several
  // times to settle the iteration count.
  static const Plugins plugins;
  // This folder is never created, so no plugins from a home directory can add to the counts.
  const fs::path home = plugins.root / "no-home";
  for (auto _ : state) {
    auto loaded = tevra::cli::load_stack_plugins(home, plugins.dirs, std::nullopt);
    // Commands are counted among the skills: 50 plugins * (10 skills + 10 commands) = 1000, beside
    // 50 * 2 = 100 agents.
    if (loaded.plugins.size() != 50 || loaded.skills.size() != 1000 || loaded.agents.size() != 100 ||
        loaded.mcp_servers.size() != 50 || !loaded.warnings.empty()) {
      state.SkipWithError("not every component loaded");
    }
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadStackPlugins50)->Unit(benchmark::kMillisecond);

}  // namespace
