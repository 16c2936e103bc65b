// Where the line-mode front end writes: the product stream (model text, prompt marker, shell
// output, rewind picker) and the people stream (everything else). Each formatted piece is one
// write under the output's lock, so lines from the interrupt watcher never tear a REPL line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tevra::repl {

class ReplOutput {
 public:
  // The descriptors stay owned by the caller and must outlive this object. The two may be the
  // same descriptor (tests use that to see the interleaving).
  ReplOutput(int out_fd, int err_fd);
  ReplOutput(const ReplOutput&) = delete;
  ReplOutput& operator=(const ReplOutput&) = delete;

  // Write errors (a closed pipe, a full disk) are dropped: nobody is left to tell.
  void out(std::string_view text);
  void err(std::string_view text);

  // The model's answer text on the product stream. The text of a model request that follows a
  // tool step (`answer_step`) starts a paragraph of its own; `end_answer` ends the answer's last
  // line, so the prompt marker never sits behind it.
  void answer_text(std::string_view text);
  void answer_step();
  void end_answer();
  // The prompt marker "> " on the product stream. A marker that would follow another with nothing
  // between them (a prompt that failed, a blank line) starts a line of its own, so no line reads
  // "> > ".
  void prompt_marker();
  // Ends the product stream's last line when a marker left it open: output ends with a line feed.
  // A marker still deferred is dropped: nothing came after it.
  void end_line();
  // With `on`, a marker is written only once something follows it: a line taken
  // (`settle_prompt_marker`) or any output. For input that is not typed at the marker.
  void defer_prompt_marker(bool on);
  void settle_prompt_marker();
  // Writes go straight to the descriptor; kept so callers mark where the stream must be current.
  void flush_out() {}
  void flush_err() {}

 private:
  void write_all(int fd, std::string_view text);
  // Writes a deferred marker; the lock is held.
  void settle_locked();

  std::mutex mu_;
  int out_fd_;
  int err_fd_;
  // The answer written since the last end: its last two bytes, whether it held more than
  // blanks, and whether the next text starts a paragraph.
  std::string answer_tail_;
  bool answer_open_ = false;
  bool new_paragraph_ = false;
  // The last write to the product stream was a prompt marker.
  bool marker_open_ = false;
  bool defer_marker_ = false;
  bool marker_owed_ = false;  // a deferred marker not yet written
  // Both streams reach the same file (one terminal, one pipe): a line on either ends the marker's.
  bool one_stream_ = false;
};

}  // namespace tevra::repl
