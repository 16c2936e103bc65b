/*
 * Prints the full report of one recorded task, found by its id or a unique beginning of it.
 * show_task_in picks the folder and opens the log; read_report feeds each parsed line to
 * add_event, which sorts events into a TaskReport and pairs requests with responses and calls with
 * results. task_report_text then derives status, end and duration and writes head, task-wide
 * events, turns and totals through a Writer. Long texts are shortened while reading, so memory
 * stays small, and again while printing, where the reader is told about the cut.
 */
#include "cli/commands/tasks_show.h"

#include <cerrno>
#include <deque>
#include <fstream>
#include <spanstream>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "cli/commands/tasks_list.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/task_log/recorder.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
namespace tl = task_log;

// The two cuts for texts and results count bytes; the one for arguments counts characters.
constexpr std::size_t kTextCut = 2048;
constexpr std::size_t kResultCut = 1024;
constexpr std::size_t kArgsChars = 80;
constexpr std::size_t kArgsMembers = 6;

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGrey = "\x1b[90m";
// Restores only the default foreground colour and leaves other attributes alone.
constexpr std::string_view kReset = "\x1b[39m";

// One model exchange. Either half can be absent: a request the task never got an answer to, or a
// response with no request waiting.
struct ModelEntry {
  std::optional<tl::LlmRequest> request;
  std::optional<tl::LlmResponse> response;
};
// One tool call with its result. `call` or `result` may be empty, but not both, as add_event
// creates an entry from one of them.
struct ToolEntry {
  std::optional<tl::TaskToolCall> call;  // its arguments already turned into `args`
  std::string args;
  std::optional<tl::TaskToolResult> result;
  std::string missing_call_id;  // the result's call id when there is no call
};
using TurnEntry = std::variant<ModelEntry, ToolEntry, tl::ToolStall, tl::StateChange, tl::Error>;

// The events of one turn in log order. `waiting` and `calls` hold indexes into `entries`, which
// only grows while the log is read; indexes survive a reallocation of the vector, where pointers
// would not.
struct Turn {
  std::vector<TurnEntry> entries;
  std::deque<std::size_t> waiting;           // model entries still without a response
  std::map<std::string, std::size_t> calls;  // call id → tool entry
};

// What is kept of a log while it is read. States and errors without a turn go to the lists here,
// the others into their turn. The maps and the set are sorted, so turns print by number and tool
// names in byte order, whatever order the log had.
struct TaskReport {
  std::optional<tl::TaskStart> start;
  std::optional<tl::TaskEnd> end;
  std::optional<tl::TaskCancelled> cancelled;
  std::vector<tl::StateChange> states;
  std::vector<tl::Error> errors;
  std::map<std::uint32_t, Turn> turns;
  std::map<std::string, std::uint64_t> tool_counts;
  std::set<std::string> tools_offered;
  std::uint64_t tokens = 0;
  std::uint64_t unparseable = 0;
  std::optional<base::Instant> last_event;
};

// The text cut at the last character boundary within `limit` bytes; keeps only what a report
// can show, so a large log does not stay in memory whole.
struct CutText {
  std::string text;
  std::uint64_t cut_bytes = 0;  // bytes left out of the stored text
};
CutText cut_text(std::string_view text, std::size_t limit) {
  const std::string_view kept = base::utf8_cut(text, limit);
  return {std::string(kept), text.size() - kept.size()};
}

// Keeps at most a little more than what the report prints of a preview.
void trim_preview(tl::TextPreview& preview, std::size_t limit) {
  // The margin lets the printing code still see that the text was too long. A UTF-8 character has
  // at most four bytes, so cutting 2048 + 4 at a boundary leaves at least 2049 bytes, which is
  // still above the limit.
  if (preview.text.size() > limit + 4) {
    preview.text.resize(base::utf8_cut(preview.text, limit + 4).size());
  }
}

std::string args_text(const nlohmann::json& value) {
  std::string text;
  if (value.is_object()) {
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
      if (i) text += ", ";
      // Tested after the separator is added, so a seventh member turns the end into ", ..." and no
      // more members are rendered.
      if (i == kArgsMembers) {
        text += "...";
        break;
      }
      text += it.key() + "=" + tasks_render_json_value(it.value());
    }
  } else {
    text = tasks_render_json_value(value);
  }
  // Six members can still be long, so the whole text is limited once more.
  return truncate_with_ellipsis(text, kArgsChars);
}

void add_event(TaskReport& r, tl::AgentTaskEvent event) {
  // Read before the visit, which moves the event's content away. Each parsed event counts, even
  // one that leaves nothing else in the report, such as LlmConnecting.
  r.last_event = task_event_timestamp_field(event);
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, tl::TaskStart>) {
          // A later event of the same kind replaces the earlier one, here and in the next two
          // branches.
          r.start = std::move(e);
        } else if constexpr (std::is_same_v<T, tl::TaskEnd>) {
          r.end = std::move(e);
        } else if constexpr (std::is_same_v<T, tl::TaskCancelled>) {
          r.cancelled = std::move(e);
        } else if constexpr (std::is_same_v<T, tl::LlmConnecting>) {
        } else if constexpr (std::is_same_v<T, tl::LlmRequest>) {
          // The offered tools are merged over the whole task, so the list is not kept again in
          // each stored request.
          for (const auto& name : e.tools_available) r.tools_offered.insert(name);
          e.tools_available.clear();
          Turn& turn = r.turns[e.turn_idx];
          // The size before the append is the index the new entry is about to get, so this line
          // must stay in front of emplace_back.
          turn.waiting.push_back(turn.entries.size());
          turn.entries.emplace_back(ModelEntry{std::move(e), std::nullopt});
        } else if constexpr (std::is_same_v<T, tl::LlmResponse>) {
          // This running sum is printed only when the log has no task_end, which carries its own
          // total.
          if (e.usage && e.usage->total_tokens) r.tokens += *e.usage->total_tokens;
          if (e.text) trim_preview(*e.text, kTextCut);
          Turn& turn = r.turns[e.turn_idx];
          if (turn.waiting.empty()) {
            turn.entries.emplace_back(ModelEntry{std::nullopt, std::move(e)});
          } else {
            // Responses are matched by order: the oldest request in the turn still waiting takes
            // this one. With requests A and B open, the first response goes to A and the second to
            // B.
            std::get<ModelEntry>(turn.entries[turn.waiting.front()]).response = std::move(e);
            turn.waiting.pop_front();
          }
        } else if constexpr (std::is_same_v<T, tl::TaskToolCall>) {
          ++r.tool_counts[e.tool_name];
          Turn& turn = r.turns[e.turn_idx];
          // A repeated call id points to the newest call from here on, so a later result is
          // attached to that one.
          turn.calls[e.call_id] = turn.entries.size();
          // Only the short text of the arguments is shown; the JSON is not kept.
          std::string args = args_text(e.args_json.value);
          e.args_json.value = nullptr;
          turn.entries.emplace_back(ToolEntry{std::move(e), std::move(args), std::nullopt, {}});
        } else if constexpr (std::is_same_v<T, tl::TaskToolResult>) {
          if (auto* text = std::get_if<tl::TextPreview>(&e.result_preview)) trim_preview(*text, kResultCut);
          Turn& turn = r.turns[e.turn_idx];
          auto it = turn.calls.find(e.call_id);
          if (it != turn.calls.end()) {
            // The result joins the entry of its call, so it prints there even when other events
            // came in between.
            std::get<ToolEntry>(turn.entries[it->second]).result = std::move(e);
          } else {
            // Copied out first, as the event itself is moved into the entry. The id is then
            // printed in the "[missing call ...]" heading.
            std::string id = e.call_id;
            turn.entries.emplace_back(ToolEntry{std::nullopt, {}, std::move(e), std::move(id)});
          }
        } else if constexpr (std::is_same_v<T, tl::ToolStall>) {
          r.turns[e.turn_idx].entries.emplace_back(std::move(e));
        } else if constexpr (std::is_same_v<T, tl::StateChange>) {
          if (e.turn_idx) {
            r.turns[*e.turn_idx].entries.emplace_back(std::move(e));
          } else {
            r.states.push_back(std::move(e));
          }
        } else {
          // The remaining event type is the error; its message is trimmed whether or not it
          // belongs to a turn.
          trim_preview(e.message, kTextCut);
          if (e.turn_idx) {
            r.turns[*e.turn_idx].entries.emplace_back(std::move(e));
          } else {
            r.errors.push_back(std::move(e));
          }
        }
      },
      static_cast<tl::AgentTaskEvent::variant&>(event));
}

TaskReport read_report(std::istream& in) {
  TaskReport r;
  std::string buffer;
  while (std::getline(in, buffer)) {
    std::string_view line = buffer;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A crash can tear a line in the middle of a character: read what can be read.
    auto event = base::utf8_is_valid(line) ? tl::parse_task_event(line) : tl::parse_task_event(base::utf8_lossy(line));
    if (!event) {
      // Blank lines that do not parse count here too. The number is printed at the end of the
      // report when it is not 0.
      ++r.unparseable;
      continue;
    }
    add_event(r, std::move(*event));
  }
  return r;
}

TaskStatus report_status(const TaskReport& r) {
  const auto end_at = r.end ? std::optional(r.end->ts.instant) : std::nullopt;
  const auto cancel_at = r.cancelled ? std::optional(r.cancelled->ts.instant) : std::nullopt;
  // The later of the two events decides, and at equal times the end wins. An end at 10:00:05 with
  // a cancel at 10:00:07 is cancelled; with both at 10:00:05 it is done.
  if (end_at && !(cancel_at && *cancel_at > *end_at)) return {TaskStatus::Kind::Done, {}};
  if (cancel_at) return {TaskStatus::Kind::Cancelled, r.cancelled->reason};
  return {TaskStatus::Kind::Crashed, {}};
}

// Writes the report's lines; logged texts pass through `clean`, colours only on a terminal.
class Writer {
 public:
  explicit Writer(bool terminal) : terminal_(terminal) {}

  std::string clean(std::string_view text) const { return terminal_text(text, terminal_); }
  // The text is cleaned before the colour codes are put around it, so the codes themselves do not
  // pass through terminal_text.
  std::string paint(std::string_view colour, std::string_view text) const {
    if (!terminal_) return std::string(text);
    return std::string(colour) + clean(text) + std::string(kReset);
  }
  void line(std::string_view text) { out_ += clean(text) + "\n"; }
  // For lines that hold output of `paint`: `line` would send the colour codes through
  // terminal_text. Callers clean logged parts themselves.
  void raw_line(std::string_view text) { out_ += std::string(text) + "\n"; }
  // Moves the text out, so it belongs at the very end of a report.
  std::string take() { return std::move(out_); }

 private:
  bool terminal_;
  std::string out_;
};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    // Empty text still gives one empty line, and "a\n" gives "a" and "". At npos substr takes the
    // rest, which is why the end test comes after the push.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The preview's text cut at 2048 bytes, with the count of bytes the report leaves out.
std::string cut_preview(const tl::TextPreview& preview) {
  if (preview.text.size() <= kTextCut) return preview.text;
  CutText cut = cut_text(preview.text, kTextCut);
  // Measured against the size the log recorded for the original text, not the shortened copy in
  // memory. With 5000 bytes recorded and 2048 kept it reads "2952 more bytes". The comparison
  // prevents an unsigned wrap when the recorded size is the smaller one.
  const std::uint64_t more = preview.original_size_bytes > cut.text.size()
                                 ? preview.original_size_bytes - cut.text.size()
                                 : 0;
  return cut.text + "... (" + std::to_string(more) + " more bytes)";
}

void error_block(Writer& w, const tl::Error& e) {
  if (e.message.text.empty()) {
    w.raw_line(w.paint(kRed, "✖ <empty error>"));
    return;
  }
  const std::string text = cut_preview(e.message);
  bool first = true;
  for (std::string_view l : split_lines(text)) {
    // Each line is painted separately, and the lines after the first are indented to stand under
    // the text behind the mark.
    w.raw_line(w.paint(kRed, (first ? "✖ " : "  ") + std::string(l)));
    first = false;
  }
}

void state_line(Writer& w, const tl::StateChange& s) {
  w.raw_line(w.paint(kGrey, "state " + s.from + " -> " + s.to + (s.reason ? " (" + *s.reason + ")" : "")));
}

std::string opt_number(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

std::string usage_text(const ModelEntry& m) {
  const tl::TaskTokenUsage* usage = nullptr;
  // The response's usage is preferred; the request's is used only when the response is absent or
  // has none.
  if (m.response && m.response->usage) {
    usage = &*m.response->usage;
  } else if (m.request && m.request->usage) {
    usage = &*m.request->usage;
  }
  if (!usage) return "tokens -";
  return "tokens in=" + opt_number(usage->input_tokens) + " out=" + opt_number(usage->output_tokens) +
         " total=" + opt_number(usage->total_tokens);
}

void model_entry(Writer& w, const ModelEntry& m) {
  std::string rest = " request=" + (m.request ? *option_duration_text(m.request->duration_ms) : std::string("-")) +
                     " response=" + (m.response ? *option_duration_text(m.response->duration_ms) : std::string("-")) +
                     " " + usage_text(m);
  std::vector<std::string> sizes;
  // A count of 0 is treated like an absent one and left out.
  if (m.request && m.request->message_count != 0)
    sizes.push_back("messages=" + std::to_string(m.request->message_count));
  if (m.request && m.request->context_tokens) sizes.push_back("context=" + std::to_string(*m.request->context_tokens));
  for (const auto& size : sizes) rest += " " + size;
  // The ordinary "end_turn" is not shown, so a `stop=` in the line points to something unusual.
  if (m.response && m.response->finish_reason && *m.response->finish_reason != "end_turn") {
    rest += " stop=" + *m.response->finish_reason;
  }
  if (m.response && m.response->logid) rest += " logid=" + *m.response->logid;
  w.raw_line(w.paint(kCyan, "● LLM") + w.clean(rest));
  // A response without text, or with an empty one, gets just its heading; split_lines would
  // otherwise add a blank line.
  if (m.response && m.response->text && !m.response->text->text.empty()) {
    const std::string text = cut_preview(*m.response->text);
    for (std::string_view l : split_lines(text)) w.raw_line(w.paint(kCyan, l));
  }
}

void tool_entry(Writer& w, const ToolEntry& t) {
  std::string head = t.call ? w.paint(kYellow, "◆ " + t.call->tool_name)
                            : w.paint(kYellow, "◆ [missing call " + t.missing_call_id + "]");
  if (t.call && !t.args.empty()) head += " " + w.clean(t.args);
  head += "  -> ";
  // Typical for a task that stopped while the tool was running: the heading is printed with its
  // arguments and nothing follows.
  if (!t.result) {
    w.raw_line(head + w.paint(kRed, "missing result"));
    return;
  }
  head += t.result->ok ? w.paint(kGreen, "ok") : w.paint(kRed, "err");
  w.raw_line(head + " (" + *option_duration_text(t.result->duration_ms) + ")");
  if (const auto* binary = std::get_if<tl::BinaryResultPreview>(&t.result->result_preview)) {
    w.raw_line("    <binary output: " + std::to_string(binary->size_bytes) + " bytes>");
    return;
  }
  const auto& preview = std::get<tl::TextPreview>(t.result->result_preview);
  std::string text = preview.text;
  // Works on what trim_preview left, which stays longer than the limit when the logged preview
  // was. The note names the limit and not a count of missing bytes.
  if (text.size() > kResultCut) {
    text = cut_text(text, kResultCut).text + "... (truncated at " + std::to_string(kResultCut) + " bytes)";
  }
  for (std::string_view l : split_lines(text)) w.line("    " + std::string(l));
}

void stall_entry(Writer& w, const tl::ToolStall& s) {
  w.raw_line(w.paint(kRed, "◆ stalled " + s.tool_name) +
             w.clean(" call_id=" + s.call_id + " args_hash=" + std::to_string(s.args_hash) + " repeated_count=" +
                     std::to_string(s.repeated_count) + " prior_result_hash=" + std::to_string(s.prior_result_hash)));
}

}  // namespace

std::string task_report_text(std::string_view id, std::string_view text, bool terminal) {
  // Reads straight from the caller's characters without copying them, so `text` has to stay valid
  // until the report is done.
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  return task_report_text(id, in, terminal);
}

std::string task_report_text(std::string_view id, std::istream& events, bool terminal) {
  const TaskReport r = read_report(events);
  const TaskStatus status = report_status(r);
  std::optional<base::Instant> ended;
  // With both events in the log the later one is shown as the end, in line with how report_status
  // chooses between them.
  if (r.end && r.cancelled) {
    ended = std::max(r.end->ts.instant, r.cancelled->ts.instant);
  } else if (r.end) {
    ended = r.end->ts.instant;
  } else if (r.cancelled) {
    ended = r.cancelled->ts.instant;
  } else {
    ended = r.last_event;
  }
  std::optional<std::uint64_t> duration;
  // The duration recorded in task_end takes precedence over one computed from time stamps. Without
  // it a start is needed, and a crashed task is measured up to its last readable event.
  if (r.end) {
    duration = r.end->duration_ms;
  } else if (r.start && ended) {
    duration = duration_between_ms(r.start->ts.instant, *ended);
  }

  Writer w(terminal);
  w.line("Task: " + std::string(id));
  w.line("Status: " + task_status_label(status));
  w.line("Started: " + option_utc_time(r.start ? std::optional(r.start->ts.instant) : std::nullopt).value_or("-"));
  w.line("Ended: " + option_utc_time(ended).value_or("-"));
  w.line("Duration: " + option_duration_text(duration).value_or("-"));
  w.line("Model: " + (r.start ? r.start->model : std::string("-")));
  if (!r.tools_offered.empty()) {
    w.line("Tools: " + base::join(std::vector<std::string>(r.tools_offered.begin(), r.tools_offered.end()), ", "));
  }
  w.line("Reasoning effort: " + (r.start && r.start->reasoning_effort ? *r.start->reasoning_effort : "-"));
  w.line("Working dir: " + (r.start ? base::utf8_lossy(r.start->working_dir.native()) : std::string("-")));
  w.line("Prompt:");
  if (!r.start) {
    w.line("  -");
  } else {
    // The prompt is printed in full, line by line, unlike the shortened one in the listing.
    for (std::string_view l : split_lines(r.start->prompt.text)) w.line("  " + std::string(l));
  }
  if (!r.states.empty()) {
    w.line("");
    w.line("── Task ──");
    for (const auto& s : r.states) state_line(w, s);
  }
  if (!r.errors.empty()) {
    w.line("");
    w.line("── Errors ──");
    for (const auto& e : r.errors) error_block(w, e);
  }
  // The map yields the turns in ascending number; within a turn the entries keep the order in
  // which the log created them.
  for (const auto& [n, turn] : r.turns) {
    w.line("");
    w.line("── Turn " + std::to_string(n) + " ──");
    for (const TurnEntry& entry : turn.entries) {
      std::visit(
          [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ModelEntry>) {
              model_entry(w, e);
            } else if constexpr (std::is_same_v<T, ToolEntry>) {
              tool_entry(w, e);
            } else if constexpr (std::is_same_v<T, tl::ToolStall>) {
              stall_entry(w, e);
            } else if constexpr (std::is_same_v<T, tl::StateChange>) {
              state_line(w, e);
            } else {
              error_block(w, e);
            }
          },
          entry);
    }
  }
  if (status.kind == TaskStatus::Kind::Crashed) {
    w.line("");
    w.raw_line(w.paint(kRed, "⚠ 任务未正常结束（crashed）"));
  }
  w.line("");
  // The totals of task_end are used when there is one; otherwise those counted while reading stand
  // in, so a crashed task still shows what it had done.
  const auto items = tool_count_items(r.end ? r.end->tool_counts : r.tool_counts);
  w.line("Total tools: " + (items.empty() ? std::string("none") : base::join(items, ", ")));
  w.line("Total tokens: " + std::to_string(r.end ? r.end->total_tokens : r.tokens));
  if (r.unparseable) w.line(std::to_string(r.unparseable) + " 行无法解析");
  return w.take();
}

std::expected<int, CliError> show_task_in(const fs::path& folder, std::string_view id, CommandOutput& output) {
  auto folders = task_folders(folder);
  if (!folders) return std::unexpected(folders.error());
  // Two layers: the outer one failed if the folder could not be listed, the inner one is empty if
  // it does not exist. A folder that exists without tasks goes on and ends in "No task matches".
  if (!*folders) {
    output.out += no_recorded_tasks_text(folder);
    return 0;
  }
  std::vector<std::string> ids;
  for (const fs::path& p : **folders) ids.push_back(base::utf8_lossy(p.filename().native()));
  std::sort(ids.begin(), ids.end());
  std::string chosen;
  // An exact id wins before beginnings are compared; otherwise "t-1" could not be chosen while
  // "t-10" exists.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
    chosen = id;
  } else {
    std::vector<std::string> matches;
    for (const auto& candidate : ids) {
      if (candidate.starts_with(id)) matches.push_back(candidate);
    }
    if (matches.empty()) {
      output.out += "No task matches '" + std::string(id) + "' under " + base::utf8_lossy(folder.native()) + ".";
      // Not an error value but exit code 1, with the explanation in `out`; the same goes for an
      // ambiguous id below.
      return 1;
    }
    if (matches.size() > 1) {
      std::string text = "Multiple tasks match '" + std::string(id) + "':\n";
      for (const auto& m : matches) text += "  " + m + "\n";
      output.out += terminal_text(text, output.terminal);
      return 1;
    }
    chosen = matches.front();
  }
  const fs::path log = folder / chosen / tl::kEventsFileName;
  // Read line by line: a log of many megabytes is never held whole.
  std::ifstream in(log, std::ios::binary);
  std::error_code ec;
  if (!in || fs::is_directory(log, ec)) {
    const int code = errno;
    return std::unexpected(CliError("failed to load task '" + chosen + "': failed to read " +
                                    base::utf8_lossy(log.native()) + ": " + std::generic_category().message(code)));
  }
  std::string report = task_report_text(chosen, in, output.terminal);
  // badbit means that reading itself failed, whereas the normal end of the file sets only eofbit
  // and failbit. The report built so far is then dropped instead of being shown as if complete.
  if (in.bad()) {
    return std::unexpected(
        CliError("failed to load task '" + chosen + "': failed to read " + base::utf8_lossy(log.native())));
  }
  // Moving into an empty buffer avoids a second copy of a long report.
  if (output.out.empty()) {
    output.out = std::move(report);
  } else {
    output.out += report;
  }
  return 0;
}

std::expected<int, CliError> tasks_command_run(std::string_view id, CommandOutput& output) {
  return show_task_in(tl::tasks_dir(), id, output);
}

}  // namespace tevra::cli
