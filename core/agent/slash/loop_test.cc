// The runner inside a real agent thread: a scripted main loop serves slash commands from the
// command channel the way the agent's loop does, including the swap a resume queues.
#include <gtest/gtest.h>

#include <deque>

#include "core/agent/slash/slash.h"
#include "core/agent/spawner.h"
#include "core/async/clock.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::slash {
namespace {

std::string header_line(const fs::path& log, const fs::path& cwd) {
  session::rec::Header h;
  h.session_id = log.stem().string();
  h.cwd = cwd;
  return session::session_record_serialize_to_vec(h).value();
}

// Serves commands until /exit or the channel closes; queued swaps go before the next command.
void scripted_loop(AgentTaskState& st) {
  std::vector<provider::Message> history;
  std::uint64_t in = 0, out = 0;
  provider::EffortOverride effort = provider::EffortOverride::kInherit;
  std::vector<prompt::MemoryFile> memory;
  IndexSwitches index;
  SlashContext ctx{st.events, st.config.working_dir, *st.session_writer, history, in, out, effort, memory, index};
  std::deque<AgentCommand> postponed;
  for (;;) {
    AgentCommand command;
    if (!postponed.empty()) {
      command = std::move(postponed.front());
      postponed.pop_front();
    } else {
      auto got = st.commands.recv(st.cancel);
      if (!got) return;
      command = std::move(*got);
    }
    if (auto* slash = std::get_if<cmd::SlashCommand>(&command)) {
      SlashOutcome o = run_slash_command(ctx, slash->line);
      if (o.next == SlashOutcome::Next::kExit) return;
      if (o.queued_swap) postponed.push_back(std::move(*o.queued_swap));
    } else if (auto* swap = std::get_if<cmd::SwapSession>(&command)) {
      run_swap_session(ctx, *swap);
      agent_event_forward(st.events, ev::MemoryReport{"history " + std::to_string(history.size())}, "test", kLogTarget);
    } else if (auto* space = std::get_if<cmd::SwitchSpace>(&command)) {
      run_switch_space(ctx, space->project_key);
    }
  }
}

TEST(SlashInAgentLoop, CommandsResumeSwapAndExit) {
  testing::TempDir tmp;
  fs::path folder = tmp / "sessions";
  fs::create_directories(folder);
  fs::path current = folder / "20260101T000000-00000000000000000000000000000001.jsonl";
  fs::path target = folder / "20260102T000000-00000000000000000000000000000002.jsonl";
  testing::write_file(current, header_line(current, tmp.path()) + "\n");
  session::rec::UserMessage m;
  m.content = "earlier";
  testing::write_file(
      target, header_line(target, tmp.path()) + "\n" + session::session_record_serialize_to_vec(m).value() + "\n");

  AgentConfig config;
  config.working_dir = tmp.path();
  auto handle = agent_spawn(nullptr, {}, session::session_writer_open_append(current).value(), std::move(config),
                            task_log::TaskRecording::none(), scripted_loop);
  for (const std::string& line :
       std::vector<std::string>{"/help", "/resume ../etc/passwd", "/resume " + target.stem().string(), "/exit"}) {
    ASSERT_TRUE(handle.commands.send(cmd::SlashCommand{line}));
  }
  auto next = [&] {
    auto e = handle.events.recv(async::real_clock().after(std::chrono::seconds(10)));
    EXPECT_TRUE(e.has_value());
    return e ? std::move(*e) : AgentEvent(ev::Error{"<timed out>"});
  };
  EXPECT_TRUE(std::holds_alternative<ev::HelpRequested>(next()));
  EXPECT_EQ(std::get<ev::Error>(next()).message, "invalid session id: ../etc/passwd");
  AgentEvent swapped = next();
  ASSERT_TRUE(std::holds_alternative<ev::SessionSwapped>(swapped));
  EXPECT_EQ(std::get<ev::SessionSwapped>(swapped).new_path, target);
  EXPECT_EQ(std::get<ev::MemoryReport>(next()).content, "history 1");
  ASSERT_TRUE(handle.join.join(async::real_clock().after(std::chrono::seconds(10))));
  EXPECT_EQ(handle.session_writer->path(), target);
}

}  // namespace
}  // namespace tevra::agent::slash
