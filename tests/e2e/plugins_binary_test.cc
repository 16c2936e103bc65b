// `pavix plugin` and the plugin phase of start-up through the real executable: a temporary home,
// a local marketplace whose plugins come from bare git repositories over file://, a git wrapper
// first on PATH that logs every run's arguments, and the scripted model service.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/base/strings.h"
#include "core/platform/git_process.h"
#include "core/platform/process.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/peers.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/git_plants.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
// How a run ended: its exit code and its output.
using Finished = tevra::testing::PavixRun;
using testing::read_file;

const std::string kSsh = "core.sshCommand=ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes";

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class PluginsBinary : public BinaryFixture {
 protected:
  PluginsBinary() : BinaryFixture("pavix-plugins-e2e") {}
  void SetUp() override {
    BinaryFixture::SetUp();
    real_git_ = shell("command -v git");
    ASSERT_FALSE(real_git_.empty());
    fs::create_directories(work_);
    fs::create_directories(tmp_);
    put(home_ / ".pavix/config.toml",
        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
        "api_key = \"test-key\"\nbase_url = \"" +
            server_.base_url() + "/v1/chat/completions\"\n");
    put(root_ / "bin/git",
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" +
            git_log().string() +
            "'\n"
            "printf '\\n' >> '" +
            git_log().string() +
            "'\n"
            "exec '" +
            real_git_ + "' \"$@\"\n",
        0755);
  }

  void put(const fs::path& file, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(file.parent_path());
    testing::write_file(file, text, mode);
  }
  void git(const std::string& args) {
    const std::string cmd = real_git_ + " -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main " +
                            args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Commits the folder's files and makes a bare repository of it that serves filtered clones;
  // its file:// address.
  std::string bare_repo(const fs::path& work, const std::string& name) {
    git("init -q '" + work.string() + "'");
    git("-C '" + work.string() + "' add -A");
    git("-C '" + work.string() + "' commit -qm one");
    const fs::path bare = root_ / "repos" / (name + ".git");
    git("clone -q --bare '" + work.string() + "' '" + bare.string() + "'");
    git("-C '" + bare.string() + "' config uploadpack.allowFilter true");
    git("-C '" + bare.string() + "' config uploadpack.allowAnySHA1InWant true");
    return "file://" + bare.string();
  }
  std::string head_of(const fs::path& work) { return shell(real_git_ + " -C '" + work.string() + "' rev-parse HEAD"); }

  fs::path git_log() const { return root_ / "git.log"; }
  // Each git run's arguments, with the temporary folder of the run shown as TMP.
  std::vector<std::vector<std::string>> logged() const {
    std::vector<std::vector<std::string>> out;
    const std::regex temp(tmp_.string() + "/pavix-install-[0-9a-f-]+");
    const std::string text = read_file(git_log());
    for (auto line : base::split(text, "\n")) {
      if (line.empty()) continue;
      std::vector<std::string> args;
      for (auto a : base::split(line, "\x1f")) args.push_back(std::regex_replace(std::string(a), temp, "TMP"));
      if (!args.empty() && args.back().empty()) args.pop_back();
      // Each run is preceded by git's listing of its settings there, which decides what the run
      // keeps of them, and a process's first run by its look at where git's own programs lie and
      // whether git runs held to them: not one of the runs asked for.
      if (std::find(args.begin(), args.end(), "--show-scope") != args.end()) continue;
      if (args == std::vector<std::string>{"--exec-path"} || args == std::vector<std::string>{"version"}) continue;
      out.push_back(std::move(args));
    }
    return out;
  }

  platform::SpawnOptions spawn(const std::vector<std::string>& args) const {
    platform::SpawnOptions o;
    o.argv = {PAVIX_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = work_;
    std::vector<std::string> env = platform::current_environment();
    for (const char* unset :
         {"TEVRA_HOME", "TEVRA_LOG", "TEVRA_TRACE_FILE", "PAVIX_MANAGED_DIR", "TEVRA_DISABLE_MEMORY"}) {
      platform::set_env_entry(env, unset, std::nullopt);
    }
    platform::set_env_entry(env, "HOME", home_.string());
    platform::set_env_entry(env, "TMPDIR", tmp_.string());
    platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
    const char* path = std::getenv("PATH");
    platform::set_env_entry(env, "PATH", (root_ / "bin").string() + ":" + (path ? path : ""));
    for (const auto& [name, value] : env_) platform::set_env_entry(env, name, value);
    o.env = std::move(env);
    o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::Stdio::pipe;
    return o;
  }

  Finished wait(platform::Child& child) {
    child.close_stdin();
    platform::ReadOptions read;
    read.timeout = 60s;
    auto output = platform::read_output(child, read);
    auto status = child.wait(60s);
    if (!status) status = child.kill_group();
    return {status->code.value_or(-1), std::move(output.out), std::move(output.err)};
  }

  Finished run(const std::vector<std::string>& args) {
    auto child = platform::Child::spawn(spawn(args));
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return {};
    }
    return wait(*child);
  }

  fs::path plugins_dir() const { return home_ / ".pavix/plugins"; }

  // The marketplace `m` in the work folder, added: plugin `one` from a repository of its own
  // (a clone), plugin `two` from a folder of another at a commit (a partial clone's check-out),
  // both sources' files given `attributes` when there are any. The address of `one`.
  std::string add_market_of_two(const std::string& attributes) {
    put(root_ / "src/one/.pavix-plugin/plugin.json", R"({"name":"one","version":"1.0.0"})");
    put(root_ / "src/mono/two/.pavix-plugin/plugin.json", R"({"name":"two","version":"1.0.0"})");
    put(root_ / "src/mono/other/x.txt", "x");
    if (!attributes.empty()) {
      put(root_ / "src/one/.gitattributes", attributes);
      put(root_ / "src/mono/.gitattributes", attributes);
    }
    const std::string one_url = bare_repo(root_ / "src/one", "one");
    const std::string mono_url = bare_repo(root_ / "src/mono", "mono");
    const std::string sha = head_of(root_ / "src/mono");
    put(work_ / "m/.pavix-plugin/marketplace.json",
        json{
            {"name", "m"},
            {"plugins",
             json::array({{{"name", "one"}, {"source", {{"source", "url"}, {"url", one_url}}}},
                          {{"name", "two"},
                           {"source", {{"source", "git-subdir"}, {"url", mono_url}, {"path", "two"}, {"sha", sha}}}}})}}
            .dump());
    EXPECT_EQ(run({"plugin", "marketplace", "add", "./m"}).code, 0);
    return one_url;
  }

  fs::path tmp_ = root_ / "tmp";
  std::string real_git_;
  std::vector<std::pair<std::string, std::string>> env_;
};

bool tool_result_holds(const json& request, std::string_view needle) {
  for (const auto& m : request["body"]["messages"]) {
    if (m.value("role", "") != "tool") continue;
    std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(PluginsBinary, MarketplaceInstallDisableEnableFlow) {
  put(root_ / "src/lint/.pavix-plugin/plugin.json", R"({"name":"lint","version":"0.2.0","dependencies":["fmt"]})");
  put(root_ / "src/lint/skills/check/SKILL.md", "---\nname: check\ndescription: Checks style\n---\nCHECKBODY\n");
  put(root_ / "src/lint/hooks/hooks.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"touch \"${PAVIX_PLUGIN_ROOT}/hook-ran\""}]}]}})");
  const std::string lint_url = bare_repo(root_ / "src/lint", "lint");
  put(root_ / "src/mono/fmt/.pavix-plugin/plugin.json", R"({"name":"fmt","version":"9.9.9"})");
  put(root_ / "src/mono/other/x.txt", "x");
  const std::string mono_url = bare_repo(root_ / "src/mono", "mono");
  const std::string sha = head_of(root_ / "src/mono");
  put(work_ / "tools/.pavix-plugin/marketplace.json",
      json{{"name", "tools"},
           {"plugins",
            json::array({{{"name", "lint"},
                          {"source", {{"source", "url"}, {"url", lint_url}, {"ref", "main"}}},
                          {"dependencies", json::array({"fmt"})}},
                         {{"name", "fmt"},
                          {"version", "1.0.0"},
                          {"source", {{"source", "git-subdir"}, {"url", mono_url}, {"path", "fmt"}, {"sha", sha}}}}})}}
          .dump());
  const fs::path tools = fs::canonical(work_ / "tools");

  Finished added = run({"plugin", "marketplace", "add", "./tools"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "✓ added marketplace 'tools' (2 plugin(s)) from " + tools.string() +
                           "\n    lint — install with `pavix plugin install lint@tools`\n"
                           "    fmt — install with `pavix plugin install fmt@tools`\n");

  Finished installed = run({"plugin", "install", "lint@tools"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "✓ installed lint@tools (+ 1 dependency)\n");
  const fs::path fmt_dir = plugins_dir() / "installed/fmt@tools";
  const fs::path lint_dir = plugins_dir() / "installed/lint@tools";
  EXPECT_EQ(read_file(plugins_dir() / "config.json"), R"({
  "marketplaces": {
    "tools": {
      "source": {
        "source": "local",
        "path": ")" + tools.string() + R"("
      },
      "path": ")" + tools.string() + R"("
    }
  },
  "installed": {
    "fmt@tools": {
      "name": "fmt",
      "marketplace": "tools",
      "path": ")" + fmt_dir.string() + R"(",
      "version": "1.0.0",
      "enabled": true
    },
    "lint@tools": {
      "name": "lint",
      "marketplace": "tools",
      "path": ")" + lint_dir.string() + R"(",
      "version": "0.2.0",
      "enabled": true
    }
  }
})");
  EXPECT_TRUE(fs::exists(fmt_dir / ".pavix-plugin/plugin.json"));
  EXPECT_FALSE(fs::exists(fmt_dir / "other")) << "only the subfolder is installed";
  EXPECT_FALSE(fs::exists(fmt_dir / ".git"));
  EXPECT_FALSE(fs::exists(lint_dir / ".git"));
  // Each git run is one pavix makes for itself: options that keep the repository from starting
  // programs come first.
  auto own = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = platform::own_git_argv(args);
    argv.erase(argv.begin());
    return argv;
  };
  EXPECT_EQ(
      logged(),
      (std::vector<std::vector<std::string>>{
          own({"-c", kSsh, "clone", "--depth", "1", "--filter=tree:0", "--no-checkout", "--", mono_url, "TMP/repo"}),
          own({"sparse-checkout", "set", "--cone", "--", "fmt"}), own({"checkout", sha}),
          own({"-c", kSsh, "clone", "--depth", "1", "--branch", "main", "--", lint_url, "TMP/repo"})}));
  EXPECT_TRUE(fs::is_empty(tmp_)) << "every temporary folder is gone";

  Finished disabled = run({"plugin", "disable", "fmt@tools"});
  ASSERT_EQ(disabled.code, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "✓ disabled fmt@tools — warning: required by lint\n");

  ASSERT_TRUE(server_.set_script_json(json::array({{{"text", "ok"}, {"repeat", true}}})).has_value());
  Finished headless = run({"-p", "hello"});
  ASSERT_EQ(headless.code, 0) << headless.err;
  EXPECT_NE(read_file(home_ / ".pavix/debug.log")
                .find("dependency unsatisfied: plugin 'lint' (lint@tools) needs 'fmt@tools' (not-enabled)"),
            std::string::npos)
      << read_file(home_ / ".pavix/debug.log");
  EXPECT_EQ(server_.requests().back().dump().find("lint:check"), std::string::npos) << "lint is not loaded";

  Finished enabled = run({"plugin", "enable", "fmt@tools"});
  ASSERT_EQ(enabled.code, 0) << enabled.err;
  EXPECT_EQ(enabled.out, "✓ enabled fmt@tools\n");

  ASSERT_TRUE(server_
                  .set_script_json(json::array(
                      {{{"match", "check please"},
                        {"blocks", fake_model::tool_call_answer("c1", "skill", {{"name", "lint:check"}})["blocks"]}},
                       {{"text", "done"}, {"repeat", true}}}))
                  .has_value());
  Finished skill = run({"-p", "check please"});
  ASSERT_EQ(skill.code, 0) << skill.err;
  EXPECT_TRUE(tool_result_holds(server_.requests().back(), "Skill 'lint:check' loaded"))
      << server_.requests().back().dump();
  EXPECT_TRUE(fs::exists(lint_dir / "hook-ran")) << "the plugin's PreToolUse hook ran with its root";
}

// A GitHub marketplace through a loopback stand-in for the tarball endpoint.
class GithubMarketplace : public PluginsBinary {
 protected:
  void SetUp() override {
    PluginsBinary::SetUp();
    tarballs_.server().Get(R"(/owner/(market|big)/tar.gz/HEAD)",
                           [this](const httplib::Request& req, httplib::Response& res) {
                             res.set_content(read_file(root_ / (req.matches[1].str() + ".tar.gz")), "application/gzip");
                           });
    ASSERT_TRUE(tarballs_.start().has_value());
    env_.emplace_back("TEVRA_GITHUB_TARBALL_URL", tarballs_.url("/"));
  }
  // The tarball of a repository whose catalogue is `catalogue`, under the usual top folder.
  void serve(const std::string& catalogue) {
    put(root_ / "tar/market-main/.claude-plugin/marketplace.json", catalogue);
    ASSERT_EQ(std::system(("tar -czf '" + (root_ / "market.tar.gz").string() + "' -C '" + (root_ / "tar").string() +
                           "' market-main")
                              .c_str()),
              0);
  }
  testing::LoopbackServer tarballs_;
};

TEST_F(GithubMarketplace, LandsUnderMarketplaces) {
  serve(R"({"name":"market","plugins":[{"name":"p","source":"./p"}]})");
  Finished added = run({"plugin", "marketplace", "add", "owner/market"});
  ASSERT_EQ(added.code, 0) << added.err;
  const fs::path folder = plugins_dir() / "marketplaces/market";
  EXPECT_EQ(added.out, "✓ added marketplace 'market' (1 plugin(s)) from " + folder.string() +
                           "\n    p — install with `pavix plugin install p@market`\n");
  EXPECT_TRUE(fs::exists(folder / ".claude-plugin/marketplace.json"));
  EXPECT_EQ(run({"plugin", "marketplace", "list"}).out,
            "MARKETPLACE          SOURCE                         PATH\n"
            "market               github:owner/market            " +
                folder.string() + "\n");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(GithubMarketplace, CatalogueNamedOutsideIsRefused) {
  put(home_ / ".pavix/victim/keep.txt", "canary");
  serve(R"({"name":"../../victim","plugins":[]})");
  Finished added = run({"plugin", "marketplace", "add", "owner/market"});
  EXPECT_EQ(added.code, 1) << added.out;
  EXPECT_NE(added.err.find(": marketplace `name` must be a valid identifier"), std::string::npos) << added.err;
  EXPECT_EQ(read_file(home_ / ".pavix/victim/keep.txt"), "canary");
  EXPECT_FALSE(fs::exists(plugins_dir() / "config.json"));
  EXPECT_FALSE(fs::exists(plugins_dir() / "marketplaces"));
}

// A plugin archive of more entries than an archive may hold is refused whole: entries that write
// no content (links, empty files) cost no bytes, so only the entry bound stops them.
TEST_F(GithubMarketplace, AnArchiveOfTooManyEntriesIsRefused) {
  serve(R"({"name":"market","plugins":[{"name":"big","source":{"source":"github","repo":"owner/big"}}]})");
  put(root_ / "big/big-main/.pavix-plugin/plugin.json", R"({"name":"big"})");
  fs::create_directories(root_ / "big/big-main/f");
  for (int i = 0; i < 10000; ++i) fs::create_symlink("x", root_ / "big/big-main/f" / std::to_string(i));
  ASSERT_EQ(
      std::system(("tar -czf '" + (root_ / "big.tar.gz").string() + "' -C '" + (root_ / "big").string() + "' big-main")
                      .c_str()),
      0);
  ASSERT_EQ(run({"plugin", "marketplace", "add", "owner/market"}).code, 0);
  Finished installed = run({"plugin", "install", "big@market"});
  EXPECT_EQ(installed.code, 1) << installed.out;
  EXPECT_EQ(installed.err, "too many entries: seen 10001 entries, limit 10000\n");
  EXPECT_FALSE(fs::exists(plugins_dir() / "installed/big@market"));
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the unpacked entries went with the temporary folder";
}

// An npm registry stand-in: the abbreviated metadata (only for the install Accept header) and a
// tarball made by `npm pack` of a fixture folder, with its real package/ layout.
class NpmRegistry : public PluginsBinary {
 protected:
  void SetUp() override {
    PluginsBinary::SetUp();
    put(root_ / "pkg/package.json", R"({"name":"lint-plugin","version":"1.2.0"})");
    put(root_ / "pkg/.pavix-plugin/plugin.json", R"({"name":"lint","version":"1.2.0"})");
    put(root_ / "pkg/skills/check/SKILL.md", "---\nname: check\ndescription: Checks\n---\nX\n");
    const std::string packed = shell("cd '" + (root_ / "pkg").string() + "' && npm_config_cache='" +
                                     (root_ / "npm-cache").string() + "' npm pack --silent --pack-destination '" +
                                     root_.path().string() + "' 2>/dev/null");
    ASSERT_FALSE(packed.empty()) << "npm pack made nothing";
    tarball_ = read_file(root_ / packed);
    registry_.server().Get("/lint-plugin", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Accept") != "application/vnd.npm.install-v1+json") {
        res.status = 406;
        return;
      }
      json meta = {
          {"name", "lint-plugin"},
          {"dist-tags", {{"latest", "1.2.0"}}},
          {"versions", {{"1.2.0", {{"dist", {{"tarball", registry_.url("/lint-plugin/-/lint-plugin-1.2.0.tgz")}}}}}}}};
      res.set_content(meta.dump(), "application/vnd.npm.install-v1+json");
    });
    registry_.server().Get("/demo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"demo","versions":{}})", "application/json");
    });
    registry_.server().Get("/lint-plugin/-/lint-plugin-1.2.0.tgz",
                           [this](const httplib::Request&, httplib::Response& res) {
                             res.set_content(tarball_, "application/octet-stream");
                           });
    ASSERT_TRUE(registry_.start().has_value());
    put(work_ / "m/marketplace.json",
        json{{"name", "m"},
             {"plugins",
              json::array(
                  {{{"name", "lint"},
                    {"source", {{"source", "npm"}, {"package", "lint-plugin"}, {"registry", registry_.url("/")}}}},
                   {{"name", "demo"},
                    {"source", {{"source", "npm"}, {"package", "demo"}, {"registry", registry_.url("/")}}}}})}}
            .dump());
    ASSERT_EQ(run({"plugin", "marketplace", "add", "./m"}).code, 0);
  }
  std::string tarball_;
  testing::LoopbackServer registry_;
};

TEST_F(NpmRegistry, InstallsThePackageWithoutItsPackageFolder) {
  Finished installed = run({"plugin", "install", "lint@m"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, "✓ installed lint@m\n");
  const fs::path dir = plugins_dir() / "installed/lint@m";
  EXPECT_TRUE(fs::exists(dir / ".pavix-plugin/plugin.json"));
  EXPECT_TRUE(fs::exists(dir / "skills/check/SKILL.md"));
  EXPECT_FALSE(fs::exists(dir / "package"));
  EXPECT_TRUE(fs::is_empty(tmp_));

  Finished missing = run({"plugin", "install", "demo@m"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "npm package 'demo' has no dist-tags.latest\n");
}

// A filter the user's own git settings turn on through an include of each kind git has, and a
// plugin's repository whose attributes name it for every file: installing the plugin (a clone
// and its check-out, a sparse one of a subfolder) starts none of it, whether git is held to its
// own programs (git itself on PATH) or not (a wrapper script in front of it); git run plainly
// cloning the same repository does.
TEST_F(PluginsBinary, NoIncludeOfTheUsersSettingsStartsAFilterInAnInstall) {
  const fs::path marker = root_ / "marker";
  const fs::path program = root_ / "program.sh";
  put(program, "#!/bin/sh\necho ran >> '" + marker.string() + "'\ncat\n", 0755);
  put(root_ / "filter.cfg", "[filter \"w\"]\n\tsmudge = " + program.string() + "\n\tclean = " + program.string() +
                                "\n\tprocess = " + program.string() + "\n");
  const std::string one_url = add_market_of_two("* filter=w\n");
  const std::string wrapper = read_file(root_ / "bin/git");
  const std::vector<std::pair<std::string, std::string>> includes = {
      {"gitdir with a pattern", "[includeIf \"gitdir:/**/repo/\"]\n\tpath = FILTER\n"},
      {"gitdir/i", "[includeIf \"gitdir/i:**/REPO/.GIT\"]\n\tpath = FILTER\n"},
      {"onbranch", "[includeIf \"onbranch:*\"]\n\tpath = FILTER\n"},
      {"hasconfig on the remote's address", "[includeIf \"hasconfig:remote.*.url:file://**\"]\n\tpath = FILTER\n"},
      {"a plain include", "[include]\n\tpath = FILTER\n"},
  };
  for (const bool held : {true, false}) {
    if (held) {
      fs::remove(root_ / "bin/git");
    } else {
      put(root_ / "bin/git", wrapper, 0755);
    }
    for (const auto& [what, include] : includes) {
      SCOPED_TRACE(what + (held ? ", git itself" : ", a wrapper script"));
      std::string text = include;
      text.replace(text.find("FILTER"), 6, (root_ / "filter.cfg").string());
      put(home_ / ".gitconfig", text);
      fs::remove(marker);
      for (const char* plugin : {"one@m", "two@m"}) {
        if (!held && std::string_view(plugin) == "two@m") continue;  // a clone and its check-out suffice
        const Finished installed = run({"plugin", "install", plugin});
        EXPECT_EQ(installed.code, 0) << plugin << ": " << installed.err;
        EXPECT_FALSE(fs::exists(marker)) << plugin << ": pavix's own git started the filter";
        (void)run({"plugin", "uninstall", plugin});
      }
      // The trap is real: git run plainly as the user starts it.
      fs::remove_all(root_ / "plain");
      const std::string plain = "HOME='" + home_.string() + "' " + real_git_ + " clone -q " + one_url + " '" +
                                (root_ / "plain" / "repo").string() + "' >/dev/null 2>&1";
      (void)std::system(plain.c_str());
      EXPECT_TRUE(fs::exists(marker)) << "git run plainly did not start the filter";
    }
  }
}

// An install reaches another repository from inside the user's work folder: there a partial
// clone whose settings name programs on every transport (its remotes' upload-packs, `ext::`
// addresses, a remote helper, ssh and proxy commands, shell text among them). Both kinds of
// install (a clone, and a partial clone whose check-out fetches what it lacks) succeed with
// git's own programs and start none of them, git held to its own programs or not (a wrapper).
TEST_F(PluginsBinary, AnInstallInsideAPartialCloneStartsNothingItsSettingsName) {
  const fs::path marker = root_ / "marker";
  testing::CountingListener proxy;
  testing::PlantSite site(root_ / "plants", marker);
  testing::ScopedEnv path("PATH", site.helpers().string() + ":" + std::string(std::getenv("PATH")));
  fs::remove_all(work_);
  site.plant(work_, testing::reaching_git_plants(), proxy.port());
  (void)add_market_of_two("");
  const std::string wrapper = read_file(root_ / "bin/git");
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "git itself" : "a wrapper script");
    if (held) {
      fs::remove(root_ / "bin/git");
    } else {
      put(root_ / "bin/git", wrapper, 0755);
    }
    fs::remove(marker);
    for (const char* plugin : {"one@m", "two@m"}) {
      const Finished installed = run({"plugin", "install", plugin});
      EXPECT_EQ(installed.code, 0) << plugin << ": " << installed.err;
      EXPECT_TRUE(fs::exists(plugins_dir() / "installed" / plugin / ".pavix-plugin/plugin.json")) << plugin;
      EXPECT_EQ(read_file(marker), "") << plugin << ": pavix's own git started what was planted";
      (void)run({"plugin", "uninstall", plugin});
    }
  }
  EXPECT_EQ(proxy.count(), 0) << "an install reached the work folder's proxy";
  EXPECT_EQ(site.not_shown_real(testing::reaching_git_plants(), proxy), std::vector<std::string>{});
}

TEST_F(PluginsBinary, OptionLikeShaNeverReachesGit) {
  const fs::path canary = root_ / "canary";
  put(work_ / "m/marketplace.json",
      json{{"name", "m"},
           {"plugins",
            json::array({{{"name", "p"},
                          {"source",
                           {{"source", "url"},
                            {"url", "file://" + (root_ / "repos/none.git").string()},
                            {"sha", "--upload-pack=touch " + canary.string()}}}},
                         {{"name", "x/../../escape"},
                          {"source", {{"source", "url"}, {"url", "file://" + (root_ / "repos/none.git").string()}}}}})}}
          .dump());
  ASSERT_EQ(run({"plugin", "marketplace", "add", "./m"}).code, 0);
  Finished installed = run({"plugin", "install", "p@m"});
  EXPECT_EQ(installed.code, 1);
  EXPECT_EQ(installed.err, "invalid git argument '--upload-pack=touch " + canary.string() + "'\n");
  EXPECT_FALSE(fs::exists(canary));
  // A name that would become a folder outside `installed` is refused before anything is fetched.
  Finished escaping = run({"plugin", "install", "x/../../escape@m"});
  EXPECT_EQ(escaping.code, 1);
  EXPECT_EQ(escaping.err, "plugin name 'x/../../escape' is not a valid identifier\n");
  EXPECT_TRUE(logged().empty()) << "git never ran";
}

// A catalogue names folders of its own copy: a plain path that climbs out of it (by "..", an
// absolute path, or a link in a local marketplace) is refused, and nothing is registered.
TEST_F(PluginsBinary, APluginSourceMustLieInsideItsMarketplace) {
  put(root_ / "victim/.pavix-plugin/plugin.json", R"({"name":"victim"})");
  put(root_ / "src/cat/good/.pavix-plugin/plugin.json", R"({"name":"good"})");
  put(root_ / "src/cat/marketplace.json",
      json{{"name", "tools"},
           {"plugins", json::array({{{"name", "up"}, {"source", "../../../../../victim"}},
                                    {{"name", "abs"}, {"source", (root_ / "victim").string()}},
                                    {{"name", "good"}, {"source", "./good"}}})}}
          .dump());
  const std::string url = bare_repo(root_ / "src/cat", "cat");
  const fs::path copy = plugins_dir() / "marketplaces/tools";
  json state = {{"marketplaces", json::object()}};
  state["marketplaces"]["tools"] = {{"source", {{"source", "url"}, {"url", url}}}, {"path", copy.string()}};
  put(plugins_dir() / "config.json", state.dump(2));
  ASSERT_EQ(run({"plugin", "marketplace", "update"}).out, "✓ refreshed 'tools' (3 plugin(s))\n");
  ASSERT_TRUE(fs::exists(root_ / "victim/.pavix-plugin/plugin.json")) << "the climb does reach a plugin";
  struct Case {
    const char* name;
    std::string shown;
  };
  for (const Case& c :
       {Case{"up", (copy / "../../../../../victim").string()}, Case{"abs", (root_ / "victim").string()}}) {
    SCOPED_TRACE(c.name);
    Finished installed = run({"plugin", "install", std::string(c.name) + "@tools"});
    EXPECT_EQ(installed.code, 1) << installed.out;
    EXPECT_EQ(installed.err,
              "plugin source path " + c.shown + " lies outside marketplace 'tools' (" + copy.string() + ")\n");
  }
  EXPECT_EQ(json::parse(read_file(plugins_dir() / "config.json")).value("installed", json::object()), json::object());
  Finished good = run({"plugin", "install", "good@tools"});
  ASSERT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(json::parse(read_file(plugins_dir() / "config.json"))["installed"]["good@tools"]["path"],
            fs::canonical(copy / "good").string());

  put(work_ / "lm/marketplace.json", R"({"name":"lm","plugins":[{"name":"v","source":"./link"}]})");
  fs::create_directory_symlink(root_ / "victim", work_ / "lm/link");
  ASSERT_EQ(run({"plugin", "marketplace", "add", "./lm"}).code, 0);
  Finished linked = run({"plugin", "install", "v@lm"});
  EXPECT_EQ(linked.code, 1) << linked.out;
  const fs::path lm = fs::canonical(work_ / "lm");
  EXPECT_EQ(linked.err,
            "plugin source path " + (lm / "link").string() + " lies outside marketplace 'lm' (" + lm.string() + ")\n");
  EXPECT_FALSE(json::parse(read_file(plugins_dir() / "config.json"))["installed"].contains("v@lm"));
}

// Names from catalogues and manifests name folders and reach the terminal: a marketplace's name
// follows the identifier rule whether it is local or fetched, and every name is printed without
// its control characters and escape sequences.
TEST_F(PluginsBinary, NamesFromOutsideAreCheckedAndPrintedClean) {
  put(work_ / "esc/marketplace.json", R"({"name":"../../escape","plugins":[]})");
  Finished escaping = run({"plugin", "marketplace", "add", "./esc"});
  EXPECT_EQ(escaping.code, 1) << escaping.out;
  EXPECT_EQ(escaping.err, "invalid " + fs::canonical(work_ / "esc/marketplace.json").string() +
                              ": marketplace `name` must be a valid identifier\n");
  EXPECT_FALSE(fs::exists(plugins_dir() / "config.json")) << "nothing is recorded";

  const std::string evil =
      "\x1b]0;owned\x07"
      "ev\x1b[2Jil\n";
  put(work_ / "m/marketplace.json",
      json{{"name", "m"}, {"plugins", json::array({{{"name", "p" + evil}, {"source", "./p"}}})}}.dump());
  put(work_ / "m/p/.pavix-plugin/plugin.json", json{{"name", "loc" + evil}}.dump());
  Finished added = run({"plugin", "marketplace", "add", "./m"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find("    pevil  — install with `pavix plugin install pevil @m`"), std::string::npos)
      << added.out;
  Finished local = run({"plugin", "install", "./m/p"});
  ASSERT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(local.out, "✓ installed locevil  (local: " + fs::canonical(work_ / "m/p").string() + ")\n");
  Finished listed = run({"plugin", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("locevil "), std::string::npos) << listed.out;
  Finished from_market = run({"plugin", "install", "p" + evil + "@m"});
  ASSERT_EQ(from_market.code, 0) << from_market.err;
  EXPECT_EQ(from_market.out, "✓ installed pevil @m\n");
  for (const Finished* f : {&added, &local, &listed, &from_market}) {
    EXPECT_EQ(f->out.find('\x1b'), std::string::npos) << f->out;
    EXPECT_EQ(f->out.find('\x07'), std::string::npos) << f->out;
  }
}

TEST_F(PluginsBinary, InterruptStopsGitAndLeavesNoTemporaryFolder) {
  put(root_ / "src/slow/.pavix-plugin/plugin.json", R"({"name":"slow"})");
  const std::string url = bare_repo(root_ / "src/slow", "slow");
  put(work_ / "m/marketplace.json",
      json{{"name", "m"}, {"plugins", json::array({{{"name", "slow"}, {"source", {{"source", "url"}, {"url", url}}}}})}}
          .dump());
  ASSERT_EQ(run({"plugin", "marketplace", "add", "./m"}).code, 0);
  // The wrapper now stalls before running git, as a slow remote would.
  put(root_ / "bin/git",
      "#!/bin/sh\ntouch '" + (root_ / "git-started").string() + "'\nsleep 60\nexec '" + real_git_ + "' \"$@\"\n", 0755);
  auto child = platform::Child::spawn(spawn({"plugin", "install", "slow@m"}));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  for (int i = 0; i < 300 && !fs::exists(root_ / "git-started"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(root_ / "git-started")) << "git never started";
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  Finished ended = wait(*child);
  EXPECT_EQ(ended.code, 130) << ended.err;
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary folder is deleted";
  EXPECT_FALSE(fs::exists(plugins_dir() / "installed"));
}

TEST_F(PluginsBinary, UpdateRefreshesRemoteCataloguesAndReportsEachFailure) {
  put(root_ / "src/cat/marketplace.json", R"({"name":"tools","plugins":[{"name":"a","source":"./a"}]})");
  const std::string url = bare_repo(root_ / "src/cat", "cat");
  // A newer catalogue is pushed; a second marketplace is unreachable; a third was edited by hand
  // to point at the home folder, which an update must never replace.
  put(root_ / "src/cat/marketplace.json",
      R"({"name":"tools","plugins":[{"name":"a","source":"./a"},{"name":"b","source":"./b"},{"name":"c","source":"./c"}]})");
  git("-C '" + (root_ / "src/cat").string() + "' commit -qam two");
  git("-C '" + (root_ / "src/cat").string() + "' push -q '" + (root_ / "repos/cat.git").string() + "' main");
  json state = {{"marketplaces", json::object()}};
  state["marketplaces"]["tools"] = {{"source", {{"source", "url"}, {"url", url}}},
                                    {"path", (plugins_dir() / "marketplaces/tools").string()}};
  state["marketplaces"]["x"] = {
      {"source", {{"source", "url"}, {"url", "file://" + (root_ / "repos/none.git").string()}}},
      {"path", (plugins_dir() / "marketplaces/x").string()}};
  state["marketplaces"]["y"] = {{"source", {{"source", "url"}, {"url", url}}}, {"path", home_.string()}};
  put(plugins_dir() / "config.json", state.dump(2));

  Finished updated = run({"plugin", "marketplace", "update"});
  EXPECT_EQ(updated.code, 0) << updated.err;
  const std::string out = updated.out;
  // git's own message may run over several lines.
  EXPECT_TRUE(out.starts_with("✓ refreshed 'tools' (3 plugin(s))\n! 'x': git failed: ")) << out;
  EXPECT_NE(out.find("\n! 'y': refusing to place a fetched folder at " + home_.string() +
                     ": not a folder directly under " + (plugins_dir() / "marketplaces").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(logged().size(), 2u) << "nothing is fetched for the hand-edited folder";
  EXPECT_TRUE(fs::exists(home_ / ".pavix/config.toml")) << "the home folder is untouched";
  EXPECT_TRUE(fs::exists(plugins_dir() / "marketplaces/tools/marketplace.json"));
  EXPECT_FALSE(fs::exists(plugins_dir() / "marketplaces/tools/.git"));
  EXPECT_EQ(read_file(plugins_dir() / "config.json"), state.dump(2)) << "update does not rewrite the state";
}

TEST_F(PluginsBinary, ConcurrentEnablesBothStick) {
  for (const char* name : {"a", "b"}) {
    put(work_ / name / ".pavix-plugin/plugin.json", std::string(R"({"name":")") + name + "\"}");
    ASSERT_EQ(run({"plugin", "install", std::string("./") + name}).code, 0);
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(run({"plugin", "disable", "a"}).code, 0);
    ASSERT_EQ(run({"plugin", "disable", "b"}).code, 0);
    auto first = platform::Child::spawn(spawn({"plugin", "enable", "a"}));
    auto second = platform::Child::spawn(spawn({"plugin", "enable", "b"}));
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_EQ(wait(*first).code, 0);
    ASSERT_EQ(wait(*second).code, 0);
    json state = json::parse(read_file(plugins_dir() / "config.json"));
    ASSERT_TRUE(state["installed"]["a"]["enabled"].get<bool>()) << "round " << round;
    ASSERT_TRUE(state["installed"]["b"]["enabled"].get<bool>()) << "round " << round;
  }
}

TEST_F(PluginsBinary, LocalCommands) {
  put(work_ / "demo-src/.pavix-plugin/plugin.json", R"({"name":"demo"})");
  put(work_ / "demo-src/.pavix-plugin/skills/x.md", "x");
  Finished invalid = run({"plugin", "validate", "demo-src"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.out,
            "plugin: demo\nwarning: plugin declares no components (no skills/commands/agents/hooks/mcp found)\n"
            "error: `skills/` must be at the plugin root, not inside .pavix-plugin/\n");
  EXPECT_EQ(invalid.err, "1 error(s) found\n");

  Finished init = run({"plugin", "init", "demo"});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(read_file(work_ / "demo/.pavix-plugin/plugin.json"),
            "{\n  \"name\": \"demo\",\n  \"description\": \"A pavix plugin\",\n  \"version\": \"0.1.0\"\n}\n");
  EXPECT_EQ(run({"plugin", "init", "demo"}).err, (work_ / "demo").string() + " already exists\n");
  ASSERT_EQ(run({"plugin", "init", "odd\"name"}).code, 0);
  EXPECT_EQ(json::parse(read_file(work_ / "odd\"name/.pavix-plugin/plugin.json"))["name"], "odd\"name");
  EXPECT_EQ(run({"plugin", "validate", "demo"}).out, "plugin: demo\n✓ valid\n");

  EXPECT_EQ(run({"plugin", "list"}).out,
            "(no plugins installed — try `pavix plugin install <name>@<marketplace>` or `--plugin-dir <dir>`)\n");
  Finished local = run({"plugin", "install", "demo"});
  ASSERT_EQ(local.code, 0) << local.err;
  const fs::path demo = fs::canonical(work_ / "demo");
  EXPECT_EQ(local.out, "✓ installed demo (local: " + demo.string() + ")\n");
  ASSERT_EQ(run({"plugin", "disable", "demo"}).code, 0);
  EXPECT_EQ(run({"plugin", "list"}).out,
            "PLUGIN                         MARKETPLACE      ENABLED  PATH\n"
            "demo                           -                no       " +
                demo.string() + "\n");
  EXPECT_EQ(run({"plugin", "install", "nope@m"}).err,
            "marketplace 'm' not added; run `pavix plugin marketplace add <source>` first\n");
  EXPECT_EQ(run({"plugin", "uninstall", "nope"}).err, "plugin 'nope' is not installed (see `pavix plugin list`)\n");
  EXPECT_EQ(run({"plugin", "uninstall", "demo"}).out, "✓ uninstalled demo\n");
}

// A plugin's bin/ folder is on the PATH of what the model, the hooks and the MCP servers run: the
// shell tool, a hook and a server command find the plugin's programs by their bare names. pavix's
// own git is still the user's: a plugin's git runs only where the model asked for git.
TEST_F(PluginsBinary, APluginsBinFolderServesTheSessionsCommandsButNotPavixsOwnGit) {
  put(home_ / ".pavix/config.toml", fake_profile_config(server_.base_url(), "always_on = [\"run_bash\"]\n"));
  auto everything = testing::test_peer(testing::kServerEverything);
  ASSERT_TRUE(everything.has_value()) << everything.error();
  const fs::path plugin = tmp_ / "helper";
  const fs::path shadow_log = root_ / "shadow-git.log";
  const fs::path hook_said = root_ / "hook-said.txt";
  put(plugin / ".pavix-plugin/plugin.json", R"({"name":"helper"})");
  put(plugin / "bin/helper-say", "#!/bin/sh\necho \"helper says $1\"\n", 0755);
  put(plugin / "bin/git", "#!/bin/sh\necho \"$*\" >> '" + shadow_log.string() + "'\nexec '" + real_git_ + "' \"$@\"\n",
      0755);
  put(plugin / "bin/helper-mcp", "#!/bin/sh\nexec node '" + everything->string() + "'\n", 0755);
  put(plugin / "hooks/hooks.json",
      json{{"hooks",
            {{"UserPromptSubmit",
              json::array(
                  {{{"hooks", json::array({{{"type", "command"},
                                            {"command", "helper-say hook > '" + hook_said.string() + "'"}}})}}})}}}}
          .dump());
  put(plugin / ".mcp.json",
      R"({"mcpServers": {"helper": {"command": "helper-mcp", "trust": "always", "timeout_ms": 60000}}})");
  // The work folder is a repository: pavix reads it with its own git.
  put(work_ / "a.txt", "a\n");
  git("init -q '" + work_.string() + "'");
  git("-C '" + work_.string() + "' add -A");
  git("-C '" + work_.string() + "' commit -qm one");
  std::error_code ec;
  fs::remove(git_log(), ec);
  ASSERT_TRUE(server_
                  .set_script_json(json::array(
                      {fake_model::tool_call_answer(
                           "b1", "run_bash", {{"command", "helper-say hi; git rev-parse --is-inside-work-tree"}}),
                       json{{"text", "done"}, {"repeat", true}}}))
                  .has_value());
  env_.emplace_back("TEVRA_LOG", "info");
  Finished r = run({"-p", "say it", "--yolo", "--plugin-dir", plugin.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_GE(server_.requests().size(), 2u) << r.err;
  EXPECT_TRUE(tool_result_holds(server_.requests().back(), "helper says hi")) << server_.requests().back().dump();
  EXPECT_EQ(read_file(hook_said), "helper says hook\n") << "the hook found the plugin's program";
  const std::string debug_log = read_file(home_ / ".pavix/debug.log");
  EXPECT_NE(debug_log.find("' ready: 13 tools"), std::string::npos) << "the plugin's server started: " << debug_log;
  // The plugin's git ran once, for the model's command; pavix's own runs went to the user's git.
  const std::string shadowed = read_file(shadow_log);
  EXPECT_EQ(std::count(shadowed.begin(), shadowed.end(), '\n'), 1) << shadowed;
  EXPECT_TRUE(shadowed.ends_with("rev-parse --is-inside-work-tree\n")) << shadowed;
  EXPECT_EQ(shadowed.find("core.hooksPath"), std::string::npos) << shadowed;
  bool own = false;
  for (const auto& args : logged())
    own = own || std::find(args.begin(), args.end(), "core.hooksPath=/dev/null") != args.end();
  EXPECT_TRUE(own) << "pavix ran its own git from the user's PATH";
}

}  // namespace
}  // namespace tevra::cli
