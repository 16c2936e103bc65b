// The loopback listener that receives the browser's return from the authorization server during
// an MCP sign-in: bound on 127.0.0.1 before the authorization URL is shown, it serves one
// connection at a time with a short fixed page and hands back the code and state (and the
// issuer, when the server sends one) or why none came.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/platform/os_error.h"

namespace tevra::mcp {

struct CallbackParams {
  std::string code;
  std::string state;
  std::optional<std::string> iss;  // the authorization response's issuer, when sent
};

struct CallbackError {
  enum class Kind : std::uint8_t { Io, TimedOut, Cancelled, ServerError };
  Kind kind = Kind::Io;
  std::string message;  // the I/O error's text or the server's error text
  // "callback io: ...", "timed out waiting for OAuth callback", "authorization cancelled",
  // "authorization server returned error: ..."
  std::string to_string() const;
};

// A bound listening socket; closed when destroyed.
class CallbackListener {
 public:
  CallbackListener() = default;
  CallbackListener(CallbackListener&& other) noexcept;
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  ~CallbackListener();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void close();

 private:
  friend std::expected<CallbackListener, platform::OsError> oauth_callback_bind(std::uint16_t port);
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds 127.0.0.1:`port` (0: any free port), without address reuse.
std::expected<CallbackListener, platform::OsError> oauth_callback_bind(std::uint16_t port);

// "http://localhost:<port>/callback"
std::string oauth_redirect_uri(std::uint16_t port);

// How long one connection may take to send its request line before it is dropped unanswered.
inline constexpr std::chrono::milliseconds kCallbackConnectionReadLimit{5000};

struct CallbackWaitOptions {
  std::chrono::milliseconds connection_read_limit = kCallbackConnectionReadLimit;
  const async::Clock* clock = &async::real_clock();
};

// Serves connections until a callback with a code and a state, an error callback, the time-out
// or the cancellation. The listener is closed when the wait ends. Cancellation wakes the wait at
// once, also while a connection is being served.
std::expected<CallbackParams, CallbackError> wait_for_callback(CallbackListener listener,
                                                               std::chrono::milliseconds timeout,
                                                               const async::CancelToken& cancel,
                                                               const CallbackWaitOptions& options = {});

// The whole reply: status line, headers and the page around `message`.
std::string oauth_callback_response(int status, std::string_view message);

}  // namespace tevra::mcp
