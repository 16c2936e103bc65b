/*
 * Makes short forms of text by walking it one UTF-8 step at a time, so no valid character is cut
 * in half.
 */
#include "core/base/text_fold.h"

#include "core/base/utf8.h"

namespace tevra::base {

std::string fold_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = utf8_decode_at(text, pos);
    if (step.valid && is_unicode_white_space(step.scalar)) {
      // The blank is only noted here and written before the next visible text, so a run at the end
      // leaves nothing. At the start `out` is still empty and none is noted.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size()) {
    // This runs only while text is left, so a text of exactly `max_chars` characters comes back
    // whole, without the dots.
    if (chars == max_chars) return std::string(text.substr(0, pos)) + "...";
    pos += utf8_decode_at(text, pos).length;
    ++chars;
  }
  return std::string(text);
}

}  // namespace tevra::base
