/*
 * Offers the host's tools as typed calls on top of the channel. The list, prepare and commit
 * functions share one path: run the tool, pass on a channel error, let parse_host_error judge the
 * payload, then read what is left. The project list can also come from file text, which has two
 * accepted forms. The router refresh stands apart: it judges success mainly by whether the stored
 * token has changed, and serializes its callers with a lock.
 */
#include "core/host/host_tools.h"

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::json {

// Tells json::read_value how a space's members map to JSON keys. It has to be declared before the
// first read of a Space below.
template <>
struct Describe<protocol::Space> {
  static constexpr std::string_view name = "Space";
  static inline const auto fields = std::tuple{field("project_key", &protocol::Space::project_key, defaulted),
                                               field("tenant_id", &protocol::Space::tenant_id, omit_if_none),
                                               field("display_name", &protocol::Space::display_name, defaulted),
                                               field("scope", &protocol::Space::scope, defaulted),
                                               field("role", &protocol::Space::role, omit_if_none)};
};

}  // namespace tevra::json

namespace tevra::host {

namespace {

constexpr std::string_view kRouterTarget = log::targets::kProviderOpenaiCompat;

// The object form of the project list file.
struct ProjectListFile {
  // Both members are optional, so a file may leave either out.
  std::optional<std::vector<Space>> spaces;
  std::optional<std::string> current;
};

// An empty string counts as absent, so callers need to test only for a missing value.
std::optional<std::string> non_empty_text(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json key_arguments(std::string_view project_key) {
  return nlohmann::json{{"project_key", std::string(project_key)}};
}

}  // namespace

}  // namespace tevra::host

namespace tevra::json {
// A specialization must stand in its template's namespace and needs the complete struct, so the
// host namespace is closed and reopened around it.
template <>
struct Describe<host::ProjectListFile> {
  static constexpr std::string_view name = "ProjectListFile";
  static inline const auto fields = std::tuple{field("spaces", &host::ProjectListFile::spaces, omit_if_none),
                                               field("current", &host::ProjectListFile::current, omit_if_none)};
};
}  // namespace tevra::json

namespace tevra::host {

std::expected<std::vector<Space>, std::string> project_list_read(const json::Value& value) {
  auto spaces = json::read_value<std::vector<Space>>(value, json::Family::kJsonValue);
  if (!spaces) return std::unexpected(spaces.error().to_string());
  return std::move(*spaces);
}

// Accepts a bare array of spaces or an object with `spaces` and `current`. The form is chosen by
// the document's type, so errors come from the matching reader.
std::expected<HostProjectList, std::string> project_list_file_parse(std::string_view text) {
  auto doc = json::parse_json_text(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  HostProjectList out;
  if (doc->is_array()) {
    auto spaces = json::read_value<std::vector<Space>>(*doc, json::Family::kJsonText);
    if (!spaces) return std::unexpected(spaces.error().to_string());
    out.spaces = std::move(*spaces);
    // The array form has no place for a current project, so `current` stays unset.
    return out;
  }
  if (!doc->is_object()) {
    return std::unexpected(std::string("data did not match any variant of untagged enum ProjectListFile"));
  }
  auto file = json::read_value<ProjectListFile>(*doc, json::Family::kJsonText);
  if (!file) return std::unexpected(file.error().to_string());
  // An object without `spaces` is an empty list and not an error; {"current":"a"} gives no spaces
  // and current "a".
  out.spaces = std::move(file->spaces).value_or(std::vector<Space>{});
  if (file->current && !file->current->empty()) out.current = std::move(file->current);
  return out;
}

// No configured command is reported like a host that cannot be reached. The call passes a fresh
// token, so only the limits can end it early.
HostResult<HostProjectList> host_project_list(const std::optional<HostCommand>& command, const HostCallLimits& limits) {
  if (!command) return std::unexpected(HostErrorCode::unavailable());
  auto payload = host_call_with_timeout(*command, "project_list", nlohmann::json::object(), async::CancelToken(),
                                        limits);
  if (!payload) return std::unexpected(payload.error());
  if (auto verdict = parse_host_error(*payload); !verdict) return std::unexpected(verdict.error());
  // value() throws on anything but an object, hence the guard. A missing `projects` becomes null
  // and is left for the reader to judge.
  const nlohmann::json projects = payload->is_object() ? payload->value("projects", nlohmann::json())
                                                       : nlohmann::json();
  auto spaces = project_list_read(json::from_nlohmann(projects));
  if (!spaces) return std::unexpected(HostErrorCode::internal("project_list payload malformed: " + spaces.error()));
  return HostProjectList{std::move(*spaces), non_empty_text(*payload, "current")};
}

// Takes the caller's token, unlike the list and the commit. Both results are optional, as a host
// may approve without naming a directory or a project.
HostResult<SpacePrepared> space_prepare(const HostCommand& command, std::string_view project_key,
                                        const async::CancelToken& cancel, const HostCallLimits& limits) {
  auto payload = host_call_with_timeout(command, "space_prepare", key_arguments(project_key), cancel, limits);
  if (!payload) return std::unexpected(payload.error());
  if (auto verdict = parse_host_error(*payload); !verdict) return std::unexpected(verdict.error());
  return SpacePrepared{non_empty_text(*payload, "managed_dir"), non_empty_text(*payload, "project_name")};
}

// Offers no way to cancel. The verdict is the whole result; other members of the payload are
// ignored.
HostResult<void> space_commit(const HostCommand& command, std::string_view project_key, const HostCallLimits& limits) {
  auto payload = host_call_with_timeout(command, "space_commit", key_arguments(project_key), async::CancelToken(),
                                        limits);
  if (!payload) return std::unexpected(payload.error());
  return parse_host_error(*payload);
}

bool RouterRefresher::refresh_router_credential(const std::string& stale_token) {
  // Held across the host call, so callers queue. If two are rejected with token t1, the first
  // starts the host; the second then finds t2 stored and returns without a child of its own.
  std::lock_guard lock(router_refresh_lock_);
  // Compares what is stored now with the rejected token. Without a reader, or with no token
  // stored, nothing counts as renewed.
  auto renewed = [&] {
    auto token = read_token_ ? read_token_() : std::nullopt;
    return token && *token != stale_token;
  };
  if (renewed()) return true;
  auto payload = host_channel_call(command_, "router_credential_refresh", nlohmann::json::object(), limits_.handshake,
                                   limits_.call, async::CancelToken(), limits_.kill_grace);
  // Looked at before the call's outcome: a changed token is success even if the exchange failed or
  // timed out after the host had stored it.
  if (renewed()) return true;
  if (!payload) {
    TEVRA_WARN(kRouterTarget, "Router AK host refresh failed", log::str("error", payload.error().to_string()));
    // One last look, since the token may have changed after the check above.
    return renewed();
  }
  if (!payload->is_object()) return false;
  auto refreshed = payload->find("refreshed");
  // With the token unchanged, the host's own `refreshed` decides, and it must be the boolean true.
  return refreshed != payload->end() && refreshed->is_boolean() && refreshed->get<bool>();
}

// Returns null when no usable command is set, so a caller must test the pointer before calling
// through it.
std::shared_ptr<const std::function<bool(const std::string&)>> router_refresh_from_env(
    RouterRefresher::TokenReader read_token) {
  auto command = host_channel_cmd_from_env("PAVIX_ROUTER_CREDENTIAL_HOST_CMD");
  if (!command) return nullptr;
  // Shared with the lambda, so the refresher lives as long as the function does and its users meet
  // at the same lock.
  auto refresher = std::make_shared<RouterRefresher>(std::move(*command), std::move(read_token));
  return std::make_shared<const std::function<bool(const std::string&)>>(
      [refresher](const std::string& rejected) { return refresher->refresh_router_credential(rejected); });
}

}  // namespace tevra::host
