/*
 * Carries JSON-RPC messages over HTTP. A request with an integer id gets an exchange with its own
 * thread, which posts it and reads the answer from a JSON body or an event stream; other messages
 * are posted on the caller's thread. Decoded messages meet in one inbound queue that receive()
 * drains, while a request that ends without an answer is reported through the answer-lost
 * callback. The session id and protocol version learned from the initialize exchange are kept
 * under mu_ and added to later requests. Cancellation runs from stop_ to streams_ to each
 * exchange's own token, so one call, all streams or the whole transport can be stopped.
 */
#include "core/mcp/http_transport.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/async/join_thread.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/http/sse.h"
#include "core/log/log.h"
#include "core/mcp/log_targets.h"
#include "core/http/status_text.h"

namespace tevra::mcp {
namespace {

// After a stream delivered its answer, how long the rest of it may take before it is dropped.
constexpr std::chrono::milliseconds kAfterAnswerGrace{1000};
// How much of an error body goes into a failure text.
constexpr std::size_t kExcerptBytes = 200;
// Bodies of refused requests are read up to this much, within this time.
constexpr std::size_t kErrorBodyBytes = 4096;
constexpr std::chrono::milliseconds kErrorBodyWait{2000};

// "application/json" from "Application/JSON; charset=utf-8".
std::string media_type(std::optional<std::string_view> content_type) {
  // A missing header gives an empty string, which run_exchange() reports as "(none)".
  if (!content_type) return {};
  std::string_view v = *content_type;
  v = v.substr(0, v.find(';'));
  return base::ascii_lowercase(base::trim_ws(v));
}

// True only for a result or error response whose id is this integer. A request from the server
// leaves got null, so one that happens to use the same number is not taken for the answer.
bool answers(const RpcMessage& message, std::int64_t id) {
  const RpcId* got = nullptr;
  if (const auto* r = std::get_if<RpcResponse>(&message)) got = &r->id;
  if (const auto* e = std::get_if<RpcErrorResponse>(&message)) got = &e->id;
  const auto* n = got ? std::get_if<std::int64_t>(got) : nullptr;
  return n && *n == id;
}

// What a refused request's body says: the message of a JSON-RPC or OAuth error, else its text,
// on one line and cut short.
std::string error_excerpt(std::string_view body) {
  std::string text;
  // With exceptions turned off, a body that is not JSON gives a discarded value; is_object() is
  // then false and the raw text is used below.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    const auto it = parsed.find("error");
    if (it != parsed.end() && it->is_object() && it->contains("message") && (*it)["message"].is_string()) {
      text = (*it)["message"].get<std::string>();
    } else if (it != parsed.end() && it->is_string()) {
      // The OAuth form: error "invalid_token" with description "expired" becomes "invalid_token:
      // expired".
      text = it->get<std::string>();
      if (auto d = parsed.find("error_description"); d != parsed.end() && d->is_string()) {
        text += ": " + d->get<std::string>();
      }
    }
  }
  // Also covers JSON that has no usable error member, which is then shown as it came.
  if (text.empty()) text = base::utf8_lossy(body);
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  const std::string_view trimmed = base::trim_ws(text);
  const std::string_view cut = base::utf8_cut(trimmed, kExcerptBytes);
  std::string out(cut);
  // The mark is added only when something was cut off, and comes on top of the excerpt limit.
  if (cut.size() < trimmed.size()) out += "…";
  return out;
}

// The start of a refused request's body, bounded in size and time so a server that keeps the
// body open cannot hold the caller.
std::string read_error_body(http::Transfer& transfer, const async::Clock& clock, const async::CancelToken& stop) {
  std::string body;
  // One deadline for the whole body, not one per chunk, so a server that trickles bytes cannot
  // stretch the wait.
  const async::Deadline deadline = clock.after(kErrorBodyWait);
  // The size is checked before each read, so the last chunk may take the body past the limit. An
  // end, an error, a timeout or a cancel all stop the loop, and what has arrived so far is
  // returned.
  while (body.size() < kErrorBodyBytes) {
    auto chunk = transfer.next_chunk(&deadline, &stop);
    if (!chunk) break;
    body += *chunk;
  }
  return body;
}

}  // namespace

// Checks the configured headers and merges names that differ only in case. The map orders "X-Key"
// before "x-key", so the value of "x-key" wins and takes the place of the first. The first invalid
// name or value fails the whole list.
std::expected<HttpHeaderList, std::string> mcp_http_headers(const std::map<std::string, std::string>& headers) {
  HttpHeaderList out;
  for (const auto& [name, value] : headers) {
    if (!http::header_name_valid(name))
      return std::unexpected("invalid header name " + name + ": invalid HTTP header name");
    if (!http::header_value_valid(value)) {
      // Names the header but leaves out its value, which may be a credential.
      return std::unexpected("invalid header value for " + name + ": failed to parse header value");
    }
    bool replaced = false;
    for (auto& kept : out) {
      if (base::ascii_iequals(kept.first, name)) {
        kept = {name, value};
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

// One request whose answer comes on its own response.
struct StreamableHttpTransport::Exchange {
  std::int64_t id = 0;
  async::CancelToken stop;  // abandon, close or shutdown
  async::JoinThread thread;
};

// A request whose response head has arrived. The body is still unread in transfer, and whoever
// holds this decides how much of it to read.
struct StreamableHttpTransport::Posted {
  std::unique_ptr<http::Transfer> transfer;
  http::ResponseHead head;
  bool had_session = false;  // the request carried Mcp-Session-Id
};

// How one event stream ended. No error is set for a normal end, a timeout or a cancel, so answered
// has to be checked first.
struct StreamableHttpTransport::StreamEnd {
  bool answered = false;
  bool progressed = false;           // an event or a new event id came
  std::optional<std::string> error;  // the transfer broke
};

// The initialisers read options_ and stop_, so both must be declared ahead of the members built
// from them. A client or clock given in the options is used by reference and must outlive the
// transport.
StreamableHttpTransport::StreamableHttpTransport(HttpTransportOptions options)
    : options_(std::move(options)),
      client_(options_.client ? *options_.client : http::shared_http_client()),
      clock_(options_.clock ? *options_.clock : async::real_clock()),
      streams_(stop_.child()) {}

// The exchange threads use this object, so they are cancelled and then joined before any member
// goes away.
StreamableHttpTransport::~StreamableHttpTransport() {
  shutdown();
  join_exchanges();
}

// Collects running and finished exchanges under the lock but joins them after releasing it: a
// running thread needs mu_ for its last step, and joining with the lock held would deadlock.
void StreamableHttpTransport::join_exchanges() {
  std::vector<std::shared_ptr<Exchange>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, ex] : exchanges_) all.push_back(ex);
    exchanges_.clear();
    for (auto& ex : finished_) all.push_back(std::move(ex));
    finished_.clear();
  }
  for (auto& ex : all) {
    ex->stop.cancel();
    ex->thread.join();
  }
}

void StreamableHttpTransport::reap_finished() {
  std::vector<std::shared_ptr<Exchange>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  // These threads have already left their last locked section, so the join waits only for them to
  // exit.
  for (auto& ex : done) ex->thread.join();
}

std::string StreamableHttpTransport::session_id() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::string StreamableHttpTransport::protocol_version() const {
  std::lock_guard lock(mu_);
  return protocol_version_;
}

void StreamableHttpTransport::set_answer_lost(AnswerLost callback) {
  std::lock_guard lock(mu_);
  answer_lost_ = std::move(callback);
}

// Only signals the exchange and returns; its thread takes itself out of the map later. An id that
// is unknown or already finished is ignored. The answer-lost callback is not called for an
// exchange once it is cancelled.
void StreamableHttpTransport::abandon(std::int64_t id) {
  std::shared_ptr<Exchange> ex;
  {
    std::lock_guard lock(mu_);
    auto it = exchanges_.find(id);
    if (it == exchanges_.end()) return;
    ex = it->second;
  }
  ex->stop.cancel();
}

// Replaces the remembered tokens with "***" in texts that leave the transport. It takes mu_
// itself, so callers must not hold the lock.
std::string StreamableHttpTransport::redact(std::string text) const {
  std::lock_guard lock(mu_);
  for (const auto& secret : secrets_) {
    if (!secret.empty()) text = base::replace_all(text, secret, "***");
  }
  return text;
}

http::Request StreamableHttpTransport::build(const std::string& method, const std::string& body,
                                             const std::string& last_event_id,
                                             const std::optional<std::string>& authorization, bool& had_session) const {
  http::Request request(method, options_.url);
  // Tells which configured headers give way to the transport's own, compared without regard to
  // case so that no header goes out twice. A configured Authorization is dropped only when the
  // authorizer supplied a value; otherwise it is sent as configured.
  auto ours = [&](std::string_view name) {
    for (std::string_view own : {"accept", "content-type", "mcp-session-id", "mcp-protocol-version", "last-event-id"}) {
      if (base::ascii_iequals(name, own)) return true;
    }
    return authorization.has_value() && base::ascii_iequals(name, "authorization");
  };
  for (const auto& [name, value] : options_.headers) {
    if (!ours(name)) request.header(name, value);
  }
  // DELETE, used to end the session, falls through both branches and carries neither a body nor
  // these headers.
  if (method == "POST") {
    request.header("Accept", "application/json, text/event-stream");
    request.header("Content-Type", "application/json");
    request.body(body);
  } else if (method == "GET") {
    request.header("Accept", "text/event-stream");
  }
  // Both values are copied under one lock, so the request carries a pair from the same moment.
  std::string session;
  std::string version;
  {
    std::lock_guard lock(mu_);
    session = session_id_;
    version = protocol_version_;
  }
  // Recorded per request because session_id_ may change later; refusal() needs to know what this
  // very request carried to judge a 404.
  had_session = !session.empty();
  if (!session.empty()) request.header("Mcp-Session-Id", session);
  if (!version.empty()) request.header("MCP-Protocol-Version", version);
  if (!last_event_id.empty()) request.header("Last-Event-ID", last_event_id);
  if (authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization->starts_with(kBearer)) {
      request.bearer(std::string_view(*authorization).substr(kBearer.size()));
    } else {
      request.header("Authorization", *authorization);
    }
  }
  // Streams are timed by the caller's own limits, not by the client's stall guard.
  request.stall_limit(std::chrono::seconds(0));
  return request;
}

// Fetches the value to send and remembers its token for redact() before any request can fail with
// it in the text.
std::optional<std::string> StreamableHttpTransport::authorization() {
  if (!options_.authorizer) return std::nullopt;
  std::optional<std::string> value = options_.authorizer->authorization();
  if (value) {
    std::lock_guard lock(mu_);
    const std::string_view v = *value;
    // Stored without the scheme: "Bearer abc" is kept as "abc", so the token is masked wherever it
    // appears, with or without the prefix.
    const std::string token(v.starts_with("Bearer ") ? v.substr(7) : v);
    bool known = false;
    for (const auto& s : secrets_) known = known || s == token;
    if (!known) {
      // The last few tokens are enough: older ones cannot reach a new failure text.
      if (secrets_.size() >= 4) secrets_.erase(secrets_.begin());
      secrets_.push_back(token);
    }
  }
  return value;
}

// Sends one request, whatever the method, and returns once the response head is in. Error statuses
// come back as a normal result for refusal() to judge; only a failed transfer is an error here. At
// most two requests go out, the second after a successful renewal.
std::expected<StreamableHttpTransport::Posted, std::string> StreamableHttpTransport::post_with_auth(
    const std::string& method, const std::string& body, const std::string& last_event_id,
    std::optional<std::chrono::milliseconds> timeout, const async::CancelToken& stop) {
  std::optional<std::string> auth = authorization();
  for (bool renewed = false;; renewed = true) {
    Posted posted;
    http::Request request = build(method, body, last_event_id, auth, posted.had_session);
    if (timeout) request.timeout(*timeout);
    posted.transfer = client_.start(std::move(request));
    // No deadline is passed, so without a timeout on the request only stop ends this wait.
    auto head = posted.transfer->head(nullptr, stop);
    if (!head) return std::unexpected(redact("transport error: " + head.error().message));
    posted.head = std::move(*head);
    TEVRA_DEBUG(kTransportLogTarget, "MCP HTTP response", log::str("method", method),
                log::field("status", posted.head.status));
    // The order of the tests matters: renewal is asked for last, and only for a 401 to a request
    // that carried a token and was not already a retry. A value in auth also implies that the
    // authorizer exists. A second 401 is returned to the caller.
    if (posted.head.status == 401 && auth && !renewed && options_.authorizer->renew_after_unauthorized(*auth)) {
      (void)read_error_body(*posted.transfer, clock_, stop);
      // Asked again because the authorizer now holds the new value; the call also registers the
      // new token for redaction.
      auth = authorization();
      continue;
    }
    return posted;
  }
}

// Gives the failure text for any status outside 200 to 299, redirects included, and nothing for a
// success. It consumes part of the body on refusal, so the Posted is of no further use then.
std::optional<std::string> StreamableHttpTransport::refusal(Posted& posted, const async::CancelToken& stop) {
  const int status = posted.head.status;
  if (status >= 200 && status < 300) return std::nullopt;
  std::string text = "HTTP " + http::status_text(status);
  // A server error, or a session the server no longer knows, is a broken connection: the next
  // call starts a new one.
  if (status >= 500 || (status == 404 && posted.had_session)) text = "transport error: " + text;
  const std::string excerpt = error_excerpt(read_error_body(*posted.transfer, clock_, stop));
  if (!excerpt.empty()) text += ": " + excerpt;
  return redact(std::move(text));
}

// Reports a request that will get no answer. It runs on the exchange's own thread, so the callback
// must not call close(), which would join that same thread.
void StreamableHttpTransport::lost(std::int64_t id, const std::string& reason, const async::CancelToken& stop) {
  if (stop.is_cancelled()) return;  // abandoned or closing: nobody waits for this answer
  AnswerLost callback;
  {
    std::lock_guard lock(mu_);
    // Copied so the callback runs without mu_ held and may call back into methods that take the
    // lock, such as session_id().
    callback = answer_lost_;
  }
  TEVRA_DEBUG(kTransportLogTarget, "MCP HTTP request failed", log::field("id", id));
  if (callback) callback(id, redact(reason));
}

// Stores the negotiated protocol version before queueing the message: once receive() hands out the
// initialize answer, the caller may send again, and that request must already carry the version.
void StreamableHttpTransport::deliver(RpcMessage message) {
  if (const auto* r = std::get_if<RpcResponse>(&message)) {
    const auto* id = std::get_if<std::int64_t>(&r->id);
    std::lock_guard lock(mu_);
    if (id && initialize_id_ && *id == *initialize_id_ && r->result.is_object()) {
      const auto it = r->result.find("protocolVersion");
      if (it != r->result.end() && it->is_string()) protocol_version_ = it->get<std::string>();
    }
  }
  (void)inbound_.sender.send(std::move(message), streams_);
}

// Reads one response stream, delivering messages as they come, until it ends, breaks, is cancelled
// or has served its purpose. last_event_id and retry_ms belong to the caller and carry over from
// stream to stream, so a resumption continues from the latest values.
StreamableHttpTransport::StreamEnd StreamableHttpTransport::read_stream(http::Transfer& transfer, std::int64_t id,
                                                                        bool resumed, const async::CancelToken& stop,
                                                                        std::string& last_event_id,
                                                                        std::optional<std::uint64_t>& retry_ms) {
  http::SseDecoder decoder;
  std::vector<http::SseEvent> events;
  StreamEnd end;
  auto take = [&] {
    for (auto& event : events) {
      // Set even for events skipped below, since any event shows that the stream is alive.
      end.progressed = true;
      if (event.data.empty()) continue;  // a priming event: an id to resume from, no message
      if (event.event != "message") continue;
      auto message = rpc_decode(event.data);
      if (!message) {
        TEVRA_DEBUG(kTransportLogTarget, "ignoring an event that holds no JSON-RPC message",
                    log::str("error", message.error()));
        continue;
      }
      // Must be asked before the message is moved away. Messages that are not the answer, such as
      // notifications sent along with it, are delivered all the same.
      if (answers(*message, id)) end.answered = true;
      deliver(std::move(*message));
    }
    events.clear();
    // Taken over only after the events were delivered, so a resumption does not skip any of them.
    // A changed id counts as progress even without an event.
    if (!decoder.last_event_id().empty() && decoder.last_event_id() != last_event_id) {
      last_event_id = decoder.last_event_id();
      end.progressed = true;
    }
    if (decoder.retry_ms()) retry_ms = decoder.retry_ms();
  };
  // Empty until the answer is in, so the wait for the answer has no limit here. It is set once, so
  // later chunks do not extend the grace period.
  std::optional<async::Deadline> rest;
  for (;;) {
    if (end.answered && !rest) {
      // A resumed stream may be one the server keeps open; a request's own ends after its answer.
      if (resumed) return end;
      rest.emplace(clock_.after(kAfterAnswerGrace));
    }
    auto chunk = transfer.next_chunk(rest ? &*rest : nullptr, &stop);
    if (chunk) {
      // A line the decoder rejects does not end the stream; events decoded from the same chunk are
      // still handled.
      if (auto fed = decoder.feed(*chunk, events); !fed) {
        TEVRA_DEBUG(kTransportLogTarget, "skipping an event stream line", log::str("error", fed.error()));
      }
      take();
      continue;
    }
    switch (chunk.error().kind) {
      case http::BodyEnd::Kind::kEnd:
        decoder.finish(events);
        take();
        return end;
      case http::BodyEnd::Kind::kError: end.error = chunk.error().message; return end;
      // No error is recorded: the deadline exists only once the answer has come, and after a
      // cancel nobody waits for one.
      case http::BodyEnd::Kind::kTimedOut:
      case http::BodyEnd::Kind::kCancelled: return end;
    }
  }
}

// The body of an exchange's thread. It ends with the answer delivered, with one call to lost(), or
// silently after a cancel. The answer may come as a JSON body or as an event stream, and a stream
// that breaks off early is resumed by GET from its last event id.
void StreamableHttpTransport::run_exchange(const std::shared_ptr<Exchange>& exchange, std::string body,
                                           bool initialize) {
  const std::int64_t id = exchange->id;
  const async::CancelToken& stop = exchange->stop;
  auto posted = post_with_auth("POST", body, "", std::nullopt, stop);
  if (!posted) return lost(id, posted.error(), stop);
  if (auto refused = refusal(*posted, stop)) return lost(id, *refused, stop);
  // Stored before anything is delivered, so whatever the caller sends after the initialize answer
  // already carries the session.
  if (initialize) {
    if (auto session = posted->head.header("mcp-session-id"); session && !session->empty()) {
      std::lock_guard lock(mu_);
      session_id_ = std::string(*session);
    }
  }
  // 202 passes refusal() as a success, but it has no body to take an answer from.
  if (posted->head.status == 202) return lost(id, "transport error: HTTP 202 Accepted carries no answer", stop);

  const std::string type = media_type(posted->head.header("content-type"));
  if (type == "application/json") {
    auto text = posted->transfer->read_body(stop);
    if (!text) return lost(id, "transport error: " + text.error().message, stop);
    std::vector<RpcMessage> messages;
    // Holds the last decoding failure, used only if no answer turns up. A batch with the answer
    // and one bad item still delivers the answer.
    std::optional<std::string> invalid;
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_array()) {
      for (const auto& item : parsed) {
        // Each item is written back to text because rpc_decode() takes text; the replace handler
        // keeps dump() from throwing on invalid UTF-8.
        auto m = rpc_decode(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (m)
          messages.push_back(std::move(*m));
        else
          invalid = m.error();
      }
    } else {
      auto m = rpc_decode(*text);
      if (m)
        messages.push_back(std::move(*m));
      else
        invalid = m.error();
    }
    bool answered = false;
    for (auto& m : messages) {
      // Tested before the move, which leaves the message without its contents.
      answered = answered || answers(m, id);
      deliver(std::move(m));
    }
    if (!answered) {
      lost(id, "transport error: invalid JSON-RPC response" + (invalid ? ": " + *invalid : std::string()), stop);
    }
    return;
  }
  if (type != "text/event-stream") {
    return lost(id, "transport error: unexpected content type " + (type.empty() ? std::string("(none)") : type), stop);
  }

  std::unique_ptr<http::Transfer> transfer = std::move(posted->transfer);
  std::string last_event_id;
  std::optional<std::uint64_t> retry_ms;
  bool resumed = false;
  int barren = 0;
  for (;;) {
    const StreamEnd end = read_stream(*transfer, id, resumed, stop, last_event_id, retry_ms);
    // Lets go of the ended stream before the wait, so it is not held while a new one is opened.
    transfer.reset();
    if (end.answered || stop.is_cancelled()) return;
    const std::string why = end.error ? ": " + *end.error : std::string();
    // Without an event id there is no point to resume from.
    if (last_event_id.empty()) return lost(id, "transport error: event stream ended before the response" + why, stop);
    // Counts resumptions in a row that brought nothing new. The first stream cannot count, since
    // having an event id means it made progress; any later progress sets the count back to zero,
    // so a slow but live stream may be resumed without limit.
    barren = end.progressed ? 0 : barren + 1;
    if (barren >= kMaxBarrenResumptions) {
      return lost(id, "transport error: resumed event stream ended before the response" + why, stop);
    }
    // An absurd retry is held to an hour; the caller's own limit ends the wait sooner anyway.
    const auto wait = retry_ms ? std::chrono::milliseconds(
                                     static_cast<std::int64_t>(std::min<std::uint64_t>(*retry_ms, 3600000)))
                               : kDefaultStreamRetry;
    // A wait cut short by a cancel ends the exchange without a report.
    if (!clock_.sleep_for(wait, stop)) return;
    // Goes through the same authorization step as the first request, so a token that expired
    // during the stream can be renewed here.
    auto again = post_with_auth("GET", "", last_event_id, std::nullopt, stop);
    if (!again) return lost(id, again.error(), stop);
    if (auto refused = refusal(*again, stop)) return lost(id, *refused, stop);
    const std::string again_type = media_type(again->head.header("content-type"));
    if (again_type != "text/event-stream") {
      return lost(id, "transport error: unexpected content type " + (again_type.empty() ? "(none)" : again_type), stop);
    }
    transfer = std::move(again->transfer);
    resumed = true;
  }
}

// For a request with an integer id, success means only that its thread was started; later failures
// arrive through the answer-lost callback. Other messages are sent before this returns, and their
// failures are returned directly.
std::expected<void, TransportError> StreamableHttpTransport::send(const RpcMessage& message) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || stop_.is_cancelled())
      return std::unexpected(TransportError{TransportError::Kind::kNotConnected, "transport closed"});
  }
  // Joins the threads of earlier calls, so finished exchanges do not pile up over a long session.
  reap_finished();
  std::string body = rpc_encode(message);
  const auto* request = std::get_if<RpcRequest>(&message);
  const auto* id = request ? std::get_if<std::int64_t>(&request->id) : nullptr;
  if (id) {
    const bool initialize = request->method == "initialize";
    auto exchange = std::make_shared<Exchange>();
    exchange->id = *id;
    // A child of streams_, so abandon() can stop this call alone while close() stops all of them.
    exchange->stop = streams_.child();
    // Under the lock, so the thread cannot finish and be reaped before it is stored.
    std::lock_guard lock(mu_);
    // Set before the thread starts, so deliver() can recognise the answer however fast it comes.
    if (initialize) initialize_id_ = *id;
    exchanges_[*id] = exchange;
    exchange->thread = async::JoinThread("mcp-http-call", [this, exchange, body = std::move(body), initialize] {
      run_exchange(exchange, body, initialize);
      std::lock_guard done(mu_);
      auto it = exchanges_.find(exchange->id);
      // If the id was reused while this exchange ran, the map holds the newer one; comparing the
      // pointers keeps that entry in place.
      if (it != exchanges_.end() && it->second == exchange) exchanges_.erase(it);
      // A thread cannot join itself, so it leaves its exchange for reap_finished() or
      // join_exchanges().
      finished_.push_back(exchange);
    });
    return {};
  }

  // Notifications and our answers: the server acknowledges them (202) before we go on.
  auto posted = post_with_auth("POST", body, "", kAcknowledgeTimeout, streams_);
  if (!posted) {
    // A post interrupted by closing gives the same error as a send after closing.
    if (streams_.is_cancelled())
      return std::unexpected(TransportError{TransportError::Kind::kNotConnected, "transport closed"});
    return std::unexpected(TransportError{TransportError::Kind::kIo, posted.error()});
  }
  if (auto refused = refusal(*posted, streams_))
    return std::unexpected(TransportError{TransportError::Kind::kIo, *refused});
  // Read to the end so the connection can carry the next request.
  (void)posted->transfer->read_body(streams_);
  return {};
}

// Waits for the next message and gives nothing once the queue is closed or stop_ is cancelled. It
// watches stop_ rather than streams_, so the early steps of close() do not cut the reader off.
std::optional<RpcMessage> StreamableHttpTransport::receive() {
  auto got = inbound_.receiver.recv(stop_);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Ends the transport in order: refuse new sends, stop and join the exchanges, end the session,
// close the queue. A second call returns at once without waiting for the first. The grace period
// limits only the session request, not the joins.
std::expected<void, TransportError> StreamableHttpTransport::close(std::chrono::milliseconds grace) {
  std::string session;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    session = session_id_;
  }
  // Streams stop first, so the session's end does not race their last reads.
  streams_.cancel();
  join_exchanges();
  if (!session.empty() && !stop_.is_cancelled()) {
    // Uses stop_ because streams_ is already cancelled and would end this request at once;
    // shutdown() can still interrupt it.
    auto posted = post_with_auth("DELETE", "", "", grace, stop_);
    if (!posted) {
      TEVRA_DEBUG(kTransportLogTarget, "MCP HTTP session end failed", log::str("error", posted.error()));
    } else {
      (void)posted->transfer->read_body(stop_);
    }
  }
  inbound_.sender.close();
  return {};
}

// Cancels and closes without waiting for threads or ending the session on the server. send()
// refuses from here on because it checks stop_, and the threads are joined by close() or the
// destructor.
void StreamableHttpTransport::shutdown() {
  stop_.cancel();
  inbound_.sender.close();
}

}  // namespace tevra::mcp
