/*
 * Checks the decoder from bytes to events, mostly through the text that describe() gives. The
 * table runs whole inputs through decode_all(), which flushes at the end. The tests after it feed
 * one decoder piece by piece, to check what it holds between reads, and read the events directly
 * where the text would hide something, such as the content of a paste.
 */
#include "ui/term/input_decoder.h"

#include <gtest/gtest.h>

namespace tevra::term {
namespace {

// Compares by text, so a failure shows readable names; it also puts describe() itself under test.
std::vector<std::string> described(std::string_view bytes) {
  std::vector<std::string> out;
  for (const Event& e : decode_all(bytes)) out.push_back(describe(e));
  return out;
}

TEST(InputDecoder, Table) {
  struct Case {
    // A std::string rather than a C string, so that an input can hold a zero byte when built with
    // an explicit length.
    std::string bytes;
    std::vector<std::string> events;
  };
  // An ESC followed by "b" is written as two literals because a hex escape takes in every hex
  // digit after it. An empty event list means that the input is consumed without a key.
  const Case cases[] = {
      // CSI u (progressive keyboard enhancement)
      {"\x1b[1;2A", {"Shift+Up"}},
      {"\x1b[13;2u", {"Shift+Enter"}},
      {"\x1b[99;5u", {"Ctrl+c"}},
      {"\x1b[97;1:3u", {"a(release)"}},
      {"\x1b[97;1:2u", {"a(repeat)"}},
      {"\x1b[97:65;2u", {"Shift+A"}},
      {"\x1b[9;2u", {"Shift+BackTab"}},
      {"\x1b[27u", {"Esc"}},
      {"\x1b[57399u", {"0"}},
      {"\x1b[57376u", {"F13"}},
      // xterm modifyOtherKeys and tmux extended keys
      {"\x1b[27;2;13~", {"Shift+Enter"}},
      {"\x1b[27;5;13~", {"Ctrl+Enter"}},
      {"\x1b[27;2;97~", {"Shift+A"}},
      {"\x1b[27;5;99~", {"Ctrl+c"}},
      {"\x1b[27;2;9~", {"Shift+BackTab"}},
      {"\x1b[27~", {}},
      // legacy keys
      {"\x1b[Z", {"Shift+BackTab"}},
      {"\x1b\x7f", {"Alt+Backspace"}},
      {"\x1b"
       "b",
       {"Alt+b"}},
      {"\x1b\r", {"Alt+Enter"}},
      {"\x1b", {"Esc"}},
      {"\x1b[", {"Alt+["}},
      {"\x1bOA\x1bOP", {"Up", "F1"}},
      {"\x1b[1;5C", {"Ctrl+Right"}},
      {"\x1b[3~\x1b[5;3~\x1b[15~\x1b[24~", {"Delete", "Alt+PageUp", "F5", "F12"}},
      {"\x1b[1;2R", {"Shift+F3"}},  // no query outstanding: a key
      {"\x1b\x1b[A", {"Alt+Up"}},
      // C0 controls
      {"\r\n\x7f\x08\t", {"Enter", "Ctrl+j", "Backspace", "Ctrl+h", "Tab"}},
      {std::string("\x00\x01\x1c", 3), {"Ctrl+ ", "Ctrl+a", "Ctrl+4"}},
      // text
      {"aZ中é", {"a", "Shift+Z", "中", "é"}},
      {"\xff", {"\xef\xbf\xbd"}},
      // paste, mouse, focus
      {"\x1b[200~hi\x1b[A\r\nthere\x1b[201~x", {"Paste(12)", "x"}},
      {"\x1b[<65;10;5M", {"Mouse(ScrollDown None 9,4)"}},
      {"\x1b[<64;1;1M", {"Mouse(ScrollUp None 0,0)"}},
      {"\x1b[<0;3;4M\x1b[<32;5;4M\x1b[<0;5;4m", {"Mouse(Down Left 2,3)", "Mouse(Drag Left 4,3)", "Mouse(Up Left 4,3)"}},
      {"\x1b[<35;2;2M", {"Mouse(Moved None 1,1)"}},
      {"\x1b[<16;2;2M", {"Mouse(Ctrl+Down Left 1,1)"}},
      {"\x1b[I\x1b[O", {"FocusGained", "FocusLost"}},
      // replies that are not keys
      {"\x1b[?1;2c"
       "a",
       {"a"}},
      {"\x1b]11;rgb:0000/0000/0000\x07"
       "a",
       {"a"}},
      {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\b", {"b"}},
      {"\x1b]52;c;aGk=\x07\x07", {"Ctrl+g"}},
      {"\x1b]0;cut\x1b[A", {"Up"}},
      {"\x1b]0;cancelled\x18x", {"x"}},
      // an Alt+] that nothing ends
      {"\x1b]", {"Alt+]"}},
      {"\x1b]x", {"Alt+]", "x"}},
  };
  // PrintToString escapes the control bytes, so the failing input can be read in the log.
  for (const Case& c : cases) EXPECT_EQ(described(c.bytes), c.events) << testing::PrintToString(c.bytes);
}

TEST(InputDecoder, PasteContentIsKeptWhole) {
  // The text itself holds the marker without its '~'. Only the full six bytes end a paste, so the
  // first five stay part of the text.
  auto events = decode_all("\x1b[200~a\x1b[201\x1b[201~");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(events[0]).text, "a\x1b[201");
}

TEST(InputDecoder, SplitInputWaitsForTheRest) {
  InputDecoder d;
  d.feed("\x1b");
  EXPECT_TRUE(d.take_events().empty());
  EXPECT_TRUE(d.has_pending());
  d.feed("[1;");
  EXPECT_TRUE(d.take_events().empty());
  // One read finishes the Up sequence and brings two of the three bytes of a character; the key
  // must come out while the character waits.
  d.feed("2A\xe4\xb8");
  auto e = d.take_events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(describe(e[0]), "Shift+Up");
  d.feed("\xad");
  e = d.take_events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(describe(e[0]), "中");
  // A paste split across reads, with the end marker split too.
  d.feed("\x1b[200~abc\x1b[2");
  // Only "a" has moved to paste_ so far; the last five bytes are held as a possible marker.
  EXPECT_TRUE(d.take_events().empty());
  d.flush_pending();  // a paste in progress is not ended by a pause
  EXPECT_TRUE(d.take_events().empty());
  // Completes the marker across the two reads, and none of its bytes may end up in the text.
  d.feed("01~");
  e = d.take_events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(e[0]).text, "abc");
}

// A terminal's reply split across reads is still one sequence: its BEL is not Ctrl+G.
TEST(InputDecoder, AnOscReplySplitAcrossReadsIsOneSequence) {
  InputDecoder d;
  d.feed("\x1b]11;rgb:1");
  EXPECT_TRUE(d.take_events().empty());
  EXPECT_TRUE(d.has_pending());
  d.feed("234/5678/9abc");
  EXPECT_TRUE(d.take_events().empty());
  // The BEL ends the reply and is consumed with it, so q is the only event.
  d.feed("\x07q");
  auto e = d.take_events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(describe(e[0]), "q");
  // Ends between the two bytes of ST: the ESC must neither cut the reply short nor become a key.
  d.feed("\x1b]2;title\x1b");
  EXPECT_TRUE(d.take_events().empty());
  d.feed("\\");
  EXPECT_TRUE(d.take_events().empty());
  // Shows that the backslash was taken as part of ST and nothing is left in the buffer.
  EXPECT_FALSE(d.has_pending());
}

TEST(InputDecoder, CursorReportOnlyWhileAQueryIsOutstanding) {
  InputDecoder d;
  d.set_expect_cursor_report(true);
  d.feed("x\x1b[20;5Ry");
  auto r = d.take_cursor_report();
  ASSERT_TRUE(r);
  // The reply counts from 1 and has the row first: 20;5 becomes row 19, column 4.
  EXPECT_EQ(r->row, 19);
  EXPECT_EQ(r->column, 4);
  auto e = d.take_events();
  ASSERT_EQ(e.size(), 2u);  // the keys around it stay queued
  d.set_expect_cursor_report(false);
  // The same bytes with the flag off are F3, where the 5 is the modifier parameter and means Ctrl.
  d.feed("\x1b[20;5R");
  EXPECT_FALSE(d.take_cursor_report());
  e = d.take_events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(e[0]).code, KeyCode::kF);
}

}  // namespace
}  // namespace tevra::term
