// How a model's shell command becomes a child process: the bash found by find_git_bash, "-c"
// with a fixed preamble and the rewrite of Windows-style "nul" redirections, and the colour and
// host environment rules. Used by run_bash and verify.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/process.h"

namespace tevra::tools::shell {

// Put in front of every script: git forces colour and never pages.
inline constexpr std::string_view kScriptPreamble =
    "git() { command git -c color.ui=always \"$@\"; }; export -f git 2>/dev/null; export GIT_PAGER=cat; ";

// Every redirection to `nul` (any letter case, followed by white space, the end, or one of
// | & ; )) points at /dev/null instead; the operator and its spacing stay as written.
std::string rewrite_nul_redirects(std::string_view script);

// bash -c "<preamble><rewritten script>", or the lookup's message when no bash is found. The
// child gets /dev/null as standard input: our own stdin carries a host's decisions in headless
// mode and is the terminal in the UI, neither of which a command may read.
std::expected<platform::SpawnOptions, std::string> build_bash_command(std::string_view script);

// TERM=xterm-256color, FORCE_COLOR=1, CLICOLOR_FORCE=1, no NO_COLOR.
void apply_color_env(platform::SpawnOptions& options);
// Removes the host's channel, router and project variables; PAVIX_MANAGED_DIR is set to the
// managed folder when there is one, else removed.
void apply_host_env(platform::SpawnOptions& options, const std::optional<std::string>& managed_dir);

}  // namespace tevra::tools::shell
