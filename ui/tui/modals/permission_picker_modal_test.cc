// The permissions picker without a terminal: the texts it shows, typed rules checked by the
// rule parser, scopes chosen, denials promoted and deleted, and what closing hands back.
#include "ui/tui/modals/permission_picker_modal.h"

#include <gtest/gtest.h>

#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

using protocol::PermissionScope;
using term::KeyCode;
using term::KeyEvent;
using Kind = protocol::PermissionEdit::Kind;
using Step = PermissionsPicker::Step;

// Draws into a buffer in memory. The default 16 rows leave 11 for the list, enough for the five
// lines that the two refusals of snapshot() take.
std::vector<std::string> draw(PermissionsPicker& p, std::uint16_t w = 90, std::uint16_t h = 16) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  term::Frame f(buf, buf.area());
  p.render(f);
  return testing::buffer_rows(buf);
}

bool shows(const std::vector<std::string>& rows, std::string_view s) {
  for (const auto& r : rows)
    if (r.find(s) != std::string::npos) return true;
  return false;
}

// Sends one key press per byte, so the text has to be ASCII. While browsing, a letter is a
// command: type(p, "a") starts an add or a promotion.
void type(PermissionsPicker& p, std::string_view text) {
  for (char c : text) (void)p.handle_key(KeyEvent::character(static_cast<unsigned char>(c)));
}
Step key(PermissionsPicker& p, KeyCode code) { return p.handle_key(KeyEvent::key(code)); }

// The first refusal suggests a rule and the second does not, which gives promotion one case that
// works and one that fails. The second also carries an escape byte for the drawing check.
protocol::PermissionsSnapshot snapshot() {
  protocol::PermissionsSnapshot s;
  s.allow = {{"Bash(ls)", PermissionScope::kProjectShared}, {"Read(*)", PermissionScope::kSession}};
  s.deny = {{"Bash(rm *)", PermissionScope::kUserGlobal}};
  s.dirs = {{"/data", PermissionScope::kProjectLocal}};
  s.builtin_deny = {"Bash(rm -rf /)"};
  protocol::DenialEntry d1{"run_bash", "git push", "denied by rule", 1, std::string("Bash(git push)")};
  protocol::DenialEntry d2{"web_fetch", "http://x\x1b[31m", "sandbox", 2, std::nullopt};
  s.recent_denials = {d1, d2};
  return s;
}

TEST(PermissionsPicker, EachTabKeepsItsHighlightedRow) {
  PermissionsPicker p(snapshot());
  (void)key(p, KeyCode::kDown);  // the second refusal
  (void)key(p, KeyCode::kRight);
  (void)key(p, KeyCode::kDown);  // the second allow rule
  (void)key(p, KeyCode::kDown);  // stays on the last one
  // From the allow tab, three steps right reach tab 4.
  for (int i = 0; i < 3; ++i) (void)key(p, KeyCode::kRight);
  ASSERT_EQ(p.tab(), 4u);
  (void)key(p, KeyCode::kDown);  // one folder: stays on it
  // Refusals and allow rules have two entries each, so both highlights end on index 1. The ask and
  // deny tabs were only passed through, and the single folder keeps its highlight at 0.
  const std::vector<std::uint64_t> expected = {1, 1, 0, 0, 0};
  for (std::size_t tab = 0; tab < 5; ++tab) EXPECT_EQ(picker_tab_value(p, tab), expected[tab]) << "tab " << tab;
  EXPECT_EQ(picker_tab_value(p, 5), 0u) << "no sixth tab";
  (void)key(p, KeyCode::kRight);
  ASSERT_EQ(p.tab(), 0u);
  EXPECT_TRUE(shows(draw(p), "▶ web_fetch")) << "back on the first tab, its row is still the second";
}

TEST(PermissionsPicker, StatusTexts) {
  struct Case {
    const char* typed;
    const char* status;
  };
  // The status is compared by its beginning. Where a case gives only the common prefix, the test
  // pins that the rule is refused and leaves the wording of the reason open.
  for (const Case& c : std::vector<Case>{{"   ", "规则不能为空"},
                                         {"Bash(", "规则无效: unmatched parenthesis: missing closing ')'"},
                                         {"Bash(ls)", "rule already present"},
                                         {"Bashls*)", "规则无效: names no tool: `Bashls*)`"},
                                         {"Bash(rm:*)", "规则无效: "},
                                         {"Bash (git push)", "规则无效: "},
                                         {"Read(./src)", "规则无效: "}}) {
    PermissionsPicker p(snapshot());
    (void)key(p, KeyCode::kRight);
    // The first `a` opens typing on the allow tab; everything after it is rule text.
    type(p, "a");
    type(p, c.typed);
    EXPECT_EQ(key(p, KeyCode::kEnter), Step::kStay);
    EXPECT_EQ(p.mode(), PermissionsPicker::Mode::kTyping);
    ASSERT_TRUE(p.status()) << c.typed;
    EXPECT_TRUE(p.status()->starts_with(c.status)) << *p.status();
    EXPECT_TRUE(shows(draw(p), c.status));
    // A typed character clears it.
    type(p, " ");
    EXPECT_FALSE(p.status());
  }
  // Three ways a promotion is refused follow: a refusal without a suggested rule, an empty list,
  // and a rule that is already allowed.
  PermissionsPicker p(snapshot());
  (void)key(p, KeyCode::kDown);
  type(p, "a");
  EXPECT_EQ(*p.status(), "can't auto-promote this denial — no rule shape");
  PermissionsPicker q(snapshot());
  q.handle_key(KeyEvent::key(KeyCode::kDelete));
  q.handle_key(KeyEvent::key(KeyCode::kDelete));
  type(q, "a");
  EXPECT_EQ(*q.status(), "no denial selected");
  // The same rule text sits under the user scope here, which is enough to block the promotion.
  auto s = snapshot();
  s.allow.push_back({"Bash(git push)", PermissionScope::kUserGlobal});
  PermissionsPicker r(s);
  type(r, "a");
  EXPECT_EQ(*r.status(), "`Bash(git push)` is already an allow rule");
}

TEST(PermissionsPicker, AddChooseScopeAndClose) {
  PermissionsPicker p(snapshot());
  auto rows = draw(p);
  EXPECT_EQ(rows[0], "权限管理 — 0 项待确认");
  EXPECT_TRUE(shows(rows, "run_bash — git push"));
  EXPECT_TRUE(shows(rows, "→ would add: Bash(git push)"));
  EXPECT_TRUE(shows(rows, "  web_fetch — http://x"));
  // The second refusal's text contains an escape byte, which must not reach the screen.
  EXPECT_FALSE(shows(rows, "\x1b"));
  (void)key(p, KeyCode::kRight);
  rows = draw(p);
  EXPECT_TRUE(shows(rows, "▶ Bash(ls)  from project"));
  EXPECT_TRUE(shows(rows, "  Read(*)  from session"));
  type(p, "a");
  type(p, "Bash(git status)");
  EXPECT_EQ(key(p, KeyCode::kEnter), Step::kStay);
  rows = draw(p);
  EXPECT_EQ(rows[0], "添加允许权限规则");
  EXPECT_EQ(rows[3], "  Bash 命令 `git status`");
  // Typed rules start at index 1, shown as number 2.
  EXPECT_TRUE(shows(rows, "❯ 2. 项目设置  签入 .pavix/settings.json"));
  // Esc goes back to typing with the text intact; Enter again, Down twice wraps to option 1.
  (void)key(p, KeyCode::kEsc);
  EXPECT_EQ(p.mode(), PermissionsPicker::Mode::kTyping);
  (void)key(p, KeyCode::kEnter);
  (void)key(p, KeyCode::kDown);
  (void)key(p, KeyCode::kDown);
  // Down twice from index 1 goes to 2 and wraps to 0. The Up that follows wraps back to 2, the
  // user settings, where Enter places the rule.
  EXPECT_TRUE(shows(draw(p), "❯ 1. 项目设置（本地）"));
  (void)key(p, KeyCode::kUp);
  (void)key(p, KeyCode::kEnter);
  EXPECT_EQ(p.mode(), PermissionsPicker::Mode::kBrowse);
  // The new rule is third in the list and highlighted, so the next Up lands on Read(*), the
  // session rule that Backspace then deletes.
  EXPECT_TRUE(shows(draw(p), "▶ Bash(git status)  from user"));

  // Delete the session rule, add a directory twice in one scope.
  (void)key(p, KeyCode::kUp);
  EXPECT_EQ(key(p, KeyCode::kBackspace), Step::kStay);
  (void)p.handle_key(KeyEvent::key(KeyCode::kBackTab, term::keymod::kShift));
  (void)key(p, KeyCode::kLeft);
  // Shift+Tab went from tab 1 to 0, and Left wrapped from there to 4.
  EXPECT_EQ(p.tab(), 4u);
  // The same folder, written with a trailing slash, in the scope it already has.
  type(p, "+");
  type(p, "/data/");
  (void)key(p, KeyCode::kEnter);
  (void)key(p, KeyCode::kDown);
  (void)key(p, KeyCode::kEnter);
  // A folder starts at the session choice, and one Down selects the local project scope, where
  // /data already is. The trailing slash does not make it a new folder.
  EXPECT_EQ(*p.status(), "directory already present in this scope");
  EXPECT_EQ(p.mode(), PermissionsPicker::Mode::kBrowse);
  // Two edits are queued, the added rule and the removed one. The refused folder added none.
  EXPECT_EQ(draw(p)[0], "权限管理 — 2 项待确认");
  // Promote the denial.
  (void)key(p, KeyCode::kRight);
  // Right wraps from the folders to tab 0, where the first refusal is highlighted; Enter then
  // accepts the default scope, the shared project file.
  type(p, "a");
  (void)key(p, KeyCode::kEnter);
  EXPECT_EQ(key(p, KeyCode::kEsc), Step::kSave);
  const PermissionsPickerResult r = p.result();
  // Edits come back in the order the keys made them, not yet grouped by scope; that happens in the
  // request handler.
  EXPECT_EQ(r.pending,
            (std::vector<PendingEdit>{{{Kind::kAddAllow, "Bash(git status)"}, PermissionScope::kUserGlobal},
                                      {{Kind::kRemoveAllow, "Read(*)"}, PermissionScope::kSession},
                                      {{Kind::kAddAllow, "Bash(git push)"}, PermissionScope::kProjectShared}}));
  // The promoted rule is listed as dismissed too, although its refusal was never deleted by hand.
  EXPECT_EQ(r.dismissed, std::vector<std::string>{"Bash(git push)"});
}

TEST(PermissionsPicker, CtrlCCancelsInEveryMode) {
  PermissionsPicker p(snapshot());
  EXPECT_EQ(p.handle_key(KeyEvent::character('c', term::keymod::kControl)), Step::kCancel);
  (void)key(p, KeyCode::kRight);
  type(p, "a");
  // In typing mode a control chord other than Ctrl+C leaves the picker open.
  EXPECT_EQ(p.handle_key(KeyEvent::character('x', term::keymod::kControl)), Step::kStay);
  type(p, "Read");
  (void)key(p, KeyCode::kEnter);
  // Enter has accepted the rule by now, so this Ctrl+C arrives in the scope view.
  EXPECT_EQ(p.handle_key(KeyEvent::character('c', term::keymod::kControl)), Step::kCancel);
}

TEST(PermissionsPicker, Explanations) {
  // The space before the star is trimmed from the shown prefix, and the lower-case `bash(` in the
  // next case is recognised as well.
  EXPECT_EQ(permission_rule_explanation("Bash(npm run *)"), "任何以 npm run 开头的 Bash 命令");
  EXPECT_EQ(permission_rule_explanation("bash(ls)"), "Bash 命令 `ls`");
  EXPECT_EQ(permission_rule_explanation("Write(src/**)"), "匹配 `src/**` 的写入");
  EXPECT_EQ(permission_rule_explanation("mcp__srv__tool"), "MCP 工具 `mcp__srv__tool`");
  EXPECT_EQ(permission_rule_explanation("Read"), "工具 `Read`");
}

}  // namespace
}  // namespace tevra::tui
