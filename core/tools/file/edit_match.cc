/*
 * Finds where old_string sits in a file's text and builds the edited text, or explains why nothing
 * matched. edit_match tries a plain substring search first and compares line by line without
 * indentation only when that finds nothing. A unique outcome carries byte offsets, and for a
 * lenient match also the indentation data that splice_match hands to reindent_new_string. When
 * there is no match, not_found_message ranks the file's lines by shared three-byte pieces. The
 * functions keep no state between calls, and offsets are valid only for the same content they were
 * computed from.
 */
#include "core/tools/file/edit_match.h"

#include <algorithm>
#include <set>

#include "core/base/utf8.h"

namespace tevra::tools {

namespace {

// Bytes are for slicing and characters for comparing depth. An ideographic space U+3000 adds 3 to
// bytes but 1 to width, and a tab also adds 1 to width.
struct Indent {
  std::size_t bytes = 0;
  std::size_t width = 0;  // characters
};

// Stops at the first character that is not white space or at invalid UTF-8, so bytes always falls
// on a character boundary. A carriage return counts as white space, which makes a line holding
// only "\r" blank.
Indent indentation(std::string_view line) {
  Indent in;
  while (in.bytes < line.size()) {
    base::Utf8Step step = base::utf8_decode_at(line, in.bytes);
    if (!step.valid || !base::is_unicode_white_space(step.scalar)) break;
    in.bytes += step.length;
    ++in.width;
  }
  return in;
}

bool is_blank(std::string_view s) { return indentation(s).bytes == s.size(); }

// Piece lines with their byte offsets: split on "\n" alone; "" gives one empty piece.
struct Piece {
  std::size_t offset = 0;
  std::string_view text;
};

// There is always one more piece than there are newlines: "a\n" gives "a" at offset 0 and "" at
// offset 2. That empty last piece takes part in lenient matching.
std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back({pos, text.substr(pos)});
      return out;
    }
    out.push_back({pos, text.substr(pos, nl - pos)});
    pos = nl + 1;
  }
}

// Listed lines: split after each "\n", the "\n" and one "\r" before it dropped; no line for a
// final empty piece.
std::vector<std::string_view> listed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    out.push_back(line);
  }
  return out;
}

// Collects the distinct three-byte windows, so "abcd" gives "abc" and "bcd", while a text of one
// or two bytes is its own single entry. The views point into t, which must outlive the set.
std::set<std::string_view> grams(std::string_view t) {
  std::set<std::string_view> out;
  if (t.empty()) return out;
  if (t.size() < 3) {
    out.insert(t);
    return out;
  }
  for (std::size_t i = 0; i + 3 <= t.size(); ++i) out.insert(t.substr(i, 3));
  return out;
}

}  // namespace

std::optional<std::string> validate_edit_strings(std::string_view tool, std::string_view old_string,
                                                 std::string_view new_string) {
  if (old_string.empty()) return std::string(tool) + ": old_string must be non-empty";
  if (is_blank(old_string)) return std::string(tool) + ": old_string must include non-whitespace context";
  if (old_string == new_string) return std::string(tool) + ": old_string and new_string must differ";
  return std::nullopt;
}

// Resumes after the whole match, not one byte later, so "aa" is counted once in "aaa".
std::size_t count_occurrences(std::string_view content, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t pos = content.find(needle); pos != std::string_view::npos;
       pos = content.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Searches only the original content, so inserted text is never matched again even when it
// contains the needle. An empty needle leaves the content as it is and reports 0.
std::string replace_every(std::string_view content, std::string_view needle, std::string_view with,
                          std::size_t* replaced) {
  std::string out;
  std::size_t count = 0;
  std::size_t from = 0;
  if (!needle.empty()) {
    for (std::size_t pos = content.find(needle); pos != std::string_view::npos; pos = content.find(needle, from)) {
      out.append(content.substr(from, pos - from));
      out.append(with);
      from = pos + needle.size();
      ++count;
    }
  }
  out.append(content.substr(from));
  if (replaced) *replaced = count;
  return out;
}

// One exact hit settles the edit and several are ambiguous; in neither case is the lenient phase
// consulted.
EditMatchOutcome edit_match(std::string_view content, std::string_view old) {
  // Exact phase.
  std::size_t first = content.find(old);
  if (first != std::string_view::npos) {
    std::size_t count = count_occurrences(content, old);
    if (count == 1) return EditMatchUnique{first, first + old.size(), false, 0, {}};
    return EditMatchAmbiguous{count};
  }

  // Lenient phase: leading whitespace of each line is ignored.
  const std::vector<Piece> want = pieces_of(old);
  std::vector<std::string_view> stripped;
  stripped.reserve(want.size());
  std::size_t base_indent = SIZE_MAX;
  for (const Piece& p : want) {
    Indent in = indentation(p.text);
    stripped.push_back(p.text.substr(in.bytes));
    // Blank lines are left out of the minimum. In "    a\n\n    b" the empty line would otherwise
    // pull the base from 4 down to 0.
    if (in.bytes != p.text.size()) base_indent = std::min(base_indent, in.width);
  }
  if (base_indent == SIZE_MAX) base_indent = 0;

  const std::vector<Piece> file = pieces_of(content);
  const std::size_t n = file.size();
  const std::size_t l = want.size();
  if (n < l) return EditMatchNotFound{};
  std::vector<std::string_view> file_stripped;
  std::vector<std::size_t> file_indent_bytes;
  file_stripped.reserve(n);
  file_indent_bytes.reserve(n);
  for (const Piece& p : file) {
    Indent in = indentation(p.text);
    file_indent_bytes.push_back(in.bytes);
    // Only the front is stripped. In a CRLF file "a\r" therefore still differs from "a".
    file_stripped.push_back(p.text.substr(in.bytes));
  }

  std::size_t matches = 0;
  std::size_t found = 0;
  // Windows may overlap, unlike exact hits: three equal lines searched for two of them give 2
  // matches and so an ambiguity.
  for (std::size_t w = 0; w + l <= n; ++w) {
    bool ok = true;
    for (std::size_t k = 0; k < l && ok; ++k) ok = file_stripped[w + k] == stripped[k];
    if (ok) {
      if (matches == 0) found = w;
      ++matches;
    }
  }
  if (matches == 0) return EditMatchNotFound{};
  if (matches > 1) return EditMatchAmbiguous{matches};

  EditMatchUnique m;
  m.start = file[found].offset;
  const Piece& last = file[found + l - 1];
  // The end stops before the last line's "\n", so that line break survives the splice.
  m.end = last.offset + last.text.size();
  m.lenient = true;
  m.base_indent = base_indent;
  for (std::size_t k = 0; k < l; ++k) {
    m.line_indents.emplace_back(file[found + k].text.substr(0, file_indent_bytes[found + k]));
  }
  return m;
}

// Pairs new lines with matched lines by position. A line with a partner takes the partner's
// indentation in place of its own; later lines take the last matched indentation plus their depth
// beyond base_indent. With base 4 and a last indentation of 8 spaces, an extra line indented by 6
// ends up at 10.
std::string reindent_new_string(std::string_view new_string, std::size_t base_indent,
                                const std::vector<std::string>& line_indents) {
  std::string out;
  const std::vector<Piece> lines = pieces_of(new_string);
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (j > 0) out += '\n';
    std::string_view line = lines[j].text;
    Indent in = indentation(line);
    if (in.bytes == line.size()) {
      // Blank lines are copied as they are, so no indentation is added to them.
      out += line;
    } else if (j < line_indents.size()) {
      out += line_indents[j];
      out += line.substr(in.bytes);
    } else {
      if (!line_indents.empty()) out += line_indents.back();
      // The extra depth is written as spaces even after tabs. A line shallower than the base gets
      // no extra, and the unsigned subtraction cannot wrap.
      if (in.width > base_indent) out.append(in.width - base_indent, ' ');
      out += line.substr(in.bytes);
    }
  }
  return out;
}

std::string splice_match(std::string_view content, const EditMatchUnique& match, std::string_view new_string) {
  std::string out(content.substr(0, match.start));
  if (match.lenient) {
    out += reindent_new_string(new_string, match.base_indent, match.line_indents);
  } else {
    out += new_string;
  }
  out += content.substr(match.end);
  return out;
}

std::vector<ClosestLine> closest_lines(std::string_view content, std::string_view old_string) {
  if (content.empty()) return {};
  std::string probe;
  {
    auto lines = listed_lines(old_string);
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
      if (i > 0) probe += '\n';
      // Lines are joined without their "\r", so CRLF text scores like LF text.
      probe += lines[i];
    }
  }
  const auto probe_grams = grams(probe);
  struct Scored {
    double score;
    std::uint64_t line;
    std::string_view text;
  };
  std::vector<Scored> scored;
  const auto lines = listed_lines(content);
  scored.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto g = grams(lines[i]);
    std::size_t common = 0;
    for (const auto& x : g) common += probe_grams.count(x);
    // Size of the union, which makes the score shared pieces over all distinct pieces. "let y =
    // 3;" and "let y = 2;" have 8 each and share 6, giving 6 / 10 = 0.6.
    const std::size_t uni = probe_grams.size() + g.size() - common;
    const double score = uni == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(uni);
    scored.push_back({score, i + 1, lines[i]});
  }
  const std::size_t keep = std::min<std::size_t>(3, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [](const Scored& a, const Scored& b) {
                      // Equal scores fall back to line number, because partial_sort does not keep
                      // the order of ties.
                      if (a.score != b.score) return a.score > b.score;
                      return a.line < b.line;
                    });
  std::vector<ClosestLine> out;
  for (std::size_t i = 0; i < keep; ++i) out.push_back({scored[i].line, std::string(scored[i].text)});
  return out;
}

std::string not_found_message(std::string_view sentence, std::string_view content, std::string_view old_string) {
  std::string out(sentence);
  const auto closest = closest_lines(content, old_string);
  // Non-empty content always yields at least one line, even with score 0, so this branch means the
  // file is empty.
  if (closest.empty()) {
    out += ". Hint: read_file again to verify exact content, or include more unique context.";
    return out;
  }
  out += ". Closest lines in file:";
  for (const auto& c : closest) {
    out += "\n  L";
    out += std::to_string(c.line_number);
    out += ": ";
    out += c.text;
  }
  out +=
      "\nHint: the closest lines are already shown above — fix old_string directly from them (e.g. correct a "
      "typo or copy the exact text). Do NOT re-run `cat -n` or read_file to re-verify; the content above is "
      "current.";
  return out;
}

}  // namespace tevra::tools
