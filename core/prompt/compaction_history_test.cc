/*
 * Exercises the compaction helpers on small hand-built histories. The first test sends a summary
 * through a real log file and then repeats the call without a writer at both extremes of
 * `replaced`; the second covers tool pruning, the JSON length and the resumable searches.
 */
#include "core/prompt/compaction_history.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "core/session/writer.h"
#include "tests/support/testing/testing.h"

namespace tevra::prompt {
namespace {

namespace pb = provider::block;

Message text(std::string t, provider::Role r = provider::Role::kUser) { return Message{{pb::Text{std::move(t)}}, r}; }

TEST(Compaction, ApplyKeepsTailAndRecords) {
  testing::TempDir t;
  const std::filesystem::path log = t / "s.jsonl";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto writer = session::SessionWriter::adopt(fd, log);
  std::mutex lock;

  std::vector<Message> h = {text("a"), text("b", provider::Role::kAssistant), text("c")};
  apply_compaction(h, &writer, &lock, "总结", 2, 1, false);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(std::get<pb::Text>(h[0].content[0]).text,
            "## Previous session summary (replaces 2 earlier messages)\n\n总结\n\n" + std::string(kToolsResetNotice));
  EXPECT_EQ(h[1], text("c"));
  // Read while the writer is still alive, so the record must have reached the file by the time the
  // append returned.
  const std::string written = testing::read_file(log);
  EXPECT_NE(written.find("\"summary_chars\":2"), std::string::npos) << written;

  // With nothing replaced the summary is still put in front, so one message becomes two.
  std::vector<Message> none = {text("x")};
  apply_compaction(none, nullptr, nullptr, "s", 0, 1, true);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_NE(std::get<pb::Text>(none[0].content[0]).text.find("(replaces 0 earlier messages)"), std::string::npos);
  // With everything replaced the tail is empty and the summary stands alone.
  std::vector<Message> all = {text("x")};
  apply_compaction(all, nullptr, nullptr, "s", 1, 0, true);
  EXPECT_EQ(all.size(), 1u);
}

TEST(Compaction, DiscoveredToolsAndMeasures) {
  std::set<std::string> discovered = {"a", "b"};
  std::mutex mu;
  // "zzz" was never discovered, so it must not appear in the result.
  std::vector<std::string> keep = {"b", "zzz"};
  compaction_keep_referenced_tools(discovered, mu, keep);
  EXPECT_EQ(discovered, (std::set<std::string>{"b"}));
  compaction_keep_referenced_tools(discovered, mu, {});
  EXPECT_TRUE(discovered.empty());

  // The helper sets no origin; the expected text relies on the default being user input.
  EXPECT_EQ(message_json_len(text("hi")),
            std::string(R"({"role":"user","content":[{"text":"hi","type":"text"}],"origin":"user_input"})").size());
  // Index 0 has the user role but holds only a tool result, so the search from 0 must pass over it
  // and stop at 1.
  std::vector<Message> h = {Message{{pb::ToolResult{"x", std::string("r"), false}}}, text("q"),
                            text("a", provider::Role::kAssistant), text("q2")};
  EXPECT_EQ(find_user_text_message(h, 0), 1u);
  EXPECT_EQ(find_user_text_message(h, 2), 3u);
  // A start equal to the size is valid and gives the size back, which means no hit.
  EXPECT_EQ(find_user_text_message(h, 4), 4u);
  std::vector<provider::ToolResultPart> parts = {provider::ToolResultTextPart{"t"}, provider::ToolReferencePart{"glob"},
                                                 provider::ToolReferencePart{"grep"}};
  std::size_t pos = 0;
  EXPECT_EQ(next_tool_reference_part(parts, pos)->tool_name, "glob");
  EXPECT_EQ(next_tool_reference_part(parts, pos)->tool_name, "grep");
  EXPECT_FALSE(next_tool_reference_part(parts, pos).has_value());
  // 100 is cut to the 4 messages present.
  EXPECT_EQ(messages_token_estimate_prefix(h, 100), messages_token_estimate_prefix(h, 4));
}

}  // namespace
}  // namespace tevra::prompt
