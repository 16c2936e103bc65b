/*
 * Turns the merged hook settings into the texts of `hooks list` and `hooks show`. The trust
 * decision comes first, because its grants decide how the settings layers are loaded. The hooks
 * are then rendered into a scratch CommandOutput, either as a table with notes on hooks that never
 * run or as the full detail of one event. Only after terminal_text has gone over that scratch text
 * is it appended to the caller's output, while the trust notice goes straight to the caller's
 * `err`.
 */
#include "cli/commands/hooks_listing.h"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "cli/startup/startup_files.h"
#include "core/base/strings.h"
#include "core/hook_config/matcher.h"
#include "core/permissions/settings.h"
#include "core/permissions/settings_faults.h"
#include "core/platform/paths.h"

namespace tevra::cli {
namespace {

using hook_config::AgentHook;
using hook_config::CommandHook;
using hook_config::HttpHook;
using hook_config::McpToolHook;
using hook_config::PromptHook;
using hook_config::RawHookHandler;

constexpr std::uint64_t kPromptDefaultTimeoutMs = 30000;
constexpr std::uint64_t kDefaultTimeoutMs = 60000;
// Appended to a cell before it is padded, so the mark counts towards the column's width.
constexpr std::string_view kNeverRuns = "[never runs]";

// The handler's own limit wins, already in milliseconds: a `timeout` of 5 shows as 5000ms and a
// `timeout_ms` of 1500 as 1500ms. Without one, a prompt hook shows 30000ms and the other kinds
// 60000ms.
std::uint64_t timeout_ms(const RawHookHandler& handler) {
  const std::uint64_t fallback = std::holds_alternative<PromptHook>(handler) ? kPromptDefaultTimeoutMs
                                                                             : kDefaultTimeoutMs;
  return hook_config::hook_time_limit_ms(handler).value_or(fallback);
}

// The result may point into `matcher`, so that string must outlive it.
std::string_view shown_matcher(const std::string& matcher) { return matcher.empty() ? std::string_view("*") : matcher; }

// The short form for the table cell and its notes. Prompt and agent hooks show their model but not
// their prompt, which handler_lines prints. A new hook kind without an overload here does not
// compile.
std::string description(const RawHookHandler& handler) {
  struct Describe {
    std::string operator()(const CommandHook& h) const { return h.command; }
    std::string operator()(const HttpHook& h) const { return "http:" + h.url; }
    std::string operator()(const McpToolHook& h) const { return "mcp_tool:" + h.server + "/" + h.tool; }
    std::string operator()(const PromptHook& h) const { return h.model ? "prompt (model=" + *h.model + ")" : "prompt"; }
    std::string operator()(const AgentHook& h) const { return h.model ? "agent (model=" + *h.model + ")" : "agent"; }
  };
  return std::visit(Describe{}, static_cast<const RawHookHandler::variant&>(handler));
}

// Writes the detail of one handler: first the lines of its kind, then the condition and the time
// limit that the kinds share. The last branch takes whatever is not named before it, so a new hook
// kind needs its own branch or it is treated as an agent hook.
void handler_lines(const RawHookHandler& handler, std::string& o) {
  const std::string indent = "      ";
  const auto& condition = hook_config::hook_if_condition(handler);
  std::visit(
      [&](const auto& h) {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, CommandHook>) {
          o += indent + "command: " + h.command + "\n";
          if (h.cwd) o += indent + "cwd: " + *h.cwd + "\n";
        } else if constexpr (std::is_same_v<T, HttpHook>) {
          o += indent + "http: " + h.url + "\n";
          // Absent and empty headers are treated alike: no line is written.
          if (h.headers && !h.headers->empty()) {
            std::vector<std::string> names;  // the map keeps them in ascending order; values stay hidden
            for (const auto& [name, value] : *h.headers) names.push_back(name);
            o += indent + "headers: " + base::join(names, ", ") + "\n";
          }
          // Names appear in the order of the settings, unlike the sorted header names.
          if (h.allowed_env_vars) o += indent + "allowedEnvVars: " + base::join(*h.allowed_env_vars, ", ") + "\n";
        } else if constexpr (std::is_same_v<T, McpToolHook>) {
          o += indent + "mcp_tool: " + h.server + "/" + h.tool + "\n";
        } else if constexpr (std::is_same_v<T, PromptHook>) {
          o += indent + "prompt: " + h.prompt + "\n";
          if (h.model) o += indent + "model: " + *h.model + "\n";
        } else {
          o += indent + "agent: " + h.prompt + "\n";
          o += indent + "note: never runs: pavix does not run hooks of kind `agent`\n";
          if (h.model) o += indent + "model: " + *h.model + "\n";
        }
      },
      static_cast<const RawHookHandler::variant&>(handler));
  if (condition) o += indent + "if: " + *condition + "\n";
  // Written for every handler, with the default filled in when the settings give no limit.
  o += indent + "timeout: " + std::to_string(timeout_ms(handler)) + "ms\n";
}

}  // namespace

void render_hooks_table(const hook_config::HooksConfig& config, CommandOutput& output,
                        const permissions::FaultContext& context) {
  bool any = false;
  // An event may be present with an empty list, as in `"Stop":[]`, so counting events is not
  // enough; at least one group must exist for the table to be drawn.
  for (const auto& [event, groups] : config.events) any = any || !groups.empty();
  std::string& o = output.out;
  if (!any) {
    o += "(no hooks configured)\n";
    o += "  configure hooks in ~/.pavix/settings.json or <cwd>/.pavix/settings.json\n";
    return;
  }
  // The widths 20, 30 and 40 are repeated where the rows are written and have to change together.
  o += pad_right("EVENT", 20) + " " + pad_right("MATCHER", 30) + " " + pad_right("COMMAND", 40) + " TIMEOUT\n";
  // A hook that never runs is marked in its row and said why below the table, not listed as if
  // it ran.
  std::vector<std::string> notes;
  for (const auto& [event, groups] : config.events) {
    const auto event_fault = hook_config::hook_event_fault(event);
    // One note per event, however many hooks it has, and none when the event has no groups and so
    // no rows.
    if (event_fault && !groups.empty()) notes.push_back("`" + event + "` " + event_fault->to_string());
    for (const auto& group : groups) {
      const auto matcher_fault = permissions::hook_group_matcher_fault(event, group.matcher, context);
      // A group without handlers gives no row, so a note about its matcher would refer to nothing
      // in the table.
      if (matcher_fault && !group.hooks.empty()) {
        notes.push_back("the matcher `" + group.matcher + "` of " + event + " " + matcher_fault->to_string());
      }
      const std::string marked_event = event_fault ? event + " " + std::string(kNeverRuns) : event;
      const std::string marked_matcher = matcher_fault ? group.matcher + " " + std::string(kNeverRuns)
                                                       : std::string(shown_matcher(group.matcher));
      for (const auto& handler : group.hooks) {
        std::string shown = description(handler);
        // A handler is judged on its own only when its event and matcher are sound; otherwise its
        // row is already marked and explained.
        if (!event_fault && !matcher_fault) {
          if (auto fault = permissions::hook_handler_fault(event, group.matcher, handler, context)) {
            // The note quotes the hook before the mark is added to `shown`; the other way round
            // the mark would become part of the quoted name.
            notes.push_back("the hook `" + shown + "` of " + event + " never runs as written: " + *fault);
            shown += " " + std::string(kNeverRuns);
          }
        }
        // pad_right never cuts, so a cell that is too long pushes the rest of its row to the
        // right: `PreToolUSE [never runs]` has 23 characters in a column of 20.
        o += pad_right(marked_event, 20) + " " + pad_right(marked_matcher, 30) + " " + pad_right(shown, 40) + " " +
             std::to_string(timeout_ms(handler)) + "ms\n";
      }
    }
  }
  for (const std::string& note : notes) o += "note: " + note + "\n";
}

void render_hooks_event(const hook_config::HooksConfig& config, std::string_view event, CommandOutput& output) {
  std::string& o = output.out;
  auto it = config.events.find(std::string(event));
  // Only a missing event ends here. One that is present with an empty list goes on and prints a
  // header with `0 group(s)`.
  if (it == config.events.end()) {
    o += "no hooks configured for event '" + std::string(event) + "'\n";
    // With no events at all there are no names to offer, so the second line is left out.
    if (!config.events.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, groups] : config.events) names.push_back(name);
      o += "  configured events: " + base::join(names, ", ") + "\n";
    }
    return;
  }
  const auto& groups = it->second;
  o += "hooks for event '" + std::string(event) + "' (" + std::to_string(groups.size()) + " group(s)):\n\n";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    o += "  group[" + std::to_string(i) + "] matcher: " + std::string(shown_matcher(groups[i].matcher)) + "\n";
    for (std::size_t j = 0; j < groups[i].hooks.size(); ++j) {
      o += "    handler[" + std::to_string(j) + "]:\n";
      handler_lines(groups[i].hooks[j], o);
    }
    o += "\n";
  }
}

namespace {

// Keeps the hooks together with the trust decision they were loaded under, so list_hooks can apply
// the same decision to the MCP servers without taking it again.
struct MergedHooks {
  hook_config::HooksConfig hooks;
  permissions::ProjectGrants grants = permissions::ProjectGrants::kApply;
};

std::expected<MergedHooks, CliError> load_hooks_with_grants(CommandOutput& output, bool may_ask) {
  auto home = platform::home_dir();
  if (!home) return std::unexpected(CliError("no home"));
  auto cwd = working_dir_text();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  // Has to precede the loading, which needs `trust.grants`. A notice it wrote to `output.err`
  // stays there even when the settings then fail to load.
  const TrustOutcome trust = subcommand_folder_trust(*home, std::filesystem::path(*cwd), output, may_ask);
  auto settings = permissions::permissions_load_layered_settings(*home, std::filesystem::path(*cwd), trust.grants);
  if (!settings) return std::unexpected(CliError(settings.error().to_string()));
  return MergedHooks{std::move(settings->hooks), trust.grants};
}

}  // namespace

// For callers that need only the hooks; the trust decision is dropped.
std::expected<hook_config::HooksConfig, CliError> load_merged_hooks(CommandOutput& output, bool may_ask) {
  auto merged = load_hooks_with_grants(output, may_ask);
  if (!merged) return std::unexpected(merged.error());
  return std::move(merged->hooks);
}

std::expected<int, CliError> list_hooks(CommandOutput& output) {
  // A listing runs nothing: it shows what a session would run, and what it would leave out.
  auto merged = load_hooks_with_grants(output, false);
  if (!merged) return std::unexpected(merged.error());
  const hook_config::HooksConfig* config = &merged->hooks;
  // `mcp_tool` hooks are judged by the servers a session here would start.
  permissions::FaultContext context;
  // A failure here does not end the listing: `context.mcp` just stays as it was and the table is
  // still drawn.
  if (auto home = platform::home_dir()) {
    if (auto cwd = working_dir_text()) {
      StartupFiles files;
      files.home = *home;
      files.cwd = std::filesystem::path(*cwd);
      if (auto managed = platform::env_nonempty("PAVIX_MANAGED_DIR"))
        files.managed_dir = std::filesystem::path(*managed);
      // The grants the hooks were loaded with, so hooks and servers follow one decision.
      files.project_grants = merged->grants;
      context.mcp = configured_mcp_servers(files);
    }
  }
  CommandOutput table;
  render_hooks_table(*config, table, context);
  // What the read hooks no longer show: an event given twice, members nothing reads.
  if (auto home = platform::home_dir()) {
    if (auto cwd = working_dir_text()) {
      for (const permissions::LayeredFault& f :
           permissions::load_layered_settings(*home, std::filesystem::path(*cwd)).faults) {
        // Faults of other kinds are passed over, since this listing is only about hooks. These
        // notes follow the ones the table wrote itself.
        if (f.fault.kind == permissions::SettingsFault::Kind::kHookShape) {
          table.out += "note: " + f.path.string() + ": " + f.fault.text + "\n";
        }
      }
    }
  }
  // Settings come from the project, which may be anybody's repository.
  output.out += terminal_text(table.out, output.terminal);
  return 0;
}

// Nothing is run, so the trust question is not asked. An event without hooks is an answer, not an
// error: the note is printed and the result is 0.
std::expected<int, CliError> show_hooks(std::string_view event, CommandOutput& output) {
  auto config = load_merged_hooks(output, false);
  if (!config) return std::unexpected(config.error());
  CommandOutput listing;
  render_hooks_event(*config, event, listing);
  output.out += terminal_text(listing.out, output.terminal);
  return 0;
}

}  // namespace tevra::cli
