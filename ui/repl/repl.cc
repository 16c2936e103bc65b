#include "ui/repl/repl.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>
#include <vector>

#include "core/async/join_thread.h"
#include "core/async/wait.h"
#include "core/base/utf8.h"
#include "core/http/http_client.h"
#include "core/platform/signals.h"
#include "core/prompt/attachments.h"
#include "ui/repl/prompts.h"
#include "ui/repl/render.h"

namespace tevra::repl {
namespace {

constexpr std::size_t kLineChannelCapacity = 8;
constexpr std::size_t kReadChunk = 4096;

using LineSender = async::Sender<std::string>;

// An eventfd a helper thread polls beside its input, so it can be told to stop while it waits.
class StopFd {
 public:
  StopFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void raise() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Waits until `fd` is readable; false when `stop` was raised first or polling failed.
bool wait_readable(int fd, const StopFd& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// The input thread's body: whole lines, line ending included, into the channel. Ends silently on
// end of input, a read error, a line that is not UTF-8, or when the REPL has gone.
void read_input_lines(int fd, const LineSender& lines, const StopFd& stop, LineCounts& counts) {
  std::string pending;
  char chunk[kReadChunk];
  auto deliver = [&](std::string line) {
    if (!base::utf8_is_valid(line)) return false;
    return lines.send(std::move(line)).has_value();
  };
  for (;;) {
    if (!wait_readable(fd, stop)) return;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) {
      if (!pending.empty()) {
        counts.read.fetch_add(1, std::memory_order_release);
        deliver(std::move(pending));
      }
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    // Counted as read before they are queued: a question put from now on knows them as typed
    // ahead even while they wait for room in the channel.
    const auto whole = static_cast<std::uint64_t>(std::count(chunk, chunk + n, '\n'));
    if (whole > 0) counts.read.fetch_add(whole, std::memory_order_release);
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (!deliver(pending.substr(start, nl + 1 - start))) return;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
}

// The interrupt watcher's body: the first Ctrl-C interrupts the agent's turn; afterwards Ctrl-C
// gets its default action again, so a second one ends the program as the user expects.
void watch_interrupts(const agent::InterruptSender& interrupt, ReplOutput& out, const StopFd& stop) {
  if (!platform::install_signal_handlers()) return;
  const int fd = platform::signal_fd();
  if (fd < 0) return;
  for (;;) {
    if (!wait_readable(fd, stop)) return;
    while (auto signo = platform::take_signal()) {
      if (*signo == SIGINT) {
        out.err("\n[interrupted]\n");
        agent::interrupt_signal_bump(interrupt);
        ::signal(SIGINT, SIG_DFL);
        return;
      }
      // Termination requests are not ours to absorb: let them act as they would without us.
      ::signal(*signo, SIG_DFL);
      ::raise(*signo);
    }
  }
}

std::string strip_line_ending(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

protocol::PromptImage to_prompt_image(prompt::PreparedImage image, const prompt::AttachmentSource& source) {
  protocol::PromptImage out;
  out.media_type = std::move(image.media_type);
  out.data = std::move(image.data);
  out.width = image.width;
  out.height = image.height;
  out.display_name = std::move(image.display_name);
  if (const auto* p = std::get_if<prompt::AttachmentPath>(&source)) out.source_path = p->path;
  return out;
}

ReplLineOutcome deliver(const protocol::CommandSender& commands, protocol::AgentCommand command) {
  return commands.send(std::move(command)) ? ReplLineOutcome::kSent : ReplLineOutcome::kExit;
}

}  // namespace

ReplLineOutcome repl_handle_line(std::string raw, const protocol::CommandSender& commands, bool& plan_mode,
                                 ReplOutput& out, const ReplOptions& options,
                                 std::optional<protocol::CommandServedReceiver>* served) {
  auto served_sender = [&]() -> protocol::CommandServedSender {
    if (served == nullptr) return {};
    auto [tx, rx] = async::OneShot<std::monostate>();
    served->emplace(std::move(rx));
    return std::move(tx);
  };
  std::string line = strip_line_ending(std::move(raw));
  // A line of blanks asks nothing, like an empty one: nothing is sent.
  if (base::trim_ws(line).empty()) {
    repl_print_prompt_marker(out);
    return ReplLineOutcome::kContinue;
  }
  // A command is a command whatever blanks surround it, as in the full-screen UI; it never goes to
  // the model as a prompt.
  if (const std::string_view trimmed = base::trim_ws(line); trimmed.starts_with('/')) line = std::string(trimmed);
  if (line == "/exit") return ReplLineOutcome::kExit;
  if (line == "/plan") {
    plan_mode = !plan_mode;
    (void)commands.send(protocol::cmd::SetPlanMode{.on = plan_mode});
    out.err(fmt::format("[plan mode] {}\n", plan_mode ? "enabled" : "disabled"));
    repl_print_prompt_marker(out);
    return ReplLineOutcome::kContinue;
  }
  if (line == "/theme") {
    out.err("/theme is only available in the interactive TUI\n");
    repl_print_prompt_marker(out);
    return ReplLineOutcome::kContinue;
  }
  if (line.starts_with('/')) {
    return deliver(commands, protocol::cmd::SlashCommand{.line = line, .served = served_sender()});
  }

  prompt::ParsedPrompt parsed = prompt::parse_prompt_attachments(line);
  std::vector<std::string> errors = std::move(parsed.errors);
  std::vector<protocol::PromptImage> images;
  if (!parsed.attachments.empty()) {
    const http::Client& client = options.http_client ? *options.http_client : http::shared_http_client();
    async::CancelToken never;
    for (const auto& source : parsed.attachments) {
      auto loaded = prompt::load_prompt_attachments(source, client, never);
      if (loaded) {
        images.push_back(to_prompt_image(std::move(*loaded), source));
      } else {
        errors.push_back(loaded.error().to_string());
      }
    }
  }
  if (!errors.empty()) {
    for (const auto& e : errors) out.err(fmt::format("[error] {}\n", e));
    repl_print_prompt_marker(out);
    return ReplLineOutcome::kFailed;
  }
  std::string text(base::trim_ws(parsed.text));
  if (text.empty() && images.empty()) {
    repl_print_prompt_marker(out);
    return ReplLineOutcome::kContinue;
  }
  return deliver(commands, protocol::cmd::Prompt{
                               .text = std::move(text), .attachments = std::move(images), .served = served_sender()});
}

ReplResult run_repl(const ReplOptions& options, agent::AgentHandle handle, int input_fd, ReplOutput& out) {
  protocol::EventReceiver events = std::move(handle.events);
  protocol::CommandSender commands = std::move(handle.commands);
  async::CancelToken cancel = handle.cancel;
  const agent::InterruptSender interrupt = handle.interrupt;
  const bool can_ask = options.can_ask_permissions.value_or(::isatty(input_fd) == 1);

  StopFd watcher_stop;
  async::JoinThread watcher;
  if (options.watch_interrupts && watcher_stop.valid()) {
    watcher = async::JoinThread("repl-interrupt", [interrupt = handle.interrupt, &out, &watcher_stop] {
      watch_interrupts(interrupt, out, watcher_stop);
    });
  }

  auto channel = async::Channel<std::string>(kLineChannelCapacity);
  std::optional<LineReceiver> lines(std::move(channel.receiver));
  StopFd reader_stop;
  async::JoinThread reader;
  bool input_ended = false;
  LineCounts line_counts;
  if (reader_stop.valid()) {
    reader = async::JoinThread("repl-input",
                               [fd = input_fd, tx = std::move(channel.sender), &reader_stop, &line_counts]() mutable {
                                 // The sender lives only as long as the reading: its end closes the channel, which the
                                 // REPL takes as the end of input.
                                 const LineSender sender = std::move(tx);
                                 read_input_lines(fd, sender, reader_stop, line_counts);
                               });
  } else {
    // Without a way to stop a reader there is no input to serve: as if it had ended at once.
    input_ended = true;
  }

  std::deque<std::string> pending_lines;
  // A prompt or slash command is in flight until the agent says it is served (a turn's Done is
  // not enough: a tool step ends in one, a failed turn in an error without one). Lines wait
  // behind it, and the end of input ends the REPL only once nothing is in flight, so a piped
  // script is served whole and in order.
  std::optional<protocol::CommandServedReceiver> command_in_flight;
  auto in_flight = [&] { return command_in_flight.has_value(); };
  bool plan_mode = false;
  bool failed = false;
  // The checkpoint the last finished turn recorded (none when it changed no file): a rewind to
  // an earlier one took turns away that the lines above still show.
  std::optional<std::string> last_turn_checkpoint;
  std::minstd_rand coin(std::random_device{}());
  // Lines that come from a pipe or a file are not typed at the marker: it is written only when a
  // line or an output follows it, so the end of the input leaves none behind.
  out.defer_prompt_marker(::isatty(input_fd) != 1);
  repl_print_prompt_marker(out);

  auto handle_line = [&](std::string line) -> std::optional<ReplEnding> {
    out.settle_prompt_marker();
    std::optional<protocol::CommandServedReceiver> served;
    switch (repl_handle_line(std::move(line), commands, plan_mode, out, options, &served)) {
      case ReplLineOutcome::kContinue: return std::nullopt;
      case ReplLineOutcome::kFailed: failed = true; return std::nullopt;
      case ReplLineOutcome::kSent: command_in_flight = std::move(served); return std::nullopt;
      case ReplLineOutcome::kExit: return ReplEnding::kUser;
    }
    return std::nullopt;
  };

  // The input a question the agent puts reads its answer from: on a terminal, only lines typed
  // after the question appears (what was typed before stays queued as the user's next lines).
  auto question_input = [&] {
    ReplInput input{pending_lines, *lines, input_ended, {}, 0};
    input.counts = &line_counts;
    if (const std::size_t aside = repl_set_aside_typed_ahead(input, input_fd); aside > 0) {
      out.err(
          fmt::format("\n[{} line(s) typed before this question are kept as your next messages, not taken as "
                      "its answer]\n",
                      aside));
    }
    return input;
  };

  // A refusal nobody answered ends the main agent's turn once the agent is past the refused call
  // (its next call starts, or a call's result comes): its PermissionDenied hooks run first.
  bool interrupt_after_refusal = false;

  // A call's line is written as the call ends, while the other calls of its answer may still
  // run: its result, which comes with theirs, writes nothing more. The calls ended and not yet
  // answered with their result:
  std::vector<std::string> calls_ended;
  auto print_event = [&](protocol::AgentEvent event) {
    if (const auto* ended = std::get_if<protocol::ev::ToolCallEnded>(&event)) {
      calls_ended.push_back(ended->result.id);
    } else if (const auto* result = std::get_if<protocol::ev::ToolCallResult>(&event)) {
      if (std::erase(calls_ended, result->result.id) > 0) return;
    }
    repl_print_event(std::move(event), out);
  };

  // One event from the agent; an ending when it ends the REPL.
  auto handle_event = [&](protocol::AgentEvent event) -> std::optional<ReplEnding> {
    if (interrupt_after_refusal && (std::holds_alternative<protocol::ev::ToolCallStart>(event) ||
                                    std::holds_alternative<protocol::ev::ToolCallResult>(event))) {
      interrupt_after_refusal = false;
      agent::interrupt_signal_unapproved(interrupt);
    }
    if (auto* proposal = std::get_if<protocol::ev::CompactProposal>(&event)) {
      out.err(fmt::format("\n[compact proposal] replaces {} earlier messages, keeps {}\n{}\n", proposal->replaced_count,
                          proposal->kept_count, proposal->summary));
      if (!commands.send(protocol::cmd::CompactDecision{.decision = protocol::CompactDecision::kAccept})) {
        return ReplEnding::kAgent;
      }
    } else if (auto* applied = std::get_if<protocol::ev::CompactApplied>(&event)) {
      out.err(fmt::format("\n[compacted] replaced {} earlier messages, kept {}\n", applied->replaced_count,
                          applied->kept_count));
    } else if (auto* ask = std::get_if<protocol::ev::UserQuestionAsk>(&event)) {
      ReplInput input = question_input();
      repl_ask_user(ask->request, std::move(ask->responder), input, out);
    } else if (auto* ask = std::get_if<protocol::ev::PermissionAsk>(&event)) {
      if (can_ask) {
        ReplInput input = question_input();
        if (repl_ask_permission(*ask, input, out)) return std::nullopt;
      }
      // Nobody can answer: refused as a headless run refuses it. The main agent's turn ends
      // there, after the refusal's hooks; a background agent's refusal leaves the main turn alone.
      if (!ask->request.agent) interrupt_after_refusal = true;
      repl_refuse_permission(*ask, out);
      failed = true;
    } else if (auto* picker = std::get_if<protocol::ev::RewindPicker>(&event)) {
      ReplInput input{pending_lines, *lines, input_ended, {}, 0};
      repl_pick_rewind_checkpoint(picker->checkpoints, std::move(picker->responder), input, out);
    } else if (auto* done = std::get_if<protocol::ev::Done>(&event)) {
      // A tool step ends with Done(ToolUse) while the turn goes on. A turn's last Done with no
      // command of ours in flight is a turn the agent began itself (a background agent's end
      // woke it): the marker asks for the next line again once it is over.
      const bool tool_step = done->reason.kind == protocol::StopReason::Kind::kToolUse;
      if (!tool_step) last_turn_checkpoint = done->checkpoint_id;
      repl_print_event(std::move(event), out);
      if (!tool_step && !in_flight()) repl_print_prompt_marker(out);
    } else if (auto* rewound = std::get_if<protocol::ev::Rewound>(&event)) {
      // Printed lines cannot be taken back: the turns they show that the rewind took away are
      // named as gone.
      if (rewound->mode == protocol::RewindMode::kBoth) {
        // The files went back to before that checkpoint's turn, and the conversation with them.
        out.err(std::string(kRewoundTurnLine));
        last_turn_checkpoint.reset();
      } else if (rewound->mode == protocol::RewindMode::kConversation) {
        if (last_turn_checkpoint != rewound->checkpoint_id) out.err(std::string(kRewoundTurnsLine));
        last_turn_checkpoint = rewound->checkpoint_id;
      }
    } else if (std::holds_alternative<protocol::ev::Error>(event)) {
      failed = true;
      repl_print_event(std::move(event), out);
      if (!in_flight()) repl_print_prompt_marker(out);
    } else {
      print_event(std::move(event));
    }
    return std::nullopt;
  };

  // The command in flight has been served. Its events were all sent before the signal, so the
  // ones still queued are printed first: its output stays ahead of the next line's. Then one
  // marker asks for the next line.
  auto finish_command = [&]() -> std::optional<ReplEnding> {
    for (;;) {
      auto event = events.try_recv();
      if (!event) {
        if (event.error() == async::AsyncError::kEmpty) break;
        command_in_flight.reset();
        return ReplEnding::kAgent;
      }
      if (auto ending = handle_event(std::move(*event))) return ending;
    }
    command_in_flight.reset();
    repl_print_prompt_marker(out);
    return std::nullopt;
  };

  std::optional<ReplEnding> ending;
  std::string_view left_by = "the REPL was left";  // why a user's ending stops the background agents
  while (!ending) {
    if (!in_flight() && !pending_lines.empty()) {
      std::string line = std::move(pending_lines.front());
      pending_lines.pop_front();
      ending = handle_line(std::move(line));
      continue;
    }
    if (!in_flight() && input_ended) {
      ending = ReplEnding::kUser;
      left_by = "the input ended";
      break;
    }

    // Wait for a line, an event or the slash command's served signal, trying lines and events in
    // an order drawn afresh each time so that a busy agent cannot starve typed lines, nor a fast
    // typist the agent.
    std::vector<const async::Waitable*> sources;
    const bool lines_first = (coin() & 1U) != 0;
    if (lines_first && !input_ended) sources.push_back(&*lines);
    sources.push_back(&events);
    if (!lines_first && !input_ended) sources.push_back(&*lines);
    if (command_in_flight) sources.push_back(&*command_in_flight);
    auto ready = async::select(sources, nullptr, nullptr);
    if (!ready) continue;
    const async::Waitable* source = sources[*ready];

    if (source == &*lines) {
      auto line = lines->try_recv();
      if (!line) {
        if (line.error() == async::AsyncError::kEmpty) continue;
        input_ended = true;
        continue;  // ends at the top of the loop once nothing is in flight
      }
      ++line_counts.taken;
      if (in_flight()) {
        pending_lines.push_back(std::move(*line));
      } else {
        ending = handle_line(std::move(*line));
      }
      continue;
    }
    if (command_in_flight && source == &*command_in_flight) {
      // Served, or dropped because the agent ended: either way the command is over.
      ending = finish_command();
      continue;
    }
    auto event = events.try_recv();
    if (!event) {
      if (event.error() == async::AsyncError::kEmpty) continue;
      ending = ReplEnding::kAgent;
      break;
    }
    ending = handle_event(std::move(*event));
  }

  if (*ending == ReplEnding::kUser) {
    // The background agents first, before their ends could wake the main agent: stopped at once,
    // each named, rather than waited for until their own end and then thrown away.
    if (options.stop_background_agents) {
      for (const std::string& id : options.stop_background_agents()) {
        out.err(fmt::format("Stopped background agent {}: {}\n", id, left_by));
      }
    }
    cancel.cancel();
    while (auto event = events.recv()) print_event(std::move(*event));
  }

  // Release: the line receiver first, so a reader blocked on a full channel gives up, then the
  // helper threads, then the agent's channels. The agent task itself is not awaited.
  lines.reset();
  reader_stop.raise();
  reader.join();
  watcher_stop.raise();
  watcher.join();
  pending_lines.clear();
  out.end_line();
  return ReplResult{*ending, failed};
}

}  // namespace tevra::repl
