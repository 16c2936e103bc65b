/*
 * Turns agent events into the REPL's plain text. repl_print_event hands the event to EventPrinter,
 * which sends answer text and a shell command's standard output to the product stream and its
 * notices to the people stream. Some events carry a responder with someone waiting on it; here
 * nobody is asked, so plans are approved, questions and the rewind picker are cancelled and
 * permissions are denied, each after its line is written. The functions after the printer build
 * the longer texts and return them without a final line feed, which the printer adds.
 */
#include "ui/repl/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/session/record.h"
#include "ui/repl/debug_notation.h"

namespace tevra::repl {
namespace {

// Pads by characters, never cuts.
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = base::utf8_count(s);
  // The comparison also guards the subtraction: both values are unsigned, so a string longer than
  // `width` would otherwise ask for an enormous run of spaces.
  if (n < width) out.append(width - n, ' ');
  return out;
}
// Right-aligns the token counts: "1,234" in a width of 10 gets five spaces in front. Longer text
// is returned whole and pushes the column out.
std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = base::utf8_count(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

// Whole percent, rounded down: 1 of 3 is 33. It may exceed 100, as 150 of 100 gives 150, and a
// budget of zero gives 0 instead of dividing by it.
std::uint64_t percent_of(std::uint64_t count, std::uint64_t budget) {
  if (budget == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying by 100 could wrap for very large counts. Those are held at the largest value, so
  // the result comes out too low rather than as an unrelated small number.
  const std::uint64_t scaled = count > kMax / 100 ? kMax : count * 100;
  return scaled / budget;
}

// Rows listed under each group of the context table. A group of seven shows five and then "... (2
// more) [folded]".
constexpr std::size_t kShownItems = 5;

// Compact JSON; text that is not UTF-8 is shown with replacement characters instead of failing.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Drops a reply whose requester is gone: the line was already written.
template <class Sender, class T>
void answer(Sender& responder, T value) {
  (void)responder.send(std::move(value));
}

// The visitor for AgentEvent. An overload for a specific event wins over the template at the end,
// so a new kind of event compiles without one and is printed in debug notation. The events come as
// non-const references because replying and the template's move both change them.
struct EventPrinter {
  ReplOutput& out;

  void operator()(protocol::ev::TokenDelta& e) const {
    out.answer_text(e.text);
    // Flushed after every piece, so the answer appears as it arrives and not when a buffer fills.
    out.flush_out();
  }
  void operator()(protocol::ev::ToolCallStart& e) const {
    // The leading line feed takes the tag off a line of answer text that may still be open. The
    // input is cut to 120 characters to keep a large one from flooding the terminal.
    out.err(fmt::format("\n[tool: {}({})]\n", e.call.name, preview_chars(compact_json(e.call.input), 120)));
  }
  void operator()(protocol::ev::ToolCallResult& e) const { tool_line(e.result); }
  // A call's line is written as it ends, while the answer's other calls may still run; the REPL
  // writes nothing more for its result (repl.cc).
  void operator()(protocol::ev::ToolCallEnded& e) const { tool_line(e.result); }
  void tool_line(const protocol::ToolResult& result) const {
    out.err(fmt::format("[tool {}] {}\n", result.is_error ? "error" : "ok", preview_chars(result.content, 200)));
  }
  void operator()(protocol::ev::ToolGuardResult& e) const {
    // A guard that passed is not worth a line; any other status is reported.
    if (e.report.status == protocol::GuardStatus::kPass) return;
    out.err(fmt::format("[guard:{}] {}: {} ({} bytes)\n", e.report.tool_name,
                        session::guard_status_label(e.report.status), session::guard_reason_label(e.report.reason),
                        e.report.returned_result_bytes));
  }
  void operator()(protocol::ev::SteerAccepted& e) const { out.err(fmt::format("\n> {}\n", e.text)); }
  // Background agents, as lines a person reads: which started, what each calls, how each ended.
  void operator()(protocol::ev::SubagentStart& e) const {
    out.err(fmt::format("[background agent {}] started: {}{}\n", e.id, e.label,
                        e.kind.empty() ? std::string() : " (" + e.kind + ")"));
  }
  void operator()(protocol::ev::SubagentDone& e) const {
    out.err(fmt::format("[background agent {}] {}{}\n", e.id, e.status,
                        e.summary ? ": " + preview_chars(*e.summary, 200) : std::string()));
  }
  void operator()(protocol::ev::SubagentProgress& e) const {
    out.err(fmt::format("[background agent {}] {}\n", e.id, preview_chars(e.note, 200)));
  }
  void operator()(protocol::ev::SubagentToolStart& e) const {
    out.err(fmt::format("[background agent {}] [tool: {}({})]\n", e.id, e.tool.name,
                        preview_chars(compact_json(e.tool.input), 120)));
  }
  void operator()(protocol::ev::SubagentToolResult& e) const {
    out.err(fmt::format("[background agent {}] [tool {}] {}\n", e.id, e.result.is_error ? "error" : "ok",
                        preview_chars(e.result.content, 200)));
  }
  void operator()(protocol::ev::ToolProgress& e) const { out.err(fmt::format("[…] {}\n", e.text)); }
  // This overload and the FinalAnswer one below are needed although they do nothing: without them
  // the template would print both events in debug notation.
  void operator()(protocol::ev::ToolPartialOutput&) const {}
  void operator()(protocol::ev::FinalAnswer&) const {}
  void operator()(protocol::ev::Warning& e) const {
    // A cut answer's notice follows its text: a line of its own, as a tool line's.
    const bool after_text = e.kind == protocol::ev::kStreamCutRetry;
    out.err(fmt::format("{}[warning:{}] {}\n", after_text ? "\n" : "", e.kind, e.message));
  }
  // The plan is written before the approval goes out, so it has been shown by the time the waiting
  // side continues. No answer is read from the user here, and the same holds for the plan-mode
  // request below.
  void operator()(protocol::ev::PlanReady& e) const {
    out.err(fmt::format("[plan] {}\n", e.plan));
    answer(e.responder, protocol::PlanDecision::approve());
  }
  void operator()(protocol::ev::PlanModeRequested& e) const {
    out.err(fmt::format("[plan-mode-request] {}\n", e.reason));
    answer(e.responder, protocol::PlanDecision::approve());
  }
  // Reached when the question is printed instead of being put through repl_ask_user. A cancelled
  // reply with no answers is sent so that the requester does not go on waiting.
  void operator()(protocol::ev::UserQuestionAsk& e) const {
    out.err("[warning] ask_user cancelled because no stdin reader is available\n");
    answer(e.responder, protocol::UserQuestionReply{.cancelled = true, .answers = {}});
  }
  void operator()(protocol::ev::AddDirInputRequested&) const {
    out.err("/add-dir requires a path argument in pipe mode. Use `/add-dir <path>` or `/add-dir --list`.\n");
  }
  void operator()(protocol::ev::RewindPicker& e) const {
    out.err("[warning] rewind picker cancelled because no stdin reader is available\n");
    // The empty optional is the same reply the interactive picker gives when the user cancels.
    answer(e.responder, std::optional<protocol::RewindPick>());
  }
  void operator()(protocol::ev::RootsChanged& e) const {
    using Kind = protocol::RootChange::Kind;
    switch (e.change.kind) {
      case Kind::kAdded: out.err(fmt::format("+ root: {}\n", e.change.path.string())); return;
      case Kind::kRemoved: out.err(fmt::format("- root: {}\n", e.change.path.string())); return;
      case Kind::kListed: {
        // The list is built as one string and written in a single call. The first root is the main
        // one, so the order of `roots` carries meaning.
        std::string text = "Active workspace roots:\n";
        for (std::size_t i = 0; i < e.roots.size(); ++i) {
          text += fmt::format("  - {}{}\n", e.roots[i].string(), i == 0 ? " (main)" : "");
        }
        out.err(text);
        return;
      }
      case Kind::kCleared: out.err("- cleared all additional roots\n"); return;
    }
  }
  void operator()(protocol::ev::PermissionAsk& e) const { repl_refuse_permission(e, out); }
  void operator()(protocol::ev::Usage& e) const {
    out.err(fmt::format("\n[usage] in={} out={}\n", e.usage.input, e.usage.output));
  }
  void operator()(protocol::ev::Ttft& e) const { out.err(fmt::format("\n[ttft] {}ms\n", e.ms)); }
  void operator()(protocol::ev::ExportComplete& e) const {
    out.err(fmt::format("Exported to {} ({} bytes, {} messages)\n", e.path.string(), e.bytes, e.message_count));
  }
  void operator()(protocol::ev::ContextReport& e) const { out.err(context_table(e.report) + "\n"); }
  void operator()(protocol::ev::CostReport& e) const { out.err(cost_line(e) + "\n"); }
  void operator()(protocol::ev::MemoryReport& e) const { out.err(e.content + "\n"); }
  void operator()(protocol::ev::HelpRequested& e) const { out.err(e.content + "\n"); }
  void operator()(protocol::ev::BashCommandStart& e) const { out.err(fmt::format("\n$ {}\n", e.command)); }
  // Keeps the command's two streams apart: its standard output goes to the product stream and its
  // standard error to the people stream. A line feed is added only where the text lacks one, so
  // "abc" and "abc\n" print alike and the status lines start on a fresh line.
  void operator()(protocol::ev::BashCommandResult& e) const {
    if (!e.stdout_text.empty()) {
      out.out(e.stdout_text.back() == '\n' ? e.stdout_text : e.stdout_text + "\n");
    }
    if (!e.stderr_text.empty()) {
      out.err(e.stderr_text.back() == '\n' ? e.stderr_text : e.stderr_text + "\n");
    }
    if (e.error) out.err(fmt::format("[bash error] {}\n", *e.error));
    // At most one of these outcomes is printed, with cancellation ahead of a timeout and a timeout
    // ahead of the exit status. A cancelled command that also has a nonzero status is reported
    // just as cancelled. Exit status 0 prints nothing. The error line above is separate and can
    // come with any of them.
    if (e.cancelled) {
      out.err(fmt::format("[bash] `{}` cancelled\n", e.command));
    } else if (e.timed_out) {
      out.err(fmt::format("[bash] `{}` timed out\n", e.command));
    } else if (e.exit_status && *e.exit_status != 0) {
      out.err(fmt::format("[bash] `{}` exited {}\n", e.command, *e.exit_status));
    }
    out.flush_out();
  }
  // A command of the agent's that runs on in the background, and its end.
  void operator()(protocol::ev::BgShellStarted& e) const {
    out.err(fmt::format("[background] `{}` {} (pid {})\n", e.command,
                        e.moved ? "moved to the background" : "started in the background", e.pid));
  }
  void operator()(protocol::ev::BgShellFinished& e) const {
    out.err(fmt::format("[background] pid {} ended: {}\n", e.pid, e.outcome.empty() ? "ended" : e.outcome));
  }
  // A tool step's Done is no end: the turn goes on with the next model request. The marker that
  // asks for the next line is the REPL's to print, once the command is over.
  void operator()(protocol::ev::Done& e) const {
    if (e.reason.kind == protocol::StopReason::Kind::kToolUse) {
      out.answer_step();
      return;
    }
    // The answer is closed before the done line is written; the Error overload keeps the same
    // order.
    out.end_answer();
    out.err(fmt::format("\n[done: {}]\n", stop_reason_debug(e.reason)));
  }
  // What a rewind took away is the REPL loop's to say: only it knows the turns printed since.
  void operator()(protocol::ev::Rewound&) const {}
  void operator()(protocol::ev::Error& e) const {
    out.end_answer();
    out.err(fmt::format("\n[error] {}\n", e.message));
  }

  // Every other kind: its debug notation.
  template <class E>
  void operator()(E& e) const {
    // Moving out of the event is fine because repl_print_event owns it and does not use it after
    // the visit.
    out.err("[event] " + event_debug(protocol::AgentEvent(std::move(e))) + "\n");
  }
};

}  // namespace

// Cuts to the first `n` characters, stepping over whole UTF-8 sequences so that a character is
// never split. "héllo" with 3 stops at byte 4 and gives "hél…". Text of exactly `n` characters is
// returned unchanged, and the ellipsis comes on top of `n`.
std::string preview_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    pos += base::utf8_decode_at(text, pos).length;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

std::string thousands(std::uint64_t n) { return base::format_with_thousands_sep(n); }

std::string cost_line(const protocol::ev::CostReport& report) {
  std::string text = fmt::format("[cost] input {} tokens · output {} tokens", thousands(report.input_tokens),
                                 thousands(report.output_tokens));
  // The amount is left out when it is zero, so no "$0.0000" appears for a missing estimate.
  // Otherwise it has four decimals, as sums for single turns can be well under a cent.
  if (report.usd_estimate > 0) text += fmt::format(" · about ${:.4f}", report.usd_estimate);
  return text;
}

// Builds the table as a list of rows: the total, then each group with its largest items, then the
// free space. Group rows are 2 + 38 + 1 + 10 characters wide and item rows 4 + 36 + 1 + 10, so
// both end at column 51 and the numbers line up. Changing one width means changing its
// counterpart.
std::string context_table(const protocol::ContextReport& report) {
  const std::uint64_t used = protocol::context_used_tokens(report);
  const std::uint64_t budget = report.budget_tokens;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("context: {} / {} ({}%)", thousands(used), thousands(budget), percent_of(used, budget)));
  for (const auto& group : report.groups) {
    // The line feed inside the row comes on top of the one added when the rows are joined, which
    // leaves a blank line before each group.
    lines.push_back("\n  " + pad_right(group.label, 38) + " " + pad_left(thousands(group.tokens), 10));
    // Largest first, equal counts by label, so the top of each group is what fills it most.
    std::vector<const protocol::ContextItem*> items;
    // Sorts pointers into the report, which is const and keeps its own order. They stay valid
    // because the report outlives this loop.
    for (const auto& item : group.items) items.push_back(&item);
    std::stable_sort(items.begin(), items.end(), [](const protocol::ContextItem* a, const protocol::ContextItem* b) {
      if (a->tokens != b->tokens) return a->tokens > b->tokens;
      return a->label < b->label;
    });
    const std::size_t shown = std::min(items.size(), kShownItems);
    for (std::size_t i = 0; i < shown; ++i) {
      std::string line = "    " + pad_right(items[i]->label, 36) + " " + pad_left(thousands(items[i]->tokens), 10);
      if (items[i]->detail) line += "  " + *items[i]->detail;
      lines.push_back(std::move(line));
    }
    if (group.items.size() > kShownItems) {
      lines.push_back(fmt::format("    ... ({} more) [folded]", group.items.size() - kShownItems));
    }
  }
  // A context over budget has nothing free, and the unsigned subtraction would wrap. With 120 used
  // of 100, the first row says 120% and this one 0. As both percentages round down, they can add
  // up to 99.
  const std::uint64_t free = used > budget ? 0 : budget - used;
  lines.push_back("\n  " + pad_right("Free", 38) + " " + pad_left(thousands(free), 10) +
                  fmt::format("  ({}%)", percent_of(free, budget)));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Writes the refusal and then sends the denial, so the reason is out before the waiting tool call
// gets its answer. A requester that has already gone is no error: the send's result is dropped.
void repl_refuse_permission(protocol::ev::PermissionAsk& ask, ReplOutput& out) {
  out.err(protocol::plain_refusal_line(ask.request.tool_name,
                                       protocol::refusal_class_label(ask.request.permission_class), ask.request.agent,
                                       ask.request.reason, ask.request.yolo_refuses));
  answer(ask.responder, protocol::Decision::deny());
}

void repl_print_prompt_marker(ReplOutput& out) {
  out.prompt_marker();
  // Nothing else may be written while the REPL waits for the next line, so the marker is pushed
  // out now.
  out.flush_out();
}

// Takes the event by value and visits it as an lvalue. The overloads take non-const references, so
// visiting a const or moved event would not compile.
void repl_print_event(protocol::AgentEvent event, ReplOutput& out) { std::visit(EventPrinter{out}, event); }

}  // namespace tevra::repl
