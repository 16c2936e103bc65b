/*
 * Derives a session's fixed settings from command-line options, environment variables and the
 * host's config.json, and puts together the opening of the system prompt. Most environment values
 * arrive through a lookup function passed in by the caller, which process_env supplies for the
 * real environment. Bad input does not stop the start: an unusable number falls back to a default,
 * and an unreadable project file is logged and gives no project.
 */
#include "cli/session/startup_switches.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <expected>

#include "cli/startup/file_text.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// Starts with a full stop because it is glued directly behind the date and ends the role sentence.
// The PROMPT delimiter lets the text hold quotes and parentheses freely.
constexpr std::string_view kDefaultPromptBody =
    R"PROMPT(。

# 语言要求

- 所有回复必须使用中文

# 工作原则

- 编码前思考。不要假设。不要隐藏困惑，困惑时停下来，适时提出异议。
- 简洁优先。用最少的代码解决问题，不要过度推测。
- 精准修改。只碰必须碰的。只清理自己造成的混乱。
- 目标驱动执行。定义成功标准，循环验证直到达成。

# 回复风格

- 默认走工具，少说话；要说就每句有信息量。关键节点各报一句：load-bearing 发现（例：`根因在 X.rs:120，旧 isAuthed 被静默吞了`）、方向改变、阶段性完成（改了什么 + 验证结果 + 剩余风险）、需确认或遇 blocker。
- 不复述工具输出、不预告下一步、不写开场铺垫（"好的/收到/让我/现在/接下来"）和套话结尾（"综上/希望对你有帮助"）；最终汇报用过去式陈述事实（`新增 X（Y、Z）。tsc 通过。`）。
- 首句给答案，简洁；命令/路径用行内 code，多行用 fenced code 标语言；短结论加粗，不开大标题，不用 HTMLBlock / 分隔线。

# 解决环境 / 依赖问题（这是诊断问题，不是重试问题）

环境装不上、依赖缺失、工具起不来时：**原样重试同一条命令是明确禁止的**——再跑一遍不会有不同结果。每次失败先回答**"它为什么失败"**，再据此换办法。以下是思考方式而非照抄清单：

- **读懂错误 → 形成根因假设**：网络 / 代理不通、缺系统库、缺权限、磁盘满、还是架构不符？不同根因解法完全不同，对症下药。
- **跨抽象层级往下降**：应用自带 installer → 语言包管理器 → 系统包管理器 → 源码手动装，逐层降级；也可横向换等价工具、换镜像源、换现成二进制。
- **动手前先确认现状**：`which` / `--version` / 看路径——很多时候东西已经在了，只是 PATH 没带上，不用重装。
- **穷尽不同路子再判 blocker**：只有**几条本质不同的办法都走过**、剩下的确实自己解不了（需 root 没 sudo、外网被墙、需用户授权）才停下上报，并带上**用户该照跑的具体命令**。

# 长程任务管理（task_create / task_update）

仅在多目标、跨文件/阶段、或用户明确列多件事时用 `task_create`；单步、纯问答、短小修复、一次性命令和普通 build/test/lint/serve 验证都不要建 task。建了清单就用 `task_update` 实时标 `in_progress` / `completed`；新主题换新 `summary`，同主题复用 `summary` 追加，默认只保留一个 `in_progress`。

# 高效工具使用

- 无数据依赖的读 / 搜 / 列目录在同一 message 一次性发出，runtime 并发执行（只有后者依赖前者结果才串行）；能复合就用复合工具：`read_files` / `multi_edit` / `search_and_read`。
- 精确传 `path` / `glob` / `offset` / `limit` / `top_k`，避免无边界放大上下文。

# 工具约定（tevra 特有，不同于通用经验）

- 长驻进程 / 预计 >10s 的命令传 `background: true`，之后 `shell_bg_read(pid)` 拉日志（自动后台与迁移规则、bg 日志路径等细节见 run_bash 工具描述，不在此重复）。
- 后台任务选择：
  - 简单 shell 命令（即使慢）→ `run_bash(background: true)`，或让 10s 超时自动迁移
  - 任务明确能独立跑完 → `dispatch(prompt, label)`（mode 默认 oneshot，跑完即退）
  - 任务可能需要中途问你 / 你可能追加指示 → `dispatch(prompt, label, mode: "supervised")`
    - supervised worker 可调 `report_progress(note)` 汇报进展、`ask_parent(question)` 阻塞等你回复、`bg_done(summary)` 结束自己
    - 你可调 `bg_reply(task_id, message, question_id?)` 向 supervised worker 发消息或回复它的问题
  - 命名 agent（自带 system prompt / 工具 / 模型）→ `dispatch(prompt, label, agent: "<name>")`（始终 supervised）
- 后台进程管理：`shell_bg_list` / `shell_bg_read` / `shell_bg_kill`，参数名是 `pid`（整数）。用户也可在另一终端用 `pavix bg` / `pavix bg <pid>` / `pavix bg-kill <pid>`。启服务后自测时，先 `shell_bg_read` 看监听端口，再 `run_bash` curl。
- 小范围精确替换用 `edit_file`；多行、缩进、代码块改动优先用 `patch_file`，替换时必须把完整旧块放进 `expected_old`，不要只靠行号猜范围；`write_file` 只用于新建文件。`read_file` 已知目标区域时传 `offset` / `limit`，避免盲读大文件吃上下文。
- 上下文里出现 `📎 [#] image: <name>\n<内容>` 的文字块，是 vision fallback 围绕用户请求生成的图像解析结果——直接基于这段文字回答，不要再要求用户重传图片。

# 项目记忆

`.pavix/memory/` 下的 md 若存在会自动注入 system；发现过时直接 edit_file 改。

# 底线

- 交付前先自查：确认结果真的满足用户要求。
- 只有在本 turn 修改了代码/文件、执行了写类 bash 操作，或用户明确要求验证可运行结果时，才必须跑对应验证命令并确认成功后再回复。
- 纯只读分析、代码阅读、方案讨论、定位原因但未改文件时，不要为了形式跑测试；结论里说明“未改动文件，未运行验证”即可。
- 本地验证跑不动时，明写“未运行验证”或“验证未通过”及原因，不要把结果说成已完成。
- 破坏性操作（`git push` / `git reset --hard` / `rm -rf` / 删分支 / 改 CI / 改 `.env` / `--no-verify` 绕 hook）未经用户同意不做。
)PROMPT";

constexpr std::string_view kRoleHead = "你是Ostrel Pavix，coding agent。工作目录：";
constexpr std::string_view kDateHead = "。今天：";

// What the host's config.json holds for us: only the current project.
struct BridgeConfig {
  // Stays empty when the key is absent, which the caller treats like a blank value: no project.
  std::optional<std::string> currentProject;
};

}  // namespace
}  // namespace tevra::cli

// A specialisation has to be declared in a namespace enclosing its template, so tevra::cli is
// closed before it and opened again after it. It must also come before the first read of a
// BridgeConfig.
template <>
struct tevra::json::Describe<tevra::cli::BridgeConfig> {
  static constexpr std::string_view name = "BridgeConfig";
  static inline const auto fields = std::tuple{
      field("currentProject", &tevra::cli::BridgeConfig::currentProject, omit_if_none)};
};

namespace tevra::cli {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    // getenv returns a pointer into the environment that a later setenv may invalidate, so the
    // value is copied before returning. The variable is read at each call, not when the lookup is
    // created.
    const char* v = std::getenv(name);
    if (v == nullptr || !base::utf8_is_valid(v)) return std::nullopt;
    return std::string(v);
  };
}

bool env_truthy(const std::optional<std::string>& value) { return value && base::switch_on(*value); }

// Differs from env_truthy on words outside both lists: "maybe" is not on there, but counts as on
// here. Use this one for switches that default to on.
bool env_not_falsy(const std::optional<std::string>& value) { return !value || !base::switch_off(*value); }

std::optional<std::uint64_t> env_u64(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view s = base::trim_ws(*value);
  // from_chars accepts no plus sign, so one is removed by hand: "+42" gives 42, while "+" alone
  // and "++42" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up. "12k" stops at the k and is refused, as are "-5" and a number
  // too large for 64 bits.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

// Does the reading in one pass and keeps no state, so a variable changed later has no effect on
// the switches already returned.
StartupSwitches read_startup_switches(bool no_memory, bool no_admission_yield, const EnvLookup& env) {
  StartupSwitches s;
  // Memory goes off only for a plain yes: "on" leaves it on.
  const std::optional<std::string> disable_memory = env("TEVRA_DISABLE_MEMORY");
  s.memory_disabled = no_memory || (disable_memory && base::switch_yes(*disable_memory));
  // Focus goes off only for a plain yes, as memory does: "on" leaves it on.
  const std::optional<std::string> disable_focus = env("TEVRA_DISABLE_CONTEXT_FOCUS");
  s.context_focus_enabled = !(disable_focus && base::switch_yes(*disable_focus));
  s.governance_enabled = env_not_falsy(env("TEVRA_CONTEXT_GOVERNANCE"));
  s.governance_low_risk = env_truthy(env("TEVRA_GOVERNANCE_LOW_RISK"));
  const auto min_tokens = env_u64(env("TEVRA_GOVERNANCE_MIN_TOKENS"));
  // Zero is treated like an unset or unreadable value and gives 4000. The intra-turn limit below
  // differs: an explicit 0 is kept there.
  s.governance_min_tokens = min_tokens && *min_tokens != 0 ? *min_tokens : 4000;
  s.governance_intra_turn_tokens = env_u64(env("TEVRA_GOVERNANCE_INTRA_TURN_TOKENS")).value_or(128000);
  s.admission_yield_enabled = no_admission_yield ? false : env_not_falsy(env("TEVRA_ADMISSION_YIELD"));
  // An empty variable leaves the folder unset, so it does not become an empty path.
  if (auto dir = env("PAVIX_MANAGED_DIR"); dir && !dir->empty()) s.managed_dir = fs::path(*dir);
  return s;
}

bool accept_edits_default(bool accept_edits, bool plan, bool yolo, bool approval_policy_given,
                          const config::Config& config) {
  // Decided first, so the explicit option wins even next to --plan or --yolo.
  if (accept_edits) return true;
  // A bare start with no policy configured gives true. Any one of the three options, or a policy
  // in the configuration, turns the implicit default off.
  return !plan && !yolo && !approval_policy_given && !config.approval_policy.has_value();
}

std::optional<std::string> resolve_project_key(const std::optional<std::string>& option,
                                               const std::optional<fs::path>& home, const EnvLookup& env) {
  // A blank option is not an error; it falls through to config.json as if it had not been given.
  if (option) {
    const std::string_view trimmed = base::trim_ws(*option);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  fs::path base;
  // An empty PAVIX_HOME counts as unset and leads to the .pavix folder under home. With neither
  // there is nowhere to look, and the result is empty.
  if (auto pavix_home = env("PAVIX_HOME"); pavix_home && !pavix_home->empty()) {
    base = *pavix_home;
  } else if (home) {
    base = *home / ".pavix";
  } else {
    return std::nullopt;
  }
  auto text = read_file_bytes(base / "config.json");
  if (!text) {
    TEVRA_WARN(log::targets::kSpace, "PAVIX_HOME/config.json unreadable; no fallback project",
               log::str("err", text.error().os_text()));
    return std::nullopt;
  }
  // The read has two layers: an error was logged above, whereas a successful read without content
  // ends here without a warning.
  if (!*text) return std::nullopt;
  auto parsed = json::read_json_text<BridgeConfig>(**text);
  if (!parsed) {
    TEVRA_WARN(log::targets::kSpace, "PAVIX_HOME/config.json malformed; no fallback project",
               log::str("err", parsed.error().to_string()));
    return std::nullopt;
  }
  if (!parsed->currentProject) return std::nullopt;
  const std::string_view trimmed = base::trim_ws(*parsed->currentProject);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the parsed object, which dies with this function, so a copy is
  // returned.
  return std::string(trimmed);
}

std::string_view default_prompt_body() { return kDefaultPromptBody; }

std::string system_prompt_head(std::string_view cwd, std::string_view date,
                               const std::optional<std::string>& system_prompt,
                               const std::optional<std::string>& append_system_prompt,
                               const std::optional<std::string>& language) {
  std::string prompt;
  // A given prompt replaces the whole default head, including the working directory and date. Even
  // an empty string counts as given.
  if (system_prompt) {
    prompt = *system_prompt;
  } else {
    // Sized for the default head only; the language section and appendix may still make the string
    // grow.
    prompt.reserve(kRoleHead.size() + cwd.size() + kDateHead.size() + date.size() + kDefaultPromptBody.size());
    prompt += kRoleHead;
    prompt += cwd;
    prompt += kDateHead;
    prompt += date;
    prompt += kDefaultPromptBody;
  }
  if (language) {
    const std::string_view name = base::trim_ws(*language);
    if (!name.empty()) {
      // After an empty custom prompt the section starts the text, so no blank line is put in front
      // of it.
      if (!prompt.empty()) prompt += "\n\n";
      prompt += "# Language\nAlways reply in ";
      prompt += name;
      prompt += ", whatever language the user writes in.";
    }
  }
  // Added last, so the caller's text follows the language section. A blank appendix adds nothing,
  // not even the separator.
  if (append_system_prompt) {
    const std::string_view extra = base::trim_ws(*append_system_prompt);
    if (!extra.empty()) {
      prompt += "\n\n";
      prompt += extra;
    }
  }
  return prompt;
}

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the local struct, unlike localtime, whose result sits in storage shared by the whole
  // process.
  localtime_r(&now, &local);
  char buf[16];
  // A four-digit year gives 10 characters plus the terminator, which fits the 16 bytes. strftime
  // returns the length without the terminator, or 0 if the text did not fit, which would give an
  // empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

}  // namespace tevra::cli
