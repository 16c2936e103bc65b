#include "core/permissions/readonly_git.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_forms.h"
#include "core/platform/git_process.h"
#include "core/platform/model_path.h"

namespace tevra::permissions {
namespace {

constexpr auto kGitTimeout = std::chrono::seconds(10);

struct GitCall {
  std::string sub;
  std::vector<std::string> args;  // after the subcommand
  bool has(std::string_view word) const { return std::find(args.begin(), args.end(), word) != args.end(); }
};

std::optional<std::string> run_own_git(std::vector<std::string> args, std::string_view cwd) {
  platform::OwnGitRun how;
  how.cwd = std::filesystem::path(cwd);
  how.read_limit = kGitTimeout;
  how.exit_limit = kGitTimeout;
  how.max_bytes = 1u << 20;
  auto run = platform::run_own_git(args, how);
  if (!run || !run->status || !run->status->success()) return std::nullopt;
  return std::move(run->captured.out);
}

bool is_bool_text(std::string_view v) {
  const std::string l = base::ascii_lowercase(v);
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "1" ||
         l == "0";
}

bool is_true_text(std::string_view v) {
  const std::string l = base::ascii_lowercase(v);
  return l.empty() || l == "true" || l == "yes" || l == "on" || l == "1";
}

// What the repository's configuration can make a command run.
struct RepositoryPrograms {
  bool index_refresh = false;  // file-system monitor, clean filters: status, diff, ls-files ...
  bool index_hook = false;     // a hook run when the index is written back: status, diff, describe
  bool external_diff = false;  // diff.external, diff.<driver>.command
  bool textconv = false;       // diff.<driver>.textconv
  bool signature = false;      // a signature program shown by log and show
  bool transport = false;      // ssh command, proxies, credential helpers, url rewrites: ls-remote
  bool submodules = false;     // submodules, each with a configuration of its own
};

bool section_is(const std::string& key, std::string_view section) {
  return key.starts_with(section) && key.size() > section.size() && key[section.size()] == '.';
}

bool variable_is(const std::string& key, std::string_view variable) {
  return key.ends_with(variable) && key.size() > variable.size() && key[key.size() - variable.size() - 1] == '.';
}

std::optional<RepositoryPrograms> repository_programs(std::string_view cwd, bool want_hooks) {
  const auto settings = platform::read_git_settings(std::filesystem::path(cwd));
  if (!settings) return std::nullopt;
  RepositoryPrograms p;
  bool show_signature = false;
  std::optional<std::string> local_hooks_path;
  bool user_hooks_path = false;
  for (const platform::GitSetting& s : *settings) {
    if (s.key == "log.showsignature") show_signature = is_true_text(s.value);
    const bool repository = s.scope == "local" || s.scope == "worktree";
    if (s.key == "core.hookspath") {
      if (repository)
        local_hooks_path = s.value;
      else if (s.scope != "command")
        user_hooks_path = true;
    }
    if (!repository) continue;
    const std::string& k = s.key;
    if ((k == "core.fsmonitor" && !is_bool_text(s.value)) ||
        (section_is(k, "filter") && (variable_is(k, "clean") || variable_is(k, "process")))) {
      p.index_refresh = true;
    }
    if (k == "diff.external" || (section_is(k, "diff") && variable_is(k, "command"))) p.external_diff = true;
    if (section_is(k, "diff") && variable_is(k, "textconv")) p.textconv = true;
    if (k == "gpg.program" || (section_is(k, "gpg") && variable_is(k, "program"))) p.signature = true;
    if (k == "core.sshcommand" || k == "core.gitproxy" || k == "core.askpass" || section_is(k, "credential") ||
        section_is(k, "url") || section_is(k, "protocol") ||
        (section_is(k, "remote") && (variable_is(k, "uploadpack") || variable_is(k, "vcs") ||
                                     (variable_is(k, "url") && s.value.find("::") != std::string::npos)))) {
      p.transport = true;
    }
    if (section_is(k, "submodule")) p.submodules = true;
  }
  p.signature = p.signature && show_signature;
  if (!want_hooks && !p.submodules) return p;
  auto where = run_own_git({"rev-parse", "--git-common-dir", "--show-toplevel"}, cwd);
  if (!where) return p;  // not inside a working tree: no index to refresh, no hooks
  const std::vector<std::string_view> lines = base::split(base::trim_ws(*where), "\n");
  const std::filesystem::path common = platform::resolve_tool_path(std::filesystem::path(cwd),
                                                                   lines.empty() ? "" : lines[0]);
  const std::filesystem::path top = lines.size() > 1 ? std::filesystem::path(lines[1]) : std::filesystem::path(cwd);
  std::error_code ec;
  p.submodules = p.submodules || std::filesystem::exists(top / ".gitmodules", ec);
  if (want_hooks && !(user_hooks_path && !local_hooks_path)) {
    const std::filesystem::path hooks = local_hooks_path ? platform::resolve_tool_path(top, *local_hooks_path)
                                                         : common / "hooks";
    p.index_hook = ::access((hooks / "post-index-change").c_str(), X_OK) == 0;
  }
  return p;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool may_run(const GitCall& c, const RepositoryPrograms& p) {
  const bool shows_diffs = one_of(c.sub, {"diff", "log", "show", "whatchanged"}) ||
                           (c.sub == "stash" && !c.args.empty() && c.args[0] == "show");
  const bool reads_tree = one_of(c.sub, {"status", "diff", "ls-files", "describe", "blame", "grep"});
  if (reads_tree && p.index_refresh) return true;
  if (one_of(c.sub, {"status", "diff", "describe"}) && p.index_hook) return true;
  // log and show use an external diff only when told to (--ext-diff), which no read-only command is.
  if ((c.sub == "diff" || c.sub == "stash") && shows_diffs && p.external_diff && !c.has("--no-ext-diff")) return true;
  if ((shows_diffs || c.sub == "blame") && p.textconv && !c.has("--no-textconv")) return true;
  if (one_of(c.sub, {"log", "show"}) && p.signature) return true;
  if (c.sub == "ls-remote" && p.transport) return true;
  if (one_of(c.sub, {"status", "diff", "describe"}) && p.submodules && !c.has("--ignore-submodules=all") &&
      !c.has("--ignore-submodules")) {
    return true;
  }
  return false;
}

}  // namespace

bool git_command_may_run_repository_programs(std::string_view command_line, std::string_view working_dir) {
  std::vector<GitCall> calls;
  for (const std::string& simple : bash_split_both(command_line)) {
    for (const ShellRun& run : bash_analyze_command(simple).runs) {
      const std::string& program = run.words[0].text;
      if (program != "git" && !program.ends_with("/git")) continue;
      // A global option in front (-C, -c ...) keeps a command from the read-only table, so the
      // subcommand is taken as the first word that is not an option.
      GitCall call;
      std::size_t k = 1;
      while (k < run.words.size() && run.words[k].text.starts_with("-")) ++k;
      if (k < run.words.size()) call.sub = run.words[k].text;
      for (++k; k < run.words.size(); ++k) call.args.push_back(run.words[k].text);
      calls.push_back(std::move(call));
    }
  }
  if (calls.empty()) return false;
  const bool want_hooks = std::any_of(calls.begin(), calls.end(), [](const GitCall& c) {
    return one_of(c.sub, {"status", "diff", "describe"});
  });
  const auto programs = repository_programs(working_dir, want_hooks);
  if (!programs) return true;
  return std::any_of(calls.begin(), calls.end(), [&](const GitCall& c) { return may_run(c, *programs); });
}

}  // namespace tevra::permissions
