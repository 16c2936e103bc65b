/*
 * Checks the small line producers against literal expected output: text through plain(), colours
 * through the span styles, counts and positions as plain values. The functions are called directly
 * with made-up input, and only the subfolder test touches the disk, inside a temporary directory.
 * The cases lean towards the edges, such as widths too small for the text, malformed JSON, a
 * missing folder and a hunk that only deletes.
 */
#include "ui/tui/render/line_builders.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/testing/testing.h"

namespace tevra::tui {
namespace {

TEST(LineBuilders, PermissionBodyLines) {
  struct Case {
    const char* name;
    PermissionBodyItem item;
    std::size_t width;
    const char* text;
  };
  // Widths include the indent: at 16 the title row spends ten columns on indent, title, gap and
  // sign, which leaves five for the warning and one for the ellipsis.
  const Case cases[] = {
      {"title with warning", body_item::Title{"Bash", "risky", true}, 40, "  Bash  ⚠ risky"},
      {"warning cut first", body_item::Title{"Bash", "a long warning text", false}, 16, "  Bash  ⚠ a lon…"},
      {"width 2 leaves nothing", body_item::Title{"Bash", "w", false}, 2, "  "},
      {"field", body_item::Field{"path", "/a/b"}, 40, "    path: /a/b"},
      {"label filling the width", body_item::Field{"a long label", "value"}, 10, "    a long label: "},
      {"continuation", body_item::Continuation{"more text"}, 12, "      more …"},
      {"command", body_item::Command{"ls -la", "$ "}, 40, "    $ ls -la"},
      {"more ignores the width", body_item::More{}, 0, "    …"},
      {"outside text is cleaned", body_item::Field{"path", "a\x1b[2J\tb"}, 40, "    path: a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(permission_body_line(c.item, c.width, false).plain(), c.text);
  }
  const auto strong = permission_body_line(body_item::Title{"T", "w", true}, 40, false);
  EXPECT_EQ(strong.spans.back().style.fg, term::Color::rgb(237, 193, 71));
  const auto light = permission_body_line(body_item::Title{"T", "w", false}, 40, true);
  EXPECT_EQ(light.spans.back().style.fg, term::Color::rgb(217, 69, 0));
}

TEST(LineBuilders, ShimmerBulletAndIndentedLines) {
  // The thumb and its skin tone modifier are two code points but one cluster, hence four spans and
  // not five.
  const auto spans = shimmer_spans("a中👍🏽b", 3, false);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].style.fg, term::Color::rgb(159, 153, 255));  // entry 3
  EXPECT_EQ(spans[2].content, "👍🏽");
  const auto out = indented_output_lines({"a\tb\x1b[31m"}, term::Style{}.add(term::mods::kDim));
  EXPECT_EQ(out[0].plain(), "  a b");
}

TEST(LineBuilders, ReadFilesCountAndLabels) {
  EXPECT_EQ(read_files_count("read_files", R"({"files":[{"path":"a"},{"path":"b"}]})"), 2u);
  EXPECT_EQ(read_files_count("read_files", R"({"files":[]})"), 1u);
  EXPECT_EQ(read_files_count("read_files", "not json"), 1u);
  EXPECT_EQ(read_files_count("read_file", R"({"files":[1,2,3]})"), 1u);
  EXPECT_EQ(memory_option_label_width(0), 8u);
  EXPECT_EQ(memory_option_label_width(2), 18u);
}

TEST(LineBuilders, SubfoldersOnly) {
  tevra::testing::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  std::filesystem::create_directories(dir / "scripts");
  std::filesystem::create_directories(dir / "other");
  // The file and the link also start with "s", so only their kind can keep them out of the result.
  std::ofstream(dir / "sfile") << "x";
  std::filesystem::create_directory_symlink(dir / "src", dir / "slink");
  auto all = read_dir_entries(dir.path(), "");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"other", "scripts", "src"}));
  auto s = read_dir_entries(dir.path(), "s");
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{"scripts", "src"}));
  EXPECT_TRUE(read_dir_entries(dir / "missing", "").empty());
}

TEST(LineBuilders, ComposerSetText) {
  term::TextArea area;
  composer_set_text(area, "one\r\ntwo");
  EXPECT_EQ(area.lines(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(area.cursor(), (std::pair<std::size_t, std::size_t>{1, 3}));
  // A single undo must take back the whole insertion, both lines of it.
  ASSERT_TRUE(area.undo());
  EXPECT_TRUE(area.is_empty());
  area = term::TextArea({"hello world"});
  area.move_cursor_to(0, 0);
  area.start_selection();
  area.move_cursor_to(0, 6);
  // With nothing to insert, the selected "hello " still goes; the cut buffer stays empty, so the
  // deletion did not pass through it.
  composer_set_text(area, "");
  EXPECT_EQ(area.text(), "world");
  EXPECT_EQ(area.yank_text(), "");
}

TEST(LineBuilders, NewSideLines) {
  const std::vector<protocol::DiffHunk> only_deletes = {protocol::DiffHunk{5, 2, 5, 0, {"-a", "-b"}}};
  EXPECT_TRUE(new_side_lines(only_deletes).empty());
  // The removed line takes no number, so "new" is 11 right after "ctx" at 10; the second hunk
  // restarts at 41 and its marker line yields nothing.
  const std::vector<protocol::DiffHunk> mixed = {
      protocol::DiffHunk{10, 3, 10, 3, {" ctx", "-old", "+new", " end"}},
      protocol::DiffHunk{40, 0, 41, 1, {"+added", "\\ No newline at end of file"}}};
  EXPECT_EQ(new_side_lines(mixed),
            (std::vector<std::pair<std::uint64_t, std::string>>{{10, "ctx"}, {11, "new"}, {12, "end"}, {41, "added"}}));
}

}  // namespace
}  // namespace tevra::tui
