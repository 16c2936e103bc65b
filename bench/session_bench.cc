// Session store speed: replaying a 100 MB log into a conversation (start-up of a long session),
// listing a project folder of 1,000 saved sessions (the resume picker), and appending one record
// of a large tool result with values known to be secret registered (each line is masked).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_dir.h"
#include "core/base/known_secrets.h"
#include "core/session/listing.h"
#include "core/session/record.h"
#include "core/session/replay.h"
#include "core/session/writer.h"

namespace {

namespace fs = std::filesystem;
using namespace tevra::session;

std::string line_of(const SessionRecord& r) { return session_record_serialize_to_vec(r).value() + "\n"; }

// A turn of a typical session: a prompt, thinking, text, a tool call with its result, usage.
std::string turn(int i) {
  auto at = tevra::base::now();
  std::string id = "call-" + std::to_string(i);
  std::string out;
  out += line_of(rec::UserMessage{at, "Please look at file number " + std::to_string(i), {}, {}});
  out += line_of(rec::Thinking{at, std::string("sig"), std::string(400, 't')});
  out += line_of(rec::AssistantText{at, std::string(300, 'a')});
  out += line_of(rec::ToolCallRecord{at, id, "read_file", nlohmann::json{{"path", "src/file.cc"}, {"limit", 200}}});
  out += line_of(rec::ToolResultRecord{at, id, false, std::string(2000, 'r')});
  out += line_of(rec::Usage{at, 1000, 200, 0, 900});
  return out;
}

// A turn as the agent writes it today: the request and response records beside the
// conversation (the request's system prompt is mostly CJK text, as in the real logs).
std::string logged_turn(int i) {
  auto at = tevra::base::now();
  std::string id = "call-" + std::to_string(i);
  std::string system;
  while (system.size() < 12000)
    system += "你正在进行一个长程、可能多目标的会话。请严格遵守以下关于上下文的规则。 Work in /home/u/app. ";
  nlohmann::json request{{"model", "m"}, {"system", system}, {"messages_count", i}, {"max_tokens", 16384}};
  std::string out;
  out += line_of(rec::UserMessage{at, "Please look at file number " + std::to_string(i), {}, {}});
  out += line_of(rec::TurnRequest{at, 0, 0, "m", request});
  out += line_of(rec::Usage{at, 1000, 200, 0, 900});
  out += line_of(rec::TurnResponse{at, 0, 0, "m", nlohmann::json{{"content", std::string(300, 'c')}}});
  out += line_of(rec::Thinking{at, std::string("sig"), std::string(400, 't')});
  out += line_of(rec::ToolCallRecord{at, id, "read_files", nlohmann::json{{"files", {{{"path", "src/file.cc"}}}}}});
  out += line_of(rec::ToolGuardResult{at, ToolGuardReport{"read_files", id, GuardStatus::kPass, GuardReason::kOk, 1200,
                                                          1200, 40000, false, std::nullopt}});
  out += line_of(rec::ToolResultRecord{at, id, false, std::string(1200, 'r')});
  out += line_of(rec::TurnEnd{at, StopToolUse{}});
  out += line_of(rec::TurnRequest{at, 0, 1, "m", request});
  out += line_of(rec::AssistantText{at, std::string(300, 'a')});
  out += line_of(rec::TurnEnd{at, StopEndTurn{}});
  return out;
}

void write_log(const fs::path& p, std::size_t bytes, std::string (*make_turn)(int) = turn) {
  std::ofstream out(p, std::ios::binary);
  rec::Header h;
  h.session_id = p.stem().string();
  h.cwd = "/home/u/app";
  out << line_of(h);
  std::size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    std::string t = make_turn(i);
    out << t;
    written += t.size();
  }
}

// Loads a 100 MB log made of `make_turn` turns with `load` once per iteration.
template <class Load>
void load_log_100mb(benchmark::State& state, std::string (*make_turn)(int), Load load) {
  tevra::bench::BenchDir dir("pavix-session-bench");
  fs::path log = dir.path() / "big.jsonl";
  write_log(log, 100u << 20, make_turn);
  std::size_t size = fs::file_size(log);
  for (auto _ : state) {
    auto loaded = load(log);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReplayLog100MB(benchmark::State& state) {
  load_log_100mb(state, turn, [](const fs::path& p) { return session_load_messages(p); });
}
BENCHMARK(BM_ReplayLog100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same size in today's record mix: most bytes are request records that replay passes over.
void BM_ReplayLoggedTurns100MB(benchmark::State& state) {
  load_log_100mb(state, logged_turn, [](const fs::path& p) { return session_load_messages(p); });
}
BENCHMARK(BM_ReplayLoggedTurns100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What start-up reads on resume: the conversation, the todo store and the added roots, in one
// read that parses every line (the todo store reports lines that do not parse).
void BM_ResumeLoggedTurns100MB(benchmark::State& state) {
  load_log_100mb(state, logged_turn, [](const fs::path& p) { return session_load_resume(p); });
}
BENCHMARK(BM_ResumeLoggedTurns100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ListThousandSessions(benchmark::State& state) {
  tevra::bench::BenchDir dir("pavix-session-bench");
  // Most logs are small and read whole; one in ten is over the limit and sampled.
  for (int i = 0; i < 1000; ++i) {
    write_log(dir.path() / ("s" + std::to_string(i) + ".jsonl"), i % 10 == 0 ? 400000 : 20000);
  }
  for (auto _ : state) {
    auto list = list_sessions(dir.path());
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_ListThousandSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tool result record of `state.range(0)` bytes appended, with twenty values known to be secret
// registered, two of them in the result: a command's output of escaped JSON lines (every string
// of the record is read as written and with its escapes undone). The time per byte stays the same
// from 64 KiB to 16 MiB: the mask is one pass.
void BM_AppendMaskedToolResult(benchmark::State& state) {
  for (int i = 0; i < 20; ++i) tevra::base::register_known_secret("bench-secret-value-" + std::to_string(i) + "-x9");
  tevra::bench::BenchDir dir("pavix-session-mask-bench");
  auto writer = session_writer_create_at(dir.path() / "s.jsonl");
  if (!writer) {
    state.SkipWithError("cannot create the log");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string content;
  while (content.size() < size) {
    content += "{\"line\": \"output \\\"quoted\\\" \u00e9\", \"n\": 1}\n";
    if (content.size() % 97 < 40) content += "token bench-secret-value-3-x9 and bench-secret-value-17-x9\n";
  }
  const SessionRecord record = rec::ToolResultRecord{tevra::base::now(), "call-1", false, content};
  for (auto _ : state) {
    auto st = writer->append(record);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_AppendMaskedToolResult)->RangeMultiplier(16)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
