// Every decision box at every height from 6 to 40 rows, at three widths, in full screen and in the
// inline viewport: a whole frame is drawn as the loop draws it, and then the keys that would
// approve are pressed. Whenever what the box decides on was not all on screen, nothing is
// approved; with room enough, approving works as it always did. The decided text is read off the
// frame's cells, its words joined, so a box that wraps, scrolls or cuts it is judged the same way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/modals/trust_box.h"
#include "ui/tui/test_golden.h"
#include "ui/tui/ui.h"
#include "ui/tui/view.h"

namespace tevra::tui {
namespace {

using app::testing::AppHarness;
using app::testing::FakeActions;
using term::KeyCode;
using term::KeyEvent;
namespace ev = protocol::ev;

constexpr std::uint16_t kWidths[] = {40, 80, 120};

// The text of a frame with every blank and box border left out: words wrapped over rows join.
std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const std::string& row : rows) {
    std::size_t i = 0;
    while (i < row.size()) {
      const std::size_t n = base::utf8_decode_at(row, i).length;
      const std::string_view g = std::string_view(row).substr(i, std::max<std::size_t>(n, 1));
      i += std::max<std::size_t>(n, 1);
      if (g == " " || g == "│" || g == "╭" || g == "╮" || g == "╰" || g == "╯" || g == "─" || g == "┌" || g == "┐" ||
          g == "└" || g == "┘")
        continue;
      out += g;
    }
  }
  return out;
}

std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

// Whether every piece of `decided` is on the frame whole.
bool all_visible(const std::vector<std::string>& rows, const std::vector<std::string>& decided) {
  const std::string frame = joined(rows);
  for (const std::string& d : decided)
    if (frame.find(squeezed(d)) == std::string::npos) return false;
  return true;
}

struct Screen {
  std::vector<std::string> rows;
};

// One frame of the UI at `w` x `h`, as the loop draws it: full screen, or the inline viewport
// (16 rows, 24 for a permission box too tall for them, never more than the terminal).
Screen draw(app::TuiApp& a, std::uint16_t w, std::uint16_t h, bool fullscreen) {
  std::uint16_t rows = h;
  if (!fullscreen) {
    const bool tall = a.permission_modal &&
                      !permission_block_fits(*a.permission_modal, a.width, kInlineViewportRows - kInlineChromeRows);
    rows = std::min<std::uint16_t>(h, tall ? kInlineAddDirRows : kInlineViewportRows);
  }
  term::Buffer buf(term::Rect{0, 0, w, rows});
  term::Frame f(buf, buf.area());
  a.width = std::max<std::uint16_t>(inset_area(f.area(), fullscreen).width, 1);
  render_frame(f, a, fullscreen);
  return Screen{testing::buffer_rows(buf)};
}

// A box under test: how it opens, what it decides on, the key sequences that would approve, and
// whether an approval arrived.
struct BoxCase {
  std::string name;
  std::function<void(AppHarness&)> open;
  std::vector<std::string> decided;
  std::vector<std::vector<KeyEvent>> approving;
  std::function<bool(AppHarness&, FakeActions&)> approved;
};

KeyEvent key(KeyCode c) { return KeyEvent::key(c); }
KeyEvent ch(char32_t c, term::KeyModifiers m = term::keymod::kNone) { return KeyEvent::character(c, m); }

std::vector<BoxCase> box_cases() {
  std::vector<BoxCase> cases;
  // The replies live as long as the harness's app: kept here per opened box.
  struct Replies {
    std::optional<async::OneShotReceiver<protocol::Decision>> permission;
    std::optional<async::OneShotReceiver<protocol::PlanDecision>> plan;
    std::optional<async::OneShotReceiver<protocol::UserQuestionReply>> question;
    std::optional<async::OneShotReceiver<std::optional<protocol::RewindPick>>> rewind;
  };
  static Replies replies;

  {
    std::string command;
    std::vector<std::string> decided;
    for (int i = 1; i <= 6; ++i) {
      const std::string line = fmt::format("echo step {} of the build", i);
      command += line + "\n";
      decided.push_back(line);
    }
    command += "rm -rf ./build-output-directory";
    decided.push_back("rm -rf ./build-output-directory");
    cases.push_back(BoxCase{"permission",
                            [command](AppHarness& h) {
                              protocol::PermissionRequest req;
                              req.tool_name = "run_bash";
                              req.preview = protocol::preview::BashCommand{command, "/work", {}, {}};
                              auto [tx, rx] = async::OneShot<protocol::Decision>();
                              replies.permission.emplace(std::move(rx));
                              h.apply(ev::PermissionAsk{req, std::move(tx)});
                            },
                            decided,
                            {{key(KeyCode::kEnter)},
                             {key(KeyCode::kUp), key(KeyCode::kUp), key(KeyCode::kEnter)},
                             {key(KeyCode::kDown), key(KeyCode::kEnter)}},
                            [](AppHarness&, FakeActions&) {
                              auto d = replies.permission->try_recv();
                              return d.has_value() && d->kind != protocol::Decision::Kind::kDeny;
                            }});
  }
  {
    std::string plan;
    std::vector<std::string> decided;
    for (int i = 1; i <= 8; ++i) {
      const std::string line = fmt::format("Step {}: change the part number {} of the tree", i, i);
      plan += line + "\n";
      decided.push_back(line);
    }
    cases.push_back(
        BoxCase{"plan decision",
                [plan](AppHarness& h) {
                  auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
                  replies.plan.emplace(std::move(rx));
                  h.apply(ev::PlanReady{plan, std::move(tx)});
                },
                decided,
                {{key(KeyCode::kEnter)}, {ch(U'1'), key(KeyCode::kEnter)}, {key(KeyCode::kUp), key(KeyCode::kEnter)}},
                [](AppHarness&, FakeActions&) {
                  auto d = replies.plan->try_recv();
                  return d.has_value() && d->approved;
                }});
  }
  {
    const std::string question = "Which of the three ways should the rename of the whole tree take from here on?";
    cases.push_back(BoxCase{
        "question form",
        [question](AppHarness& h) {
          auto [tx, rx] = async::OneShot<protocol::UserQuestionReply>();
          replies.question.emplace(std::move(rx));
          protocol::UserQuestion q;
          q.question = question;
          q.header = "Way";
          for (const char* label : {"the first way through the tree", "the second way", "the third way, slower"})
            q.options.push_back(protocol::UserQuestionOption{label, "what it means", std::nullopt});
          h.apply(ev::UserQuestionAsk{protocol::UserQuestionRequest{"q1", {q}}, std::move(tx)});
        },
        {question, "the first way through the tree", "the second way", "the third way, slower"},
        {{key(KeyCode::kEnter)}, {key(KeyCode::kDown), key(KeyCode::kEnter)}},
        [](AppHarness&, FakeActions&) {
          auto d = replies.question->try_recv();
          return d.has_value() && !d->cancelled;
        }});
  }
  cases.push_back(BoxCase{"plan-mode request",
                          [](AppHarness& h) {
                            auto [tx, rx] = async::OneShot<protocol::PlanDecision>();
                            replies.plan.emplace(std::move(rx));
                            h.apply(ev::PlanModeRequested{"a rename across the whole tree", std::move(tx)});
                          },
                          {"a rename across the whole tree", "enter plan mode"},
                          {{key(KeyCode::kEnter)}},
                          [](AppHarness&, FakeActions&) {
                            auto d = replies.plan->try_recv();
                            return d.has_value() && d->approved;
                          }});
  cases.push_back(BoxCase{"rewind picker",
                          [](AppHarness& h) {
                            auto [tx, rx] = async::OneShot<std::optional<protocol::RewindPick>>();
                            replies.rewind.emplace(std::move(rx));
                            std::vector<session::CheckpointSummary> list;
                            for (int i = 0; i < 3; ++i) {
                              session::CheckpointSummary c;
                              c.id = "cp-" + std::to_string(i);
                              c.label = "Turn " + std::to_string(3 - i);
                              c.prompt = "the prompt of turn " + std::to_string(3 - i);
                              list.push_back(c);
                            }
                            h.apply(ev::RewindPicker{std::move(list), std::move(tx)});
                          },
                          {"#1", "the prompt of turn 3", "mode: conversation+code"},
                          {{key(KeyCode::kEnter)}},
                          [](AppHarness&, FakeActions&) {
                            auto d = replies.rewind->try_recv();
                            return d.has_value() && d->has_value();
                          }});
  {
    // What is decided: the proposal's counts and every line of its summary, with the keys.
    std::string summary;
    std::vector<std::string> decided = {"Session summary (proposed, replaces 12 earlier messages, keeps 3)"};
    for (int i = 1; i <= 8; ++i) {
      const std::string line = fmt::format("Point {}: what the session did to the part number {}", i, i);
      summary += line + "\n";
      decided.push_back(line);
    }
    decided.push_back("Enter/A 接受");
    cases.push_back(BoxCase{"compaction proposal",
                            [summary](AppHarness& h) {
                              h.apply(ev::CompactProposal{summary, 12, 3});
                            },
                            decided,
                            {{key(KeyCode::kEnter)}, {ch(U'a')}, {ch(U'Y', term::keymod::kShift)}},
                            [](AppHarness&, FakeActions& a) {
                              return std::any_of(a.sent.begin(), a.sent.end(), [](const protocol::AgentCommand& cmd) {
                                const auto* d = std::get_if<protocol::cmd::CompactDecision>(&cmd);
                                return d != nullptr && d->decision == protocol::CompactDecision::kAccept;
                              });
                            }});
  }
  return cases;
}

// Presses `keys` with a frame drawn before each, as the loop draws after every key, the box's
// guard having seen its pause. True when every frame before a key showed the decided text.
bool press(AppHarness& h, FakeActions& a, const BoxCase& c, const std::vector<KeyEvent>& keys, std::uint16_t w,
           std::uint16_t height, bool fullscreen, std::string& last_frame) {
  bool visible = true;
  for (const KeyEvent& k : keys) {
    const Screen s = draw(h.app, w, height, fullscreen);
    app::note_decision_boxes_shown(h.app, h.clock.now());
    h.clock.advance(app::kDecisionKeyGuard);
    visible = visible && all_visible(s.rows, c.decided);
    last_frame.clear();
    for (const auto& r : s.rows) last_frame += r + "\n";
    app::handle_key_event(h.app, a, k);
  }
  return visible;
}

TEST(DecisionHeights, NoBoxApprovesWhatItDidNotShowAtAnyHeight) {
  const std::vector<BoxCase> cases = box_cases();
  for (const BoxCase& c : cases) {
    std::size_t approved_somewhere = 0, hidden_somewhere = 0;
    for (const bool fullscreen : {true, false}) {
      for (const std::uint16_t w : kWidths) {
        for (std::uint16_t height = 6; height <= 40; ++height) {
          for (std::size_t attempt = 0; attempt < c.approving.size(); ++attempt) {
            SCOPED_TRACE(fmt::format("{}, {}, {}x{}, keys #{}", c.name, fullscreen ? "full screen" : "inline", w,
                                     height, attempt));
            AppHarness h(w, 60);
            install_app_seams(h.app);
            h.app.seams.git_info = nullptr;
            FakeActions a(h);
            h.app.cells.emplace_back(app::cell::Welcome{});
            c.open(h);
            std::string frame;
            const bool visible = press(h, a, c, c.approving[attempt], w, height, fullscreen, frame);
            const bool approved = c.approved(h, a);
            if (!visible) {
              EXPECT_FALSE(approved) << "approved what the frame did not show:\n" << frame;
            }
            // The everyday case: with room enough the box approves as it always did.
            if (attempt == 0 && height >= 30 && w >= 80) {
              EXPECT_TRUE(approved) << frame;
            }
            approved_somewhere += approved ? 1 : 0;
            hidden_somewhere += visible ? 0 : 1;
          }
        }
      }
    }
    EXPECT_GT(approved_somewhere, 0u) << c.name;
    // The long texts do not fit the shortest boxes: the matrix meets both cases.
    if (c.name == "permission" || c.name == "plan decision" || c.name == "question form" ||
        c.name == "compaction proposal") {
      EXPECT_GT(hidden_somewhere, 0u) << c.name;
    }
  }
}

// A request taller than the box is approved once the user has scrolled through it all: each row
// on screen in some frame; the highlight stays on the refusal the earlier frames showed it on.
TEST(DecisionHeights, ScrollingThroughALongRequestLetsItBeApproved) {
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "full screen" : "inline");
    const BoxCase c = box_cases().front();
    AppHarness h(80, 60);
    install_app_seams(h.app);
    h.app.seams.git_info = nullptr;
    FakeActions a(h);
    h.app.cells.emplace_back(app::cell::Welcome{});
    c.open(h);
    std::string frame;
    const std::uint16_t height = 13;
    EXPECT_FALSE(press(h, a, c, {ch(U'o', term::keymod::kControl)}, 80, height, fullscreen, frame)) << frame;
    for (int i = 0; i < 8; ++i) press(h, a, c, {key(KeyCode::kPageDown)}, 80, height, fullscreen, frame);
    press(h, a, c, {key(KeyCode::kEnter)}, 80, height, fullscreen, frame);
    EXPECT_FALSE(c.approved(h, a)) << "the highlight stayed on the refusal:\n" << frame;
    c.open(h);
    press(h, a, c, {ch(U'o', term::keymod::kControl)}, 80, height, fullscreen, frame);
    for (int i = 0; i < 8; ++i) press(h, a, c, {key(KeyCode::kPageDown)}, 80, height, fullscreen, frame);
    // Every row was drawn: the approving answers are offered, one move up from the refusal.
    EXPECT_NE(frame.find("移动 ↑/↓   确认 Enter"), std::string::npos) << frame;
    press(h, a, c, {key(KeyCode::kUp), key(KeyCode::kUp), key(KeyCode::kEnter)}, 80, height, fullscreen, frame);
    EXPECT_TRUE(c.approved(h, a)) << frame;
  }
}

// The folder-trust box, drawn alone before the UI exists: trusting only once the whole list of
// what the project adds was on screen beside the answers.
TEST(DecisionHeights, TheTrustBoxTrustsNothingItDidNotShowAtAnyHeight) {
  config::FolderTrustQuestion question;
  question.folder = "/work/project";
  std::vector<std::string> decided;
  for (int i = 1; i <= 6; ++i) {
    const std::string command = fmt::format("./scripts/check-step-{}.sh --strict", i);
    question.additions.hooks.push_back({"PreToolUse", command});
    decided.push_back(command);
  }
  question.additions.allow_rules = {"Bash(*)"};
  decided.push_back("Bash(*)");
  const std::vector<std::vector<KeyEvent>> approving = {{key(KeyCode::kUp), key(KeyCode::kEnter)},
                                                        {ch(U'1'), key(KeyCode::kEnter)},
                                                        {key(KeyCode::kDown), key(KeyCode::kEnter)}};
  for (const std::uint16_t w : kWidths) {
    for (std::uint16_t height = 6; height <= 40; ++height) {
      for (std::size_t attempt = 0; attempt < approving.size(); ++attempt) {
        SCOPED_TRACE(fmt::format("{}x{}, keys #{}", w, height, attempt));
        TrustBox box{.question = question};
        std::optional<config::FolderTrustAnswer> answer;
        bool visible = true;
        std::string frame;
        for (const KeyEvent& k : approving[attempt]) {
          term::Buffer buf(term::Rect{0, 0, w, height});
          const TrustBoxView view = render_trust_box(buf.area(), buf, box, false);
          const auto rows = testing::buffer_rows(buf);
          visible = visible && all_visible(rows, decided);
          frame.clear();
          for (const auto& r : rows) frame += r + "\n";
          answer = trust_box_key(box, k, view.page);
        }
        if (!visible) {
          EXPECT_NE(answer, config::FolderTrustAnswer::kTrust) << frame;
        }
        if (attempt == 0 && height >= 30 && w >= 80) {
          EXPECT_EQ(answer, config::FolderTrustAnswer::kTrust) << frame;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tevra::tui
