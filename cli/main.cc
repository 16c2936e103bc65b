// The process entry: runs the program and turns its result into the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "core/async/running_at_exit.h"
#include "core/host/project_channel.h"
#include "core/platform/process_keeper.h"

int main(int argc, char** argv) {
  // A keeper of a background command is this executable started again: it does that alone.
  if (tevra::platform::is_process_keeper_call(argc, argv)) return tevra::platform::process_keeper_main(argc, argv);
  tevra::platform::use_this_executable_as_process_keeper();
  // Before anything is opened: the host's project channel descriptor is kept only when it was
  // really inherited, and no child inherits it from us.
  tevra::host::project_channel_take_over();
  const std::vector<std::string> args(argv, argv + argc);
  const tevra::cli::RunResult result = tevra::cli::run_main(args);
  int code = 1;
  if (result) {
    code = *result;
  } else {
    const std::string text = result.error().to_string() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // An agent its front end stopped waiting for may still be running (a hook it waits on, say):
  // the program ends without destroying its statics, which that agent may still be using.
  if (tevra::async::work_running_at_exit()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
