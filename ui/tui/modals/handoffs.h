// The keys that hand the terminal or some text to the outside for a moment: Ctrl+G edits the
// composer in the user's editor, Enter in the memory picker opens a memory file in the editor or
// the memory folder in the desktop's opener, Alt+Y copies the last answer, Ctrl+V asks for a
// clipboard image, Ctrl+B moves work to the background, and the mouse selects and copies.
// `install_handoff_hooks` puts them into the key hooks the main loop calls.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/process.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/render/color_support.h"

namespace tevra::tui {

class LoopControl;

// How long the opener of a folder is waited for before it is left to run on its own.
inline constexpr std::chrono::milliseconds kOpenerWait{5000};
inline constexpr std::uint32_t kEditFileAttempts = 65536;

// VISUAL, else EDITOR (each when set, valid text and not blank), else "vi", split on white space;
// no shell is involved.
std::vector<std::string> editor_command(const EnvLookup& env);

// A new edit file "tevra-edit-XXXXXX.md" in `dir`: created exclusively, mode 0600, never through
// a symbolic link. The error text on failure.
std::expected<std::filesystem::path, std::string> create_edit_file(const std::filesystem::path& dir,
                                                                   std::string_view contents);

// Runs `argv` on the terminal as its foreground job: the event stream paused, the terminal's
// modes handed over, the program waited for, the modes taken back. The error text when it could
// not be started.
std::expected<platform::ExitStatus, std::string> run_on_terminal(LoopControl& loop, std::vector<std::string> argv);

// Opens a folder with the desktop's opener, waiting at most `wait` for it; one still running then
// is left to run and reaped whenever it ends.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder,
                                             std::chrono::milliseconds wait = kOpenerWait);

void edit_composer(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent& key);
void copy_last_answer(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent& key);
void paste_clipboard_image(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent& key);
// Carries out `memory_open_request` (the memory picker's Enter), if any: the folder is created
// and opened, a file created when missing and edited.
void open_memory_request(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent& key);

// Ctrl+B, Ctrl+G, Ctrl+V, Alt+Y, the mouse, and the memory picker's opening of a row.
void install_handoff_hooks(app::KeyHooks& hooks);

}  // namespace tevra::tui
