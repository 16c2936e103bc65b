/*
 * Carries out the `mcp` subcommands, from listing and editing server entries to signing in and
 * probing. run_mcp_command works out the folders, gates the project's servers for the commands
 * that would use them, and hands over to one handler, which appends to CommandOutput and returns
 * an exit code or a CliError. The gate leaves its result in McpCommandPlaces, and later config
 * loads and "withheld" messages read it from there, so it has to run before the config is loaded.
 * Adding and removing edit the file of one scope, while list, get, test and reload start a manager
 * for that single command.
 */
#include "cli/commands/mcp_command.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <type_traits>
#include <utility>

#include "cli/commands/mcp_prompts.h"
#include "cli/startup/trust_question.h"
#include "cli/startup/secrets_env.h"
#include "core/base/utf8.h"
#include "core/mcp/cache.h"
#include "core/mcp/config.h"
#include "core/mcp/manager.h"
#include "core/mcp/oauth/credential_store.h"
#include "core/mcp/oauth/flow.h"
#include "core/mcp/oauth/server_key.h"
#include "core/platform/paths.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using mcp::McpConfig;
using mcp::McpServerConfig;

// An unexpected value converts to any std::expected with the same error type, so one helper serves
// both the handlers and the functions that return data.
std::unexpected<CliError> mcp_failure(std::string text) { return std::unexpected(CliError(std::move(text))); }

// Failures come back as errors, not exceptions: the error_code overload covers a working folder
// that has been deleted, for example. `managed` stays unset unless the variable has a non-empty
// value, and the project file setting keeps its default until the gate changes it.
std::expected<McpCommandPlaces, CliError> places() {
  McpCommandPlaces p;
  auto home = platform::home_dir();
  if (!home) return mcp_failure("no home dir");
  p.home = *home;
  std::error_code ec;
  p.cwd = fs::current_path(ec);
  if (ec) return mcp_failure(ec.message());
  if (auto managed = platform::env_nonempty("PAVIX_MANAGED_DIR")) p.managed = fs::path(*managed);
  return p;
}

// Reads the merged config and honours the gate through at.project_file. Only `get` asks for the
// managed folder too; remove, login, logout and reload work without it.
std::expected<McpConfig, CliError> load(const McpCommandPlaces& at, bool with_managed) {
  auto config = mcp::mcp_config_load(at.home, at.cwd, with_managed ? at.managed : std::nullopt, at.project_file);
  if (!config) return mcp_failure(config.error());
  return std::move(*config);
}

// The list is filled by gate_project_servers alone, so for a command that was not gated this is
// false for every name.
bool is_withheld(const McpCommandPlaces& at, std::string_view name) {
  return std::find(at.withheld.begin(), at.withheld.end(), name) != at.withheld.end();
}

std::string withheld_text(std::string_view name) {
  return "MCP server `" + std::string(name) + "` is withheld: this folder is not trusted";
}

// An empty list gives "[]"; the separator goes before each item but the first.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + mcp::mcp_debug_quote(items[i]);
  return out + "]";
}

// std::map iterates in key order, so the same entries print the same way whatever order they were
// given in.
std::string debug_map(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    out += (first ? "" : ", ") + mcp::mcp_debug_quote(k) + ": " + mcp::mcp_debug_quote(v);
    first = false;
  }
  return out + "}";
}

// Absent values print as None and present ones are wrapped in Some(...). With no client id, port
// 8080 and no scopes the result is "Some(McpOAuthConfig { client_id: None, callback_port:
// Some(8080), scopes: [] })".
std::string debug_oauth(const std::optional<mcp::McpOAuthConfig>& oauth) {
  if (!oauth) return "None";
  const std::string client = oauth->client_id ? "Some(" + mcp::mcp_debug_quote(*oauth->client_id) + ")" : "None";
  const std::string port = oauth->callback_port ? "Some(" + std::to_string(*oauth->callback_port) + ")" : "None";
  return "Some(McpOAuthConfig { client_id: " + client + ", callback_port: " + port +
         ", scopes: " + debug_list(oauth->scopes) + " })";
}

// The resolved transport; an HTTP server shows the `oauth` section it is configured with.
std::string debug_transport(const mcp::McpTransportSpec& spec, const std::optional<mcp::McpOAuthConfig>& oauth) {
  if (const auto* stdio = std::get_if<mcp::McpStdioSpec>(&spec)) {
    return "Stdio { command: " + mcp::mcp_debug_quote(stdio->command) + ", args: " + debug_list(stdio->args) +
           ", env: " + debug_map(stdio->env) + " }";
  }
  // std::get throws if the variant holds something else, so a third kind of transport would need
  // its own branch above.
  const auto& http = std::get<mcp::McpHttpSpec>(spec);
  return "Http { url: " + mcp::mcp_debug_quote(http.url) + ", headers: " + debug_map(http.headers) +
         ", oauth: " + debug_oauth(oauth) + " }";
}

// Returns a copy, because callers pass a temporary snapshot that is gone once the call ends.
std::optional<mcp::McpServerStatusRow> row_named(const std::vector<mcp::McpServerStatusRow>& rows,
                                                 std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return r;
  }
  return std::nullopt;
}

// ---- list ---------------------------------------------------------------------------------------

RunResult list(const McpList& args, const McpCommandPlaces& at, CommandOutput& out) {
  // A file or an entry that does not read is named, and the rest is listed: the listing is
  // incomplete, and the exit code says so.
  std::vector<mcp::McpFileFault> faults;
  // Passing the fault list is what lets the listing carry on past a bad entry; the other loads in
  // this file pass none and stop on the error they get.
  auto config = mcp::mcp_config_load(at.home, at.cwd, at.managed, at.project_file, &faults);
  if (!config) return mcp_failure(config.error());
  // A file that does not read at all fails the listing, naming it.
  for (const mcp::McpFileFault& f : faults) {
    // An empty server name marks a fault of the whole file. These are looked for in a pass of
    // their own, so no warning is added for an entry when the listing is going to fail anyway.
    if (f.server.empty()) return mcp_failure(f.path.string() + ": " + f.message);
  }
  for (const mcp::McpFileFault& f : faults) {
    out.err += "pavix: warning: " + printable_server_text(f.path.string()) + ": " + printable_server_text(f.message) +
               "; the entry is left out of the listing\n";
  }
  // The file each name comes from; a name in several files shows the last one read.
  std::map<std::string, std::string> scopes;
  // The order matters, since later labels overwrite earlier ones: a name in both the user and the
  // local file is shown as "local", and a managed one beats them all.
  std::vector<std::pair<fs::path, std::string>> files = {{at.home / ".pavix/mcp.json", "user"},
                                                         {at.cwd / ".pavix/mcp.json", "project"},
                                                         {mcp::mcp_local_config_path(at.home, at.cwd), "local"}};
  if (at.managed) files.emplace_back(*at.managed / "mcp.json", "managed");
  // The project's servers left out in a folder that is not trusted: listed, never started.
  std::map<std::string, mcp::McpTrust> withheld;
  for (const auto& [file, label] : files) {
    auto text = read_whole_file(file);
    // Files without text or that do not parse are passed over, as this loop only gathers labels; a
    // row whose name has no label shows "-".
    if (!text || !*text) continue;
    auto parsed = mcp::mcp_config_parse_one(**text);
    if (!parsed) continue;
    for (const auto& [name, server] : parsed->servers) {
      // A project entry that is disabled or set to Never is not listed as withheld. The `continue`
      // also keeps the label of a user server with the same name from turning into "project".
      if (label == "project" && at.project_file == mcp::McpProjectFile::kSkip) {
        if (server.enabled && server.trust != mcp::McpTrust::Never) withheld[name] = server.trust;
        continue;
      }
      scopes[name] = label;
    }
  }

  // kShow leaves full_timeouts off, unlike the probing that test and reload do.
  auto manager = start_mcp_manager(*config, at, McpStartHow::kShow);
  const auto rows = mcp::mcp_manager_status_snapshot(*manager);
  auto line = [&](std::string_view name, std::string_view scope, std::string_view status, std::string_view trust,
                  std::string_view tools) {
    // The last column is not padded, so lines carry no trailing spaces.
    out.out += pad_right(name, 14) + " " + pad_right(scope, 8) + " " + pad_right(status, 14) + " " +
               pad_right(trust, 8) + " " + std::string(tools) + "\n";
  };
  if (!rows.empty() || !withheld.empty()) {
    line("NAME", "SCOPE", "STATUS", "TRUST", "TOOLS");
    auto next_withheld = withheld.begin();
    // Merges the withheld names into the table, printing those that sort at or before the given
    // name; a null name prints all that remain. With withheld b and d and rows a and c, the output
    // is a, b, c, d. The iterator lives outside the lambda so that no name is printed twice, and
    // the merged order holds only if the rows come sorted by name.
    auto withheld_up_to = [&](const std::string* name) {
      for (; next_withheld != withheld.end() && (!name || next_withheld->first <= *name); ++next_withheld) {
        line(printable_server_text(next_withheld->first), "project", "withheld",
             mcp::mcp_trust_label(next_withheld->second), "0");
      }
    };
    for (const auto& row : rows) {
      withheld_up_to(&row.name);
      auto scope = scopes.find(row.name);
      line(row.name, scope == scopes.end() ? "-" : scope->second, row.status, mcp::mcp_trust_label(row.trust),
           std::to_string(row.tool_count));
    }
    // Withheld names that sort after the last row, or all of them when there are no rows, are
    // still waiting here.
    withheld_up_to(nullptr);
    // The tool list belongs to the table: when nothing is configured or withheld, --tools adds no
    // output.
    if (args.tools) {
      out.out += "\n";
      for (const auto& tool : mcp::mcp_manager_tools(manager))
        out.out += "  " + printable_server_text(tool->name()) + "\n";
    }
  }
  // Comes after the tools have been read from the manager. `rows` is a snapshot of its own and can
  // still be used below.
  mcp::mcp_manager_shutdown(*manager);
  if (rows.empty() && withheld.empty()) {
    out.out += "(no MCP servers configured - see ~/.pavix/mcp.json or <cwd>/.pavix/mcp.json)\n";
    const fs::path legacy = at.cwd / ".tevra/mcp.json";
    std::error_code ec;
    // With the error_code overload a failed check counts as "no legacy file". The mv command is
    // only suggested to the user, never run.
    if (fs::exists(legacy, ec)) {
      out.out += "  note: legacy config detected at " + legacy.string() + " \u2014 run `mv " + legacy.string() + " " +
                 (at.cwd / ".pavix/mcp.json").string() + "` to migrate\n";
    }
  }
  // Reaching this point with faults means that single entries were left out, as whole-file faults
  // have already returned.
  return faults.empty() ? 0 : 1;
}

// ---- get ------------------------------------------------------------------------------------------

RunResult get(const McpGet& args, const McpCommandPlaces& at, CommandOutput& out) {
  auto config = load(at, true);
  if (!config) return std::unexpected(config.error());
  auto found = config->servers.find(args.name);
  if (found == config->servers.end()) {
    // Asked only after the lookup fails, so a server of the same name from another config file is
    // still shown even when the project's one is withheld.
    if (is_withheld(at, args.name)) return mcp_failure(withheld_text(args.name));
    return mcp_failure("MCP server `" + args.name + "` not found in config");
  }
  const McpServerConfig& server = found->second;

  auto manager = start_mcp_manager(*config, at, McpStartHow::kShow);
  auto row = row_named(mcp::mcp_manager_status_snapshot(*manager), args.name);
  // The name is in the config but the manager has no row for it, which the message puts down to a
  // disabled entry.
  if (!row) {
    mcp::mcp_manager_shutdown(*manager);
    return mcp_failure("server `" + args.name + "` not found in manager (disabled?)");
  }
  out.out += "name: " + row->name + "\n";
  out.out += "status: " + row->status + "\n";
  out.out += "trust: " + std::string(mcp::mcp_trust_label(row->trust)) + "\n";
  out.out += "tools: " + std::to_string(row->tool_count) + "\n";
  if (row->log_path) out.out += "log: " + row->log_path->string() + "\n";
  if (row->detail) out.out += "last_error: " + printable_server_text(*row->detail) + "\n";
  // Works on the configured entry, not on the row, and can fail even though the manager lists the
  // server, so the manager is shut down on this path too.
  auto transport = mcp::mcp_resolve_transport(server);
  if (!transport) {
    mcp::mcp_manager_shutdown(*manager);
    return mcp_failure(transport.error());
  }
  out.out += "transport: " + debug_transport(*transport, server.oauth) + "\n";
  out.out += "timeout_ms: " + std::to_string(server.timeout_ms) + "\n";
  if (server.oauth) {
    out.out += "oauth:\n";
    out.out += "  client_id: " + server.oauth->client_id.value_or("(dynamic registration)") + "\n";
    if (server.oauth->callback_port)
      out.out += "  callback_port: " + std::to_string(*server.oauth->callback_port) + "\n";
    // Stays false for a stdio server, which has no url to look up. For HTTP the key is made from
    // the name, the resolved url and the headers, so a token saved under other values is reported
    // as absent.
    bool stored = false;
    if (const auto* http = std::get_if<mcp::McpHttpSpec>(&*transport)) {
      stored = mcp::credential_store_load_blocking(
          {mcp::credentials_file_path(at.home), mcp::mcp_server_key(args.name, http->url, http->headers)});
    }
    out.out += stored ? "  token: present\n" : "  token: none \u2014 run `pavix mcp login`\n";
  }
  mcp::mcp_manager_shutdown(*manager);
  return 0;
}

// ---- add ------------------------------------------------------------------------------------------

// "KEY=VALUE" split at the first separator.
std::expected<std::pair<std::string, std::string>, CliError> split_pair(const std::string& value, char separator,
                                                                        bool trim) {
  // Only the first separator counts, so "A=b=c" gives the key "A" and the value "b=c", and a
  // header value may hold further colons.
  const std::size_t at = value.find(separator);
  if (at == std::string::npos) {
    // The separator also tells which option the value came from, and so which message fits.
    if (separator == '=') return mcp_failure("invalid --env " + mcp::mcp_debug_quote(value) + ", expected KEY=VALUE");
    return mcp_failure("invalid --header " + mcp::mcp_debug_quote(value) + ", expected 'Name: value'");
  }
  std::string key = value.substr(0, at);
  std::string rest = value.substr(at + 1);
  // Headers are trimmed, so "Name: value" loses the space after the colon. Environment values are
  // not, since spaces there may be meant.
  if (trim) {
    key = std::string(base::trim_ws(key));
    rest = std::string(base::trim_ws(rest));
  }
  return std::pair(std::move(key), std::move(rest));
}

// The shared last step of add and add-json. Callers have already checked the name and resolved the
// transport, because nothing here does so before the file is written.
RunResult write_entry(const McpCommandPlaces& at, const std::string& name, McpScope scope,
                      const McpServerConfig& server, CommandOutput& out) {
  const fs::path path = mcp::mcp_config_path_for_scope(scope, at.home, at.cwd);
  // Has to be read before the write: afterwards it would describe the project as already edited,
  // and keep_trust_after_own_edit needs the state from before the user's own change.
  const ProjectTrust before = check_project_trust(at.home, at.cwd);
  auto written = mcp::mcp_config_upsert_server(path, name, server);
  if (!written) return mcp_failure(written.error().to_string());
  if (scope == McpScope::Project) keep_trust_after_own_edit(before, at.home, at.cwd);
  // The notice goes to stderr, leaving only the success line on stdout.
  if (written->replaced) out.err += mcp::mcp_overwrite_notice(name, path) + "\n";
  out.out += "\u2713 added MCP server `" + name + "` to " + path.string() + " (" +
             std::string(mcp::mcp_scope_label(scope)) + " scope)\n";
  return 0;
}

// Takes the entry from the options and prompts for what is missing. The name, --env and --header
// are checked before the command or url is asked for, so a typing mistake there does not cost the
// user that answer.
RunResult add(const McpAdd& args, const McpCommandPlaces& at, CommandOutput& out) {
  if (auto ok = mcp::validate_mcp_server_name(args.name); !ok) return mcp_failure(ok.error());
  mcp::McpTransportKind kind = mcp::McpTransportKind::Stdio;
  if (args.transport) {
    kind = *args.transport;
  } else if (args.command_or_url) {
    const bool url = args.command_or_url->starts_with("http://") || args.command_or_url->starts_with("https://");
    kind = url ? mcp::McpTransportKind::Http : mcp::McpTransportKind::Stdio;
  } else {
    auto chosen = prompt_choice("transport", {"stdio", "http"});
    if (!chosen) return mcp_failure("IO error: " + chosen.error());
    // The choice is an index into the list just given, counted from zero, so 1 is "http".
    // Reordering the list would swap the meaning.
    kind = *chosen == 1 ? mcp::McpTransportKind::Http : mcp::McpTransportKind::Stdio;
  }
  std::map<std::string, std::string> env;
  for (const auto& e : args.env) {
    auto pair = split_pair(e, '=', false);
    if (!pair) return std::unexpected(pair.error());
    // When a key is repeated the last value wins; the headers below follow the same rule.
    env.insert_or_assign(pair->first, pair->second);
  }
  std::map<std::string, std::string> headers;
  for (const auto& h : args.header) {
    auto pair = split_pair(h, ':', true);
    if (!pair) return std::unexpected(pair.error());
    headers.insert_or_assign(pair->first, pair->second);
  }
  std::string target;
  if (args.command_or_url) {
    target = *args.command_or_url;
  } else {
    auto typed = prompt_text(kind == mcp::McpTransportKind::Http ? "url (https://...)" : "command (e.g. npx)");
    if (!typed) return mcp_failure("IO error: " + typed.error());
    target = std::move(*typed);
  }

  McpServerConfig server;
  server.transport = kind;
  // Without options a server starts out as Ask, with a timeout of 30000 ms, which is 30 seconds.
  server.trust = args.trust.value_or(mcp::McpTrust::Ask);
  server.timeout_ms = args.timeout_ms.value_or(30000);
  server.enabled = true;
  // Only the fields of the chosen transport are filled in; those of the other keep their defaults.
  if (kind == mcp::McpTransportKind::Stdio) {
    server.command = target;
    server.args = args.args;
    server.env = std::move(env);
  } else {
    server.url = target;
    server.headers = std::move(headers);
    // Set for every HTTP server, even with no client id or port given, so the entry has an OAuth
    // section with empty values instead of none.
    server.oauth = mcp::McpOAuthConfig{args.client_id, args.callback_port, {}};
  }
  // The same check as add-json's: an entry no session could connect (a plain-http URL off this
  // machine, say) is refused before anything is written.
  if (auto resolved = mcp::mcp_resolve_transport(server); !resolved) return mcp_failure(resolved.error());
  if (auto written = write_entry(at, args.name, args.scope, server, out); !written) return written;

  if (args.verify) {
    // `add` is not gated in run_mcp_command, and `at` is const, so the gate works on a copy. In a
    // folder that is not trusted, a new project server then fails the check as withheld instead of
    // being started.
    McpCommandPlaces verify_at = at;
    gate_project_servers(verify_at, out);
    out.out += "verifying connection...\n";
    // The entry is already on disk by now, so a failed check is reported on stderr but neither
    // undoes the write nor changes the exit code.
    auto verified = mcp_test_server(verify_at, args.name);
    if (verified) {
      out.out += "\u2713 connection verified\n";
    } else {
      out.err += "verification failed: " + verified.error() + "\n";
      out.err += "  config kept; fix and try `pavix mcp test " + args.name + "`\n";
    }
  }
  return 0;
}

// Like `add`, but the whole entry comes from the JSON text: nothing is prompted for and no
// connection is tried. The name, the JSON and the transport must all pass before the file is
// touched.
RunResult add_json(const McpAddJson& args, const McpCommandPlaces& at, CommandOutput& out) {
  if (auto ok = mcp::validate_mcp_server_name(args.name); !ok) return mcp_failure(ok.error());
  auto server = mcp::mcp_server_config_read(args.json);
  if (!server) return mcp_failure("invalid server JSON: " + server.error());
  if (auto resolved = mcp::mcp_resolve_transport(*server); !resolved) return mcp_failure(resolved.error());
  return write_entry(at, args.name, args.scope, *server, out);
}

// ---- remove, reload ---------------------------------------------------------------------------------

RunResult remove(const McpRemove& args, const McpCommandPlaces& at, CommandOutput& out) {
  // Kept from before the edit, because the logout below needs the entry and the config no longer
  // holds it after removal. If the config does not load, the removal goes ahead without a logout.
  std::optional<McpServerConfig> removed_entry;
  if (auto config = load(at, false)) {
    if (auto found = config->servers.find(args.name); found != config->servers.end()) removed_entry = found->second;
  }
  std::vector<McpScope> scopes;
  if (args.scope) {
    scopes.push_back(*args.scope);
  } else {
    // Without --scope the search runs from local to project to user and stops at the first file
    // that had the name. A server present in both local and user therefore takes two calls to
    // remove completely.
    scopes = {McpScope::Local, McpScope::Project, McpScope::User};
  }
  for (McpScope scope : scopes) {
    const fs::path path = mcp::mcp_config_path_for_scope(scope, at.home, at.cwd);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    const ProjectTrust before = check_project_trust(at.home, at.cwd);
    auto removed = mcp::mcp_config_remove_server(path, args.name);
    if (!removed) return mcp_failure(removed.error().to_string());
    if (scope == McpScope::Project) keep_trust_after_own_edit(before, at.home, at.cwd);
    // False means that this file had no such entry, so the next scope is tried.
    if (*removed) {
      out.out += "\u2713 removed `" + args.name + "` from " + path.string() + " (" +
                 std::string(mcp::mcp_scope_label(scope)) + " scope)\n";
      // The result is dropped on purpose: the entry is already gone, and a failed logout should
      // not turn a finished removal into an error.
      if (removed_entry) (void)mcp::mcp_oauth_logout(args.name, *removed_entry, at.home);
      return 0;
    }
  }
  return mcp_failure("MCP server `" + args.name + "` not found in local, project, or user scope");
}

// ---- login, logout -----------------------------------------------------------------------------------

std::expected<McpServerConfig, CliError> configured(const McpCommandPlaces& at, const std::string& name) {
  // The managed folder is left out, so a server defined only there is reported as not found by
  // login and logout.
  auto config = load(at, false);
  if (!config) return std::unexpected(config.error());
  auto found = config->servers.find(name);
  if (found == config->servers.end()) {
    if (is_withheld(at, name)) return mcp_failure(withheld_text(name));
    return mcp_failure("MCP server `" + name + "` not found in config");
  }
  return found->second;
}

RunResult login(const McpLogin& args, const McpCommandPlaces& at, CommandOutput& out) {
  auto server = configured(at, args.name);
  if (!server) return std::unexpected(server.error());
  // The progress lines go out while the sign-in waits for the browser, not with the rest.
  mcp::McpOAuthHooks hooks;
  // Printed straight away, since text added to `out` would appear only after the sign-in had
  // ended, too late for the user to act on it.
  hooks.print = [&](std::string_view text) { (void)print_stdout_text(terminal_text(text, out.terminal)); };
  // Nothing here triggers this token, so the wait ends through the sign-in itself or the callback
  // timeout passed below.
  const async::CancelToken cancel;
  auto signed_in = mcp::mcp_oauth_login(
      std::chrono::duration_cast<std::chrono::milliseconds>(mcp::kOAuthCallbackTimeout), args.name, *server, at.home,
      args.no_browser, args.name, cancel, hooks);
  if (!signed_in) return mcp_failure("login failed: " + signed_in.error().to_string());
  out.out += "\u2713 authorized `" + args.name + "`\n";
  return 0;
}

// Not gated by run_mcp_command, so a token can be cleared for a project's server even in a folder
// that is not trusted.
RunResult logout(const McpLogout& args, const McpCommandPlaces& at, CommandOutput& out) {
  auto server = configured(at, args.name);
  if (!server) return std::unexpected(server.error());
  auto signed_out = mcp::mcp_oauth_logout(args.name, *server, at.home);
  if (!signed_out) return mcp_failure("logout failed: " + signed_out.error().to_string());
  out.out += "\u2713 logged out `" + args.name + "` (cleared stored token)\n";
  return 0;
}

// Deletes the cached schemas first and probes afterwards, so the probe cannot be answered from the
// old files. The config is read in between, which means that a config error leaves the cache
// already cleared.
RunResult reload(const McpCommandPlaces& at, CommandOutput& out) {
  std::size_t removed = 0;
  std::error_code ec;
  // A cache folder that cannot be opened, for instance because it was never made, counts as
  // nothing to remove.
  fs::directory_iterator it(mcp::mcp_schema_cache_dir(at.home), ec);
  if (!ec) {
    // A failed increment turns the iterator into the end iterator, which stops the loop; the check
    // after the loop is what reports that error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return mcp_failure(ec.message());
      if (it->path().extension() != ".json") continue;
      // A separate code keeps the result of the removal apart from the state of the iteration. The
      // first file that cannot be removed ends the command.
      std::error_code rm;
      fs::remove(it->path(), rm);
      if (rm) return mcp_failure(it->path().string() + ": " + rm.message());
      ++removed;
    }
    if (ec) return mcp_failure(ec.message());
  }
  auto config = load(at, false);
  if (!config) return std::unexpected(config.error());
  auto manager = start_mcp_manager(*config, at, McpStartHow::kProbe);
  const auto rows = mcp::mcp_manager_status_snapshot(*manager);
  // The probed number counts the manager's rows whatever their status, so a server that failed to
  // connect is included.
  out.out += "reloaded MCP schema cache: removed " + std::to_string(removed) + ", probed " +
             std::to_string(rows.size()) + " server(s)\n";
  mcp::mcp_manager_shutdown(*manager);
  return 0;
}

}  // namespace

// Shared by every command here that needs a manager. The two modes differ only in full_timeouts,
// which kProbe turns on; the caller shuts the manager down.
std::shared_ptr<mcp::McpManager> start_mcp_manager(const McpConfig& config, const McpCommandPlaces& at,
                                                   McpStartHow how) {
  mcp::McpStartOptions options;
  options.home = at.home;
  options.managed_dir = at.managed;
  options.full_timeouts = how == McpStartHow::kProbe;
  options.own_timeouts = true;
  std::shared_ptr<const SecretStore> secrets = secret_store_from_file(secrets_env_path(at.home));
  // The lambda holds its own shared pointer, so the store stays alive for as long as the manager
  // keeps the callback, well past the end of this function.
  options.secrets = [secrets](std::string_view name) { return secrets->lookup(name); };
  return mcp::mcp_manager_start(config, options);
}

// Makes text that came from a server or a config fit for one line of terminal output. Colour codes
// vanish whole, so ESC "[31mred" followed by a newline becomes "red" and a space.
std::string printable_server_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // ESC and the sequence it starts: CSI up to its final byte, OSC/DCS/... up to BEL or ST,
      // anything else its next byte.
      const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
      // Starts after the ESC and the byte that names its kind. Either can be the last in the text,
      // so j, and later i, may pass the end; the loop conditions compare with < and allow for
      // that.
      std::size_t j = i + 2;
      if (kind == '[') {
        while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
        // Steps over the final byte as well. A sequence that never ends swallows the rest of the
        // text.
        i = j + 1;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        // Stops at BEL or at the ESC of an ESC-backslash pair; an ESC followed by anything else is
        // taken as part of the string.
        while (j < text.size() && text[j] != '\x07' &&
               !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\'))
          ++j;
        // The ESC-backslash ending is two bytes long and BEL is one, so each needs its own step or
        // a stray backslash would be printed.
        i = j < text.size() && text[j] == '\x1b' ? j + 2 : j + 1;
      } else {
        i += 2;
      }
      continue;
    }
    // Decoding comes after the escape check, so malformed bytes show as U+FFFD instead of reaching
    // the terminal raw.
    const base::Utf8Step step = base::utf8_decode_at(text, i);
    const char32_t cp = step.valid ? step.scalar : 0xFFFD;
    // Line breaks become spaces so that a name or message cannot start a line of its own in a
    // table. Tabs are kept. Other control characters are dropped, including U+0080 to U+009F,
    // among which U+009B acts as a one-character start of a CSI sequence on some terminals.
    if (cp == U'\n' || cp == U'\r') {
      out += ' ';
    } else if (cp == U'\t' || !(cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0))) {
      base::utf8_append(out, cp);
    }
    i += static_cast<std::size_t>(step.length);
  }
  return out;
}

// Connects to one server and returns its tool names, ready for printing. Both `mcp test` and `add`
// with verification use it; the caller must have gated `at` first, as no trust check is made here.
std::expected<std::vector<std::string>, std::string> mcp_test_server(const McpCommandPlaces& at,
                                                                     const std::string& name) {
  auto config = mcp::mcp_config_load(at.home, at.cwd, std::nullopt, at.project_file);
  if (!config) return std::unexpected(config.error());
  auto found = config->servers.find(name);
  if (found == config->servers.end()) {
    if (is_withheld(at, name)) return std::unexpected(withheld_text(name));
    return std::unexpected("MCP server `" + name + "` not found");
  }
  // A config with just this entry, so testing one server does not start the others.
  McpConfig only;
  only.servers.emplace(name, found->second);
  auto manager = start_mcp_manager(only, at, McpStartHow::kProbe);
  auto row = row_named(mcp::mcp_manager_status_snapshot(*manager), name);
  if (!row) return std::unexpected(std::string("disabled"));
  // Any status but "ready" is a failure, and the text carries the status together with the last
  // error, or None when there is no detail.
  if (row->status != "ready") {
    mcp::mcp_manager_shutdown(*manager);
    const std::string last = row->detail ? "Some(" + mcp::mcp_debug_quote(printable_server_text(*row->detail)) + ")"
                                         : std::string("None");
    return std::unexpected("server `" + name + "` not ready: " + row->status + " (last_error=" + last + ")");
  }
  std::vector<std::string> tools;
  // The names are copied out before the shutdown, so the result does not depend on the manager.
  for (const auto& tool : mcp::mcp_manager_tools(manager)) tools.push_back(printable_server_text(tool->name()));
  mcp::mcp_manager_shutdown(*manager);
  return tools;
}

// Changes `at` only when the folder's grants do not apply: the project file is then skipped by
// later loads, and the names it would have given are kept so that a lookup can answer "withheld"
// instead of "not found".
void gate_project_servers(McpCommandPlaces& at, CommandOutput& out) {
  const TrustOutcome trust = subcommand_folder_trust(at.home, at.cwd, out);
  if (trust.grants == permissions::ProjectGrants::kApply) return;
  at.project_file = mcp::McpProjectFile::kSkip;
  for (const auto& server : trust.withheld.servers) at.withheld.push_back(server.name);
}

RunResult run_mcp_command(const McpArgs& args, CommandOutput& out) {
  auto at = places();
  if (!at) return std::unexpected(at.error());
  // Commands that start servers, or sign in to one, do not use a project's servers the user did
  // not trust.
  if (std::holds_alternative<McpList>(args.command) || std::holds_alternative<McpGet>(args.command) ||
      std::holds_alternative<McpTest>(args.command) || std::holds_alternative<McpReload>(args.command) ||
      std::holds_alternative<McpLogin>(args.command)) {
    // Add gates its own copy when it verifies, while remove and logout start no server.
    gate_project_servers(*at, out);
  }
  return std::visit(
      [&](const auto& command) -> RunResult {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, McpList>) {
          return list(command, *at, out);
        } else if constexpr (std::is_same_v<T, McpGet>) {
          return get(command, *at, out);
        } else if constexpr (std::is_same_v<T, McpTest>) {
          // Handled here because mcp_test_server returns the tools without printing them, which
          // lets `add` use it as well.
          auto tools = mcp_test_server(*at, command.name);
          if (!tools) return mcp_failure(tools.error());
          out.out += "\u2713 " + command.name + " ready, " + std::to_string(tools->size()) + " tool(s):\n";
          for (const auto& t : *tools) out.out += "  " + t + "\n";
          return 0;
        } else if constexpr (std::is_same_v<T, McpAdd>) {
          return add(command, *at, out);
        } else if constexpr (std::is_same_v<T, McpAddJson>) {
          return add_json(command, *at, out);
        } else if constexpr (std::is_same_v<T, McpRemove>) {
          return remove(command, *at, out);
        } else if constexpr (std::is_same_v<T, McpReload>) {
          return reload(*at, out);
        } else if constexpr (std::is_same_v<T, McpLogin>) {
          return login(command, *at, out);
        } else {
          return logout(command, *at, out);
        }
      },
      args.command);
}

}  // namespace tevra::cli
