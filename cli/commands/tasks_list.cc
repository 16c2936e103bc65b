/*
 * Builds the `tasks list` output from a folder of event logs, and holds the text helpers that task
 * reports share. list_tasks_in gets the folders from task_folders, turns each into a row with
 * task_list_row, sorts the rows by time and prints the first `limit` of them. A row's content
 * comes from summarize_task_log, one pass over the log text that remembers just two events.
 * Trouble inside a log yields a crashed row, while errors from the directory or its metadata end
 * the command.
 */
#include "cli/commands/tasks_list.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "core/base/text_fold.h"
#include "core/base/utf8.h"
#include "core/task_log/recorder.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
namespace tl = task_log;

// Counted in characters, not bytes. The dots come on top, so a cut prompt takes 43 characters.
constexpr std::size_t kPromptChars = 40;

// Relies on the defaults: TaskStatus starts as Crashed and the optionals are empty, so the row
// prints "-" in their places.
TaskLogSummary crashed_without_log() { return TaskLogSummary{}; }

// Characters a report shows as an escape: controls, formatting and unassigned characters,
// surrogates, private use, and every separator but the plain blank.
bool shown_escaped(char32_t c) {
  // The plain blank belongs to category ZS itself, so it has to leave before the switch.
  if (c == U' ') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

std::string quoted_for_report(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : base::utf8_to_scalars(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          base::utf8_append(out, c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string tasks_render_json_value(const nlohmann::json& value) {
  // Applies at each nesting level separately. Three elements are shown without dots; a fourth adds
  // ", ...".
  constexpr std::size_t kShown = 3;
  switch (value.type()) {
    case nlohmann::json::value_t::string: return quoted_for_report(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size() && i < kShown; ++i) {
        if (i) out += ", ";
        out += tasks_render_json_value(value[i]);
      }
      if (value.size() > kShown) out += ", ...";
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      std::size_t i = 0;
      // nlohmann::json keeps object keys sorted by default, so the members shown are those with
      // the smallest keys, not the first ones written.
      for (auto it = value.begin(); it != value.end() && i < kShown; ++it, ++i) {
        if (i) out += ", ";
        out += it.key() + "=" + tasks_render_json_value(it.value());
      }
      if (value.size() > kShown) out += ", ...";
      return out + "}";
    }
    // Numbers, booleans and null come here; an indent of -1 keeps the dump on one line.
    default: return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::vector<std::string> tool_count_items(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::string> items;
  for (const auto& [name, count] : counts) items.push_back(name + "=" + std::to_string(count));
  return items;
}

base::Instant task_event_timestamp_field(const tl::AgentTaskEvent& event) {
  // The cast hands std::visit the variant that AgentTaskEvent derives from. The lambda compiles
  // only while each event type has `ts.instant`.
  return std::visit([](const auto& e) { return e.ts.instant; }, static_cast<const tl::AgentTaskEvent::variant&>(event));
}

std::uint64_t duration_between_ms(base::Instant from, base::Instant to) {
  // In microseconds: the difference of two far-apart instants overflows in nanoseconds.
  using std::chrono::microseconds;
  // From 1700 to 2200 is about 1.58e19 nanoseconds, above the signed 64-bit limit of about
  // 9.22e18; in microseconds it fits easily.
  const auto us = std::chrono::duration_cast<microseconds>(to.time_since_epoch()).count() -
                  std::chrono::duration_cast<microseconds>(from.time_since_epoch()).count();
  // The sign is tested before the cast, which would turn a negative value into a huge one. The
  // division truncates: 1999 microseconds give 1.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us / 1000);
}

std::optional<std::string> option_duration_text(std::optional<std::uint64_t> ms) {
  if (!ms) return std::nullopt;
  if (*ms < 1000) return std::to_string(*ms) + "ms";
  if (*ms < 60000) return fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0);
  // Minutes are the largest unit. 3723999 ms is 62 minutes with 3999 ms left over, which truncates
  // to 3 seconds: "62m03s".
  return fmt::format("{}m{:02}s", *ms / 60000, (*ms % 60000) / 1000);
}

std::optional<std::string> option_utc_time(std::optional<base::Instant> t) {
  if (!t) return std::nullopt;
  const base::CivilTime c = base::to_civil(*t, std::chrono::minutes(0));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.date.year, c.date.month, c.date.day, c.hour, c.minute,
                     c.second);
}

std::string task_status_label(const TaskStatus& status) {
  switch (status.kind) {
    case TaskStatus::Kind::Done: return "done";
    case TaskStatus::Kind::Cancelled: return "cancelled(" + status.reason + ")";
    case TaskStatus::Kind::Crashed: return "crashed";
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return "crashed";
}

TaskLogSummary summarize_task_log(std::string_view rest) {
  // Only the first task_start and the last event that parses matter; nothing else is kept, so a
  // large log costs no more memory than its text.
  std::optional<tl::TaskStart> start;
  std::optional<tl::AgentTaskEvent> last;
  while (!rest.empty()) {
    // Without a further line end `nl` is npos and substr takes all that remains, so an
    // unterminated last line is still read.
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A crash can tear a line in the middle of a character: read what can be read.
    auto event = base::utf8_is_valid(line) ? tl::parse_task_event(line) : tl::parse_task_event(base::utf8_lossy(line));
    if (!event) continue;
    if (!start) {
      // Copied, not moved, because the same event is stored as `last` right after and may turn out
      // to be the only one.
      if (const auto* s = std::get_if<tl::TaskStart>(&*event)) start = *s;
    }
    last = std::move(*event);
  }

  TaskLogSummary s;
  if (start) {
    s.started = start->ts.instant;
    s.model = start->model;
    s.prompt = truncate_with_ellipsis(base::fold_white_space(start->prompt.text), kPromptChars);
  }
  if (!last) return s;
  // Only a task_end in last place means done and brings its own duration. Otherwise the duration
  // is measured from the start: a tool call 180 s after it gives "crashed" and "3m00s". With no
  // start, it stays absent.
  if (const auto* end = std::get_if<tl::TaskEnd>(&*last)) {
    s.status = {TaskStatus::Kind::Done, {}};
    s.duration_ms = end->duration_ms;
  } else {
    if (const auto* cancelled = std::get_if<tl::TaskCancelled>(&*last)) {
      s.status = {TaskStatus::Kind::Cancelled, cancelled->reason};
    } else {
      s.status = {TaskStatus::Kind::Crashed, {}};
    }
    if (s.started) s.duration_ms = duration_between_ms(*s.started, task_event_timestamp_field(*last));
  }
  return s;
}

std::expected<TaskListRow, platform::OsError> task_list_row(const fs::path& task_folder) {
  TaskListRow row;
  const std::string name = task_folder.filename().native();
  if (base::utf8_is_valid(name)) row.id = name;

  const fs::path log = task_folder / tl::kEventsFileName;
  std::error_code ec;
  // The log's time is tried first, since appending to a file does not change the time of the
  // folder around it.
  row.time = fs::last_write_time(log, ec);
  if (ec) {
    std::error_code folder_ec;
    row.time = fs::last_write_time(task_folder, folder_ec);
    if (folder_ec) {
      return std::unexpected(
          platform::OsError{folder_ec.value(), "cannot read the metadata of " + task_folder.string()});
    }
  }
  // A log that is missing or cannot be read says nothing: the task is listed as crashed rather
  // than hiding every other task behind its error.
  auto text = read_whole_file(log);
  // Both layers of the result must hold a value before the text is used. An existing but empty log
  // passes and still ends up as crashed.
  row.summary = (text && *text) ? summarize_task_log(**text) : crashed_without_log();
  return row;
}

std::expected<int, CliError> list_tasks(std::uint64_t limit, CommandOutput& output) {
  return list_tasks_in(tl::tasks_dir(), limit, output);
}

std::string no_recorded_tasks_text(const fs::path& folder) {
  return "No recorded tasks found at " + base::utf8_lossy(folder.native()) + ".";
}

std::expected<std::optional<std::vector<fs::path>>, CliError> task_folders(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::optional<std::vector<fs::path>>{};
  const std::string failed = "failed to read " + base::utf8_lossy(folder.native());
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(CliError(failed));
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a task folder is not a directory here and
    // the task is not listed twice.
    const fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) return std::unexpected(CliError(it->path().string() + ": " + type_ec.message()));
    if (fs::is_directory(st)) folders.push_back(it->path());
  }
  // increment leaves its error in `ec` and the loop does not look at it, so this test tells a
  // listing that broke off from a complete one.
  if (ec) return std::unexpected(CliError(failed + ": " + ec.message()));
  std::sort(folders.begin(), folders.end());
  return std::optional<std::vector<fs::path>>(std::move(folders));
}

std::expected<int, CliError> list_tasks_in(const fs::path& folder, std::uint64_t limit, CommandOutput& output) {
  auto folders = task_folders(folder);
  if (!folders) return std::unexpected(folders.error());
  std::vector<TaskListRow> rows;
  // A missing folder becomes an empty list here, so it ends in the same message as a folder
  // without tasks.
  for (const fs::path& task : folders->value_or(std::vector<fs::path>{})) {
    auto row = task_list_row(task);
    if (!row) return std::unexpected(CliError(row.error().to_string()));
    rows.push_back(std::move(*row));
  }
  if (rows.empty()) {
    output.out += no_recorded_tasks_text(folder);
    return 0;
  }
  std::sort(rows.begin(), rows.end(), [](const TaskListRow& a, const TaskListRow& b) {
    if (a.time != b.time) return a.time > b.time;
    // std::sort does not keep the order of equal elements; the id makes rows with the same time
    // come out in a fixed order.
    return a.id < b.id;
  });
  std::string text;
  // The minimum is taken in 64 bits before narrowing, so a huge limit cannot wrap. A limit of 0
  // prints nothing at all, because the check above looks at the rows, not at the limit.
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows.size()));
  for (std::size_t i = 0; i < shown; ++i) {
    const TaskListRow& r = rows[i];
    const TaskLogSummary& s = r.summary;
    text += r.id + "  " + task_status_label(s.status) + "  " + option_utc_time(s.started).value_or("-") + "  " +
            option_duration_text(s.duration_ms).value_or("-") + "  " + s.model.value_or("-") + "  " +
            s.prompt.value_or("-") + "\n";
  }
  // Models, prompts and reasons come from the task logs.
  output.out += terminal_text(text, output.terminal);
  return 0;
}

}  // namespace tevra::cli
