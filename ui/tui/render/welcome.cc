/*
 * Builds the welcome card as styled lines and leaves the drawing to the caller. render_welcome
 * turns the session facts into label and value rows once, then frames them beside a news box or
 * stacks them in a centred column, depending on the width. Sizes are counted in display columns,
 * not bytes, because a Chinese character here takes three bytes and two columns. Besides its
 * arguments the result depends on HOME, and a linked space name interns its URL through the
 * hyperlink module.
 */
#include "ui/tui/render/welcome.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/base/version.h"
#include "ui/tui/render/hyperlink.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

using term::Line;
using term::Span;
using term::Style;

constexpr term::Color kGreen = term::Color::rgb(131, 209, 151);
constexpr term::Color kRed = term::Color::rgb(241, 137, 89);
constexpr std::string_view kGreeting = "欢迎使用Ostrel Pavix";
// The last row is narrower than the others, so logo_line pads rows to 10 columns before centring;
// otherwise their left edges would not line up.
constexpr std::string_view kLogo[] = {"████████", "██    ██", "████████", "██▀▀"};

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string version_text() { return std::string(base::kProductVersionShort); }

// Prefers the display name, then the key, then a fixed text. Blank names and keys starting with
// "[" are passed over, so a name of two spaces with the key "[none]" reaches the fixed text.
std::string space_value(const WelcomeInfo& info) {
  if (info.space_display_name && !trimmed(*info.space_display_name).empty()) return *info.space_display_name;
  const std::string key = trimmed(info.space_key);
  if (!key.empty() && !key.starts_with("[")) return info.space_key;
  return "未绑定";
}

std::string home_relative(const std::string& dir) {
  const char* home = std::getenv("HOME");
  // An empty HOME has to stop here: as an empty prefix it would match any absolute path below and
  // turn "/srv" into "~/srv".
  if (!home || !*home) return dir;
  const std::string h = home;
  if (dir == h) return "~";
  // The slash check keeps sibling folders apart: with HOME "/home/ada", the path "/home/adam"
  // stays whole.
  if (dir.size() > h.size() && dir.starts_with(h) && dir[h.size()] == '/') return "~/" + dir.substr(h.size() + 1);
  return dir;
}

std::string endpoint_host(std::string_view url) {
  if (url.starts_with("https://"))
    url.remove_prefix(8);
  else if (url.starts_with("http://"))
    url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

// n counts pieces, not bytes: a box character takes several bytes in UTF-8, so std::string(n, c)
// could not build a border from it.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::vector<Span> news_row(std::string_view tag, const Style& tag_style, std::string_view text,
                           const Style& text_style) {
  return {Span(std::string(tag), tag_style), Span(" "), Span(std::string(text), text_style)};
}

std::size_t width_of(const std::vector<Span>& spans) { return spans_width(spans); }

Line logo_line(std::string_view row, std::size_t width, bool centre, const Style& style) {
  const std::string padded = pad_right(row, 10);
  return Line(centre ? center_text(padded, width) : padded, style);
}

}  // namespace

std::string center_text(std::string_view text, std::size_t width) {
  const std::size_t w = base::display_width(text);
  if (w > width) return truncate_to_width_ellipsis(text, width);
  const std::size_t left = (width - w) / 2;
  // An odd spare column goes to the right: "ab" in 7 columns gets 5 / 2 = 2 spaces before it and 3
  // after.
  return std::string(left, ' ') + std::string(text) + std::string(width - w - left, ' ');
}

std::vector<Span> truncate_spans(const std::vector<Span>& spans, std::size_t width) {
  std::vector<Span> out;
  std::size_t used = 0;
  for (const Span& s : spans) {
    const std::size_t w = base::display_width(s.content);
    // This test keeps used within width, so width - used below cannot wrap. The first span that
    // does not fit is cut and ends the loop, even if a later one would have fitted.
    if (used + w <= width) {
      out.push_back(s);
      used += w;
      continue;
    }
    out.emplace_back(truncate_to_width_ellipsis(s.content, width - used), s.style);
    break;
  }
  return out;
}

std::vector<std::vector<Span>> welcome_info_rows(const WelcomeInfo& info, const std::optional<GitInfo>& git,
                                                 const Style& label, const Style& value) {
  std::vector<std::vector<Span>> rows;
  auto row = [&](std::string_view name, std::vector<Span> spans) {
    // Padding counts columns: "Daemon：" takes 8 and gets four spaces, while "Pavix 空间：" fills 12
    // and gets none.
    std::vector<Span> r{Span(pad_right(std::string(name) + "：", 12), label)};
    for (Span& s : spans) r.push_back(std::move(s));
    rows.push_back(std::move(r));
  };
  row("版本信息", {Span("v" + version_text(), value)});
  Style space_style = value;
  if (info.space_id && info.endpoint_url) {
    const std::string& url = *info.endpoint_url;
    if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) {
      const std::size_t slash = url.find('/', scheme + 3);
      space_style = intern_hyperlink_url(value, url.substr(0, slash) + "/spaces/" + *info.space_id);
    }
  }
  row("Pavix 空间", {Span(clean_one_line(space_value(info)), space_style)});
  row("工作目录", {Span(clean_one_line(home_relative(info.working_dir)), value)});
  row("Git 分支", {Span(git ? clean_one_line(git->branch) : std::string("—"), value)});
  // Tests for git data, not for changes, so an unchanged tree still shows +0 -0.
  if (git) {
    row("Git 改动", {Span(fmt::format("+{}", git->added), palette::fg(kGreen)), Span(" "),
                     Span(fmt::format("-{}", git->removed), palette::fg(kRed))});
  }
  row("Daemon",
      {Span("● ", palette::fg(kGreen)),
       Span(info.endpoint_url ? clean_one_line(endpoint_host(*info.endpoint_url)) : std::string("默认端点"), value)});
  return rows;
}

std::vector<Line> render_box(std::string_view title, const std::vector<std::vector<Span>>& rows, std::size_t height,
                             std::size_t width, const Style& border, const Style& title_style) {
  std::vector<Line> out;
  // The side borders take four columns; at a smaller width the unsigned subtractions below would
  // wrap.
  if (width < 4) return out;
  Line top;
  top.spans.emplace_back("┌─", border);
  const std::string t = truncate_to_width_ellipsis(" " + std::string(title) + " ", width - 3);
  top.spans.emplace_back(t, title_style);
  const std::size_t tw = base::display_width(t);
  // The corners and first dash take 3 columns and the title tw. At width 12, " Title " takes 7,
  // which leaves 2 dashes.
  top.spans.emplace_back(repeat("─", width - 3 > tw ? width - 3 - tw : 0) + "┐", border);
  out.push_back(std::move(top));
  for (std::size_t i = 0; i < height; ++i) {
    Line line;
    line.spans.emplace_back("│ ", border);
    std::vector<Span> content = i < rows.size() ? truncate_spans(rows[i], width - 4) : std::vector<Span>{};
    const std::size_t cw = width_of(content);
    for (Span& s : content) line.spans.push_back(std::move(s));
    // The padding is worked out after cutting, so the right border stays in one column for short,
    // cut and blank rows alike.
    line.spans.emplace_back(std::string(width - 4 - std::min(cw, width - 4), ' ') + " │", border);
    out.push_back(std::move(line));
  }
  out.emplace_back("└" + repeat("─", width - 2) + "┘", border);
  return out;
}

std::vector<Line> render_welcome(const WelcomeInfo& info, const std::optional<GitInfo>& git, bool light,
                                 std::uint16_t width_in) {
  const Style accent = palette::fg(palette::lavender(light)).add(term::mods::kBold);
  const Style text = palette::fg(palette::strong_text(light)).add(term::mods::kBold);
  const Style label = palette::fg(palette::theme_muted(light));
  const Style value = palette::fg(palette::kMuted);
  const auto rows = welcome_info_rows(info, git, label, value);
  std::vector<Line> out;

  if (width_in > 87) {
    const std::size_t width = width_in;
    out.emplace_back();
    for (std::string_view l : kLogo) out.push_back(logo_line(l, width, true, accent));
    out.emplace_back();
    out.emplace_back(center_text(kGreeting, width), text);
    out.emplace_back();
    out.emplace_back();
    // At 88 columns inner is 84, u is 82 without the gap between the boxes, box 41, pair 84 and
    // the margin 2. At 120 the cap makes them 96, 94, 47 and 96, and the margin 12.
    const std::size_t inner = std::min<std::size_t>(width - 4, 96);
    const std::size_t u = inner >= 2 ? inner - 2 : 0;
    const std::size_t box = u / 2;
    const std::size_t pair = 2 * box + 2;
    const std::size_t rest = width > pair ? width - pair : 0;
    const std::string margin(rest > 1 ? rest / 2 : 0, ' ');
    // Both boxes share one height so that their lines can be joined pairwise. It follows the fact
    // rows, not the news: render_box would drop news entries beyond it.
    const std::size_t height = std::max<std::size_t>(4, rows.size());
    const Style amber = palette::fg(palette::kAmber);
    const Style tip = palette::fg(palette::lavender(light));
    const std::vector<std::vector<Span>> news = {
        news_row("[new]", amber, fmt::format("Ostrel Pavix v{} · 全新首页已上线。", version_text()), value),
        news_row("[tip]", tip, "用 @file 固定上下文，多文件改动更稳。", value),
        news_row("[tip]", tip, "Shift+Tab 切换计划模式。", value),
        news_row("[tip]", tip, "输入 / 调用命令，按 ! 直接跑 shell。", value),
    };
    const auto left = render_box("最新动态", news, height, box, label, value);
    const auto right = render_box("开发信息", rows, height, box, label, value);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
      Line line;
      if (!margin.empty()) line.spans.emplace_back(margin);
      for (const Span& s : left[i].spans) line.spans.push_back(s);
      line.spans.emplace_back("  ");
      for (const Span& s : right[i].spans) line.spans.push_back(s);
      out.push_back(std::move(line));
    }
    return out;
  }

  const std::size_t width = width_in == 0 ? 80 : std::max<std::size_t>(width_in, 2);
  out.emplace_back();
  // Below 10 columns center_text would cut the padded rows with an ellipsis, so they are left
  // uncentred.
  for (std::string_view l : kLogo) out.push_back(logo_line(l, width, width >= 10, accent));
  out.emplace_back();
  out.emplace_back(center_text(kGreeting, width), text);
  out.emplace_back();
  std::size_t widest = 0;
  for (const auto& r : rows) widest = std::max(widest, width_of(r));
  // One indent, taken from the widest row, keeps the labels aligned. A widest row of 31 in 87
  // columns gives 28; a row wider than the screen gives 0 and is cut below.
  const std::size_t indent = (width - std::min(width, widest)) / 2;
  for (const auto& r : rows) {
    Line line(truncate_spans(r, width - indent));
    if (indent > 0) line.spans.insert(line.spans.begin(), Span(std::string(indent, ' ')));
    out.push_back(std::move(line));
  }
  out.emplace_back();
  out.emplace_back(center_text(clean_one_line(info.further_text), width), value);
  out.emplace_back();
  return out;
}

}  // namespace tevra::tui
