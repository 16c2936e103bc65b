#include "core/tools/builtin_specs.h"

#include <map>

namespace tevra::tools {
namespace {

nlohmann::json prop(std::string_view type, std::string_view description) {
  return nlohmann::json{{"type", type}, {"description", description}};
}

nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
  nlohmann::json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

ActivityVerbs verbs(std::string present, std::string past) { return {std::move(present), std::move(past)}; }

constexpr PermissionClass R = PermissionClass::kRead;
constexpr PermissionClass W = PermissionClass::kWrite;
constexpr PermissionClass X = PermissionClass::kExec;

std::vector<BuiltinToolSpec> make_table() {
  const nlohmann::json path_only = object_schema(
      {{"path", prop("string", "Path of the file, absolute or relative to the working directory.")}}, {"path"});
  std::vector<BuiltinToolSpec> t;
  auto add = [&t](BuiltinToolSpec s) { t.push_back(std::move(s)); };

  add({"read_file",
       "Read a text file with line numbers; offset and limit select a window.",
       object_schema({{"path", prop("string", "File to read.")},
                      {"offset", prop("integer", "First line to read (1-based).")},
                      {"limit", prop("integer", "Number of lines to read.")}},
                     {"path"}),
       R,
       "Read",
       verbs("reading", "read"),
       false,
       false,
       {},
       {},
       "path"});
  add({"ask_user",
       "Ask the user one or more multiple-choice questions and wait for the answers.",
       object_schema({{"questions", nlohmann::json{{"type", "array"}, {"items", nlohmann::json{{"type", "object"}}}}}},
                     {"questions"}),
       R,
       "AskUser",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"write_file",
       "Write the given content to a file, creating any missing parent directories. Use this to create a new file "
       "or to fully replace an existing one; the content argument always overwrites the whole file rather than "
       "appending. Prefer edit_file or patch_file when changing part of a file that already exists. Overwriting a "
       "file that already exists requires reading it first in this session: if it has not been read, the call is "
       "rejected (read it first, or use edit_file/patch_file with the exact existing content). Do not proactively "
       "create README or documentation files unless the user explicitly asks for them.",
       object_schema({{"path", prop("string",
                                    "Destination file path, absolute or relative to cwd. Missing parent directories "
                                    "are created automatically. Must stay within the writable workspace (cwd plus "
                                    "any added roots).")},
                      {"content", prop("string",
                                       "The complete new file content. This replaces the entire file; it is never "
                                       "appended to existing content. To create an empty file, pass an empty "
                                       "string.")}},
                     {"path", "content"}),
       W,
       "Write",
       verbs("writing", "wrote"),
       false,
       true,
       {},
       {},
       "path"});
  add({"edit_file",
       "Replace one exact piece of text in a file.",
       object_schema({{"path", prop("string", "File to edit.")},
                      {"old_string", prop("string", "Text to find.")},
                      {"new_string", prop("string", "Replacement text.")},
                      {"replace_all", prop("boolean", "Replace every occurrence.")}},
                     {"path", "old_string", "new_string"}),
       W,
       "Edit",
       verbs("editing", "edited"),
       false,
       true,
       {},
       {},
       "path"});
  add({"multi_edit",
       "Apply several exact replacements to one file, all or none.",
       object_schema({{"path", prop("string", "File to edit.")},
                      {"edits", nlohmann::json{{"type", "array"}, {"items", nlohmann::json{{"type", "object"}}}}}},
                     {"path", "edits"}),
       W,
       "Edit",
       verbs("editing", "edited"),
       false,
       false,
       {},
       {},
       "path"});
  add({"patch_file",
       "Apply a unified diff to files of the workspace.",
       object_schema({{"patch", prop("string", "The unified diff.")}}, {"patch"}),
       W,
       "Edit",
       verbs("editing", "edited"),
       false,
       true,
       {},
       {},
       {}});
  add({"run_bash",
       "Run a shell command in the working directory and return its output.",
       object_schema({{"command", prop("string", "The command line.")},
                      {"timeout_ms", prop("integer", "Time limit in milliseconds.")},
                      {"run_in_background", prop("boolean", "Start it as a background shell.")}},
                     {"command"}),
       X,
       "Bash",
       verbs("running", "ran"),
       false,
       false,
       {},
       {},
       "command"});
  add({"verify",
       "Run the project's checks and report what failed.",
       object_schema(nlohmann::json::object(), {}),
       W,
       "Verify",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"shell_bg_list",
       "List the background shells of this session.",
       object_schema(nlohmann::json::object(), {}),
       R,
       "ShBgList",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"shell_bg_read",
       "Read new output of a background shell.",
       object_schema({{"id", prop("string", "Background shell id.")}}, {"id"}),
       R,
       "ShBgRead",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"shell_bg_kill",
       "Stop a background shell.",
       object_schema({{"id", prop("string", "Background shell id.")}}, {"id"}),
       X,
       "ShBgKill",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"list_dir",
       "List the entries of a folder.",
       object_schema({{"path", prop("string", "Folder to list.")}}, {}),
       R,
       "Ls",
       verbs("listing", "listed"),
       false,
       false,
       {},
       {},
       "path"});
  add({"grep",
       "Search file contents with a regular expression.",
       object_schema({{"pattern", prop("string", "Regular expression.")},
                      {"path", prop("string", "Where to search.")},
                      {"glob", prop("string", "Only files matching this glob.")}},
                     {"pattern"}),
       R,
       "Grep",
       verbs("searching", "searched"),
       false,
       false,
       {},
       {},
       "pattern"});
  add({"glob",
       "Find files whose paths match a glob pattern.",
       object_schema({{"pattern", prop("string", "Glob pattern.")}, {"path", prop("string", "Where to search.")}},
                     {"pattern"}),
       R,
       "Glob",
       verbs("searching", "searched"),
       false,
       false,
       {},
       {},
       "pattern"});
  add({"read_files",
       "Read several files, or windows of them, in one call.",
       object_schema({{"files", nlohmann::json{{"type", "array"}, {"items", nlohmann::json{{"type", "object"}}}}}},
                     {"files"}),
       R,
       "Read",
       verbs("reading", "read"),
       false,
       false,
       {},
       {},
       {}});
  add({"search_and_read",
       "Search for a pattern and read the matching regions.",
       object_schema({{"pattern", prop("string", "Regular expression.")}, {"path", prop("string", "Where to search.")}},
                     {"pattern"}),
       R,
       "Search",
       verbs("searching", "searched"),
       false,
       false,
       {},
       {},
       "pattern"});
  add({"install_skill",
       "Install one or more skills from a local filesystem path, an HTTPS archive (URL ending in .zip/.tar.gz/.tgz), "
       "or a git repo (git+https://... or an https:// URL ending in .git) into the user or project skills directory. "
       "The source may contain a single skill (a SKILL.md at its root) or many (each subdirectory holding a SKILL.md); "
       "every skill found is installed. By default a skill whose name already exists is skipped, not overwritten "
       "\u2014 pass force=true to replace it. Only https is accepted for remote sources; http://, ssh://, file://, "
       "git@, and a bare https:// URL without an archive extension or .git suffix are rejected. Newly installed "
       "skills require a tevra restart to take effect. Prefer the /plugin marketplace for skills from that ecosystem.",
       object_schema(
           {{"source", prop("string",
                            "Where to install from. One of: a local filesystem path (absolute or relative); an "
                            "https:// archive URL ending in .zip, .tar.gz, or .tgz; or a git repo as "
                            "git+https://host/path(.git) or an https:// URL ending in .git. http://, ssh://, file://, "
                            "git@, and a bare https:// URL without one of those suffixes are rejected.")},
            {"scope",
             nlohmann::json{{"type", "string"},
                            {"enum", nlohmann::json::array({"user", "project"})},
                            {"description",
                             "Install destination. 'user' installs to ~/.pavix/skills (available everywhere); "
                             "'project' installs to <cwd>/.pavix/skills (only this project). Defaults to 'user'."}}},
            {"force", prop("boolean",
                           "When a skill of the same name is already installed in the destination: false (default) "
                           "skips it, true deletes the existing skill directory and replaces it. Does not affect "
                           "skills whose names don't collide.")}},
           {"source"}),
       W,
       "InstallSkill",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"install_mcp_server",
       "Add (or replace) an MCP (Model Context Protocol) server in the user-level config (~/.pavix/mcp.json). "
       "Supports two transports: 'stdio' (spawn a local process via `command`/`args`) and 'http' (connect to a remote "
       "Streamable HTTP `url`). Installing with a name that already exists overwrites that entry. After installing, "
       "the user must run `pavix mcp reload` or restart Pavix for the new server to take effect; it does not appear "
       "in the current session.\n\n"
       "Limitations (security):\n"
       "- Trust defaults to 'ask'; cannot set 'always' (use `pavix mcp add` for that).\n"
       "- Cannot set environment variables or HTTP headers (no credential injection).\n"
       "- HTTP transport requires https://, or http:// only for loopback hosts (localhost, 127.0.0.1, ::1).\n\n"
       "If the target MCP server requires a credential (token / API key), do not use this tool. Instead, instruct the "
       "user to add the credential to ~/.pavix/secrets.env and run `pavix mcp add` interactively, which supports "
       "${secret:NAME} substitution in env / headers.",
       object_schema(
           {{"name", prop("string",
                          "Unique server name; must match [a-zA-Z0-9_-]+ and not contain `__`. Installing with a name "
                          "that already exists overwrites that server's config.")},
            {"transport",
             nlohmann::json{{"type", "string"},
                            {"enum", nlohmann::json::array({"stdio", "http"})},
                            {"description",
                             "Transport type. 'stdio' spawns a local process and requires `command` (with "
                             "optional `args`). 'http' connects to a remote Streamable HTTP endpoint and requires "
                             "`url`."}}},
            {"command", prop("string",
                             "Executable to launch for the stdio transport, for example 'npx'. Required when "
                             "transport is 'stdio'; ignored for http.")},
            {"args", nlohmann::json{{"type", "array"},
                                    {"items", nlohmann::json{{"type", "string"}}},
                                    {"description",
                                     "Command-line arguments for the stdio `command`, for example ['-y', "
                                     "'@modelcontextprotocol/server-filesystem']. stdio only; ignored for http."}}},
            {"url", prop("string",
                         "http transport endpoint URL. Must be https://, or http:// only for loopback hosts "
                         "(localhost, 127.0.0.1, ::1). Required when transport is 'http'; ignored for stdio.")},
            {"trust",
             nlohmann::json{{"type", "string"},
                            {"enum", nlohmann::json::array({"ask", "never"})},
                            {"description",
                             "Trust level for the server. 'ask' (default) installs it enabled. 'never' installs it "
                             "disabled: the server is not started and exposes no tools. 'always' is rejected here; use "
                             "`pavix mcp add` interactively to set it."}}},
            {"timeout_ms", prop("integer", "Server timeout in milliseconds. Defaults to 30000 (30s) when omitted.")}},
           {"name", "transport"}),
       W,
       "InstallMcp",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"web_fetch",
       "Fetch a web page and return its text.",
       object_schema({{"url", prop("string", "The URL.")}, {"prompt", prop("string", "What to look for.")}}, {"url"}),
       R,
       "WebFetch",
       {},
       false,
       false,
       {},
       {},
       "url"});
  add({"web_search",
       "Search the web and return the top results.",
       object_schema({{"query", prop("string", "Search query.")}}, {"query"}),
       R,
       "WebSearch",
       {},
       false,
       false,
       {},
       {},
       "query"});
  add({"sleep",
       "Wait for a number of seconds.",
       object_schema({{"seconds", prop("number", "How long to wait.")}}, {"seconds"}),
       R,
       "Sleep",
       {},
       true,
       false,
       "sleep wait delay pause poll interval timer",
       {},
       {}});
  add({"bg_status",
       "Inspect background tasks (one of the dispatch / bg_status / bg_cancel / bg_reply family). Call with no args "
       "to list every task dispatched from this session with its status and elapsed time. Pass task_id to get "
       "details: for oneshot (fire-and-forget) tasks this returns the prompt, status, and recent subagent events. For "
       "supervised and named-agent tasks it instead returns a do_not_poll signal (they push progress and completion to "
       "you automatically) plus the current status \u2014 so use it only to check whether such a task is still alive, "
       "never to wait on it. Do NOT call this in a loop to wait for a running task: completion wakes you "
       "automatically; end your turn instead.",
       object_schema({{"task_id", prop("string",
                                       "Id of a background dispatch (returned by dispatch). Omit to list all tasks "
                                       "dispatched from this session.")}},
                     {}),
       R,
       "BgStatus",
       {},
       false,
       false,
       {},
       {},
       "task_id"});
  add({"bg_cancel",
       "Cancel a running background task by its dispatch task_id (one of the dispatch / bg_status / bg_cancel / "
       "bg_reply family): signals the sibling worker's shutdown so it actually stops (no more token burn), and records "
       "the terminal state as Cancelled. Returns status \"not_found\" for an unknown task_id, and a \"noop\" (reason "
       "already_terminal) if it has already finished \u2014 so it is safe to call without first checking status.",
       object_schema({{"task_id", prop("string", "Id of the background dispatch to cancel (returned by dispatch).")}},
                     {"task_id"}),
       W,
       "BgCancel",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"bg_reply",
       "Send a fire-and-forget message to a supervised or named-agent sibling, addressed by its dispatch task_id (one "
       "of the dispatch / bg_status / bg_cancel / bg_reply family). Does not wait for a response \u2014 the sibling's "
       "reply, progress, and completion come back to you asynchronously. If question_id is provided, resolves that "
       "specific ask_parent call (use the qid from the snapshot's open_question entries). Otherwise, injects the "
       "message as a freeform UserInput that the supervised worker will see on its next turn \u2014 use this to steer "
       "or add a hint. No-op if the task is already terminated or the question already resolved.",
       object_schema({{"task_id", prop("string",
                                       "Id of the background dispatch to reply to (returned by dispatch). Only "
                                       "supervised / named-agent siblings consume replies.")},
                      {"message", prop("string",
                                       "Text to send to the supervised sibling: either the answer to its ask_parent "
                                       "question (with question_id) or a freeform steer/hint (without question_id).")},
                      {"question_id", prop("string",
                                           "Only set when answering a specific ask_parent question (copy qid from "
                                           "snapshot).")}},
                     {"task_id", "message"}),
       W,
       "BgReply",
       {},
       false,
       false,
       {},
       {},
       {}});
  add({"final_answer",
       "Deliver the final answer of the task and finish it.",
       object_schema({{"answer", prop("string", "The final answer.")}}, {"answer"}),
       R,
       "FinalAnswer",
       {},
       true,
       false,
       "final answer finish done complete deliver result stop end task",
       {},
       {}});
  add({"dispatch",
       "",
       object_schema(
           {{"prompt", prop("string",
                            "Task for the sibling agent. With agent=\"<name>\" the sibling starts from an EMPTY "
                            "conversation (no parent history), so make the prompt self-contained. Without agent, the "
                            "sibling inherits the parent's prior messages.")},
            {"label",
             nlohmann::json{{"type", "string"},
                            {"maxLength", 60},
                            {"description",
                             "Short display label for this dispatch. When dispatching a named agent, an empty label "
                             "defaults to the agent name."}}},
            {"mode",
             nlohmann::json{{"type", "string"},
                            {"enum", nlohmann::json::array({"oneshot", "supervised"})},
                            {"description",
                             "oneshot (default) = fire-and-forget, runs to completion then exits. supervised = "
                             "long-lived two-way worker (report_progress / ask_parent / bg_done; steer with bg_reply). "
                             "Ignored when 'agent' is set (named agents are always supervised)."}}},
            {"agent", prop("string",
                           "Optional named agent (own system prompt / tool whitelist / model). When set, runs as a "
                           "supervised named agent and 'mode' is ignored.")}},
           {"prompt", "label"}),
       W,
       "Dispatch",
       {},
       false,
       false,
       {},
       {},
       "label"});
  add({"task_create",
       "Add items to the task list.",
       object_schema({{"items", nlohmann::json{{"type", "array"}, {"items", nlohmann::json{{"type", "object"}}}}}},
                     {"items"}),
       R,
       "TaskCreate",
       {},
       true,
       false,
       {},
       {},
       {}});
  add({"task_update",
       "Change the status or text of a task-list item.",
       object_schema({{"id", prop("string", "Item id.")}, {"status", prop("string", "New status.")}}, {"id"}),
       R,
       "TaskUpdate",
       {},
       true,
       false,
       {},
       {},
       {}});
  add({"skill",
       "Execute a skill within the main conversation.\n\nWhen the user's task matches an available skill's index "
       "entry, check if it applies. Skills provide specialized capabilities and domain knowledge.\n\nImportant:\n- "
       "Available skills are listed in <system-reminder> messages in the conversation.\n- When a skill matches the "
       "user's request, this is a BLOCKING REQUIREMENT: invoke this tool BEFORE generating any other response or task "
       "plan. Do not pre-empt with todos or shell commands that bypass the skill's workflow.\n- NEVER mention a skill "
       "without actually calling this tool.\n- Do not invoke a skill that is already loaded in the current task.\n- If "
       "you see a <skill-instructions name=\"\u2026\"> block earlier in the conversation, that skill has ALREADY been "
       "loaded \u2014 follow its instructions directly rather than re-invoking.",
       object_schema(
           {{"name", prop("string",
                          "Skill name exactly as listed in the <system-reminder> index, e.g. \"brainstorming\". "
                          "Plugin skills are namespaced as \"plugin:skill\" (e.g. "
                          "\"nurvo-issue-workflow-plugin:nurvo-issue-workflow\"); the bare skill name also "
                          "resolves when unambiguous.")}},
           {"name"}),
       R,
       "Skill",
       {},
       false,
       false,
       {},
       "成功加载技能",
       "name"});
  add({"tool_search",
       "Find and load deferred tools by keyword or with select:<name>.",
       object_schema({{"query", prop("string", "Keywords, or select:<name>.")}}, {"query"}),
       R,
       "ToolSearch",
       {},
       true,
       false,
       {},
       {},
       "query"});
  add({"enter_worktree",
       "Create an isolated git worktree under `.pavix/worktrees/<name>` and switch the session into it. The worktree is "
       "branched from the repo's default branch (`origin/<default>`, falling back to the local HEAD when offline or "
       "there is no remote). After this returns, subsequent tool calls (read_file, edit_file, run_bash, ...) operate "
       "inside the new worktree and the sandbox treats it as the writable workspace. Only one worktree session can be "
       "active at a time; call exit_worktree to leave before entering another. Re-entering with an existing name "
       "resumes that worktree instead of recreating it.\n\n"
       "## When to Use\n"
       "- The user explicitly says \"worktree\" (e.g. \"start a worktree\", \"work in a worktree\", \"create a "
       "worktree\", \"use a worktree\").\n"
       "- CLAUDE.md / AGENTS.md / memory instructions direct working in a worktree for the current task.\n\n"
       "## When NOT to Use\n"
       "- Creating or switching branches: use git commands instead.\n"
       "- Fixing a bug or working on a feature: use the normal git workflow unless worktrees are explicitly requested "
       "by the user or project instructions.\n"
       "- Never use this tool unless \"worktree\" is explicitly mentioned by the user or in project instructions / "
       "memory.",
       object_schema(
           {{"name", prop("string",
                          "Optional name for the worktree, also used as the branch suffix (branch is "
                          "`worktree-<name>`). May contain \"/\"-separated segments to namespace the worktree; each "
                          "segment must be non-empty and contain only letters, digits, dots ('.'), underscores ('_'), "
                          "and dashes ('-'), with no \".\" or \"..\" segments. The \"+\" character is reserved (it "
                          "is how nested names are flattened on disk) and is rejected. Max 64 characters total. A "
                          "random name like \"wt-1a2b3c4d\" is generated if absent.")}},
           {}),
       W,
       "EnterWorktree",
       {},
       false,
       false,
       "git worktree isolated branch sandbox chdir",
       {},
       {}});
  add({"exit_worktree",
       "Exit a worktree session created by enter_worktree and restore the original working directory.\n\n"
       "## Scope\n"
       "This tool ONLY operates on worktrees created by enter_worktree in the current session. It will NOT touch "
       "worktrees created manually with `git worktree add`, or worktrees from a previous session (even if created by "
       "enter_worktree then). If called outside an enter_worktree session, the tool is a **no-op**: it reports that no "
       "worktree session is active and takes no action. Filesystem state is unchanged.\n\n"
       "## When to Use\n"
       "- The user explicitly asks to \"exit the worktree\", \"leave the worktree\", \"go back\", or otherwise end "
       "the worktree session.\n"
       "- Do NOT call this proactively \u2014 only when the user asks.\n\n"
       "## Actions\n"
       "- `action=\"keep\"` leaves the worktree directory and branch intact on disk. Use when the user wants to come "
       "back to the work later, or there are changes to preserve.\n"
       "- `action=\"remove\"` deletes the worktree directory and its branch. Use for a clean exit when the work is "
       "done or abandoned.\n\n"
       "## Safety\n"
       "With `action=\"remove\"`, refuses if the worktree has uncommitted files or unmerged commits unless "
       "`discard_changes=true`. The tool returns an error listing the changes; confirm with the user before "
       "re-invoking with `discard_changes=true`.",
       object_schema(
           {{"action", nlohmann::json{{"type", "string"},
                                      {"enum", nlohmann::json::array({"keep", "remove"})},
                                      {"description",
                                       "\"keep\" leaves the worktree and branch on disk; \"remove\" deletes both."}}},
            {"discard_changes",
             prop("boolean",
                  "Defaults to false. Only consulted when action is \"remove\"; ignored for action=\"keep\". When "
                  "false and the worktree has uncommitted files or unmerged commits, the tool refuses and returns an "
                  "error listing them. It also refuses when the worktree's git state cannot be verified. Set true to "
                  "override either refusal and remove anyway, permanently discarding that work.")}},
           {"action"}),
       W,
       "ExitWorktree",
       {},
       false,
       false,
       "git worktree leave cleanup chdir back",
       {},
       {}});
  add({"describe_image",
       "Describe an image the user attached or an image file in the workspace. The active model cannot view images "
       "directly. Whenever the user message contains a `[ image #N ]` marker, that marker is a placeholder for a real "
       "image \u2014 call this tool to read it. `image_ref` accepts `#N` (matching the marker), the bare index (`1`), "
       "the filename, or a sha256 prefix (>= 6 chars). `file_path` accepts a workspace-local PNG or JPEG path "
       "(relative paths resolve against the working directory). Pass either image_ref or file_path, not both. "
       "`question` is optional: pass a specific focus (\"extract the error message\", \"OCR the table\", \"describe "
       "the layout for replication\") to get a targeted answer; omit it for a general description.",
       object_schema({{"image_ref", prop("string",
                                         "Image identifier matching a `[ image #N ]` marker in the user message: `#1`, "
                                         "the bare index `1`, a filename, or a sha256 prefix (at least 6 characters). "
                                         "Mutually exclusive with file_path.")},
                      {"file_path", prop("string",
                                         "Workspace-local PNG or JPEG file path to describe; relative paths resolve "
                                         "against the working directory. Mutually exclusive with image_ref.")},
                      {"question", prop("string",
                                        "Optional focus for the description (e.g. 'OCR the table', 'extract error "
                                        "text'). Defaults to a general description.")}},
                     {}),
       R,
       "DescribeImage",
       {},
       true,
       false,
       "image vision describe OCR screenshot picture attachment",
       {},
       {}});
  add({"expand_output",
       "Recover the original text of a compacted tool output.",
       object_schema({{"id", prop("string", "Output id.")}}, {"id"}),
       R,
       "expand_output",
       {},
       true,
       false,
       "expand output registry governance goal payload compressed summary archive dependency truncated trimmed "
       "anchor recover original tool output",
       {},
       {}});
  add({"enter_plan_mode",
       "Request to enter plan mode for non-trivial implementation tasks. The user must approve. Use this proactively "
       "when the task involves \u22653 files of unspecified scope, naming/boundary ambiguity, multiple architectural "
       "approaches, or words like 'refactor'/'redesign'/'migrate'/'rework'. Do NOT use for single-file fixes, concrete "
       "diffs, obvious bug fixes, research-only requests, or when the user said 'let's start with X'.",
       object_schema({{"reason", nlohmann::json{{"type", "string"},
                                                {"minLength", 10},
                                                {"maxLength", 200},
                                                {"description", "1 sentence: which trigger condition applies?"}}}},
                     {"reason"}),
       R,
       "EnterPlanMode",
       {},
       false,
       false,
       {},
       {},
       "reason"});
  add({"exit_plan_mode",
       "Present your implementation plan to the user and request to exit plan mode. Use this once research is done and "
       "you are ready to act. The plan goes in the `plan` field as free-form markdown \u2014 structure it however best "
       "communicates the work (headings, paragraphs, bullet or numbered lists as appropriate). Calling this tool "
       "surfaces the plan for review and then blocks: the user either approves (you exit plan mode and proceed) or "
       "rejects with feedback (you stay in plan mode and revise). Because this call is itself the approval gate, do "
       "NOT additionally use `ask_user` to ask whether the plan is acceptable \u2014 that produces a redundant second "
       "prompt. No file changes or commands run until the user approves.",
       object_schema(
           {{"plan", nlohmann::json{{"type", "string"},
                                    {"minLength", 1},
                                    {"description",
                                     "The plan you want to run by the user for approval, as free-form markdown. "
                                     "Concise but complete \u2014 it is the only content the user reviews."}}}},
           {"plan"}),
       R,
       "ExitPlanMode",
       {},
       false,
       false,
       {},
       {},
       "plan"});
  add({"report_progress",
       "Send a progress note from this supervised subagent to the parent main agent. Non-blocking: it records the note "
       "and returns immediately without waiting for any reply. Use it to keep the parent informed during long-running "
       "work; use ask_parent when you actually need an answer. Only available inside a subagent (errors in the "
       "main-agent context).",
       object_schema(
           {{"note", prop("string",
                          "Progress note for the parent main agent. Non-blocking: it is recorded and surfaced "
                          "to the parent, and this call returns immediately without waiting for a reply.")}},
           {"note"}),
       R,
       "ReportProgress",
       {},
       false,
       false,
       {},
       {},
       "note"});
  add({"ask_parent",
       "Ask a question from this supervised subagent and block until it is answered (or the call times out, after "
       "which it returns a fallback answer telling you to proceed with best judgement). `audience` decides who "
       "answers: 'parent' wakes the main coding agent for problems it owns (environment / build / device / scene "
       "\u2014 e.g. simulator died, dev server down, idb broken; it fixes and replies via bg_reply). 'user' (default) "
       "asks the human directly, for genuine human decisions only (login method, which page/account). Only available "
       "inside a subagent (errors in the main-agent context). Blocking inside the tool costs zero API turns \u2014 do "
       "NOT sleep or call other tools to poll for the reply, and do NOT re-ask the same question in a loop.",
       object_schema({{"question", prop("string",
                                        "Question to ask. The call blocks until it is answered by whoever `audience` "
                                        "selects (the parent main agent or the human), or until it times out; on "
                                        "timeout it returns a fallback answer instructing you to proceed with best "
                                        "judgement.")},
                      {"audience",
                       nlohmann::json{{"type", "string"},
                                      {"enum", nlohmann::json::array({"parent", "user"})},
                                      {"description",
                                       "Who answers. 'parent' = main coding agent (use for environment/build/device/"
                                       "scene problems it can fix). 'user' = the human, default (use only for genuine "
                                       "human decisions). Prefer 'parent' for anything an agent with repo + scene "
                                       "access could resolve."}}}},
                     {"question"}),
       R,
       "AskParent",
       {},
       false,
       false,
       {},
       {},
       "question"});
  add({"bg_done",
       "Mark this supervised subagent as done and request shutdown. Call it once, last, when the task is complete: it "
       "records the final summary, requests the agent to exit, and the summary is delivered to the parent main agent. "
       "Only available inside a subagent (errors in the main-agent context).",
       object_schema({{"summary", prop("string",
                                       "Final summary of this subagent's work, recorded on completion and delivered to "
                                       "the parent main agent.")}},
                     {"summary"}),
       W,
       "BgDone",
       {},
       false,
       false,
       {},
       {},
       "summary"});
  return t;
}

const std::map<std::string, BuiltinToolSpec, std::less<>>& table() {
  static const std::map<std::string, BuiltinToolSpec, std::less<>> by_name = [] {
    std::map<std::string, BuiltinToolSpec, std::less<>> m;
    for (auto& s : make_table()) m.emplace(s.name, s);
    return m;
  }();
  return by_name;
}

}  // namespace

std::string not_available_text(std::string_view name) {
  return "`" + std::string(name) + "` is not available in this build";
}

std::optional<BuiltinToolSpec> builtin_tool_spec(std::string_view name) {
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::string BuiltinTool::input_summary(const nlohmann::json& input) const {
  if (spec_.name == "ask_user") {
    if (input.is_object()) {
      auto qs = input.find("questions");
      if (qs != input.end() && qs->is_array() && !qs->empty()) {
        const auto& first = (*qs)[0];
        if (first.is_object()) {
          auto q = first.find("question");
          if (q != first.end() && q->is_string()) return truncate_80_chars_ellipsis(q->get_ref<const std::string&>());
        }
      }
    }
    return tool_input_summary(input);
  }
  if (spec_.name == "install_skill") {
    if (input.is_object()) {
      for (const char* key : {"name", "source"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) return truncate_80_chars_ellipsis(it->get_ref<const std::string&>());
      }
    }
    return tool_input_summary(input);
  }
  if (spec_.name == "bg_status") {
    auto it = input.is_object() ? input.find("task_id") : input.end();
    if (input.is_object() && it != input.end() && it->is_string()) return it->get<std::string>();
    return {};
  }
  if (spec_.summary_member) return tool_member_summary(input, *spec_.summary_member);
  return tool_input_summary(input);
}

ToolCallText BuiltinTool::call(nlohmann::json, const ToolContext&) const {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = not_available_text(spec_.name);
  return std::unexpected(std::move(e));
}

}  // namespace tevra::tools
