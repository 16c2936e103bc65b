/*
 * Runs /add-dir commands on real folders in a temporary directory and checks what they leave
 * behind: the event, the shared list and the record types in the session log. Fixture wires these
 * together, and its event helpers insist on one event per command, so an event has to be taken
 * before the next command runs. The long test carries its list from step to step, so its steps
 * depend on their order. Path comparison is tested apart, on plain text paths.
 */
#include "core/agent/workspace/roots.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/testing/testing.h"

namespace tevra::agent::workspace {
namespace {

struct Fixture {
  testing::TempDir tmp{"pavix-roots"};
  fs::path wd = tmp / "work";
  fs::path log = tmp / "session.jsonl";
  async::Channel<protocol::AgentEvent> events{64};
  RootsContext ctx;
  Fixture() {
    // work/sub lies inside the working directory, other/a has both a parent and a child to test
    // overlap with, and third is unrelated to either.
    for (const char* d : {"work/sub", "other/a/b", "third"}) fs::create_directories(tmp / d);
    testing::write_file(tmp / "file.txt", "x");
    ctx.working_dir = wd;
    ctx.roots = std::make_shared<tools::SharedRoots>();
    ctx.writer = std::make_shared<session::SharedSessionWriter>(*session::session_writer_create_at(log));
    ctx.events = events.sender;
  }
  // Added roots are kept canonical while the working directory is listed as given, so expectations
  // use this for the former and plain wd for the latter; the two forms differ if the temporary
  // directory is reached through a link.
  fs::path canon(const fs::path& p) const { return fs::canonical(p); }
  // The one event the command sent.
  protocol::AgentEvent only_event() {
    auto e = events.receiver.try_recv();
    EXPECT_TRUE(e.has_value());
    // A leftover event would otherwise be read as the answer to the next command.
    EXPECT_FALSE(events.receiver.try_recv().has_value());
    return e ? std::move(*e) : protocol::AgentEvent{protocol::ev::Error{"none"}};
  }
  std::string error_text() {
    auto e = only_event();
    auto* err = std::get_if<protocol::ev::Error>(&e);
    // Another event type turns into a text that fails the caller's comparison.
    return err ? err->message : "not an error";
  }
  // The log holds one JSON record on each line, so the types come back in the order of writing.
  std::vector<std::string> record_types() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line)["type"]);
    return out;
  }
};

TEST(WorkspaceRoots, ValidationRejections) {
  Fixture f;
  // Put straight into the list, not through a command, so no event waits in the channel and the
  // log can still be expected empty at the end.
  f.ctx.roots->add(f.canon(f.tmp / "other/a").string());
  const auto other_a = f.canon(f.tmp / "other/a").string();
  struct Case {
    std::string arg;
    std::string want;  // the Error text
  };
  // Messages about a file or a missing folder show the path as joined, with "../" kept, because
  // they are made before it becomes canonical; the overlap messages show canonical paths.
  const std::vector<Case> cases = {
      {".", "add-dir: tool error: already main root"},
      {"sub/..", "add-dir: tool error: already main root"},
      {f.wd.string() + "/", "add-dir: tool error: already main root"},
      {"../other/a", "add-dir: tool error: already added"},
      {"../other/a/b", "add-dir: tool error: " + other_a + "/b is descendant of existing root " + other_a},
      {"../other",
       "add-dir: tool error: " + f.canon(f.tmp / "other").string() + " is ancestor of existing root " + other_a},
      {"../file.txt", "add-dir: tool error: " + (f.wd / "../file.txt").string() + " is not a directory"},
      {"../missing", "add-dir: tool error: " + (f.wd / "../missing").string() + ": No such file or directory"},
      {"--foo", "add-dir: unknown flag --foo"},
      {"--remove ../third", "add-dir: " + f.canon(f.tmp / "third").string() + " not in roots"},
  };
  for (const auto& c : cases) {
    add_dir_command(c.arg, f.ctx);
    EXPECT_EQ(f.error_text(), c.want) << c.arg;
  }
  EXPECT_EQ(f.ctx.roots->snapshot(), std::vector<std::string>{other_a});
  EXPECT_TRUE(f.record_types().empty());
}

TEST(WorkspaceRoots, AddListRemoveClearWithRecords) {
  Fixture f;
  using Kind = protocol::RootChange::Kind;
  // Takes the one waiting event, so it is called once after each command that should list or
  // change the roots.
  auto roots_changed = [&](Kind kind) {
    auto e = f.only_event();
    auto* rc = std::get_if<protocol::ev::RootsChanged>(&e);
    EXPECT_TRUE(rc);
    if (rc) {
      EXPECT_EQ(rc->change.kind, kind);
    }
    return rc ? *rc : protocol::ev::RootsChanged{};
  };

  add_dir_command("--list", f.ctx);
  EXPECT_EQ(roots_changed(Kind::kListed).roots, std::vector<fs::path>{f.wd});

  add_dir_command("  sub  ", f.ctx);  // a folder inside the working directory is accepted
  auto added = roots_changed(Kind::kAdded);
  EXPECT_EQ(added.change.path, f.canon(f.wd / "sub"));
  EXPECT_EQ(added.roots, (std::vector<fs::path>{f.wd, f.canon(f.wd / "sub")}));
  add_dir_command(f.tmp.path().string() + "//third/", f.ctx);
  roots_changed(Kind::kAdded);

  // Removed under another spelling of the same path.
  add_dir_command("--remove ../work/./sub/", f.ctx);
  EXPECT_EQ(roots_changed(Kind::kRemoved).change.path, f.canon(f.wd / "sub"));

  // A root whose folder was deleted can still be removed.
  fs::remove_all(f.tmp / "third");
  // With the folder gone, canonical() fails and the lexical path has to find the entry; the same
  // command again then finds none.
  add_dir_command("--remove " + (f.tmp / "third").string(), f.ctx);
  EXPECT_EQ(roots_changed(Kind::kRemoved).change.path, f.canon(f.tmp.path()) / "third");
  add_dir_command("--remove " + (f.tmp / "third").string(), f.ctx);
  EXPECT_EQ(f.error_text(), "add-dir: " + (f.canon(f.tmp.path()) / "third").string() + " not in roots");

  add_dir_command("../other", f.ctx);
  roots_changed(Kind::kAdded);
  add_dir_command("--clear", f.ctx);
  EXPECT_EQ(roots_changed(Kind::kCleared).roots, std::vector<fs::path>{f.wd});
  EXPECT_TRUE(f.ctx.roots->snapshot().empty());

  add_dir_command("", f.ctx);
  EXPECT_TRUE(std::holds_alternative<protocol::ev::AddDirInputRequested>(f.only_event()));

  // Six records for three adds, two removals and one clear; the listing, the failed removal and
  // the empty command write none.
  EXPECT_EQ(f.record_types(), (std::vector<std::string>{"root_added", "root_added", "root_removed", "root_removed",
                                                        "root_added", "root_cleared"}));
}

TEST(WorkspaceRoots, ComponentComparison) {
  // These paths need not exist, since the comparison reads their text alone. "/a/b" and "/a/bc"
  // share their leading characters but differ in the last part.
  EXPECT_TRUE(same_root("/a/b/", "/a//b"));
  EXPECT_FALSE(same_root("/a/b", "/a/bc"));
  EXPECT_TRUE(root_is_under("/a/b/c", "/a/b/"));
  EXPECT_FALSE(root_is_under("/a/bc", "/a/b"));
  EXPECT_FALSE(root_is_under("/a/b", "/a/b"));
}

}  // namespace
}  // namespace tevra::agent::workspace
