/*
 * Drives the install_skill tool end to end through the handle that make_install_skill_tool
 * returns, checking its reports and errors and then looking at the folders on disk. The fixture
 * gives each test its own home, project and temporary folder, so that leftover temporary folders
 * can be counted. The cases go from sources refused before anything is installed, over local
 * folders and archives, to downloads from a loopback HTTPS server that stands in for an archive
 * host and for GitHub.
 */
#include "core/tools/install_skill/install_skill.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include "core/skills/install/test_archives.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/loopback_server/test_pki.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using skills::install::testing::TarEntry;
using tevra::testing::LoopbackServer;
using tevra::testing::read_file;
using tevra::testing::ScopedEnv;
using tevra::testing::TempDir;
using tevra::testing::write_file;

// The name is pasted in unquoted, so callers can pass YAML quoting of their own, as the bad-name
// test does.
std::string skill_md(std::string_view name, std::string_view body = "Do it.") {
  return "---\nname: " + std::string(name) + "\ndescription: does " + std::string(name) + "\n---\n" +
         std::string(body) + "\n";
}

// Member order matters: home is built from dir, root from home, and TMPDIR is set from the path of
// tmp.
class InstallSkillTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir tmp{"pavix-install-skill-tmp"};
  // Sends the tool's temporary folders to tmp, where leftovers() can count them without meeting
  // those of other processes.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  fs::path home = dir / "home";
  fs::path root = home / ".pavix/skills";

  // Passing false for with_home plays a platform that knows no profile folder. The lambda holds
  // this, so the handle must not outlive the fixture.
  ToolHandle tool(const http::Client* client = nullptr, bool with_home = true) {
    InstallSkillOptions options;
    options.client = client;
    options.home = [this, with_home]() -> std::optional<fs::path> {
      if (!with_home) return std::nullopt;
      return home;
    };
    return make_install_skill_tool(options);
  }

  ToolCallText call(const json& input, const ToolHandle& t, async::CancelToken cancel = {}) {
    ToolContext ctx;
    ctx.working_dir = dir / "project";
    ctx.cancel = cancel;
    return t->call(input, ctx);
  }

  // A call that succeeds against expectation yields its report behind a marker, so the comparison
  // fails with a readable text.
  std::string error_of(const json& input, const ToolHandle& t) {
    auto r = call(input, t);
    return r ? "(succeeded) " + *r : r.error().to_string();
  }

  // Counts the temporary folders still on disk after a call; 0 shows that the call cleaned up, on
  // success as on failure.
  int leftovers() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      n += e.path().filename().string().starts_with("pavix-install-");
    return n;
  }
};

TEST_F(InstallSkillTest, RefusedInputsAndSources) {
  const std::string gh = "github.com";
  struct Case {
    json input;
    std::string error;
  };
  // Each input is paired with its full message. The git+ cases stop at different points:
  // gitlab.com at the host, git+http at the scheme, /o/r/tree/main at its four segments,
  // git+nothing at the missing scheme.
  const std::vector<Case> cases = {
      {json::object(), "install_skill: invalid input: missing field `source`"},
      {{{"source", "x"}, {"scope", "team"}}, "install_skill: invalid scope 'team', expected 'user' or 'project'"},
      {{{"source", "http://h/x.zip"}},
       "install_skill: invalid source: http:// sources are not supported; use https://... for archives or "
       "git+https://... for git repositories"},
      {{{"source", "ssh://h/r.git"}},
       "install_skill: invalid source: ssh:// git sources are not supported; use git+https://host/path.git instead"},
      {{{"source", "file:///x"}},
       "install_skill: invalid source: file:// URLs are not supported; pass a local filesystem path like "
       "./skills/foo instead"},
      {{{"source", "git@github.com:o/r.git"}},
       "install_skill: invalid source: git@ scp-style sources are not supported; use git+https://host/path.git "
       "instead"},
      {{{"source", "https://h/skills.zip?download=1"}},
       "install_skill: invalid source: ambiguous https source: use git+https://... or a URL ending in "
       ".zip/.tar.gz/.tgz"},
      {{{"source", "git+https://gitlab.com/o/r.git"}},
       "install_skill: invalid source: git+https only supports github.com; use direct .tar.gz URL via HttpArchive"},
      {{{"source", "git+http://github.com/o/r.git"}},
       "install_skill: invalid source: git+https only supports github.com; use direct .tar.gz URL via HttpArchive"},
      {{{"source", "git+ssh://github.com/o/r.git"}},
       "install_skill: invalid source: git+https only supports github.com; use direct .tar.gz URL via HttpArchive"},
      {{{"source", "git+https://github.com/o/r/tree/main"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git]"},
      {{{"source", "git+nothing"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git] "
       "(relative URL without a base)"},
      {{{"source", "HTTPS://h/x.zip"}}, "install_skill: source not found: HTTPS://h/x.zip"},
      // A port that is not a number, or out of range, is no address at all; another port than the
      // host's own names another server.
      {{{"source", "git+https://github.com:notaport/o/r"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git] "
       "(invalid port number)"},
      {{{"source", "git+https://github.com:99999/o/r"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git] "
       "(invalid port number)"},
      {{{"source", "git+https://github.com:-1/o/r"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git] "
       "(invalid port number)"},
      {{{"source", "git+https://github.com:44 3/o/r"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git] "
       "(invalid port number)"},
      {{{"source", "git+https://[::1]x/o/r"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git] "
       "(invalid port number)"},
      {{{"source", "git+https://github.com:8443/o/r"}},
       "install_skill: invalid source: git+https only supports github.com; use direct .tar.gz URL via HttpArchive"},
      {{{"source", "git+https://:443/o/r"}},
       "install_skill: invalid source: invalid git+https source: expected https://github.com/<owner>/<repo>[.git] "
       "(empty host)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input, tool()), "tool error: " + c.error) << c.input.dump();
  // Home is asked for before the source is looked at, and for the project scope too, so the
  // missing source "x" does not show up in the error.
  EXPECT_EQ(error_of({{"source", "x"}, {"scope", "project"}}, tool(nullptr, false)),
            "tool error: install_skill: no home dir");
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(InstallSkillTest, FolderOfSkillsIsInstalledInNameOrder) {
  // b is written before a, so the order a, b in the report comes from the search, not from
  // creation.
  write_file(dir / "src/b/SKILL.md", skill_md("b"));
  write_file(dir / "src/a/SKILL.md", skill_md("a"));
  write_file(dir / "src/a/scripts/run.sh", "echo a");
  // Special files in a source are passed over: a FIFO would otherwise block the copy.
  ASSERT_EQ(::mkfifo((dir / "src/a/pipe").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", dir / "src/a/passwd");
  auto t = tool();
  // The call runs on its own thread because a copy that opened the FIFO would wait for a writer
  // that does not come; the time limit turns that into a failure.
  auto pending = std::async(std::launch::async, [&] { return call({{"source", (dir / "src").string()}}, t); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "install_skill blocked on a special file in the source\n");
    // The future's destructor would wait for the stuck thread, so leaving the test the ordinary
    // way would hang as well.
    std::_Exit(1);
  }
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "Installed 2 skill(s) to " + root.string() +
                    ":\n  - a (from src/a/SKILL.md)\n  - b (from src/b/SKILL.md)\n\nRestart pavix to pick up newly "
                    "installed skills.\n");
  EXPECT_EQ(read_file(root / "a/scripts/run.sh"), "echo a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a/pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a/passwd")));

  // Again: both collide; with force they are replaced and nothing is left beside them.
  auto again = call({{"source", (dir / "src").string()}}, t);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("Installed 0 skill(s)"), std::string::npos);
  EXPECT_NE(again->find("\nSkipped 2:\n  - a: already installed, pass force=true to overwrite\n"), std::string::npos);
  write_file(dir / "src/a/SKILL.md", skill_md("a", "New."));
  ASSERT_TRUE(call({{"source", (dir / "src").string()}, {"force", true}}, t));
  EXPECT_EQ(read_file(root / "a/SKILL.md"), skill_md("a", "New."));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  // The project scope lands under the call's working folder.
  write_file(dir / "one/SKILL.md", skill_md("solo"));
  // This source is itself one skill; its folder is called one, but the installed folder takes the
  // name solo from the front matter.
  auto project = call({{"source", (dir / "one").string()}, {"scope", "project"}}, t);
  ASSERT_TRUE(project) << project.error().to_string();
  EXPECT_TRUE(fs::exists(dir / "project/.pavix/skills/solo/SKILL.md"));
  EXPECT_NE(project->find("  - solo (from " + (dir.path().filename() / "one/SKILL.md").string() + ")"),
            std::string::npos)
      << *project;
}

TEST_F(InstallSkillTest, BadNamesAreSkippedAndAFailedPlacementKeepsTheOldSkill) {
  int i = 0;
  // As written in the front matter (YAML quoting): "../x", ".hidden", "a/b", back\slash, a NUL, "~"
  // and a name with a blank: only identifiers become folders.
  for (const std::string name : {"'../x'", "'.hidden'", "'a/b'", "'back\\slash'", "\"nul\\0\"", "'~'", "'my skill'"}) {
    write_file(dir / "bad" / ("s" + std::to_string(i++)) / "SKILL.md", skill_md(name));
  }
  write_file(dir / "bad/zz/SKILL.md", "no front matter");
  auto r = call({{"source", (dir / "bad").string()}}, tool());
  // All eight candidates are refused, seven by name and one for its front matter, and the call
  // succeeds all the same.
  ASSERT_TRUE(r) << r.error().to_string();
  // The NUL goes in as its own string because a literal would end at it. The last entry is
  // labelled by its path, as no name could be read from it.
  EXPECT_EQ(*r, "Installed 0 skill(s) to " + root.string() +
                    ":\n\nSkipped 8:\n  - ../x: illegal skill name\n  - .hidden: illegal skill name\n  - a/b: illegal "
                    "skill name\n  - back\\slash: illegal skill name\n  - nul" +
                    std::string(1, '\0') +
                    ": illegal skill name\n"
                    "  - ~: illegal skill name\n  - my skill: illegal skill name\n  - " +
                    (dir / "bad/zz").string() +
                    ": malformed SKILL.md: missing or malformed frontmatter\n\nRestart pavix to pick up newly "
                    "installed skills.\n");
  // Where "../x" would land if joined to the root: home/.pavix/skills/../x.
  EXPECT_FALSE(fs::exists(dir / "home/.pavix/x"));
  EXPECT_FALSE(fs::exists(root / "~"));

  // A 250-byte name fits as a folder, but its ".tmp." sibling exceeds the file-name limit.
  const std::string long_name(250, 'l');
  write_file(root / long_name / "SKILL.md", "old");
  write_file(dir / "long/SKILL.md", skill_md(long_name));
  // 250 bytes plus the 5 of ".tmp." make 255, the usual limit for one name on Linux, so any tag on
  // top is too long.
  auto forced = call({{"source", (dir / "long").string()}, {"force", true}}, tool());
  ASSERT_TRUE(forced) << forced.error().to_string();
  EXPECT_NE(forced->find("  - " + long_name + ": place failed: File name too long (os error 36)\n"), std::string::npos)
      << *forced;
  // Force must not cost the installed skill when its replacement cannot be staged.
  EXPECT_EQ(read_file(root / long_name / "SKILL.md"), "old");
}

TEST_F(InstallSkillTest, ArchivesFromDiskHttpsAndGithub) {
  // Two top folders are fine in a plain archive; only repository tarballs are held to one.
  ASSERT_TRUE(skills::install::testing::write_tar_gz(
      dir / "pack.tgz", {{"one/SKILL.md", skill_md("one")}, {"two/SKILL.md", skill_md("two")}}));
  auto local = call({{"source", (dir / "pack.tgz").string()}}, tool());
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_TRUE(fs::exists(root / "one/SKILL.md"));
  EXPECT_TRUE(fs::exists(root / "two/SKILL.md"));
  EXPECT_EQ(leftovers(), 0);
  // A FIFO named like an archive is refused instead of blocking the call.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  // Not being a folder, the pipe goes to the extractor, and the temporary folder made for
  // unpacking must be gone afterwards.
  EXPECT_EQ(error_of({{"source", (dir / "pipe.zip").string()}}, tool()),
            "tool error: install_skill: extract failed: not a regular file");
  EXPECT_EQ(leftovers(), 0);

  tevra::testing::TestPki pki;
  ASSERT_TRUE(pki.ok);
  ASSERT_TRUE(skills::install::testing::write_deflated_zip(dir / "web.zip", {{"web/SKILL.md", skill_md("web")}}));
  ASSERT_TRUE(skills::install::testing::write_tar_gz(dir / "gh.tgz", {{"r-0abc/SKILL.md", skill_md("gh")}}));
  ASSERT_TRUE(skills::install::testing::write_tar_gz(dir / "two-tops.tgz",
                                                     {{"x/SKILL.md", skill_md("x")}, {"y/SKILL.md", skill_md("y")}}));
  std::mutex mu;  // each request may land on another of the server's threads
  std::vector<std::string> paths;
  LoopbackServer server(std::make_unique<httplib::SSLServer>(pki.cert_path().c_str(), pki.key_path().c_str()));
  server.server().set_keep_alive_max_count(1);
  server.server().Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.path);
    // Any other path gets the repository tarball, so /o/r/tar.gz/HEAD does, while
    // /two/r/tar.gz/HEAD gets the archive with two top folders.
    const std::string file = req.path == "/web.zip"          ? "web.zip"
                             : req.path.starts_with("/two/") ? "two-tops.tgz"
                                                             : "gh.tgz";
    res.set_content(read_file(dir / file), "application/octet-stream");
  });
  ASSERT_TRUE(server.start());
  http::ClientOptions options;
  options.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The server's certificate comes from the test's own authority, which the client would otherwise
  // not trust.
  options.extra_ca_pem = pki.ca_pem;
  http::Client client(options);

  auto web = call({{"source", server.url("/web.zip", "https")}}, tool(&client));
  ASSERT_TRUE(web) << web.error().to_string();
  EXPECT_TRUE(fs::exists(root / "web/SKILL.md"));

  // Moves the download base to the loopback server; the source itself must still name github.com
  // to pass the checks.
  ScopedEnv tarballs("TEVRA_GITHUB_TARBALL_URL", server.url("/", "https"));
  auto gh = call({{"source", "git+https://github.com/o/r.git"}}, tool(&client));
  ASSERT_TRUE(gh) << gh.error().to_string();
  // After unwrapping, the skill sits directly in the staging folder, so the origin starts with the
  // temporary folder and r-0abc is gone from it.
  EXPECT_NE(gh->find("  - gh (from pavix-install-"), std::string::npos) << *gh;
  EXPECT_TRUE(fs::exists(root / "gh/SKILL.md"));
  // An https address ending in .git is taken as a repository without git+; the trailing slash in
  // the call after this one leaves an empty segment that is dropped.
  ASSERT_TRUE(call({{"source", "https://github.com/o/r.git"}, {"force", true}}, tool(&client)));
  ASSERT_TRUE(call({{"source", "git+https://github.com/o/r/"}, {"force", true}}, tool(&client)));
  // The host's own port, written out or left empty, is the same source.
  ASSERT_TRUE(call({{"source", "git+https://github.com:443/o/r"}, {"force", true}}, tool(&client)));
  ASSERT_TRUE(call({{"source", "git+https://github.com:/o/r"}, {"force", true}}, tool(&client)));
  {
    // The handler takes the same mutex, so the block must let go of it before the next request.
    std::lock_guard lock(mu);
    // One archive and five repository calls: the five spellings of o/r all ask for the same path.
    EXPECT_EQ(paths, (std::vector<std::string>{"/web.zip", "/o/r/tar.gz/HEAD", "/o/r/tar.gz/HEAD", "/o/r/tar.gz/HEAD",
                                               "/o/r/tar.gz/HEAD", "/o/r/tar.gz/HEAD"}));
  }

  // The download and unpacking succeed; the refusal comes only when unwrapping finds x and y side
  // by side.
  EXPECT_EQ(error_of({{"source", "git+https://github.com/two/r"}}, tool(&client)),
            "tool error: install_skill: extract failed: expected a single top-level directory in GitHub tarball");
  EXPECT_EQ(leftovers(), 0);

  // A call whose token has fired ends as cancelled, with nothing left behind.
  async::CancelToken cancel;
  cancel.cancel();
  auto cancelled = call({{"source", server.url("/web.zip", "https")}, {"force", true}}, tool(&client), cancel);
  ASSERT_FALSE(cancelled);
  // The kind is checked, not just the failure: from_install_error must pass a cancellation on as
  // such.
  EXPECT_EQ(cancelled.error().kind, AgentError::Kind::kCancelled);
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace tevra::tools
