/*
 * Builds the lines of the sub-agent panel from the app's sub-agent entries, then counts or draws
 * them. One builder makes all the lines, and both the row count and the drawing call it, so the
 * height asked for matches what is drawn as long as the app's state stays the same between the two
 * calls. Nothing is cached.
 */
#include "ui/tui/blocks/subagent_panel.h"

#include <algorithm>

#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/tool_cells.h"

namespace tevra::tui {

namespace {

constexpr std::size_t kShownTools = 5;

term::Style grey_dim() { return palette::fg(term::colors::kGray).add(term::mods::kDim); }

}  // namespace

std::vector<term::Line> render_agent_cell(const app::TuiApp& app) {
  std::vector<term::Line> out;
  const std::string working_dir = app.context.working_dir.string();
  for (const app::SubagentEntry& agent : app.subagents) {
    // State 1 gives a green mark and 0 an orange one; any other value stays white, such as 2,
    // which also gets the running notes below.
    term::Color mark = term::colors::kWhite;
    if (agent.state == 1) mark = palette::success_green(false);
    if (agent.state == 0) mark = palette::warning_orange(false);
    term::Line header;
    header.spans.emplace_back("⏺ ", palette::fg(mark).add(term::mods::kBold));
    header.spans.emplace_back("Agent", term::Style{}.add(term::mods::kBold));
    header.spans.emplace_back("(", grey_dim());
    header.spans.emplace_back(clean_one_line(agent.label));
    header.spans.emplace_back(")", grey_dim());
    out.push_back(std::move(header));
    // With 8 tool uses and the panel collapsed, `first` is 3: the line says +3 and uses 4 to 8
    // follow.
    std::size_t first = 0;
    if (agent.tools.size() > kShownTools && !app.tools_expanded) {
      first = agent.tools.size() - kShownTools;
      out.emplace_back("     … +" + std::to_string(first) + " tool uses (ctrl+o to expand)", grey_dim());
    }
    for (std::size_t i = first; i < agent.tools.size(); ++i) {
      const ToolCallEntry& tool = agent.tools[i];
      // The corner belongs to the very first use, so no row has it once earlier uses are folded
      // away.
      const std::string prefix = i == 0 ? "  ⎿  " : "     ";
      const std::string text = tool_display_name(tool.name) + "(" +
                               clean_one_line(tool_args_summary(tool.name, tool.input_summary, working_dir)) + ")";
      term::Style style;
      // The error test comes first so that a failed use stays orange after it finishes.
      if (tool.is_error) {
        style = palette::fg(palette::warning_orange(false));
      } else if (tool.finished) {
        style = grey_dim();
      }
      out.emplace_back(prefix + text, style);
    }
    if (agent.state == 2) {
      out.emplace_back("     Running…", grey_dim());
      out.emplace_back("     (ctrl+b to run in background)", grey_dim());
    }
  }
  return out;
}

std::uint16_t subagent_panel_rows(const app::TuiApp& app, std::uint16_t width) {
  (void)width;
  // Clamped before the cast, since 65536 lines would otherwise wrap to 0 rows.
  return static_cast<std::uint16_t>(std::min<std::size_t>(render_agent_cell(app).size(), 65535));
}

void render_subagent_panel(term::Rect area, term::Buffer& buf, app::TuiApp& app) {
  const std::vector<term::Line> lines = render_agent_cell(app);
  buf.set_lines(area, lines);
}

}  // namespace tevra::tui
