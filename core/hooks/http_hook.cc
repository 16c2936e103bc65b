// HTTP hooks: the hook input posted as JSON to the configured URL on a client of the run's own,
// whose overall deadline is the hook's time limit. Header values may name environment variables,
// but only those the handler lists in `allowedEnvVars`.

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/base/utf8.h"
#include "core/hooks/handlers.h"
#include "core/http/http_client.h"
#include "core/http/status_text.h"
#include "core/log/log.h"

namespace tevra::hooks::detail {
namespace {

// Only upper case letters and underscore may begin a name, and name_char adds digits, so a lower
// case letter ends it: with TOKEN set to "abc" and listed, "$TOKENx" becomes "abcx".
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Makes one pass from left to right. A well-formed reference that is unlisted, unset or not valid
// UTF-8 expands to nothing, while anything malformed stays as literal text. A variable's value
// goes straight to `out` and is not scanned again, so a '$' inside it stays a '$'.
std::string expand_header_value(std::string_view value, const std::optional<std::vector<std::string>>& allowed) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '$' && i + 1 < value.size()) {
      const bool braced = value[i + 1] == '{';
      // For "${TOKEN}" at i = 0, name_begin is 2, end stops at 7 on the closing brace, and the
      // scan resumes at 8.
      const std::size_t name_begin = i + (braced ? 2 : 1);
      std::size_t end = name_begin;
      if (end < value.size() && name_start(value[end])) {
        ++end;
        while (end < value.size() && name_char(value[end])) ++end;
      }
      const std::string_view name = value.substr(name_begin, end - name_begin);
      // "${}" and an unclosed "${TOKEN" fail here. Just the '$' is then copied below, and the rest
      // follows as ordinary characters.
      const bool valid = !name.empty() && (!braced || (end < value.size() && value[end] == '}'));
      if (valid) {
        const bool listed = allowed && std::find(allowed->begin(), allowed->end(), name) != allowed->end();
        if (listed) {
          const char* v = std::getenv(std::string(name).c_str());
          if (v != nullptr && base::utf8_is_valid(v)) out += v;
        }
        i = end + (braced ? 1 : 0);
        continue;
      }
    }
    out.push_back(value[i]);
    ++i;
  }
  // This runs after expansion so that line breaks from a variable's value go too; left in, they
  // could end the header line and begin another.
  std::erase_if(out, [](char c) { return c == '\0' || c == '\n' || c == '\r'; });
  return out;
}

std::string_view http_reason_phrase(int status) { return http::reason_phrase(status); }

// Errors that come before any response carry code -1; those from a response outside 2xx carry its
// status.
HookOutcome run_http_hook(const hook_config::HttpHook& hook, const std::string& input, Limit limit,
                          const async::CancelToken& cancel) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<http::Client> client;
  try {
    client = std::make_unique<http::Client>(http::ClientOptions{});
  } catch (const std::exception& e) {
    return outcome::Error{std::string("http hook: failed to build client: ") + e.what(), -1};
  }

  http::Request request("POST", hook.url);
  request.header("Content-Type", "application/json");
  request.body(input);
  if (hook.headers) {
    for (const auto& [name, value] : *hook.headers)
      request.header(name, expand_header_value(value, hook.allowed_env_vars));
  }
  if (limit) request.timeout(*limit);

  std::unique_ptr<http::Transfer> transfer = client->start(std::move(request));
  auto head = transfer->head(nullptr, cancel);
  if (!head) {
    using Kind = http::HttpError::Kind;
    const Kind kind = head.error().kind;
    // Cancellation is tested before the time limit, so a cancelled run is not reported as a
    // timeout.
    if (kind == Kind::kCancelled || cancel.is_cancelled()) return cancelled_error();
    const bool out_of_time = limit && std::chrono::steady_clock::now() - started >= *limit;
    // A connect failure counts as a timeout only once the limit has passed; a port that refuses at
    // once gives an Error even when a limit is set.
    if (kind == Kind::kDeadline || kind == Kind::kTimeout || (kind == Kind::kConnect && out_of_time)) {
      return outcome::Timeout{};
    }
    return outcome::Error{"http hook: request to " + hook.url + " failed: " + head.error().message, -1};
  }
  std::string body;
  if (auto got = transfer->read_body(cancel)) {
    body = base::utf8_lossy(*got);
  } else if (got.error().kind == http::HttpError::Kind::kCancelled && cancel.is_cancelled()) {
    return cancelled_error();
  }

  const int status = head->status;
  if (status < 200 || status > 299) {
    // The trimmed body becomes the message, so " denied\n" reads "denied". A blank body falls back
    // to the status line and URL.
    std::string message(base::trim_ws(body));
    if (message.empty()) {
      message = "HTTP " + std::to_string(status);
      const std::string_view phrase = http_reason_phrase(status);
      if (!phrase.empty()) message += " " + std::string(phrase);
      message += " from " + hook.url;
    }
    return outcome::Error{std::move(message), status};
  }
  std::string parse_error;
  if (auto got = outcome_from_answer(body, parse_error)) return std::move(*got);
  TEVRA_WARN(kRunnerLogTarget, "http hook body JSON parse failed; treating as allow", log::str("err", parse_error));
  return outcome::Allow{};
}

}  // namespace tevra::hooks::detail
