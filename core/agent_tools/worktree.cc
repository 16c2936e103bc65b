/*
 * Creates or re-enters a git worktree for the agent and later leaves it, keeping or deleting it.
 * Both tools act on two shared slots: one holds the active session, the other the directory the
 * agent works in. Entering checks the name, finds the main checkout, adds the worktree unless it
 * is already there, links the configured directories, and only then fills the slots. Leaving reads
 * the session back, counts what a removal would destroy, refuses if work is at stake and not
 * waived, runs git, and empties the session last. A failed git step therefore leaves the slots as
 * they were.
 */
#include "core/agent_tools/worktree.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/platform/model_path.h"
#include "core/agent_tools/common.h"
#include "core/log/targets.h"
#include "core/tools/git_run.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

struct EnterWorktreeInput {
  // Absent means that a name is generated; a given name has to pass worktree_name_error().
  std::optional<std::string> name;
};
enum class ExitAction : std::uint8_t { kKeep, kRemove };
struct ExitWorktreeInput {
  // The default is the choice that deletes nothing.
  ExitAction action = ExitAction::kKeep;
  // Absent counts as false, so a removal that would lose work has to be confirmed explicitly.
  std::optional<bool> discard_changes;
};

}  // namespace
}  // namespace tevra::tools

namespace wt = tevra::tools;

// The JSON descriptions specialize a template of another namespace, so they sit outside
// tevra::tools. They have to come before the read_json_value() calls that use them.
template <>
struct tevra::json::Describe<wt::EnterWorktreeInput> {
  static constexpr std::string_view name = "EnterWorktreeInput";
  static inline const auto fields = std::tuple{field("name", &wt::EnterWorktreeInput::name)};
};
template <>
struct tevra::json::Describe<wt::ExitAction> {
  static constexpr std::string_view name = "ExitAction";
  // Kept in the order of ExitAction's enumerators: position alone ties "keep" to kKeep and
  // "remove" to kRemove.
  static constexpr std::array<std::string_view, 2> names{"keep", "remove"};
};
template <>
struct tevra::json::Describe<wt::ExitWorktreeInput> {
  static constexpr std::string_view name = "ExitWorktreeInput";
  static inline const auto fields = std::tuple{field("action", &wt::ExitWorktreeInput::action),
                                               field("discard_changes", &wt::ExitWorktreeInput::discard_changes)};
};

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kCoreToolsWorktree;
// Compared with the byte length. For a name that passes the character check this equals the number
// of characters, since that check admits ASCII only.
constexpr std::size_t kMaxNameBytes = 64;

// Git ends its output with a newline, which must go before the text is used as a path, a ref or a
// number.
std::string trimmed(const std::string& s) { return std::string(base::trim_ws(s)); }

// Turns "a/b" into "a+b", so that each worktree is a single directory below `worktrees`, the depth
// root_of_worktree() relies on. Two valid names can't meet in one result, because '+' is not
// allowed in a name.
std::string flatten(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '+';
  }
  return name;
}

// Explicit ASCII ranges keep the answer independent of the locale. '/' is missing because
// worktree_name_error() splits on it first.
bool allowed_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The main checkout of the repository `cwd` is in, also from inside another worktree.
std::expected<fs::path, std::string> repository_root(const fs::path& cwd) {
  auto top = git_run_in(cwd, {"rev-parse", "--show-toplevel"});
  if (!top) return std::unexpected(std::string("Cannot create worktree: not in a git repository"));
  const fs::path top_level = trimmed(*top);
  // Inside a linked worktree --show-toplevel names that worktree, while the common directory is
  // the main checkout's .git. Git may answer with a relative path, so it is asked from top_level
  // and joined to it: "/r" and ".git" give "/r/.git", whose parent "/r" is the result.
  auto common = git_run_in(top_level, {"rev-parse", "--git-common-dir"});
  if (!common) return top_level;
  fs::path dir = trimmed(*common);
  if (!dir.is_absolute()) dir = top_level / dir;
  dir = dir.lexically_normal();
  // A trailing slash leaves an empty last component; without this step parent_path() would strip
  // only the slash and return the .git directory itself.
  if (!dir.has_filename()) dir = dir.parent_path();
  if (!dir.has_parent_path() || dir.parent_path() == dir) return top_level;
  return dir.parent_path();
}

// "<root>/.pavix/worktrees/<flat>": the root is three levels up.
fs::path root_of_worktree(const fs::path& worktree) { return worktree.parent_path().parent_path().parent_path(); }

// Keeps the worktrees out of the main checkout's status and out of `git add -A` there; an
// existing file is left as it is.
void write_worktrees_gitignore(const fs::path& dir) {
  const fs::path file = dir / ".gitignore";
  // O_EXCL makes the open fail when the file exists, so a user's own version is never overwritten.
  // Other open failures are passed over in silence too, as the worktree works without the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The pattern also covers the .gitignore itself. The write leaves out the terminating null and
  // so puts down two bytes.
  const char text[] = "*\n";
  if (::write(fd, text, sizeof(text) - 1) < 0) {
    TEVRA_WARN(kTarget, "failed to write worktrees .gitignore", log::str("path", file.string()));
  }
  ::close(fd);
}

// Reads which branch origin/HEAD points to and drops the seven characters of "origin/":
// "origin/release/2" gives "release/2". Without such a ref the answer is "main", which need not
// exist; worktree_base() copes with that.
std::string default_branch(const fs::path& root) {
  auto head = git_run_in(root, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (!head) return "main";
  const std::string t = trimmed(*head);
  if (!t.starts_with("origin/")) return "main";
  return t.substr(7);
}

// Picks the start point of a new branch. A remote-tracking ref that is already present is used as
// it stands, without network traffic; only a missing one is fetched. The fetch result is ignored
// because the second lookup decides, and offline or without a remote the main checkout's HEAD
// serves instead.
std::string worktree_base(const fs::path& root, const std::string& branch) {
  const std::string candidate = "origin/" + branch;
  if (git_run_in(root, {"rev-parse", "--verify", "--quiet", candidate})) return candidate;
  const std::vector<std::string> fetch{"fetch", "origin", branch};
  (void)worktree_git_fetch(root, fetch);
  if (git_run_in(root, {"rev-parse", "--verify", "--quiet", candidate})) return candidate;
  return "HEAD";
}

// A relative entry without ".." (the traversal check of the settings' link list).
bool safe_link_entry(const std::string& d) {
  if (d.empty()) return false;
  const fs::path p(d);
  // Joining an absolute path to the root would discard the root, so "/etc" would mean the real
  // /etc.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Compares whole components: "a/../b" is refused, "..cache" is accepted.
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

void link_directories(const fs::path& root, const fs::path& worktree, const std::vector<std::string>& dirs) {
  std::error_code ec;
  // If this fails the path stays empty, and the check in the loop then refuses every entry.
  const fs::path real_worktree = fs::canonical(worktree, ec);
  for (const auto& d : dirs) {
    if (!safe_link_entry(d)) {
      TEVRA_WARN(kTarget, "skipping worktree symlink for " + d + ": empty or path traversal");
      continue;
    }
    const fs::path source = root / d;
    if (!fs::exists(source, ec)) continue;
    const fs::path link = (worktree / d).lexically_normal();
    // A link committed in the repository could lead the parent folder anywhere.
    const fs::path parent = fs::canonical(link.parent_path(), ec);
    if (ec) continue;  // no such parent: the link could not be made anyway
    if (real_worktree.empty() || !platform::path_within(parent.string(), real_worktree.string())) {
      TEVRA_WARN(kTarget, "failed to symlink " + d + " into worktree: outside the worktree");
      continue;
    }
    fs::create_directory_symlink(source, link, ec);
    if (!ec) continue;
    // An existing entry is normal when a kept worktree is entered again, since its links are still
    // there. It is left alone without a warning.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::file_exists ||
        ec == std::errc::operation_not_supported) {
      continue;
    }
    TEVRA_WARN(kTarget, "failed to symlink " + d + " into worktree: " + ec.message());
  }
}

// A status entry that is our own link to the same path in the main checkout.
bool is_root_link(const fs::path& worktree, const fs::path& root, std::string_view entry) {
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  // A failed check here or below answers false, so the entry is counted as a change and holds up
  // the removal rather than being overlooked.
  if (entry.empty()) return false;
  std::error_code ec;
  const fs::path at = worktree / std::string(entry);
  if (!fs::is_symlink(at, ec)) return false;
  const fs::path target = fs::read_symlink(at, ec);
  if (ec) return false;
  // Compares the stored target as text, without following it. For the entry "node_modules" it has
  // to be "<root>/node_modules", which is what link_directories() writes.
  return target.lexically_normal() == (root / std::string(entry)).lexically_normal();
}

class EnterWorktreeTool final : public BuiltinTool {
 public:
  EnterWorktreeTool(WorktreeSlots slots, std::vector<std::string> dirs)
      : BuiltinTool(BuiltinToolId::kEnterWorktree), slots_(std::move(slots)), dirs_(std::move(dirs)) {}

  // Works on raw input, so the type is tested first: get<std::string>() throws on anything but a
  // string.
  std::string input_summary(const nlohmann::json& input) const override {
    if (input.is_object()) {
      auto it = input.find("name");
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    return tool_input_summary(input);
  }

  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    // The slot holds one session. Entering again would overwrite original_cwd, and with it the way
    // back.
    if (slots_.session->get()) {
      return std::unexpected(agent_tool_error("Already in a worktree session. Call exit_worktree first."));
    }
    auto in = json::read_json_value<EnterWorktreeInput>(input);
    if (!in) return std::unexpected(agent_tool_error("invalid enter_worktree input: " + in.error().to_string()));
    std::string name;
    if (in->name) {
      if (auto bad = worktree_name_error(*in->name)) return std::unexpected(agent_tool_error(*bad));
      name = *in->name;
    } else {
      name = generated_worktree_name();
    }

    const fs::path cwd = context.working_dir;
    auto root = repository_root(cwd);
    if (!root) return std::unexpected(agent_tool_error(root.error()));
    const std::string flat = flatten(name);
    const fs::path worktrees = *root / ".pavix" / "worktrees";
    const fs::path path = worktrees / flat;
    const std::string branch = "worktree-" + flat;

    std::error_code ec;
    // A linked worktree has a .git entry of its own, so its presence means that the worktree from
    // an earlier session is entered again as it was left. symlink_status() looks at the entry
    // itself without following it.
    if (!fs::exists(fs::symlink_status(path / ".git", ec))) {
      fs::create_directories(worktrees, ec);
      if (ec) return std::unexpected(agent_tool_error("mkdir worktrees dir: " + ec.message()));
      write_worktrees_gitignore(worktrees);
      const std::string base = worktree_base(*root, default_branch(*root));
      if (!base::utf8_is_valid(path.native())) return std::unexpected(agent_tool_error("worktree path is not utf-8"));
      // An existing branch of that name (the user's own, or one left behind) is attached as it
      // is: resetting it to the base would drop its commits.
      const bool branch_exists =
          git_run_in(*root, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).has_value();
      auto added = branch_exists ? git_run_in(*root, {"worktree", "add", path.string(), branch})
                                 : git_run_in(*root, {"worktree", "add", "-b", branch, path.string(), base});
      // Nothing has been stored in the slots yet, so the agent stays where it was.
      if (!added) return std::unexpected(agent_tool_error(added.error()));
    }
    // HEAD at the time of entry; in a re-entered worktree it may already include earlier work.
    // worktree_change_counts() only asks whether it is present, and without it a removal needs
    // discard_changes.
    std::optional<std::string> base_commit;
    if (auto head = git_run_in(path, {"rev-parse", "HEAD"})) base_commit = trimmed(*head);
    link_directories(*root, path, dirs_);

    {
      // The session is stored before the path is switched, so that exit_worktree finds a session
      // once the agent works in the worktree. The lock is released before the path slot is
      // touched.
      std::lock_guard lock(slots_.session->mu);
      slots_.session->value = WorktreeSession{cwd, path, name, branch, base_commit};
    }
    slots_.path->set(path);
    return "Created worktree at " + path.string() + " on branch " + branch + "." +
           " The session is now working in the worktree. Use exit_worktree to leave mid-session.";
  }

 private:
  // Shared with the exit tool: the two work as a pair only if both were built with the same slots.
  // call() is const but changes what these pointers refer to.
  WorktreeSlots slots_;
  // Relative to the main checkout's root; link_directories() checks each entry on every call.
  std::vector<std::string> dirs_;
};

class ExitWorktreeTool final : public BuiltinTool {
 public:
  explicit ExitWorktreeTool(WorktreeSlots slots)
      : BuiltinTool(BuiltinToolId::kExitWorktree), slots_(std::move(slots)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    if (input.is_object()) {
      auto it = input.find("action");
      if (it != input.end() && it->is_string()) return it->get<std::string>();
    }
    return tool_input_summary(input);
  }

  ToolCallText call(nlohmann::json input, const ToolContext&) const override {
    auto in = json::read_json_value<ExitWorktreeInput>(input);
    if (!in) return std::unexpected(agent_tool_error("invalid exit_worktree input: " + in.error().to_string()));
    // A local copy, which stays usable after leave() has emptied the slot.
    const std::optional<WorktreeSession> session = slots_.session->get();
    if (!session) {
      return "No-op: there is no active enter_worktree session to exit. This tool only operates on worktrees "
             "created by enter_worktree in the current session \u2014 it will not touch worktrees created manually "
             "or in a previous session. No filesystem changes were made.";
    }
    const std::string path = session->worktree_path.string();
    const bool remove = in->action == ExitAction::kRemove;
    std::optional<WorktreeChanges> counts;
    // Counted even when discard_changes is set, because the closing message says what was
    // discarded.
    if (remove) counts = worktree_change_counts(*session);
    // Without discard_changes a removal goes on only if the counts are known and both are zero;
    // unknown is treated like work at risk. One file and two commits read "1 uncommitted file and
    // 2 commits on worktree-x".
    if (remove && !in->discard_changes.value_or(false)) {
      if (!counts) {
        return std::unexpected(agent_tool_error(
            "Could not verify worktree state at " + path +
            ". Refusing to remove without explicit confirmation. Re-invoke with discard_changes=true to proceed, or "
            "use action=\"keep\" to preserve the worktree."));
      }
      if (counts->files > 0 || counts->commits > 0) {
        std::vector<std::string> parts;
        if (counts->files > 0)
          parts.push_back(std::to_string(counts->files) + " uncommitted " + (counts->files == 1 ? "file" : "files"));
        if (counts->commits > 0) {
          parts.push_back(plural(counts->commits, "commit", "commits") + " on " +
                          session->branch.value_or("the worktree branch"));
        }
        return std::unexpected(agent_tool_error(
            "Worktree has " + base::join(parts, " and ") +
            ". Removing will discard this work permanently. Confirm with the user, then re-invoke with "
            "discard_changes=true, or use action=\"keep\" to preserve the worktree."));
      }
    }

    const std::string back = session->original_cwd.string();
    if (!remove) {
      // Keeping runs no git command; only the slots change.
      leave(*session);
      return "Exited worktree. Your work is preserved at " + path +
             (session->branch ? " on branch " + *session->branch : std::string()) + ". Session is now back in " + back +
             ".";
    }
    if (!base::utf8_is_valid(path)) {
      leave(*session);
      return std::unexpected(agent_tool_error("worktree path not utf-8"));
    }
    // Removed before the session ends: a removal that failed leaves the session (and the
    // branch) as they were and says why.
    auto removed = git_run_in(session->original_cwd, {"worktree", "remove", "--force", path});
    if (!removed) return std::unexpected(agent_tool_error(removed.error()));
    // Has to follow the removal, since git won't delete a branch that a worktree has checked out.
    // -D is needed for unmerged commits. A failure is ignored: the directory is gone, so the
    // session has to end anyway.
    if (session->branch) (void)git_run_in(session->original_cwd, {"branch", "-D", *session->branch});
    leave(*session);
    std::string discarded;
    if (counts && (counts->files > 0 || counts->commits > 0)) {
      std::vector<std::string> parts;
      if (counts->commits > 0) parts.push_back(plural(counts->commits, "commit", "commits"));
      if (counts->files > 0)
        parts.push_back(std::to_string(counts->files) + " uncommitted " + (counts->files == 1 ? "file" : "files"));
      discarded = " Discarded " + base::join(parts, " and ") + ".";
    }
    return "Exited and removed worktree at " + path + "." + discarded + " Session is now back in " + back + ".";
  }

 private:
  // Ends the session first and then points the agent back. `session` must not refer to the slot's
  // own value, because original_cwd is read after that value is reset.
  void leave(const WorktreeSession& session) const {
    {
      std::lock_guard lock(slots_.session->mu);
      slots_.session->value.reset();
    }
    slots_.path->set(session.original_cwd);
  }

  WorktreeSlots slots_;
};

// Both call() methods dereference the slots unchecked and rely on this step to rule out null.
WorktreeSlots filled(WorktreeSlots slots) {
  if (!slots.session) slots.session = worktree_session_slot_new();
  if (!slots.path) slots.path = worktree_path_slot_new();
  return slots;
}

}  // namespace

// Tests the length first, then each "/"-separated segment. "a/b" is checked as "a" and "b", while
// "", "/a", "a/" and "a//b" all fail on an empty segment. The dot test needs its own step because
// dots are allowed characters: "v1.2" passes, ".." does not.
std::optional<std::string> worktree_name_error(std::string_view name) {
  if (name.size() > kMaxNameBytes) {
    return "Invalid worktree name: must be " + std::to_string(kMaxNameBytes) + " characters or fewer (got " +
           std::to_string(name.size()) + ")";
  }
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view seg = name.substr(start,
                                             slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") {
      return "Invalid worktree name " + quoted + ": must not contain \".\" or \"..\" path segments";
    }
    bool ok = !seg.empty();
    for (char c : seg) ok = ok && allowed_name_char(c);
    if (!ok) {
      return "Invalid worktree name " + quoted +
             ": each \"/\"-separated segment must be non-empty and contain only letters, digits, dots, underscores, "
             "and dashes";
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

// Mixes the process id with the nanoseconds within the current second and keeps the low 32 bits.
// The multiplier is odd, so within one process different nanosecond readings give different names,
// but a reading can recur in another second. A clock before the epoch counts as 0: process 4660
// would then get "wt-00001234".
std::string generated_worktree_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t nanos = 0;
  if (since.count() > 0) {
    nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                       1'000'000'000);
  }
  const std::uint32_t value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(::getpid()) +
                                                         nanos * 2135587861ull);
  // Prefix, eight digits and the terminating null take 12 bytes.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "wt-%08x", value);
  return buf;
}

std::optional<WorktreeChanges> worktree_change_counts(const WorktreeSession& session) {
  const fs::path& wt = session.worktree_path;
  auto status = git_run_in(wt, {"status", "--porcelain"});
  if (!status) return std::nullopt;
  const fs::path root = root_of_worktree(wt);
  WorktreeChanges out;
  std::size_t start = 0;
  const std::string& text = *status;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (base::trim_ws(line).empty()) continue;
    if (line.size() > 3 && line.starts_with("??") && is_root_link(wt, root, line.substr(3))) continue;
    ++out.files;
  }
  if (!session.base_commit) return std::nullopt;
  std::vector<std::string> args{"rev-list", "--count", "HEAD", "--not"};
  // --exclude affects only the ref options after it, so it has to precede --branches. Without it
  // the worktree's own branch would reach HEAD and the count would be zero. Three new commits
  // count as 3, or as 2 if the first is also on a remote branch.
  if (session.branch) args.push_back("--exclude=" + *session.branch);
  args.insert(args.end(), {"--branches", "--tags", "--remotes"});
  auto count = git_run_in(wt, std::span<const std::string>(args));
  if (!count) return std::nullopt;
  const std::string t = trimmed(*count);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    // Unexpected output gives no answer rather than a zero, which would let a removal pass. "12"
    // is built up as 1, then 1 * 10 + 2.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out.commits = n;
  return out;
}

// `symlink_directories` is stored unchecked here; bad entries only cause a warning when a worktree
// is entered.
ToolHandle make_enter_worktree_tool(WorktreeSlots slots, std::vector<std::string> symlink_directories) {
  return std::make_shared<EnterWorktreeTool>(filled(std::move(slots)), std::move(symlink_directories));
}

ToolHandle make_exit_worktree_tool(WorktreeSlots slots) {
  return std::make_shared<ExitWorktreeTool>(filled(std::move(slots)));
}

}  // namespace tevra::tools
