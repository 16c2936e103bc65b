/*
 * Builds section lists from small hand-made settings rooted in temporary folders, and checks their
 * names, their order and parts of their text. Two tests mark the ends of the range: bare settings
 * with a prompt override, and settings that switch on every optional section. The other two check
 * the heading order of the default base prompt and sample rows of the cut-off lookup. Section
 * texts are reached by position, so a new section shifts the indexes used after the name lists.
 */
#include "core/prompt/system_prompt.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::prompt {
namespace {

std::vector<std::string> names(const std::vector<PromptSection>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.name);
  return out;
}

// Settings with only a working folder. The outer optional of shell is set and the inner one is
// empty, which means a missing SHELL; leaving the outer one unset would let the environment of the
// test machine into the result.
SystemPromptInputs bare(const fs::path& wd) {
  SystemPromptInputs in;
  in.working_dir = wd;
  in.shell = std::optional<std::string>();  // no SHELL
  return in;
}

TEST(SystemPrompt, DefaultSectionListAndOverride) {
  testing::TempDir t;
  auto in = bare(t.path());
  auto s = system_prompt_sections(in);
  EXPECT_EQ(names(s), (std::vector<std::string>{"env info", "session guidance", "plan mode hint", "proactive intent",
                                                "perseverance", "confidentiality", "tool result lifecycle"}));
  // Session guidance: head, the shell line, the task line and the edit-tools line.
  EXPECT_TRUE(s[1].text.starts_with("## 会话专属指引\n\n"));
  // Two newlines belong to the heading and its blank line, and one to each of the three guidance
  // lines.
  EXPECT_EQ(std::count(s[1].text.begin(), s[1].text.end(), '\n'), 2 + 3);
  EXPECT_NE(s[0].text.find(" - 平台：linux\n"), std::string::npos);
  EXPECT_NE(s[0].text.find(" - 是否 git 仓库：false\n"), std::string::npos);
  // The section list is not empty here, yet the text is none: with no base prompt, override or
  // other request, the fixed sections alone do not make a prompt.
  EXPECT_FALSE(system_prompt_text(in).has_value());  // nothing asks for a prompt

  in.base_prompt = "X";
  in.prompt_override = true;
  // An override replaces the whole list, environment and guidance sections included. A single
  // section is joined without a separator, so the text is exactly "X".
  auto only = system_prompt_sections(in);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0], (PromptSection{"system_base", "X"}));
  EXPECT_EQ(system_prompt_text(in), "X");
}

TEST(SystemPrompt, EveryOptionalSectionInOrder) {
  testing::TempDir t;
  const fs::path wd = t / "wt";
  fs::create_directories(wd);
  // A linked git worktree has a .git file with a gitdir line where a main checkout has a folder,
  // so the environment text must report both a repository and a worktree.
  testing::write_file(wd / ".git", "gitdir: x\n");
  // The first file lies under the working folder and is named relative to it; the second lies
  // outside and keeps its full path. Its managed scope also selects the managed wording of the
  // preamble.
  std::vector<MemoryFile> mem = {{wd / "AGENTS.md", MemoryScope::kProject, "p", 1, {}},
                                 {t / "m" / "AGENTS.md", MemoryScope::kManaged, "m", 1, {}}};
  auto in = bare(wd);
  in.base_prompt = "base";
  // Mixed case and a trailing suffix: the cut-off lookup must still find the row that gives March
  // 2025.
  in.model = "Claude-Opus-4-1-x";
  in.shell = std::optional<std::string>("/usr/bin/zsh");
  in.memory_files = mem;
  in.tool_discovery = true;
  in.has_dispatch = true;
  in.scratchpad = t / "scratch";
  in.mcp_instructions = {{"srv", "  use it well\n\n\n"}};
  in.added_roots = std::vector<fs::path>{t / "extra"};
  auto s = system_prompt_sections(in);
  EXPECT_EQ(names(s), (std::vector<std::string>{"system_base", "env info", "memory preamble", "memory: AGENTS.md",
                                                "memory: " + (t / "m" / "AGENTS.md").native(), "discovery hint",
                                                "session guidance", "plan mode hint", "proactive intent",
                                                "perseverance", "confidentiality", "tool result lifecycle",
                                                "scratchpad", "mcp instructions", "workspace roots"}));
  const auto& env = s[1].text;
  EXPECT_NE(env.find("git worktree"), std::string::npos);
  EXPECT_NE(env.find(" - 是否 git 仓库：true\n"), std::string::npos);
  EXPECT_NE(env.find(" - Shell：zsh\n"), std::string::npos);
  EXPECT_NE(env.find(" - 知识截止：March 2025\n"), std::string::npos);
  EXPECT_EQ(s[2].text, prompt_text::kMemoryPreambleManaged);
  // The same count as for the bare settings, with three more guidance lines brought in by the
  // fuller ones.
  EXPECT_EQ(std::count(s[6].text.begin(), s[6].text.end(), '\n'), 2 + 6);
  // The leading spaces and trailing newlines of the server's instructions are trimmed.
  EXPECT_EQ(s[13].text,
            "# MCP 服务器使用说明\n\n以下 MCP 服务器提供了如何使用其工具与资源的说明：\n\n## srv\nuse it well");
  EXPECT_EQ(s[14].text, "## 工作区根目录\n\n你可以在以下任一根目录下读写文件：\n- " + wd.native() + " （主）\n- " +
                            (t / "extra").native() + "\n");

  // Workspace roots come last, so without them the list ends at the MCP section.
  in.added_roots = std::nullopt;  // a poisoned lock leaves the section out
  EXPECT_EQ(system_prompt_sections(in).back().name, "mcp instructions");
}

TEST(SystemPrompt, DefaultBasePromptHeadings) {
  const std::string p = default_base_prompt("/w", "2026-01-02");
  EXPECT_TRUE(p.starts_with("你是Ostrel Pavix，coding agent。工作目录：/w。今天：2026-01-02。\n\n## 语言要求\n"));
  std::size_t at = 0;
  for (const char* h : {"## 语言要求", "## 工作原则", "## 回复风格", "## 解决环境 / 依赖问题", "## 长程任务管理",
                        "## 高效工具使用", "## 工具约定", "## 项目记忆", "## 底线"}) {
    // Each search starts where the previous heading was found, so a heading that is present but
    // out of order fails too.
    auto found = p.find(h, at);
    ASSERT_NE(found, std::string::npos) << h;
    at = found;
  }
}

TEST(SystemPrompt, KnowledgeCutoffRowsInTableOrder) {
  struct Case {
    const char* model;
    const char* cutoff;
  };
  // Both deepseek ids begin with "deepseek-v3" but need different dates, so a row matching both
  // must come after the v3.2 one. A null cutoff marks an id that no row may match.
  const Case cases[] = {{"deepseek-v3.2-chat", "March 2025"},
                        {"deepseek-v3-0324", "July 2024"},
                        {"claude-sonnet-4-5", "April 2025"},
                        {"qwen3-coder-plus", "June 2025"},
                        {"gpt-unknown", nullptr}};
  for (const auto& c : cases) {
    auto got = knowledge_cutoff(c.model);
    if (c.cutoff) {
      EXPECT_EQ(got, std::optional<std::string_view>(c.cutoff)) << c.model;
    } else {
      EXPECT_FALSE(got.has_value()) << c.model;
    }
  }
}

}  // namespace
}  // namespace tevra::prompt
