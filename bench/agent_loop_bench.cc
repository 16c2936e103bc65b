// The agent loop's own costs: a whole turn against a model that answers at once (the loop's
// overhead per turn), and streamed deltas from the scripted service's socket to the front end's
// event channel (latency per delta).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/agent/loop/agent_loop.h"
#include "core/provider/anthropic.h"
#include "core/session/writer.h"
#include "tests/support/fake_model_server/fake_model_server.h"

namespace tevra::agent {
namespace {

// A model that answers "ok" with no network at all.
class InstantStream final : public provider::ResponseStream {
 public:
  std::optional<provider::StreamItem> next(const async::CancelToken&) override {
    namespace se = provider::stream_event;
    switch (step_++) {
      case 0: return provider::StreamItem{se::TextDelta{"ok"}};
      case 1: return provider::StreamItem{se::Stop{{provider::ProviderStopReason::Kind::kEndTurn, {}}}};
      default: return std::nullopt;
    }
  }

 private:
  int step_ = 0;
};

class InstantModel final : public provider::ModelProvider {
 public:
  std::expected<std::unique_ptr<provider::ResponseStream>, AgentError> send_streaming(
      provider::ProviderRequest, provider::SendOptions, const async::CancelToken&) const override {
    return std::make_unique<InstantStream>();
  }
  std::string_view thinking_label(EffortOverride) const override { return "none"; }
};

AgentHandle start(std::shared_ptr<const provider::ModelProvider> model) {
  AgentConfig config;
  config.working_dir = std::filesystem::temp_directory_path();
  AgentLoopSettings settings;
  settings.model_id = "fake-model";
  settings.workspace_baseline = false;
  settings.self_check = false;
  return agent_spawn(std::move(model), {}, session::SessionWriter::discarding(), std::move(config),
                     task_log::TaskRecording::none(), make_agent_main_loop(std::move(settings)));
}

// Waits for the turn's final Done; returns the number of token deltas seen.
std::size_t drain_turn(AgentHandle& handle) {
  std::size_t deltas = 0;
  for (;;) {
    auto e = handle.events.recv();
    if (!e) return deltas;
    if (std::holds_alternative<ev::TokenDelta>(*e)) ++deltas;
    if (auto* d = std::get_if<ev::Done>(&*e); d && d->reason.kind != StopReason::Kind::kToolUse) return deltas;
    if (std::holds_alternative<ev::Error>(*e)) return deltas;
  }
}

void stop(AgentHandle& handle) {
  handle.commands = CommandSender();
  handle.join.join();
}

// One turn on a fresh conversation: the conversation does not grow across iterations, so this is
// the loop's fixed cost per turn (the agent's start and end are not timed).
void BM_AgentTurnOverhead(benchmark::State& state) {
  auto model = std::make_shared<InstantModel>();
  for (auto _ : state) {
    state.PauseTiming();
    auto handle = start(model);
    state.ResumeTiming();
    (void)handle.commands.send(cmd::Prompt{"hello", {}});
    benchmark::DoNotOptimize(drain_turn(handle));
    state.PauseTiming();
    stop(handle);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentTurnOverhead)->Unit(benchmark::kMicrosecond);

void BM_StreamedDeltaLatency(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  fake_model::FakeModelServer server;
  if (!server.start()) {
    state.SkipWithError("fake model server did not start");
    return;
  }
  const std::string text(static_cast<std::size_t>(pieces) * 4, 'x');
  (void)server.set_script_json(nlohmann::json::array(
      {{{"blocks", nlohmann::json::array({{{"type", "text"}, {"text", text}, {"pieces", pieces}}})},
        {"repeat", true}}}));
  auto client = std::make_shared<provider::AnthropicClient>();
  client->api_key = "k";
  client->model = "fake-model";
  client->base_url = server.base_url();
  auto handle = start(client);
  std::size_t deltas = 0;
  for (auto _ : state) {
    (void)handle.commands.send(cmd::Prompt{"stream", {}});
    deltas += drain_turn(handle);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(deltas));
  stop(handle);
}
BENCHMARK(BM_StreamedDeltaLatency)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tevra::agent
