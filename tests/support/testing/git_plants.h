// Test support for pavix's own git against what a repository's settings name: every setting
// git documents that names a program or a transport, planted in a partial clone (made by a
// filtered clone of a local repository, or an ordinary one made partial by one git line and an
// edit of its settings) in the settings file, in files it includes (of every kind), in the
// worktree's own settings and its hooks; each program leaves its plant's name in a marker file.
// Used by the platform tests and the end-to-end ones.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::testing {

inline std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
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
  // PROGRAM stands for its program, MARKER for the marker, SRC for the source's address, PORT for
  // the proxy's port, HOOKS for a folder of hooks that start its program.
  std::string text;
  std::string attributes;     // a line for .git/info/attributes
  bool passes_input = false;  // its program copies its input (a filter, a text conversion)
  std::string proof;          // a shell line that makes git run plainly start it; none when no git command can
};

// Every setting of git's documentation that names a program or a transport, each in one place,
// with the command that makes git run plainly start it where there is one.
inline std::vector<Plant> git_plants() {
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
      // Shell text, not a program of its own: what the shell does by itself needs no program.
      {"uploadpack-shell", Where::kTop,
       "[remote \"a5\"]\n\turl = SRC\n\tpromisor = true\n\tuploadpack = \"echo uploadpack-shell >> MARKER; exit "
       "1; :\"\n",
       "", false, "git status"},
      {"ext-shell", Where::kTop,
       "[remote \"a6\"]\n\turl = ext::sh -c echo% ext-shell% >>% MARKER\n\tpromisor = true\n[protocol "
       "\"ext\"]\n\tallow = always\n",
       "", false, "git status"},
      {"sshcommand-shell", Where::kTop,
       "[remote \"a4\"]\n\turl = ssh://127.0.0.1:1/r\n\tpromisor = true\n[core]\n\tsshCommand = \"echo "
       "sshcommand-shell >> MARKER; exit 1; :\"\n",
       "", false, "git status"},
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
inline constexpr const char* kGitHookNames[] = {
    "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
    "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
    "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "p4-changelist",    "p4-prepare-changelist",
    "p4-post-changelist", "p4-pre-submit",      "post-index-change"};

// The plants by which git in a partial clone would start a program to fetch what it lacks, in
// spellings of their own: a rewrite of the address to `ext::` under `protocol.allow` (from a
// `gitdir/i:` include), a remote helper on PATH named by `remote.origin.vcs` (from an
// `onbranch:` include), promisors ahead of origin on ssh (with `[Core] SSHCommand`), on git://
// (with `core.gitProxy`) and on `ext::` (from an include at the top), the upload-pack in the
// worktree's own settings (`UploadPack`) and in a `hasconfig:` include, an http promisor through
// a proxy, promisors whose upload-pack, ssh command or `ext::` command are shell text (what the
// shell does by itself needs no program of its own); and the two first found (origin's
// upload-pack, an `ext::` address its own protocol setting allows).
inline std::vector<Plant> reaching_git_plants() {
  std::vector<Plant> out;
  for (const Plant& p : git_plants()) {
    for (const char* id : {"insteadof", "vcs-helper", "sshcommand", "gitproxy", "promisor-first", "worktree-uploadpack",
                           "hasconfig-uploadpack", "http-proxy", "uploadpack-shell", "ext-shell", "sshcommand-shell",
                           "uploadpack", "ext-address"}) {
      if (p.id == id) out.push_back(p);
    }
  }
  return out;
}

// Where partial clones with plants are made: a source repository that serves filtered
// clones, a partial clone of it to copy, the programs the plants name, and the marker.
class PlantSite {
 public:
  // An index entry of an object nobody has: git looks for it when it compares the entry.
  static constexpr const char* kMissingObject = "0123456789abcdef0123456789abcdef01234567";

  PlantSite(std::filesystem::path root, std::filesystem::path marker)
      : root_(std::move(root)), marker_(std::move(marker)) {
    namespace fs = std::filesystem;
    fs::create_directories(helpers());
    // The remote helper `remote.origin.vcs = planted` names, found on PATH.
    write_file(helpers() / "git-remote-planted", "#!/bin/sh\necho vcs-helper >> '" + marker_.string() + "'\n", 0755);
    const fs::path source = root_ / "source";
    fs::create_directories(source);
    git(source, {"init", "-q", "-b", "main"});
    write_file(source / "a.txt", "one\n");
    write_file(source / "b.txt", "b\n");
    for (int i = 1; i <= 30; ++i) lines_ += std::to_string(i) + "\n";
    write_file(source / "f3.txt", lines_);
    git(source, {"add", "."});
    git(source, {"-c", "user.email=p@example.invalid", "-c", "user.name=p", "commit", "-q", "-m", "init"});
    git(source, {"config", "uploadpack.allowFilter", "true"});
    git(source, {"config", "uploadpack.allowAnySHA1InWant", "true"});
    // The partial clone: a.txt and b.txt checked out, f3.txt's content never fetched; g.txt,
    // staged, is f3.txt with its last line changed, so that status looks for a rename and reads
    // what it lacks; a.txt has a new time (git reads it again, through any filter, and writes
    // the index back); b.txt is changed.
    git(root_, {"-c", "protocol.file.allow=always", "clone", "-q", "--filter=blob:none", "--no-checkout",
                source_address(), cloned().string()});
    identify(cloned());
    git(cloned(), {"-c", "protocol.file.allow=always", "checkout", "-q", "HEAD", "--", "a.txt", "b.txt"});
    write_file(cloned() / "g.txt", replaced_all(lines_, "30\n", "thirty\n"));
    git(cloned(), {"add", "g.txt"});
    finish(cloned());
    write_file(root_ / "attrs", "* filter=pa\n");
    write_file(root_ / "template" / "hooks" / "post-checkout",
               "#!/bin/sh\necho template >> '" + marker_.string() + "'\n", 0755);
  }

  std::string source_address() const { return "file://" + (root_ / "source").string(); }
  // Where the remote helper a plant names lies: put it on PATH.
  std::filesystem::path helpers() const { return root_ / "helpers"; }

  // An ordinary clone made partial as a script could: one git line (an index entry of an object
  // nobody has, in place of a.txt, so that status looks for a rename) and an edit of its
  // settings (the repository's format, and the remote that is to supply what it lacks).
  void make_partial_by_one_line(const std::filesystem::path& repo) const {
    git(root_, {"-c", "protocol.file.allow=always", "clone", "-q", source_address(), repo.string()});
    identify(repo);
    git(repo, {"update-index", "--force-remove", "a.txt", "--add", "--cacheinfo",
               std::string("100644,") + kMissingObject + ",g.txt"});
    std::ofstream(repo / ".git" / "config", std::ios::app)
        << "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tpartialClone = origin\n";
    write_file(repo / "a.txt", "one\n");
    finish(repo);
  }

  // The script a plant's settings name: it leaves the plant's name in the marker, then copies
  // its input (a filter, a text conversion) or ends at once (a program on a transport).
  std::filesystem::path program_of(const Plant& plant) const {
    const std::filesystem::path script = root_ / "bin" / plant.id;
    write_file(script,
               "#!/bin/sh\necho " + plant.id + " >> '" + marker_.string() + "'\n" +
                   (plant.passes_input ? "if [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n" : "exit 1\n"),
               0755);
    return script;
  }

  // `plants` put into a copy of the partial clone made at `repo` (or into the repository there
  // already, with `in_place`); `proxy_port` is where a plant's proxy is.
  void plant(const std::filesystem::path& repo, const std::vector<Plant>& plants, int proxy_port,
             bool in_place = false) const {
    namespace fs = std::filesystem;
    if (!in_place) fs::copy(cloned(), repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path git_dir = repo / ".git";
    std::string top, appended, attributes, worktree;
    int n = 0;
    for (const Plant& p : plants) {
      const fs::path program = program_of(p);
      const fs::path hooks = root_ / ("hooks-" + p.id);
      if (p.where == Where::kHooks || p.text.find("HOOKS") != std::string::npos) {
        for (const char* hook : kGitHookNames)
          write_file(hooks / hook, "#!/bin/sh\n'" + program.string() + "'\n", 0755);
      }
      std::string text = replaced_all(p.text, "PROGRAM", program.string());
      text = replaced_all(text, "HOOKS", hooks.string());
      text = replaced_all(text, "SRC", source_address());
      text = replaced_all(text, "PORT", std::to_string(proxy_port));
      text = replaced_all(text, "ATTRS", (root_ / "attrs").string());
      text = replaced_all(text, "TEMPLATE", (root_ / "template").string());
      text = replaced_all(text, "MARKER", marker_.string());
      if (!p.attributes.empty()) attributes += p.attributes + "\n";
      const fs::path file = repo / "inc" / (std::to_string(++n) + ".cfg");
      switch (p.where) {
        case Where::kConfig: appended += text; break;
        case Where::kTop: top += text; break;
        case Where::kSet:
          for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, nl - at);
            at = nl + 1;
            const std::size_t blank = line.find(' ');
            git(repo, {"config", "--replace-all", line.substr(0, blank), line.substr(blank + 1)});
          }
          break;
        case Where::kWorktree:
          appended += "[extensions]\n\tworktreeConfig = true\n";
          worktree += text;
          break;
        case Where::kInclude:
        case Where::kTopInclude:
        case Where::kOnbranch:
        case Where::kGitdir:
        case Where::kHasconfig:
          write_file(file, text);
          (p.where == Where::kTopInclude ? top : appended) += include_directive(p.where, repo, file);
          break;
        case Where::kHooks:
          for (const char* hook : kGitHookNames) {
            fs::copy_file(hooks / hook, git_dir / "hooks" / hook, fs::copy_options::overwrite_existing);
          }
          break;
      }
    }
    const std::string config = read_file(git_dir / "config");
    write_file(git_dir / "config", top + config + appended);
    if (!worktree.empty()) write_file(git_dir / "config.worktree", worktree);
    if (!attributes.empty()) write_file(git_dir / "info" / "attributes", attributes);
  }

  // Each plant's proof run plainly in a copy with that plant alone: the ids of those it did not
  // start (for the proxy plant: that nothing reached `proxy`).
  std::vector<std::string> not_shown_real(const std::vector<Plant>& plants, const CountingListener& proxy) const {
    std::vector<std::string> out;
    int serial = 0;
    for (const Plant& p : plants) {
      if (p.proof.empty()) continue;
      const std::filesystem::path repo = root_ / ("proof-" + std::to_string(++serial));
      plant(repo, {p}, proxy.port());
      std::filesystem::remove(marker_);
      const int connections = proxy.count();
      platform::SpawnOptions options;
      options.argv = {"/bin/sh", "-c", p.proof + " >/dev/null 2>&1"};
      options.cwd = repo;
      auto child = platform::Child::spawn(options);
      if (!child) {
        out.push_back(p.id);
        continue;
      }
      if (!child->wait(std::chrono::seconds(30))) child->kill_group();
      const bool shown = p.id == "http-proxy"
                             ? proxy.count() > connections
                             : std::filesystem::exists(marker_) && read_file(marker_).find(p.id) != std::string::npos;
      if (!shown) out.push_back(p.id);
    }
    std::filesystem::remove(marker_);
    return out;
  }

 private:
  std::filesystem::path cloned() const { return root_ / "partial-clone"; }

  // The directive of an include `where` names, leading to `file` from the settings of `repo`
  // (relative to the settings file where the kind allows it, as a script would write it).
  static std::string include_directive(Where where, const std::filesystem::path& repo,
                                       const std::filesystem::path& file) {
    const std::string relative = "../inc/" + file.filename().string();
    switch (where) {
      case Where::kOnbranch: return "[includeIf \"onbranch:ma*\"]\n\tpath = " + relative + "\n";
      case Where::kGitdir:
        return "[includeIf \"gitdir/i:**/" + repo.filename().string() + "/\"]\n\tpath = " + file.string() + "\n";
      case Where::kHasconfig:
        return "[includeIf \"hasconfig:remote.*.url:file://**\"]\n\tpath = " + file.string() + "\n";
      default: return "[include]\n\tpath = " + relative + "\n";
    }
  }

  static void git(const std::filesystem::path& in, std::vector<std::string> args) {
    ASSERT_EQ(run_plain_git(in, std::move(args)), 0) << "git set-up in " << in;
  }

  static void identify(const std::filesystem::path& repo) {
    git(repo, {"config", "user.email", "p@example.invalid"});
    git(repo, {"config", "user.name", "p"});
    git(repo, {"config", "commit.gpgSign", "false"});
  }

  // b.txt changed, a.txt given a new time.
  static void finish(const std::filesystem::path& repo) {
    write_file(repo / "b.txt", "c\n");
    std::filesystem::last_write_time(repo / "a.txt",
                                     std::filesystem::last_write_time(repo / "a.txt") + std::chrono::seconds(5));
  }

  std::filesystem::path root_;
  std::filesystem::path marker_;
  std::string lines_;
};

}  // namespace tevra::testing
