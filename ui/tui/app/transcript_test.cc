// The transcript writer (streamed answers committed whole or in pieces, echoes) and the
// transcript lines (spacing, the cache, re-wrapping, resumed history), compared with goldens.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "core/base/utf8.h"
#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/markdown.h"

namespace tevra::tui::app {
namespace {

using namespace protocol;
using testing::AppHarness;
using testing::count_cells;
using tui::testing::line_texts;

// Streams `text` in pieces of `step` bytes, committing beyond `live` rows after each.
void stream(AppHarness& h, std::string_view text, std::size_t step, std::uint16_t live = 8) {
  for (std::size_t i = 0; i < text.size(); i += step) {
    h.apply(ev::TokenDelta{std::string(text.substr(i, step))});
    commit_stream_overflow(h.app, h.app.width, live, *h.terminal);
  }
}

TEST(TranscriptWriter, ThirtyParagraphsCommitInPiecesUnderOneBullet) {
  AppHarness h;
  std::string text;
  for (int i = 1; i <= 30; ++i) text += fmt::format("Paragraph {}.\n\n", i);
  stream(h, text, 7);
  EXPECT_GT(count_cells<cell::AssistantText>(h.app), 2u) << "committed in pieces while streaming";
  h.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
  const auto rows = h.printed();
  int bullets = 0, next = 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].starts_with("⏺")) ++bullets;
    if (rows[i].find(fmt::format("Paragraph {}.", next)) != std::string::npos) ++next;
    if (i > 0 && rows[i].empty() && rows[i - 1].empty() && i + 1 < rows.size())
      ADD_FAILURE() << "two blank rows at " << i << ": a separator between pieces";
  }
  EXPECT_EQ(bullets, 1);
  EXPECT_EQ(next, 31) << "every paragraph printed once, in order";
}

TEST(TranscriptWriter, OpenFencesAndTablesStayLive) {
  struct Case {
    const char* name;
    std::string text;
    std::string first_commit;  // what the first commit printed (after the bullet)
    bool rest_live;            // the rest stays in stream_text
  };
  std::string code;
  for (int i = 0; i < 20; ++i) code += fmt::format("line {}\n", i);
  std::string table = "| a | b |\n|---|---|\n";
  for (int i = 0; i < 20; ++i) table += fmt::format("| {} | x |\n", i);
  const Case cases[] = {
      {"open backquote fence", "intro\n\n```\n" + code, "intro", true},
      {"open tilde fence", "intro\n\n~~~\n" + code, "intro", true},
      {"a backquote row does not close a tilde fence", "intro\n\n~~~\n```\n" + code, "intro", true},
      {"a table row at the cut moves it back", "intro\n\n" + table, "intro", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    stream(h, c.text, 5);
    ASSERT_EQ(count_cells<cell::AssistantText>(h.app), 1u);
    const auto lines = assistant_cell_lines(std::get<cell::AssistantText>(h.app.cells[0]), h.app.width, false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].plain(), "⏺ " + c.first_commit);
    EXPECT_TRUE(h.app.stream_text.find("line 19") != std::string::npos ||
                h.app.stream_text.find("| 19 |") != std::string::npos);
  }
}

TEST(TranscriptWriter, AClosedTildeFenceAllowsACut) {
  AppHarness h;
  std::string text = "~~~\n```\nx\n~~~\n";
  for (int i = 0; i < 20; ++i) text += fmt::format("after {}\n", i);
  stream(h, text, 5);
  ASSERT_GE(count_cells<cell::AssistantText>(h.app), 1u);
  EXPECT_EQ(h.app.stream_text.find("~~~"), std::string::npos) << "the closed fence was committed";
}

// The answer lines of every AssistantText cell, in order, laid out at `width` (the app's by default).
std::vector<std::string> answer_cell_texts(const TuiApp& app, std::uint16_t width = 0) {
  std::vector<std::string> out;
  for (const TranscriptCell& c : app.cells)
    if (const auto* a = std::get_if<cell::AssistantText>(&c))
      for (const term::Line& l : assistant_cell_lines(*a, width ? width : app.width, app.light_theme))
        out.push_back(l.plain());
  return out;
}

TEST(TranscriptWriter, WhereStreamingCommitsFallDoesNotChangeTheAnswer) {
  std::string tight_list, nested_list, code, paragraph;
  for (int i = 1; i <= 30; ++i) tight_list += fmt::format("- item {}\n", i);
  for (int i = 1; i <= 8; ++i) nested_list += fmt::format("- top {}\n  - nested {}a\n  - nested {}b\n", i, i, i);
  code = "Run this:\n\n```\n";
  for (int i = 1; i <= 25; ++i) code += fmt::format("line {} of the code\n", i);
  code += "```\n\nDone.";
  for (int i = 1; i <= 20; ++i) paragraph += fmt::format("a paragraph line {} that goes on\n", i);
  paragraph += "\nSecond paragraph.\n";
  std::string mixed = "# Plan\n\nIntro text.\n\n" + tight_list + "\n1. first\n2. second\n3. third\n\n" + code + "\n\n" +
                      paragraph;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"tight list", tight_list},          {"nested list", nested_list}, {"fenced code block", code},
      {"multi-line paragraph", paragraph}, {"all of them", mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness once;
    once.apply(ev::TokenDelta{c.text});
    once.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
    const std::vector<std::string> expected = answer_cell_texts(once.app);
    const std::vector<std::string> expected_printed = once.printed();
    ASSERT_GT(expected.size(), 10u);

    std::mt19937 rng(7);
    for (const std::size_t step : {1, 2, 3, 5, 11, 0}) {
      for (const std::uint16_t live : {3, 8}) {
        SCOPED_TRACE(fmt::format("deltas of {} bytes (0: random), {} live rows", step, live));
        AppHarness h;
        for (std::size_t i = 0; i < c.text.size();) {
          const std::size_t n = step != 0 ? step : 1 + rng() % 9;
          h.apply(ev::TokenDelta{c.text.substr(i, n)});
          commit_stream_overflow(h.app, h.app.width, live, *h.terminal);
          i += n;
        }
        const std::size_t pieces = count_cells<cell::AssistantText>(h.app);
        h.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
        EXPECT_EQ(answer_cell_texts(h.app), expected);
        EXPECT_EQ(h.printed(), expected_printed);
        if (c.text == mixed) {
          EXPECT_GT(pieces, 2u) << "the answer is committed in pieces while it streams";
        }
      }
    }
  }
}

// A paragraph's line break and a code block's lines are drawn as they are: one row each, not
// spaced apart; blocks are apart by one blank row.
// Random markdown for the layout's property test: paragraphs with line breaks, lists (nested,
// ordered), tables, code, headings; ASCII words (some wider than any row), CJK, emoji. Every
// ASCII word is unique, so it can be looked for whole.
struct RandomAnswer {
  std::string text;
  std::vector<std::string> words;  // the ASCII words outside tables and code
};

RandomAnswer random_answer(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  static const std::vector<std::string> cjk = {"中文", "段落测试", "字", "宽字符排版", "换行"};
  static const std::vector<std::string> emoji = {"👍", "👨‍👩‍👧", "✨", "🇩🇪"};
  RandomAnswer a;
  std::size_t counter = 0;
  auto word = [&](bool track) {
    std::string w = "q" + std::to_string(counter++);
    const std::size_t len = pick(12) == 0 ? 30 + pick(50) : 1 + pick(9);
    for (std::size_t k = 0; k < len; ++k) w += static_cast<char>('a' + pick(26));
    w += 'z';
    if (track) a.words.push_back(w);
    return w;
  };
  auto words = [&](std::size_t n, bool track) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      const std::size_t kind = pick(10);
      if (kind == 0) {
        out += cjk[pick(cjk.size())];
      } else if (kind == 1) {
        out += emoji[pick(emoji.size())];
      } else {
        out += word(track);
      }
    }
    return out;
  };
  const std::size_t blocks = 2 + pick(6);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b > 0) a.text += "\n\n";
    switch (pick(6)) {
      case 0:
      case 1: {
        const std::size_t lines = 1 + pick(3);
        for (std::size_t l = 0; l < lines; ++l) a.text += (l > 0 ? "\n" : "") + words(3 + pick(14), true);
        break;
      }
      case 2: {
        const bool ordered = pick(2) == 0;
        const std::size_t items = 2 + pick(4);
        for (std::size_t i = 0; i < items; ++i) {
          if (i > 0) a.text += "\n";
          a.text += ordered ? std::to_string(i + 1) + ". " : "- ";
          a.text += words(2 + pick(12), true);
          if (!ordered && pick(3) == 0) a.text += "\n  - " + words(1 + pick(8), true);
        }
        break;
      }
      case 3: {
        const std::size_t cols = 2 + pick(2), rows = 1 + pick(3);
        auto row = [&]() {
          std::string r = "|";
          for (std::size_t c = 0; c < cols; ++c) r += " " + words(1 + pick(3), false) + " |";
          return r;
        };
        a.text += row() + "\n|";
        for (std::size_t c = 0; c < cols; ++c) a.text += "---|";
        for (std::size_t r = 0; r < rows; ++r) a.text += "\n" + row();
        break;
      }
      case 4: {
        a.text += "```\n";
        for (std::size_t l = 0, n = 2 + pick(3); l < n; ++l) a.text += words(2 + pick(6), false) + "\n";
        a.text += "```";
        break;
      }
      default: a.text += "# " + words(2 + pick(5), true); break;
    }
  }
  return a;
}

// Every tracked word no wider than `room` sits whole in one row; every tracked word is kept.
void expect_words_kept(const std::vector<std::string>& rows, const RandomAnswer& a, std::size_t room) {
  std::string squeezed;
  for (const std::string& r : rows)
    for (char ch : r)
      if (ch != ' ') squeezed += ch;
  for (const std::string& w : a.words) {
    EXPECT_NE(squeezed.find(w), std::string::npos) << "lost the word " << w;
    if (w.size() > room) continue;
    bool whole = false;
    for (const std::string& r : rows) whole = whole || r.find(w) != std::string::npos;
    EXPECT_TRUE(whole) << "the word " << w << " (" << w.size() << " columns) was split at row room " << room;
  }
}

// The layout's promises over random answers at random widths: the answer committed in pieces
// while it streams reads as the whole answer laid out at once; no row is wider than its region;
// no word that fits a row is split; laid out again at another width (a resize), the transcript
// is what a fresh layout at that width gives, so no text is lost.
TEST(TranscriptLayout, RandomAnswersAtRandomWidths) {
  std::mt19937 rng(59);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  std::size_t pieces = 0, split_words = 0, checked_words = 0;
  for (int round = 0; round < 60; ++round) {
    const RandomAnswer a = random_answer(rng);
    const auto width = static_cast<std::uint16_t>(pick(20, 250));
    const auto other = static_cast<std::uint16_t>(pick(20, 250));
    SCOPED_TRACE(fmt::format("round {} width {} then {}:\n{}", round, width, other, a.text));
    AppHarness h(width, 60);
    for (std::size_t i = 0; i < a.text.size();) {
      const std::string_view piece = base::utf8_cut(std::string_view(a.text).substr(i), pick(1, 40));
      const std::size_t n = piece.empty() ? base::utf8_decode_at(a.text, i).length : piece.size();
      h.apply(ev::TokenDelta{a.text.substr(i, n)});
      commit_stream_overflow(h.app, width, 8, *h.terminal);
      i += n;
    }
    pieces += count_cells<cell::AssistantText>(h.app);
    h.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
    for (const std::uint16_t w : {width, other}) {
      SCOPED_TRACE(fmt::format("drawn at {}", w));
      const std::vector<std::string> whole = line_texts(answer_lines(a.text, w - 2u, false, false));
      EXPECT_EQ(answer_cell_texts(h.app, w), whole) << "committed and live layouts agree";
      for (const term::Line& l : build_transcript_lines(h.app, w)) EXPECT_LE(line_display_width(l), w) << l.plain();
      // A list item's later rows are indented by its marker; tracked words up to what is left fit.
      expect_words_kept(whole, a, (w - 2u) / 2);
      for (const std::string& word : a.words) (word.size() > w - 2u ? split_words : checked_words) += 1;
    }
  }
  // The answers were committed in pieces, and had words both split and kept whole.
  EXPECT_GT(pieces, 120u);
  EXPECT_GT(split_words, 20u);
  EXPECT_GT(checked_words, 1000u);
}

TEST(TranscriptWriter, LinesOfAParagraphAndOfCodeKeepTheirOwnSpacing) {
  AppHarness h;
  h.apply(ev::TokenDelta{"Text one\ntext two\n\n```\nint a;\n\nint b;\nint c;\n```\nLast  \nhard break"});
  h.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
  EXPECT_EQ(answer_cell_texts(h.app), (std::vector<std::string>{"⏺ Text one", "  text two", "", "  int a;", "",
                                                                "  int b;", "  int c;", "", "  Last", "  hard break"}));
}

TEST(TranscriptWriter, AnUnclosedFenceOver64KiBIsCommittedAnyway) {
  AppHarness h;
  std::string text = "```\n";
  while (text.size() <= 70000) text += "code code code code code code code code\n";
  h.apply(ev::TokenDelta{text});
  commit_stream_overflow(h.app, 80, 8, *h.terminal);
  EXPECT_EQ(count_cells<cell::AssistantText>(h.app), 1u);
  EXPECT_LT(h.app.stream_text.size(), 2000u);
}

TEST(TranscriptWriter, FlushRendersMarkdownWithTheBullet) {
  AppHarness h;
  h.apply(ev::TokenDelta{"# Title\n\nSee [docs](https://example.com/d) and `code`.\n\n- one\n- two"});
  h.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
  ASSERT_TRUE(std::holds_alternative<cell::AssistantText>(h.app.cells[0]));
  const auto lines = assistant_cell_lines(std::get<cell::AssistantText>(h.app.cells[0]), h.app.width, false);
  EXPECT_EQ(line_texts(lines),
            (std::vector<std::string>{"⏺ Title", "", "  See docs and code.", "", "  - one", "  - two"}));
  EXPECT_EQ(lines[0].spans[0].style.fg, term::Color::rgb(127, 118, 255));
  EXPECT_EQ(h.app.last_assistant_text, "# Title\n\nSee [docs](https://example.com/d) and `code`.\n\n- one\n- two");
  EXPECT_TRUE(h.app.stream_text.empty());
}

TEST(TranscriptWriter, EchoesOfCommands) {
  struct Case {
    const char* name;
    std::function<AgentCommand()> make;
    std::vector<std::string> lines;  // empty: no cell at all
    bool cell = true;
  };
  const std::vector<Case> cases = {
      {"prompt of two lines",
       [] {
         return AgentCommand(cmd::Prompt{"fix it\r\nplease\t!", {}});
       },
       {"❯ fix it", "  please !"}},
      {"slash command", [] { return AgentCommand(cmd::SlashCommand{"/review src"}); }, {"❯ /review src"}},
      {"/btw is not echoed", [] { return AgentCommand(cmd::SlashCommand{"  /btw what"}); }, {}, false},
      {"effort", [] { return AgentCommand(cmd::SetEffort{protocol::EffortOverride::kHigh}); }, {"❯ /effort high"}},
      {"shell is not echoed", [] { return AgentCommand(cmd::ShellCommand{"ls"}); }, {}, false},
      {"attachments only",
       [] {
         return AgentCommand(cmd::Prompt{"", {PromptImage{"image/png", "abc", 2, 3, "x", {}}}});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = build_user_prompt_cell(c.make(), false);
    ASSERT_EQ(cell.has_value(), c.cell);
    if (!cell) continue;
    EXPECT_EQ(line_texts(cell->lines), c.lines);
    for (const auto& l : cell->lines) EXPECT_EQ(l.style.bg, term::Color::rgb(54, 58, 70));
  }
  auto img = build_user_prompt_cell(cmd::Prompt{"", {PromptImage{"image/png", "abc", 2, 3, "x", {}}}}, true);
  ASSERT_EQ(img->attachments.size(), 1u);
  EXPECT_EQ(img->attachments[0].bytes, 3u);
  EXPECT_EQ(img->attachments[0].sha256_hex.size(), 64u);

  AppHarness h;
  echo_command(h.app, cmd::QueuedPrompts{{"one", "two"}}, *h.terminal);
  EXPECT_EQ(count_cells<cell::UserPrompt>(h.app), 2u);
}

TEST(TranscriptLines, SpacingBetweenCells) {
  AppHarness h;
  h.app.seams.render_welcome = [](const TuiContext&, bool, std::uint16_t) {
    return std::vector<term::Line>{term::Line("CARD")};
  };
  auto prompt = build_user_prompt_cell(cmd::Prompt{"hi", {}}, false);
  ToolCallEntry read;
  read.id = "r";
  read.name = "read_file";
  read.input_summary = R"({"path":"/work/a"})";
  read.finished = true;
  clear_cells(h.app);
  h.app.cells.push_back(cell::Welcome{});
  h.app.cells.push_back(cell::UserPrompt{*prompt});
  h.app.cells.push_back(cell::AssistantText{"a1", false, false});
  h.app.cells.push_back(cell::AssistantText{"a2", true, false});
  h.app.cells.push_back(cell::Spacer{});
  h.app.cells.push_back(cell::ReadGroup{{read}});
  EXPECT_EQ(line_texts(build_transcript_lines(h.app, 80)),
            (std::vector<std::string>{"CARD", "", "❯ hi", "", "⏺ a1", "  a2", "", "⏺ Read · 1 file", "⎿ a"}));
}

TEST(TranscriptLines, OpenGroupsAtTheEnd) {
  AppHarness h;
  ToolCallEntry e;
  e.id = "w";
  e.name = "write_file";
  e.input_summary = R"({"path":"x"})";
  h.app.action_group = ToolCallGroup{"write_file", {e}};
  ToolCallEntry r = e;
  r.name = "grep";
  r.input_summary = R"({"pattern":"p"})";
  h.app.read_group = std::vector<ToolCallEntry>{r};
  EXPECT_EQ(line_texts(build_transcript_lines(h.app, 80)),
            (std::vector<std::string>{"⏺ Write(x)", "  ⎿ running", "", "⏺ Searching 1 pattern…", "⎿ Grep: p"}));
}

TEST(TranscriptLines, TheCacheRendersOnlyWhatChanged) {
  AppHarness h;
  for (int i = 0; i < 5; ++i) h.app.cells.push_back(cell::Notice{{term::Line(fmt::format("n{}", i))}});
  build_transcript_lines(h.app, 80);
  EXPECT_EQ(h.app.cells_rendered, 5u);
  h.app.cells.push_back(cell::Notice{{term::Line("n5")}});
  build_transcript_lines(h.app, 80);
  EXPECT_EQ(h.app.cells_rendered, 6u) << "an appended cell renders alone";
  h.app.tools_expanded = true;
  build_transcript_lines(h.app, 80);
  EXPECT_EQ(h.app.cells_rendered, 12u) << "toggling expansion renders all";
  // Replacing the cells with more than before: the cache must not keep the old cells' lines.
  clear_cells(h.app);
  for (int i = 0; i < 8; ++i) h.app.cells.push_back(cell::Notice{{term::Line(fmt::format("new{}", i))}});
  const auto lines = line_texts(build_transcript_lines(h.app, 80));
  EXPECT_EQ(h.app.cells_rendered, 20u);
  EXPECT_EQ(lines.front(), "new0");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "n0"), 0);
  clear_cells(h.app);
  EXPECT_TRUE(build_transcript_lines(h.app, 80).empty());
  h.app.cells.push_back(cell::Spacer{});
  remove_cell(h.app, 0);
  EXPECT_EQ(h.app.cells_generation, 3u);
}

// An answer's layout is kept for its width and theme: a transcript rebuilt for another reason
// (Ctrl+O, an edited tool cell) does not render the answer again; another width does.
TEST(TranscriptLines, AnAnswersLayoutIsKeptForItsWidth) {
  AppHarness h;
  h.app.cells.push_back(cell::AssistantText{"one **two** three", false, false});
  build_transcript_lines(h.app, 80);
  const auto& answer = std::get<cell::AssistantText>(h.app.cells[0]);
  const auto first = answer.layout;
  ASSERT_TRUE(first);
  h.app.tools_expanded = true;
  ++h.app.cells_generation;
  build_transcript_lines(h.app, 80);
  EXPECT_EQ(answer.layout, first);
  EXPECT_EQ(line_texts(build_transcript_lines(h.app, 12)), (std::vector<std::string>{"⏺ one two", "  three"}));
  EXPECT_NE(answer.layout, first);
  h.app.light_theme = true;
  build_transcript_lines(h.app, 12);
  EXPECT_TRUE(answer.layout->light);
}

TEST(TranscriptLines, WindowReadsTheSameRows) {
  AppHarness h;
  for (int i = 0; i < 30; ++i) h.app.cells.push_back(cell::Notice{{term::Line(fmt::format("n{}", i))}});
  h.app.read_group = std::vector<ToolCallEntry>{ToolCallEntry{}};
  const auto all = line_texts(build_transcript_lines(h.app, 80));
  for (auto [top, height] : {std::pair{0, 5}, {50, 10}, {55, 40}, {200, 3}}) {
    const auto w = transcript_window(h.app, 80, top, height);
    EXPECT_EQ(w.total, all.size());
    std::vector<std::string> expect;
    for (std::size_t i = top; i < all.size() && i < std::size_t(top + height); ++i) expect.push_back(all[i]);
    EXPECT_EQ(line_texts(w.lines), expect);
  }
}

TEST(TranscriptLines, CellsCommittedWiderAreLaidOutAgain) {
  AppHarness h(60);
  const std::string sixty(58, 'x');
  h.apply(ev::TokenDelta{sixty + "yz"});
  h.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
  h.app.cells.push_back(cell::UserPrompt{*build_user_prompt_cell(cmd::Prompt{std::string(50, 'p'), {}}, false)});
  const auto lines = build_transcript_lines(h.app, 40);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(line_display_width(l), 40u) << l.plain();
    joined += l.plain();
  }
  EXPECT_NE(joined.find(std::string(38, 'x')), std::string::npos);
  EXPECT_NE(joined.find("yz"), std::string::npos);
  EXPECT_EQ(std::count(joined.begin(), joined.end(), 'p'), 50);
  // The shaded prompt keeps its shade on the continuation row.
  EXPECT_EQ(lines.back().style.bg, term::Color::rgb(54, 58, 70));
}

// A moment at 5 columns while an answer streams leaves nothing behind: what was committed then
// is laid out again at the width of the next frame, word by word.
TEST(TranscriptLines, AnAnswerCommittedAtFiveColumnsReadsWholeAtEighty) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += fmt::format("w{:03}{}", i, i % 4 == 0 ? "\n\n" : " ");
  text += "- a list item\n- another item\n\nLast paragraph.";
  AppHarness h(5, 60);
  stream(h, text, 3);
  EXPECT_GT(count_cells<cell::AssistantText>(h.app), 1u) << "committed in pieces at 5 columns";
  h.apply(ev::Done{StopReason{StopReason::Kind::kEndTurn, {}}});
  const std::vector<std::string> rows = answer_cell_texts(h.app, 80);
  EXPECT_EQ(rows, line_texts(answer_lines(text, 78, false, false)));
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], "⏺ w001 w002 w003 w004");
  for (const std::string& r : rows)
    EXPECT_TRUE(r.empty() || r.size() > 6) << "a row of a letter or two: \"" << r << "\"";
}

// Notices keep their lines and are laid out at the width they are drawn at: words stay whole
// and later rows go under the text after the marker.
TEST(TranscriptLines, NoticesFollowTheWidth) {
  AppHarness h(120, 60);
  std::string message;
  for (int i = 1; i <= 30; ++i) message += fmt::format("word{} ", i);
  h.apply(ev::Error{message});
  push_notice_lines(h.app,
                    {term::Line("已分支对话 \"title\"。现在位于新分支（会话 abc）。使用 /resume def 返回原会话。")},
                    *h.terminal);
  for (const std::uint16_t w : {120, 40, 25}) {
    SCOPED_TRACE(w);
    const auto rows = line_texts(build_transcript_lines(h.app, w));
    std::string joined;
    for (const std::string& r : rows) {
      EXPECT_LE(term::text_width(r), w) << r;
      joined += r + "\n";
    }
    std::set<std::string> tokens;
    std::istringstream in(joined);
    for (std::string t; in >> t;) tokens.insert(t);
    for (int i = 1; i <= 30; ++i)
      EXPECT_TRUE(tokens.count(fmt::format("word{}", i))) << "word" << i << " whole:\n" << joined;
    EXPECT_TRUE(rows[0].starts_with("✗ word1 ")) << rows[0];
    if (w < 120) {
      EXPECT_TRUE(rows[1].starts_with("  word")) << "under the text after the marker: " << rows[1];
    }
  }
}

// The resumed session's notice: its banner keeps its rules only when it fits one row, so no row
// holds a lone rule; its history is laid out at the width it is drawn at.
TEST(TranscriptLines, TheResumedSessionNoticeFollowsTheWidth) {
  using provider::Message;
  using provider::Role;
  namespace block = provider::block;
  std::vector<Message> messages;
  messages.push_back(Message{{block::Text{"please look at the parser"}}, Role::kUser});
  messages.push_back(
      Message{{block::Text{"The parser reads each record and checks its fields one by one."}}, Role::kAssistant});
  AppHarness h(100, 60);
  push_notice_layout(h.app, resumed_session_layout("0199-session-name", messages, false), *h.terminal);
  const auto wide = line_texts(build_transcript_lines(h.app, 100));
  EXPECT_EQ(wide[0], "── Resumed session 0199-session-name (2 messages) ──");
  EXPECT_EQ(wide[3], "⏺ The parser reads each record and checks its fields one by one.");
  const auto narrow = line_texts(build_transcript_lines(h.app, 30));
  for (const std::string& r : narrow) {
    EXPECT_LE(term::text_width(r), 30u) << r;
    EXPECT_NE(base::trim_ws(r), "──") << "a lone rule row";
  }
  EXPECT_EQ(narrow[0], "Resumed session");
  EXPECT_EQ(narrow[1], "0199-session-name (2 messages)");
  EXPECT_NE(std::find(narrow.begin(), narrow.end(), "⏺ The parser reads each record"), narrow.end()) << narrow[4];
}

TEST(TranscriptLines, QueuedPromptLine) {
  const auto l = queued_prompt_line("fix it\nand more", 3);
  EXPECT_EQ(l.plain(), "▷ queued (3 total): fix it");
  EXPECT_EQ(l.spans[0].style.fg, term::colors::kGray);
  EXPECT_TRUE(l.spans[0].style.add_modifier & term::mods::kDim);
  EXPECT_EQ(queued_prompt_line("", 1).plain(), "▷ queued (1 total): ");
}

TEST(TranscriptLines, ResumedHistory) {
  using provider::Message;
  using provider::Role;
  namespace block = provider::block;
  std::vector<Message> messages;
  messages.push_back(Message{{block::Text{"hello\nthere  \n"}}, Role::kUser});
  messages.push_back(Message{{block::Thinking{"hidden", std::nullopt}, block::Text{"an answer that wraps at twenty"},
                              block::ToolUse{"t", "read_file", nlohmann::json::object()},
                              block::ToolUse{"b", "run_bash", nlohmann::json{{"command", "sleep 9"}}},
                              block::ToolUse{"q", "ask_user", nlohmann::json::object()}},
                             Role::kAssistant});
  messages.push_back(Message{
      {block::ToolResult{"t", std::string("\nstarts with a break"), false},
       block::ToolResult{"u", std::string(300, 'r'), false}, block::ToolResult{"v", std::string("bad\x1b[2J"), true},
       block::ToolResult{"b", std::string("cancelled"), true},
       block::ToolResult{"q", std::string(R"({"status":"cancelled"})"), false}},
      Role::kUser});
  const auto lines = render_resumed_history(messages, 20, false);
  // Each call with what it was given, as the live session showed it; a cancelled call, and a
  // question the user cancelled, read as cancelled.
  EXPECT_EQ(line_texts(lines),
            (std::vector<std::string>{"❯ hello", "  there", "", "⏺ an answer that", "  wraps at twenty", "  ⏺ Read",
                                      "  ⏺ Bash(sleep 9)", "  ⏺ AskUser", "", "  └ " + std::string(120, 'r'),
                                      "  ✗ bad", "  └ cancelled", "  └ cancelled", ""}));
  EXPECT_EQ(lines[0].style.bg, term::Color::rgb(54, 58, 70));
  EXPECT_EQ(lines[3].spans[0].style.fg, term::Color::rgb(127, 118, 255));
  EXPECT_EQ(lines[10].spans[1].style.fg, term::Color::rgb(241, 137, 89));
  EXPECT_EQ(lines[11].spans[1].style.fg, term::Color::rgb(140, 142, 146)) << "a cancel is no failure";
}

// The agent's note that ends an interrupted turn reads as the interruption, not as a prompt, also
// when the next prompt joined it in one user message.
TEST(TranscriptLines, ResumedHistoryDrawsAnInterruptionAsSuch) {
  using provider::Message;
  using provider::Role;
  namespace block = provider::block;
  std::vector<Message> messages;
  messages.push_back(Message{{block::Text{"do it"}}, Role::kUser});
  messages.push_back(Message{{block::Text{"half an"}}, Role::kAssistant});
  messages.push_back(Message{{block::Text{std::string(protocol::kInterruptedTurnNote)}, block::Text{"next"}},
                             Role::kUser,
                             provider::MessageOrigin::kSynthetic});
  const auto lines = render_resumed_history(messages, 40, false);
  EXPECT_EQ(line_texts(lines), (std::vector<std::string>{"❯ do it", "", "⏺ half an", "", "已中断", "❯ next", ""}));
  ASSERT_FALSE(lines[4].spans.empty());
  EXPECT_EQ(lines[4].spans[0].style.fg, term::colors::kDarkGray);
}

TEST(Markdown80, AnswerLinesGolden) {
  struct Case {
    const char* name;
    const char* input;
  };
  const Case cases[] = {
      {"heading", "# Title\n\nFirst paragraph."},
      {"two source lines", "one\ntwo"},
      {"list from 3", "3. three\n4. four\n   - nested"},
      {"code block", "```python\nprint(1)\n\tx\n```"},
      {"strong-only line", "before\n**Bold line**\nafter **mid** end"},
      {"link", "see [the docs](https://example.com/docs) or https://bare.example/x."},
      {"file link", "[x](file:///etc/passwd)"},
      {"html", "<div>gone</div>\n\ntext <span>kept</span>"},
      {"blank lines", "a\n\n\n\n\nb"},
      {"table", "| a | b |\n|---|--:|\n| 1 | 22 |"},
  };
  std::string all;
  for (const Case& c : cases) {
    const MarkdownRender md = render_markdown(c.input, 78);
    std::vector<StyleRange> styles;
    for (const auto& s : md.spans) styles.push_back(StyleRange{s.start, s.end, span_style_for_kind(s.kind, false)});
    const auto lines = render_assistant_lines(md.text, wrap_to_width(md.text, 78), md.links, styles, false, false);
    all += fmt::format("== {}\n", c.name) + tui::testing::describe_lines(lines);
  }
  tui::testing::expect_golden("markdown_80", all);
}

// One turn as the screen gets it: the echo, the answer, and its end (with the checkpoint its end
// recorded, if any).
void run_turn(AppHarness& h, const std::string& prompt, const std::string& answer,
              std::optional<std::string> checkpoint) {
  echo_command(h.app, cmd::Prompt{prompt, {}}, *h.terminal);
  h.apply(ev::TokenDelta{answer});
  h.apply(ev::Done{StopReason{}, std::move(checkpoint)});
}

std::string transcript_text(AppHarness& h) {
  std::string out;
  for (const std::string& l : line_texts(build_transcript_lines(h.app, 80))) out += l + "\n";
  return out;
}

// Three turns (the first and the third changed files), then /rewind and the picker's answer: what
// the agent's word on the rewind leaves in the transcript, full screen and inline.
TEST(TranscriptRewind, TheTurnsARewindTookLeaveTheTranscript) {
  struct Case {
    const char* name;
    bool fullscreen;
    std::optional<ev::Rewound> rewound;  // none: the rewind failed
    bool later_turns_go;                 // "second ask" … "answer three" leave the transcript
    bool notice;                         // the notice that the turns shown no longer stand
    bool own_turn_goes = false;          // "first ask" and "answer one" go too (both: before its turn)
  };
  using M = RewindMode;
  const Case cases[] = {
      {"both, full screen", true, ev::Rewound{"cp-1", M::kBoth}, true, false, true},
      {"conversation, full screen", true, ev::Rewound{"cp-1", M::kConversation}, true, false},
      {"code alone keeps the conversation", true, ev::Rewound{"cp-1", M::kCode}, false, false},
      {"both, to the last turn", true, ev::Rewound{"cp-3", M::kBoth}, true, false},
      {"conversation, to the last turn nothing follows", true, ev::Rewound{"cp-3", M::kConversation}, false, false},
      {"a turn this screen did not see end", true, ev::Rewound{"cp-earlier", M::kBoth}, false, true},
      {"a failed rewind", true, std::nullopt, false, false},
      {"both, inline", false, ev::Rewound{"cp-1", M::kBoth}, true, true, true},
      {"inline, to the last turn", false, ev::Rewound{"cp-3", M::kConversation}, false, false},
      {"inline, a failed rewind", false, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    if (c.fullscreen) {
      auto t = term::Terminal::create(std::make_unique<term::TestBackend>(80, 60), term::Viewport::fullscreen());
      ASSERT_TRUE(t.has_value());
      h.terminal = std::move(*t);
    }
    run_turn(h, "first ask", "answer one", "cp-1");
    run_turn(h, "second ask", "answer two", std::nullopt);
    run_turn(h, "third ask", "answer three", "cp-3");
    echo_command(h.app, cmd::SlashCommand{"/rewind"}, *h.terminal);
    h.apply(ev::RewindPicker{});
    push_notice_lines(h.app, {term::Line("↶ rewound conversation+code to \"first ask\"")}, *h.terminal);
    if (c.rewound) {
      h.apply(*c.rewound);
    } else {
      h.apply(ev::Error{"rewind: tool error: rewind to checkpoint: checkpoint not found: cp-1"});
    }
    const std::string text = transcript_text(h);
    const bool both = c.rewound && c.rewound->mode == M::kBoth;
    const std::string_view notice = both ? kRewoundTurnNotice : kRewoundTurnsNotice;
    EXPECT_NE(text.find("↶ rewound conversation+code"), std::string::npos) << text;
    for (const char* own : {"❯ first ask", "answer one"})
      EXPECT_EQ(text.find(own) == std::string::npos, c.own_turn_goes) << own << "\n" << text;
    for (const char* later : {"❯ second ask", "answer two"})
      EXPECT_EQ(text.find(later) == std::string::npos, c.later_turns_go && c.rewound->checkpoint_id == "cp-1")
          << later << "\n"
          << text;
    for (const char* later : {"❯ third ask", "answer three"})
      EXPECT_EQ(text.find(later) == std::string::npos, c.later_turns_go) << later << "\n" << text;
    // Inline, the notice is printed under the turns the scrollback keeps, not kept in the
    // transcript: printed again, the transcript holds neither those turns nor it.
    EXPECT_EQ(text.find(notice) != std::string::npos, c.notice && c.fullscreen) << text;
    // The picker's line stays after what is left of the first turn.
    if (!c.own_turn_goes) {
      EXPECT_LT(text.find("answer one"), text.find("↶ rewound")) << text;
    }
    if (!c.fullscreen) {
      // What was printed above the inline viewport stays there; the notice is printed under it.
      std::string printed;
      for (const std::string& l : h.printed()) printed += l + "\n";
      EXPECT_NE(printed.find("answer two"), std::string::npos) << printed;
      EXPECT_EQ(printed.find(notice) != std::string::npos, c.notice) << printed;
    }
    // The checkpoints of the turns that went are forgotten with them.
    if (c.later_turns_go && c.rewound->checkpoint_id == "cp-1") {
      EXPECT_TRUE(h.app.turn_ends.empty());
    }
    // Used by the rewind it was kept for; a failed one leaves it to the next picker.
    EXPECT_EQ(h.app.rewind_opened_at.has_value(), !c.rewound.has_value());
  }
}

// Cells taken out before a turn's end (a recalled prompt's echo) move its mark with them: the
// rewind still cuts at the turn's end, not one cell into what follows or short of it.
TEST(TranscriptRewind, MarksFollowCellsRemovedBeforeThem) {
  AppHarness h;
  run_turn(h, "first ask", "answer one", "cp-1");
  run_turn(h, "second ask", "answer two", "cp-2");
  run_turn(h, "third ask", "answer three", std::nullopt);
  echo_command(h.app, cmd::SlashCommand{"/rewind"}, *h.terminal);
  h.apply(ev::RewindPicker{});
  push_notice_lines(h.app, {term::Line("↶ rewound conversation+code to \"second ask\"")}, *h.terminal);
  (void)remove_cell(h.app, 0);  // "first ask"
  h.apply(ev::Rewound{"cp-2", RewindMode::kConversation});
  const std::string text = transcript_text(h);
  EXPECT_EQ(text.find("❯ first ask"), std::string::npos) << text;
  for (const char* kept : {"answer one", "❯ second ask", "answer two", "↶ rewound"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  for (const char* gone : {"third ask", "answer three"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
  ASSERT_EQ(h.app.turn_ends.size(), 1u);
  EXPECT_EQ(h.app.turn_ends[0].checkpoint_id, "cp-1");
  // A rewind of files and conversation takes the turn away from its prompt's echo on, after the
  // cells before it moved: the slash command typed between the turns stays.
  echo_command(h.app, cmd::SlashCommand{"/add-dir x"}, *h.terminal);
  run_turn(h, "fourth ask", "answer four", "cp-4");
  (void)remove_cell(h.app, 0);  // "answer one"
  h.apply(ev::Rewound{"cp-4", RewindMode::kBoth});
  const std::string after = transcript_text(h);
  for (const char* kept : {"❯ second ask", "answer two", "❯ /add-dir x"})
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
  for (const char* gone : {"fourth ask", "answer four"})
    EXPECT_EQ(after.find(gone), std::string::npos) << gone << "\n" << after;
  // A cleared transcript has no turn to go back to.
  clear_cells(h.app);
  EXPECT_TRUE(h.app.turn_ends.empty());
}

}  // namespace
}  // namespace tevra::tui::app
