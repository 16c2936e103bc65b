// The client's end of one MCP connection: send one message, receive the next, close. The stdio
// transport runs a local server as a child process and frames messages as lines on its standard
// streams; the streamable-HTTP transport (http_transport.h) posts each message and reads the
// answers from the responses. The client is the only user of a transport: one thread receives,
// any thread sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/mcp/config.h"
#include "core/mcp/jsonrpc.h"
#include "core/platform/process.h"

namespace tevra::mcp {

struct TransportError {
  enum class Kind : std::uint8_t { kNotConnected, kIo, kInvalidData };
  Kind kind = Kind::kIo;
  std::string message;
  std::string to_string() const { return message; }
};

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Sends one message whole; several threads may send at once.
  virtual std::expected<void, TransportError> send(const RpcMessage& message) = 0;
  // The next message; none once the stream has ended or shutdown() was called. One caller.
  virtual std::optional<RpcMessage> receive() = 0;
  // Ends the connection in order: the server's input is closed and the server given `grace` to
  // go before it is killed. Sends fail afterwards; receive still drains what the server wrote.
  virtual std::expected<void, TransportError> close(std::chrono::milliseconds grace) = 0;
  // Wakes a receive and any blocked send at once and makes later ones end; never blocks.
  virtual void shutdown() = 0;
  // Why the stream ended, when this side ended it because of what the server sent (a line past
  // the limit, bytes that are not UTF-8, a line that is no JSON-RPC message); none when the
  // server closed it. Read by receive's caller once receive has returned none.
  virtual std::optional<std::string> end_reason() const { return std::nullopt; }

  // How a transport that reads each answer from a response of its own reports that the answer
  // to request `id` will not come (the reason is the failure's text). Set once by the client
  // before its first send; the stdio transport never calls it.
  using AnswerLost = std::function<void(std::int64_t id, std::string reason)>;
  virtual void set_answer_lost(AnswerLost) {}
  // The client no longer waits for the answer to request `id` (time-out, cancel, abandon): a
  // transport that reads it from a stream of its own stops reading.
  virtual void abandon(std::int64_t) {}
};

// Lines longer than this end the stream with the decode warning instead of growing without end.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;
// How long close() gives a server that was asked to go by the end of its input.
inline constexpr std::chrono::milliseconds kCloseGrace{3000};

// A local server on its standard streams, one JSON-RPC message per line. Dropping it without
// close() releases the pipes and detaches the child: a server that follows MCP exits at the end
// of its input, and the child is reaped in the background.
class StdioTransport final : public McpTransport {
 public:
  // Starts the prepared command (standard input and output are made pipes here).
  static std::expected<std::unique_ptr<StdioTransport>, TransportError> spawn(platform::SpawnOptions options);
  ~StdioTransport() override;

  std::expected<void, TransportError> send(const RpcMessage& message) override;
  std::optional<RpcMessage> receive() override;
  std::expected<void, TransportError> close(std::chrono::milliseconds grace = kCloseGrace) override;
  void shutdown() override;
  std::optional<std::string> end_reason() const override { return end_reason_; }

  pid_t pid() const { return pid_; }
  // The read end of the server's stderr pipe, when it was started with one; the caller closes it.
  int release_stderr();

 private:
  StdioTransport(platform::Child child, int stop_send_fd, int stop_recv_fd);
  // The next line without its end, or none at the end of the stream, a read failure or shutdown.
  std::optional<std::string> read_line();

  platform::Child child_;
  pid_t pid_ = -1;
  std::mutex write_mu_;  // one writer at a time; guards the child's stdin and `closed_`
  bool closed_ = false;
  int stop_send_fd_ = -1;  // eventfds: readable once senders, and the receiver, must stop
  int stop_recv_fd_ = -1;
  std::string buffer_;       // bytes read past the last line end
  std::size_t scanned_ = 0;  // bytes of `buffer_` known to hold no line end
  bool at_end_ = false;      // the server closed its output
  bool ended_ = false;       // receive() returned none
  // Why receive() ended, when it ended the stream itself; written and read on the receiving
  // thread.
  std::optional<std::string> end_reason_;
};

// `<home>/.pavix/mcp/logs/<server>-<unix ms>.log` for a stdio transport; none for HTTP.
std::optional<std::filesystem::path> stdio_log_path(const McpTransportSpec& spec, const std::filesystem::path& home,
                                                    std::string_view server_name);

// The child's environment: ours without the six host variables, then the entry's `env`.
std::vector<std::string> stdio_child_environment(const McpStdioSpec& spec);

// The stdio variant of connecting: standard error appended to the log file (0600, folder made
// when missing; discarded without a log path) as a bounded tail (stderr_log.h), the command
// spawned in a process group of its own. Errors: McpError-style texts, "spawn mcp stdio command: <reason>" for a failed start.
struct StdioSpawnError {
  enum class Kind : std::uint8_t { kIo, kSpawn };
  Kind kind = Kind::kIo;
  std::string message;
};
std::expected<std::unique_ptr<StdioTransport>, StdioSpawnError> stdio_transport_start(
    const McpStdioSpec& spec, const std::optional<std::filesystem::path>& log_path);

}  // namespace tevra::mcp
