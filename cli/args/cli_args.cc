/*
 * Turns the parser's string matches into typed records, and records back into the words that name
 * a subcommand. Parsing runs downwards: the command line becomes Matches, the root options fill
 * Cli, and a named subcommand goes to a builder for its group, which reads its own nested Matches.
 * A failure travels back up as a RecordError through std::expected until the entry point turns it
 * into exit code 2. The option ids and subcommand names used here as plain strings have to agree
 * with the command tree the parser works from, since the compiler cannot check them. The records
 * own their strings, so they outlive the Matches they came from.
 */
#include "cli/args/cli_args.h"

#include <charconv>
#include <type_traits>
#include <utility>

#include "cli/args/cli_definition.h"
#include "core/base/version.h"

namespace tevra::cli {
namespace {

using args::Matches;

// Shorthand for the builders: a record, or the message that explains why there is none.
template <class T>
using Result = std::expected<T, RecordError>;

// Returns only the error half, so it converts to a Result of whatever type the calling builder
// has. The id is the internal one, for example "max_files" with an underscore, not the option as
// typed.
std::unexpected<RecordError> missing(std::string_view id) {
  return std::unexpected(RecordError{"the following required argument was not provided: " + std::string(id)});
}

// The last resort of each chain of name comparisons. A subcommand added to the command tree but
// not to its builder ends up here, or at a required value that the builder reads first.
std::unexpected<RecordError> unrecognized(std::string_view name) {
  return std::unexpected(RecordError{"the subcommand '" + std::string(name) + "' wasn't recognized"});
}

// An empty string counts as provided; only an absent value is an error.
Result<std::string> need(const Matches& m, std::string_view id) {
  if (auto v = m.value(id)) return *v;
  return missing(id);
}

// Numbers were checked by the parser; a leading plus sign is allowed there.
template <class T>
std::optional<T> number(const std::optional<std::string>& text) {
  // An absent value and text that does not convert both give nullopt, so a caller cannot tell them
  // apart.
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // std::from_chars takes no leading plus, so "+20" would fail without this step. Only one sign is
  // dropped: "++20" still fails, and a lone "+" leaves empty text, which fails too.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both checks are needed. The error code catches empty text and overflow, such as "70000" for a
  // 16-bit type; the end pointer catches trailing characters, since "12x" converts to 12 and stops
  // at the "x".
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// For values the record cannot do without. Text that does not fit T is reported with the same "not
// provided" message as an absent value.
template <class T>
Result<T> need_number(const Matches& m, std::string_view id) {
  auto v = number<T>(m.value(id));
  if (!v) return missing(id);
  return *v;
}

// The path is taken as written: it is not made absolute, and nothing checks that it exists.
std::optional<std::filesystem::path> path_of(const Matches& m, std::string_view id) {
  if (auto v = m.value(id)) return std::filesystem::path(*v);
  return std::nullopt;
}

// Any word other than "user" and "project" means Local, so this function cannot report a bad
// scope.
McpScope scope_of(std::string_view s) {
  if (s == "user") return McpScope::User;
  if (s == "project") return McpScope::Project;
  return McpScope::Local;
}

// The nested subcommand's matches, or the "subcommand is required" failure.
Result<std::pair<std::string, const Matches*>> nested(const Matches& m) {
  // The name and the pointer are tested together because callers dereference the pointer without a
  // test of their own.
  if (m.subcommand_name.empty() || !m.subcommand) {
    return std::unexpected(RecordError{"a subcommand is required but one was not provided"});
  }
  // The pointer is borrowed from m, which must outlive its use. The builders read from it before
  // they return and do not store it.
  return std::pair<std::string, const Matches*>(m.subcommand_name, m.subcommand.get());
}

// Kind stays optional here: without it the record holds nullopt, which leaves the choice to the
// command that reads it.
Result<DiscoveryArgs> discovery_record(const Matches& m) {
  auto sub = nested(m);
  if (!sub) return std::unexpected(sub.error());
  if (sub->first == "list") return DiscoveryArgs{DiscoveryList{sub->second->value("kind")}};
  return unrecognized(sub->first);
}

// The limit must be among the matches: the default of 20 in TasksList is not a fallback here,
// because the record is always built with an explicit value.
Result<TasksArgs> tasks_record(const Matches& m) {
  auto sub = nested(m);
  if (!sub) return std::unexpected(sub.error());
  const Matches& s = *sub->second;
  if (sub->first == "list") {
    auto limit = need_number<std::uint64_t>(s, "limit");
    if (!limit) return std::unexpected(limit.error());
    return TasksArgs{TasksList{*limit}};
  }
  if (sub->first == "show") {
    auto id = need(s, "id");
    if (!id) return std::unexpected(id.error());
    return TasksArgs{TasksShow{*id}};
  }
  return unrecognized(sub->first);
}

// Dispatches on the nested name; list is settled first because it is the only case that takes no
// session.
Result<SessionsArgs> sessions_record(const Matches& m) {
  auto sub = nested(m);
  if (!sub) return std::unexpected(sub.error());
  const Matches& s = *sub->second;
  if (sub->first == "list") {
    auto limit = need_number<std::uint64_t>(s, "limit");
    if (!limit) return std::unexpected(limit.error());
    return SessionsArgs{SessionsList{*limit}};
  }
  // Shared by the remaining cases, and read before their names are compared. An unknown name
  // without a session is therefore reported as a missing session.
  auto session = need(s, "session");
  if (!session) return std::unexpected(session.error());
  if (sub->first == "checkpoints") return SessionsArgs{SessionsCheckpoints{*session, s.flag("json")}};
  if (sub->first == "rewind") {
    auto checkpoint = need(s, "checkpoint");
    if (!checkpoint) return std::unexpected(checkpoint.error());
    // An absent mode and any word other than "code" or "both" end as Conversation.
    const std::string mode = s.value("mode").value_or("conversation");
    const RewindMode rm = mode == "code"   ? RewindMode::Code
                          : mode == "both" ? RewindMode::Both
                                           : RewindMode::Conversation;
    return SessionsArgs{SessionsRewind{*session, *checkpoint, rm, s.flag("json")}};
  }
  return unrecognized(sub->first);
}

// The one group besides plugins with a second level: search carries its own subcommand, so its
// matches go through nested once more.
Result<IndexArgs> index_record(const Matches& m) {
  auto sub = nested(m);
  if (!sub) return std::unexpected(sub.error());
  const Matches& s = *sub->second;
  const std::string& name = sub->first;
  if (name == "build") {
    // The file limit is optional, so text that does not convert gives the same nullopt as no limit
    // at all, without an error.
    return IndexArgs{IndexBuild{path_of(s, "path"), s.flag("background"), s.flag("quiet"), s.value("lang"),
                                number<std::uint64_t>(s.value("max_files"))}};
  }
  if (name == "sync") return IndexArgs{IndexSync{s.flag("force_full")}};
  if (name == "status") return IndexArgs{IndexStatus{s.flag("json")}};
  if (name == "clear") return IndexArgs{IndexClear{s.flag("yes")}};
  if (name == "gc") return IndexArgs{IndexGc{s.flag("dry_run")}};
  if (name == "search") {
    auto inner = nested(s);
    if (!inner) return std::unexpected(inner.error());
    const Matches& x = *inner->second;
    // Handled before the shared lookup below because a skeleton takes a number and has neither a
    // name nor a file.
    if (inner->first == "skeleton") {
      auto budget = need_number<std::uint64_t>(x, "budget");
      if (!budget) return std::unexpected(budget.error());
      return IndexArgs{IndexSearch{IndexSearchSkeleton{*budget}}};
    }
    // Outline stores its argument under "file", the others under "name". Asking for the wrong id
    // would report a missing argument even though the user gave one.
    const std::string_view id = inner->first == "outline" ? "file" : "name";
    auto value = need(x, id);
    if (!value) return std::unexpected(value.error());
    if (inner->first == "def") return IndexArgs{IndexSearch{IndexSearchDef{*value}}};
    if (inner->first == "callers") return IndexArgs{IndexSearch{IndexSearchCallers{*value}}};
    if (inner->first == "outline") return IndexArgs{IndexSearch{IndexSearchOutline{*value}}};
    return unrecognized(inner->first);
  }
  return unrecognized(name);
}

// List and reload must return before the server name is read, since they have none; every later
// case needs it.
Result<McpArgs> mcp_record(const Matches& m) {
  auto sub = nested(m);
  if (!sub) return std::unexpected(sub.error());
  const Matches& s = *sub->second;
  const std::string& name = sub->first;
  if (name == "list") return McpArgs{McpList{s.flag("tools")}};
  if (name == "reload") return McpArgs{McpReload{}};
  auto server = need(s, "name");
  if (!server) return std::unexpected(server.error());
  if (name == "get") return McpArgs{McpGet{*server}};
  if (name == "test") return McpArgs{McpTest{*server}};
  if (name == "logout") return McpArgs{McpLogout{*server}};
  if (name == "login") return McpArgs{McpLogin{*server, s.flag("no_browser")}};
  if (name == "remove") {
    // Stays empty when no scope was given, unlike in add and add-json, where absence becomes
    // Local. The reader of the record can so tell "not stated" from an explicit "local".
    std::optional<McpScope> scope;
    if (auto v = s.value("scope")) scope = scope_of(*v);
    return McpArgs{McpRemove{*server, scope}};
  }
  if (name == "add-json") {
    auto json = need(s, "json");
    if (!json) return std::unexpected(json.error());
    return McpArgs{McpAddJson{*server, *json, scope_of(s.value("scope").value_or("local"))}};
  }
  if (name == "add") {
    // Filled field by field because most parts are optional. Transport and trust are set only when
    // given, so nullopt means the user did not choose.
    McpAdd add;
    add.name = *server;
    add.command_or_url = s.value("command_or_url");
    add.args = s.values("args");
    if (auto t = s.value("transport")) add.transport = *t == "http" ? McpTransportKind::Http : McpTransportKind::Stdio;
    add.scope = scope_of(s.value("scope").value_or("local"));
    add.env = s.values("env");
    add.header = s.values("header");
    add.client_id = s.value("client_id");
    // The 16-bit type sets the upper bound: "8080" gives 8080, while "70000" overflows and leaves
    // the port empty.
    add.callback_port = number<std::uint16_t>(s.value("callback_port"));
    if (auto t = s.value("trust")) {
      // Words other than "always" and "never" become Ask; this runs only when a trust value was
      // given.
      add.trust = *t == "always" ? McpTrust::Always : *t == "never" ? McpTrust::Never : McpTrust::Ask;
    }
    add.timeout_ms = number<std::uint64_t>(s.value("timeout_ms"));
    add.verify = s.flag("verify");
    return McpArgs{std::move(add)};
  }
  return unrecognized(name);
}

// Does not use nested, because here a missing subcommand is valid: it gives a HooksArgs with an
// empty command, not an error.
Result<HooksArgs> hooks_record(const Matches& m) {
  if (m.subcommand_name.empty() || !m.subcommand) return HooksArgs{};
  const Matches& s = *m.subcommand;
  if (m.subcommand_name == "list") return HooksArgs{HooksList{}};
  auto event = need(s, "event");
  if (!event) return std::unexpected(event.error());
  if (m.subcommand_name == "show") return HooksArgs{HooksShow{*event}};
  if (m.subcommand_name == "test") return HooksArgs{HooksTest{*event, s.value("tool")}};
  return unrecognized(m.subcommand_name);
}

// The marketplace branch has a further level and must return before the shared lookup at the end,
// which expects a single value on this level.
Result<PluginArgs> plugin_record(const Matches& m) {
  auto sub = nested(m);
  if (!sub) return std::unexpected(sub.error());
  const Matches& s = *sub->second;
  const std::string& name = sub->first;
  if (name == "list") return PluginArgs{PluginList{s.flag("json")}};
  if (name == "validate") return PluginArgs{PluginValidate{path_of(s, "path")}};
  if (name == "marketplace") {
    auto inner = nested(s);
    if (!inner) return std::unexpected(inner.error());
    const Matches& x = *inner->second;
    if (inner->first == "list") return PluginArgs{PluginMarketplace{MarketplaceList{x.flag("json")}}};
    if (inner->first == "update") return PluginArgs{PluginMarketplace{MarketplaceUpdate{x.value("name")}}};
    // As with index search, the id depends on the subcommand. List and update have returned by
    // now: list takes no name, and for update the name is optional.
    const std::string_view id = inner->first == "add" ? "source" : "name";
    auto value = need(x, id);
    if (!value) return std::unexpected(value.error());
    if (inner->first == "add") return PluginArgs{PluginMarketplace{MarketplaceAdd{*value}}};
    if (inner->first == "remove") return PluginArgs{PluginMarketplace{MarketplaceRemove{*value}}};
    return unrecognized(inner->first);
  }
  // Install reads "spec", init reads "name", and uninstall, enable and disable read "key". An
  // unknown name also falls to "key", so it can fail as a missing key before it is reported as
  // unrecognized.
  const std::string_view id = name == "install" ? "spec" : name == "init" ? "name" : "key";
  auto value = need(s, id);
  if (!value) return std::unexpected(value.error());
  if (name == "install") return PluginArgs{PluginInstall{*value}};
  if (name == "uninstall") return PluginArgs{PluginUninstall{*value}};
  if (name == "enable") return PluginArgs{PluginEnable{*value}};
  if (name == "disable") return PluginArgs{PluginDisable{*value}};
  if (name == "init") return PluginArgs{PluginInit{*value}};
  return unrecognized(name);
}

// Wraps a group's record into the CliCommand variant and passes an error on unchanged. R is
// deduced from the argument, while the callers spell out T.
template <class T, class R>
Result<CliCommand> lift(Result<R> r) {
  if (!r) return std::unexpected(r.error());
  return CliCommand{std::move(*r)};
}

// The words of nested records, for messages that name the subcommand as typed.
std::string_view word(const DiscoveryList&) { return "list"; }
// Overloads are picked by record type at compile time. Each case of a nested variant needs one, or
// append_words does not compile for it; the text has to be kept equal to the name its builder
// compares with.
std::string_view word(const TasksList&) { return "list"; }
std::string_view word(const TasksShow&) { return "show"; }
std::string_view word(const SessionsList&) { return "list"; }
std::string_view word(const SessionsCheckpoints&) { return "checkpoints"; }
std::string_view word(const SessionsRewind&) { return "rewind"; }
std::string_view word(const IndexBuild&) { return "build"; }
std::string_view word(const IndexSync&) { return "sync"; }
std::string_view word(const IndexStatus&) { return "status"; }
std::string_view word(const IndexSearch&) { return "search"; }
std::string_view word(const IndexSearchDef&) { return "def"; }
std::string_view word(const IndexSearchCallers&) { return "callers"; }
std::string_view word(const IndexSearchOutline&) { return "outline"; }
std::string_view word(const IndexSearchSkeleton&) { return "skeleton"; }
std::string_view word(const IndexClear&) { return "clear"; }
std::string_view word(const IndexGc&) { return "gc"; }
std::string_view word(const McpList&) { return "list"; }
std::string_view word(const McpGet&) { return "get"; }
std::string_view word(const McpTest&) { return "test"; }
std::string_view word(const McpAdd&) { return "add"; }
std::string_view word(const McpAddJson&) { return "add-json"; }
std::string_view word(const McpRemove&) { return "remove"; }
std::string_view word(const McpLogin&) { return "login"; }
std::string_view word(const McpLogout&) { return "logout"; }
std::string_view word(const McpReload&) { return "reload"; }
std::string_view word(const HooksList&) { return "list"; }
std::string_view word(const HooksShow&) { return "show"; }
std::string_view word(const HooksTest&) { return "test"; }
std::string_view word(const PluginList&) { return "list"; }
std::string_view word(const PluginInstall&) { return "install"; }
std::string_view word(const PluginUninstall&) { return "uninstall"; }
std::string_view word(const PluginEnable&) { return "enable"; }
std::string_view word(const PluginDisable&) { return "disable"; }
std::string_view word(const PluginValidate&) { return "validate"; }
std::string_view word(const PluginInit&) { return "init"; }
std::string_view word(const PluginMarketplace&) { return "marketplace"; }
std::string_view word(const MarketplaceAdd&) { return "add"; }
std::string_view word(const MarketplaceList&) { return "list"; }
std::string_view word(const MarketplaceRemove&) { return "remove"; }
std::string_view word(const MarketplaceUpdate&) { return "update"; }
// From here on the words belong to the top-level records, which supply the first word of a path.
std::string_view word(const ConfigArgs&) { return "config"; }
std::string_view word(const CapabilitiesArgs&) { return "capabilities"; }
std::string_view word(const SelectModelArgs&) { return "select-model"; }
std::string_view word(const DiscoveryArgs&) { return "discovery"; }
std::string_view word(const EffortArgs&) { return "effort"; }
std::string_view word(const TasksArgs&) { return "tasks"; }
std::string_view word(const SessionsArgs&) { return "sessions"; }
std::string_view word(const IndexArgs&) { return "index"; }
std::string_view word(const McpArgs&) { return "mcp"; }
std::string_view word(const BgArgs&) { return "bg"; }
std::string_view word(const BgKillArgs&) { return "bg-kill"; }
std::string_view word(const HooksArgs&) { return "hooks"; }
std::string_view word(const PluginArgs&) { return "plugin"; }
std::string_view word(const AcceptChangesArgs&) { return "accept-changes"; }

// Adds this record's word, then descends into its command member if it has one. A PluginArgs
// holding PluginMarketplace holding MarketplaceRemove gives "plugin", then "plugin marketplace",
// then "plugin marketplace remove".
template <class T>
void append_words(std::string& out, const T& record) {
  if (!out.empty()) out += ' ';
  out += word(record);
  // Tells the shapes apart by what the member offers: has_value means an optional variant, as in
  // HooksArgs, and index means a plain one. A record with no such member ends the recursion, and
  // an empty optional adds nothing, so bare hooks gives just "hooks".
  if constexpr (requires { record.command.has_value(); }) {
    if (record.command) std::visit([&](const auto& inner) { append_words(out, inner); }, *record.command);
  } else if constexpr (requires { record.command.index(); }) {
    std::visit([&](const auto& inner) { append_words(out, inner); }, record.command);
  }
}

}  // namespace

// Simple subcommands are built in place; those with nested ones go to their group's builder
// through lift. A new top-level subcommand needs a branch here, a case in CliCommand and a word
// overload.
std::expected<CliCommand, RecordError> make_subcommand_record(std::string_view name, const args::Matches& m) {
  if (name == "config") return CliCommand{ConfigArgs{}};
  if (name == "capabilities") return CliCommand{CapabilitiesArgs{m.flag("json")}};
  if (name == "select-model")
    return CliCommand{SelectModelArgs{m.value("model"), m.value("base_url"), m.value("apikey")}};
  if (name == "discovery") return lift<DiscoveryArgs>(discovery_record(m));
  if (name == "effort") return CliCommand{EffortArgs{m.value("value")}};
  if (name == "tasks") return lift<TasksArgs>(tasks_record(m));
  if (name == "sessions") return lift<SessionsArgs>(sessions_record(m));
  if (name == "index") return lift<IndexArgs>(index_record(m));
  if (name == "mcp") return lift<McpArgs>(mcp_record(m));
  if (name == "bg") return CliCommand{BgArgs{m.value("target")}};
  if (name == "bg-kill") {
    // The pid must fit a signed 32-bit integer; a larger number is reported as a missing argument.
    auto pid = need_number<std::int32_t>(m, "pid");
    if (!pid) return std::unexpected(pid.error());
    return CliCommand{BgKillArgs{*pid}};
  }
  if (name == "hooks") return lift<HooksArgs>(hooks_record(m));
  if (name == "plugin") return lift<PluginArgs>(plugin_record(m));
  if (name == "accept-changes") return CliCommand{AcceptChangesArgs{}};
  return unrecognized(name);
}

// Absent options leave their optional fields empty, so later code can tell "not given" from a
// given value. Only the subcommand part can produce a RecordError here.
std::expected<Cli, RecordError> make_cli_record(const args::Matches& m) {
  Cli cli;
  cli.profile = m.value("profile");
  // The conversion runs only on a given value; otherwise the field keeps its nullopt. Sandbox and
  // approval policy below follow the same pattern.
  if (auto v = m.value("reasoning_effort")) cli.reasoning_effort = config::reasoning_effort_from_string(*v);
  cli.yolo = m.flag("yolo");
  cli.accept_edits = m.flag("accept_edits");
  if (auto v = m.value("sandbox")) cli.sandbox = config::sandbox_mode_from_string(*v);
  if (auto v = m.value("approval_policy")) cli.approval_policy = config::approval_policy_from_string(*v);
  for (const auto& p : m.values("writable_roots")) cli.writable_roots.emplace_back(p);
  for (const auto& p : m.values("plugin_dir")) cli.plugin_dir.emplace_back(p);
  cli.plan = m.flag("plan");
  cli.agent = m.value("agent");
  cli.project_key = m.value("project_key");
  cli.prompt = m.value("prompt");
  cli.no_memory_update = m.flag("no_memory_update");
  cli.no_self_check = m.flag("no_self_check");
  cli.no_admission_yield = m.flag("no_admission_yield");
  cli.bare = m.flag("bare");
  cli.no_tools = m.flag("no_tools");
  cli.final_answer_tool = m.flag("final_answer_tool");
  cli.no_memory = m.flag("no_memory");
  cli.language = m.value("language");
  cli.system_prompt = m.value("system_prompt");
  cli.append_system_prompt = m.value("append_system_prompt");
  cli.verbose = m.flag("verbose");
  cli.settings = m.value("settings");
  cli.sse = m.flag("sse");
  cli.no_session = m.flag("no_session");
  cli.continue_session = m.flag("continue_session");
  cli.resume = m.value("resume");
  cli.session = m.value("session");
  // No subcommand is a normal outcome and leaves command empty. When one is named, its failure
  // fails the whole record, so a caller never gets a Cli with its subcommand silently dropped.
  if (!m.subcommand_name.empty() && m.subcommand) {
    auto command = make_subcommand_record(m.subcommand_name, *m.subcommand);
    if (!command) return std::unexpected(command.error());
    cli.command = std::move(*command);
  }
  return cli;
}

std::variant<Cli, args::ParseExit> parse_cli(const std::vector<std::string>& argv) {
  // A version query alone is answered before the command tree is built, which is most of its
  // time; the answer is the one the parser gives.
  if (argv.size() == 2 && (argv[1] == "--version" || argv[1] == "-V")) {
    // Size 2 means the program path plus exactly one argument; a version flag among other
    // arguments takes the full parse. The text must stay in step with what the parser prints for
    // the same flag.
    return args::ParseExit{
        0, args::program_name(argv, "pavix") + " " + std::string(base::product_version_string()) + "\n", ""};
  }
  const args::CommandDef root = build_root_command();
  auto parsed = args::parse_command_line(root, argv, base::product_version_string());
  // Covers help, version and usage errors. It has to come before the std::get below, which throws
  // if the variant holds another case.
  if (auto* exit = std::get_if<args::ParseExit>(&parsed)) return std::move(*exit);
  auto cli = make_cli_record(std::get<args::Matches>(parsed));
  if (!cli) {
    // Exit code 2 with the text in the last field, where the version answer above leaves an empty
    // string and fills the middle one instead.
    return args::ParseExit{2, "", "error: " + cli.error().message + "\n\nFor more information, try '--help'.\n"};
  }
  return std::move(*cli);
}

// Starts from an empty string, so the first word gets no leading space. The result comes from the
// record's types alone: option values and arguments do not appear in it.
std::string subcommand_path(const CliCommand& command) {
  std::string out;
  std::visit([&](const auto& record) { append_words(out, record); }, command);
  return out;
}

}  // namespace tevra::cli
