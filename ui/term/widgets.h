// The basic widgets: Block (borders, title, padding), Paragraph (alignment, scrolling, wrapping
// by character without word breaking) and Clear. Each renders into a Buffer area.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/style.h"

namespace tevra::term {

using Borders = std::uint8_t;
namespace borders {
inline constexpr Borders kNone = 0, kTop = 1, kRight = 2, kBottom = 4, kLeft = 8, kAll = 15;
}  // namespace borders

enum class BorderType : std::uint8_t { kPlain, kRounded, kDouble, kThick };

struct Padding {
  std::uint16_t left = 0, right = 0, top = 0, bottom = 0;
};

class Block {
 public:
  Block& set_borders(Borders b) {
    borders_ = b;
    return *this;
  }
  Block& set_border_type(BorderType t) {
    type_ = t;
    return *this;
  }
  Block& set_border_style(Style s) {
    border_style_ = s;
    return *this;
  }
  Block& set_style(Style s) {
    style_ = s;
    return *this;
  }
  Block& set_title(Line title) {
    title_ = std::move(title);
    return *this;
  }
  Block& set_title_alignment(Alignment a) {
    title_alignment_ = a;
    return *this;
  }
  Block& set_padding(Padding p) {
    padding_ = p;
    return *this;
  }

  // The area inside the borders and the padding.
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;

 private:
  Borders borders_ = borders::kNone;
  BorderType type_ = BorderType::kPlain;
  Style border_style_;
  Style style_;
  std::optional<Line> title_;
  Alignment title_alignment_ = Alignment::kLeft;
  Padding padding_;
};

class Paragraph {
 public:
  explicit Paragraph(Text text) : text_(std::move(text)) {}
  Paragraph& set_block(Block b) {
    block_ = std::move(b);
    return *this;
  }
  Paragraph& set_style(Style s) {
    style_ = s;
    return *this;
  }
  Paragraph& set_alignment(Alignment a) {
    alignment_ = a;
    return *this;
  }
  Paragraph& set_wrap(bool on) {
    wrap_ = on;
    return *this;
  }
  // Rows skipped from the top, columns skipped from the left (without wrapping).
  Paragraph& set_scroll(std::uint16_t rows, std::uint16_t columns = 0) {
    scroll_ = {rows, columns};
    return *this;
  }

  // Rows the text takes at `width` (after wrapping when on).
  std::size_t line_count(std::uint16_t width) const;
  void render(Rect area, Buffer& buf) const;

 private:
  Text text_;
  std::optional<Block> block_;
  Style style_;
  Alignment alignment_ = Alignment::kLeft;
  bool wrap_ = false;
  std::pair<std::uint16_t, std::uint16_t> scroll_{0, 0};
};

// Resets every cell of the area (for popups drawn over other content).
struct Clear {
  void render(Rect area, Buffer& buf) const;
};

}  // namespace tevra::term
