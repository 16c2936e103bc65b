// Work a front end may leave running when the program ends: an agent that did not end within the
// time its front end gives it (its thread is detached and left to the process exit). While any such
// work is counted, the program ends without running static destructors (cli/main.cc): that work
// may still use what they would destroy.
#pragma once

namespace tevra::async {

// Counts one piece of such work from its construction until end() or its destruction.
class RunningAtExit {
 public:
  RunningAtExit();
  RunningAtExit(RunningAtExit&& other) noexcept;
  RunningAtExit& operator=(RunningAtExit&&) = delete;
  RunningAtExit(const RunningAtExit&) = delete;
  RunningAtExit& operator=(const RunningAtExit&) = delete;
  ~RunningAtExit();

  // No longer counted; later calls do nothing.
  void end();

 private:
  bool counted_ = true;
};

// Whether any counted work is still running.
bool work_running_at_exit();

}  // namespace tevra::async
