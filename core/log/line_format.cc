/*
 * Builds the text of a log line. `format_line` puts the parts together in order and passes the
 * message and field texts through `append_escaped`, while time, target and field names go in
 * unescaped.
 */
#include "core/log/line_format.h"

#include <cstddef>

namespace tevra::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_escaped_control(unsigned char c) { return c == 0x07 || c == 0x08 || c == 0x0c || c == 0x1b || c == 0x7f; }

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the pending unchanged stretch
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_escaped_control(c)) {
      out.append(text.substr(run, i - run));
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      run = i + 1;
    } else if (c == 0xc2 && i + 1 < text.size()) {
      // U+0080..U+009F are encoded as C2 80..C2 9F.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out.append(text.substr(run, i - run));
        out += "\\u{";
        out += kHex[next >> 4];
        out += kHex[next & 0xf];
        out += '}';
        ++i;
        run = i + 1;
      }
    }
  }
  out.append(text.substr(run));
}

std::string format_line(std::string_view time_text, const Event& event) {
  std::string line;
  // Only an estimate to save reallocations; longer lines still grow as needed.
  line.reserve(64 + event.target.size() + event.message.size() + event.fields.size() * 24);
  line.append(time_text);
  line += ' ';
  line.append(level_column(event.level));
  line += ' ';
  line.append(event.target);
  line += ": ";
  append_escaped(line, event.message);
  // With an empty message the first field follows ": " directly, so no double space appears.
  bool need_space = !event.message.empty();
  for (const auto& f : event.fields) {
    if (need_space) line += ' ';
    need_space = true;
    line.append(f.name);
    line += '=';
    if (f.style == FieldStyle::kString) {
      line += '"';
      append_escaped(line, f.text);
      line += '"';
    } else {
      append_escaped(line, f.text);
    }
  }
  line += '\n';
  return line;
}

}  // namespace tevra::log
