/*
 * Decides whether a write may go ahead and at which path. guard_write runs its checks in a fixed
 * order: read-only mode, settings folders, the paths this call was checked for, full-access mode,
 * and last the writable roots. In that last step the links of target and roots are resolved before
 * they are compared, and a target outside every root gets a refusal that lists the roots and adds
 * hints. guard_write_path is the same decision without the root.
 */
#include "core/tools/file/write_guard.h"

#include <algorithm>
#include <vector>

#include "core/base/utf8.h"
#include "core/platform/model_path.h"
#include "core/tools/file/settings_guard.h"

namespace tevra::tools {

namespace {

std::string where(const std::filesystem::path& p) {
  return base::utf8_lossy(platform::resolve_links_allow_missing(p).native());
}

std::string backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// For cwd `/w/proj` and target `/w/proj-x/a.rs`, the parent is `/w`, the first part below it is
// `proj-x`, and the `proj-` prefix selects the worktree text for `/w/proj-x`. A target inside cwd
// or outside the parent gives no hint.
std::string sibling_hint(const std::string& cwd, const std::string& target) {
  if (cwd == "/") return {};
  const std::size_t slash = cwd.rfind('/');
  // For a cwd such as `/proj` the slash is at 0 and substr would give an empty parent, so `/` is
  // set by hand.
  const std::string parent = slash == 0 ? "/" : cwd.substr(0, slash);
  const std::string name = cwd.substr(slash + 1);
  if (name.empty()) return {};
  if (!platform::path_within(target, parent) || platform::path_within(target, cwd)) return {};
  std::string below = platform::relative_display_path(target, parent);
  // The target is the parent folder itself, so there is no sibling to name.
  if (below == ".") return {};
  const std::string s = below.substr(0, below.find('/'));
  const std::string sibling = (parent == "/" ? "/" : parent + "/") + s;
  const bool worktree = s.starts_with(name + "-") || s.starts_with(name + ".") || s.find("-wt-") != std::string::npos ||
                        s.find(".worktrees") != std::string::npos;
  if (worktree) {
    return "this looks like a sibling git worktree of cwd (" + backticked(sibling) +
           "); writes outside cwd are blocked even when both worktrees share the same repo";
  }
  return "target is a sibling of cwd (" + backticked(sibling) + "); writes outside cwd are blocked by default";
}

}  // namespace

std::expected<std::filesystem::path, std::string> guard_write_path(const ToolContext& context, std::string_view path) {
  auto guarded = guard_write(context, path);
  if (!guarded) return std::unexpected(std::move(guarded.error()));
  return std::move(guarded->target);
}

std::expected<GuardedWrite, std::string> guard_write(const ToolContext& context, std::string_view path) {
  using config::SandboxMode;
  if (context.sandbox.mode == SandboxMode::ReadOnly) {
    return std::unexpected(std::string("write is disabled by sandbox_mode=read-only"));
  }
  const std::filesystem::path resolved = platform::resolve_tool_path(context.working_dir, path);
  if (auto why = settings_access_refusal(context, resolved)) return std::unexpected(std::move(*why));
  // An unset write_paths sets no limit, while an empty list refuses every path. The comparison
  // uses the path before links are followed, so the list must hold that form.
  if (context.write_paths &&
      std::find(context.write_paths->begin(), context.write_paths->end(), resolved) == context.write_paths->end()) {
    return std::unexpected(
        "refusing to write " + backticked(base::utf8_lossy(resolved.native())) +
        ": it is not the target this call was checked for; name the file once, as a text under `path`");
  }
  // Stands after the settings and write_paths checks, so those bind in full-access mode too. The
  // path is returned with its links unresolved.
  if (context.sandbox.mode == SandboxMode::DangerFullAccess) return GuardedWrite{resolved, {}};

  std::vector<std::string> added;
  if (context.added_dirs) added = context.added_dirs->snapshot();

  std::vector<std::string> roots;
  const std::string cwd = where(platform::resolve_tool_path(context.working_dir, ""));
  // The working folder goes first, which also puts it first in the refusal's list of roots.
  roots.push_back(cwd);
  for (const auto& r : context.sandbox.writable_roots) {
    roots.push_back(where(platform::resolve_tool_path(context.working_dir, r.native())));
  }
  for (const auto& r : added) roots.push_back(where(platform::resolve_tool_path(context.working_dir, r)));

  // The real landing place: a link inside the workspace that leads outside it, or a dangling
  // link whose target is outside, is judged at its target.
  const std::filesystem::path landing = platform::resolve_links_allow_missing(resolved);
  const std::string target = base::utf8_lossy(landing.native());
  for (const auto& root : roots) {
    // The first match wins: if a later root lies inside an earlier one, the earlier, wider root is
    // returned.
    if (platform::path_within(target, root)) return GuardedWrite{landing, root};
  }

  std::string joined_roots;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) joined_roots += ", ";
    joined_roots += roots[i];
  }
  std::vector<std::string> hints;
  if (std::string h = sibling_hint(cwd, target); !h.empty()) hints.push_back(std::move(h));
  hints.push_back(
      "to allow it, either (a) add the directory to `[sandbox] writable_roots = [...]` in "
      "`~/.pavix/config.toml` and restart, or (b) re-run pavix with `cwd` set to a parent directory that "
      "contains both source and target");
  std::string msg = "path " + backticked(target) + " escapes writable sandbox roots: " + joined_roots + "\nhint: ";
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) msg += "; ";
    msg += hints[i];
  }
  return std::unexpected(std::move(msg));
}

}  // namespace tevra::tools
