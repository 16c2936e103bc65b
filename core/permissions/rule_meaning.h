// What in a permission rule text that parses keeps it from covering what its writer plainly
// meant, and the text that would: a tool part that names no tool ("BASH", "Bash ", "Shell",
// "Edit", "Bash[rm*]"), a character no command or path holds as the rule has it (a control or
// invisible character, a blank other than the space, a typographic quote, a fullwidth letter),
// blanks at the ends of the pattern, a parenthesis of a shell pattern that closes nothing, a shell
// pattern ending in ":*" written as a prefix form ("Bash(rm:*)" covers only "rm:..."), a path
// pattern from "./" (paths are matched without it), a pattern that is itself a rule
// ("Bash(Bash(rm*))"), and an MCP tool part outside the forms a rule takes (`mcp__<server>`,
// `mcp__<server>__*`, `mcp__<server>__<tool>`): a server or tool name holding a wildcard
// ("mcp__srv__.*", "mcp__srv__dang*"), a server-wide rule with a pattern, and, where the servers
// are known, a server named in another case or without its separator ("mcp__Srv__x",
// "mcp__srv_x"). Used by the check of the settings files at start, which names each with its file
// and line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

// The MCP servers a session starts with, as far as its start can tell, for the checks that judge a
// rule or an `mcp_tool` hook by them: every configured server by its name, whether it starts (and
// why not), and the names of the tools it offers where they are known (it runs, or the schema
// cache holds what it last listed).
struct McpServersKnown {
  struct Server {
    bool starts = true;
    std::string why_not;  // "it is disabled", "its trust is `never`", "it did not start: ..."
    std::optional<std::vector<std::string>> tools;
    // Where the tools come from: the server's own answer this start, or the schema cache.
    bool tools_live = false;
  };
  std::map<std::string, Server> servers;
};

struct RuleMeaningFault {
  std::string problem;                    // "names no tool: `BASH`"
  std::optional<std::string> suggestion;  // "Bash(rm*)"
};

// None for a text that covers what it says, and for one that does not parse (the parser's error
// names that one). Without `mcp` the MCP servers are not known, and nothing is judged by them.
std::optional<RuleMeaningFault> permission_rule_meaning_fault(std::string_view text,
                                                              const McpServersKnown* mcp = nullptr);

// The configured server a name that is none of them plainly meant: the same name in another case,
// or with `_` before it. None when the name is configured, or nothing is near.
std::optional<std::string> mcp_server_meant(std::string_view server, const McpServersKnown& mcp);

// The text with control and invisible characters written as JSON writes them ("\t", "\u200b"),
// so that a message shows where they stand.
std::string visible_rule_text(std::string_view text);

}  // namespace tevra::permissions
