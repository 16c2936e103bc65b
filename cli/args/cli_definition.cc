/*
 * Builds the tree of commands and arguments that the parser walks for the command line. Small
 * factories make one argument or command, wrappers each adjust a field and can be nested, and one
 * function per larger group assembles its branch. build_root_command joins the branches under the
 * root and returns a fresh tree on each call. The tree is data only: it says what may be typed and
 * what help shows, while running a command happens elsewhere. Ids link an argument to conflict
 * lists and lookups, long names are what users type, and the two can differ.
 */
#include "cli/args/cli_definition.h"

#include <string>
#include <utility>
#include <vector>

namespace tevra::cli {
namespace {

using args::ArgAction;
using args::ArgDef;
using args::CommandDef;
using args::PossibleValue;
using args::ValueKind;

// Sets no action, value name or kind, so the defaults of ArgDef are what make the argument a plain
// switch. A value given to it is refused, as in "--yolo=1".
ArgDef flag(std::string id, std::string long_name, std::string help = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

// An argument that takes one value. With kSet a second occurrence is a usage error; wrap it in
// repeatable() to collect several. The kind decides how the text is checked: "x1" passes as kText
// but fails as kU16.
ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help = {},
              ValueKind kind = ValueKind::kText) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.action = ArgAction::kSet;
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

// Leaving both the long and the short name unset is what makes this a positional, so errors show
// the value name, as in '<PID>'. Values are handed out in the order the positionals stand in their
// command's list, so reordering that list changes what users must type.
ArgDef positional(std::string id, std::string value_name, bool required, std::string help = {},
                  ValueKind kind = ValueKind::kText) {
  ArgDef a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.action = ArgAction::kSet;
  a.kind = kind;
  a.required = required;
  a.help = std::move(help);
  return a;
}

// This and the wrappers below take the argument by value and return it, so they nest in one
// expression. Each writes a field of its own, so the nesting order among them does not matter.
ArgDef with_short(ArgDef a, char c) {
  a.short_name = c;
  return a;
}

// The default is given as text and goes through the argument's kind, so "20" on a kU64 option ends
// up as the number 20. An argument with a default can't show whether the user typed it; options
// where that matters are left without one.
ArgDef with_default(ArgDef a, std::string value) {
  a.default_value = std::move(value);
  return a;
}

ArgDef required(ArgDef a) {
  a.required = true;
  return a;
}

// Replaces the kSet that option() stored, so values accumulate in the order typed: --writable-root
// a --writable-root=b gives {a, b}.
ArgDef repeatable(ArgDef a) {
  a.action = ArgAction::kAppend;
  return a;
}

// Limits the argument to the listed spellings, compared with regard to case. The second member of
// a value is its description; the lists that leave it empty have nothing to explain beside the
// name.
ArgDef one_of(ArgDef a, std::vector<PossibleValue> values) {
  a.possible_values = std::move(values);
  return a;
}

// Takes ids, not long names: "continue_session" and not "continue". It replaces the whole list, so
// an argument needs all its conflicts in one call. The pairs in root_options() are written on both
// sides; keep that up when adding one.
ArgDef conflicting(ArgDef a, std::vector<std::string> ids) {
  a.conflicts = std::move(ids);
  return a;
}

// Sets the text for --help and leaves the short help from the factory for -h.
ArgDef long_help(ArgDef a, std::string text) {
  a.long_help = std::move(text);
  return a;
}

// subcommand_required is false unless passed, so a group is usable by itself by default; most
// groups below pass true as the last argument. Fields without a parameter here, such as long_about
// or hidden_aliases, are set on the returned object.
CommandDef command(std::string name, std::string about, std::vector<ArgDef> arguments = {},
                   std::vector<CommandDef> subcommands = {}, bool subcommand_required = false) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(arguments);
  c.subcommands = std::move(subcommands);
  c.subcommand_required = subcommand_required;
  return c;
}

// Shared by the --scope option of `mcp add`, `add-json` and `remove`, so they accept the same
// names. The descriptions appear in --help as one row per value, while -h shows only the names.
// The vector is filled during static initialization, so build_root_command must not run from a
// static initializer in another source file.
const std::vector<PossibleValue> kScopeValues{
    {"local", "机器本地 + 当前项目私有，不入库（默认）"},
    {"user", "全局到用户"},
    {"project", "团队共享，入库"},
};

// Adjacent literals are joined as they stand, so a line of output ends only at an explicit \n; a
// piece without one continues in the next. The text promises exit codes to callers (0, 1, 2 and
// 130) and has to change together with the behaviour. Code 2 is what the parser itself returns for
// a usage error.
constexpr const char* kRootLongAbout =
    "pavix 命令行：交互式 TUI 或一次性 -p 模式。\n"
    "\n"
    "== 服务 / AI 程序化接入（-p --sse）==\n"
    "\n"
    "最推荐的接入形态是：\n"
    "\n"
    "  pavix -p \"<prompt>\" --session <your-thread-id> --sse\n"
    "\n"
    "- `--sse` 让 stdout 变成 SSE 事件流（见 `--sse` 详细帮助）。\n"
    "- `--session <id>` 让多次调用共享上下文：同一个 id 第二次调时自动 replay 首次的消息历史。\n"
    "  id 由调用方挑选，建议直接用服务自己的 thread_id / request_id / uuid。\n"
    "- 未显式选择权限模式时默认 `acceptEdits`：工作区内写操作自动放行，其余需要审批的操作仍输出 "
    "permission_ask；显式 `--approval-policy ask` 可选择严格 `default`，全部放行用 `--yolo`。\n"
    "\n"
    "退出码：\n"
    "- 0  正常结束（stop_reason=end_turn）\n"
    "- 1  agent/provider 出错、或当前权限模式下请求被拒\n"
    "- 2  参数错误（例如 --prompt 与子命令同时给）\n"
    "- 130 Ctrl-C 或被取消\n"
    "\n"
    "stderr 通道独立于 SSE：始终会打 `session: <id>` 和 `[tool: <name>(<args>) · N 行]` 进度行，\n"
    "方便人类观察；服务只需解析 stdout 的 SSE。\n"
    "\n"
    "更详细字段、事件 schema、生命周期请看 `-h --help` 或 `--sse` 选项的长帮助。";

// Callers write their readers from this text, so event names and fields here are a contract with
// the code that emits them. An event is three lines: event, data and an empty one that closes it.
// The sample readers depend on the exact prefixes: "event: " is 7 characters and "data: " is 6,
// hence the slices at 7 and 6; changing the spacing breaks both. Quotes inside the samples are
// escaped for C++ and appear plain in the help.
constexpr const char* kSseLongHelp =
    "让 stdout 输出 Server-Sent Events 流，供服务或 AI 程序化消费。\n"
    "需要权限时会输出 permission_ask 事件，并从 stdin 读取 permission_decision JSON 行。"
    "仅对 -p 有效，TUI 模式忽略此标志。\n"
    "\n"
    "== 协议格式 ==\n"
    "每个事件三行：\n"
    "  event: <name>\n"
    "  data: <单行紧凑 JSON 对象>\n"
    "  <空行>\n"
    "\n"
    "== 事件类型 ==\n"
    "  session         {id}                                  首个事件，会话 id\n"
    "  text            {delta}                               模型输出的文本增量\n"
    "  thinking        {delta, redacted}                     思考增量\n"
    "  tool_start      {id, input, name}                     工具调用开始\n"
    "  tool_result     {content, id, is_error}               工具调用结果\n"
    "  permission_ask  {input_summary, permission_class, preview, request_id, tool_name}\n"
    "  usage           {cache_creation, cache_read, input_tokens, output_tokens}\n"
    "  error           {message}                             出错，流结束\n"
    "  warning         {kind, message}\n"
    "  bg_shell_started  {command, moved, pid}               后台命令开始（moved=true：前台命令超时转入后台）\n"
    "  bg_shell_finished {outcome, pid}                      后台命令结束；outcome 如 \"exit code 1\"、\"killed\"、\"stopped\"\n"
    "  done            {reason, ...}                         turn 结束；end_turn 时带 final_text 等字段\n"
    "\n"
    "== 权限协议 ==\n"
    "未显式选择权限模式时为 acceptEdits：工作区内写操作自动放行，其余需要审批的操作输出 "
    "permission_ask。\n"
    "调用方向 stdin 写一行 JSON 作答：\n"
    "  {\"type\":\"permission_decision\",\"request_id\":\"<id>\",\"decision\":\"allow\"}\n"
    "decision 取 \"allow\" / \"allow_session\" / \"deny\"，或 {\"allow_session_scoped\":{\"scope\":…}}。\n"
    "\"allow_session\" 只放行本次请求建议的范围（与界面的“不再询问”相同，如 permission_ask 中的\n"
    "suggested_rules），不是整类工具；建议为空时只放行本次。没有超时，进程会一直等待；\n"
    "stdin 结束（EOF）时未答复的请求全部拒绝并取消当前 turn。`--yolo` 下不会出现 permission_ask："
    "需要审批的请求直接放行，\n"
    "但以下请求仍被拒绝（tool_result 为错误，说明原因）：改动权限规则、hooks 或 MCP 服务器配置的调用\n"
    "（install_mcp_server，写 settings.json、mcp.json 等），读写用户密钥或设置目录的命令，以及 deny "
    "规则禁止的调用。\n"
    "\n"
    "== 生命周期与顺序保证 ==\n"
    "- 流以 session 开始，以 done 或 error 结束；被 Ctrl-C（或 SIGTERM、SIGHUP）中止时也以 done 结束，\n"
    "  reason 为 \"cancelled\"，退出码 130。\n"
    "- 同一 id 的 tool_result 总在 tool_start 之后。\n"
    "- pid 为数字。后台命令仍在运行时，最终的 done 会等它结束（结束会唤醒新的一轮）；stdin 关闭（EOF）后不再等：\n"
    "  pavix 停止本会话的后台命令，每个输出 bg_shell_finished（outcome=\"stopped\"），再输出 done 并退出。\n"
    "  不带 --sse 的 -p 在结束时同样停止后台命令，并在 stderr 说明停止了哪些。\n"
    "- session 结束时的记忆更新 turn 可能在 done 之前追加事件。\n"
    "\n"
    "== 接入示例（Python 伪代码）==\n"
    "  p = spawn([\"pavix\", \"-p\", prompt, \"--session\", thread_id, \"--sse\"])\n"
    "  for line in p.stdout:\n"
    "      if line.startswith(\"event: \"): name = line[7:].strip()\n"
    "      elif line.startswith(\"data: \"): data = line[6:]\n"
    "      elif line.strip() == \"\": handle(name, json.loads(data))\n"
    "\n"
    "== Node.js 接入示例 ==\n"
    "  const p = spawn('pavix', ['-p', prompt, '--session', threadId, '--sse']);\n"
    "  readline.createInterface({ input: p.stdout }).on('line', (line) => {\n"
    "    if (line.startsWith('event: ')) name = line.slice(7);\n"
    "    else if (line.startsWith('data: ')) data = line.slice(6);\n"
    "    else if (line === '') dispatch(name, JSON.parse(data));\n"
    "  });\n"
    "\n"
    "== 多次调用共享上下文 ==\n"
    "每次调用传同一个 `--session <id>`：历史消息会被 replay，新的 prompt 追加到同一个 jsonl 文件。\n"
    "文件会持续增长，不会自动清理。\n"
    "\n"
    "== 常见坑 ==\n"
    "- tool_result 的 content 可能很大，按行读取时不要设过小的缓冲上限。\n"
    "- stderr 是给人看的进度信息，不要解析它。\n"
    "- 不带 --sse 的 -p 模式会直接拒绝需要审批的请求。";

// The options of the program itself, filled in one by one and then marked global in a single pass
// at the end. Where no default is declared, absence stays visible in the record, so later code can
// fall back to environment or settings.
std::vector<ArgDef> root_options() {
  std::vector<ArgDef> v;
  v.push_back(option("profile", "profile", "PROFILE", "指定要使用的 profile（覆盖 config 中的 `default`）。"));
  // The three names are the complete set; any other word is refused here, unlike the `effort`
  // command, whose value is free text.
  v.push_back(one_of(
      option("reasoning_effort", "reasoning-effort", "EFFORT", "覆盖 profile 的 reasoning_effort（low/medium/high）"),
      {{"low", ""}, {"medium", ""}, {"high", ""}}));
  // Skipping all prompts contradicts choosing a sandbox, a policy or the milder edit mode, so it
  // excludes the three. Since they are global, the clash is found across levels too:
  // "--accept-edits mcp list --yolo" fails.
  v.push_back(
      conflicting(flag("yolo", "yolo",
                       "跳过所有权限提示，包括工作区边界检查（当 bash 命令或 read 访问 cwd ∪ additional roots "
                       "之外的路径时，非 yolo 模式会弹出确认； `--yolo` 下静默放行）。仅在受信任的沙箱中使用。"),
                  {"sandbox", "approval_policy", "accept_edits"}));
  // Only --yolo is excluded here. Together with --plan it parses, and keeping the two modes apart
  // is a runtime matter, as the help says.
  v.push_back(
      conflicting(flag("accept_edits", "accept-edits",
                       "本次会话自动批准工作区内的写操作。工作区外的写入、敏感路径 （`~/.ssh`、`.git/` 等）及 bash "
                       "命令仍会提示。同时设置时 `--yolo` 优先。TUI 中也可通过 Shift+Tab 切换 （default → "
                       "acceptEdits → plan → …）。未显式选择权限模式时， 本模式也是启动默认值；要显式选择严格 "
                       "default，请传 `--approval-policy ask`。 运行时与 `--plan` 互斥 —— cycle handler "
                       "保证二者不会同时生效。"),
                  {"yolo"}));
  v.push_back(conflicting(one_of(option("sandbox", "sandbox", "MODE", "工具执行的沙箱模式。"),
                                 {{"read-only", ""}, {"workspace-write", ""}, {"danger-full-access", ""}}),
                          {"yolo"}));
  // Has no default on purpose of its meaning: leaving it out and typing "ask" are different
  // requests, as the former allows the implicit acceptEdits mode and the latter selects the strict
  // one. A default of "ask" would erase that difference.
  v.push_back(conflicting(one_of(option("approval_policy", "approval-policy", "POLICY",
                                        "写/执行类工具的权限策略。显式传 `--approval-policy ask` 会选择 严格 default "
                                        "模式（关闭隐式 acceptEdits 默认值）。"),
                                 {{"ask", ""}, {"never", ""}}),
                          {"yolo"}));
  // The path kind only describes the value; repeated use adds roots instead of being refused as a
  // duplicate.
  v.push_back(repeatable(option("writable_roots", "writable-root", "PATH",
                                "sandbox=workspace-write 时额外允许的写入根目录。", ValueKind::kPath)));
  v.push_back(repeatable(option("plugin_dir", "plugin-dir", "DIR",
                                "额外加载的插件目录（可多次指定）。 插件的 "
                                "skills/commands/agents/hooks/mcp 会以 `插件名:组件` 命名空间合入。",
                                ValueKind::kPath)));
  // The id of this option is tested at the end of the function to keep it off the subcommands;
  // renaming it there or here alone would make --plan global.
  v.push_back(flag("plan", "plan",
                   "启动 plan mode：模型在 read-only 工具下出方案，调 exit_plan_mode 后 进程结束，"
                   "调用方拿到 plan 文本决定下一次是否 approve 执行。 仅对 -p 有效；TUI 模式下用 "
                   "Shift+Tab 切换。"));
  // An agent brings its own system prompt and has to be found in the registry, so it can't go with
  // --system-prompt or with --bare, which skips loading agents. --append-system-prompt is not
  // excluded.
  v.push_back(conflicting(option("agent", "agent", "NAME",
                                 "以指定的已注册 agent 身份运行整个会话。agent 的系统提示词将替换 默认系统提示词，"
                                 "其工具白名单和模型覆盖也会生效。agent 名称必须 匹配 `.pavix/agents/`、"
                                 "`~/.pavix/agents/` 或插件注册的 AGENT.md 中的 `name` 字段。"),
                          {"bare", "system_prompt"}));
  v.push_back(option("project_key", "project-key", "KEY",
                     "本次会话绑定的 Pavix project。仅用于显示 / 会话盖章（写入 session Header、`/space` "
                     "picker 高亮当前项）——**绝不**作为 任何 space-scoped 敏感资源（尤其 managed "
                     "config）下发的唯一依据；managed config 永远由 bridge 经 `PAVIX_MANAGED_DIR` "
                     "交付。未传时回落读 `$PAVIX_HOME/config.json` 的 `currentProject`，再无则无 "
                     "project（合法降级）。"));
  // A "-" is stored as the literal prompt text; the parser itself doesn't read stdin. The short -p
  // is also valid after a subcommand, because the option becomes global below.
  v.push_back(with_short(option("prompt", "prompt", "PROMPT", "非交互地运行单次 prompt。传 `-` 从 stdin 读取。"), 'p'));
  // This and the other "no-" switches turn off behaviour that is on by default, so an unset flag
  // means the feature is active; mind the inversion when reading the record.
  v.push_back(
      flag("no_memory_update", "no-memory-update", "关闭 session-end 的自动记忆更新（默认开启）。仅对 -p 有效。"));
  v.push_back(flag("no_self_check", "no-self-check", "关闭 turn 结束前的完成度自检（默认开启）。"));
  v.push_back(flag("no_admission_yield", "no-admission-yield",
                   "关闭 admission 超限时的两段式让位恢复循环（默认开启）。关闭后回到 \"一次 "
                   "admission 失败即终止 turn\" 的旧行为（止血阀）。"));
  v.push_back(conflicting(flag("bare", "bare",
                               "极简一次性运行：跳过 plugins / skills / agents / MCP / 代码索引 的发现与 加载，"
                               "用最小冷启动跑单次 prompt。仅对 `-p` 有意义。与 `--agent` 互斥（bare 不加载 agent "
                               "registry，再指定 --agent 必然找不到）。"),
                          {"agent"}));
  // Independent of --bare, and so without a conflict: that one skips discovery but keeps the
  // builtin tools, this one leaves the request without any.
  v.push_back(flag("no_tools", "no-tools",
                   "协议层不注册任何工具：本次 run 的 provider 请求里**不带 `tools` 字段**， "
                   "模型只能输出文本。与 `--bare` 正交：`--bare` 只跳过 plugin/skill/agent/MCP/index "
                   "的发现，builtin 工具照装；本 flag 才真正产出 空工具集。建议与 `--no-self-check` "
                   "同用（摘要不需要 final_answer / 自检协议）。"));
  v.push_back(flag("final_answer_tool", "final-answer-tool",
                   "注册终结型 `final_answer` 工具并让它 turn-1 可见（默认关闭）。开启后， 模型应通过"
                   "调用 `final_answer`（summary + status + 可选 artifacts）来收尾， agent loop 拦截到 "
                   "accept 即复用自然 EndTurn 的收口序列结束本任务。默认关闭 时该工具完全不注册，"
                   "默认 / TUI 行为与现状字节一致。"));
  v.push_back(flag("no_memory", "no-memory",
                   "完全关闭多层 AGENTS.md memory 加载（User / Project / Local 三层都不读）。 等价于设置 "
                   "`TEVRA_DISABLE_MEMORY=1`；CLI flag 优先于 env var。 不影响 Managed 层（enterprise "
                   "policy 永远加载）。"));
  v.push_back(option("language", "language", "LANG",
                     "强制模型以指定语言回复（如 \"Chinese\"、\"English\"、\"Japanese\"）， "
                     "不受用户提问语言影响。原样注入系统提示词的 `# Language` 段落。 优先级：本 flag > "
                     "`PAVIX_LANGUAGE` 环境变量 > `~/.pavix/settings.json` 中的 `language` 字段"
                     "（或项目级覆盖）。 全部未设置时模型自适应（默认行为）。"));
  // The conflict with --agent is declared on both options. Appending stays possible, since
  // replacing the prompt and adding to its end are separate steps.
  v.push_back(conflicting(option("system_prompt", "system-prompt", "PROMPT",
                                 "完全替换默认系统提示词。与 `--append-system-prompt` 可组合使用 "
                                 "（先替换再追加）。与 `--agent` 互斥——agent 自带系统提示词。"),
                          {"agent"}));
  v.push_back(option("append_system_prompt", "append-system-prompt", "TEXT",
                     "追加一段文本到系统提示词末尾（原样拼接，位于 `# Language` 段之后）。 供上层 "
                     "host在 spawn 时把任务级系统指令一次性注入系统 提示，而不必把指令重复 prepend "
                     "进每条用户消息。空白内容视为未设置。"));
  v.push_back(flag("verbose", "verbose", "headless 模式下将工具执行 trace 流式输出到 stderr。"));
  // Kept as text rather than as a path, because the value may also be inline JSON; a first
  // non-blank character of "{" decides that when it is read.
  v.push_back(option("settings", "settings", "FILE-OR-JSON",
                     "额外加载一份 settings（含 hooks / permissions / language），作为最高优先级层 "
                     "叠加在 `~/.pavix/settings.json` → `<cwd>/.pavix/settings.json` → "
                     "`settings.local.json` 之上。值可以是 JSON 文件路径，或直接是一段 JSON 字符串 "
                     "（首个非空白字符为 `{` 时按内联 JSON 解析）。让上游进程在 spawn 时直接注入 "
                     "hooks，而不必落盘到 cwd。"));
  // -h shows the one-line summary, and --help brings the whole protocol description.
  v.push_back(long_help(flag("sse", "sse", "将 stdout 以 SSE 事件流形式输出，供服务或 AI 程序化消费。"), kSseLongHelp));
  // Switching the log off clashes with the two options that must find an earlier session.
  // --session is left out of the list, so "--no-session --session s1" parses.
  v.push_back(conflicting(flag("no_session", "no-session", "禁用本次运行的 JSONL session 日志。"),
                          {"continue_session", "resume"}));
  // The id differs from the long name, and the conflict lists of the neighbouring options have to
  // use the id. Together with --resume and --session it forms a group in which each excludes the
  // other two, since they pick the session in different ways.
  v.push_back(long_help(conflicting(with_short(flag("continue_session", "continue", "续当前目录下最近一次会话。"), 'c'),
                                    {"session", "resume", "no_session"}),
                        "续当前目录下最近一次会话。\n\n按 mtime 选取当前 cwd 下最新的 session，无需指定 id。"
                        "找不到任何 session 时报错退出。"));
  v.push_back(long_help(conflicting(with_short(option("resume", "resume", "ID", "按 session ID 恢复会话。"), 'r'),
                                    {"session", "continue_session", "no_session"}),
                        "按 session ID 恢复会话。\n\n严格按 id resume；当前 cwd 下找不到对应 jsonl 时**直接报错退出**，"
                        " 不像 `--session` 会静默新建。用 `pavix sessions list` 查询可用 id。"));
  // Differs from --resume when the id is unknown: this option starts a new session under that id,
  // while --resume fails. Callers that pass their own thread id can thus use the same command for
  // the first and for later calls.
  v.push_back(long_help(
      conflicting(option("session", "session", "SESSION", "自命名 / 服务化续会话 session id。对 -p 和 TUI 都生效。"),
                  {"continue_session", "resume"}),
      "自命名 / 服务化续会话 session id。对 -p 和 TUI 都生效。\n"
      "\n"
      "面向自带 thread id 的程序化调用方（服务、脚本、上层 agent）。"
      "人工交互建议优先用 `--continue` 或 `--resume <id>`（严格语义，找不到报错），"
      "本参数则按以下语义处理：\n"
      "\n"
      "- 该 id 的 session 文件已存在：读取历史，过滤掉未完成的 tool_use，预加载其余消息，新的 prompt "
      "追加写入同一个文件。\n"
      "- 不存在：Pavix 会以该 id **静默新建** jsonl，行为等同首次调用。\n"
      "- 不传本参数：自动生成 `YYYYMMDDTHHMMSS-<uuid>` 形式的 id，并在 stderr 打印 `session: <id>`。\n"
      "\n"
      "文件路径：<home>/.pavix/sessions/<project_hash(cwd)>/<id>.jsonl\n"
      "（project_hash = cwd 的 sha256 前 16 hex 字符，不同工作目录的 session 不互通）"));
  // Has to run after the last push_back, or a later option would miss its mark. Global options are
  // accepted below any subcommand and land in the root record: "mcp list --yolo" works, while "mcp
  // list --plan" is an unexpected argument.
  for (auto& a : v) a.global = a.id != "plan";
  return v;
}

// The kind filter is plain text without a set of possible values, so a word outside the four named
// in its help still passes the parser.
CommandDef discovery_command() {
  return command("discovery", "查看懒加载的工具与 skill discovery 条目。", {},
                 {command("list", "列出可发现的内置工具、MCP 工具与 skill。",
                          {positional("kind", "KIND", false, "可选的类型过滤：builtin、mcp、skill 或 agent。")})},
                 true);
}

// --limit is an unsigned 64-bit number: "+7" gives 7, "--limit=-1" is refused for its sign, and
// leaving it out gives 20.
CommandDef tasks_command() {
  return command(
      "tasks", "读取 `~/.pavix/tasks/` 下的任务记录。", {},
      {command("list", "列出已记录的任务记录。",
               {with_default(option("limit", "limit", "LIMIT", "最多展示的任务数。", ValueKind::kU64), "20")}),
       command("show", "美化打印某条任务记录。", {positional("id", "ID", true, "任务 id 或唯一前缀。")})},
      true);
}

// `checkpoints` and `rewind` declare a --session of their own, with the same id as the global root
// option. The inner one wins: "sessions rewind --session s" fills the rewind record and leaves the
// root's session unset. Here the option is required, unlike at the root.
CommandDef sessions_command() {
  return command(
      "sessions", "列出 `~/.pavix/sessions/<project-hash>/` 下的会话记录。", {},
      {command("list", "列出当前 cwd 对应 project hash 目录下最近的会话。",
               {with_default(option("limit", "limit", "LIMIT", "最多展示的会话数。", ValueKind::kU64), "20")}),
       command(
           "checkpoints", "列出当前 cwd 下某会话的 rewind checkpoint。",
           {required(option("session", "session", "SESSION", "会话 id。")), flag("json", "json", "以 JSON 输出。")}),
       command("rewind", "将会话回退到指定 checkpoint。",
               {required(option("session", "session", "SESSION", "会话 id。")),
                required(option("checkpoint", "checkpoint", "CHECKPOINT", "Checkpoint id。")),
                with_default(one_of(option("mode", "mode", "MODE", "回退范围。"),
                                    {{"code", ""}, {"conversation", ""}, {"both", ""}}),
                             "conversation"),
                flag("json", "json", "以 JSON 输出。")})},
      true);
}

CommandDef index_command() {
  // Built beforehand because it is itself a group: "index search" needs one more word. Of the four
  // queries only `skeleton` works without an argument, since its budget falls back to 1000.
  CommandDef search = command(
      "search", "调试探索", {},
      {command("def", "", {positional("name", "NAME", true)}),
       command("callers", "", {positional("name", "NAME", true)}),
       command("outline", "", {positional("file", "FILE", true, {}, ValueKind::kPath)}),
       command("skeleton", "", {with_default(option("budget", "budget", "BUDGET", {}, ValueKind::kU64), "1000")})},
      true);
  // Ids use underscores where the typed names use hyphens, as in max_files and --max-files;
  // lookups by id need the first form. The search branch is moved into the list and must not be
  // used afterwards.
  return command("index", "构建 / 查看代码索引。", {},
                 {command("build", "全量重建",
                          {option("path", "path", "PATH", {}, ValueKind::kPath), flag("background", "background"),
                           flag("quiet", "quiet"), option("lang", "lang", "LANG"),
                           option("max_files", "max-files", "MAX_FILES", {}, ValueKind::kU64)}),
                  command("sync", "增量更新（M3 之前等价 build）", {flag("force_full", "force-full")}),
                  command("status", "状态查询", {flag("json", "json")}), std::move(search),
                  command("clear", "清当前项目索引", {flag("yes", "yes")}),
                  command("gc", "清孤儿项目", {flag("dry_run", "dry-run")})},
                 true);
}

// Three positionals of `mcp add` split a line such as "fs npx -y server" into the name fs, the
// command npx and the remaining arguments {-y, server}.
CommandDef mcp_command() {
  ArgDef trailing = positional("args", "ARGS", false, "stdio 命令的剩余参数（用 `--` 把它们和本命令的 flag 分开）");
  // Once the first remaining argument is taken, everything after it belongs to the server's
  // command line, options included: "fs npx server -t stdio" leaves the transport unset and passes
  // {server, -t, stdio} on.
  trailing.trailing = true;
  // positional() set kSet, which holds a single value; appending is what lets the rest of the line
  // gather here.
  trailing.action = ArgAction::kAppend;
  // The trailing positional has to stay third, after the name and the command. The transport has
  // no default, so an omitted -t is seen as unset, while the scope falls back to local. Short
  // letters must also avoid the root's global ones, c, p and r: "-r id" before the first stdio
  // argument sets the root's --resume. The port is a 16-bit number, so 0 to 65535 fit.
  std::vector<ArgDef> add_args{
      positional("name", "NAME", true, "server 名"),
      positional("command_or_url", "COMMAND_OR_URL", false, "stdio 的命令，或 http 的 URL（缺省则交互询问）"),
      std::move(trailing),
      with_short(one_of(option("transport", "transport", "TRANSPORT"), {{"stdio", ""}, {"http", ""}}), 't'),
      with_short(with_default(one_of(option("scope", "scope", "SCOPE",
                                            "写入哪个 scope（local=机器本地+项目私有，默认；user=全局；project=入库）"),
                                     kScopeValues),
                              "local"),
                 's'),
      with_short(repeatable(option("env", "env", "ENV", "stdio 环境变量 KEY=VALUE（可重复）")), 'e'),
      with_short(repeatable(option("header", "header", "HEADER", "HTTP header \"Name: value\"（可重复）")), 'H'),
      option("client_id", "client-id", "CLIENT_ID", "预注册的 OAuth client id（缺省走动态客户端注册 DCR）"),
      option("callback_port", "callback-port", "CALLBACK_PORT", "OAuth 回调固定端口（缺省用临时端口）",
             ValueKind::kU16),
      one_of(option("trust", "trust", "TRUST"), {{"always", ""}, {"ask", ""}, {"never", ""}}),
      option("timeout_ms", "timeout-ms", "TIMEOUT_MS", {}, ValueKind::kU64),
      flag("verify", "verify", "添加后立即验证连通性（默认懒触发，不连接）"),
  };
  // `remove` takes the same scope values as `add` but has no default, because a missing scope
  // means probing local, project and user in turn; a default of local would make that case
  // impossible to tell apart. add_args is moved in here and is empty of use afterwards.
  return command(
      "mcp", "MCP server 管理", {},
      {command("list", "列出已配置的 MCP server", {flag("tools", "tools", "同时展示每个 server 的工具名")}),
       command("get", "单 server 完整状态（含 OAuth 配置）", {positional("name", "NAME", true)}),
       command("test", "一次性 spawn → init → tools/list → 退出", {positional("name", "NAME", true)}),
       command("add",
               "添加 MCP server。位置参数：<name> 后接 stdio 命令或 http URL，再接 stdio 参数。 例：`mcp add fs "
               "npx -y server` 或 `mcp add api https://example.com/mcp -t http`",
               std::move(add_args)),
       command("add-json", "用一段 JSON 添加 MCP server",
               {positional("name", "NAME", true),
                positional("json", "JSON", true,
                           "单个 server 的 JSON 配置，例：`{\"type\":\"http\",\"url\":\"https://...\"}`"),
                with_short(with_default(one_of(option("scope", "scope", "SCOPE"), kScopeValues), "local"), 's')}),
       command("remove", "删除 MCP server（同时清除其 OAuth token）",
               {positional("name", "NAME", true),
                with_short(one_of(option("scope", "scope", "SCOPE", "指定 scope；缺省按 local→project→user 探测删除"),
                                  kScopeValues),
                           's')}),
       command("login", "对远程 MCP server 跑 OAuth 登录授权",
               {positional("name", "NAME", true),
                flag("no_browser", "no-browser", "不自动拉浏览器，只打印授权 URL（回调仍走本机 loopback）")}),
       command("logout", "清除某 server 的 OAuth token（本地登出）", {positional("name", "NAME", true)}),
       command("reload", "清空 schema cache 并重新探测已配置的 MCP server")},
      true);
}

// `remove` and `marketplace` are built ahead of the return: the first needs a field that command()
// has no parameter for, the second is a group of its own.
CommandDef plugin_command() {
  CommandDef remove = command("remove", "移除市场（按名字）", {positional("name", "NAME", true)});
  // "rm" is accepted like the full name but is left out of the help listing, and the reported
  // command path still says "remove".
  remove.hidden_aliases = {"rm"};
  // The name is required for `remove` but optional for `update`, so only the latter can be run
  // without naming a marketplace.
  CommandDef marketplace = command(
      "marketplace", "市场管理", {},
      {command("add", "添加市场（GitHub `owner/repo`、git URL 或本地路径）", {positional("source", "SOURCE", true)}),
       command("list", "列出已添加的市场", {flag("json", "json")}), std::move(remove),
       command("update", "刷新市场目录", {positional("name", "NAME", false)})},
      true);
  // Keys and specs are plain text, so forms such as name@marketplace are not checked while
  // parsing. The path of `validate` may be omitted, and the record then shows it as absent.
  return command(
      "plugin", "插件管理（安装 / 启用 / 市场）", {},
      {command("list", "列出已安装插件", {flag("json", "json")}),
       command("install", "安装插件：`name@marketplace` 或本地路径 `./path`", {positional("spec", "SPEC", true)}),
       command("uninstall", "卸载插件（`name@marketplace` 或 `name`）", {positional("key", "KEY", true)}),
       command("enable", "启用插件", {positional("key", "KEY", true)}),
       command("disable", "禁用插件", {positional("key", "KEY", true)}),
       command("validate", "校验插件 / 市场目录结构", {positional("path", "PATH", false, {}, ValueKind::kPath)}),
       command("init", "在当前目录脚手架一个新插件", {positional("name", "NAME", true)}), std::move(marketplace)},
      true);
}

}  // namespace

// Returns the tree by value, so a caller may keep or change its copy freely. subcommand_required
// stays false at the root, because the program also runs without a command, with a prompt or
// interactively; usage therefore shows [COMMAND] in brackets.
args::CommandDef build_root_command() {
  CommandDef root = command("pavix", "pavix CLI", root_options());
  root.long_about = kRootLongAbout;
  // Set on the root alone, so -V and --version work there while "mcp list -V" is a usage error
  // with code 2.
  root.has_version = true;

  // The target is an ordinary positional holding either "list" or a pid as text, not a subcommand,
  // so telling the two apart is up to the code that handles it.
  CommandDef bg = command("bg", "列出 / 查看当前 cwd 的后台任务",
                          {positional("target", "TARGET", false, "\"list\" 或 pid，省略时列出")});
  bg.long_about =
      "列出 / 查看当前 cwd 的后台任务\n\npavix bg            → 列出 pavix bg list       → 列出 pavix bg "
      "<pid>      → cat 对应 log";

  // These names are what make_subcommand_record is given, and a name it does not know yields an
  // error; a new command needs a record there as well. hooks leaves out the final true, so it can
  // be called without an inner command. bg-kill takes a signed 32-bit pid, and a negative one has
  // to follow "--", as in "bg-kill -- -5".
  root.subcommands = {
      command("config", "打印合并 CLI flags 后的最终配置并退出。"),
      command("capabilities", "输出当前二进制支持的能力元数据。",
              {flag("json", "json", "Print machine-readable custom.openai-compatible capability metadata")}),
      command("select-model", "选择或查询全局生效的模型。",
              {positional("model", "MODEL", false, "要激活的模型名；省略则输出当前 [active] 的 JSON。"),
               option("base_url", "base-url", "BASE_URL"), option("apikey", "apikey", "APIKEY")}),
      discovery_command(),
      command("effort", "查看或更新全局 reasoning effort 配置。",
              {positional("value", "VALUE", false, "show | inherit | low | medium | high")}),
      tasks_command(),
      sessions_command(),
      index_command(),
      mcp_command(),
      std::move(bg),
      command("bg-kill", "杀掉后台任务", {positional("pid", "PID", true, {}, ValueKind::kI32)}),
      command("hooks", "查看 / 调试 lifecycle hooks 配置", {},
              {command("list", "列出当前生效的所有 hooks（三层 merge 后）"),
               command("show", "展示某事件的 hooks 详情",
                       {positional("event", "EVENT", true,
                                   "事件名（如 PreToolUse, PostToolUse, Stop, Notification, ...）")}),
               command("test", "模拟触发一个 hook 事件并执行",
                       {positional("event", "EVENT", true, "事件名"),
                        option("tool", "tool", "TOOL", "模拟的工具名（用于 PreToolUse/PostToolUse 等）")})}),
      plugin_command(),
      command("accept-changes", "接受会话未正常结束后 pavix 所遵从的文件（设置、钩子脚本、插件等）中的改动"),
  };
  return root;
}

}  // namespace tevra::cli
