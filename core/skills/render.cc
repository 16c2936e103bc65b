/*
 * Gathers a skill's reference files from disk and joins them to its body as one text. Rendering
 * takes the skill's folder from its path, collects what lies under `references` there, and sets
 * the sorted list between a header and a closing paragraph. The disk is walked again at each
 * render, and no result is kept between calls. The text helpers at the end stand alone and work on
 * their arguments without touching the disk.
 */
#include "core/skills/render.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/model_path.h"

namespace tevra::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReferencesHeader =
    "\n\n---\n\n**Reference files** (under `references/` next to this skill; paths below are absolute — pass them "
    "to `read_files` as-is):\n";
constexpr std::string_view kReferencesClosing =
    "\nWhen you encounter instructions that reference these files (e.g. \"see references/xxx.md\", \"详见 "
    "references/xxx.md\"), you MUST read the full file with `read_files` before proceeding, using the absolute path "
    "listed above — never a path relative to your working directory. These files contain critical command "
    "templates, field formats, and step-by-step procedures that cannot be guessed.\n";

}  // namespace

// A missing folder gives an empty list, because the first stat fails. Folders still to be entered
// wait on a stack, so the sort at the end, not the walk, decides the order.
std::vector<fs::path> collect_reference_files(const fs::path& folder, std::vector<std::string>* skipped) {
  std::vector<fs::path> files;
  // Everything listed must be where a link inside the skill's own folder may lead: inside that
  // folder, judged where links really lead. What leaves it is skipped with a warning.
  const fs::path own = platform::resolve_links_allow_missing(folder.parent_path());
  auto stays_inside = [&](const fs::path& entry) {
    const fs::path real = platform::resolve_links_allow_missing(entry);
    // Both sides have their links resolved, so a skill whose own folder is reached through a link
    // still contains its files.
    if (platform::path_within(real.native(), own.native())) return true;
    std::string warning = fmt::format("skipping skill reference {}: it links to {}, outside the skill's folder {}",
                                      entry.native(), real.native(), own.native());
    TEVRA_WARN(log::targets::kSkills, warning, log::str("path", entry.native()));
    if (skipped != nullptr) skipped->push_back(std::move(warning));
    return false;
  };
  // Folders are entered once each by (device, inode): links may point back up the tree.
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!stays_inside(dir)) continue;
    if (!entered.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    // A listing error ends this folder only: files found so far stay, and the other pending
    // folders are still walked.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      if (entry.filename().native().starts_with('.')) continue;
      struct stat es {};
      if (::stat(entry.c_str(), &es) != 0) continue;
      if (S_ISDIR(es.st_mode)) {
        pending.push_back(entry);
      } else if (S_ISREG(es.st_mode) && stays_inside(entry)) {
        // The path is kept as reached, and only folders are deduplicated: a file reached by two
        // links is listed twice.
        files.push_back(entry);
      }
    }
  }
  // Component order puts `a/x.md` before `a.md`, since `a` sorts before `a.md`; a plain string
  // sort would reverse them.
  std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return files;
}

std::string render_skill_body(const Skill& skill) {
  const fs::path folder = skill.path.parent_path();
  if (folder.empty()) return skill.body;
  std::string out = "Base directory for this skill: " + folder.string() + "\n\n" + skill.body;
  const auto files = collect_reference_files(folder / "references");
  if (files.empty()) return out;
  out += kReferencesHeader;
  for (const auto& f : files) out += "- `" + f.string() + "`\n";
  out += kReferencesClosing;
  return out;
}

std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos >= text.size()) return std::string(text);
    // The step is at least one byte, so the loop always advances. For "héllo" and n = 2, pos goes
    // 0, 1, 3, and three bytes are kept.
    pos += std::max<std::size_t>(1, base::utf8_decode_at(text, pos).length);
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

std::string relative_path_string(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // A trailing separator of the base is an empty last component.
    if (b->empty() && std::next(b) == base.end()) break;
    // Whole components are compared, so `/ab/c` is not under `/a`. A path shorter than the base
    // also comes back whole.
    if (p == path.end() || *p != *b) return path.string();
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  if (rest.empty()) return path.string();
  return rest.string();
}

}  // namespace tevra::skills
