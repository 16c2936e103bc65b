/*
 * Pins down the event and command types that pass between an agent and its front end: their
 * written names, their positions in the variants, the exact text of the refusal line, and what
 * happens to an event that cannot be delivered. The channel test depends on its order of steps,
 * since it first fills a one-slot channel and then closes it.
 */
#include "core/protocol/events.h"

#include <gtest/gtest.h>

namespace tevra::protocol {
namespace {

TEST(AgentEvents, KindNamesInOrder) {
  EXPECT_EQ(agent_event_kind(AgentEvent{ev::TokenDelta{"x"}}), "token_delta");
  EXPECT_EQ(agent_event_kind(AgentEvent{ev::PermissionAsk{}}), "permission_ask");
  EXPECT_EQ(agent_event_kind(AgentEvent{ev::BgShellFinished{"1"}}), "bg_shell_finished");
  EXPECT_EQ(agent_event_kind(AgentEvent{ev::Error{"e"}}), "error");
  // index() counts from zero, so 57 makes Done the 58th alternative. Adding, removing or moving an
  // alternative ahead of a checked one shifts its number and fails here.
  EXPECT_EQ(AgentEvent{ev::Done{}}.index(), 57u);
  EXPECT_EQ(AgentEvent{ev::PermissionAsk{}}.index(), 22u);
  EXPECT_EQ(AgentCommand{cmd::ReconnectMcpServer{}}.index(), 15u);
  EXPECT_EQ(AgentCommand{cmd::SetEffort{}}.index(), 9u);
  EXPECT_EQ(to_string(PermissionClass::kExec), "exec");
  EXPECT_EQ(permission_class_from_string("write"), PermissionClass::kWrite);
  // An unknown word gives an empty optional, which stays distinct from kRead even though that
  // class has the value 0.
  EXPECT_FALSE(permission_class_from_string("unknown"));
}

TEST(AgentEvents, RefusalLineNamesTheToolItsClassAndABackgroundAgent) {
  EXPECT_EQ(plain_refusal_line("write_file", refusal_class_label(PermissionClass::kWrite)),
            "pavix: tool 'write_file' (Write) requires permission; non-interactive mode cannot prompt. Pass --yolo "
            "or run in TUI mode.\n");
  // The line carries the agent's id; its label, "kid", does not appear.
  EXPECT_EQ(plain_refusal_line("run_bash", refusal_class_label(PermissionClass::kExec),
                               RequestingAgent{"20250101-120000-0a1b2c3d", "kid"}),
            "pavix: tool 'run_bash' of background agent 20250101-120000-0a1b2c3d (Exec) requires permission; "
            "non-interactive mode cannot prompt. Pass --yolo or run in TUI mode.\n");
  EXPECT_EQ(refusal_class_label(PermissionClass::kRead), "Read");
  // A request that says why it asks carries the reason into the line.
  EXPECT_EQ(plain_refusal_line("web_fetch", "Read", std::nullopt, std::string("it fetches 127.0.0.1")),
            "pavix: tool 'web_fetch' (Read) requires permission: it fetches 127.0.0.1; non-interactive mode cannot "
            "prompt. Pass --yolo or run in TUI mode.\n");
  // A request --yolo refuses too names only what would allow it.
  EXPECT_EQ(plain_refusal_line("install_mcp_server", "Write", std::nullopt, std::nullopt, true),
            "pavix: tool 'install_mcp_server' (Write) requires permission; non-interactive mode cannot prompt, and "
            "--yolo refuses it too. Run in TUI mode to approve it, or allow it as the host of an --sse run.\n");
}

TEST(AgentEvents, SendWaitsForRoomAndForwardDropsOnClose) {
  auto channel = async::Channel<AgentEvent>(1);
  ASSERT_TRUE(agent_event_send(channel.sender, AgentEvent{ev::TokenDelta{"a"}}));
  // Full: a sender with a passed deadline gives the event back.
  auto full = channel.sender.send(AgentEvent{ev::TokenDelta{"b"}}, async::real_clock().after(std::chrono::seconds(0)));
  EXPECT_FALSE(full);
  // Dropping the receiver closes the channel while "a" still fills its only slot, so the next send
  // has to fail instead of waiting for room.
  channel.receiver = {};
  auto back = agent_event_send(channel.sender, AgentEvent{ev::TokenDelta{"c"}});
  ASSERT_FALSE(back);
  // A failed send hands the event back in the error, so its content is not lost.
  EXPECT_EQ(std::get<ev::TokenDelta>(back.error()).text, "c");
  EXPECT_FALSE(agent_event_forward(channel.sender, AgentEvent{ev::Usage{}}, "usage event", "tevra_core::agent"));
}

TEST(AgentEvents, RespondersAreDroppedWithTheEvent) {
  auto [tx, rx] = async::OneShot<Decision>();
  { AgentEvent e{ev::PermissionAsk{PermissionRequest{}, std::move(tx)}}; }
  // The sending half moved into the event and died with it at the inner brace, so recv() reports
  // kDropped.
  EXPECT_EQ(rx.recv().error(), async::AsyncError::kDropped);
}

}  // namespace
}  // namespace tevra::protocol
