// The install_skill tool: the model installs the skills of a local folder or archive, an HTTPS
// archive or a GitHub repository into the user's or the project's skill folder. Installed skills
// are found by the next start; the running session does not load them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/http/http_client.h"
#include "core/tools/tool.h"

namespace tevra::tools {

struct InstallSkillOptions {
  // The user's profile folder (the platform's, when not given).
  std::function<std::optional<std::filesystem::path>()> home;
  // Downloads go through the shared client when null.
  const http::Client* client = nullptr;
};

ToolHandle make_install_skill_tool(InstallSkillOptions options = {});

}  // namespace tevra::tools
