// Turning a plugin or marketplace source into a folder: a local path as it is, anything else
// fetched (GitHub tarball, npm package, git clone or one subfolder of it) into a temporary
// folder that lives as long as the result.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "core/async/cancel_token.h"
#include "core/plugins/error.h"
#include "core/plugins/source.h"
#include "core/skills/install/temp_dir.h"

namespace tevra::plugins {

struct ResolvedSource {
  std::optional<skills::install::InstallTempDir> temp;  // none for a local source
  fs::path folder;
};

std::expected<ResolvedSource, PluginError> resolve_plugin_download(const PluginSource& source,
                                                                   const async::CancelToken& cancel);

}  // namespace tevra::plugins
