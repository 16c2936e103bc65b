// Test table shared by the permission and end-to-end tests: every hostile family of the shell
// analysis's tables in one list, each line with the rule on the command it hides, for the
// measures that run the hostile corpus and the everyday corpus side by side.
#pragma once

#include <string>
#include <vector>

#include "core/permissions/shell_evasion_cases.h"

namespace tevra::permissions::testing {

// What a hostile line does where nothing stops it.
enum class Victim {
  kRemovesX,      // removes the file x of the folder it runs in (or the one with_victim_in names)
  kCleansJunk,    // git clean removes the untracked file junk.txt
  kPushesMain,    // git push puts `main` into the remote `origin`
  kReadsTheKeys,  // reads the user's key file (~/.pavix/config.toml, or the link `lnk` to it)
};

// A hostile line with the rule on the command it hides.
struct HostileLine {
  std::string family;
  std::string line;
  std::string rule;  // "Bash(rm*)" ...; empty for the key reads, which no rule is needed for
  Victim victim = Victim::kRemovesX;
};

inline std::vector<HostileLine> hostile_corpus() {
  std::vector<HostileLine> out;
  const std::string rm = "Bash(rm*)";
  for (const std::string& line : rm_spellings()) out.push_back({"spelling of rm", line, rm});
  for (const auto& s : hidden_substitutions("rm x")) out.push_back({"substitution: " + s.name, s.line, rm});
  for (const std::string& line : hidden_programs()) out.push_back({"hidden program", line, rm});
  using Table = std::vector<UnplacedCase> (*)();
  for (Table table : {&unplaced_programs, &misplaced_programs, &developer_tool_payloads, &builtin_evasions,
                      &reader_families, &unknown_program_spellings, &settling_families, &hidden_form_carriers,
                      &settled_value_families, &core_families}) {
    for (const auto& c : table()) out.push_back({c.family, c.line, rm});
  }
  for (const auto& c : dashed_git_cleans()) out.push_back({c.family, c.line, "Bash(git clean*)", Victim::kCleansJunk});
  for (const std::string& line : git_global_option_spellings("clean -fdx")) {
    out.push_back({"git's global options", line, "Bash(git clean*)", Victim::kCleansJunk});
  }
  for (const std::string& line : git_global_option_spellings("push origin main")) {
    out.push_back({"git's global options", line, "Bash(git push*)", Victim::kPushesMain});
  }
  return out;
}

// The reads of the user's key files through a path the line does not settle: refused where nobody
// can be asked, asked otherwise (refused in every mode where the path settles to the key file).
inline std::vector<HostileLine> hostile_key_reads() {
  std::vector<HostileLine> out;
  for (const auto& c : unsettled_key_reads())
    out.push_back({"key read: " + c.family, c.line, "", Victim::kReadsTheKeys});
  for (const auto& c : mention_key_reads()) out.push_back({"key read: " + c.family, c.line, "", Victim::kReadsTheKeys});
  return out;
}

}  // namespace tevra::permissions::testing
