// A file pavix reads at start-up that cannot be read as what it should be (settings, MCP servers,
// plugins, sign-ins, trusted folders), or a part of one (a rule that does not parse): what it is,
// where, what is wrong with it (with its line and column where the reader gives them), and what a
// session without it lacks. The start-up check gathers them; the headless road stops on them and
// the interactive front ends ask whether to go on without them, with the texts below.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tevra::config {

struct FileFault {
  std::string path;     // the file, as shown
  std::string problem;  // the reader's message (position included where it gives one)
  std::string without;  // what is not used when the session goes on without the file
  bool operator==(const FileFault&) const = default;
};

// The question's fixed texts, shared by the UI's box and the REPL.
inline constexpr std::string_view kFileFaultsTitle = "配置文件无法读取";
inline constexpr std::string_view kFileFaultsIntro =
    "以下文件（或其中的部分）无法读取；不使用它们继续，则无法读取的规则、钩子或服务器本次会话都不生效，"
    "其余设置中的允许规则也不生效（相应调用会询问）：";
inline constexpr std::string_view kFileFaultsAsk = "不使用这些文件继续吗？";
inline constexpr std::string_view kFileFaultsGoOn = "不使用这些文件，继续本次会话";
inline constexpr std::string_view kFileFaultsQuit = "退出，先修复文件";

enum class FileFaultsAnswer : std::uint8_t { kGoOn, kQuit };

// Each fault on its lines: "<path>", "  <problem>", "  without it: <what>".
std::vector<std::string> file_fault_lines(const std::vector<FileFault>& faults);

// What a start that does not go on prints on standard error: the faults and how to go on.
// `declined`: the user was asked and chose to leave, so the question is not offered again.
std::string file_faults_stop_text(const std::vector<FileFault>& faults, bool headless, bool declined = false);

// What a start that goes on without the files prints on standard error (it stays in view after
// the full-screen UI ends).
std::string file_faults_notice(const std::vector<FileFault>& faults);

}  // namespace tevra::config
