/*
 * Parses markdown with cmark and flattens the tree into one string plus byte ranges for styles and
 * links. render_markdown feeds the tree's enter and exit events, in document order, to a Walker,
 * which appends text and turns each open range into a recorded one when its node ends. Table cells
 * are collected in renders of their own and laid out once the table closes, because column widths
 * depend on the whole table. A final pass squeezes line feeds and sets bold lines apart. Ranges
 * are offsets into the text, so each step that inserts or removes bytes must move them as well.
 */
#include "ui/tui/render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/utf8.h"
#include "ui/tui/render/markdown_table.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

// The core extensions are registered once per process; only `table` is attached to a parser.
cmark_syntax_extension* table_extension() {
  // The lookup needs the registration done first, and call_once keeps both to one thread. If the
  // lookup finds nothing, the pointer stays null and render_markdown parses without tables.
  static std::once_flag once;
  static cmark_syntax_extension* ext = nullptr;
  std::call_once(once, [] {
    cmark_gfm_core_extensions_ensure_registered();
    ext = cmark_find_syntax_extension("table");
  });
  return ext;
}

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// A link target we are willing to make clickable: http:// or https://, scheme in any case.
bool is_web_url(std::string_view url) {
  // Only the URL's letters are folded to lower case, so the prefix itself must be given in lower
  // case.
  auto starts_ci = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_ci("http://") || starts_ci("https://");
}

// The parser reports a column's alignment as one of these letters; other values count as no
// alignment.
TableAlign align_of(std::uint8_t a) {
  switch (a) {
    case 'l': return TableAlign::kLeft;
    case 'c': return TableAlign::kCenter;
    case 'r': return TableAlign::kRight;
    default: return TableAlign::kNone;
  }
}

// Turns enter and exit events into a MarkdownRender. Open spans, links and lists are kept on
// stacks, so the events must arrive properly nested, and finish() must come last because it moves
// the result out.
class Walker {
 public:
  explicit Walker(std::size_t width) : width_(width) {}

  void enter(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    switch (type) {
      case CMARK_NODE_PARAGRAPH:
        // Inside a list, a paragraph with no earlier sibling adds nothing here, so its text stays
        // on the line of the item's marker.
        if (lists_.empty()) {
          paragraph_break();
        } else if (cmark_node_previous(node) != nullptr) {
          // A later paragraph of a list item goes on its own line under the item's text.
          line_break();
          // Two spaces per level put the text under that of a bullet item: at depth two the marker
          // line starts with two spaces and "- ", four columns in all.
          out_.text.append(2 * lists_.size(), ' ');
        }
        return;
      case CMARK_NODE_HTML_BLOCK:
        // A leaf: its start, its (dropped) content and its end.
        if (lists_.empty()) paragraph_break();
        line_break();
        return;
      case CMARK_NODE_HEADING:
        paragraph_break();
        open(SpanKind::kHeading);
        return;
      case CMARK_NODE_BLOCK_QUOTE: paragraph_break(); return;
      case CMARK_NODE_CODE_BLOCK:
        paragraph_break();
        open(SpanKind::kCodeBlock);
        // A code block is a leaf and gets no exit event from the iterator, so its span has to be
        // opened and closed right here.
        append(literal(node));
        close(SpanKind::kCodeBlock);
        line_break();
        return;
      case CMARK_NODE_LIST: {
        // A nested list starts directly below its parent's text, while an outermost list gets a
        // blank line before it.
        if (!lists_.empty()) {
          soft_line_break();
        } else {
          paragraph_break();
        }
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        const int start = cmark_node_get_list_start(node);
        // The start is clamped at zero before the cast, since a negative number would become a
        // huge unsigned one.
        lists_.push_back(List{ordered, static_cast<std::uint64_t>(std::max(start, 0))});
        return;
      }
      case CMARK_NODE_ITEM: {
        soft_line_break();
        if (lists_.empty()) return;
        // Starts at 1 so that the outermost list has no indent; each deeper level adds two spaces.
        for (std::size_t i = 1; i < lists_.size(); ++i) out_.text += "  ";
        List& list = lists_.back();
        if (list.ordered) {
          // Numbers count up from the list's start whatever the source wrote: items marked 3, 3, 3
          // come out as 3, 4, 5.
          out_.text += std::to_string(list.next);
          out_.text += ". ";
          if (list.next < std::numeric_limits<std::uint64_t>::max()) ++list.next;
        } else {
          out_.text += "- ";
        }
        return;
      }
      case CMARK_NODE_EMPH: open(SpanKind::kEmphasis); return;
      case CMARK_NODE_STRONG: open(SpanKind::kStrong); return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        // Pushed even for a target that will be refused, so that the exit event pops the entry
        // that belongs to it.
        links_.emplace_back(out_.text.size(), url ? std::string(url) : std::string());
        return;
      }
      case CMARK_NODE_TEXT: append(literal(node)); return;
      case CMARK_NODE_CODE: {
        const std::size_t start = out_.text.size();
        append(literal(node));
        // Inline code is a leaf too, so its range is recorded at once; empty content leaves no
        // span.
        if (out_.text.size() > start)
          out_.spans.push_back(MarkdownSpan{start, out_.text.size(), SpanKind::kInlineCode});
        return;
      }
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK: line_break(); return;
      case CMARK_NODE_THEMATIC_BREAK: paragraph_break(); return;
      default: break;
    }
    // The table extension's node types get their values at run time and cannot be case labels, so
    // these nodes are told apart by name.
    const std::string_view name = type_name(node);
    if (name == "table") {
      paragraph_break();
      // From a built value: clang takes the nested type, whose members have initialisers, for one
      // it cannot build without arguments.
      table_.emplace(PendingTable{});
      const std::uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
      const std::uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
      for (std::uint16_t i = 0; i < columns; ++i)
        table_->table.alignments.push_back(aligns ? align_of(aligns[i]) : TableAlign::kNone);
    } else if (name == "table_cell" && table_) {
      // While a cell is open, out_ is a fresh render, so the cell's offsets count from its own
      // start. The open spans are put aside as well, so that a close inside the cell cannot end a
      // span opened outside it.
      table_->set_aside = std::exchange(out_, MarkdownRender{});
      table_->outer_spans = std::exchange(spans_, {});
      table_->in_cell = true;
    }
  }

  void exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_ITEM: line_break(); return;
      case CMARK_NODE_HEADING:
        close(SpanKind::kHeading);
        line_break();
        return;
      case CMARK_NODE_LIST:
        if (!lists_.empty()) lists_.pop_back();
        line_break();
        return;
      case CMARK_NODE_EMPH: close(SpanKind::kEmphasis); return;
      case CMARK_NODE_STRONG: close(SpanKind::kStrong); return;
      case CMARK_NODE_LINK: {
        if (links_.empty()) return;
        auto [start, url] = std::move(links_.back());
        links_.pop_back();
        // The target is checked here and not on entry; a refused link keeps its text and only
        // loses the range. A link without text gets no range either.
        if (start < out_.text.size() && !url.empty() && is_web_url(url))
          out_.links.push_back(LinkRange{start, out_.text.size(), std::move(url)});
        return;
      }
      default: break;
    }
    const std::string_view name = type_name(node);
    if (!table_) return;
    if (name == "table_header") {
      // The header's cells arrive through the same row buffer as the body's. The buffer is cleared
      // after each move, because a moved-from vector has no guaranteed content.
      table_->table.header = std::move(table_->row);
      table_->row.clear();
    } else if (name == "table_row") {
      table_->table.rows.push_back(std::move(table_->row));
      table_->row.clear();
    } else if (name == "table_cell" && table_->in_cell) {
      // Spans still open must be recorded before the outer ones come back, and TABs are replaced
      // before the layout measures the cell.
      close_all();
      tabs_to_spaces(out_.text);
      table_->row.push_back(std::exchange(out_, std::move(table_->set_aside)));
      spans_ = std::move(table_->outer_spans);
      table_->in_cell = false;
    } else if (name == "table") {
      paragraph_break();
      // Taken out and reset before the layout runs, so that later events no longer see a pending
      // table.
      MarkdownTable table = std::move(table_->table);
      table_.reset();
      const std::size_t start = out_.text.size();
      layout_markdown_table(table, width_, out_);
      // The kind is only filler here: finish() reads nothing but the range.
      tables_.push_back(MarkdownSpan{start, out_.text.size(), SpanKind::kTableRule});
      line_break();
    }
  }

  MarkdownRender finish() &&;

 private:
  // next is the number the coming item prints; bullet lists leave it unused.
  struct List {
    bool ordered = false;
    std::uint64_t next = 1;
  };
  // row gathers the cells of the row being read. set_aside and outer_spans hold the Walker's outer
  // state and mean something only while in_cell is true.
  struct PendingTable {
    MarkdownTable table;
    std::vector<MarkdownRender> row;
    MarkdownRender set_aside;
    std::vector<std::pair<SpanKind, std::size_t>> outer_spans;
    bool in_cell = false;
  };

  static std::string_view type_name(cmark_node* node) {
    const char* s = cmark_node_get_type_string(node);
    return s ? std::string_view(s) : std::string_view();
  }
  static std::string_view literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s ? std::string_view(s) : std::string_view();
  }

  void append(std::string_view s) { out_.text += s; }
  // Ends the current line but does not stack breaks. On an empty text it does add one, which
  // finish() strips again; soft_line_break avoids even that.
  void line_break() {
    if (out_.text.empty() || out_.text.back() != '\n') out_.text += '\n';
  }
  void soft_line_break() {
    if (!out_.text.empty()) line_break();
  }
  // Tops the text up to exactly one blank line: "a" and "a\n" both become "a\n\n", and a text that
  // already ends so is left alone.
  void paragraph_break() {
    if (out_.text.empty()) return;
    if (out_.text.back() != '\n') out_.text += '\n';
    if (!out_.text.ends_with("\n\n")) out_.text += '\n';
  }
  void open(SpanKind k) { spans_.emplace_back(k, out_.text.size()); }
  void record(std::size_t start, SpanKind k) {
    if (start < out_.text.size()) out_.spans.push_back(MarkdownSpan{start, out_.text.size(), k});
  }
  // Closes the innermost open span of this kind, searching from the back. The reverse iterator is
  // moved one on before base(), because base() points one element behind the one it stands for.
  // Without a match nothing happens.
  void close(SpanKind k) {
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
      if (it->first != k) continue;
      const std::size_t start = it->second;
      spans_.erase(std::next(it).base());
      record(start, k);
      return;
    }
  }
  // Ends the remaining spans at the current end of the text, innermost first.
  void close_all() {
    while (!spans_.empty()) {
      const auto [k, start] = spans_.back();
      spans_.pop_back();
      record(start, k);
    }
  }

  std::size_t width_;
  MarkdownRender out_;
  // Open spans: kind and start offset in out_.text, innermost last.
  std::vector<std::pair<SpanKind, std::size_t>> spans_;
  std::vector<List> lists_;
  // Open links: start offset and target, innermost last.
  std::vector<std::pair<std::size_t, std::string>> links_;
  std::optional<PendingTable> table_;
  // Where laid-out tables stand: their header cells and record labels are Strong, but a table
  // line is never a bold line to set apart.
  std::vector<MarkdownSpan> tables_;
};

// Byte ranges removed from a text, in order, with the bytes removed before each; maps an old
// offset to its new place (an offset inside a removed range goes to where the range was).
class Removals {
 public:
  // Ranges are given in old offsets and must come in ascending order without overlap, because
  // map() searches them by halving.
  void add(std::size_t start, std::size_t len) {
    ranges_.push_back(Range{start, start + len, removed_});
    removed_ += len;
  }
  // With [0,2) and [5,8) removed, offset 6 lies in the second range and maps to 5 - 2 = 3; offset
  // 9 lies behind it and maps to 9 - 2 - 3 = 4.
  std::size_t map(std::size_t o) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), o,
                               [](std::size_t v, const Range& r) { return v < r.start; });
    if (it == ranges_.begin()) return o;
    --it;
    if (o < it->end) return it->start - it->before;
    return o - it->before - (it->end - it->start);
  }

 private:
  struct Range {
    std::size_t start, end, before;
  };
  std::vector<Range> ranges_;
  std::size_t removed_ = 0;
};

// Moves both ends of each item through the map and cuts them at the new text length. Items whose
// text has vanished end up empty and are dropped; the rest keep their order.
template <class T>
void remap(std::vector<T>& items, const auto& map, std::size_t limit) {
  std::vector<T> kept;
  kept.reserve(items.size());
  for (T& item : items) {
    item.start = std::min(map(item.start), limit);
    item.end = std::min(map(item.end), limit);
    if (item.start < item.end) kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// Works in passes, each of which moves the ranges before the next one reads them: close what is
// open, squeeze line feeds, set bold lines apart, replace TABs, sort the links.
MarkdownRender Walker::finish() && {
  close_all();
  MarkdownRender r = std::move(out_);
  // An alias of r.text, so the squeezed text is built in a second string and r.text is replaced
  // only after the last read through t.
  const std::string& t = r.text;

  // Runs of three or more line feeds become two; leading and trailing line feeds go.
  Removals removals;
  std::string squeezed;
  squeezed.reserve(t.size());
  std::size_t lead = 0;
  while (lead < t.size() && t[lead] == '\n') ++lead;
  // Stops at lead, so a text of nothing but line feeds is removed once and not counted from both
  // ends.
  std::size_t trail = t.size();
  while (trail > lead && t[trail - 1] == '\n') --trail;
  if (lead > 0) removals.add(0, lead);
  for (std::size_t i = lead; i < trail;) {
    if (t[i] != '\n') {
      squeezed += t[i++];
      continue;
    }
    std::size_t j = i;
    while (j < trail && t[j] == '\n') ++j;
    const std::size_t run = j - i;
    squeezed.append(std::min<std::size_t>(run, 2), '\n');
    // The first two line feeds of a run stay and the rest go. In "\na\n\n\n\nb" the removed ranges
    // are [0,1) and [4,6), so "b" moves from 6 to 3.
    if (run > 2) removals.add(i + 2, run - 2);
    i = j;
  }
  if (trail < t.size()) removals.add(trail, t.size() - trail);
  const std::size_t len = squeezed.size();
  auto map_removed = [&](std::size_t o) { return removals.map(o); };
  remap(r.links, map_removed, len);
  remap(r.spans, map_removed, len);
  remap(tables_, map_removed, len);
  r.text = std::move(squeezed);
  // Answers for offsets of the squeezed text, so it may be used only until the blank lines below
  // are inserted.
  auto in_table = [&](std::size_t pos) {
    for (const MarkdownSpan& t : tables_)
      if (t.start <= pos && pos < t.end) return true;
    return false;
  };

  // A line that is exactly one Strong span (spaces and TABs aside) is set apart by blank lines.
  std::vector<std::pair<std::size_t, std::size_t>> strong;
  for (const MarkdownSpan& s : r.spans)
    if (s.kind == SpanKind::kStrong) strong.emplace_back(s.start, s.end);
  // Sorted for the binary search below, which looks for a span that matches a trimmed line at both
  // ends.
  std::sort(strong.begin(), strong.end());
  std::vector<std::size_t> points;
  if (!strong.empty()) {
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    for (std::size_t pos = 0;;) {
      const std::size_t nl = r.text.find('\n', pos);
      const std::size_t end = nl == std::string::npos ? r.text.size() : nl;
      lines.emplace_back(pos, end);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    auto blank = [&](std::size_t k) {
      return is_blank_line(std::string_view(r.text).substr(lines[k].first, lines[k].second - lines[k].first));
    };
    for (std::size_t k = 0; k < lines.size(); ++k) {
      std::size_t a = lines[k].first, b = lines[k].second;
      while (a < b && (r.text[a] == ' ' || r.text[a] == '\t')) ++a;
      while (b > a && (r.text[b - 1] == ' ' || r.text[b - 1] == '\t')) --b;
      // A bullet line with bold text does not match, because its trimmed start is the marker and
      // not the span.
      if (a == b || !std::binary_search(strong.begin(), strong.end(), std::make_pair(a, b)) || in_table(a)) continue;
      // A point is the start of a line that gets a line feed put before it. Neighbours that are
      // already blank need none.
      if (k > 0 && !blank(k - 1)) points.push_back(lines[k].first);
      if (k + 1 < lines.size() && !blank(k + 1)) points.push_back(lines[k + 1].first);
    }
  }
  if (!points.empty()) {
    std::sort(points.begin(), points.end());
    // Two bold lines in a row both ask for a break at the second one's start; it must go in once.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::string spaced;
    spaced.reserve(r.text.size() + points.size());
    std::size_t from = 0;
    for (std::size_t p : points) {
      spaced.append(r.text, from, p - from);
      spaced += '\n';
      from = p;
    }
    spaced.append(r.text, from, std::string::npos);
    // An offset moves by the number of points at or before it. In "a\nB\nc" with B bold the points
    // are 2 and 4, so B goes from 2 to 3 and c from 4 to 6.
    auto grow = [&](std::size_t o) {
      return o + static_cast<std::size_t>(std::upper_bound(points.begin(), points.end(), o) - points.begin());
    };
    // tables_ is not moved along, since in_table is not asked again after this.
    remap(r.links, grow, spaced.size());
    remap(r.spans, grow, spaced.size());
    r.text = std::move(spaced);
  }
  tabs_to_spaces(r.text);
  std::stable_sort(r.links.begin(), r.links.end(),
                   [](const LinkRange& a, const LinkRange& b) { return a.start < b.start; });
  return r;
}

}  // namespace

// The parser, tree and iterator are owned by local pointers, and the iterator is declared after
// the tree so that it is freed first. The Walker copies what it needs, so the result outlives
// them.
MarkdownRender render_markdown(std::string_view text, std::size_t width) {
  if (text.empty()) return {};
  cmark_syntax_extension* table = table_extension();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return {};
  // Must come before the feed, because blocks are recognised while the text is read.
  if (table) cmark_parser_attach_syntax_extension(parser.get(), table);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return {};
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(doc.get()));
  Walker walker(width);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (ev == CMARK_EVENT_ENTER) {
      walker.enter(node);
    } else if (ev == CMARK_EVENT_EXIT) {
      walker.exit(node);
    }
  }
  return std::move(walker).finish();
}

// The theme makes a difference only for inline code.
term::Style span_style_for_kind(SpanKind kind, bool light) {
  term::Style s;
  switch (kind) {
    case SpanKind::kInlineCode: s.fg = light ? term::Color::rgb(121, 197, 123) : term::Color::rgb(131, 209, 151); break;
    case SpanKind::kStrong:
    case SpanKind::kHeading: s.add(term::mods::kBold); break;
    case SpanKind::kEmphasis: s.add(term::mods::kItalic); break;
    case SpanKind::kCodeBlock:
    case SpanKind::kTableRule: s.fg = term::Color::rgb(140, 142, 146); break;
  }
  return s;
}

// A bullet needs something after its space, while a number does not: "- " alone is refused and "1.
// " is accepted.
bool is_list_item_line(std::string_view line) {
  const std::size_t lead = line.find_first_not_of(" \t");
  if (lead == std::string_view::npos) return false;
  const std::string_view rest = line.substr(lead);
  if ((rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) && rest.size() > 2) return true;
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  // The bound on i + 1 covers both reads that follow, so a line ending right after its digits or
  // its dot is refused without reading past the end.
  return i > 0 && i + 1 < rest.size() && (rest[i] == '.' || rest[i] == ')') && rest[i + 1] == ' ';
}

bool has_box_drawing_char(std::string_view line) {
  // These characters take several bytes in UTF-8, so each is searched for as a string and not as a
  // char.
  static constexpr std::string_view kChars[] = {"─", "│", "┌", "┐", "└", "┘", "├", "┤", "┬", "┴", "┼"};
  for (std::string_view c : kChars)
    if (line.find(c) != std::string_view::npos) return true;
  return false;
}

}  // namespace tevra::tui
