// JSON-RPC 2.0 messages as MCP carries them: requests, notifications, responses and error
// responses, one JSON object each. The transports decode a line or a body into one message and
// encode one message as compact JSON; the client builds and reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tevra::mcp {

// A request id: a number or a string (never null).
using RpcId = std::variant<std::int64_t, std::string>;

struct RpcRequest {
  RpcId id;
  std::string method;
  std::optional<nlohmann::json> params;
};
struct RpcNotification {
  std::string method;
  std::optional<nlohmann::json> params;
};
struct RpcResponse {
  RpcId id;
  nlohmann::json result;
};
struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};
struct RpcErrorResponse {
  RpcId id;
  RpcErrorObject error;
};

struct RpcMessage : std::variant<RpcRequest, RpcNotification, RpcResponse, RpcErrorResponse> {
  using variant::variant;
};

// One message from its JSON text; the record reader's message when the text is not exactly one
// JSON-RPC 2.0 message ("jsonrpc": "2.0", and an id that is a number or a string where one
// belongs: a response with a null or missing id does not decode).
std::expected<RpcMessage, std::string> rpc_decode(std::string_view text);

// The message as one line of compact JSON, without a line end. Text that is not UTF-8 is
// replaced rather than refused.
std::string rpc_encode(const RpcMessage& message);

// JSON-RPC error codes this client answers with.
inline constexpr std::int64_t kRpcMethodNotFound = -32601;

}  // namespace tevra::mcp
