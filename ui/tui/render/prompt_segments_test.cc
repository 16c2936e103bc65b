// The permission body rows, the question tab bar and wrap, and the small prompt line builders.
#include "ui/tui/render/prompt_segments.h"

#include <gtest/gtest.h>

#include "core/base/utf8.h"

namespace tevra::tui {
namespace {

namespace preview = protocol::preview;

// Flattens a row into one string so that a whole body compares as a list. The row's `strong` flag
// prints as "(outside)", and the bar after a command's prefix keeps its spaces visible. "more"
// stands for any alternative not tested above.
std::string describe(const PermissionBodyItem& item) {
  if (const auto* t = std::get_if<body_item::Title>(&item))
    return "title " + t->title + (t->warning ? " ! " + *t->warning : "") + (t->strong ? " (outside)" : "");
  if (const auto* f = std::get_if<body_item::Field>(&item)) return "field " + f->label + "=" + f->value;
  if (const auto* c = std::get_if<body_item::Continuation>(&item)) return "cont " + c->text;
  if (const auto* c = std::get_if<body_item::Command>(&item)) return "cmd " + c->prefix + "|" + c->text;
  return "more";
}

// Sets just the three request fields that the row builder reads. The defaults "tool" and "sum"
// would stand out in a row that used them by mistake.
std::vector<std::string> rows_of(protocol::PermissionPreview p, std::string tool = "tool",
                                 std::string summary = "sum") {
  protocol::PermissionRequest r;
  r.tool_name = std::move(tool);
  r.input_summary = std::move(summary);
  r.preview = std::move(p);
  std::vector<std::string> out;
  for (const auto& i : permission_body_rows(r)) out.push_back(describe(i));
  return out;
}

TEST(PromptPieces, PermissionBodyRows) {
  using V = std::vector<std::string>;
  using Kind = protocol::BashRisk::Kind;
  EXPECT_EQ(rows_of(preview::BashCommand{"rm -f f.txt\nls", "/w", {}, {}}),
            (V{"title bash", "field 目录=/w", "cmd $ |rm -f f.txt", "cmd   |ls"}));
  // An empty command still ends with a "$ " row.
  EXPECT_EQ(rows_of(preview::BashCommand{"", "/w", {Kind::kWarn, "rm -rf"}, {}}),
            (V{"title bash ! 高风险命令：rm -rf", "field 目录=/w", "cmd $ |"}));
  // This check and the next compare only the header, the row that tells the two kinds apart when
  // no paths are given.
  EXPECT_EQ(rows_of(preview::BashCommand{"x", "/w", {Kind::kOutsideWorkspace, ""}, {}})[0],
            "title bash ! 触及工作区外路径 (outside)");
  EXPECT_EQ(rows_of(preview::BashCommand{"x", "/w", {Kind::kSensitive, ""}, {}})[0],
            "title bash ! 触及敏感路径或可绕过校验");
  // The rows that say what made the command risky.
  EXPECT_EQ(rows_of(preview::BashCommand{
                "ls /etc /opt $(pwd)", "/w", {Kind::kOutsideWorkspace, "", {"/etc", "/opt"}, true}, {}}),
            (V{"title bash ! 触及工作区外路径 (outside)", "field 目录=/w", "field 工作区外=/etc, /opt",
               "field 备注=检测到命令替换 — 无法静态验证所有路径", "cmd $ |ls /etc /opt $(pwd)"}));
  // The risk is filled by position: kind, reason, outside paths, uncertain syntax, sensitive
  // paths, bypass flag, cd with write. A field added in the middle would shift these values. The
  // rows come in another order, with outside paths after the sensitive details.
  EXPECT_EQ(rows_of(preview::BashCommand{
                "c", "/w", {Kind::kSensitive, "", {"/tmp/a"}, false, {"~/.ssh/id", ".git/x"}, "--force", true}, {}}),
            (V{"title bash ! 触及敏感路径或可绕过校验", "field 目录=/w", "field 敏感路径=~/.ssh/id, .git/x",
               "field 备注=--force 带 flag — 可能绕过路径校验",
               "field 备注=compound 命令含 cd + 写操作 — 静态路径校验不可靠", "field 工作区外=/tmp/a", "cmd $ |c"}));
  // Index 2 is the first row after the title and the directory. The whole escape sequence goes,
  // not just its first byte, so "a" and ".git/x" join up.
  EXPECT_EQ(rows_of(preview::BashCommand{"c", "/w", {Kind::kSensitive, "", {}, false, {"a\x1b[2J.git/x"}}, {}})[2],
            "field 敏感路径=a.git/x")
      << "paths from the command pass the sanitizer";
  // One field for the first line of the summary, then a continuation for each of the other two.
  EXPECT_EQ(rows_of(preview::FileWrite{"a.txt", "+1\n-2\n~3", std::nullopt}),
            (V{"title write", "field 路径=a.txt", "field 变更=+1", "cont -2", "cont ~3"}));
  EXPECT_EQ(rows_of(preview::FileRead{"/etc/x", preview::ReadAccess::kOutsideWorkspace, std::nullopt}, "read_file"),
            (V{"title read ! 工作区外路径 (outside)", "field 路径=/etc/x", "field 工具=read_file"}));
  EXPECT_EQ(rows_of(preview::Mcp{"srv", "t", "{}"}), (V{"title mcp srv::t", "field 参数={}"}));
  EXPECT_EQ(rows_of(preview::WebFetch{"https://h/x", "h"}),
            (V{"title web_fetch", "field 网址=https://h/x", "field 主机=h"}));
  EXPECT_EQ(rows_of(preview::WebSearch{"q"}), (V{"title web_search", "field 查询=q"}));
  // The preview has no summary of its own, so the request's input summary is shown under the
  // tool's name.
  EXPECT_EQ(rows_of(preview::Generic{""}, "nb", "the input"), (V{"title nb", "field 输入=the input"}));
  // Control sequences and bidi controls never reach a row.
  EXPECT_EQ(rows_of(preview::BashCommand{"echo \x1b[1A\x1b[2Kx\xe2\x80\xae", "/w", {}, {}})[2], "cmd $ |echo x");
}

// Compares plain text, so the colours of current, answered and unanswered tabs are not checked
// here.
TEST(PromptPieces, QuestionTabBar) {
  const std::vector<QuestionTab> one = {{"A header longer than twelve", false}};
  const term::Line single = question_tab_bar(one, 0, false, false, false, 80);
  // Eleven characters of the header and "…" make 12 columns. The three spaces after it stay,
  // because a single tab without multi-select has no Submit.
  EXPECT_EQ(single.plain(), " A header lo…   ");
  EXPECT_NE(question_tab_bar(one, 0, true, false, false, 80).plain().find("Submit"), std::string::npos);
  const std::vector<QuestionTab> many = {{"One", true}, {"Two", false}, {"Three", false}, {"Four", false}};
  const term::Line wide = question_tab_bar(many, 1, false, false, false, 80);
  EXPECT_EQ(wide.plain(), " One   Two   Three   Four   Submit");
  // The full bar is 34 columns, so all three widths cut it. Whole pieces are dropped, so the
  // result can be shorter than allowed: 8 columns for 10, 14 for 17 and 19 for 20.
  for (std::size_t w : {10u, 17u, 20u}) {
    const term::Line cut = question_tab_bar(many, 1, false, false, false, w);
    EXPECT_LE(cut.width(), w);
    EXPECT_TRUE(cut.plain().ends_with("…")) << cut.plain();
  }
}

// Calls without a third argument use the default limit of two lines.
TEST(PromptPieces, WrapQuestionText) {
  EXPECT_TRUE(wrap_question_text("anything", 0).empty());
  EXPECT_EQ(wrap_question_text("short one", 20), std::vector<std::string>{"short one"});
  // "aaaa bbbb" takes 9 columns, and another word would make 14. The text needs three lines, so
  // the second ends in "…", which just fits as the tenth column.
  const auto two = wrap_question_text("aaaa bbbb cccc dddd eeee ffff", 10);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], "aaaa bbbb");
  EXPECT_EQ(two[1], "cccc dddd…");
  EXPECT_LE(base::display_width(two[1]), 10u);
  // The long word breaks into pieces of six columns. The second, "eryver", gives up its last
  // letter to make room for the "…".
  EXPECT_EQ(wrap_question_text("averyveryverylongword", 6), (std::vector<std::string>{"averyv", "eryve…"}))
      << "a word wider than the row is split, the rest cut";
  // Twelve characters of two columns each fill 24 columns: five, five and two per line at width
  // 10. kAllLines keeps the third line and adds no "…".
  EXPECT_EQ(wrap_question_text("要不要把这个文件删除掉呢", 10, kAllLines),
            (std::vector<std::string>{"要不要把这", "个文件删除", "掉呢"}))
      << "CJK text breaks between characters";
  // The second word leaves the first line at 10 columns, and " file" would take it to 15, past the
  // limit of 12.
  EXPECT_EQ(wrap_question_text("delete the file named notes.txt?", 12, kAllLines),
            (std::vector<std::string>{"delete the", "file named", "notes.txt?"}));
  EXPECT_EQ(wrap_question_text("   ", 5), std::vector<std::string>{"   "})
      << "only white space: the text cut to the width";
}

// One or two checks per helper, mostly at the edges where its result changes.
TEST(PromptPieces, SmallBuilders) {
  EXPECT_EQ(truncate_display_width("abc", 0), "");
  EXPECT_EQ(truncate_display_width("abc", 1), "…");
  EXPECT_EQ(truncate_display_width("abc", 3), "abc");
  EXPECT_EQ(truncate_display_width("abcd", 3), "ab…");
  // Each character takes two columns. One column is kept for "…", and of the three left only one
  // character fits, so the result is 3 columns wide and not 4.
  EXPECT_EQ(truncate_display_width("中文字", 4), "中…");
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // Text already wider than asked for is returned whole, never cut.
  EXPECT_EQ(pad_right("abcd", 2), "abcd");
  EXPECT_EQ(separator_line(3).plain(), "───");
  const term::Line bar = option_row("Yes", true, 8, false);
  EXPECT_EQ(bar.plain(), "  Yes   ");
  // Span 0 is the indent, span 1 the label and span 2 the padding. Only the label is bold, which
  // shows that adding bold did not change the shared bar style.
  EXPECT_EQ(bar.spans[1].style.add_modifier & term::mods::kBold, term::mods::kBold);
  EXPECT_EQ(bar.spans[2].style.add_modifier & term::mods::kBold, 0);
  EXPECT_EQ(option_row("No", false, 8, false).plain(), "  No");
  EXPECT_EQ(block_title_line("权限请求", false).plain(), "  权限请求");
  EXPECT_EQ(short_display_path("/w/src/a", "/w"), "./src/a");
  // A shared prefix is not enough: "/wx" is a sibling of "/w", not a folder in it.
  EXPECT_EQ(short_display_path("/wx/a", "/w"), "/wx/a");
  // The pairs sit on both sides of each limit: six lines are enough with only 11 characters, 201
  // characters are enough on one line, and five lines with exactly 200 characters are not.
  EXPECT_FALSE(collapsed_text_stats(2, 3).has_value());
  EXPECT_EQ(collapsed_text_stats(6, 11), (std::pair<std::size_t, std::size_t>{6, 11}));
  EXPECT_EQ(collapsed_text_stats(1, 201), (std::pair<std::size_t, std::size_t>{1, 201}));
  EXPECT_FALSE(collapsed_text_stats(5, 200).has_value());
}

}  // namespace
}  // namespace tevra::tui
