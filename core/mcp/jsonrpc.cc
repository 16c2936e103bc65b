#include "core/mcp/jsonrpc.h"

#include <utility>

#include "core/json/json.h"

namespace tevra::mcp {
namespace {

// "jsonrpc": "2.0", required and exact.
struct RpcVersion {};

}  // namespace
}  // namespace tevra::mcp

namespace tevra::json {

template <>
struct Codec<mcp::RpcVersion> {
  static std::string expecting() { return "\"2.0\""; }
  static Status read(Reader& r, const Value& v, mcp::RpcVersion&) {
    if (v.kind != Kind::kString) return std::unexpected(r.invalid_type(v, expecting()));
    if (v.text != "2.0") return std::unexpected(r.invalid_value(v, expecting()));
    return {};
  }
  static void write(Writer& w, const mcp::RpcVersion&) { w.string("2.0"); }
};

template <>
struct Codec<mcp::RpcId> {
  static std::string expecting() { return "a string or an integer"; }
  static Status read(Reader& r, const Value& v, mcp::RpcId& out) {
    switch (v.kind) {
      case Kind::kInt: out = v.int_value; return {};
      case Kind::kUInt:
        if (v.uint_value > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(r.invalid_value(v, "i64"));
        out = static_cast<std::int64_t>(v.uint_value);
        return {};
      case Kind::kString: out = v.text; return {};
      default: return std::unexpected(r.invalid_type(v, expecting()));
    }
  }
  static void write(Writer& w, const mcp::RpcId& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      w.integer(*n);
    } else {
      w.string(std::get<std::string>(v));
    }
  }
};

}  // namespace tevra::json

namespace tevra::mcp {
namespace {

// The wire shapes, each with its version key; the record reader skips keys a shape does not
// name, so the order of the alternatives below decides: a request before a notification.
struct WireRequest {
  RpcVersion jsonrpc;
  RpcId id;
  std::string method;
  std::optional<nlohmann::json> params;
};
struct WireNotification {
  RpcVersion jsonrpc;
  std::string method;
  std::optional<nlohmann::json> params;
};
struct WireResponse {
  RpcVersion jsonrpc;
  RpcId id;
  nlohmann::json result;
};
struct WireErrorObject {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};
struct WireError {
  RpcVersion jsonrpc;
  RpcId id;
  WireErrorObject error;
};
struct WireMessage : std::variant<WireRequest, WireNotification, WireResponse, WireError> {
  using variant::variant;
};

}  // namespace
}  // namespace tevra::mcp

namespace tevra::json {

template <>
struct Describe<mcp::WireRequest> {
  static constexpr std::string_view name = "JsonRpcRequest";
  static inline const auto fields = std::tuple{
      field("jsonrpc", &mcp::WireRequest::jsonrpc), field("id", &mcp::WireRequest::id),
      field("method", &mcp::WireRequest::method), field("params", &mcp::WireRequest::params, omit_if_none)};
};
template <>
struct Describe<mcp::WireNotification> {
  static constexpr std::string_view name = "JsonRpcNotification";
  static inline const auto fields = std::tuple{field("jsonrpc", &mcp::WireNotification::jsonrpc),
                                               field("method", &mcp::WireNotification::method),
                                               field("params", &mcp::WireNotification::params, omit_if_none)};
};
template <>
struct Describe<mcp::WireResponse> {
  static constexpr std::string_view name = "JsonRpcResponse";
  static inline const auto fields = std::tuple{field("jsonrpc", &mcp::WireResponse::jsonrpc),
                                               field("id", &mcp::WireResponse::id),
                                               field("result", &mcp::WireResponse::result)};
};
template <>
struct Describe<mcp::WireErrorObject> {
  static constexpr std::string_view name = "ErrorData";
  static inline const auto fields = std::tuple{field("code", &mcp::WireErrorObject::code),
                                               field("message", &mcp::WireErrorObject::message),
                                               field("data", &mcp::WireErrorObject::data, omit_if_none)};
};
template <>
struct Describe<mcp::WireError> {
  static constexpr std::string_view name = "JsonRpcError";
  static inline const auto fields = std::tuple{field("jsonrpc", &mcp::WireError::jsonrpc),
                                               field("id", &mcp::WireError::id),
                                               field("error", &mcp::WireError::error)};
};
template <>
struct Describe<mcp::WireMessage> {
  static constexpr std::string_view name = "JsonRpcMessage";
  static constexpr Tagging tagging = Tagging::kUntagged;
};

}  // namespace tevra::json

namespace tevra::mcp {

std::expected<RpcMessage, std::string> rpc_decode(std::string_view text) {
  auto value = json::parse_json_text(text, json::Family::kJsonValue);
  if (!value) return std::unexpected(value.error().to_string());
  // Only an object is a message (the reader would also take a record's positional array form).
  if (value->kind != json::Kind::kObject) {
    return std::unexpected("data did not match any variant of untagged enum JsonRpcMessage");
  }
  auto wire = json::read_value<WireMessage>(*value, json::Family::kJsonValue);
  if (!wire) return std::unexpected(wire.error().to_string());
  return std::visit(
      [](auto&& m) -> RpcMessage {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, WireRequest>) {
          return RpcRequest{std::move(m.id), std::move(m.method), std::move(m.params)};
        } else if constexpr (std::is_same_v<T, WireNotification>) {
          return RpcNotification{std::move(m.method), std::move(m.params)};
        } else if constexpr (std::is_same_v<T, WireResponse>) {
          return RpcResponse{std::move(m.id), std::move(m.result)};
        } else {
          return RpcErrorResponse{std::move(m.id),
                                  RpcErrorObject{m.error.code, std::move(m.error.message), std::move(m.error.data)}};
        }
      },
      static_cast<std::variant<WireRequest, WireNotification, WireResponse, WireError>&&>(std::move(*wire)));
}

std::string rpc_encode(const RpcMessage& message) {
  nlohmann::json j = nlohmann::json::object();
  j["jsonrpc"] = "2.0";
  auto put_id = [&j](const RpcId& id) {
    if (const auto* n = std::get_if<std::int64_t>(&id)) {
      j["id"] = *n;
    } else {
      j["id"] = std::get<std::string>(id);
    }
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RpcRequest>) {
          put_id(m.id);
          j["method"] = m.method;
          if (m.params) j["params"] = *m.params;
        } else if constexpr (std::is_same_v<T, RpcNotification>) {
          j["method"] = m.method;
          if (m.params) j["params"] = *m.params;
        } else if constexpr (std::is_same_v<T, RpcResponse>) {
          put_id(m.id);
          j["result"] = m.result;
        } else {
          put_id(m.id);
          nlohmann::json e = {{"code", m.error.code}, {"message", m.error.message}};
          if (m.error.data) e["data"] = *m.error.data;
          j["error"] = std::move(e);
        }
      },
      static_cast<const std::variant<RpcRequest, RpcNotification, RpcResponse, RpcErrorResponse>&>(message));
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tevra::mcp
