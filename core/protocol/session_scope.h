// What "allow for the session" grants for a permission question, one rule for every front end:
// the full-screen UI's "don't ask again" rows, the REPL's session answer and a host's
// `allow_session`. Each kind of question has the scope its option text names, and a question
// that no grant can ever cover has none.
#pragma once

#include <optional>
#include <string>

#include "core/protocol/permission_types.h"

namespace tevra::protocol {

// A shell command: its suggested rules, else the commands starting with its first word; a write:
// its folder; an outside read: the suggested folder; a fetch: its host; web_search: itself; an MCP
// tool or any other tool: that tool by name. None for a sensitive read, a question no grant can
// cover (always_asks), or one whose input could not be read as named (a Generic question with a
// reason).
std::optional<AllowScope> session_scope_of(const PermissionRequest& request);

// The scope in words, for a session answer's label: "commands Bash(git status*)", "writes under
// src", "reads under /x", "fetches of example.com", "web_search", "the tool mcp__fs__read".
std::string session_scope_label(const AllowScope& scope);

}  // namespace tevra::protocol
