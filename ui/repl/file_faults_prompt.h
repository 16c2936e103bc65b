// The line-mode question of a start that found files it cannot read: the files with what is wrong
// with each, and whether to go on without them. Asked before the REPL and its input thread exist,
// by the interactive start when the full-screen UI cannot run.
#pragma once

#include <vector>

#include "core/config/file_faults.h"
#include "ui/repl/output.h"

namespace tevra::repl {

// On the people stream; the answer is read straight from `input_fd`, taking nothing past its
// line. "1" goes on; "2", the cancel word, the end of input or a third invalid answer quits.
config::FileFaultsAnswer repl_ask_file_faults(const std::vector<config::FileFault>& faults, int input_fd,
                                              ReplOutput& out);

}  // namespace tevra::repl
