/*
 * Turns the text being typed into popup items by two routes: a leading "/" word is matched against
 * skill and built-in command names, an "@" token before the cursor against an index of the working
 * directory. `current_completion` tries the path route first; it cuts a window out of the cursor's
 * line, has `compute_at_completions` match it, then shifts the offsets to fit the whole text. The
 * index is kept in `app.file_index` and reused once built. Both routes clamp the highlighted row
 * in `app` to the list just made, so a popup is computed before its highlight is moved.
 */
#include "ui/tui/app/completion.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/tools/search/walk.h"
#include "ui/tui/app/dispatch.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

constexpr std::size_t kMaxPathItems = 50;

// Folds A to Z only and leaves other bytes alone, so the length never changes and "É" does not
// match "é". Paths and fragments both pass through here, which is what makes their comparison
// ignore case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The empty list is a case of its own because `count - 1` would wrap around to the largest size.
void clamp_selected(std::size_t& selected, std::size_t count) {
  selected = count == 0 ? 0 : std::min(selected, count - 1);
}

}  // namespace

std::optional<CompletionPopup> compute_slash_completions(TuiApp& app, std::string_view text) {
  if (app.slash_popup_dismissed) return std::nullopt;
  std::size_t start = 0;
  while (start < text.size() && is_ascii_space(text[start])) ++start;
  // Leading blanks are allowed, but a line break among them means the "/" is not on the first
  // line.
  if (text.substr(0, start).find('\n') != std::string_view::npos) return std::nullopt;
  const std::string_view t = text.substr(start);
  if (!t.starts_with('/')) return std::nullopt;
  const std::string_view word = t.substr(1);

  std::vector<CompletionCandidate> all;
  {
    std::vector<std::pair<std::string, std::string>> skills;
    const auto& names = app.context.skill_names;
    const auto& descriptions = app.context.skill_descriptions;
    for (std::size_t i = 0; i < names.size(); ++i)
      skills.emplace_back(clean_one_line(names[i]),
                          i < descriptions.size() ? clean_one_line(descriptions[i]) : std::string());
    // Sorting puts equal names side by side for the check below, and a stable sort keeps them in
    // the order of the context, so the first one listed supplies the description.
    std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < skills.size(); ++i) {
      if (i > 0 && skills[i].first == skills[i - 1].first) continue;
      all.push_back({"/" + skills[i].first, skills[i].second, "/" + skills[i].first + " ", skills[i].first, true});
    }
  }
  for (const SlashCommandRow& row : SLASH_COMMANDS) {
    const std::string name(row.name);
    all.push_back({"/" + name, std::string(row.description), "/" + name + " ", name, row.takes_argument});
  }
  // A word longer than every name matches none: the rest of a long text is not read. White space
  // (a line break among it) ends the command word, and the popup.
  std::size_t longest = 0;
  for (const CompletionCandidate& c : all) longest = std::max(longest, c.name.size());
  if (word.size() > longest) return std::nullopt;
  if (std::any_of(word.begin(), word.end(), is_ascii_space)) return std::nullopt;
  // From here on a popup is returned even if nothing matches: "/zz" gives one with no items and no
  // common prefix, unlike the early returns above.
  CompletionPopup popup;
  popup.kind = CompletionPopup::Kind::kSlash;
  for (CompletionCandidate& c : all) {
    if (!c.name.starts_with(word)) continue;
    if (!popup.items.empty() && popup.items.back().name == c.name) continue;
    popup.items.push_back(std::move(c));
  }
  if (popup.items.size() == 1) {
    // A single match completes in full, slash and trailing space included: "/he" becomes "/help ".
    popup.common_prefix = popup.items.front().insert;
  } else if (popup.items.size() > 1) {
    std::string_view prefix = popup.items.front().name;
    // Shortens the prefix to what it shares with each name in turn. For "xéa" and "xèb" that
    // leaves "x" and the first byte of "é"; the loop below then drops that byte.
    for (const CompletionCandidate& c : popup.items) {
      std::size_t n = 0;
      while (n < prefix.size() && n < c.name.size() && prefix[n] == c.name[n]) ++n;
      prefix = prefix.substr(0, n);
    }
    // Never half a character: back off to the start of the one the names part in.
    while (!prefix.empty() && prefix.size() < popup.items.front().name.size() &&
           (static_cast<unsigned char>(popup.items.front().name[prefix.size()]) & 0xC0) == 0x80)
      prefix.remove_suffix(1);
    // Set only when it adds something to the typed word: "dep" against deploy-prod and
    // deploy-stage gives "/deploy-", while "deploy-" itself gives nothing.
    if (prefix.size() > word.size()) popup.common_prefix = "/" + std::string(prefix);
  }
  clamp_selected(app.slash_selected, popup.items.size());
  return popup;
}

// The results point into `index`, so it must outlive them and not be changed while they are in
// use. The fragment has to be lower-cased by the caller, since only the paths are folded here.
std::vector<PathMatch> match_path_candidates(const std::vector<FileIndexEntry>& index, std::string_view fragment) {
  std::vector<PathMatch> out;
  for (const FileIndexEntry& e : index) {
    if (fragment.empty()) {
      out.push_back({&e, 4});
      continue;
    }
    const std::string path = lower(e.path);
    std::optional<std::uint8_t> rank;
    if (path == fragment) {
      rank = 0;
    } else if (path.starts_with(fragment)) {
      rank = 1;
    } else {
      std::size_t seg = 0;
      // Runs one step past the end so that the last segment is tested too. With "ma",
      // "src/main.txt" fails on "src", moves `seg` to 4 and matches on "main.txt". A fragment that
      // holds a separator cannot match inside one segment and is left to the substring test.
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
          if (std::string_view(path).substr(seg, i - seg).starts_with(fragment)) {
            rank = 2;
            break;
          }
          seg = i + 1;
        }
      }
      if (!rank && path.find(fragment) != std::string::npos) rank = 3;
    }
    if (rank) out.push_back({&e, *rank});
  }
  // Comparing the path last gives entries of equal rank and length a fixed order, which
  // `std::sort` alone would not. It compares the original bytes, so capitals come before small
  // letters.
  std::sort(out.begin(), out.end(), [](const PathMatch& a, const PathMatch& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.entry->path.size() != b.entry->path.size()) return a.entry->path.size() < b.entry->path.size();
    return a.entry->path < b.entry->path;
  });
  if (out.size() > kMaxPathItems) out.resize(kMaxPathItems);
  return out;
}

std::vector<FileIndexEntry> build_file_index(const std::filesystem::path& root) {
  std::vector<FileIndexEntry> index;
  (void)tools::search::walk::walk(root, tools::search::walk::path_completion_walk_options(),
                                  [&](const tools::search::walk::WalkItem& item) {
                                    const auto* e = std::get_if<tools::search::walk::WalkEntry>(&item);
                                    // Items that are not entries are passed over, and so is depth
                                    // 0, the root itself, which has no name to complete.
                                    if (e == nullptr || e->depth == 0)
                                      return tools::search::walk::WalkControl::kContinue;
                                    const std::filesystem::path rel = e->path.lexically_relative(root);
                                    if (rel.empty() || rel.native().starts_with(".."))
                                      return tools::search::walk::WalkControl::kContinue;
                                    index.push_back({rel.string(), e->kind == tools::search::walk::EntryKind::kDir});
                                    return tools::search::walk::WalkControl::kContinue;
                                  });
  std::sort(index.begin(), index.end(),
            [](const FileIndexEntry& a, const FileIndexEntry& b) { return a.path < b.path; });
  return index;
}

std::optional<CompletionPopup> compute_at_completions(TuiApp& app, std::string_view text, std::size_t cursor) {
  if (app.at_popup_dismissed) return std::nullopt;
  const std::string_view before = text.substr(0, std::min(cursor, text.size()));
  std::size_t token = before.size();
  while (token > 0 && !is_ascii_space(before[token - 1])) --token;
  // The first test catches an empty token, when the cursor is at the start or just after white
  // space, and must come first to keep the index in range. In "me@ma" the token starts with "m",
  // so there is no popup.
  if (token >= before.size() || before[token] != '@') return std::nullopt;
  const std::string fragment = lower(before.substr(token + 1));
  // Built at the first lookup that gets this far and not refreshed here, so files created later do
  // not show up while this index is kept.
  if (!app.file_index) app.file_index = build_file_index(app.context.working_dir);
  CompletionPopup popup;
  popup.kind = CompletionPopup::Kind::kAt;
  // The range runs from the "@" to the cursor; text after the cursor stays. In "look at @ma
  // please" with the cursor at 11 it is 8 to 11.
  popup.replace_from = token;
  popup.replace_to = before.size();
  for (const PathMatch& m : match_path_candidates(*app.file_index, fragment)) {
    const std::string shown = clean_one_line(m.entry->path);
    CompletionCandidate c;
    c.label = m.entry->is_dir ? shown + "/" : shown;
    c.description = m.entry->is_dir ? "dir" : "file";
    // Inserts the path as it is, not the cleaned label, so that it still names the entry. A folder
    // ends in "/" with no space, which keeps the token open for the entries below it; a file's
    // space ends the token.
    c.insert = m.entry->is_dir ? "@" + m.entry->path + "/" : "@" + m.entry->path + " ";
    c.name = c.label;
    popup.items.push_back(std::move(c));
  }
  clamp_selected(app.at_selected, popup.items.size());
  return popup;
}

namespace {

// Moves the path popup's highlight by `delta`, wrapping; false, and the first row highlighted,
// when there is no popup or nothing in it.
bool step_at_selection(TuiApp& app, const std::optional<CompletionPopup>& popup, std::int32_t delta) {
  if (!popup || popup->items.empty()) {
    app.at_selected = 0;
    return false;
  }
  const auto n = static_cast<std::int64_t>(popup->items.size());
  // The remainder takes the sign of the sum, so a step up from row 0 of 3 gives -1, which the next
  // line turns into 2. Signed 64-bit values keep the negative sum from wrapping.
  const std::int64_t next = (static_cast<std::int64_t>(app.at_selected) + delta) % n;
  app.at_selected = static_cast<std::size_t>(next < 0 ? next + n : next);
  return true;
}

// The most characters a path token can hold: longer than any path the system opens, it names no
// file, and the popup is not looked for (so a long line is not read back at every frame).
constexpr std::size_t kLongestPathToken = 4097;

}  // namespace

bool refresh_at_completion(TuiApp& app, std::string_view text, std::size_t cursor, std::int32_t delta) {
  // The popup is computed, and `at_selected` clamped, before the step reads it.
  return step_at_selection(app, compute_at_completions(app, text, cursor), delta);
}

bool refresh_composer_at_completion(TuiApp& app, std::int32_t delta) {
  return step_at_selection(app, composer_at_completion(app), delta);
}

std::optional<CompletionPopup> composer_at_completion(TuiApp& app) {
  if (app.at_popup_dismissed) return std::nullopt;
  // Only the token before the cursor matters, and it never spans lines.
  const auto [row, col] = app.composer.cursor();
  const std::size_t from = col > kLongestPathToken ? col - kLongestPathToken : 0;
  const std::string before = app.composer.slice(row, from, col);
  std::size_t token = before.size();
  while (token > 0 && !is_ascii_space(before[token - 1])) --token;
  // A token that reaches the left edge of a cut window may begin further left and is too long
  // anyway. With the cursor at column 5000 the window starts at 903.
  if (token == 0 && from > 0) return std::nullopt;
  if (token >= before.size() || before[token] != '@') return std::nullopt;
  auto popup = compute_at_completions(app, before, before.size());
  if (!popup) return popup;
  // The offsets found so far count from the window's start. With "héllo" above "see @a" the base
  // is 7, so the range 4 to 6 becomes 11 to 13.
  const std::size_t base = byte_offset(app.composer, row, from);
  popup->replace_from += base;
  popup->replace_to += base;
  return popup;
}

// Columns count characters and the result counts bytes, so each slice is measured by its size. The
// 1 added per earlier line stands for its "\n".
std::size_t byte_offset(const term::TextArea& composer, std::size_t row, std::size_t col) {
  std::size_t offset = 0;
  for (std::size_t r = 0; r < row && r < composer.line_count(); ++r)
    offset += composer.slice(r, 0, composer.line_length(r)).size() + 1;
  return offset + composer.slice(row, 0, col).size();
}

std::optional<CompletionPopup> current_completion(TuiApp& app) {
  if (auto at = composer_at_completion(app)) return at;
  // Checking the line count first avoids joining a long text that could not give a slash popup.
  // The slash route looks at the whole text, wherever the cursor is.
  if (app.slash_popup_dismissed || app.composer.line_count() != 1) return std::nullopt;
  return compute_slash_completions(app, app.composer.text());
}

}  // namespace tevra::tui::app
