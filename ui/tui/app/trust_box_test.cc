// The folder-trust box's keys.
#include "ui/tui/app/trust_box.h"

#include <gtest/gtest.h>

namespace tevra::tui::app {
namespace {

using config::FolderTrustAnswer;
using term::KeyCode;
using term::KeyEvent;

TEST(TrustBoxKeys, MoveAnswerAndScroll) {
  struct Case {
    std::vector<KeyEvent> keys;
    std::optional<FolderTrustAnswer> answer;  // after the last key
    std::size_t cursor;
  };
  const KeyEvent up = KeyEvent::key(KeyCode::kUp), down = KeyEvent::key(KeyCode::kDown);
  const KeyEvent enter = KeyEvent::key(KeyCode::kEnter);
  const Case cases[] = {
      {{enter}, FolderTrustAnswer::kTrust, 0},
      {{down, enter}, FolderTrustAnswer::kDecline, 1},
      {{down, down, enter}, FolderTrustAnswer::kTrust, 0},
      {{up}, std::nullopt, 1},
      {{KeyEvent::key(KeyCode::kEsc)}, FolderTrustAnswer::kDecline, 0},
      {{KeyEvent::character(U'2')}, FolderTrustAnswer::kDecline, 0},
      {{down, KeyEvent::character(U'1')}, FolderTrustAnswer::kTrust, 1},
      {{KeyEvent::character(U'c', term::keymod::kControl)}, FolderTrustAnswer::kQuit, 0},
      {{KeyEvent::character(U'y')}, std::nullopt, 0},
      {{KeyEvent::key(KeyCode::kEnter, term::keymod::kAlt)}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    TrustBox box;
    std::optional<FolderTrustAnswer> got;
    for (const KeyEvent& k : c.keys) got = trust_box_key(box, k, 5);
    EXPECT_EQ(got, c.answer) << c.keys.size();
    EXPECT_EQ(box.cursor, c.cursor) << c.keys.size();
  }
  TrustBox box;
  KeyEvent release = enter;
  release.kind = term::KeyEventKind::kRelease;
  EXPECT_EQ(trust_box_key(box, release, 5), std::nullopt) << "a key's release answers nothing";
  EXPECT_EQ(trust_box_key(box, KeyEvent::key(KeyCode::kPageDown), 5), std::nullopt);
  EXPECT_EQ(box.scroll, 5u);
  trust_box_key(box, KeyEvent::key(KeyCode::kPageUp), 3);
  EXPECT_EQ(box.scroll, 2u);
  trust_box_key(box, KeyEvent::key(KeyCode::kPageUp), 3);
  EXPECT_EQ(box.scroll, 0u);
}

}  // namespace
}  // namespace tevra::tui::app
