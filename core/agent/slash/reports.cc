#include "core/agent/slash/reports.h"

#include <sys/stat.h>

#include <algorithm>
#include <variant>

#include "core/base/utf8.h"
#include "core/base/version.h"
#include "core/hook_config/matcher.h"
#include "core/index/code_index.h"
#include "core/permissions/settings_faults.h"
#include "core/platform/paths.h"

namespace tevra::agent::slash {

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = base::utf8_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t n = base::utf8_count(text);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += text;
  return out;
}

std::string shown_path(const fs::path& path, const fs::path& cwd) {
  if (!cwd.empty()) {
    auto p = path.begin();
    auto c = cwd.begin();
    while (c != cwd.end() && p != path.end() && *c == *p) {
      ++c;
      ++p;
    }
    // A trailing empty component ("dir/") of cwd counts as matched.
    if (c != cwd.end() && c->empty() && std::next(c) == cwd.end()) ++c;
    if (c == cwd.end() && p != path.end()) {
      fs::path rel;
      for (; p != path.end(); ++p) rel /= *p;
      return rel.string();
    }
  }
  return path.string();
}

std::string help_text() {
  static constexpr std::string_view kLines[] = {
      "Ostrel Pavix · help",
      "",
      "Usage modes:",
      "  message       Type a prompt and press Enter to send it to the model",
      "  /command      Run a built-in command or skill (Tab cycles completions)",
      "  @path         Reference a file or directory in your prompt",
      "",
      "Slash commands:",
      "  /branch       Fork the current conversation into a new session (`/branch [name]`)",
      "  /btw          Ask a quick side question without interrupting the main conversation",
      "  /clear        Clear conversation history and free up context",
      "  /compact      Summarize and compact the conversation (`--reset` re-enables prompts)",
      "  /cost         Show token usage and cost statistics",
      "  /diff         Run `git diff` in the workspace and show output (`/diff [args]`, e.g. `/diff --cached src/`)",
      "  /doctor       Show diagnostics about your Ostrel Pavix session (provider, memory, MCP, …)",
      "  /effort       Set reasoning effort (inherit | off | low | medium | high)",
      "  /exit         Exit the Ostrel Pavix session",
      "  /help         Show this help screen",
      "  /index        Manage the codebase index (status | on | off | sync | sync-mode …)",
      "  /init         Generate AGENTS.md (and optionally personal memory + skills) for this repo",
      "  /mcp          Show MCP server status (read-only panel)",
      "  /memory       Manage long-term memory (`--show` | `--reload` | `--validate`)",
      "  /permissions  Manage allow & deny tool permission rules (alias: `/allowed-tools`)",
      "  /rename       Set a custom title for the current session (`/rename <name>`)",
      "  /resume       Resume a prior session in this directory",
      "  /skills       List available skills",
      "",
      "Keyboard shortcuts:",
      "  Enter         Submit message",
      "  Shift+Enter   Insert newline (Alt+Enter also works)",
      "  Tab           Accept slash completion",
      "  Esc           Cancel the in-flight turn",
      "  Ctrl+C        Press twice to exit",
      "  Ctrl+U        Clear the input line",
      "  Ctrl+B        Move the current turn to background",
      "  Ctrl+O        Toggle tool output expansion",
      "  Ctrl+V        Paste (auto-detects clipboard images)",
      "  Shift+Tab     Toggle plan mode",
      "  Alt+Y         Yank the latest assistant reply to your clipboard",
      "",
      "Tips:",
      "  • Type `/` to open the slash menu; arrow keys navigate, Tab accepts.",
      "  • Run `pavix --help` for CLI flags and subcommands.",
      "  • Drop an `AGENTS.md` in your project to teach the agent.",
  };
  std::string out;
  for (std::string_view line : kLines) {
    out += line;
    out += '\n';
  }
  return out;
}

// ---- doctor -------------------------------------------------------------------------------------

std::string_view platform_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

namespace {

std::string or_unset(const std::string& s) { return s.empty() ? "<unset>" : s; }

void line(std::string& out, std::string_view label, std::string_view value) {
  out += "  ";
  out += pad_right(std::string(label) + ":", 22);
  out += value;
  out += '\n';
}

}  // namespace

std::string doctor_report(const DoctorFacts& f) {
  std::string out;
  out += "Ostrel Pavix · doctor\n\nBuild:\n";
  line(out, "Ostrel Pavix version", base::kProductVersionShort);
  line(out, "os / arch", std::string(platform_name()) + " / " + std::string(arch_name()));
  out += "\nSession:\n";
  line(out, "profile", or_unset(f.profile));
  line(out, "provider", or_unset(f.provider));
  line(out, "model", or_unset(f.model));
  line(out, "vision support", f.vision_support ? "yes" : "no");
  std::string fallback = "no";
  if (f.vision_fallback) fallback = f.vision_fallback_model ? "yes (" + *f.vision_fallback_model + ")" : "yes";
  line(out, "vision fallback", fallback);
  line(out, "cwd", f.cwd.string());
  line(out, "plan mode", f.plan_mode ? "on" : "off");
  out += "\nPermissions:\n";
  line(out, "approval policy", f.approvals_off ? "never" : "ask");
  line(out, "sandbox mode", f.sandbox_mode);
  line(out, "writable roots", std::to_string(f.writable_roots));
  line(out, "yolo", f.yolo ? "true" : "false");
  line(out, "permission rules", f.permission_rules_loaded ? "loaded" : "none");
  out += "\nMemory:\n";
  line(out, "loaded files", std::to_string(f.memory_files.size()));
  for (const auto& [path, size] : f.memory_files) {
    out += "    - " + shown_path(path, f.cwd) + " (" + std::to_string(size) + " bytes)\n";
  }
  line(out, "session-end update", f.session_end_memory_update ? "enabled" : "disabled");
  out += "\nSkills:\n";
  line(out, "loaded", std::to_string(f.skills_loaded));
  line(out, "warnings", std::to_string(f.skill_warnings));
  out += "\nMCP:\n";
  line(out, "tools injected", std::to_string(f.mcp_tools));
  line(out, "manager attached", f.mcp_manager_attached ? "yes" : "no");
  out += "\nDiscovery / hooks:\n";
  line(out, "discovery enabled", f.discovery_enabled ? "true" : "false");
  line(out, "always-on tools", std::to_string(f.always_on_tools));
  line(out, "hook runner", f.hook_runner_loaded ? "loaded" : "none");
  out += "\nCodebase index:\n";
  line(out, "budget tokens", std::to_string(f.index_budget_tokens));
  line(out, "live injection", f.live_injection ? "on" : "off");
  line(out, "live skeleton", f.live_skeleton_ready ? "ready" : "none");
  out += "\nContext window:\n";
  line(out, "max output tokens", std::to_string(f.max_output_tokens));
  line(out, "context window", std::to_string(f.context_window) + " tokens");
  line(out, "compact thresholds",
       "soft " + std::to_string(f.compact_soft_pct) + "% / hard " + std::to_string(f.compact_hard_pct) + "%");
  return out;
}

// ---- memory and skills ----------------------------------------------------------------------------

std::string memory_show_text(std::span<const prompt::MemoryFile> files, const fs::path& cwd) {
  if (files.empty()) return "No project memory files loaded.";
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "## " + shown_path(files[i].path, cwd) + " (" + std::to_string(files[i].bytes) + " bytes)\n";
    out += files[i].content;
  }
  return out;
}

std::string memory_reload_text(std::span<const prompt::MemoryFile> files, const fs::path& cwd) {
  std::string out = "Reloaded project memory.\n\n";
  if (files.empty()) return out + "No project memory files loaded.";
  out += "Loaded " + std::to_string(files.size()) + " project memory file(s):";
  for (const prompt::MemoryFile& f : files) {
    out += "\n- " + shown_path(f.path, cwd) + " (" + std::to_string(f.bytes) + " bytes)";
  }
  return out;
}

std::vector<MemoryDiscoveryRow> memory_discovery_rows(std::span<const prompt::MemoryCandidate> candidates) {
  std::vector<MemoryDiscoveryRow> rows;
  for (const prompt::MemoryCandidate& c : candidates) {
    MemoryDiscoveryRow row{c.path, c.scope, std::nullopt};
    struct stat st {};
    if (::stat(c.path.c_str(), &st) == 0) row.size = static_cast<std::uint64_t>(st.st_size);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string memory_validate_text(std::span<const MemoryDiscoveryRow> rows, const fs::path& cwd) {
  std::string out = "AGENTS.md discovery report (cwd = " + cwd.string() + "):\n";
  if (rows.empty()) return out + "(no AGENTS.md files discovered)\nTotal: 0 file(s), 0 B\n";
  std::vector<std::string> shown;
  std::size_t width = 40;
  for (const MemoryDiscoveryRow& r : rows) {
    shown.push_back(shown_path(r.path, cwd));
    // The width is measured in bytes while the padding counts characters: a longest path with
    // non-ASCII characters leaves its column a little wider than the path. Readers of this
    // report rely on that exact layout.
    width = std::max(width, shown.back().size());
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint64_t size = rows[i].size.value_or(0);
    total += size;
    out += pad_right("[" + std::string(prompt::memory_scope_name(rows[i].scope)) + "]", 9);
    out += ' ';
    out += pad_right(shown[i], width);
    out += "  ";
    out += pad_left(std::to_string(size), 8);
    out += " B  ";
    out += rows[i].size ? "ok" : "missing";
    out += '\n';
  }
  out += "Total: " + std::to_string(rows.size()) + " file(s), " + std::to_string(total) + " B\n";
  return out;
}

std::string skills_text(const SkillListing& listing) {
  std::string out;
  if (listing.skills.empty()) {
    out = "No skills loaded.\n";
  } else {
    out = "Loaded skills (" + std::to_string(listing.skills.size()) + "):\n";
    for (const auto& [name, description] : listing.skills) {
      std::string desc = description;
      for (char& c : desc) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      out += "  - " + name + " — " + desc + "\n";
    }
  }
  if (!listing.warnings.empty()) {
    out += "\nWarnings:\n";
    for (const std::string& w : listing.warnings) out += "  - " + w + "\n";
  }
  return out;
}

// ---- hooks ------------------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kDefaultHookTimeoutMs = 60000;

std::string hook_description(const hook_config::RawHookHandler& handler) {
  return std::visit(
      [](const auto& h) -> std::string {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, hook_config::CommandHook>) {
          return h.command;
        } else if constexpr (std::is_same_v<T, hook_config::HttpHook>) {
          return "http:" + h.url;
        } else if constexpr (std::is_same_v<T, hook_config::McpToolHook>) {
          return "mcp_tool:" + h.server + "/" + h.tool;
        } else if constexpr (std::is_same_v<T, hook_config::PromptHook>) {
          return h.model ? "prompt (model=" + *h.model + ")" : std::string("prompt");
        } else {
          return h.model ? "agent (model=" + *h.model + ")" : std::string("agent");
        }
      },
      static_cast<const hook_config::RawHookHandler::variant&>(handler));
}

std::string timeout_text(const hook_config::RawHookHandler& handler) {
  return std::to_string(hook_config::hook_time_limit_ms(handler).value_or(kDefaultHookTimeoutMs)) + "ms";
}

bool has_groups(const hook_config::HooksConfig& config) {
  return std::any_of(config.events.begin(), config.events.end(), [](const auto& e) { return !e.second.empty(); });
}

void opt_line(std::string& out, std::string_view label, const std::optional<std::string>& value) {
  if (value && !value->empty()) out += "      " + std::string(label) + ": " + *value + "\n";
}

}  // namespace

std::string hooks_list_text(const hook_config::HooksConfig& config) {
  if (!has_groups(config)) {
    return "(no hooks configured)\n  configure hooks in ~/.pavix/settings.json or <cwd>/.pavix/settings.json\n";
  }
  std::string out = pad_right("EVENT", 20) + " " + pad_right("MATCHER", 30) + " " + pad_right("COMMAND", 40) +
                    " TIMEOUT\n";
  // A hook that never runs as written is marked, and why is said below the table.
  std::vector<std::string> notes;
  for (const auto& [event, groups] : config.events) {
    const auto event_fault = hook_config::hook_event_fault(event);
    for (const hook_config::HookMatcherGroup& group : groups) {
      const auto matcher_fault = hook_config::hook_matcher_fault(event, group.matcher);
      for (const hook_config::RawHookHandler& handler : group.hooks) {
        std::string shown = hook_description(handler);
        std::optional<std::string> why;
        if (event_fault) {
          why = "`" + event + "` " + event_fault->to_string();
        } else if (matcher_fault) {
          why = "the matcher `" + group.matcher + "` " + matcher_fault->to_string();
        } else if (auto fault = permissions::hook_handler_fault(event, group.matcher, handler)) {
          why = std::move(fault);
        }
        if (why) {
          notes.push_back("the hook `" + shown + "` of " + event + " never runs as written: " + *why);
          shown += " [never runs]";
        }
        out += pad_right(event, 20) + " " + pad_right(group.matcher.empty() ? "*" : group.matcher, 30) + " " +
               pad_right(shown, 40) + " " + timeout_text(handler) + "\n";
      }
    }
  }
  for (const std::string& note : notes) out += "note: " + note + "\n";
  return out;
}

std::string hooks_show_text(const hook_config::HooksConfig& config, std::string_view event) {
  auto it = config.events.find(std::string(event));
  if (it == config.events.end() || it->second.empty()) {
    std::string out = "no hooks configured for event '" + std::string(event) + "'";
    std::string names;
    for (const auto& [name, groups] : config.events) {
      if (groups.empty()) continue;
      if (!names.empty()) names += ", ";
      names += name;
    }
    if (!names.empty()) out += "\n  configured events: " + names;
    return out;
  }
  const auto& groups = it->second;
  std::string out = "hooks for event '" + std::string(event) + "' (" + std::to_string(groups.size()) +
                    " group(s)):\n\n";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    out += "  group[" + std::to_string(i) + "] matcher: " + groups[i].matcher + "\n";
    for (std::size_t j = 0; j < groups[i].hooks.size(); ++j) {
      const hook_config::RawHookHandler& handler = groups[i].hooks[j];
      out += "    handler[" + std::to_string(j) + "]:\n";
      std::visit(
          [&out](const auto& h) {
            using T = std::decay_t<decltype(h)>;
            if constexpr (std::is_same_v<T, hook_config::CommandHook>) {
              out += "      command: " + h.command + "\n";
              opt_line(out, "cwd", h.cwd);
            } else if constexpr (std::is_same_v<T, hook_config::AgentHook>) {
              out += "      agent: " + h.prompt + "\n";
              out += "      note: never runs: pavix does not run hooks of kind `agent`\n";
              opt_line(out, "model", h.model);
            } else if constexpr (std::is_same_v<T, hook_config::HttpHook>) {
              out += "      http: " + h.url + "\n";
              if (h.headers && !h.headers->empty()) {
                std::string joined;
                for (const auto& [k, v] : *h.headers) {
                  if (!joined.empty()) joined += ", ";
                  joined += k + ": " + v;
                }
                out += "      headers: " + joined + "\n";
              }
              if (h.allowed_env_vars && !h.allowed_env_vars->empty()) {
                std::string joined;
                for (const std::string& v : *h.allowed_env_vars) {
                  if (!joined.empty()) joined += ", ";
                  joined += v;
                }
                out += "      allowedEnvVars: " + joined + "\n";
              }
              opt_line(out, "if", h.if_condition);
            } else if constexpr (std::is_same_v<T, hook_config::McpToolHook>) {
              out += "      mcp_tool: " + h.server + "/" + h.tool + "\n";
              opt_line(out, "if", h.if_condition);
            } else {
              out += "      prompt: " + h.prompt + "\n";
              opt_line(out, "model", h.model);
              opt_line(out, "if", h.if_condition);
            }
          },
          static_cast<const hook_config::RawHookHandler::variant&>(handler));
      out += "      timeout: " + timeout_text(handler) + "\n";
    }
  }
  return out;
}

std::string hooks_unknown_subcommand_text(std::string_view subcommand) {
  return "unknown hooks subcommand '" + std::string(subcommand) + "'. Available: list, show <event>";
}

// ---- code index ---------------------------------------------------------------------------------------

fs::path index_db_path(const fs::path& cwd) { return index::index_project_dir(cwd) / "db.sqlite"; }

std::string index_status_text(const fs::path& db_path, bool built, const IndexSwitches& switches,
                              bool live_skeleton_loaded) {
  return "Code index: " + std::string(built ? "built" : "not built") + "\npath: " + db_path.string() +
         "\nskeleton injection: " + (switches.skeleton_injection ? "enabled" : "disabled") +
         "\nlive skeleton: " + (live_skeleton_loaded ? "loaded" : "empty") +
         "\nstartup_sync override: " + switches.startup_sync_override.value_or("config default") +
         "\n\nFor detailed counts and last_sync, run `pavix index status`.";
}

std::string index_sync_mode(std::string_view action, IndexSwitches& switches) {
  std::vector<std::string_view> words;
  std::string_view rest = base::trim_ws(action);
  while (!rest.empty()) {
    std::size_t cut = 0;
    while (cut < rest.size()) {
      base::Utf8Step step = base::utf8_decode_at(rest, cut);
      if (step.valid && base::is_unicode_white_space(step.scalar)) break;
      cut += step.length == 0 ? 1 : step.length;
    }
    words.push_back(rest.substr(0, cut));
    rest = base::trim_ws_start(rest.substr(cut));
  }
  if (words.size() != 2 || words[0] != "sync-mode") return std::string(kIndexSyncModeUsage);
  std::string_view mode = words[1];
  if (mode != "off" && mode != "background" && mode != "blocking" && mode != "smart") {
    return std::string(kIndexSyncModeUsage);
  }
  switches.startup_sync_override = std::string(mode);
  return "Index startup sync mode set to `" + std::string(mode) + "` for this session.";
}

}  // namespace tevra::agent::slash
