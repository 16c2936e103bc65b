// Skills at start-up and per request: loading 1,000 skill folders of about 1 KB each (the skills
// phase of a project with many skills), and the skill listing over 1,000 skills that every
// request carries (ranked by a request text, over the listing's byte budget).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/prompt/admission.h"
#include "core/prompt/reminders.h"
#include "core/skills/loader.h"

namespace {

namespace fs = std::filesystem;

std::string description_of(int i) {
  return "Handles task family " + std::to_string(i) + " - builds, reviews and deploys the service-" +
         std::to_string(i % 37) + " component with its migration and release checklists.";
}

// A project whose .pavix/skills holds 1,000 skill folders, made once and removed at exit.
const fs::path& project_with_skills() {
  struct Project {
    fs::path root;
    Project() {
      std::string pattern = (fs::temp_directory_path() / "pavix-skills-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return;
      root = pattern;
      for (int i = 0; i < 1000; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        const fs::path dir = root / ".pavix" / "skills" / name;
        fs::create_directories(dir);
        std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description_of(i) << "\n---\n"
                                        << std::string(850, 'x') << "\n";
      }
    }
    ~Project() {
      std::error_code ignored;
      if (!root.empty()) fs::remove_all(root, ignored);
    }
  };
  static const Project project;
  return project.root;
}

void BM_LoadSkills1000(benchmark::State& state) {
  const fs::path& project = project_with_skills();
  const auto roots = tevra::skills::skill_roots(project, project / "no-home", std::nullopt);
  for (auto _ : state) {
    auto registry = tevra::skills::load_skills(roots, {}, 0, {});
    if (registry.skills.size() != 1000) state.SkipWithError("not every skill loaded");
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_LoadSkills1000)->Unit(benchmark::kMillisecond);

void BM_SkillListing1000(benchmark::State& state) {
  std::vector<tevra::prompt::SkillEntry> entries;
  for (int i = 0; i < 1000; ++i) entries.push_back({"skill-" + std::to_string(i), description_of(i)});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::set<std::string, std::less<>> announced;
  const std::optional<std::string> request = "please review the release checklist of service 12 and deploy it";
  tevra::prompt::AlwaysOnFilter always_on;
  always_on.prefixes = {"brix-"};
  const std::uint64_t budget = tevra::prompt::skill_listing_full_budget(256000);
  for (auto _ : state) {
    auto listing = tevra::prompt::skill_listing_reminder(entries, announced, budget, request, always_on);
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_SkillListing1000)->Unit(benchmark::kMicrosecond);

}  // namespace
