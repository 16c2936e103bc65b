/*
 * Runs discovery and loading against real folder trees in a temporary directory. Most tests write
 * skill files with put, call load, which joins skill_roots and load_skills as a caller would, and
 * compare names, winning entries and the exact warnings. The cases cover root priority, what
 * counts as a candidate, broken files, exclusion and disabling, loading by several threads, and
 * plugin aliases.
 */
#include "core/skills/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/testing/testing.h"

namespace tevra::skills {
namespace {

// The name in the front matter is independent of the folder or file name, which lets tests set the
// two apart.
std::string skill_text(std::string_view name, std::string_view description = "does things") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody of " +
         std::string(name) + "\n";
}

// Roots exist on disk only once a test puts something in them, so most loads also pass over
// missing roots.
class SkillLoading : public ::testing::Test {
 protected:
  // `<base>/<rel>` with `text`, folders made on the way.
  fs::path put(const fs::path& base, const std::string& rel, const std::string& text) {
    const fs::path p = base / rel;
    fs::create_directories(p.parent_path());
    testing::write_file(p, text);
    return p;
  }
  std::vector<std::string> names(const SkillRegistry& r) {
    std::vector<std::string> out;
    for (const auto& [name, skill] : r.skills) out.push_back(name);
    return out;
  }
  // With `managed`, the managed root comes first and is the one root exempt from `disabled`;
  // otherwise none is exempt.
  SkillRegistry load(std::vector<std::string> disabled = {}, std::vector<Skill> plugins = {}, bool managed = false) {
    const auto roots = skill_roots(project_, home_, managed ? std::optional<fs::path>(managed_) : std::nullopt);
    return load_skills(roots, disabled, managed ? 1 : 0, std::move(plugins));
  }
  Skill plugin(std::string name) {
    Skill s;
    s.name = std::move(name);
    s.description = "plugin skill";
    return s;
  }

  // Must stay the first member: the three paths below are initialised from it, in declaration
  // order.
  testing::TempDir dir_{"pavix-skills"};
  fs::path project_ = dir_ / "project";
  fs::path home_ = dir_ / "home";
  fs::path managed_ = dir_ / "managed";
};

TEST_F(SkillLoading, RootsInPriorityOrder) {
  // Plain path building, so none of these folders needs to exist.
  EXPECT_EQ(skill_roots("/p", "/h", std::nullopt),
            (std::vector<fs::path>{"/p/.pavix/skills", "/p/.agents/skills", "/h/.pavix/skills", "/h/.agents/skills"}));
  EXPECT_EQ(skill_roots("/p", "/h", fs::path("/m")).front(), fs::path("/m/skills"));
}

TEST_F(SkillLoading, ProjectBeatsHomeAndTheWarningNamesTheHomeFile) {
  put(project_, ".pavix/skills/a/SKILL.md", skill_text("shared", "from project"));
  // The folders are "a" and "b", so the clash comes from the front matter name and not from the
  // path.
  const fs::path home_file = put(home_, ".pavix/skills/b/SKILL.md", skill_text("shared", "from home"));
  const auto r = load();
  ASSERT_EQ(names(r), std::vector<std::string>{"shared"});
  EXPECT_EQ(r.skills.at("shared").description, "from project");
  EXPECT_EQ(r.warnings, std::vector<std::string>{"skipped duplicate skill 'shared' at " + home_file.string() +
                                                 " (already loaded from higher-priority root)"});
}

TEST_F(SkillLoading, CandidatesOfOneRoot) {
  const fs::path root = project_ / ".pavix/skills";
  // Folder "x" hides the loose "x.md", although their front matter names differ: candidates are
  // compared by file system name.
  put(root, "x/SKILL.md", skill_text("from-folder"));
  put(root, "x.md", skill_text("from-loose-x"));
  put(root, "y.md", skill_text("why"));
  // These four are passed over: SKILL.md in any case directly in the root, an extension that is
  // not exactly ".md", and another file type.
  put(root, "SKILL.md", skill_text("top"));
  put(root, "Skill.md", skill_text("top2"));
  put(root, "upper.MD", skill_text("upper"));
  put(root, "notes.txt", skill_text("text"));
  // One folder has no SKILL.md, and in the other SKILL.md is itself a folder; neither is a
  // candidate.
  fs::create_directories(root / "empty");
  fs::create_directories(root / "dir-skill/SKILL.md");
  // A FIFO and a link to a device in a root would block or never end a read: passed over.
  ASSERT_EQ(::mkfifo((root / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "zero.md");
  EXPECT_EQ(discover_skill_dirs(root),
            (std::vector<DiscoveredSkillFile>{{"x", root / "x/SKILL.md"}, {"y", root / "y.md"}}));
  const auto r = load();
  // The registry uses front matter names, so "y.md" appears as "why".
  EXPECT_EQ(names(r), (std::vector<std::string>{"from-folder", "why"}));
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(discover_skill_dirs(dir_ / "missing").empty());
  // A root that is a file cannot be listed and yields nothing, just like a missing one.
  put(dir_.path(), "plain-file", "x");
  EXPECT_TRUE(discover_skill_dirs(dir_ / "plain-file").empty());
}

TEST_F(SkillLoading, TwoFoldersOfOneRootFirstByFolderNameWins) {
  // "b" is written first, so "a" wins through sorting and not through creation order.
  put(project_, ".pavix/skills/b/SKILL.md", skill_text("same", "b"));
  put(project_, ".pavix/skills/a/SKILL.md", skill_text("same", "a"));
  const auto r = load();
  EXPECT_EQ(r.skills.at("same").description, "a");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("already loaded from higher-priority root"), std::string::npos);
}

TEST_F(SkillLoading, BrokenFilesWarnAndTheRestLoads) {
  const fs::path bad = put(project_, ".pavix/skills/bad/SKILL.md", "no front matter\n");
  put(project_, ".pavix/skills/good/SKILL.md", skill_text("good"));
  // The byte 0xff cannot occur in UTF-8, so this file fails at reading while "bad" fails at
  // parsing.
  const fs::path invalid = put(project_, ".pavix/skills/bytes/SKILL.md", "---\nname: \xff\n---\n");
  const auto r = load();
  EXPECT_EQ(names(r), std::vector<std::string>{"good"});
  // Warnings follow candidate order, and "bad" sorts before "bytes".
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"parse " + bad.string() + ": missing or malformed frontmatter",
                                      "read " + invalid.string() + ": stream did not contain valid UTF-8"}));
}

TEST_F(SkillLoading, ExcludedAndDisabledNames) {
  put(project_, ".pavix/skills/im/SKILL.md", skill_text("brix-im"));
  put(project_, ".pavix/skills/deploy/SKILL.md", skill_text("deploy", "project deploy"));
  put(managed_, "skills/deploy/SKILL.md", skill_text("deploy", "managed deploy"));
  // "deploy" is disabled, but the managed root is exempt, so its copy loads. The project's copy is
  // dropped before the duplicate check, hence no warning. "tools:brix-im" is excluded;
  // "a:b:brix-im" stays because the part after its first colon is "b:brix-im".
  auto r = load({"deploy"}, {plugin("tools:brix-im"), plugin("a:b:brix-im")}, true);
  EXPECT_EQ(names(r), (std::vector<std::string>{"a:b:brix-im", "deploy"}));
  EXPECT_EQ(r.skills.at("deploy").description, "managed deploy");
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  EXPECT_TRUE(is_excluded_skill_name("x:brix-im"));
  EXPECT_FALSE(is_excluded_skill_name("brix-im2"));

  // A disabled bare name does not disable the plugin skill of that bare name, which takes the
  // alias; its full name does.
  r = load({"deploy"}, {plugin("ops:deploy")});
  EXPECT_EQ(names(r), std::vector<std::string>{"ops:deploy"});
  EXPECT_EQ(r.aliases.at("deploy"), "ops:deploy");
  // Now the plugin skill is the disabled one, and the project's "deploy" loads because its own
  // name is not on the list.
  r = load({"ops:deploy"}, {plugin("ops:deploy")});
  EXPECT_EQ(names(r), std::vector<std::string>{"deploy"});
}

// Hundreds of files are read by several threads; the outcome is the one a single reader gives.
TEST_F(SkillLoading, ManySkillsLoadInCandidateOrder) {
  std::vector<std::string> want_warnings;
  for (int i = 0; i < 300; ++i) {
    char folder[16];
    // Three digits make byte order equal number order, so the expected warnings can be collected
    // in loop order.
    std::snprintf(folder, sizeof folder, "s%03d", i);
    const fs::path file = project_ / ".pavix/skills" / folder / "SKILL.md";
    // Matches 7, 57, 107, 157, 207 and 257: six files without front matter.
    if (i % 50 == 7) {
      put(project_, std::string(".pavix/skills/") + folder + "/SKILL.md", "broken\n");
      want_warnings.push_back("parse " + file.string() + ": missing or malformed frontmatter");
    } else if (i % 50 == 9) {
      // Six files, from 9 to 259, share one name: the first loads and the other five give
      // warnings.
      put(project_, std::string(".pavix/skills/") + folder + "/SKILL.md", skill_text("dup"));
      if (i != 9) {
        want_warnings.push_back("skipped duplicate skill 'dup' at " + file.string() +
                                " (already loaded from higher-priority root)");
      }
    } else {
      put(project_, std::string(".pavix/skills/") + folder + "/SKILL.md", skill_text(folder));
    }
  }
  const auto r = load();
  // Of 300 files, 6 are broken and 5 are duplicates, which leaves 289 skills.
  EXPECT_EQ(r.skills.size(), 300u - 6 - 5);
  // The lowest folder must win even if another thread finished parsing a later duplicate earlier.
  EXPECT_EQ(r.skills.at("dup").path, project_ / ".pavix/skills/s009/SKILL.md");
  EXPECT_EQ(r.warnings, want_warnings);
}

TEST_F(SkillLoading, PluginSkillsAndTheirAliases) {
  // The third entry repeats a full name and is skipped with a warning. "p3:" has nothing after the
  // colon, so it loads without an alias.
  auto r = load({}, {plugin("p1:review"), plugin("p2:review"), plugin("p1:review"), plugin("p3:")});
  EXPECT_EQ(names(r), (std::vector<std::string>{"p1:review", "p2:review", "p3:"}));
  // Both p1 and p2 offer "review"; the earlier one in the list holds the alias.
  EXPECT_EQ(r.aliases, (std::map<std::string, std::string, std::less<>>{{"review", "p1:review"}}));
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "skipped plugin skill 'p1:review' (name already taken by a user or earlier plugin skill)"});
  // Covers the three outcomes in turn: found through the alias, found by full name, and null for
  // an unknown name.
  EXPECT_EQ(registry_lookup_name_or_alias(r, "review")->name, "p1:review");
  EXPECT_EQ(registry_lookup_name_or_alias(r, "p2:review")->name, "p2:review");
  EXPECT_EQ(registry_lookup_name_or_alias(r, "nope"), nullptr);

  // A root skill named review keeps the name: no alias is made.
  put(home_, ".agents/skills/review.md", skill_text("review"));
  // The root skill is claimed before plugins are looked at, so the bare name is already taken when
  // the alias would be made.
  r = load({}, {plugin("p1:review")});
  EXPECT_TRUE(r.aliases.empty());
  EXPECT_EQ(registry_lookup_name_or_alias(r, "review")->path, home_ / ".agents/skills/review.md");
}

}  // namespace
}  // namespace tevra::skills
