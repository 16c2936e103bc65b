/*
 * Checks the fast log readers against plain sequential ones. One pass from the start of a file
 * gives the expected lines or records, and the reads in pieces, the backward read and the resume
 * path must then agree with it, reports of corrupt lines included. The fixtures aim at the edges:
 * lines longer than a read block, torn lines, invalid UTF-8 and clears in the middle of a log.
 * Tests that need a log write it to a temporary folder of their own.
 */
#include "core/session/scan.h"

#include <gtest/gtest.h>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/session/lines.h"
#include "core/session/replay.h"
#include "core/session/test_support.h"
#include "core/session/todo.h"

namespace tevra::session {
namespace {

using namespace testing;

// The offset is compared too, so the right text at a wrong place still fails.
struct Line {
  std::string text;
  std::uint64_t offset;
  bool operator==(const Line&) const = default;
};

std::vector<Line> sequential_lines(const std::filesystem::path& p) {
  std::vector<Line> out;
  EXPECT_TRUE(for_each_line(p, [&](std::string_view l, std::uint64_t o) {
    out.push_back({std::string(l), o});
    return true;
  }));
  return out;
}

// Byte layouts that cut lines in every way a piece, a read block or the end of the file can.
std::vector<std::string> layouts() {
  std::string big(3u << 20, 'x');  // longer than one read block
  return {"",
          "\n",
          "\n\n",
          "a",
          "a\n",
          "a\nb",
          "\nabc\n\nd\r\n",
          "one\r\ntwo\r\n",
          big + "\nz\n" + big,
          big + "\n" + big + "\n",
          "ab\n" + big};
}

TEST(LineFile, PiecesAndBackwardReadGiveTheSequentialLines) {
  TempDir dir;
  const auto p = dir / "l.jsonl";
  for (const std::string& text : layouts()) {
    write_file(p, text);
    const std::vector<Line> expected = sequential_lines(p);
    auto file = LineFile::open(p);
    ASSERT_TRUE(file);
    // Goes up to 7 pieces, more than some of the files have bytes, so surplus pieces are covered
    // too.
    for (std::size_t pieces = 1; pieces <= 7; ++pieces) {
      auto cuts = file->cut(0, pieces);
      ASSERT_TRUE(cuts);
      ASSERT_EQ(cuts->front(), 0u);
      ASSERT_EQ(cuts->back(), text.size());
      std::vector<Line> joined;
      for (std::size_t i = 0; i + 1 < cuts->size(); ++i) {
        ASSERT_LE((*cuts)[i], (*cuts)[i + 1]);
        ASSERT_TRUE(file->for_each_line((*cuts)[i], (*cuts)[i + 1], [&](std::string_view l, std::uint64_t o, bool) {
          joined.push_back({std::string(l), o});
          return true;
        }));
      }
      // A line read by two neighbouring pieces, or by neither, shows up here as a surplus or a
      // gap.
      EXPECT_EQ(joined, expected) << "pieces " << pieces << " of a " << text.size() << "-byte file";
    }
    std::vector<std::string> backward;
    ASSERT_TRUE(file->for_each_line_backward([&](std::string_view l) {
      backward.emplace_back(l);
      return true;
    }));
    ASSERT_EQ(backward.size(), expected.size()) << text.size() << "-byte file";
    // With 3 lines, backward[2] belongs to expected[0] and backward[0] to expected[2].
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(backward[expected.size() - 1 - i], expected[i].text);
  }
}

// Lines whose kind may or may not be told without parsing; whenever it is told, parsing must
// give that kind or fail.
TEST(SessionRecordSniff, NeverDisagreesWithTheParser) {
  const std::string snap = session_record_serialize_to_vec(rec::GovernanceSnapshot{test_time(0), "{\"a\":1}"}).value();
  const std::string call = session_record_serialize_to_vec(
                               rec::ToolCallRecord{test_time(0), "c1", "grep", nlohmann::json{{"type", "x"}}})
                               .value();
  // An empty kind means the sniffer must decline, whatever the parser makes of the line.
  struct Case {
    std::string line;
    std::optional<std::string_view> kind;
  };
  const std::vector<Case> cases = {
      {snap, "governance_snapshot"},
      {call, "tool_call"},  // a nested "type" is not the record's
      {R"({"type":"cleared"})", "cleared"},
      {" { \"type\" : \"cleared\" } \r", "cleared"},
      {R"({"at":"x","text":"a \"type\":\"cleared\" \\","type":"assistant_text"})", "assistant_text"},
      {R"({"type":"cleared","type":"usage"})", std::nullopt},  // two tags: the parser decides
      {R"({"\u0074ype":"cleared"})", std::nullopt},
      {R"({"type":"cl\u0065ared"})", std::nullopt},
      {R"({"type":"no_such_kind"})", std::nullopt},
      {R"({"type":3})", std::nullopt},
      {R"(["type","cleared"])", std::nullopt},
      {R"({"x":[1,{"y":"]"}],"type":"turn_end","at":"bad"})", "turn_end"},
      {R"({"type":"cleared")", std::nullopt},  // torn
      {"", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = session_record_sniff_kind(c.line);
    if (!c.kind) {
      EXPECT_FALSE(kind) << c.line;
      continue;
    }
    ASSERT_TRUE(kind) << c.line;
    EXPECT_EQ(kSessionRecordTags[*kind], *c.kind) << c.line;
    // Parsing may fail, since the kind is told without checking the other members; only a success
    // with another kind breaks the rule.
    if (auto r = session_record_parse_line(c.line)) {
      EXPECT_EQ(r->index(), *kind) << c.line;
    }
  }
}

// A log large enough to be read in several pieces, with bad lines among the records.
std::string big_log(int turns) {
  LogBuilder b;
  b.add(rec::Header{});
  for (int i = 0; i < turns; ++i) {
    const std::string id = "call-" + std::to_string(i);
    b.add(rec::UserMessage{test_time(i), "prompt " + std::to_string(i), {}, {}});
    // Replay does not keep this kind, so a filtered scan has large lines to pass over. With the
    // 3000-byte result below, each turn takes over 7 kB, which makes more than 8.4 MB for 1200
    // turns.
    b.add(rec::TurnRequest{test_time(i), 0, 0, "m", nlohmann::json{{"system", std::string(4000, 's')}}});
    b.add(rec::ToolCallRecord{test_time(i), id, "grep", nlohmann::json{{"q", i}}});
    b.add(rec::ToolResultRecord{test_time(i), id, false, std::string(3000, 'r')});
    if (i % 97 == 0) b.raw(R"({"type":"turn_request","at":)");  // torn
    if (i % 89 == 0) b.raw("{\"type\":\"assistant_text\",\"at\":\"2025-01-01T00:00:00Z\",\"text\":\"\xff\"}");
    // Whole lines whose kind is told before parsing and that still do not read: a bad time, a bad
    // escape and a byte that is not UTF-8 inside the request body.
    if (i % 79 == 0) {
      const std::string head =
          R"({"type":"turn_request","at":"2025-01-01T00:00:00Z","turn_index":1,"request_index":0,"model":"m",)";
      // This line and the next are valid UTF-8 and count as errors; the third has a lead byte with
      // no continuation and is passed over.
      b.raw(R"({"type":"turn_request","at":"soon","turn_index":1,"request_index":0,"model":"m","request_json":{}})");
      b.raw(head + R"("request_json":{"system":"a\qb"}})");
      // The literal is split after \xE4 because b is a hex digit and would be read as part of the
      // escape.
      b.raw(head +
            "\"request_json\":{\"system\":\"a\xE4"
            "b\"}}");
    }
    if (i % 83 == 0)
      b.add(rec::TodoItemAdded{TodoItem{"t" + std::to_string(i), "task", {}, {}, TodoStatus::kPending, 1, 1}});
    // Falls at turns 250 and 750, so a log of 1200 turns has records on both sides of a clear.
    if (i % 500 == 250) b.add(rec::Cleared{});
    if (i % 71 == 0) b.add(rec::RootAdded{test_time(i), "/r" + std::to_string(i % 3)});
    b.add(rec::AssistantText{test_time(i), "answer " + std::to_string(i)});
  }
  return b.text();
}

std::vector<SessionRecord> reference_records(const std::filesystem::path& p, std::vector<std::string>* errors) {
  std::vector<SessionRecord> out;
  EXPECT_TRUE(for_each_line(p, [&](std::string_view line, std::uint64_t) {
    // Tested before parsing, so these lines never reach the error list. The scanner must come to
    // the same result although it tests only after a failed parse.
    if (!base::utf8_is_valid(line)) return true;
    auto r = session_record_parse_line(line);
    if (r) {
      out.push_back(std::move(*r));
    } else if (errors != nullptr) {
      errors->push_back(r.error().to_string());
    }
    return true;
  }));
  return out;
}

TEST(ScanSessionLog, ParallelReadsKeepTheSequentialRecordsAndErrors) {
  TempDir dir;
  const auto p = dir / "s.jsonl";
  write_file(p, big_log(1200));  // about 10 MB: several pieces
  std::vector<std::string> errors;
  const std::vector<SessionRecord> all = reference_records(p, &errors);
  // 1200 turns give 13 torn lines and 16 pairs of a bad time and a bad escape, 45 in all. The
  // check makes sure that the error lists compared below are not both empty.
  ASSERT_GT(errors.size(), 10u);

  ScanOptions every;
  every.report_corrupt = true;
  ScannedLog full = scan_session_log(p, every);
  EXPECT_FALSE(full.failure);
  EXPECT_EQ(full.records, all);
  EXPECT_EQ(full.corrupt, errors);
  // Bad lines count as taken, so end reaches the end of the file.
  EXPECT_EQ(full.end, std::filesystem::file_size(p));

  // Keeping some kinds, with and without parsing the others.
  const RecordKinds kinds = replay_record_kinds();
  std::vector<SessionRecord> kept;
  for (const auto& r : all) {
    if (kinds.test(r.index())) kept.push_back(r);
  }
  // Without the report, unwanted kinds are skipped on their sniffed tag; with it they are checked.
  // The kept records must not depend on that.
  for (bool report : {false, true}) {
    ScanOptions some;
    some.keep = kinds;
    some.report_corrupt = report;
    EXPECT_EQ(scan_session_log(p, some).records, kept);
  }

  // Everything resume rebuilds, in one read, equals the separate readers on the full records,
  // and it reports the bad lines as the todo store does.
  std::expected<ResumedSession, SessionError> resumed;
  const std::string resume_log = logged_during([&] { resumed = session_load_resume(p); });
  const std::string todo_log = logged_during([&] { (void)load_todo_store(p); });
  // Cuts each line at the message, so whatever the logger puts before it does not affect the
  // comparison.
  auto todo_warnings = [](const std::string& log) {
    std::vector<std::string> out;
    for (std::string_view line : base::split(log, "\n")) {
      if (auto at = line.find("load_todo_store: "); at != std::string_view::npos) out.emplace_back(line.substr(at));
    }
    return out;
  };
  EXPECT_EQ(todo_warnings(resume_log), todo_warnings(todo_log));
  EXPECT_EQ(todo_warnings(todo_log).size(), errors.size());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->messages, session_replay_records(all, dir.path()));
  EXPECT_EQ(resumed->added_roots, session_added_roots(all));
  EXPECT_EQ(resumed->todo_store.items, load_todo_store(p).items);
  // The last clear is at turn 750, so the items of turns 830, 913, 996, 1079 and 1162 remain.
  // Without this check two empty lists would pass as equal.
  EXPECT_FALSE(resumed->todo_store.items.empty());
  EXPECT_EQ(session_load_messages(p).value(), session_replay_records(all, dir.path()));
}

TEST(ScanSessionLog, CompleteLinesOnlyLeavesATornTailForLater) {
  TempDir dir;
  const auto p = dir / "s.jsonl";
  const std::string first = session_record_serialize_to_vec(rec::AssistantText{test_time(0), "a"}).value() + "\n";
  const std::string second = session_record_serialize_to_vec(rec::AssistantText{test_time(0), "b"}).value();
  write_file(p, first + second);
  ScanOptions options;
  options.complete_lines_only = true;
  ScannedLog once = scan_session_log(p, options);
  EXPECT_EQ(once.records.size(), 1u);
  // The unterminated line was not taken, so end is still where that line starts.
  EXPECT_EQ(once.end, first.size());
  write_file(p, first + second + "\n");
  // Resuming there must give b alone: an extra a would mean a line read twice, and no record a
  // line lost.
  options.from = once.end;
  ScannedLog later = scan_session_log(p, options);
  ASSERT_EQ(later.records.size(), 1u);
  EXPECT_EQ(std::get<rec::AssistantText>(later.records[0]).text, "b");
}

TEST(GovernanceSnapshotFromTheEnd, AgreesWithTheForwardRule) {
  TempDir dir;
  const auto p = dir / "s.jsonl";
  auto snap = [](std::string text) { return rec::GovernanceSnapshot{test_time(0), std::move(text)}; };
  // The last two logs end in a line that does not parse, and "one" must still be found. For the
  // cleared line with 0xff after it, the sniffer stops at the brace and tells cleared, but the
  // parser refuses the line, so it does not end the search.
  const std::vector<LogBuilder> logs = {
      LogBuilder(),
      LogBuilder().add(rec::Header{}),
      LogBuilder().add(snap("one")).add(rec::AssistantText{test_time(0), "x"}),
      LogBuilder().add(snap("one")).add(snap("two")),
      LogBuilder().add(snap("one")).add(rec::Cleared{}),
      LogBuilder().add(rec::Cleared{}).add(snap("two")),
      LogBuilder().add(snap("one")).raw(R"({"type":"governance_snapshot","at":)"),
      LogBuilder().add(snap("one")).raw("{\"type\":\"cleared\"}\xff"),
  };
  for (const LogBuilder& b : logs) {
    b.write(p);
    EXPECT_EQ(session_load_governance_snapshot(p), session_governance_snapshot(reference_records(p, nullptr)))
        << b.text();
  }
  EXPECT_EQ(session_load_governance_snapshot(dir / "missing.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace tevra::session
