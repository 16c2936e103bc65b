// Search speed: the grep tool beside rg.
// - A generated tree of 100,000 tiny files, for a rare literal over the whole tree and for a regex
//   under one folder. Counters: "rg_ms" (rg with its default threads), "rg_j1_ms" (rg on one
//   thread), and the ratios of the tool's time to each.
// - Real trees copied into a temporary folder at bench time: the system's C headers
//   (/usr/include) and a documentation tree (parts of /usr/share plus one 76 MB text file made
//   from them), each searched for a literal, an alternation and a case-insensitive word. The tool
//   and rg run interleaved on the same patterns; the figures are medians. Counters: "tool_ms",
//   "rg_ms", "ratio_vs_rg" (wall time), "tool_cpu_ms", "rg_cpu_ms", "tool_peak_mib" (this
//   process's peak RSS during the call, its high-water mark reset before it; "tool_base_mib" is
//   the RSS the call began with), "rg_peak_mib" (rg's own figure, which counts the RSS of this
//   process at the fork as well), "files" (matching files) and "mismatch" (files one side lists
//   and the other does not, beyond those holding a NUL byte, where the two decide "binary"
//   differently: the tool by the first block, rg anywhere in the file; those are "binary_diffs").
// - The walk alone over each real tree beside `rg --files`: "walk_ms", "rg_files_ms".
// - A search under the default limits (20 files, 50 results), as the model's calls mostly run,
//   which ends at the 21st matching file: "tool_ms", "tool_cpu_ms", "tool_peak_mib" (rg, which
//   has no such limit, is not run).
// The tool's limits are raised through the configuration so that neither side stops early.
// rg must be on PATH; without it the rg counters stay 0. PAVIX_SEARCH_BENCH_TREES keeps the real
// trees in a folder of one's choice between runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/channel.h"
#include "core/tools/search/search_tools.h"
#include "core/tools/search/walk.h"

namespace {

namespace fs = std::filesystem;
using namespace tevra;

constexpr int kTop = 10;
constexpr int kMid = 100;
constexpr int kFiles = 100;  // 10 * 100 * 100 = 100,000 files

// A temporary folder, removed at exit; root() is empty when it could not be made.
class TempTree {
 public:
  explicit TempTree(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = fs::canonical(pattern);
  }
  ~TempTree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const fs::path& root() const { return root_; }

 protected:
  fs::path root_;
};

// The generated tree, made once for the whole run.
class Tree : public TempTree {
 public:
  Tree() : TempTree("pavix-search-bench") {
    if (root_.empty()) return;
    std::mt19937 rng(42);
    int n = 0;
    for (int t = 0; t < kTop; ++t) {
      for (int m = 0; m < kMid; ++m) {
        const fs::path dir = root_ / ("d" + std::to_string(t)) / ("m" + std::to_string(m));
        fs::create_directories(dir);
        for (int f = 0; f < kFiles; ++f, ++n) {
          std::string text;
          for (int line = 0; line < 12; ++line) {
            switch (rng() % 4) {
              case 0:
                text += "    let value_" + std::to_string(line) + " = compute(" + std::to_string(rng() % 1000) + ");\n";
                break;
              case 1: text += "}\n"; break;
              case 2: text += "fn helper_" + std::to_string(rng() % 10000) + "(x: u32) -> u32 {\n"; break;
              default: text += "    // note " + std::to_string(rng()) + " about the code above\n"; break;
            }
          }
          if (n % 10007 == 0) text += "    let marker = \"qzxv_rare_token\";\n";
          if (rng() % 100 == 0) text += "pub fn handle_request_" + std::to_string(f) + "(req: &Request) {}\n";
          std::ofstream(dir / ("f" + std::to_string(f) + ".rs"), std::ios::binary) << text;
        }
      }
    }
  }
};

const Tree& tree() {
  static Tree t;
  return t;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool have_rg() {
  static const bool ok = std::system("rg --version >/dev/null 2>&1") == 0;
  return ok;
}

// `args` go after "rg -l" with the tree as the working folder; the output is dropped.
double rg_seconds(const std::string& args) {
  const std::string cmd = "cd '" + tree().root().native() + "' && rg -l " + args + " >/dev/null 2>&1";
  return seconds_of([&] { (void)std::system(cmd.c_str()); });
}

void run_case(benchmark::State& state, const nlohmann::json& input, const std::string& rg_args) {
  if (tree().root().empty()) {
    state.SkipWithError("could not make the tree");
    return;
  }
  async::Channel<protocol::AgentEvent> events(1024);
  tools::ToolContext ctx;
  ctx.working_dir = tree().root();
  ctx.tool_call_id = "bench";
  ctx.events = events.sender;
  ctx.repo_search.repo_root_fail_fast = false;
  ctx.repo_search.walk.max_entries = 0;
  ctx.repo_search.walk.deadline_ms = 0;
  ctx.repo_search.grep.max_files = 1'000'000;
  ctx.repo_search.grep.max_result_bytes = 1ull << 30;
  auto grep = tools::make_grep_tool();
  double tool_total = 0;
  double rg_total = 0;
  double rg_j1_total = 0;
  for (auto _ : state) {
    double tool_s = 0;
    tool_s = seconds_of([&] {
      auto r = grep->call(input, ctx);
      if (!r) state.SkipWithError(r.error().message.c_str());
      benchmark::DoNotOptimize(r);
    });
    while (events.receiver.try_recv()) {
    }
    state.SetIterationTime(tool_s);
    tool_total += tool_s;
    if (have_rg()) {
      rg_total += rg_seconds(rg_args);
      rg_j1_total += rg_seconds("-j1 " + rg_args);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rg_ms"] = rg_total / n * 1000;
  state.counters["rg_j1_ms"] = rg_j1_total / n * 1000;
  state.counters["ratio_vs_rg"] = rg_total > 0 ? tool_total / rg_total : 0;
  state.counters["ratio_vs_rg_j1"] = rg_j1_total > 0 ? tool_total / rg_j1_total : 0;
}

void BM_GrepRareLiteral100kFiles(benchmark::State& state) {
  run_case(state, {{"pattern", "qzxv_rare_token"}, {"head_limit", 0}}, "qzxv_rare_token");
}
BENCHMARK(BM_GrepRareLiteral100kFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GrepRegexUnderPath(benchmark::State& state) {
  run_case(state, {{"pattern", "fn\\s+handle_\\w+\\("}, {"path", "d3"}, {"head_limit", 0}},
           "'fn\\s+handle_\\w+\\(' d3");
}
BENCHMARK(BM_GrepRegexUnderPath)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- real trees -------------------------------------------------------------------------------

enum class RealTreeKind { kHeaders, kDocs };

// The documentation tree's parts of /usr/share; those missing on this machine are left out.
const char* const kDocParts[] = {"doc", "man", "vim", "perl", "cmake-3.25", "i18n"};
constexpr std::size_t kBigFileBytes = 76u << 20;

void copy_tree(const fs::path& from, const fs::path& to) {
  const std::string cmd = "cp -a '" + from.native() + "/.' '" + to.native() + "' 2>/dev/null";
  fs::create_directories(to);
  (void)std::system(cmd.c_str());
}

bool holds_nul(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (std::memchr(buf, 0, static_cast<std::size_t>(in.gcount())) != nullptr) return true;
  }
  return false;
}

// One large text file made of the tree's own documents, repeated up to `bytes`.
void make_big_file(const fs::path& from, const fs::path& file, std::size_t bytes) {
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator() && total < bytes; ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string ext = it->path().extension().native();
    if (ext != ".html" && ext != ".txt" && ext != ".md") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.find('\0') != std::string::npos) continue;
    total += text.size();
    texts.push_back(std::move(text));
  }
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  while (written < bytes && !texts.empty()) {
    for (const std::string& t : texts) {
      out << t;
      written += t.size();
      if (written >= bytes) break;
    }
  }
}

// With PAVIX_SEARCH_BENCH_TREES set, the real trees are made under that folder once and kept
// there for later runs (for profiling without the copy in every run).
class RealTree : public TempTree {
 public:
  explicit RealTree(RealTreeKind kind) : TempTree("pavix-search-real") {
    if (root_.empty()) return;
    if (const char* keep = std::getenv("PAVIX_SEARCH_BENCH_TREES"); keep != nullptr && *keep != 0) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      root_ = fs::path(keep) / (kind == RealTreeKind::kHeaders ? "headers" : "docs");
      if (fs::is_directory(root_ / ".made")) {
        kept_ = true;
        return;
      }
      fs::remove_all(root_, ignored);
      fs::create_directories(root_);
      kept_ = true;
    }
    if (kind == RealTreeKind::kHeaders) {
      copy_tree("/usr/include", root_ / "include");
    } else {
      for (const char* part : kDocParts) {
        const fs::path src = fs::path("/usr/share") / part;
        if (fs::is_directory(src)) copy_tree(src, root_ / part);
      }
      make_big_file(root_ / "doc", root_ / "big" / "corpus.txt", kBigFileBytes);
    }
    // A hidden marker: both sides skip hidden names.
    if (kept_) fs::create_directories(root_ / ".made");
  }
  ~RealTree() {
    if (kept_) root_.clear();
  }

 private:
  bool kept_ = false;
};

const RealTree& real_tree(RealTreeKind kind) {
  static RealTree headers(RealTreeKind::kHeaders);
  static RealTree docs(RealTreeKind::kDocs);
  return kind == RealTreeKind::kHeaders ? headers : docs;
}

struct RunFigures {
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mib = 0;
  double base_mib = 0;  // the tool's runs: this process's RSS when the call began
  std::string out;
  bool ok = false;
};

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// rg in `cwd` with `args`, its output kept; CPU time and peak RSS from the child's rusage.
RunFigures run_rg(const fs::path& cwd, const std::vector<std::string>& args) {
  RunFigures f;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return f;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("rg"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("rg", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return f;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_s = cpu_seconds(ru);
  f.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) <= 1;
  return f;
}

// A "Vm..." figure of /proc/self/status in MiB.
double proc_status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::strtod(line.c_str() + n + 1, nullptr) / 1024.0;
    }
  }
  return 0;
}

RunFigures run_tool(const tools::ToolHandle& tool, const nlohmann::json& input, const tools::ToolContext& ctx) {
  RunFigures f;
  ::malloc_trim(0);
  // Reset the high-water mark to the current RSS, so the peak read afterwards is this call's.
  if (std::FILE* cr = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", cr);
    std::fclose(cr);
  }
  f.base_mib = proc_status_mib("VmRSS");
  rusage before{};
  rusage after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto r = tool->call(input, ctx);
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::getrusage(RUSAGE_SELF, &after);
  f.cpu_s = cpu_seconds(after) - cpu_seconds(before);
  f.peak_mib = proc_status_mib("VmHWM");
  if (r) {
    f.ok = true;
    f.out = std::move(*r);
  } else {
    f.out = r.error().message;
  }
  return f;
}

std::set<std::string> lines_of(const std::string& text, bool strip_dot_slash) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (strip_dot_slash && line.starts_with("./")) line.erase(0, 2);
    out.insert(line);
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The tool beside rg on one pattern over one real tree.
// `path`, when given, narrows both sides to it.
void run_real_case(benchmark::State& state, RealTreeKind kind, const std::string& pattern, bool case_insensitive,
                   const char* path = nullptr, bool default_limits = false) {
  const fs::path& root = real_tree(kind).root();
  if (root.empty() || fs::is_empty(root)) {
    state.SkipWithError("could not copy the tree");
    return;
  }
  async::Channel<protocol::AgentEvent> events(1024);
  tools::ToolContext ctx;
  ctx.working_dir = root;
  ctx.tool_call_id = "bench";
  ctx.events = events.sender;
  ctx.repo_search.repo_root_fail_fast = false;
  ctx.repo_search.artifact_guard = false;  // rg knows no such filter
  ctx.repo_search.walk.max_entries = 0;
  ctx.repo_search.walk.deadline_ms = 0;
  ctx.repo_search.grep.max_files = 1'000'000;
  ctx.repo_search.grep.max_result_bytes = 1ull << 30;
  auto grep = tools::make_grep_tool();
  nlohmann::json input = {{"pattern", pattern}, {"case_insensitive", case_insensitive}, {"head_limit", 0}};
  if (path) input["path"] = path;
  const bool with_rg = have_rg() && !default_limits;
  if (default_limits) {
    ctx.repo_search.grep = decltype(ctx.repo_search.grep){};
    input.erase("head_limit");
  }
  std::vector<std::string> rg_args = {"-l", "--no-config", "--no-require-git"};
  if (case_insensitive) rg_args.push_back("-i");
  rg_args.insert(rg_args.end(), {"-e", pattern, path ? std::string("./") + path : std::string(".")});

  // One untimed pass each warms the page cache.
  RunFigures tool_last = run_tool(grep, input, ctx);
  RunFigures rg_last = with_rg ? run_rg(root, rg_args) : RunFigures{};
  std::vector<double> tool_wall, tool_cpu, tool_peak, tool_base, rg_wall, rg_cpu, rg_peak;
  for (auto _ : state) {
    tool_last = run_tool(grep, input, ctx);
    while (events.receiver.try_recv()) {
    }
    if (!tool_last.ok) {
      state.SkipWithError(tool_last.out.c_str());
      return;
    }
    state.SetIterationTime(tool_last.wall_s);
    tool_wall.push_back(tool_last.wall_s);
    tool_cpu.push_back(tool_last.cpu_s);
    tool_peak.push_back(tool_last.peak_mib);
    tool_base.push_back(tool_last.base_mib);
    if (with_rg) {
      rg_last = run_rg(root, rg_args);
      rg_wall.push_back(rg_last.wall_s);
      rg_cpu.push_back(rg_last.cpu_s);
      rg_peak.push_back(rg_last.peak_mib);
    }
  }
  const std::set<std::string> ours = lines_of(tool_last.out, false);
  state.counters["tool_ms"] = median(tool_wall) * 1000;
  state.counters["tool_cpu_ms"] = median(tool_cpu) * 1000;
  state.counters["tool_peak_mib"] = median(tool_peak);
  state.counters["tool_base_mib"] = median(tool_base);
  state.counters["files"] = static_cast<double>(ours.size());
  if (!with_rg) return;
  const std::set<std::string> theirs = lines_of(rg_last.out, true);
  std::vector<std::string> differ;
  std::set_symmetric_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(differ));
  double binary_diffs = 0;
  double mismatch = 0;
  for (const std::string& rel : differ) {
    if (holds_nul(root / rel)) {
      ++binary_diffs;
    } else {
      ++mismatch;
      if (mismatch <= 5) {
        std::fprintf(stderr, "mismatch (%s): %s\n", ours.count(rel) ? "only the tool" : "only rg", rel.c_str());
      }
    }
  }
  state.counters["rg_ms"] = median(rg_wall) * 1000;
  state.counters["rg_cpu_ms"] = median(rg_cpu) * 1000;
  state.counters["rg_peak_mib"] = median(rg_peak);
  state.counters["ratio_vs_rg"] = median(rg_wall) > 0 ? median(tool_wall) / median(rg_wall) : 0;
  state.counters["binary_diffs"] = binary_diffs;
  state.counters["mismatch"] = mismatch;
}

void BM_RealTree(benchmark::State& state, RealTreeKind kind, const char* pattern, bool case_insensitive,
                 const char* path = nullptr, bool default_limits = false) {
  run_real_case(state, kind, pattern, case_insensitive, path, default_limits);
}

// The walk alone (the search's own options, every item visited) beside `rg --files`.
void BM_RealTreeWalk(benchmark::State& state, RealTreeKind kind) {
  const fs::path& root = real_tree(kind).root();
  if (root.empty() || fs::is_empty(root)) {
    state.SkipWithError("could not copy the tree");
    return;
  }
  tools::search::walk::WalkOptions opts;
  std::vector<double> ours, theirs;
  std::size_t files = 0;
  for (auto _ : state) {
    files = 0;
    const double s = seconds_of([&] {
      tools::search::walk::walk(root, opts, [&](const tools::search::walk::WalkItem& item) {
        if (const auto* e = std::get_if<tools::search::walk::WalkEntry>(&item);
            e && e->kind == tools::search::walk::EntryKind::kFile)
          ++files;
        return tools::search::walk::WalkControl::kContinue;
      });
    });
    state.SetIterationTime(s);
    ours.push_back(s);
    if (have_rg()) theirs.push_back(run_rg(root, {"--files", "--no-config", "--no-require-git"}).wall_s);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["walk_ms"] = median(ours) * 1000;
  state.counters["rg_files_ms"] = median(theirs) * 1000;
}

constexpr auto kHeaders = RealTreeKind::kHeaders;
constexpr auto kDocs = RealTreeKind::kDocs;
BENCHMARK_CAPTURE(BM_RealTree, headers_literal, kHeaders, "struct timespec", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, headers_alternation, kHeaders, "ENOMEM|EAGAIN|EINVAL", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, headers_ci_word, kHeaders, "\\bcopyright\\b", true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, docs_literal, kDocs, "GNU General Public License", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, docs_alternation, kDocs, "deprecated|obsolete", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, docs_ci_word, kDocs, "\\bunicode\\b", true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, headers_literal_default_limits, kHeaders, "struct timespec", false, nullptr, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, docs_ci_word_default_limits, kDocs, "\\bunicode\\b", true, nullptr, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// The 76 MB file alone (rg maps a lone file into memory).
BENCHMARK_CAPTURE(BM_RealTree, docs_big_file_literal, kDocs, "GNU General Public License", false, "big/corpus.txt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTree, docs_big_file_ci_word, kDocs, "\\bunicode\\b", true, "big/corpus.txt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_CAPTURE(BM_RealTreeWalk, headers, kHeaders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_RealTreeWalk, docs, kDocs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
