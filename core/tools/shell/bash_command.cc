/*
 * Turns a shell script into the spawn options of a bash child and adjusts the environment that
 * child gets. build_bash_command passes the script through rewrite_nul_redirects, a left-to-right
 * scan in which operator_at measures a redirection operator and nul_at tests the word after it.
 * The two apply functions load the environment through environment_of, edit it and store it back,
 * so they can run one after the other on the same options.
 */
#include "core/tools/shell/bash_command.h"

#include "core/platform/shell.h"

namespace tevra::tools::shell {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the operator part (digit? &? >+ space*) starting at `i`, or 0.
std::size_t operator_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && is_digit(s[j])) ++j;
  if (j < s.size() && s[j] == '&') ++j;
  std::size_t gt = j;
  while (j < s.size() && s[j] == '>') ++j;
  // A digit or & with no > behind it is no operator and gives 0; "2> nul" gives 3, the space
  // included.
  if (j == gt) return 0;
  while (j < s.size() && is_space(s[j])) ++j;
  return j - i;
}

bool nul_at(std::string_view s, std::size_t i) {
  // Must come first: it keeps the three reads below in range.
  if (i + 3 > s.size()) return false;
  if (lower(s[i]) != 'n' || lower(s[i + 1]) != 'u' || lower(s[i + 2]) != 'l') return false;
  if (i + 3 == s.size()) return true;
  char next = s[i + 3];
  return is_space(next) || next == '|' || next == '&' || next == ';' || next == ')';
}

// With no env set yet, editing starts from this process's own environment; otherwise it builds on
// what an earlier call stored.
std::vector<std::string> environment_of(const platform::SpawnOptions& options) {
  return options.env ? *options.env : platform::current_environment();
}

}  // namespace

std::string rewrite_nul_redirects(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t op = operator_at(s, i);
    // The op > 0 test leaves a bare word alone, as in "type nul". For "2>NUL" op is 2, so "2>" is
    // copied, the path added and i moves on by 5.
    if (op > 0 && nul_at(s, i + op)) {
      out.append(s.substr(i, op));
      out += "/dev/null";
      i += op + 3;
      continue;
    }
    out += s[i];
    ++i;
  }
  return out;
}

std::expected<platform::SpawnOptions, std::string> build_bash_command(std::string_view script) {
  auto bash = platform::find_git_bash();
  if (!bash) return std::unexpected(bash.error().to_string());
  platform::SpawnOptions options;
  std::string body(kScriptPreamble);
  body += rewrite_nul_redirects(script);
  options.argv = {bash->string(), "-c", std::move(body)};
  options.stdin_mode = platform::Stdio::null;
  options.command_path = true;  // the plugins' bin folders are on the PATH of the commands it runs
  return options;
}

void apply_color_env(platform::SpawnOptions& options) {
  auto env = environment_of(options);
  platform::set_env_entry(env, "TERM", "xterm-256color");
  platform::set_env_entry(env, "FORCE_COLOR", "1");
  platform::set_env_entry(env, "CLICOLOR_FORCE", "1");
  platform::set_env_entry(env, "NO_COLOR", std::nullopt);
  options.env = std::move(env);
}

void apply_host_env(platform::SpawnOptions& options, const std::optional<std::string>& managed_dir) {
  auto env = environment_of(options);
  for (const char* name : {"PAVIX_HOST_CHANNEL_CMD", "PAVIX_ROUTER_CREDENTIAL_HOST_CMD", "PAVIX_ROUTER_BASE_URL",
                           "PAVIX_PROJECT_LIST", "PAVIX_PROJECT_CHANNEL_FD"}) {
    platform::set_env_entry(env, name, std::nullopt);
  }
  if (managed_dir) {
    platform::set_env_entry(env, "PAVIX_MANAGED_DIR", *managed_dir);
  } else {
    // Without this an inherited value would reach the child.
    platform::set_env_entry(env, "PAVIX_MANAGED_DIR", std::nullopt);
  }
  options.env = std::move(env);
}

}  // namespace tevra::tools::shell
