// What a sed script does besides editing its stream: the commands it runs and the files it reads
// and writes.
// Used by the command forms (bash_forms.h) and the shell effects (bash_effects.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

// What one sed script does besides editing the stream: commands it runs (the e command, the e flag
// of s) and files it writes (w, W, the w flag of s). A script that cannot be read for sure counts
// as running a command.
struct SedEffects {
  bool runs_command = false;
  std::vector<std::string> writes;  // file names as written in the script
  std::vector<std::string> reads;   // files the r and R commands read, as written
};
SedEffects sed_script_effects(std::string_view script);

}  // namespace tevra::permissions
