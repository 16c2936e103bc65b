#include "core/platform/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/platform/paths.h"

namespace tevra::platform {
namespace {

bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const std::filesystem::path& p) { return regular_file_at(p) && ::access(p.c_str(), X_OK) == 0; }

// Component-wise prefix test on canonical paths, so /work/proj2 is not inside /work/proj.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty element after a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A bash inside the working folder could be planted by the project itself, so it never counts.
std::optional<std::filesystem::path> bash_on_path(const std::string& path_var,
                                                  const std::filesystem::path& working_dir) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::canonical(working_dir, ec);
  if (ec) return std::nullopt;
  std::string_view rest = path_var;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry means the current folder, which is the working folder itself.
    if (!entry.empty()) {
      std::filesystem::path dir(entry);
      if (dir.is_relative()) dir = working_dir / dir;
      const std::filesystem::path candidate = dir / "bash";
      if (is_executable_file(candidate)) {
        const std::filesystem::path real = std::filesystem::canonical(candidate, ec);
        if (!ec && !lies_inside(real, cwd)) return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::mutex g_cache_mu;
std::optional<std::filesystem::path> g_cached;  // guarded by g_cache_mu; set once, never cleared

}  // namespace

std::string BashNotFound::to_string() const {
  if (kind == Kind::kConfiguredMissing) {
    return std::string(kGitBashPathVar) + " points at " + configured_path +
           ", which does not exist. Set it to your bash executable, or unset it to auto-detect.";
  }
  return std::string(
             "pavix requires bash to run shell commands, and none was found on PATH (outside the "
             "working folder) or at /bin/bash. If it is installed elsewhere, point pavix at it "
             "directly:\n  export ") +
         kGitBashPathVar + "=/path/to/bash";
}

std::expected<std::filesystem::path, BashNotFound> find_git_bash_in(const BashLookupEnv& env) {
  if (env.configured) {
    if (regular_file_at(*env.configured)) return std::filesystem::path(*env.configured);
    return std::unexpected(BashNotFound{BashNotFound::Kind::kConfiguredMissing, *env.configured});
  }
  if (env.working_dir) {
    if (auto found = bash_on_path(env.path_var, *env.working_dir)) return *found;
  }
  if (is_executable_file(env.fallback)) return env.fallback;
  return std::unexpected(BashNotFound{});
}

std::expected<std::filesystem::path, BashNotFound> find_git_bash() {
  {
    std::lock_guard lock(g_cache_mu);
    if (g_cached) return *g_cached;
  }
  // The search runs unlocked: concurrent first calls may both search, the first result wins.
  BashLookupEnv env;
  env.configured = env_nonempty(kGitBashPathVar);
  if (const char* p = std::getenv("PATH")) env.path_var = p;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) env.working_dir = std::move(cwd);
  auto found = find_git_bash_in(env);
  if (!found) return found;
  std::lock_guard lock(g_cache_mu);
  if (!g_cached) g_cached = *found;
  return *g_cached;
}

}  // namespace tevra::platform
