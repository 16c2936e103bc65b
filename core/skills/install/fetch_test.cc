#include "core/skills/install/fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/strings.h"
#include "core/platform/git_process.h"
#include "core/skills/install/test_archives.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/loopback_server/test_pki.h"
#include "tests/support/testing/testing.h"

namespace tevra::skills::install {
namespace {

namespace fs = std::filesystem;
using tevra::testing::LoopbackServer;
using tevra::testing::read_file;
using tevra::testing::ScopedEnv;
using tevra::testing::TempDir;
using tevra::testing::write_file;

// Reports each environment variable as unset, so proxy settings of the machine running the tests
// cannot divert the loopback requests.
http::ClientOptions no_proxy_options() {
  http::ClientOptions o;
  o.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

// Counts the "pavix-install-" folders left in the temp folder of the test.
int install_dirs_in(const fs::path& tmp) {
  int n = 0;
  // The comparison adds 1 or 0. The iterator does not descend, so only folders directly under
  // `tmp` count.
  for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("pavix-install-");
  return n;
}

// Archives and repositories go into `dir`, apart from `tmp`, so they never disturb the count of
// install folders. The order of the members matters: `tmpdir` reads the path of `tmp` when it is
// built, and it is destroyed first, so TMPDIR is restored before the folder it names goes away.
class FetchTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir tmp{"pavix-fetch-tmp"};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  http::Client client{no_proxy_options()};
};

TEST(ArchiveFileName, TheAddressDecidesTheFormat) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The list type is spelled out because the nested braces alone give the compiler no type to
  // deduce.
  for (const Case& c : std::initializer_list<Case>{{"https://h/a/B.TGZ", "download.tgz"},
                                                   {"https://h/o/r/tar.gz/main", "download.tar.gz"},
                                                   {"https://h/x.tar.gz", "download.tar.gz"},
                                                   {"https://h/pkg/tgz/1", "download.tgz"},
                                                   {"https://h/a.tar", "download.zip"},
                                                   {"https://h/get?f=x.zip", "download.zip"}}) {
    EXPECT_EQ(archive_file_name_for_url(c.url), c.name) << c.url;
  }
}

TEST(TarballAddresses, BothForms) {
  EXPECT_EQ(*skill_tarball_url("https://codeload.example/", "o", "r"), "https://codeload.example/o/r/tar.gz/HEAD");
  // The port and the base path survive, while the space and "#" in the names are encoded.
  EXPECT_EQ(*skill_tarball_url("http://127.0.0.1:8/base", "o w", "r#"),
            "http://127.0.0.1:8/base/o%20w/r%23/tar.gz/HEAD");
  // No colon means no scheme, which has a message of its own. "mailto:x" below does have a scheme
  // but lacks the "://" that introduces a host.
  EXPECT_EQ(skill_tarball_url("codeload", "o", "r").error().to_string(),
            "fetch failed (git): invalid tarball base URL: relative URL without a base");
  EXPECT_EQ(skill_tarball_url("mailto:x", "o", "r").error().to_string(),
            "fetch failed (git): invalid tarball base URL");
  EXPECT_EQ(plugin_tarball_url("https://c.example//", "o", "r", "v1.2"), "https://c.example/o/r/tar.gz/v1.2");
  // In order: no slash, an empty name, an empty owner, and a second slash.
  for (const char* bad : {"owner", "owner/", "/repo", "owner/repo/extra"}) {
    EXPECT_EQ(split_github_repo(bad).error(), "invalid github repo '" + std::string(bad) + "', expected owner/repo");
  }
  EXPECT_EQ(split_github_repo("o/r")->second, "r");
}

TEST_F(FetchTest, TempDirGuardDeletesItsFolder) {
  fs::path made;
  {
    auto t = make_install_temp_dir();
    ASSERT_TRUE(t);
    made = t->path();
    EXPECT_TRUE(made.filename().string().starts_with("pavix-install-"));
    EXPECT_EQ(made.filename().string().size(), std::string("pavix-install-").size() + 36);
    // Only the owner may enter the folder, which matters in a temp folder shared with other users.
    EXPECT_EQ(tevra::testing::mode_of(made), 0700u);
    // A nested file makes the folder non-empty, so the guard has to delete recursively to pass.
    write_file(made / "x/y", "z");
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(FetchTest, DownloadsOverHttpsUnpacksAndCleansUpOnFailure) {
  tevra::testing::TestPki pki;
  ASSERT_TRUE(pki.ok);
  ASSERT_TRUE(testing::write_tar_gz(dir / "s.tgz", {{"skill/SKILL.md", "body"}}));
  // The handler captures this by reference, so it is declared before the server and outlives it.
  const std::string archive = read_file(dir / "s.tgz");
  LoopbackServer server(std::make_unique<httplib::SSLServer>(pki.cert_path().c_str(), pki.key_path().c_str()));
  server.server().Get("/s.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  ASSERT_TRUE(server.start());
  http::ClientOptions options = no_proxy_options();
  // The server's certificate comes from a test authority that no system store knows, so the client
  // must be given that authority or the handshake fails.
  options.extra_ca_pem = pki.ca_pem;
  http::Client tls(options);

  auto staged = fetch_source_to_staging(server.url("/s.tgz", "https"), kDownloadByteLimit, async::CancelToken(), &tls);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(read_file(staged->staging / "skill/SKILL.md"), "body");
  // The archive stays next to "staging" for as long as the result lives; its name follows from the
  // ".tgz" in the address.
  EXPECT_TRUE(fs::exists(staged->temp.path() / "download.tgz"));
  EXPECT_EQ(staged->staging, staged->temp.path() / "staging");
  { auto release = std::move(*staged); }
  // The block above moved the result into a local that died at its closing brace. A count of 0
  // shows that the folder went with it and that the moved-from result no longer holds one.
  EXPECT_EQ(install_dirs_in(tmp.path()), 0);

  // A body of exactly the limit passes; one byte less of limit fails after that piece.
  EXPECT_TRUE(fetch_source_to_staging(server.url("/s.tgz", "https"), archive.size(), async::CancelToken(), &tls));
  auto over = fetch_source_to_staging(server.url("/s.tgz", "https"), archive.size() - 1, async::CancelToken(), &tls);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, InstallError::Kind::kSizeExceeded);
  // The error reports the limit given to this call, not the default constant.
  EXPECT_EQ(over.error().limit, archive.size() - 1);

  // The server has a route for "/s.tgz" alone, so this address gets its 404.
  auto missing = fetch_source_to_staging(server.url("/none.tgz", "https"), kDownloadByteLimit, async::CancelToken(),
                                         &tls);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "fetch failed (http): status 404 Not Found");

  // Only http and https are fetched.
  auto file = fetch_source_to_staging("file://" + (dir / "s.tgz").string(), kDownloadByteLimit, async::CancelToken(),
                                      &tls);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, InstallError::Kind::kFetchFailed);
  // Covers the failures and also the exact-limit success above, whose result was a temporary and
  // died with its statement.
  EXPECT_EQ(install_dirs_in(tmp.path()), 0);
}

// The server sends ten bytes and then goes silent, so the fetch can end early only through the
// token. The handler is released after the fetch has returned, which proves that the return did
// not depend on the server finishing.
TEST_F(FetchTest, CancellingStopsAStalledTransferAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::promise<void> first_piece_sent;
  LoopbackServer server;
  server.server().Get("/slow.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      // A promise takes one value. That fits because the provider ends the body within its first
      // call.
      first_piece_sent.set_value();
      std::unique_lock lock(mu);
      // The time limit lets the handler's thread finish even if the release never comes, so
      // stopping the server cannot hang for good.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(server.start());
  async::CancelToken cancel;
  std::thread canceller([&] {
    // Waiting for the first piece makes the token fire while the body is being read, not during
    // the connection. After ten seconds it fires anyway, so a broken server cannot block the test.
    if (first_piece_sent.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
      // Gives the client time to take the piece and settle into waiting for the next one.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    cancel.cancel();
  });
  auto r = fetch_source_to_staging(server.url("/slow.tgz"), kDownloadByteLimit, cancel, &client);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  {
    std::lock_guard lock(mu);
    // Set under the lock, so the handler cannot test the flag, miss the change and then sleep
    // through the notification.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cancelled");
  EXPECT_EQ(install_dirs_in(tmp.path()), 0);
}

TEST_F(FetchTest, NpmPackageFromARegistry) {
  // A package packed the way the registry serves it: everything under "package/".
  write_file(dir / "pkg/package.json", R"({"name":"demo","version":"1.2.0"})");
  write_file(dir / "pkg/skills/a/SKILL.md", "a");
  // npm itself builds the archive, offline, so the layout is the real one. The file name read
  // below comes from the name and version in package.json.
  const std::string pack = "cd '" + (dir / "pkg").string() + "' && npm pack --offline --silent --pack-destination '" +
                           dir.path().string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  const std::string tarball = read_file(dir / "demo-1.2.0.tgz");
  ASSERT_FALSE(tarball.empty());

  // What the handler shares with the test, under `mu` (the handler runs on the server's threads).
  std::mutex mu;
  std::string metadata;
  std::string seen_accept;
  // Replaces the metadata while the server runs, so one server can serve the whole table of cases
  // below.
  auto serve = [&](std::string text) {
    std::lock_guard lock(mu);
    metadata = std::move(text);
  };
  LoopbackServer server;
  server.server().set_keep_alive_max_count(1);  // no idle connection for stop() to wait out
  server.server().Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    // Needs no lock: the tarball does not change once the server has started.
    if (req.path == "/tarballs/demo-1.2.0.tgz") return res.set_content(tarball, "application/octet-stream");
    // Other names get a 404, which the "nope" case below relies on.
    if (req.path != "/demo") {
      res.status = 404;
      return;
    }
    std::lock_guard lock(mu);
    seen_accept = req.get_header_value("Accept");
    res.set_content(metadata, "application/json");
  });
  ASSERT_TRUE(server.start());
  const std::string registry = server.url("/");
  // Built after start(), because the tarball's address includes the port the server was given.
  serve(R"({"name":"demo","dist-tags":{"latest":"1.2.0"},"versions":{"1.2.0":{"dist":{"tarball":")" +
        server.url("/tarballs/demo-1.2.0.tgz") + R"("}}}})");

  // With no version given, the lookup has to go through dist-tags.latest.
  auto staged = fetch_npm_package("demo", std::nullopt, registry, async::CancelToken(), &client);
  ASSERT_TRUE(staged) << staged.error().to_string();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_accept, "application/vnd.npm.install-v1+json");
  }
  // The "package/" folder is still there, since staging does not unwrap the archive.
  EXPECT_EQ(read_file(staged->staging / "package/skills/a/SKILL.md"), "a");

  struct Case {
    std::string metadata;
    std::optional<std::string> version;
    std::string package;
    std::string error;
  };
  // The cases walk down the lookups: no tags, a tag that is not text, a version that is not
  // listed, broken JSON, and an unknown package.
  const std::vector<Case> cases = {
      {R"({"versions":{}})", std::nullopt, "demo", "npm package 'demo' has no dist-tags.latest"},
      {R"({"dist-tags":{"latest":7}})", std::nullopt, "demo", "npm package 'demo' has no dist-tags.latest"},
      {R"({"dist-tags":{"latest":"1.2.0"},"versions":{}})", "9.9.9", "demo",
       "npm package 'demo@9.9.9' has no dist.tarball"},
      {R"({"versions":)", std::nullopt, "demo", "npm registry json parse failed: "},
      {"{}", std::nullopt, "nope", "npm registry " + registry + "nope returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    serve(c.metadata);
    // `registry` already ends in a slash, so this base ends in three. The 404 case expects a
    // single one in its message, which shows that the run was trimmed.
    auto r = fetch_npm_package(c.package, c.version, registry + "//", async::CancelToken(), &client);
    ASSERT_FALSE(r) << c.metadata;
    // Only the start is compared, because the JSON case goes on with the parser's own words.
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  // The token has fired before the call, so this covers the check made ahead of the first request.
  async::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(fetch_npm_package("demo", std::nullopt, registry, cancelled, &client).error().is_cancelled());
  // `staged` is still alive and accounts for the one folder; the failed and cancelled calls left
  // none.
  EXPECT_EQ(install_dirs_in(tmp.path()), 1) << "only the first result's folder is still held";
}

TEST_F(FetchTest, GithubSourceFetchesTheRevisionFromTheTarballEndpoint) {
  ASSERT_TRUE(testing::write_tar_gz(dir / "t.tgz", {{"o-r-abc/plugin.txt", "p"}}));
  const std::string archive = read_file(dir / "t.tgz");
  std::mutex mu;  // each request may land on another of the server's threads
  std::vector<std::string> paths;
  LoopbackServer server;
  server.server().set_keep_alive_max_count(1);
  server.server().Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.path);
    res.set_content(archive, "application/octet-stream");
  });
  ASSERT_TRUE(server.start());
  // The trailing slash is deliberate: the paths recorded below show "/gh/o/r" without a doubled
  // slash.
  ScopedEnv base("TEVRA_GITHUB_TARBALL_URL", server.url("/gh/"));
  // Both a branch and a sha are given, and the first recorded path must carry the sha.
  auto staged = fetch_github_source("o/r", std::string("main"), std::string("abc123"), async::CancelToken(), &client);
  ASSERT_TRUE(staged) << staged.error().to_string();
  // The archive's top folder is kept, as this fetcher does not unwrap it.
  EXPECT_EQ(read_file(staged->staging / "o-r-abc/plugin.txt"), "p");
  ASSERT_TRUE(fetch_github_source("o/r", std::string("main"), std::nullopt, async::CancelToken(), &client));
  ASSERT_TRUE(fetch_github_source("o/r", std::nullopt, std::nullopt, async::CancelToken(), &client));
  {
    std::lock_guard lock(mu);
    // The calls ran one after another, so the order is fixed: sha over ref, then ref, then HEAD.
    EXPECT_EQ(paths, (std::vector<std::string>{"/gh/o/r/tar.gz/abc123", "/gh/o/r/tar.gz/main", "/gh/o/r/tar.gz/HEAD"}));
  }
  EXPECT_EQ(fetch_github_source("o", std::nullopt, std::nullopt, async::CancelToken(), &client).error().to_string(),
            "invalid github repo 'o', expected owner/repo");
}

// A bare repository made at test time, served over file://, and a git wrapper first on PATH that
// logs each run's arguments (separated by \x1f) before running the real git.
class GitSourceTest : public FetchTest {
 protected:
  // Builds a history of two commits whose files read "v1" and "v2", so a file's content tells
  // which revision was checked out. It then clones that into the bare repository and installs the
  // logging wrapper.
  void SetUp() override {
    // Looked up before PATH changes. Afterwards the same lookup would find the wrapper, which
    // would then run itself.
    real_git = trim(run("command -v git"));
    ASSERT_FALSE(real_git.empty());
    const fs::path work = dir / "work";
    write_file(work / "README", "v1");
    write_file(work / "plugins/fmt/plugin.txt", "fmt v1");
    write_file(work / "plugins/other/x.txt", "x");
    // Naming the branch keeps the tests independent of the machine's default branch setting.
    git("init -q -b main '" + work.string() + "'");
    git("-C '" + work.string() + "' add -A");
    git("-C '" + work.string() + "' commit -qm one");
    // Taken between the two commits, so it names the older one and is not the tip of a branch.
    first_sha = trim(run(real_git + " -C '" + work.string() + "' rev-parse HEAD"));
    write_file(work / "README", "v2");
    write_file(work / "plugins/fmt/plugin.txt", "fmt v2");
    git("-C '" + work.string() + "' commit -qam two");
    git("clone -q --bare '" + work.string() + "' '" + (dir / "repo.git").string() + "'");
    // Lets the repository honour the --filter option of the subfolder clone. The setting after it
    // allows fetching a commit by its sha when no branch points at it, which `first_sha` needs.
    git("-C '" + (dir / "repo.git").string() + "' config uploadpack.allowFilter true");
    git("-C '" + (dir / "repo.git").string() + "' config uploadpack.allowAnySHA1InWant true");
    url = "file://" + (dir / "repo.git").string();

    const fs::path bin = dir / "bin";
    // Writes each argument followed by octal 037, the \x1f that logged() splits on, with one line
    // per run. If the file "hang" exists, it starts a long sleep, records its process id and
    // waits. The final exec replaces the shell, so git keeps the process id and its exit status
    // reaches the caller.
    write_file(bin / "git",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" +
                   log().string() +
                   "'\n"
                   "printf '\\n' >> '" +
                   log().string() +
                   "'\n"
                   "if [ -e '" +
                   (dir / "hang").string() + "' ]; then sleep 60 & echo $! > '" + (dir / "sleeper").string() +
                   "'; wait; fi\n"
                   "exec '" +
                   real_git + "' \"$@\"\n",
               0755);
    // The wrapper's folder goes in front and the old PATH stays behind it, so git and the script
    // still find their other programs.
    path_env.emplace("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
  }

  // Returns what the command printed, or an empty string if it could not be started. The exit
  // status is dropped, so callers judge by the text.
  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  // Calls the real git by its path, so the set-up never shows in the log. The identity is passed
  // along because commit needs one and the machine may have none configured.
  void git(const std::string& args) {
    const std::string cmd = real_git + " -c user.name=t -c user.email=t@example.invalid " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  fs::path log() const { return dir / "git.log"; }
  std::vector<std::vector<std::string>> logged() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = read_file(log());
    for (auto line : base::split(text, "\n")) {
      if (line.empty()) continue;
      std::vector<std::string> args;
      for (auto a : base::split(line, "\x1f")) args.emplace_back(a);
      // The separator follows the last argument too, so splitting leaves an empty piece at the
      // end: "version\x1f" gives "version" and "", and the second is dropped.
      if (!args.empty() && args.back().empty()) args.pop_back();
      // Each run is preceded by git's listing of its settings there, which decides what the run
      // keeps of them: not one of the runs asked for.
      if (std::find(args.begin(), args.end(), "--show-scope") != args.end()) continue;
      // Nor is the look at which programs this git starts, once for the git found.
      if (args == std::vector<std::string>{"--exec-path"} || args == std::vector<std::string>{"version"}) continue;
      out.push_back(std::move(args));
    }
    return out;
  }

  std::string real_git;
  std::string first_sha;
  std::string url;
  // Optional because its value depends on the wrapper's folder, which does not exist until SetUp
  // has run. Its destruction restores PATH.
  std::optional<ScopedEnv> path_env;
};

// BatchMode stops ssh from prompting, strict checking refuses unknown hosts, and "-F none" ignores
// the configuration files. The text must match the logged argument character for character.
const std::string kSsh = "core.sshCommand=ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes";

// The arguments of a git run as pavix runs git for itself: options that keep the repository from
// starting programs come first.
std::vector<std::string> own(const std::vector<std::string>& args) {
  std::vector<std::string> argv = platform::own_git_argv(args);
  // Drops the program name, which the wrapper does not log, since a shell's "$@" starts after it.
  argv.erase(argv.begin());
  return argv;
}

TEST_F(GitSourceTest, UrlWithShaClonesFetchesAndChecksOutWithoutDotGit) {
  // Given both, the sha decides: the content is "v1" although main stands at "v2", and the
  // expected clone has no --branch.
  auto got = fetch_git_source(url, std::string("main"), first_sha, std::nullopt, async::CancelToken());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(read_file(got->content / "README"), "v1");
  EXPECT_FALSE(fs::exists(got->content / ".git"));
  const std::string clone = (got->temp.path() / "repo").string();
  // The shallow clone holds just the tip, so the older commit has to be fetched before it can be
  // checked out.
  EXPECT_EQ(logged(), (std::vector<std::vector<std::string>>{
                          own({"-c", kSsh, "clone", "--depth", "1", "--", url, clone}),
                          own({"fetch", "--depth", "1", "--", "origin", first_sha}), own({"checkout", first_sha})}));
}

TEST_F(GitSourceTest, SubfolderIsASparseCheckoutOfTheRevision) {
  auto got = fetch_git_source(url, std::nullopt, first_sha, std::string("plugins/fmt"), async::CancelToken());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->content, got->temp.path() / "repo/plugins/fmt");
  EXPECT_EQ(read_file(got->content / "plugin.txt"), "fmt v1");
  // The content lies deeper, but ".git" sits at the root of the clone, so the check is made there.
  EXPECT_FALSE(fs::exists(got->temp.path() / "repo/.git"));
  const std::string clone = (got->temp.path() / "repo").string();
  // --no-checkout holds the files back until the sparse set is in place; otherwise the clone would
  // write out the full tree first.
  EXPECT_EQ(logged(),
            (std::vector<std::vector<std::string>>{
                own({"-c", kSsh, "clone", "--depth", "1", "--filter=tree:0", "--no-checkout", "--", url, clone}),
                own({"sparse-checkout", "set", "--cone", "--", "plugins/fmt"}), own({"checkout", first_sha})}));

  // Clears the runs logged so far, so the count below covers the branch clone alone.
  fs::remove(log());
  auto branch = fetch_git_source(url, std::string("main"), std::nullopt, std::nullopt, async::CancelToken());
  ASSERT_TRUE(branch) << branch.error().to_string();
  EXPECT_EQ(read_file(branch->content / "README"), "v2");
  // With neither a sha nor a subfolder, the clone itself checks out the branch and no second run
  // is needed.
  ASSERT_EQ(logged().size(), 1u);
  // A copy, because logged() returns a temporary and a reference to its element would dangle.
  const std::vector<std::string> run = logged()[0];
  const auto at = std::find(run.begin(), run.end(), "--branch");
  ASSERT_NE(at, run.end());
  ASSERT_NE(at + 1, run.end());
  EXPECT_EQ(*(at + 1), "main");

  auto absent = fetch_git_source(url, std::nullopt, std::nullopt, std::string("plugins/none"), async::CancelToken());
  ASSERT_FALSE(absent);
  // The message is the fetcher's own, without the "git failed: " prefix, so the folder's absence
  // is found outside git's error output.
  EXPECT_EQ(absent.error().to_string(), "subdir 'plugins/none' not found in repository");
}

TEST_F(GitSourceTest, ArgumentsThatGitWouldReadAsOptionsAreRefusedBeforeGitRuns) {
  const fs::path canary = dir / "canary";
  struct Case {
    std::string url;
    std::optional<std::string> ref, sha, subdir;
    std::string error;
  };
  // git takes --upload-pack as a program to run. If it ever read this text as an option, the
  // canary file could appear.
  const std::string evil = "--upload-pack=touch " + canary.string();
  const std::vector<Case> cases = {
      {url, std::nullopt, evil, std::nullopt, "invalid git argument '" + evil + "'"},
      {url, evil, std::nullopt, std::nullopt, "invalid git argument '" + evil + "'"},
      {"-u", std::nullopt, std::nullopt, std::nullopt, "invalid git argument '-u'"},
      {url, std::nullopt, std::nullopt, std::string("-x"), "invalid git argument '-x'"},
      {url, std::nullopt, std::nullopt, std::string("../x"), "invalid subdir path '../x' (must be relative, no `..`)"},
      {url, std::nullopt, std::nullopt, std::string("/etc"), "invalid subdir path '/etc' (must be relative, no `..`)"},
  };
  for (const auto& c : cases) {
    auto r = fetch_git_source(c.url, c.ref, c.sha, c.subdir, async::CancelToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The wrapper creates the log on its first run, so its absence shows that the refusal came
  // before git.
  EXPECT_FALSE(fs::exists(log())) << "git never ran";
  EXPECT_FALSE(fs::exists(canary));
  EXPECT_EQ(install_dirs_in(tmp.path()), 0);
}

TEST_F(GitSourceTest, FailuresMissingGitAndCancellation) {
  auto unreachable = fetch_git_source("file://" + (dir / "nothing.git").string(), std::nullopt, std::nullopt,
                                      std::nullopt, async::CancelToken());
  ASSERT_FALSE(unreachable);
  // What follows the prefix is git's own error text, which varies, so only the prefix is compared.
  EXPECT_TRUE(unreachable.error().to_string().starts_with("git failed: ")) << unreachable.error().to_string();
  EXPECT_EQ(install_dirs_in(tmp.path()), 0);

  {
    // Nothing creates this folder, so PATH leads to no git at all. The end of the block brings the
    // wrapper back for the next part.
    ScopedEnv no_git("PATH", (dir / "empty").string());
    auto r = fetch_git_source(url, std::nullopt, std::nullopt, std::nullopt, async::CancelToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "git not found on PATH; install git to use git / git-subdir / url plugin sources");
  }

  // A hanging git: the token kills its whole group, the sleeping grandchild too.
  write_file(dir / "hang", "");
  async::CancelToken cancel;
  std::thread canceller([&] {
    // Polls for up to 1000 × 10 ms, about ten seconds, until the wrapper has started its sleep.
    // The shell creates the file before echo fills it, and the pause after the loop leaves time
    // for the process id to be written.
    for (int i = 0; i < 1000 && !fs::exists(dir / "sleeper"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto r = fetch_git_source(url, std::nullopt, std::nullopt, std::nullopt, cancel);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().to_string();
  const pid_t sleeper = static_cast<pid_t>(std::stol(read_file(dir / "sleeper")));
  bool gone = false;
  // A kill takes effect a little later, so this allows 500 × 10 ms, about five seconds, for the
  // process to vanish.
  for (int i = 0; i < 500 && !gone; ++i) {
    const std::string stat = read_file("/proc/" + std::to_string(sleeper) + "/stat");
    // An empty read means that the process has no entry left. State Z, which follows the name in
    // parentheses, marks one that is dead but not yet reaped by its new parent, so it counts as
    // gone too.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the group of the cancelled git was not killed";
  // Cancelling in the middle of a run removes the temporary folder as well.
  EXPECT_EQ(install_dirs_in(tmp.path()), 0);
}

}  // namespace
}  // namespace tevra::skills::install
