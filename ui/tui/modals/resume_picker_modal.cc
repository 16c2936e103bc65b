/*
 * Lets the user pick a saved session and turns the choice into a next step. A request event
 * supplies the context and first rows; ResumePicker draws them and answers keys until one yields a
 * ResumeOutcome. The outcome is acted on after the modal has closed: a swap command for the agent,
 * a shell command for the clipboard, or a notice. Drawing and keys share selected_, offset_ and
 * page_, and page_ comes from the last drawn height. The branch and swap handlers work without the
 * picker and update the transcript, the log path and the resumed messages.
 */
#include "ui/tui/modals/resume_picker_modal.h"

#include <algorithm>
#include <ctime>

#include "core/base/base64.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/paths.h"
#include "core/session/listing.h"
#include "core/session/replay.h"
#include "ui/term/sequences.h"
#include "ui/term/tty.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/modals/modal_screen.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"
#include "ui/tui/modals/loop_control.h"
#include "ui/tui/render/counts.h"
#include "ui/tui/render/viewport.h"

namespace tevra::tui {
namespace {

namespace ev = protocol::ev;
using term::Line;
using term::Span;
using term::Style;

constexpr std::string_view kResumePickerLogTarget = log::targets::kUiTuiResumePickerModal;

// fs::canonical needs the path to exist; the error_code overload turns a deleted folder into a
// fallback instead of an exception.
fs::path canonical_or_written(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Local time follows the process time zone. A failed conversion gives an empty string, and so does
// strftime when the text does not fit, since it then returns 0; "2023-11-14 20:13" takes 16 of the
// 32 bytes.
std::string local_time_text(base::Instant t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// Text from a session log: no control sequences, one line.
std::string shown(std::string_view text) { return clean_one_line(text); }

}  // namespace

// Each comparison may touch the file system, so set_rows stores the answer per row and drawing
// does not ask again. An empty current_cwd is skipped, leaving the decision to the working trees.
bool session_in_other_project(const std::optional<fs::path>& origin, const fs::path& current_cwd,
                              const std::vector<fs::path>& same_repo_cwds) {
  if (!origin) return false;
  const fs::path o = canonical_or_written(*origin);
  if (!current_cwd.empty() && canonical_or_written(current_cwd) == o) return false;
  for (const fs::path& d : same_repo_cwds) {
    if (canonical_or_written(d) == o) return false;
  }
  return true;
}

// Integer division rounds down: 3599 s gives 59m, 86399 s gives 23h and 200000 s gives 2d.
// Negative ages fall under the first test. Days are tested before the final return, which is left
// with 3600 to 86399.
std::string session_age_text(std::int64_t s) {
  if (s < 60) return "just now";
  if (s < 3600) return std::to_string(s / 60) + "m ago";
  if (s >= 86400) return std::to_string(s / 86400) + "d ago";
  return std::to_string(s / 3600) + "h ago";
}

std::string session_turns_text(std::uint64_t n) { return n == 1 ? "1 turn" : std::to_string(n) + " turns"; }

std::string shell_quote_word(std::string_view text) {
  // Empty text must not count as plain, or the argument would vanish from the command line instead
  // of becoming ''.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // std::isalnum is undefined for negative char values, hence the cast. The u < 0x80 test keeps
    // the locale from accepting bytes of a UTF-8 letter, so /tmp/é is quoted.
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '+' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' ||
           c == '_';
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The && keeps the resume from starting in the wrong folder when cd fails.
std::string resume_command_text(const fs::path& dir, std::string_view id) {
  return "cd " + shell_quote_word(dir.string()) + " && pavix --resume " + shell_quote_word(id);
}

// Base64 output contains no escape byte, so the text cannot end the sequence early.
std::string osc52_copy_sequence(std::string_view text) { return "\x1b]52;c;" + base::base64_encode(text) + "\x1b\\"; }

// ---- ResumePicker ----

ResumePicker::ResumePicker(ResumePickerContext context, std::vector<protocol::SessionSummary> sessions,
                           SessionLister lister)
    : context_(std::move(context)), lister_(std::move(lister)) {
  // set_rows reads context_, which the initializer list has already filled by now.
  set_rows(std::move(sessions));
}

// Replaces the whole list, for the first rows and for each Tab reload. Selection and offset go
// back to 0 because the old indexes refer to rows that are gone.
void ResumePicker::set_rows(std::vector<protocol::SessionSummary> sessions) {
  rows_.clear();
  rows_.reserve(sessions.size());
  for (protocol::SessionSummary& s : sessions) {
    // Must be worked out before the next line moves s, and its cwd with it, into the row.
    const bool other = session_in_other_project(s.cwd, context_.current_cwd, context_.same_repo_cwds);
    rows_.push_back(SessionRow{std::move(s), other});
  }
  selected_ = 0;
  offset_ = 0;
}

// Brings the scroll offset in line with the selection. Key moves call it, and so does render,
// because page_ can change with the screen height between two keys.
void ResumePicker::clamp() {
  (void)clamp_list_offset(selected_, offset_, rows_.size(), std::max<std::size_t>(page_, 1));
}

// The first line is the title, the last the footer, and each session takes two lines between them.
// A height of 1 shows the title alone. Apart from drawing, this sets page_, which handle_key uses
// for paging.
void ResumePicker::render(term::Frame& frame, base::Instant now) {
  const term::Rect area = frame.area();
  term::Buffer& buf = frame.buffer();
  if (area.height == 0 || area.width == 0) return;
  const std::string scope = all_projects_ ? std::string("所有项目")
                                          : "当前仓库 (" + shown(context_.current_cwd.string()) + ")";
  const std::string title = "恢复会话 — " + std::to_string(rows_.size()) + " 个会话 (" + scope + "内)";
  buf.set_line(area.x, area.y, Line(truncate_to_width_ellipsis(title, area.width), Style{}.add(term::mods::kBold)),
               area.width);
  if (area.height >= 2) {
    const std::string footer = std::string("↑↓ select · PgUp/PgDn page · ") +
                               (all_projects_ ? "Tab 仅显示当前仓库" : "Tab 显示所有项目") +
                               " · Enter resume · Esc cancel";
    buf.set_line(area.x, static_cast<std::uint16_t>(area.bottom() - 1), Line(footer, palette::dim()), area.width);
  }
  const std::uint16_t list_y = static_cast<std::uint16_t>(area.y + 1);
  const std::uint16_t list_h = area.height >= 2 ? static_cast<std::uint16_t>(area.height - 2) : 0;
  // Two lines per session: a height of 8 leaves 6 list lines and a page of 3. A height of 3 leaves
  // one line, where 1 / 2 is 0, so the minimum of 1 keeps paging and scrolling working.
  page_ = std::max<std::size_t>(1, list_h / 2);
  clamp();
  const std::size_t w = area.width;
  if (list_h == 0) return;
  if (rows_.empty()) {
    buf.set_line(area.x, list_y, Line(all_projects_ ? "无先前会话" : "当前仓库无先前会话", palette::dim()), area.width);
    return;
  }
  const Style amber = Style{}.set_fg(palette::kAmber);
  std::uint16_t y = list_y;
  const std::uint16_t end_y = static_cast<std::uint16_t>(list_y + list_h);
  // Both limits matter: the page limits sessions, while end_y limits lines when the page was
  // raised to 1 with a single line free.
  for (std::size_t i = offset_; i < std::min(rows_.size(), offset_ + page_) && y < end_y; ++i) {
    const SessionRow& row = rows_[i];
    const protocol::SessionSummary& m = row.meta;
    const bool sel = i == selected_;
    const Style rs = sel ? Style{}.set_fg(palette::kAmber).add(term::mods::kBold) : Style{};
    // Negative when the file's time lies ahead of now; session_age_text shows that as "just now".
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - m.modified).count();
    std::vector<Span> l1{Span(sel ? "▶ " : "  ", rs), Span(session_age_text(age), rs),
                         Span(" · ", palette::dim()), Span(local_time_text(m.modified), palette::dim()),
                         Span(" · ", palette::dim()), Span(session_turns_text(m.turn_count), palette::dim())};
    // The folder is shown when it tells rows apart: the session belongs to another project, or the
    // repository has at least two working trees.
    if (m.cwd && (row.other_project || context_.same_repo_cwds.size() >= 2)) {
      l1.emplace_back(" · ", palette::dim());
      l1.emplace_back(
          std::string(row.other_project ? "↗ " : "⊕ ") +
              truncate_to_width_ellipsis(shown(m.cwd->string()), std::max<std::size_t>(8, w >= 8 ? w - 8 : 0)),
          palette::dim());
    }
    buf.set_line(area.x, y++, Line(std::move(l1)), area.width);
    // Without this, a list area of one line would let the session's second line overwrite the
    // footer.
    if (y >= end_y) break;
    std::vector<Span> l2{Span("   ")};
    // A title takes the place of both prompts.
    if (m.title) {
      l2.emplace_back("✎ ", palette::dim());
      l2.emplace_back(truncate_to_width_ellipsis(shown(*m.title), std::max<std::size_t>(8, w >= 6 ? w - 6 : 0)), rs);
    } else {
      // The two prompts share the width: at 80 columns each gets (80 - 7) / 2 = 36, and with the
      // 3-column indent and 5-column arrow that fills 80. Under 16 columns a fixed 4 is used,
      // which also keeps the unsigned w - 7 from wrapping.
      const std::size_t p = w < 16 ? 4 : (w - 7) / 2;
      const std::string first = m.first_prompt ? shown(*m.first_prompt) : std::string("(no user text)");
      const std::string last = m.last_prompt ? shown(*m.last_prompt) : first;
      l2.emplace_back(truncate_to_width_ellipsis(first, p), rs);
      l2.emplace_back("   ↳ ", palette::dim());
      l2.emplace_back(truncate_to_width_ellipsis(last, p), palette::dim());
    }
    // The same condition as in choose(), so the rows marked here are the ones Enter refuses. If
    // either key is absent, the spaces count as equal.
    if (m.project_key && context_.current_project_key && *m.project_key != *context_.current_project_key) {
      l2.emplace_back("   空间: " + shown(*m.project_key), amber);
    }
    buf.set_line(area.x, y++, Line(std::move(l2)), area.width);
  }
}

// Needs a non-empty list with selected_ inside it; handle_key checks for the empty list first. The
// space test precedes the folder test, so a session that differs in both is reported as another
// space and gets no command.
ResumeOutcome ResumePicker::choose() const {
  const protocol::SessionSummary& m = rows_[selected_].meta;
  ResumeOutcome out;
  if (m.project_key && context_.current_project_key && *m.project_key != *context_.current_project_key) {
    out.kind = ResumeOutcome::Kind::kOtherSpace;
    out.session_id = m.id;
    out.project_key = *m.project_key;
  } else if (rows_[selected_].other_project) {
    out.kind = ResumeOutcome::Kind::kOtherProject;
    out.session_id = m.id;
    // other_project is true only for sessions that have a folder, so cwd holds a value here.
    out.origin_cwd = *m.cwd;
    out.command = resume_command_text(*m.cwd, m.id);
  } else {
    out.kind = ResumeOutcome::Kind::kChosen;
    out.path = m.path;
  }
  return out;
}

// An empty result means the picker stays open. A default ResumeOutcome has kind kCancelled, which
// is what Esc and Ctrl+C return.
std::optional<ResumeOutcome> ResumePicker::handle_key(const term::KeyEvent& key) {
  using term::KeyCode;
  if (key.kind != term::KeyEventKind::kPress) return std::nullopt;
  // Tested before the modifier filter below, which would drop it. It checks only the control bit,
  // so Ctrl+Shift+C cancels too.
  if (key.code == KeyCode::kChar && (key.ch == 'c' || key.ch == 'C') && (key.modifiers & term::keymod::kControl)) {
    return ResumeOutcome{};
  }
  if (key.modifiers != term::keymod::kNone) return std::nullopt;
  const std::size_t count = rows_.size();
  const std::size_t page = std::max<std::size_t>(page_, 1);
  auto moved = [&](std::size_t to) {
    selected_ = to;
    clamp();
  };
  switch (key.code) {
    case KeyCode::kEsc: return ResumeOutcome{};
    case KeyCode::kUp:
      if (count == 0) return moved(0), std::nullopt;
      moved(selected_ == 0 ? 0 : selected_ - 1);
      break;
    case KeyCode::kDown:
      if (count == 0) return moved(0), std::nullopt;
      // count is not 0 here, so count - 1 cannot wrap.
      moved(std::min(selected_ + 1, count - 1));
      break;
    case KeyCode::kHome:
      if (count > 0) moved(0);
      break;
    case KeyCode::kEnd:
      if (count > 0) moved(count - 1);
      break;
    case KeyCode::kPageUp:
      if (count == 0) return moved(0), std::nullopt;
      // Comparing before subtracting avoids unsigned wrap: with a page of 3, row 5 goes to 2 and
      // row 2 goes to 0.
      moved(selected_ > page ? selected_ - page : 0);
      break;
    case KeyCode::kPageDown:
      if (count == 0) return moved(0), std::nullopt;
      moved(std::min(selected_ + page, count - 1));
      break;
    case KeyCode::kTab: {
      // The scope flips before the reload and stays flipped if that fails. The list is then empty,
      // and a second Tab tries the other scope.
      all_projects_ = !all_projects_;
      std::vector<protocol::SessionSummary> list;
      if (lister_) {
        auto listed = lister_(all_projects_);
        if (listed) {
          list = std::move(*listed);
        } else {
          TEVRA_WARN(kResumePickerLogTarget, "resume picker: failed to reload sessions", log::str("e", listed.error()));
        }
      }
      set_rows(std::move(list));
      break;
    }
    case KeyCode::kEnter:
      if (count == 0) return std::nullopt;
      return choose();
    default: break;
  }
  return std::nullopt;
}

// The lambda keeps its own copy of the context, so it may outlive the argument.
SessionLister session_store_lister(const ResumePickerContext& context) {
  return [context](bool all) -> std::expected<std::vector<protocol::SessionSummary>, std::string> {
    std::optional<std::string> exclude;
    // An empty id means there is no current session to leave out; otherwise the running session is
    // excluded from both lists.
    if (!context.current_session_id.empty()) exclude = context.current_session_id;
    std::expected<std::vector<protocol::SessionSummary>, session::SessionError> listed;
    if (all) {
      listed = session::list_all_sessions(context.home / ".pavix" / "sessions", exclude);
    } else {
      std::vector<std::string> dirs{context.current_cwd.string()};
      for (const fs::path& d : context.same_repo_cwds) dirs.push_back(d.string());
      listed = session::resume_picker_sessions(context.home, dirs, exclude);
    }
    if (!listed) return std::unexpected(listed.error().message);
    return std::move(*listed);
  };
}

// ---- running it ----

std::expected<ResumeOutcome, term::TermError> run_resume_picker(LoopControl& loop, ResumePicker& picker) {
  // Starts as kCancelled and is replaced by the key that ends the picker; returning true from the
  // key callback closes the screen.
  ResumeOutcome outcome;
  auto ran = run_modal_screen(
      loop, [&](term::Frame& f) { picker.render(f, base::now()); },
      [&](const term::KeyEvent& key) {
        auto out = picker.handle_key(key);
        if (out) outcome = std::move(*out);
        return out.has_value();
      });
  if (!ran) return std::unexpected(ran.error());
  return outcome;
}

// before_picker and after_picker bracket the modal, and the outcome is handled only after both.
// The clipboard sequence and the notices are terminal output, so they must not be written while
// the picker owns the screen.
void handle_resume_picker_request(LoopControl& loop, ev::ResumePickerRequest& request) {
  loop.before_picker();
  ResumePickerContext context;
  if (auto home = platform::home_dir()) context.home = *home;
  context.current_cwd = request.current_cwd;
  context.same_repo_cwds = request.same_repo_cwds;
  context.current_session_id = request.current_session_id;
  context.current_project_key = request.current_project_key;
  // Moves the sessions out of the request, which is why the event is taken by non-const reference.
  ResumePicker picker(context, std::move(request.sessions), session_store_lister(context));
  auto outcome = run_resume_picker(loop, picker);
  if (!outcome) {
    TEVRA_WARN(kResumePickerLogTarget, "resume picker modal failed", log::str("e", outcome.error().to_string()));
    // A modal failure is logged and then treated as a cancel, so after_picker still runs and the
    // switch has a valid outcome.
    outcome = ResumeOutcome{};
  }
  (void)loop.after_picker();
  app::TuiApp& app = loop.app();
  switch (outcome->kind) {
    case ResumeOutcome::Kind::kCancelled: break;
    case ResumeOutcome::Kind::kChosen:
      loop.send(protocol::cmd::SwapSession{outcome->path, protocol::SessionSwapKind::kResume});
      break;
    case ResumeOutcome::Kind::kOtherProject: {
      // The clipboard gets the command exactly as built, while the notice below shows a copy
      // cleaned for display.
      const std::string seq = osc52_copy_sequence(outcome->command);
      (void)term::write_all(term::output_fd(), seq);
      std::vector<Line> lines;
      lines.emplace_back("/resume: session lives in another project — command copied to clipboard:",
                         Style{}.set_fg(term::colors::kGray).add(term::mods::kDim));
      lines.emplace_back("  " + clean_one_line(outcome->command), Style{}.set_fg(term::colors::kGray));
      app::push_notice_lines(app, std::move(lines), loop.terminal());
      break;
    }
    case ResumeOutcome::Kind::kOtherSpace: {
      std::vector<Span> spans{
          Span("● ", Style{}.set_fg(palette::kAmber)),
          Span("该会话属于其他空间（" + clean_one_line(outcome->project_key) + "），请先 /space 切换到该空间后再恢复",
               Style{}.set_fg(palette::strong_text(app.light_theme)))};
      app::push_notice_lines(app, {Line(std::move(spans))}, loop.terminal());
      break;
    }
  }
}

// The notice goes out before the swap is requested, and it names the original session id so the
// user can go back with /resume.
void handle_branch_session_ready(LoopControl& loop, const ev::BranchSessionReady& ready) {
  app::TuiApp& app = loop.app();
  const std::string t = ready.title ? " \"" + clean_one_line(*ready.title) + "\"" : std::string();
  const std::string text = "已分支对话" + t + "。现在位于新分支（会话 " + clean_one_line(ready.new_session_id) +
                           "）。使用 /resume " + clean_one_line(ready.original_session_id) + " 返回原会话。";
  app::push_notice_lines(app, {Line(text)}, loop.terminal());
  loop.send(protocol::cmd::SwapSession{ready.new_path, protocol::SessionSwapKind::kBranch});
}

void handle_session_swapped(LoopControl& loop, const ev::SessionSwapped& swapped) {
  app::TuiApp& app = loop.app();
  app.context.session_log_path = swapped.new_path;
  // A reference to the loop's own list, so the assignment below replaces what the loop holds.
  std::vector<provider::Message>& messages = loop.resumed_messages();
  auto loaded = session::session_load_messages(swapped.new_path);
  // A failed load leaves an empty list, so messages of the previous session do not linger under
  // the new log path.
  messages = loaded ? std::move(*loaded) : std::vector<provider::Message>{};
  // Other kinds, such as a branch, update the path and messages but draw nothing.
  if (swapped.kind != protocol::SessionSwapKind::kResume) return;
  // Text still streaming is flushed first, so it lands ahead of the resumed transcript. The
  // heading uses the file stem: /sessions/a1.jsonl gives a1.
  app::flush_assistant_stream(app, loop.terminal());
  app::push_notice_layout(app, app::resumed_session_layout(swapped.new_path.stem().string(), messages, app.light_theme),
                          loop.terminal());
}

}  // namespace tevra::tui
