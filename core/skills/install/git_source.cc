#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/utf8.h"
#include "core/platform/git_process.h"
#include "core/platform/process.h"
#include "core/skills/install/fetch.h"

namespace tevra::skills::install {
namespace fs = std::filesystem;
namespace {

SourceError other(std::string message) { return SourceError::other(std::move(message)); }

// The subfolder's components, or nullopt when it is absolute or climbs out.
std::optional<std::vector<std::string>> subdir_components(const std::string& subdir) {
  const fs::path p(subdir);
  if (p.has_root_path()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::vector<std::string> git_clone_arguments(const std::string& url, const std::optional<std::string>& ref,
                                             const std::optional<std::string>& sha, bool sparse,
                                             const fs::path& clone_dir) {
  std::vector<std::string> args = {"-c", "core.sshCommand=ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes",
                                   "clone", "--depth", "1"};
  if (!sha && ref) {
    args.emplace_back("--branch");
    args.push_back(*ref);
  }
  if (sparse) {
    args.emplace_back("--filter=tree:0");
    args.emplace_back("--no-checkout");
  }
  args.emplace_back("--");
  args.push_back(url);
  args.push_back(clone_dir.string());
  return args;
}

std::expected<void, SourceError> run_git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                                         const async::CancelToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(SourceError::install(InstallError::cancelled()));
  // As every git of our own: no filter, hook, credential helper or other program from the user's
  // settings files; a repository we cloned a moment ago has no settings of its own beyond the
  // remote. ssh runs in batch mode and checks the host's key.
  platform::OwnGitRun how;
  how.cwd = cwd;
  // Every step of an install reaches the repository it installs from: the clone, the fetch of a
  // commit, and the checkout that fills the partial clone a subfolder install makes.
  how.reaches_other_repository = true;
  how.stdout_mode = platform::Stdio::null;
  how.stderr_mode = platform::Stdio::pipe;
  // The token kills the whole group at once (git's transport helpers included), for as long as
  // the group id is git's.
  how.watch = [&cancel](pid_t group) -> std::function<void()> {
    auto registration = std::make_shared<async::CancelRegistration>(
        cancel.on_cancel([group] { ::kill(-group, SIGKILL); }));
    return [registration] { registration->reset(); };
  };
  auto run = platform::run_own_git(args, how);
  if (!run) {
    if (run.error().kind == platform::SpawnError::Kind::not_found) {
      return std::unexpected(other("git not found on PATH; install git to use git / git-subdir / url plugin sources"));
    }
    return std::unexpected(other("failed to run git: " + run.error().os.os_text()));
  }
  if (cancel.is_cancelled()) return std::unexpected(SourceError::install(InstallError::cancelled()));
  if (!run->status) return std::unexpected(other("failed to run git: the child could not be waited for"));
  if (!run->status->success()) {
    return std::unexpected(other("git failed: " + std::string(base::trim_ws(base::utf8_lossy(run->captured.err)))));
  }
  return {};
}

std::expected<GitSource, SourceError> fetch_git_source(const std::string& url, const std::optional<std::string>& ref,
                                                       const std::optional<std::string>& sha,
                                                       const std::optional<std::string>& subdir,
                                                       const async::CancelToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(SourceError::install(InstallError::cancelled()));
  // Catalogues supply these texts; one that git would read as an option is refused.
  for (const auto* value : {&url, ref ? &*ref : nullptr, sha ? &*sha : nullptr, subdir ? &*subdir : nullptr}) {
    if (value && value->starts_with('-')) return std::unexpected(other("invalid git argument '" + *value + "'"));
  }
  std::optional<std::vector<std::string>> parts;
  if (subdir) {
    parts = subdir_components(*subdir);
    if (!parts) return std::unexpected(other("invalid subdir path '" + *subdir + "' (must be relative, no `..`)"));
  }

  auto temp = make_install_temp_dir();
  if (!temp) return std::unexpected(SourceError::install(temp.error()));
  const fs::path clone = temp->path() / "repo";
  if (auto r = run_git(git_clone_arguments(url, ref, sha, subdir.has_value(), clone), std::nullopt, cancel); !r) {
    return std::unexpected(r.error());
  }
  if (subdir) {
    if (auto r = run_git({"sparse-checkout", "set", "--cone", "--", *subdir}, clone, cancel); !r) {
      return std::unexpected(r.error());
    }
    const std::string revision = sha ? *sha : ref ? *ref : std::string("HEAD");
    if (auto r = run_git({"checkout", revision}, clone, cancel); !r) return std::unexpected(r.error());
  } else if (sha) {
    if (auto r = run_git({"fetch", "--depth", "1", "--", "origin", *sha}, clone, cancel); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = run_git({"checkout", *sha}, clone, cancel); !r) return std::unexpected(r.error());
  }
  std::error_code ec;
  fs::remove_all(clone / ".git", ec);

  fs::path content = clone;
  if (parts) {
    // Each step must be a real folder: a link in the repository must not lead the copy elsewhere.
    for (const auto& part : *parts) {
      content /= part;
      struct stat st {};
      if (::lstat(content.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(other("subdir '" + *subdir + "' not found in repository"));
      }
    }
  }
  return GitSource{std::move(*temp), std::move(content)};
}

}  // namespace tevra::skills::install
