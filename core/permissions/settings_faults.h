// What a settings file says that a session cannot take as written, though the file reads, each
// named with its line so the start can show it before it takes effect (a headless run stops, the
// front ends ask). Used by the settings layers (settings.h), the start-up check and `pavix config`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_config/config.h"
#include "core/hook_config/matcher.h"
#include "core/permissions/rule_meaning.h"

namespace tevra::permissions {

// A rule text that does not parse (in a rule list, or a hook's `if`), or that parses but cannot
// cover what it plainly means (rule_meaning.h); a key no reading of the file knows (a misspelt
// `deny` would pass as no rules at all; in a hook, one near a key the hook lacks: `matchr`,
// `iff`); a hook under a name that is no event, with a matcher that selects no tool, or whose
// handler cannot run as written. "line 3, in `permissions.deny`: invalid permission rule 'Bash(rm*': unmatched
// parenthesis: missing closing ')'", "line 4: unknown key `denyy` in `permissions` (did you mean
// `deny`?)", "line 2, in `permissions.deny`: the rule 'BASH(rm*)' names no tool: `BASH` (did you
// mean `Bash(rm*)`?)".
struct SettingsFault {
  // kHookShape: what a read `hooks` value no longer shows (an event given twice, a member of a
  // group or handler that nothing reads).
  enum class Kind : std::uint8_t { kRule, kHookCondition, kUnknownKey, kHook, kHookShape };
  Kind kind = Kind::kRule;
  std::string text;
  bool operator==(const SettingsFault&) const = default;
};

// Which parts of a file take effect, so which faults matter: a withheld project layer brings no
// hooks and no allow rules, so faults there change nothing.
enum class FaultScope : std::uint8_t { kWhole, kNarrowingOnly };

// What the checks know of the session beyond the file: the MCP servers it starts with. Without
// them an `mcp_tool` hook and a rule about an MCP tool are judged by their form alone.
struct FaultContext {
  std::optional<McpServersKnown> mcp;
  // Folders a hook's program is found in besides PATH: the plugins' `bin/` folders, which go
  // ahead of PATH for hooks (before the session has set them).
  std::vector<std::filesystem::path> program_dirs;
};

// The faults of one settings text that parses as a SettingsJson (none for one that does not: its
// load fails instead), in the order they stand. A hook's members that are near none it lacks are
// skipped without a word (the hook format lets them carry comments), as are hook conditions on
// events that carry no tool call. "$schema" at the top level is an editor's pointer, not a setting.
std::vector<SettingsFault> settings_text_faults(std::string_view text, FaultScope scope = FaultScope::kWhole,
                                                const FaultContext& context = {});

// The faults of an already read `hooks` value (a plugin's hooks file), without lines: event names,
// matchers, handlers that cannot run, "in `hooks.PreToolUse[0].hooks[1].if`: invalid permission
// rule ...".
std::vector<SettingsFault> hooks_faults(const hook_config::HooksConfig& hooks, const FaultContext& context = {});

// Why a group's matcher selects nothing (hook_config::hook_matcher_fault), or, where the session's
// MCP servers are known, names a server of theirs in another case (`mcp__GitHub__.*` for `github`).
std::optional<hook_config::HookNameFault> hook_group_matcher_fault(std::string_view event, std::string_view matcher,
                                                                   const FaultContext& context = {});

// Why one handler of a read `hooks` value never runs as written, beyond its event and its group's
// matcher (hook_config/matcher.h): a kind pavix does not run (`agent`), an empty command or one
// that is only a comment, a `cwd` that is no folder, a command whose program or script can be seen
// not to start (hook_command_start_fault), a command whose files cannot be placed, an `mcp_tool` hook whose server does
// not start or does not offer its tool, an `http` hook whose address is no http or https URL, a
// time limit too short to start anything, a condition that does not read, cannot cover what it
// says, or that the event or the matcher never lets through. None when it runs.
std::optional<std::string> hook_handler_fault(std::string_view event, std::string_view matcher,
                                              const hook_config::RawHookHandler& handler,
                                              const FaultContext& context = {});

}  // namespace tevra::permissions
