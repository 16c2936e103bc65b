#include "core/agent_tools/web_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/agent_tools/common.h"
#include "core/agent_tools/html_markdown.h"
#include "core/agent_tools/web_common.h"
#include "core/http/private_address.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

struct WebFetchInput {
  std::string url;
  std::optional<std::uint64_t> max_chars;
};

}  // namespace
}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::WebFetchInput> {
  static constexpr std::string_view name = "WebFetchInput";
  static inline const auto fields = std::tuple{field("url", &tevra::tools::WebFetchInput::url),
                                               field("max_chars", &tevra::tools::WebFetchInput::max_chars)};
};

namespace tevra::tools {
namespace {

std::string too_large(std::uint64_t n) {
  return "web_fetch: response too large (" + std::to_string(n) + " bytes; max " + std::to_string(kWebFetchMaxBody) +
         ")";
}

// The media type when every byte is visible ASCII, a blank or a tab; else empty. Lower-cased.
std::string media_type_of(const http::ResponseHead& head) {
  auto v = head.header("content-type");
  if (!v) return {};
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return {};
  }
  return base::ascii_lowercase(*v);
}

// How long a look-up of a host name in the connect check may take.
constexpr std::chrono::seconds kLookupWait{10};

// What a fetch that ran into its overall deadline says first: the limit it ran into (the
// client's text after it says how far it got).
std::string timed_out(std::chrono::seconds deadline) {
  return "timed out after " + std::to_string(deadline.count()) + "s";
}

// Judges where each request of a fetch (the first and every redirect) really connects: a
// loopback, private, link-local or unique-local address only for a host the call was allowed to
// reach there. The address checked is the connection's own, so a second name lookup cannot lead
// elsewhere; through a proxy, which looks the name up itself, the host's addresses are checked
// as the resolver gives them.
http::ConnectCheck private_network_check(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](const http::ConnectTarget& target) -> std::optional<std::string> {
    auto url = parse_absolute_url(target.url);
    const std::string host = url ? url->host : std::string();
    const std::string canonical = http::canonical_host(host);
    if (!host.empty() && std::find(allowed.begin(), allowed.end(), canonical) != allowed.end()) return std::nullopt;
    auto refuse = [&](const std::string& address) {
      return "`" + (host.empty() ? target.url : host) + "` leads to " + address +
             ", a loopback, private, link-local or unique-local address this fetch may not reach; a fetch of that "
             "host asks the user first";
    };
    std::vector<std::string> proxy_addresses;
    if (target.proxy) {
      if (auto proxy = parse_absolute_url(target.proxy->find("://") == std::string::npos ? "http://" + *target.proxy
                                                                                         : *target.proxy)) {
        proxy_addresses = http::host_addresses(proxy->host, kLookupWait);
      }
      for (const std::string& address : http::host_addresses(host, kLookupWait)) {
        if (http::is_private_address(address)) return refuse(address);
      }
    }
    const bool to_proxy = std::find(proxy_addresses.begin(), proxy_addresses.end(),
                                    http::canonical_host(target.peer_ip)) != proxy_addresses.end();
    if (!to_proxy && http::is_private_address(target.peer_ip)) return refuse(target.peer_ip);
    return std::nullopt;
  };
}

class WebFetchTool final : public BuiltinTool {
 public:
  explicit WebFetchTool(const http::Client* client) : BuiltinTool(BuiltinToolId::kWebFetch), client_(client) {}
  std::string input_summary(const nlohmann::json& input) const override { return tool_member_summary(input, "url"); }
  ToolCallText call(nlohmann::json input, const ToolContext& ctx) const override;

 private:
  const http::Client* client_;
};

ToolCallText WebFetchTool::call(nlohmann::json input, const ToolContext& ctx) const {
  auto in = tevra::json::read_json_value<WebFetchInput>(input);
  if (!in) return std::unexpected(agent_tool_error("web_fetch: invalid input: " + in.error().to_string()));
  auto url = parse_absolute_url(in->url);
  if (!url) return std::unexpected(agent_tool_error("web_fetch: invalid URL: " + url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(
        agent_tool_error("web_fetch: unsupported URL scheme `" + url->scheme + "`; expected http or https"));
  }
  std::uint64_t max_chars = in->max_chars.value_or(kWebDefaultChars);
  if (max_chars < kWebMinChars || max_chars > kWebMaxChars) {
    return std::unexpected(agent_tool_error("web_fetch: max_chars must be between " + std::to_string(kWebMinChars) +
                                            " and " + std::to_string(kWebMaxChars)));
  }
  const http::Client& client = client_ ? *client_ : http::shared_http_client();
  http::Request request("GET", in->url);
  const std::chrono::seconds deadline = web_fetch_deadline(std::getenv("TEVRA_WEB_FETCH_TIMEOUT_SECS"));
  request.timeout(deadline);
  if (!ctx.private_network_any) request.connect_check(private_network_check(ctx.private_network_hosts));
  // Dropping the transfer on any early return aborts it, so a refused body is never read.
  std::unique_ptr<http::Transfer> transfer = client.start(std::move(request));
  auto head = transfer->head(nullptr, ctx.cancel);
  if (!head) {
    if (head.error().kind == http::HttpError::Kind::kCancelled)
      return std::unexpected(provider::AgentError::cancelled());
    const bool late = head.error().kind == http::HttpError::Kind::kDeadline;
    return std::unexpected(agent_tool_error("web_fetch: request failed: " + (late ? timed_out(deadline) + ": " : "") +
                                            head.error().to_string()));
  }
  if (head->status < 200 || head->status > 299) {
    return std::unexpected(agent_tool_error("web_fetch: non-success HTTP status " + http_status_text(head->status)));
  }
  if (auto len = head->content_length(); len && *len > kWebFetchMaxBody) {
    return std::unexpected(agent_tool_error(too_large(*len)));
  }
  std::string media_type = media_type_of(*head);
  // Read in pieces and stop as soon as the limit is passed: a body of unannounced length must
  // not grow in memory for as long as the server keeps sending.
  std::string body;
  for (;;) {
    auto chunk = transfer->next_chunk(nullptr, &ctx.cancel);
    if (!chunk) {
      const http::BodyEnd& end = chunk.error();
      if (end.kind == http::BodyEnd::Kind::kEnd) break;
      if (end.kind == http::BodyEnd::Kind::kCancelled) return std::unexpected(provider::AgentError::cancelled());
      std::string why = end.kind == http::BodyEnd::Kind::kTimedOut ? timed_out(deadline)
                        : end.deadline                             ? timed_out(deadline) + ": " + end.message
                                                                   : end.message;
      return std::unexpected(agent_tool_error("web_fetch: failed to read response: " + why));
    }
    body += *chunk;
    if (body.size() > kWebFetchMaxBody) return std::unexpected(agent_tool_error(too_large(body.size())));
  }
  transfer.reset();
  std::string text = base::utf8_lossy(body);
  body.clear();
  body.shrink_to_fit();
  if (media_type.find("text/html") != std::string::npos) {
    auto md = html_to_markdown(text);
    if (!md) return std::unexpected(agent_tool_error("web_fetch: html\u2192md convert failed: " + md.error()));
    text = std::move(*md);
  }
  return truncate_chars_with_marker(std::move(text), static_cast<std::size_t>(max_chars));
}

}  // namespace

std::chrono::seconds web_fetch_deadline(const char* env_value) {
  if (env_value == nullptr) return kWebRequestDeadline;
  std::string_view v(env_value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 4 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kWebRequestDeadline;
  const int seconds = std::stoi(std::string(v));
  return seconds >= 1 && seconds <= 3600 ? std::chrono::seconds(seconds) : kWebRequestDeadline;
}

ToolHandle make_web_fetch_tool(const http::Client* client) { return std::make_shared<WebFetchTool>(client); }

}  // namespace tevra::tools
