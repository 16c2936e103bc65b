/*
 * Lets the user type, complete and submit a folder path in a box whose whole state is
 * `app.add_dir_input`: the box is open exactly while that optional holds a value. Keys edit the
 * text, and an edit drops the candidates and the error, which is what makes the next Tab read the
 * disk again instead of cycling. Enter either leaves an error in the state and the box open, or
 * closes it and sends a slash command. Drawing and cursor placement both work out the layout from
 * the same block and field helpers, so they agree as long as both go through them. The cursor is
 * kept in characters and turned into bytes for edits and into columns for the screen.
 */
#include "ui/tui/app/add_dir_box.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/utf8.h"
#include "core/platform/paths.h"
#include "ui/term/widgets.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

namespace fs = std::filesystem;
using term::KeyCode;
using term::KeyEvent;

// Applied after sorting, so the first names in order are the ones kept.
constexpr std::size_t kMaxCandidates = 20;

// Turns a character index into a byte offset by stepping over decoded characters: in "aé", index 2
// is byte 3. An index past the end gives the text's size, so the result can be used for an insert
// or erase.
std::size_t byte_of(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < chars && i < text.size(); ++c) i += base::utf8_decode_at(text, i).length;
  return i;
}

}  // namespace

// Only a lone "~" and a leading "~/" stand for `home`; something like "~name", or a tilde when
// `home` is empty, is taken as an ordinary name under the working directory.
fs::path expand_tilde_path(const fs::path& working_dir, std::string_view text, const std::optional<fs::path>& home) {
  if (text.empty()) return working_dir;
  if (home && text == "~") return *home;
  // The slash is cut off together with the tilde, because joining a path with an absolute one
  // drops the left side.
  if (home && text.starts_with("~/")) return *home / std::string(text.substr(2));
  const fs::path p{std::string(text)};
  return p.is_absolute() ? p : working_dir / p;
}

// Without this after an edit, add_dir_complete would find the old list and replace the new text
// with one of its entries. The text and the cursor are left as they are.
void add_dir_input_reset(AddDirInput& input) {
  input.suggestions.clear();
  input.candidate_index = 0;
  input.error.reset();
}

// Works in two modes, told apart by whether there are suggestions: step to the next one, or read
// the folder and fill the list.
void add_dir_complete(AddDirInput& input, const fs::path& working_dir, const std::optional<fs::path>& home) {
  if (!input.suggestions.empty()) {
    // Goes back to the start after the last entry: with two candidates, index 1 is followed by 0.
    input.candidate_index = (input.candidate_index + 1) % input.suggestions.size();
    input.text = input.suggestions[input.candidate_index];
    input.cursor = base::utf8_count(input.text);
    return;
  }
  // The text is split at its last slash: "proj/be" gives the prefix "proj/" and the fragment "be".
  // The prefix stays as typed, so candidates keep the user's own form, such as "~/abc/".
  std::string prefix, fragment;
  if (input.text == "~") {
    prefix = "~/";
  } else if (input.text.empty() || input.text.ends_with('/')) {
    prefix = input.text;
  } else {
    const std::size_t slash = input.text.rfind('/');
    prefix = slash == std::string::npos ? std::string() : input.text.substr(0, slash + 1);
    fragment = slash == std::string::npos ? input.text : input.text.substr(slash + 1);
  }
  // The prefix "~/" has to become "~" to name the home folder itself, and an empty one means the
  // working directory. The root keeps its slash, or it would turn into the working directory as
  // well.
  std::string folder = prefix;
  if (folder != "/")
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::vector<std::string> names = read_dir_entries(expand_tilde_path(working_dir, folder, home), fragment);
  // Sorted before the cut; otherwise the names kept would depend on the order in which the folder
  // was read.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxCandidates) names.resize(kMaxCandidates);
  // With no match the text, the cursor and the empty list stay as they were, so another Tab reads
  // the folder again.
  if (names.empty()) return;
  // The closing slash means that once an edit has dropped this list, Tab looks inside the chosen
  // folder.
  for (const std::string& n : names) input.suggestions.push_back(prefix + n + "/");
  input.candidate_index = 0;
  input.text = input.suggestions.front();
  input.cursor = base::utf8_count(input.text);
}

// On failure the input keeps its text, so the user can correct it. On success nothing is cleared
// here; the caller discards the input.
std::optional<std::string> add_dir_submit(AddDirInput& input, const fs::path& working_dir,
                                          const std::optional<fs::path>& home) {
  // The trimming serves this test alone; the path below is built from the text as typed.
  if (base::trim_ws(input.text).empty()) {
    input.error = "Enter a directory path.";
    return std::nullopt;
  }
  std::string typed = input.text;
  // Trailing slashes must go before lstat, which follows a link when its path ends in one: "link/"
  // would then pass as the folder it points to.
  if (typed != "/")
    while (typed.size() > 1 && typed.back() == '/') typed.pop_back();
  const fs::path path = expand_tilde_path(working_dir, typed, home);
  const std::string shown = base::utf8_lossy(path.native());
  struct stat st {};
  // Looks at the link itself, so a link to a folder fails the directory test below.
  if (::lstat(path.c_str(), &st) != 0) {
    input.error = shown + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    input.error = shown + " is not a directory";
    return std::nullopt;
  }
  // Holds the expanded path, not the typed one: "dir/" typed under /w gives "/add-dir /w/dir".
  return "/add-dir " + shown;
}

// Takes a key for the open box and does nothing when it is closed. `chars` is the length before
// the key acts, and the cursor is clamped to it first, so the branches can count on a position
// inside the text.
void add_dir_keys(TuiApp& app, KeyActions& actions, const KeyEvent& k) {
  if (!app.add_dir_input) return;
  AddDirInput& input = *app.add_dir_input;
  const bool plain = term::no_modifiers(k);
  const std::size_t chars = base::utf8_count(input.text);
  input.cursor = std::min(input.cursor, chars);
  const auto home = platform::home_dir();
  if ((k.code == KeyCode::kEsc && plain) || term::is_ctrl_c(k)) {
    // This destroys what `input` refers to, so no code after the chain may use `input`.
    app.add_dir_input.reset();
  } else if (term::is_printable(k)) {
    std::string ch;
    base::utf8_append(ch, k.ch);
    // The insert works on bytes while the cursor moves by one character: "é" adds two bytes and
    // one to the cursor.
    input.text.insert(byte_of(input.text, input.cursor), ch);
    input.cursor += 1;
    add_dir_input_reset(input);
  } else if (k.code == KeyCode::kBackspace && plain) {
    // At the start of the text there is nothing to delete, yet the candidates and the error are
    // still dropped.
    if (input.cursor > 0) {
      const std::size_t from = byte_of(input.text, input.cursor - 1);
      // Removes a whole character: in "abé" with the cursor at 3, bytes 2 to 4 go. Both offsets
      // are taken before the erase changes the text.
      input.text.erase(from, byte_of(input.text, input.cursor) - from);
      input.cursor -= 1;
    }
    add_dir_input_reset(input);
  } else if (k.code == KeyCode::kLeft && plain) {
    // Moving the cursor is not an edit, so the candidates stay and Tab goes on cycling.
    input.cursor = input.cursor > 0 ? input.cursor - 1 : 0;
  } else if (k.code == KeyCode::kRight && plain) {
    input.cursor = std::min(input.cursor + 1, chars);
  } else if (k.code == KeyCode::kHome && plain) {
    input.cursor = 0;
  } else if (k.code == KeyCode::kEnd && plain) {
    input.cursor = chars;
  } else if (k.code == KeyCode::kTab && plain) {
    add_dir_complete(input, app.context.working_dir, home);
  } else if (k.code == KeyCode::kEnter && plain) {
    if (auto line = add_dir_submit(input, app.context.working_dir, home)) {
      // `line` is a string of its own and outlives the input that is closed here. A refused path
      // skips this block and leaves the box open with its error.
      app.add_dir_input.reset();
      actions.send(protocol::cmd::SlashCommand{std::move(*line), {}});
    }
  }
}

std::uint16_t add_dir_box_rows(const TuiApp& app, term::Rect) {
  if (!app.add_dir_input) return 0;
  // At most 5 + 1 + 14 = 20 rows, even when the list holds more than five suggestions. The outer
  // limit keeps the cast to 16 bits in range.
  return static_cast<std::uint16_t>(std::min<std::size_t>(
      std::min<std::size_t>(app.add_dir_input->suggestions.size(), 5) + (app.add_dir_input->error ? 1 : 0) + 14,
      65535));
}

void open_add_dir_box(TuiApp& app) { app.add_dir_input = AddDirInput{}; }

}  // namespace tevra::tui::app

namespace tevra::tui {

namespace {

// Used for drawing and for placing the cursor; a border or padding changed in just one of them
// would put the cursor beside the text.
term::Block outer_block() {
  term::Block b;
  b.set_borders(term::borders::kAll)
      .set_border_style(palette::fg(term::colors::kGray))
      .set_padding(term::Padding{2, 2, 1, 1});
  return b;
}

term::Block field_block() {
  term::Block b;
  b.set_borders(term::borders::kAll).set_border_style(palette::fg(term::colors::kGray));
  return b;
}

// The path field's box: three rows below the title, the note and the label.
term::Rect field_rect(term::Rect inner) {
  // The field covers inner rows 5 to 7, so it needs 8 rows. With fewer it is left out, and the
  // empty rectangle tells callers to skip both the field and the cursor.
  if (inner.height < 8) return {};
  return term::Rect{inner.x, static_cast<std::uint16_t>(inner.y + 5), inner.width, 3};
}

}  // namespace

void render_add_dir_block(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  if (!app.add_dir_input || area.empty()) return;
  const app::AddDirInput& input = *app.add_dir_input;
  const term::Block block = outer_block();
  block.render(area, buf);
  const term::Rect inner = block.inner(area);
  if (inner.empty()) return;
  // A strip of the inner area, cut at its bottom edge: with 10 inner rows, offset 9 and a height
  // of 2 give one row. An offset past the end gives an empty rectangle, tested first so that the
  // subtraction cannot wrap.
  auto row = [&](std::uint16_t dy, std::uint16_t rows) -> term::Rect {
    if (dy >= inner.height) return {};
    return term::Rect{inner.x, static_cast<std::uint16_t>(inner.y + dy), inner.width,
                      std::min<std::uint16_t>(rows, static_cast<std::uint16_t>(inner.height - dy))};
  };
  buf.set_stringn(inner.x, inner.y, "添加目录到工作区", inner.width, term::Style{}.add(term::mods::kBold));
  term::Paragraph note{term::Text::raw("当自动接受编辑开启时，Ostrel Pavix 可读取并编辑此目录中的文件")};
  note.set_wrap(true);
  note.render(row(2, 2), buf);
  if (const term::Rect label = row(4, 1); !label.empty())
    buf.set_stringn(label.x, label.y, "输入目录路径：", label.width, term::Style{});
  if (const term::Rect field = field_rect(inner); !field.empty()) {
    const term::Block fb = field_block();
    fb.render(field, buf);
    const term::Rect text = fb.inner(field);
    if (!text.empty()) {
      if (input.text.empty()) {
        buf.set_stringn(text.x, text.y, "目录路径...", text.width, palette::fg(term::colors::kGray));
      } else {
        // Cleaned in the same way as in add_dir_cursor_position, which measures this text to find
        // the cursor's column.
        buf.set_stringn(text.x, text.y, clean_one_line(input.text), text.width, term::Style{});
      }
    }
  }
  if (const term::Rect hint = row(8, 1); !hint.empty())
    buf.set_stringn(hint.x, hint.y, "Tab to complete · Enter to add · Esc to cancel", hint.width, term::Style{});
  // The error, when there is one, takes row 9 and moves the completions down to row 10.
  std::uint16_t y = 9;
  if (input.error) {
    if (const term::Rect e = row(y, 1); !e.empty())
      buf.set_stringn(e.x, e.y, clean_one_line(*input.error), e.width, palette::fg(palette::warning_orange(false)));
    ++y;
  }
  // Tested first because the height is unsigned. The error line is not counted here; the empty-row
  // check in the loop covers it: with 12 inner rows and an error, `room` is 3, rows 10 and 11 are
  // drawn and the third stops the loop.
  const std::size_t room = inner.height > 9 ? inner.height - 9 : 0;
  const std::size_t shown = std::min(room, input.suggestions.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const term::Rect r = row(static_cast<std::uint16_t>(y + i), 1);
    if (r.empty()) break;
    const bool highlighted = i == input.candidate_index;
    const term::Style style = highlighted ? palette::fg(palette::success_green(false)).add(term::mods::kBold)
                                          : term::Style{};
    buf.set_stringn(r.x, r.y, clean_one_line(input.suggestions[i]), r.width, style);
  }
}

// Repeats the steps of the drawing code to find the field, and gives no position where that code
// would draw no text.
std::optional<term::Position> add_dir_cursor_position(term::Rect area, const app::TuiApp& app) {
  if (!app.add_dir_input) return std::nullopt;
  const term::Rect inner = outer_block().inner(area);
  const term::Rect field = field_rect(inner);
  if (field.empty()) return std::nullopt;
  const term::Rect text = field_block().inner(field);
  if (text.empty()) return std::nullopt;
  const std::string& t = app.add_dir_input->text;
  std::size_t i = 0;
  for (std::size_t c = 0; c < app.add_dir_input->cursor && i < t.size(); ++c) i += base::utf8_decode_at(t, i).length;
  // Measured in display columns, not characters: with "中a" and the cursor after the first
  // character, this is 2.
  const std::size_t before = base::display_width(clean_one_line(t.substr(0, i)));
  // Text longer than the field holds the cursor on the last column. The width is at least 1 here,
  // so subtracting 1 cannot wrap.
  return term::Position{static_cast<std::uint16_t>(text.x + std::min<std::size_t>(text.width - 1, before)), text.y};
}

}  // namespace tevra::tui

namespace tevra::tui::app {

// Initialised at compile time, so other static objects may use the box while they are being set
// up. Its functions keep no state and read the input from the app they are given.
constinit const Box kAddDirBox{
    .name = "add directory",
    .draw_rank = 7,
    .key_rank = 8,
    .covers_composer = true,
    .open = [](const TuiApp& app) { return app.add_dir_input.has_value(); },
    .rows = add_dir_box_rows,
    .draw =
        [](term::Rect area, term::Frame& frame, TuiApp& app) {
          // Draws first, then sets the cursor only if the field had room to appear.
          render_add_dir_block(area, frame.buffer(), app);
          if (auto cursor = add_dir_cursor_position(area, app)) frame.set_cursor_position(*cursor);
        },
    .keys = takes_every_key<add_dir_keys>,
};

}  // namespace tevra::tui::app
