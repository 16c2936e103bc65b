/*
 * Runs each HTTP exchange on its own thread and hands the result to the reader in two stages: one
 * response head through a one-shot channel, then body pieces through a bounded channel. A Request
 * collects its settings and its first mistake, Client::start() wraps it in a CurlTransfer, and
 * run() drives libcurl until the exchange ends or abort() wakes it. A failure before the head is
 * sent arrives through head(), a later one through next_chunk(). Transfers of one client share its
 * DNS, TLS session and connection caches through Client::Shared, which opens libcurl once.
 */
#include "core/http/http_client.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "core/async/channel.h"
#include "core/async/join_thread.h"
#include "core/async/oneshot.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/http/curl_library.h"
#include "core/http/url.h"

namespace tevra::http {
namespace {

// Line ends are cut from the back only, so a raw header line "\r\n" becomes empty, which
// header_line() takes as the end of the head.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::string> process_getenv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. The value is copied
  // out because a later change of the environment may overwrite it.
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

// The first non-empty value among the lower- and upper-case spellings.
std::optional<std::string> env_either(const std::function<std::optional<std::string>(std::string_view)>& getenv,
                                      std::string_view lower) {
  // An empty variable counts as unset: with http_proxy="" and HTTP_PROXY="p:1" the result is
  // "p:1".
  if (auto v = getenv(lower); v && !v->empty()) return v;
  std::string upper;
  for (char c : lower) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (auto v = getenv(upper); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

// Rejects the colon, spaces and line breaks along with every other byte outside the token set:
// "x-id" passes, "x id" and "x:id" do not.
bool header_name_valid(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// CR, LF, NUL and DEL are refused, so a value cannot end its line and begin another header. An
// empty value passes.
bool header_value_valid(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7e) || c >= 0x80) continue;
    return false;
  }
  return true;
}

// ---- Request ---------------------------------------------------------------------------------

Request::Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {
  const std::string scheme = url_scheme(url_);
  if (scheme != "http" && scheme != "https") {
    // The URL goes through mask_url_secrets() because this text reaches the caller. The error is
    // kept here and comes out of head() once the request is started.
    error_ = HttpError{HttpError::Kind::kInvalidRequest,
                       "invalid URL: " + mask_url_secrets(url_) + " (only http and https are supported)"};
  }
}

// Only the first mistake of a chain is kept, since both tests are skipped once error_ is set. The
// error text names the header and leaves out its value, which may be a secret.
Request& Request::header(std::string_view name, std::string_view value) {
  if (!error_ && !header_name_valid(name)) {
    error_ = HttpError{HttpError::Kind::kInvalidRequest, "invalid header name: " + std::string(name)};
  } else if (!error_ && !header_value_valid(value)) {
    error_ = HttpError{HttpError::Kind::kInvalidRequest, "invalid header value for " + std::string(name)};
  }
  // The header is stored even when it was refused. bearer() relies on this to find its own entry
  // at the back, and transfer() returns the build error before it reads the list.
  headers_.push_back(Header{std::string(name), std::string(value), false});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  header("authorization", "Bearer " + std::string(token));
  headers_.back().sensitive = true;
  return *this;
}

Request& Request::json(const nlohmann::json& value) {
  // The replace handler matters: with the default one, dump() throws on invalid UTF-8 inside a
  // string.
  body_ = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!header_value("content-type")) header("content-type", "application/json");
  return *this;
}

Request& Request::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

Request& Request::query(std::string_view name, std::string_view value) {
  url_ = append_query(url_, name, value);
  return *this;
}

Request& Request::timeout(std::chrono::milliseconds overall) {
  timeout_ = overall;
  return *this;
}

Request& Request::stall_limit(std::chrono::seconds limit) {
  stall_limit_ = limit;
  return *this;
}

Request& Request::connect_check(ConnectCheck check) {
  connect_check_ = std::move(check);
  return *this;
}

// The view points into headers_, so adding another header can leave it dangling. With duplicates
// the first one wins.
std::optional<std::string_view> Request::header_value(std::string_view name) const {
  for (const auto& h : headers_) {
    if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// ---- Response --------------------------------------------------------------------------------

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// The whole value must be a number that fits 64 bits: "120" gives 120, while "12a", "-1", an empty
// value or an overflowing number gives nullopt.
std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

std::string Response::text() const { return base::utf8_lossy(body); }

// The variable for the scheme comes before all_proxy. An https URL with only http_proxy and
// all_proxy set gets all_proxy; http_proxy is not looked at.
std::optional<std::string> proxy_for_url(std::string_view url,
                                         const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  const std::string scheme = url_scheme(url);
  if (scheme == "http") {
    if (auto v = env_either(getenv, "http_proxy")) return v;
  } else if (scheme == "https") {
    if (auto v = env_either(getenv, "https_proxy")) return v;
  }
  return env_either(getenv, "all_proxy");
}

// ---- Client ----------------------------------------------------------------------------------

namespace {

// Declared ahead because Shared::ready() passes both to libcurl, and defined once Shared is
// complete.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
void share_unlock(CURL*, curl_lock_data data, void* user);

}  // namespace

// Made by the first transfer, so that a client built at start-up opens no library.
struct Client::Shared {
  ClientOptions options;
  std::string library_name{kCurlLibraryName};
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The library and the share handle, or why the library cannot be used.
  std::expected<const CurlLibrary*, HttpError> ready() {
    // The outcome is kept for the life of the client: when the library fails to open, later
    // transfers get the same error without another try. Transfers that arrive during the first
    // opening wait here for it.
    std::call_once(once_, [this] {
      auto lib = curl_library(library_name);
      if (!lib) {
        ready_ = std::unexpected(HttpError{HttpError::Kind::kOther, lib.error()});
        return;
      }
      ready_ = *lib;
      // Each transfer uses a multi handle of its own and destroys it at the end, so connections
      // outlive a transfer only because the connection cache lives in this share.
      share_ = (*lib)->share_init();
      // Without a share handle ready() still succeeds; transfers then run with a null share and
      // reuse nothing from each other.
      if (share_ == nullptr) return;
      (*lib)->share_setopt(share_, CURLSHOPT_LOCKFUNC, &share_lock);
      (*lib)->share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &share_unlock);
      (*lib)->share_setopt(share_, CURLSHOPT_USERDATA, &locks);
      (*lib)->share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      (*lib)->share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      (*lib)->share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    });
    return ready_;
  }
  CURLSH* share() const { return share_; }

  // Every CurlTransfer holds a shared_ptr to this object and joins its thread before letting go,
  // so no easy handle still uses the share here. The locks are still alive too, as members are
  // destroyed after this body.
  ~Shared() {
    if (share_ != nullptr && ready_) (*ready_)->share_cleanup(share_);
  }

 private:
  std::once_flag once_;
  // Starts as an error, so the destructor makes no call through a library that was never opened.
  std::expected<const CurlLibrary*, HttpError> ready_{std::unexpect};
  CURLSH* share_ = nullptr;
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The cast must match what ready() sets as CURLSHOPT_USERDATA, a pointer to the whole array. The
  // array has CURL_LOCK_DATA_LAST entries, so each kind of data below that has its own mutex.
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].unlock();
}

// The trusted authority a test adds; the user data is the transfer.
struct ExtraCa {
  const CurlLibrary* lib;
  const std::string* pem;
};

// libcurl calls this with the SSL_CTX of a new TLS connection before the handshake. The PEM text
// may hold several certificates; each is added beside the authorities already in the store.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* extra = static_cast<const ExtraCa*>(user);
  const CurlLibrary& c = *extra->lib;
  X509_STORE* store = c.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = c.bio_new_mem_buf(extra->pem->data(), static_cast<int>(extra->pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  while (X509* cert = c.pem_read_bio_x509(bio, nullptr, nullptr, nullptr)) {
    c.x509_store_add_cert(store, cert);
    // The store takes its own reference to the certificate, so the one from the read must be
    // released here.
    c.x509_free(cert);
  }
  c.err_clear_error();  // the read loop ends on a "no start line" error
  c.bio_free(bio);
  return CURLE_OK;
}

// Gives a first kind from the libcurl code alone. transfer() then refines a time-out and handles
// cancellation and a refused connect check before it gets this far.
HttpError::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return HttpError::Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return HttpError::Kind::kTls;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpError::Kind::kRedirect;
    case CURLE_URL_MALFORMAT: return HttpError::Kind::kInvalidRequest;
    case CURLE_ABORTED_BY_CALLBACK: return HttpError::Kind::kCancelled;
    default: return HttpError::Kind::kOther;
  }
}

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(std::shared_ptr<Client::Shared> shared, Request request)
      : shared_(std::move(shared)),
        request_(std::move(request)),
        body_(async::Channel<std::string>(shared_->options.body_queue)) {
    // The send ends belong to the transfer thread and the receive ends to the reader. The body
    // queue takes its size from shared_, which is declared before body_ and so is already set.
    auto [tx, rx] = async::OneShot<std::expected<ResponseHead, HttpError>>();
    head_tx_.emplace(std::move(tx));
    head_rx_ = std::move(rx);
    body_tx_ = body_.sender;
    body_rx_ = body_.receiver;
    // body_ gives up its copies of both ends, leaving body_tx_ and body_rx_ as the ones in use.
    body_.sender = {};
    body_.receiver = {};
    thread_ = async::JoinThread(
        "http-transfer", [this] { run(); }, async::Launch::kParked);
  }

  ~CurlTransfer() override {
    // The abort comes first, or the join could last as long as the server keeps the exchange open.
    // The join is needed because run() uses the members of this object.
    abort();
    thread_.join();
  }

  std::expected<ResponseHead, HttpError> head(const async::Deadline* deadline,
                                              const async::CancelToken& cancel) override {
    // The one-shot channel yields its value once, so the result is kept and repeated calls return
    // it. A time-out or cancellation of the wait is not kept, so the caller may wait again.
    if (head_) return *head_;
    auto got = deadline ? head_rx_.recv(*deadline, cancel) : head_rx_.recv(cancel);
    if (!got) {
      switch (got.error()) {
        case async::AsyncError::kTimedOut:
          return std::unexpected(HttpError{HttpError::Kind::kHeadTimeout, "timed out waiting for response headers"});
        case async::AsyncError::kCancelled:
          return std::unexpected(HttpError{HttpError::Kind::kCancelled, "request cancelled"});
        default: return std::unexpected(HttpError{HttpError::Kind::kOther, "transfer ended without a response"});
      }
    }
    head_ = std::move(*got);
    return *head_;
  }

  std::expected<std::string, BodyEnd> next_chunk(const async::Deadline* deadline,
                                                 const async::CancelToken* cancel) override {
    std::expected<std::string, async::AsyncError> got = [&] {
      if (deadline && cancel) return body_rx_.recv(*deadline, *cancel);
      if (deadline) return body_rx_.recv(*deadline);
      if (cancel) return body_rx_.recv(*cancel);
      return body_rx_.recv();
    }();
    if (got) return std::move(*got);
    switch (got.error()) {
      case async::AsyncError::kTimedOut: return std::unexpected(BodyEnd{BodyEnd::Kind::kTimedOut, {}});
      case async::AsyncError::kCancelled: return std::unexpected(BodyEnd{BodyEnd::Kind::kCancelled, {}});
      default: break;
    }
    // run() records its outcome before it closes the channel, so once the receive reports a closed
    // channel the flags below are final. An abort takes precedence over an error, and neither
    // means a clean end.
    std::lock_guard lock(mu_);
    if (aborted_) return std::unexpected(BodyEnd{BodyEnd::Kind::kCancelled, {}});
    if (body_error_) {
      return std::unexpected(
          BodyEnd{BodyEnd::Kind::kError, body_error_->message, body_error_->kind == HttpError::Kind::kDeadline});
    }
    return std::unexpected(BodyEnd{BodyEnd::Kind::kEnd, {}});
  }

  std::expected<std::string, HttpError> read_body(const async::CancelToken& cancel) override {
    std::string out;
    for (;;) {
      // No deadline is passed, so the default case below stands for cancellation. Pieces gathered
      // before an error or a cancellation are dropped.
      auto chunk = next_chunk(nullptr, &cancel);
      if (chunk) {
        out += *chunk;
        continue;
      }
      switch (chunk.error().kind) {
        case BodyEnd::Kind::kEnd: return out;
        case BodyEnd::Kind::kError:
          return std::unexpected(HttpError{HttpError::Kind::kOther, "error reading body: " + chunk.error().message});
        default: return std::unexpected(HttpError{HttpError::Kind::kCancelled, "request cancelled"});
      }
    }
  }

  void abort() override {
    // The token is cancelled before the wake-up so that the woken loop sees it. It also frees a
    // transfer thread blocked on a full body queue, and if multi_ is not set yet the loop tests
    // the token before its first step.
    stop_.cancel();
    std::lock_guard lock(mu_);
    // An abort after the transfer finished leaves the flag as it was, so a complete body still
    // ends with kEnd and not kCancelled.
    aborted_ = !finished_ || aborted_;
    // multi_wakeup() may be called from another thread. Holding mu_ keeps the handle alive during
    // the call, since transfer() clears multi_ under the same lock before destroying it.
    if (multi_) lib_->multi_wakeup(multi_);
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const std::size_t len = size * n;
    self->header_line(std::string_view(data, len));
    // Any other count than the one received makes libcurl fail the transfer, so lines that
    // header_line() ignores are still reported as consumed.
    return len;
  }

  // libcurl's pre-request hook: the connection is there, nothing of the request has been sent.
  static int on_prereq(void* user, char* peer_ip, char*, int, int) {
    auto* self = static_cast<CurlTransfer*>(user);
    ConnectTarget target;
    char* url = nullptr;
    // The effective URL is that of the current hop, so after a redirect the check sees the new
    // address. If it cannot be read, the check gets an empty URL.
    if (self->easy_ != nullptr &&
        self->lib_for_check_->easy_getinfo(self->easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      target.url = url;
    }
    target.peer_ip = peer_ip != nullptr ? peer_ip : "";
    target.proxy = self->proxy_;
    if (auto refusal = self->request_.connect_check()(target)) {
      // The text is kept because libcurl reports only an abort by a callback, which classify()
      // would call a cancellation.
      self->refusal_ = std::move(*refusal);
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const std::size_t len = size * n;
    // The head must reach the reader before the first body piece. Normally the blank line has
    // already sent it and this does nothing.
    self->deliver_head_if_pending();
    if (len == 0) return 0;
    // Blocks this transfer's own thread while the reader is behind; an abort ends the wait.
    if (!self->body_tx_.send(std::string(data, len), self->stop_)) return CURL_WRITEFUNC_ERROR;
    return len;
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A status line starts a fresh head, so the headers of an interim response or of a followed
      // redirect do not leak into the final one.
      pending_head_ = ResponseHead{};
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int status = 0;
        // Parsing stops at the first non-digit: in "HTTP/1.1 200 OK" the space is at index 8 and
        // 200 is read from index 9. Without a number the status stays 0.
        std::from_chars(line.data() + sp + 1, line.data() + line.size(), status);
        pending_head_.status = status;
      }
      return;
    }
    const std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
      const int st = pending_head_.status;
      // These are the statuses whose Location libcurl follows. A 302 with a Location is held back,
      // while a 302 without one, or a 304, is delivered as the final head; so is a 404, but a 103
      // is not.
      const bool redirect = (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) &&
                            pending_head_.header("location").has_value();
      if (st >= 200 && !redirect) deliver_head_if_pending();
      return;
    }
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    pending_head_.headers.emplace_back(base::ascii_lowercase(trimmed.substr(0, colon)),
                                       std::string(trim_ows(trimmed.substr(colon + 1))));
  }

  void deliver_head_if_pending() {
    // An empty head_tx_ means the head or a failure was already sent. This also makes trailer
    // lines after the body harmless, as their blank line sends nothing.
    if (!head_tx_) return;
    send_head(std::move(pending_head_));
  }

// g++ 12 sees the moved-in expected as maybe uninitialized inside the channel's send.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  void send_head(std::expected<ResponseHead, HttpError> head) {
    (void)head_tx_->send(std::move(head));
    // The reset marks the one send as done; fail() and finish() test it to choose between the head
    // and the body path.
    head_tx_.reset();
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  void fail(HttpError error) {
    // An error takes one path only: before the head it is the result of head(), afterwards it
    // waits in body_error_ for next_chunk().
    if (head_tx_) {
      std::expected<ResponseHead, HttpError> failed(std::unexpect, std::move(error));
      send_head(std::move(failed));
      return;
    }
    std::lock_guard lock(mu_);
    body_error_ = std::move(error);
  }

  void run() {
    // finish() must run before the close. The other way round, a reader could see the closed
    // channel without the error and take a cut body for a complete one.
    finish(transfer());
    body_tx_.close();
    body_tx_ = {};
  }

  void finish(std::optional<HttpError> error) {
    if (error) {
      fail(std::move(*error));
    } else if (head_tx_) {
      // A clean end with the head still unsent delivers what was collected, so head() does not
      // wait for a value that will never come.
      deliver_head_if_pending();
    }
    std::lock_guard lock(mu_);
    finished_ = true;
  }

  std::optional<HttpError> transfer() {
    // A build mistake ends the exchange before the library is opened.
    if (request_.build_error()) return *request_.build_error();
    auto ready = shared_->ready();
    if (!ready) return ready.error();
    const CurlLibrary& c = **ready;
    const ClientOptions& opt = shared_->options;
    CURL* easy = c.easy_init();
    if (easy == nullptr) return HttpError{HttpError::Kind::kOther, "cannot create a transfer"};
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* headers = nullptr;
    bool has_agent = false;
    for (const auto& h : request_.headers()) {
      if (base::ascii_iequals(h.name, "user-agent")) has_agent = true;
      // libcurl reads "Name:" as an order to remove a header, and "Name;" as a header to send with
      // an empty value.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      headers = c.slist_append(headers, line.c_str());
    }
    // Removes the "Expect: 100-continue" that libcurl may add to a request with a larger body,
    // which would make it wait for the server before sending.
    headers = c.slist_append(headers, "Expect:");

    c.easy_setopt(easy, CURLOPT_URL, request_.url().c_str());
    c.easy_setopt(easy, CURLOPT_SHARE, shared_->share());
    // Keeps libcurl from using signals for time-outs, which would not work with transfers on
    // several threads.
    c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (!has_agent) c.easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
    c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    // The stall guard: less than a byte a second for the request's stall limit (else the client's
    // read_timeout), anywhere from the request to the last byte, fails the transfer.
    if (const auto stall = request_.stall_limit().value_or(opt.read_timeout); stall.count() > 0) {
      // A limit of zero set on the request wins over read_timeout, because value_or() falls back
      // only when none was set; both options then stay unset.
      c.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      c.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
    }
    if (auto t = request_.overall_timeout()) c.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t->count()));
    // Without this, the "200" an HTTP proxy answers to CONNECT would pass through header_line()
    // and be delivered as the head of the real response.
    c.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    c.easy_setopt(easy, CURLOPT_HEADERDATA, this);
    c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
    c.easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Both branches yield a temporary std::function, and binding it to this reference keeps it
    // alive to the end of transfer().
    const auto& getenv = opt.getenv ? opt.getenv
                                    : std::function<std::optional<std::string>(std::string_view)>(process_getenv);
    // libcurl reads only some spellings of the proxy variables (never HTTP_PROXY), so the
    // choice is made here and an empty value switches its own reading off.
    const std::optional<std::string> proxy = proxy_for_url(request_.url(), getenv);
    c.easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    const std::optional<std::string> no_proxy = env_either(getenv, "no_proxy");
    if (no_proxy) c.easy_setopt(easy, CURLOPT_NOPROXY, no_proxy->c_str());
    if (request_.connect_check()) {
      // on_prereq() reads these three on this same thread, from inside multi_perform(). proxy_ is
      // the choice for the first URL and stays the same across redirects.
      easy_ = easy;
      lib_for_check_ = &c;
      proxy_ = proxy;
      // The result is tested here, unlike for the other options, because running without the hook
      // would skip the caller's check. A library that does not know the option reports an error.
      if (c.easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlTransfer::on_prereq) != CURLE_OK ||
          c.easy_setopt(easy, CURLOPT_PREREQDATA, this) != CURLE_OK) {
        c.easy_cleanup(easy);
        c.slist_free_all(headers);
        return HttpError{HttpError::Kind::kConnect,
                         "the HTTP library cannot check where a request connects (libcurl 7.80 or later is needed)"};
      }
    }
    // libcurl keeps only the address, so this must outlive the easy handle; it does, as the handle
    // is cleaned up before this function returns.
    const ExtraCa extra_ca{&c, &opt.extra_ca_pem};
    if (!opt.extra_ca_pem.empty()) {
      c.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
      c.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extra_ca);
    }
    const std::string& method = request_.method();
    if (method == "GET") {
      c.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      c.easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST" || !request_.body_bytes().empty()) {
        // libcurl does not copy these bytes; request_ holds them until the transfer is over. An
        // explicit size lets the body contain NUL bytes and makes a POST with no body send a
        // length of 0.
        c.easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body_bytes().data());
        c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body_bytes().size()));
      }
      // Replaces only the method word. A PUT with a body is sent as a POST form under the name
      // PUT, and a DELETE without one as a GET form under the name DELETE.
      if (method != "POST") c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // A multi handle is used for a single transfer because its poll can be interrupted by abort(),
    // even while no byte flows.
    CURLM* multi = c.multi_init();
    {
      // From here on abort() can wake the poll. lib_ is set under the same lock, so whoever sees
      // multi_ also sees the library to call.
      std::lock_guard lock(mu_);
      lib_ = &c;
      multi_ = multi;
    }
    c.multi_add_handle(multi, easy);
    std::optional<CURLcode> result;
    while (!result && !stop_.is_cancelled()) {
      int running = 0;
      if (c.multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = c.multi_info_read(multi, &queued)) {
        // The outcome of the exchange arrives in this message; the return value of multi_perform()
        // speaks only for the multi handle.
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result || running == 0) break;
      // Sleeps until a socket is ready, libcurl's own timer is due, or abort() wakes it.
      c.multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // A result that came in before the token was noticed stands, so a finished transfer is not
    // reported as cancelled by this flag.
    const bool cancelled = stop_.is_cancelled() && !result;
    double connect_time = 0;
    c.easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connect_time);
    {
      std::lock_guard lock(mu_);
      // Cleared before the clean-up below, so a concurrent abort() cannot wake a destroyed handle.
      multi_ = nullptr;
    }
    // The easy handle leaves the multi handle before either is destroyed, and the header list is
    // freed last because the easy handle refers to it.
    c.multi_remove_handle(multi, easy);
    c.multi_cleanup(multi);
    c.easy_cleanup(easy);
    c.slist_free_all(headers);

    // An abort during a blocked body send surfaces as a write error from on_body(), so that pair
    // also counts as a cancellation.
    if (cancelled || (result && *result == CURLE_WRITE_ERROR && stop_.is_cancelled())) {
      return HttpError{HttpError::Kind::kCancelled, "request cancelled"};
    }
    if (!result || *result == CURLE_OK) return std::nullopt;
    // Tested before classify(), so a refused connection is reported as kConnect with the check's
    // own text.
    if (refusal_) return HttpError{HttpError::Kind::kConnect, *refusal_};
    HttpError error{classify(*result), {}};
    // The error buffer usually says more than the code does; when libcurl left it empty, the
    // general text for the code is used.
    const std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : c.easy_strerror(*result);
    if (*result == CURLE_OPERATION_TIMEDOUT) {
      // libcurl has one code for every time-out. With no connect time recorded it becomes
      // kConnect; otherwise a request with an overall timeout gets kDeadline, and one without
      // keeps kTimeout.
      if (connect_time <= 0) {
        error.kind = HttpError::Kind::kConnect;
      } else if (request_.overall_timeout()) {
        error.kind = HttpError::Kind::kDeadline;
      }
    }
    error.message = "error sending request for url (" + mask_url_secrets(request_.url()) + "): " + detail;
    return error;
  }

  std::shared_ptr<Client::Shared> shared_;
  Request request_;
  async::CancelToken stop_;
  std::optional<async::OneShotSender<std::expected<ResponseHead, HttpError>>> head_tx_;  // transfer thread
  async::OneShotReceiver<std::expected<ResponseHead, HttpError>> head_rx_;
  std::optional<std::expected<ResponseHead, HttpError>> head_;  // the reader's copy
  ResponseHead pending_head_;                                   // transfer thread
  async::Channel<std::string> body_;
  async::Sender<std::string> body_tx_;
  async::Receiver<std::string> body_rx_;
  std::mutex mu_;                     // guards multi_, body_error_, aborted_, finished_; never held across a wait
  const CurlLibrary* lib_ = nullptr;  // set with multi_
  CURLM* multi_ = nullptr;
  // Written by fail() only after the head was sent.
  std::optional<HttpError> body_error_;
  bool aborted_ = false;
  bool finished_ = false;
  // The connect check's state, used on the transfer thread only.
  CURL* easy_ = nullptr;
  // The connect check's own copy of the library pointer, so that on_prereq() need not take mu_ to
  // read lib_.
  const CurlLibrary* lib_for_check_ = nullptr;
  std::optional<std::string> proxy_;
  std::optional<std::string> refusal_;
  async::JoinThread thread_;  // last: started once everything above exists
};

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // Transfers read this copy, so they can outlive the Client. It is set before any transfer can
  // start and not changed here afterwards.
  shared_->options = options_;
  if (!options_.library.empty()) shared_->library_name = options_.library;
}

Client::~Client() = default;

// Returns without waiting for the network or the library; both are left to the transfer thread.
std::unique_ptr<Transfer> Client::start(Request request) const {
  return std::make_unique<CurlTransfer>(shared_, std::move(request));
}

std::expected<Response, HttpError> Client::send(Request request, const async::CancelToken& cancel) const {
  auto transfer = start(std::move(request));
  auto head = transfer->head(nullptr, cancel);
  // Leaving early destroys the transfer, which aborts it and waits for its thread to end.
  if (!head) return std::unexpected(head.error());
  auto body = transfer->read_body(cancel);
  if (!body) return std::unexpected(body.error());
  Response response;
  // Assigns only the status and headers that Response inherits; the body follows separately.
  static_cast<ResponseHead&>(response) = std::move(*head);
  response.body = std::move(*body);
  return response;
}

// These three only forward, so that a caller needs http_client.h and not the libcurl headers
// behind curl_library.h.
void prepare_http_preload(std::size_t road_threads) { prepare_curl_preload(road_threads); }
void preload_http_library() { preload_curl_library(); }
void finish_http_preload() { finish_curl_preload(); }

Client& shared_http_client() {
  // Never destroyed: transfers may still be finishing on their threads while the process exits.
  static Client* const client = new Client();
  return *client;
}

}  // namespace tevra::http
