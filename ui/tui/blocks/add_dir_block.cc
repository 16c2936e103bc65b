/*
 * Draws the add-directory box at fixed row offsets inside a bordered, padded frame and works out
 * separately where the terminal cursor belongs in it. Both paths build the frame from the same
 * block helpers and the same field rectangle, so they agree only when given the same area. Parts
 * that do not fit the height are left out one by one, and the state comes from `add_dir_input`;
 * while that is unset nothing is drawn and there is no cursor.
 */
#include "ui/tui/blocks/add_dir_block.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/term/widgets.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

term::Block outer_block() {
  term::Block b;
  b.set_borders(term::borders::kAll).set_border_style(palette::fg(term::colors::kGray)).set_padding(term::Padding{2, 2, 1, 1});
  return b;
}

term::Block field_block() {
  term::Block b;
  b.set_borders(term::borders::kAll).set_border_style(palette::fg(term::colors::kGray));
  return b;
}

// The path field's box: three rows below the title, the note and the label.
term::Rect field_rect(term::Rect inner) {
  // The field starts at offset 5 and takes 3 rows, so it needs 5 + 3 = 8 inner rows. With fewer
  // the empty rectangle makes drawing skip the field and the cursor function return nothing.
  if (inner.height < 8) return {};
  return term::Rect{inner.x, static_cast<std::uint16_t>(inner.y + 5), inner.width, 3};
}

}  // namespace

void render_add_dir_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.add_dir_input || area.empty()) return;
  const app::AddDirInput& input = *app.add_dir_input;
  const term::Block block = outer_block();
  block.render(area, buf);
  const term::Rect inner = block.inner(area);
  if (inner.empty()) return;
  // Gives up to `rows` rows at offset `dy`, cut at the bottom of the frame; an offset past the end
  // gives an empty rectangle, which also keeps `inner.height - dy` from going below zero.
  auto row = [&](std::uint16_t dy, std::uint16_t rows) -> term::Rect {
    if (dy >= inner.height) return {};
    return term::Rect{inner.x, static_cast<std::uint16_t>(inner.y + dy), inner.width,
                      std::min<std::uint16_t>(rows, static_cast<std::uint16_t>(inner.height - dy))};
  };
  buf.set_stringn(inner.x, inner.y, "添加目录到工作区", inner.width, term::Style{}.add(term::mods::kBold));
  term::Paragraph note{term::Text::raw("当自动接受编辑开启时，Ostrel Pavix 可读取并编辑此目录中的文件")};
  note.set_wrap(true);
  note.render(row(2, 2), buf);
  if (const term::Rect label = row(4, 1); !label.empty()) buf.set_stringn(label.x, label.y, "输入目录路径：", label.width, term::Style{});
  if (const term::Rect field = field_rect(inner); !field.empty()) {
    const term::Block fb = field_block();
    fb.render(field, buf);
    const term::Rect text = fb.inner(field);
    if (!text.empty()) {
      if (input.text.empty()) {
        buf.set_stringn(text.x, text.y, "目录路径...", text.width, palette::fg(term::colors::kGray));
      } else {
        buf.set_stringn(text.x, text.y, clean_one_line(input.text), text.width, term::Style{});
      }
    }
  }
  if (const term::Rect hint = row(8, 1); !hint.empty())
    buf.set_stringn(hint.x, hint.y, "Tab to complete · Enter to add · Esc to cancel", hint.width, term::Style{});
  // Row 9 follows the key hint. An error takes it and moves the suggestions down to row 10.
  std::uint16_t y = 9;
  if (input.error) {
    if (const term::Rect e = row(y, 1); !e.empty())
      buf.set_stringn(e.x, e.y, clean_one_line(*input.error), e.width, palette::fg(palette::warning_orange(false)));
    ++y;
  }
  // `room` does not count the error row, so the empty-row check in the loop ends the list. With 12
  // inner rows and an error, room is 3, but only rows 10 and 11 are drawn before row 12 comes back
  // empty.
  const std::size_t room = inner.height > 9 ? inner.height - 9 : 0;
  const std::size_t shown = std::min(room, input.suggestions.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const term::Rect r = row(static_cast<std::uint16_t>(y + i), 1);
    if (r.empty()) break;
    const bool highlighted = i == input.candidate_index;
    const term::Style style = highlighted ? palette::fg(palette::success_green(false)).add(term::mods::kBold) : term::Style{};
    buf.set_stringn(r.x, r.y, clean_one_line(input.suggestions[i]), r.width, style);
  }
}

std::optional<term::Position> add_dir_cursor_position(term::Rect area, const app::TuiApp& app) {
  if (!app.add_dir_input) return std::nullopt;
  const term::Rect inner = outer_block().inner(area);
  const term::Rect field = field_rect(inner);
  if (field.empty()) return std::nullopt;
  const term::Rect text = field_block().inner(field);
  if (text.empty()) return std::nullopt;
  const std::string& t = app.add_dir_input->text;
  std::size_t i = 0;
  // The cursor counts characters, not bytes, so this walks the UTF-8 text to find the byte offset:
  // a cursor of 2 in "目录" ends at byte 6.
  for (std::size_t c = 0; c < app.add_dir_input->cursor && i < t.size(); ++c) i += base::utf8_decode_at(t, i).length;
  // The prefix is cleaned as the drawn text is and measured in display columns, because wide
  // characters take two.
  const std::size_t before = base::display_width(clean_one_line(t.substr(0, i)));
  // Keeps the cursor inside the field: with a text width of 10 and 14 columns before it, it stays
  // on column 9.
  return term::Position{static_cast<std::uint16_t>(text.x + std::min<std::size_t>(text.width - 1, before)), text.y};
}

}  // namespace tevra::tui
