/*
 * Runs edit_permissions against a temporary home and project and looks at its effects in three
 * places: the settings files, the live rules and roots, and the events sent. The fixture wires one
 * context to all of these, and both tests issue several commands in sequence, so later
 * expectations build on the state left by earlier ones. One test covers the scopes that write
 * files, the other the session scope, which must leave the disk untouched.
 */
#include "core/agent/workspace/permission_edits.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/permissions/engine.h"
#include "core/permissions/settings_writer.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::PermissionScope;
using Kind = permissions::PermissionEdit::Kind;

struct PermissionEditsFixture {
  // tmp comes first because wd is built from it; ctx points at allow and sends into events, so all
  // three share the fixture's lifetime.
  testing::TempDir tmp{"pavix-perm-edits"};
  fs::path wd = tmp / "work";
  async::Channel<protocol::AgentEvent> events{64};
  agent::SessionAllowList allow;
  PermissionEditsContext ctx;
  PermissionEditsFixture() {
    fs::create_directories(wd);
    fs::create_directories(tmp / "extra");
    fs::create_directories(tmp / "home");
    ctx.working_dir = wd;
    ctx.home = tmp / "home";
    ctx.rules = std::make_shared<permissions::PermissionRuleSetSlot>();
    ctx.settings_dirs = std::make_shared<tools::SharedRoots>();
    ctx.roots = std::make_shared<tools::SharedRoots>();
    ctx.allow_list = &allow;
    ctx.events = events.sender;
  }
  void edit(PermissionScope scope, std::vector<permissions::PermissionEdit> edits) {
    edit_permissions(protocol::cmd::EditPermissions{scope, std::move(edits)}, ctx);
  }
  // Takes what is waiting without blocking, so each call returns just the events sent since the
  // last one.
  std::vector<protocol::AgentEvent> drain() {
    std::vector<protocol::AgentEvent> out;
    while (auto e = events.receiver.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Parses the file on disk, which shows what was written apart from what the reload made of it.
  nlohmann::json file(const fs::path& p) { return nlohmann::json::parse(std::ifstream(p)); }
  // Asks the rules now in the slot, so a changed answer proves that the reload reached the live
  // set.
  permissions::RuleVerdict verdict(std::string_view command) {
    return permissions::evaluate_permission_rules(*ctx.rules->get(), "run_bash", nlohmann::json{{"command", command}},
                                                  wd.string());
  }
};

TEST(PermissionEdits, ProjectLayersAreWrittenAndReloaded) {
  PermissionEditsFixture f;
  // Roots are compared as strings, and the temporary folder may be reached through a link, so the
  // canonical spelling is used throughout.
  const fs::path extra = fs::canonical(f.tmp / "extra");
  // The same rule added twice must be stored once, and removing a deny rule that is not there must
  // not count as a failure.
  f.edit(PermissionScope::kProjectShared, {{Kind::kAddAllow, "Bash(git status)"},
                                           {Kind::kAddAllow, "Bash(git status)"},
                                           {Kind::kRemoveDeny, "Bash(rm *)"}});
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(f.file(f.wd / ".pavix" / "settings.json")["permissions"]["allow"],
            nlohmann::json::array({"Bash(git status)"}));
  EXPECT_EQ(f.verdict("git status"), permissions::RuleVerdict::kAllow);

  // A local edit goes to settings.local.json, and the directory becomes a live root in the same
  // call.
  f.edit(PermissionScope::kProjectLocal, {{Kind::kAddDir, extra.string()}});
  EXPECT_EQ(f.file(f.wd / ".pavix" / "settings.local.json")["permissions"]["additional_directories"],
            nlohmann::json::array({extra.string()}));
  EXPECT_EQ(f.ctx.roots->snapshot(), std::vector<std::string>{extra.string()});
  // With the directory gone from settings, the reload has to take it out of both the roots and the
  // list of settings directories.
  f.edit(PermissionScope::kProjectLocal, {{Kind::kRemoveDir, extra.string()}});
  EXPECT_TRUE(f.ctx.roots->snapshot().empty());
  EXPECT_TRUE(f.ctx.settings_dirs->snapshot().empty());

  // The project layer still allows this command; the deny from the user layer has to win after the
  // merge.
  f.edit(PermissionScope::kUserGlobal, {{Kind::kAddDeny, "Bash(git status)"}});
  EXPECT_EQ(f.verdict("git status"), permissions::RuleVerdict::kDeny);

  // A broken layer: the file stays as it was and the error says which.
  std::ofstream(f.wd / ".pavix" / "settings.json") << "[1]";
  // The file is valid JSON but an array, so the write step refuses it and a single Error is the
  // only event.
  f.edit(PermissionScope::kProjectShared, {{Kind::kAddAsk, "Read"}});
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<protocol::ev::Error>(events[0]).message,
            "/permissions: write " + (f.wd / ".pavix" / "settings.json").string() + " failed: settings.json at " +
                (f.wd / ".pavix" / "settings.json").string() + " is not a JSON object");
}

TEST(PermissionEdits, TheSessionLayerStaysInMemory) {
  PermissionEditsFixture f;
  // One BashRules grant yields a text for each of its rules, and a host grant is shown as a
  // WebFetch domain rule; these texts are what a removal has to name.
  f.allow.add(protocol::scope::BashRules{{"Bash(git push)", "Bash(git fetch)"}});
  f.allow.add(protocol::scope::WebFetchHost{"example.test"});
  EXPECT_EQ(f.allow.rule_texts(),
            (std::vector<std::string>{"Bash(git push)", "Bash(git fetch)", "WebFetch(domain:example.test)"}));
  // Removing a session allow rule takes the grant away; other rule edits only warn.
  f.edit(PermissionScope::kSession, {{Kind::kRemoveAllow, "Bash(git push)"},
                                     {Kind::kRemoveAllow, "WebFetch(domain:example.test)"},
                                     {Kind::kAddAllow, "Bash(ls)"}});
  // The refused kAddAllow goes to the log and not to the events, and the next check shows that no
  // grant was added for it.
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(f.allow.rule_texts(), std::vector<std::string>{"Bash(git fetch)"});
  EXPECT_FALSE(fs::exists(f.wd / ".pavix"));

  const fs::path extra = f.tmp / "extra";
  // Here extra is not made canonical: the message must repeat it as given while the root is kept
  // in canonical form.
  f.edit(PermissionScope::kSession, {{Kind::kAddDir, extra.string()}});
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<protocol::ev::MemoryReport>(events[0]).content,
            "Added " + extra.string() + " to workspace for this session");
  EXPECT_EQ(f.ctx.roots->snapshot(), std::vector<std::string>{fs::canonical(extra).string()});
  // The first removal succeeds and the second finds nothing. The Error still arrives first, since
  // it is sent inside the loop and the report only after it.
  f.edit(PermissionScope::kSession, {{Kind::kRemoveDir, extra.string()}, {Kind::kRemoveDir, extra.string()}});
  events = f.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<protocol::ev::Error>(events[0]).message,
            "session workspace remove: " + extra.string() + " not in roots");
  EXPECT_EQ(std::get<protocol::ev::MemoryReport>(events[1]).content, "Removed " + extra.string() + " from workspace");
  EXPECT_FALSE(fs::exists(f.wd / ".pavix"));
}

}  // namespace
}  // namespace tevra::agent::workspace
