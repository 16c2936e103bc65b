/*
 * Adds one server entry to the MCP config file under the home directory. The JSON input goes
 * through a strict codec into Input, then call checks trust, transport and name, and only after
 * that is the file written, so refused input leaves it untouched. Failures come back as tool
 * errors, and success as a sentence saying that a reload or restart is still needed.
 */
#include "core/agent_tools/install_mcp_server/install_mcp_server.h"

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/mcp/config.h"
#include "core/mcp/strict_record.h"
#include "core/platform/paths.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

// Defined ahead of its codec, which needs the complete type. Members whose keys are absent keep
// these defaults, and call decides what the absence means.
struct Input {
  std::string name;
  std::string transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> trust;
  std::optional<std::uint64_t> timeout_ms;
};

}  // namespace
}  // namespace tevra::tools

namespace tevra::json {

// The seven keys and nothing else: `env`, `headers` and the rest of an entry are refused.
template <>
struct Codec<tools::Input> {
  // The order matters: the switch in read goes by these indexes, and the required-key check covers
  // the first two. A key appended here without a case of its own would be read into timeout_ms.
  static constexpr std::array<std::string_view, 7> kKeys{"name", "transport", "command",   "args",
                                                         "url",  "trust",     "timeout_ms"};
  static std::string expecting() { return Reader::struct_expecting("Input"); }
  static Status read(Reader& r, const Value& v, tools::Input& out) {
    if (v.kind != Kind::kObject) return std::unexpected(r.invalid_type(v, expecting()));
    // Marks keys by position, both to refuse a repeated key and to find missing ones after the
    // loop.
    std::array<bool, kKeys.size()> seen{};
    for (const Member& m : v.members) {
      const std::ptrdiff_t i = detail::find_name(kKeys, m.key);
      if (i < 0) return std::unexpected(mcp::unknown_field(r, m, kKeys));
      const auto at = static_cast<std::size_t>(i);
      if (seen[at]) return std::unexpected(r.duplicate_field(kKeys[at], m));
      seen[at] = true;
      Status st;
      switch (i) {
        case 0: st = Codec<std::string>::read(r, m.value, out.name); break;
        case 1: st = Codec<std::string>::read(r, m.value, out.transport); break;
        case 2: st = Codec<std::optional<std::string>>::read(r, m.value, out.command); break;
        case 3: st = Codec<std::vector<std::string>>::read(r, m.value, out.args); break;
        case 4: st = Codec<std::optional<std::string>>::read(r, m.value, out.url); break;
        case 5: st = Codec<std::optional<std::string>>::read(r, m.value, out.trust); break;
        default: st = Codec<std::optional<std::uint64_t>>::read(r, m.value, out.timeout_ms); break;
      }
      // Stops at the first bad member, so out may be partly filled when an error is returned.
      if (!st) return st;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!seen[i]) return std::unexpected(r.missing_field(kKeys[i], v));
    }
    return {};
  }
};

}  // namespace tevra::json

namespace tevra::tools {
namespace {

constexpr std::string_view kPrefix = "install_mcp_server: ";

// A failure's text after the tool's name.
std::string prefixed(std::initializer_list<std::string_view> parts) {
  // Copies every part before returning, so callers may pass views of temporaries such as the
  // result of to_string().
  std::string text(kPrefix);
  for (std::string_view part : parts) text += part;
  return text;
}

AgentError fail(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

// The description, schema and presentation are the registry's entry for the name.
class InstallMcpServerTool final : public BuiltinTool {
 public:
  explicit InstallMcpServerTool(std::function<std::optional<std::filesystem::path>()> home)
      : BuiltinTool(BuiltinToolId::kInstallMcpServer), home_(std::move(home)) {}

  std::string input_summary(const nlohmann::json& input) const override { return tool_member_summary(input, "name"); }

  ToolCallText call(nlohmann::json input, const ToolContext&) const override {
    auto read = json::read_json_value<Input>(input);
    if (!read) return std::unexpected(fail(prefixed({"invalid input: ", read.error().to_string()})));
    const Input& in = *read;

    // An absent trust means ask. The value always is recognised but refused with its own message,
    // so that this setting stays with the person at the terminal.
    mcp::McpTrust trust = mcp::McpTrust::Ask;
    if (in.trust && *in.trust == "never") {
      trust = mcp::McpTrust::Never;
    } else if (in.trust && *in.trust == "always") {
      return std::unexpected(
          fail(prefixed({"trust=always is not allowed via this tool. Run `pavix mcp add` interactively to set "
                         "always."})));
    } else if (in.trust && *in.trust != "ask") {
      return std::unexpected(fail(prefixed({"invalid trust '", *in.trust, "', expected ask|never"})));
    }

    mcp::McpServerConfig entry;
    // Only the fields of the chosen transport are copied: a url given with stdio, or a command
    // given with http, is dropped without an error.
    if (in.transport == "stdio") {
      if (!in.command) return std::unexpected(fail(prefixed({"stdio transport requires `command`"})));
      entry.transport = mcp::McpTransportKind::Stdio;
      entry.command = in.command;
      entry.args = in.args;
    } else if (in.transport == "http") {
      if (!in.url) return std::unexpected(fail(prefixed({"http transport requires `url`"})));
      entry.transport = mcp::McpTransportKind::Http;
      entry.url = in.url;
    } else {
      return std::unexpected(fail(prefixed({"invalid transport '", in.transport, "', expected stdio|http"})));
    }
    entry.trust = trust;
    entry.enabled = true;
    // The default applies only when no value was given; an explicit 0 is kept.
    entry.timeout_ms = in.timeout_ms.value_or(30000);

    // This check and the name check run before the home lookup and the write. Their error texts
    // are passed on as they are, without the tool's prefix.
    if (auto resolved = mcp::mcp_resolve_transport(entry); !resolved) return std::unexpected(fail(resolved.error()));
    if (auto named = mcp::validate_mcp_server_name(in.name); !named) return std::unexpected(fail(named.error()));
    // An empty home_ falls back to the platform's lookup. One that is set but returns nothing
    // leads to the error below, with no second try.
    std::optional<std::filesystem::path> home = home_ ? home_() : platform::home_dir();
    if (!home) return std::unexpected(fail(prefixed({"no home dir"})));

    const std::filesystem::path path = *home / ".pavix" / "mcp.json";
    // An existing entry of the same name is replaced, not refused. The caller still gets the usual
    // success text, and the replacement shows only in the log.
    auto written = mcp::mcp_config_upsert_server(path, in.name, entry);
    if (!written) return std::unexpected(fail(prefixed({"write: ", written.error().to_string()})));
    // Logged, not printed: standard error belongs to the full-screen UI while the agent runs.
    if (written->replaced) TEVRA_WARN(log::targets::kMcp, mcp::mcp_overwrite_notice(in.name, path));
    return "Added MCP server `" + in.name +
           "` to ~/.pavix/mcp.json (trust=" + std::string(mcp::mcp_trust_label(trust)) +
           "). Run `pavix mcp reload` or restart Pavix for it to take effect.";
  }

 private:
  // May be empty; call tests it before use.
  std::function<std::optional<std::filesystem::path>()> home_;
};

}  // namespace

ToolHandle make_install_mcp_server_tool(std::function<std::optional<std::filesystem::path>()> home) {
  return std::make_shared<InstallMcpServerTool>(std::move(home));
}

}  // namespace tevra::tools
