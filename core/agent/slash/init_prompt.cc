// The instructions `/init` hands to the model. Kept in a file of their own: they are long prose
// and change on their own schedule.
#include "core/agent/slash/reports.h"

namespace tevra::agent::slash {
namespace {

constexpr std::string_view kInitInstructions =
    R"(Set up a minimal AGENTS.md (and optionally personal memory, skills, and hooks) for this repo.

AGENTS.md is read at the start of every session in this repository. It should hold what a capable engineer new to the codebase could not work out quickly by reading it: the commands that build, test and lint, the conventions that are not obvious from the code, and the traps. Keep it short; every line costs context in every future session.

## Phase 1: Ask what to set up

Use `ask_user` with two questions in one call:

1. "Which memory files should I set up?" (header "Memory"), options:
   - "Project AGENTS.md": shared instructions checked into the repository.
   - "Personal memory": private notes in `.pavix/memory/local.md`, kept out of git.
   - "Both": project and personal.
   - "Neither": skip memory files.
2. "Should I also set up skills and hooks?" (header "Extras"), options:
   - "Skills + hooks"
   - "Skills only"
   - "Hooks only"
   - "Neither"

Remember the answers; later phases run only when they were chosen.

## Phase 2: Explore the codebase

Read before you write. Look at, at least:
- the top-level README and any CONTRIBUTING or docs folder;
- the build files (Makefile, CMakeLists.txt, package.json, pyproject.toml, Cargo.toml, go.mod, build.gradle and the like) and the scripts they call;
- the CI configuration (.github/workflows, .gitlab-ci.yml and similar): it shows the exact commands that must pass;
- formatter and linter configuration (.editorconfig, .clang-format, .prettierrc, ruff or eslint settings);
- an existing AGENTS.md, CLAUDE.md, .cursorrules or similar file, and `.pavix/` if it exists;
- a few representative source files and tests, to learn naming, error handling and test style.

Use the search and read tools; do not run long builds or test suites in this phase. Note what you could not determine.

## Phase 3: Fill in the gaps

Ask the user (with `ask_user`, at most three questions at a time) only about what the code does not answer: for example which test command is the usual one, which folders are generated, or rules the team follows that are not written down. Do not ask about things you can read.

Then draft what you intend to write and show it with `ask_user`, putting the draft into the option's `preview` field, so that the user can approve it, ask for changes or cancel. While drafting, keep a preference queue of what you learned, each entry tagged:
- hook: something that should happen automatically (a formatter after edits, a check before commits);
- skill: a repeated multi-step procedure (a release, a migration, adding an endpoint);
- note: a fact or rule for AGENTS.md or personal memory.

## Phase 4: Write AGENTS.md (if user chose project or both)

Write `AGENTS.md` at the repository root. Rules:
- Begin with the heading `# AGENTS.md` followed by one line saying what the repository is.
- At most 8 KB. Prefer commands and concrete rules over description.
- Sections, only when they have content: "Build and test" (exact commands, how to run one test), "Code style" (only what a linter does not enforce), "Architecture" (the few facts that save the most reading), "Gotchas".
- Never copy large parts of the README; link to it instead.
- If an AGENTS.md already exists, never overwrite it silently: show the proposed changes as a preview and merge only what the user approves.

## Phase 5: Write personal memory (if user chose personal or both)

Write `.pavix/memory/local.md` with the personal notes from the preference queue (preferred workflow, local paths, machine-specific commands). Add `.pavix/memory/local.md` to `.gitignore` (create the file if needed, and do not add the line twice). Never put secrets in it.

## Phase 6: Suggest and create skills (if user chose "Skills + hooks" or "Skills only")

From the skill entries of the preference queue and what you saw in the repository, suggest at most three skills with `ask_user` (multi-select). For each chosen one, create `.pavix/skills/<skill-name>/SKILL.md`:
- front matter with `name` (lower-case words joined by hyphens, the folder's name) and `description` (one sentence saying when to use it);
- a body under 64 KB with the steps, the exact commands and how to check the result.
Do not overwrite an existing skill folder.

## Phase 7: Set up hooks (if user chose "Skills + hooks" or "Hooks only")

From the hook entries of the preference queue, suggest hooks with `ask_user` and write the chosen ones into `.pavix/settings.json` (project) or `.pavix/settings.local.json` (personal). The schema:

```json
{
  "hooks": {
    "PostToolUse": [
      {
        "matcher": "edit_file|write_file",
        "hooks": [
          { "type": "command", "command": "make fmt", "timeout_ms": 60000 }
        ]
      }
    ]
  }
}
```

- Events: `PreToolUse`, `PostToolUse`, `PostToolUseFailure`, `Stop`, `SubagentStop`, `SessionStart`, `UserPromptSubmit`.
- `matcher` is a tool name, several names joined by "|", or empty for every tool.
- `type` is "command"; `command` runs in a shell; `timeout_ms` defaults to 60000.
- Validate every command with a dry run before writing it, and tell the user what it did.
- Merge into existing settings: never overwrite or remove existing entries.

## Phase 8: Summary and next steps

Tell the user, briefly:
- which files you created or changed;
- what you left out and why;
- how to change them later (edit the files, `/memory`, `/hooks`, `/skills`);
- one or two suggestions for what to add as the project evolves.
)";

}  // namespace

std::string init_prompt() {
  std::string out = "<command-name>init</command-name>\n\n";
  out += kInitInstructions;
  return out;
}

}  // namespace tevra::agent::slash
