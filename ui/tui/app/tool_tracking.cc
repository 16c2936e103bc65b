#include "ui/tui/app/tool_tracking.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/transcript_writer.h"
#include "core/base/saturating.h"
#include "core/tool_traits/builtin_tool_id.h"
#include "core/tool_traits/tool_traits.h"
#include "ui/tui/render/scrollback.h"
#include "ui/tui/render/text.h"

namespace tevra::tui::app {

namespace {

constexpr std::size_t kPartialLines = 4;
constexpr std::string_view kOrphanName = "<orphan tool_result>";

std::uint64_t elapsed_ms(const TuiApp& app, Instant started) {
  const auto d = app.clock->now() - started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string compact_json(const nlohmann::json& input) {
  return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<term::Line> render_read(const TuiApp& app, const std::vector<ToolCallEntry>& entries) {
  return render_read_group(entries, all_finished(entries), app.tools_expanded, app.width,
                           app.context.working_dir.string(), app.turn_diffs.diffs, app.tick);
}

std::vector<term::Line> render_action(const TuiApp& app, const ToolCallGroup& group) {
  return render_tool_group_cell(group, app.tools_expanded, app.width, app.context.working_dir.string(),
                                app.turn_diffs.diffs, app.tick);
}

// Whether every call of `entries` has its result: one that ended but whose result is still to
// come may yet be drawn otherwise.
bool all_settled(const std::vector<ToolCallEntry>& entries) {
  return std::all_of(entries.begin(), entries.end(),
                     [](const ToolCallEntry& e) { return e.finished && !e.result_pending; });
}

// The place a group holds in the inline scrollback while its calls run.
std::string held_key(const std::vector<ToolCallEntry>& entries) { return "tool-group:" + entries.front().id; }

// A committed group goes into the scrollback once: in inline mode a group whose calls still run
// holds its place (what follows waits) until they have all finished.
void print_group(TuiApp& app, const std::vector<ToolCallEntry>& entries, const std::vector<term::Line>& lines,
                 term::Terminal& terminal) {
  ensure_block_separator(terminal);
  if (!terminal.is_inline() || all_settled(entries)) {
    insert_lines(terminal, lines);
    return;
  }
  hold_print(terminal, held_key(entries));
  for (const ToolCallEntry& e : entries)
    if (!e.finished || e.result_pending) app.held_unfinished.push_back(e.id);
}

// The entries of a committed group cell, with its lines as they are now; none for other cells.
const std::vector<ToolCallEntry>* group_entries(const TuiApp& app, const TranscriptCell& c,
                                                std::vector<term::Line>* lines) {
  if (const auto* g = std::get_if<cell::ActionGroup>(&c)) {
    if (lines) *lines = render_action(app, g->group);
    return &g->group.entries;
  }
  if (const auto* r = std::get_if<cell::ReadGroup>(&c)) {
    if (lines) *lines = render_read(app, r->entries);
    return &r->entries;
  }
  return nullptr;
}

// After a call of a group that holds its place finished: once the group's calls have all
// finished (or `now` says not to wait), the group fills its place with its final lines.
void release_finished_group(TuiApp& app, std::string_view id, term::Terminal& terminal, bool now) {
  if (std::find(app.held_unfinished.begin(), app.held_unfinished.end(), id) == app.held_unfinished.end()) return;
  auto holds = [&](const std::vector<ToolCallEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const ToolCallEntry& e) { return e.id == id; });
  };
  for (auto it = app.cells.rbegin(); it != app.cells.rend(); ++it) {
    const std::vector<ToolCallEntry>* entries = group_entries(app, *it, nullptr);
    if (entries == nullptr || !holds(*entries)) continue;
    if (!now && !all_settled(*entries)) return;
    std::vector<term::Line> lines;
    group_entries(app, *it, &lines);
    for (const ToolCallEntry& e : *entries) std::erase(app.held_unfinished, e.id);
    release_print(terminal, held_key(*entries), lines);
    return;
  }
  std::erase(app.held_unfinished, id);
}

// Whether a committed cell is a group holding its place in the inline scrollback.
bool holds_place(const TuiApp& app, const TranscriptCell& c) {
  const std::vector<ToolCallEntry>* entries = group_entries(app, c, nullptr);
  if (entries == nullptr) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const ToolCallEntry& e) {
    return std::find(app.held_unfinished.begin(), app.held_unfinished.end(), e.id) != app.held_unfinished.end();
  });
}

void commit_read_group(TuiApp& app, term::Terminal& terminal) {
  if (!app.read_group) return;
  std::vector<ToolCallEntry> entries = std::move(*app.read_group);
  app.read_group.reset();
  auto lines = render_read(app, entries);
  if (lines.empty()) return;
  print_group(app, entries, lines, terminal);
  app.cells.emplace_back(cell::ReadGroup{std::move(entries)});
}

void commit_action_group(TuiApp& app, term::Terminal& terminal) {
  if (!app.action_group) return;
  ToolCallGroup group = std::move(*app.action_group);
  app.action_group.reset();
  auto lines = render_action(app, group);
  if (lines.empty()) return;
  print_group(app, group.entries, lines, terminal);
  app.cells.emplace_back(cell::ActionGroup{std::move(group)});
}

ToolCallEntry* find_in(std::vector<ToolCallEntry>& entries, std::string_view id, bool unfinished_only) {
  for (ToolCallEntry& e : entries)
    if (e.id == id && (!unfinished_only || !e.finished)) return &e;
  return nullptr;
}

std::vector<ToolCallEntry>* cell_entries(TranscriptCell& c, ToolCallEntry*& single) {
  single = nullptr;
  if (auto* t = std::get_if<cell::SingleCall>(&c)) {
    single = &t->entry;
    return nullptr;
  }
  if (auto* g = std::get_if<cell::ActionGroup>(&c)) return &g->group.entries;
  if (auto* r = std::get_if<cell::ReadGroup>(&c)) return &r->entries;
  return nullptr;
}

// The matching entry of the newest cell that holds one.
ToolCallEntry* find_in_cells(TuiApp& app, std::string_view id, bool unfinished_only) {
  for (auto it = app.cells.rbegin(); it != app.cells.rend(); ++it) {
    ToolCallEntry* single = nullptr;
    std::vector<ToolCallEntry>* entries = cell_entries(*it, single);
    if (single && single->id == id && (!unfinished_only || !single->finished)) return single;
    if (entries)
      if (ToolCallEntry* e = find_in(*entries, id, unfinished_only)) return e;
  }
  return nullptr;
}

void fill_result(ToolCallEntry& e, const std::vector<std::string>& lines, bool is_error, std::uint64_t elapsed,
                 bool declined = false) {
  // A declined call is drawn as a refused one; a call stopped before its end is no failure.
  e.declined = declined;
  e.cancelled = is_error && !lines.empty() && base::trim_ws(lines.front()) == "cancelled" &&
                std::all_of(lines.begin() + 1, lines.end(),
                            [](const std::string& l) { return base::trim_ws(l).empty(); });
  // A question the user cancelled ends its call as the tool reports it: cancelled, not run.
  if (!is_error && e.name == tools::builtin_tool_name(tools::BuiltinToolId::kAskUser) && lines.size() == 1 &&
      base::trim_ws(lines.front()) == R"({"status":"cancelled"})")
    e.cancelled = true;
  is_error = is_error || declined;
  e.moved_to_background = false;
  e.result_lines.clear();
  const bool empty = lines.size() == 1 && lines.front().empty();
  if (!empty) {
    const term::Style style = term::Style{}.set_fg(is_error ? colors::kOrange : colors::kGreen);
    for (const std::string& l : lines) e.result_lines.push_back(StyledParagraph{l, "    ", "    ", {}, {}, style});
  }
  e.partial_lines.clear();
  e.awaiting_decision = false;
  e.result_pending = false;
  e.is_error = is_error;
  e.elapsed_ms = elapsed;
  e.line_count = lines.size();
  e.finished = true;
}

SubagentEntry* find_subagent(TuiApp& app, std::string_view id) {
  for (SubagentEntry& s : app.subagents)
    if (s.id == id) return &s;
  return nullptr;
}

SubagentEntry* find_detached_subagent(TuiApp& app, std::string_view id) {
  for (SubagentEntry& s : app.detached_subagents)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

bool is_hidden_tool(std::string_view name) { return tools::tool_traits(name).shown_elsewhere; }

void add_tool_entry(TuiApp& app, ToolCallEntry entry, term::Terminal& terminal) {
  if (is_hidden_tool(entry.name)) return;
  if (is_mutating_tool(entry.name)) {
    commit_read_group(app, terminal);
    // A group holds calls of one tool: a different mutating tool starts a group of its own.
    if (app.action_group && app.action_group->title != entry.name) commit_action_group(app, terminal);
    if (!app.action_group) app.action_group = ToolCallGroup{entry.name, {}};
    app.action_group->entries.push_back(std::move(entry));
  } else {
    commit_action_group(app, terminal);
    if (!app.read_group) app.read_group.emplace();
    app.read_group->push_back(std::move(entry));
  }
}

void flush_tool_groups(TuiApp& app, term::Terminal& terminal) {
  commit_read_group(app, terminal);
  commit_action_group(app, terminal);
}

void append_partial_lines(ToolCallEntry& entry, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    entry.partial_lines.push_back(l);
    while (entry.partial_lines.size() > kPartialLines) entry.partial_lines.pop_front();
  }
}

void clear_turn_diffs(TuiApp& app) {
  if (app.turn_diffs.diffs.empty()) return;
  // A committed write or edit cell is drawn from its diff for as long as it is shown: only the
  // diffs of calls no cell holds go.
  std::unordered_set<std::string_view> shown;
  for (TranscriptCell& c : app.cells) {
    ToolCallEntry* single = nullptr;
    if (std::vector<ToolCallEntry>* entries = cell_entries(c, single)) {
      for (const ToolCallEntry& e : *entries) shown.insert(e.id);
    } else if (single) {
      shown.insert(single->id);
    }
  }
  if (app.action_group)
    for (const ToolCallEntry& e : app.action_group->entries) shown.insert(e.id);
  if (app.read_group)
    for (const ToolCallEntry& e : *app.read_group) shown.insert(e.id);
  const std::size_t dropped = std::erase_if(
      app.turn_diffs.diffs, [&](const protocol::FileDiff& d) { return !shown.contains(d.tool_call_id); });
  if (dropped > 0) ++app.turn_diffs.version;
}

void on_tool_call_start(TuiApp& app, const protocol::ToolCall& call, term::Terminal& terminal) {
  if (!app.stream_text.empty()) flush_assistant_stream(app, terminal);
  stop_thinking_timer(app);
  ToolCallEntry entry;
  entry.started_at = app.clock->now();
  entry.id = call.id;
  entry.name = call.name;
  entry.input_summary = compact_json(call.input);
  app.streamed_chars = base::saturating_add(app.streamed_chars, base::utf8_count(entry.input_summary));
  app.in_flight_tools.push_back(entry);
  add_tool_entry(app, std::move(entry), terminal);
}

void on_tool_call_ended(TuiApp& app, const protocol::ToolResult& result, std::uint64_t elapsed) {
  // A turn being handed over shows what became of its calls from their results alone.
  if (app.handover) return;
  ToolCallEntry* found = nullptr;
  for (auto it = app.in_flight_tools.rbegin(); it != app.in_flight_tools.rend() && !found; ++it)
    if (it->id == result.id) found = &*it;
  if (!found || found->finished) return;
  fill_result(*found, split_output_lines(result.content, tools::tool_traits(found->name).runs_command()),
              result.is_error, elapsed, result.declined);
  found->result_pending = true;
  if (is_hidden_tool(found->name)) return;
  ToolCallEntry* target = nullptr;
  if (app.read_group) target = find_in(*app.read_group, found->id, true);
  if (!target && app.action_group) target = find_in(app.action_group->entries, found->id, true);
  if (target) {
    *target = *found;
  } else if (ToolCallEntry* in_cell = find_in_cells(app, found->id, true)) {
    // A group that holds its place in the inline scrollback keeps it until the results come.
    *in_cell = *found;
    ++app.cells_generation;
  }
}

void on_tool_call_result(TuiApp& app, const protocol::ToolResult& result, std::optional<std::uint64_t> elapsed,
                         term::Terminal& terminal) {
  const bool was_cancelling = app.activity.kind == Activity::Kind::kCancelling;
  ToolCallEntry* found = nullptr;
  for (auto it = app.in_flight_tools.rbegin(); it != app.in_flight_tools.rend(); ++it) {
    if (it->id == result.id) {
      found = &*it;
      break;
    }
  }
  // A turn being handed over shows only what became of the calls it showed.
  if (app.handover && !found) return;
  std::string output = take_live_output(app, result.id);
  const std::string name = found ? found->name : std::string(kOrphanName);
  const auto lines = split_output_lines(result.content, tools::tool_traits(name).runs_command());
  if (found) {
    // The call's own run time when the agent tells it: the calls of one answer are announced
    // together and their results come together after the last has run.
    fill_result(*found, lines, result.is_error, elapsed.value_or(elapsed_ms(app, found->started_at)), result.declined);
    if (app.handover && found->cancelled) {
      // Stopped by Ctrl+B's interrupt: the background agent gets the call, marked interrupted,
      // with what it printed; the cell says so.
      found->cancelled = false;
      found->is_error = false;
      found->moved_to_background = true;
      found->result_lines.clear();
      app.handover->interrupted.push_back(InterruptedCall{found->id, std::move(output)});
    }
  } else {
    ToolCallEntry orphan;
    orphan.started_at = app.clock->now();
    orphan.id = result.id;
    orphan.name = name;
    orphan.input_summary = "id=" + result.id;
    fill_result(orphan, lines, result.is_error, elapsed.value_or(0), result.declined);
    app.in_flight_tools.push_back(std::move(orphan));
    found = &app.in_flight_tools.back();
  }
  const ToolCallEntry updated = *found;
  if (!is_hidden_tool(updated.name)) {
    ToolCallEntry* target = nullptr;
    if (app.read_group) target = find_in(*app.read_group, updated.id, false);
    if (!target && app.action_group) target = find_in(app.action_group->entries, updated.id, false);
    if (target) {
      *target = updated;
    } else if (ToolCallEntry* in_cell = find_in_cells(app, updated.id, false)) {
      *in_cell = updated;
      ++app.cells_generation;
      release_finished_group(app, updated.id, terminal, false);
    } else {
      add_tool_entry(app, updated, terminal);
    }
  }
  // Only a call that ran to its end is reported as having finished despite the cancel: a call
  // the cancel stopped already says so in its cell, and one that never started (its box was
  // answered by the cancel, or it was refused) did not finish anything.
  const bool never_ran = std::erase(app.calls_not_run, updated.id) > 0 || call_denied(updated);
  if (was_cancelling && !app.handover && !updated.cancelled && !never_ran) {
    push_notice_lines(
        app, {term::Line("⚠ 已完成: " + clean_one_line(updated.name), term::Style{}.set_fg(colors::kAmber))}, terminal);
  }
}

std::string take_live_output(TuiApp& app, std::string_view call_id) {
  auto& kept = app.live_tool_output;
  const auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return p.first == call_id; });
  if (it == kept.end()) return {};
  std::string out = std::move(it->second);
  kept.erase(it);
  return out;
}

void on_tool_partial_output(TuiApp& app, std::string_view call_id, std::string_view chunk) {
  if (!call_id.empty() && std::any_of(app.in_flight_tools.begin(), app.in_flight_tools.end(),
                                      [&](const auto& e) { return e.id == call_id && !e.finished; })) {
    auto& kept = app.live_tool_output;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return p.first == call_id; });
    if (it == kept.end()) it = kept.insert(kept.end(), {std::string(call_id), std::string()});
    it->second += chunk;
    if (it->second.size() > kLiveOutputKept) {
      // Cut on a character boundary: the kept text goes to the model.
      std::size_t cut = it->second.size() - kLiveOutputKept;
      while (cut < it->second.size() && (static_cast<unsigned char>(it->second[cut]) & 0xC0) == 0x80) ++cut;
      it->second.erase(0, cut);
    }
  }
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (auto p = next_nonempty_piece(chunk, pos)) pieces.push_back(std::move(*p));
  if (pieces.empty()) return;
  for (auto it = app.in_flight_tools.rbegin(); it != app.in_flight_tools.rend(); ++it) {
    if (it->id == call_id && !it->finished) {
      append_partial_lines(*it, pieces);
      break;
    }
  }
  if (app.read_group)
    if (ToolCallEntry* e = find_in(*app.read_group, call_id, true)) append_partial_lines(*e, pieces);
  if (app.action_group)
    if (ToolCallEntry* e = find_in(app.action_group->entries, call_id, true)) append_partial_lines(*e, pieces);
  if (ToolCallEntry* e = find_in_cells(app, call_id, true)) {
    append_partial_lines(*e, pieces);
    ++app.cells_generation;
  }
}

HeldSplit split_at_held_group(TuiApp& app, std::uint16_t width) {
  HeldSplit split;
  for (std::size_t i = 0; i < app.cells.size(); ++i) {
    if (holds_place(app, app.cells[i])) {
      split.first_held = i;
      break;
    }
  }
  if (!split.first_held) {
    split.printed = build_transcript_lines(app, width);
    return split;
  }
  for (std::size_t i = 0; i < *split.first_held; ++i)
    render_cell_by_kind(app, app.cells[i], width, split.printed, split.separator);
  return split;
}

void hold_again(TuiApp& app, term::Terminal& terminal, std::uint16_t width, const HeldSplit& split) {
  if (!split.first_held) return;
  std::uint8_t separator = split.separator;
  for (std::size_t i = *split.first_held; i < app.cells.size(); ++i) {
    const TranscriptCell& c = app.cells[i];
    std::vector<term::Line> lines;
    render_cell_by_kind(app, c, width, lines, separator);
    const std::vector<ToolCallEntry>* entries = group_entries(app, c, nullptr);
    if (entries == nullptr || !holds_place(app, c)) {
      insert_lines(terminal, lines);
      continue;
    }
    // The separator rows before the group go out (or wait) as before; the group holds its place.
    std::vector<term::Line> own;
    std::uint8_t none = 0;
    render_cell_by_kind(app, c, width, own, none);
    const std::size_t lead = lines.size() > own.size() ? lines.size() - own.size() : 0;
    if (lead > 0)
      insert_lines(terminal, std::vector<term::Line>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lead)));
    hold_print(terminal, held_key(*entries));
  }
}

void release_held_groups(TuiApp& app, term::Terminal& terminal) {
  while (!app.held_unfinished.empty()) {
    const std::string id = app.held_unfinished.front();
    release_finished_group(app, id, terminal, true);
  }
}

namespace {

// Applies `change` to every entry of a call the app holds (running, in the growing groups, in the
// transcript's cells); a cell it changed is drawn again.
template <typename Change>
void update_every_entry(TuiApp& app, Change&& change) {
  for (ToolCallEntry& e : app.in_flight_tools) change(e);
  if (app.read_group)
    for (ToolCallEntry& e : *app.read_group) change(e);
  if (app.action_group)
    for (ToolCallEntry& e : app.action_group->entries) change(e);
  bool edited = false;
  for (TranscriptCell& c : app.cells) {
    ToolCallEntry* single = nullptr;
    if (std::vector<ToolCallEntry>* entries = cell_entries(c, single)) {
      for (ToolCallEntry& e : *entries) edited = change(e) || edited;
    } else if (single) {
      edited = change(*single) || edited;
    }
  }
  if (edited) ++app.cells_generation;
}

}  // namespace

bool main_turn_decision_pending(const TuiApp& app) {
  if (app.permission_modal && !app.permission_modal->request.agent) return true;
  if (std::any_of(app.waiting_permissions.begin(), app.waiting_permissions.end(),
                  [](const PermissionModal& m) { return !m.request.agent; }))
    return true;
  return app.pending_decision != PendingDecision::kNone;
}

void sync_awaiting_decision(TuiApp& app) {
  const bool waiting = main_turn_decision_pending(app);
  if (!waiting && !app.calls_awaiting) return;
  app.calls_awaiting = waiting;
  update_every_entry(app, [&](ToolCallEntry& e) {
    const bool want = waiting && !e.finished;
    if (e.awaiting_decision == want) return false;
    e.awaiting_decision = want;
    return true;
  });
}

void note_calls_not_run(TuiApp& app) {
  // A box of the main turn decides before its calls run: none of them ran. A question the turn
  // waits on is its ask_user call, which the cancel answers: that call finished nothing either.
  const bool asking = app.question_form && !app.question_form->from_background;
  if (!main_turn_decision_pending(app) && !asking) return;
  const std::string_view ask_user = tools::builtin_tool_name(tools::BuiltinToolId::kAskUser);
  for (const ToolCallEntry& e : app.in_flight_tools) {
    if (e.finished || (!main_turn_decision_pending(app) && e.name != ask_user)) continue;
    if (std::find(app.calls_not_run.begin(), app.calls_not_run.end(), e.id) == app.calls_not_run.end())
      app.calls_not_run.push_back(e.id);
  }
}

void move_running_tools_to_background(TuiApp& app, term::Terminal& terminal) {
  if (app.handover) {
    for (const ToolCallEntry& e : app.in_flight_tools) {
      const auto& running = app.handover->running;
      if (!e.finished && std::find(running.begin(), running.end(), e.id) != running.end())
        app.handover->interrupted.push_back(InterruptedCall{e.id, take_live_output(app, e.id)});
    }
  }
  app.live_tool_output.clear();
  auto move = [](ToolCallEntry& e) {
    if (e.finished) return false;
    e.finished = true;
    e.moved_to_background = true;
    e.partial_lines.clear();
    return true;
  };
  update_every_entry(app, move);
  flush_tool_groups(app, terminal);
  release_held_groups(app, terminal);
}

void on_background_end(TuiApp& app, std::string_view pid, const std::string& outcome) {
  auto mark = [&](ToolCallEntry& e) {
    if (e.background_end || background_pid(e) != std::optional<std::string>(pid)) return false;
    e.background_end = outcome;
    return true;
  };
  update_every_entry(app, mark);
}

void on_file_diff(TuiApp& app, protocol::FileDiff diff) {
  auto& diffs = app.turn_diffs.diffs;
  std::erase_if(
      diffs, [&](const protocol::FileDiff& d) { return d.tool_call_id == diff.tool_call_id && d.path == diff.path; });
  diffs.push_back(std::move(diff));
  ++app.turn_diffs.version;
}

void on_subagent_start(TuiApp& app, std::string_view id, std::string_view label) {
  if (SubagentEntry* s = find_subagent(app, id)) {
    s->label = std::string(label);
    s->state = 2;
    return;
  }
  app.subagents.push_back(SubagentEntry{std::string(id), std::string(label), {}, 2});
}

void on_subagent_done(TuiApp& app, std::string_view id, std::string_view status, term::Terminal& terminal) {
  auto of_id = [&](const SubagentEntry& s) { return s.id == id; };
  SubagentEntry entry;
  if (auto it = std::find_if(app.subagents.begin(), app.subagents.end(), of_id); it != app.subagents.end()) {
    entry = std::move(*it);
    app.subagents.erase(it);
  } else if (auto d = std::find_if(app.detached_subagents.begin(), app.detached_subagents.end(), of_id);
             d != app.detached_subagents.end()) {
    // Taken off the panel by Ctrl+B, not forgotten: its end is said as any other's.
    entry = std::move(*d);
    app.detached_subagents.erase(d);
  } else {
    return;
  }
  const bool completed = status == "completed";
  const std::size_t n = entry.tools.size();
  const std::string text = (completed ? "⏺" : "✗") + std::string(" Agent(") + clean_one_line(entry.label) + ") " +
                           clean_one_line(status) + " · " + std::to_string(n) + (n == 1 ? " tool use" : " tool uses");
  push_notice_lines(app, {term::Line(text, term::Style{}.set_fg(completed ? colors::kGreen : colors::kOrange))},
                    terminal);
}

void on_subagent_tool_start(TuiApp& app, std::string_view id, const protocol::ToolCall& call) {
  SubagentEntry* s = find_subagent(app, id);
  if (!s) s = find_detached_subagent(app, id);
  if (!s || is_hidden_tool(call.name)) return;
  ToolCallEntry entry;
  entry.started_at = app.clock->now();
  entry.id = call.id;
  entry.name = call.name;
  entry.input_summary = compact_json(call.input);
  s->tools.push_back(std::move(entry));
}

void on_subagent_tool_result(TuiApp& app, std::string_view id, const protocol::ToolResult& result) {
  SubagentEntry* s = find_subagent(app, id);
  if (!s) s = find_detached_subagent(app, id);
  if (!s) return;
  for (auto it = s->tools.rbegin(); it != s->tools.rend(); ++it) {
    if (it->id != result.id) continue;
    it->is_error = result.is_error;
    it->elapsed_ms = elapsed_ms(app, it->started_at);
    it->finished = true;
    return;
  }
}

}  // namespace tevra::tui::app
