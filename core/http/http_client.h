// The one HTTP client of the process (libcurl with OpenSSL): model requests, model discovery and
// the web tools all go through it, so TLS sessions, name lookups and connections are reused.
// Every transfer can be cancelled at once, even while no byte flows. libcurl is opened by the
// first transfer, not at start-up; when it cannot be opened that transfer fails naming it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"

namespace tevra::http {

inline constexpr std::string_view kUserAgent = "pavix/0.7.63";

struct HttpError {
  enum class Kind : std::uint8_t {
    kInvalidRequest,  // a URL or header refused while the request was built
    kConnect,         // name lookup, refused connection, proxy, connect time-out
    kTimeout,         // no data for the read limit
    kDeadline,        // the request's own overall deadline passed
    kHeadTimeout,     // the caller's wait for the response head ran out
    kTls,             // handshake or certificate failure
    kRedirect,        // too many redirects, or a redirect to a refused scheme
    kCancelled,       // the caller's token fired
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string message;

  const std::string& to_string() const { return message; }
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never written to logs or error texts
};

// True when every byte is visible ASCII, a space, a tab, or 128 and above.
bool header_value_valid(std::string_view value);
// True for a non-empty run of the token characters a header name is made of.
bool header_name_valid(std::string_view name);

// Where one request of an exchange is about to go, on a connection made or reused for it: every
// redirect is another request.
struct ConnectTarget {
  std::string url;                   // the request's own URL
  std::string peer_ip;               // the address the connection really goes to (a proxy's, via one)
  std::optional<std::string> proxy;  // the proxy configured for the exchange's URL, if any
};
// nullopt lets the request go; a text stops the exchange with a kConnect error naming it.
using ConnectCheck = std::function<std::optional<std::string>(const ConnectTarget&)>;

// A request under construction. Mistakes are kept and reported by the send step, so a builder
// chain never needs checking midway.
class Request {
 public:
  Request(std::string method, std::string url);

  Request& header(std::string_view name, std::string_view value);
  // "Authorization: Bearer <token>", kept out of every log.
  Request& bearer(std::string_view token);
  // Serialises `value` (invalid UTF-8 replaced) and sets the JSON content type unless one is set.
  Request& json(const nlohmann::json& value);
  Request& body(std::string bytes);
  // Appends `name=value` (URL-encoded) to the query.
  Request& query(std::string_view name, std::string_view value);
  // An overall deadline for the whole exchange; none by default.
  Request& timeout(std::chrono::milliseconds overall);
  // How long the transfer may go on at under one byte a second before it fails with kTimeout, in
  // place of ClientOptions::read_timeout. A caller that times its own reads (a model stream with
  // idle and overall budgets) sets it beyond those, so its own limits and texts come first; zero
  // switches the guard off.
  Request& stall_limit(std::chrono::seconds limit);
  // Judges every request of the exchange once its connection is there and before a byte of the
  // request is sent: so a check of the address cannot be passed by a second name lookup or a
  // redirect. A library too old to offer this refuses the exchange.
  Request& connect_check(ConnectCheck check);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::string& body_bytes() const { return body_; }
  std::optional<std::chrono::milliseconds> overall_timeout() const { return timeout_; }
  std::optional<std::chrono::seconds> stall_limit() const { return stall_limit_; }
  const std::optional<HttpError>& build_error() const { return error_; }
  const ConnectCheck& connect_check() const { return connect_check_; }
  // The value of a header set by the caller (case-insensitive name).
  std::optional<std::string_view> header_value(std::string_view name) const;

 private:
  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::string body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::seconds> stall_limit_;
  std::optional<HttpError> error_;
  ConnectCheck connect_check_;
};

struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order

  // The first value of a header (case-insensitive name).
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced body length, when the server sent a valid one.
  std::optional<std::uint64_t> content_length() const;
};

struct Response : ResponseHead {
  std::string body;
  // The body as UTF-8, invalid sequences replaced by U+FFFD.
  std::string text() const;
};

// Why a body read produced no chunk.
struct BodyEnd {
  enum class Kind : std::uint8_t { kEnd, kTimedOut, kCancelled, kError };
  Kind kind = Kind::kEnd;
  std::string message;    // for kError: the transport failure
  bool deadline = false;  // for kError: the request's own overall deadline ended it
};

// A body read from somewhere: the streaming decoders read through this, so tests can hand them
// scripted chunks on a manual clock.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece of the body. kTimedOut when `deadline` passed first, kCancelled when
  // `cancel` fired, kEnd at the clean end, kError when the transfer failed.
  virtual std::expected<std::string, BodyEnd> next_chunk(const async::Deadline* deadline,
                                                         const async::CancelToken* cancel) = 0;
};

// One request in flight. Dropping it aborts the transfer and releases the connection.
class Transfer : public BodySource {
 public:
  virtual ~Transfer() = default;
  // Waits for the final response head (redirects are followed before it). kHeadTimeout when
  // `deadline` passes, kCancelled when `cancel` fires; the transfer keeps running either way.
  virtual std::expected<ResponseHead, HttpError> head(const async::Deadline* deadline,
                                                      const async::CancelToken& cancel) = 0;
  // Reads the rest of the body whole.
  virtual std::expected<std::string, HttpError> read_body(const async::CancelToken& cancel) = 0;
  // Stops the transfer now; later reads see kCancelled.
  virtual void abort() = 0;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Less than a byte a second for this long fails a transfer (kTimeout); a request may set its own.
  std::chrono::seconds read_timeout{360};
  std::string user_agent{kUserAgent};
  // PEM text of one more trusted authority, added to the system store. Tests use it to trust
  // an authority they made; nothing in the program sets it.
  std::string extra_ca_pem;
  // Environment lookup for the proxy variables; the process environment when empty.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  // Pieces of body a transfer may queue before the reader catches up.
  std::size_t body_queue = 64;
  // The file name of the HTTP library to open; libcurl's usual one when empty. Tests name a
  // missing one to see the failure.
  std::string library;
};

// The proxy a URL should use from the standard variables (either case, lower case first), or
// none. NO_PROXY is left to the transfer.
std::optional<std::string> proxy_for_url(std::string_view url,
                                         const std::function<std::optional<std::string>(std::string_view)>& getenv);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts `request` on a transfer thread of its own; its failures arrive through head().
  std::unique_ptr<Transfer> start(Request request) const;
  // The whole exchange: head and body. No status is an error.
  std::expected<Response, HttpError> send(Request request, const async::CancelToken& cancel) const;

  const ClientOptions& options() const { return options_; }

  struct Shared;  // the opened library, its share handle and locks; transfers keep it alive

 private:
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// The process-wide client, built on first use and kept until exit.
Client& shared_http_client();

// Starts, before the process's environment is final, the thread that will open the HTTP library:
// it parks `road_threads` threads for those the run will start while the library loads (a thread
// started then waits for the end of the load), then waits for preload_http_library().
void prepare_http_preload(std::size_t road_threads);
// Starts opening the HTTP library beside the caller's other work, for a run that will soon make
// its first request; that request then waits only for what is left of the loading.
void preload_http_library();
// Waits for the load preload_http_library() started (a prepared one never started ends unloaded);
// called before the run returns from main.
void finish_http_preload();

}  // namespace tevra::http
