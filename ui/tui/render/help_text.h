// The help panel's texts: the overview tab (intro, the shortcut table, a tip), the headings of
// the command tabs and their list lines, and the empty-list texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ui/term/style.h"

namespace tevra::tui {

// The overview tab's lines for `width` columns.
std::vector<term::Line> help_general_lines(std::size_t width);
// The heading lines of a tab: none for the overview, the title and an empty line otherwise.
std::vector<term::Line> help_tab_title_spans(std::uint8_t tab);
// A command list tab's lines when its list is empty.
std::vector<term::Line> help_empty_list_lines(std::uint8_t tab);
// A command's description on one line, cut to `width` columns.
std::string help_entry_description(std::string_view description, std::size_t width);

}  // namespace tevra::tui
