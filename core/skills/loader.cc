/*
 * Turns a list of root folders into one skill registry in three steps: list each root's
 * candidates, parse the files, possibly on several threads, then claim names one by one on the
 * calling thread. Position decides every conflict: earlier roots come first, names are sorted
 * within a root, and plugin skills follow last. Since claiming is sequential, results and warnings
 * do not depend on thread timing. A plugin skill also gets its bare name as an alias if that is
 * still free.
 */
#include "core/skills/loader.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/async/join_thread.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/platform/system.h"
#include "core/skills/text_file.h"

namespace tevra::skills {

// A full name beats an alias of the same spelling. The result points into the registry, so it must
// not outlive the entry; null means neither map leads to a skill.
const Skill* registry_lookup_name_or_alias(const SkillRegistry& registry, std::string_view name) {
  if (auto it = registry.skills.find(name); it != registry.skills.end()) return &it->second;
  if (auto alias = registry.aliases.find(name); alias != registry.aliases.end()) {
    if (auto it = registry.skills.find(alias->second); it != registry.skills.end()) return &it->second;
  }
  return nullptr;
}

std::vector<fs::path> skill_roots(const fs::path& project, const fs::path& home,
                                  const std::optional<fs::path>& managed_dir) {
  std::vector<fs::path> roots;
  // The managed root must stay in front, because load_skills exempts roots by counting from the
  // start of the list.
  if (managed_dir) roots.push_back(*managed_dir / "skills");
  for (const fs::path* base : {&project, &home}) {
    roots.push_back(*base / ".pavix" / "skills");
    roots.push_back(*base / ".agents" / "skills");
  }
  return roots;
}

std::vector<DiscoveredSkillFile> discover_skill_dirs(const fs::path& root) {
  std::vector<DiscoveredSkillFile> folders;
  std::vector<DiscoveredSkillFile> loose;
  std::error_code ec;
  // The error code form keeps a missing or unreadable root from throwing. If a later step fails,
  // the loop ends and the entries found so far are still used.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    std::string name = entry.filename().string();
    if (!base::utf8_is_valid(name)) continue;
    // A folder goes down this branch even when its name ends in ".md", so it cannot become a loose
    // candidate.
    if (is_directory_followed(entry)) {
      fs::path file = entry / "SKILL.md";
      if (is_regular_file_followed(file)) folders.push_back({std::move(name), std::move(file)});
    } else if (entry.extension() == ".md" && !base::ascii_iequals(name, "SKILL.md") &&
               is_regular_file_followed(entry)) {
      // Only regular files: a FIFO or a device behind the name would block or never end.
      loose.push_back({entry.stem().string(), entry});
    }
  }
  // Loose files are compared only after the whole listing, since a folder may turn up after the
  // file it hides.
  std::set<std::string, std::less<>> folder_names;
  for (const auto& f : folders) folder_names.insert(f.name);
  for (auto& l : loose) {
    if (!folder_names.contains(l.name)) folders.push_back(std::move(l));
  }
  // Directory listing order is unspecified; sorting makes the winner of a name clash within one
  // root predictable.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const DiscoveredSkillFile& a, const DiscoveredSkillFile& b) { return a.name < b.name; });
  return folders;
}

bool is_excluded_skill_name(std::string_view name) {
  static constexpr std::string_view kExcluded[] = {"brix-im"};
  // Only the first colon splits: "x:brix-im" is excluded, while "a:b:brix-im" leaves "b:brix-im"
  // and is kept.
  const std::size_t colon = name.find(':');
  for (std::string_view excluded : kExcluded) {
    if (name == excluded) return true;
    if (colon != std::string_view::npos && name.substr(colon + 1) == excluded) return true;
  }
  return false;
}

namespace {

// One skill file's parse with the warning it gave, if any.
struct ReadCandidate {
  std::optional<ParsedSkillFile> parsed;
  std::vector<std::string> warnings;
};

// Reads and parses the files in their order. A large set is shared among a few threads: each
// file is independent, and a project may bring a thousand skills to every start.
std::vector<ReadCandidate> read_candidates(const std::vector<fs::path>& files) {
  // Sized up front so threads can fill separate slots without a lock; the vector must not grow
  // while they run.
  std::vector<ReadCandidate> out(files.size());
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    // The atomic counter hands each index to one thread, and a thread stops when its number is
    // past the end.
    for (std::size_t i = next++; i < files.size(); i = next++) {
      out[i].parsed = parse_definition_file(files[i], out[i].warnings, parse_front_matter);
    }
  };
  // One thread per 64 files, the caller included: 127 files give 1 and no helper, 300 give up to
  // 4. Below 64 the result is 0, and the caller's own drain still does the work.
  const std::size_t threads = std::min<std::size_t>({4, platform::usable_cpus(), files.size() / 64});
  {
    // Helpers use `out`, `next` and `files` by reference, so this scope has to end before the
    // return.
    std::vector<async::JoinThread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back("skill-load", drain);
    drain();
  }  // every helper is joined here
  return out;
}

}  // namespace

SkillRegistry load_skills(std::span<const fs::path> roots, std::span<const std::string> disabled_names,
                          std::size_t exempt_roots, std::vector<Skill> plugin_skills) {
  SkillRegistry registry;
  const auto disabled = [&](std::string_view name) {
    return std::find(disabled_names.begin(), disabled_names.end(), name) != disabled_names.end();
  };
  // Runs parallel to `files`: root_of[c] is the index of the root that gave files[c].
  std::vector<std::size_t> root_of;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (auto& candidate : discover_skill_dirs(roots[i])) {
      root_of.push_back(i);
      files.push_back(std::move(candidate.path));
    }
  }
  auto read = read_candidates(files);
  for (std::size_t c = 0; c < files.size(); ++c) {
    for (auto& w : read[c].warnings) registry.warnings.push_back(std::move(w));
    auto& parsed = read[c].parsed;
    if (!parsed) continue;
    if (is_excluded_skill_name(parsed->name)) continue;
    // With exempt_roots 1, root 0 skips the disabled check. A skill dropped here claims no name
    // and gives no duplicate warning.
    if (root_of[c] >= exempt_roots && disabled(parsed->name)) continue;
    if (registry.skills.contains(parsed->name)) {
      registry.warnings.push_back("skipped duplicate skill '" + parsed->name + "' at " + files[c].string() +
                                  " (already loaded from higher-priority root)");
      continue;
    }
    // The name is copied, not moved, because it is still needed as the map key below.
    Skill skill{parsed->name,        std::move(parsed->description), std::move(parsed->body),
                std::move(files[c]), std::move(parsed->model),       parsed->context,
                parsed->effort};
    registry.skills.emplace(std::move(parsed->name), std::move(skill));
  }
  for (auto& skill : plugin_skills) {
    if (is_excluded_skill_name(skill.name) || disabled(skill.name)) continue;
    if (registry.skills.contains(skill.name)) {
      registry.warnings.push_back("skipped plugin skill '" + skill.name +
                                  "' (name already taken by a user or earlier plugin skill)");
      continue;
    }
    // Copied before the skill is moved into the map, as the alias still needs it.
    const std::string name = skill.name;
    registry.skills.emplace(name, std::move(skill));
    const std::size_t colon = name.find(':');
    // A name without a colon, or with nothing after it like "p3:", gets no alias.
    if (colon == std::string::npos || colon + 1 == name.size()) continue;
    std::string bare = name.substr(colon + 1);
    // The first claim wins here too: after "p1:review", the skill "p2:review" is reachable by its
    // full name alone.
    if (!registry.skills.contains(bare) && !registry.aliases.contains(bare))
      registry.aliases.emplace(std::move(bare), name);
  }
  return registry;
}

}  // namespace tevra::skills
