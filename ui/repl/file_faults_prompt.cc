/*
 * Prints the unreadable files and a two-way choice as one block, then reads up to three answers
 * straight from the descriptor. Going on needs an explicit "1"; every other way out of the loop
 * quits, so a closed or garbled input cannot start the program without those files.
 */
#include "ui/repl/file_faults_prompt.h"

#include <fmt/format.h>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "ui/repl/prompts.h"

namespace tevra::repl {

namespace {
constexpr int kFileFaultsAttempts = 3;
}  // namespace

config::FileFaultsAnswer repl_ask_file_faults(const std::vector<config::FileFault>& faults, int input_fd,
                                              ReplOutput& out) {
  std::string form = fmt::format("{}\n{}\n", config::kFileFaultsTitle, config::kFileFaultsIntro);
  for (const std::string& line : config::file_fault_lines(faults)) form += "  " + line + "\n";
  form += fmt::format("{}\n  1) {}\n  2) {}\n", config::kFileFaultsAsk, config::kFileFaultsGoOn,
                      config::kFileFaultsQuit);
  out.err(form);
  for (int attempt = 1; attempt <= kFileFaultsAttempts; ++attempt) {
    out.err("> 输入数字：");
    out.flush_err();
    const std::optional<std::string> line = read_descriptor_line(input_fd);
    if (!line) return config::FileFaultsAnswer::kQuit;
    const std::string_view answer = base::trim_ws(*line);
    if (answer == "1") return config::FileFaultsAnswer::kGoOn;
    if (answer == "2" || base::ascii_iequals(answer, "cancel")) return config::FileFaultsAnswer::kQuit;
    // The third invalid answer gets no retry message, since the loop ends there and the function
    // quits.
    if (attempt < kFileFaultsAttempts) out.err("[error] invalid selection; try again or type cancel\n");
  }
  return config::FileFaultsAnswer::kQuit;
}

}  // namespace tevra::repl
