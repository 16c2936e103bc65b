/*
 * Asks a model endpoint for its list of models and stores their capabilities in the cache file. At
 * start-up the cache decides the mode: with entries for the endpoint the refresh runs on a
 * background thread, otherwise the caller waits for it. Either way the work goes through one
 * function that fetches, parses, merges into the entries on disk and writes the file back. A
 * failed fetch leaves the file untouched, and a failed write is only logged.
 */
#include "core/provider/discovery.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/ids.h"
#include "core/base/utf8.h"
#include "core/http/url.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"

namespace tevra::provider {
namespace {

constexpr std::string_view kDiscoveryLogTarget = log::targets::kModelDiscovery;
// Applies separately to the response head and to the whole body, so one request can take about 10
// seconds. The timeout errors below spell out the 5 themselves and must change with it.
constexpr std::chrono::seconds kStepLimit{5};

// An explicit path wins even when the default is switched off. No path means the models are
// fetched but not stored.
std::optional<std::filesystem::path> cache_path_of(const DiscoveryOptions& options) {
  if (options.cache_path) return options.cache_path;
  if (!options.use_default_path) return std::nullopt;
  return capability_cache_path();
}

std::optional<std::uint64_t> saturating_count(const nlohmann::json& v) {
  // The library counts unsigned values as integers too, so this test has to come first; otherwise
  // a value above the signed range would be read as negative and become 0.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    // As a double this constant rounds up to 2^64, one past the largest count, so whatever passes
    // the check can be cast without overflow. A value of 1.5 becomes 1.
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Answers null for a non-object as well as for a missing key, so callers can probe any value
// without checking its type. The pointer refers into obj and lasts only as long as it does.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string DiscoveryError::to_string() const {
  switch (kind) {
    case Kind::kRequest: return "model discovery request failed: " + text;
    case Kind::kTimeout: return fmt::format("model discovery timed out after {}s", seconds);
    case Kind::kHttp: return fmt::format("model discovery returned HTTP {}", status);
    case Kind::kDecode: return "model discovery response decode: " + text;
  }
  return {};
}

// Slashes are stripped before the suffix is tested, so a base ending in "/v1/chat/completions/"
// still becomes "/v1/models".
std::string discovery_models_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (base_url.ends_with("/chat/completions")) base_url.remove_suffix(std::string_view("/chat/completions").size());
  return std::string(base_url) + "/models";
}

// Only a string id is required. Other members that are missing or of the wrong type fall back to
// defaults, so one odd field does not lose the model.
std::optional<DiscoveredModel> parse_discovered_model(const nlohmann::json& e) {
  const nlohmann::json* id = member(e, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  DiscoveredModel m;
  m.id = id->get<std::string>();
  const nlohmann::json* caps_member = member(e, "capabilities");
  const nlohmann::json empty = nlohmann::json::object();
  // Both choices are const objects that outlive the reference, so nothing is copied, and the
  // lookups below need no separate case for missing capabilities.
  const nlohmann::json& caps = caps_member != nullptr && caps_member->is_object() ? *caps_member : empty;
  for (const nlohmann::json* v : {member(e, "context_window"), member(e, "context_window_tokens"),
                                  member(caps, "context_window"), member(caps, "context_window_tokens")}) {
    if (v == nullptr) continue;
    // The first numeric value wins and non-numbers are passed over: a null context_window with
    // context_window_tokens of 8000 gives 8000. A negative number counts as 0 and still ends the
    // search.
    if (auto n = saturating_count(*v)) {
      m.context_window = n;
      break;
    }
  }
  if (const nlohmann::json* reasoning = member(caps, "reasoning")) {
    if (const nlohmann::json* levels = member(*reasoning, "levels")) {
      if (levels->is_array()) {
        for (const auto& l : *levels) {
          if (l.is_string()) m.reasoning_levels.push_back(l.get<std::string>());
        }
      } else if (levels->is_object()) {
        // When the levels are an object its keys are the level names, delivered in the library's
        // sorted key order and not in the order sent.
        for (const auto& [k, v] : levels->items()) m.reasoning_levels.push_back(k);
      }
    }
  }
  // The capabilities object takes precedence over the model's top level. A model that states
  // neither is taken as capable, unlike the false defaults of CacheEntry.
  auto first_bool = [&](std::string_view key) {
    for (const nlohmann::json* v : {member(caps, key), member(e, key)}) {
      if (v != nullptr && v->is_boolean()) return v->get<bool>();
    }
    return true;
  };
  m.supports_chat = first_bool("supports_chat");
  m.supports_stream = first_bool("supports_stream");
  if (const nlohmann::json* b = member(e, "base_url"); b != nullptr && b->is_string()) {
    // Trimming only decides whether the address is blank; the stored text keeps its original
    // spacing.
    if (!base::trim_ws(b->get_ref<const std::string&>()).empty()) m.base_url = b->get<std::string>();
  }
  if (const nlohmann::json* d = member(e, "default")) {
    // Accepts true or the integer 1; a float 1.0 or the string "true" does not count.
    m.is_default = (d->is_boolean() && d->get<bool>()) || (d->is_number_integer() && d->get<std::int64_t>() == 1);
  }
  return m;
}

namespace {

std::expected<std::vector<DiscoveredModel>, DiscoveryError> fetch(std::string_view base_url,
                                                                  std::string_view credential,
                                                                  config::AuthMode auth_mode, const ProviderEnv& env,
                                                                  const async::CancelToken& cancel) {
  http::Request req("GET", discovery_models_url(base_url));
  req.header("accept", "application/json");
  if (auth_mode == config::AuthMode::QueryAk) {
    req.query("ak", credential);
  } else {
    req.bearer(credential);
  }
  // A start function supplied in the environment replaces the shared HTTP client.
  auto transfer = env.start ? env.start(std::move(req)) : http::shared_http_client().start(std::move(req));
  const async::Deadline head_deadline = env.wait_clock->after(kStepLimit);
  auto head = transfer->head(&head_deadline, cancel);
  if (!head) {
    if (head.error().kind == http::HttpError::Kind::kHeadTimeout) {
      return std::unexpected(DiscoveryError{DiscoveryError::Kind::kTimeout, {}, 5, 0});
    }
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::kRequest, head.error().message, 0, 0});
  }
  // Redirect statuses count as failures here too, and the body is not read.
  if (head->status < 200 || head->status > 299) {
    return std::unexpected(
        DiscoveryError{DiscoveryError::Kind::kHttp, {}, 0, static_cast<std::uint16_t>(head->status)});
  }
  // One deadline covers all chunks and is not renewed by each, so a slow trickle of data cannot
  // hold the request open.
  const async::Deadline body_deadline = env.wait_clock->after(kStepLimit);
  std::string body;
  for (;;) {
    auto chunk = transfer->next_chunk(&body_deadline, &cancel);
    if (chunk) {
      body += *chunk;
      continue;
    }
    // The end of the body arrives through the error side, so this is the normal way out of the
    // loop.
    if (chunk.error().kind == http::BodyEnd::Kind::kEnd) break;
    if (chunk.error().kind == http::BodyEnd::Kind::kTimedOut) {
      return std::unexpected(DiscoveryError{DiscoveryError::Kind::kTimeout, {}, 5, 0});
    }
    return std::unexpected(DiscoveryError{
        DiscoveryError::Kind::kRequest,
        chunk.error().kind == http::BodyEnd::Kind::kCancelled ? "request cancelled" : chunk.error().message, 0, 0});
  }
  auto parsed = json::parse_nlohmann_text(body);
  if (!parsed) return std::unexpected(DiscoveryError{DiscoveryError::Kind::kDecode, std::move(parsed.error()), 0, 0});
  const nlohmann::json& answer = *parsed;
  std::vector<DiscoveredModel> models;
  // An answer without a data array gives an empty list, not an error. Elements without a usable id
  // are dropped singly.
  if (const nlohmann::json* data = member(answer, "data"); data != nullptr && data->is_array()) {
    for (const auto& element : *data) {
      if (auto m = parse_discovered_model(element)) models.push_back(std::move(*m));
    }
  }
  return models;
}

}  // namespace

// Success means the models were fetched. It is also returned when there is no cache path or the
// file could not be written.
std::expected<void, DiscoveryError> discover_models(std::string_view base_url, std::string_view credential,
                                                    config::AuthMode auth_mode, const DiscoveryOptions& options,
                                                    const async::CancelToken& cancel) {
  auto models = fetch(base_url, credential, auth_mode, options.env, cancel);
  if (!models) {
    TEVRA_DEBUG(kDiscoveryLogTarget, "auto capability refresh failed (non-fatal; static fallback stands)",
                log::field("error", models.error().to_string()));
    return std::unexpected(models.error());
  }
  const auto path = cache_path_of(options);
  if (!path) return {};
  std::vector<CacheEntry> entries = capability_cache_read(*path);
  // An empty answer keeps the entries already known for this endpoint.
  if (!models->empty()) {
    // All old entries of the endpoint go, so models it no longer lists disappear. The match is on
    // the exact text: the same address with a trailing slash keeps its own entries.
    std::erase_if(entries, [&](const CacheEntry& e) { return e.base_url == base_url; });
    const auto since = options.env.sleep_clock->system_now().time_since_epoch();
    // A clock set before 1970 gives 0, where a direct cast would wrap to a huge time.
    const std::uint64_t now = since.count() < 0 ? 0
                                                : static_cast<std::uint64_t>(
                                                      std::chrono::duration_cast<std::chrono::seconds>(since).count());
    for (auto& m : *models) {
      // The values are positional and must follow the field order of CacheEntry. The configured
      // base URL is the key for later lookups; the model's own address is stored apart from it.
      entries.push_back(CacheEntry{std::string(base_url), m.id, m.context_window, m.reasoning_levels, m.supports_chat,
                                   m.supports_stream, m.base_url, m.is_default, now});
    }
  }
  // The rename keeps readers from ever seeing a partial file.
  auto made = platform::ensure_private_dir(path->parent_path());
  // Without the directory no write is tried, and its error is passed along so that both failures
  // meet in the one warning below.
  auto written = made ? platform::atomic_write(*path, capability_cache_text(entries))
                      : std::expected<void, platform::OsError>(std::unexpected(made.error()));
  if (!written) {
    TEVRA_WARN(kDiscoveryLogTarget, "failed to persist model capability cache",
               log::field("error", written.error().to_string()));
  }
  return {};
}

async::JoinThread spawn_model_discovery(std::string base_url, std::string credential, config::AuthMode auth_mode,
                                        DiscoveryOptions options) {
  // The strings and options are moved into the thread's function because the thread outlives this
  // call. The result is discarded, so a failure shows only in the log.
  return async::JoinThread(
      "tevra-model-discovery", async::CancelToken(),
      [base_url = std::move(base_url), credential = std::move(credential), auth_mode, options = std::move(options)](
          const async::CancelToken& stop) { (void)discover_models(base_url, credential, auth_mode, options, stop); });
}

std::optional<async::JoinThread> startup_discovery(std::string base_url, std::string credential,
                                                   config::AuthMode auth_mode, DiscoveryOptions options) {
  const auto path = cache_path_of(options);
  // Without a cache path this stays false, and the call waits as on a first start.
  const bool known = path && !cache_entries_for_base_url(capability_cache_read(*path), base_url).empty();
  if (known) return spawn_model_discovery(std::move(base_url), std::move(credential), auth_mode, std::move(options));
  // The first start-up waits, so that the resolution after it finds the models in the cache.
  // No stop token: leaving the scope joins without cancelling, and the 5-second limits bound it.
  async::JoinThread thread("tevra-model-discovery", [&] {
    (void)discover_models(base_url, credential, auth_mode, options, async::CancelToken());
  });
  // The thread uses this function's parameters by reference, so it must finish before the return.
  // The empty result tells the caller that no thread is left running, not that discovery
  // succeeded.
  thread.join();
  return std::nullopt;
}

}  // namespace tevra::provider
