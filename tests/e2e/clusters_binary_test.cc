// Emoji of several characters as a user meets them: the real pavix on a pseudo-terminal read
// through a terminal emulator that draws clusters as modern terminals do (a flag, a skin-toned
// emoji, a ZWJ family and an emoji with VS16 one glyph two columns wide, a combining mark on its
// letter). An answer, a typed prompt and a permission box holding them, in full screen and
// inline: every glyph shows whole and exactly as often as it was written, rows end where the
// terminal's rows end, the box's frame stays in its column, and the composer's cursor steps and
// deletes one cluster at a time. Every wait is bounded.
#include <gtest/gtest.h>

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
using ::tevra::testing::tool_answer;

const std::string kFlagCn = "🇨🇳";
const std::string kFlagUs = "🇺🇸";
const std::string kThumb = "👍🏽";
const std::string kFamily = "👨‍👩‍👧";
const std::string kHeart = "❤️";
const std::string kAcute = "e\u0301";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ClustersBinary : public ::tevra::testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    write_config("[discovery]\nalways_on = [\"run_bash\"]\n");
  }
};

// Every row: the screen's, and in inline mode the scrollback's before them.
std::vector<std::string> all_rows(const PtyTerminal& t, bool with_scrollback) {
  std::vector<std::string> rows;
  if (with_scrollback) rows = t.scrollback();
  for (int y = 0; y < t.rows(); ++y) rows.push_back(t.row_text(y));
  return rows;
}

std::size_t occurrences(const std::vector<std::string>& rows, const std::string& s) {
  std::size_t n = 0;
  for (const std::string& r : rows)
    for (auto at = r.find(s); at != std::string::npos; at = r.find(s, at + s.size())) ++n;
  return n;
}

// A cell holding a piece of a cluster: a lone regional indicator, a skin tone, joiner, variation
// selector or mark with nothing before it, or an emoji of these tests that lost what followed it.
// With `tones_apart` (a terminal that draws a skin tone as its own glyph) a tone is whole where it
// stands right after its emoji.
std::string broken_cells(const PtyTerminal& t, bool tones_apart = false) {
  std::string out;
  for (int y = 0; y < t.rows(); ++y) {
    for (int x = 0; x < t.columns(); ++x) {
      const std::string c = t.cell(y, x).text;
      if (tones_apart && c == "👍" && x + 2 < t.columns() && t.cell(y, x + 2).text == "🏽") {
        x += 2;
        continue;
      }
      const char32_t first = c.empty() ? 0 : base::utf8_decode_at(c, 0).scalar;
      const bool lone_indicator = first >= 0x1F1E6 && first <= 0x1F1FF && c.size() == 4;
      const bool orphan = (first >= 0x1F3FB && first <= 0x1F3FF) || first == 0x200D || first == 0xFE0F ||
                          first == 0x0301;
      const bool cut = c == "👍" || c == "👋" || c == "👨" || c == "👩" || c == "👧" || c == "👦" || c == "❤" || c == "☀" ||
                       c.ends_with("\u200D");
      if (lone_indicator || orphan || cut)
        out += "row " + std::to_string(y) + " column " + std::to_string(x) + ": \"" + c + "\"\n";
    }
  }
  return out;
}

// The last user message of the last request (the prompt, in its request frame).
std::string last_user_text(const std::vector<json>& requests) {
  if (requests.empty()) return {};
  std::string text;
  for (const json& m : requests.back()["body"]["messages"]) {
    if (m.value("role", "") != "user") continue;
    text.clear();
    if (m["content"].is_string()) {
      text = m["content"].get<std::string>();
    } else {
      for (const json& block : m["content"]) text += block.value("text", "");
    }
  }
  return text;
}

// An answer of long runs of each cluster (wider than the window, so rows break inside the runs),
// then the typed prompt: a run of flags that wraps in the composer, cursor moves and deletions.
TEST_F(ClustersBinary, AnAnswerAndATypedPromptShowEveryClusterWholeAndOnce) {
  struct Run {
    std::string label, cluster;
    int count;
  };
  const std::vector<Run> runs = {
      {"FLAGS", kFlagCn, 30}, {"TONES", kThumb, 30}, {"FAMILIES", kFamily, 30},
      {"HEARTS", kHeart, 30}, {"MARKS", kAcute, 60},
  };
  std::string answer;
  for (const Run& r : runs) answer += r.label + " " + repeat(r.cluster, r.count) + " " + r.label + "-END\n\n";
  // A table whose cells hold clusters: its rules stay in the columns of its borders.
  answer +=
      "| flag | who |\n|---|---|\n| 🇯🇵🇯🇵 | 👋🏻 japan |\n| 👩‍👩‍👦☀️é | family |\n\nEND-OF-ANSWER";
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    script(json::array({text_answer(answer, 40, 1), text_answer("PROMPT-ANSWERED")}));
    auto t = started({fullscreen, 50, 40});
    type(*t, "show the runs\r");
    ASSERT_TRUE(t->wait_for("END-OF-ANSWER", kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    t->pump(300ms);
    const std::vector<std::string> rows = all_rows(*t, !fullscreen);
    for (const Run& r : runs) {
      EXPECT_EQ(occurrences(rows, r.cluster), static_cast<std::size_t>(r.count))
          << r.label << ": each glyph once, none lost, no copy on another row\n"
          << t->screen_text();
      EXPECT_EQ(occurrences(rows, r.label + "-END"), 1u) << r.label << "\n" << t->screen_text();
    }
    EXPECT_EQ(broken_cells(*t), "") << t->screen_text();
    const int border = row_of(*t, "┌"), japan = row_of(*t, "japan"), family = row_of(*t, "family");
    if (fullscreen) {
      ASSERT_TRUE(border >= 0 && japan > border && family > japan) << t->screen_text();
    }
    if (border >= 0 && japan > border && family > japan) {
      std::vector<int> rules;
      for (int x = 0; x < t->columns(); ++x)
        if (const std::string c = t->cell(border, x).text; c == "┌" || c == "┬" || c == "┐") rules.push_back(x);
      for (const int y : {japan, family}) {
        std::vector<int> bars;
        for (int x = 0; x < t->columns(); ++x)
          if (t->cell(y, x).text == "│") bars.push_back(x);
        EXPECT_EQ(bars, rules) << "row " << y << " \"" << t->row_text(y) << "\"\n" << t->screen_text();
      }
    }
    // No row the layout made is wider than the terminal's, so the terminal never wraps one on its
    // own: each run's rows start with the run's cluster or its label, never with a spilled piece.
    for (int y = 0; y < t->rows(); ++y) {
      const std::string row = t->row_text(y);
      for (const Run& r : runs)
        if (row.find(r.cluster) != std::string::npos && row.find(r.label) == std::string::npos) {
          const std::string lead = row.substr(row.find_first_not_of(' '));
          EXPECT_TRUE(lead.starts_with(r.cluster)) << "row " << y << " \"" << row << "\"\n" << t->screen_text();
        }
    }

    // The prompt: 25 flags wrap in the composer. Backspace takes é whole, Left steps over the heart
    // and the family whole, so X lands before the family; the last Backspace takes a whole flag.
    type(*t, repeat(kFlagUs, 25) + kThumb + kFamily + kHeart + kAcute, 300ms);
    EXPECT_EQ(occurrences(all_rows(*t, false), kFlagUs), 25u) << t->screen_text();
    EXPECT_EQ(broken_cells(*t), "") << t->screen_text();
    type(*t, "\x7f");          // Backspace: é
    type(*t, "\x1b[D\x1b[D");  // Left twice: before the family
    type(*t, "X");
    type(*t, "\x1b[D\x1b[D\x1b[D\x7f", 300ms);  // Left over X, the thumb and a flag; Backspace: a flag
    EXPECT_EQ(occurrences(all_rows(*t, false), kFlagUs), 24u) << t->screen_text();
    EXPECT_EQ(broken_cells(*t), "") << t->screen_text();
    type(*t, "\r");
    ASSERT_TRUE(t->wait_for("PROMPT-ANSWERED", kWait)) << t->screen_text();
    const std::string sent = repeat(kFlagUs, 24) + kThumb + "X" + kFamily + kHeart;
    EXPECT_NE(last_user_text(requests()).find("\n" + sent + "\n"), std::string::npos) << last_user_text(requests());
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    t->pump(300ms);
    EXPECT_EQ(occurrences(all_rows(*t, !fullscreen), kFlagUs), 24u) << t->screen_text();
    EXPECT_EQ(broken_cells(*t), "") << t->screen_text();
    quit(*t);
  }
}

// The rows of the permission box: from the row of its top corner to the row of its bottom one.
std::pair<int, int> box_span(const PtyTerminal& t) {
  int top = -1, bottom = -1;
  for (int y = 0; y < t.rows(); ++y) {
    const std::string row = t.row_text(y);
    if (top < 0 && row.find("╭") != std::string::npos) top = y;
    if (row.find("╰") != std::string::npos) bottom = y;
  }
  return {top, bottom};
}

// The column of the first cell on row `y` that holds `glyph`, or -1.
int first_column_of(const PtyTerminal& t, int y, const std::string& glyph) {
  for (int x = 0; x < t.columns(); ++x)
    if (t.cell(y, x).text == glyph) return x;
  return -1;
}

// The column of the last cell on row `y` that holds `glyph`, or -1.
int last_column_of(const PtyTerminal& t, int y, const std::string& glyph) {
  int at = -1;
  for (int x = 0; x < t.columns(); ++x)
    if (t.cell(y, x).text == glyph) at = x;
  return at;
}

TEST_F(ClustersBinary, APermissionBoxKeepsItsFrameBesideEveryCluster) {
  const std::string command = "echo " + repeat(kFlagCn, 20) + " " + repeat(kThumb, 12) + " " + kFamily + kFamily + " " +
                              kHeart + kAcute + kHeart + kAcute + " > clusters-out.txt";
  // Also in a terminal that draws a skin tone apart, four columns wide (tmux 3.3): pavix measures
  // that at start and lays its rows out as they are drawn.
  struct Case {
    bool fullscreen;
    bool apart;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    const bool fullscreen = c.fullscreen;
    SCOPED_TRACE(std::string(fullscreen ? "full screen" : "inline") + (c.apart ? ", skin tones apart" : ""));
    script(json::array({tool_answer("c1", "run_bash", {{"command", command}}), text_answer("BOX-REFUSED")}));
    auto t = started({.fullscreen = fullscreen, .columns = 50, .rows = 40, .skin_tones_apart = c.apart});
    type(*t, "run it\r");
    ASSERT_TRUE(t->wait_until([&] { return box_span(*t).second > box_span(*t).first; }, kWait)) << t->screen_text();
    t->pump(300ms);
    const auto [top, bottom] = box_span(*t);
    ASSERT_GE(top, 0) << t->screen_text();
    const int left = first_column_of(*t, top, "╭"), right = last_column_of(*t, top, "╮");
    ASSERT_GE(left, 0) << t->screen_text();
    ASSERT_GT(right, left) << t->screen_text();
    // Every row of the box: its frame in the corners' columns, nothing left of it.
    for (int y = top + 1; y < bottom; ++y) {
      EXPECT_EQ(first_column_of(*t, y, "│"), left) << "row " << y << " \"" << t->row_text(y) << "\"\n"
                                                   << t->screen_text();
      EXPECT_EQ(last_column_of(*t, y, "│"), right) << "row " << y << " \"" << t->row_text(y) << "\"\n"
                                                   << t->screen_text();
      for (int x = 0; x < left; ++x) {
        const std::string c = t->cell(y, x).text;
        EXPECT_TRUE(c.empty() || c == " ") << "row " << y << " column " << x << ": " << c << "\n" << t->screen_text();
      }
    }
    EXPECT_EQ(last_column_of(*t, bottom, "╯"), right) << t->screen_text();
    // The command's rows (the second answer quotes it again below them).
    std::vector<std::string> box;
    for (int y = top; y <= bottom && t->row_text(y).find("是否继续？") == std::string::npos; ++y)
      box.push_back(t->row_text(y));
    EXPECT_EQ(occurrences(box, kFlagCn), 20u) << t->screen_text();
    EXPECT_EQ(occurrences(box, kThumb), 12u) << t->screen_text();
    EXPECT_EQ(occurrences(box, kFamily), 2u) << t->screen_text();
    EXPECT_EQ(occurrences(box, kHeart), 2u) << t->screen_text();
    EXPECT_EQ(broken_cells(*t, c.apart), "") << t->screen_text();
    wait_box_ready(*t);
    type(*t, "\x1b");
    ASSERT_TRUE(t->wait_for("BOX-REFUSED", kWait)) << t->screen_text();
    quit(*t);
  }
}

}  // namespace
}  // namespace tevra::tui
