// Which variables of secrets.env the start-up warning names as making programs run code: the
// shell analysis's judgement of a variable, with the plain settings of the families it takes whole
// left out and the programs' own variables it does not know added.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/startup/secrets_env.h"
#include "core/base/strings.h"
#include "core/permissions/bash_variables.h"

namespace tevra::cli {
namespace {

// Settings of npm, cargo and git whose whole family the shell analysis counts as code (some of
// each run a program or load settings that do): these say where to fetch from, which
// certificates to trust, how long to wait or how to show output, and a program reads them as
// data. Lower case: npm reads its variables in either case.
constexpr std::array<std::string_view, 52> kPlainSettings{
    "npm_config_registry",
    "npm_config_cache",
    "npm_config_loglevel",
    "npm_config_fund",
    "npm_config_audit",
    "npm_config_audit_level",
    "npm_config_progress",
    "npm_config_color",
    "npm_config_unicode",
    "npm_config_strict_ssl",
    "npm_config_proxy",
    "npm_config_https_proxy",
    "npm_config_noproxy",
    "npm_config_cafile",
    "npm_config_update_notifier",
    "npm_config_offline",
    "npm_config_prefer_offline",
    "npm_config_prefer_online",
    "npm_config_save_exact",
    "npm_config_save_prefix",
    "npm_config_fetch_retries",
    "npm_config_fetch_timeout",
    "npm_config_engine_strict",
    "npm_config_legacy_peer_deps",
    "npm_config_package_lock",
    "npm_config_always_auth",
    "npm_config_ignore_scripts",
    "cargo_term_color",
    "cargo_term_verbose",
    "cargo_term_quiet",
    "cargo_term_progress_when",
    "cargo_net_retry",
    "cargo_net_offline",
    "cargo_http_timeout",
    "cargo_http_proxy",
    "cargo_http_cainfo",
    "cargo_http_check_revoke",
    "cargo_build_jobs",
    "cargo_incremental",
    "cargo_target_dir",
    "git_ssl_cainfo",
    "git_ssl_capath",
    "git_ssl_no_verify",
    "git_ssl_version",
    "git_http_user_agent",
    "git_http_low_speed_limit",
    "git_http_low_speed_time",
    "git_http_max_requests",
    "git_http_proxy_authmethod",
    "git_lfs_skip_smudge",
    "git_merge_autoedit",
    "git_ceiling_directories",
};

// Variables of programs beyond the shell analysis's that run code, a command line, or load code
// or settings that can name a program: a name, or a prefix ending in "_".
constexpr std::array<std::string_view, 37> kMoreCode{
    "LUA_",  // LUA_INIT is code, LUA_PATH and LUA_CPATH where modules load from
    "ERL_AFLAGS",
    "ERL_ZFLAGS",
    "ERL_FLAGS",
    "ERL_LIBS",
    "ELIXIR_ERL_OPTIONS",
    "PYTHONWARNINGS",  // a warning category's module is imported
    "DOTNET_STARTUP_HOOKS",
    "DOTNET_ADDITIONAL_DEPS",
    "CORECLR_PROFILER_PATH",
    "GOFLAGS",  // -toolexec names a program
    "GOROOT",
    "GOTOOLCHAIN",
    "MAVEN_OPTS",
    "GRADLE_OPTS",
    "JAVA_OPTS",
    "SBT_OPTS",
    "KUBECONFIG",       // exec credential plugins
    "AWS_CONFIG_FILE",  // credential_process
    "DOCKER_CONFIG",    // credential helpers
    "GNUPGHOME",        // the agent's pinentry program
    "HGRCPATH",         // hooks
    "BUNDLE_GEMFILE",
    "GEM_HOME",
    "GEM_PATH",
    "R_PROFILE",
    "R_PROFILE_USER",
    "R_ENVIRON_USER",
    "JULIA_DEPOT_PATH",
    "JULIA_LOAD_PATH",
    "IPYTHONDIR",
    "PSQLRC",
    "VIMINIT",
    "EXINIT",
    "SVN_EDITOR",
    "CVSEDITOR",
    "YARN_YARN_PATH",
};

bool credential_shaped(std::string_view name) {
  return name.ends_with("_TOKEN") || name.ends_with("_KEY") || name.ends_with("_SECRET") || name.ends_with("_PASSWORD");
}

bool plain_setting(std::string_view name) {
  const std::string lower = base::ascii_lowercase(name);
  return std::find(kPlainSettings.begin(), kPlainSettings.end(), lower) != kPlainSettings.end();
}

bool more_code(std::string_view name) {
  return std::any_of(kMoreCode.begin(), kMoreCode.end(), [name](std::string_view entry) {
    return entry == name || (entry.ends_with('_') && name.starts_with(entry));
  });
}

}  // namespace

std::vector<std::string> secrets_env_code_names(const SecretsMap& entries) {
  std::vector<std::string> out;
  for (const auto& [name, value] : entries) {
    if (credential_shaped(name) || plain_setting(name)) continue;
    if (more_code(name) || permissions::assigned_variable_use(name) != permissions::VariableUse::kInert) {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace tevra::cli
