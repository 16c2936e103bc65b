// mcp.json: the MCP server definitions, their layered loading (user, project, local, managed),
// the server-name rule, the resolution of one entry into its transport, the ${env:NAME} and
// ${secret:NAME} placeholders, and the edits of one entry that `pavix mcp` and the
// install_mcp_server tool make. Read by the bootstrap, the manager and the `mcp` subcommand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tevra::mcp {

namespace fs = std::filesystem;

enum class McpTransportKind : std::uint8_t { Stdio, Http };
enum class McpTrust : std::uint8_t { Always, Ask, Never };
// Where `pavix mcp add` writes: the machine-local file of the project, the user's or the
// project's file.
enum class McpConfigScope : std::uint8_t { Local, User, Project };

std::string_view mcp_trust_label(McpTrust trust);             // "always", "ask", "never"
std::string_view mcp_scope_label(McpConfigScope scope);       // "local", "user", "project"
std::string_view mcp_transport_label(McpTransportKind kind);  // "stdio", "http"

struct McpOAuthConfig {
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> callback_port;
  std::vector<std::string> scopes;
  bool operator==(const McpOAuthConfig&) const = default;
};

struct McpServerConfig {
  std::optional<McpTransportKind> transport;  // absent: inferred by mcp_resolve_transport
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  McpTrust trust = McpTrust::Ask;
  bool enabled = true;
  std::uint64_t timeout_ms = 30000;
  std::optional<McpOAuthConfig> oauth;
  bool operator==(const McpServerConfig&) const = default;
};

struct McpConfig {
  std::optional<std::string> schema;  // "$schema"
  std::map<std::string, McpServerConfig> servers;
  // Not part of a file: the servers whose entry in effect comes from the project's own mcp.json
  // (filled by mcp_config_load). The user did not write them, so they get none of the user's
  // secrets: their ${secret:...} placeholders stay as written and they inherit our environment
  // without the variables secrets.env set.
  std::set<std::string> project_servers;
  bool operator==(const McpConfig&) const = default;
};

// What the connection of an HTTP server with an `oauth` section needs to find stored
// credentials: its name, the home folder and the entry's url and headers as written.
struct McpHttpAuth {
  std::string server_name;
  fs::path home;
  std::string url;
  std::map<std::string, std::string> headers;
  bool operator==(const McpHttpAuth&) const = default;
};

struct McpStdioSpec {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // The server inherits our environment without the variables secrets.env set (a server of the
  // project's own mcp.json).
  bool without_secrets = false;
  bool operator==(const McpStdioSpec&) const = default;
};
struct McpHttpSpec {
  std::string url;
  std::optional<McpHttpAuth> auth;
  std::map<std::string, std::string> headers;
  bool operator==(const McpHttpSpec&) const = default;
};
// The transport one server resolves to.
using McpTransportSpec = std::variant<McpStdioSpec, McpHttpSpec>;

// A failure reading or writing an mcp.json file; `message` is the whole display text.
struct McpConfigIoError {
  enum class Kind : std::uint8_t { kOther, kInvalidData, kInvalidInput };
  Kind kind = Kind::kOther;
  std::string message;
  std::string to_string() const { return message; }
};

// ---- reading ----------------------------------------------------------------------------------

// The texts in layer order (an absent file is nullopt) merged into one configuration: a later
// text's entry replaces an earlier one of the same name, entries that do not read are skipped
// with a warning, names that break the rule are removed with a warning. A text that is not an
// mcp.json document fails the whole with "mcp.json: " and the reader's message.
std::expected<McpConfig, std::string> mcp_config_parse_texts(std::span<const std::optional<std::string>> texts);
std::expected<McpConfig, std::string> mcp_config_parse_one(std::string_view text);

// One file; a missing file is an empty configuration.
std::expected<McpConfig, McpConfigIoError> mcp_config_read_file(const fs::path& path);

// One server entry from JSON text (trailing characters refused). Unknown
// keys, a repeated key ("type" counts as "transport") and wrong types are refused with the
// record reader's message.
std::expected<McpServerConfig, std::string> mcp_server_config_read(std::string_view json_text);

// `<home>/.pavix/projects/<16 hex digits of the SHA-256 of the project path>/mcp.json`.
fs::path mcp_local_config_path(const fs::path& home, const fs::path& project_root);
fs::path mcp_config_path_for_scope(McpConfigScope scope, const fs::path& home, const fs::path& project_root);

// Whether the project's own `.pavix/mcp.json` is read (a folder the user has not trusted gets
// kSkip in an interactive session).
enum class McpProjectFile : std::uint8_t { kRead, kSkip };

// A file of the MCP configuration that cannot be read, or an entry of it that does not read.
struct McpFileFault {
  fs::path path;
  std::string message;  // the reader's message, with the line and column
  std::string server;   // the entry's name; empty when the whole file does not read
};

// The user, project and local files and, when given, `<managed>/mcp.json`, whose entries
// without a "trust" are trusted "always". When the project's .pavix folder is the user's own (the
// program runs in the home folder), its file is the user file and is read once, as the user's.
// Without `faults`, files that cannot be read count as absent and one that does not parse fails
// the whole (the error names the file); with it, such a file, and an entry that does not read, is
// left out and listed there, and the other files still load.
std::expected<McpConfig, std::string> mcp_config_load(const fs::path& home, const fs::path& project_root,
                                                      const std::optional<fs::path>& managed_dir,
                                                      McpProjectFile project_file = McpProjectFile::kRead,
                                                      std::vector<McpFileFault>* faults = nullptr);

// ---- checks -------------------------------------------------------------------------------------

// Letters, digits, "_" and "-", not empty, no "__"; else "invalid mcp server name: "<name>"
// (must match [a-zA-Z0-9_-]+ and not contain `__`)".
std::expected<void, std::string> validate_mcp_server_name(std::string_view name);

// The entry's transport, placeholders kept; the texts of the transport checks on failure.
std::expected<McpTransportSpec, std::string> mcp_resolve_transport(const McpServerConfig& server);

// How an HTTP server is named in its connection errors: scheme, "://", host (or "<unknown>") and
// ":" port when the URL names one; "<invalid http url>" when it does not parse.
std::string mcp_url_label(std::string_view url);

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string mcp_debug_quote(std::string_view text);

// ---- placeholders -------------------------------------------------------------------------------

// Looks up ${secret:NAME}; nothing when the name is unknown.
using SecretLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Looks up ${env:NAME}; none reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Replaces ${env:NAME} and ${secret:NAME}, left to right; inserted values are not scanned again.
// "env var ${env:NAME} not set" / "secret ${secret:NAME} not set" for the first missing one.
std::expected<std::string, std::string> expand_config_placeholders(std::string_view text, const SecretLookup& secrets,
                                                                   const EnvLookup& env = {});
std::expected<std::vector<std::string>, std::string> expand_placeholders_in_list(const std::vector<std::string>& list,
                                                                                 const SecretLookup& secrets,
                                                                                 const EnvLookup& env = {});
std::expected<std::map<std::string, std::string>, std::string> expand_config_map(
    const std::map<std::string, std::string>& map, const SecretLookup& secrets, const EnvLookup& env = {});

// ---- writing --------------------------------------------------------------------------------------

// An entry in its full written form: transport, command, args, env, url, headers, trust,
// enabled, timeout_ms, and oauth when present.
nlohmann::ordered_json mcp_server_config_to_json(const McpServerConfig& server);

// The whole configuration as its file text ("$schema" when present, then "servers" in name
// order), pretty-printed, with a closing line feed.
std::string mcp_config_to_text(const McpConfig& config);

struct McpUpsertOutcome {
  bool replaced = false;  // an entry of that name was in the file
};
// Adds or replaces one entry in the file at `path` and leaves everything else of the document as
// it is (other entries, entries this build cannot read, unknown members). A file that does not
// parse fails with "mcp.json: ..." and stays untouched; a bad name fails before anything is
// read. The caller prints or logs the overwrite notice.
std::expected<McpUpsertOutcome, McpConfigIoError> mcp_config_upsert_server(const fs::path& path, std::string_view name,
                                                                           const McpServerConfig& server);
// Removes one entry the same way; false when the file has no entry of that name.
std::expected<bool, McpConfigIoError> mcp_config_remove_server(const fs::path& path, std::string_view name);

// "overwriting existing MCP server `NAME` in PATH"
std::string mcp_overwrite_notice(std::string_view name, const fs::path& path);

}  // namespace tevra::mcp
