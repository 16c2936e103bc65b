#include "core/permissions/settings_faults.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "core/base/levenshtein.h"
#include "core/base/utf8.h"
#include "core/hook_config/matcher.h"
#include "core/json/json_text.h"
#include "core/permissions/rule.h"
#include "core/permissions/rule_meaning.h"
#include "core/permissions/settings.h"

namespace tevra::permissions {
namespace {

constexpr std::array<std::string_view, 4> kTopKeys{"hooks", "permissions", "language", "worktree"};
constexpr std::array<std::string_view, 4> kPermissionKeys{"allow", "ask", "deny", "additional_directories"};
constexpr std::array<std::string_view, 1> kWorktreeKeys{"symlink_directories"};
constexpr std::array<std::string_view, 2> kGroupKeys{"matcher", "hooks"};
constexpr std::string_view kSchemaKey = "$schema";

// The handler kinds in the order of their `type` names and numbers, with their members.
constexpr std::array<std::string_view, 5> kKinds{"command", "http", "mcp_tool", "prompt", "agent"};
constexpr std::array<std::array<std::string_view, 7>, 5> kKindKeys{{
    {"type", "command", "cwd", "timeout_ms", "timeout", "if", ""},
    {"type", "url", "headers", "allowedEnvVars", "timeout_ms", "timeout", "if"},
    {"type", "server", "tool", "timeout_ms", "timeout", "if", ""},
    {"type", "prompt", "model", "timeout_ms", "timeout", "if", ""},
    {"type", "prompt", "model", "timeout_ms", "timeout", "if", ""},
}};
// Where the `if` member of a handler in array form stands: after `type` and the kind's members,
// then `timeout_ms` and `timeout`.
constexpr std::array<std::size_t, 5> kIfAt{5, 6, 5, 5, 5};

std::optional<std::size_t> kind_of(const json::Value* type) {
  if (type == nullptr) return std::nullopt;
  if (type->is_string()) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (type->text == kKinds[i]) return i;
    }
  } else if (type->kind == json::Kind::kUInt && type->uint_value < kKinds.size()) {
    return static_cast<std::size_t>(type->uint_value);
  }
  return std::nullopt;
}

std::span<const std::string_view> kind_keys(std::size_t kind) {
  const auto& keys = kKindKeys[kind];
  const auto end = std::find(keys.begin(), keys.end(), std::string_view());
  return {keys.begin(), end};
}

bool any_kind_has(std::string_view key) {
  return std::any_of(kKindKeys.begin(), kKindKeys.end(), [&](const auto& keys) {
    return !key.empty() && std::find(keys.begin(), keys.end(), key) != keys.end();
  });
}

// Why a rule text cannot take effect as written: the parser's error, or what keeps it from
// covering what it plainly means with the text that would.
std::optional<std::string> rule_text_fault(std::string_view text) {
  auto parsed = parse_permission_rule(text);
  if (!parsed) return parsed.error().to_string();
  auto meaning = permission_rule_meaning_fault(text);
  if (!meaning) return std::nullopt;
  std::string out = "the rule '" + visible_rule_text(base::trim_ws(text)) + "' " + meaning->problem;
  if (meaning->suggestion) out += " (did you mean `" + *meaning->suggestion + "`?)";
  return out;
}

std::string event_fault_text(std::string_view event, const hook_config::HookNameFault& fault) {
  return "`" + visible_rule_text(event) + "` " + fault.to_string();
}

std::string matcher_fault_text(std::string_view matcher, const hook_config::HookNameFault& fault) {
  return "the matcher `" + visible_rule_text(matcher) + "` " + fault.to_string();
}

constexpr std::string_view kEmptyCommand = "the command is empty, so the hook runs nothing";

class FaultWalk {
 public:
  explicit FaultWalk(FaultScope scope) : scope_(scope) {}
  std::vector<SettingsFault> found;

  void top(const json::Value& v) {
    if (v.is_object()) {
      for (const json::Member& m : v.members) {
        if (m.key == "hooks") {
          hooks(m.value);
        } else if (m.key == "permissions") {
          permissions(m.value);
        } else if (m.key == "worktree") {
          keys_only(m.value, "worktree", kWorktreeKeys);
        } else if (m.key != "language" && m.key != kSchemaKey) {
          unknown(m, "", base::closest_key(m.key, kTopKeys));
        }
      }
    } else if (v.is_array()) {
      // By position: hooks, permissions, language, worktree.
      if (!v.items.empty()) hooks(v.items[0]);
      if (v.items.size() > 1) permissions(v.items[1]);
      if (v.items.size() > 3) keys_only(v.items[3], "worktree", kWorktreeKeys);
    }
  }

 private:
  void add(SettingsFault::Kind kind, std::size_t line, const std::string& place, const std::string& text) {
    found.push_back(SettingsFault{kind, "line " + std::to_string(line) + ", in `" + place + "`: " + text});
  }

  void permissions(const json::Value& v) {
    if (v.is_object()) {
      for (const json::Member& m : v.members) {
        if (m.key == "allow" || m.key == "ask" || m.key == "deny") {
          rules(m.value, m.key);
        } else if (m.key != "additional_directories") {
          unknown(m, "permissions", base::closest_key(m.key, kPermissionKeys));
        }
      }
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < 3 && i < v.items.size(); ++i) rules(v.items[i], kPermissionKeys[i]);
    }
  }

  void rules(const json::Value& list, std::string_view name) {
    // A withheld layer's allow rules never take effect.
    if (scope_ == FaultScope::kNarrowingOnly && name == "allow") return;
    if (!list.is_array()) return;
    for (const json::Value& item : list.items) {
      if (!item.is_string()) continue;
      rule(item, SettingsFault::Kind::kRule, "permissions." + std::string(name));
    }
  }

  void rule(const json::Value& text, SettingsFault::Kind kind, const std::string& place) {
    if (auto fault = rule_text_fault(text.text)) add(kind, text.begin.line, place, *fault);
  }

  void hooks(const json::Value& v) {
    if (scope_ == FaultScope::kNarrowingOnly || !v.is_object()) return;
    for (const json::Member& event : v.members) {
      if (auto fault = hook_config::hook_event_fault(event.key)) {
        add(SettingsFault::Kind::kHook, event.key_end.line, "hooks", event_fault_text(event.key, *fault));
      }
      if (!event.value.is_array()) continue;
      for (std::size_t g = 0; g < event.value.items.size(); ++g) {
        group(event.key, event.value.items[g], "hooks." + event.key + "[" + std::to_string(g) + "]");
      }
    }
  }

  void group(const std::string& event, const json::Value& v, const std::string& place) {
    const json::Value* matcher = nullptr;
    const json::Value* handlers = nullptr;
    if (v.is_object()) {
      near_keys(v, place, kGroupKeys);
      matcher = v.find("matcher");
      handlers = v.find("hooks");
    } else if (v.is_array()) {
      if (!v.items.empty()) matcher = &v.items[0];
      if (v.items.size() > 1) handlers = &v.items[1];
    }
    if (matcher != nullptr && matcher->is_string()) {
      if (auto fault = hook_config::hook_matcher_fault(event, matcher->text)) {
        add(SettingsFault::Kind::kHook, matcher->begin.line, place + ".matcher",
            matcher_fault_text(matcher->text, *fault));
      }
    }
    if (handlers == nullptr || !handlers->is_array()) return;
    for (std::size_t h = 0; h < handlers->items.size(); ++h) {
      handler(handlers->items[h], place + ".hooks[" + std::to_string(h) + "]");
    }
  }

  void handler(const json::Value& v, const std::string& place) {
    const json::Value* condition = nullptr;
    const json::Value* command = nullptr;
    std::optional<std::size_t> kind;
    if (v.is_object()) {
      kind = kind_of(v.find("type"));
      if (kind) near_keys(v, place, kind_keys(*kind));
      condition = v.find("if");
      command = v.find("command");
    } else if (v.is_array() && !v.items.empty()) {
      kind = kind_of(&v.items[0]);
      if (kind && kIfAt[*kind] < v.items.size()) condition = &v.items[kIfAt[*kind]];
      if (v.items.size() > 1) command = &v.items[1];
    }
    if (kind == 0 && command != nullptr && command->is_string() && base::trim_ws(command->text).empty()) {
      add(SettingsFault::Kind::kHook, command->begin.line, place + ".command", std::string(kEmptyCommand));
    }
    // Blank runs the handler on every call, as the hook format says.
    if (condition == nullptr || !condition->is_string() || base::trim_ws(condition->text).empty()) return;
    rule(*condition, SettingsFault::Kind::kHookCondition, place + ".if");
  }

  // A hook's member no kind knows, near one the object lacks: `matchr` for `matcher`, `iff` and
  // `If` for `if`. Others are the comments the hook format allows.
  void near_keys(const json::Value& v, const std::string& place, std::span<const std::string_view> own) {
    for (const json::Member& m : v.members) {
      if (std::find(own.begin(), own.end(), m.key) != own.end() || any_kind_has(m.key)) continue;
      auto near = base::closest_name(m.key, own);
      if (near && v.find(*near) == nullptr) unknown(m, place, near);
    }
  }

  void keys_only(const json::Value& v, std::string_view table, std::span<const std::string_view> known) {
    if (!v.is_object()) return;
    for (const json::Member& m : v.members) {
      if (std::find(known.begin(), known.end(), m.key) == known.end()) {
        unknown(m, table, base::closest_key(m.key, known));
      }
    }
  }

  void unknown(const json::Member& m, std::string_view table, const std::optional<std::string>& near) {
    std::string text = "line " + std::to_string(m.key_end.line) + ": unknown key `" + m.key + "`";
    text += table.empty() ? std::string(" at the top level") : " in `" + std::string(table) + "`";
    if (near) text += " (did you mean `" + *near + "`?)";
    found.push_back(SettingsFault{SettingsFault::Kind::kUnknownKey, std::move(text)});
  }

  FaultScope scope_;
};

}  // namespace

std::vector<SettingsFault> settings_text_faults(std::string_view text, FaultScope scope) {
  if (!settings_json_from_str(text)) return {};
  auto tree = json::parse_json_text(text);
  if (!tree) return {};
  FaultWalk walk(scope);
  walk.top(*tree);
  return std::move(walk.found);
}

std::vector<SettingsFault> hooks_faults(const hook_config::HooksConfig& hooks) {
  std::vector<SettingsFault> out;
  auto add = [&](SettingsFault::Kind kind, const std::string& place, const std::string& text) {
    out.push_back(SettingsFault{kind, "in `" + place + "`: " + text});
  };
  for (const auto& [event, groups] : hooks.events) {
    if (auto fault = hook_config::hook_event_fault(event)) {
      add(SettingsFault::Kind::kHook, "hooks", event_fault_text(event, *fault));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::string place = "hooks." + event + "[" + std::to_string(g) + "]";
      if (auto fault = hook_config::hook_matcher_fault(event, groups[g].matcher)) {
        add(SettingsFault::Kind::kHook, place + ".matcher", matcher_fault_text(groups[g].matcher, *fault));
      }
      for (std::size_t h = 0; h < groups[g].hooks.size(); ++h) {
        const hook_config::RawHookHandler& handler = groups[g].hooks[h];
        const std::string at = place + ".hooks[" + std::to_string(h) + "]";
        const auto* command = std::get_if<hook_config::CommandHook>(&handler);
        if (command != nullptr && base::trim_ws(command->command).empty()) {
          add(SettingsFault::Kind::kHook, at + ".command", std::string(kEmptyCommand));
        }
        const std::optional<std::string>& condition = hook_config::hook_if_condition(handler);
        if (!condition || base::trim_ws(*condition).empty()) continue;
        if (auto fault = rule_text_fault(*condition)) add(SettingsFault::Kind::kHookCondition, at + ".if", *fault);
      }
    }
  }
  return out;
}

}  // namespace tevra::permissions
