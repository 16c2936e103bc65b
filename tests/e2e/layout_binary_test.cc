// Text layout as a user meets it: the real pavix on a pseudo-terminal read through a terminal
// emulator, against the scripted model server. Answers streamed in small pieces break between
// words at the width of the region they are drawn in, at 93 and 120 columns, in full screen and
// inline, also when taller than the screen; the transcript follows the window when it changes.
// Every wait is bounded.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "tests/e2e/pty_app.h"

namespace tevra::tui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tevra::testing::PtyTerminal;
using ::tevra::testing::text_answer;

class LayoutBinary : public ::tevra::testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config();
  }
};

std::string w_paragraph(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i)
    out += (i > 1 ? " w" : "w") + std::string(i < 10 ? "00" : (i < 100 ? "0" : "")) + std::to_string(i);
  return out;
}

// A long answer: sixty short paragraphs (taller than the screen), a table, then the w001 … w120
// paragraph and the end mark.
std::string tall_answer() {
  std::string out = "Here is the long answer.\n\n";
  for (int i = 1; i <= 60; ++i) out += "Line " + std::to_string(i) + " of the long answer has a few words in it.\n\n";
  out += "| part | what it does |\n|---|---|\n| layout | breaks rows between words |\n| cells | keep their text |\n\n";
  out += w_paragraph(120) + "\n\nEND-OF-ANSWER";
  return out;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces)
    if (text.starts_with(p)) return true;
  return false;
}

std::vector<std::string> tokens_of(const std::string& row) {
  std::vector<std::string> out;
  std::istringstream in(row);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Rows as they read: every w-number whole, every "Line N of …" sentence on one row.
void expect_whole_words(const std::vector<std::string>& rows, std::set<std::string>& seen, std::string_view where) {
  std::string all;
  for (const std::string& r : rows) all += r + "\n";
  for (const std::string& r : rows) {
    for (const std::string& t : tokens_of(r)) {
      if (t.size() >= 2 && t[0] == 'w' && t[1] >= '0' && t[1] <= '9') {
        EXPECT_EQ(t.size(), 4u) << where << ": a w-number broken in \"" << r << "\":\n" << all;
        seen.insert(t);
      }
    }
    const std::size_t line = r.find("Line ");
    if (line != std::string::npos && r.find("has a few words in it.") == std::string::npos)
      ADD_FAILURE() << where << ": a sentence broken in \"" << r << "\":\n" << all;
    // A row of a few letters spilled from the row above.
    const std::string trimmed(base::trim_ws(r));
    if (!trimmed.empty() && base::utf8_count(trimmed) <= 4 &&
        !has_any(trimmed, {"│", "┌", "└", "├", "─", "⎿", "╭", "╰", ">", "█", "▀"}) &&
        !(trimmed.size() == 4 && trimmed[0] == 'w'))
      ADD_FAILURE() << where << ": a spilled row \"" << r << "\":\n" << all;
  }
}

// The screen's rows between the top and the status row (the transcript region).
std::vector<std::string> transcript_rows(const PtyTerminal& t) {
  std::vector<std::string> rows;
  for (int y = 0; y < t.rows(); ++y) {
    const std::string r = t.row_text(y);
    if (r.find("⣥") != std::string::npos || r.find("┌") == 2 ||
        r.find(::tevra::testing::PtyApp::kPlaceholder) != std::string::npos)
      break;
    rows.push_back(r);
  }
  return rows;
}

TEST_F(LayoutBinary, AnswersBreakBetweenWordsAtTheWidthTheyAreDrawnIn) {
  for (const bool fullscreen : {true, false}) {
    for (const std::uint16_t columns : {93, 120}) {
      SCOPED_TRACE(std::string(fullscreen ? "full screen" : "inline") + " at " + std::to_string(columns));
      script(json::array({text_answer(tall_answer(), 400, 1)}));
      auto t = started({fullscreen, columns, 34});
      type(*t, "write a long answer\r");
      ASSERT_TRUE(t->wait_for("END-OF-ANSWER", kWait)) << t->screen_text();
      t->pump(400ms);
      std::set<std::string> seen;
      if (fullscreen) {
        expect_whole_words(transcript_rows(*t), seen, "the end of the answer");
        // Scrolled back through the part taller than the screen.
        for (int page = 0; page < 6; ++page) {
          t->send("\x1b[5~");
          t->pump(150ms);
          expect_whole_words(transcript_rows(*t), seen, "scrolled back");
        }
      } else {
        std::vector<std::string> rows = t->scrollback();
        for (int y = 0; y < t->rows(); ++y) rows.push_back(t->row_text(y));
        expect_whole_words(rows, seen, "the scrollback and the screen");
      }
      EXPECT_EQ(seen.size(), 120u) << "every w-number shows whole: " << t->screen_text();
      quit(*t);
    }
  }
}

// Full screen: an answer committed at 80 columns is laid out again at 40 (the table keeps its
// box, narrower); a moment at 5 columns while an answer streams leaves no row of one letter.
TEST_F(LayoutBinary, TheTranscriptFollowsTheWindow) {
  const std::string table_answer =
      "| part | what it does |\n|---|---|\n| layout | breaks rows between words at the width of the region |\n| cells "
      "| keep their text and are laid out when drawn |\n\n" +
      w_paragraph(40) + "\n\nTABLE-DONE";
  script(json::array({text_answer(table_answer, 40, 2),
                      text_answer(w_paragraph(120) + "\n\nSECOND-DONE", 120, 25),
                      {{"text", "done"}, {"repeat", true}}}));
  auto t = started({true, 80, 34});
  type(*t, "a table\r");
  ASSERT_TRUE(t->wait_for("TABLE-DONE", kWait)) << t->screen_text();
  t->resize(40, 34);
  // A frame drawn at 40 columns: the composer's box ends at column 37.
  const auto composer_at = [&](int right) {
    for (int y = 0; y < t->rows(); ++y)
      if (t->cell(y, 2).text == "┌" && t->cell(y, right).text == "┐") return true;
    return false;
  };
  ASSERT_TRUE(t->wait_until([&] { return composer_at(37) && screen_has(*t, "TABLE-DONE"); }, kWait))
      << t->screen_text();
  t->pump(300ms);
  std::size_t box_width = 0;
  std::set<std::string> seen;
  const std::vector<std::string> rows = transcript_rows(*t);
  std::string all;
  for (const std::string& r : rows) all += r + "\n";
  bool after_echo = false;
  for (const std::string& r : rows) {
    after_echo = after_echo || r.find("❯ a table") != std::string::npos;
    std::string_view trimmed = base::trim_ws(r);
    if (trimmed.starts_with("⏺ ")) trimmed.remove_prefix(std::string_view("⏺ ").size());
    if (!after_echo || !starts_with_any(trimmed, {"│", "┌", "├", "└"})) continue;
    const std::size_t w = base::display_width(trimmed);
    if (box_width == 0) box_width = w;
    EXPECT_EQ(w, box_width) << "the table's rows line up:\n" << all;
    EXPECT_LE(w, 36u) << all;
  }
  EXPECT_GT(box_width, 0u) << "the table is drawn as a box at 40 columns:\n" << all;
  expect_whole_words(rows, seen, "at 40 columns");

  type(*t, "another\r");
  ASSERT_TRUE(t->wait_for("w010", kWait)) << t->screen_text();
  t->resize(5, 34);
  t->pump(600ms);
  t->resize(93, 34);
  ASSERT_TRUE(t->wait_for("SECOND-DONE", kWait)) << t->screen_text();
  t->pump(400ms);
  seen.clear();
  for (int page = 0; page < 3; ++page) {
    expect_whole_words(transcript_rows(*t), seen, "after a moment at 5 columns");
    t->send("\x1b[5~");
    t->pump(150ms);
  }
  EXPECT_EQ(seen.size(), 120u) << t->screen_text();
  quit(*t);
}

}  // namespace
}  // namespace tevra::tui
