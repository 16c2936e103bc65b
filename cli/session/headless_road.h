// The start steps both session roads share (configuration, then the session) and the headless
// road that runs one prompt. Called by the entry when a prompt is given without a subcommand.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"
#include "core/config/config.h"

namespace tevra::cli {

struct LoadedConfig {
  std::filesystem::path path;
  config::Config config;
};

// Steps shared by both session roads: reports the queued marks, loads (and heals) config.toml,
// then marks config_loaded.
std::expected<LoadedConfig, CliError> load_session_config();

// The prompt text of --prompt: "-" reads all of standard input, which must be UTF-8.
std::expected<std::string, CliError> resolve_prompt_text(const std::string& option);

}  // namespace tevra::cli
