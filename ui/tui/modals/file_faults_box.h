// The start screen that shows the files a start cannot read, in the decision boxes' frame: each
// file with what is wrong with it and what the session would go without, and whether to go on
// without them (or quit and fix them first, which is highlighted first). The list scrolls when it
// does not fit; the question and the answers are always shown. Used by the interactive start road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/config/file_faults.h"
#include "ui/term/buffer.h"
#include "ui/term/error.h"
#include "ui/term/event.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui {

struct FileFaultsBox {
  std::vector<config::FileFault> faults;
  std::size_t cursor = 1;  // 0: go on, 1: quit
  std::size_t scroll = 0;
  app::DecisionKeyGuard keys;  // what became of the keys typed at it, for the hint
};

// Up/Down move the highlight, "1"/"2" highlight that row, Enter answers with it, Esc and Ctrl+C
// quit, PageUp/PageDown scroll the list by `page` lines. The answer when the key gave one.
std::optional<config::FileFaultsAnswer> file_faults_box_key(FileFaultsBox& box, const term::KeyEvent& key,
                                                            std::size_t page);

// The box's lines for an inner area; `page` and `max_scroll` get what the list's window allows.
std::vector<term::Line> file_faults_box_lines(const FileFaultsBox& box, std::size_t inner_width,
                                              std::size_t inner_height, bool light, std::size_t* page = nullptr,
                                              std::size_t* max_scroll = nullptr);

// Runs the box on the alternate screen until it is answered; the end of terminal input quits.
std::expected<config::FileFaultsAnswer, term::TermError> run_file_faults_box(
    const std::vector<config::FileFault>& faults, int in_fd = 0, int out_fd = 1);

}  // namespace tevra::tui
