// Drives the project channel as the program does: takes the descriptor over first thing, then
// runs the actions given as arguments. Usage: project_channel_driver <dir> <action>...
//   send:<key>       send a selection; "send <error or ok>" goes to <dir>/result
//   late:<fd>        after the take-over, put a fresh pipe's write end at <fd>; after the
//                    other actions "late <n>" reports the bytes that reached it
//   fill             fill the channel's pipe until it takes no more (nobody reads it)
//   spawn-sleep      start `sleep 30` without waiting for it; "sleep <pid>" goes to the result
// Logs (warnings and above) go to <dir>/log.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/host/project_channel.h"
#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"

extern char** environ;

int main(int argc, char** argv) {
  tevra::host::project_channel_take_over();
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  auto out = tevra::log::LogOutput::open_append(dir + "/log", tevra::log::Filter::default_filter());
  if (!out) return 3;
  std::vector<std::unique_ptr<tevra::log::LogOutput>> outputs;
  outputs.push_back(std::move(*out));
  tevra::log::install_dispatcher(std::make_unique<tevra::log::Dispatcher>(std::move(outputs)));
  std::ofstream result(dir + "/result");

  int late_read = -1;
  for (int i = 2; i < argc; ++i) {
    const std::string action = argv[i];
    if (action.starts_with("send:")) {
      auto error = tevra::host::send_space_selection(action.substr(5));
      result << "send " << (error ? *error : "ok") << "\n";
    } else if (action.starts_with("late:")) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 4;
      ::dup2(fds[1], std::atoi(action.c_str() + 5));
      ::close(fds[1]);
      late_read = fds[0];
    } else if (action == "fill") {
      const char* fd = std::getenv("PAVIX_PROJECT_CHANNEL_FD");
      const std::string proc = std::string("/proc/self/fd/") + (fd ? fd : "");
      const int w = ::open(proc.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      const std::string chunk(4096, 'x');
      while (w >= 0 && ::write(w, chunk.data(), chunk.size()) > 0) {
      }
      if (w >= 0) ::close(w);
    } else if (action == "spawn-sleep") {
      pid_t pid = 0;
      char sleep_name[] = "sleep";
      char seconds[] = "30";
      char* args[] = {sleep_name, seconds, nullptr};
      if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) != 0) return 5;
      result << "sleep " << pid << "\n";
    }
  }
  if (late_read >= 0) {
    char buf[4096];
    const ssize_t n = ::read(late_read, buf, sizeof buf);
    result << "late " << (n > 0 ? n : 0) << "\n";
  }
  return 0;
}
