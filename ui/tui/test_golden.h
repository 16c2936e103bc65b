// Test support for the UI's renderers: display lines and screen rows written as text with their
// style runs and links, compared with golden files under ui/tui/testdata. A golden is rewritten
// only when PAVIX_UPDATE_GOLDENS=1 is set for the run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/utf8.h"
#include "tests/support/testing/paths.h"
#include "ui/term/buffer.h"
#include "ui/term/style.h"
#include "ui/tui/render/hyperlink.h"

namespace tevra::tui::testing {

inline std::string color_text(const term::Color& c) {
  switch (c.kind) {
    case term::Color::Kind::kReset: return "reset";
    case term::Color::Kind::kNamed: return fmt::format("named({})", c.r);
    case term::Color::Kind::kIndexed: return fmt::format("idx({})", c.r);
    case term::Color::Kind::kRgb: return fmt::format("rgb({},{},{})", c.r, c.g, c.b);
  }
  return "?";
}

inline std::string mods_text(term::Modifiers m) {
  static constexpr std::pair<term::Modifiers, std::string_view> kNames[] = {
      {term::mods::kBold, "bold"},        {term::mods::kDim, "dim"},      {term::mods::kItalic, "italic"},
      {term::mods::kUnderlined, "under"}, {term::mods::kReversed, "rev"}, {term::mods::kCrossedOut, "strike"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (m & bit) {
      if (!out.empty()) out += ',';
      out += name;
    }
  }
  return out;
}

// " fg=… bg=… +bold -dim link=<url>", empty for the default style.
inline std::string style_text(const term::Style& s) {
  std::string out;
  if (s.fg) out += " fg=" + color_text(*s.fg);
  if (s.bg) out += " bg=" + color_text(*s.bg);
  if (s.add_modifier) out += " +" + mods_text(s.add_modifier);
  if (s.sub_modifier) out += " -" + mods_text(s.sub_modifier);
  if (s.underline_color) {
    if (auto id = link_marker_id(*s.underline_color)) {
      out += " link=" + hyperlink_url_by_id(*id).value_or("?");
    } else {
      out += " ul=" + color_text(*s.underline_color);
    }
  }
  return out;
}

// One line: its text in quotes, then one indented row per styled run in display columns.
inline std::string describe_line(const term::Line& line) {
  std::string text = line.plain();
  std::string out = "\"" + text + "\"";
  if (line.style != term::Style{}) out += "  line:" + style_text(line.style);
  out += '\n';
  std::size_t col = 0;
  std::size_t run_start = 0;
  std::string run_style;
  auto flush = [&](std::size_t end) {
    if (!run_style.empty() && end > run_start) out += fmt::format("    [{},{}){}\n", run_start, end, run_style);
  };
  for (const term::Span& s : line.spans) {
    const std::string st = style_text(s.style);
    const std::size_t w = base::display_width(s.content);
    if (st != run_style) {
      flush(col);
      run_start = col;
      run_style = st;
    }
    col += w;
  }
  flush(col);
  return out;
}

inline std::string describe_lines(const std::vector<term::Line>& lines) {
  std::string out;
  for (const term::Line& l : lines) out += describe_line(l);
  return out;
}

// A row of cells as a line (covered cells of wide characters left out), trailing blanks cut.
inline term::Line row_as_line(const std::vector<term::Cell>& row) {
  std::size_t last = row.size();
  while (last > 0 && row[last - 1].symbol == " " && row[last - 1].style() == term::Cell{}.style()) --last;
  term::Line line;
  for (std::size_t i = 0; i < last; ++i) {
    const term::Cell& c = row[i];
    if (c.skip) continue;
    term::Style s = c.style();
    // A cell holds every colour; "reset" is the default a line's style leaves unset.
    if (s.fg == term::Color::reset()) s.fg.reset();
    if (s.bg == term::Color::reset()) s.bg.reset();
    if (s.underline_color == term::Color::reset()) s.underline_color.reset();
    if (!line.spans.empty() && line.spans.back().style == s) {
      line.spans.back().content += c.symbol;
    } else {
      line.spans.emplace_back(c.symbol, s);
    }
  }
  return line;
}

inline std::filesystem::path golden_path(std::string_view name) {
  return ::tevra::testing::source_path("ui/tui/testdata") / (std::string(name) + ".golden");
}

// Compares `actual` with the golden file `name`; rewrites it under PAVIX_UPDATE_GOLDENS=1.
inline void expect_golden(std::string_view name, const std::string& actual) {
  const auto path = golden_path(name);
  const char* update = std::getenv("PAVIX_UPDATE_GOLDENS");
  if (update && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden " << path << " (run with PAVIX_UPDATE_GOLDENS=1 to write it)";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual) << "golden " << path << " differs (PAVIX_UPDATE_GOLDENS=1 rewrites it)";
}

// The plain text of each line.
inline std::vector<std::string> line_texts(const std::vector<term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

// The buffer's rows as text, a wide character once, trailing spaces dropped.
inline std::vector<std::string> buffer_rows(const term::Buffer& buf) {
  std::vector<std::string> rows;
  const term::Rect a = buf.area();
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    std::string r;
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      r += buf.at(x, y).symbol;
      if (term::grapheme_width(buf.at(x, y).symbol) == 2) ++x;  // the cell it covers
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace tevra::tui::testing
