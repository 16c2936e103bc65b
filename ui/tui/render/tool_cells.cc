/*
 * Turns recorded tool calls into styled terminal lines: one cell per call, a folded cell for
 * several calls of one tool, and a folded summary for a group of reads. A call's state is read
 * from its flags and, for shell commands, from the JSON in its result lines, so several helpers
 * parse that result again. Flags are tested in a fixed order, because a call can carry more than
 * one. render_tool_call_cell builds lines without regard to width; the two group functions fit
 * them or wrap their own text. Text from tools is cleaned of control sequences before it goes into
 * a span, and expanded cells lift the limits on body lines.
 */
#include "ui/tui/render/tool_cells.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/registry.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

using nlohmann::json;

constexpr std::size_t kShellLines = 10;
constexpr std::size_t kDiffLines = 6;
constexpr std::size_t kWrittenLines = 3;

term::Style ok_style() { return term::Style{}.set_fg(term::Color::rgb(131, 209, 151)).add(term::mods::kBold); }
term::Style failed_style() { return term::Style{}.set_fg(term::Color::rgb(241, 137, 89)).add(term::mods::kBold); }
term::Style error_text() { return term::Style{}.set_fg(term::Color::rgb(241, 137, 89)); }
// Bit 2 of the tick switches the dimming, so the bullet is bright for four ticks and dim for the
// next four. Passing 0 gives a steady bright one.
term::Style running_style(std::uint32_t tick) {
  term::Style s = term::Style{}.set_fg(term::Color::rgb(127, 118, 255)).add(term::mods::kBold);
  if (tick & 4u) s.add(term::mods::kDim);
  return s;
}
term::Style muted() { return term::Style{}.set_fg(term::colors::kGray).add(term::mods::kDim); }
term::Style tail_style() { return term::Style{}.set_fg(term::colors::kDarkGray); }
term::Style bold() { return term::Style{}.add(term::mods::kBold); }
term::Style plain() { return term::Style{}; }

constexpr std::string_view kHook = "  ⎿ ";
constexpr std::string_view kAwaiting = "waiting for approval";

// The first match wins, so the order is the rule: a cancelled call stays grey even if it is also
// marked as an error. The background test must come before the plain finished one, or a command
// that still runs would get the green bullet.
term::Style status_style(const ToolCallEntry& e, std::uint32_t tick) {
  if (e.cancelled) return muted();
  if (e.is_error) return failed_style();
  if (e.moved_to_background) return muted();
  // A command still running in the background is not done (steady: no turn animates it).
  if (e.finished && !e.background_end && background_pid(e)) return running_style(0);
  if (e.finished) return ok_style();
  // Not started yet: steady, as nothing runs.
  if (e.awaiting_decision) return running_style(0);
  return running_style(tick);
}

// "running", or "waiting for approval" for a call that has not started.
std::string_view unfinished_word(const ToolCallEntry& e) { return e.awaiting_decision ? kAwaiting : "running"; }

constexpr std::string_view kMovedToBackground = "interrupted · handed to the background agent";
constexpr std::string_view kCancelled = "cancelled";

bool is_shell_tool(std::string_view n) { return tools::tool_traits(n).runs_command(); }

// The shell result's JSON fields the status of a command depends on.
struct BashStatus {
  std::optional<std::int64_t> exit_code;
  bool timed_out = false;
};

// Declared early because command_failed needs it, while its body relies on joined_output further
// down.
std::optional<BashStatus> bash_status(const ToolCallEntry& e);

// A shell command failed when its result was an error, or when it timed out or exited with a
// status other than 0: a group and a single cell judge a command alike.
bool command_failed(const ToolCallEntry& e) {
  // Cancelled comes first, so a stopped call is not counted as failed even when its result is an
  // error.
  if (e.cancelled) return false;
  if (e.is_error) return true;
  if (!e.finished || !is_shell_tool(e.name)) return false;
  const auto status = bash_status(e);
  // A result that is not a JSON object gives no status and therefore no failure. A missing exit
  // code does not count as one either.
  return status && (status->timed_out || (status->exit_code && *status->exit_code != 0));
}

std::string first_nonblank_output(const ToolCallEntry& e, std::size_t chars);

// "exit N" or "timed out" for a failed shell command; the error's first line for one that never
// ran (refused, or it could not start).
std::string bash_failure_summary(const ToolCallEntry& e) {
  // The timeout is asked first because such a result may carry an exit code as well, which would
  // hide the reason.
  if (const auto status = bash_status(e); status && status->timed_out) return "timed out";
  if (auto exit = bash_exit_summary(e)) return *exit;
  if (e.is_error) return first_nonblank_output(e, 60);
  return "exit ?";
}

bool is_edit_tool(std::string_view n) { return tools::tool_traits(n).edits_part(); }
bool is_read_tool(std::string_view n) { return tools::tool_traits(n).reads_file_text; }

// Exceptions are turned off: malformed text gives a discarded value, for which is_object() is
// false. Callers therefore check the type before they look up a member.
json parse_input(std::string_view text) { return json::parse(text, nullptr, false); }

// The result is stored as separate lines, but its JSON may span several of them, so they are
// joined with line feeds before parsing. No line feed follows the last one.
std::string joined_output(const ToolCallEntry& e) {
  std::string out;
  for (std::size_t i = 0; i < e.result_lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += e.result_lines[i].text;
  }
  return out;
}

// "↳ running in the background (pid 42)", or once it ended there "↳ ended in the background (pid
// 42, exit code 3)": a call that returned while its command goes on does not read as done.
term::Line background_line(const ToolCallEntry& e, std::string_view pid, bool first) {
  term::Line l;
  // The hook opens the body only when no output stands above this line; otherwise four spaces
  // align it with the output rows.
  l.spans.emplace_back(first ? std::string(kHook) : std::string("    "), muted());
  if (!e.background_end) {
    l.spans.emplace_back(fmt::format("running in the background (pid {})", pid), running_style(0));
    return l;
  }
  const std::string& outcome = *e.background_end;
  // A command ended with "killed" is shown as quietly as one with exit code 0; any other outcome,
  // an empty one included, gets the failure colour.
  const bool clean = outcome == "exit code 0" || outcome == "killed";
  l.spans.emplace_back(fmt::format("ended in the background (pid {}, {})", pid, outcome.empty() ? "ended" : outcome),
                       clean ? muted() : failed_style());
  return l;
}

std::optional<BashStatus> bash_status(const ToolCallEntry& e) {
  const json value = parse_input(base::trim_ws(joined_output(e)));
  // Empty, malformed and non-object results all give nullopt, which differs from a status whose
  // fields were absent: there exit_code is empty and timed_out is false.
  if (!value.is_object()) return std::nullopt;
  BashStatus status;
  if (auto it = value.find("exit_code"); it != value.end() && it->is_number_integer())
    status.exit_code = it->get<std::int64_t>();
  if (auto it = value.find("timed_out"); it != value.end() && it->is_boolean()) status.timed_out = it->get<bool>();
  return status;
}

// Searches from the back, so the latest diff wins when a call has several. The pointer refers into
// diffs and is valid only while that container is unchanged; null means that no diff was recorded
// for the call.
const protocol::FileDiff* diff_for(const ToolCallEntry& e, const FileDiffs& diffs) {
  for (auto it = diffs.rbegin(); it != diffs.rend(); ++it)
    if (it->tool_call_id == e.id) return &*it;
  return nullptr;
}

std::string first_nonblank_output(const ToolCallEntry& e, std::size_t chars) {
  for (const StyledParagraph& p : e.result_lines) {
    const std::string_view t = base::trim_ws(p.text);
    // The cut is made after cleaning, so escape sequences do not use up the limit, which counts
    // characters rather than columns.
    if (!t.empty()) return ui_truncate_chars_ellipsis(clean_one_line(t), chars);
  }
  return "tool failed";
}

// A failed call's whole output, expanded: the first line after the hook, the others under it,
// then the elapsed label. The lines are laid out at the cell's width when drawn, never cut.
std::vector<term::Line> failure_lines(const ToolCallEntry& e);

// Adds the label to the last line rather than on a line of its own, so call it once the body is
// complete. An empty body or an empty label changes nothing.
void append_elapsed(std::vector<term::Line>& lines, const ToolCallEntry& e) {
  const std::string label = elapsed_label(e);
  if (!label.empty() && !lines.empty()) lines.back().spans.emplace_back(label, muted());
}

// "  ⎿ " and a text, then the elapsed label.
term::Line result_line(std::string text, const term::Style& style, const ToolCallEntry& e) {
  term::Line l;
  l.spans.emplace_back(std::string(kHook), muted());
  l.spans.emplace_back(std::move(text), style);
  const std::string label = elapsed_label(e);
  if (!label.empty()) l.spans.emplace_back(label, muted());
  return l;
}

std::vector<term::Line> failure_lines(const ToolCallEntry& e) {
  // Blank lines are trimmed only at both ends; those in the middle are part of the message and
  // stay. If nothing is left, a fixed text takes their place, so the result always has at least
  // one line for the elapsed label.
  std::vector<std::string> texts;
  for (const StyledParagraph& p : e.result_lines) texts.push_back(clean_span_text(p.text));
  while (!texts.empty() && base::trim_ws(texts.back()).empty()) texts.pop_back();
  while (!texts.empty() && base::trim_ws(texts.front()).empty()) texts.erase(texts.begin());
  if (texts.empty()) texts.emplace_back("tool failed");
  std::vector<term::Line> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    term::Line l;
    l.spans.emplace_back(i == 0 ? std::string(kHook) : std::string("    "), muted());
    l.spans.emplace_back(std::move(texts[i]), error_text());
    out.push_back(std::move(l));
  }
  append_elapsed(out, e);
  return out;
}

// The lead is the indent that puts the note under the body rows: four spaces for shell output,
// seven for file previews.
std::string more_lines(std::string_view lead, std::size_t n) {
  return fmt::format("{}… +{} lines (ctrl-o to expand)", lead, n);
}

// Each line is first laid out as a terminal would show it, so a progress bar redrawn with carriage
// returns becomes its final state. Blank lines at the end are dropped here, before counting, and
// so do not show up in the "+N lines" note.
std::vector<std::string> output_split(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (auto l = next_line_without_cr(text, pos)) lines.push_back(as_terminal_line(*l));
  while (!lines.empty() && base::trim_ws(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Shell output lines, at most ten unless expanded; the first body line opens with the hook.
void render_output_lines(std::vector<term::Line>& out, const std::vector<std::string>& lines, const term::Style& base,
                         bool expanded) {
  // The limit holds for one call of this function: bash_body calls it for stdout and again for
  // stderr, so each may show ten lines. With 25 lines folded, 10 are shown and the note says +15.
  const std::size_t shown = expanded ? lines.size() : std::min(lines.size(), kShellLines);
  for (std::size_t i = 0; i < shown; ++i) {
    term::Line l;
    // out is shared by both streams. Testing it instead of i == 0 gives the hook to the first line
    // of the whole body, so stderr after stdout does not open with a second hook.
    l.spans.emplace_back(out.empty() ? std::string(kHook) : std::string("    "), muted());
    // ansi_line keeps the colours the program printed and lays them over the base style, so
    // uncoloured stderr text gets the error colour.
    term::Line body = ansi_line(lines[i], base);
    l.spans.insert(l.spans.end(), body.spans.begin(), body.spans.end());
    out.push_back(std::move(l));
  }
  if (shown < lines.size()) out.emplace_back(more_lines("    ", lines.size() - shown), muted());
}

// "  ⎿ interrupted · handed to the background agent" for a call whose turn went to the background.
term::Line moved_line() {
  term::Line l;
  l.spans.emplace_back(std::string(kHook), muted());
  l.spans.emplace_back(std::string(kMovedToBackground), muted());
  return l;
}

// An error result under the hook: its first line (cut) folded, every line expanded.
std::vector<term::Line> error_body(const ToolCallEntry& e, std::size_t chars, bool expanded) {
  // A stopped call did not fail: it says so, quietly.
  if (e.cancelled) return {result_line(std::string(kCancelled), muted(), e)};
  if (expanded) return failure_lines(e);
  return {result_line(first_nonblank_output(e, chars), error_text(), e)};
}

// Builds the body of a shell command from its result. Handed-over and unfinished calls return
// early with one line. Otherwise the result is taken apart as JSON, both streams are added to one
// body, and a closing line follows where needed: the background state, a failure status, or "Done"
// when nothing else was shown. The elapsed label goes on last because it attaches to whatever line
// ends the body.
std::vector<term::Line> bash_body(const ToolCallEntry& e, bool expanded) {
  std::vector<term::Line> body;
  if (e.moved_to_background) {
    body.push_back(moved_line());
    return body;
  }
  if (!e.finished) {
    term::Line l;
    l.spans.emplace_back(std::string(kHook), muted());
    l.spans.emplace_back(std::string(unfinished_word(e)), plain());
    body.push_back(std::move(l));
    return body;
  }
  const std::string joined = joined_output(e);
  // Only an object counts as a structured result. Output such as "42" is valid JSON too, but falls
  // through to the branch that shows the text as it is.
  const json value = parse_input(base::trim_ws(joined));
  std::string out_text, err_text;
  std::optional<std::int64_t> exit_code;
  bool timed_out = false, show_status = false;
  if (value.is_object()) {
    // Each field is checked for its type before it is read, since get would throw on a mismatch. A
    // missing or odd field keeps its default, so one bad field does not hide the others.
    if (auto it = value.find("stdout"); it != value.end() && it->is_string()) out_text = it->get<std::string>();
    if (auto it = value.find("stderr"); it != value.end() && it->is_string()) err_text = it->get<std::string>();
    if (auto it = value.find("exit_code"); it != value.end() && it->is_number_integer())
      exit_code = it->get<std::int64_t>();
    if (auto it = value.find("timed_out"); it != value.end() && it->is_boolean()) timed_out = it->get<bool>();
    // A status line appears for an error, a timeout or a nonzero exit. A successful command, or
    // one whose result has no exit code and no error, goes without.
    show_status = e.is_error || timed_out || (exit_code && *exit_code != 0);
  } else if (e.is_error) {
    // Not the command's answer: it never ran (refused, or it could not start). The error says
    // what happened; there is no exit status to show.
    return error_body(e, 120, expanded);
  } else {
    out_text = joined;
  }
  render_output_lines(body, output_split(out_text), plain(), expanded);
  render_output_lines(body, output_split(err_text), error_text(), expanded);
  // This return comes before the status and the "Done" line, because neither is true of a command
  // that was left to run on in the background.
  if (const auto pid = background_pid(e)) {
    body.push_back(background_line(e, *pid, body.empty()));
    append_elapsed(body, e);
    return body;
  }
  if (show_status) {
    // The timeout takes precedence over the exit code. "exit ?" covers an error whose result has
    // no integer exit code.
    const std::string text = timed_out ? "✗ timed out"
                                       : (exit_code ? fmt::format("✗ exit {}", *exit_code) : std::string("✗ exit ?"));
    term::Line l;
    l.spans.emplace_back(body.empty() ? std::string(kHook) : std::string("    "), muted());
    l.spans.emplace_back(text, failed_style());
    body.push_back(std::move(l));
  }
  // A command that succeeded without output would otherwise leave its header without any body.
  if (body.empty()) {
    term::Line l;
    l.spans.emplace_back(std::string(kHook), muted());
    l.spans.emplace_back("Done", muted());
    body.push_back(std::move(l));
  }
  append_elapsed(body, e);
  return body;
}

// Shows the start of the written file from its diff. Without a diff only the line count stored in
// the call is available, so the body is a single line. Nothing here looks at the call's state:
// render_tool_call_cell sends only finished calls without an error or a handover.
std::vector<term::Line> write_body(const ToolCallEntry& e, std::string_view cwd, const FileDiffs& diffs,
                                   bool expanded) {
  std::vector<term::Line> body;
  const protocol::FileDiff* d = diff_for(e, diffs);
  if (!d) {
    body.push_back(result_line(fmt::format("{} 行写入", e.line_count), muted(), e));
    return body;
  }
  auto preview = new_side_lines(d->hunks);
  // Lines are ordered by their number in the new file; a stable sort leaves entries with equal
  // numbers in the order of the hunks.
  std::stable_sort(preview.begin(), preview.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string path = clean_one_line(relative_display_path(d->path.string(), cwd));
  body.push_back(result_line(
      fmt::format("Wrote {} {} to {}", preview.size(), preview.size() < 2 ? "line" : "lines", path), muted(), e));
  // The number column is as wide as the largest number in the whole preview, not just in the shown
  // part. With a largest number of 120 it has 3 digits, and 7 is padded to "  7".
  std::uint64_t largest = 0;
  for (const auto& p : preview) largest = std::max(largest, p.first);
  const std::size_t digits = std::to_string(largest).size();
  const std::size_t shown = expanded ? preview.size() : std::min(preview.size(), kWrittenLines);
  for (std::size_t i = 0; i < shown; ++i) {
    term::Line l;
    l.spans.emplace_back(fmt::format("       {:>{}}  ", preview[i].first, digits), muted());
    l.spans.emplace_back(clean_span_text(preview[i].second), plain());
    body.push_back(std::move(l));
  }
  if (shown < preview.size()) body.emplace_back(more_lines("       ", preview.size() - shown), muted());
  return body;
}

std::vector<term::Line> edit_body(const ToolCallEntry& e, std::string_view cwd, const FileDiffs& diffs, bool expanded) {
  std::vector<term::Line> body;
  const protocol::FileDiff* d = diff_for(e, diffs);
  if (!d) {
    body.push_back(result_line(fmt::format("{} 行", e.line_count), muted(), e));
    return body;
  }
  const std::string path = clean_one_line(relative_display_path(d->path.string(), cwd));
  // The counts in the header come from the diff's statistics, so they cover the whole change even
  // when only six of its lines are shown.
  const auto a = d->stats.lines_added, r = d->stats.lines_removed;
  body.push_back(result_line(fmt::format("Updated {} with {} {} and {} {}", path, a, a == 1 ? "addition" : "additions",
                                         r, r == 1 ? "removal" : "removals"),
                             muted(), e));
  std::size_t total = 0, shown = 0;
  for (const protocol::DiffHunk& h : d->hunks) {
    for (const std::string& line : h.lines) {
      if (line.empty()) continue;
      const char mark = line.front();
      if (mark != ' ' && mark != '+' && mark != '-') continue;
      // total goes on counting across all hunks after the limit is reached, which is why the loop
      // continues instead of stopping. The note below needs the difference: 20 lines with 6 shown
      // give +14.
      ++total;
      if (!expanded && shown >= kDiffLines) continue;
      ++shown;
      term::Style s = mark == '+' ? term::Style{}.set_fg(term::Color::rgb(131, 209, 151))
                                  : (mark == '-' ? error_text() : muted());
      term::Line l;
      l.spans.emplace_back("       ", muted());
      l.spans.emplace_back(mark == '+' ? "+ " : (mark == '-' ? "- " : "  "), s);
      // The mark is cut off here because the span before it already shows it, followed by a space.
      l.spans.emplace_back(clean_span_text(std::string_view(line).substr(1)), s);
      body.push_back(std::move(l));
    }
  }
  if (shown < total) body.emplace_back(more_lines("       ", total - shown), muted());
  return body;
}

// The one-line result for a tool that supplies no label itself. The traits are tried from specific
// to general, so a tool that matches several is described by the first; an edit gives its added
// and removed lines if its diff is known.
std::string default_summary(const ToolCallEntry& e, const FileDiffs& diffs) {
  const std::string_view n = e.name;
  const tools::ToolTraits& traits = tools::tool_traits(n);
  if (traits.reads_file_text) return fmt::format("{} 行", e.line_count);
  if (traits.writes_whole_file) return fmt::format("{} 行写入", e.line_count);
  if (traits.edits_part()) {
    if (const protocol::FileDiff* d = diff_for(e, diffs))
      return fmt::format("+{} -{}", d->stats.lines_added, d->stats.lines_removed);
    return fmt::format("{} 行", e.line_count);
  }
  if (!traits.result_unit.empty()) return fmt::format("{} {}", e.line_count, traits.result_unit);
  if (traits.runs_command()) {
    if (auto s = bash_exit_summary(e)) return *s;
    return fmt::format("{} 行", e.line_count);
  }
  return fmt::format("ok {} 行", e.line_count);
}

// Body for tools that are neither shell commands nor finished writes: a single line under the
// hook, except for an expanded error, which may take many. Handover is tested before the
// unfinished state, so a call that was interrupted and handed over does not read as running.
std::vector<term::Line> other_body(const ToolCallEntry& e, const FileDiffs& diffs, bool expanded) {
  std::vector<term::Line> body;
  if (e.moved_to_background) {
    body.push_back(moved_line());
  } else if (!e.finished) {
    body.push_back(result_line(std::string(unfinished_word(e)), e.is_error ? error_text() : plain(), e));
  } else if (e.is_error) {
    return error_body(e, 80, expanded);
  } else {
    std::optional<std::string> label;
    // A label from the registered tool wins over the generic summary. It is cleaned because it may
    // hold text that came from the result.
    if (tools::ToolHandle tool = tools::tool_registry_get(e.name)) label = tool->result_label();
    body.push_back(result_line(label ? clean_one_line(*label) : default_summary(e, diffs), muted(), e));
  }
  return body;
}

// `text` wrapped at the width less the wider of the first prefix and four spaces; the first row
// starts with `first_prefix`, later ones with four spaces, both in `prefix_style`. `styles` lie
// over the text.
std::vector<term::Line> render_prefixed_text(std::string_view text, std::size_t width, std::string_view first_prefix,
                                             const term::Style& prefix_style, const term::Style& text_style,
                                             const std::vector<StyleRange>& styles = {}) {
  // Continuation rows are indented by four columns, so the text width must allow for the wider of
  // the two prefixes. With "⎿ " (2 columns) at width 40 the text gets 36. A width no larger than
  // the prefix falls back to 1 column, which also keeps the unsigned subtraction from wrapping.
  const std::size_t pw = std::max<std::size_t>(base::display_width(first_prefix), 4);
  const auto ranges = wrap_to_width(text, width > pw ? width - pw : 1);
  std::vector<term::Line> out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    term::Line l;
    l.spans.emplace_back(i == 0 ? std::string(first_prefix) : std::string("    "), prefix_style);
    // The ranges and the styles are both byte offsets into the same text, so a style that crosses
    // a row break is split over the rows.
    auto spans = styled_spans_for_range(text, ranges[i].start, ranges[i].end, text_style, styles, {});
    l.spans.insert(l.spans.end(), spans.begin(), spans.end());
    out.push_back(std::move(l));
  }
  return out;
}

// The lines are taken by value and moved out, so a temporary result is added without copying its
// spans.
void append_lines(std::vector<term::Line>& out, std::vector<term::Line> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Gives nullopt alike for input that is not an object, an absent key and a value of another type.
// The integer variant follows the same rule and does not convert a number written as a string.
std::optional<std::string> input_string(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> input_integer(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The registry is asked first; the three names below it have verbs although they may not be
// registered. nullopt makes read_group_title count the call among the "more" ones.
std::optional<tools::ActivityVerbs> verbs_of(std::string_view name) {
  if (tools::ToolHandle tool = tools::tool_registry_get(name)) return tool->activity_verbs();
  if (name == "find_definition" || name == "find_callers" || name == "outline")
    return tools::ActivityVerbs{"inspecting", "inspected"};
  return std::nullopt;
}

// Keyed on the present form of the verb, so callers must pass verbs.present even when they print
// the past form. Unknown verbs count "calls".
std::pair<std::string_view, std::string_view> noun_for(std::string_view participle) {
  if (participle == "reading" || participle == "editing" || participle == "writing") return {"file", "files"};
  if (participle == "listing") return {"directory", "directories"};
  if (participle == "searching") return {"pattern", "patterns"};
  if (participle == "inspecting") return {"symbol", "symbols"};
  return {"call", "calls"};
}

// A call of a read group that gave nothing to count: it failed, was refused, or went to the
// background with its turn.
bool left_out(const ToolCallEntry& e) { return e.is_error || e.moved_to_background || e.cancelled; }

bool file_section_failed(const ToolCallEntry& e, std::string_view path);

// The files of a call reading many whose sections of the result are errors: the call did not
// fail, but those files were not read.
std::uint64_t failed_file_count(const ToolCallEntry& e) {
  const std::string_view list = tools::tool_traits(e.name).path_list_member;
  // Calls that were left out return 0, because left_out_note counts them as a whole; counting
  // their files too would report the same failure twice. Tools that read one file have no list
  // member and return here as well.
  if (list.empty() || !e.finished || left_out(e)) return 0;
  const json input = parse_input(e.input_summary);
  if (!input.is_object()) return 0;
  const auto it = input.find(list);
  if (it == input.end() || !it->is_array()) return 0;
  std::uint64_t failed = 0;
  for (const auto& f : *it) {
    // Each element of the list must be an object with a string "path"; others are passed over.
    const auto path = input_string(f, "path");
    if (path && file_section_failed(e, *path)) ++failed;
  }
  return failed;
}

// The files a call read: its file count less those that failed.
std::uint64_t files_read(const ToolCallEntry& e) {
  const std::uint64_t files = read_files_count(e.name, e.input_summary);
  const std::uint64_t failed = failed_file_count(e);
  // The comparison keeps the unsigned subtraction from wrapping below zero.
  return files > failed ? files - failed : 0;
}

// " · 1 failed", " · 2 denied", " · moved to background": what the calls left out of a read
// group's counts came to.
std::string left_out_note(const std::vector<ToolCallEntry>& entries) {
  std::size_t denied = 0, failed = 0, cancelled = 0, moved = 0;
  for (const auto& e : entries) {
    // Single files that failed inside a successful call are added to the failed calls, so one call
    // with 2 bad files and one failed call read as "3 failed". Below, each call falls into at most
    // one class, with handover first and a plain error last.
    failed += failed_file_count(e);
    if (e.moved_to_background) {
      ++moved;
    } else if (e.cancelled) {
      ++cancelled;
    } else if (call_denied(e)) {
      ++denied;
    } else if (e.is_error) {
      ++failed;
    }
  }
  std::string note;
  if (failed > 0) note += fmt::format(" · {} failed", failed);
  if (denied > 0) note += fmt::format(" · {} denied", denied);
  if (cancelled > 0) note += fmt::format(" · {} {}", cancelled, kCancelled);
  // Only the calls still running were handed over: the count says so when some had finished.
  if (moved == entries.size()) {
    note += " · " + std::string(kMovedToBackground);
  } else if (moved > 0) {
    note += fmt::format(" · {} {}", moved, kMovedToBackground);
  }
  return note;
}

// Builds the headline of a folded read group. If every tool reads files, it gives totals, as in
// "Read · 3 files · 120 lines". Otherwise the calls are grouped by verb into phrases, as in "Read
// 2 files, searched 1 pattern". Finished groups then name what was left out, while open ones end
// in "…".
std::string read_group_title(const std::vector<ToolCallEntry>& entries, bool done) {
  const bool all_read = std::all_of(entries.begin(), entries.end(),
                                    [](const ToolCallEntry& e) { return is_read_tool(e.name); });
  const bool all_left_out = std::all_of(entries.begin(), entries.end(), left_out);
  std::string title;
  // A single call that gave nothing would only produce zero counts, so its name and its fate are
  // the whole title. The conditions are ordered as in left_out_word.
  if (done && all_left_out && entries.size() == 1) {
    // One call that did not run to its result: its name and what became of it.
    const ToolCallEntry& e = entries.front();
    return tool_display_name(e.name) + (e.moved_to_background ? " · " + std::string(kMovedToBackground)
                                        : e.cancelled         ? " " + std::string(kCancelled)
                                        : call_denied(e)      ? " denied"
                                                              : " failed");
  }
  if (all_read) {
    std::uint64_t files = 0, lines = 0;
    for (const auto& e : entries) {
      // Calls without a usable result add neither files nor lines; once the group is done, the
      // note at the end accounts for them.
      if (left_out(e)) continue;
      files += files_read(e);
      lines += e.line_count;
    }
    title = "Read · " + count_noun(files, "file", "files");
    if (lines != 0) title += " · " + count_noun(lines, "line", "lines");
  } else {
    struct Group {
      tools::ActivityVerbs verbs;
      std::uint64_t files = 0;
    };
    std::vector<Group> groups;
    std::uint64_t other_files = 0, other_calls = 0;
    for (const auto& e : entries) {
      // While the group is open, left-out calls stay in the phrases, as no note mentions them yet.
      // Once it is done, they move to the note.
      if (done && left_out(e)) continue;
      const std::uint64_t files = files_read(e);
      auto verbs = verbs_of(e.name);
      if (!verbs) {
        other_files += files;
        ++other_calls;
        continue;
      }
      // Calls with the same present verb are merged even when they come from different tools, and
      // their counts are added up.
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.verbs.present == verbs->present; });
      if (it == groups.end()) {
        groups.push_back(Group{*verbs, files});
      } else {
        it->files += files;
      }
    }
    // Phrases follow the order in tool_verb_rank rather than that of the calls. Verbs unknown to
    // it share the last rank and, as the sort is stable, keep their order of appearance.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return tool_verb_rank(a.verbs.present) < tool_verb_rank(b.verbs.present);
    });
    std::vector<std::string> phrases;
    for (const Group& g : groups) {
      const auto [one, many] = noun_for(g.verbs.present);
      phrases.push_back(
          fmt::format("{} {}", clean_one_line(done ? g.verbs.past : g.verbs.present), count_noun(g.files, one, many)));
    }
    if (other_calls > 0) {
      if (other_calls == 1 && groups.empty()) {
        // Repeats the conditions under which the loop above counted a call as "other". As exactly
        // one was counted, the search finds it and the iterator can be dereferenced.
        const auto one = std::find_if(entries.begin(), entries.end(), [&](const ToolCallEntry& e) {
          return !(done && left_out(e)) && !verbs_of(e.name);
        });
        phrases.push_back(fmt::format("{} {}", done ? "ran" : "running", tool_display_name(one->name)));
      } else {
        phrases.push_back(fmt::format("{} {} more", done ? "ran" : "running", other_files));
      }
    }
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      if (i > 0) title += ", ";
      title += phrases[i];
    }
    // Only an ASCII letter is raised; the first byte of a multibyte character lies outside this
    // range and stays untouched.
    if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  }
  if (done) {
    // In a mixed group where every call was left out there are no phrases, so the number of calls
    // stands in for them: "3 calls · 3 failed". A group of pure reads already has "Read · 0
    // files".
    if (all_left_out && !all_read) title = std::to_string(entries.size()) + " calls";
    title += left_out_note(entries);
  } else if (std::any_of(entries.begin(), entries.end(),
                         [](const ToolCallEntry& e) { return !e.finished && e.awaiting_decision; })) {
    title += " · " + std::string(kAwaiting) + "…";
  } else {
    title += "…";
  }
  return title;
}

// One path a read group names, and what became of its read when it gave nothing ("failed",
// "denied", "moved to background").
struct ReadTarget {
  std::string text;
  std::string note;
};

// Tests the flags in the same order as left_out_note, so a row and the headline agree about a
// call. An empty string means that the call has a result to show.
std::string left_out_word(const ToolCallEntry& e) {
  if (e.moved_to_background) return std::string(kMovedToBackground);
  if (e.cancelled) return std::string(kCancelled);
  if (!e.is_error) return {};
  return call_denied(e) ? "denied" : "failed";
}

// Whether the result of a call reading many files holds an error section for `path`.
bool file_section_failed(const ToolCallEntry& e, std::string_view path) {
  // The whole line has to equal this header, so a path that merely appears in some file's text
  // does not match. The path must be spelled as in the call's input, not in its shortened display
  // form.
  const std::string header = "=== " + std::string(path) + " (ERROR) ===";
  return std::any_of(e.result_lines.begin(), e.result_lines.end(),
                     [&](const StyledParagraph& l) { return l.text == header; });
}

// Lists each path of a group once, in order of first appearance. Calls whose input lacks the
// expected member contribute nothing.
std::vector<ReadTarget> read_targets(const std::vector<ToolCallEntry>& entries, std::string_view cwd) {
  std::vector<ReadTarget> targets;
  std::set<std::string> seen;
  std::string note;
  // The lambda captures note by reference, so it must be set before each add. Duplicates are found
  // on the cleaned text including its line range: two ranges of one file give two rows, while a
  // repeated one keeps the note of its first appearance.
  auto add = [&](std::string t) {
    t = clean_one_line(t);
    if (seen.insert(t).second) targets.push_back(ReadTarget{std::move(t), note});
  };
  for (const auto& e : entries) {
    note = left_out_word(e);
    const json input = parse_input(e.input_summary);
    const tools::ToolTraits& traits = tools::tool_traits(e.name);
    if (traits.reads_file_text && traits.path_list_member.empty()) {
      auto path = input_string(input, traits.path_member);
      if (!path) continue;
      std::string t = relative_display_path(*path, cwd);
      const auto offset = input_integer(input, "offset");
      const auto limit = input_integer(input, "limit");
      // The range is inclusive: offset 10 and limit 20 give ":10-29". A limit of 0 would end
      // before it starts, so only the offset is shown; a limit without an offset adds nothing.
      if (offset && limit && *limit != 0) {
        t += fmt::format(":{}-{}", *offset, *offset + *limit - 1);
      } else if (offset) {
        t += fmt::format(":{}", *offset);
      }
      add(std::move(t));
    } else if (!traits.path_list_member.empty() && input.is_object()) {
      auto it = input.find(traits.path_list_member);
      if (it == input.end() || !it->is_array()) continue;
      for (const auto& f : *it) {
        const auto path = input_string(f, "path");
        if (!path) continue;
        // One file of several failing fails no call: its section of the result says so.
        if (note.empty() && e.finished && file_section_failed(e, *path)) note = "failed";
        add(relative_display_path(*path, cwd));
        // The note may have been changed for this one file, so it goes back to the state of the
        // call before the next path.
        note = left_out_word(e);
      }
    }
  }
  return targets;
}

}  // namespace

// The pid is returned as text because the result may hold it as a number or a string. A value also
// means that the command went to the background, whether or not it has ended since; background_end
// tells the two apart. Unfinished and failed calls return early, without parsing the result.
std::optional<std::string> background_pid(const ToolCallEntry& e) {
  if (!e.finished || e.is_error || !tools::tool_traits(e.name).runs_command()) return std::nullopt;
  const json value = parse_input(base::trim_ws(joined_output(e)));
  if (!value.is_object()) return std::nullopt;
  // Accepts only a JSON true; an absent key or another type counts as false. Either of the two
  // flags below is enough.
  const auto flag = [&](const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  if (!flag("background") && !flag("moved_to_background")) return std::nullopt;
  const auto pid = value.find("pid");
  if (pid == value.end()) return std::nullopt;
  if (pid->is_number_integer()) return std::to_string(pid->get<std::int64_t>());
  if (pid->is_string()) return pid->get<std::string>();
  return std::nullopt;
}

bool is_mutating_tool(std::string_view name) {
  const tools::ToolTraits& traits = tools::tool_traits(name);
  return traits.runs_command() || traits.writes_files;
}

// Starts a group of one. The title keeps the raw tool name, which render_tool_group_cell needs
// both for looking up traits and for the display name.
ToolCallGroup clone_tool_call_group(const ToolCallEntry& entry) { return ToolCallGroup{entry.name, {entry}}; }

std::string tool_display_name(std::string_view name) {
  if (tools::ToolHandle tool = tools::tool_registry_get(name)) return clean_one_line(tool->display_label());
  if (name == "find_definition") return "FindDef";
  if (name == "find_callers") return "FindCallers";
  if (name == "outline") return "Outline";
  return clean_one_line(name);
}

std::string tool_args_summary(std::string_view name, std::string_view input_json, std::string_view) {
  const json input = parse_input(input_json);
  // Input that does not parse, perhaps because it is still incomplete, is shown as raw text of at
  // most 120 characters. A literal null is treated the same way.
  if (input.is_discarded() || input.is_null()) return clean_one_line(ui_truncate_chars_ellipsis(input_json, 120));
  if (tools::ToolHandle tool = tools::tool_registry_get(name)) return clean_one_line(tool->input_summary(input));
  return clean_one_line(tools::tool_input_summary(input));
}

std::string relative_display_path(std::string_view path, std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (path == dir) return ".";
  // The character after the prefix must be a slash: with the directory "/work", "/work/a.cc"
  // becomes "a.cc" while "/workshop/a.cc" stays whole.
  if (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/')
    return std::string(path.substr(dir.size() + 1));
  return std::string(path);
}

std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

std::string elapsed_label(const ToolCallEntry& entry) {
  // Nothing is shown below one second or when no time was recorded. 1500 ms gives " · 1.5s"; the
  // leading separator lets callers append the label directly.
  if (!entry.elapsed_ms || *entry.elapsed_ms < 1000) return {};
  return fmt::format(" · {:.1f}s", static_cast<double>(*entry.elapsed_ms) / 1000.0);
}

// Looks at the first result line only, first as a JSON object and then as text containing "exit
// code:". nullopt leaves the wording to the caller.
std::optional<std::string> bash_exit_summary(const ToolCallEntry& entry) {
  if (entry.result_lines.empty()) return std::nullopt;
  const std::string_view text = base::trim_ws(entry.result_lines.front().text);
  const json value = parse_input(text);
  if (value.is_object()) {
    auto it = value.find("exit_code");
    if (it != value.end() && it->is_number_integer()) return fmt::format("exit {}", it->get<std::int64_t>());
  }
  const std::size_t at = text.find("exit code:");
  if (at == std::string_view::npos) return std::nullopt;
  // 10 is the length of "exit code:". For "exit code: 3" the scan starts at 10, skips the space
  // and takes "3", which gives "exit 3".
  std::size_t i = at + 10;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const std::size_t start = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '-')) ++i;
  if (i == start) return std::nullopt;
  return fmt::format("exit {}", text.substr(start, i - start));
}

bool call_failed(const ToolCallEntry& entry) { return command_failed(entry); }

bool call_denied(const ToolCallEntry& entry) {
  // An explicit refusal counts even if the call is also marked as cancelled. Otherwise only the
  // first line that is not blank is judged, so "denied" further down in an error message has no
  // effect.
  if (entry.declined) return true;
  if (!entry.is_error || entry.cancelled) return false;
  for (const StyledParagraph& p : entry.result_lines) {
    const std::string_view t = base::trim_ws(p.text);
    if (!t.empty()) return t.starts_with("denied");
  }
  return false;
}

int tool_verb_rank(std::string_view verb) {
  static constexpr std::string_view kOrder[] = {"reading", "listing", "searching", "editing", "writing", "inspecting"};
  for (int i = 0; i < 6; ++i)
    if (verb == kOrder[i]) return i;
  return 6;
}

std::vector<term::Line> render_status_header(std::string_view text, std::size_t width, const term::Style& bullet,
                                             const term::Style& text_style) {
  // The bullet and its space take two columns, and continuation rows get two spaces to line up
  // with the text. At width 80 the text has 78 columns; a width of 2 or less falls back to 1.
  const std::size_t bw = base::display_width("⏺ ");
  const auto ranges = wrap_to_width(text, width > bw ? width - bw : 1);
  std::vector<term::Line> out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    term::Line l;
    if (i == 0) {
      l.spans.emplace_back("⏺ ", bullet);
    } else {
      l.spans.emplace_back("  ", text_style);
    }
    l.spans.emplace_back(std::string(text.substr(ranges[i].start, ranges[i].end - ranges[i].start)), text_style);
    out.push_back(std::move(l));
  }
  return out;
}

namespace {

// An expanded call of a reading tool shows its output below its header; an error is shown once,
// by the body.
bool shows_records(const ToolCallEntry& e) {
  // Commands and writes are excluded because their bodies already show the output or the diff,
  // which would otherwise appear twice.
  return e.finished && !e.is_error && !e.moved_to_background && !is_mutating_tool(e.name);
}

// A call's lines at the width they are drawn at: wrapped when expanded (continuation rows under
// the output's indent), else a line too wide ends in "…".
std::vector<term::Line> fit_tool_lines(std::vector<term::Line> lines, std::size_t width, bool expanded) {
  // A width of 0 means that it is not known, and the lines are passed on as they are.
  if (width == 0) return lines;
  return expanded ? fit_lines_to_width(std::move(lines), width, 4) : cut_lines_to_width(std::move(lines), width);
}

}  // namespace

// Builds one call's header, body and live output without fitting them; callers pass the result
// through fit_tool_lines. The tick only animates the bullet of a running call.
std::vector<term::Line> render_tool_call_cell(const ToolCallEntry& entry, std::string_view display_name,
                                              std::string_view working_dir, const FileDiffs& diffs, bool expanded,
                                              std::uint32_t tick) {
  std::vector<term::Line> out;
  term::Line header;
  header.spans.emplace_back("⏺ ", status_style(entry, tick));
  header.spans.emplace_back(std::string(display_name), bold());
  header.spans.emplace_back("(", muted());
  header.spans.emplace_back(tool_args_summary(entry.name, entry.input_summary, working_dir), plain());
  header.spans.emplace_back(")", muted());
  out.push_back(std::move(header));
  const std::string_view n = entry.name;
  const tools::ToolTraits& traits = tools::tool_traits(n);
  // Command tools are picked first, so one that also writes files still gets the shell body. For
  // writing tools the state is settled before a diff body is chosen, because write_body and
  // edit_body assume a finished, successful call.
  if (traits.runs_command()) {
    append_lines(out, bash_body(entry, expanded));
  } else if (traits.writes_files) {
    if (!entry.finished || entry.moved_to_background) {
      append_lines(out, other_body(entry, diffs, expanded));
    } else if (entry.is_error) {
      append_lines(out, error_body(entry, 120, expanded));
    } else if (traits.writes_whole_file) {
      append_lines(out, write_body(entry, working_dir, diffs, expanded));
    } else {
      append_lines(out, edit_body(entry, working_dir, diffs, expanded));
    }
  } else {
    append_lines(out, other_body(entry, diffs, expanded));
  }
  // Partial output is shown only while the call runs; once it has finished, the body covers the
  // result. Carriage returns are applied before cleaning, as cleaning would remove them.
  if (!entry.finished)
    for (const std::string& t : entry.partial_lines)
      out.emplace_back("  " + clean_span_text(as_terminal_line(t)), tail_style());
  return out;
}

std::vector<term::Line> render_tool_group_cell(const ToolCallGroup& group, bool expanded, std::size_t width,
                                               std::string_view working_dir, const FileDiffs& diffs,
                                               std::uint32_t tick) {
  std::vector<term::Line> out;
  const std::string display = tool_display_name(group.title);
  // A single entry, or any number when expanded, is drawn as full cells; only a folded group of
  // two or more gets the summary below. Expanded cells are separated by an empty line, and each is
  // fitted on its own.
  if (expanded || group.entries.size() < 2) {
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
      const ToolCallEntry& e = group.entries[i];
      if (i > 0) out.emplace_back();
      append_lines(
          out, fit_tool_lines(render_tool_call_cell(e, display, working_dir, diffs, expanded, tick), width, expanded));
      if (expanded && shows_records(e)) append_lines(out, render_tool_records_lines(e.result_lines, width));
    }
    return out;
  }
  const auto& entries = group.entries;
  const std::size_t failed = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return call_failed(e); }));
  const bool running = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.finished; });
  const auto moved_count = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.moved_to_background; }));
  const bool moved = moved_count > 0;
  const bool bash = is_shell_tool(group.title);
  std::string header = fmt::format("{} · {} {}", display, entries.size(), bash ? "commands" : "calls");
  // True only if something is unfinished and every unfinished call waits for a decision. As soon
  // as one of them runs, the header says "running" instead.
  const bool awaiting = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.finished; }) &&
                        std::all_of(entries.begin(), entries.end(),
                                    [](const auto& e) { return e.finished || e.awaiting_decision; });
  // The header shows one state, the most pressing first: waiting, running, handed over, failed,
  // and only then a wording for success that depends on the kind of tool.
  if (awaiting) {
    header += " · " + std::string(kAwaiting) + "…";
  } else if (running) {
    header += " · running…";
  } else if (moved) {
    // Only the calls still running were handed over: those that had finished say what they did.
    header += moved_count == entries.size() ? " · " + std::string(kMovedToBackground)
                                            : fmt::format(" · {} {}", moved_count, kMovedToBackground);
  } else if (failed > 0) {
    header += fmt::format(" · {} failed", failed);
  } else if (bash) {
    header += " · all exit 0";
  } else if (is_edit_tool(group.title)) {
    // Several edits of one file count once, because the set holds distinct display paths. If no
    // input names a path, the number of calls stands in.
    std::set<std::string> paths;
    for (const auto& e : entries)
      if (auto p = input_string(parse_input(e.input_summary), "path"))
        paths.insert(relative_display_path(*p, working_dir));
    header += " · " + count_noun(paths.empty() ? entries.size() : paths.size(), "file", "files");
  } else {
    header += " · done";
  }
  // Unlike the header text, the bullet puts failure first: with one command failed and another
  // still running, the header says "running…" and the bullet already has the failure colour.
  const term::Style bullet = failed > 0 ? failed_style()
                                        : (running ? running_style(tick) : (moved ? muted() : ok_style()));
  out = render_status_header(header, width, bullet, bold());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ToolCallEntry& e = entries[i];
    std::string text = tool_args_summary(e.name, e.input_summary, working_dir);
    std::string suffix;
    term::Style suffix_style = plain();
    // One suffix per call, first match wins. The background case comes before the final ones
    // because such a call counts as finished and would otherwise look like any completed one.
    if (e.moved_to_background) {
      suffix = " · " + std::string(kMovedToBackground);
      suffix_style = muted();
    } else if (const auto pid = background_pid(e)) {
      suffix = e.background_end ? fmt::format(" · ended in the background (pid {}, {})", *pid, *e.background_end)
                                : fmt::format(" · running in the background (pid {})", *pid);
      suffix_style = muted();
    } else if (!e.finished) {
      suffix = " · " + std::string(unfinished_word(e));
      suffix_style = muted();
    } else if (e.cancelled) {
      suffix = " · " + std::string(kCancelled);
      suffix_style = muted();
    } else if (is_shell_tool(e.name) && call_failed(e)) {
      suffix = " · ✗ " + bash_failure_summary(e);
      suffix_style = error_text();
    } else if (e.is_error) {
      suffix = call_denied(e) ? " · denied" : " · failed";
      suffix_style = error_text();
    } else if (is_shell_tool(e.name) && failed > 0) {
      // Successful commands name their exit status only when another one in the group failed;
      // otherwise the header already speaks for all of them.
      if (auto s = bash_exit_summary(e)) suffix = " · " + *s;
    }
    std::vector<StyleRange> styles;
    // The range is taken before the suffix is appended, so it starts at the old end of the text.
    // Both sizes are in bytes, as render_prefixed_text expects, and "·" or "✗" take more than one.
    if (!suffix.empty()) styles.push_back(StyleRange{text.size(), text.size() + suffix.size(), suffix_style});
    text += suffix;
    append_lines(out, render_prefixed_text(text, width, i == 0 ? "⎿ " : "   ", muted(), plain(), styles));
  }
  return out;
}

// An empty list counts as finished.
bool all_finished(const std::vector<ToolCallEntry>& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const ToolCallEntry& e) { return e.finished; });
}

std::vector<term::Line> render_read_group(const std::vector<ToolCallEntry>& entries, bool done, bool expanded,
                                          std::size_t width, std::string_view working_dir, const FileDiffs& diffs,
                                          std::uint32_t tick) {
  std::vector<term::Line> out;
  if (entries.empty()) return out;
  // Expanded, the group falls apart into full cells, each under its own tool's name because the
  // entries may come from different tools. The headline is not drawn then.
  if (expanded) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ToolCallEntry& e = entries[i];
      if (i > 0) out.emplace_back();
      append_lines(out,
                   fit_tool_lines(render_tool_call_cell(e, tool_display_name(e.name), working_dir, diffs, true, tick),
                                  width, true));
      if (shows_records(e)) append_lines(out, render_tool_records_lines(e.result_lines, width));
    }
    return out;
  }
  const bool any_failed = std::any_of(entries.begin(), entries.end(),
                                      [](const ToolCallEntry& e) { return e.is_error && !e.cancelled; });
  // Cancelled calls count with those handed over, so a group with nothing but these gets the grey
  // bullet instead of the green one for success. The failure test comes before it in the choice
  // below.
  const bool all_moved = std::all_of(entries.begin(), entries.end(),
                                     [](const ToolCallEntry& e) { return e.moved_to_background || e.cancelled; });
  const term::Style bullet = !done ? running_style(tick)
                                   : (any_failed ? failed_style() : (all_moved ? muted() : ok_style()));
  out = render_status_header(read_group_title(entries, done), width, bullet, bold());
  const bool all_read = std::all_of(entries.begin(), entries.end(),
                                    [](const ToolCallEntry& e) { return is_read_tool(e.name); });
  // Paths are listed only when every call reads files. A mixed group has no common kind of target,
  // and an empty list leads to the fallback below.
  const auto targets = all_read ? read_targets(entries, working_dir) : std::vector<ReadTarget>{};
  if (!targets.empty()) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      std::string text = targets[i].text;
      std::vector<StyleRange> styles;
      if (!targets[i].note.empty()) {
        const std::string note = " · " + targets[i].note;
        // The note is compared with the two quiet wordings to pick its colour: "failed" and
        // "denied" are shown as errors, while handed-over and cancelled calls stay muted.
        const bool moved = targets[i].note == kMovedToBackground || targets[i].note == kCancelled;
        styles.push_back(StyleRange{text.size(), text.size() + note.size(), moved ? muted() : error_text()});
        text += note;
      }
      append_lines(out, render_prefixed_text(text, width, i == 0 ? "⎿ " : "   ", muted(), plain(), styles));
    }
  } else {
    // Only the latest call is shown, by name and arguments, so an open group keeps a fixed number
    // of entries below its headline while it grows. entries is not empty here, as that case
    // returned at the top.
    const ToolCallEntry& last = entries.back();
    append_lines(out, render_prefixed_text(tool_display_name(last.name) + ": " +
                                               tool_args_summary(last.name, last.input_summary, working_dir),
                                           width, "⎿ ", muted(), plain()));
  }
  return out;
}

}  // namespace tevra::tui
