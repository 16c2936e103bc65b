// The streamable-HTTP transport: every message is one POST to the server's endpoint; a request's
// answer comes back as a JSON body or as an event stream read on a thread of its own, which is
// resumed by GET with Last-Event-ID when it ends before the answer. Used by the manager for
// servers whose transport is `http`.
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
#include <utility>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/async/channel.h"
#include "core/async/clock.h"
#include "core/http/http_client.h"
#include "core/mcp/http_auth.h"
#include "core/mcp/transport.h"

namespace tevra::mcp {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// The configured headers checked before any traffic, in the map's order; of two names that differ
// only in case the later one wins. Errors: "invalid header name <name>: <why>",
// "invalid header value for <name>: <why>".
std::expected<HttpHeaderList, std::string> mcp_http_headers(const std::map<std::string, std::string>& headers);

struct HttpTransportOptions {
  std::string url;
  HttpHeaderList headers;                      // sent with every request
  std::shared_ptr<HttpAuthorizer> authorizer;  // none: no Authorization beyond `headers`
  const http::Client* client = nullptr;        // the shared client when none
  const async::Clock* clock = nullptr;         // the real clock when none; paces resumption
};

// How long a stream that named no `retry` waits before it is resumed.
inline constexpr std::chrono::milliseconds kDefaultStreamRetry{1000};
// Resumptions in a row that bring no event before the request is given up.
inline constexpr int kMaxBarrenResumptions = 3;
// Bound of a POST whose answer is only an acknowledgement (notifications, our answers).
inline constexpr std::chrono::milliseconds kAcknowledgeTimeout{30000};

class StreamableHttpTransport final : public McpTransport {
 public:
  explicit StreamableHttpTransport(HttpTransportOptions options);
  ~StreamableHttpTransport() override;

  // A request returns once its POST is under way; its answer, or its failure (through the
  // answer-lost callback), comes later. Other messages wait for the server's acknowledgement.
  std::expected<void, TransportError> send(const RpcMessage& message) override;
  std::optional<RpcMessage> receive() override;
  // Ends the session: DELETE within `grace` when the server gave one, then every stream stops.
  std::expected<void, TransportError> close(std::chrono::milliseconds grace) override;
  void shutdown() override;
  void set_answer_lost(AnswerLost callback) override;
  void abandon(std::int64_t id) override;

  // What the server gave at initialize; empty before.
  std::string session_id() const;
  std::string protocol_version() const;

 private:
  struct Exchange;
  struct Posted;
  struct StreamEnd;
  // The authorizer's value now, remembered so that no failure text can carry it.
  std::optional<std::string> authorization();
  http::Request build(const std::string& method, const std::string& body, const std::string& last_event_id,
                      const std::optional<std::string>& authorization, bool& had_session) const;
  // One request with its authorization; a 401 to a request that carried a token renews it once
  // and sends again. The final answer's head, or the failure's text.
  std::expected<Posted, std::string> post_with_auth(const std::string& method, const std::string& body,
                                                    const std::string& last_event_id,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    const async::CancelToken& stop);
  // The failure text of a status that is no success, none for 2xx.
  std::optional<std::string> refusal(Posted& posted, const async::CancelToken& stop);
  void run_exchange(const std::shared_ptr<Exchange>& exchange, std::string body, bool initialize);
  // Reads one event stream, handing on each message; keeps the stream's last id and retry.
  StreamEnd read_stream(http::Transfer& transfer, std::int64_t id, bool resumed, const async::CancelToken& stop,
                        std::string& last_event_id, std::optional<std::uint64_t>& retry_ms);
  void deliver(RpcMessage message);
  void lost(std::int64_t id, const std::string& reason, const async::CancelToken& stop);
  std::string redact(std::string text) const;
  void reap_finished();
  void join_exchanges();

  HttpTransportOptions options_;
  const http::Client& client_;
  const async::Clock& clock_;
  async::CancelToken stop_;     // shutdown: receive ends at once
  async::CancelToken streams_;  // close or shutdown: every request and stream stops
  async::Channel<RpcMessage> inbound_{256};

  mutable std::mutex mu_;  // guards everything below; never held across a request or a wait
  std::string session_id_;
  std::string protocol_version_;
  std::optional<std::int64_t> initialize_id_;
  AnswerLost answer_lost_;
  std::map<std::int64_t, std::shared_ptr<Exchange>> exchanges_;
  std::vector<std::shared_ptr<Exchange>> finished_;
  std::vector<std::string> secrets_;  // recent tokens, masked out of every failure text
  bool closed_ = false;
};

}  // namespace tevra::mcp
