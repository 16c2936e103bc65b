/*
 * Walks a sed script once from left to right and collects the commands that reach outside the
 * stream. Each round of the main loop skips separators, reads up to two addresses and any "!",
 * then lets the command letter decide how much text belongs to it. The helpers share one position,
 * so each must stop exactly where the next command can begin. Text the reader cannot follow ends
 * the walk and is reported as running a command.
 */
#include "core/permissions/bash_sed.h"

namespace tevra::permissions {
namespace {

// One sed script, command by command.
class SedReader {
 public:
  explicit SedReader(std::string_view s) : s_(s) {}

  SedEffects read() {
    while (i_ < s_.size()) {
      // A closing brace is skipped like a separator and "{" below just continues, so grouped
      // commands are read as if they stood alone; their effects count whatever address guards
      // them.
      skip_blanks_and(";\n}");
      if (i_ >= s_.size()) break;
      if (s_[i_] == '#') {
        to_line_end();
        continue;
      }
      if (!address()) return fail();
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_blanks();
        if (!address()) return fail();
      }
      skip_blanks();
      while (i_ < s_.size() && s_[i_] == '!') {
        ++i_;
        skip_blanks();
      }
      if (i_ >= s_.size()) return fail();
      const char c = s_[i_++];
      if (c == '{') continue;
      if (std::string_view("=dDgGhHnNpPxzF").find(c) != std::string_view::npos) continue;
      if (c == 'q' || c == 'Q' || c == 'l' || c == 'L') {
        while (i_ < s_.size() && (s_[i_] == ' ' || (s_[i_] >= '0' && s_[i_] <= '9'))) ++i_;
        continue;
      }
      // A label after ":" may contain "}", while for the other letters the brace closes the group
      // and must be left unread.
      if (c == 'b' || c == 't' || c == 'T' || c == ':' || c == 'v') {
        while (i_ < s_.size() && s_[i_] != ';' && s_[i_] != '\n' && (c == ':' || s_[i_] != '}')) ++i_;
        continue;
      }
      if (c == 'a' || c == 'i' || c == 'c') {
        text_to_line_end();
        continue;
      }
      if (c == 'r' || c == 'R') {
        // The name runs to the end of the line, so in "r a;p" the file is "a;p" and no p command
        // follows.
        out_.reads.push_back(file_name());
        continue;
      }
      if (c == 'w' || c == 'W') {
        out_.writes.push_back(file_name());
        continue;
      }
      if (c == 'e') {
        out_.runs_command = true;
        to_line_end();
        continue;
      }
      if (c == 'y') {
        if (!delimited() || !delimited(true)) return fail();
        continue;
      }
      if (c == 's') {
        // In "s/a/b/w out" the first call takes "/" as delimiter and passes "a/", the second
        // passes "b/", and the w flag then yields the file "out".
        if (!delimited() || !delimited(true)) return fail();
        // Flags: g p i I m M e w, a number.
        while (i_ < s_.size()) {
          const char f = s_[i_];
          if (f == 'e') {
            out_.runs_command = true;
            ++i_;
          } else if (f == 'w') {
            ++i_;
            out_.writes.push_back(file_name());
            break;
          } else if (std::string_view("gpiImM0123456789").find(f) != std::string_view::npos) {
            ++i_;
          } else {
            // The character stays unread, so the main loop takes it as a separator or as the next
            // command.
            break;
          }
        }
        continue;
      }
      return fail();
    }
    return out_;
  }

 private:
  // Effects found before the failure are kept, but the file lists may then be incomplete.
  SedEffects fail() {
    out_.runs_command = true;
    return out_;
  }
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_blanks_and(std::string_view more) {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || more.find(s_[i_]) != std::string_view::npos)) ++i_;
  }
  void to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  void text_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      // Stepping over the escaped character carries the text across a backslash and line break. A
      // final backslash leaves i_ one past the end, so bounds are tested with < or >=, not
      // equality.
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
  }
  std::string file_name() {
    skip_blanks();
    const std::size_t start = i_;
    to_line_end();
    return std::string(s_.substr(start, i_ - start));
  }
  // A /re/ or \cREc address, a number (with ~step or +n), or $; true when none or read.
  bool address() {
    if (i_ >= s_.size()) return true;
    const char c = s_[i_];
    if (c == '/' || c == '\\') {
      // Past the backslash, delimited() takes the next character as the delimiter.
      if (c == '\\') ++i_;
      if (!delimited()) return false;
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '~') {
      ++i_;
      while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '~')) ++i_;
    }
    return true;
  }
  // The text up to the next unescaped delimiter; `again` reuses the last delimiter.
  bool delimited(bool again = false) {
    if (!again) {
      if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\\') return false;
      delim_ = s_[i_++];
    }
    while (i_ < s_.size() && s_[i_] != delim_) {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    // An unclosed pattern makes read() fail.
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Set by the first delimited() call and reused by the second, so the two must run in that order.
  char delim_ = '/';
  SedEffects out_;
};

}  // namespace

SedEffects sed_script_effects(std::string_view script) { return SedReader(script).read(); }

}  // namespace tevra::permissions
