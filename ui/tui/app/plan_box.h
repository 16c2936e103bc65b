// The plan boxes: the plan decision, one box of the bottom pane ("计划已就绪，是否按计划执行？" with
// its two answers, its keys, rows and drawing in the decision frame; hidden while the composer
// takes the feedback of a declined plan), the "My plan" box written into the transcript when the
// plan is ready, and the request to enter plan mode (its box drawn below the transcript while it
// waits, answered from the composer). Their state is the plan members of `TuiApp`. Opened by the
// agent's plan and plan-mode request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/oneshot.h"
#include "core/protocol/events.h"
#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"
#include "ui/term/style.h"
#include "ui/term/terminal.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

// Opens the plan decision for a plan that is ready: shown with the plan, "同意" highlighted, its
// guard armed.
void open_plan_box(TuiApp& app, std::string plan, async::OneShotSender<protocol::PlanDecision> reply);
// The plan as the decision box shows it, laid out at `width` (markdown, one column of margin);
// `starts` marks the rows that begin a line of it.
std::vector<term::Line> plan_rows(std::string_view plan, std::size_t width, bool light,
                                  std::vector<bool>* starts = nullptr);
// Writes the plan into the transcript, once per plan: when it is answered, or hidden so the
// composer takes the feedback.
void record_plan(TuiApp& app, term::Terminal& terminal);
// Opens the request to enter plan mode, with the agent's reason, its guard armed.
void open_plan_mode_request(TuiApp& app, std::string reason, async::OneShotSender<protocol::PlanDecision> reply);

// The plan decision: "1"/"2" and the arrows choose, Enter approves or hides the box so the
// composer takes the feedback; while hidden only Esc is taken (it shows the box again). Ctrl+O
// shows the plan whole, PgUp/PgDn scroll it. While the last frame offered no approving, Enter can
// only take the feedback.
void plan_box_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The bottom pane's rows while the plan decision is shown.
std::uint16_t plan_box_rows(const TuiApp& app, term::Rect area);

// Sends the trimmed text as the plan's rejection feedback (none when blank); true when a plan
// was waiting.
bool submit_plan_feedback(TuiApp& app, std::string_view text);

// The "My plan" box written into the transcript when the plan is ready, laid out at `width`.
std::vector<term::Line> plan_box_lines(std::string_view plan, std::uint16_t width, bool light_theme);
// The request to enter plan mode, as a box laid out at `width`: its rules run to the edge, the
// reason wraps between words inside the border, and the keys take a row each when one is too narrow.
std::vector<term::Line> plan_mode_box_lines(std::string_view reason, std::uint16_t width);
// The box of the request to enter plan mode that waits now, at `width`; none without one.
std::vector<term::Line> plan_mode_request_lines(const TuiApp& app, std::uint16_t width);

// The user's answer to a plan or plan-mode request they declined, shown where the model reads it.
void show_plan_feedback(TuiApp& app, KeyActions& actions, std::string_view feedback);
// What the agent hears when the request to enter plan mode is declined by a key (Esc, Ctrl+C).
inline constexpr std::string_view kPlanModeDeclined = "the user chose to stay in the current mode";
// Answers the open request to enter plan mode: none accepts it, a text declines it with that
// feedback, an empty text declines it without. The box leaves the screen and one line in the
// transcript records the answer. False when nothing was delivered.
bool answer_plan_mode_request(TuiApp& app, KeyActions& actions, std::optional<std::string> feedback);
// Esc and Ctrl+C: the request to enter plan mode is declined.
void decline_plan_mode_request(TuiApp& app, KeyActions& actions);

// The box in the UI's table of boxes.
extern const Box kPlanBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

// The plan decision in the decision frame: the question, the plan (its head and tail, or a window
// of it, when it does not fit) and the answers. Approving is offered once every row of the plan
// has been on screen and while the answers fit beside a row of it; the draw records what it
// offered and what it saw.
void render_plan_decision_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
