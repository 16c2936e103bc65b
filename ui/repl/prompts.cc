/*
 * Asks the line-mode questions and turns typed lines into replies. The agent's questions,
 * permission requests and the rewind picker read through ReplInput, which is fed by the input
 * thread's channel; the folder trust question reads its descriptor directly. Both readers return
 * nullopt at the end of input, and an empty string for a blank line. Forms go to the people
 * stream, except the rewind list, which goes to the product stream. Before a question,
 * repl_set_aside_typed_ahead can mark earlier lines so that they are kept for the REPL and not
 * taken as answers.
 */
#include "ui/repl/prompts.h"

#include <fmt/format.h>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/protocol/session_scope.h"
#include "ui/repl/render.h"

namespace tevra::repl {
namespace {

// Eight hours, in minutes: the picker's times are printed at this fixed offset, whatever the
// machine's time zone.
constexpr std::chrono::minutes kPickerOffset{8 * 60};
constexpr int kQuestionAttempts = 3;

// A non-empty run of ASCII digits that fits in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no leading space or plus sign and reports overflow through ec. The end check
  // rejects trailing text: "12x" stops at the x and fails.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The chosen option numbers, each within 1..max, or nullopt when the answer is not valid.
std::optional<std::vector<std::uint64_t>> parse_selection(std::string_view trimmed, bool multi, std::uint64_t max) {
  std::vector<std::uint64_t> picks;
  if (multi) {
    // A blank answer to a multi-select question is a valid choice of nothing: an empty list, not
    // nullopt, so the caller does not ask again.
    if (trimmed.empty()) return picks;
    for (std::string_view part : base::split(trimmed, ",")) {
      auto n = parse_unsigned(base::trim_ws(part));
      if (!n) return std::nullopt;
      picks.push_back(*n);
    }
  } else {
    if (trimmed.find(',') != std::string_view::npos) return std::nullopt;
    auto n = parse_unsigned(trimmed);
    if (!n) return std::nullopt;
    picks.push_back(*n);
  }
  // Callers index their options with n - 1, so zero and numbers past max must be turned away here.
  // One bad number rejects the whole answer: "1,9" with max 4 gives nullopt, not {1}.
  for (std::uint64_t n : picks) {
    if (n < 1 || n > max) return std::nullopt;
  }
  return picks;
}

void reply_questions_cancelled(async::OneShotSender<protocol::UserQuestionReply>& responder) {
  (void)responder.send(protocol::UserQuestionReply{.cancelled = true, .answers = {}});
}

}  // namespace

// Reads one byte per call so that nothing behind the line feed is consumed; a larger read would
// take input meant for whoever reads the descriptor next. A last line without a line feed is still
// returned.
std::optional<std::string> read_descriptor_line(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Both the end of input and a read error end the line here; any decides afterwards whether
    // something was read.
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Builds one line from chunks, which may hold part of a line or several. It uses up the current
// buffer first, then lines set aside earlier, then waits on the channel. What lies behind the line
// feed stays in the buffer, with position marking where the next call goes on.
std::optional<std::string> repl_read_line_blocking(ReplInput& input) {
  std::string result;
  bool have_any = false;
  for (;;) {
    if (input.position < input.buffer.size()) {
      const std::size_t nl = input.buffer.find('\n', input.position);
      const std::size_t end = nl == std::string::npos ? input.buffer.size() : nl + 1;
      result.append(input.buffer, input.position, end - input.position);
      have_any = true;
      input.position = end;
      if (nl != std::string::npos) break;
      continue;
    }
    input.buffer.clear();
    input.position = 0;
    // While fresh_only is set, the set-aside lines are skipped but stay queued, so a question
    // waits for a new answer.
    if (!input.fresh_only && !input.pending_lines.empty()) {
      input.buffer = std::move(input.pending_lines.front());
      input.pending_lines.pop_front();
      continue;
    }
    // The end is remembered, so later calls do not wait on the channel again.
    if (input.input_ended) break;
    auto line = input.lines.recv();
    if (!line) {
      input.input_ended = true;
      break;
    }
    // Counts each line received, including those set aside below; repl_set_aside_typed_ahead
    // subtracts this from the input thread's count and would hold back too many lines if one were
    // missed.
    if (input.counts != nullptr) ++input.counts->taken;
    if (input.typed_ahead > 0) {
      // Typed before the question: kept for the REPL, not read as the answer.
      --input.typed_ahead;
      input.pending_lines.push_back(std::move(*line));
      continue;
    }
    input.buffer = std::move(*line);
  }
  if (!have_any || result.empty()) return std::nullopt;
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

// Makes the next reads wait for input typed after this call, and returns how many earlier lines
// are held back. Input that is not a terminal is left alone, so piped answers are still read in
// order.
std::size_t repl_set_aside_typed_ahead(ReplInput& input, int fd) {
  if (::isatty(fd) != 1) return 0;
  // First the line still being typed (the terminal holds it until Enter), then the count of what
  // the input thread has read: a line read after this point was typed after the flush.
  ::tcflush(fd, TCIFLUSH);
  input.fresh_only = true;
  if (input.counts != nullptr) {
    // The difference is what the input thread has read but the REPL has not yet received: 7 read
    // and 5 taken leave 2, so the next two lines go to pending_lines and the third is the answer.
    // The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t read = input.counts->read.load(std::memory_order_acquire);
    input.typed_ahead = read > input.counts->taken ? read - input.counts->taken : 0;
  }
  return input.pending_lines.size() + static_cast<std::size_t>(input.typed_ahead);
}

// Tells the end of input from the cancel word, since a permission question treats them
// differently. The cancel word matches in any case and with blanks around it; other lines are
// returned untrimmed.
AnswerRead repl_read_answer(ReplInput& input) {
  auto line = repl_read_line_blocking(input);
  if (!line) return {AnswerRead::Kind::kEnd, {}};
  if (base::ascii_iequals(base::trim_ws(*line), "cancel")) return {AnswerRead::Kind::kCancel, {}};
  return {AnswerRead::Kind::kLine, std::move(*line)};
}

// Asks the questions in turn and sends one reply for all of them. A cancel, the end of input or
// three invalid answers to any question cancels the whole request, and answers already given are
// dropped.
void repl_ask_user(const protocol::UserQuestionRequest& request,
                   async::OneShotSender<protocol::UserQuestionReply> responder, ReplInput& input, ReplOutput& out) {
  std::vector<protocol::UserQuestionAnswer> answers;
  const std::size_t total = request.questions.size();
  for (std::size_t i = 0; i < total; ++i) {
    const auto& q = request.questions[i];
    std::string form = fmt::format("[{}] Question {}/{}\n{}\n", q.header, i + 1, total, q.question);
    for (std::size_t k = 0; k < q.options.size(); ++k) {
      form += fmt::format("  {}) {} — {}\n", k + 1, q.options[k].label, q.options[k].description);
    }
    // The free-text choice takes the number after the last option and is also the highest valid
    // pick: with three options it is 4.
    const std::uint64_t other = q.options.size() + 1;
    form += fmt::format("  {}) Other (free text)\n", other);
    out.err(form);

    std::optional<std::vector<std::uint64_t>> picks;
    for (int attempt = 1; attempt <= kQuestionAttempts; ++attempt) {
      out.err(q.multi_select ? "> 输入数字（多选用逗号分隔；空行 = 跳过）：" : "> 输入数字：");
      out.flush_err();
      AnswerRead answer = repl_read_answer(input);
      if (answer.kind != AnswerRead::Kind::kLine) {
        reply_questions_cancelled(responder);
        return;
      }
      picks = parse_selection(base::trim_ws(answer.line), q.multi_select, other);
      if (picks) break;
      if (attempt < kQuestionAttempts) out.err("[error] invalid selection; try again or type cancel\n");
    }
    if (!picks) {
      reply_questions_cancelled(responder);
      return;
    }

    protocol::UserQuestionAnswer result;
    result.question = q.question;
    // Free text replaces any options picked along with it: with three options, "1,4" gives only
    // "Other" and the typed text.
    if (std::find(picks->begin(), picks->end(), other) != picks->end()) {
      out.err("> 输入自由文本：");
      out.flush_err();
      // Read without the cancel check, so the word "cancel" is accepted as free text; only the end
      // of input cancels here.
      auto text = repl_read_line_blocking(input);
      if (!text) {
        reply_questions_cancelled(responder);
        return;
      }
      result.selected = {"Other"};
      result.free_text = std::move(*text);
    } else {
      // The free-text number was handled above, so each n is at most the option count and n - 1 is
      // a valid index.
      for (std::uint64_t n : *picks) result.selected.push_back(q.options[n - 1].label);
    }
    answers.push_back(std::move(result));
  }
  (void)responder.send(protocol::UserQuestionReply{.cancelled = false, .answers = std::move(answers)});
}

// Returns true once a decision has been sent. At the end of input it returns false and sends
// nothing, leaving the responder in ask for the caller.
bool repl_ask_permission(protocol::ev::PermissionAsk& ask, ReplInput& input, ReplOutput& out) {
  const protocol::PermissionRequest& r = ask.request;
  std::string form = fmt::format("[permission] {} ({})", r.tool_name, protocol::to_string(r.permission_class));
  if (r.agent) form += fmt::format(" of background agent \"{}\" ({})", r.agent->label, r.agent->id);
  form += fmt::format(": {}\n", r.input_summary);
  // A shell command is shown whole: what is allowed must not hide behind the summary's cut.
  if (const auto* bash = std::get_if<protocol::preview::BashCommand>(&r.preview)) {
    for (std::string_view line : base::split(bash->command, "\n")) form += fmt::format("  $ {}\n", line);
  }
  // The session answer names what it grants; a question that has nothing to grant does not offer it.
  const std::optional<protocol::AllowScope> scope = protocol::session_scope_of(r);
  form += "  1) allow once\n";
  if (scope) form += "  2) allow for this session: " + protocol::session_scope_label(*scope) + "\n";
  // Deny keeps number 3 even when the session choice is not offered, so the numbers mean the same
  // in every question.
  form += "  3) deny\n";
  out.err(form);
  for (int attempt = 1; attempt <= kQuestionAttempts; ++attempt) {
    out.err("> 输入数字：");
    out.flush_err();
    AnswerRead answer = repl_read_answer(input);
    if (answer.kind == AnswerRead::Kind::kEnd) return false;
    // Cancelling leaves the loop for the deny below, where three invalid answers end up too.
    if (answer.kind == AnswerRead::Kind::kCancel) break;
    const auto pick = parse_selection(base::trim_ws(answer.line), false, 3);
    // A single selection holds exactly one number, so front() is valid. Without a scope, "2"
    // counts as an invalid answer and uses up an attempt.
    if (pick && (pick->front() != 2 || scope)) {
      const std::uint64_t n = pick->front();
      (void)ask.responder.send(n == 1   ? protocol::Decision::allow()
                               : n == 2 ? protocol::Decision::allow_session()
                                        : protocol::Decision::deny());
      return true;
    }
    if (attempt < kQuestionAttempts) out.err("[error] invalid selection; try again or type cancel\n");
  }
  (void)ask.responder.send(protocol::Decision::deny());
  return true;
}

// Trust is given only for the exact answer "1" after trimming. The text is compared, not parsed,
// so "01" is invalid here although the numbered questions above accept it. The end of input and a
// third invalid answer decline.
config::FolderTrustAnswer repl_ask_folder_trust(const config::FolderTrustQuestion& question, int input_fd,
                                                ReplOutput& out) {
  std::string form = config::folder_trust_status_line(question) + "\n" + std::string(config::kFolderTrustIntro) + "\n";
  for (const config::FolderTrustLine& line : config::folder_trust_lines(question.additions)) {
    form += (line.heading ? "  " : "    ") + line.text + "\n";
  }
  form += fmt::format("{}\n  1) {}\n  2) {}\n", config::kFolderTrustAsk, config::kFolderTrustYes,
                      config::kFolderTrustNo);
  out.err(form);
  for (int attempt = 1; attempt <= kQuestionAttempts; ++attempt) {
    out.err("> 输入数字：");
    out.flush_err();
    const std::optional<std::string> line = read_descriptor_line(input_fd);
    if (!line) return config::FolderTrustAnswer::kDecline;
    const std::string_view answer = base::trim_ws(*line);
    if (answer == "1") return config::FolderTrustAnswer::kTrust;
    if (answer == "2" || base::ascii_iequals(answer, "cancel")) return config::FolderTrustAnswer::kDecline;
    if (attempt < kQuestionAttempts) out.err("[error] invalid selection; try again or type cancel\n");
  }
  return config::FolderTrustAnswer::kDecline;
}

std::string rewind_picker_line(std::size_t number, const protocol::CheckpointSummary& checkpoint) {
  // A label such as "Edit - main.cc" is shortened to "edit"; one without the separator is shown as
  // it is, with its case kept.
  const std::size_t sep = checkpoint.label.find(" - ");
  const std::string label = sep == std::string::npos ? checkpoint.label
                                                     : base::ascii_lowercase(checkpoint.label.substr(0, sep));
  const std::string stamp = base::format_rfc3339(checkpoint.created_at, kPickerOffset);
  // "YYYY-MM-DDTHH:MM:SS..." → "YYYY-MM-DD HH:MM".
  const std::size_t t = stamp.find('T');
  const std::string time = t == std::string::npos ? stamp : stamp.substr(0, t) + " " + stamp.substr(t + 1, 5);
  const std::string_view excerpt = checkpoint.diff_excerpt;
  const std::string_view first_line = excerpt.substr(0, excerpt.find('\n'));
  // When the excerpt is empty or starts with a blank line, the full label stands in for it, so the
  // quotes are not left empty.
  const std::string_view shown = base::trim_ws(first_line).empty() ? std::string_view(checkpoint.label) : first_line;
  return fmt::format("  [{}] {}  {}  \"{}\"", number, label, time, preview_chars(shown, 80));
}

// Unlike the other questions this one gives a single attempt: an answer that does not parse sends
// nullopt, as a cancel does.
void repl_pick_rewind_checkpoint(const std::vector<protocol::CheckpointSummary>& checkpoints,
                                 async::OneShotSender<std::optional<protocol::RewindPick>> responder, ReplInput& input,
                                 ReplOutput& out) {
  std::string list = "Rewind checkpoints\n";
  for (std::size_t n = 1; n <= checkpoints.size(); ++n) list += rewind_picker_line(n, checkpoints[n - 1]) + "\n";
  if (checkpoints.empty()) list += "  (none)\n";
  list += "Reply with N{c|w|b} (e.g. 2c) or 'cancel': ";
  out.out(list);
  out.flush_out();

  auto cancel = [&] { (void)responder.send(std::nullopt); };
  AnswerRead answer = repl_read_answer(input);
  if (answer.kind != AnswerRead::Kind::kLine) return cancel();
  const std::string_view line = base::trim_ws(answer.line);
  // The empty check must come before line.back() below, which is undefined on an empty view.
  if (line.empty() || base::ascii_iequals(line, "cancel") || base::ascii_iequals(line, "q")) return cancel();

  protocol::RewindMode mode;
  switch (line.back()) {
    case 'w':
    case 'W': mode = protocol::RewindMode::kCode; break;
    case 'c':
    case 'C': mode = protocol::RewindMode::kConversation; break;
    case 'b':
    case 'B': mode = protocol::RewindMode::kBoth; break;
    default: return cancel();
  }
  // The last character was the mode, so the rest must be the number: "2c" and "2 c" both give 2,
  // while "c" alone leaves nothing to parse and cancels.
  auto n = parse_unsigned(base::trim_ws(line.substr(0, line.size() - 1)));
  // The range check guards the index below; with no checkpoints every number fails it.
  if (!n || *n < 1 || *n > checkpoints.size()) return cancel();
  (void)responder.send(protocol::RewindPick{.checkpoint_id = checkpoints[*n - 1].id, .mode = mode});
}

}  // namespace tevra::repl
