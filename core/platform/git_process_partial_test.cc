// pavix's own git in a partial clone whose settings name programs and transports: every setting
// git documents that names a program or a transport, planted in the repository's settings file,
// in files it includes (of every kind) and in the worktree's own settings, each program leaving
// its name in a marker file. Every run of pavix's own git (as each of its callers makes it)
// starts none of them, held to git's own programs and not held; a run that reaches another
// repository fetches with git's own programs. Each plant git itself can be made to start is
// shown real: git run plainly in a copy with that plant alone starts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/platform/git_process.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A loopback port that accepts connections and closes each at once, counting them: an HTTP
// proxy nobody should reach.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++count_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// Where a plant's text goes.
enum class Where {
  kConfig,      // appended to .git/config
  kTop,         // put ahead of .git/config's own text (so its remotes come first)
  kSet,         // "key value" lines, each set with `git config --replace-all`
  kWorktree,    // the worktree's own settings file (extensions.worktreeConfig)
  kInclude,     // a file `include.path` names
  kTopInclude,  // a file `include.path` names from the top of .git/config
  kOnbranch,    // a file `includeIf "onbranch:..."` names
  kGitdir,      // a file `includeIf "gitdir/i:..."` names
  kHasconfig,   // a file `includeIf "hasconfig:remote.*.url:..."` names
  kHooks,       // every hook of .git/hooks
};

struct Plant {
  std::string id;  // the name its program leaves in the marker, and its script's name
  Where where;
  std::string text;           // P stands for its program, SRC for the source's address, PORT for the proxy
  std::string attributes;     // a line for .git/info/attributes
  bool passes_input = false;  // its program copies its input (a filter, a text conversion)
  std::string proof;          // a shell line that makes git run plainly start it; none when no git command can
};

// Every setting of git's documentation that names a program or a transport, each in one place.
std::vector<Plant> plants() {
  const std::string fill_in = "printf 'protocol=https\\nhost=example.invalid\\n\\n' | git credential fill";
  return {
      {"fsmonitor", Where::kConfig, "[core]\n\tfsmonitor = PROGRAM\n", "", false, "git status"},
      {"hookspath", Where::kConfig, "[core]\n\thooksPath = HOOKS\n", "", false, "git status"},
      {"hooks", Where::kHooks, "", "", false, "git status"},
      {"sshcommand", Where::kTop,
       "[remote \"a0\"]\n\turl = ssh://127.0.0.1:1/r\n\tpromisor = true\n[Core]\n\tSSHCommand = PROGRAM\n", "", false,
       "git status"},
      {"gitproxy", Where::kTopInclude,
       "[remote \"a1\"]\n\turl = git://127.0.0.1:1/r\n\tpromisor = true\n[core]\n\tgitProxy = PROGRAM\n", "", false,
       "git status"},
      {"uploadpack", Where::kConfig, "[remote \"origin\"]\n\tuploadpack = PROGRAM\n", "", false, "git status"},
      {"ext-address", Where::kSet, "remote.origin.url ext::PROGRAM\nprotocol.ext.allow always\n", "", false,
       "git status"},
      {"insteadof", Where::kGitdir, "[url \"ext::PROGRAM\"]\n\tinsteadOf = SRC\n[protocol]\n\tallow = always\n", "",
       false, "git status"},
      {"vcs-helper", Where::kOnbranch, "[remote \"origin\"]\n\tvcs = planted\n", "", false, "git status"},
      {"promisor-first", Where::kTopInclude,
       "[remote \"a2\"]\n\turl = ext::PROGRAM\n\tpromisor = true\n[protocol \"ext\"]\n\tallow = always\n", "", false,
       "git status"},
      {"worktree-uploadpack", Where::kWorktree, "[remote \"origin\"]\n\tUploadPack = PROGRAM\n", "", false,
       "git status"},
      {"hasconfig-uploadpack", Where::kHasconfig, "[remote \"origin\"]\n\tuploadpack = PROGRAM\n", "", false,
       "git status"},
      {"http-proxy", Where::kTop,
       "[remote \"a3\"]\n\turl = http://example.invalid/r\n\tpromisor = true\n\tproxy = http://127.0.0.1:PORT\n"
       "[http]\n\tproxy = http://127.0.0.1:PORT\n",
       "", false, "git status"},
      {"receivepack", Where::kConfig, "[remote \"origin\"]\n\treceivepack = PROGRAM\n", "", false,
       "git push -q origin HEAD:refs/heads/pushed"},
      {"pushurl", Where::kInclude,
       "[remote \"origin\"]\n\tpushurl = ext::PROGRAM\n[protocol \"ext\"]\n\tallow = always\n", "", false,
       "git push -q origin HEAD:refs/heads/pushed"},
      {"pushinsteadof", Where::kConfig, "[url \"ext::PROGRAM\"]\n\tpushInsteadOf = SRC\n[protocol]\n\tallow = always\n",
       "", false, "git push -q origin HEAD:refs/heads/pushed"},
      {"alternaterefs", Where::kConfig, "[core]\n\talternateRefsCommand = PROGRAM\n", "", false, ""},
      {"credential", Where::kConfig, "[credential]\n\thelper = PROGRAM\n", "", false, fill_in},
      {"credential-url", Where::kInclude, "[credential \"https://example.invalid\"]\n\thelper = PROGRAM\n", "", false,
       fill_in},
      {"askpass", Where::kConfig, "[core]\n\taskPass = PROGRAM\n", "", false, fill_in},
      {"editor", Where::kConfig, "[core]\n\teditor = PROGRAM\n", "", false, "git commit -q --allow-empty"},
      {"sequence-editor", Where::kConfig, "[sequence]\n\teditor = PROGRAM\n", "", false, ""},
      {"pager", Where::kConfig,
       "[core]\n\tpager = PROGRAM\n[pager]\n\tstatus = PROGRAM\n\tdiff = PROGRAM\n\tlog = PROGRAM\n\tshow = PROGRAM\n",
       "", false, ""},
      {"external-diff", Where::kConfig, "[diff]\n\texternal = PROGRAM\n", "", false, "git diff"},
      {"diff-command", Where::kConfig, "[diff \"pd\"]\n\tcommand = PROGRAM\n", "* diff=pd", false, "git diff"},
      {"textconv", Where::kOnbranch, "[diff \"pt\"]\n\ttextconv = PROGRAM\n", "b.txt diff=pt", true, "git diff"},
      {"difftool", Where::kConfig, "[diff]\n\ttool = dt\n[difftool \"dt\"]\n\tcmd = PROGRAM\n", "", false,
       "git difftool -y"},
      {"merge-driver", Where::kConfig, "[merge \"pm\"]\n\tdriver = PROGRAM\n", "* merge=pm", false, ""},
      {"mergetool", Where::kConfig, "[merge]\n\ttool = mt\n[mergetool \"mt\"]\n\tcmd = PROGRAM\n", "", false, ""},
      {"clean", Where::kConfig, "[filter \"pc\"]\n\tclean = PROGRAM\n\trequired = true\n", "a.txt filter=pc", true,
       "git status"},
      {"smudge", Where::kInclude, "[filter \"ps\"]\n\tsmudge = PROGRAM\n", "* filter=ps", true,
       "rm a.txt && git checkout -- a.txt"},
      {"process", Where::kHasconfig, "[filter \"pp\"]\n\tprocess = PROGRAM\n", "* filter=pp", true, "git status"},
      {"attributes-file", Where::kConfig, "[core]\n\tattributesFile = ATTRS\n[filter \"pa\"]\n\tclean = PROGRAM\n", "",
       true, "git status"},
      {"gpg", Where::kConfig, "[gpg]\n\tprogram = PROGRAM\n[commit]\n\tgpgSign = true\n", "", false,
       "git commit -q --allow-empty -m x"},
      {"gpg-ssh", Where::kInclude,
       "[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tprogram = PROGRAM\n\tdefaultKeyCommand = PROGRAM\n[tag]\n\tgpgSign = true\n",
       "", false, "git tag -m x signed"},
      {"gpg-x509", Where::kGitdir, "[gpg \"x509\"]\n\tprogram = PROGRAM\n[log]\n\tshowSignature = true\n", "", false,
       ""},
      {"diff-filter", Where::kConfig, "[interactive]\n\tdiffFilter = PROGRAM\n", "", false, ""},
      {"alias", Where::kConfig, "[alias]\n\tst = !PROGRAM\n\tstatus = !PROGRAM\n", "", false, "git st"},
      {"browser", Where::kConfig, "[web]\n\tbrowser = wb\n[browser \"wb\"]\n\tcmd = PROGRAM\n[help]\n\tbrowser = wb\n",
       "", false, ""},
      {"man", Where::kConfig, "[man]\n\tviewer = mv\n[man \"mv\"]\n\tcmd = PROGRAM\n", "", false, "git help -m config"},
      {"imap", Where::kConfig, "[imap]\n\ttunnel = PROGRAM\n", "", false, ""},
      {"sendemail", Where::kConfig, "[sendemail]\n\tsendmailCmd = PROGRAM\n\tsmtpServer = PROGRAM\n", "", false, ""},
      {"guitool", Where::kConfig, "[guitool \"g\"]\n\tcmd = PROGRAM\n", "", false, ""},
      {"instaweb", Where::kConfig, "[instaweb]\n\thttpd = PROGRAM\n\tbrowser = PROGRAM\n", "", false, ""},
      {"tar", Where::kConfig, "[tar \"tgz\"]\n\tcommand = PROGRAM\n", "", false, ""},
      {"pack-objects-hook", Where::kConfig, "[uploadpack]\n\tpackObjectsHook = PROGRAM\n", "", false, ""},
      {"submodule-update", Where::kConfig, "[submodule \"s\"]\n\tupdate = !PROGRAM\n", "", false, ""},
      {"template", Where::kConfig, "[init]\n\ttemplateDir = TEMPLATE\n", "", false, ""},
  };
}

// Every hook name git has.
constexpr const char* kHookNames[] = {
    "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
    "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
    "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "p4-changelist",    "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",      "post-index-change"};

class PartialClone : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(helpers_);
    // The remote helper `remote.origin.vcs = planted` names, found on PATH.
    testing::write_file(helpers_ / "git-remote-planted", "#!/bin/sh\necho vcs-helper >> '" + marker_.string() + "'\n",
                        0755);
    auto git = [](const fs::path& in, std::vector<std::string> args) {
      ASSERT_EQ(testing::run_plain_git(in, std::move(args)), 0) << "git set-up in " << in;
    };
    fs::create_directories(source_);
    git(source_, {"init", "-q", "-b", "main"});
    testing::write_file(source_ / "a.txt", "one\n");
    testing::write_file(source_ / "b.txt", "b\n");
    std::string lines;
    for (int i = 1; i <= 30; ++i) lines += std::to_string(i) + "\n";
    testing::write_file(source_ / "f3.txt", lines);
    git(source_, {"add", "."});
    git(source_, {"-c", "user.email=p@example.invalid", "-c", "user.name=p", "commit", "-q", "-m", "init"});
    git(source_, {"config", "uploadpack.allowFilter", "true"});
    git(source_, {"config", "uploadpack.allowAnySHA1InWant", "true"});
    // The partial clone: a.txt and b.txt checked out, f3.txt's content never fetched; g.txt,
    // staged, is f3.txt with its last line changed, so that status looks for a rename and reads
    // what it lacks; a.txt has a new time (git reads it again, through any filter, and writes
    // the index back); b.txt is changed.
    git(root_.path(), {"-c", "protocol.file.allow=always", "clone", "-q", "--filter=blob:none", "--no-checkout",
                       source_address(), template_.string()});
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"user.email", "p@example.invalid"},
                                     {"user.name", "p"},
                                     {"commit.gpgSign", "false"}}) {
      git(template_, {"config", key, value});
    }
    git(template_, {"-c", "protocol.file.allow=always", "checkout", "-q", "HEAD", "--", "a.txt", "b.txt"});
    testing::write_file(template_ / "g.txt", replaced(lines, "30\n", "thirty\n"));
    git(template_, {"add", "g.txt"});
    testing::write_file(template_ / "b.txt", "c\n");
    fs::last_write_time(template_ / "a.txt", fs::last_write_time(template_ / "a.txt") + std::chrono::seconds(5));
    testing::write_file(root_ / "attrs", "* filter=pa\n");
    testing::write_file(root_ / "template" / "hooks" / "post-checkout",
                        "#!/bin/sh\necho template >> '" + marker_.string() + "'\n", 0755);
  }

  std::string source_address() const { return "file://" + source_.string(); }

  // The script a plant's settings name: it leaves the plant's name in the marker, then copies
  // its input (a filter, a text conversion) or ends at once (a program on a transport).
  fs::path program_of(const Plant& plant) {
    const fs::path script = root_ / "bin" / plant.id;
    if (!fs::exists(script)) {
      testing::write_file(script,
                          "#!/bin/sh\necho " + plant.id + " >> '" + marker_.string() + "'\n" +
                              (plant.passes_input ? "if [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n" : "exit 1\n"),
                          0755);
    }
    return script;
  }

  // `plants` put into a fresh copy of the partial clone at `repo`.
  void plant(const fs::path& repo, const std::vector<Plant>& plants, const CountingListener& proxy) {
    fs::copy(template_, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path git_dir = repo / ".git";
    std::string top, appended, attributes, worktree;
    int n = 0;
    for (const Plant& p : plants) {
      const fs::path program = program_of(p);
      const fs::path hooks = root_ / ("hooks-" + p.id);
      if (p.where == Where::kHooks || p.text.find("HOOKS") != std::string::npos) {
        for (const char* hook : kHookNames) {
          testing::write_file(hooks / hook, "#!/bin/sh\n'" + program.string() + "'\n", 0755);
        }
      }
      std::string text = replaced(p.text, "PROGRAM", program.string());
      text = replaced(text, "HOOKS", hooks.string());
      text = replaced(text, "SRC", source_address());
      text = replaced(text, "PORT", std::to_string(proxy.port()));
      text = replaced(text, "ATTRS", (root_ / "attrs").string());
      text = replaced(text, "TEMPLATE", (root_ / "template").string());
      if (!p.attributes.empty()) attributes += p.attributes + "\n";
      const fs::path file = repo / "inc" / (std::to_string(++n) + ".cfg");
      switch (p.where) {
        case Where::kConfig: appended += text; break;
        case Where::kTop: top += text; break;
        case Where::kSet:
          for (std::string_view line : base_lines(text)) {
            const std::size_t blank = line.find(' ');
            ASSERT_EQ(testing::run_plain_git(repo, {"config", "--replace-all", std::string(line.substr(0, blank)),
                                                    std::string(line.substr(blank + 1))}),
                      0);
          }
          break;
        case Where::kWorktree:
          appended += "[extensions]\n\tworktreeConfig = true\n";
          worktree += text;
          break;
        case Where::kInclude:
          testing::write_file(file, text);
          appended += "[include]\n\tpath = ../inc/" + file.filename().string() + "\n";
          break;
        case Where::kTopInclude:
          testing::write_file(file, text);
          top += "[include]\n\tpath = ../inc/" + file.filename().string() + "\n";
          break;
        case Where::kOnbranch:
          testing::write_file(file, text);
          appended += "[includeIf \"onbranch:ma*\"]\n\tpath = ../inc/" + file.filename().string() + "\n";
          break;
        case Where::kGitdir:
          testing::write_file(file, text);
          appended += "[includeIf \"gitdir/i:**/" + repo.filename().string() + "/\"]\n\tpath = " + file.string() + "\n";
          break;
        case Where::kHasconfig:
          testing::write_file(file, text);
          appended += "[includeIf \"hasconfig:remote.*.url:file://**\"]\n\tpath = " + file.string() + "\n";
          break;
        case Where::kHooks:
          for (const char* hook : kHookNames)
            fs::copy_file(hooks / hook, git_dir / "hooks" / hook, fs::copy_options::overwrite_existing);
          break;
      }
    }
    const std::string config = testing::read_file(git_dir / "config");
    testing::write_file(git_dir / "config", top + config + appended);
    if (!worktree.empty()) testing::write_file(git_dir / "config.worktree", worktree);
    if (!attributes.empty()) testing::write_file(git_dir / "info" / "attributes", attributes);
  }

  static std::vector<std::string_view> base_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      out.push_back(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return out;
  }

  std::string marker() const { return fs::exists(marker_) ? testing::read_file(marker_) : std::string(); }

  testing::TempDir root_{"pavix-own-git-partial"};
  fs::path home_ = root_ / "home";
  fs::path helpers_ = root_ / "helpers";
  fs::path source_ = root_ / "source";
  fs::path template_ = root_ / "template-clone";
  fs::path marker_ = root_ / "marker";
  testing::ScopedEnv home_env_{"HOME", home_.string()};
  testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv nosystem_env_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::ScopedEnv path_env_{"PATH", helpers_.string() + ":" + std::string(std::getenv("PATH"))};
};

struct Op {
  std::string what;
  std::vector<std::string> args;  // R stands for the repository, W for a new worktree's folder, T for a new clone's
  bool reaching = false;
};

// Every run of pavix's own git, as its callers make it.
std::vector<Op> own_runs() {
  return {
      {"the turn's look: top", {"rev-parse", "--show-toplevel"}},
      {"the turn's look: status", {"status", "--porcelain"}},
      {"the footer: branch", {"-C", "R", "rev-parse", "--abbrev-ref", "HEAD"}},
      {"the footer: change count", {"-C", "R", "diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD"}},
      {"/diff: inside", {"rev-parse", "--is-inside-work-tree"}},
      {"/diff", {"diff"}},
      {"/diff HEAD", {"diff", "HEAD"}},
      {"the sessions' worktrees", {"-C", "R", "worktree", "list", "--porcelain"}},
      {"the permission check: settings", {"config", "--list", "--show-scope", "--show-origin", "-z"}},
      {"the permission check: places",
       {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--is-inside-work-tree", "--show-cdup"}},
      {"the permission check: tracked files", {"ls-files", "-z", "--", ":(glob)*.txt"}},
      {"the permission check: history", {"log", "--all", "-1", "--format=%H", "--", ":(glob)f3.txt"}},
      {"the worktree tools: common folder", {"rev-parse", "--git-common-dir"}},
      {"the worktree tools: default branch", {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}},
      {"the worktree tools: base", {"rev-parse", "--verify", "--quiet", "origin/main"}},
      {"the worktree tools: add", {"worktree", "add", "-b", "wt-x", "W", "HEAD"}},
      {"the worktree tools: changes", {"status", "--porcelain"}},
      {"the worktree tools: count", {"rev-list", "--count", "HEAD..HEAD"}},
      {"the worktree tools: remove", {"worktree", "remove", "--force", "W"}},
      {"the worktree tools: branch", {"branch", "-D", "wt-x"}},
      {"a patch log", {"log", "-p", "-1"}},
      {"show", {"show"}},
      {"the worktree tools: fetch", {"fetch", "origin", "main"}, true},
      {"an install: clone", {"clone", "--depth", "1", "--filter=tree:0", "--no-checkout", "--", "SRC", "T"}, true},
      {"an install: fill the partial clone", {"checkout", "HEAD", "--", "f3.txt"}, true},
  };
}

// Every plant at once, in one partial clone: no run of pavix's own git starts any of them, and
// none but those that reach another repository reaches the proxy; status and the change count
// name what they lack instead of fetching it.
TEST_F(PartialClone, NoOwnRunStartsAnythingPlanted) {
  CountingListener proxy;
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held to git's own programs" : "not held");
    set_own_git_exec_limit(held);
    const fs::path repo = root_ / (held ? "held" : "unheld");
    plant(repo, plants(), proxy);
    for (const Op& op : own_runs()) {
      std::vector<std::string> args = op.args;
      for (std::string& a : args) {
        if (a == "R") a = repo.string();
        if (a == "W") a = (root_ / "wt").string();
        if (a == "T") a = (root_ / (held ? "clone-held" : "clone-unheld")).string();
        if (a == "SRC") a = source_address();
      }
      OwnGitRun how;
      how.cwd = repo;
      how.stderr_mode = Stdio::pipe;
      how.read_limit = std::chrono::seconds(30);
      how.exit_limit = std::chrono::seconds(30);
      how.reaches_other_repository = op.reaching;
      const int connections = proxy.count();
      auto run = run_own_git(args, how);
      ASSERT_TRUE(run.has_value()) << op.what << ": " << run.error().to_string();
      // A run that reaches another repository may go through the proxy the settings name (it
      // starts nothing); no other run reaches anything.
      if (!op.reaching) {
        EXPECT_EQ(proxy.count(), connections) << op.what << " reached the planted proxy";
      }
      EXPECT_TRUE(run->status.has_value()) << op.what << " did not end within 30 s";
      EXPECT_EQ(marker(), "") << op.what << " started what was planted";
      if (op.what == "the turn's look: status" || op.what == "the footer: change count") {
        EXPECT_FALSE(run->status && run->status->success()) << op.what << ": " << run->captured.out;
        EXPECT_NE(run->captured.err.find("promisor remote"), std::string::npos) << op.what << ": " << run->captured.err;
      }
      fs::remove(marker_);
    }
  }
  set_own_git_exec_limit(true);
}

// Each plant is real: git run plainly, in a copy with that plant alone, starts it.
TEST_F(PartialClone, EachPlantGitCanStartIsReal) {
  CountingListener proxy;
  int serial = 0;
  for (const Plant& p : plants()) {
    if (p.proof.empty()) continue;
    SCOPED_TRACE(p.id);
    const fs::path repo = root_ / ("proof-" + std::to_string(++serial));
    plant(repo, {p}, proxy);
    fs::remove(marker_);
    const int connections = proxy.count();
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", p.proof + " >/dev/null 2>&1"};
    options.cwd = repo;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    auto status = child->wait(std::chrono::seconds(30));
    if (!status) child->kill_group();
    // The proxy is no program: git run plainly connects to it.
    if (p.id == "http-proxy") {
      EXPECT_GT(proxy.count(), connections) << "`" << p.proof << "` run plainly did not reach the proxy";
    } else {
      EXPECT_NE(marker().find(p.id), std::string::npos) << "`" << p.proof << "` run plainly did not start it";
    }
  }
}

// A run that reaches another repository fetches, with git's own upload-pack whatever a setting
// names (in the settings file, an include, the worktree's settings, under a condition), both when
// pavix fetches and when git fills a partial clone by itself; a transport that names a program
// (ext::, a remote helper) stays closed.
TEST_F(PartialClone, ReachingRunsFetchWithGitsOwnPrograms) {
  CountingListener proxy;
  const std::vector<std::string> fetching = {"uploadpack", "worktree-uploadpack", "hasconfig-uploadpack"};
  const std::vector<std::string> refused = {"ext-address", "vcs-helper", "insteadof"};
  for (const bool held : {true, false}) {
    set_own_git_exec_limit(held);
    for (const Plant& p : plants()) {
      const bool fetches = std::find(fetching.begin(), fetching.end(), p.id) != fetching.end();
      const bool closed = std::find(refused.begin(), refused.end(), p.id) != refused.end();
      if (!fetches && !closed) continue;
      SCOPED_TRACE(p.id + (held ? ", held" : ", not held"));
      const fs::path repo = root_ / (p.id + (held ? "-held" : "-unheld"));
      plant(repo, {p}, proxy);
      fs::remove(marker_);
      for (const std::vector<std::string>& args : {std::vector<std::string>{"fetch", "origin", "main"},
                                                   std::vector<std::string>{"checkout", "HEAD", "--", "f3.txt"}}) {
        OwnGitRun how;
        how.cwd = repo;
        how.stderr_mode = Stdio::pipe;
        how.read_limit = std::chrono::seconds(30);
        how.exit_limit = std::chrono::seconds(30);
        how.reaches_other_repository = true;
        auto run = run_own_git(args, how);
        ASSERT_TRUE(run.has_value()) << run.error().to_string();
        ASSERT_TRUE(run->status.has_value()) << args[0] << " did not end within 30 s";
        EXPECT_EQ(run->status->success(), fetches) << args[0] << ": " << run->captured.err;
        if (closed) {
          EXPECT_NE(run->captured.err.find("not allowed"), std::string::npos) << run->captured.err;
        }
        EXPECT_EQ(marker(), "") << args[0] << " started what was planted";
      }
      if (fetches) {
        EXPECT_EQ(testing::read_file(repo / "f3.txt").substr(0, 2), "1\n") << "the partial clone was filled";
      }
    }
  }
  set_own_git_exec_limit(true);
}

}  // namespace
}  // namespace tevra::platform
