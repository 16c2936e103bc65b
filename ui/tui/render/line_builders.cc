/*
 * Builds styled lines and spans for several parts of the terminal interface, and holds small
 * helpers that prepare their data. The line builders clean text before they measure or cut it, so
 * widths refer to what is shown. The helpers read tool input, directories and diff hunks, and fall
 * back to a default or a partial result instead of reporting an error.
 */
#include "ui/tui/render/line_builders.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "ui/term/buffer.h"
#include "core/base/saturating.h"
#include "core/tool_traits/tool_traits.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

term::Color text_colour(bool light) { return light ? term::Color::rgb(23, 24, 26) : term::Color::rgb(224, 226, 229); }
constexpr term::Color kGrey = term::Color::rgb(140, 142, 146);

// Cleaning comes first: cutting the raw text would apply the width to characters that may not be
// shown.
term::Span cut_span(std::string_view text, std::size_t width, term::Style style) {
  return term::Span(truncate_to_width_ellipsis(clean_one_line(text), width), style);
}

}  // namespace

// Each kind of item takes its indent and any label out of `width` before cutting the rest. For a
// field labelled "Path" at width 40, "Path: " takes 6 columns and the indent 4, which leaves 30
// for the value. The subtractions saturate, so a very narrow panel gives a width of 0 instead of
// wrapping round to a huge one.
term::Line permission_body_line(const PermissionBodyItem& item, std::size_t width, bool light) {
  const term::Style text_style = term::Style{}.set_fg(text_colour(light));
  const term::Style grey = term::Style{}.set_fg(kGrey);
  term::Line line;
  auto& spans = line.spans;
  if (const auto* t = std::get_if<body_item::Title>(&item)) {
    spans.emplace_back("  ");
    term::Span title = cut_span(t->title, base::saturating_sub(width, 2),
                                term::Style(text_style).add(term::mods::kBold));
    // Measured after the cut and before the move: the warning gets what the shown title leaves,
    // and the moved-from span no longer has reliable content.
    const std::size_t shown = base::display_width(title.content);
    spans.push_back(std::move(title));
    if (t->warning) {
      const term::Color c = t->strong ? term::Color::rgb(237, 193, 71)
                                      : (light ? term::Color::rgb(217, 69, 0) : term::Color::rgb(241, 137, 89));
      // The sign and its spaces are part of the cut text, so they count against the room. At width
      // 40 with a title of 10 columns, 28 remain for all of it.
      spans.push_back(cut_span("  ⚠ " + *t->warning, base::saturating_sub(base::saturating_sub(width, shown), 2),
                               term::Style{}.set_fg(c).add(term::mods::kBold)));
    }
  } else if (const auto* f = std::get_if<body_item::Field>(&item)) {
    spans.emplace_back("    ");
    const std::string label = clean_one_line(f->label) + ": ";
    const std::size_t lw = base::display_width(label);
    spans.emplace_back(label, grey);
    spans.push_back(cut_span(f->value, base::saturating_sub(base::saturating_sub(width, lw), 4), text_style));
  } else if (const auto* c = std::get_if<body_item::Continuation>(&item)) {
    spans.emplace_back("      ");
    spans.push_back(cut_span(c->text, base::saturating_sub(width, 6), text_style));
  } else if (const auto* cmd = std::get_if<body_item::Command>(&item)) {
    spans.emplace_back("    ");
    const std::string prefix = clean_one_line(cmd->prefix);
    spans.emplace_back(prefix, grey);
    spans.push_back(cut_span(
        cmd->text, base::saturating_sub(base::saturating_sub(width, base::display_width(prefix)), 4), text_style));
  } else {
    // Every remaining kind of item lands here, so a kind added to the variant shows as "…" until
    // it gets a branch of its own.
    spans.emplace_back("    ");
    spans.emplace_back("…", grey);
  }
  return line;
}

// Gives each grapheme the colour at (index + tick) % 8, so a tick higher by one hands it its right
// neighbour's colour and the pattern moves left. At tick 3 the first grapheme takes entry 3 and
// the sixth wraps round to entry 0. Each table runs to its extreme and back, so the wrap shows no
// jump. When the 32-bit tick itself overflows the pattern also continues, as 2^32 is a multiple of
// 8.
std::vector<term::Span> shimmer_spans(std::string_view text, std::uint32_t tick, bool light) {
  static constexpr std::uint8_t kLight[8][3] = {{102, 92, 224}, {91, 81, 212}, {80, 70, 200}, {70, 59, 188},
                                                {59, 48, 176},  {70, 59, 188}, {80, 70, 200}, {91, 81, 212}};
  static constexpr std::uint8_t kDark[8][3] = {{222, 219, 255}, {201, 197, 255}, {180, 175, 255}, {159, 153, 255},
                                               {139, 131, 255}, {159, 153, 255}, {180, 175, 255}, {201, 197, 255}};
  std::vector<term::Span> out;
  const std::string clean = clean_span_text(text);
  // Picked through pointers: g++ 12 copies two arrays joined by ?: into a temporary, and a
  // reference into it dangles once the statement ends.
  const std::uint8_t(*table)[3] = light ? &kLight[0] : &kDark[0];
  std::size_t i = 0;
  for (std::string_view g : term::graphemes(clean)) {
    const std::uint8_t* c = table[(i + tick) % 8];
    out.emplace_back(std::string(g), term::Style{}.set_fg(term::Color::rgb(c[0], c[1], c[2])));
    ++i;
  }
  return out;
}

// One string gives exactly one line; nothing is wrapped or cut to a width here.
std::vector<term::Line> indented_output_lines(const std::vector<std::string>& strings, const term::Style& style) {
  std::vector<term::Line> out;
  out.reserve(strings.size());
  for (const std::string& s : strings) out.emplace_back("  " + clean_span_text(s), style);
  return out;
}

// Counts 1 unless the tool has a path list member and the input holds a non-empty array under that
// name; an array of three paths gives 3. The elements themselves are not checked.
std::uint64_t read_files_count(std::string_view tool_name, std::string_view input_json) {
  const std::string_view list = tools::tool_traits(tool_name).path_list_member;
  if (list.empty()) return 1;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so counts as 1.
  const auto input = nlohmann::json::parse(input_json, nullptr, false);
  if (!input.is_object()) return 1;
  const auto it = input.find(list);
  if (it == input.end() || !it->is_array() || it->empty()) return 1;
  return it->size();
}

// Measured in columns, not bytes or characters: the first label has four wide characters and takes
// 8. An index past the last label gives 0, and that bound must change together with the list.
std::size_t memory_option_label_width(std::size_t index) {
  static constexpr std::string_view kLabels[] = {"用户记忆", "项目记忆", "打开自动记忆文件夹"};
  return index < 3 ? base::display_width(kLabels[index]) : 0;
}

// Returns the names of direct subdirectories in the order the file system gives them, unsorted. A
// folder that cannot be opened gives an empty list, and an error midway keeps the names found so
// far.
std::vector<std::string> read_dir_entries(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Does not follow links, so a symbolic link to a directory is left out.
    const auto st = it->symlink_status(sec);
    if (sec || !std::filesystem::is_directory(st)) continue;
    std::string name = base::utf8_lossy(it->path().filename().native());
    if (name.starts_with(prefix)) out.push_back(std::move(name));
  }
  return out;
}

// Rejoins the pieces with plain line feeds, so "a\r\nb" goes in as "a\nb". Only the selection is
// deleted beforehand; to replace the whole text, all of it must be selected.
void composer_set_text(term::TextArea& area, std::string_view text) {
  area.delete_selection();
  std::string joined;
  std::size_t pos = 0;
  // A flag rather than a test for an empty `joined`: in "\na" the first piece is empty, and the
  // line feed after it must still be kept.
  bool first = true;
  while (auto piece = next_line_without_cr(text, pos)) {
    if (!first) joined += '\n';
    joined += *piece;
    first = false;
  }
  // A text ending in a line feed ends with an empty piece.
  if (!text.empty() && text.back() == '\n') joined += '\n';
  area.insert_str(joined);
}

// Context and added lines take the next number, while removed lines are skipped without using one.
// With new_start 10, the lines " a", "-b", "+c" give (10, "a") and (11, "c"). Numbering starts
// afresh with each hunk.
std::vector<std::pair<std::uint64_t, std::string>> new_side_lines(const std::vector<protocol::DiffHunk>& hunks) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const protocol::DiffHunk& h : hunks) {
    std::uint64_t n = h.new_start;
    for (const std::string& line : h.lines) {
      if (line.empty()) continue;
      const char mark = line.front();
      if (mark != ' ' && mark != '+') continue;
      out.emplace_back(n++, line.substr(1));
    }
  }
  return out;
}

}  // namespace tevra::tui
