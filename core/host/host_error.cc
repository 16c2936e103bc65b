/*
 * Turns host errors into text and host payloads into errors. to_string gives the log form and
 * space_switch_error_text the user's form of the same kinds, while parse_host_error reads a
 * payload's `ok`, `code` and `message`.
 */
#include "core/host/host_error.h"

namespace tevra::host {

namespace {

// A payload that is no object, a missing member and one that is not a string all give "", so
// callers cannot tell them from an empty text.
std::string text_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string HostErrorCode::to_string() const {
  switch (kind) {
    case Kind::kAuth: return "auth";
    case Kind::kNetwork: return "network";
    case Kind::kInvalidProject: return "invalid_project";
    case Kind::kManagedError: return "managed_error: " + message;
    case Kind::kInternal: return "internal: " + message;
    case Kind::kTimeout: return "timeout";
    case Kind::kCancelled: return "cancelled";
    case Kind::kHostUnavailable: return "host_unavailable";
  }
  // Reached only with a value outside the enumerators; the switch has no default, which lets
  // compilers warn about a kind left out.
  return "internal: " + message;
}

std::string space_switch_error_text(const HostErrorCode& error) {
  using Kind = HostErrorCode::Kind;
  switch (error.kind) {
    case Kind::kAuth: return "登录态失效，请重新登录后再试";
    case Kind::kNetwork: return "网络异常，切换失败，请稍后重试";
    case Kind::kInvalidProject: return "空间不存在或无权访问";
    case Kind::kManagedError: return "空间托管配置准备失败：" + error.message;
    case Kind::kInternal: return "切换失败（内部错误）：" + error.message;
    case Kind::kTimeout: return "切换超时，请重试";
    case Kind::kCancelled: return "已取消切换";
    case Kind::kHostUnavailable: return "宿主通道不可用，无法实时切换空间";
  }
  return "切换失败（内部错误）：" + error.message;
}

std::expected<void, HostErrorCode> parse_host_error(const nlohmann::json& payload) {
  using Kind = HostErrorCode::Kind;
  if (payload.is_object()) {
    auto ok = payload.find("ok");
    // Only the boolean true passes; {"ok": 1} or "true" goes on to the error codes.
    if (ok != payload.end() && ok->is_boolean() && ok->get<bool>()) return {};
  }
  const std::string code = text_member(payload, "code");
  std::string message = text_member(payload, "message");
  if (code == "auth") return std::unexpected(HostErrorCode::of(Kind::kAuth));
  if (code == "network") return std::unexpected(HostErrorCode::of(Kind::kNetwork));
  if (code == "invalid_project") return std::unexpected(HostErrorCode::of(Kind::kInvalidProject));
  if (code == "managed_error") return std::unexpected(HostErrorCode{Kind::kManagedError, std::move(message)});
  if (code == "internal") return std::unexpected(HostErrorCode::internal(std::move(message)));
  // An unknown code is shown only when there is no message: {"code":"quota"} yields "未知错误码:
  // quota", but with a message the code is dropped.
  if (message.empty()) return std::unexpected(HostErrorCode::internal("未知错误码: " + code));
  return std::unexpected(HostErrorCode::internal(std::move(message)));
}

}  // namespace tevra::host
