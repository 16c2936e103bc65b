// The space picker without a terminal: rows as built and drawn (titles, subtitles, the current
// tag and its room, paging of two-line rows), keys in the three states, the live switch's
// spinner and cancel, the error texts, and refreshes that keep the selected space.
#include "ui/tui/modals/space_picker_modal.h"

#include <gtest/gtest.h>

#include "core/agent/space_bundle.h"
#include "tests/support/fake_host/fake_host.h"
#include "tests/support/testing/testing.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

using host::HostErrorCode;
using protocol::Space;
using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;
using Action = SpacePicker::Action::Kind;

Space space(std::string key, std::string name, std::string scope = "", std::optional<std::string> role = std::nullopt) {
  return Space{std::move(key), std::string("tenant"), std::move(name), std::move(scope), std::move(role)};
}

std::vector<std::string> draw(SpacePicker& p, std::uint16_t w, std::uint16_t h, term::Buffer* out = nullptr) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  term::Frame f(buf, buf.area());
  p.render(f);
  if (out) *out = buf;
  return testing::buffer_rows(buf);
}

Action press(SpacePicker& p, KeyEvent k, SpacePickerOutcome* out = nullptr) {
  SpacePickerOutcome o;
  Action a = p.handle_key(k, o).kind;
  if (out) *out = o;
  return a;
}
Action press(SpacePicker& p, KeyCode c, SpacePickerOutcome* out = nullptr) { return press(p, KeyEvent::key(c), out); }

TEST(SpacePicker, RowsFromSpaces) {
  struct Case {
    Space space;
    SpaceRow row;
  };
  const std::optional<std::string> current = std::string("p1");
  for (const Case& c :
       std::vector<Case>{{space("p1", "Alpha", "team", "owner"), {"p1", "Alpha", "p1 · team · owner", true}},
                         {space("p2", "", "personal"), {"p2", "p2", "personal", false}},  // the key is not repeated
                         {space("p3", "p3", "", std::string("")), {"p3", "p3", "", false}},
                         {space("p4", "Delta", "", std::string("viewer")), {"p4", "Delta", "p4 · viewer", false}}}) {
    EXPECT_EQ(format_space_row(c.space, current), c.row) << c.space.project_key;
  }
  EXPECT_FALSE(format_space_row(space("p1", "A"), std::nullopt).current);
}

TEST(SpacePicker, DrawsRowsTagAndStyles) {
  SpacePicker p({space("p1", "Alpha", "team"), space("p2", "Beta", "personal")}, std::string("p2"), false, false);
  term::Buffer buf;
  auto rows = draw(p, 40, 8, &buf);
  EXPECT_EQ(rows[0], "切换Ostrel Pavix 空间 — 2 个可用");
  EXPECT_EQ(rows[1], "▶ Alpha");
  EXPECT_EQ(rows[2], "   p1 · team");
  EXPECT_EQ(rows[3], "  Beta (当前)");
  EXPECT_EQ(rows[4], "   p2 · personal");
  EXPECT_EQ(rows[7], "↑↓ select · PgUp/PgDn page · Enter switc");
  // The highlight bar runs from the title to the right edge; the marker stays off it.
  EXPECT_EQ(buf.at(0, 1).fg, term::Color::rgb(0x7F, 0x76, 0xFF));
  EXPECT_EQ(buf.at(0, 1).bg, term::Color{});
  EXPECT_EQ(buf.at(2, 1).bg, term::Color::rgb(0x5B, 0x50, 0xE0));
  EXPECT_EQ(buf.at(2, 1).fg, term::colors::kWhite);
  EXPECT_EQ(buf.at(39, 1).bg, term::Color::rgb(0x5B, 0x50, 0xE0));
  EXPECT_EQ(buf.at(7, 3).fg, term::Color::rgb(0x83, 0xD1, 0x97));
  EXPECT_EQ(buf.at(3, 2).fg, term::Color::rgb(0x8C, 0x8E, 0x92));
  EXPECT_EQ(buf.at(0, 0).fg, term::Color::rgb(0xE0, 0xE2, 0xE5));

  // Narrow: the tag goes once it would leave the title fewer than 8 columns.
  EXPECT_EQ(draw(p, 17, 8)[3], "  Beta (当前)");
  EXPECT_EQ(draw(p, 16, 8)[3], "  Beta");

  SpacePicker empty({}, std::nullopt, false, true);
  rows = draw(empty, 44, 6, &buf);
  EXPECT_EQ(rows[0], "切换Ostrel Pavix 空间 — 0 个可用");
  EXPECT_EQ(rows[3], "  当前账号无可用空间 (no spaces available)");
  EXPECT_EQ(buf.at(0, 0).fg, term::Color::rgb(0x17, 0x18, 0x1A));
  SpacePickerOutcome out;
  EXPECT_EQ(press(empty, KeyCode::kDown), Action::kStay);
  EXPECT_EQ(press(empty, KeyCode::kEnter, &out), Action::kStay);
  EXPECT_EQ(empty.selected(), 0u);
}

TEST(SpacePicker, PagingTwoLineRows) {
  std::vector<Space> spaces;
  for (int i = 0; i < 9; ++i) spaces.push_back(space("k" + std::to_string(i), "S" + std::to_string(i)));
  SpacePicker p(spaces, std::nullopt, false, false);
  (void)draw(p, 40, 10);  // a list area of 8 rows: 4 spaces a page
  struct Case {
    KeyEvent key;
    std::size_t selected;
  };
  const std::vector<Case> cases{{KeyEvent::key(KeyCode::kPageDown), 4},
                                {KeyEvent::key(KeyCode::kPageDown), 8},
                                {KeyEvent::key(KeyCode::kDown), 8},
                                {KeyEvent::key(KeyCode::kPageUp), 4},
                                {KeyEvent::key(KeyCode::kUp), 3},
                                {KeyEvent::key(KeyCode::kHome), 0},
                                {KeyEvent::key(KeyCode::kUp), 0},
                                {KeyEvent::key(KeyCode::kEnd), 8},
                                {KeyEvent::key(KeyCode::kHome, keymod::kShift), 8},
                                {KeyEvent::character('j'), 8}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(press(p, cases[i].key), Action::kStay) << i;
    EXPECT_EQ(p.selected(), cases[i].selected) << i;
  }
  auto rows = draw(p, 40, 10);
  EXPECT_EQ(rows[7], "▶ S8");

  // A list area of one row still pages by one.
  SpacePicker tiny(spaces, std::nullopt, false, false);
  (void)draw(tiny, 40, 3);
  EXPECT_EQ(press(tiny, KeyCode::kPageDown), Action::kStay);
  EXPECT_EQ(tiny.selected(), 1u);
  EXPECT_EQ(draw(tiny, 40, 3)[1], "▶ S1");
}

TEST(SpacePicker, EnterInPlainAndLiveModes) {
  const std::vector<Space> spaces{space("p1", "Alpha"), space("p2", "Beta")};
  SpacePickerOutcome out;
  SpacePicker plain(spaces, std::string("p1"), false, false);
  EXPECT_EQ(press(plain, KeyCode::kEnter, &out), Action::kClose);
  EXPECT_EQ(out.kind, SpacePickerOutcome::Kind::kPlainSelection);
  EXPECT_EQ(out.key, "p1");

  SpacePicker live(spaces, std::string("p1"), true, false);
  EXPECT_EQ(press(live, KeyCode::kEnter, &out), Action::kClose);  // the current space: no host call
  EXPECT_EQ(out.kind, SpacePickerOutcome::Kind::kAlreadyCurrent);
  EXPECT_EQ(out.title, "Alpha");

  EXPECT_EQ(press(live, KeyCode::kEsc, &out), Action::kClose);
  EXPECT_EQ(out.kind, SpacePickerOutcome::Kind::kClosed);
  EXPECT_EQ(press(live, KeyEvent::character('c', keymod::kControl), &out), Action::kClose);
  EXPECT_EQ(out.kind, SpacePickerOutcome::Kind::kClosed);
}

TEST(SpacePicker, LiveSwitchSpinnerCancelAndErrors) {
  SpacePicker p({space("p1", "Alpha"), space("p2", "Beta")}, std::string("p1"), true, false);
  (void)press(p, KeyCode::kDown);
  SpacePickerOutcome out;
  SpacePicker::Action a = p.handle_key(KeyEvent::key(KeyCode::kEnter), out);
  EXPECT_EQ(a.kind, Action::kPrepare);
  EXPECT_EQ(a.key, "p2");
  EXPECT_EQ(p.state(), SpacePicker::State::kPreparing);
  auto rows = draw(p, 50, 7);
  EXPECT_EQ(rows[3], "         ⠋ 正在切换到 Beta …（Esc 取消）");
  EXPECT_EQ(rows[6], "Esc 取消");
  p.tick();
  p.tick();
  EXPECT_NE(draw(p, 50, 7)[3].find("⠹ 正在切换到 Beta"), std::string::npos);
  // Keys other than the two cancelling ones do nothing; a second Esc sends no second cancel.
  EXPECT_EQ(press(p, KeyCode::kUp), Action::kStay);
  EXPECT_EQ(press(p, KeyCode::kEsc), Action::kCancelPrepare);
  EXPECT_EQ(press(p, KeyCode::kEsc), Action::kStay);
  EXPECT_EQ(press(p, KeyEvent::character('c', keymod::kControl)), Action::kStay);
  EXPECT_NE(draw(p, 50, 7)[3].find("⠹ 正在取消 …"), std::string::npos);
  // Any error after a cancel request, cancelled or not, is a cancel.
  EXPECT_EQ(p.apply_prepared(std::unexpected(HostErrorCode::of(HostErrorCode::Kind::kNetwork))), nullptr);
  EXPECT_EQ(p.state(), SpacePicker::State::kList);
  EXPECT_EQ(*p.status(), "已取消切换");
  term::Buffer buf;
  EXPECT_EQ(draw(p, 50, 7, &buf)[6], "已取消切换");
  EXPECT_EQ(buf.at(0, 6).fg, term::Color::rgb(0xED, 0xC1, 0x47));

  struct Case {
    HostErrorCode error;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {HostErrorCode::of(HostErrorCode::Kind::kAuth), "✗ 登录态失效，请重新登录后再试"},
           {HostErrorCode{HostErrorCode::Kind::kManagedError, "bad mcp.json"}, "✗ 空间托管配置准备失败：bad mcp.json"},
           {HostErrorCode::internal("prepare task panicked: boom"),
            "✗ 切换失败（内部错误）：prepare task panicked: boom"},
           {HostErrorCode::of(HostErrorCode::Kind::kTimeout), "✗ 切换超时，请重试"},
           {HostErrorCode::unavailable(), "✗ 宿主通道不可用，无法实时切换空间"}}) {
    ASSERT_EQ(p.handle_key(KeyEvent::key(KeyCode::kEnter), out).kind, Action::kPrepare);
    EXPECT_FALSE(p.status().has_value());  // Enter clears the status text
    EXPECT_EQ(p.apply_prepared(std::unexpected(c.error)), nullptr);
    EXPECT_EQ(p.state(), SpacePicker::State::kError);
    rows = draw(p, 60, 7, &buf);
    EXPECT_NE(rows[3].find(c.text), std::string::npos) << rows[3];
    EXPECT_EQ(rows[6], "按任意键返回");
    EXPECT_EQ(press(p, KeyEvent::character('x', keymod::kAlt)), Action::kStay);  // any key returns
    EXPECT_EQ(p.state(), SpacePicker::State::kList);
  }
  // A cancel that the host reports as such, without a request from the keys.
  ASSERT_EQ(p.handle_key(KeyEvent::key(KeyCode::kEnter), out).kind, Action::kPrepare);
  EXPECT_EQ(p.apply_prepared(std::unexpected(HostErrorCode::of(HostErrorCode::Kind::kCancelled))), nullptr);
  EXPECT_EQ(*p.status(), "已取消切换");

  // A success after a cancel request is handed over like any other.
  ASSERT_EQ(p.handle_key(KeyEvent::key(KeyCode::kEnter), out).kind, Action::kPrepare);
  EXPECT_EQ(press(p, KeyCode::kEsc), Action::kCancelPrepare);
  auto bundle = std::make_shared<protocol::SpaceBundle>();
  EXPECT_EQ(p.apply_prepared(bundle), bundle);
  EXPECT_EQ(p.preparing_title(), "Beta");
}

TEST(SpacePicker, RefreshKeepsTheSelectedSpace) {
  SpacePicker p({space("a", "A"), space("b", "B"), space("c", "C")}, std::string("a"), true, false);
  (void)press(p, KeyCode::kDown);
  (void)press(p, KeyCode::kDown);
  // "c" moved to the front: the selection follows it.
  p.apply_refresh(host::HostProjectList{{space("c", "C2"), space("a", "A"), space("d", "D")}, std::nullopt});
  EXPECT_EQ(p.selected(), 0u);
  EXPECT_EQ(p.rows()[0].title, "C2");
  EXPECT_TRUE(p.rows()[1].current);
  // The selected space is gone: the index stays, clamped to the last row.
  (void)press(p, KeyCode::kEnd);
  p.apply_refresh(host::HostProjectList{{space("a", "A"), space("b", "B")}, std::nullopt});
  EXPECT_EQ(p.selected(), 1u);
  // A failed refresh keeps the rows.
  p.apply_refresh(std::unexpected(HostErrorCode::of(HostErrorCode::Kind::kNetwork)));
  EXPECT_EQ(p.rows().size(), 2u);
  // One that arrives while preparing is dropped.
  SpacePickerOutcome out;
  ASSERT_EQ(p.handle_key(KeyEvent::key(KeyCode::kEnter), out).kind, Action::kPrepare);
  p.apply_refresh(host::HostProjectList{{space("z", "Z")}, std::nullopt});
  EXPECT_EQ(p.rows().size(), 2u);
}

}  // namespace
}  // namespace tevra::tui
