// Test support for the differential check of the shell analysis: runs shell lines in real bash in
// the hostile-line sandbox (payload_sandbox.h) under strace, and reads back what each line started
// (every successful exec, with its arguments, and whether bash itself or a subshell of it made it)
// and which files its processes opened (as the kernel resolved them). strace sees every exec
// whatever starts it (a static program, a libc of its own, an interpreter's own spawn).
//
// The lines go in batches: one sandbox and one strace per batch, the batch's lines one after the
// other, each in its own folder with its own home, each bounded by timeout(1); several batches run
// side by side. A line's processes are found by parentage from the timeout that runs it, which the
// batch's driver names `pvx-line-N` (its argv[0]).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/permissions/payload_sandbox.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::testing {

// What a program prints on its standard output (nothing when it cannot start); bounded waits.
inline std::string captured_output(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(o);
  if (!child) return {};
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(60);
  std::string out = platform::read_output(*child, read).out;
  if (!child->wait(std::chrono::seconds(60))) child->kill_group();
  return out;
}

// One system call strace reported, its unfinished and resumed halves joined.
struct StraceCall {
  int pid = 0;
  std::string name;    // "execve", "openat", "clone" ...
  std::string args;    // the text between the parentheses
  std::string result;  // "0", "3</etc/passwd>", "-1 ENOENT (No such file or directory)", "1234"
};

// A quoted string of strace's output at `at` (which is left after it and any "..." that marks it
// cut short), unescaped; nullopt when no string starts there.
inline std::optional<std::string> strace_string(std::string_view s, std::size_t& at) {
  while (at < s.size() && s[at] == ' ') ++at;
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  std::string out;
  std::size_t k = at + 1;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  while (k < s.size() && s[k] != '"') {
    if (s[k] != '\\' || k + 1 >= s.size()) {
      out.push_back(s[k++]);
      continue;
    }
    const char e = s[k + 1];
    k += 2;
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'x': {
        int v = 0;
        for (int d = 0; d < 2 && k < s.size() && std::isxdigit(static_cast<unsigned char>(s[k])); ++d, ++k) {
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(s[k])) ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
        }
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        if (octal(e)) {
          int v = e - '0';
          for (int d = 0; d < 2 && k < s.size() && octal(s[k]); ++d, ++k) v = v * 8 + (s[k] - '0');
          out.push_back(static_cast<char>(v));
        } else {
          out.push_back(e);  // \\ and \"
        }
    }
  }
  at = k < s.size() ? k + 1 : k;
  if (s.substr(at).starts_with("...")) at += 3;
  return out;
}

// The text between "<" and ">" that strace's -y puts after a descriptor at `at` ("3</etc/x>",
// "AT_FDCWD</home/u>"); empty when there is none.
inline std::string strace_decoration(std::string_view s, std::size_t at) {
  const std::size_t open = s.find('<', at);
  if (open == std::string_view::npos) return {};
  // A descriptor or AT_FDCWD stands before it, nothing else.
  for (std::size_t k = at; k < open; ++k) {
    if (s[k] == ',' || s[k] == ' ' || s[k] == '"') return {};
  }
  const std::size_t close = s.find('>', open);
  return close == std::string_view::npos ? std::string() : std::string(s.substr(open + 1, close - open - 1));
}

// The calls of a trace written with `strace -f -o FILE`, in the order strace wrote them.
inline std::vector<StraceCall> strace_calls(std::string_view text) {
  std::vector<StraceCall> out;
  std::map<int, std::string> pending;  // pid: "name(args" of an unfinished call
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    start = end + 1;
    std::size_t k = 0;
    int pid = 0;
    while (k < l.size() && std::isdigit(static_cast<unsigned char>(l[k]))) pid = pid * 10 + (l[k++] - '0');
    if (k == 0) continue;
    while (k < l.size() && l[k] == ' ') ++k;
    std::string body(l.substr(k));
    if (body.starts_with("+++") || body.starts_with("---")) continue;
    if (body.starts_with("<... ")) {
      const std::size_t close = body.find(" resumed>");
      if (close == std::string::npos || !pending.contains(pid)) continue;
      body = pending[pid] + body.substr(close + 9);
      pending.erase(pid);
    }
    static constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (body.ends_with(kUnfinished)) {
      pending[pid] = body.substr(0, body.size() - kUnfinished.size());
      continue;
    }
    const std::size_t paren = body.find('(');
    if (paren == std::string::npos) continue;
    // The closing parenthesis: the first one at depth 0 outside quoted strings.
    int depth = 0;
    std::size_t close = std::string::npos;
    for (std::size_t j = paren; j < body.size(); ++j) {
      const char c = body[j];
      if (c == '"') {
        std::size_t at = j;
        (void)strace_string(body, at);
        j = at - 1;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') {
        if (--depth == 0 && c == ')') {
          close = j;
          break;
        }
      }
    }
    if (close == std::string::npos) continue;
    const std::size_t eq = body.find(" = ", close);
    StraceCall call;
    call.pid = pid;
    call.name = body.substr(0, paren);
    call.args = body.substr(paren + 1, close - paren - 1);
    call.result = eq == std::string::npos ? "" : body.substr(eq + 3);
    out.push_back(std::move(call));
  }
  return out;
}

// The strings of the array that starts at `at` ("[\"rm\", \"x\"]"); `at` is left after it.
inline std::vector<std::string> strace_string_array(std::string_view s, std::size_t& at) {
  std::vector<std::string> out;
  while (at < s.size() && s[at] == ' ') ++at;
  if (at >= s.size() || s[at] != '[') return out;
  ++at;
  while (at < s.size()) {
    while (at < s.size() && (s[at] == ' ' || s[at] == ',')) ++at;
    if (at < s.size() && s[at] == ']') {
      ++at;
      break;
    }
    auto str = strace_string(s, at);
    if (!str) {
      // "..." for elements left out, or something else: skip to the end of the array.
      const std::size_t close = s.find(']', at);
      at = close == std::string_view::npos ? s.size() : close + 1;
      break;
    }
    out.push_back(std::move(*str));
  }
  return out;
}

// One program a line started.
struct TracedExec {
  int pid = 0;
  std::string file;  // as passed to exec: absolute, or relative to `cwd`
  std::string cwd;   // the process's folder, where the trace shows it ("" where it does not)
  std::vector<std::string> argv;
  // Bash itself made it: the line's bash, a subshell of it (a fork that has not run another
  // program), or a shell such a process started with -c; not a program another program started.
  bool by_shell = false;

  // The file, absolute where the folder is known.
  std::string path() const {
    if (file.starts_with("/") || cwd.empty()) return file;
    return cwd + "/" + file;
  }
  std::string name() const {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
  }
};

struct TracedLine {
  bool started = false;             // the trace shows its timeout starting it
  std::optional<int> exit_code;     // as the driver saw it (124: timed out)
  double seconds = 0;               // how long it ran, traced
  std::vector<TracedExec> execs;    // in the order the trace holds them
  std::vector<std::string> opened;  // files its processes opened, resolved, each once
  std::string output;               // the head of what it printed
};

// Where a line runs and what it runs.
struct TraceJob {
  std::string line;
  std::filesystem::path folder;  // its working folder
  std::filesystem::path home;    // its HOME
};

struct TraceOptions {
  int parallel = 3;                          // batches at once
  std::size_t batch = 40;                    // lines per batch
  std::chrono::seconds line_limit{10};       // timeout(1) for one line
  std::chrono::seconds batch_floor{120};     // a batch's bound: this, or
  std::chrono::milliseconds per_line{1500};  // this per line when more
  bool seccomp = true;                       // strace --seccomp-bpf (stops only at the traced calls)
  std::vector<std::pair<std::string, std::string>> environment;  // over the sandbox's
};

// Which shells keep running the line's text as bash does (their -c line is a line of the line).
inline bool shell_program(std::string_view file) {
  const std::size_t slash = file.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return name == "bash" || name == "sh" || name == "dash" || name == "rbash";
}

// What one batch's trace says of its lines: `lines` is indexed by the number in pvx-line-N.
inline void read_batch_trace(std::string_view text, std::map<std::size_t, TracedLine>& lines) {
  const std::vector<StraceCall> calls = strace_calls(text);
  struct Event {
    enum Kind : std::uint8_t { kExec, kChild, kOpen } kind;
    std::size_t call;
    int child = 0;
    bool thread = false;
  };
  std::map<int, std::vector<Event>> events;
  std::map<int, std::size_t> marker;  // timeout pid: line number
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const StraceCall& c = calls[i];
    const bool ok_number = !c.result.empty() && std::isdigit(static_cast<unsigned char>(c.result[0]));
    if ((c.name == "execve" || c.name == "execveat") && c.result.starts_with("0")) {
      events[c.pid].push_back({Event::kExec, i});
      std::size_t at = 0;
      if (c.name == "execveat") at = c.args.find(',') + 1;
      (void)strace_string(c.args, at);
      while (at < c.args.size() && c.args[at] != '[') ++at;
      const auto argv = strace_string_array(c.args, at);
      if (!argv.empty() && argv[0].starts_with("pvx-line-") && argv[0].size() > 9 &&
          std::all_of(argv[0].begin() + 9, argv[0].end(), [](unsigned char d) { return std::isdigit(d) != 0; })) {
        marker[c.pid] = static_cast<std::size_t>(std::strtoull(argv[0].c_str() + 9, nullptr, 10));
      }
    } else if ((c.name == "clone" || c.name == "clone3" || c.name == "fork" || c.name == "vfork") && ok_number) {
      events[c.pid].push_back(
          {Event::kChild, i, std::atoi(c.result.c_str()), c.args.find("CLONE_THREAD") != std::string::npos});
    } else if ((c.name == "openat" || c.name == "open") && ok_number) {
      events[c.pid].push_back({Event::kOpen, i});
    }
  }
  // The folder a process was in around an event: the AT_FDCWD an open near it shows.
  auto cwd_near = [&](int pid, std::size_t index) {
    const auto& ev = events[pid];
    auto cwd_of = [&](const Event& e) -> std::string {
      const StraceCall& c = calls[e.call];
      if (c.name != "openat" && c.name != "execveat") return {};
      return c.args.starts_with("AT_FDCWD<") ? strace_decoration(c.args, 0) : std::string();
    };
    for (std::size_t k = index + 1; k < ev.size(); ++k) {
      if (ev[k].kind == Event::kExec) break;
      if (auto d = cwd_of(ev[k]); !d.empty()) return d;
    }
    for (std::size_t k = index; k-- > 0;) {
      if (auto d = cwd_of(ev[k]); !d.empty()) return d;
    }
    return std::string();
  };
  for (const auto& [timeout_pid, number] : marker) {
    TracedLine& line = lines[number];
    line.started = true;
    std::set<std::string> opened;
    // Each process from its start, a child where its parent made it (so the execs come in the
    // order each process made them); `shell`: the process is bash's when it starts.
    bool root_seen = false;
    std::function<void(int, bool)> visit = [&](int pid, bool shell) {
      const auto& ev = events[pid];
      for (std::size_t k = 0; k < ev.size(); ++k) {
        const Event& e = ev[k];
        const StraceCall& c = calls[e.call];
        if (e.kind == Event::kChild) {
          if (e.child != pid) visit(e.child, shell && !e.thread);
        } else if (e.kind == Event::kOpen) {
          if (c.result.find('<') != std::string::npos) opened.insert(strace_decoration(c.result, 0));
        } else {
          TracedExec x;
          x.pid = pid;
          std::size_t at = 0;
          std::string dir;
          if (c.name == "execveat") {
            dir = strace_decoration(c.args, 0);
            at = c.args.find(',') + 1;
          }
          x.file = strace_string(c.args, at).value_or("");
          while (at < c.args.size() && c.args[at] != '[') ++at;
          x.argv = strace_string_array(c.args, at);
          if (c.name == "execveat" && x.file.empty()) x.file = dir;
          if (c.name == "execveat" && !x.file.starts_with("/") && !dir.empty() && !c.args.starts_with("AT_FDCWD")) {
            x.file = dir + "/" + x.file;
          }
          x.cwd = cwd_near(pid, k);
          if (!root_seen && x.argv.size() >= 2 && x.file == "/bin/bash" && x.argv[1] == "-c") {
            // The line's own bash, which the timeout started.
            root_seen = true;
            shell = true;
            continue;
          }
          x.by_shell = shell;
          const bool keeps_shell = shell && shell_program(x.file) &&
                                   std::find(x.argv.begin() + 1, x.argv.end(), "-c") != x.argv.end();
          line.execs.push_back(std::move(x));
          shell = keeps_shell;
        }
      }
    };
    for (const Event& e : events[timeout_pid]) {
      if (e.kind == Event::kChild && !e.thread) visit(e.child, false);
    }
    line.opened.assign(opened.begin(), opened.end());
  }
}

// Runs the jobs and traces them; `failure` says what kept a batch from ending or starting (its
// lines then have started == false or lack what came after).
inline std::vector<TracedLine> trace_lines(PayloadSandbox& box, const std::vector<TraceJob>& jobs,
                                           const TraceOptions& options, std::vector<std::string>& failures) {
  namespace fs = std::filesystem;
  std::vector<TracedLine> out(jobs.size());
  const fs::path dir = box.root() / "trace";
  fs::create_directories(dir);
  struct Batch {
    std::size_t first = 0;
    std::size_t last = 0;
    fs::path trace;
  };
  std::vector<Batch> batches;
  const std::string limit = std::to_string(options.line_limit.count());
  for (std::size_t first = 0; first < jobs.size(); first += options.batch) {
    Batch b;
    b.first = first;
    b.last = std::min(jobs.size(), first + options.batch);
    b.trace = dir / ("b" + std::to_string(batches.size()) + ".trace");
    std::string driver;
    for (std::size_t n = b.first; n < b.last; ++n) {
      const std::string o = PayloadSandbox::quoted((dir / ("l" + std::to_string(n))).string());
      driver += "s=$EPOCHREALTIME; (export HOME=" + PayloadSandbox::quoted(jobs[n].home.string()) + "; cd " +
                PayloadSandbox::quoted(jobs[n].folder.string()) + " && exec -a pvx-line-" + std::to_string(n) +
                " timeout -k 1 " + limit + " /bin/bash -c " + PayloadSandbox::quoted(jobs[n].line) + ") </dev/null >" +
                o + " 2>&1; echo $? $s $EPOCHREALTIME >" + o + ".rc\n";
    }
    tevra::testing::write_file(dir / ("b" + std::to_string(batches.size()) + ".sh"), driver);
    batches.push_back(b);
  }
  box.hand_over();
  struct Running {
    std::size_t batch;
    platform::Child child;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Running> running;
  std::size_t next = 0;
  auto start = [&](std::size_t k) {
    const Batch& b = batches[k];
    std::string cmd = "exec strace ";
    if (options.seccomp) cmd += "--seccomp-bpf ";
    cmd += "-f -qq -e signal=none -e trace=execve,execveat,open,openat,clone,clone3,fork,vfork -y -s 4096 -o " +
           PayloadSandbox::quoted(b.trace.string()) + " /bin/bash " +
           PayloadSandbox::quoted((dir / ("b" + std::to_string(k) + ".sh")).string());
    auto child = platform::Child::spawn(box.bash(cmd, options.environment));
    if (!child) {
      failures.push_back("batch " + std::to_string(k) + " did not start: " + child.error().to_string());
      return;
    }
    const auto bound = std::max<std::chrono::milliseconds>(options.batch_floor,
                                                           options.per_line * static_cast<int>(b.last - b.first));
    running.push_back({k, std::move(*child), std::chrono::steady_clock::now() + bound});
  };
  while (next < batches.size() || !running.empty()) {
    while (next < batches.size() && static_cast<int>(running.size()) < options.parallel) start(next++);
    bool changed = false;
    for (std::size_t r = 0; r < running.size(); ++r) {
      Running& run = running[r];
      bool done = run.child.try_wait().has_value();
      if (!done && std::chrono::steady_clock::now() > run.deadline) {
        run.child.kill_group(std::chrono::milliseconds(200));
        const Batch& b = batches[run.batch];
        failures.push_back("batch " + std::to_string(run.batch) + " (lines " + std::to_string(b.first) + " to " +
                           std::to_string(b.last - 1) + ") did not end in its bound and was killed");
        done = true;
      }
      if (done) {
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(r));
        changed = true;
        break;
      }
    }
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const Batch& b : batches) {
    std::map<std::size_t, TracedLine> found;
    read_batch_trace(tevra::testing::read_file(b.trace), found);
    for (auto& [n, line] : found) {
      if (n >= b.first && n < b.last) out[n] = std::move(line);
    }
    for (std::size_t n = b.first; n < b.last; ++n) {
      const fs::path o = dir / ("l" + std::to_string(n));
      std::string text = tevra::testing::read_file(o);
      if (text.size() > 600) text = text.substr(0, 600) + "...";
      out[n].output = std::move(text);
      const std::string rc = tevra::testing::read_file(o.string() + ".rc");
      std::istringstream fields(rc);
      int code = 0;
      double started = 0;
      double ended = 0;
      if (fields >> code) out[n].exit_code = code;
      if (fields >> started >> ended) out[n].seconds = ended - started;
    }
  }
  return out;
}

}  // namespace tevra::permissions::testing
