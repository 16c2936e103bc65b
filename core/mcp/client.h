// One running MCP connection over a transport: the initialize handshake, requests matched to
// their responses by id (numbers from 0 per connection), paged tool listing, tool calls with
// cancellation, and the answers to the server's own requests (ping gets an empty result, any
// other method -32601; notifications are ignored). A reader thread per connection routes what
// the server sends. Used by the manager and its tool calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/join_thread.h"
#include "core/async/oneshot.h"
#include "core/mcp/transport.h"

namespace tevra::mcp {

// The protocol revision this client asks for.
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
// Who the client says it is: this client library, not the product.
inline constexpr std::string_view kClientLibraryName = "tevra-mcp-client";
inline constexpr std::string_view kClientLibraryVersion = "0.1.0";

// How long a wait for an answer may go on. A passed deadline or a fired `abandon` gives the
// request up silently; `cancel` (the caller's interrupt) gives it up and reports its id so the
// caller can tell the server. Default tokens never fire.
struct WaitLimits {
  std::optional<async::Clock::TimePoint> deadline;  // on the real clock
  async::CancelToken abandon;
  async::CancelToken cancel;
};

struct RequestFailure {
  enum class Kind : std::uint8_t {
    kSend,       // the request could not be written
    kClosed,     // the connection ended before the answer
    kRpc,        // the server answered with a JSON-RPC error
    kMalformed,  // the answer was not what the method returns
    kTimedOut,   // the deadline passed
    kAbandoned,  // `abandon` fired
    kCancelled,  // `cancel` fired
  };
  Kind kind = Kind::kClosed;
  std::string message;  // the client library's text, e.g. "connection closed"
  // kClosed: pavix ended the connection because of what the server sent; `message` says what.
  bool ended_here = false;
  std::int64_t code = 0;        // kRpc
  std::int64_t request_id = 0;  // the request that was given up
};

struct McpToolInfo {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  std::optional<bool> read_only_hint;
};

struct McpToolResult {
  std::vector<nlohmann::json> content;
  bool is_error = false;
};

class McpClient {
 public:
  // Starts the reader, sends `initialize` (id 0) and, on its result, `notifications/initialized`.
  // On failure the transport is dropped: the server's input is closed, the server not killed.
  static std::expected<std::shared_ptr<McpClient>, RequestFailure> initialize(std::unique_ptr<McpTransport> transport,
                                                                              const WaitLimits& limits);
  // Drops the connection: the reader stops, the transport is released without waiting.
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // The `instructions` of the initialize result, trimmed; none when absent or blank.
  const std::optional<std::string>& instructions() const { return instructions_; }

  // Every page of `tools/list`; a cursor given twice is a failure, not a loop.
  std::expected<std::vector<McpToolInfo>, RequestFailure> list_tools(const WaitLimits& limits);
  // `tools/call`: "arguments" only when `arguments` is an object. The result as the server sent
  // it (an is_error result is a result); kMalformed when it is no tool result.
  std::expected<McpToolResult, RequestFailure> call_tool(std::string_view tool, const nlohmann::json& arguments,
                                                         const WaitLimits& limits);
  // Any request; its result.
  std::expected<nlohmann::json, RequestFailure> request(std::string_view method, std::optional<nlohmann::json> params,
                                                        const WaitLimits& limits);
  std::expected<void, RequestFailure> notify(std::string_view method, std::optional<nlohmann::json> params);
  // `notifications/cancelled` for a request with `reason`, sent from a thread of its own so the
  // caller need not wait for it; a failed send is logged.
  void send_cancelled_in_background(std::int64_t request_id, std::string tool, std::string_view reason);

  // Closes in order: the server's input, up to `grace` for it to go, then a kill.
  void close(std::chrono::milliseconds grace = kCloseGrace);
  // True once the server's stream has ended.
  bool closed() const;

 private:
  explicit McpClient(std::unique_ptr<McpTransport> transport);
  // The result, or why there is none: the server's error answer or the transport's failure.
  using Reply = std::expected<nlohmann::json, RequestFailure>;
  void reader_loop();
  void answer_server_request(const RpcRequest& request);
  // The failure of request `id` after the connection ended: why this side ended it, when it did.
  RequestFailure closed_failure(std::int64_t id) const;

  std::unique_ptr<McpTransport> transport_;
  std::atomic<std::int64_t> next_id_{0};
  mutable std::mutex mu_;  // guards pending_, ended_, end_reason_, helpers_
  std::map<std::int64_t, async::OneShotSender<Reply>> pending_;
  bool ended_ = false;
  std::optional<std::string> end_reason_;   // why the transport ended the stream, when it did
  std::vector<async::JoinThread> helpers_;  // background sends; joined when the client goes
  std::optional<std::string> instructions_;
  async::JoinThread reader_;
};

// The text form of a tool result's content, one item after another with a line break between:
// text as it is; "[image: <mime>, <n> bytes — not displayed]" (n = the length of the base64
// data), audio the same way; an embedded resource's text as it is, a binary one as
// "[resource: <uri>, <mime>, <n> bytes — not displayed]"; a resource link as
// "[resource link: <name> (<uri>)]"; "[unsupported content type]" for anything else.
std::string mcp_content_to_text(const std::vector<nlohmann::json>& content);

}  // namespace tevra::mcp
