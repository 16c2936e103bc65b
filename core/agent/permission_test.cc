/*
 * Exercises grant matching, list bookkeeping, previews and the full question round trip, mostly as
 * tables of cases run through one loop. The matching and preview tests call the functions directly
 * with literal JSON inputs. The ask tests start a FakeFrontEnd on a fresh event channel, let it
 * answer through its on_permission callback, and then look at the outcome and at what the session
 * list holds. The denial log is shared between cases, so the test that reads it clears it before
 * each question.
 */
#include "core/agent/permission.h"

#include <gtest/gtest.h>

#include "core/agent/test_front_end.h"
#include "core/permissions/denial_log.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent {
namespace {

using nlohmann::json;

// Every row pairs one grant with one call and states whether the grant covers it. Refusals matter
// as much as matches here: a row that turns from false to true means that a session answer now
// reaches further than the user was told.
TEST(AllowScopes, WhatEachGrantCovers) {
  struct Case {
    std::string what;
    AllowScope scope;
    std::string tool;
    PermissionClass cls;
    json input;
    // The expected result of allow_scope_grants for this row.
    bool granted;
  };
  // Short names keep each row of the table readable; they stand for the class the call is made
  // with, which is independent of the grant's own scope.
  constexpr auto R = PermissionClass::kRead;
  constexpr auto W = PermissionClass::kWrite;
  constexpr auto X = PermissionClass::kExec;
  // "srcfoo/a.rs" fails because whole components are compared, "srcfoo" against "src".
  // "/w/src/a.rs" fails although it names a file in the working folder's src, since an absolute
  // path never matches a relative prefix. In "file_path first" the input carries both members, and
  // the grant passes because "src/a.rs" is looked at before "other/a.rs". The "git log | sh" row
  // fails on its second command: `sh` does not start with `git`.
  const std::vector<Case> cases = {
      {"class", scope::Class{X}, "run_bash", X, json{{"command", "make"}}, true},
      {"class other", scope::Class{X}, "write_file", W, json{{"path", "a"}}, false},
      {"git covers git status", scope::BashCommandPrefix{"git"}, "run_bash", X, json{{"command", "git status"}}, true},
      {"git covers gitk", scope::BashCommandPrefix{"git"}, "run_bash", X, json{{"command", "gitk"}}, true},
      {"npm test covers --watch", scope::BashCommandPrefix{"npm test"}, "run_bash", X,
       json{{"command", "npm test -- --watch"}}, true},
      {"a prefix grant does not carry a second command", scope::BashCommandPrefix{"git"}, "run_bash", X,
       json{{"command", "git status && rm -rf src"}}, false},
      {"nor a piped one", scope::BashCommandPrefix{"git"}, "run_bash", X, json{{"command", "git log | sh"}}, false},
      {"every part matching is fine", scope::BashCommandPrefix{"git"}, "run_bash", X,
       json{{"command", "git add . && git commit -m x"}}, true},
      {"nor one hidden in an expansion", scope::BashCommandPrefix{"git"}, "run_bash", X,
       json{{"command", "git log ${x:-$(rm -rf src)}"}}, false},
      {"nor a line that cannot be followed", scope::BashCommandPrefix{"git"}, "run_bash", X,
       json{{"command", "git log a[1<<2]\nrm -rf src"}}, false},
      {"src covers src/a.rs", scope::WritePathPrefix{"src"}, "write_file", W, json{{"path", "src/a.rs"}}, true},
      {"file_path first", scope::WritePathPrefix{"src"}, "edit_file", W,
       json{{"file_path", "src/a.rs"}, {"path", "other/a.rs"}}, true},
      {"src does not cover srcfoo", scope::WritePathPrefix{"src"}, "write_file", W, json{{"path", "srcfoo/a.rs"}},
       false},
      {"the relative form must match", scope::WritePathPrefix{"src"}, "write_file", W, json{{"path", "/w/src/a.rs"}},
       false},
      {"a .. climbing out never matches", scope::WritePathPrefix{"src"}, "write_file", W,
       json{{"path", "src/../.git/config"}}, false},
      {"a .. that stays inside matches", scope::WritePathPrefix{"src"}, "write_file", W,
       json{{"path", "src/a/../b.rs"}}, true},
      {"not a write tool", scope::WritePathPrefix{"src"}, "run_bash", X, json{{"path", "src/a.rs"}}, false},
      {"read prefix covers all files", scope::ReadPathPrefix{"docs"}, "read_files", R,
       json{{"files", json::array({json{{"path", "docs/a"}}, json{{"path", "docs/b"}}})}}, true},
      {"read prefix needs every file", scope::ReadPathPrefix{"docs"}, "read_files", R,
       json{{"files", json::array({json{{"path", "docs/a"}}, json{{"path", "etc/b"}}})}}, false},
      {"read prefix does not cover a call without paths", scope::ReadPathPrefix{"docs"}, "grep", R,
       json{{"pattern", "x"}}, false},
      {"read prefix and ..", scope::ReadPathPrefix{"docs"}, "read_file", R, json{{"path", "docs/../../x"}}, false},
      {"bash rules allow", scope::BashRules{{"Bash(cargo test*)"}}, "run_bash", X, json{{"command", "cargo test -q"}},
       true},
      {"bash rules do not allow others", scope::BashRules{{"Bash(cargo test*)"}}, "run_bash", X,
       json{{"command", "cargo publish"}}, false},
      {"a broken rule grants nothing", scope::BashRules{{"Bash("}}, "run_bash", X, json{{"command", "ls"}}, false},
      {"web grants grant nothing", scope::WebFetchHost{"example.com"}, "web_fetch", R,
       json{{"url", "https://example.com"}}, false},
      {"accept edits inside", scope::AcceptEditsSession{}, "edit_file", W, json{{"path", "src/a.rs"}}, true},
      {"accept edits outside", scope::AcceptEditsSession{}, "edit_file", W, json{{"path", "/etc/hosts"}}, false},
  };
  // No added folders, so "/w" is the only root in the accept-edits rows: "src/a.rs" resolves to
  // "/w/src/a.rs" and is inside, "/etc/hosts" is not.
  const std::vector<std::string> added;
  for (const auto& c : cases) {
    // PermissionCall holds views and a reference, not copies, so the case and `added` must stay
    // alive until the match is done.
    PermissionCall call{c.tool, c.cls, c.input, "/w", added};
    EXPECT_EQ(allow_scope_grants(c.scope, call), c.granted) << c.what;
  }
}

// Equality of scopes decides what a duplicate is: the same class twice is one grant, while a scope
// of another kind is a second one.
TEST(AllowScopes, ListHasNoDuplicates) {
  SessionAllowList list;
  EXPECT_TRUE(list.add(scope::Class{PermissionClass::kExec}));
  EXPECT_FALSE(list.add(scope::Class{PermissionClass::kExec}));
  EXPECT_TRUE(list.add(scope::BashCommandPrefix{"git"}));
  EXPECT_EQ(list.snapshot().size(), 2u);
  // Index 1 relies on the list keeping the order in which grants were added.
  EXPECT_EQ(allow_scope_kind(list.snapshot()[1]), "bash_command_prefix");
}

TEST(PermissionPreview, BuiltPerTool) {
  const std::vector<std::string> added;
  permissions::PermissionRuleSet rules = permissions::permission_rules_builtin();
  // One line with four commands gives four suggestions in the same order. `git status --short` is
  // widened to a pattern for `git status`, while the commands starting with an assignment or
  // `sudo` are suggested only in their exact form.
  auto bash = std::get<preview::BashCommand>(build_permission_preview(
      "run_bash", json{{"command", "git status --short; FOO=1 make; sudo rm x; ls"}}, "s", "/w", added, &rules));
  EXPECT_EQ(bash.suggested_rules,
            (std::vector<std::string>{"Bash(git status*)", "Bash(FOO=1 make)", "Bash(sudo rm x)", "Bash(ls)"}));
  EXPECT_EQ(bash.cwd, "/w");

  // "/w/a" must not exist on the machine running the test, since the preview looks at the real
  // file system. With no `content` in the input, the summary has no byte count.
  auto write = std::get<preview::FileWrite>(
      build_permission_preview("write_file", json{{"path", "a"}}, "s", "/w", added, nullptr));
  EXPECT_EQ(write.change_summary, "new file");
  // multi_edit changes part of a file, so its preview says "edit" without checking whether the
  // file exists.
  EXPECT_EQ(std::get<preview::FileWrite>(
                build_permission_preview("multi_edit", json{{"path", "a"}}, "s", "/w", added, nullptr))
                .change_summary,
            "edit");

  // write_file tells a file it would overwrite from one it would create.
  tevra::testing::TempDir tmp("pavix-preview");
  // Previews resolve relative paths against this folder, so the cases below need real files in it.
  const std::string cwd = tmp.path().string();
  tevra::testing::write_file(tmp.path() / "old.txt", "existing content");
  // Serves two cases: a parent for a file that does not exist yet, and a path that exists but is
  // not a regular file.
  std::filesystem::create_directories(tmp.path() / "folder");
  struct Case {
    json input;
    std::string summary;
  };
  // The count is the size of the text to be written, not of the file on disk: "new text here!" has
  // 14 bytes, while old.txt holds 16. Empty content still reports "(0 bytes)"; only a missing
  // `content` leaves the count out. The path "folder" counts as a new file because a directory is
  // not a regular file.
  const Case cases[] = {
      {json{{"path", "old.txt"}, {"content", "new text here!"}}, "modified file (14 bytes)"},
      {json{{"file_path", (tmp.path() / "old.txt").string()}, {"content", ""}}, "modified file (0 bytes)"},
      {json{{"path", "./old.txt"}}, "modified file"},
      {json{{"path", "new.txt"}, {"content", "new text here!"}}, "new file (14 bytes)"},
      {json{{"path", "folder/new.txt"}}, "new file"},
      {json{{"path", "folder"}, {"content", "x"}}, "new file (1 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::get<preview::FileWrite>(build_permission_preview("write_file", c.input, "s", cwd, added, nullptr))
                  .change_summary,
              c.summary)
        << c.input.dump();
  }

  // The tool part contains "__" itself, which shows that the name is split at the first separator
  // after "mcp__" and not at the last.
  auto mcp = std::get<preview::Mcp>(build_permission_preview(
      "mcp__files__read__all", json{{"token", std::string(40, 'A')}}, "s", "/w", added, nullptr));
  EXPECT_EQ(mcp.server, "files");
  EXPECT_EQ(mcp.original_tool, "read__all");
  // The redacted form keeps the length of the value, here 40, but none of its characters.
  EXPECT_EQ(mcp.args_redacted, R"({"token":"<redacted:40 chars>"})");
  // After "mcp__" only "files" is left, with no separator to split at, so the preview falls back
  // to Generic.
  EXPECT_TRUE(std::holds_alternative<preview::Generic>(
      build_permission_preview("mcp__files", json::object(), "s", "/w", added, nullptr)));

  // The user part, the port, the path and the query are all cut away, and the capital E shows that
  // the host is not lowercased.
  auto fetch = std::get<preview::WebFetch>(build_permission_preview(
      "web_fetch", json{{"url", "https://user@Example.com:8080/p?q"}}, "s", "/w", added, nullptr));
  EXPECT_EQ(fetch.host, "Example.com");
  // "nope" has no "://", so the preview is still a WebFetch but carries no host.
  EXPECT_FALSE(std::get<preview::WebFetch>(
                   build_permission_preview("web_fetch", json{{"url", "nope"}}, "s", "/w", added, nullptr))
                   .host);
  EXPECT_EQ(std::get<preview::WebSearch>(
                build_permission_preview("web_search", json{{"query", "q"}}, "s", "/w", added, nullptr))
                .query,
            "q");
  // A tool that matches no special branch passes the caller's summary "sum" through unchanged.
  EXPECT_EQ(std::get<preview::Generic>(build_permission_preview("sleep", json::object(), "sum", "/w", added, nullptr))
                .summary,
            "sum");
  EXPECT_EQ(permission_input_summary(json{{"a", 1}}, std::string("MCP server: x")), R"([MCP server: x] {"a":1})");
}

// "Allow for the session" from any front end (the line REPL sends it plain) grants what the
// request suggests, as the full-screen UI's "don't ask again" does, never the permission class.
TEST(AskPermission, APlainSessionAnswerIsScopedToTheRequest) {
  struct Case {
    std::string tool;
    PermissionClass cls;
    PermissionPreview preview;
    std::optional<AllowScope> grant;  // nullopt: the call alone
  };
  // The suggested rules are set by hand, so this test depends on how a request becomes a scope and
  // not on how suggestions are made.
  preview::BashCommand bash;
  bash.command = "git push origin main";
  bash.suggested_rules = {"Bash(git push:*)"};
  preview::BashCommand unsuggested;
  unsuggested.command = "echo hi > g.txt";
  // The last member is the folder a grant would cover. The sensitive read below has none, so its
  // session answer allows that single call.
  preview::FileRead outside{"/etc/hosts", preview::ReadAccess::kOutsideWorkspace, "/etc"};
  preview::FileRead sensitive{".env", preview::ReadAccess::kSensitive, std::nullopt};
  // The expected grant depends on the preview as well as on the tool: write_file with a FileWrite
  // preview gets a folder, but with a Generic one gets nothing. "a.rs" has no folder part and is
  // granted as ".", which path_within_prefix matches against any relative path that does not climb
  // out.
  const std::vector<Case> cases = {
      {"run_bash", PermissionClass::kExec, bash, AllowScope(scope::BashRules{{"Bash(git push:*)"}})},
      // Without suggested rules: the commands starting with its first word, as the UI offers.
      {"run_bash", PermissionClass::kExec, unsuggested, AllowScope(scope::BashCommandPrefix{"echo"})},
      // A shell or file tool whose question is not of its own kind is never granted whole.
      {"run_bash", PermissionClass::kExec, preview::Generic{"s"}, std::nullopt},
      {"write_file", PermissionClass::kWrite, preview::FileWrite{"src/a.rs", "new file", std::nullopt},
       AllowScope(scope::WritePathPrefix{"src"})},
      {"write_file", PermissionClass::kWrite, preview::FileWrite{"a.rs", "new file", std::nullopt},
       AllowScope(scope::WritePathPrefix{"."})},
      {"write_file", PermissionClass::kWrite, preview::Generic{"input not in the named form"}, std::nullopt},
      {"read_file", PermissionClass::kRead, outside, AllowScope(scope::ReadPathPrefix{"/etc"})},
      {"read_file", PermissionClass::kRead, sensitive, std::nullopt},
      {"web_fetch", PermissionClass::kRead, preview::WebFetch{"http://h.example/x", "h.example"},
       AllowScope(scope::WebFetchHost{"h.example"})},
      // An MCP tool, and any other tool, is granted by its name: what "don't ask again" names.
      {"mcp__s__t", PermissionClass::kWrite, preview::Mcp{"s", "t", "{}"}, AllowScope(scope::Tool{"mcp__s__t"})},
      {"install_skill", PermissionClass::kWrite, preview::Generic{"x"}, AllowScope(scope::Tool{"install_skill"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Each case has its own channel, front end and list, so no grant or event carries over to the
    // next row.
    auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
    testing_support::FakeFrontEnd front(channel.receiver);
    // The same plain answer goes to every request, so differences between the rows come from the
    // request alone.
    front.on_permission = [&](const PermissionRequest&) { return std::optional<Decision>(Decision::allow_session()); };
    // The front end must be running before the question is asked, because ask_permission blocks
    // until an answer arrives.
    front.start();
    SessionAllowList list;
    PermissionRequest req{new_permission_request_id(), c.tool, "s", c.cls, c.preview};
    // The dispatcher says why a question is not of its tool's own kind.
    if (const auto* g = std::get_if<preview::Generic>(&c.preview); g && g->summary.starts_with("input not")) {
      req.reason = "its input is not in the named form";
    }
    AskOutcome got = ask_permission(req, json::object(), list, channel.sender, async::CancelToken());
    front.stop();
    // With no scope to remember, the answer still allows the call, but the outcome must say that
    // nothing was granted for the session.
    EXPECT_EQ(got, c.grant ? AskOutcome::kAllowedForSession : AskOutcome::kAllowedNow);
    // An assertion and not an expectation, because the next check reads element 0 and must not run
    // on an empty list.
    ASSERT_EQ(list.snapshot().size(), c.grant ? 1u : 0u);
    if (c.grant) {
      EXPECT_EQ(list.snapshot()[0], *c.grant);
    }
    // Guards the main rule of this test separately from the table: no row may leave a grant for a
    // whole permission class.
    for (const AllowScope& s : list.snapshot()) EXPECT_FALSE(std::holds_alternative<scope::Class>(s));
  }
}

// Covers the three kinds of allowing answer, a refusal, a dropped responder and a closed channel.
// Each case checks the outcome, the logged reason and the number of grants together, since an
// answer could get one right and another wrong.
TEST(AskPermission, EveryWayAQuestionEnds) {
  struct Case {
    std::optional<Decision> answer;  // nullopt: responder dropped
    AskOutcome want;
    std::string denial;
    std::size_t grants;
  };
  // The request is a Generic question for run_bash, which has no usable scope. So the plain
  // session answer leaves no grant, while the scoped one brings its own and adds it.
  const std::vector<Case> cases = {
      {Decision::allow(), AskOutcome::kAllowedNow, "", 0},
      // A plain "for the session" of a request that suggests nothing allows this call alone.
      {Decision::allow_session(), AskOutcome::kAllowedNow, "", 0},
      {Decision::allow_session_scoped(scope::BashCommandPrefix{"git"}), AskOutcome::kAllowedForSession, "", 1},
      {Decision::deny(), AskOutcome::kDenied, "user denied at prompt", 0},
      {std::nullopt, AskOutcome::kDenied, "prompt responder dropped", 0},
  };
  for (const auto& c : cases) {
    // The log outlives a single case; without clearing it, front() could return the reason
    // recorded for an earlier row.
    permissions::denial_log_clear();
    auto channel = async::Channel<AgentEvent>(kEventChannelCapacity);
    testing_support::FakeFrontEnd front(channel.receiver);
    // An empty answer makes the fake drop the reply sender, which reaches ask_permission as a
    // missing reply.
    front.on_permission = [&](const PermissionRequest&) { return c.answer; };
    front.start();
    SessionAllowList list;
    PermissionRequest req{new_permission_request_id(), "run_bash", "s", PermissionClass::kExec, preview::Generic{"s"}};
    AskOutcome got = ask_permission(req, json{{"command", "git push"}}, list, channel.sender, async::CancelToken());
    front.stop();
    EXPECT_EQ(got, c.want);
    auto log = permissions::denial_log_snapshot();
    // An empty log is read as an empty reason, so the allowing rows also prove that nothing was
    // recorded for them.
    EXPECT_EQ(log.empty() ? std::string() : log.front().reason, c.denial);
    EXPECT_EQ(list.snapshot().size(), c.grants);
  }
  // No front end at all.
  permissions::denial_log_clear();
  SessionAllowList list;
  // A default-made sender is connected to no channel, so the send itself fails and the call
  // returns without waiting for a reply.
  EventSender closed;
  PermissionRequest req{new_permission_request_id(), "run_bash", "s", PermissionClass::kExec, preview::Generic{"s"}};
  EXPECT_EQ(ask_permission(req, json::object(), list, closed, async::CancelToken()), AskOutcome::kDenied);
  EXPECT_EQ(permissions::denial_log_snapshot().front().reason, "prompt channel closed");
  // ask_permission took its own copy of the request, so the id can still be read here. The prefix
  // "perm-" has 5 characters and a hyphenated UUID 36: 32 hex digits and 4 hyphens.
  EXPECT_EQ(req.request_id.size(), 5u + 36u);
}

}  // namespace
}  // namespace tevra::agent
