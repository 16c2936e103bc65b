// The subcommands that show the settings a session would use and change the model choice in
// config.toml: `config`, `capabilities`, `select-model` and `effort`. The dispatcher runs them
// without any runtime. Each has an `_at` form over a given config.toml path for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "core/config/config.h"
#include "core/provider/capability_cache.h"
#include "core/provider/openai_compat.h"

namespace tevra::cli {

// The four texts `select-model` shows for the active model.
struct ActiveModelInfo {
  std::string source;
  std::string model;
  std::string base_url;
  std::string apikey;
  bool operator==(const ActiveModelInfo&) const = default;
};

struct SelectModelError {
  enum class Kind { InvalidModelName, IncompleteCredentials, UnknownModel, CannotStart };
  Kind kind = Kind::InvalidModelName;
  std::string name;
  std::string reason;  // CannotStart: why a session could not start with the model
  std::string to_string() const;
};

// "pavix-router/" + name.
std::string router_model_id(std::string_view name);
// "low", "medium", "high", or "inherit" when unset.
std::string_view effort_label(std::optional<config::ReasoningEffort> effort);
// First 4 characters, "****", last 2 characters; "****" alone below 6 characters.
std::string mask_api_key(std::string_view key);
// The router's automatic model with the built-in endpoint and "<built-in>" as key.
ActiveModelInfo builtin_active_model_info();

// `config`: the effective settings, one "key: value" line each; `show_config` ends with the
// working folder's trust ("folder_trust: trusted", "not trusted", "changed since trusted" or
// "not needed"), then a "settings_fault: <file>: <what>" line for each settings file that does not
// read, and each rule, hook condition or key in one that cannot take effect as written.
std::expected<int, CliError> show_config(const Cli& cli, CommandOutput& output);
std::expected<int, CliError> show_config_at(const std::filesystem::path& config_path, const Cli& cli,
                                            CommandOutput& output);

// `capabilities`: what this build supports, as lines or as one JSON object.
int print_capabilities(const CapabilitiesArgs& args, CommandOutput& output);

// `select-model`: shows the active model, or selects, creates or updates one. Exit 0, 1 or 2. A
// router model known only from the router's listing is refused when no session could start with
// it (it takes its credential from the product sign-in alone, `signin` here), so the file never
// names an active model that cannot be used.
int select_model(const SelectModelArgs& args, CommandOutput& output);
int select_model_at(const std::filesystem::path& config_path, const SelectModelArgs& args,
                    const std::vector<provider::CacheEntry>& cache, CommandOutput& output,
                    const provider::SigninTokenReader& signin);

// `effort`: shows or sets the reasoning effort of the active model (or the default profile).
std::expected<int, CliError> set_effort(const std::optional<std::string>& value, CommandOutput& output);
std::expected<int, CliError> set_effort_at(const std::filesystem::path& config_path,
                                           const std::optional<std::string>& value, CommandOutput& output);

}  // namespace tevra::cli
