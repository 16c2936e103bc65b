// The questions the line-mode REPL can put to the user in plain text: the numbered form of the
// ask_user tool and, when its input is a terminal, permission requests (on the people stream), and
// the rewind checkpoint picker (on the product stream). They read their answers from the REPL's
// own input lines, typed-ahead lines first, and send at most one reply to the waiting agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/config/folder_trust.h"
#include "core/protocol/events.h"
#include "core/async/channel.h"
#include "ui/repl/output.h"

namespace tevra::repl {

// The input lines as the REPL's input thread delivers them: whole lines with their line ending.
using LineReceiver = async::Receiver<std::string>;

// How many lines the input thread has read from the descriptor (counted as soon as they are
// read, before they are queued) and how many the REPL has taken from the channel: the difference
// is the lines typed and read but not yet seen.
struct LineCounts {
  std::atomic<std::uint64_t> read{0};
  std::uint64_t taken = 0;  // the REPL's thread only
};

// A prompt's view of the REPL input. The queue and the flag belong to the REPL; a prompt consumes
// only the lines it reads and sets `input_ended` when it finds the channel closed.
struct ReplInput {
  std::deque<std::string>& pending_lines;
  const LineReceiver& lines;
  bool& input_ended;
  std::string buffer;
  std::size_t position = 0;
  // Set by repl_set_aside_typed_ahead: the answer comes only from lines typed after the question
  // was put. The queued lines stay queued, and the `typed_ahead` lines still on their way through
  // the channel join them as they arrive.
  bool fresh_only = false;
  std::uint64_t typed_ahead = 0;
  LineCounts* counts = nullptr;  // kept up to date by every line taken from the channel
};

// Before a question the agent puts (a permission request, ask_user) on a terminal: what was typed
// before it was meant for something else and must not answer it. Discards the terminal's pending
// input (a line still being typed), then marks every line already read as typed ahead. The count
// of lines set aside, for the question to say so. Nothing is done when `fd` is not a terminal (a
// script's lines answer in order).
std::size_t repl_set_aside_typed_ahead(ReplInput& input, int fd);

// The next line without its trailing carriage returns and line feeds; nullopt at end of input.
std::optional<std::string> repl_read_line_blocking(ReplInput& input);

struct AnswerRead {
  enum class Kind : std::uint8_t { kLine, kCancel, kEnd };
  Kind kind = Kind::kEnd;
  std::string line;  // kLine: as read, not trimmed
};
// A line; kCancel when it is the word "cancel" (any ASCII case, surrounding white space ignored).
AnswerRead repl_read_answer(ReplInput& input);

// Asks each question in turn on the people stream; replies answered, or cancelled on end of
// input, the cancel word, or a third invalid answer.
void repl_ask_user(const protocol::UserQuestionRequest& request,
                   async::OneShotSender<protocol::UserQuestionReply> responder, ReplInput& input, ReplOutput& out);

// Puts a permission request to the person at the terminal on the people stream: the tool, its
// class, the asking background agent if any, the input (a shell command whole), then "1) allow
// once", "2) allow for this session", "3) deny". The cancel word or a third invalid answer
// denies. False, with nothing sent, when the input ends first: nobody can answer it then.
bool repl_ask_permission(protocol::ev::PermissionAsk& ask, ReplInput& input, ReplOutput& out);

// Lists the checkpoints on the product stream and reads one "N{c|w|b}" answer; anything else
// cancels.
void repl_pick_rewind_checkpoint(const std::vector<protocol::CheckpointSummary>& checkpoints,
                                 async::OneShotSender<std::optional<protocol::RewindPick>> responder, ReplInput& input,
                                 ReplOutput& out);

// The folder-trust question of an interactive start, on the people stream. It comes before the
// REPL and its input thread exist, so it reads its answer straight from `input_fd`, a byte at a
// time, taking nothing past the answer's line. "1" trusts, "2" or the cancel word declines; the
// end of input or a third invalid answer declines too.
config::FolderTrustAnswer repl_ask_folder_trust(const config::FolderTrustQuestion& question, int input_fd,
                                                ReplOutput& out);

// One line read straight from the descriptor, a byte at a time (nothing past the line is taken),
// without its line ending; nullopt at the end of input (or on a read error) before any byte of it.
std::optional<std::string> read_descriptor_line(int fd);

// The picker's line for checkpoint `number` (1-based), without the line feed.
std::string rewind_picker_line(std::size_t number, const protocol::CheckpointSummary& checkpoint);

}  // namespace tevra::repl
