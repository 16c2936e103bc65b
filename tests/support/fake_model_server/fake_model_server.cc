/*
 * Serves scripted model answers over loopback HTTP in two wire formats and logs what clients send.
 * Requests are routed by method and path ending; a chat request is checked, shown to the observer,
 * matched to an answer, logged, and then answered whole or as an event stream. Connection threads
 * and callers share one state: its mutex guards the script, the remaining answers and the log, and
 * its condition variable wakes both stalled answers and callers waiting for requests. A server
 * starts once; stopping sets a flag, wakes the stalls and then ends the connection loop.
 */
#include "tests/support/fake_model_server/fake_model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "tests/support/fake_model_server/wire.h"
#include "tests/support/loopback_server/loopback_server.h"

namespace tevra::fake_model {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The size test must come first, because the subtraction would wrap around for a string shorter
// than the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes one query name or value: "a%2Fb+c" becomes "a/b c". A percent sign without two hex
// digits behind it is kept as it is, so "50%" stays "50%".
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits were checked above, so stoi cannot throw here. Skipping two more characters,
      // plus the loop's own step, passes the whole escape.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query of the request target. The library's own parameter list also holds the fields of a
// form-encoded body, which would make a JSON body sent as a form look like a query.
nlohmann::ordered_json query_of(const std::string& target) {
  nlohmann::ordered_json query = nlohmann::ordered_json::object();
  auto mark = target.find('?');
  if (mark == std::string::npos) return query;
  std::string rest = target.substr(mark + 1);
  std::size_t pos = 0;
  // The bound includes the size itself, so a trailing '&' leads to one more round with an empty
  // pair, which is skipped. For "?a=1&b&a=2" the result is a = "1" and b = "": a name without '='
  // gets an empty value, and the first of several equal names wins.
  while (pos <= rest.size()) {
    std::size_t amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string name = percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
      if (!query.contains(name)) query[name] = value;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return query;
}

// The listing served when the script gives no models of its own.
json default_models() {
  return json::array(
      {{{"id", "fake-model"},
        {"object", "model"},
        {"type", "model"},
        {"owned_by", "fake-model-server"},
        {"context_window", 200000},
        {"capabilities",
         {{"supports_chat", true}, {"supports_stream", true}, {"reasoning", {{"levels", {"low", "medium", "high"}}}}}},
        {"default", true}}});
}

}  // namespace

// The server's HTTP side. Named, not file-local, because the server's state holds it and that
// state is declared in the header.
namespace detail {

// One accepted connection as the HTTP library reads and writes it. Reads are buffered because
// the library reads request lines a byte at a time; writes never raise SIGPIPE.
class ConnectionStream : public httplib::Stream {
 public:
  // The stream borrows the descriptor and does not close it; process_and_close_socket does that
  // once the stream is gone.
  explicit ConnectionStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return wait(POLLIN, kReadTimeoutMs); }
  bool is_writable() const override { return wait(POLLOUT, kWriteTimeoutMs); }

  // Hands out buffered bytes first and goes to the socket only when none are left. The count may
  // be lower than asked: with 10 bytes buffered and 100 wanted it returns 10.
  ssize_t read(char* ptr, std::size_t size) override {
    if (offset_ < filled_) {
      std::size_t n = std::min(size, filled_ - offset_);
      std::memcpy(ptr, buffer_ + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    // Zero means the peer closed and a negative value is an error. Both go to the caller, and the
    // buffer still counts as empty.
    if (n <= 0) return n;
    filled_ = static_cast<std::size_t>(n);
    offset_ = 0;
    // Goes one level deep at most, since the buffer now holds at least one byte.
    return read(ptr, size);
  }

  // One send for each call, so the returned count can be lower than `size`. A peer that accepts
  // nothing for five seconds yields -1.
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // Waits until the peer sends more (true) or the keep-alive time ends (false).
  bool wait_for_request() const { return offset_ < filled_ || wait(POLLIN, kKeepAliveMs); }

 private:
  static constexpr int kReadTimeoutMs = 5000;
  static constexpr int kWriteTimeoutMs = 5000;
  static constexpr int kKeepAliveMs = 5000;

  // A hang-up or socket error also makes poll return a positive number, so a connection that has
  // been shut down ends the wait at once and the next recv reports it. An interrupted poll starts
  // again with the full time.
  bool wait(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  // Shared by the peer and local lookups, which differ only in the system call passed in. On
  // failure, or for an address that is not IPv4, `ip` and `port` keep the caller's values.
  template <typename F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  char buffer_[4096];
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
};

// The HTTP library's server with our own connection loop, so that stop() can reach every open
// connection: the library's loop keeps idle keep-alive connections (and ones that never send a
// request) waiting for seconds, and joins them on stop.
class HttpServer : public httplib::Server {
 public:
  // The library does not promise close-on-exec; a child spawned by a test must not keep our
  // listener or a connection alive after we close it.
  void mark_listener_cloexec() {
    // The library sets this member when it binds, so the call has an effect only after the server
    // has started listening.
    socket_t fd = svr_sock_;
    if (fd != INVALID_SOCKET) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // Shuts every open connection down, which ends its waits at once; later ones close unserved.
  void close_connections() {
    // Setting the flag and walking the set under one lock leaves no gap: a connection is either
    // registered and shut down here, or finds the flag set and is not served. Descriptors are only
    // shut down, because the thread serving each one closes it.
    std::lock_guard lock(connections_mu_);
    closing_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static constexpr std::size_t kMaxRequestsPerConnection = 100;

  // Overrides the library's handling of one accepted connection: register it, serve up to 100
  // requests, then unregister and close it. An idle spell of five seconds, a failed request or a
  // closed connection ends the loop sooner.
  bool process_and_close_socket(socket_t sock) override {
    ::fcntl(sock, F_SETFD,
            FD_CLOEXEC);  // accepted without the flag; a fork in between is a small window
    bool serve;
    {
      std::lock_guard lock(connections_mu_);
      serve = !closing_;
      if (serve) connections_.insert(sock);
    }
    bool ok = false;
    if (serve) {
      ConnectionStream stream(sock);
      for (std::size_t count = kMaxRequestsPerConnection; count > 0; --count) {
        if (!stream.wait_for_request()) break;
        bool connection_closed = false;
        // The second argument tells the library to close after this response, so the client learns
        // of it on the last permitted request.
        ok = process_request(stream, count == 1, connection_closed, nullptr);
        if (!ok || connection_closed) break;
      }
    }
    // Closed under the lock, so close_connections never touches a descriptor reused elsewhere.
    std::lock_guard lock(connections_mu_);
    // Erasing does nothing for a connection that was not registered because the server was
    // closing.
    connections_.erase(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Guards both the set and the closing flag.
  std::mutex connections_mu_;
  std::set<int> connections_;
  bool closing_ = false;
};

}  // namespace detail

// What the connection threads and the public methods share. Members are destroyed in reverse
// order, so `loop` goes before the mutex, the condition variable and the log that its handlers
// use.
struct FakeModelServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // stop, new requests
  bool stopping = false;
  bool started = false;

  Script script;
  // The number stays with an answer when earlier ones are removed, so the `answer` field in the
  // log still tells which scripted answer was used.
  std::vector<std::pair<std::size_t, Answer>> answers;  // (number in order of addition, answer)
  std::size_t answers_added = 0;
  std::vector<json> log;
  std::function<void(const json&)> observer;  // sees each chat request before its answer is chosen
  int log_fd = -1;
  std::uint64_t message_serial = 0;

  // Must be declared before `loop`, whose initializer sets it. Declared after it, the null default
  // would run later and wipe the pointer out.
  detail::HttpServer* http = nullptr;  // owned by `loop`
  testing::LoopbackServer loop{[this] {
                                 auto server = std::make_unique<detail::HttpServer>();
                                 http = server.get();
                                 return server;
                               }(),
                               [this] { http->close_connections(); }};
  std::uint16_t port = 0;

  ~State() {
    if (log_fd >= 0) ::close(log_fd);
  }

  // Sleeps for `ms`, cut short by stop. False when the server is stopping.
  bool stall(int ms) {
    // The lock is released during the wait, so other connections go on. New requests signal the
    // same condition variable, and the predicate sends the stall back to waiting unless the server
    // is stopping. With zero the wait is skipped, but stopping is still reported.
    std::unique_lock lock(mu);
    if (ms > 0) cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
    return !stopping;
  }

  // The caller holds `mu`. Numbering starts again at 0 for the new script, while the request log
  // is kept. The answers move to their own list, leaving `script` with the remaining settings.
  void load_script(Script s) {
    answers.clear();
    answers_added = 0;
    for (auto& a : s.answers) answers.emplace_back(answers_added++, std::move(a));
    s.answers.clear();
    script = std::move(s);
  }

  // Picks (and unless repeating, removes) the answer for a request; caller holds `mu`.
  std::optional<std::pair<std::size_t, Answer>> take_answer(const std::string& user_text, const std::string& model,
                                                            const std::optional<std::string>& answered_call) {
    // There are three passes, from most to least specific: answers tied to the tool call just
    // answered, then answers whose text occurs in the user's message, then plain ones. Within a
    // pass the earliest wins. With a plain answer first and one matching "hi" second, the message
    // "hi there" gets the second.
    auto pick = answers.end();
    // An answer that names no model fits every request.
    const auto for_model = [&](const Answer& a) { return !a.model || *a.model == model; };
    if (answered_call) {
      pick = std::find_if(answers.begin(), answers.end(), [&](const auto& a) {
        return a.second.after_call == answered_call && !a.second.match && for_model(a.second);
      });
    }
    for (auto it = answers.begin(); pick == answers.end() && it != answers.end(); ++it) {
      // A text match may also name a tool call, and then both conditions must hold.
      if (it->second.match && for_model(it->second) && user_text.find(*it->second.match) != std::string::npos &&
          (!it->second.after_call || it->second.after_call == answered_call)) {
        pick = it;
      }
    }
    if (pick == answers.end()) {
      pick = std::find_if(answers.begin(), answers.end(), [&](const auto& a) {
        return !a.second.match.has_value() && !a.second.after_call.has_value() && for_model(a.second);
      });
    }
    if (pick == answers.end()) return std::nullopt;
    // Copied first, because erasing invalidates the iterator. A repeating answer stays in its
    // place, so it is picked again ahead of later answers of the same kind for the requests it
    // fits.
    auto chosen = *pick;
    if (!chosen.second.repeat) answers.erase(pick);
    return chosen;
  }

  void record(const httplib::Request& req, std::optional<std::size_t> answer, int status) {
    ojson headers = ojson::object();
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;  // the library's own notes, not sent by the client
      }
      // Names are stored in lower case so that tests can look them up in one spelling. A header
      // sent twice is joined: values "a" and "b" become "a, b".
      std::string key = lower(name);
      if (headers.contains(key)) {
        headers[key] = headers[key].get<std::string>() + ", " + value;
      } else {
        headers[key] = value;
      }
    }
    ojson query = query_of(req.target);
    ojson body = ojson::parse(req.body, nullptr, false);
    // A body that is not JSON, including the empty body of a GET, is logged as a plain string.
    if (body.is_discarded()) body = req.body;
    std::lock_guard lock(mu);
    // The sequence number is taken under the lock, so it equals the entry's index in the log.
    ojson entry = {{"seq", log.size()},
                   {"method", req.method},
                   {"path", req.path},
                   {"query", std::move(query)},
                   {"headers", std::move(headers)},
                   {"body", std::move(body)},
                   {"answer", answer ? ojson(*answer) : ojson(nullptr)},
                   {"status", status}};
    if (log_fd >= 0) {
      // Bytes that are not valid UTF-8 are replaced, since dump would otherwise throw on them.
      // Without indentation the entry stays on one line of the file.
      std::string line = entry.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
      const char* p = line.data();
      std::size_t left = line.size();
      // A write can take just part of the line, so the rest is sent in further rounds. `mu` is
      // held throughout, which keeps lines from different connections from mixing.
      while (left > 0) {
        ssize_t n = ::write(log_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a lost log line must not take the server down
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // Stored as plain json so that callers compare with ordinary values.
    log.push_back(json::parse(entry.dump(-1, ' ', false, ojson::error_handler_t::replace)));
    // Wakes callers in wait_for_requests, which then count the log again.
    cv.notify_all();
  }

  static void send_json(httplib::Response& res, int status, const ojson& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
  }

  void handle_models(const httplib::Request& req, httplib::Response& res) {
    int status;
    std::optional<std::string> raw;
    json data;
    int stall_ms;
    {
      // The settings are copied under the lock so that the stall and the response run without it.
      // A script set in the meantime does not change this response.
      std::lock_guard lock(mu);
      status = script.models_status;
      raw = script.models_body;
      data = script.models ? *script.models : default_models();
      stall_ms = script.models_stall_ms;
    }
    record(req, std::nullopt, status);
    if (!stall(stall_ms)) {
      res.status = 503;
      return;
    }
    res.status = status;
    // A scripted body is sent as it stands with whatever status was set, so it takes precedence
    // over the generated error.
    if (raw) {
      res.set_content(*raw, "application/json");
    } else if (status != 200) {
      send_json(res, status,
                error_body(Protocol::OpenAi, error_type_for_status(status), "models listing refused by the script"));
    } else {
      send_json(res, 200, ojson{{"object", "list"}, {"data", ojson::parse(data.dump())}});
    }
  }

  void handle_chat(Protocol protocol, const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      record(req, std::nullopt, 400);
      send_json(res, 400, error_body(protocol, "invalid_request_error", "request body is not valid JSON"));
      return;
    }
    // A refused request is logged but uses up no answer, so the script is still complete for the
    // next one.
    if (auto refusal = check_request(protocol, body)) {
      record(req, std::nullopt, 400);
      send_json(res, 400, error_body(protocol, "invalid_request_error", *refusal));
      return;
    }
    // The observer is copied and then called without the lock, so it may itself call methods that
    // take `mu`, such as append_answer(). What it adds can already be chosen for this very
    // request.
    std::function<void(const json&)> observe;
    {
      std::lock_guard lock(mu);
      observe = observer;
    }
    if (observe) observe(body);
    std::optional<std::pair<std::size_t, Answer>> chosen;
    std::string id;
    {
      // Choosing the answer and numbering the message under one lock keeps two simultaneous
      // requests from getting the same single-use answer or the same id. Ids look like
      // "chatcmpl-fake-0" and count up across both protocols.
      std::lock_guard lock(mu);
      const auto model = body.find("model");
      chosen = take_answer(last_user_text(body),
                           model != body.end() && model->is_string() ? model->get<std::string>() : std::string(),
                           newest_tool_result_call(body));
      id = (protocol == Protocol::Anthropic ? "msg_fake_" : "chatcmpl-fake-") + std::to_string(message_serial++);
    }
    if (!chosen) {
      // Running out of answers is logged with a null answer and reported as a 500, so a script
      // that is too short shows up in both the log and the client.
      record(req, std::nullopt, 500);
      send_json(
          res, 500,
          error_body(protocol, "api_error", "fake model server: script exhausted, no answer left for this request"));
      return;
    }
    const Answer& answer = chosen->second;
    // Logged before the stall, so a test can see that a request has arrived while its answer is
    // still held back.
    record(req, chosen->first, answer.status);
    if (!stall(answer.stall_before_headers_ms)) {
      res.status = 503;
      return;
    }
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.status != 200) {
      if (answer.retry_after) res.set_header("Retry-After", *answer.retry_after);
      res.status = answer.status;
      // A string is sent without JSON quoting, which lets a script return a body that is not JSON.
      // Other values are serialized.
      if (answer.body && answer.body->is_string()) {
        res.set_content(answer.body->get<std::string>(), "application/json");
      } else if (answer.body) {
        res.set_content(answer.body->dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
      } else {
        send_json(res, answer.status,
                  error_body(protocol, error_type_for_status(answer.status),
                             "scripted status " + std::to_string(answer.status)));
      }
      return;
    }
    std::string model = "fake-model";
    if (auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
    // Only a literal true selects streaming; a missing field, null or false gives one whole
    // message.
    const bool streamed = body.value("stream", json(false)) == json(true);
    if (!streamed) {
      send_json(res, 200, message_body(protocol, answer, model, id));
      return;
    }
    stream(protocol, answer, model, id, res);
  }

  // How far one streamed answer has got. The library asks for data again and again, and each call
  // sends at most one piece, so this has to outlive the single call.
  struct Streamer {
    std::vector<std::string> events;
    DeltaRange repeat;       // an endless answer: the events sent again and again after the last
    std::size_t next = 0;    // whole events sent
    std::size_t offset = 0;  // bytes of the next event already sent (a trickle)
    std::string error;
    bool finished = false;
  };

  // The event sent as the `n`th: an endless answer goes on with its last block's deltas.
  static const std::string& nth_event(const Streamer& s, bool endless, std::size_t n) {
    // With a repeat range from 2 up to but not including 4, events 0 to 3 are sent once, and then
    // n = 4, 5, 6 give events 2, 3, 2. Events behind the range are not sent by an endless answer.
    // The range must not be empty, because its length is the divisor.
    if (!endless || n < s.repeat.end) return s.events[n];
    return s.events[s.repeat.first + (n - s.repeat.end) % (s.repeat.end - s.repeat.first)];
  }

  void stream(Protocol protocol, const Answer& answer, const std::string& model, const std::string& id,
              httplib::Response& res) {
    auto s = std::make_shared<Streamer>();
    s->events = answer.raw_events ? *answer.raw_events : stream_events(protocol, answer, model, id, &s->repeat);
    s->error = error_event(protocol, answer.error);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    // The state outlives nothing here: stop() joins every connection before the state goes.
    res.set_chunked_content_provider(
        "text/event-stream", [this, s, answer](std::size_t, httplib::DataSink& sink) -> bool {
          if (s->finished) {
            sink.done();
            return true;
          }
          const std::size_t sent = s->next;
          // The limits count whole events: a value of 2 lets events 0 and 1 through, and 0 cuts
          // before anything is sent. The order of the checks matters, as a cut wins over a normal
          // end, and both win over an error at the same count.
          if (answer.cut_after_events && sent >= static_cast<std::size_t>(*answer.cut_after_events)) {
            return false;  // the library drops the connection without the closing chunk
          }
          if (answer.end_after_events && sent >= static_cast<std::size_t>(*answer.end_after_events)) {
            s->finished = true;
            sink.done();
            return true;
          }
          const bool error_now = answer.error_after_events &&
                                 sent >= static_cast<std::size_t>(*answer.error_after_events);
          // An error due now keeps the stream open, so it can still follow the last regular event.
          if (!error_now && !answer.endless && sent >= s->events.size()) {
            s->finished = true;
            sink.done();
            return true;
          }
          // A trickle waits before every piece, so its events take their time as a whole.
          const bool first_piece = s->offset == 0;
          // The longer or shorter first wait applies to the first piece of the first event;
          // further pieces of that event use the wait between events.
          const int wait_ms = sent == 0 && first_piece ? answer.stall_before_first_event_ms
                                                       : answer.stall_between_events_ms;
          if (!stall(wait_ms)) return false;
          if (first_piece) {
            // The comments go out only ahead of an event's first piece, since in the middle they
            // would break the event apart. The size less one leaves out the terminating zero.
            for (int i = 0; i < answer.keep_alive_lines; ++i) {
              static constexpr char kComment[] = ": keep-alive\n\n";
              if (!sink.write(kComment, sizeof(kComment) - 1)) return false;
            }
          }
          const std::string& event = error_now ? s->error : nth_event(*s, answer.endless, sent);
          std::size_t length = event.size() - s->offset;
          // With 4 bytes per piece a 10 byte event goes out as 4, 4 and 2. `next` moves on only
          // after the last piece, so the checks above give the same result while an event is
          // partly sent.
          if (answer.trickle_bytes > 0) length = std::min(length, static_cast<std::size_t>(answer.trickle_bytes));
          if (!sink.write(event.data() + s->offset, length)) return false;
          s->offset += length;
          if (s->offset < event.size()) return true;
          s->offset = 0;
          s->next++;
          if (error_now) {
            s->finished = true;
            sink.done();
          }
          return true;
        });
  }

  // Only the end of the path is compared, so a client may put any prefix before it:
  // "/chat/completions" and "/v1/chat/completions" reach the same handler. Other requests are
  // logged too, with status 404.
  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path;
    if (req.method == "POST" && ends_with(path, "/v1/messages")) {
      handle_chat(Protocol::Anthropic, req, res);
    } else if (req.method == "POST" && ends_with(path, "/chat/completions")) {
      handle_chat(Protocol::OpenAi, req, res);
    } else if (req.method == "GET" && ends_with(path, "/models")) {
      handle_models(req, res);
    } else {
      record(req, std::nullopt, 404);
      send_json(res, 404,
                error_body(Protocol::Anthropic, "not_found_error",
                           "fake model server: no route for " + req.method + " " + path));
    }
  }
};

FakeModelServer::FakeModelServer() : state_(std::make_shared<State>()) {}

// Handlers use the state by reference, so they must have ended before it is released.
FakeModelServer::~FakeModelServer() { stop(); }

std::expected<void, std::string> FakeModelServer::start(const ServerOptions& options) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // The flag is not cleared again, so an object cannot be restarted after a stop or a failed
    // start.
    if (s.started) return std::unexpected("fake model server already started");
    s.started = true;
  }
  if (!options.log_path.empty()) {
    // Opened before the server listens, so the file misses no request. Existing content is kept,
    // and child processes do not inherit the descriptor.
    int fd = ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected("cannot open request log " + options.log_path.string() + ": " + std::strerror(errno));
    }
    std::lock_guard lock(s.mu);
    s.log_fd = fd;
  }

  // Captures a plain reference, because a shared pointer to the state inside a server the state
  // owns would form a cycle and keep both alive. Every method registered below uses the same
  // handler, so unknown routes also reach the log.
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  httplib::Server& server = s.loop.server();
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);

  if (auto started = s.loop.start(options.port); !started) {
    stop();
    return std::unexpected("fake model server: " + started.error());
  }
  s.port = static_cast<std::uint16_t>(s.loop.port());
  s.http->mark_listener_cloexec();
  return {};
}

// Does nothing before a start or on a second call. The lock must be released before the loop is
// stopped, because handlers still running need it to leave their stalls and finish.
void FakeModelServer::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopping) return;
    s.stopping = true;
  }
  s.cv.notify_all();
  s.loop.stop();
}

std::uint16_t FakeModelServer::port() const { return state_->port; }

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void FakeModelServer::set_script(Script script) {
  std::lock_guard lock(state_->mu);
  state_->load_script(std::move(script));
}

std::expected<void, std::string> FakeModelServer::set_script_json(const nlohmann::json& script) {
  auto parsed = parse_script(script);
  // Parsing comes first, so a script with a mistake leaves the current one in place.
  if (!parsed) return std::unexpected(parsed.error());
  set_script(std::move(*parsed));
  return {};
}

void FakeModelServer::append_answer(Answer answer) {
  std::lock_guard lock(state_->mu);
  // Numbering goes on from the answers already added, including those used up.
  state_->answers.emplace_back(state_->answers_added++, std::move(answer));
}

std::expected<void, std::string> FakeModelServer::append_answer_json(const nlohmann::json& answer) {
  auto parsed = parse_answer(answer);
  if (!parsed) return std::unexpected(parsed.error());
  append_answer(std::move(*parsed));
  return {};
}

void FakeModelServer::observe_chat_requests(std::function<void(const nlohmann::json& body)> observer) {
  // Applies to requests that reach the observer step from now on; a call already under way goes on
  // with its own copy of the previous one.
  std::lock_guard lock(state_->mu);
  state_->observer = std::move(observer);
}

std::size_t FakeModelServer::answers_left() const {
  std::lock_guard lock(state_->mu);
  // Repeating answers are not removed and so stay in this count.
  return state_->answers.size();
}

std::vector<nlohmann::json> FakeModelServer::requests() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so the result does not change as further requests come in.
  return state_->log;
}

bool FakeModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Stopping ends the wait early, so the log is counted once more: the result is true only if
  // enough requests have really arrived, not because the server stopped.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= count || state_->stopping; }) &&
         state_->log.size() >= count;
}

}  // namespace tevra::fake_model
