// Whole full-screen frames at two widths each, as goldens: answers, tables, notices and a failed
// tool call laid out at the width of the transcript region; committed text laid out again when
// the window changes; the narrow-screen views (/context, the permission box, help, the resumed
// session's notice).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/test_golden.h"
#include "ui/tui/ui.h"
#include "ui/tui/view.h"

namespace tevra::tui {
namespace {

using app::testing::AppHarness;
namespace ev = protocol::ev;

// The seams of the real program, without the git worker.
void real_seams(app::TuiApp& a) {
  install_app_seams(a);
  a.seams.git_info = nullptr;
}

// A frame as text: a header, then each row between bars so its width shows.
std::string frame_text(app::TuiApp& a, std::uint16_t w, std::uint16_t h, std::string_view name) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  term::Frame f(buf, buf.area());
  render_frame(f, a, true);
  std::string out = fmt::format("== {} ({}x{})\n", name, w, h);
  for (const std::string& row : testing::buffer_rows(buf)) {
    out += "|" + row + std::string(w - std::min<std::size_t>(w, term::text_width(row)), ' ') + "|\n";
    EXPECT_LE(term::text_width(row), w) << row;
  }
  return out;
}

// The transcript region's width of a full-screen frame `w` columns wide.
std::uint16_t region_width(std::uint16_t w) { return inset_area(term::Rect{0, 0, w, 1}, true).width; }

// Streams `text` in small pieces, committing what goes beyond 8 live rows at the region's width
// as the main loop does.
void stream(AppHarness& h, std::string_view text, std::uint16_t w) {
  h.app.width = region_width(w);
  for (std::size_t i = 0; i < text.size(); i += 7) {
    h.apply(ev::TokenDelta{std::string(text.substr(i, 7))});
    app::commit_stream_overflow(h.app, h.app.width, 8, *h.terminal);
  }
}

std::string paragraph_w001_to(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += fmt::format("{}w{:03}", i > 1 ? " " : "", i);
  return out;
}

const std::string kAnswer =
    "Here is the paragraph you asked for:\n\n" + paragraph_w001_to(120) +
    "\n\nA table of the parts:\n\n| part | what it does | state |\n|---|---|---|\n| layout | breaks rows at word "
    "boundaries | done |\n| cells | keep their text and are laid out when drawn | done |\n\n- a list item long enough "
    "to wrap at these widths, so its later rows go under its text\n- 中文的列表项也按宽字符换行，不会把词拆开\n\nOne "
    "paragraph with a line break\nright here, drawn as one paragraph.";

// Item 1: answers, a table, a notice and a failed call's error at the region's width, at 93 and
// 120 columns; the answer's end is still streaming.
TEST(LayoutScreens, AnswersTablesNoticesAndErrors) {
  std::string all;
  for (const std::uint16_t w : {93, 120}) {
    AppHarness h(w, 80);
    real_seams(h.app);
    app::echo_command(h.app, protocol::cmd::Prompt{"write the answer " + paragraph_w001_to(30), {}}, *h.terminal);
    h.apply(ev::TokenDelta{""});
    stream(h, kAnswer, w);
    h.apply(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kEndTurn, {}}});
    app::push_notice_lines(
        h.app,
        {term::Line("已分支对话 \"layout\"。现在位于新分支（会话 0199-new-session-id）。使用 /resume "
                    "0199-original-session-id 返回原会话。")},
        *h.terminal);
    ToolCallEntry failed;
    failed.id = "e1";
    failed.name = "edit_file";
    failed.input_summary = R"({"path":"/work/src/layout.cc"})";
    failed.finished = true;
    failed.is_error = true;
    failed.result_lines.push_back(StyledParagraph{
        "old_string not found in /work/src/layout.cc: the text to replace must match the file exactly, including its "
        "white space and line breaks; read the file again and copy the lines you want to change, then try once more "
        "with the exact text",
        "    ",
        "    ",
        {},
        {},
        {}});
    h.app.tools_expanded = true;
    h.app.cells.push_back(app::cell::SingleCall{failed});
    h.app.busy = true;
    h.app.activity = app::Activity::responding();
    stream(h, "Still streaming: " + paragraph_w001_to(20), w);
    all += frame_text(h.app, w, 80, "answers, a table, a notice, a failed call, a live tail");
  }
  testing::expect_golden("layout_answers", all);
}

// Item 2: committed text follows the window. An answer committed at 80 columns is drawn at 80 and
// at 40 (its table laid out anew, not cut); text committed during a moment at 5 columns is drawn
// whole at 80.
TEST(LayoutScreens, CommittedTextFollowsTheWindow) {
  AppHarness h(80, 60);
  real_seams(h.app);
  stream(h, kAnswer, 80);
  h.apply(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kEndTurn, {}}});
  std::string all = frame_text(h.app, 80, 60, "committed at 80, drawn at 80");
  all += frame_text(h.app, 40, 60, "committed at 80, drawn at 40");
  AppHarness moment(80, 60);
  real_seams(moment.app);
  std::string steps;
  for (int i = 1; i <= 12; ++i) steps += fmt::format("Step {} of the plan reads the file and checks it.\n\n", i);
  moment.app.width = 5;
  for (std::size_t i = 0; i < steps.size(); i += 5) {
    moment.apply(ev::TokenDelta{steps.substr(i, 5)});
    app::commit_stream_overflow(moment.app, 5, 8, *moment.terminal);
  }
  EXPECT_GT(moment.app.cells.size(), 3u) << "committed in pieces at 5 columns";
  moment.apply(ev::Done{protocol::StopReason{protocol::StopReason::Kind::kEndTurn, {}}});
  all += frame_text(moment.app, 80, 40, "committed during a moment at 5 columns, drawn at 80");
  testing::expect_golden("layout_resize", all);
}

app::PermissionModal long_command_modal() {
  app::PermissionModal m;
  m.request.tool_name = "run_bash";
  std::string command;
  for (int i = 1; i < 37; ++i) command += fmt::format("echo step {} of the long command\n", i);
  command += "touch /tmp/outside.txt";
  m.request.preview = protocol::preview::BashCommand{command, "/work", {}, {}};
  m.options = app::permission_options(m.request);
  return m;
}

// Item 6: at 44 and 100 columns. /context keeps its figures; the permission box counts the
// command's lines and keeps its Ctrl+O key; the help overview fits its cells and the command
// list marks its selection plainly; the resumed session's notice has no lone rule row.
TEST(LayoutScreens, NarrowScreens) {
  std::string all;
  for (const std::uint16_t w : {44, 100}) {
    AppHarness h(w, 50);
    real_seams(h.app);
    protocol::ContextReport report;
    report.budget_tokens = 200000;
    report.groups.push_back({"System prompt and tool definitions", 12345, {}});
    protocol::ContextGroup messages{"Messages", 45678, {}};
    messages.items.push_back({"tool_result: read_file src/layout/transcript_writer.cc", 23456, "read_file", 0, {}, {}});
    messages.items.push_back({"user #3", 1234, std::nullopt, 0, {}, {}});
    report.groups.push_back(messages);
    h.app.cells.push_back(app::cell::ContextReport{report});
    std::vector<provider::Message> history;
    history.push_back(provider::Message{{provider::block::Text{"fix the layout"}}, provider::Role::kUser});
    history.push_back(provider::Message{{provider::block::Text{"I changed the layout so rows break between words."}},
                                        provider::Role::kAssistant});
    app::push_notice_layout(h.app, app::resumed_session_layout("0199-a-session-with-a-long-name", history, false),
                            *h.terminal);
    all += frame_text(h.app, w, 50, "/context and the resumed session");
    h.app.permission_modal = long_command_modal();
    all += frame_text(h.app, w, 50, "the permission box of a 37-line command");
    h.app.permission_modal.reset();
    h.app.help_panel = app::HelpPanel{};
    all += frame_text(h.app, w, 24, "help, General");
    h.app.help_panel->tab = 1;
    for (const char* name : {"add-dir", "branch", "btw", "clear", "compact"})
      h.app.help_panel->builtins.emplace_back(name, std::string("what /") + name + " does, described at some length");
    h.app.help_panel->selection = 1;
    all += frame_text(h.app, w, 16, "help, Commands");
  }
  testing::expect_golden("layout_narrow", all);
}

}  // namespace
}  // namespace tevra::tui
