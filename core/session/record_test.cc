/*
 * Tests for the text form of session log records, where each record is one line of JSON that is
 * parsed into a variant-like value and serialized back. A shared table of canonical lines feeds
 * three of the tests: the byte-for-byte round trip, the run through jq, and the comparison of the
 * light check with the full parse. Other tests feed in looser spellings and expect the canonical
 * one back, or feed in bad lines and pin the exact error text. The rest fix the limits: nesting
 * depth, the written time offset and fraction width, and failure on paths that are not UTF-8.
 */
#include "core/session/record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/session/test_support.h"

namespace tevra::session {
namespace {

using namespace testing;

// One canonical line per kind (and nested forms), as the writer produces them.
const std::vector<std::string>& canonical_lines() {
  // Built once and handed out by reference, since several tests walk it. Kinds with optional
  // members appear more than once, because absence is written in two ways: `suggestion` and
  // `new_status` are written as null, while `signature`, `attachments` and `new_active_form` are
  // left out. Some numbers sit at the top of their range: 18446744073709551615 is 2^64 - 1 and
  // 4294967295 is 2^32 - 1, so a narrower or signed type, or a trip through a double, would change
  // the bytes. Keys inside free-form values such as `input` are already in sorted order, because
  // the writer sorts them.
  static const std::
      vector<std::string>
          lines =
              {
                  R"({"type":"header","schema_version":10,"session_id":"20250314T081502-0123456789abcdef0123456789abcdef","started_at":"2025-03-14T16:15:02.120+08:00","cwd":"/home/u/app","profile":"default","provider":"anthropic","model":"m","tevra_version":"0.1.0"})",
                  R"({"type":"header","schema_version":11,"session_id":"s","started_at":"2025-01-01T00:30:00+08:00","cwd":"/x","profile":"p","provider":"openai_compat","model":"m","tevra_version":"1","custom_title":"Plan","project_key":"k"})",
                  R"({"type":"session_renamed","at":"2025-03-14T16:15:02+08:00","new_title":"Plan"})",
                  R"({"type":"project_switched","at":"2025-03-14T16:15:02+08:00","project_key":"/repo"})",
                  R"({"type":"user_message","at":"2025-03-14T16:15:02.000000001+08:00","content":"hi"})",
                  R"({"type":"user_message","at":"2025-03-14T16:15:02.120500+08:00","content":"q\"\t\u0001é/","attachments":[{"kind":"image","sha256":"abc","media_type":"image/png","path":"attachments/a.png","width":3,"height":4,"bytes":5,"display_name":"a.png"}],"origin":"synthetic"})",
                  R"({"type":"user_message","at":"2025-03-14T16:15:02+08:00","content":"","origin":"hook_feedback"})",
                  R"({"type":"assistant_text","at":"2025-03-14T16:15:02+08:00","text":"ok"})",
                  R"({"type":"thinking","at":"2025-03-14T16:15:02+08:00","signature":"sig","content":"hmm"})",
                  R"({"type":"thinking","at":"2025-03-14T16:15:02+08:00","content":"hmm"})",
                  R"({"type":"redacted_thinking","at":"2025-03-14T16:15:02+08:00","data":"opaque"})",
                  R"({"type":"tool_call","at":"2025-03-14T16:15:02+08:00","id":"c1","name":"grep","input":{"a":[1,2.5,{"b":null,"c":true}],"b":"x"}})",
                  R"({"type":"tool_call","at":"2025-03-14T16:15:02+08:00","id":"c2","name":"n","input":null})",
                  R"({"type":"tool_result","at":"2025-03-14T16:15:02+08:00","id":"c1","is_error":false,"content":"out"})",
                  R"({"type":"tool_guard_result","at":"2025-03-14T16:15:02+08:00","report":{"tool_name":"grep","tool_call_id":"c1","status":"pass","reason":"ok","raw_result_bytes":null,"returned_result_bytes":10,"formatted_cap_bytes":null,"global_backstop_applied":false,"suggestion":null}})",
                  R"({"type":"tool_guard_result","at":"2025-03-14T16:15:02+08:00","report":{"tool_name":"grep","tool_call_id":"c1","status":"truncated","reason":"context_budget_exceeded","raw_result_bytes":18446744073709551615,"returned_result_bytes":10,"formatted_cap_bytes":7,"global_backstop_applied":true,"suggestion":"narrow"}})",
                  R"({"type":"todo_item_added","item":{"id":"t-0123abcd","content":"do","status":"pending","created_at_ms":1,"updated_at_ms":2}})",
                  R"({"type":"todo_item_added","item":{"id":"t-1","content":"do","active_form":"doing","blocked_by":["t-0"],"status":"in_progress","created_at_ms":1,"updated_at_ms":2}})",
                  R"({"type":"todo_item_updated","id":"t-1","new_status":null,"new_content":null,"updated_at_ms":3})",
                  R"({"type":"todo_item_updated","id":"t-1","new_status":"completed","new_content":"c","new_active_form":"a","add_blocked_by":["x","y"],"remove_blocked_by":["z"],"updated_at_ms":3,"evidence":"tests pass"})",
                  R"({"type":"todo_item_deleted","id":"t-1","deleted_at_ms":4})",
                  R"({"type":"todo_list_reset","reset_at_ms":5,"new_summary":null})",
                  R"({"type":"todo_list_reset","reset_at_ms":5,"new_summary":"plan"})",
                  R"({"type":"root_added","at":"2025-03-14T16:15:02+08:00","path":"/srv/other"})",
                  R"({"type":"root_removed","at":"2025-03-14T16:15:02+08:00","path":"/srv/other"})",
                  R"({"type":"root_cleared","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"user_question_asked","at":"2025-03-14T16:15:02+08:00","request_id":"r1","questions":[{"question":"Which?","header":"Pick","multiSelect":true,"options":[{"label":"A","description":"first","preview":null},{"label":"B","description":"second","preview":"pv"}]}]})",
                  R"({"type":"user_question_answered","at":"2025-03-14T16:15:02+08:00","request_id":"r1","reply":{"status":"answered","answers":[{"question":"Which?","selected":["A"],"freeText":null}]}})",
                  R"({"type":"user_question_answered","at":"2025-03-14T16:15:02+08:00","request_id":"r1","reply":{"status":"cancelled"}})",
                  R"({"type":"usage","at":"2025-03-14T16:15:02+08:00","input_tokens":10,"output_tokens":5,"cache_creation":0,"cache_read":7})",
                  R"({"type":"turn_request","at":"2025-03-14T16:15:02+08:00","turn_index":1,"request_index":4294967295,"model":"m","request_json":{"degrade_level":0,"gov_engaged":false,"tools":["bash","glob"]}})",
                  R"({"type":"turn_response","at":"2025-03-14T16:15:02+08:00","turn_index":1,"request_index":0,"model":"m","response_json":{"content":[],"role":"assistant","usage":null}})",
                  R"({"type":"compaction","at":"2025-03-14T16:15:02+08:00","replaced_count":10,"kept_count":3,"summary_chars":2,"summary":"ab"})",
                  R"({"type":"governance_snapshot","at":"2025-03-14T16:15:02+08:00","snapshot_json":"{\"a\":1}"})",
                  R"({"type":"governance_event","at":"2025-03-14T16:15:02+08:00","kind":"yield_step","detail_json":{"class":"none","level":0}})",
                  R"({"type":"turn_end","at":"2025-03-14T16:15:02+08:00","stop_reason":"EndTurn"})",
                  R"({"type":"turn_end","at":"2025-03-14T16:15:02+08:00","stop_reason":"Cancelled"})",
                  R"({"type":"turn_end","at":"2025-03-14T16:15:02+08:00","stop_reason":{"Other":"refusal"}})",
                  R"({"type":"error","at":"2025-03-14T16:15:02+08:00","message":"boom"})",
                  R"({"type":"cleared"})",
                  R"({"type":"background_dispatched","task_id":"b1","label":"l","prompt":"p","source":"dispatch_agent","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_completed","task_id":"b1","outcome":{"kind":"completed"},"summary":"s","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_completed","task_id":"b1","outcome":{"kind":"failed","error":"e"},"summary":"s","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_cancelled","task_id":"b1","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_progress","task_id":"b1","note":"n","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_question","task_id":"b1","question_id":"q1","question":"?","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_replied","task_id":"b1","message":"m","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_replied","task_id":"b1","question_id":"q1","message":"m","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"background_done","task_id":"b1","summary":"s","at":"2025-03-14T16:15:02+08:00"})",
                  R"({"type":"checkpoint","id":"cp-20250314T081502-0123456789abcdef0123456789abcdef","turn_index":2,"created_at":"2025-03-14T16:15:02+08:00","label":"Turn 2 - 2 files","files":[{"path":"src/a.rs","snapshotSha":"aa00000000000000000000000000000000000000000000000000000000000000","originalSize":3,"originalMtime":"2025-03-14T16:15:02+08:00","snapshotKind":"baseline"},{"path":"new.txt","snapshotSha":"","originalSize":0,"originalMtime":"2025-03-14T16:15:02+08:00","snapshotKind":"created"}],"skipped_paths":[{"path":"big.bin","reason":"file_too_large","size":6000000}]})",
                  R"({"type":"checkpoint","id":"cp-1","turn_index":0,"created_at":"2025-03-14T16:15:02+08:00","label":"Turn 0 - 0 files","files":[]})",
                  R"({"type":"rewind_mark","at":"2025-03-14T16:15:02+08:00","checkpoint_id":"cp-1","mode":"code"})",
                  R"({"type":"hook_execution","at":"2025-03-14T16:15:02+08:00","event_name":"PreToolUse","tool_name":"","handler_command":"./h.sh","exit_code":-1,"blocked":false,"elapsed_ms":30000})",
              };
  // The reference is to shared const data, so a test that wants to add lines has to take its own
  // copy first.
  return lines;
}

// Parses each canonical line, writes it again and demands identical bytes, so key order, spacing,
// escapes and the treatment of absent members are all pinned. It also proves coverage: a kind in
// kSessionRecordTags with no canonical line makes the test fail, so a new kind needs a new line in
// the table.
TEST(SessionRecordFormat, EveryKindRoundTripsByteForByte) {
  // One flag per tag, indexed by the record's alternative index. This relies on the tag table and
  // the alternatives of the record being in the same order.
  std::vector<bool> seen(kSessionRecordTags.size());
  for (const std::string& line : canonical_lines()) {
    auto rec = session_record_parse_line(line);
    // The ASSERT has to come before the dereferences below. The streamed rec.error() is evaluated
    // only when the assertion fails, so it is not touched on a good result.
    ASSERT_TRUE(rec) << line << "\n" << rec.error().to_string();
    seen[rec->index()] = true;
    auto out = session_record_serialize_to_vec(*rec);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, line);
    // Position 1 is the byte right after the opening brace, so `type` must be the first key, with
    // no space before or after its colon. The tag is taken from session_record_tag, which ties
    // that function to the written text as well.
    EXPECT_EQ(out->find(std::string("\"type\":\"") + std::string(session_record_tag(*rec)) + "\""), 1u);
  }
  // EXPECT rather than ASSERT lets one run name all the kinds that lack a line.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kSessionRecordTags[i];
}

// Checks the lines against an independent JSON parser, so that a mistake shared by the reader and
// the writer here would still show up. It needs a POSIX shell and is skipped where jq cannot be
// found.
TEST(SessionRecordFormat, JqAcceptsEveryLine) {
  if (std::system("command -v jq >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq not installed";
  TempDir dir;
  std::string all;
  // The newline goes after each line, the last one included, so the number of newlines equals the
  // number of records.
  for (const auto& line : canonical_lines()) all += line + "\n";
  write_file(dir / "log.jsonl", all);
  // The single quotes keep a temporary path with spaces as one shell word. With -c, jq prints each
  // value on one line, which is what makes the count below meaningful.
  std::string cmd = "jq -c . < '" + (dir / "log.jsonl").string() + "' > '" + (dir / "out.jsonl").string() + "'";
  // jq exits with a non-zero status when it meets text that is not JSON, so one malformed line
  // fails here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // jq keeps key order and compact form, so it reproduces each line (numbers aside).
  auto out = read_file(dir / "out.jsonl");
  // Only the number of lines is compared, not their text, because jq may print large numbers such
  // as 18446744073709551615 differently.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<std::ptrdiff_t>(canonical_lines().size()));
}

// Each case pairs an accepted spelling with the one canonical line it must become. Reading is
// lenient and writing is strict, so different inputs for the same record end up as the same bytes.
TEST(SessionRecordFormat, ObjectAndArrayFormsReadAlike) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  // In the array form the tag comes first and the fields follow in declaration order; trailing
  // optional ones may be missing, as in the `user_message` with only a time and content. Enum
  // values may be given as an index: `status` 1 reads as cancelled and `kind` 1 as failed.
  // Defaults are filled in, so a `usage` without cache counts gets zeros, and a null `signature`
  // is dropped. Times move to +08:00: 16:15:02-01:00 is 17:15:02 UTC, hence 01:15:02 on the next
  // day. A trailing carriage return counts as whitespace, so lines with CRLF endings still read.
  const Case cases[] = {
      // `type` last, unknown keys of any shape, origin spelled out or as a map.
      {R"({"at":"2025-03-14T08:15:02Z","content":"x","zz":{"a":[1]},"origin":"user_input","type":"user_message"})",
       R"({"type":"user_message","at":"2025-03-14T16:15:02+08:00","content":"x"})"},
      {R"({"type":"user_message","at":"2025-03-14 08:15:02z","content":"x","origin":{"synthetic":null}})",
       R"({"type":"user_message","at":"2025-03-14T16:15:02+08:00","content":"x","origin":"synthetic"})"},
      {R"({"type":"cleared","at":"2025-03-14T16:15:02+08:00","x":[]})", R"({"type":"cleared"})"},
      {R"(["cleared"])", R"({"type":"cleared"})"},
      {R"(["session_renamed","2025-03-14T16:15:02+08:00","Plan"])",
       R"({"type":"session_renamed","at":"2025-03-14T16:15:02+08:00","new_title":"Plan"})"},
      {R"(["user_message","2025-03-14T16:15:02+08:00","c"])",
       R"({"type":"user_message","at":"2025-03-14T16:15:02+08:00","content":"c"})"},
      {R"(["user_message","2025-03-14T16:15:02+08:00","c",[["image","s","m","p",1,2,3,"d"]]])",
       R"({"type":"user_message","at":"2025-03-14T16:15:02+08:00","content":"c","attachments":[{"kind":"image","sha256":"s","media_type":"m","path":"p","width":1,"height":2,"bytes":3,"display_name":"d"}]})"},
      {R"({"type":"usage","at":"2025-03-14T16:15:02-01:00","input_tokens":10,"output_tokens":5})",
       R"({"type":"usage","at":"2025-03-15T01:15:02+08:00","input_tokens":10,"output_tokens":5,"cache_creation":0,"cache_read":0})"},
      {R"({"type":"thinking","at":"2025-03-14T16:15:02+08:00","signature":null,"content":"c"})",
       R"({"type":"thinking","at":"2025-03-14T16:15:02+08:00","content":"c"})"},
      {R"({"type":"tool_call","at":"2025-03-14T16:15:02+08:00","id":"i","name":"n","input":{"b":{"d":1,"c":2},"a":0}})",
       R"({"type":"tool_call","at":"2025-03-14T16:15:02+08:00","id":"i","name":"n","input":{"a":0,"b":{"c":2,"d":1}}})"},
      {R"({"type":"tool_guard_result","at":"2025-03-14T16:15:02+08:00","report":{"tool_name":"g","tool_call_id":"c","status":"blocked","reason":"global_backstop","returned_result_bytes":1}})",
       R"({"type":"tool_guard_result","at":"2025-03-14T16:15:02+08:00","report":{"tool_name":"g","tool_call_id":"c","status":"blocked","reason":"global_backstop","raw_result_bytes":null,"returned_result_bytes":1,"formatted_cap_bytes":null,"global_backstop_applied":false,"suggestion":null}})"},
      {R"({"type":"todo_item_updated","id":"t","updated_at_ms":1})",
       R"({"type":"todo_item_updated","id":"t","new_status":null,"new_content":null,"updated_at_ms":1})"},
      {R"({"type":"turn_end","at":"2025-03-14T16:15:02+08:00","stop_reason":{"EndTurn":null}})",
       R"({"type":"turn_end","at":"2025-03-14T16:15:02+08:00","stop_reason":"EndTurn"})"},
      {R"({"type":"user_question_answered","at":"2025-03-14T16:15:02+08:00","request_id":"r","reply":{"status":1}})",
       R"({"type":"user_question_answered","at":"2025-03-14T16:15:02+08:00","request_id":"r","reply":{"status":"cancelled"}})"},
      {R"({"type":"user_question_answered","at":"2025-03-14T16:15:02+08:00","request_id":"r","reply":{"status":"answered","answers":[]}})",
       R"({"type":"user_question_answered","at":"2025-03-14T16:15:02+08:00","request_id":"r","reply":{"status":"answered","answers":[]}})"},
      {R"({"type":"background_completed","task_id":"b","outcome":{"kind":1,"error":"e","x":1},"summary":"s","at":"2025-03-14T16:15:02+08:00"})",
       R"({"type":"background_completed","task_id":"b","outcome":{"kind":"failed","error":"e"},"summary":"s","at":"2025-03-14T16:15:02+08:00"})"},
      {R"({"type":"checkpoint","id":"c","turn_index":1,"created_at":"2025-03-14T16:15:02+08:00","label":"l","files":[["a","",0,"2025-03-14T16:15:02+08:00","created"]],"skipped_paths":[]})",
       R"({"type":"checkpoint","id":"c","turn_index":1,"created_at":"2025-03-14T16:15:02+08:00","label":"l","files":[{"path":"a","snapshotSha":"","originalSize":0,"originalMtime":"2025-03-14T16:15:02+08:00","snapshotKind":"created"}]})"},
      {R"({"type":"rewind_mark","at":"2025-03-14T16:15:02+08:00","checkpoint_id":"c","mode":"both"})",
       R"({"type":"rewind_mark","at":"2025-03-14T16:15:02+08:00","checkpoint_id":"c","mode":"both"})"},
      {"{\"type\":\"cleared\"}\r", R"({"type":"cleared"})"},
  };
  for (const auto& c : cases) {
    auto rec = session_record_parse_line(c.input);
    ASSERT_TRUE(rec) << c.input << "\n" << rec.error().to_string();
    // The input is repeated in the message because the canonical text alone does not tell which
    // spelling went wrong.
    EXPECT_EQ(session_record_serialize_to_vec(*rec).value(), c.canonical) << c.input;
  }
}

// Builds the list of tags, each in backticks and separated by commas, that the unknown-variant
// error prints. Taking it from kSessionRecordTags keeps the expected text in step when a kind is
// added, and also pins the order in which the error lists them.
std::string all_tags() {
  std::string s;
  for (std::size_t i = 0; i < kSessionRecordTags.size(); ++i) {
    // The separator goes before each tag but the first, so the list has no leading or trailing
    // comma.
    if (i) s += ", ";
    s += "`" + std::string(kSessionRecordTags[i]) + "`";
  }
  return s;
}

// Pins the wording of parse errors, so changing a message means changing this table too. The table
// also fixes which errors carry a position: those about JSON syntax, the depth limit or the `type`
// tag do, while those about a record's fields do not.
TEST(SessionRecordFormat, ErrorTable) {
  struct Case {
    std::string input;
    std::string expected;  // exact text; a trailing "@" means " at line 1 column <any>"
  };
  // A valid time member spliced into the cases, so that the error comes from the part under test
  // and not from a missing `at`.
  const std::string t = R"("at":"2025-03-14T16:15:02+08:00")";
  // Lengths reported for the array form leave out the tag: `["header",10]` has two elements but is
  // reported as length 1 of 11. Numeric cases sit just outside the range: 4294967296 is 2^32, one
  // past the largest u32, and 2147483648 is 2^31, one past the largest i32. The 128 nested arrays
  // hit the depth limit before the reader can complain that an array is no tag, so that case
  // expects the recursion error.
  const Case cases[] = {
      {"", "EOF while parsing a value@"},
      {R"({"type":"cleared"})"
       " x",
       "trailing characters@"},
      {R"({"type":"cleared"}{"type":"cleared"})", "trailing characters@"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded@"},
      {"5", "invalid type: integer `5`, expected internally tagged enum SessionRecord@"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier@"},
      {R"({"type":"head"})", "unknown variant `head`, expected one of " + all_tags() + "@"},
      {R"({"type":"HEADER"})", "unknown variant `HEADER`, expected one of " + all_tags() + "@"},
      {R"({"at":1})", "missing field `type`@"},
      {"[]", "missing field `type`@"},
      {R"({"type":"cleared","type":"cleared"})", "duplicate field `type`@"},
      {R"({"type":"session_renamed",)" + t + "}", "missing field `new_title`"},
      {R"({"type":"session_renamed",)" + t + R"(,"new_title":"a","new_title":"b"})", "duplicate field `new_title`"},
      {R"({"type":"user_message",)" + t + R"(,"content":"c","attachments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"user_message",)" + t + R"(,"content":"c","origin":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"user_message",)" + t + R"(,"content":"c","origin":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"user_message",)" + t + R"(,"content":"c","attachments":[{"kind":"video"}]})",
       "unknown variant `video`, expected `image`"},
      {R"({"type":"header","schema_version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"header","schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"tool_call",)" + t + R"(,"id":"i","name":"n"})", "missing field `input`"},
      {R"({"type":"usage","at":"2025-03-14T16:15:02","input_tokens":1,"output_tokens":1})", "premature end of input"},
      {R"({"type":"usage","at":"2025-03-14T16:15:02+0800","input_tokens":1,"output_tokens":1})",
       "input contains invalid characters"},
      {R"(["session_renamed","2025-03-14T16:15:02+08:00"])",
       "invalid length 1, expected struct variant SessionRecord::SessionRenamed with 2 elements"},
      {R"(["header",10])", "invalid length 1, expected struct variant SessionRecord::Header with 11 elements"},
      {R"(["root_cleared"])", "invalid length 0, expected struct variant SessionRecord::RootCleared with 1 element"},
      {R"(["cleared",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["root_cleared","2025-03-14T16:15:02+08:00",2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["user_message","2025-03-14T16:15:02+08:00","c",[["image"]]])",
       "invalid length 1, expected struct AttachmentRef with 8 elements"},
      {R"({"type":"turn_end",)" + t + R"(,"stop_reason":"Other"})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"type":"turn_end",)" + t + R"(,"stop_reason":"end_turn"})",
       "unknown variant `end_turn`, expected one of `EndTurn`, `ToolUse`, `MaxTokens`, `Cancelled`, `Other`"},
      {R"({"type":"turn_end",)" + t + R"(,"stop_reason":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"type":"user_question_answered",)" + t + R"(,"request_id":"r","reply":{"status":"answered"}})",
       "missing field `answers`"},
      {R"({"type":"user_question_answered",)" + t + R"(,"request_id":"r","reply":{"status":2}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"background_completed","task_id":"b","outcome":{"kind":3},"summary":"s",)" + t + "}",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"background_completed","task_id":"b","outcome":{"kind":"failed"},"summary":"s",)" + t + "}",
       "missing field `error`"},
      {R"({"type":"hook_execution",)" + t +
           R"(,"event_name":"e","tool_name":"","handler_command":"c","exit_code":2147483648,"blocked":false,"elapsed_ms":1})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"rewind_mark",)" + t + R"(,"checkpoint_id":"c","mode":"Code"})",
       "unknown variant `Code`, expected one of `code`, `conversation`, `both`"},
  };
  for (const auto& c : cases) {
    auto rec = session_record_parse_line(c.input);
    // Stops the test if a bad line is accepted, since error() below may only be read on a failed
    // result.
    ASSERT_FALSE(rec) << c.input;
    std::string got = rec.error().to_string();
    // The empty() test must come first, because back() on an empty string is undefined.
    if (!c.expected.empty() && c.expected.back() == '@') {
      std::string prefix = c.expected.substr(0, c.expected.size() - 1) + " at line 1 column ";
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.input << "\n" << got;
    } else {
      // Full equality also proves that no position was appended to these messages.
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

// The check that readers use for records they drop agrees with the full read on every kind, on
// turn requests and responses whose bodies are good, bad or torn, and on lines that are not UTF-8.
TEST(SessionRecordFormat, CheckingALineAgreesWithReadingIt) {
  const std::string t = R"("at":"2025-03-14T16:15:02+08:00")";
  // A copy, because the cases below are appended to it and the shared table is const.
  std::vector<std::string> lines = canonical_lines();
  const std::string body = R"({"system":"你好\n\"x\"\u00e9)" + std::string(300, 's') +
                           R"(","tools":[{"name":"a"}],"n":-1.5e3})";
  // The list holds C string literals; declaring the loop variable as std::string makes the
  // comparison on the next line compare text and not pointers.
  for (const std::string kind : {"turn_request", "turn_response"}) {
    const std::string member = kind == "turn_request" ? "request_json" : "response_json";
    // Everything up to the colon of the body member, so that any value can be put after it. For
    // `turn_request` this is 116 bytes.
    const std::string head = R"({"type":")" + kind + R"(",)" + t +
                             R"(,"turn_index":1,"request_index":0,"model":"m",")" + member + R"(":)";
    // An object, a null, an array and a string all serve as bodies, each in three lines: plain,
    // with the body member repeated, and with an unknown extra member after it.
    for (const std::string& value : {body, std::string("null"), std::string("[]"), std::string("\"s\"")}) {
      lines.push_back(head + value + "}");
      lines.push_back(head + value + R"(,")" + member + R"(":1})");  // duplicate
      lines.push_back(head + value + R"(,"extra":1})");
    }
    // Cuts at 1, 20 and 60 bytes fall within the head, in the last two cases inside a string; 200
    // and 330 fall within the long run of letters in the body. The body's run starts 30 bytes in,
    // so for `turn_request` it covers bytes 146 to 446.
    for (std::size_t cut : {1u, 20u, 60u, 200u, 330u}) lines.push_back((head + body + "}").substr(0, cut));  // torn
    lines.push_back(head + body);                                                 // no closing brace
    lines.push_back(head + R"({"a":"\x"})");                                      // bad escape
    // E4 B8 are the first two bytes of a three-byte UTF-8 sequence, and the closing quote stands
    // where the third should be.
    lines.push_back(head + "{\"a\":\"\xE4\xB8\"}}");                              // not UTF-8
    lines.push_back(head + "{\"a\":\"\x01\"}}");                                  // control character
    // The record's own object adds one level to the 130 arrays, giving 131, above the 127 that can
    // be read.
    lines.push_back(head + std::string(130, '[') + std::string(130, ']') + "}");  // too deep
    lines.push_back(head + "1e999}");                                             // out of range
    // This line has no `model`, and the next one has a time that cannot be parsed. In both the
    // body is fine, so the check has to look at the other members too.
    lines.push_back(R"({"type":")" + kind + R"(",)" + t + R"(,"turn_index":1,"request_index":0,")" + member +
                    R"(":{}})");
    lines.push_back(R"({"type":")" + kind + R"(","at":"yesterday","turn_index":1,"request_index":0,"model":"m",")" +
                    member + R"(":{}})");
  }
  for (const std::string& line : lines) {
    auto full = session_record_parse_line(line);
    auto checked = session_record_check_line(line);
    // Both calls must agree on success before either result is opened; otherwise the code below
    // would read a value or an error that is not there.
    ASSERT_EQ(full.has_value(), checked.has_value()) << line;
    if (full) {
      // Only the kind is compared on success, so this test says nothing about whether the check
      // fills in the other fields.
      EXPECT_EQ(full->index(), checked->index()) << line;
    } else {
      // The whole text is compared, including any line and column, so the check must fail for the
      // same reason and at the same place as the full read.
      EXPECT_EQ(full.error().to_string(), checked.error().to_string()) << line;
    }
  }
}

TEST(SessionRecordFormat, NestingUpTo127LevelsReads) {
  auto nested = [](int depth) {
    // The record's object is level 1; `input` adds depth - 1 levels of arrays.
    return R"({"type":"tool_call","at":"2025-03-14T16:15:02+08:00","id":"i","name":"n","input":)" +
           std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Pins both sides of the limit: 127 is the object plus 126 arrays and must read, while one more
  // array must fail.
  EXPECT_TRUE(session_record_parse_line(nested(127)));
  auto deep = session_record_parse_line(nested(128));
  ASSERT_FALSE(deep);
  // rfind with a start of 0 can match only at the beginning, so this is a prefix test that leaves
  // the column open.
  EXPECT_EQ(deep.error().to_string().rfind("recursion limit exceeded at line 1 column ", 0), 0u);
}

// Times are converted to +08:00 whatever offset they came with, which can move the date: 16:30 UTC
// on 31 December becomes 00:30 on 1 January. The fraction takes the shortest of 0, 3, 6 or 9
// digits that loses nothing, so .5 becomes .500, .1205 becomes .120500, and one nanosecond needs
// all nine.
TEST(SessionRecordFormat, TimesAreWrittenAtPlusEight) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"2025-03-14T09:05:09.5Z", "2025-03-14T17:05:09.500+08:00"},
      {"2025-03-14T08:15:02.120Z", "2025-03-14T16:15:02.120+08:00"},
      {"2024-12-31T16:30:00Z", "2025-01-01T00:30:00+08:00"},
      {"2025-03-14T23:59:59Z", "2025-03-15T07:59:59+08:00"},
      {"2025-03-14T08:15:02.1205Z", "2025-03-14T16:15:02.120500+08:00"},
      {"2025-03-14T08:15:02.000000001Z", "2025-03-14T16:15:02.000000001+08:00"},
  };
  for (const auto& c : cases) {
    auto rec = session_record_parse_line(R"({"type":"error","at":")" + c.in + R"(","message":"m"})");
    ASSERT_TRUE(rec) << c.in;
    // Comparing the whole line shows that the rest of the record is unchanged.
    EXPECT_EQ(session_record_serialize_to_vec(*rec).value(),
              R"({"type":"error","at":")" + c.out + R"(","message":"m"})");
  }
}

TEST(SessionRecordFormat, PathThatIsNotUtf8FailsWithoutOutput) {
  // FF and FE can never occur in UTF-8. On POSIX a path keeps its bytes as given, so building the
  // record succeeds and the problem surfaces only when it is written.
  rec::RootAdded r{.at = {}, .path = std::filesystem::path(std::string("/a/\xff\xfe"))};
  // Starting with text in the buffer lets the last comparison catch both a half-written record
  // left behind and a buffer that was cleared on failure.
  std::string out = "prefix";
  auto st = session_record_serialize(SessionRecord(r), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "prefix");
  rec::Checkpoint cp;
  // C3 opens a two-byte sequence that is never finished. Here the bad path sits inside a list
  // element, so the failure has to travel up from the nested file entry to the caller.
  cp.files.push_back(CheckpointFile{.path = std::string("\xc3"),
                                    .snapshot_sha = "",
                                    .original_size = 0,
                                    .original_mtime = {},
                                    .snapshot_kind = SnapshotKind::kCreated});
  EXPECT_FALSE(session_record_serialize_to_vec(SessionRecord(cp)));
}

}  // namespace
}  // namespace tevra::session
