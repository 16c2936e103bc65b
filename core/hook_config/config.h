// The `hooks` value of a settings file or a plugin's hooks file: event name to matcher groups to
// handlers. Reading it checks every handler, so one bad handler fails the whole file. Used by the
// settings loader, the plugin loader, the hook runner and the `hooks` subcommand.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.h"

namespace tevra::hook_config {

// Each kind keeps `timeout_ms` as its one time limit: when read, `timeout` (seconds) is folded
// into it where `timeout_ms` is absent, and `timeout` is then always empty.
struct CommandHook {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> if_condition;  // the `if` member, a permission rule text
  bool operator==(const CommandHook&) const = default;
};

struct HttpHook {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::vector<std::string>> allowed_env_vars;  // `allowedEnvVars`
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> if_condition;
  bool operator==(const HttpHook&) const = default;
};

struct McpToolHook {
  std::string server;
  std::string tool;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> if_condition;
  bool operator==(const McpToolHook&) const = default;
};

struct PromptHook {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> if_condition;
  bool operator==(const PromptHook&) const = default;
};

// Accepted and kept; never run.
struct AgentHook {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> if_condition;
  bool operator==(const AgentHook&) const = default;
};

// Alternatives in the order of their `type` names: command, http, mcp_tool, prompt, agent.
struct RawHookHandler : std::variant<CommandHook, HttpHook, McpToolHook, PromptHook, AgentHook> {
  using variant::variant;
  bool operator==(const RawHookHandler&) const = default;
};

// The handler's time limit in milliseconds; none means the kind's default.
std::optional<std::uint64_t> hook_time_limit_ms(const RawHookHandler& handler);
// The `if` condition text, when the handler has one.
const std::optional<std::string>& hook_if_condition(const RawHookHandler& handler);

struct HookMatcherGroup {
  std::string matcher;  // empty matches everything
  std::vector<RawHookHandler> hooks;
  // Not part of the file: the group came from a project's own settings file, so its handlers run
  // without the variables that secrets.env put into our environment.
  bool from_project = false;
  bool operator==(const HookMatcherGroup&) const = default;
};

struct HooksConfig {
  std::map<std::string, std::vector<HookMatcherGroup>> events;
  bool operator==(const HooksConfig&) const = default;
};

// For every event of `later`, its groups appended after `earlier`'s; nothing removed.
HooksConfig hooks_config_merge(HooksConfig earlier, const HooksConfig& later);

// A `hooks` value already parsed (inside a settings file): errors carry the reader's family and
// positions, inside the object the position of its end.
json::ReadResult<HooksConfig> hooks_config_from_value(json::Reader& reader, const json::Value& value);
// A whole JSON text holding a `hooks` value (a plugin's hooks file).
json::ReadResult<HooksConfig> hooks_config_from_json_text(std::string_view text);

}  // namespace tevra::hook_config

namespace tevra::json {

template <>
struct Describe<hook_config::CommandHook> {
  using T = hook_config::CommandHook;
  static constexpr std::string_view name = "Command";
  static inline const auto fields = std::tuple{field("command", &T::command), field("cwd", &T::cwd, omit_if_none),
                                               field("timeout_ms", &T::timeout_ms, omit_if_none),
                                               field("timeout", &T::timeout, omit_if_none),
                                               field("if", &T::if_condition, omit_if_none)};
};

template <>
struct Describe<hook_config::HttpHook> {
  using T = hook_config::HttpHook;
  static constexpr std::string_view name = "Http";
  static inline const auto fields = std::tuple{field("url", &T::url),
                                               field("headers", &T::headers, omit_if_none),
                                               field("allowedEnvVars", &T::allowed_env_vars, omit_if_none),
                                               field("timeout_ms", &T::timeout_ms, omit_if_none),
                                               field("timeout", &T::timeout, omit_if_none),
                                               field("if", &T::if_condition, omit_if_none)};
};

template <>
struct Describe<hook_config::McpToolHook> {
  using T = hook_config::McpToolHook;
  static constexpr std::string_view name = "McpTool";
  static inline const auto fields = std::tuple{
      field("server", &T::server), field("tool", &T::tool), field("timeout_ms", &T::timeout_ms, omit_if_none),
      field("timeout", &T::timeout, omit_if_none), field("if", &T::if_condition, omit_if_none)};
};

template <>
struct Describe<hook_config::PromptHook> {
  using T = hook_config::PromptHook;
  static constexpr std::string_view name = "Prompt";
  static inline const auto fields = std::tuple{field("prompt", &T::prompt), field("model", &T::model, omit_if_none),
                                               field("timeout_ms", &T::timeout_ms, omit_if_none),
                                               field("timeout", &T::timeout, omit_if_none),
                                               field("if", &T::if_condition, omit_if_none)};
};

template <>
struct Describe<hook_config::AgentHook> {
  using T = hook_config::AgentHook;
  static constexpr std::string_view name = "Agent";
  static inline const auto fields = std::tuple{field("prompt", &T::prompt), field("model", &T::model, omit_if_none),
                                               field("timeout_ms", &T::timeout_ms, omit_if_none),
                                               field("timeout", &T::timeout, omit_if_none),
                                               field("if", &T::if_condition, omit_if_none)};
};

template <>
struct Describe<hook_config::RawHookHandler> {
  static constexpr std::string_view name = "RawHookHandler";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 5> tags{"command", "http", "mcp_tool", "prompt", "agent"};
  static constexpr bool tag_accepts_index = true;
};

template <>
struct Describe<hook_config::HookMatcherGroup> {
  using T = hook_config::HookMatcherGroup;
  static constexpr std::string_view name = "HookMatcherGroup";
  static inline const auto fields = std::tuple{field("matcher", &T::matcher, defaulted),
                                               field("hooks", &T::hooks, defaulted)};
};

// An object read whole first: every error inside it reports the position of its end. A repeated
// event name replaces the earlier list.
template <>
struct Codec<hook_config::HooksConfig> {
  static std::string expecting() { return "struct HooksConfig"; }
  static Status read(Reader& r, const Value& v, hook_config::HooksConfig& out) {
    auto got = hook_config::hooks_config_from_value(r, v);
    if (!got) return std::unexpected(std::move(got.error()));
    out = std::move(*got);
    return {};
  }
  static void write(Writer& w, const hook_config::HooksConfig& v) {
    Codec<std::map<std::string, std::vector<hook_config::HookMatcherGroup>>>::write(w, v.events);
  }
};

}  // namespace tevra::json
