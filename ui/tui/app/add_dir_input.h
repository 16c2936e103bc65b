// The add-directory input: a one-line path editor with folder completion on Tab; Enter checks
// the path (without following links) and hands it to the agent as "/add-dir " and the path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ui/term/event.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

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

}  // namespace tevra::tui::app
