#include "cli/session/session_config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "cli/session/router_activation.h"
#include "core/base/known_secrets.h"
#include "core/agent/startup_marks.h"
#include "core/config/config_file.h"
#include "core/config/config_loader.h"
#include "core/mcp/oauth/credential_store.h"
#include "core/platform/paths.h"
#include "core/provider/signin.h"

namespace tevra::cli {
namespace {

// The keys the configuration names are secrets the logs and traces mask by value: every
// profile's (given inline or by its variable), every custom model's, and the web-search and
// router keys of the environment.
void register_configured_keys(const config::Config& config) {
  auto from_env = [](const std::string& name) {
    if (name.empty()) return;
    if (const char* v = std::getenv(name.c_str()); v != nullptr) base::register_known_secret(v);
  };
  for (const auto& [name, profile] : config.profiles) {
    if (profile.api_key) base::register_known_secret(*profile.api_key);
    from_env(profile.api_key_env);
  }
  for (const config::CustomModel& custom : config.custom) base::register_known_secret(custom.apikey);
  for (const char* name : {"VEM_API_KEY", "GRUN_WEBSEARCH_API_KEY"}) from_env(name);
}

// The tokens the credentials files hold (the MCP servers' under the home folder, the product
// sign-in's where PAVIX_HOME puts it) are masked from the first line a run logs, before anything
// signs in with one.
void register_stored_tokens() {
  std::set<std::filesystem::path> files;
  if (auto home = platform::home_dir()) files.insert(mcp::credentials_file_path(*home));
  if (auto own = provider::credentials_path()) files.insert(*own);
  for (const auto& file : files) mcp::credentials_register_tokens(file);
}

}  // namespace

std::expected<LoadedConfig, CliError> load_session_config() {
  agent::startup_report();
  auto path = config::config_toml_path();
  if (!path) return std::unexpected(CliError(path.error().to_string()));
  std::vector<std::string> notices;
  auto loaded = config::load_config(*path, &notices);
  if (!loaded) return std::unexpected(CliError(loaded.error().to_string()));
  // Before any front end owns the terminal, so the lines stay readable.
  for (const std::string& notice : notices) std::fprintf(stderr, "pavix: warning: %s\n", notice.c_str());
  std::fflush(stderr);
  (void)activate_router_model(*loaded, *path);
  register_configured_keys(*loaded);
  register_stored_tokens();
  agent::startup_mark("config_loaded");
  return LoadedConfig{std::move(*path), std::move(*loaded)};
}

}  // namespace tevra::cli
