// The parsed command line: the root record Cli with one field per root option, and the
// subcommand record CliCommand with one case per subcommand. Built from the parser's matches;
// the entry, the session roads and the subcommands read these and never the raw arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args/parser.h"
#include "core/config/config.h"
#include "core/mcp/config.h"

namespace tevra::cli {

// The values of `sessions rewind --mode` (the session store's rewind scopes).
enum class RewindMode { Code, Conversation, Both };
// The values of `mcp add --transport` and `--trust` (the MCP client's enumerations).
using McpTransportKind = mcp::McpTransportKind;
using McpTrust = mcp::McpTrust;
// Where `mcp add` writes a server and where `mcp remove` looks for it.
using McpScope = mcp::McpConfigScope;

struct ConfigArgs {};
struct CapabilitiesArgs {
  bool json = false;
};
struct SelectModelArgs {
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> apikey;
};
struct DiscoveryList {
  std::optional<std::string> kind;
};
struct DiscoveryArgs {
  std::variant<DiscoveryList> command;
};
struct EffortArgs {
  std::optional<std::string> value;
};

struct TasksList {
  std::uint64_t limit = 20;
};
struct TasksShow {
  std::string id;
};
struct TasksArgs {
  std::variant<TasksList, TasksShow> command;
};

struct SessionsList {
  std::uint64_t limit = 20;
};
struct SessionsCheckpoints {
  std::string session;
  bool json = false;
};
struct SessionsRewind {
  std::string session;
  std::string checkpoint;
  RewindMode mode = RewindMode::Conversation;
  bool json = false;
};
struct SessionsArgs {
  std::variant<SessionsList, SessionsCheckpoints, SessionsRewind> command;
};

struct IndexBuild {
  std::optional<std::filesystem::path> path;
  bool background = false;
  bool quiet = false;
  std::optional<std::string> lang;
  std::optional<std::uint64_t> max_files;
};
struct IndexSync {
  bool force_full = false;
};
struct IndexStatus {
  bool json = false;
};
struct IndexSearchDef {
  std::string name;
};
struct IndexSearchCallers {
  std::string name;
};
struct IndexSearchOutline {
  std::filesystem::path file;
};
struct IndexSearchSkeleton {
  std::uint64_t budget = 1000;
};
struct IndexSearch {
  std::variant<IndexSearchDef, IndexSearchCallers, IndexSearchOutline, IndexSearchSkeleton> command;
};
struct IndexClear {
  bool yes = false;
};
struct IndexGc {
  bool dry_run = false;
};
struct IndexArgs {
  std::variant<IndexBuild, IndexSync, IndexStatus, IndexSearch, IndexClear, IndexGc> command;
};

struct McpList {
  bool tools = false;
};
struct McpGet {
  std::string name;
};
struct McpTest {
  std::string name;
};
struct McpAdd {
  std::string name;
  std::optional<std::string> command_or_url;
  std::vector<std::string> args;
  std::optional<McpTransportKind> transport;
  McpScope scope = McpScope::Local;
  std::vector<std::string> env;
  std::vector<std::string> header;
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> callback_port;
  std::optional<McpTrust> trust;
  std::optional<std::uint64_t> timeout_ms;
  bool verify = false;
};
struct McpAddJson {
  std::string name;
  std::string json;
  McpScope scope = McpScope::Local;
};
struct McpRemove {
  std::string name;
  std::optional<McpScope> scope;
};
struct McpLogin {
  std::string name;
  bool no_browser = false;
};
struct McpLogout {
  std::string name;
};
struct McpReload {};
struct McpArgs {
  std::variant<McpList, McpGet, McpTest, McpAdd, McpAddJson, McpRemove, McpLogin, McpLogout, McpReload> command;
};

struct BgArgs {
  std::optional<std::string> target;
};
struct BgKillArgs {
  std::int32_t pid = 0;
};
// Takes the files pavix obeys as they are after a session that ended without its last look.
struct AcceptChangesArgs {};

struct HooksList {};
struct HooksShow {
  std::string event;
};
struct HooksTest {
  std::string event;
  std::optional<std::string> tool;
};
struct HooksArgs {
  std::optional<std::variant<HooksList, HooksShow, HooksTest>> command;
};

struct PluginList {
  bool json = false;
};
struct PluginInstall {
  std::string spec;
};
struct PluginUninstall {
  std::string key;
};
struct PluginEnable {
  std::string key;
};
struct PluginDisable {
  std::string key;
};
struct PluginValidate {
  std::optional<std::filesystem::path> path;
};
struct PluginInit {
  std::string name;
};
struct MarketplaceAdd {
  std::string source;
};
struct MarketplaceList {
  bool json = false;
};
struct MarketplaceRemove {
  std::string name;
};
struct MarketplaceUpdate {
  std::optional<std::string> name;
};
struct PluginMarketplace {
  std::variant<MarketplaceAdd, MarketplaceList, MarketplaceRemove, MarketplaceUpdate> command;
};
struct PluginArgs {
  std::variant<PluginList, PluginInstall, PluginUninstall, PluginEnable, PluginDisable, PluginValidate, PluginInit,
               PluginMarketplace>
      command;
};

// One case per top-level subcommand, in the order of the help output.
using CliCommand =
    std::variant<ConfigArgs, CapabilitiesArgs, SelectModelArgs, DiscoveryArgs, EffortArgs, TasksArgs, SessionsArgs,
                 IndexArgs, McpArgs, BgArgs, BgKillArgs, HooksArgs, PluginArgs, AcceptChangesArgs>;

struct Cli {
  std::optional<std::string> profile;
  std::optional<config::ReasoningEffort> reasoning_effort;
  bool yolo = false;
  bool accept_edits = false;
  std::optional<config::SandboxMode> sandbox;
  std::optional<config::ApprovalPolicy> approval_policy;
  std::vector<std::filesystem::path> writable_roots;
  std::vector<std::filesystem::path> plugin_dir;
  bool plan = false;
  std::optional<std::string> agent;
  std::optional<std::string> project_key;
  std::optional<std::string> prompt;
  bool no_memory_update = false;
  bool no_self_check = false;
  bool no_admission_yield = false;
  bool bare = false;
  bool no_tools = false;
  bool final_answer_tool = false;
  bool no_memory = false;
  std::optional<std::string> language;
  std::optional<std::string> system_prompt;
  std::optional<std::string> append_system_prompt;
  bool verbose = false;
  std::optional<std::string> settings;
  bool sse = false;
  bool no_session = false;
  bool continue_session = false;
  std::optional<std::string> resume;
  std::optional<std::string> session;

  std::optional<CliCommand> command;
};

// A failure to turn matches into the records; it ends the process like a usage error.
struct RecordError {
  std::string message;  // "the subcommand 'x' wasn't recognized", ...
};

// The CliCommand case of the top-level subcommand `name` and its matches.
std::expected<CliCommand, RecordError> make_subcommand_record(std::string_view name, const args::Matches& matches);

// The root record of a successful parse (with its subcommand when one was named).
std::expected<Cli, RecordError> make_cli_record(const args::Matches& matches);

// Parses the process's arguments (program path first) into Cli, or the outcome that ends the
// process: help and version (exit 0), usage errors (exit 2).
std::variant<Cli, args::ParseExit> parse_cli(const std::vector<std::string>& argv);

// The subcommand's words as typed in usage lines, e.g. "mcp add" or "plugin marketplace remove".
std::string subcommand_path(const CliCommand& command);

}  // namespace tevra::cli
