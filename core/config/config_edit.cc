#include "core/config/config_edit.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "core/config/config_loader.h"
#include "core/config/config_reader.h"
#include "core/config/config_writer.h"
#include "core/json/toml_node.h"

namespace tevra::config {
namespace {

using PathPart = std::variant<std::string, std::size_t>;
using Path = std::vector<PathPart>;

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

// The lines of a text, for turning the TOML reader's positions (line, and column in characters,
// both from 1) into byte offsets.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }
  std::size_t count() const { return starts_.size(); }
  std::size_t start(std::size_t line) const { return line == 0 ? 0 : starts_[std::min(line, count()) - 1]; }
  // After the line's line feed (or the end of the text).
  std::size_t end(std::size_t line) const { return line >= count() ? text_.size() : starts_[line]; }
  std::string_view text(std::size_t line) const {
    std::string_view l = text_.substr(start(line), end(line) - start(line));
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    return l;
  }
  std::size_t offset(const toml::source_position& p) const {
    std::size_t at = start(p.line);
    for (std::uint32_t c = 1; c < p.column && at < text_.size() && text_[at] != '\n'; ++c) {
      const auto lead = static_cast<unsigned char>(text_[at]);
      at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return std::min(at, text_.size());
  }
  std::string_view span(const toml::source_region& r) const {
    const std::size_t from = offset(r.begin);
    return text_.substr(from, offset(r.end) - from);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const toml::node* child(const toml::node* n, const PathPart& part) {
  if (n == nullptr) return nullptr;
  if (const auto* name = std::get_if<std::string>(&part)) {
    const auto* t = n->as_table();
    return t == nullptr ? nullptr : t->get(*name);
  }
  const auto* a = n->as_array();
  const std::size_t i = std::get<std::size_t>(part);
  return a == nullptr || i >= a->size() ? nullptr : a->get(i);
}

const toml::table* table_at(const toml::table& root, const Path& path) {
  const toml::node* n = &root;
  for (const auto& part : path) n = child(n, part);
  return n == nullptr ? nullptr : n->as_table();
}

// The path a header line names ([a.b] or [[a]]): its line parsed on its own holds exactly that
// empty table.
bool header_names(std::string_view line, const Path& path) {
  line = trim(line);
  if (!line.starts_with('[')) return false;
  auto doc = parse(std::string(line) + "\n");
  if (!doc) return false;
  const toml::node* n = &*doc;
  for (const auto& part : path) {
    if (std::holds_alternative<std::size_t>(part)) {
      const auto* a = n->as_array();
      if (a == nullptr || a->size() != 1) return false;
      n = a->get(0);
    } else {
      n = child(n, part);
    }
    if (n == nullptr) return false;
  }
  const auto* t = n->as_table();
  return t != nullptr && t->empty();
}

enum class Form : std::uint8_t { kRoot, kHeader, kImplicit, kOther };

// How a table of the user's text is written: under a header line of its own, only implied by the
// headers of tables below it, or otherwise (inline, or by dotted keys), which is not edited here.
Form form_of(const toml::table& t, const Path& path, const Lines& lines) {
  if (path.empty()) return Form::kRoot;
  if (t.is_inline()) return Form::kOther;
  const std::string_view line = lines.text(t.source().begin.line);
  if (header_names(line, path)) return Form::kHeader;
  return trim(line).starts_with('[') ? Form::kImplicit : Form::kOther;
}

bool under_header(const toml::node& n, const Lines& lines) {
  return trim(lines.text(n.source().begin.line)).starts_with('[');
}

// The last line holding one of the table's own keys and values (dotted ones included), 0 when none.
std::size_t last_value_line(const toml::table& t, const Lines& lines) {
  std::size_t last = 0;
  for (auto&& [k, v] : t) {
    if (const auto* sub = v.as_table(); sub != nullptr && !sub->is_inline()) {
      if (!under_header(v, lines)) last = std::max(last, last_value_line(*sub, lines));
      continue;
    }
    if (const auto* a = v.as_array();
        a != nullptr && a->is_array_of_tables() && !a->empty() && !a->get(0)->as_table()->is_inline()) {
      continue;
    }
    last = std::max<std::size_t>(last, v.source().end.line);
  }
  return last;
}

// The first line of a header in the text, 0 when there is none.
std::size_t first_header_line(const toml::table& root, const Lines& lines) {
  std::size_t first = 0;
  const auto see = [&](const toml::node& n) {
    if (!under_header(n, lines)) return;
    const std::size_t l = n.source().begin.line;
    if (first == 0 || l < first) first = l;
  };
  for (auto&& [k, v] : root) {
    if (const auto* t = v.as_table(); t != nullptr && !t->is_inline()) see(v);
    if (const auto* a = v.as_array(); a != nullptr && a->is_array_of_tables()) {
      for (const auto& e : *a) see(e);
    }
  }
  return first;
}

// The header lines of a text the writer made, by line, with the table each names.
struct Header {
  std::size_t line = 0;
  Path path;
};

void collect_headers(const toml::table& t, Path& path, const Lines& lines, std::vector<Header>& out) {
  for (auto&& [k, v] : t) {
    path.emplace_back(std::string(k.str()));
    if (const auto* sub = v.as_table(); sub != nullptr && !sub->is_inline()) {
      if (header_names(lines.text(v.source().begin.line), path)) out.push_back({v.source().begin.line, path});
      collect_headers(*sub, path, lines, out);
    } else if (const auto* a = v.as_array(); a != nullptr && a->is_array_of_tables()) {
      for (std::size_t i = 0; i < a->size(); ++i) {
        path.emplace_back(i);
        const toml::node& e = *a->get(i);
        if (header_names(lines.text(e.source().begin.line), path)) out.push_back({e.source().begin.line, path});
        if (const auto* et = e.as_table()) collect_headers(*et, path, lines, out);
        path.pop_back();
      }
    }
    path.pop_back();
  }
}

// The path as a user names it: "profiles.fake", "custom[1]"; empty for the top level.
std::string path_text(const Path& path) {
  std::string out;
  for (const auto& part : path) {
    if (const auto* name = std::get_if<std::string>(&part)) {
      if (!out.empty()) out += '.';
      out += *name;
    } else {
      out += "[" + std::to_string(std::get<std::size_t>(part)) + "]";
    }
  }
  return out;
}

bool starts_with_path(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

// The lines of the table at `path` and the tables below it: from its header to the next header
// of another table (trailing blank lines left out). Empty when it has no header.
std::pair<std::size_t, std::size_t> block_lines(const std::vector<Header>& headers, const Path& path,
                                                const Lines& lines, std::size_t last_line) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return h.path == path; });
  if (it == headers.end()) return {0, 0};
  std::size_t end = last_line + 1;
  for (auto next = it + 1; next != headers.end(); ++next) {
    if (next->line > it->line && !starts_with_path(next->path, path)) {
      end = next->line;
      break;
    }
  }
  while (end > it->line + 1 && trim(lines.text(end - 1)).empty()) --end;
  return {it->line, end};
}

std::string block_text(std::string_view text, const Lines& lines, std::pair<std::size_t, std::size_t> block) {
  const std::size_t from = lines.start(block.first);
  const std::size_t to = lines.start(block.second) > from ? lines.start(block.second) : text.size();
  std::string out(text.substr(from, to - from));
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// One change of the user's text: `length` bytes at `at` replaced by `text`.
struct Splice {
  std::size_t at = 0;
  std::size_t length = 0;
  std::string text;
  std::size_t order = 0;
};

class Editor {
 public:
  Editor(std::string_view original, const toml::table& orig, std::string_view written, const toml::table& after)
      : original_(original), lines_(original), orig_(orig), written_(written), written_lines_(written), after_(after) {
    const std::size_t feed = original.find('\n');
    crlf_ = feed != std::string_view::npos && feed > 0 && original[feed - 1] == '\r';
    Path path;
    collect_headers(after_, path, written_lines_, headers_);
    std::sort(headers_.begin(), headers_.end(), [](const Header& a, const Header& b) { return a.line < b.line; });
  }

  bool ok() const { return !failure_; }

  // `key` of the table at `path` takes its value in the new text.
  void set(const Path& path, const std::string& key) {
    if (!set_.emplace(path, key).second) return;
    const toml::table* written_table = table_at(after_, path);
    const toml::node* value = written_table == nullptr ? nullptr : written_table->get(key);
    if (value == nullptr) return fail({path_text(path), "has its keys where pavix does not write them"});
    const std::string text(written_lines_.span(value->source()));
    wanted_.push_back({path_text(path), key + " = " + text});
    const toml::table* t = table_at(orig_, path);
    const Form form = t == nullptr ? Form::kImplicit : form_of(*t, path, lines_);
    if (const toml::node* old = t == nullptr ? nullptr : t->get(key)) {
      // A value is replaced where it stands, whatever the form of its table.
      if (const auto* sub = old->as_table(); sub != nullptr && !sub->is_inline()) {
        return fail({path_text(path), "holds `" + key + "` as a table"});
      }
      const std::size_t from = lines_.offset(old->source().begin);
      splice(from, lines_.offset(old->source().end) - from, text);
      return;
    }
    if (form == Form::kOther) return add_dotted(*t, path, key, text);
    if (form == Form::kImplicit) {
      // No header of its own yet: one is added at the end, with the keys that go in it.
      appended_keys_[path].push_back(key + " = " + text + "\n");
      return;
    }
    std::size_t line = last_value_line(*t, lines_);
    std::size_t at = 0;
    if (line != 0) {
      at = lines_.end(line);
    } else if (form == Form::kHeader) {
      at = lines_.end(t->source().begin.line);
    } else if (std::size_t header = first_header_line(orig_, lines_); header != 0) {
      at = lines_.start(header);
    } else {
      at = original_.size();
    }
    insert_line(at, key + " = " + text);
  }

  // A key added to a table written by dotted keys (`fake.model = ...` under [profiles], or
  // `profiles.fake.model = ...` at the top): one more such line after its last one. A table
  // written inline is not changed: its one line would have to be rewritten.
  void add_dotted(const toml::table& t, const Path& path, const std::string& key, const std::string& text) {
    if (t.is_inline()) return fail({path_text(path), "is written as an inline table"});
    const toml::key* last_key = nullptr;
    const toml::node* last_value = nullptr;
    for (auto&& [k, v] : t) {
      if (v.is_table() || (v.is_array() && v.as_array()->is_array_of_tables())) continue;
      if (last_value == nullptr || v.source().end.line > last_value->source().end.line) {
        last_key = &k;
        last_value = &v;
      }
    }
    if (last_key == nullptr) return fail({path_text(path), "is written by dotted keys with no value of its own"});
    const std::size_t line = last_key->source().begin.line;
    const std::size_t from = lines_.start(line);
    const std::size_t key_at = lines_.offset(last_key->source().begin);
    if (key_at < from || line == 0) return fail({path_text(path), "is written by dotted keys pavix cannot follow"});
    const std::string_view prefix = original_.substr(from, key_at - from);
    // The prefix names the table (the dotted path and its blanks), nothing else.
    if (prefix.find_first_of("=#\"'[") != std::string_view::npos) {
      return fail({path_text(path), "is written by dotted keys pavix cannot follow"});
    }
    insert_line(lines_.end(last_value->source().end.line), std::string(prefix) + key + " = " + text);
  }

  // A line inserted at `at` (the start of a line, or the end of the text).
  void insert_line(std::size_t at, std::string line_text) {
    line_text += "\n";
    if (at > 0 && original_[at - 1] != '\n') line_text.insert(0, "\n");
    splice(at, 0, std::move(line_text));
  }

  // `key` of the table at `path` is no longer written.
  void remove(const Path& path, const std::string& key) {
    const toml::table* t = table_at(orig_, path);
    if (t == nullptr) return;
    for (auto&& [k, v] : *t) {
      if (k.str() != key) continue;
      const std::size_t key_line = k.source().begin.line;
      const std::size_t key_at = lines_.offset(k.source().begin);
      const std::size_t value_end = lines_.offset(v.source().end);
      const std::size_t last = v.source().end.line;
      const std::string_view before = original_.substr(lines_.start(key_line), key_at - lines_.start(key_line));
      const std::string_view after = trim(original_.substr(value_end, lines_.end(last) - value_end));
      wanted_.push_back({path_text(path), "remove " + key});
      if (!trim(before).empty() || (!after.empty() && !after.starts_with('#'))) {
        return fail({path_text(path), "has `" + key + "` on a line with other text"});
      }
      splice(lines_.start(key_line), lines_.end(last) - lines_.start(key_line), "");
      return;
    }
  }

  // The table at `path` (a profile, [active], a [[custom]] entry) is new: it is appended whole.
  void add_table(const Path& path) {
    const auto block = block_lines(headers_, path, written_lines_, written_lines_.count());
    if (block.first == 0) return fail({path_text(path), "has no place in the file pavix can find"});
    std::string text = block_text(written_, written_lines_, block);
    wanted_.push_back({"", text.substr(0, text.size() - 1)});
    appended_tables_.push_back(std::move(text));
  }

  // The table at `path` is gone: its lines go, from its header to the next table's.
  void remove_table(const Path& path) {
    const toml::table* t = table_at(orig_, path);
    if (t == nullptr) return;
    wanted_.push_back({"", "remove the table " + path_text(path)});
    if (form_of(*t, path, lines_) != Form::kHeader) return fail({path_text(path), "has no header of its own"});
    std::vector<Header> headers;
    Path root;
    collect_headers(orig_, root, lines_, headers);
    std::sort(headers.begin(), headers.end(), [](const Header& a, const Header& b) { return a.line < b.line; });
    const auto block = block_lines(headers, path, lines_, lines_.count());
    if (block.first == 0) return fail({path_text(path), "has a header pavix cannot find"});
    // Only a table that is written in one piece (nothing of another table between its header
    // and the next one) can go this way.
    if (last_value_line(*t, lines_) >= block.second) return fail({path_text(path), "is written in pieces"});
    splice(lines_.start(block.first), lines_.start(block.second) - lines_.start(block.first), "");
  }

  void fail(ConfigHandEdit why) {
    if (!failure_) failure_ = std::move(why);
  }
  // The first change that could not be made: the table and why.
  const std::optional<ConfigHandEdit>& failure() const { return failure_; }
  // Every change the edit is to make, as a user would make it.
  const std::vector<ConfigHandEdit>& wanted() const { return wanted_; }

  std::string result() const {
    std::string out(original_);
    std::vector<Splice> sorted = splices_;
    // From the end back, so earlier offsets hold; at one offset what replaces text goes before
    // what is inserted there, and insertions land in the order they were made.
    std::sort(sorted.begin(), sorted.end(), [](const Splice& a, const Splice& b) {
      if (a.at != b.at) return a.at > b.at;
      if ((a.length > 0) != (b.length > 0)) return a.length > 0;
      return a.order > b.order;
    });
    for (const Splice& s : sorted) out.replace(s.at, s.length, s.text);
    std::string tail;
    for (const auto& [path, keys] : appended_keys_) {
      const auto block = block_lines(headers_, path, written_lines_, written_lines_.count());
      if (block.first == 0) continue;
      tail += "\n" + std::string(written_lines_.text(block.first)) + "\n";
      for (const auto& k : keys) tail += k;
    }
    for (const auto& t : appended_tables_) tail += "\n" + t;
    // The file's own line ends: CRLF where it has them, and no line feed at its end when it had none.
    if (!tail.empty() && !out.empty() && out.back() != '\n') out += crlf_ ? "\r\n" : "\n";
    out += crlf_ ? with_crlf(tail) : tail;
    const bool no_final_feed = !original_.empty() && original_.back() != '\n';
    if (no_final_feed && out.size() > original_.size() && out.back() == '\n') {
      out.pop_back();
      if (crlf_ && !out.empty() && out.back() == '\r') out.pop_back();
    }
    return out;
  }

 private:
  void splice(std::size_t at, std::size_t length, std::string text) {
    splices_.push_back(Splice{at, length, crlf_ ? with_crlf(text) : std::move(text), splices_.size()});
  }
  static std::string with_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  std::string_view original_;
  Lines lines_;
  const toml::table& orig_;
  std::string_view written_;
  Lines written_lines_;
  const toml::table& after_;
  std::vector<Header> headers_;
  std::vector<Splice> splices_;
  std::map<Path, std::vector<std::string>> appended_keys_;
  std::vector<std::string> appended_tables_;
  std::set<std::pair<Path, std::string>> set_;  // the keys set already
  std::optional<ConfigHandEdit> failure_;
  std::vector<ConfigHandEdit> wanted_;
  bool crlf_ = false;  // the text's lines end in CRLF
};

// The two written forms compared: the writer gives one text to one value, so equal texts are
// equal values.
struct Written {
  const Lines& before;
  const Lines& after;
};

// The differences between the written forms of the configuration before and after, key by key.
void compare(const toml::table& before, const toml::table& after, Path& path, Editor& editor, const Written& w) {
  for (auto&& [k, v] : after) {
    const std::string key(k.str());
    const toml::node* old = before.get(key);
    const auto* table = v.as_table();
    const auto* array = v.as_array();
    if (table != nullptr) {
      path.emplace_back(key);
      if (old == nullptr || !old->is_table()) {
        editor.add_table(path);
      } else {
        compare(*old->as_table(), *table, path, editor, w);
      }
      path.pop_back();
    } else if (array != nullptr && array->is_array_of_tables()) {
      const auto* old_array = old == nullptr ? nullptr : old->as_array();
      const std::size_t kept = old_array == nullptr ? 0 : old_array->size();
      path.emplace_back(key);
      for (std::size_t i = 0; i < array->size(); ++i) {
        path.emplace_back(i);
        if (i < kept) {
          compare(*old_array->get(i)->as_table(), *array->get(i)->as_table(), path, editor, w);
        } else {
          editor.add_table(path);
        }
        path.pop_back();
      }
      // Entries taken away from the list are not edited in place.
      if (kept > array->size()) editor.fail({key, "would lose entries"});
      path.pop_back();
    } else if (old == nullptr || w.before.span(old->source()) != w.after.span(v.source())) {
      editor.set(path, key);
    }
  }
  for (auto&& [k, v] : before) {
    const std::string key(k.str());
    if (after.get(key) != nullptr) continue;
    if (v.is_table()) {
      path.emplace_back(key);
      editor.remove_table(path);
      path.pop_back();
    } else if (const auto* a = v.as_array(); a != nullptr && a->is_array_of_tables()) {
      editor.fail({key, "would go"});
    } else {
      editor.remove(path, key);
    }
  }
}

}  // namespace

std::string config_edit_refusal_text(const ConfigEditRefusal& refusal) {
  std::string out;
  out += refusal.why.table.empty() ? "the file " : "`" + refusal.why.table + "` ";
  out += refusal.why.text + ", so pavix does not change the file; it is left as it is.";
  if (refusal.wanted.empty()) return out;
  out += refusal.wanted.size() == 1 ? " Make this change by hand:" : " Make these changes by hand:";
  for (const ConfigHandEdit& e : refusal.wanted) {
    if (e.text.find('\n') != std::string::npos) {
      out += "\n  add:";
      for (std::size_t from = 0; from < e.text.size();) {
        const std::size_t end = std::min(e.text.find('\n', from), e.text.size());
        out += "\n    " + e.text.substr(from, end - from);
        from = end + 1;
      }
    } else if (e.table.empty()) {
      out += "\n  at the top: " + e.text;
    } else {
      out += "\n  in `" + e.table + "`: " + e.text;
    }
  }
  return out;
}

std::expected<std::string, ConfigEditRefusal> config_toml_edit(std::string_view original, const Config& before,
                                                               const Config& after,
                                                               std::span<const ConfigKeyPath> also_write) {
  const auto refuse = [](std::string why) { return std::unexpected(ConfigEditRefusal{{"", std::move(why)}, {}}); };
  // The user's text is handed to the TOML reader only once it reads as a configuration.
  if (!config_parse_value_tree(original)) return refuse("does not read as a configuration");
  auto written_before = config_serialize_toml(before);
  auto written_after = config_serialize_toml(after);
  if (!written_before || !written_after) return refuse("cannot be written from the configuration");
  auto orig = parse(original);
  auto old_tree = parse(*written_before);
  auto new_tree = parse(*written_after);
  if (!orig || !old_tree || !new_tree) return refuse("does not read as TOML");

  Editor editor(original, *orig, *written_after, *new_tree);
  const Lines before_lines(*written_before);
  const Lines after_lines(*written_after);
  Path path;
  compare(*old_tree, *new_tree, path, editor, Written{before_lines, after_lines});
  for (const ConfigKeyPath& k : also_write) {
    const toml::table* t = table_at(*orig, k.table);
    if (t != nullptr && t->get(k.key) != nullptr) continue;
    editor.set(k.table, k.key);
  }
  if (!editor.ok()) return std::unexpected(ConfigEditRefusal{*editor.failure(), editor.wanted()});
  std::string edited = editor.result();
  if (edited == original) return edited;

  // What was written must read as what was meant, the heal's keys present.
  const ConfigEditRefusal unsure{{"", "would not read back as the change in its layout"}, editor.wanted()};
  auto tree = config_parse_value_tree(edited);
  if (!tree) return std::unexpected(unsure);
  auto read = config_from_value_tree(*tree);
  if (!read || !(*read == after)) return std::unexpected(unsure);
  if (!also_write.empty() && config_tree_needs_heal(*tree)) return std::unexpected(unsure);
  return edited;
}

}  // namespace tevra::config
