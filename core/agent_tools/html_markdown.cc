/*
 * Estimates element nesting with a one-pass scan of the markup, then takes one of two routes.
 * Deeply nested pages go through the same scanner again and come out as plain lines of text; the
 * rest are parsed by Gumbo and the tree is walked recursively by Converter. Converter appends to a
 * single output string and reads its tail to decide whether a space, line break or blank line is
 * due. Elements may therefore ask for more breaks than needed, and a last pass tidies them.
 */
#include "core/agent_tools/html_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/base/strings.h"

namespace tevra::tools {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The parser's cost grows with the square of the element nesting, so a small page of a few
// hundred thousand unclosed tags would hold a tool call for hours. A cheap scan estimates the
// nesting first; pages nested deeper than this are reduced to their text without the parser.
constexpr int kMaxParsedNesting = 256;

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

// Elements that never hold children, or that the parser closes by itself when a sibling starts.
bool not_nesting(std::string_view name) {
  // Start and end tags with these names are both ignored, which keeps the estimate balanced but
  // lets it fall short of the real tree: 200 nested pairs of ul and li count as 200 levels and
  // parse to 400.
  static constexpr std::string_view kNames[] = {
      "area",  "base",  "br",    "col",      "embed", "hr", "img", "input", "link",  "meta",   "source",
      "track", "wbr",   "p",     "li",       "dt",    "dd", "tr",  "td",    "th",    "option", "optgroup",
      "thead", "tbody", "tfoot", "colgroup", "rb",    "rt", "rp",  "param", "keygen"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool raw_text_element(std::string_view name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
         name == "noscript" || name == "template" || name == "iframe";
}

// One pass over the markup: calls on_text for text between tags (raw-text elements skipped) and
// on_tag for every start or end tag with its lower-cased name.
template <class Text, class Tag>
void scan_markup(std::string_view html, Text&& on_text, Tag&& on_tag) {
  // Each round moves i forward by at least one character, so the loop ends even on unclosed
  // comments and tags, which run to the end of the page.
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      on_text(html.substr(i));
      return;
    }
    if (lt > i) on_text(html.substr(i, lt - i));
    i = lt;
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    bool closing = i + 1 < html.size() && html[i + 1] == '/';
    std::size_t name_start = i + (closing ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < html.size() && tag_char(html[name_end])) ++name_end;
    if (name_end == name_start) {
      // No name follows the bracket. Declarations, processing instructions and nameless end tags
      // are skipped through the next '>', while a lone '<', as in "a < b", is ordinary text.
      if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?' || closing)) {
        std::size_t gt = html.find('>', i);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
      } else {
        on_text(html.substr(i, 1));
        ++i;
      }
      continue;
    }
    std::size_t gt = html.find('>', name_end);
    std::size_t tag_end = gt == std::string_view::npos ? html.size() : gt + 1;
    std::string name = base::ascii_lowercase(html.substr(name_start, name_end - name_start));
    // A tag cut off by the end of the page has no '>' to look in front of, so it counts as not
    // self-closing.
    bool self_closing = gt != std::string_view::npos && gt > 0 && html[gt - 1] == '/';
    on_tag(name, closing, self_closing);
    i = tag_end;
    // The content is skipped unread, so markup inside a script string cannot raise the nesting
    // count. i stops on the end tag itself, which the next round reports through on_tag and so
    // brings the depth back down.
    if (!closing && raw_text_element(name)) {
      std::string close = "</" + name;
      std::size_t at = i;
      for (;;) {
        at = html.find("</", at);
        if (at == std::string_view::npos || base::ascii_lowercase(html.substr(at, close.size())) == close) break;
        at += 2;
      }
      i = at == std::string_view::npos ? html.size() : at;
    }
  }
}

// Counts open elements as the tags go by and returns the highest count: three unclosed b tags give
// 3, three that are each closed before the next give 1.
int nesting_estimate(std::string_view html) {
  int depth = 0;
  int deepest = 0;
  scan_markup(
      html, [](std::string_view) {},
      [&](const std::string& name, bool closing, bool self_closing) {
        if (self_closing || not_nesting(name)) return;
        if (closing) {
          // A stray end tag at depth zero is ignored; a negative depth would hide later start tags
          // from the maximum.
          depth = depth > 0 ? depth - 1 : 0;
        } else {
          deepest = std::max(deepest, ++depth);
        }
      });
  return deepest;
}

// Decodes in a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
// Entities outside the table stay as written.
void append_entity_decoded(std::string& out, std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      bool done = false;
      for (const auto& [from, to] : kEntities) {
        if (text.substr(i, from.size()) == from) {
          out += to;
          i += from.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    // Line breaks of the source become spaces here, which leaves a newline in the caller's buffer
    // to mean a block boundary and nothing else.
    out += is_space(text[i]) ? ' ' : text[i];
    ++i;
  }
}

bool block_tag(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "p",       "div",    "br",     "li", "tr", "h1",    "h2",         "h3",  "h4", "h5", "h6", "section",
      "article", "header", "footer", "ul", "ol", "table", "blockquote", "pre", "hr", "dt", "dd"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The text of a page too deeply nested for the parser: tags dropped, blocks on lines of their own.
std::string plain_text_of(std::string_view html) {
  // Holds the decoded text with a newline for every start or end tag of a block; the loop below
  // rebuilds it line by line. Two paragraphs a and b give "\na\n\nb\n" here and "a\n\nb" in the
  // end.
  std::string raw;
  scan_markup(
      html, [&](std::string_view text) { append_entity_decoded(raw, text); },
      [&](const std::string& name, bool, bool) {
        if (block_tag(name)) raw += '\n';
      });
  std::string out;
  std::size_t start = 0;
  bool blank_pending = false;
  // The last line has no newline after it, hence <=; end + 1 then passes raw.size() and stops the
  // loop.
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line;
    bool space = false;
    for (char c : std::string_view(raw).substr(start, end - start)) {
      if (c == ' ') {
        // A run of spaces is remembered and written only before the next character, which drops it
        // at both ends of the line.
        space = !line.empty();
        continue;
      }
      if (space) line += ' ';
      space = false;
      line += c;
    }
    if (line.empty()) {
      // However many empty lines follow each other, they make one blank line, and none appears
      // before the first text or after the last.
      blank_pending = !out.empty();
    } else {
      if (!out.empty()) out += blank_pending ? "\n\n" : "\n";
      out += line;
      blank_pending = false;
    }
    start = end + 1;
  }
  return out;
}

// Holds the state of one conversion. out_ is never reset, so an instance serves a single document
// or a single table cell. Block elements call block_break around their content, and inline
// elements settle the pending space before writing their opening mark.
class Converter {
 public:
  std::string run(const GumboNode* root) {
    walk(root);
    return finish();
  }

 private:
  // Appends inline text, collapsing white space the way a browser shows it.
  void text(std::string_view s) {
    // White space is only noted here and written in front of the next visible character, so it
    // also collapses across node borders: "a " followed by a span holding " c" gives "a c".
    for (char c : s) {
      if (is_space(c)) {
        pending_space_ = true;
        continue;
      }
      if (pending_space_ && !out_.empty() && !at_line_start()) out_ += ' ';
      pending_space_ = false;
      out_ += c;
    }
  }
  void raw(std::string_view s) {
    flush_space();
    out_ += s;
  }
  void flush_space() {
    if (pending_space_ && !out_.empty() && !at_line_start()) out_ += ' ';
    pending_space_ = false;
  }
  // Also true right after line_prefix_, so that text on a fresh line in a quote or list item gets
  // no extra space in front.
  bool at_line_start() const { return out_.empty() || out_.back() == '\n' || ends_with_prefix(); }
  bool ends_with_prefix() const { return !line_prefix_.empty() && out_.ends_with("\n" + line_prefix_); }
  // Trailing spaces go first, then the prefix opens the new line, so that what follows stays
  // inside its quote or list item.
  void newline() {
    pending_space_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    out_ += '\n';
    out_ += line_prefix_;
  }
  // Ends the current block with an empty line.
  void block_break() {
    pending_space_ = false;
    // With nothing written there is nothing to separate, and the page must not open with blank
    // lines.
    if (out_.empty()) return;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    // Repeated calls inside a quote can still stack up empty quoted lines; finish merges them.
    if (!out_.ends_with("\n")) newline();
    if (!out_.ends_with("\n\n") && !out_.ends_with("\n" + line_prefix_ + "\n" + line_prefix_)) newline();
  }

  void children(const GumboNode* node) {
    const GumboVector* kids = &node->v.element.children;
    // Pathologically deep pages would exhaust the stack of a recursive walk: past this depth
    // only the text is kept, gathered without recursion.
    if (depth_ >= kMaxDepth) {
      text(flat_text(node));
      return;
    }
    ++depth_;
    for (unsigned i = 0; i < kids->length; ++i) walk(static_cast<const GumboNode*>(kids->data[i]));
    --depth_;
  }

  static std::string flat_text(const GumboNode* node) {
    std::string out;
    // An explicit stack puts the cost of depth on the heap and not on the call stack. Children are
    // pushed last to first, so they are popped in document order.
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
        out += n->v.text.text;
        // Keeps the words of neighbouring nodes apart; where the result goes through text(),
        // surplus spaces collapse again.
        out += ' ';
        continue;
      }
      if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
      GumboTag tag = n->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD) continue;
      const GumboVector* kids = &n->v.element.children;
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
    return out;
  }

  // A missing attribute and an empty one both come back as an empty string.
  static std::string attr(const GumboNode* node, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    return a ? std::string(a->value) : std::string();
  }

  // The node's text as it stands (for code blocks).
  static void collect_raw(const GumboNode* node, std::string& out, int depth = 0) {
    // depth counts from the node first passed in, not from the page root, so every code block has
    // the full allowance.
    if (depth > kMaxDepth) {
      out += flat_text(node);
      return;
    }
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      out += node->v.text.text;
      return;
    }
    if (node->type != GUMBO_NODE_ELEMENT) return;
    if (node->v.element.tag == GUMBO_TAG_BR) {
      out += '\n';
      return;
    }
    const GumboVector* kids = &node->v.element.children;
    for (unsigned i = 0; i < kids->length; ++i)
      collect_raw(static_cast<const GumboNode*>(kids->data[i]), out, depth + 1);
  }

  // The space due before the element is written ahead of the mark, and one at its end stays
  // pending until after the closing mark: "a ", a bold "b " and "c" give "a **b** c".
  void wrap(const GumboNode* node, std::string_view mark) {
    flush_space();
    out_ += mark;
    children(node);
    out_ += mark;
  }

  void list(const GumboNode* node, bool ordered) {
    block_break();
    int number = 1;
    std::string saved = line_prefix_;
    const GumboVector* kids = &node->v.element.children;
    for (unsigned i = 0; i < kids->length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids->data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) continue;
      // Other elements between the items are written in place and use up no number.
      if (kid->v.element.tag != GUMBO_TAG_LI) {
        walk(kid);
        continue;
      }
      if (!at_line_start()) newline();
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      out_ += marker;
      // Continuation lines are indented by the marker's width to remain part of the item: "1. "
      // gives three spaces, "10. " four. Building on saved makes nested lists indent further.
      line_prefix_ = saved + std::string(marker.size(), ' ');
      ++list_depth_;
      children(kid);
      --list_depth_;
      // Restored before the next round, as newline() would otherwise indent the next marker.
      line_prefix_ = saved;
    }
    line_prefix_ = saved;
    block_break();
  }

  // Collects all rows before writing, since the widest one sets the column count. Descent stops at
  // a tr, so a table inside a cell is rendered by that cell's own converter. Text outside the
  // cells, such as a caption, is not kept.
  void table(const GumboNode* node) {
    std::vector<std::vector<std::string>> rows;
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (n->type != GUMBO_NODE_ELEMENT) continue;
      if (n->v.element.tag == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector* kids = &n->v.element.children;
        for (unsigned i = 0; i < kids->length; ++i) {
          const auto* c = static_cast<const GumboNode*>(kids->data[i]);
          if (c->type != GUMBO_NODE_ELEMENT) continue;
          if (c->v.element.tag != GUMBO_TAG_TD && c->v.element.tag != GUMBO_TAG_TH) continue;
          Converter inner;
          // The cell starts with an empty line prefix and list state but carries on the depth
          // count, so tables nested in cells do not restart the recursion limit.
          inner.depth_ = depth_ + 1;
          std::string cell = inner.run_inline(c);
          for (char& ch : cell) {
            // A markdown table row has to stay on one line.
            if (ch == '\n') ch = ' ';
          }
          cells.push_back(std::move(cell));
        }
        rows.push_back(std::move(cells));
        continue;
      }
      const GumboVector* kids = &n->v.element.children;
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.size());
    if (width == 0) return;
    block_break();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string line = "|";
      // Short rows are padded with empty cells: at width 2 a row with the single cell a becomes "|
      // a |  |".
      for (std::size_t c = 0; c < width; ++c) line += " " + (c < rows[r].size() ? rows[r][c] : std::string()) + " |";
      raw(line);
      newline();
      // Markdown tables need this separator below their header, so the first row serves as the
      // header even when it holds plain td cells.
      if (r == 0) {
        std::string sep = "|";
        for (std::size_t c = 0; c < width; ++c) sep += " --- |";
        raw(sep);
        newline();
      }
    }
    block_break();
  }

  std::string run_inline(const GumboNode* node) {
    children(node);
    return finish();
  }

  // Looks at the node type first, because text and document nodes keep their data in other members
  // of the union than v.element.
  void walk(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT: {
        const GumboVector* kids = &node->v.document.children;
        for (unsigned i = 0; i < kids->length; ++i) walk(static_cast<const GumboNode*>(kids->data[i]));
        return;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: text(node->v.text.text); return;
      case GUMBO_NODE_COMMENT: return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: break;
    }
    switch (node->v.element.tag) {
      // Returning drops the whole subtree, so text and links inside a form go with it.
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_CANVAS:
      case GUMBO_TAG_BUTTON:
      case GUMBO_TAG_SELECT:
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_FORM: return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        block_break();
        // Relies on the heading tags being consecutive in Gumbo's enum: H3 gives 1 + 2 = 3, hence
        // "###".
        int level = 1 + static_cast<int>(node->v.element.tag) - static_cast<int>(GUMBO_TAG_H1);
        out_ += std::string(static_cast<std::size_t>(level), '#') + " ";
        children(node);
        block_break();
        return;
      }
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_DL:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
        if (list_depth_ > 0 && node->v.element.tag == GUMBO_TAG_P) {
          if (!at_line_start()) newline();
          children(node);
          return;
        }
        block_break();
        children(node);
        block_break();
        return;
      case GUMBO_TAG_BR: newline(); return;
      case GUMBO_TAG_HR:
        block_break();
        out_ += "---";
        block_break();
        return;
      case GUMBO_TAG_UL: list(node, false); return;
      case GUMBO_TAG_OL: list(node, true); return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: wrap(node, "**"); return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I: wrap(node, "*"); return;
      case GUMBO_TAG_CODE: {
        std::string code;
        collect_raw(node, code);
        raw("`" + code + "`");
        return;
      }
      case GUMBO_TAG_PRE: {
        std::string code;
        // Reading the text directly, not through walk, keeps indentation and line breaks, and a
        // code element inside the block adds no backticks of its own.
        collect_raw(node, code);
        // The source's final newline would otherwise put an empty line before the closing fence.
        if (code.ends_with("\n")) code.pop_back();
        block_break();
        raw("```");
        newline();
        std::size_t start = 0;
        while (start <= code.size()) {
          std::size_t end = code.find('\n', start);
          if (end == std::string::npos) end = code.size();
          out_ += code.substr(start, end - start);
          // Writes the line prefix after every code line, which keeps the block inside a
          // surrounding quote or list item.
          newline();
          start = end + 1;
        }
        out_ += "```";
        block_break();
        return;
      }
      case GUMBO_TAG_BLOCKQUOTE: {
        block_break();
        std::string saved = line_prefix_;
        line_prefix_ += "> ";
        // block_break began this line under the old prefix, so the first "> " is written by hand;
        // newline() supplies it from here on.
        out_ += "> ";
        children(node);
        line_prefix_ = saved;
        block_break();
        return;
      }
      case GUMBO_TAG_A: {
        std::string href = attr(node, "href");
        // Without a target that works outside the page, only the link's text is kept.
        if (href.empty() || href.starts_with("javascript:")) {
          children(node);
          return;
        }
        flush_space();
        out_ += "[";
        children(node);
        while (out_.ends_with(" ")) out_.pop_back();
        out_ += "](" + href + ")";
        return;
      }
      case GUMBO_TAG_IMG: {
        std::string src = attr(node, "src");
        if (src.empty()) return;
        raw("![" + attr(node, "alt") + "](" + src + ")");
        return;
      }
      case GUMBO_TAG_TABLE: table(node); return;
      case GUMBO_TAG_TITLE: return;
      // Elements without a case, such as span, leave no mark and pass their content through.
      default: children(node); return;
    }
  }

  std::string finish() {
    // Trim trailing blanks of every line and collapse runs of empty lines to one.
    std::string result;
    std::size_t start = 0;
    int empty_run = 0;
    while (start <= out_.size()) {
      std::size_t end = out_.find('\n', start);
      if (end == std::string::npos) end = out_.size();
      std::string_view line(out_.data() + start, end - start);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      // A line of only '>' and spaces counts as empty. A quote that opens with a paragraph leaves
      // such lines before its text, and they vanish here: ">\n>\n> quoted" becomes "> quoted".
      bool empty = line.find_first_not_of("> ") == std::string_view::npos;
      if (empty) {
        ++empty_run;
      } else {
        if (!result.empty()) result += empty_run > 0 ? "\n\n" : "\n";
        result += line;
        empty_run = 0;
      }
      start = end + 1;
    }
    return result;
  }

  // Bounds the recursion of children and collect_raw.
  static constexpr int kMaxDepth = 600;

  std::string out_;
  // Written after each line break: "> " for every open quote and spaces for every open list item,
  // outermost first.
  std::string line_prefix_;
  int depth_ = 0;
  // White space seen but not yet written; line and block breaks discard it.
  bool pending_space_ = false;
  int list_depth_ = 0;
};

}  // namespace

std::expected<std::string, std::string> html_to_markdown(std::string_view html) {
  // Has to come before the parser, whose cost it avoids. An estimate of 256 is still parsed, 257
  // is not.
  if (nesting_estimate(html) > kMaxParsedNesting) return plain_text_of(html);
  // Owns the tree until the function returns; run hands back a separate string that does not point
  // into it.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!output || !output->document) return std::unexpected(std::string("the HTML parser produced no document"));
  Converter c;
  return c.run(output->document);
}

}  // namespace tevra::tools
