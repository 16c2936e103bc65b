// The add-directory input, one box of the bottom pane: what it holds, its keys, its rows and its
// drawing. A one-line path editor with folder completion on Tab; Enter checks the path (without
// following links) and hands it to the agent as "/add-dir " and the path. Drawn as a grey box
// with the title, the note on what the agent may do there, the path field, the key hint, an error
// line and the folder completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

struct AddDirInput {
  std::string text;
  std::vector<std::string> suggestions;  // up to 20 folder completions
  std::optional<std::string> error;
  std::size_t cursor = 0;           // a character index into `text`
  std::size_t candidate_index = 0;  // the suggestion last put into `text`
};

// Opens an empty input.
void open_add_dir_box(TuiApp& app);

// The folder a typed text names: "~" and a leading "~/" through `home`, a relative text under
// `working_dir`, an empty one the working directory itself.
std::filesystem::path expand_tilde_path(const std::filesystem::path& working_dir, std::string_view text,
                                        const std::optional<std::filesystem::path>& home);

// Clears the candidates and the error, the candidate index back to 0 (after every edit).
void add_dir_input_reset(AddDirInput& input);
// Tab: the next candidate, or the subfolders of the typed folder matching the typed name.
void add_dir_complete(AddDirInput& input, const std::filesystem::path& working_dir,
                      const std::optional<std::filesystem::path>& home);
// Enter: the slash-command text to send, or none with `error` set.
std::optional<std::string> add_dir_submit(AddDirInput& input, const std::filesystem::path& working_dir,
                                          const std::optional<std::filesystem::path>& home);

void add_dir_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The bottom pane's rows while the input is open: the box, the error line and up to five
// completions.
std::uint16_t add_dir_box_rows(const TuiApp& app, term::Rect area);

// The box in the UI's table of boxes.
extern const Box kAddDirBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

void render_add_dir_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);
// Where the terminal cursor goes in the path field drawn into `area`.
std::optional<term::Position> add_dir_cursor_position(term::Rect area, const app::TuiApp& app);

}  // namespace tevra::tui
