// The process entry: runs the program and turns its result into the exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "core/host/project_channel.h"

int main(int argc, char** argv) {
  // Before anything is opened: the host's project channel descriptor is kept only when it was
  // really inherited, and no child inherits it from us.
  tevra::host::project_channel_take_over();
  const std::vector<std::string> args(argv, argv + argc);
  const tevra::cli::RunResult result = tevra::cli::run_main(args);
  if (result) return *result;
  const std::string text = result.error().to_string() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}
