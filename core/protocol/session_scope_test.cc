/*
 * Runs a table of permission questions through session_scope_of and compares each result with the
 * scope its row names. Where a scope comes back, session_scope_label is run on that same scope, so
 * one row checks the rule and its wording together.
 */
#include "core/protocol/session_scope.h"

#include <gtest/gtest.h>

namespace tevra::protocol {
namespace {

// Fills only the tool name and the preview. The other fields keep their defaults, so a case that
// depends on always_asks or reason sets it on the result afterwards.
PermissionRequest request(std::string tool, PermissionPreview preview) {
  PermissionRequest r;
  r.tool_name = std::move(tool);
  r.preview = std::move(preview);
  return r;
}

// Every kind of question has the scope its "for the session" answer names, and what a question
// that is always asked leaves behind is nothing.
TEST(SessionScope, EveryRequestKindHasTheScopeItsOptionNames) {
  struct Case {
    const char* what;
    PermissionRequest request;
    std::optional<AllowScope> scope;
    std::string label;
  };
  // The suggested rule alone would give a BashRules scope, as in the first row, so the empty
  // result expected here comes from always_asks.
  PermissionRequest always = request("run_bash", preview::BashCommand{"ls", "/w", {}, {"Bash(ls)"}});
  always.always_asks = true;
  // The reason sets this apart from the install_skill row, which also has a Generic preview but no
  // reason, and gets a Tool scope.
  PermissionRequest unread = request("write_file", preview::Generic{"input not in the named form"});
  unread.reason = "its input is not in the named form";
  const std::vector<Case> cases = {
      {"shell command with suggestions",
       request("run_bash", preview::BashCommand{"git status", "/w", {}, {"Bash(git status*)"}}),
       scope::BashRules{{"Bash(git status*)"}}, "commands Bash(git status*)"},
      {"shell command without suggestions", request("run_bash", preview::BashCommand{"  make test", "/w", {}, {}}),
       scope::BashCommandPrefix{"make"}, "commands starting with make"},
      {"write", request("write_file", preview::FileWrite{"src/a.cc", "edit", {}}), scope::WritePathPrefix{"src"},
       "writes under src"},
      {"write in the working folder", request("write_file", preview::FileWrite{"a.cc", "edit", {}}),
       scope::WritePathPrefix{"."}, "writes under ."},
      {"outside read", request("read_file", preview::FileRead{"/x/y", preview::ReadAccess::kOutsideWorkspace, "/x"}),
       scope::ReadPathPrefix{"/x"}, "reads under /x"},
      {"sensitive read", request("read_file", preview::FileRead{"/h/.ssh/id", preview::ReadAccess::kSensitive, {}}),
       std::nullopt, ""},
      {"MCP tool", request("mcp__fs__write", preview::Mcp{"fs", "write", "{}"}), scope::Tool{"mcp__fs__write"},
       "the tool mcp__fs__write"},
      {"fetch", request("web_fetch", preview::WebFetch{"http://127.0.0.1:8/x", "127.0.0.1"}),
       scope::WebFetchHost{"127.0.0.1"}, "fetches of 127.0.0.1"},
      {"search", request("web_search", preview::WebSearch{"q"}), scope::WebSearchSession{}, "web_search"},
      {"another tool", request("install_skill", preview::Generic{"x"}), scope::Tool{"install_skill"},
       "the tool install_skill"},
      {"input not read as named", unread, std::nullopt, ""},
      {"always asked", always, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto scope = session_scope_of(c.request);
    EXPECT_EQ(scope, c.scope);
    // Dereferencing an empty optional is undefined, so rows without a scope skip the label check
    // and their empty label is never compared.
    if (scope) {
      EXPECT_EQ(session_scope_label(*scope), c.label);
    }
  }
}

}  // namespace
}  // namespace tevra::protocol
