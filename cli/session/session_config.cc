#include "cli/session/session_config.h"

#include <cstdio>

#include "cli/session/router_activation.h"
#include "core/agent/startup_marks.h"
#include "core/config/config_file.h"
#include "core/config/config_loader.h"

namespace tevra::cli {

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
  agent::startup_mark("config_loaded");
  return LoadedConfig{std::move(*path), std::move(*loaded)};
}

}  // namespace tevra::cli
