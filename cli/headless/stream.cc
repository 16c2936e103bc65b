/*
 * Turns protocol events into server-sent-event frames with JSON payloads, and into plain text
 * lines for a terminal. Each event overload builds a JSON object and hands it to make, which
 * serializes it with compact_json; write_sse_event then wraps name and data in a frame and writes
 * it. Payloads built as json come out with their keys sorted, while those built as ordered_json
 * keep the order of assignment, so the type chosen decides the key order on the wire. The text
 * helpers build strings without JSON and leave the writing to the caller. Nothing here keeps state
 * between calls.
 */
#include "cli/headless/stream.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "core/base/ids.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/session/checkpoint_json.h"

namespace tevra::cli::headless {

namespace ev = protocol::ev;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator. A value outside the listed ones falls through to "added".
std::string_view todo_change_name(protocol::TodoChangeKind k) {
  switch (k) {
    case protocol::TodoChangeKind::kAdded: return "added";
    case protocol::TodoChangeKind::kUpdated: return "updated";
    case protocol::TodoChangeKind::kResumed: return "resumed";
    case protocol::TodoChangeKind::kDeleted: return "deleted";
  }
  return "added";
}

// An empty optional becomes an explicit null, so the key stays in the object and a reader need not
// tell missing from empty.
template <class T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// There is one overload per JSON type because turning an ordered_json into a json would sort its
// keys and lose the order the caller built.
SseEvent make(std::string_view name, const json& data) { return SseEvent{name, compact_json(data)}; }
SseEvent make(std::string_view name, const ordered_json& data) { return SseEvent{name, compact_json(data)}; }

// Numbers each line of a hunk from its starts: context lines advance both sides, deletions the
// old side, insertions the new side.
json hunk_json(const protocol::DiffHunk& h) {
  // For old_start 10 and new_start 10, the lines " a", "-b", "+c", " d" become context 10/10,
  // delete 11/null, insert null/11 and context 12/12. The post-increments give each line its
  // number before the counter moves on.
  json lines = json::array();
  std::uint64_t old_line = h.old_start;
  std::uint64_t new_line = h.new_start;
  for (const std::string& raw : h.lines) {
    // An empty string has no marker to read; it counts as a blank context line and advances both
    // sides. The check also keeps raw[0] and substr(1) from running on an empty string.
    const char mark = raw.empty() ? ' ' : raw[0];
    const std::string text = raw.empty() ? std::string() : raw.substr(1);
    // The skip comes before both counters are touched, so the marker line does not shift the
    // numbers of the lines after it.
    if (mark == '\\') continue;  // "\ No newline at end of file" belongs to the line before
    json line;
    line["text"] = text;
    if (mark == '+') {
      line["kind"] = "insert";
      line["old_line"] = nullptr;
      line["new_line"] = new_line++;
    } else if (mark == '-') {
      line["kind"] = "delete";
      line["old_line"] = old_line++;
      line["new_line"] = nullptr;
    } else {
      // Any marker other than '+' or '-' lands here, and its first character has already been
      // dropped from the text.
      line["kind"] = "context";
      line["old_line"] = old_line++;
      line["new_line"] = new_line++;
    }
    lines.push_back(std::move(line));
  }
  // The starts and counts are copied from the hunk as given; they are not recomputed from the
  // lines above.
  return json{{"lines", std::move(lines)},
              {"new_count", h.new_lines},
              {"new_start", h.new_start},
              {"old_count", h.old_lines},
              {"old_start", h.old_start}};
}

// Each kind carries its own set of fields, so a reader has to look at "kind" before expecting any
// other key. A value outside the enumerators is reported as "normal".
json bash_risk_json(const protocol::BashRisk& risk) {
  switch (risk.kind) {
    case protocol::BashRisk::Kind::kNormal: return json{{"kind", "normal"}};
    case protocol::BashRisk::Kind::kWarn: return json{{"kind", "warn"}, {"reason", risk.reason}};
    case protocol::BashRisk::Kind::kOutsideWorkspace:
      return json{
          {"kind", "outside_workspace"}, {"paths", risk.outside_paths}, {"uncertain_syntax", risk.uncertain_syntax}};
    case protocol::BashRisk::Kind::kSensitive:
      return json{{"kind", "sensitive"},
                  {"cd_with_write", risk.cd_with_write},
                  {"flag_bypass", risk.flag_bypass ? json(*risk.flag_bypass) : json(nullptr)},
                  {"outside_paths", risk.outside_paths},
                  {"sensitive_paths", risk.sensitive_paths}};
  }
  return json{{"kind", "normal"}};
}

json tool_input_json(const nlohmann::json& input) { return input; }

}  // namespace

// An indent of -1 puts everything on one line, and line breaks inside strings are escaped, which
// is what lets the result sit in a single "data:" line. The replace handler turns invalid UTF-8,
// such as raw tool output, into U+FFFD; the default handler would throw instead.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string compact_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The data must not contain a line break: the text after it would no longer belong to the "data:"
// field. Output of compact_json meets this. The blank line at the end is what tells the client
// that the event is complete.
std::string sse_frame(std::string_view name, std::string_view data) {
  std::string out;
  // The 16 covers the fixed text exactly: 7 for "event: ", 1 for its newline, 6 for "data: " and 2
  // for the closing newlines.
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\n");
  out.append("data: ").append(data).append("\n\n");
  return out;
}

// The whole frame goes out in one write call, so the event name and its data are not handed over
// separately.
IoResult write_sse_event(Output& out, const SseEvent& event) { return out.write(sse_frame(event.name, event.data)); }

IoResult write_sse_event(Output& out, std::string_view name, const json& data) {
  return out.write(sse_frame(name, compact_json(data)));
}

// Brings a loosely shaped answer into a fixed form: "artifacts", "status" and "summary" are
// present whatever comes in, and a value of the wrong type is treated as missing. For
// {"summary":"ok","artifacts":[{"path":"a.txt"},7]} the 7 is dropped, the artifact becomes
// {"kind":"","path":"a.txt","title":""}, and the status is "complete".
json structured_answer_json(const json& input) {
  json out = json::object();
  json artifacts = json::array();
  if (input.is_object()) {
    if (auto it = input.find("artifacts"); it != input.end() && it->is_array()) {
      for (const json& a : *it) {
        if (!a.is_object()) continue;
        json art = json::object();
        // These keys are optional: one that is missing or not a string is left out rather than
        // sent as null.
        for (const char* key : {"alt", "filename", "mime", "path", "source", "uri"}) {
          if (auto f = a.find(key); f != a.end() && f->is_string()) art[key] = *f;
        }
        // Unlike the string fields, a spec may have any JSON type; only null counts as absent.
        if (auto f = a.find("spec"); f != a.end() && !f->is_null()) art["spec"] = *f;
        // These two are required in the output, so an empty string stands in when the input has no
        // usable value.
        for (const char* key : {"kind", "title"}) {
          auto f = a.find(key);
          art[key] = (f != a.end() && f->is_string()) ? *f : json("");
        }
        artifacts.push_back(std::move(art));
      }
    }
    // At the top level "kind" is optional and gets no default, unlike the "kind" of an artifact.
    if (auto it = input.find("kind"); it != input.end() && it->is_string()) out["kind"] = *it;
    auto status = input.find("status");
    out["status"] = (status != input.end() && status->is_string()) ? *status : json("complete");
    auto summary = input.find("summary");
    out["summary"] = (summary != input.end() && summary->is_string()) ? *summary : json("");
  } else {
    out["status"] = "complete";
    out["summary"] = "";
  }
  out["artifacts"] = std::move(artifacts);
  return out;
}

// Trimming only decides whether there is any text: whitespace alone gives a null final_text, while
// other text is sent untrimmed. The reason is fixed, so this object suits only a turn that ended
// normally; sse_done_reason covers other endings.
json final_answer_to_json(std::string_view text, const std::optional<protocol::StructuredFinalAnswer>& structured) {
  json out = json::object();
  out["final_answer_structured"] = structured ? structured_answer_json(structured->value) : json(nullptr);
  out["final_text"] = base::trim_ws(text).empty() ? json(nullptr) : json(std::string(text));
  out["reason"] = "end_turn";
  out["synthetic"] = false;
  return out;
}

std::string make_request_id(std::string_view prefix) {
  std::string id(prefix);
  id += '-';
  id += base::uuid_v4().short_hex();
  return id;
}

// Without a session id nothing is written and a default IoResult is returned.
IoResult print_resume_hint(Output& err, const std::optional<std::string>& session_id) {
  if (!session_id) return {};
  return err.write("Resume this session with:\n  pavix --session " + *session_id + "\n");
}

SseEvent sse_event(const ev::TokenDelta& e) { return make("text", json{{"delta", e.text}}); }

// Shares the event name "thinking" with ThinkingBlock. A reader tells them apart by the keys:
// "delta" here, "content" and "signature_present" there.
SseEvent sse_event(const ev::ThinkingDelta& e) {
  return make("thinking", json{{"delta", e.delta}, {"redacted", e.redacted}});
}

SseEvent sse_event(const ev::ToolCallStart& e) {
  return make("tool_start", json{{"id", e.call.id}, {"input", tool_input_json(e.call.input)}, {"name", e.call.name}});
}

SseEvent sse_event(const ev::ToolCallResult& e) {
  return make("tool_result", json{{"content", e.result.content}, {"id", e.result.id}, {"is_error", e.result.is_error}});
}

// Uses ordered_json so the keys leave in the order assigned below. The three optional fields are
// sent as null when empty rather than dropped.
SseEvent sse_event(const ev::ToolGuardResult& e) {
  const auto& r = e.report;
  ordered_json data = ordered_json::object();
  data["tool_name"] = r.tool_name;
  data["tool_call_id"] = r.tool_call_id;
  data["status"] = session::guard_status_name(r.status);
  data["reason"] = session::guard_reason_name(r.reason);
  data["raw_result_bytes"] = r.raw_result_bytes ? ordered_json(*r.raw_result_bytes) : ordered_json(nullptr);
  data["returned_result_bytes"] = r.returned_result_bytes;
  data["formatted_cap_bytes"] = r.formatted_cap_bytes ? ordered_json(*r.formatted_cap_bytes) : ordered_json(nullptr);
  data["global_backstop_applied"] = r.global_backstop_applied;
  data["suggestion"] = r.suggestion ? ordered_json(*r.suggestion) : ordered_json(nullptr);
  return make("tool_guard_result", data);
}

SseEvent sse_event(const ev::FileDiff& e) {
  const auto& d = e.diff;
  // Starts from "modified", so any change type other than created or deleted is reported that way.
  // Note that kCreated goes out as "new", not "created".
  std::string_view change = "modified";
  if (d.change_type == protocol::FileChangeType::kCreated) change = "new";
  if (d.change_type == protocol::FileChangeType::kDeleted) change = "deleted";
  json hunks = json::array();
  for (const auto& h : d.hunks) hunks.push_back(hunk_json(h));
  return make("file_diff",
              json{{"change_type", change},
                   {"hunks", std::move(hunks)},
                   {"is_binary", d.is_binary},
                   {"path", path_text(d.path)},
                   {"raw_unified", d.raw_unified},
                   {"stats", {{"lines_added", d.stats.lines_added}, {"lines_removed", d.stats.lines_removed}}},
                   {"tool_call_id", d.tool_call_id},
                   {"truncated", d.truncated}});
}

SseEvent sse_event(const ev::ToolPartialOutput& e) {
  return make("tool_partial_output", json{{"call_id", e.call_id}, {"chunk", e.chunk}});
}

SseEvent sse_event(const ev::Warning& e) { return make("warning", json{{"kind", e.kind}, {"message", e.message}}); }

SseEvent sse_event(const ev::ThinkingBlock& e) {
  return make("thinking",
              json{{"content", e.content}, {"redacted", e.redacted}, {"signature_present", e.signature_present}});
}

// The proposal and the applied compaction share one event name and one shape, so a reader handles
// both with the same case.
SseEvent sse_event(const ev::CompactProposal& e) {
  return make("compact", json{{"kept_count", e.kept_count}, {"replaced_count", e.replaced_count}});
}

SseEvent sse_event(const ev::CompactApplied& e) {
  return make("compact", json{{"kept_count", e.kept_count}, {"replaced_count", e.replaced_count}});
}

// The event has no payload, but an empty object is still sent so that the data line parses as JSON
// like the others.
SseEvent sse_event(const ev::AddDirInputRequested&) { return make("add_dir_input_requested", json::object()); }

SseEvent sse_event(const ev::TodoListChanged& e) {
  json items = json::array();
  for (const auto& t : e.items) {
    items.push_back(json{{"active_form", optional_json(t.active_form)},
                         {"blocked_by", t.blocked_by},
                         {"content", t.content},
                         {"created_at_ms", t.created_at_ms},
                         {"id", t.id},
                         {"status", session::todo_status_name(t.status)},
                         {"updated_at_ms", t.updated_at_ms}});
  }
  // Stays null when the event names no last change. When there is one, previous_status can still
  // be null by itself, so a reader has to check both levels.
  json last = nullptr;
  if (e.last_change) {
    last = json{{"id", e.last_change->id},
                {"previous_status", e.last_change->previous_status
                                        ? json(session::todo_status_name(*e.last_change->previous_status))
                                        : json(nullptr)}};
  }
  return make(
      "todo_list_changed",
      json{{"counts",
            {{"completed", e.counts.completed}, {"in_progress", e.counts.in_progress}, {"pending", e.counts.pending}}},
           {"items", std::move(items)},
           {"kind", todo_change_name(e.kind)},
           {"last_change", std::move(last)},
           {"summary", optional_json(e.summary)}});
}

SseEvent sse_event(const ev::RootsChanged& e) {
  // Only added and removed carry a path; listed and cleared concern no single root. The full list
  // of roots is sent in each case, so a reader can replace its copy instead of applying the
  // change.
  json change;
  switch (e.change.kind) {
    case protocol::RootChange::Kind::kAdded:
      change = json{{"kind", "added"}, {"path", path_text(e.change.path)}};
      break;
    case protocol::RootChange::Kind::kRemoved:
      change = json{{"kind", "removed"}, {"path", path_text(e.change.path)}};
      break;
    case protocol::RootChange::Kind::kListed: change = json{{"kind", "listed"}}; break;
    case protocol::RootChange::Kind::kCleared: change = json{{"kind", "cleared"}}; break;
  }
  json roots = json::array();
  for (const auto& r : e.roots) roots.push_back(path_text(r));
  return make("roots_changed", json{{"change", std::move(change)}, {"roots", std::move(roots)}});
}

SseEvent sse_event(const ev::Usage& e) {
  return make("usage", json{{"cache_creation", e.usage.cache_creation},
                            {"cache_read", e.usage.cache_read},
                            {"input_tokens", e.usage.input},
                            {"output_tokens", e.usage.output}});
}

SseEvent sse_event(const ev::ExportComplete& e) {
  return make("export_complete",
              json{{"bytes", e.bytes}, {"message_count", e.message_count}, {"path", path_text(e.path)}});
}

// The window, the tokens in use and the groups, each item as one "label: N tokens" text.
SseEvent sse_event(const ev::ContextReport& e) {
  // Insertion order matters here: the totals come first and the groups, which can be long, last.
  ordered_json data = ordered_json::object();
  data["budget_tokens"] = e.report.budget_tokens;
  data["used_tokens"] = protocol::context_used_tokens(e.report);
  ordered_json groups = ordered_json::array();
  for (const auto& group : e.report.groups) {
    ordered_json g = ordered_json::object();
    g["label"] = group.label;
    g["tokens"] = group.tokens;
    // Equals the length of the "items" array below, since each item adds exactly one entry.
    g["count"] = group.items.size();
    ordered_json items = ordered_json::array();
    for (const auto& item : group.items) {
      ordered_json entry = ordered_json::object();
      // The text is wrapped in an object rather than pushed as a bare string, so each entry is
      // read through its "label" key.
      entry["label"] = protocol::context_item_text(item);
      items.push_back(std::move(entry));
    }
    g["items"] = std::move(items);
    groups.push_back(std::move(g));
  }
  data["groups"] = std::move(groups);
  return make("context_report", data);
}

SseEvent sse_event(const ev::SubagentStart& e) {
  return make("subagent_start", json{{"id", e.id}, {"kind", e.kind}, {"label", e.label}});
}

SseEvent sse_event(const ev::SubagentDone& e) {
  return make("subagent_done", json{{"id", e.id}, {"status", e.status}, {"summary", optional_json(e.summary)}});
}

SseEvent sse_event(const ev::SubagentProgress& e) {
  return make("subagent_progress", json{{"id", e.id}, {"note", e.note}});
}

// Two ids travel together: "id" names the subagent and "tool_use_id" the tool call made inside it.
// The result frame below uses the same pair of keys.
SseEvent sse_event(const ev::SubagentToolStart& e) {
  return make("subagent_tool_start",
              json{{"id", e.id}, {"input", e.tool.input}, {"name", e.tool.name}, {"tool_use_id", e.tool.id}});
}

SseEvent sse_event(const ev::SubagentToolResult& e) {
  return make(
      "subagent_tool_result",
      json{{"content", e.result.content}, {"id", e.id}, {"is_error", e.result.is_error}, {"tool_use_id", e.result.id}});
}

namespace {

// A background command's pid as the number it is (the event carries it as text); text that is
// no pid stays text.
json pid_value(const std::string& pid) {
  int value = 0;
  const auto r = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  // The whole text has to be consumed: "4121" becomes the number 4121, but "12ab" stops at the 'a'
  // and stays text. Empty text and a number too large for int also stay text, as from_chars
  // reports an error for them.
  if (r.ec == std::errc() && r.ptr == pid.data() + pid.size() && !pid.empty()) return value;
  return pid;
}

}  // namespace

// Started and finished frames both pass the pid through pid_value, so the same pid text has the
// same JSON type in both and can be matched.
SseEvent sse_event(const ev::BgShellStarted& e) {
  return make("bg_shell_started", json{{"command", e.command}, {"moved", e.moved}, {"pid", pid_value(e.pid)}});
}

SseEvent sse_event(const ev::BgShellFinished& e) {
  return make("bg_shell_finished", json{{"outcome", e.outcome}, {"pid", pid_value(e.pid)}});
}

SseEvent sse_event(const ev::Error& e) { return make("error", json{{"message", e.message}}); }

// Picks the JSON shape at compile time from the type held in the variant; "kind" tells the reader
// which shape it got. The last branch takes every type not named before it and reads its summary,
// so a new preview type without a summary member does not compile until it has a branch of its
// own.
json permission_preview_json(const protocol::PermissionPreview& preview) {
  namespace pv = protocol::preview;
  return std::visit(
      [](const auto& p) -> json {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, pv::BashCommand>) {
          return json{{"kind", "bash_command"},
                      {"command", p.command},
                      {"cwd", p.cwd},
                      {"risk", bash_risk_json(p.risk)},
                      {"suggested_rules", p.suggested_rules}};
        } else if constexpr (std::is_same_v<P, pv::FileWrite>) {
          return json{{"kind", "file_write"},
                      {"change_summary", p.change_summary},
                      {"diff_excerpt", optional_json(p.diff_excerpt)},
                      {"path", p.path}};
        } else if constexpr (std::is_same_v<P, pv::FileRead>) {
          // There are two words for access: kSensitive gives "sensitive", and any other value
          // gives "outside_workspace".
          return json{{"kind", "file_read"},
                      {"access", p.access == pv::ReadAccess::kSensitive ? "sensitive" : "outside_workspace"},
                      {"path", p.path},
                      {"scope_suggestion", optional_json(p.scope_suggestion)}};
        } else if constexpr (std::is_same_v<P, pv::Mcp>) {
          return json{{"kind", "mcp"},
                      {"args_redacted", p.args_redacted},
                      {"original_tool", p.original_tool},
                      {"server", p.server}};
        } else if constexpr (std::is_same_v<P, pv::WebFetch>) {
          return json{{"kind", "web_fetch"}, {"host", optional_json(p.host)}, {"url", p.url}};
        } else if constexpr (std::is_same_v<P, pv::WebSearch>) {
          return json{{"kind", "web_search"}, {"query", p.query}};
        } else {
          return json{{"kind", "generic"}, {"summary", p.summary}};
        }
      },
      preview);
}

SseEvent sse_event(const ev::PermissionAsk& e) {
  const auto& r = e.request;
  json data{{"input_summary", r.input_summary},
            {"permission_class", protocol::to_string(r.permission_class)},
            {"preview", permission_preview_json(r.preview)},
            {"request_id", r.request_id},
            {"tool_name", r.tool_name}};
  // A background agent's request names the agent (the id of its subagent_start); the main
  // agent's frame stays as it always was.
  if (r.agent) {
    data["agent_id"] = r.agent->id;
    data["agent_label"] = r.agent->label;
  }
  return make("permission_ask", data);
}

// The keys here are partly in camel case ("requestId", "multiSelect"), unlike the "request_id" of
// permission_ask. Clients look them up by exact name, so making them uniform would break readers.
SseEvent sse_event(const ev::UserQuestionAsk& e) {
  ordered_json questions = ordered_json::array();
  for (const auto& q : e.request.questions) {
    ordered_json options = ordered_json::array();
    for (const auto& o : q.options) {
      ordered_json opt = ordered_json::object();
      opt["label"] = o.label;
      opt["description"] = o.description;
      opt["preview"] = o.preview ? ordered_json(*o.preview) : ordered_json(nullptr);
      options.push_back(std::move(opt));
    }
    ordered_json item = ordered_json::object();
    item["question"] = q.question;
    item["header"] = q.header;
    item["multiSelect"] = q.multi_select;
    item["options"] = std::move(options);
    questions.push_back(std::move(item));
  }
  ordered_json data = ordered_json::object();
  data["requestId"] = e.request.request_id;
  data["questions"] = std::move(questions);
  return make("user_question", data);
}

// The request id is passed in beside the event because it is the caller that supplies it; the same
// holds for the plan mode and rewind overloads below.
SseEvent sse_event(const ev::PlanReady& e, std::string_view request_id) {
  return make("plan_ready", json{{"plan", e.plan}, {"request_id", request_id}});
}

SseEvent sse_event(const ev::PlanModeRequested& e, std::string_view request_id) {
  return make("plan_mode_requested", json{{"reason", e.reason}, {"request_id", request_id}});
}

SseEvent sse_event(const ev::RewindPicker& e, std::string_view request_id) {
  ordered_json checkpoints = ordered_json::array();
  for (const auto& c : e.checkpoints) checkpoints.push_back(session::checkpoint_summary_json(c));
  ordered_json data = ordered_json::object();
  // Spelled "requestId" as in user_question, not "request_id" as in the two plan events.
  data["requestId"] = request_id;
  data["checkpoints"] = std::move(checkpoints);
  return make("rewind_picker", data);
}

// Only tool use and cancellation have their own words; every other kind is reported as "other".
// The word "end_turn" comes from final_answer_to_json, not from here.
SseEvent sse_done_reason(const protocol::StopReason& reason) {
  std::string_view word = "other";
  if (reason.kind == protocol::StopReason::Kind::kToolUse) word = "tool_use";
  if (reason.kind == protocol::StopReason::Kind::kCancelled) word = "cancelled";
  return make("done", json{{"reason", word}});
}

// Counts a last line that has no newline, but adds no empty line after a final newline: "a\nb" and
// "a\nb\n" both give 2, "\n" gives 1, and empty content gives 0.
std::size_t content_line_count(std::string_view content) {
  if (content.empty()) return 0;
  std::size_t n = 0;
  for (char c : content) n += c == '\n';
  if (content.back() != '\n') ++n;
  return n;
}

std::string tool_input_shown(std::string_view input_json) {
  // A progress line, not a record: a call's input (a whole file to write, say) is shown only up to
  // a line's worth, with what was left out counted.
  constexpr std::size_t kShownInput = 200;
  std::string input(base::utf8_cut(input_json, kShownInput));
  // The count is taken from the size actually kept, not from the limit, so it stays right when the
  // cut keeps fewer than 200 bytes. If 200 of 1000 bytes are kept, the suffix reads "… (+800
  // bytes)".
  if (input.size() < input_json.size()) input += fmt::format("… (+{} bytes)", input_json.size() - input.size());
  return input;
}

// Takes the raw input and shortens it first. A caller that already holds the shortened text uses
// tool_line_shown, which prints its input in full whatever the length.
std::string tool_line(std::string_view name, std::string_view input_json, std::string_view content) {
  return tool_line_shown(name, tool_input_shown(input_json), content);
}

// The content is only counted, not printed: name "read", input "{}" and content "x\ny\n" give
// "[tool: read({}) · 2 行]" and a newline.
std::string tool_line_shown(std::string_view name, std::string_view shown_input, std::string_view content) {
  std::string out = "[tool: ";
  out.append(name).append("(").append(shown_input).append(") · ");
  out.append(std::to_string(content_line_count(content))).append(" 行]\n");
  return out;
}

std::string bg_shell_line(const ev::BgShellStarted& e) {
  return fmt::format("[background] `{}` {} (pid {})\n", e.command,
                     e.moved ? "moved to the background" : "started in the background", e.pid);
}

// An empty outcome is replaced by "ended" so the line does not stop at the colon. The pid is
// printed as the text it arrived as.
std::string bg_shell_line(const ev::BgShellFinished& e) {
  return fmt::format("[background] pid {} ended: {}\n", e.pid, e.outcome.empty() ? "ended" : e.outcome);
}

// Shows at most the first ten lines, each behind a "  | " prefix, then how many were left out. The
// total comes from content_line_count, which splits lines the same way as the loop, so shown and
// omitted lines add up.
std::string verbose_preview(std::string_view content) {
  if (content.empty()) return {};
  const std::size_t total = content_line_count(content);
  std::string out;
  std::size_t shown = 0;
  std::string_view rest = content;
  // A final newline leaves rest empty and ends the loop, so no blank extra line is shown after it.
  while (shown < 10 && !rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // On the last line without a newline, nl is npos and substr returns all that remains. The
    // break below must then come before remove_prefix, as npos + 1 wraps round to 0 and the same
    // line would be shown again.
    std::string_view line = rest.substr(0, nl);
    out.append("  | ").append(line).append("\n");
    ++shown;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // With 12 lines of content, ten are shown and this adds "2 more lines"; with exactly ten nothing
  // is added.
  if (total > 10) out.append("  | … (").append(std::to_string(total - 10)).append(" more lines)\n");
  return out;
}

// A passing guard yields an empty string, so there is a line only when the guard did something
// worth telling.
std::string guard_line(const protocol::ToolGuardReport& report) {
  if (report.status == protocol::GuardStatus::kPass) return {};
  std::string out = "[guard:";
  out.append(report.tool_name).append("] ").append(session::guard_status_label(report.status)).append(": ");
  out.append(session::guard_reason_label(report.reason))
      .append(" (")
      .append(std::to_string(report.returned_result_bytes));
  out.append(" bytes)\n");
  return out;
}

std::string thinking_block_text(std::string_view content, bool redacted) {
  const std::string_view label = redacted ? "thinking:redacted" : "thinking";
  std::string out = "[";
  out.append(label).append("]\n").append(content);
  // Puts the closing tag on a line of its own. Content that already ends in a newline gets no
  // second one, and empty content leaves one blank line between the tags.
  if (content.empty() || content.back() != '\n') out.append("\n");
  out.append("[/").append(label).append("]\n");
  return out;
}

// Returns the text in double quotes with control characters made visible, so the result stays on
// one line.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Reading the bytes as unsigned matters: where char is signed, bytes from 0x80 up would be
  // negative, pass the c < 0x20 test and be escaped. As it is, multi-byte UTF-8 goes through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tevra::cli::headless
