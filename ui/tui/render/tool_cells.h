// Tool calls in the transcript: the record the UI keeps per call, and the renderers of one call,
// of a group of calls of one tool, and of a run of read-and-search calls folded into one summary.
// The transcript builder calls them for committed cells and for the group still growing; they
// only read. Labels, summaries and activity verbs come from the process-wide tool registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/events.h"
#include "core/async/clock.h"
#include "ui/term/style.h"
#include "ui/tui/render/styled_text.h"

namespace tevra::tui {

// One tool call as the transcript keeps it.
struct ToolCallEntry {
  std::optional<std::uint64_t> elapsed_ms;  // set when the call finished
  std::deque<std::string> partial_lines;    // newest lines of partial output, at most 4
  async::Clock::TimePoint started_at{};
  std::string id;
  std::string name;
  std::string input_summary;  // the input as compact JSON text
  std::vector<StyledParagraph> result_lines;
  std::uint64_t line_count = 0;
  bool is_error = false;
  bool finished = false;
  // Ended, and drawn from what it returned, but its result (cut to what the next request carries,
  // as the hooks left it) has not come yet: it comes with the other results of its answer.
  bool result_pending = false;
  // The running turn went to the background (Ctrl+B) before this call's result came: the call
  // goes on there, and no result will reach this entry (it counts as finished).
  bool moved_to_background = false;
  // Not started: its turn waits for the user's answer to a box (a permission, a plan, plan mode),
  // and no call of the answer runs before every one is decided.
  bool awaiting_decision = false;
  // The user declined what the call asked (it reads as refused, like a denied call).
  bool declined = false;
  // Stopped before it finished: neither a failure nor a result.
  bool cancelled = false;
  // A command that went on in the background (its result names its pid) has ended there: how
  // ("exit code 0", "killed", ...). None while it runs.
  std::optional<std::string> background_end;
  friend bool operator==(const ToolCallEntry&, const ToolCallEntry&) = default;
};

// Consecutive calls of one tool; `title` is the tool's name.
struct ToolCallGroup {
  std::string title;
  std::vector<ToolCallEntry> entries;
  friend bool operator==(const ToolCallGroup&, const ToolCallGroup&) = default;
};

using FileDiffs = std::vector<protocol::FileDiff>;

// run_bash, write_file, edit_file, multi_edit, patch_file.
bool is_mutating_tool(std::string_view name);
// A single call as a one-entry group titled with its tool's name.
ToolCallGroup clone_tool_call_group(const ToolCallEntry& entry);

// The lines of a group of mutating calls (a single call is a group of one).
std::vector<term::Line> render_tool_group_cell(const ToolCallGroup& group, bool expanded, std::size_t width,
                                               std::string_view working_dir, const FileDiffs& diffs,
                                               std::uint32_t tick);
// The pid of the command a finished call left running in the background (started there, or
// moved there past its blocking budget), from its result; none for any other call.
std::optional<std::string> background_pid(const ToolCallEntry& entry);
// Whether every call of `entries` has its result.
bool all_finished(const std::vector<ToolCallEntry>& entries);
// The lines of a group of non-mutating calls; `done` when every call has finished. No entries, no lines.
std::vector<term::Line> render_read_group(const std::vector<ToolCallEntry>& entries, bool done, bool expanded,
                                          std::size_t width, std::string_view working_dir, const FileDiffs& diffs,
                                          std::uint32_t tick);
// The lines of one call: header, body by tool, and the live tail while it runs.
std::vector<term::Line> render_tool_call_cell(const ToolCallEntry& entry, std::string_view display_name,
                                              std::string_view working_dir, const FileDiffs& diffs, bool expanded,
                                              std::uint32_t tick);

// The registered tool's label, a short name for the code-index tools, else the name; cleaned
// for one line (labels can come from outside, as an MCP server's name).
std::string tool_display_name(std::string_view name);
// One line for the call's input: the tool's own summary, the shared default for an unknown tool,
// or the raw text cut to 120 characters when it is not JSON.
std::string tool_args_summary(std::string_view name, std::string_view input_json, std::string_view working_dir);
// `path` relative to `dir` ("." for the folder itself), else unchanged; only "/" separates.
std::string relative_display_path(std::string_view path, std::string_view dir);
// "1 file", "2 files".
std::string count_noun(std::uint64_t n, std::string_view singular, std::string_view plural);
// " · 1.5s" for a call that took a second or more, else "".
std::string elapsed_label(const ToolCallEntry& entry);
// "exit N" from a shell result's first paragraph, if it names one.
std::optional<std::string> bash_exit_summary(const ToolCallEntry& entry);
// A call that ended in an error result (a refusal included).
bool call_failed(const ToolCallEntry& entry);
// A call refused before it ran (by the user, a rule or a hook): its error reads "denied ...".
bool call_denied(const ToolCallEntry& entry);
// Order of read-group activity verbs: reading, listing, searching, editing, writing,
// inspecting, then any other.
int tool_verb_rank(std::string_view verb);

// "⏺ " and `text` wrapped at the width less the bullet; later rows start with two spaces.
std::vector<term::Line> render_status_header(std::string_view text, std::size_t width, const term::Style& bullet,
                                             const term::Style& text_style);

}  // namespace tevra::tui
