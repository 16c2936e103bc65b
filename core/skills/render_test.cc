/*
 * Checks the rendered skill text, the reference-file walk and the text helpers against real files
 * and links in a temporary folder. The fixture builds skills in memory and creates only the files
 * the walk must find, since rendering uses a skill's path and body but does not open its file.
 * Expected texts are mostly compared whole, so wording, blank lines and order are all fixed here.
 * The last tests need no disk and use plain literals.
 */
#include "core/skills/render.h"

#include <gtest/gtest.h>

#include "core/skills/loaded_skills.h"
#include "tests/support/testing/testing.h"

namespace tevra::skills {
namespace {

namespace fs = std::filesystem;

// Spelled out apart from the constant in render.cc, so a change of wording there has to be made
// here as well.
constexpr std::string_view kClosingParagraph =
    "\nWhen you encounter instructions that reference these files (e.g. \"see references/xxx.md\", \"详见 "
    "references/xxx.md\"), you MUST read the full file with `read_files` before proceeding, using the absolute path "
    "listed above — never a path relative to your working directory. These files contain critical command "
    "templates, field formats, and step-by-step procedures that cannot be guessed.\n";

class Rendering : public ::testing::Test {
 protected:
  // The file named here need not exist: rendering takes only the parent folder from the path.
  Skill skill_at(const fs::path& file, std::string body = "Do it.\n") {
    Skill s;
    s.name = "s";
    s.body = std::move(body);
    s.path = file;
    return s;
  }
  // Parents are created first, so a test can name a nested file without building its folders. The
  // content does not matter, because only paths are listed.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    testing::write_file(p, "x");
  }
  testing::TempDir dir_{"pavix-render"};
};

// Three ways to get no list: no `references` folder at all, one holding only dot entries, and a
// skill path without a folder.
TEST_F(Rendering, WithoutReferencesOnlyTheBaseAndTheBody) {
  const fs::path folder = dir_ / "review";
  EXPECT_EQ(render_skill_body(skill_at(folder / "SKILL.md")),
            "Base directory for this skill: " + folder.string() + "\n\nDo it.\n");
  fs::create_directories(folder / "references/.git");
  touch(folder / "references/.hidden.md");
  // This file's own name has no leading dot; it stays out because its parent `.git` is never
  // entered.
  touch(folder / "references/.git/x.md");
  EXPECT_EQ(render_skill_body(skill_at(folder / "SKILL.md")),
            "Base directory for this skill: " + folder.string() + "\n\nDo it.\n");
  // A bare file name has an empty parent path, so even the base directory line is left out.
  EXPECT_EQ(render_skill_body(skill_at("SKILL.md")), "Do it.\n");
}

// The files are created with `b.md` first, yet `a/x.md` is expected first, which shows that the
// order comes from sorting. The hidden file and the file in the hidden folder must leave no trace.
TEST_F(Rendering, ReferenceFilesGolden) {
  const fs::path folder = dir_ / "review";
  const fs::path refs = folder / "references";
  touch(refs / "b.md");
  touch(refs / "a/x.md");
  touch(refs / ".hidden.md");
  touch(refs / ".secret/y.md");
  EXPECT_EQ(render_skill_body(skill_at(folder / "SKILL.md")),
            "Base directory for this skill: " + folder.string() + "\n\nDo it.\n" +
                "\n\n---\n\n**Reference files** (under `references/` next to this skill; paths below are absolute — "
                "pass them to `read_files` as-is):\n- `" +
                (refs / "a/x.md").string() + "`\n- `" + (refs / "b.md").string() + "`\n" +
                std::string(kClosingParagraph));
}

TEST_F(Rendering, LinkedFoldersInsideTheSkillAreFollowedButEnteredOnce) {
  const fs::path refs = dir_ / "review/references";
  touch(refs / "one.md");
  touch(dir_ / "review/shared/two.md");
  fs::create_symlink(refs, refs / "loop");                 // back up the tree
  fs::create_symlink(dir_ / "review/shared", refs / "s");  // elsewhere in the skill
  fs::create_symlink("../shared/two.md", refs / "two-link.md");
  std::vector<std::string> skipped;
  const auto files = collect_reference_files(refs, &skipped);
  // `shared/two.md` appears twice, once through the linked folder and once through the linked
  // file, each under the path by which it was reached. The loop adds nothing, because `refs` was
  // already entered under the same device and inode.
  EXPECT_EQ(files, (std::vector<fs::path>{refs / "one.md", refs / "s/two.md", refs / "two-link.md"}));
  // Meeting a folder again is not a departure from the skill, so it brings no warning.
  EXPECT_TRUE(skipped.empty());
}

// A reference that leads out of the skill's own folder, in any spelling, is skipped with a
// warning; what stays inside is still listed.
TEST_F(Rendering, ReferencesLeavingTheSkillAreSkipped) {
  const fs::path skill = dir_ / "review";
  const fs::path refs = skill / "references";
  touch(refs / "kept.md");
  touch(dir_ / "settings/mcp.json");
  touch(dir_ / "settings/projects/p/mcp.json");
  touch(dir_ / "other-skill/notes.md");
  fs::create_symlink(dir_ / "settings", refs / "folder-out");           // a folder outside
  fs::create_symlink("../../settings/mcp.json", refs / "file-out.md");  // a file outside, relative
  fs::create_symlink("../../review/../other-skill", refs / "dots");     // ".." spellings
  fs::create_symlink(dir_ / "settings/projects", refs / "deep");        // below a folder outside
  // The first hop stays inside `references`, but the final target is `settings`; the link is
  // judged by where it ends.
  fs::create_symlink(refs / "folder-out", refs / "chain");              // a link to a link
  fs::create_symlink("../..", refs / "up");                             // the skill's parent
  fs::create_directories(refs / "sub");
  fs::create_symlink(dir_ / "settings/mcp.json", refs / "sub/inner.md");
  std::vector<std::string> skipped;
  const auto files = collect_reference_files(refs, &skipped);
  EXPECT_EQ(files, (std::vector<fs::path>{refs / "kept.md"}));
  // One warning for each of the six links directly in `references` and one for `sub/inner.md`.
  // Outside folders are not entered, so the files below `settings` add no warnings of their own.
  EXPECT_EQ(skipped.size(), 7u);
  for (const std::string& w : skipped) {
    EXPECT_TRUE(w.starts_with("skipping skill reference ")) << w;
    EXPECT_NE(w.find("outside the skill's folder"), std::string::npos) << w;
  }
  // Rendering walks the folder again by itself, so this checks that the text shown to the model
  // leaves out the same entries.
  const std::string text = render_skill_body(skill_at(skill / "SKILL.md"));
  EXPECT_EQ(text.find("settings"), std::string::npos) << text;
  EXPECT_EQ(text.find("other-skill"), std::string::npos) << text;
  EXPECT_NE(text.find((refs / "kept.md").string()), std::string::npos) << text;
  // The references folder itself leading out lists nothing.
  const fs::path linked = dir_ / "linked";
  fs::create_directories(linked);
  fs::create_symlink(dir_ / "settings", linked / "references");
  // The boundary is `linked`, the parent of `references`, while the link resolves to `settings`.
  // The list is therefore empty, and the header and closing paragraph are dropped with it.
  EXPECT_EQ(render_skill_body(skill_at(linked / "SKILL.md")),
            "Base directory for this skill: " + linked.string() + "\n\nDo it.\n");
}

// A skill file lying directly in a root has that root as its base folder, so skills placed loose
// side by side there share one `references` folder.
TEST_F(Rendering, LooseFileTakesItsRootsReferences) {
  const fs::path root = dir_ / "skills";
  touch(root / "references/r.md");
  const std::string text = render_skill_body(skill_at(root / "loose.md"));
  EXPECT_TRUE(text.starts_with("Base directory for this skill: " + root.string() + "\n\n")) << text;
  EXPECT_NE(text.find("- `" + (root / "references/r.md").string() + "`\n"), std::string::npos) << text;
}

TEST(SkillTexts, TruncationAndRelativePaths) {
  // Five characters in six bytes: a limit counted in bytes would cut this text.
  EXPECT_EQ(truncate_chars_with_ellipsis("héllo", 5), "héllo");
  EXPECT_EQ(truncate_chars_with_ellipsis("héllo", 2), "hé…");
  // Empty text already fits a limit of 0, so no ellipsis is added.
  EXPECT_EQ(truncate_chars_with_ellipsis("", 0), "");
  struct Case {
    fs::path path, base;
    std::string want;
  };
  // In order: a file below the base, the same base with a trailing separator, a path equal to its
  // base, a sibling that shares only leading letters, and an unrelated path. The last three come
  // back whole.
  const Case cases[] = {{"/a/b/c.md", "/a", "b/c.md"},
                        {"/a/b/c.md", "/a/", "b/c.md"},
                        {"/a", "/a", "/a"},
                        {"/ab/c", "/a", "/ab/c"},
                        {"/x/y", "/a", "/x/y"}};
  for (const auto& c : cases) EXPECT_EQ(relative_path_string(c.path, c.base), c.want) << c.path << " " << c.base;
}

TEST(SkillTexts, BlockOfAnOverlongBodyEndsWithTheMarker) {
  // One character over the limit, so exactly one `x` is lost and the marker follows the ellipsis.
  const std::string body(20001, 'x');
  const std::string block = render_skill_instructions_block("big", body);
  EXPECT_TRUE(
      block.ends_with(std::string(20000, 'x') +
                      "…\n[skill body truncated at 5K-token cap; re-invoke not needed]\n</skill-instructions>\n</"
                      "system-reminder>"));
  // A body of exactly 20000 characters is kept whole, with neither ellipsis nor marker before the
  // closing tags.
  const std::string exact(20000, 'x');
  EXPECT_TRUE(
      render_skill_instructions_block("e", exact).ends_with(exact + "\n</skill-instructions>\n</system-reminder>"));
}

}  // namespace
}  // namespace tevra::skills
