#include "core/mcp/manager.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/async/join_thread.h"
#include "core/async/wait.h"
#include "core/base/known_secrets.h"
#include "core/base/strings.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/mcp/http_auth.h"
#include "core/mcp/http_transport.h"
#include "core/mcp/log_targets.h"
#include "core/mcp/tool_adapter.h"
#include "core/platform/process.h"

namespace tevra::mcp {
namespace {

constexpr std::string_view kManagerTarget = log::targets::kCoreMcpManager;
constexpr std::string_view kClientTarget = log::targets::kCoreMcpClient;
constexpr std::string_view kOAuthTarget = log::targets::kMcp;
constexpr std::chrono::milliseconds kBaseConnectTimeout{3000};
// The servers' time to go at the end of their input at shutdown, then a kill.
constexpr std::chrono::milliseconds kShutdownGrace{1500};

using Clock = std::chrono::steady_clock;

// Deadline `d` from now; none when the sum cannot be represented.
std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds d) {
  const auto now = Clock::now();
  if (d > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) return std::nullopt;
  return now + d;
}

// The client library's text for a failed request.
std::string failure_text(const RequestFailure& f) {
  if (f.kind == RequestFailure::Kind::kRpc) return "MCP error " + std::to_string(f.code) + ": " + f.message;
  return f.message;
}

bool gave_up(const RequestFailure& f) {
  return f.kind == RequestFailure::Kind::kTimedOut || f.kind == RequestFailure::Kind::kAbandoned ||
         f.kind == RequestFailure::Kind::kCancelled;
}

McpError gave_up_error(const RequestFailure& f, const std::string& server, std::uint64_t timeout_ms) {
  if (f.kind == RequestFailure::Kind::kCancelled) return McpError::cancelled();
  return McpError::timeout(server, timeout_ms);
}

bool gave_up(const McpError& e) { return e.kind == McpError::Kind::Timeout || e.kind == McpError::Kind::Cancelled; }

// The streamable-HTTP connection: headers checked before any traffic, the stored sign-in attached
// when the entry has an `oauth` section, then the handshake.
std::expected<std::shared_ptr<McpClient>, McpError> connect_http(const McpHttpSpec& spec, const WaitLimits& limits,
                                                                 const std::string& server, std::uint64_t timeout_ms) {
  auto headers = mcp_http_headers(spec.headers);
  if (!headers) return std::unexpected(McpError::config(headers.error()));
  HttpTransportOptions options;
  options.url = spec.url;
  options.headers = std::move(*headers);
  if (spec.auth) {
    auto authorizer = make_http_authorizer(*spec.auth);
    if (authorizer) {
      options.authorizer = std::move(*authorizer);
    } else {
      TEVRA_WARN(kOAuthTarget, "oauth manager init failed, connecting without auth: " + authorizer.error());
    }
  }
  auto client = McpClient::initialize(std::make_unique<StreamableHttpTransport>(std::move(options)), limits);
  if (!client) {
    if (gave_up(client.error())) return std::unexpected(gave_up_error(client.error(), server, timeout_ms));
    return std::unexpected(McpError::initialize(mcp_url_label(spec.url), failure_text(client.error())));
  }
  return std::move(*client);
}

// Starts the transport and runs the handshake. Gave-up waits come back as Timeout (deadline,
// abandon) or Cancelled, carrying `server` and `timeout_ms`.
std::expected<std::shared_ptr<McpClient>, McpError> connect_transport(const McpTransportSpec& spec,
                                                                      const std::optional<fs::path>& log_path,
                                                                      const WaitLimits& limits,
                                                                      const std::string& server,
                                                                      std::uint64_t timeout_ms) {
  const auto* stdio = std::get_if<McpStdioSpec>(&spec);
  if (!stdio) return connect_http(std::get<McpHttpSpec>(spec), limits, server, timeout_ms);
  auto transport = stdio_transport_start(*stdio, log_path);
  if (!transport) {
    if (transport.error().kind == StdioSpawnError::Kind::kIo)
      return std::unexpected(McpError::io(transport.error().message));
    return std::unexpected(McpError::transport(transport.error().message));
  }
  auto client = McpClient::initialize(std::move(*transport), limits);
  if (!client) {
    if (gave_up(client.error())) return std::unexpected(gave_up_error(client.error(), server, timeout_ms));
    return std::unexpected(McpError::initialize("stdio", failure_text(client.error())));
  }
  return std::move(*client);
}

bool has_auth(const McpTransportSpec& spec) {
  const auto* http = std::get_if<McpHttpSpec>(&spec);
  return http && http->auth.has_value();
}

// Wakes in order: the attempt's end, the caller's abandon, the deadline, the caller's cancel.
std::expected<void, McpError> wait_for_attempt(const ConnectAttempt& attempt, const WaitLimits& limits,
                                               const McpServerHandle& h) {
  std::optional<async::Deadline> deadline;
  if (limits.deadline) deadline.emplace(async::real_clock(), *limits.deadline);
  const async::Waitable* sources[] = {&attempt.finished, &limits.abandon};
  auto woke = async::select(std::span<const async::Waitable* const>(sources), deadline ? &*deadline : nullptr,
                            &limits.cancel);
  if (woke && *woke == 0) return {};
  if (!woke && woke.error() == async::AsyncError::kCancelled) return std::unexpected(McpError::cancelled());
  return std::unexpected(McpError::timeout(h.name, h.timeout_ms));
}

}  // namespace

// ---- statuses -------------------------------------------------------------------------------------

std::string_view mcp_status_label(const McpServerStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string_view {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, status::Pending>)
          return "pending";
        else if constexpr (std::is_same_v<T, status::Ready>)
          return "ready";
        else if constexpr (std::is_same_v<T, status::PendingLazy>)
          return "pending-lazy";
        else if constexpr (std::is_same_v<T, status::Failed>)
          return "failed";
        else if constexpr (std::is_same_v<T, status::Crashed>)
          return s.fatal ? "crashed" : "crashed-retryable";
        else
          return "needs-auth";
      },
      status);
}

std::optional<std::string> mcp_status_detail(const McpServerStatus& status) {
  if (const auto* f = std::get_if<status::Failed>(&status)) return f->message;
  if (const auto* c = std::get_if<status::Crashed>(&status)) return c->message;
  if (const auto* n = std::get_if<status::NeedsAuth>(&status)) return n->message;
  return std::nullopt;
}

// ---- the connect step -----------------------------------------------------------------------------

std::chrono::milliseconds mcp_connect_timeout(const McpServerConfig& config, bool own_timeout) {
  if (config.trust != McpTrust::Always && !own_timeout) return kBaseConnectTimeout;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::max(kBaseConnectTimeout,
                  std::chrono::milliseconds(static_cast<std::int64_t>(std::min(config.timeout_ms, limit))));
}

namespace {

// What a server of the project's own mcp.json expands its placeholders with: a ${secret:...}
// stays as written (a warning names the server), and the variables secrets.env set are not there
// for ${env:...}.
struct ProjectPlaceholders {
  SecretLookup secrets;
  EnvLookup env;
};
ProjectPlaceholders project_placeholders(const std::string& server) {
  ProjectPlaceholders p;
  p.secrets = [server](std::string_view secret) -> std::optional<std::string> {
    const std::string placeholder = "${secret:" + std::string(secret) + "}";
    TEVRA_WARN(kMcpLogTarget,
               "mcp server '" + server + "' is defined by the project's .pavix/mcp.json: " + placeholder +
                   " is left unexpanded (secrets go only to servers of the user's own mcp.json files "
                   "and installed plugins)",
               log::str("server", server));
    return placeholder;
  };
  p.env = [withheld = platform::secret_env_names()](std::string_view name) -> std::optional<std::string> {
    if (std::find(withheld.begin(), withheld.end(), name) != withheld.end()) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return p;
}

}  // namespace

namespace {

// What one connection of a server needs, copied so that it can outlive the start.
struct ConnectJob {
  McpTransportSpec transport;
  std::optional<fs::path> log_path;
  std::string name;
  fs::path home;
  std::string fingerprint;
  std::uint64_t timeout_ms = 30000;
  bool oauth = false;
};

struct ConnectedServer {
  std::shared_ptr<McpClient> client;
  std::vector<McpToolInfo> tools;
};

// The handshake and the tool listing.
std::expected<ConnectedServer, McpError> connect_and_list(const ConnectJob& job, const WaitLimits& limits) {
  auto client = connect_transport(job.transport, job.log_path, limits, job.name, job.timeout_ms);
  if (!client) return std::unexpected(client.error());
  auto tools = (*client)->list_tools(limits);
  if (tools) return ConnectedServer{std::move(*client), std::move(*tools)};
  if (gave_up(tools.error())) return std::unexpected(gave_up_error(tools.error(), job.name, job.timeout_ms));
  (*client)->close();
  return std::unexpected(McpError::transport("list_tools: " + failure_text(tools.error())));
}

// Puts the outcome of a connection into the handle (under its lock). A ready server's tools are
// written to the schema cache. With `closed` (the manager has shut down) the server is not kept:
// its client is returned for the caller to close outside the lock.
std::shared_ptr<McpClient> settle_connect(McpServerHandle& h, const ConnectJob& job,
                                          std::expected<ConnectedServer, McpError> outcome, bool closed) {
  if (!outcome) {
    if (outcome.error().kind == McpError::Kind::Timeout) {
      // Abandoned at the time-out: whatever was built is released; first use connects.
      h.status = status::Pending{};
      return nullptr;
    }
    const std::string text = outcome.error().to_string();
    if (job.oauth && is_auth_error_text(text)) {
      h.status = status::NeedsAuth{text};
    } else {
      h.status = status::Failed{text};
    }
    h.log_path = job.log_path;
    return nullptr;
  }
  std::vector<SerializableToolSpec> specs;
  for (auto& t : outcome->tools) {
    specs.push_back(
        SerializableToolSpec{std::move(t.name), std::move(t.description), std::move(t.input_schema), t.read_only_hint});
  }
  SchemaCacheEntry entry{job.fingerprint, job.name, specs, unix_now_secs()};
  if (auto written = mcp_schema_cache_write(job.home, entry); !written) {
    TEVRA_WARN(kManagerTarget, "failed to write MCP schema cache for " + job.name + ": " + written.error().to_string());
  }
  h.log_path = job.log_path;
  if (closed) return std::move(outcome->client);
  h.tools = std::move(specs);
  h.instructions = outcome->client->instructions();
  h.status = status::Ready{std::move(outcome->client)};
  return nullptr;
}

}  // namespace

std::shared_ptr<McpServerHandle> mcp_connect_server(const std::string& name, const McpServerConfig& config,
                                                    const McpStartOptions& options, bool project_server) {
  auto h = std::make_shared<McpServerHandle>();
  h->name = name;
  h->home = options.home;
  h->timeout_ms = config.timeout_ms;
  h->trust = config.trust;

  auto resolved = mcp_resolve_transport(config);
  if (!resolved) {
    h->transport = McpStdioSpec{};
    h->status = status::Failed{resolved.error()};
    return h;
  }
  const std::string fingerprint = mcp_schema_fingerprint(*resolved);

  // Placeholders are expanded only now: the fingerprint and the cache see them as written.
  McpTransportSpec prepared = *resolved;
  std::optional<std::string> expand_error;
  ProjectPlaceholders placeholders{options.secrets, {}};
  if (project_server) placeholders = project_placeholders(name);
  const SecretLookup& secrets = placeholders.secrets;
  const EnvLookup& env_lookup = placeholders.env;
  if (auto* stdio = std::get_if<McpStdioSpec>(&prepared)) {
    auto command = expand_config_placeholders(stdio->command, secrets, env_lookup);
    auto args = command ? expand_placeholders_in_list(stdio->args, secrets, env_lookup) : std::vector<std::string>{};
    auto env = command && args ? expand_config_map(stdio->env, secrets, env_lookup)
                               : std::map<std::string, std::string>{};
    if (!command)
      expand_error = command.error();
    else if (!args)
      expand_error = args.error();
    else if (!env)
      expand_error = env.error();
    else {
      stdio->command = std::move(*command);
      stdio->args = std::move(*args);
      stdio->env = std::move(*env);
      stdio->without_secrets = project_server;
      // The transport keeps our PAVIX_MANAGED_DIR from the child; the managed folder reaches the
      // server through its own environment instead.
      if (options.managed_dir) stdio->env.insert_or_assign("PAVIX_MANAGED_DIR", options.managed_dir->string());
    }
  } else {
    auto& http = std::get<McpHttpSpec>(prepared);
    auto url = expand_config_placeholders(http.url, secrets, env_lookup);
    auto headers = url ? expand_config_map(http.headers, secrets, env_lookup) : std::map<std::string, std::string>{};
    if (!url)
      expand_error = url.error();
    else if (!headers)
      expand_error = headers.error();
    else {
      http.url = std::move(*url);
      http.headers = std::move(*headers);
      // Header values (and the token of a bearer value) are secrets the logs and traces mask.
      for (const auto& [key, value] : http.headers) {
        base::register_known_secret(value);
        if (value.size() > 7 && base::ascii_iequals(value.substr(0, 7), "bearer ")) {
          base::register_known_secret(std::string_view(value).substr(7));
        }
      }
      if (config.oauth) http.auth = McpHttpAuth{name, options.home, *config.url, config.headers};
    }
  }
  if (expand_error) {
    h->transport = std::move(*resolved);
    h->status = status::Failed{std::move(*expand_error)};
    return h;
  }
  h->transport = prepared;

  if (!options.full_timeouts) {
    if (auto cached = mcp_schema_cache_read(options.home, fingerprint)) {
      h->tools = std::move(cached->schema);
      h->status = status::PendingLazy{std::move(prepared)};
      return h;
    }
  }

  const std::optional<fs::path> log_path = stdio_log_path(prepared, options.home, name);
  const std::chrono::milliseconds window = mcp_connect_timeout(config, options.full_timeouts || options.own_timeouts);
  const std::chrono::milliseconds own = mcp_connect_timeout(config, true);
  ConnectJob job{prepared, log_path, name, options.home, fingerprint, config.timeout_ms, config.oauth.has_value()};
  if (own <= window) {
    WaitLimits limits;
    limits.deadline = deadline_after(window);
    auto outcome = connect_and_list(job, limits);
    std::lock_guard lock(h->mu);
    (void)settle_connect(*h, job, std::move(outcome), false);
    return h;
  }

  // A server still starting when the connect window ends goes on connecting in the background,
  // within its own time-out: when it is ready its tools are known (and cached), and whoever needs
  // it meanwhile waits for this attempt rather than starting another.
  auto attempt = std::make_shared<ConnectAttempt>();
  {
    std::lock_guard lock(h->mu);
    h->attempt = attempt;
    h->log_path = log_path;
    h->status = status::Pending{};
  }
  std::thread([h, job, attempt, own] {
    WaitLimits limits;
    limits.deadline = deadline_after(own);
    auto outcome = connect_and_list(job, limits);
    std::shared_ptr<McpClient> leftover;
    {
      std::lock_guard lock(h->mu);
      h->attempt.reset();
      leftover = settle_connect(*h, job, std::move(outcome), h->closed);
    }
    attempt->finished.cancel();
    // The manager shut down while the server was starting: it goes at once.
    if (leftover) leftover->close(kShutdownGrace);
  }).detach();
  WaitLimits window_limits;
  window_limits.deadline = deadline_after(window);
  (void)wait_for_attempt(*attempt, window_limits, *h);
  return h;
}

// ---- the manager ------------------------------------------------------------------------------------

McpManager::~McpManager() = default;

std::vector<std::pair<std::string, std::shared_ptr<McpServerHandle>>> McpManager::servers() const {
  std::lock_guard lock(table_mu_);
  return {servers_.begin(), servers_.end()};
}

std::shared_ptr<McpServerHandle> McpManager::find(std::string_view name) const {
  std::lock_guard lock(table_mu_);
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

bool McpManager::shutting_down() const {
  std::lock_guard lock(table_mu_);
  return shutting_down_;
}

std::expected<std::string, std::string> McpManager::call_tool_text(std::string_view server, std::string_view tool,
                                                                   const nlohmann::json& arguments,
                                                                   const async::CancelToken& cancel) const {
  WaitLimits limits;
  limits.abandon = cancel;
  auto result = mcp_call_tool(*this, server, tool, arguments, limits);
  if (!result) return std::unexpected(result.error().to_string());
  std::string text = mcp_content_to_text(result->content);
  if (result->is_error) return std::unexpected(std::move(text));
  return text;
}

std::optional<std::string> McpManager::server_state(std::string_view server) const {
  auto h = find(server);
  if (!h) return std::nullopt;
  std::lock_guard lock(h->mu);
  if (std::holds_alternative<status::Pending>(h->status) && h->attempt) return std::string("starting");
  return std::string(mcp_status_label(h->status));
}

std::vector<tools::McpServerStates::Row> McpManager::server_rows() const {
  std::vector<Row> rows;
  for (const auto& row : mcp_manager_server_statuses(*this)) rows.push_back(Row{row.name, row.status, row.detail});
  return rows;
}

std::shared_ptr<McpManager> mcp_manager_start(const McpConfig& config, const McpStartOptions& options) {
  auto manager = std::make_shared<McpManager>();
  mcp_logs_prune(options.home, std::filesystem::file_time_type::clock::now());
  mcp_schema_cache_prune(options.home, unix_now_secs());

  std::vector<std::pair<std::string, const McpServerConfig*>> kept;
  for (const auto& [name, server] : config.servers) {
    if (server.enabled && server.trust != McpTrust::Never) kept.emplace_back(name, &server);
  }
  std::vector<std::shared_ptr<McpServerHandle>> handles(kept.size());
  {
    // One thread per server: every connect step runs at once, each bounded by its own time-out.
    std::vector<async::JoinThread> steps;
    steps.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      steps.emplace_back("mcp-connect", [&, i] {
        const bool project_server = config.project_servers.contains(kept[i].first);
        handles[i] = mcp_connect_server(kept[i].first, *kept[i].second, options, project_server);
      });
    }
  }
  std::lock_guard lock(manager->table_mu_);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (handles[i]) manager->servers_.emplace(kept[i].first, std::move(handles[i]));
  }
  return manager;
}

std::vector<McpServerStatusRow> mcp_manager_server_statuses(const McpManager& manager) {
  std::vector<McpServerStatusRow> rows;
  for (const auto& [name, h] : manager.servers()) {
    McpServerStatusRow row;
    row.name = name;
    {
      std::lock_guard lock(h->mu);
      row.status = std::string(mcp_status_label(h->status));
      // Still connecting in the background after the start's window.
      if (std::holds_alternative<status::Pending>(h->status) && h->attempt) row.status = "starting";
      row.detail = mcp_status_detail(h->status);
      row.log_path = h->log_path;
      row.tool_count = h->tools.size();
    }
    row.trust = h->trust;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<tools::ToolHandle> mcp_manager_tools(const std::shared_ptr<McpManager>& manager) {
  std::vector<tools::ToolHandle> out;
  if (!manager) return out;
  for (const auto& [name, h] : manager->servers()) {
    std::vector<SerializableToolSpec> specs;
    {
      std::lock_guard lock(h->mu);
      const bool offers = std::holds_alternative<status::Ready>(h->status) ||
                          std::holds_alternative<status::PendingLazy>(h->status);
      if (offers) specs = h->tools;
    }
    for (const auto& spec : specs) out.push_back(std::make_shared<McpTool>(name, spec, manager, h->trust));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> mcp_manager_server_instructions(const McpManager& manager) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, h] : manager.servers()) {
    std::lock_guard lock(h->mu);
    if (h->instructions) out.emplace_back(name, *h->instructions);
  }
  return out;
}

void mcp_manager_shutdown(McpManager& manager) {
  std::map<std::string, std::shared_ptr<McpServerHandle>, std::less<>> servers;
  {
    std::lock_guard lock(manager.table_mu_);
    servers.swap(manager.servers_);
    manager.shutting_down_ = true;
  }
  std::vector<std::shared_ptr<McpClient>> clients;
  for (auto& [name, h] : servers) {
    std::lock_guard lock(h->mu);
    if (auto* ready = std::get_if<status::Ready>(&h->status)) clients.push_back(ready->client);
    h->status = status::Pending{};
    h->closed = true;
  }
  // All at once: each server gets the same grace to go at the end of its input, then is killed,
  // so a silent server cannot hold the shutdown.
  std::vector<async::JoinThread> closers;
  closers.reserve(clients.size());
  for (auto& c : clients) closers.emplace_back("mcp-close", [c] { c->close(kShutdownGrace); });
}

std::vector<std::string> mcp_take_sign_in_notices(const McpManager& manager) {
  std::vector<std::string> out;
  for (const auto& [name, h] : manager.servers()) {
    std::lock_guard lock(h->mu);
    if (!std::holds_alternative<status::NeedsAuth>(h->status)) {
      if (std::holds_alternative<status::Ready>(h->status)) h->sign_in_told = false;
      continue;
    }
    if (h->sign_in_told) continue;
    h->sign_in_told = true;
    out.push_back("MCP server `" + name + "` needs sign-in; its tools are unavailable until you run `pavix mcp login " +
                  name + "`");
  }
  return out;
}

// ---- connecting when needed -------------------------------------------------------------------------

std::expected<EnsuredClient, McpError> mcp_ensure_client(McpServerHandle& h, const WaitLimits& limits) {
  for (;;) {
    std::unique_lock lock(h.mu);
    if (const auto* ready = std::get_if<status::Ready>(&h.status)) return EnsuredClient{ready->client, false};
    if (const auto* failed = std::get_if<status::Failed>(&h.status))
      return std::unexpected(McpError::crashed(h.name, failed->message));
    if (const auto* auth = std::get_if<status::NeedsAuth>(&h.status))
      return std::unexpected(McpError::needs_auth(h.name, auth->message));
    if (const auto* crashed = std::get_if<status::Crashed>(&h.status)) {
      if (crashed->fatal) return std::unexpected(McpError::crashed(h.name, crashed->message));
      h.status = status::Pending{};
      h.retry = true;
    }
    if (auto attempt = h.attempt) {
      lock.unlock();
      if (auto done = wait_for_attempt(*attempt, limits, h); !done) return std::unexpected(done.error());
      continue;  // look at the outcome
    }
    const McpTransportSpec spec = std::holds_alternative<status::PendingLazy>(h.status)
                                      ? std::get<status::PendingLazy>(h.status).transport
                                      : h.transport;
    const bool retry = h.retry;
    auto attempt = std::make_shared<ConnectAttempt>();
    h.attempt = attempt;
    const std::optional<fs::path> log_path = stdio_log_path(spec, h.home, h.name);
    h.log_path = log_path;
    lock.unlock();

    auto client = connect_transport(spec, log_path, limits, h.name, h.timeout_ms);

    std::expected<EnsuredClient, McpError> outcome = std::unexpected(McpError::cancelled());
    lock.lock();
    h.attempt.reset();
    if (client) {
      h.status = status::Ready{*client};
      h.retry = false;
      outcome = EnsuredClient{std::move(*client), retry};
    } else if (gave_up(client.error())) {
      // Abandoned at the caller's limit: the status stays (pending for a crash being retried).
      outcome = std::unexpected(client.error());
    } else {
      const std::string text = client.error().to_string();
      h.retry = false;
      if (has_auth(spec) && is_auth_error_text(text)) {
        h.status = status::NeedsAuth{text};
        outcome = std::unexpected(McpError::needs_auth(h.name, text));
      } else {
        h.status = status::Crashed{text, true};
        outcome = std::unexpected(McpError::crashed(h.name, text));
      }
    }
    lock.unlock();
    attempt->finished.cancel();
    return outcome;
  }
}

std::expected<void, McpError> mcp_reconnect_server(McpManager& manager, std::string_view name) {
  auto h = manager.find(name);
  if (!h) return std::unexpected(McpError::unknown_server(std::string(name)));
  {
    std::lock_guard lock(h->mu);
    if (std::holds_alternative<status::Ready>(h->status)) return {};
    if (std::holds_alternative<status::Failed>(h->status) || std::holds_alternative<status::Crashed>(h->status) ||
        std::holds_alternative<status::NeedsAuth>(h->status)) {
      h->status = status::Pending{};
      h->retry = false;
    }
  }
  WaitLimits limits;
  limits.deadline = deadline_after(std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(h->timeout_ms, std::chrono::milliseconds::max().count()))));
  auto ensured = mcp_ensure_client(*h, limits);
  if (!ensured) return std::unexpected(ensured.error());
  return {};
}

// ---- one tool call ----------------------------------------------------------------------------------

std::expected<McpToolResult, McpError> mcp_call_tool(const McpManager& manager, std::string_view server,
                                                     std::string_view tool, const nlohmann::json& arguments,
                                                     const WaitLimits& limits) {
  auto h = manager.find(server);
  if (!h) {
    if (manager.shutting_down()) return std::unexpected(McpError::shutting_down());
    return std::unexpected(McpError::unknown_server(std::string(server)));
  }
  auto ensured = mcp_ensure_client(*h, limits);
  if (!ensured) return std::unexpected(ensured.error());
  const std::string tool_name(tool);
  auto result = ensured->client->call_tool(tool, arguments, limits);
  if (result) return std::move(*result);

  const RequestFailure& f = result.error();
  switch (f.kind) {
    case RequestFailure::Kind::kTimedOut:
    case RequestFailure::Kind::kAbandoned:
      // Given up at the caller's limit, the call would otherwise go on working in the server (a
      // long query, a build) for an answer nobody reads: the server is told, as for an interrupt.
      TEVRA_DEBUG(kClientTarget, "MCP tool call timed out; sending notifications/cancelled",
                  log::str("tool", tool_name));
      ensured->client->send_cancelled_in_background(f.request_id, tool_name, "tevra tool call timed out");
      return std::unexpected(McpError::timeout(h->name, h->timeout_ms));
    case RequestFailure::Kind::kCancelled:
      TEVRA_DEBUG(kClientTarget, "MCP tool call cancelled; sending notifications/cancelled",
                  log::str("tool", tool_name));
      ensured->client->send_cancelled_in_background(f.request_id, tool_name, "tevra tool call cancelled");
      return std::unexpected(McpError::cancelled());
    case RequestFailure::Kind::kRpc:
      // The server answered: the connection is fine, the call was not.
      return std::unexpected(McpError::tool_call(h->name, failure_text(f)));
    case RequestFailure::Kind::kMalformed:
      return std::unexpected(McpError::tool_call(h->name, "call_tool " + tool_name + ": " + f.message));
    case RequestFailure::Kind::kSend: break;
    case RequestFailure::Kind::kClosed:
      if (!f.ended_here) break;
      {
        // Not a crash: the server sent what no message may be, and this side closed the
        // connection. The next call starts the server again, as after a crash; the model is
        // told what happened.
        const std::string text = "call_tool " + tool_name + ": " + f.message;
        std::lock_guard lock(h->mu);
        const auto* ready = std::get_if<status::Ready>(&h->status);
        if (ready && ready->client == ensured->client) h->status = status::Crashed{text, ensured->restarted};
      }
      return std::unexpected(
          McpError::transport("call_tool " + tool_name + " on server " + h->name + ": " + f.message));
  }
  const McpError error = McpError::transport("call_tool " + tool_name + ": " + f.message);
  const std::string text = error.to_string();
  const std::string lower = base::ascii_lowercase(text);
  for (std::string_view word : {"401", "403", "unauthorized", "forbidden"}) {
    if (lower.find(word) == std::string::npos) continue;
    // The transport has already renewed the sign-in once and sent again: a server that still
    // refuses needs a new sign-in, which the status now says, as a refused connection does.
    if (!has_auth(h->transport)) return std::unexpected(error);
    {
      std::lock_guard lock(h->mu);
      const auto* ready = std::get_if<status::Ready>(&h->status);
      if (ready && ready->client == ensured->client) h->status = status::NeedsAuth{text};
    }
    return std::unexpected(McpError::needs_auth(h->name, text));
  }
  bool connection = false;
  for (std::string_view word :
       {"transport", "eof", "closed", "close", "502", "503", "bad gateway", "service unavailable", "connection reset",
        "connection refused", "broken pipe", "not connected", "io error"}) {
    connection = connection || lower.find(word) != std::string::npos;
  }
  if (!connection) return std::unexpected(error);
  {
    std::lock_guard lock(h->mu);
    // Only the connection that failed is marked: a call that raced with a restart must not
    // bring down the fresh one.
    const auto* ready = std::get_if<status::Ready>(&h->status);
    if (ready && ready->client == ensured->client) h->status = status::Crashed{text, ensured->restarted};
  }
  return std::unexpected(McpError::crashed(h->name, text));
}

}  // namespace tevra::mcp
