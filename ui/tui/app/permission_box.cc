#include "ui/tui/app/permission_box.h"

#include <filesystem>
#include <limits>

#include "core/base/utf8.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/render/text.h"
#include "ui/tui/render/tool_cells.h"

namespace tevra::tui::app {

namespace {

using ActionKind = PermissionAction::Kind;
namespace preview = protocol::preview;

PermissionOption row(std::string label, ActionKind kind) { return PermissionOption{std::move(label), PermissionAction{kind, {}, {}, {}}}; }

// The text a suggested rule is shown by: "Bash(x)" as x; a trailing "*" as "以 `x` 开头".
std::string shown_rule(std::string_view rule) {
  std::string r(rule);
  if (r.starts_with("Bash(") && r.ends_with(")") && r.size() >= 6) r = r.substr(5, r.size() - 6);
  if (r.ends_with("*")) return "以 `" + clean_prompt_text(r.substr(0, r.size() - 1)) + "` 开头";
  return "`" + clean_prompt_text(r) + "`";
}

std::string first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t' || command[i] == '\n' || command[i] == '\r')) ++i;
  std::size_t j = i;
  while (j < command.size() && command[j] != ' ' && command[j] != '\t' && command[j] != '\n' && command[j] != '\r') ++j;
  return std::string(command.substr(i, j - i));
}

}  // namespace

std::vector<PermissionOption> permission_options(const protocol::PermissionRequest& request) {
  std::vector<PermissionOption> out;
  out.push_back(row("同意", ActionKind::kAllowOnce));
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, preview::FileWrite>) {
          std::string folder = std::filesystem::path(p.path).parent_path().string();
          if (folder.empty()) folder = ".";
          PermissionOption o = row("同意，本次会话允许写入 " + clean_prompt_text(folder), ActionKind::kAllowWritesUnder);
          o.action.text = folder;
          out.push_back(std::move(o));
          out.push_back(row("同意，本次会话接受所有工作区内编辑（acceptEdits 模式）", ActionKind::kAcceptEdits));
        } else if constexpr (std::is_same_v<P, preview::FileRead>) {
          if (p.access == preview::ReadAccess::kOutsideWorkspace && p.scope_suggestion) {
            PermissionOption o = row("同意，本次会话允许读取 " + clean_prompt_text(*p.scope_suggestion), ActionKind::kAllowReadsUnder);
            o.action.text = *p.scope_suggestion;
            out.push_back(std::move(o));
          } else if (p.access == preview::ReadAccess::kSensitive) {
            out.front().label = "同意，读取 `" + clean_prompt_text(p.path) + "`（敏感文件）";
          }
        } else if constexpr (std::is_same_v<P, preview::Mcp>) {
          const std::string name = "mcp__" + p.server + "__" + p.original_tool;
          PermissionOption o = row("同意，且不再询问 `" + clean_prompt_text(name) + "`", ActionKind::kAlwaysAllowTool);
          o.action.text = name;
          out.push_back(std::move(o));
        } else if constexpr (std::is_same_v<P, preview::WebFetch>) {
          if (p.host && !p.host->empty()) {
            PermissionOption o = row("同意，且本次会话不再询问 `" + clean_prompt_text(*p.host) + "`", ActionKind::kAllowHost);
            o.action.text = *p.host;
            out.push_back(std::move(o));
          }
        } else if constexpr (std::is_same_v<P, preview::WebSearch>) {
          out.push_back(row("同意，且本次会话不再询问 web_search", ActionKind::kAllowWebSearch));
        } else if constexpr (std::is_same_v<P, preview::Generic>) {
          PermissionOption o = row("同意，且不再询问 `" + clean_prompt_text(request.tool_name) + "`", ActionKind::kAlwaysAllowTool);
          o.action.text = request.tool_name;
          out.push_back(std::move(o));
        } else if constexpr (std::is_same_v<P, preview::BashCommand>) {
          if (!p.suggested_rules.empty()) {
            std::string label = "同意，且不再询问";
            for (std::size_t i = 0; i < p.suggested_rules.size() && i < 5; ++i) {
              if (i > 0) label += "、";
              label += shown_rule(p.suggested_rules[i]);
            }
            if (p.suggested_rules.size() >= 6) label += " 等";
            label += "的命令";
            PermissionOption o = row(std::move(label), ActionKind::kAlwaysAllowRules);
            o.action.rules = p.suggested_rules;
            out.push_back(std::move(o));
          } else if (const std::string w = first_word(p.command); !w.empty()) {
            PermissionOption o = row("同意，且不再询问以 `" + clean_prompt_text(w) + "` 开头的命令", ActionKind::kAlwaysAllowPrefix);
            o.action.text = "Bash(" + w + "*)";
            o.action.word = w;
            out.push_back(std::move(o));
          }
        }
      },
      request.preview);
  out.push_back(row("拒绝，告诉我应该做什么（Esc）", ActionKind::kDeny));
  return out;
}

void move_permission_cursor(TuiApp& app, std::int32_t delta) {
  if (!app.permission_modal || app.permission_modal->options.empty()) return;
  const auto n = static_cast<std::int64_t>(app.permission_modal->options.size());
  const std::int64_t next = (static_cast<std::int64_t>(app.permission_modal->cursor) + delta) % n;
  app.permission_modal->cursor = static_cast<std::size_t>(next < 0 ? next + n : next);
}

protocol::Decision permission_reply(const PermissionAction& action) {
  namespace scope = protocol::scope;
  switch (action.kind) {
    case ActionKind::kAllowWritesUnder: return protocol::Decision::allow_session_scoped(scope::WritePathPrefix{action.text});
    case ActionKind::kAllowReadsUnder: return protocol::Decision::allow_session_scoped(scope::ReadPathPrefix{action.text});
    case ActionKind::kAlwaysAllowPrefix: return protocol::Decision::allow_session_scoped(scope::BashCommandPrefix{action.word});
    case ActionKind::kAlwaysAllowRules: return protocol::Decision::allow_session_scoped(scope::BashRules{action.rules});
    case ActionKind::kAllowHost: return protocol::Decision::allow_session_scoped(scope::WebFetchHost{action.text});
    case ActionKind::kAllowWebSearch: return protocol::Decision::allow_session_scoped(scope::WebSearchSession{});
    case ActionKind::kAcceptEdits: return protocol::Decision::allow_session_scoped(scope::AcceptEditsSession{});
    // Always allowing a tool is a rule for the session's allow list, not the class-wide grant
    // (which would allow every tool of the class): this call is allowed now.
    case ActionKind::kAllowOnce:
    case ActionKind::kAlwaysAllowTool: return protocol::Decision::allow();
    case ActionKind::kDeny: return protocol::Decision::deny();
  }
  return protocol::Decision::deny();
}

std::optional<protocol::AgentCommand> permission_scope_command(const PermissionAction&) {
  // Row 9's rule belongs in the session's allow list (an AddAllow permission edit); the agent
  // does not serve permission edits yet, so nothing is sent until it does.
  return std::nullopt;
}

void push_rejected_tool_line(TuiApp& app, const protocol::PermissionRequest& request, const PermissionAction& chosen,
                             term::Terminal& terminal) {
  if (chosen.kind != ActionKind::kDeny) return;
  const term::Color orange = term::Color::rgb(241, 137, 89);
  term::Line line;
  line.spans.emplace_back("⏺ ", term::Style{}.set_fg(orange).add(term::mods::kBold));
  line.spans.emplace_back(clean_one_line(tool_display_name(request.tool_name)) + " · 已拒绝", term::Style{}.set_fg(orange));
  push_notice_lines(app, {std::move(line)}, terminal);
}

std::optional<protocol::AgentCommand> answer_permission(TuiApp& app, std::optional<std::size_t> index, bool denial_line,
                                                     term::Terminal& terminal) {
  if (!app.permission_modal) return std::nullopt;
  PermissionModal modal = std::move(*app.permission_modal);
  app.permission_modal.reset();
  PermissionAction action{ActionKind::kDeny, {}, {}, {}};
  if (index && *index < modal.options.size()) action = modal.options[*index].action;
  (void)modal.reply.send(permission_reply(action));
  if (denial_line) push_rejected_tool_line(app, modal.request, action, terminal);
  if (!app.waiting_permissions.empty()) {
    app.permission_modal = std::move(app.waiting_permissions.front());
    app.waiting_permissions.pop_front();
  }
  return permission_scope_command(action);
}

}  // namespace tevra::tui::app
