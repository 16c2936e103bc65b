// The process-wide log of refused tool calls that the permissions view lists (newest first, at
// most 20), the redaction of token-like values shown with them, and the session rules offered
// when a shell command needs the user's answer. Used by the tool-call dispatcher and the UI.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/permissions/rule.h"
#include "core/protocol/permission_types.h"

namespace tevra::permissions {

using protocol::DenialEntry;

inline constexpr std::size_t kDenialLogCapacity = 20;

// The entry for a refused call, without recording it. A suggestion that would carry a "*" or
// "?" of the call's own text into a rule pattern (and so allow more than was asked) is omitted.
DenialEntry denial_entry_for(std::string_view tool_name, const nlohmann::json& input, std::string_view reason);

void denial_log_record(std::string_view tool_name, const nlohmann::json& input, std::string_view reason);
std::vector<DenialEntry> denial_log_snapshot();
// Removes every entry whose suggested rule equals `rule_text`; order of the rest kept.
void denial_log_forget_suggestion(std::string_view rule_text);
// Test support: empties the log.
void denial_log_clear();

// A copy with strings of 32+ bytes of [A-Za-z0-9+/=_-] replaced by "<redacted:N chars>".
nlohmann::json redact_token_like_values(const nlohmann::json& value);

// The input with token-like values redacted, as compact JSON cut to 200 characters: what the
// permission question and the denial log show of a call without a dedicated summary.
std::string permission_summary(const nlohmann::json& input);

// Starts with a lowercase letter; lowercase letters, digits and single inner "-".
bool is_kebab_name(std::string_view word);

// Rules that would allow the simple commands of `command` not already allowed, for the rest of
// the session. A command whose own text holds "*" or "?" gets no suggestion: as a pattern it
// would allow other commands too.
std::vector<std::string> suggest_session_rules(std::string_view command, std::string_view working_dir,
                                               std::span<const PermissionRule> allow_rules);

}  // namespace tevra::permissions
