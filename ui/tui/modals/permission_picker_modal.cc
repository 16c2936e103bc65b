/*
 * Turns key presses on five tabs of rules, folders and refusals into a queue of edits, and draws
 * those tabs. The current mode routes a key: adding goes from browsing to typing to choosing a
 * scope and back, while promoting a refusal skips the typing. An accepted change to a rule or
 * folder alters the local rows and pending_ together, so the view shows the outcome before
 * anything is sent. The handler at the end runs the picker modally and, only after a save, sorts
 * the queue into one command per scope.
 */
#include "ui/tui/modals/permission_picker_modal.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/denial_log.h"
#include "core/permissions/rule.h"
#include "core/permissions/rule_meaning.h"
#include "ui/tui/modals/modal_screen.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/text.h"
#include "ui/tui/modals/loop_control.h"

namespace tevra::tui {
namespace {

namespace fs = std::filesystem;
using protocol::PermissionScope;
using term::KeyCode;
using term::Line;
using term::Span;
using term::Style;
using EditKind = protocol::PermissionEdit::Kind;

constexpr std::string_view kPermissionPickerLogTarget = log::targets::kUiTuiPermissionPickerModal;
constexpr const char* kTabLabels[5] = {"最近拒绝", "允许", "询问", "拒绝", "工作区"};
constexpr const char* kTabTexts[5] = {"最近被规则或沙箱阻止的工具调用。按 a 提升为允许。",
                                      "Ostrel Pavix 使用已允许的工具前不会再询问。",
                                      "Ostrel Pavix 使用这些工具前总会请确认。",
                                      "Ostrel Pavix 总会拒绝被禁止的工具请求。", "Ostrel Pavix 可自由读写的额外目录。"};

struct ScopeOption {
  const char* label;
  const char* description;
  PermissionScope scope;
};
// option_ indexes this table directly, and rules start at index 1, the shared project file, so
// reordering the rows changes the default. The row count is repeated as a number in scope_key,
// commit_scope and render_scope.
constexpr ScopeOption kRuleOptions[] = {
    {"项目设置（本地）", "保存在 .pavix/settings.local.json", PermissionScope::kProjectLocal},
    {"项目设置", "签入 .pavix/settings.json", PermissionScope::kProjectShared},
    {"用户设置", "保存在 ~/.pavix/settings.json", PermissionScope::kUserGlobal}};
// Folders get one more choice than rules, the session. It sits first because option_ starts at 0
// for a folder.
constexpr ScopeOption kDirOptions[] = {
    {"仅本次会话", "退出 pavix 前有效，不写入磁盘", PermissionScope::kSession},
    {"项目设置（本地）", "保存在 .pavix/settings.local.json", PermissionScope::kProjectLocal},
    {"项目设置", "签入 .pavix/settings.json", PermissionScope::kProjectShared},
    {"用户设置", "保存在 ~/.pavix/settings.json", PermissionScope::kUserGlobal}};

Style amber_bold() { return Style{}.set_fg(palette::kAmber).add(term::mods::kBold); }
Style orange() { return Style{}.set_fg(palette::kOrange); }

const char* kind_label(RuleKind k) {
  switch (k) {
    case RuleKind::kAllow: return "允许";
    case RuleKind::kAsk: return "询问";
    case RuleKind::kDeny: return "拒绝";
    case RuleKind::kDirectory: return "workspace";
  }
  return "允许";
}

// Paths equal component by component (a doubled or trailing separator does not matter).
bool same_path(const std::string& a, const std::string& b) {
  // The root is kept as a flag because the loop drops "/" components. "/data/" and "/data" both
  // give {true, [data]}, while "data" gives {false, [data]} and stays different. Nothing is
  // resolved on disk, so "/a/../data" is not equal to "/data".
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    for (const auto& c : fs::path(s)) {
      if (!c.empty() && c != "/") out.push_back(c.string());
    }
    return std::make_pair(!s.empty() && s.front() == '/', out);
  };
  return parts(a) == parts(b);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters for UTF-8 text: passing a negative char to tolower is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string permission_rule_explanation(std::string_view rule) {
  const std::string r = lower_ascii(rule);
  // Tests run on the lowered copy, but the shown text is cut from the original, which has the same
  // length. The 7 is `bash(` plus `*)`: "Bash(npm run *)" has 15 characters, so substr(5, 8)
  // yields "npm run " and trimming drops the space. This case must precede the next one, which
  // matches such rules too.
  if (r.starts_with("bash(") && r.ends_with("*)") && r.size() >= 7) {
    return "任何以 " + std::string(base::trim_ws(std::string_view(rule).substr(5, rule.size() - 7))) +
           " 开头的 Bash 命令";
  }
  if (r.starts_with("bash(") && r.ends_with(")") && r.size() >= 6) {
    return "Bash 命令 `" + std::string(rule.substr(5, rule.size() - 6)) + "`";
  }
  if (r.starts_with("write(") && r.ends_with(")") && r.size() >= 7) {
    return "匹配 `" + std::string(rule.substr(6, rule.size() - 7)) + "` 的写入";
  }
  // Tested on the original text, so unlike the cases above this one is case-sensitive.
  if (rule.starts_with("mcp__")) return "MCP 工具 `" + std::string(rule) + "`";
  return "工具 `" + std::string(rule) + "`";
}

PermissionsPicker::PermissionsPicker(protocol::PermissionsSnapshot snapshot) {
  for (auto& r : snapshot.allow) allow_.push_back({std::move(r.rule), r.source});
  for (auto& r : snapshot.ask) ask_.push_back({std::move(r.rule), r.source});
  for (auto& r : snapshot.deny) deny_.push_back({std::move(r.rule), r.source});
  // Folders are stored as text so that all four editable tabs share the Row type, and with it
  // rows_of and the removal code.
  for (auto& d : snapshot.dirs) dirs_.push_back({d.dir.string(), d.source});
  denials_ = std::move(snapshot.recent_denials);
  builtin_ = std::move(snapshot.builtin_deny);
}

// Tab 0 holds refusals, which are not Rows; it would fall through to dirs_ here, so callers deal
// with it before calling.
std::vector<PermissionsPicker::Row>& PermissionsPicker::rows_of(std::size_t tab) {
  switch (tab) {
    case 1: return allow_;
    case 2: return ask_;
    case 3: return deny_;
    default: return dirs_;
  }
}

// Counts selectable entries, not drawn lines: a refusal counts once though it draws two or three
// lines, and the built-in deny rules are left out.
std::size_t PermissionsPicker::entry_count(std::size_t tab) const {
  switch (tab) {
    case 0: return denials_.size();
    case 1: return allow_.size();
    case 2: return ask_.size();
    case 3: return deny_.size();
    default: return dirs_.size();
  }
}

void PermissionsPicker::clamp_selection(std::size_t tab) {
  const std::size_t n = entry_count(tab);
  // Deleting the last of four rows leaves index 3 with n = 3, which becomes 2. Empty is handled
  // apart because n - 1 would wrap to a huge value.
  selected_[tab] = n == 0 ? 0 : std::min(selected_[tab], n - 1);
}

PermissionsPicker::Step PermissionsPicker::handle_key(const term::KeyEvent& key) {
  // Where a terminal also reports other kinds of key event, dropping them makes one press act
  // once.
  if (key.kind != term::KeyEventKind::kPress) return Step::kStay;
  switch (mode_) {
    case Mode::kBrowse: return browse_key(key);
    case Mode::kTyping: return typing_key(key);
    case Mode::kChooseScope: return scope_key(key);
  }
  return Step::kStay;
}

std::uint64_t picker_tab_value(const PermissionsPicker& picker, std::size_t tab) {
  return tab < std::size(picker.selected_) ? picker.selected_[tab] : 0;
}

PermissionsPicker::Step PermissionsPicker::browse_key(const term::KeyEvent& key) {
  if (term::is_ctrl_c(key)) return Step::kCancel;
  const std::size_t n = entry_count(tab_);
  if (key.code == KeyCode::kUp && term::no_modifiers(key)) {
    if (selected_[tab_] > 0) --selected_[tab_];
  } else if (key.code == KeyCode::kDown && term::no_modifiers(key)) {
    // The highlight stops at the end and does not wrap: with two rows, Down on index 1 gives
    // min(2, 1) = 1.
    selected_[tab_] = n == 0 ? 0 : std::min(selected_[tab_] + 1, n - 1);
  } else if ((key.code == KeyCode::kRight || key.code == KeyCode::kTab) && term::no_modifiers(key)) {
    tab_ = (tab_ + 1) % 5;
    clamp_selection(tab_);
  } else if ((key.code == KeyCode::kLeft && term::no_modifiers(key)) || key.code == KeyCode::kBackTab) {
    // Adding 4 modulo 5 steps one tab left without an unsigned value passing below zero: 0 becomes
    // 4, and 3 becomes 2.
    tab_ = (tab_ + 4) % 5;
    clamp_selection(tab_);
  } else if ((term::is_char(key, 'd') && term::no_modifiers(key)) || key.code == KeyCode::kDelete ||
             key.code == KeyCode::kBackspace) {
    delete_selected();
  } else if ((term::is_char(key, 'a') && term::no_modifiers(key)) || term::is_char(key, '+')) {
    if (tab_ == 0) {
      promote_selected();
    } else {
      mode_ = Mode::kTyping;
      text_.clear();
      // RuleKind runs one behind the tab numbers: tab 1 is kAllow (0) and tab 4 is kDirectory (3).
      // Code that goes from a kind back to its tab adds the 1 again.
      kind_ = static_cast<RuleKind>(tab_ - 1);
      promoted_rule_.reset();
      status_.reset();
    }
  } else if ((key.code == KeyCode::kEnter || key.code == KeyCode::kEsc) && term::no_modifiers(key)) {
    // Esc saves just as Enter does in this mode; Ctrl+C is the way out that discards the queue.
    return Step::kSave;
  }
  return Step::kStay;
}

void PermissionsPicker::delete_selected() {
  const std::size_t s = selected_[tab_];
  // An empty tab has highlight 0 and count 0, so this also stops a delete with nothing to delete.
  if (s >= entry_count(tab_)) return;
  if (tab_ == 0) {
    // Removing a refusal queues no permission edit. Its suggested rule, if it has one, is copied
    // before the erase so that the handler can have it forgotten after a save.
    if (denials_[s].suggested_rule) dismissed_.push_back(*denials_[s].suggested_rule);
    denials_.erase(denials_.begin() + static_cast<std::ptrdiff_t>(s));
  } else {
    std::vector<Row>& rows = rows_of(tab_);
    // Indexed by tab. Slot 0 only fills the gap, as tab 0 took the branch above.
    static constexpr EditKind kRemove[5] = {EditKind::kRemoveAllow, EditKind::kRemoveAllow, EditKind::kRemoveAsk,
                                            EditKind::kRemoveDeny, EditKind::kRemoveDir};
    // The edit copies the row's text before the erase destroys it, and carries the scope the row
    // came from so that the removal reaches that layer. Adding a rule and then removing it leaves
    // both edits queued, in that order.
    pending_.push_back(PendingEdit{{kRemove[tab_], rows[s].text}, rows[s].source});
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(s));
  }
  clamp_selection(tab_);
  status_.reset();
}

void PermissionsPicker::promote_selected() {
  const std::size_t s = selected_[0];
  if (s >= denials_.size()) {
    status_ = "no denial selected";
    return;
  }
  const auto& rule = denials_[s].suggested_rule;
  if (!rule) {
    status_ = "can't auto-promote this denial — no rule shape";
    return;
  }
  // Any allow row with the same text blocks the promotion, whatever its scope.
  if (std::any_of(allow_.begin(), allow_.end(), [&](const Row& r) { return r.text == *rule; })) {
    status_ = "`" + *rule + "` is already an allow rule";
    return;
  }
  mode_ = Mode::kChooseScope;
  text_ = *rule;
  // A set promoted_rule_ marks this placement as a promotion: Esc in scope_key then returns to
  // browsing, and commit_scope removes the matching refusals.
  promoted_rule_ = *rule;
  option_ = 1;
  kind_ = RuleKind::kAllow;
  status_.reset();
}

PermissionsPicker::Step PermissionsPicker::typing_key(const term::KeyEvent& key) {
  if (term::is_ctrl_c(key)) return Step::kCancel;
  if (key.code == KeyCode::kChar) {
    // Other control chords are swallowed so that their letter does not end up in the rule.
    if (key.modifiers & term::keymod::kControl) return Step::kStay;
    base::utf8_append(text_, key.ch);
    status_.reset();
  } else if (key.code == KeyCode::kBackspace) {
    if (!text_.empty()) {
      // Backspace removes a whole character: the index walks back over UTF-8 continuation bytes
      // (10xxxxxx) to the lead byte. For a three-byte character that is two steps, and the erase
      // takes all three bytes.
      std::size_t i = text_.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) --i;
      text_.erase(i);
    }
    status_.reset();
  } else if (key.code == KeyCode::kEsc && term::no_modifiers(key)) {
    mode_ = Mode::kBrowse;
    text_.clear();
  } else if (key.code == KeyCode::kEnter && term::no_modifiers(key)) {
    const std::string trimmed(base::trim_ws(text_));
    if (trimmed.empty()) {
      status_ = "规则不能为空";
      return Step::kStay;
    }
    // Folders skip the rule parser. Their duplicate check waits until commit_scope, because it
    // depends on the scope chosen there.
    if (kind_ != RuleKind::kDirectory) {
      auto parsed = permissions::parse_permission_rule(trimmed);
      if (!parsed) {
        status_ = "规则无效: " + parsed.error().message;
        return Step::kStay;
      }
      // One that reads but covers nothing of what it says (`Bashls*)`) would stop the next start.
      if (auto fault = permissions::permission_rule_meaning_fault(trimmed)) {
        status_ = "规则无效: " + fault->problem +
                  (fault->suggestion ? " (did you mean " + *fault->suggestion + "?)" : "");
        return Step::kStay;
      }
      // Only the list of the same kind is searched, so a text that is already denied can still be
      // added under ask. Within that list a match in any scope counts.
      const std::vector<Row>& rows = rows_of(static_cast<std::size_t>(kind_) + 1);
      if (std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.text == trimmed; })) {
        status_ = "rule already present";
        return Step::kStay;
      }
    }
    mode_ = Mode::kChooseScope;
    // The trimmed text replaces what was typed, so this is also what Esc in the scope view returns
    // to.
    text_ = trimmed;
    promoted_rule_.reset();
    option_ = kind_ == RuleKind::kDirectory ? 0 : 1;
    status_.reset();
  }
  return Step::kStay;
}

PermissionsPicker::Step PermissionsPicker::scope_key(const term::KeyEvent& key) {
  if (term::is_ctrl_c(key)) return Step::kCancel;
  if (!term::no_modifiers(key)) return Step::kStay;
  const std::size_t options = kind_ == RuleKind::kDirectory ? 4 : 3;
  if (key.code == KeyCode::kUp) {
    // Adding the count first keeps the unsigned value from wrapping: with three options, Up on
    // index 0 gives (0 + 3 - 1) % 3 = 2.
    option_ = (option_ + options - 1) % options;
  } else if (key.code == KeyCode::kDown) {
    option_ = (option_ + 1) % options;
  } else if (key.code == KeyCode::kEsc) {
    // A promoted rule was never typed, so there is no typing step to go back to. A typed one goes
    // back with its text intact.
    if (promoted_rule_) {
      mode_ = Mode::kBrowse;
      promoted_rule_.reset();
      text_.clear();
    } else {
      mode_ = Mode::kTyping;
    }
  } else if (key.code == KeyCode::kEnter) {
    commit_scope();
  }
  return Step::kStay;
}

void PermissionsPicker::commit_scope() {
  const bool dir = kind_ == RuleKind::kDirectory;
  const std::size_t last = dir ? 3 : 2;
  // The two tables differ in length and decay to plain pointers here, which is why the index is
  // capped at the last row of the chosen one.
  const PermissionScope scope = (dir ? kDirOptions : kRuleOptions)[std::min(option_, last)].scope;
  // The same folder may exist in several scopes; only a repeat within the chosen scope is refused,
  // and nothing is queued for it.
  if (dir && std::any_of(dirs_.begin(), dirs_.end(),
                         [&](const Row& r) { return r.source == scope && same_path(r.text, text_); })) {
    status_ = "directory already present in this scope";
    mode_ = Mode::kBrowse;
    return;
  }
  mode_ = Mode::kBrowse;
  // Indexed by the numeric value of RuleKind, so the order has to follow that enum.
  static constexpr EditKind kAdd[4] = {EditKind::kAddAllow, EditKind::kAddAsk, EditKind::kAddDeny, EditKind::kAddDir};
  const std::size_t target_tab = static_cast<std::size_t>(kind_) + 1;
  pending_.push_back(PendingEdit{{kAdd[static_cast<std::size_t>(kind_)], text_}, scope});
  std::vector<Row>& rows = rows_of(target_tab);
  rows.push_back(Row{text_, scope});
  // Highlights the new row on its own tab. After a promotion the view stays on the refusals, and
  // the highlight shows once the allow tab is opened.
  selected_[target_tab] = rows.size() - 1;
  if (promoted_rule_) {
    // Every refusal suggesting this rule goes, not just the highlighted one, since the one rule
    // answers them all. The rule itself is noted once in dismissed_.
    std::erase_if(denials_, [&](const protocol::DenialEntry& d) { return d.suggested_rule == promoted_rule_; });
    dismissed_.push_back(*promoted_rule_);
    // Promotion starts on tab 0 only, so tab_ is still the refusals tab whose list just shrank.
    clamp_selection(tab_);
    promoted_rule_.reset();
  }
  text_.clear();
  status_.reset();
}

// ---- drawing ----

void PermissionsPicker::render(term::Frame& frame, std::uint64_t tick) {
  if (frame.area().empty()) return;
  if (mode_ == Mode::kChooseScope) {
    render_scope(frame);
  } else {
    render_main(frame, tick);
  }
}

void PermissionsPicker::render_main(term::Frame& frame, std::uint64_t tick) {
  const term::Rect a = frame.area();
  term::Buffer& buf = frame.buffer();
  const std::uint16_t w = a.width;
  // Rows below the bottom edge are skipped, so callers can place lines without checking the height
  // themselves.
  auto put = [&](std::uint16_t row, Line line) {
    if (row < a.height) buf.set_line(a.x, static_cast<std::uint16_t>(a.y + row), line, w);
  };
  put(0, Line(truncate_to_width_ellipsis("权限管理 — " + std::to_string(pending_.size()) + " 项待确认", w),
              Style{}.add(term::mods::kBold)));
  std::vector<Span> bar;
  for (std::size_t t = 0; t < 5; ++t) {
    bar.emplace_back(std::string(" [") + kTabLabels[t] + "] ", t == tab_ ? amber_bold() : palette::dim());
  }
  put(1, Line(std::move(bar)));
  put(2, Line(truncate_to_width_ellipsis(kTabTexts[tab_], w), palette::dim()));
  if (a.height < 3) return;
  // Five rows are fixed: title, tabs and description above, status and footer below. A height of
  // 16 leaves 11 list rows, 3 to 13. The test avoids a negative difference becoming a large
  // unsigned one.
  const std::uint16_t list_h = a.height > 5 ? static_cast<std::uint16_t>(a.height - 5) : 0;

  std::vector<Line> lines;
  const auto sel = static_cast<std::size_t>(picker_tab_value(*this, tab_));
  if (tab_ == 0) {
    if (denials_.empty()) {
      lines.emplace_back("  (no recent denials — Pavix hasn't blocked anything this session)", palette::dim());
    }
    for (std::size_t i = 0; i < denials_.size(); ++i) {
      const auto& d = denials_[i];
      const Style s = i == sel ? amber_bold() : Style{};
      // Tool names, commands and reasons pass through clean_one_line before they are drawn, as
      // they can carry control bytes.
      lines.emplace_back(
          std::string(i == sel ? "▶ " : "  ") + clean_one_line(d.tool_name) + " — " + clean_one_line(d.display), s);
      lines.emplace_back("    " + clean_one_line(d.reason), palette::dim().add(term::mods::kItalic));
      if (d.suggested_rule) {
        lines.emplace_back("    → would add: " + clean_one_line(*d.suggested_rule),
                           Style{}.set_fg(term::colors::kCyan));
      }
    }
  } else {
    const std::vector<Row>& rows = rows_of(tab_);
    if (rows.empty())
      lines.emplace_back(std::string("  (no ") + kTabLabels[tab_] + " rules — press `a` to add)", palette::dim());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Style s = i == sel ? amber_bold() : Style{};
      lines.emplace_back(
          std::vector<Span>{Span(std::string(i == sel ? "▶ " : "  ") + clean_one_line(rows[i].text), s),
                            Span("  from " + std::string(protocol::permission_scope_label(rows[i].source)),
                                 palette::dim().add(term::mods::kItalic))});
    }
    // These lines follow the user's own deny rows and are not part of entry_count, so the
    // highlight cannot reach them and d cannot delete them.
    if (tab_ == 3 && !builtin_.empty()) {
      lines.emplace_back("");
      lines.emplace_back("  Built-in deny rules (read-only):", palette::dim().add(term::mods::kItalic));
      for (const std::string& r : builtin_) lines.emplace_back("  · " + r, palette::dim());
    }
  }
  std::size_t start = 0;
  // On these tabs each row is one line, so the highlight is also a line number. With 11 list rows
  // and the highlight at 8, start is 8 - 5 = 3, which puts it in the middle of the list.
  if (lines.size() > list_h && tab_ != 0) start = sel > list_h / 2 ? sel - list_h / 2 : 0;
  if (lines.size() > list_h && tab_ == 0) start = sel > list_h / 2 ? sel - list_h / 2 : 0;
  for (std::size_t i = 0; i < list_h && start + i < lines.size(); ++i) {
    put(static_cast<std::uint16_t>(3 + i), lines[start + i]);
  }

  if (a.height < 5) return;
  const std::uint16_t status_row = static_cast<std::uint16_t>(a.height - 2);
  const std::uint16_t footer_row = static_cast<std::uint16_t>(a.height - 1);
  if (mode_ == Mode::kTyping) {
    Style cursor;
    cursor.add(term::mods::kSlowBlink);
    (void)tick;
    put(status_row,
        Line(std::vector<Span>{Span(std::string("add ") + kind_label(kind_) + ": ", Style{}.set_fg(palette::kAmber)),
                               Span(clean_one_line(text_)), Span("▏", cursor)}));
    // While typing, the row above holds the input, so a status message takes the place of the key
    // hints.
    put(footer_row,
        status_ ? Line(*status_, orange()) : Line("Type rule · Enter continue · Esc cancel", palette::dim()));
  } else {
    if (status_) put(status_row, Line(*status_, orange()));
    put(footer_row, Line(tab_ == 0 ? "↑↓ 选择 · Tab 下一栏 · a 提升为允许 · d 移除 · Esc 保存并关闭"
                                   : "↑↓ 选择 · Tab 下一栏 · a 添加 · d 删除 · Esc 保存并关闭 · Ctrl+C 取消",
                         palette::dim()));
  }
}

void PermissionsPicker::render_scope(term::Frame& frame) {
  const term::Rect a = frame.area();
  term::Buffer& buf = frame.buffer();
  const std::uint16_t w = a.width;
  auto put = [&](std::uint16_t row, Line line) {
    if (row < a.height) buf.set_line(a.x, static_cast<std::uint16_t>(a.y + row), line, w);
  };
  const bool dir = kind_ == RuleKind::kDirectory;
  put(0, Line(std::string("添加") + kind_label(kind_) + "权限规则", Style{}.add(term::mods::kBold)));
  put(2, Line("  " + clean_one_line(text_), amber_bold()));
  put(3, Line("  " + (dir ? std::string("允许将此目录添加为额外工作区根目录")
                          : permission_rule_explanation(clean_one_line(text_))),
              palette::dim()));
  put(5, Line(dir ? "此目录应在哪里生效？" : "此规则应保存在哪里？"));
  // Has to match the table chosen on the next line, since the pointer carries no length.
  const std::size_t count = dir ? 4 : 3;
  const ScopeOption* options = dir ? kDirOptions : kRuleOptions;
  for (std::size_t i = 0; i < count; ++i) {
    const bool s = i == option_;
    const Style st = s ? amber_bold() : Style{};
    // Numbers are shown from 1 while option_ counts from 0, so the default for rules appears as
    // "2.".
    put(static_cast<std::uint16_t>(6 + i),
        Line(std::vector<Span>{Span(std::string(s ? "❯ " : "  ") + std::to_string(i + 1) + ". " + options[i].label, st),
                               Span("  "), Span(options[i].description, palette::dim())}));
  }
  if (a.height > 0)
    put(static_cast<std::uint16_t>(a.height - 1), Line("↑↓ 选择 · Enter 保存 · Esc 返回", palette::dim()));
}

// ---- running it ----

void handle_permissions_picker_request(LoopControl& loop, protocol::ev::PermissionsPickerRequest& request) {
  loop.before_picker();
  PermissionsPicker picker(std::move(request.snapshot));
  // Stays empty unless a key returned kSave, so its presence alone decides below whether anything
  // is forgotten or sent.
  std::optional<PermissionsPickerResult> result;
  auto ran = run_modal_screen(
      loop, [&](term::Frame& f) { picker.render(f); },
      [&](const term::KeyEvent& key) {
        switch (picker.handle_key(key)) {
          case PermissionsPicker::Step::kStay: return false;
          case PermissionsPicker::Step::kSave: result = picker.result(); return true;
          case PermissionsPicker::Step::kCancel: return true;
        }
        return false;
      });
  if (!ran) {
    TEVRA_WARN(kPermissionPickerLogTarget, "permissions picker modal failed", log::str("e", ran.error().to_string()));
    // A terminal failure counts as a cancel.
    result.reset();
  }
  if (result) {
    for (const std::string& rule : result->dismissed) permissions::denial_log_forget_suggestion(rule);
  }
  (void)loop.after_picker();
  if (!result) return;
  for (PermissionScope scope : {PermissionScope::kSession, PermissionScope::kProjectShared,
                                PermissionScope::kProjectLocal, PermissionScope::kUserGlobal}) {
    protocol::cmd::EditPermissions command{scope, {}};
    // Each pass walks the queue from the front, so edits of one scope keep the order they were
    // made in, and a remove that follows an add of the same rule arrives after it.
    for (const PendingEdit& e : result->pending) {
      if (e.scope == scope) command.edits.push_back(e.edit);
    }
    if (!command.edits.empty()) loop.send(std::move(command));
  }
}

}  // namespace tevra::tui
