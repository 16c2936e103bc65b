/*
 * Turns a list of faults into terminal text: each fault becomes a few lines, a helper indents and
 * joins them, and the stop and go-on messages put their own words around that block.
 */
#include "core/config/file_faults.h"

namespace tevra::config {

std::vector<std::string> file_fault_lines(const std::vector<FileFault>& faults) {
  std::vector<std::string> out;
  for (const FileFault& f : faults) {
    out.push_back(f.path);
    out.push_back("  " + f.problem);
    // An empty consequence leaves the fault with two lines instead of three.
    if (!f.without.empty()) out.push_back("  without it: " + f.without);
  }
  return out;
}

namespace {

// Indents by two more blanks, so a path starts after two and its problem after four. Each line
// ends in a newline.
std::string listed(const std::vector<FileFault>& faults) {
  std::string text;
  for (const std::string& line : file_fault_lines(faults)) text += "  " + line + "\n";
  return text;
}

}  // namespace

std::string file_faults_stop_text(const std::vector<FileFault>& faults, bool headless, bool declined) {
  std::string text = faults.size() == 1 ? "pavix: a file pavix reads at start-up cannot be read:\n"
                                        : "pavix: files pavix reads at start-up cannot be read:\n";
  text += listed(faults);
  // Tested first, so a headless run gets this text whatever `declined` says.
  if (headless) {
    text +=
        "pavix: not started: a headless run does not go on without what the user wrote; fix the file (or move "
        "it away) and run again";
  } else if (declined) {
    text += "pavix: not started: fix the file (or move it away) and start again";
  } else {
    text +=
        "pavix: not started: fix the file (or move it away) and start again, or answer the start-up question in "
        "a terminal to go on without it";
  }
  return text;
}

std::string file_faults_notice(const std::vector<FileFault>& faults) {
  return "pavix: going on without files, or parts of files, that cannot be read (what cannot be read does not "
         "apply, and allow rules ask):\n" +
         listed(faults);
}

}  // namespace tevra::config
