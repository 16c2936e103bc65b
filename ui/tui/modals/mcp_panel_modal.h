// The MCP panel behind `/mcp`: the configured servers with their state and tool counts on the
// alternate screen, and the browser sign-in for a server that needs it. The sign-in runs on a
// thread of its own while the panel shows its progress; once it succeeds the panel closes and
// the agent is asked to reconnect the server. The main loop hands it McpPickerRequest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/events.h"
#include "ui/tui/app/mcp_sign_in.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

class LoopControl;

// What the panel shows besides the list: a sign-in under way, or its failure.
struct McpAuthState {
  enum class Kind : std::uint8_t { kIdle, kAuthenticating, kSignInFailed };
  Kind kind = Kind::kIdle;
  std::string server;
  std::optional<std::string> url;  // kAuthenticating
  bool browser_opened = false;     // kAuthenticating
  std::string message;             // kSignInFailed
};

// The open panel: rows, selection and the sign-in state; drawing and list keys, without I/O.
class McpPanel {
 public:
  enum class Step : std::uint8_t { kStay, kClose, kSignIn };

  explicit McpPanel(std::vector<protocol::McpServerRow> rows) : rows_(std::move(rows)) {}

  void render(term::Frame& frame);
  // A key of the list view.
  Step handle_key(const term::KeyEvent& key);

  const std::vector<protocol::McpServerRow>& rows() const { return rows_; }
  std::size_t selected() const { return selected_; }
  std::size_t offset() const { return offset_; }
  McpAuthState& auth() { return auth_; }
  const McpAuthState& auth() const { return auth_; }

 private:
  void clamp();
  void render_list(term::Frame& frame, term::Rect body);
  void render_auth(term::Frame& frame, term::Rect body);
  void render_failed(term::Frame& frame, term::Rect body);

  std::vector<protocol::McpServerRow> rows_;
  McpAuthState auth_;
  std::size_t selected_ = 0;
  std::size_t offset_ = 0;
  std::size_t page_ = 1;
};

// "1 server" / "{n} servers", "1 tool" / "{n} tools".
std::string mcp_server_count_text(std::size_t n);
std::string mcp_tool_count_text(std::uint64_t n);

// The text the panel shows when a sign-in could not start.
std::string mcp_sign_in_refusal_text(const app::McpSignInRefusal& refusal);

// Runs the panel until it closes: the signed-in server's name, or none (closed, input ended).
// `link` is the sign-in the session handed over (`TuiContext::mcp_sign_in`); tests give their own.
std::expected<std::optional<std::string>, term::TermError> run_mcp_panel(LoopControl& loop, McpPanel& panel,
                                                                         const app::McpSignInLink& link);

// The main loop's handling of the request: the panel, then a reconnect of a signed-in server.
void handle_mcp_picker_request(LoopControl& loop, protocol::ev::McpPickerRequest& request);

}  // namespace tevra::tui
