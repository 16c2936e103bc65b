/*
 * Builds the sign-in link as nested closures. Preparing loads the merged configuration, looks the
 * server up by exact name and returns either a refusal or a pair of closures, one that runs the
 * OAuth flow and one that polls it. The pair shares one progress object.
 */
#include "cli/session/mcp_oauth_sign_in.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/mcp/oauth/flow.h"
#include "core/platform/paths.h"

namespace tevra::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kSignInLimit{300};

using tui::app::McpSignIn;
using tui::app::McpSignInProgress;
using tui::app::McpSignInRefusal;

}  // namespace

std::expected<mcp::McpConfig, std::string> mcp_sign_in_config(const fs::path& home, const fs::path& cwd,
                                                              mcp::McpProjectFile project_file) {
  return mcp::mcp_config_load(home, cwd, std::nullopt, project_file);
}

tui::app::McpSignInLink make_mcp_sign_in_link(fs::path cwd, mcp::McpProjectFile project_file) {
  tui::app::McpSignInLink link;
  link.prepare = [cwd = std::move(cwd),
                  project_file](const std::string& server) -> std::expected<McpSignIn, McpSignInRefusal> {
    const fs::path home = platform::home_dir().value_or(fs::path());
    auto config = mcp_sign_in_config(home, cwd, project_file);
    if (!config) return std::unexpected(McpSignInRefusal{McpSignInRefusal::Kind::kConfigUnreadable, config.error()});
    auto found = config->servers.find(server);
    if (found == config->servers.end())
      return std::unexpected(McpSignInRefusal{McpSignInRefusal::Kind::kServerNotFound, {}});

    // Shared ownership keeps the object alive for whichever closure lasts longer, so progress can
    // still be polled before, during or after the run.
    auto progress = std::make_shared<mcp::OAuthProgress>();
    McpSignIn sign;
    // The server entry is copied because `found` points into `config`, which ends with this call.
    sign.run = [home, server, entry = found->second,
                progress](const async::CancelToken& cancel) -> std::expected<void, std::string> {
      auto done = mcp::mcp_oauth_login_ui(kSignInLimit, server, entry, home, progress, cancel);
      if (!done) return std::unexpected(mcp::mcp_oauth_error_fmt(done.error()));
      return {};
    };
    sign.progress = [progress] {
      // Both fields are copied under one lock, so the URL and the browser flag belong to the same
      // moment.
      std::lock_guard lock(progress->mu);
      return McpSignInProgress{progress->auth_url, progress->browser_opened};
    };
    return sign;
  };
  return link;
}

}  // namespace tevra::cli
