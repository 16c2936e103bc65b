// The MCP panel without a terminal: the three views as drawn (counts, glyphs and colours, the
// detail only when it has room, the URL only when no browser opened, cleaned server text) and
// the list keys (wrapping, paging, Enter only on a server that needs sign-in, closing keys).
#include "ui/tui/modals/mcp_panel_modal.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

using protocol::McpServerRow;
using protocol::McpServerRowStatus;
using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

McpServerRow row(std::string name, McpServerRowStatus status, std::uint64_t tools,
                 std::optional<std::string> detail = std::nullopt) {
  return McpServerRow{std::move(name), status, tools, "ask", std::move(detail)};
}

std::vector<std::string> draw(McpPanel& p, std::uint16_t w, std::uint16_t h, term::Buffer* out = nullptr) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  term::Frame f(buf, buf.area());
  p.render(f);
  if (out) *out = buf;
  return testing::buffer_rows(buf);
}

McpPanel::Step key(McpPanel& p, KeyCode code, term::KeyModifiers m = keymod::kNone) {
  return p.handle_key(KeyEvent::key(code, m));
}

TEST(McpPanel, CountTexts) {
  EXPECT_EQ(mcp_server_count_text(0), "0 servers");
  EXPECT_EQ(mcp_server_count_text(1), "1 server");
  EXPECT_EQ(mcp_server_count_text(2), "2 servers");
  EXPECT_EQ(mcp_tool_count_text(0), "0 tools");
  EXPECT_EQ(mcp_tool_count_text(1), "1 tool");
  EXPECT_EQ(mcp_tool_count_text(12), "12 tools");
}

TEST(McpPanel, ListViewRowsDetailsAndFooter) {
  McpPanel p({row("everything", McpServerRowStatus::kConnected, 1),
              row("docs", McpServerRowStatus::kNeedsAuth, 0, "HTTP 401 from server"),
              row("bad\x1b[31mname", McpServerRowStatus::kFailed, 3, "spawn failed: no such file")});
  term::Buffer buf;
  auto rows = draw(p, 80, 8, &buf);
  EXPECT_EQ(rows[0], "Manage MCP servers");
  EXPECT_EQ(rows[1], "3 servers");
  EXPECT_EQ(rows[2], "▶ everything  ✔ connected  ·  1 tool");
  EXPECT_EQ(rows[3], "  docs  △ needs authentication  ·  0 tools  ·  HTTP 401 from server");
  EXPECT_EQ(rows[4], "  badname  ✘ failed  ·  3 tools  ·  spawn failed: no such file");
  EXPECT_EQ(rows[7], "↑/↓ 导航 · Esc 关闭");
  // The selected row's marker and name are amber and bold; the status has its own colour.
  EXPECT_EQ(buf.at(0, 2).fg, term::Color::rgb(0xED, 0xC1, 0x47));
  EXPECT_TRUE(buf.at(2, 2).modifier & term::mods::kBold);
  EXPECT_EQ(buf.at(14, 2).fg, term::Color::rgb(0x83, 0xD1, 0x97));
  EXPECT_EQ(buf.at(8, 3).fg, term::Color::rgb(0xED, 0xC1, 0x47));
  EXPECT_EQ(buf.at(11, 4).fg, term::Color::rgb(0xF1, 0x89, 0x59));
  EXPECT_EQ(buf.at(2, 3).fg, term::Color{});

  // Enter signs in only on a server that needs it; the footer says so only then.
  EXPECT_EQ(key(p, KeyCode::kEnter), McpPanel::Step::kStay);
  EXPECT_EQ(key(p, KeyCode::kDown), McpPanel::Step::kStay);
  EXPECT_EQ(draw(p, 80, 8)[7], "↑/↓ 导航 · Enter 认证 · Esc 关闭");
  EXPECT_EQ(key(p, KeyCode::kEnter), McpPanel::Step::kSignIn);
  EXPECT_EQ(key(p, KeyCode::kDown), McpPanel::Step::kStay);
  EXPECT_EQ(key(p, KeyCode::kEnter), McpPanel::Step::kStay);

  // At 50 columns the name keeps 8 columns and a detail needs more than 7 left after a margin of 5.
  struct Narrow {
    std::uint16_t width;
    std::string docs_row;
  };
  for (const Narrow& c : std::vector<Narrow>{{50, "  docs  △ needs authentication  ·  0 tools"},
                                             {54, "  docs  △ needs authentication  ·  0 tools"},
                                             {55, "  docs  △ needs authentication  ·  0 tools  ·  HTTP 40…"}}) {
    EXPECT_EQ(draw(p, c.width, 8)[3], c.docs_row) << c.width;
  }
  McpPanel longname({row("a-very-long-server-name-for-this", McpServerRowStatus::kConnected, 2)});
  EXPECT_EQ(draw(longname, 40, 6)[2], "▶ a-very-…  ✔ connected  ·  2 tools");
}

TEST(McpPanel, EmptyListAndItsKeys) {
  McpPanel p({});
  auto rows = draw(p, 40, 7);
  EXPECT_EQ(rows[1], "0 servers");
  EXPECT_EQ(rows[4], "       No MCP servers configured");
  for (KeyCode c : {KeyCode::kUp, KeyCode::kDown, KeyCode::kEnter, KeyCode::kPageDown, KeyCode::kEnd}) {
    EXPECT_EQ(key(p, c), McpPanel::Step::kStay);
    EXPECT_EQ(p.selected(), 0u);
  }
  EXPECT_EQ(p.handle_key(KeyEvent::character('j')), McpPanel::Step::kStay);
  EXPECT_EQ(p.selected(), 0u);
}

TEST(McpPanel, ListKeys) {
  std::vector<McpServerRow> many;
  for (int i = 0; i < 10; ++i) many.push_back(row("s" + std::to_string(i), McpServerRowStatus::kConnected, 1));
  McpPanel p(many);
  (void)draw(p, 60, 7);  // four body rows: a page of 4
  struct Case {
    KeyEvent key;
    std::size_t selected;
    McpPanel::Step step = McpPanel::Step::kStay;
  };
  const std::vector<Case> cases{
      {KeyEvent::key(KeyCode::kUp), 9},    // the first row's Up wraps to the last
      {KeyEvent::key(KeyCode::kDown), 0},  // and back
      {KeyEvent::character('j'), 1},
      {KeyEvent::character('k'), 0},
      {KeyEvent::character('k'), 9},
      {KeyEvent::key(KeyCode::kHome), 0},
      {KeyEvent::key(KeyCode::kPageDown), 4},
      {KeyEvent::key(KeyCode::kPageDown), 8},
      {KeyEvent::key(KeyCode::kPageDown), 9},
      {KeyEvent::key(KeyCode::kPageUp), 5},
      {KeyEvent::key(KeyCode::kPageUp), 1},
      {KeyEvent::key(KeyCode::kPageUp), 0},
      {KeyEvent::key(KeyCode::kEnd), 9},
      {KeyEvent::key(KeyCode::kDown, keymod::kAlt), 9},  // a modifier makes it no key of the list
      {KeyEvent{KeyCode::kDown, 0, 0, keymod::kNone, term::KeyEventKind::kRelease}, 9},
      {KeyEvent::character('x'), 9},
      {KeyEvent::key(KeyCode::kEsc), 9, McpPanel::Step::kClose},
      {KeyEvent::character('q'), 9, McpPanel::Step::kClose},
      {KeyEvent::character('c', keymod::kControl), 9, McpPanel::Step::kClose},
      {KeyEvent::character('c', keymod::kControl | keymod::kShift), 9, McpPanel::Step::kClose},
      {KeyEvent::key(KeyCode::kEsc, keymod::kShift), 9},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(p.handle_key(cases[i].key), cases[i].step) << i;
    EXPECT_EQ(p.selected(), cases[i].selected) << i;
  }
  // The offset follows the selection.
  auto rows = draw(p, 60, 7);
  EXPECT_EQ(rows[5], "▶ s9  ✔ connected  ·  1 tool");
  EXPECT_EQ(rows[2], "  s6  ✔ connected  ·  1 tool");
}

TEST(McpPanel, AuthenticatingAndFailureViews) {
  McpPanel p({row("docs", McpServerRowStatus::kNeedsAuth, 0)});
  p.auth() = McpAuthState{McpAuthState::Kind::kAuthenticating, "docs", std::nullopt, false, {}};
  auto rows = draw(p, 30, 10);
  EXPECT_EQ(rows[0], "Authenticating docs");
  EXPECT_EQ(rows[1], "Opening browser…");
  EXPECT_EQ(rows[2], "Waiting for authorization in y");  // clipped
  EXPECT_EQ(rows[4], "");
  EXPECT_EQ(rows[9], "Esc 取消");

  p.auth().url = "http://127.0.0.1:9/authorize?client_id=abc";
  p.auth().browser_opened = true;
  rows = draw(p, 60, 10);
  EXPECT_EQ(rows[1], "Opened browser — waiting for authorization");
  EXPECT_EQ(rows[4], "");

  p.auth().browser_opened = false;
  term::Buffer buf;
  rows = draw(p, 20, 10, &buf);
  EXPECT_EQ(rows[1], "Couldn't open a bro…");
  EXPECT_EQ(rows[4], "Authorization URL:");
  EXPECT_EQ(rows[5], "http://127.0.0.1:9/a");
  EXPECT_EQ(rows[6], "uthorize?client_id=a");
  EXPECT_EQ(rows[7], "bc");
  EXPECT_EQ(buf.at(0, 5).fg, term::colors::kCyan);

  p.auth() = McpAuthState{McpAuthState::Kind::kSignInFailed, "docs", std::nullopt, false,
                          "timed out waiting for OAuth callback\x1b]0;x\x07"};
  rows = draw(p, 24, 8, &buf);
  EXPECT_EQ(rows[0], "Authentication failed: …");
  EXPECT_EQ(rows[1], "the server's authorizat…");
  EXPECT_EQ(rows[2], "timed out waiting for");
  EXPECT_EQ(rows[3], "OAuth callback");
  EXPECT_EQ(rows[7], "按任意键返回");
  EXPECT_EQ(buf.at(0, 0).fg, term::Color::rgb(0xF1, 0x89, 0x59));
  EXPECT_EQ(buf.at(0, 2).fg, term::Color::rgb(0xF1, 0x89, 0x59));
}

// What the panel shows when a sign-in cannot start, before any sign-in view.
TEST(McpPanel, SignInRefusalTexts) {
  using Kind = app::McpSignInRefusal::Kind;
  EXPECT_EQ(mcp_sign_in_refusal_text({Kind::kConfigUnreadable, "invalid JSON at line 1"}),
            "failed to read MCP config: invalid JSON at line 1");
  EXPECT_EQ(mcp_sign_in_refusal_text({Kind::kConfigUnreadable, ""}), "failed to read MCP config: ");
  EXPECT_EQ(mcp_sign_in_refusal_text({Kind::kServerNotFound, ""}), "server not found in MCP config");
  // A not-found refusal carries no detail; any given is not shown.
  EXPECT_EQ(mcp_sign_in_refusal_text({Kind::kServerNotFound, "ignored"}), "server not found in MCP config");
}

}  // namespace
}  // namespace tevra::tui
