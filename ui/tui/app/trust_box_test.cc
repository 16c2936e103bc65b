// The folder-trust box's keys.
#include "ui/tui/app/trust_box.h"

#include <gtest/gtest.h>

namespace tevra::tui::app {
namespace {

using config::FolderTrustAnswer;
using term::KeyCode;
using term::KeyEvent;

// Feeds key sequences to trust_box_key and compares the last result and the final highlight, then
// checks expansion, releases and paging on boxes of their own.
TEST(TrustBoxKeys, MoveAnswerAndScroll) {
  struct Case {
    std::vector<KeyEvent> keys;
    std::optional<FolderTrustAnswer> answer;  // after the last key
    std::size_t cursor;
  };
  const KeyEvent up = KeyEvent::key(KeyCode::kUp), down = KeyEvent::key(KeyCode::kDown);
  const KeyEvent enter = KeyEvent::key(KeyCode::kEnter);
  const KeyEvent one = KeyEvent::character(U'1'), two = KeyEvent::character(U'2');
  // "Do not trust" is highlighted first: no single key trusts the folder.
  const Case cases[] = {
      {{enter}, FolderTrustAnswer::kDecline, 1},
      {{up, enter}, FolderTrustAnswer::kTrust, 0},
      {{down, enter}, FolderTrustAnswer::kTrust, 0},
      {{down, down, enter}, FolderTrustAnswer::kDecline, 1},
      {{up}, std::nullopt, 0},
      {{one}, std::nullopt, 0},
      {{one, enter}, FolderTrustAnswer::kTrust, 0},
      {{one, two}, std::nullopt, 1},
      {{one, two, enter}, FolderTrustAnswer::kDecline, 1},
      {{up, KeyEvent::key(KeyCode::kEsc)}, FolderTrustAnswer::kDecline, 0},
      {{KeyEvent::character(U'c', term::keymod::kControl)}, FolderTrustAnswer::kQuit, 1},
      {{KeyEvent::character(U'y')}, std::nullopt, 1},
      {{KeyEvent::character(U't')}, std::nullopt, 1},
      {{up, KeyEvent::key(KeyCode::kEnter, term::keymod::kAlt)}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // A new box per case starts at cursor 1, so {up, enter} moves 1 to 0 and then trusts.
    TrustBox box;
    std::optional<FolderTrustAnswer> got;
    // Each key overwrites `got`, so a case compares only what its last key returned; an earlier
    // answer would not stop the sequence.
    for (const KeyEvent& k : c.keys) got = trust_box_key(box, k, 5);
    EXPECT_EQ(got, c.answer) << c.keys.size();
    EXPECT_EQ(box.cursor, c.cursor) << c.keys.size();
  }
  {
    TrustBox box;
    // A non-zero start makes the scroll reset done by Ctrl+O visible.
    box.scroll = 4;
    const KeyEvent ctrl_o = KeyEvent::character(U'o', term::keymod::kControl);
    EXPECT_EQ(trust_box_key(box, ctrl_o, 5), std::nullopt);
    EXPECT_TRUE(box.expanded) << "Ctrl+O shows long commands whole";
    EXPECT_EQ(box.scroll, 0u);
    trust_box_key(box, ctrl_o, 5);
    EXPECT_FALSE(box.expanded);
  }
  // The remaining steps share this box and depend on their order, since each scroll value builds
  // on the one before.
  TrustBox box;
  // A copy of `enter` that differs only in its kind: pressed, the same key would give kDecline on
  // a new box.
  KeyEvent release = enter;
  release.kind = term::KeyEventKind::kRelease;
  EXPECT_EQ(trust_box_key(box, release, 5), std::nullopt) << "a key's release answers nothing";
  EXPECT_EQ(trust_box_key(box, KeyEvent::key(KeyCode::kPageDown), 5), std::nullopt);
  EXPECT_EQ(box.scroll, 5u);
  // The page is 3 here, so the offset goes from 5 to 2; the next PageUp finds 2 not greater than 3
  // and stops at 0 instead of wrapping.
  trust_box_key(box, KeyEvent::key(KeyCode::kPageUp), 3);
  EXPECT_EQ(box.scroll, 2u);
  trust_box_key(box, KeyEvent::key(KeyCode::kPageUp), 3);
  EXPECT_EQ(box.scroll, 0u);
}

}  // namespace
}  // namespace tevra::tui::app
