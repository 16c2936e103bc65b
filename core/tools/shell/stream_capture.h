// Capturing a shell child's output streams: the first 30,000 bytes in memory with the total
// size, every byte in a spill file in the session's "tool-results" folder, optional live lines
// to the front end, and the text the model finally sees (plain, or the persisted-output block).
// Used by run_bash (two live pumps) and verify (one plain pump).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/events.h"
#include "core/async/cancel_token.h"

namespace tevra::tools::shell {

inline constexpr std::size_t kCaptureLimit = 30000;
inline constexpr std::size_t kPreviewBytes = 2048;
// The most of one command's output pavix writes to one file (a spill file, a background log):
// the first 64 MiB are kept; the rest is still read from the command, so that it neither waits
// nor fails on our account, but dropped, and the file ends with a line that says so.
inline constexpr std::uint64_t kOutputFileLimit = std::uint64_t{64} << 20;

// What of a command's output still goes to a file that keeps at most `limit` bytes of it.
class OutputBudget {
 public:
  explicit OutputBudget(std::uint64_t limit) : limit_(limit) {}
  struct Admitted {
    std::string_view part;  // the head of the chunk that still fits (never half a character)
    std::string note;       // once, when something did not fit: the line that ends the file
  };
  Admitted admit(std::string_view chunk);
  // Set once something was dropped: the file holds only the first part of the output.
  bool cut() const { return cut_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  bool cut_ = false;
  bool ends_line_ = true;  // the last byte admitted was a line break (or none was)
};

class StreamCapture {
 public:
  void append(std::string_view chunk);
  std::string kept() const;
  std::uint64_t total() const;
  bool truncated() const;

 private:
  mutable std::mutex mu_;
  std::string kept_;
  std::uint64_t total_ = 0;
  bool truncated_ = false;
};

// "<session folder>/tool-results/b<9 base-36 digits>.txt", or none without a session log.
std::optional<std::filesystem::path> spill_path_for(const std::filesystem::path& session_log_path);

// The spill file: created, with its folder, on the first non-empty chunk. A file that cannot be
// made or written (a full disk) is given up and removed, so that no half file is taken for the
// whole output; the chunks after that go nowhere. It keeps the first `limit` bytes of the output
// and then ends with a note that the rest was not kept.
class SpillFile {
 public:
  explicit SpillFile(std::filesystem::path path, std::uint64_t limit = kOutputFileLimit)
      : path_(std::move(path)), budget_(limit) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  void write(std::string_view chunk);
  // Closes the file; the bytes are already with the kernel.
  void flush();
  const std::filesystem::path& path() const { return path_; }
  // The path while the file holds every byte written to it so far; none once it was given up.
  std::optional<std::filesystem::path> intact_path() const;
  // How many bytes of the output the file holds when that is not all of it; none while it is.
  std::optional<std::uint64_t> kept_only() const;

 private:
  void give_up();  // under mu_

  mutable std::mutex mu_;
  std::filesystem::path path_;
  OutputBudget budget_;  // guarded by mu_
  int fd_ = -1;
  bool failed_ = false;
};

// Both streams of a command in the order they arrive, appended to one file: the log of a command
// in the background. Shared by the command's pumps; owns the descriptor. It keeps the first
// `limit` bytes and then ends with a note that the rest was not kept.
class OutputLog {
 public:
  explicit OutputLog(int fd, std::uint64_t limit = kOutputFileLimit) : budget_(limit), fd_(fd) {}
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // A failed write is dropped, as for a spill file.
  void write(std::string_view chunk);
  void write_note(std::string_view text) { write(text); }

 private:
  std::mutex mu_;
  OutputBudget budget_;  // guarded by mu_
  int fd_;               // guarded by mu_
};

// Where a live pump sends its lines.
struct LiveOutput {
  std::string call_id;
  protocol::EventSender events;
};

// Reads one pipe on a thread of its own until end of stream, a read error, or stop(). Owns the
// descriptor. Joined by the destructor (after stop()), so it never outlives its call.
class OutputPump {
 public:
  // With `log`, every chunk is also appended there.
  OutputPump(int fd, std::shared_ptr<StreamCapture> capture, std::shared_ptr<SpillFile> spill,
             std::optional<LiveOutput> live, std::shared_ptr<OutputLog> log = nullptr);
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  bool finished() const { return finished_.load(); }
  // Waits up to `limit` for the pump to reach the end of its stream; true when it has ended. It
  // is not stopped.
  bool wait_finished(std::chrono::milliseconds limit);
  // Ends the pump at its next step without reading further; pending live text is dropped.
  void stop();
  void join();
  // The command has left the foreground: from now on the output goes to the log only, and the
  // pump lets go of the front end's event channel (pending live text is dropped).
  void move_to_log();

 private:
  void run();
  void send_live(std::string text);

  int fd_;
  int stop_fd_ = -1;
  std::shared_ptr<StreamCapture> capture_;
  std::shared_ptr<SpillFile> spill_;
  std::optional<LiveOutput> live_;  // the pump thread's own after the start
  std::shared_ptr<OutputLog> log_;
  async::CancelToken stop_token_;
  async::CancelToken live_token_ = stop_token_.child();  // ends a wait for room in the event channel
  std::atomic<bool> moved_{false};
  std::atomic<bool> finished_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  friend void join_pumps(const std::vector<OutputPump*>& pumps, std::chrono::milliseconds grace);
  std::thread thread_;
};

// Waits until every pump has ended or `grace` has passed, then stops and joins the rest.
void join_pumps(const std::vector<OutputPump*>& pumps, std::chrono::milliseconds grace);

// "29.3KB", "5.0GB", "17B".
std::string format_output_size(std::uint64_t bytes);
// The stream as the model sees it: the kept text, or the persisted-output block with the size,
// the spill path (or the note that there is none) and a preview of at most 2 KB. `kept_only`:
// the spill file holds only that many first bytes of the output, and the block says so.
std::string render_stream_text(const StreamCapture& capture, const std::optional<std::filesystem::path>& spill_path,
                               std::optional<std::uint64_t> kept_only = std::nullopt);

}  // namespace tevra::tools::shell
