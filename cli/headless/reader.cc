#include "cli/headless/reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cli/headless/messages.h"
#include "cli/headless/stream.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"

namespace tevra::cli::headless {

namespace {

constexpr std::string_view kTarget = log::targets::kCliHeadless;
constexpr std::size_t kReadChunk = 8192;

void write_err(const SharedOutput& err, std::string line) {
  // A standard error that cannot be written has nobody left to tell.
  if (err) (void)err->write(line);
}

void report_dropped_steer(const SharedOutput& err, const protocol::SteerMessage& steer) {
  const std::string preview = steer_preview(steer.text);
  TEVRA_WARN(kTarget, "steer_decision dropped after agent loop finished; message_preview=" + debug_quoted(preview));
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["message_preview"] = preview;
  data["reason"] = "agent_loop_finished";
  write_err(err, "event: steer_decision_dropped\ndata: " + compact_json(data) + "\n\n");
}

// The steers between the reader and the agent: handed to the agent's queue at once while nothing
// waits ahead of them, so a steer reaches the agent before the lines after it are acted on;
// through the reader's own buffer (and its forwarding thread) while the agent's queue is full or
// earlier steers still wait there, which keeps them in order.
struct SteerRoute {
  protocol::SteerSender agent;
  async::Sender<protocol::SteerMessage> buffer;
  std::shared_ptr<std::atomic<std::size_t>> buffered;  // taken by the buffer, not yet handed on
};

void route_steer(protocol::SteerMessage steer, SteerRoute& route, const SharedOutput& err,
                 const async::CancelToken& stop) {
  if (route.buffered->load() == 0) {
    auto sent = route.agent.try_send(std::move(steer));
    if (sent) return;
    if (sent.error().error == async::AsyncError::kClosed) {
      report_dropped_steer(err, sent.error().value);
      return;
    }
    steer = std::move(sent.error().value);
  }
  route.buffered->fetch_add(1);
  // Waits only when the reader's own buffer is full as well; stopping the reader ends the wait
  // and loses the steer with the rest of the run.
  if (!route.buffer.send(std::move(steer), stop)) route.buffered->fetch_sub(1);
}

void handle_line(const std::string& raw, HeadlessPending& pending, SteerRoute& route, const SharedOutput& err,
                 const async::CancelToken& stop) {
  const std::string_view trimmed = base::trim_ws(raw);
  StdinLine parsed = read_stdin_line(trimmed);
  std::visit(
      [&](auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, line::Steer>) {
          route_steer(std::move(l.steer), route, err, stop);
        } else if constexpr (std::is_same_v<L, line::Ignored>) {
          TEVRA_WARN(kTarget,
                     "ignoring stdin line (not permission_decision, user_question_decision, plan_decision, "
                     "plan_mode_decision, or rewind_picker_decision JSON): " +
                         debug_quoted(raw));
        } else if constexpr (std::is_same_v<L, line::Malformed>) {
          if (l.kind == AnswerKind::kPermission) {
            TEVRA_WARN(kTarget, "ignoring malformed permission_decision JSON: " + l.error);
          } else {
            write_err(err, "warning: failed to parse " + std::string(answer_type_name(l.kind)) + ": " + l.error + "\n");
          }
        } else if constexpr (std::is_same_v<L, line::InvalidPlanDecision>) {
          TEVRA_WARN(kTarget,
                     "ignoring invalid " + std::string(answer_type_name(l.kind)) + ": " + debug_quoted(l.value));
        } else if constexpr (std::is_same_v<L, line::Permission>) {
          if (!pending.permissions.answer(l.request_id,
                                          pending.session_grants.resolve(l.request_id, std::move(l.decision)))) {
            TEVRA_WARN(kTarget, "ignoring permission decision for unknown request_id",
                       log::str("request_id", l.request_id));
          }
        } else {
          AnswerKind kind = AnswerKind::kQuestion;
          bool found = false;
          if constexpr (std::is_same_v<L, line::Question>) {
            found = pending.questions.answer(l.request_id, std::move(l.reply));
          } else if constexpr (std::is_same_v<L, line::Plan>) {
            kind = l.kind;
            auto& table = l.kind == AnswerKind::kPlan ? pending.plans : pending.plan_modes;
            found = table.answer(l.request_id, std::move(l.decision));
          } else {
            kind = AnswerKind::kRewind;
            found = pending.rewinds.answer(l.request_id, std::move(l.pick));
          }
          if (!found) {
            write_err(err, "warning: " + std::string(answer_type_name(kind)) +
                               " for unknown request_id=" + l.request_id + "\n");
          }
        }
      },
      parsed);
}

}  // namespace

std::string steer_preview(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      if (chars == 120) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i));
}

FdLineReader::FdLineReader(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

FdLineReader::~FdLineReader() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

FdLineReader::Result FdLineReader::next(const async::CancelToken& stop) {
  auto reg = stop.on_cancel([this] {
    if (wake_[1] >= 0) {
      const char b = 1;
      (void)!::write(wake_[1], &b, 1);
    }
  });
  std::size_t scanned = 0;
  for (;;) {
    if (const std::size_t nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      if (!base::utf8_is_valid(line)) return Failed{"stream did not contain valid UTF-8"};
      return line;
    }
    scanned = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return Eof{};
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!base::utf8_is_valid(line)) return Failed{"stream did not contain valid UTF-8"};
      return line;
    }
    if (stop.is_cancelled()) return Stopped{};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Failed{platform::last_os_error("").os_text()};
    }
    if (stop.is_cancelled()) return Stopped{};
    if (ready == 0 || fds[0].revents == 0) continue;
    char chunk[kReadChunk];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Failed{platform::last_os_error("").os_text()};
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void settle_at_end_of_input(HeadlessPending& pending, const std::function<void()>& raise_interrupt) {
  pending.input_closed.store(true, std::memory_order_seq_cst);
  // A request denied without a human: the run ends as refused, not as interrupted. The flag is
  // set before the answer, so the agent's reaction to the denial cannot reach the runner first.
  const std::size_t denied = pending.permissions.answer_all(protocol::Decision::deny(),
                                                            [&] { pending.refused.store(true); });
  if (denied > 0 && raise_interrupt) raise_interrupt();
  cancel_all_pending_user_questions(pending);
  reject_all_pending_plan_approvals(pending);
  reject_all_pending_plan_mode_approvals(pending);
  cancel_all_pending_rewind_picks(pending);
}

DecisionReader::DecisionReader(DecisionReaderArgs args) {
  // Both threads start on threads parked before the HTTP library began loading (one started now
  // would wait for the end of that load, and the prompt would reach the agent only after it).
  auto [buffer_tx, buffer_rx] = async::Channel<protocol::SteerMessage>(args.steer_buffer);
  auto buffered = std::make_shared<std::atomic<std::size_t>>(0);
  forwarder_ = async::JoinThread(
      "headless-steers", steer_stop_,
      [rx = std::move(buffer_rx), steers = args.steers, err = args.err, buffered](const async::CancelToken& stop) {
        bool agent_gone = false;
        for (;;) {
          auto steer = rx.recv();  // ends when the reader has ended and the buffer is drained
          if (!steer) return;
          struct HandedOn {
            std::atomic<std::size_t>& count;
            ~HandedOn() { count.fetch_sub(1); }
          } handed_on{*buffered};
          if (!agent_gone && !stop.is_cancelled()) {
            auto sent = steers.send(std::move(*steer), stop);
            if (sent) continue;
            agent_gone = sent.error().error == async::AsyncError::kClosed;
            report_dropped_steer(err, sent.error().value);
            continue;
          }
          report_dropped_steer(err, *steer);
        }
      },
      async::Launch::kParked);
  reader_ = async::JoinThread(
      "headless-stdin", read_stop_,
      [args = std::move(args), buffer = std::move(buffer_tx), buffered,
       ended = input_ended_](const async::CancelToken& stop) mutable {
        FdLineReader lines(args.input_fd);
        SteerRoute route{args.steers, std::move(buffer), buffered};
        // The steer thread drains what is buffered, then ends once the buffer is closed.
        struct CloseBuffer {
          async::Sender<protocol::SteerMessage>& tx;
          ~CloseBuffer() { tx.close(); }
        } close_buffer{route.buffer};
        for (;;) {
          auto next = lines.next(stop);
          if (auto* l = std::get_if<std::string>(&next)) {
            handle_line(*l, *args.pending, route, args.err, stop);
            continue;
          }
          if (std::holds_alternative<FdLineReader::Stopped>(next)) return;
          if (auto* f = std::get_if<FdLineReader::Failed>(&next)) {
            TEVRA_WARN(kTarget, "headless stdin read failed: " + f->error);
          }
          settle_at_end_of_input(*args.pending, args.raise_interrupt);
          ended.cancel();
          return;
        }
      },
      async::Launch::kParked);
}

DecisionReader::~DecisionReader() {
  stop_reading();
  stop_steers();
}

void DecisionReader::stop_reading() { reader_.join(); }

void DecisionReader::stop_steers() {
  reader_.join();
  forwarder_.join();
}

}  // namespace tevra::cli::headless
