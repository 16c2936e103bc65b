// The `/mcp` panel's browser sign-in as the session hands it to the full-screen UI: plain values
// and functions, so the UI never reads the MCP configuration or runs the OAuth flow itself. The
// session builds it (cli/session/mcp_oauth_sign_in.h); tests give their own. The sign-in runs on a
// thread of the panel's own while a turn may be running, so it is no command to the agent.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/async/cancel_token.h"

namespace tevra::tui::app {

// What a running sign-in has reported so far.
struct McpSignInProgress {
  std::optional<std::string> url;  // the authorization URL, once known
  bool browser_opened = false;     // a browser was opened on `url`
};

// A sign-in to one server, ready to run.
struct McpSignIn {
  // The blocking sign-in, on the panel's sign-in thread: the failure's text; the token stops it.
  std::function<std::expected<void, std::string>(const async::CancelToken& cancel)> run;
  // What the sign-in has reported so far; called from the panel's thread while `run` runs.
  std::function<McpSignInProgress()> progress;
};

// Why a sign-in could not start (the panel shows it before any sign-in view).
struct McpSignInRefusal {
  enum class Kind : std::uint8_t { kConfigUnreadable, kServerNotFound };
  Kind kind = Kind::kServerNotFound;
  std::string detail;  // kConfigUnreadable: the configuration's error
};

// The panel's link to the sign-in. Without `prepare` no server is found.
struct McpSignInLink {
  // Looks `server` up in the session's MCP configuration, read afresh on each call.
  std::function<std::expected<McpSignIn, McpSignInRefusal>(const std::string& server)> prepare;
};

}  // namespace tevra::tui::app
