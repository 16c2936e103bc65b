/*
 * Reduces a "$ command" transcript to one short line of the form command；outcome, using text rules
 * alone. The first line gives the command and perhaps an outcome, the lines after it are searched
 * for a more telling one, and the command is stripped of its setup and shortened before the two
 * are joined. Lengths are counted in characters, not bytes, and white space is found by decoding
 * UTF-8, so no character is split.
 */
#include "core/agent/governance/deterministic_extract.h"

#include <vector>

#include "core/agent/governance/text.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::agent::governance {
namespace {

bool is_ws(char32_t c) { return base::is_unicode_white_space(c); }

// Byte offset of the first white-space character, or npos.
std::size_t find_ws(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto st = base::utf8_decode_at(s, pos);
    // An invalid sequence is stepped over and never taken for white space.
    if (is_ws(st.scalar) && st.valid) return pos;
    pos += st.length;
  }
  return std::string_view::npos;
}

// Accepts a shell assignment prefix such as A=1 or _x=. The name before the first "=" must be a
// valid identifier, so "=x", "1A=2" and "--opt=1" are refused.
bool is_assignment_word(std::string_view w) {
  std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = w.substr(0, eq);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!(alpha(name[0]) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The first n characters with "…" when the text has more than max characters.
std::string ellipsize(std::string_view s, std::size_t max_chars) {
  if (char_count(s) <= max_chars) return std::string(s);
  // One character is given up for the "…": with a maximum of 5, "abcdef" becomes "abcd…".
  std::string out(first_chars(s, max_chars == 0 ? 0 : max_chars - 1));
  out += "…";
  return out;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // The space goes in only ahead of a second or later word, so the result has none at either
    // end.
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (pos < text.size()) {
    auto st = base::utf8_decode_at(text, pos);
    if (st.valid && is_ws(st.scalar)) {
      flush();
    } else {
      word.append(text.substr(pos, st.length));
    }
    pos += st.length;
  }
  flush();
  return out;
}

std::optional<std::string> shell_output_digest(std::string_view text, std::size_t max_chars) {
  std::string_view t = base::trim_ws_start(text);
  if (t.size() < 2 || t[0] != '$' || (t[1] != ' ' && t[1] != '\t')) return std::nullopt;
  std::string_view body = t.substr(1);
  std::size_t nl = body.find('\n');
  std::string_view first = body.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string_view command_line = base::trim_ws(first);
  std::vector<std::string_view> lines;
  if (nl != std::string_view::npos) {
    for (auto line : base::split(body.substr(nl + 1), "\n")) {
      line = base::trim_ws(line);
      if (!line.empty()) lines.push_back(line);
    }
  }
  std::string command;
  std::optional<std::string> outcome;
  if (command_line.ends_with("(exit 0)") || command_line.ends_with("(cancelled)")) {
    std::string_view suffix = command_line.ends_with("(exit 0)") ? "(exit 0)" : "(cancelled)";
    // "make (exit 0)" splits into the command "make" and the outcome "exit 0", without its
    // parentheses.
    command = std::string(base::trim_ws_end(command_line.substr(0, command_line.size() - suffix.size())));
    outcome = std::string(suffix.substr(1, suffix.size() - 2));
  } else if (auto arrow = command_line.find(" → "); arrow != std::string_view::npos) {
    command = std::string(base::trim_ws_end(command_line.substr(0, arrow)));
    outcome = std::string(base::trim_ws(command_line.substr(arrow + std::string_view(" → ").size())));
  } else {
    command = std::string(command_line);
  }
  // Drops leading directory changes: "cd a && cd b && make" becomes "make". The rest is copied
  // into its own string first, because a view into command would not survive the assignment. A "cd
  // a &&" with nothing after it is kept.
  for (;;) {
    std::size_t amp = command.find("&&");
    if (amp == std::string::npos) break;
    std::string_view before = base::trim_ws_start(std::string_view(command).substr(0, amp));
    std::string after = trimmed(std::string_view(command).substr(amp + 2));
    if (!before.starts_with("cd ") || after.empty()) break;
    command = std::move(after);
  }
  // Drops leading assignments in the same way, "A=1 B=2 make" becoming "make". A lone "A=1" stays,
  // so the command is not emptied.
  for (;;) {
    std::size_t ws = find_ws(command);
    if (ws == std::string::npos) break;
    std::string_view word = std::string_view(command).substr(0, ws);
    std::string rest(base::trim_ws_start(std::string_view(command).substr(ws)));
    if (rest.empty() || !is_assignment_word(word)) break;
    command = std::move(rest);
  }
  // There is no break here, so the last "test result:" line wins; in the failure search below the
  // first match wins.
  std::optional<std::string_view> picked;
  for (auto line : lines) {
    if (line.find("test result:") != std::string_view::npos) picked = line;
  }
  if (!picked) {
    for (auto line : lines) {
      std::string lower = base::ascii_lowercase(line);
      if (line.find("FAILED") != std::string_view::npos || lower.find("error") != std::string::npos ||
          lower.find("exit code") != std::string::npos || lower.find("exit status") != std::string::npos ||
          lower.find("exited with") != std::string::npos) {
        picked = line;
        break;
      }
    }
  }
  // A picked line outranks the outcome from the first line, and the last output line serves only
  // when both are absent.
  std::optional<std::string> final_outcome;
  if (picked) {
    final_outcome = std::string(*picked);
  } else if (outcome) {
    final_outcome = outcome;
  } else if (!lines.empty()) {
    final_outcome = std::string(lines.back());
  }
  std::string cmd = collapse_whitespace(command);
  // The command gets at most 30 characters, which leaves the rest of max_chars to the outcome.
  const std::size_t limit = std::min<std::size_t>(max_chars, 30);
  if (char_count(cmd) > limit) {
    std::string_view head = first_chars(cmd, limit == 0 ? 0 : limit - 1);
    std::string_view cut;
    // Cut before the last white space so no word is left half.
    std::size_t last_ws = std::string_view::npos;
    for (std::size_t pos = 0; pos < head.size();) {
      auto st = base::utf8_decode_at(head, pos);
      if (st.valid && is_ws(st.scalar)) last_ws = pos;
      pos += st.length;
    }
    if (last_ws != std::string_view::npos) cut = base::trim_ws_end(head.substr(0, last_ws));
    // A head without white space is one long word, so it is cut in the middle.
    cmd = std::string(cut.empty() ? head : cut) + "…";
  }
  if (!final_outcome) return cmd;
  return ellipsize(cmd + "；" + collapse_whitespace(*final_outcome), max_chars);
}

}  // namespace tevra::agent::governance
