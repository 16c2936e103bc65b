/*
 * Runs the client side of MCP over a transport: it sends numbered requests, pairs each answer with
 * its caller and turns results into typed values or text. request() stores a one-shot sender in
 * the pending table under its id, sends, and blocks on the receiver; the reader thread takes the
 * sender out and fulfils it. mu_ guards that table, the ended flag with its reason, and the list
 * of helper threads. initialize() starts the reader and completes the handshake before it hands
 * out a client, and the destructor shuts the transport down before it joins the threads.
 */
#include "core/mcp/client.h"

#include <set>
#include <utility>

#include "core/async/wait.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::mcp {
namespace {

constexpr std::string_view kClientLogTarget = log::targets::kCoreMcpClient;

// The shapes of the results this client reads.
struct InitializeResult {
  std::string protocol_version;
  nlohmann::json capabilities;
  nlohmann::json server_info;
  // The one member that initialize() keeps after the read.
  std::optional<std::string> instructions;
};
struct ToolAnnotations {
  // Left empty when the server says nothing; list_tools() passes that on instead of turning it
  // into false.
  std::optional<bool> read_only_hint;
};
struct WireTool {
  std::string name;
  std::optional<std::string> description;
  // A tool listed without a schema gets an empty object, the same default that the Describe entry
  // below names.
  nlohmann::json input_schema = nlohmann::json::object();
  std::optional<ToolAnnotations> annotations;
};
struct ListToolsResult {
  std::vector<WireTool> tools;
  // Absent on the last page, which is how list_tools() knows to stop.
  std::optional<std::string> next_cursor;
};
struct CallToolResult {
  // Kept as raw JSON so that one item of an unknown shape does not fail the whole result;
  // content_item_text() reads the items one at a time later.
  std::vector<nlohmann::json> content;
  std::optional<bool> is_error;
};
// The resource of an embedded-resource item: text or binary (base64) contents.
struct EmbeddedResource {
  std::optional<std::string> uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};

// One flat shape serves all content kinds. Only type is always present, so a user has to check
// both the type and the member it needs, as content_item_text() does.
struct ContentItem {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> data;
  std::optional<std::string> mime_type;
  std::optional<EmbeddedResource> resource;  // "resource"
  std::optional<std::string> uri;            // "resource_link"
  std::optional<std::string> name;           // "resource_link"
};

}  // namespace
}  // namespace tevra::mcp

namespace tevra::json {

namespace m = tevra::mcp;

template <>
struct Describe<m::InitializeResult> {
  static constexpr std::string_view name = "InitializeResult";
  static inline const auto fields = std::tuple{field("protocolVersion", &m::InitializeResult::protocol_version),
                                               field("capabilities", &m::InitializeResult::capabilities),
                                               field("serverInfo", &m::InitializeResult::server_info),
                                               field("instructions", &m::InitializeResult::instructions, omit_if_none)};
};
template <>
struct Describe<m::ToolAnnotations> {
  static constexpr std::string_view name = "ToolAnnotations";
  static inline const auto fields = std::tuple{
      field("readOnlyHint", &m::ToolAnnotations::read_only_hint, omit_if_none)};
};
template <>
struct Describe<m::WireTool> {
  static constexpr std::string_view name = "Tool";
  static inline const auto fields = std::tuple{
      field("name", &m::WireTool::name), field("description", &m::WireTool::description, omit_if_none),
      field("inputSchema", &m::WireTool::input_schema, with_default(nlohmann::json::object())),
      field("annotations", &m::WireTool::annotations, omit_if_none)};
};
template <>
struct Describe<m::ListToolsResult> {
  static constexpr std::string_view name = "ListToolsResult";
  static inline const auto fields = std::tuple{field("tools", &m::ListToolsResult::tools),
                                               field("nextCursor", &m::ListToolsResult::next_cursor, omit_if_none)};
};
template <>
struct Describe<m::CallToolResult> {
  static constexpr std::string_view name = "CallToolResult";
  static inline const auto fields = std::tuple{field("content", &m::CallToolResult::content, defaulted),
                                               field("isError", &m::CallToolResult::is_error, omit_if_none)};
};
template <>
struct Describe<m::EmbeddedResource> {
  static constexpr std::string_view name = "EmbeddedResource";
  static inline const auto fields = std::tuple{field("uri", &m::EmbeddedResource::uri, omit_if_none),
                                               field("mimeType", &m::EmbeddedResource::mime_type, omit_if_none),
                                               field("text", &m::EmbeddedResource::text, omit_if_none),
                                               field("blob", &m::EmbeddedResource::blob, omit_if_none)};
};

template <>
struct Describe<m::ContentItem> {
  static constexpr std::string_view name = "ContentItem";
  static inline const auto fields = std::tuple{field("type", &m::ContentItem::type),
                                               field("text", &m::ContentItem::text, omit_if_none),
                                               field("data", &m::ContentItem::data, omit_if_none),
                                               field("mimeType", &m::ContentItem::mime_type, omit_if_none),
                                               field("resource", &m::ContentItem::resource, omit_if_none),
                                               field("uri", &m::ContentItem::uri, omit_if_none),
                                               field("name", &m::ContentItem::name, omit_if_none)};
};

}  // namespace tevra::json

namespace tevra::mcp {
namespace {

// The id stays 0 for failures that are not tied to one request here, such as those from
// read_result() and notify().
RequestFailure failure(RequestFailure::Kind kind, std::string message, std::int64_t id = 0) {
  RequestFailure f;
  f.kind = kind;
  f.message = std::move(message);
  f.request_id = id;
  return f;
}

template <class T>
std::expected<T, RequestFailure> read_result(const nlohmann::json& result, std::string_view method) {
  // A result of the wrong shape becomes kMalformed; the method name serves only to make the
  // message say which answer was at fault.
  auto read = json::read_json_value<T>(result);
  if (!read) {
    return std::unexpected(failure(RequestFailure::Kind::kMalformed,
                                   "invalid " + std::string(method) + " result: " + read.error().to_string()));
  }
  return std::move(*read);
}

}  // namespace

McpClient::McpClient(std::unique_ptr<McpTransport> transport) : transport_(std::move(transport)) {
  // Lets the transport fail a single request whose answer will not come, while the connection goes
  // on. Taking the sender out under the lock means that only one of this callback, the reader and
  // a caller giving up can claim it; an id no longer in the table is ignored. The callback holds a
  // plain this, so the transport has to stop calling it before the client's members go.
  transport_->set_answer_lost([this](std::int64_t id, std::string reason) {
    std::optional<async::OneShotSender<Reply>> waiter;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      waiter.emplace(std::move(it->second));
      pending_.erase(it);
    }
    (void)waiter->send(Reply(std::unexpected(failure(RequestFailure::Kind::kSend, std::move(reason), id))));
  });
}

std::expected<std::shared_ptr<McpClient>, RequestFailure> McpClient::initialize(std::unique_ptr<McpTransport> transport,
                                                                                const WaitLimits& limits) {
  std::shared_ptr<McpClient> client(new McpClient(std::move(transport)));
  // The reader has to run before the first request, since no other thread takes answers from the
  // transport. It gets a plain pointer: a shared one would keep the client alive from its own
  // thread, and the destructor that ends the thread would not run.
  client->reader_ = async::JoinThread("mcp-reader", [c = client.get()] { c->reader_loop(); });
  nlohmann::json params = {{"protocolVersion", kMcpProtocolVersion},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", kClientLibraryName}, {"version", kClientLibraryVersion}}}};
  auto result = client->request("initialize", std::move(params), limits);
  // On this and the later early returns the local pointer is the only owner, so leaving destroys
  // the client, which shuts the transport down and joins the reader.
  if (!result) return std::unexpected(result.error());
  auto init = read_result<InitializeResult>(*result, "initialize");
  if (!init) return std::unexpected(init.error());
  if (init->instructions) {
    const std::string_view trimmed = base::trim_ws(*init->instructions);
    // Instructions made of white space alone are treated as if the server had sent none.
    if (!trimmed.empty()) client->instructions_ = std::string(trimmed);
  }
  // MCP expects this notification after the initialize answer and before ordinary requests, so a
  // client that could not send it is not handed out.
  if (auto sent = client->notify("notifications/initialized", std::nullopt); !sent)
    return std::unexpected(sent.error());
  return client;
}

McpClient::~McpClient() {
  // Has to come before the join: the reader may be blocked in receive(), and shutting the
  // transport down is what lets it return.
  transport_->shutdown();
  reader_.join();
  std::vector<async::JoinThread> helpers;
  {
    // The list is moved out first so that the joins happen without mu_; waiting under the lock for
    // a thread that itself needs it would deadlock.
    std::lock_guard lock(mu_);
    helpers.swap(helpers_);
  }
  for (auto& h : helpers) h.join();
  // Dropped here, while the pending table still exists: a transport's own threads may report a
  // lost answer until it has joined them.
  transport_.reset();
}

void McpClient::reader_loop() {
  for (;;) {
    std::optional<RpcMessage> message = transport_->receive();
    // No message means the stream has ended, which leads to the clean-up after the loop.
    if (!message) break;
    std::visit(
        [this](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, RpcRequest>) {
            // Answered on this thread, before the next message is read.
            answer_server_request(m);
          } else if constexpr (std::is_same_v<T, RpcNotification>) {
            // Server notifications (list changes, logs, progress) change nothing here.
          } else {
            // Requests from this client carry integer ids only, so an answer with a string id
            // cannot belong to any of them.
            const auto* id = std::get_if<std::int64_t>(&m.id);
            if (!id) {
              TEVRA_DEBUG(kClientLogTarget, "ignoring response with a string id");
              return;
            }
            std::optional<async::OneShotSender<Reply>> waiter;
            {
              std::lock_guard lock(mu_);
              auto it = pending_.find(*id);
              // The caller has given up and erased its entry, or the request was already settled,
              // so a late or second answer is dropped.
              if (it == pending_.end()) return;
              // The sender leaves the table together with its entry and is used after the lock is
              // released, so the woken caller does not run into a lock still held here.
              waiter.emplace(std::move(it->second));
              pending_.erase(it);
            }
            if constexpr (std::is_same_v<T, RpcResponse>) {
              (void)waiter->send(Reply(std::move(m.result)));
            } else {
              // The server's own error code travels beside its message, so a caller can tell a
              // refusal by the server from a failure of the connection.
              RequestFailure f = failure(RequestFailure::Kind::kRpc, std::move(m.error.message), *id);
              f.code = m.error.code;
              (void)waiter->send(Reply(std::unexpected(std::move(f))));
            }
          }
        },
        static_cast<std::variant<RpcRequest, RpcNotification, RpcResponse, RpcErrorResponse>&>(*message));
  }
  // The stream ended: every request still waiting learns that the connection is gone, and why
  // when this side ended it.
  std::optional<std::string> why = transport_->end_reason();
  // Declared outside the locked block so that the senders are destroyed after mu_ is released.
  // Destroying a sender without a value wakes its receiver empty, and request() then calls
  // closed_failure(), which takes the same lock.
  std::map<std::int64_t, async::OneShotSender<Reply>> orphaned;
  {
    std::lock_guard lock(mu_);
    // Setting the flag and emptying the table form one step under the lock. A request is either in
    // the table by now and gets woken, or it sees the flag and does not enter; in two steps one
    // could slip in between and wait for an answer that nobody delivers. The reason is stored
    // before any caller wakes to read it.
    ended_ = true;
    end_reason_ = std::move(why);
    orphaned.swap(pending_);
  }
}

RequestFailure McpClient::closed_failure(std::int64_t id) const {
  // Takes the lock itself, so it must be called without it.
  std::lock_guard lock(mu_);
  RequestFailure f = failure(RequestFailure::Kind::kClosed, end_reason_.value_or("connection closed"), id);
  // True only when the transport gave a reason, meaning that this side ended the connection.
  f.ended_here = end_reason_.has_value();
  return f;
}

void McpClient::answer_server_request(const RpcRequest& request) {
  // Only ping is supported and gets an empty result. Each other method is refused with an error
  // instead of silence, so the server is not left waiting.
  RpcMessage answer = request.method == "ping"
                          ? RpcMessage(RpcResponse{request.id, nlohmann::json::object()})
                          : RpcMessage(RpcErrorResponse{
                                request.id, RpcErrorObject{kRpcMethodNotFound, "Method not found", std::nullopt}});
  // A failed send is only logged, since no caller is waiting on this exchange.
  if (auto sent = transport_->send(answer); !sent) {
    TEVRA_DEBUG(kClientLogTarget, "failed to answer a server request", log::str("method", request.method),
                log::str("error", sent.error().message));
  }
}

bool McpClient::closed() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::expected<nlohmann::json, RequestFailure> McpClient::request(std::string_view method,
                                                                 std::optional<nlohmann::json> params,
                                                                 const WaitLimits& limits) {
  // The atomic step gives concurrent callers different ids; one is used up even if the connection
  // turns out to have ended.
  const std::int64_t id = next_id_.fetch_add(1);
  async::OneShot<Reply> slot;
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    // Entered before sending, because the answer can arrive before send() returns and the reader
    // drops answers whose id it does not find.
    if (!ended) pending_.emplace(id, std::move(slot.sender));
  }
  // Checked outside the block above, since closed_failure() locks mu_ again.
  if (ended) return std::unexpected(closed_failure(id));
  // Gives up on the request: with the entry gone a late answer finds nobody, and the transport is
  // told that the id is no longer awaited. That call is made without the lock because the
  // transport's lost-answer callback takes it too.
  auto forget = [&] {
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
    }
    transport_->abandon(id);
  };
  if (auto sent = transport_->send(RpcRequest{id, std::string(method), std::move(params)}); !sent) {
    forget();
    return std::unexpected(failure(RequestFailure::Kind::kSend, sent.error().message, id));
  }

  std::optional<async::Deadline> deadline;
  if (limits.deadline) deadline.emplace(async::real_clock(), *limits.deadline);
  // The order matters: index 0 is the answer and index 1 the abandon signal, and the code below
  // tells them apart by that index alone.
  const async::Waitable* sources[] = {&slot.receiver, &limits.abandon};
  // An answer that is already there wins over a fired token or a passed deadline.
  auto woke = async::select(std::span<const async::Waitable* const>(sources), deadline ? &*deadline : nullptr,
                            &limits.cancel);
  if (woke && *woke == 0) {
    auto reply = slot.receiver.try_recv();
    // Woken without a value: the reader dropped the sender when the stream ended, so the stored
    // end reason is reported.
    if (!reply) return std::unexpected(closed_failure(id));
    // There are two layers here: the outer one says whether a reply came at all, the inner one
    // whether it holds a result or a failure.
    if (!*reply) return std::unexpected(std::move(reply->error()));
    return std::move(**reply);
  }
  // Reached only when something other than the answer ended the wait: index 1 is the abandon
  // signal, kCancelled the token, and any other error is reported as a time-out. The server is not
  // told here; the id in the failure lets a caller pass it to send_cancelled_in_background().
  forget();
  if (woke) return std::unexpected(failure(RequestFailure::Kind::kAbandoned, "request abandoned", id));
  if (woke.error() == async::AsyncError::kCancelled) {
    return std::unexpected(failure(RequestFailure::Kind::kCancelled, "request cancelled", id));
  }
  return std::unexpected(failure(RequestFailure::Kind::kTimedOut, "request timed out", id));
}

std::expected<void, RequestFailure> McpClient::notify(std::string_view method, std::optional<nlohmann::json> params) {
  // A notification has no id and gets no answer, so success means only that the transport accepted
  // it.
  if (auto sent = transport_->send(RpcNotification{std::string(method), std::move(params)}); !sent) {
    return std::unexpected(failure(RequestFailure::Kind::kSend, sent.error().message));
  }
  return {};
}

void McpClient::send_cancelled_in_background(std::int64_t request_id, std::string tool, std::string_view reason) {
  // Guards helpers_, which the destructor empties under the same lock.
  std::lock_guard lock(mu_);
  // The send runs on its own thread so that a slow transport does not hold up the caller. The
  // reason is copied because the view may be gone by the time the thread runs, and the plain this
  // holds because the destructor joins the helpers before the members go.
  helpers_.emplace_back("mcp-cancel", [this, request_id, tool = std::move(tool), reason = std::string(reason)] {
    nlohmann::json params = {{"requestId", request_id}, {"reason", reason}};
    if (auto sent = notify("notifications/cancelled", std::move(params)); !sent) {
      TEVRA_DEBUG(kClientLogTarget, "failed to send MCP cancelled notification", log::str("tool", tool),
                  log::str("error", sent.error().message));
    }
  });
}

std::expected<std::vector<McpToolInfo>, RequestFailure> McpClient::list_tools(const WaitLimits& limits) {
  std::vector<McpToolInfo> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  for (;;) {
    std::optional<nlohmann::json> params;
    // The first page is asked for without parameters; later ones pass back the cursor that the
    // page before gave.
    if (cursor) params = nlohmann::json{{"cursor", *cursor}};
    auto result = request("tools/list", std::move(params), limits);
    // A failure on any page fails the whole call, and the tools gathered so far are discarded
    // rather than returned as a partial list.
    if (!result) return std::unexpected(result.error());
    auto page = read_result<ListToolsResult>(*result, "tools/list");
    if (!page) return std::unexpected(page.error());
    for (auto& t : page->tools) {
      McpToolInfo info;
      info.name = std::move(t.name);
      info.description = t.description.value_or("");
      info.input_schema = std::move(t.input_schema);
      if (t.annotations) info.read_only_hint = t.annotations->read_only_hint;
      tools.push_back(std::move(info));
    }
    if (!page->next_cursor) return tools;
    // Guards against a server that would keep the loop going for ever. If the pages return the
    // cursors A, B and A, the third insert finds A already present and the call ends as malformed.
    if (!seen_cursors.insert(*page->next_cursor).second) {
      return std::unexpected(failure(RequestFailure::Kind::kMalformed,
                                     "tools/list repeated the cursor " + mcp_debug_quote(*page->next_cursor)));
    }
    cursor = std::move(page->next_cursor);
  }
}

std::expected<McpToolResult, RequestFailure> McpClient::call_tool(std::string_view tool,
                                                                  const nlohmann::json& arguments,
                                                                  const WaitLimits& limits) {
  nlohmann::json params = {{"name", tool}};
  // Arguments that are not an object, null for example, are left out of the request instead of
  // being sent as they are.
  if (arguments.is_object()) params["arguments"] = arguments;
  auto result = request("tools/call", std::move(params), limits);
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return std::unexpected(failure(RequestFailure::Kind::kMalformed, "unexpected response"));
  auto call = json::read_json_value<CallToolResult>(*result);
  if (!call) return std::unexpected(failure(RequestFailure::Kind::kMalformed, "unexpected response"));
  // A tool that ran and reports a failure of its own is still a returned value with the flag set,
  // false when absent; the error side is for requests that got no usable answer.
  return McpToolResult{std::move(call->content), call->is_error.value_or(false)};
}

void McpClient::close(std::chrono::milliseconds grace) {
  (void)transport_->close(grace);
  // The server is gone (or killed); what it wrote has been drained or is dropped now.
  transport_->shutdown();
  // The destructor joins the reader once more, so join() has to accept a thread that was joined
  // before.
  reader_.join();
}

namespace {

// "[<what>: <mime>, <n> bytes — not displayed]", n being the length of the base64 text.
std::string binary_placeholder(std::string_view what, std::string_view mime, std::size_t size,
                               std::string_view uri = {}) {
  // The size counts base64 characters, four for every three bytes, so a 300-byte image is shown as
  // 400 bytes.
  std::string out = "[" + std::string(what) + ": ";
  // Only embedded resources pass an address; it goes ahead of the media type.
  if (!uri.empty()) out += std::string(uri) + ", ";
  return out + std::string(mime) + ", " + std::to_string(size) + " bytes \u2014 not displayed]";
}

std::string content_item_text(const nlohmann::json& item) {
  auto read = json::read_json_value<ContentItem>(item);
  if (!read) return "[unsupported content type]";
  // A known type without its matching member, such as text with no text, falls through all the
  // cases to the unsupported note at the end.
  if (read->type == "text" && read->text) return *read->text;
  if ((read->type == "image" || read->type == "audio") && read->data) {
    return binary_placeholder(read->type, read->mime_type.value_or(""), read->data->size());
  }
  if (read->type == "resource" && read->resource) {
    const EmbeddedResource& r = *read->resource;
    // Text wins when a resource carries both forms; with neither, the note names the address, or
    // <embedded> when that is missing too.
    if (r.text) return *r.text;
    if (r.blob) return binary_placeholder("resource", r.mime_type.value_or(""), r.blob->size(), r.uri.value_or(""));
    return "[resource: " + r.uri.value_or("<embedded>") + "]";
  }
  if (read->type == "resource_link" && read->uri) {
    // An empty name counts as missing, which avoids a note with nothing in front of the brackets.
    if (!read->name || read->name->empty()) return "[resource link: " + *read->uri + "]";
    return "[resource link: " + *read->name + " (" + *read->uri + ")]";
  }
  return "[unsupported content type]";
}

}  // namespace

std::string mcp_content_to_text(const std::vector<nlohmann::json>& content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // The line feed goes between items only, so the items a and b give two lines with no line end
    // after b, and an empty list gives an empty string.
    if (i > 0) out += '\n';
    out += content_item_text(content[i]);
  }
  return out;
}

}  // namespace tevra::mcp
