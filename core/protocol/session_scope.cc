/*
 * Turns a permission request into the session-wide grant that a lasting "yes" would leave behind,
 * and puts such a grant into words. Both functions visit a variant and choose by type at compile
 * time. An empty result means that no session grant can be offered for the request.
 */
#include "core/protocol/session_scope.h"

#include <filesystem>

namespace tevra::protocol {

namespace {

// Skips leading blanks and cuts at the next one: for "  git push" start is 2 and end is 5, which
// gives "git". An empty or blank command gives an empty string.
std::string first_word_of(std::string_view command) {
  const std::size_t start = command.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  const std::size_t end = command.find_first_of(" \t\r\n", start);
  return std::string(command.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::optional<AllowScope> session_scope_of(const PermissionRequest& request) {
  // Has to come before the visit, because a web search preview would otherwise always get a grant.
  if (request.always_asks) return std::nullopt;
  return std::visit(
      [&](const auto& p) -> std::optional<AllowScope> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, preview::BashCommand>) {
          // Suggested rules win over the first word, which is only the fallback.
          if (!p.suggested_rules.empty()) return scope::BashRules{p.suggested_rules};
          const std::string word = first_word_of(p.command);
          // An empty prefix begins every command, so a blank command gets no grant.
          if (word.empty()) return std::nullopt;
          return scope::BashCommandPrefix{word};
        } else if constexpr (std::is_same_v<P, preview::FileWrite>) {
          if (p.path.empty()) return std::nullopt;
          // The grant covers the file's folder, not just the file: "src/a.cc" gives "src", while a
          // bare "a.cc" has no parent and becomes ".".
          std::string folder = std::filesystem::path(p.path).parent_path().string();
          if (folder.empty()) folder = ".";
          return scope::WritePathPrefix{folder};
        } else if constexpr (std::is_same_v<P, preview::FileRead>) {
          // A sensitive read gets no grant, even when it carries a scope suggestion.
          if (p.access == preview::ReadAccess::kOutsideWorkspace && p.scope_suggestion) {
            return scope::ReadPathPrefix{*p.scope_suggestion};
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<P, preview::WebFetch>) {
          if (!p.host || p.host->empty()) return std::nullopt;
          return scope::WebFetchHost{*p.host};
        } else if constexpr (std::is_same_v<P, preview::WebSearch>) {
          return scope::WebSearchSession{};
        } else if constexpr (std::is_same_v<P, preview::Mcp>) {
          // Uses the request's tool name, not the preview's original_tool, since a Tool grant goes
          // by the exact name.
          return scope::Tool{request.tool_name};
        } else {
          // A tool whose input could not be read as named says why; granting the whole tool would
          // let it open anything.
          if (request.reason || request.tool_name.empty()) return std::nullopt;
          return scope::Tool{request.tool_name};
        }
      },
      request.preview);
}

std::string session_scope_label(const AllowScope& scope) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, scope::Class>) {
          return "every " + std::string(to_string(s.permission_class)) + " call";
        } else if constexpr (std::is_same_v<S, scope::WritePathPrefix>) {
          return "writes under " + s.prefix;
        } else if constexpr (std::is_same_v<S, scope::ReadPathPrefix>) {
          return "reads under " + s.prefix;
        } else if constexpr (std::is_same_v<S, scope::BashCommandPrefix>) {
          return "commands starting with " + s.prefix;
        } else if constexpr (std::is_same_v<S, scope::BashRules>) {
          std::string text = "commands ";
          // The separator goes before every rule but the first, so rules "a" and "b" read
          // "commands a, b".
          for (std::size_t i = 0; i < s.rules.size(); ++i) text += (i == 0 ? "" : ", ") + s.rules[i];
          return text;
        } else if constexpr (std::is_same_v<S, scope::WebFetchHost>) {
          return "fetches of " + s.host;
        } else if constexpr (std::is_same_v<S, scope::WebSearchSession>) {
          return "web_search";
        } else if constexpr (std::is_same_v<S, scope::AcceptEditsSession>) {
          return "edits inside the workspace";
        } else {
          // Only scope::Tool is left here; a new scope type without a tool member would fail to
          // compile until it gets its own branch.
          return "the tool " + s.tool;
        }
      },
      scope);
}

}  // namespace tevra::protocol
