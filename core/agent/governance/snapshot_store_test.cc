/*
 * Tests the restore on resume and the round trip of governance records through a real log file.
 * The first test writes hand-built log lines and checks which snapshot wins, what is logged and
 * what reaches the OutputStore; the second writes through the session writer and reads the state
 * back.
 */
#include "core/agent/governance/snapshot_store.h"

#include <gtest/gtest.h>

#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/expand_tool.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::governance {
namespace {

namespace rec = session::rec;

// Puts the same content in the fact and in the output's title, so a test can tell which snapshot
// was restored from either place.
std::string snapshot_with_fact(const std::string& content) {
  GovernanceSnapshot s;
  push_confirmed_fact(s.facts, 1, FactType::kDecision, "global", content);
  s.registry.outputs.push_back({"g_001.out", "g_001", content, {{"x", 1}}, "s", {1, 2}, 2, {}});
  return *write_snapshot_text(s);
}

void write_log(const std::filesystem::path& p, const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  tevra::testing::write_file(p, all);
}

// The snapshot sits in the record as a string, not as a nested object, so dump escapes its quotes
// and the reader has to parse twice.
std::string snapshot_line(const std::string& text) {
  return nlohmann::json{{"type", "governance_snapshot"}, {"at", "2025-01-01T00:00:00+08:00"}, {"snapshot_json", text}}
      .dump();
}

TEST(Restore, LastUsableSnapshotAfterTheLastClear) {
  tevra::testing::TempDir dir;
  const auto log = dir / "s.jsonl";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    RestoreOutcome want;
    std::string fact;
  };
  // A corrupt line that is no snapshot is passed over and "b" is restored, but an unreadable last
  // snapshot is not replaced by the older readable "a". An empty fact means nothing may be
  // restored.
  const std::vector<Case> cases = {
      {"missing log", {}, RestoreOutcome::kNoSnapshot, ""},
      {"before clear",
       {snapshot_line(snapshot_with_fact("a")), R"({"type":"cleared"})"},
       RestoreOutcome::kNoSnapshot,
       ""},
      {"later one wins, corrupt line after",
       {snapshot_line(snapshot_with_fact("a")), snapshot_line(snapshot_with_fact("b")), "{not json"},
       RestoreOutcome::kRestored,
       "b"},
      {"unreadable last",
       {snapshot_line(snapshot_with_fact("a")), snapshot_line("{\"current_turn\":-1}")},
       RestoreOutcome::kUnreadable,
       ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    // With no lines the file stays absent rather than empty, since the previous case's log was
    // just removed.
    if (!c.lines.empty()) write_log(log, c.lines);
    GovernanceState s = GovernanceState::fresh("m", true);
    OutputStore store;
    RestoreOutcome got{};
    std::string logged = tevra::testing::logged_during([&] { got = restore_governance_state(log, s, store); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(tevra::testing::count_of(logged, "governance snapshot restore failed; starting fresh"),
              c.want == RestoreOutcome::kUnreadable ? 1u : 0u)
        << c.name;
    // After a failed restore both the state and the store must still be empty.
    if (c.fact.empty()) {
      EXPECT_TRUE(s.data.facts.entries.empty()) << c.name;
      EXPECT_EQ(store.read([](const auto& v) { return v.size(); }), 0u);
    } else {
      ASSERT_EQ(s.data.facts.entries.size(), 1u);
      EXPECT_EQ(s.data.facts.entries[0].content, c.fact);
      // expand_output finds the restored outputs before any turn runs.
      auto r = expand_output(store, log, {{"id", "g_001.out"}});
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->starts_with("output g_001.out (" + c.fact +
                                 ")\nsummary: s\nanchor: turn_1..turn_2\npayload:\n{\n  \"x\": 1\n}"));
    }
  }
}

TEST(Records, SnapshotAndEventRecordsRoundTripThroughTheLog) {
  tevra::testing::TempDir dir;
  const auto log = dir / "s.jsonl";
  auto w = session::session_writer_create_at(log);
  ASSERT_TRUE(w.has_value());
  session::SharedSessionWriter shared(std::move(*w));
  GovernanceState s = GovernanceState::fresh("m", true);
  push_confirmed_fact(s.data.facts, 3, FactType::kConclusion, "global", "中文 \"quoted\"");
  record_governance_snapshot(shared, s);
  record_governance_event(shared, "yield_step", {{"level", 1}, {"class", "p6_skill_names"}});
  // The writer is still open, so appended records must be readable in the file without closing it.
  const std::string text = tevra::testing::read_file(log);
  // The keys were given as level, class but come out sorted, because nlohmann objects order their
  // keys.
  EXPECT_NE(text.find(R"("detail_json":{"class":"p6_skill_names","level":1})"), std::string::npos);
  GovernanceState back = GovernanceState::fresh("m", true);
  OutputStore store;
  EXPECT_EQ(restore_governance_state(log, back, store), RestoreOutcome::kRestored);
  // Compares the whole snapshot, so a part lost on the way fails here even if the fact survives.
  EXPECT_EQ(back.data, s.data);
}

}  // namespace
}  // namespace tevra::agent::governance
