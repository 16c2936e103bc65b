/*
 * Turns permission requests and questions into rows and styled lines for the prompts. For a
 * permission request, the type of its preview picks the branch that writes a header and then
 * labelled values, each split into lines and cleaned before it becomes a row. The question helpers
 * clean their text first and measure it afterwards, since removed characters must not count
 * towards the width. The small line builders use their text as given, so cleaning is up to the
 * caller. Widths are display columns, not bytes, and nothing here keeps state between calls.
 */
#include "ui/tui/render/prompt_segments.h"

#include <ctime>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/platform/paths.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

using protocol::PermissionRequest;
namespace preview = protocol::preview;

term::Color unanswered_colour(bool light) { return light ? term::colors::kGray : term::colors::kDarkGray; }
term::Color accent_colour(bool light) {
  return light ? term::Color::rgb(172, 166, 255) : term::Color::rgb(127, 118, 255);
}

// Both texts are cleaned here, so callers can pass request data such as a server name or a risk
// reason directly. Without a note the title carries no warning.
PermissionBodyItem header(std::string kind, std::optional<std::string> note = std::nullopt, bool outside = false) {
  return body_item::Title{clean_prompt_text(kind), note ? std::optional(clean_prompt_text(*note)) : std::nullopt,
                          outside};
}

// Splits first and cleans each line after, so every entry is one row's text. The result can be
// empty, and both callers then add one empty line.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto l = next_line_without_cr(text, pos)) out.push_back(clean_prompt_text(*l));
  return out;
}

std::string paths_text(const std::vector<std::string>& items) { return base::join(items, ", "); }

}  // namespace

term::Color prompt_text_colour(bool light) {
  return light ? term::Color::rgb(23, 24, 26) : term::Color::rgb(224, 226, 229);
}

// Only the first line carries the label. A value of "+1\n-2\n~3" gives a field with "+1" and then
// continuations "-2" and "~3".
void push_labelled_value(std::vector<PermissionBodyItem>& rows, std::string_view label, std::string_view value) {
  std::vector<std::string> lines = text_lines(value);
  // front() needs an element, and an empty value still has to show its label, as for a web fetch
  // without a host.
  if (lines.empty()) lines.emplace_back();
  rows.push_back(body_item::Field{clean_prompt_text(label), std::move(lines.front())});
  // Starts at 1 because the first line has already been moved into the field.
  for (std::size_t i = 1; i < lines.size(); ++i) rows.push_back(body_item::Continuation{std::move(lines[i])});
}

std::vector<PermissionBodyItem> permission_body_rows(const PermissionRequest& request) {
  std::vector<PermissionBodyItem> rows;
  // Each branch is compiled only for its own preview type, which is what lets it name members the
  // others lack. A new alternative without a branch falls into the last else and compiles only if
  // it has a `summary`.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, preview::BashCommand>) {
          using Kind = protocol::BashRisk::Kind;
          // Only the outside-workspace case sets the outside flag, and only the warning case shows
          // the risk's own reason text.
          switch (p.risk.kind) {
            case Kind::kNormal: rows.push_back(header("bash")); break;
            case Kind::kWarn: rows.push_back(header("bash", "高风险命令：" + p.risk.reason)); break;
            case Kind::kOutsideWorkspace: rows.push_back(header("bash", "触及工作区外路径", true)); break;
            case Kind::kSensitive: rows.push_back(header("bash", "触及敏感路径或可绕过校验")); break;
          }
          push_labelled_value(rows, "目录", p.cwd);
          // Detail rows depend on the kind: normal and warning commands add none. A sensitive
          // command can also list outside paths, after its own paths and notes.
          const protocol::BashRisk& r = p.risk;
          if (r.kind == Kind::kOutsideWorkspace) {
            if (!r.outside_paths.empty()) push_labelled_value(rows, "工作区外", paths_text(r.outside_paths));
            if (r.uncertain_syntax) push_labelled_value(rows, "备注", "检测到命令替换 — 无法静态验证所有路径");
          } else if (r.kind == Kind::kSensitive) {
            if (!r.sensitive_paths.empty()) push_labelled_value(rows, "敏感路径", paths_text(r.sensitive_paths));
            if (r.flag_bypass) push_labelled_value(rows, "备注", *r.flag_bypass + " 带 flag — 可能绕过路径校验");
            if (r.cd_with_write) push_labelled_value(rows, "备注", "compound 命令含 cd + 写操作 — 静态路径校验不可靠");
            if (!r.outside_paths.empty()) push_labelled_value(rows, "工作区外", paths_text(r.outside_paths));
          }
          // A command that goes on after the call returns is said to: the user is not approving
          // one that ends before the answer.
          if (p.background) push_labelled_value(rows, "运行", "在后台运行：调用立即返回，命令继续运行");
          // Commands get their own row type instead of a labelled value. The first line has "$ "
          // and later ones two spaces, so the text lines up; an empty command still gives one "$ "
          // row.
          std::vector<std::string> lines = text_lines(p.command);
          if (lines.empty()) lines.emplace_back();
          for (std::size_t i = 0; i < lines.size(); ++i)
            rows.push_back(body_item::Command{std::move(lines[i]), i == 0 ? "$ " : "  "});
        } else if constexpr (std::is_same_v<P, preview::FileWrite>) {
          rows.push_back(header("write"));
          push_labelled_value(rows, "路径", p.path);
          push_labelled_value(rows, "变更", p.change_summary);
        } else if constexpr (std::is_same_v<P, preview::FileRead>) {
          // Any access value other than sensitive is shown as a read outside the workspace.
          if (p.access == preview::ReadAccess::kSensitive) {
            rows.push_back(header("read", "触及敏感路径"));
          } else {
            rows.push_back(header("read", "工作区外路径", true));
          }
          push_labelled_value(rows, "路径", p.path);
          push_labelled_value(rows, "工具", request.tool_name);
        } else if constexpr (std::is_same_v<P, preview::Mcp>) {
          rows.push_back(header("mcp " + p.server + "::" + p.original_tool));
          push_labelled_value(rows, "参数", p.args_redacted);
        } else if constexpr (std::is_same_v<P, preview::WebFetch>) {
          rows.push_back(header("web_fetch"));
          push_labelled_value(rows, "网址", p.url);
          // A missing host still gives a row, with an empty value.
          push_labelled_value(rows, "主机", p.host.value_or(""));
        } else if constexpr (std::is_same_v<P, preview::WebSearch>) {
          rows.push_back(header("web_search"));
          push_labelled_value(rows, "查询", p.query);
        } else {
          rows.push_back(header(request.tool_name));
          // The preview's own summary comes first; the request's input summary stands in when it
          // is empty.
          push_labelled_value(rows, "输入", p.summary.empty() ? request.input_summary : p.summary);
        }
      },
      request.preview);
  return rows;
}

// Builds the whole bar first and cuts it afterwards, piece by piece.
term::Line question_tab_bar(const std::vector<QuestionTab>& tabs, std::size_t current, bool only_multi_select,
                            bool submit_focused, bool light, std::size_t width) {
  const term::Style unanswered = term::Style{}.set_fg(unanswered_colour(light));
  const term::Style accent = term::Style{}.set_fg(accent_colour(light)).add(term::mods::kBold);
  std::vector<term::Span> pieces;
  pieces.emplace_back(" ");
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    term::Style style = unanswered;
    // The current tab has the accent even when answered. Once Submit has the focus, that tab falls
    // back to its answered or unanswered style, so a single piece is highlighted.
    if (i == current && !submit_focused) {
      style = accent;
    } else if (tabs[i].answered) {
      style = term::Style{}.set_fg(prompt_text_colour(light));
    }
    pieces.emplace_back(truncate_display_width(clean_prompt_text(tabs[i].header), 12), style);
    pieces.emplace_back("   ");
  }
  if (tabs.size() > 1 || (tabs.size() == 1 && only_multi_select))
    pieces.emplace_back("Submit", submit_focused ? accent : unanswered);
  // Whole pieces are dropped from the end, never part of one, leaving a column for "…". With tabs
  // One, Two, Three and Four at width 17 the room is 16: the pieces up to the gap after Two take
  // 13 columns, and adding Three would make 18. Width 0 leaves an empty line.
  if (spans_width(pieces) > width) {
    const std::size_t room = width > 0 ? width - 1 : 0;
    while (!pieces.empty() && spans_width(pieces) > room) pieces.pop_back();
    if (width > 0) pieces.emplace_back("…", unanswered);
  }
  return term::Line(std::move(pieces));
}

std::vector<std::string> wrap_question_text(std::string_view text, std::size_t width, std::size_t max_lines) {
  std::vector<std::string> lines;
  // A limit of zero must return here, because the cut below uses lines.back() after resizing.
  if (width == 0 || max_lines == 0) return lines;
  // The question's own line breaks stay: a list or a code line in it reads as written.
  const std::string clean = clean_prompt_lines(text);
  for (const LineRange& r : wrap_to_width(clean, width)) lines.push_back(clean.substr(r.start, r.end - r.start));
  // The "…" is added before cutting, so it shows even when the last line had room. At width 10
  // "cccc dddd" becomes "cccc dddd…"; at width 6 "eryver" loses a letter and becomes "eryve…".
  if (lines.size() > max_lines) {
    lines.resize(max_lines);
    std::string& last = lines.back();
    last = truncate_display_width(last + "…", width);
  }
  return lines;
}

std::string truncate_display_width(std::string_view text, std::size_t width) {
  return truncate_to_width_ellipsis(text, width);
}

void pad_line_to_width(term::Line& line, std::size_t width, const term::Style& style) {
  // A line already at or over the width is left alone; without the check below, the unsigned
  // subtraction would wrap to a huge count.
  const std::size_t w = line_display_width(line);
  if (w < width) line.spans.emplace_back(std::string(width - w, ' '), style);
}

// Appended in a loop because "─" is several bytes, and the string constructor can repeat only a
// single char.
term::Line separator_line(std::size_t width) {
  std::string bar;
  for (std::size_t i = 0; i < width; ++i) bar += "─";
  return term::Line(std::move(bar), term::Style{}.set_fg(kSeparatorColour));
}

// The label is not cut, so one wider than the row makes the line wider too. Only a selected row is
// padded to the full width.
term::Line option_row(std::string_view label, bool selected, std::size_t width, bool light) {
  term::Line line;
  if (selected) {
    const term::Style bar = term::Style{}.set_fg(term::colors::kWhite).set_bg(kSeparatorColour);
    line.spans.emplace_back("  ", bar);
    // Bold goes on a copy of the style, so the padding that follows keeps the plain bar style.
    line.spans.emplace_back(std::string(label), term::Style(bar).add(term::mods::kBold));
    pad_line_to_width(line, width, bar);
  } else {
    line.spans.emplace_back("  ");
    line.spans.emplace_back(std::string(label), term::Style{}.set_fg(prompt_text_colour(light)));
  }
  return line;
}

term::Line block_title_line(std::string_view text, bool light) {
  term::Line line;
  line.spans.emplace_back("  ");
  line.spans.emplace_back(std::string(text), term::Style{}.set_fg(prompt_text_colour(light)).add(term::mods::kBold));
  return line;
}

std::string pad_right(std::string_view text, std::size_t columns) {
  std::string out(text);
  const std::size_t w = base::display_width(out);
  if (w < columns) out.append(columns - w, ' ');
  return out;
}

std::size_t spans_width(const std::vector<term::Span>& spans) {
  std::size_t w = 0;
  for (const term::Span& s : spans) w += s.width();
  return w;
}

// The working directory is tried before the home folder, so a project inside the home folder shows
// as "./".
std::string short_display_path(std::string_view path, std::string_view working_dir) {
  // Returns the part of the path below base, or nothing when the path is not under it. A path
  // equal to base gives an empty rest, so the working directory itself shows as "./".
  auto under = [&](std::string_view base) -> std::optional<std::string_view> {
    if (base.empty()) return std::nullopt;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    if (!path.starts_with(base)) return std::nullopt;
    std::string_view rest = path.substr(base.size());
    if (rest.empty()) return rest;
    // The match must end at a folder boundary: "/wx/a" starts with "/w" but is not inside it. The
    // root is exempt because its slash is already part of the base.
    if (rest.front() != '/' && base != "/") return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
  };
  if (auto rest = under(working_dir)) return "./" + std::string(*rest);
  if (auto home = platform::home_dir()) {
    const std::string h = home->string();
    if (auto rest = under(h)) return "~/" + std::string(*rest);
  }
  return std::string(path);
}

std::string local_time_delayed_format(std::chrono::system_clock::time_point instant, const char* pattern) {
  const std::time_t t = std::chrono::system_clock::to_time_t(instant);
  std::tm tm{};
  // localtime_r fills the caller's own struct, whereas localtime shares one buffer between calls.
  // A failed conversion gives an empty string.
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[128];
  // strftime returns 0 when the result does not fit in the buffer, whose contents are then
  // unspecified. Building the string from the count gives an empty one in that case.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::optional<std::pair<std::size_t, std::size_t>> collapsed_text_stats(std::size_t line_count,
                                                                        std::size_t char_count) {
  // Either limit is enough. Six lines already count, but exactly 200 characters do not: (5, 200)
  // gives nothing and (1, 201) gives the pair.
  if (line_count >= 6 || char_count > 200) return std::pair{line_count, char_count};
  return std::nullopt;
}

}  // namespace tevra::tui
