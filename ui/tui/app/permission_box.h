// The permission request, one box of the bottom pane: what it holds, the rows offered for each
// kind of request and the decision each row gives, the line printed when a request is denied,
// its keys (move, answer with the highlighted row, deny, Ctrl+O for a command cut short), its
// rows and its drawing (title, the request's body, "是否继续？" and the answer options in the
// decision frame, shedding its least important lines when the pane is short). Row labels quote
// request fields (paths, hosts, rules, tool names), which pass the prompt sanitizer first.
// Opened by the agent's permission request; requests that come while one is open wait in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/oneshot.h"
#include "core/protocol/events.h"
#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

struct PermissionAction {
  enum class Kind : std::uint8_t {
    kAllowWritesUnder = 1,
    kAllowReadsUnder = 2,
    kAlwaysAllowPrefix = 3,
    kAlwaysAllowRules = 4,
    kAllowHost = 5,
    kAllowWebSearch = 6,
    kAcceptEdits = 7,
    kAllowOnce = 8,
    kAlwaysAllowTool = 9,
    kDeny = 11,
  };
  Kind kind = Kind::kAllowOnce;
  std::string text;                // folder, host, or the rule ("Bash(word*)", a tool rule)
  std::string word;                // kAlwaysAllowPrefix
  std::vector<std::string> rules;  // kAlwaysAllowRules
  friend bool operator==(const PermissionAction&, const PermissionAction&) = default;
};
struct PermissionOption {
  std::string label;
  PermissionAction action;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};
struct PermissionModal {
  protocol::PermissionRequest request;
  std::vector<PermissionOption> options;
  async::OneShotSender<protocol::Decision> reply;
  // The highlighted answer. A draw that first offers approving after frames that did not leaves
  // it on the refusal, where those frames showed it.
  mutable std::size_t cursor = 0;
  DecisionKeyGuard guard;
  // Ctrl+O: the request is shown whole, scrolled from `command_scroll`, instead of its head and
  // its tail.
  bool command_expanded = false;
  std::size_t command_scroll = 0;
  // Written by each draw: rows the request had and its largest scroll, for the scroll keys.
  mutable std::size_t command_window = 0;
  mutable std::size_t command_max_scroll = 0;
  // What the user has had on screen of the request (its command, paths, warning): approving waits
  // until every row of it has been drawn, and while the box can show it beside the answers.
  mutable DecisionSight sight;
  // Written by each draw: whether that frame offered the approving rows (else only the refusal,
  // which the highlight then stays on); none drawn yet offers nothing.
  mutable bool approvals_offered = false;
  mutable bool too_small = false;  // the approving answers did not fit beside a row of the request
  mutable bool drawn = false;      // a frame has shown the box
};

// "同意", the rows of the request's preview kind, then "拒绝，告诉我应该做什么（Esc）".
std::vector<PermissionOption> permission_options(const protocol::PermissionRequest& request);
// The highlighted row moved by `delta`, wrapping.
void move_permission_cursor(TuiApp& app, std::int32_t delta);
// The decision a row gives: allow once (8) and always allow a tool (9) answer allow; deny (11)
// denies; rows 1 to 7 allow with their session-scoped grant.
protocol::Decision permission_reply(const PermissionAction& action);
// The command that makes a row's grant last beyond this call where the decision cannot carry it;
// none for every row today.
std::optional<protocol::AgentCommand> permission_scope_command(const PermissionAction& action);
// "⏺ " and "{tool} · 已拒绝" in error orange when the chosen action is deny.
void push_rejected_tool_line(TuiApp& app, const protocol::PermissionRequest& request, const PermissionAction& chosen,
                             term::Terminal& terminal);

// Answers the open prompt: with row `index`, or with the deny decision when it is none or out of
// range. Closes the prompt, sends the decision (a requester that went away is ignored), prints
// the denial line when `denial_line` and the answer is a denial. Returns the scope command to
// send afterwards, if any.
std::optional<protocol::AgentCommand> answer_permission(TuiApp& app, std::optional<std::size_t> index, bool denial_line,
                                                        term::Terminal& terminal);

// Opens the prompt for an agent's request, its rows built by the app's option builder, or queues
// the request behind the prompt already open: replacing that one would refuse its request unseen.
void open_permission_box(TuiApp& app, protocol::PermissionRequest request,
                         async::OneShotSender<protocol::Decision> reply);

// The prompt's keys: Up/Down move, Enter answers with the highlighted row, Esc denies, Ctrl+O
// shows the whole request or its ends again, PgUp/PgDn scroll it, Ctrl+C denies as the key
// handler's Ctrl+C does. While the last frame offered no approving row, Enter can only deny.
void permission_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The bottom pane's rows while the prompt is open.
std::uint16_t permission_box_rows(const TuiApp& app, term::Rect area);

// The box in the UI's table of boxes.
extern const Box kPermissionBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

// The permission block's lines for an inner width, before fitting. Every row of the request (its
// header and warning, fields, command) and of the answers wraps at the width: nothing a decision
// rests on is cut off. The request's rows are marked `command`: they are the part the box scrolls.
std::vector<RankedLine> permission_block_lines(const app::PermissionModal& modal, std::size_t inner_width, bool light);
// The permission block fitted to its box. The answers stay longest, then the question; a request
// that does not fit keeps its head and its tail around a "… N lines hidden …" row, or, once
// expanded, shows a window from `scroll` with a row for what lies above and below it. Where the
// answers leave no row of the request, only the refusal is kept (`deny_only`) and the request
// gets the rest.
struct CommandView {
  bool expanded = false;
  std::size_t scroll = 0;
};
struct FittedPermission {
  std::vector<term::Line> lines;
  std::size_t command_hidden = 0;      // request rows not shown
  std::size_t command_window = 0;      // rows the request was given
  std::size_t command_max_scroll = 0;  // the largest useful scroll of the expanded view
  std::size_t body_rows = 0;           // the request's rows in all
  std::vector<std::size_t> shown;      // which of them were drawn
  bool deny_only = false;              // the approving rows did not fit beside the request
};
FittedPermission fit_permission_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                      bool light, CommandView view = {});
// The key hint under the permission box: the keys, what approving waits for, Ctrl+O while the
// request is cut; on a narrow screen hint_rows wraps it between its keys, so none is lost.
// `message`: a message waits in the composer.
std::string permission_hint(const app::PermissionModal& modal, const FittedPermission& fitted, bool message = false);

// Rows the permission block needs at a pane width: its lines + 4 (borders, hint, a free row).
std::uint16_t permission_block_height(const app::PermissionModal& modal, std::size_t width);
// Whether the block in a pane of `rows` rows keeps everything but its title and blank lines.
bool permission_block_fits(const app::PermissionModal& modal, std::size_t width, std::uint16_t rows);

void render_permission_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app);

}  // namespace tevra::tui
