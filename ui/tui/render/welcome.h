// The welcome card that opens every transcript of the full-screen UI: logo, greeting, a box of
// news and tips and a box of facts about the session (version, space, folder, git, endpoint).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/style.h"
#include "ui/tui/render/git_info.h"

namespace tevra::tui {

struct WelcomeInfo {
  std::string space_key;
  std::string further_text;  // shown under the facts in the narrow layout
  std::string working_dir;
  std::optional<std::string> space_display_name;
  std::optional<std::string> space_id;
  std::optional<std::string> endpoint_url;
};

// The fact rows: a label padded to 12 columns, then the value.
std::vector<std::vector<term::Span>> welcome_info_rows(const WelcomeInfo& info, const std::optional<GitInfo>& git,
                                                       const term::Style& label, const term::Style& value);

// The card's lines: two boxes side by side above 87 columns, a centred column otherwise.
std::vector<term::Line> render_welcome(const WelcomeInfo& info, const std::optional<GitInfo>& git, bool light,
                                       std::uint16_t width);

// A framed box `width` columns wide with `height` content rows; rows beyond `rows` are blank.
std::vector<term::Line> render_box(std::string_view title, const std::vector<std::vector<term::Span>>& rows,
                                   std::size_t height, std::size_t width, const term::Style& border,
                                   const term::Style& title_style);

// `text` centred in `width` columns (cut with an ellipsis when wider).
std::string center_text(std::string_view text, std::size_t width);

// The spans that fit `width` columns; the one crossing it is cut with an ellipsis.
std::vector<term::Span> truncate_spans(const std::vector<term::Span>& spans, std::size_t width);

}  // namespace tevra::tui
