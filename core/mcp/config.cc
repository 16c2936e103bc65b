/*
 * Turns mcp.json texts into server configurations and back. Loading reads up to four files in the
 * order user, project, local, managed, parses each into a raw list of entries, reads the entries
 * one by one and merges them by name, a later file winning; the index of the winning file is kept
 * so that servers from the project file can be marked. Separate steps, run on a single entry or
 * string, decide its transport, check its URL and expand its placeholders. Edits go another way:
 * they change the file's own ordered JSON tree, after the same parse has accepted the text, and
 * replace the file as a whole.
 */
#include "core/mcp/config.h"

#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/mcp/log_targets.h"
#include "core/mcp/strict_record.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"

namespace tevra::mcp {

// The reader's view of the records of this file. Server entries and `oauth` objects refuse
// unknown keys, and "type" is a second name of "transport"; the record reader skips unknown keys
// and knows one name per key, so these two get readers of their own built on its codecs and
// message builders.
struct McpConfigRaw {
  std::optional<std::string> schema;
  // Entries stay unread values so that parse_layers can drop a single bad one without losing the
  // file, and a list rather than a map lets repeated names reach it in their order.
  std::vector<std::pair<std::string, json::Value>> servers;  // in file order; a later name wins
};

}  // namespace tevra::mcp

namespace tevra::json {

template <>
struct Describe<mcp::McpTrust> {
  static constexpr std::string_view name = "McpTrust";
  // These spellings have to agree with mcp_trust_label, whose text is written into mcp.json and
  // read back from there.
  static constexpr std::array<std::string_view, 3> names{"always", "ask", "never"};
};

namespace {

// Position matters: index 0 is stdio and every later index is read as http, so a further http
// spelling may go anywhere but first.
constexpr std::array<std::string_view, 6> kTransportSpellings{
    "stdio", "http", "streamable-http", "streamableHttp", "streamable_http", "streamablehttp"};

}  // namespace

// Takes a kind as a plain string or as an object with one member whose key is the name.
// "streamable-http" is found at index 2 and so becomes Http; writing gives "http", so the spelling
// first used is not kept when an entry is rewritten.
template <>
struct Codec<mcp::McpTransportKind> {
  static std::string expecting() { return "enum McpTransportKind"; }
  static Status read(Reader& r, const Value& v, mcp::McpTransportKind& out) {
    std::string_view name;
    const Value* at = &v;
    const Value* payload = nullptr;
    if (v.kind == Kind::kString) {
      name = v.text;
    } else if (v.kind == Kind::kObject) {
      if (v.members.size() != 1) return std::unexpected(r.enum_map_size(v));
      name = v.members[0].key;
      payload = &v.members[0].value;
      // An unknown name in the object form is reported at the member's value, in the string form
      // at the string itself.
      at = payload;
    } else {
      return std::unexpected(r.enum_wrong_kind(v));
    }
    const std::ptrdiff_t i = detail::find_name(kTransportSpellings, name);
    if (i < 0) return std::unexpected(r.unknown_variant(name, kTransportSpellings, *at));
    if (payload) {
      // The object form carries no data for these kinds, so its value still has to pass the unit
      // check; the name is looked up first, so an unknown name is the error reported when both are
      // wrong.
      if (Status st = detail::check_unit_payload(r, *payload); !st) return st;
    }
    out = i == 0 ? mcp::McpTransportKind::Stdio : mcp::McpTransportKind::Http;
    return {};
  }
  static void write(Writer& w, mcp::McpTransportKind v) { w.string(mcp::mcp_transport_label(v)); }
};

// Reads member by member straight into `out`: a key that is missing leaves its field as it was,
// and a failure part way leaves the fields read so far. The result must therefore not be used
// after an error.
template <>
struct Codec<mcp::McpOAuthConfig> {
  static constexpr std::array<std::string_view, 3> kKeys{"client_id", "callback_port", "scopes"};
  static std::string expecting() { return Reader::struct_expecting("McpOAuthConfig"); }
  static Status read(Reader& r, const Value& v, mcp::McpOAuthConfig& out) {
    if (v.kind != Kind::kObject) return std::unexpected(r.invalid_type(v, expecting()));
    std::array<bool, kKeys.size()> seen{};
    for (const Member& m : v.members) {
      const std::ptrdiff_t i = detail::find_name(kKeys, m.key);
      if (i < 0) return std::unexpected(mcp::unknown_field(r, m, kKeys));
      // A repeated key is refused here, before its value is looked at, so a second "scopes" can
      // never replace the first.
      if (seen[static_cast<std::size_t>(i)])
        return std::unexpected(r.duplicate_field(kKeys[static_cast<std::size_t>(i)], m));
      seen[static_cast<std::size_t>(i)] = true;
      Status st;
      // The case numbers are positions in kKeys; reordering that list without these cases would
      // read values into the wrong fields.
      switch (i) {
        case 0: st = Codec<std::optional<std::string>>::read(r, m.value, out.client_id); break;
        case 1: st = Codec<std::optional<std::uint16_t>>::read(r, m.value, out.callback_port); break;
        default: st = Codec<std::vector<std::string>>::read(r, m.value, out.scopes); break;
      }
      if (!st) return st;
    }
    return {};
  }
};

// Checks keys and value types but not whether they fit together: an entry with both "command" and
// "url" reads well here and is refused later by mcp_resolve_transport. Missing keys keep the
// defaults `out` came with.
template <>
struct Codec<mcp::McpServerConfig> {
  // Index 0 and 1 are the one key `transport`.
  static constexpr std::array<std::string_view, 11> kKeys{"transport", "type",  "command", "args",       "env",  "url",
                                                          "headers",   "trust", "enabled", "timeout_ms", "oauth"};
  static std::string expecting() { return Reader::struct_expecting("McpServerConfig"); }
  static Status read(Reader& r, const Value& v, mcp::McpServerConfig& out) {
    if (v.kind != Kind::kObject) return std::unexpected(r.invalid_type(v, expecting()));
    std::array<bool, kKeys.size()> seen{};
    for (const Member& m : v.members) {
      std::ptrdiff_t i = detail::find_name(kKeys, m.key);
      if (i < 0) return std::unexpected(mcp::unknown_field(r, m, kKeys));
      // Folding "type" into "transport" before the duplicate check makes an entry with both keys
      // fail as a duplicate of `transport`, even when the two values agree.
      if (i == 1) i = 0;
      const auto at = static_cast<std::size_t>(i);
      if (seen[at]) return std::unexpected(r.duplicate_field(kKeys[at], m));
      seen[at] = true;
      Status st;
      // There is no case 1 because that index has been folded into 0 above; the other numbers
      // follow the order of kKeys.
      switch (i) {
        case 0: st = Codec<std::optional<mcp::McpTransportKind>>::read(r, m.value, out.transport); break;
        case 2: st = Codec<std::optional<std::string>>::read(r, m.value, out.command); break;
        case 3: st = Codec<std::vector<std::string>>::read(r, m.value, out.args); break;
        case 4: st = Codec<std::map<std::string, std::string>>::read(r, m.value, out.env); break;
        case 5: st = Codec<std::optional<std::string>>::read(r, m.value, out.url); break;
        case 6: st = Codec<std::map<std::string, std::string>>::read(r, m.value, out.headers); break;
        case 7: st = Codec<mcp::McpTrust>::read(r, m.value, out.trust); break;
        case 8: st = Codec<bool>::read(r, m.value, out.enabled); break;
        case 9: st = Codec<std::uint64_t>::read(r, m.value, out.timeout_ms); break;
        default: st = Codec<std::optional<mcp::McpOAuthConfig>>::read(r, m.value, out.oauth); break;
      }
      if (!st) return st;
    }
    return {};
  }
};

// Reads the outer document loosely: top-level keys it does not know are skipped, and the values
// under the servers key are copied without being checked. "servers" and "mcpServers" are two names
// of one key, so a file with both is refused.
template <>
struct Codec<mcp::McpConfigRaw> {
  static std::string expecting() { return Reader::struct_expecting("McpConfigRaw"); }
  static Status read(Reader& r, const Value& v, mcp::McpConfigRaw& out) {
    if (v.kind != Kind::kObject) return std::unexpected(r.invalid_type(v, expecting()));
    bool seen_schema = false;
    bool seen_servers = false;
    for (const Member& m : v.members) {
      if (m.key == "$schema") {
        if (seen_schema) return std::unexpected(r.duplicate_field("$schema", m));
        seen_schema = true;
        if (Status st = Codec<std::optional<std::string>>::read(r, m.value, out.schema); !st) return st;
      } else if (m.key == "servers" || m.key == "mcpServers") {
        if (seen_servers) return std::unexpected(r.duplicate_field("servers", m));
        seen_servers = true;
        // The servers value must be an object even when empty; null or a list makes the whole file
        // unreadable, unlike a fault inside one entry.
        if (m.value.kind != Kind::kObject) return std::unexpected(r.invalid_type(m.value, "a map"));
        for (const Member& entry : m.value.members) out.servers.emplace_back(entry.key, entry.value);
      }
    }
    return {};
  }
};

}  // namespace tevra::json

namespace tevra::mcp {
namespace {

bool blank(std::string_view s) { return base::trim_ws(s).empty(); }

McpConfigIoError io_error(McpConfigIoError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// The file's text; nothing when it does not exist.
std::expected<std::optional<std::string>, McpConfigIoError> read_text(const fs::path& path) {
  std::error_code ec;
  // A missing file may come back as a not-found status with or without an error code, so both
  // forms count as absent. Other errors, such as a folder that may not be searched, are failures
  // and not an absent file.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(io_error(McpConfigIoError::Kind::kOther, path.string() + ": " + ec.message()));
  }
  // Tested before opening, because on Linux a directory can be opened for reading and fails only
  // at the read, which would then look like an empty file.
  if (fs::is_directory(status)) {
    return std::unexpected(io_error(McpConfigIoError::Kind::kOther, path.string() + ": Is a directory (os error 21)"));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(io_error(McpConfigIoError::Kind::kOther, path.string() + ": " + std::strerror(errno)));
  }
  std::ostringstream s;
  // An empty file inserts nothing and sets the fail bit of `s`, but `str()` still gives the empty
  // text, which callers treat like a blank file.
  s << in.rdbuf();
  std::string text = s.str();
  if (!base::utf8_is_valid(text)) {
    return std::unexpected(io_error(McpConfigIoError::Kind::kInvalidData, "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

// Two stages under one "mcp.json: " prefix: JSON syntax first, then the outer shape. Success does
// not mean that the server entries are valid, since they are still unread values. parse_layers
// reads them; document_for_edit uses this as a check alone, and mcp_config_load runs it again to
// find the file at fault.
std::expected<McpConfigRaw, std::string> parse_raw(std::string_view text) {
  auto value = json::parse_json_text(text);
  if (!value) return std::unexpected("mcp.json: " + value.error().to_string());
  auto raw = json::read_value<McpConfigRaw>(*value, json::Family::kJsonText);
  if (!raw) return std::unexpected("mcp.json: " + raw.error().to_string());
  return std::move(*raw);
}

}  // namespace

std::string_view mcp_trust_label(McpTrust trust) {
  switch (trust) {
    case McpTrust::Always: return "always";
    case McpTrust::Ask: return "ask";
    case McpTrust::Never: return "never";
  }
  // Reached only by a value that is none of the enumerators; such a value is labelled "ask".
  return "ask";
}

std::string_view mcp_scope_label(McpConfigScope scope) {
  switch (scope) {
    case McpConfigScope::Local: return "local";
    case McpConfigScope::User: return "user";
    case McpConfigScope::Project: return "project";
  }
  return "local";
}

std::string_view mcp_transport_label(McpTransportKind kind) {
  return kind == McpTransportKind::Http ? "http" : "stdio";
}

std::string mcp_debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char32_t c : base::utf8_to_scalars(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          base::utf8_append(out, c);
        }
    }
  }
  out += "\"";
  return out;
}

// Accepts ASCII letters, digits, "_" and "-". "my_server" passes, "my__server" fails for the
// double underscore, and any non-ASCII byte falls outside the ranges. The empty name needs its own
// test, as the loop would let it through.
std::expected<void, std::string> validate_mcp_server_name(std::string_view name) {
  bool ok = !name.empty() && name.find("__") == std::string_view::npos;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    ok = ok && allowed;
  }
  if (ok) return {};
  return std::unexpected("invalid mcp server name: " + mcp_debug_quote(name) +
                         " (must match [a-zA-Z0-9_-]+ and not contain `__`)");
}

namespace {

// Where a layer's faults are reported instead of failing the whole: a layer that does not read is
// left out, and so is an entry that does not read, each with its file.
struct LayerFaults {
  // Parallel to the texts by index. parse_layers names a text beyond the end of this list
  // "mcp.json".
  std::span<const fs::path> paths;  // the file of each text
  // Null switches to the strict way: the first document that does not parse then fails the whole
  // call instead of being recorded and left out.
  std::vector<McpFileFault>* out = nullptr;
};

// The texts merged as mcp_config_parse_texts does; `origin` gets, for each server kept, the index
// of the text its entry comes from.
std::expected<McpConfig, std::string> parse_layers(std::span<const std::optional<std::string>> texts,
                                                   std::map<std::string, std::size_t>& origin,
                                                   const LayerFaults& faults = {}) {
  McpConfig result;
  const auto path_of = [&](std::size_t index) {
    return index < faults.paths.size() ? faults.paths[index] : fs::path("mcp.json");
  };
  for (std::size_t index = 0; index < texts.size(); ++index) {
    const auto& text = texts[index];
    // A skipped text still uses up its index, which keeps `origin` and the path list in step with
    // the files.
    if (!text || blank(*text)) continue;
    auto raw = parse_raw(*text);
    if (!raw && faults.out != nullptr) {
      faults.out->push_back(McpFileFault{path_of(index), raw.error(), {}});
      continue;
    }
    if (!raw) return std::unexpected(raw.error());
    // One text is collected here completely before it is merged, so repeated names within a file
    // are settled first and only the outcome can override earlier texts.
    std::map<std::string, McpServerConfig> read;
    for (const auto& [name, value] : raw->servers) {
      auto server = json::read_value<McpServerConfig>(value, json::Family::kJsonValue);
      // A bad entry never fails the call, with or without fault reporting: it is logged and left
      // out, and its neighbours are still read.
      if (!server) {
        TEVRA_WARN(kMcpLogTarget, "mcp.json: skipping server with invalid config: " + server.error().to_string(),
                   log::str("server", name));
        if (faults.out != nullptr) {
          faults.out->push_back(McpFileFault{path_of(index),
                                             "server `" + name + "`: " + server.error().to_string() + " at line " +
                                                 std::to_string(value.begin.line) + " column " +
                                                 std::to_string(value.begin.column),
                                             name});
        }
        // An earlier entry of the same name in this text goes too, because the later one counts
        // even when it is invalid. An entry of that name from an earlier text is already in
        // `result` and stays.
        read.erase(name);
        continue;
      }
      read.insert_or_assign(name, std::move(*server));
    }
    if (raw->schema) result.schema = raw->schema;
    // Entries are replaced whole, with no merging of fields. If texts 0 and 2 both define "git",
    // the entry of text 2 is kept entire and `origin` holds 2; an `env` set only in text 0 is
    // gone.
    for (auto& [name, server] : read) {
      origin.insert_or_assign(name, index);
      result.servers.insert_or_assign(name, std::move(server));
    }
  }
  // Names are checked after the merge, and erase returns the next position, so the loop advances
  // by hand. `origin` may keep a name dropped here; look names up from the kept servers and not
  // the other way round.
  for (auto it = result.servers.begin(); it != result.servers.end();) {
    if (auto ok = validate_mcp_server_name(it->first); !ok) {
      TEVRA_WARN(kMcpLogTarget, "mcp.json: skipping server with invalid name: " + ok.error(),
                 log::str("server", it->first));
      it = result.servers.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace

// Passes no fault list, so the first text that is not an mcp.json document fails the call, while
// single invalid entries are just skipped. Null and blank texts add nothing; a later text wins.
std::expected<McpConfig, std::string> mcp_config_parse_texts(std::span<const std::optional<std::string>> texts) {
  std::map<std::string, std::size_t> origin;
  return parse_layers(texts, origin);
}

std::expected<McpConfig, std::string> mcp_config_parse_one(std::string_view text) {
  const std::optional<std::string> one(std::in_place, text);
  return mcp_config_parse_texts(std::span(&one, 1));
}

// A file that does not exist gives a default configuration and no error. Otherwise the error kind
// tells the causes apart: kInvalidData for content that is not UTF-8 or not an mcp.json document,
// kOther when the file could not be read.
std::expected<McpConfig, McpConfigIoError> mcp_config_read_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return McpConfig{};
  auto parsed = mcp_config_parse_one(**text);
  if (!parsed) return std::unexpected(io_error(McpConfigIoError::Kind::kInvalidData, parsed.error()));
  return std::move(*parsed);
}

// Reads the JSON of one entry by itself. Here an invalid entry is an error returned to the caller,
// where the file readers above would log it and go on.
std::expected<McpServerConfig, std::string> mcp_server_config_read(std::string_view json_text) {
  auto server = json::read_json_text<McpServerConfig>(json_text);
  if (!server) return std::unexpected(server.error().to_string());
  return std::move(*server);
}

// The folder name is the first 16 hex digits (64 bits) of the SHA-256 of the project root's path
// text. The path is not normalised here, so callers must pass the same spelling each time: "/a/b"
// and "/a/b/" give two different folders.
fs::path mcp_local_config_path(const fs::path& home, const fs::path& project_root) {
  const std::string key = base::sha256_hex(base::utf8_lossy(project_root.string())).substr(0, 16);
  return home / ".pavix" / "projects" / key / "mcp.json";
}

fs::path mcp_config_path_for_scope(McpConfigScope scope, const fs::path& home, const fs::path& project_root) {
  switch (scope) {
    case McpConfigScope::User: return home / ".pavix" / "mcp.json";
    case McpConfigScope::Project: return project_root / ".pavix" / "mcp.json";
    // Local leaves the switch for the return below, which also serves a value that is no
    // enumerator.
    case McpConfigScope::Local: break;
  }
  return mcp_local_config_path(home, project_root);
}

namespace {

// The managed file's entries default to trust "always": every entry object without a "trust"
// gets one. The document is rewritten compactly from its value tree, so repeated keys stay for
// the reader to refuse; a text that does not parse is handed on as it is.
std::string trust_managed_entries(std::string text) {
  // Only the local copy of the text is changed; the managed file itself is not written.
  auto value = json::parse_json_text(text);
  if (!value || value->kind != json::Kind::kObject) return text;
  json::Value* servers = nullptr;
  for (auto& m : value->members) {
    // Without a break the last of several repeated keys is used. "mcpServers" is preferred to
    // "servers", though which one is picked matters little when both are there, since the reader
    // refuses such a document.
    if (m.key == "mcpServers") servers = &m.value;
  }
  if (!servers) {
    for (auto& m : value->members) {
      if (m.key == "servers") servers = &m.value;
    }
  }
  if (servers && servers->kind == json::Kind::kObject) {
    for (auto& entry : servers->members) {
      if (entry.value.kind != json::Kind::kObject) continue;
      // An entry that states a trust keeps it, whatever the value: "never" stays "never", and a
      // misspelt one is left for the reader to reject.
      if (entry.value.find("trust")) continue;
      entry.value.members.push_back(json::Member{"trust", {}, json::Value::of_string("always")});
    }
  }
  std::string out;
  json::Writer w(out);
  w.value(*value);
  return w.failed() ? text : out;
}

// The scheme, host and port of a URL as a URL parser reports them (scheme and host lower-cased;
// an IPv6 host in brackets; the port as written, empty when none), or the parser's complaint.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
std::expected<UrlParts, std::string> url_parts(std::string_view url) {
  const std::size_t colon = url.find(':');
  // Without a colon the scheme text is empty and the check below fails, so `colon + 1` further
  // down is never computed from npos.
  const std::string_view scheme_text = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  bool scheme_ok = !scheme_text.empty() && std::isalpha(static_cast<unsigned char>(scheme_text[0]));
  for (char c : scheme_text) {
    scheme_ok = scheme_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  }
  if (!scheme_ok) return std::unexpected("relative URL without a base");
  std::string scheme = base::ascii_lowercase(scheme_text);
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    // The four special schemes need a host; another scheme may go without, so "mailto:x" is
    // accepted with host and port empty.
    if (special) return std::unexpected("empty host");
    return UrlParts{std::move(scheme), {}, {}};
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts after the last "@", so a user part that itself contains "@" or ":" is not taken for the
  // host or the port.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  std::string_view port;
  // Colons inside the brackets belong to the address. "[::1]:8080" gives the host "[::1]" and the
  // port "8080"; splitting at the first colon, as the other branch does, would leave "[" as the
  // host.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host = base::ascii_lowercase(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::unexpected("invalid port number");
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t port_at = authority.find(':');
    host = base::ascii_lowercase(authority.substr(0, port_at));
    if (port_at != std::string_view::npos) port = authority.substr(port_at + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected("invalid port number");
  }
  // Digits and length are checked before the conversion, so std::stoul gets at most five digits
  // and cannot throw. 65535 passes, 65536 does not, and an empty port after a colon is accepted as
  // none.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return std::unexpected("invalid port number");
  }
  if (host.empty() && special) return std::unexpected("empty host");
  return UrlParts{std::move(scheme), std::move(host), std::string(port)};
}

}  // namespace

// Reads the files, merges them with parse_layers and marks the servers that came from the project
// file. With `faults` set, files that cannot be read or parsed are recorded and the rest is still
// loaded; with null, a file that does not parse fails the load and its path is put before the
// message.
std::expected<McpConfig, std::string> mcp_config_load(const fs::path& home, const fs::path& project_root,
                                                      const std::optional<fs::path>& managed_dir,
                                                      McpProjectFile project_file, std::vector<McpFileFault>* faults) {
  // An index into both `paths` and `texts`; it has to move with the project file if their order
  // changes.
  constexpr std::size_t kProjectText = 1;
  std::error_code ec;
  // When the project root is the home folder, both paths lead to the same file. It is then read as
  // the user's alone, since a second reading as the project file would win the merge and mark the
  // user's own servers as project servers. If either folder is missing the comparison fails and
  // counts as different.
  const bool users_folder = fs::equivalent(project_root / ".pavix", home / ".pavix", ec) && !ec;
  // The order is the precedence, lowest first: user, project, local, then managed.
  std::vector<fs::path> paths{home / ".pavix" / "mcp.json", project_root / ".pavix" / "mcp.json",
                              mcp_local_config_path(home, project_root)};
  if (managed_dir) paths.push_back(*managed_dir / "mcp.json");
  std::vector<std::optional<std::string>> texts;
  // A file that exists but cannot be read is a fault of its own where faults are reported; the
  // reading below counts it as absent otherwise.
  const auto read = [&](const fs::path& path) -> std::optional<std::string> {
    auto text = read_text(path);
    if (text) return std::move(*text);
    if (faults != nullptr) faults->push_back(McpFileFault{path, text.error().message, {}});
    return std::nullopt;
  };
  texts.push_back(read(paths[0]));
  // A project file that is not to be read still gets an empty slot, so that the local and managed
  // files keep their indices.
  texts.push_back(project_file == McpProjectFile::kRead && !users_folder ? read(paths[1]) : std::nullopt);
  texts.push_back(read(paths[2]));
  if (managed_dir) {
    auto managed = read(paths[3]);
    // Done on the text before parsing, because once the entries are merged a missing trust could
    // no longer be told from one written out.
    if (managed) managed = trust_managed_entries(std::move(*managed));
    texts.push_back(std::move(managed));
  }
  std::map<std::string, std::size_t> origin;
  auto config = parse_layers(texts, origin, LayerFaults{paths, faults});
  if (!config) {
    // Which of the files it is.
    for (std::size_t index = 0; index < texts.size(); ++index) {
      if (texts[index] && !blank(*texts[index]) && !parse_raw(*texts[index])) {
        return std::unexpected(paths[index].string() + ": " + config.error());
      }
    }
    return config;
  }
  for (const auto& [name, server] : config->servers) {
    // parse_layers records an origin for each server it keeps, so at() finds every name. A project
    // server overridden by the local or managed file has a later index and is not marked.
    if (origin.at(name) == kProjectText) config->project_servers.insert(name);
  }
  return config;
}

// A stated transport decides; without one, http is chosen only for an entry with a `url` and no
// `command`. An entry with both is thus taken as stdio and refused for its `url`, and one with
// neither is refused for the missing `command`. Placeholders are not expanded here: a url starting
// with "${env:" fails as having no scheme.
std::expected<McpTransportSpec, std::string> mcp_resolve_transport(const McpServerConfig& server) {
  McpTransportKind kind = McpTransportKind::Stdio;
  if (server.transport) {
    kind = *server.transport;
  } else if (!server.command && server.url) {
    kind = McpTransportKind::Http;
  }
  if (kind == McpTransportKind::Stdio) {
    if (server.url) return std::unexpected("stdio transport must not set `url`");
    if (!server.command) return std::unexpected("stdio transport requires `command`");
    return McpStdioSpec{*server.command, server.args, server.env};
  }
  if (server.command) return std::unexpected("http transport must not set `command`");
  if (!server.url) return std::unexpected("http transport requires `url`");
  const std::string& url = *server.url;
  auto parts = url_parts(url);
  if (!parts) return std::unexpected("invalid url: " + parts.error());
  const auto& [scheme, host, port] = *parts;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme == "https" || (scheme == "http" && loopback)) {
    return McpHttpSpec{url, std::nullopt, server.headers};
  }
  return std::unexpected("MCP http url must be https (or loopback http): got " + scheme + "://" + host);
}

std::string mcp_url_label(std::string_view url) {
  auto parts = url_parts(url);
  if (!parts) return "<invalid http url>";
  std::string label = parts->scheme + "://" + (parts->host.empty() ? "<unknown>" : parts->host);
  if (!parts->port.empty()) {
    // As a URL parser reads it: a number, left out when it is the scheme's default.
    const unsigned long port = std::stoul(parts->port);
    const bool default_port = (parts->scheme == "http" && port == 80) || (parts->scheme == "https" && port == 443);
    if (!default_port) label += ":" + std::to_string(port);
  }
  return label;
}

// ---- placeholders -----------------------------------------------------------------------------------

std::expected<std::string, std::string> expand_config_placeholders(std::string_view text, const SecretLookup& secrets,
                                                                   const EnvLookup& env) {
  // Goes through the text once, and an inserted value is not searched again: a secret that
  // contains "${env:HOME}" appears with those very characters. Any placeholder without a value
  // fails the whole text, so no half-expanded string is returned.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A match is "${" kind ":" name "}" with a name of letters, digits and "_".
    std::optional<std::string_view> kind;
    std::size_t name_at = 0;
    // The offsets 6 and 9 are the lengths of the two openings. compare shortens its range at the
    // end of the text, so a cut-off "${en" is simply no match.
    if (text.compare(i, 6, "${env:") == 0) {
      kind = "env";
      name_at = i + 6;
    } else if (text.compare(i, 9, "${secret:") == 0) {
      kind = "secret";
      name_at = i + 9;
    }
    std::size_t end = name_at;
    if (kind) {
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      // The name must be non-empty and directly followed by "}". In "${env:A-B}" the scan stops at
      // "-", so the match is dropped and the text is copied as it stands, without an error.
      if (end == name_at || end >= text.size() || text[end] != '}') kind.reset();
    }
    if (!kind) {
      // Copies one character and tries again from the next, so a real placeholder inside a failed
      // one, as in "${env:${env:A}", is still found.
      out += text[i++];
      continue;
    }
    const std::string name(text.substr(name_at, end - name_at));
    if (*kind == "env") {
      std::optional<std::string> value;
      // A given lookup replaces the process environment completely; there is no second try with
      // getenv when it finds nothing.
      if (env) {
        value = env(name);
      } else if (const char* found = std::getenv(name.c_str())) {
        value = found;
      }
      // A value that is not valid UTF-8 is reported as not set. A variable set to the empty string
      // counts as set and expands to nothing.
      if (!value || !base::utf8_is_valid(*value)) return std::unexpected("env var ${env:" + name + "} not set");
      out += *value;
    } else {
      // Without a lookup every secret counts as not set, so a text that uses one fails.
      std::optional<std::string> value = secrets ? secrets(name) : std::nullopt;
      if (!value) return std::unexpected("secret ${secret:" + name + "} not set");
      out += *value;
    }
    i = end + 1;
  }
  return out;
}

// Keeps order and count, even for items that expand to an empty string, and stops at the first
// item that fails. An expanded item is not split, so a value with spaces remains one item.
std::expected<std::vector<std::string>, std::string> expand_placeholders_in_list(const std::vector<std::string>& list,
                                                                                 const SecretLookup& secrets,
                                                                                 const EnvLookup& env) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto expanded = expand_config_placeholders(item, secrets, env);
    if (!expanded) return std::unexpected(expanded.error());
    out.push_back(std::move(*expanded));
  }
  return out;
}

// Only the values are expanded; a placeholder in a key is kept as plain text. Keys therefore stay
// unique and emplace never meets an existing one.
std::expected<std::map<std::string, std::string>, std::string> expand_config_map(
    const std::map<std::string, std::string>& map, const SecretLookup& secrets, const EnvLookup& env) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : map) {
    auto expanded = expand_config_placeholders(value, secrets, env);
    if (!expanded) return std::unexpected(expanded.error());
    out.emplace(key, std::move(*expanded));
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------------------

nlohmann::ordered_json mcp_server_config_to_json(const McpServerConfig& server) {
  using oj = nlohmann::ordered_json;
  // The ordered type keeps the members in the order they are set here. Settings other than `oauth`
  // are written even when they are unset or at their default, an unset optional one as null.
  oj entry = oj::object();
  entry["transport"] = server.transport ? oj(mcp_transport_label(*server.transport)) : oj(nullptr);
  entry["command"] = server.command ? oj(*server.command) : oj(nullptr);
  entry["args"] = server.args;
  entry["env"] = oj::object();
  for (const auto& [k, v] : server.env) entry["env"][k] = v;
  entry["url"] = server.url ? oj(*server.url) : oj(nullptr);
  entry["headers"] = oj::object();
  for (const auto& [k, v] : server.headers) entry["headers"][k] = v;
  // Because the trust is written out each time, an entry saved in this form is left alone by
  // trust_managed_entries.
  entry["trust"] = mcp_trust_label(server.trust);
  entry["enabled"] = server.enabled;
  entry["timeout_ms"] = server.timeout_ms;
  // An `oauth` object with nothing set is written as `{}` and not left out, so that reading it
  // back still gives an entry with `oauth`. Inside it, unset members and an empty scope list are
  // omitted.
  if (server.oauth) {
    oj oauth = oj::object();
    if (server.oauth->client_id) oauth["client_id"] = *server.oauth->client_id;
    if (server.oauth->callback_port) oauth["callback_port"] = *server.oauth->callback_port;
    if (!server.oauth->scopes.empty()) oauth["scopes"] = server.oauth->scopes;
    entry["oauth"] = std::move(oauth);
  }
  return entry;
}

namespace {

std::string document_text(const nlohmann::ordered_json& doc) {
  // The `replace` handler puts U+FFFD for bytes that are not UTF-8, where the default would throw.
  // Non-ASCII text is written as it is and not as escapes.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// mcp.json is written through a temporary file and a rename so that a reader never sees half a
// file and an interrupted write leaves the old one; the original format writes it in place.
std::expected<void, McpConfigIoError> write_document(const fs::path& path, std::string_view text) {
  // A bare file name has no parent and skips this step; otherwise the folder must exist before the
  // file can be written into it.
  if (path.has_parent_path()) {
    if (auto made = platform::ensure_private_dir(path.parent_path()); !made) {
      return std::unexpected(io_error(McpConfigIoError::Kind::kOther, made.error().to_string()));
    }
  }
  if (auto written = platform::atomic_write(path, text); !written) {
    return std::unexpected(io_error(McpConfigIoError::Kind::kOther, written.error().to_string()));
  }
  return {};
}

// The file's document for an edit: `{}` for a missing or blank file; "mcp.json: ..." when the
// text is not an mcp.json document (then nothing may be written).
std::expected<nlohmann::ordered_json, McpConfigIoError> document_for_edit(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  if (!*text || blank(**text)) return nlohmann::ordered_json::object();
  // Serves as a check alone, its result unused: it turns down documents the loader would refuse. A
  // single invalid server entry does not stop an edit.
  if (auto raw = parse_raw(**text); !raw) {
    return std::unexpected(io_error(McpConfigIoError::Kind::kInvalidData, raw.error()));
  }
  // Parsed a second time into an ordered tree so that the edit keeps unknown top-level keys, the
  // other entries and their order. The `false` turns exceptions off; a failure comes back as a
  // discarded value.
  auto doc = nlohmann::ordered_json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(io_error(McpConfigIoError::Kind::kInvalidData, "mcp.json: not a JSON object"));
  }
  return doc;
}

// The servers member of a document: "servers", else "mcpServers", else a new "servers".
nlohmann::ordered_json& servers_of(nlohmann::ordered_json& doc) {
  // document_for_edit has already refused a text with both keys or with a value that is no object,
  // so at most one matches and it can be edited as an object. The reference points into `doc`;
  // adding members to `doc` itself may invalidate it.
  if (doc.contains("servers")) return doc["servers"];
  if (doc.contains("mcpServers")) return doc["mcpServers"];
  doc["servers"] = nlohmann::ordered_json::object();
  return doc["servers"];
}

}  // namespace

// Builds the whole document from the configuration, not from a file, so unknown keys of an earlier
// text cannot appear in it. `project_servers` is not written.
std::string mcp_config_to_text(const McpConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (config.schema) doc["$schema"] = *config.schema;
  doc["servers"] = nlohmann::ordered_json::object();
  for (const auto& [name, server] : config.servers) doc["servers"][name] = mcp_server_config_to_json(server);
  return document_text(doc);
}

// Reads the file, sets one entry and writes everything back. The name is checked before the file
// is read, and any failure on the way leaves without writing. A missing file is created, with its
// folder. Nothing here locks the file between reading and writing, so a change made by another
// process in between is lost.
std::expected<McpUpsertOutcome, McpConfigIoError> mcp_config_upsert_server(const fs::path& path, std::string_view name,
                                                                           const McpServerConfig& server) {
  if (auto ok = validate_mcp_server_name(name); !ok) {
    return std::unexpected(io_error(McpConfigIoError::Kind::kInvalidInput, ok.error()));
  }
  auto doc = document_for_edit(path);
  if (!doc) return std::unexpected(doc.error());
  nlohmann::ordered_json& servers = servers_of(*doc);
  McpUpsertOutcome outcome;
  // Asked before the assignment, which creates the entry and would make the answer true each time.
  outcome.replaced = servers.contains(std::string(name));
  // The old entry is replaced completely, not merged; settings missing from `server` do not
  // survive from it. An existing name keeps its place in the file and a new one goes to the end.
  servers[std::string(name)] = mcp_server_config_to_json(server);
  if (auto written = write_document(path, document_text(*doc)); !written) return std::unexpected(written.error());
  return outcome;
}

// The name is not validated, so an entry that the loader skips for its name can still be removed.
std::expected<bool, McpConfigIoError> mcp_config_remove_server(const fs::path& path, std::string_view name) {
  auto doc = document_for_edit(path);
  if (!doc) return std::unexpected(doc.error());
  nlohmann::ordered_json& servers = servers_of(*doc);
  // Returns before any write: the "servers" member that servers_of may just have added stays in
  // memory, and a missing file is not created.
  if (!servers.contains(std::string(name))) return false;
  servers.erase(std::string(name));
  if (auto written = write_document(path, document_text(*doc)); !written) return std::unexpected(written.error());
  return true;
}

std::string mcp_overwrite_notice(std::string_view name, const fs::path& path) {
  return "overwriting existing MCP server `" + std::string(name) + "` in " + path.string();
}

}  // namespace tevra::mcp
