/*
 * Checks that a request's size is estimated exactly and that shrinking steps run in the right
 * order when it does not fit. The estimate tests build requests, measure their JSON text
 * independently with dump(), and compare that length with the counted one, so a change to the JSON
 * form moves both sides together. The follow-up tests pass lambdas as hooks: the build hook makes
 * a request for a level and a budget, the fits hook compares it with a small window, and the
 * outcome shows where stepping or clamping stopped. Archive tests write to a temporary folder and
 * read the files back.
 */
#include "core/prompt/admission.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/base/base64.h"
#include "core/prompt/assembly.h"
#include "core/prompt/turn_request.h"
#include "tests/support/testing/testing.h"

namespace tevra::prompt {
namespace {

namespace pb = provider::block;
using provider::Role;

Message text_message(std::string t) { return Message{{pb::Text{std::move(t)}}, Role::kUser}; }

// An image block holding a PNG's signature and header chunk for `w` x `h` pixels.
pb::Image png_of(std::uint32_t w, std::uint32_t h) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // The length is given explicitly because the literal starts with zero bytes and would otherwise
  // end up empty. The eight bytes are the big-endian chunk length 13 and the chunk type.
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h}) {
    // PNG stores sizes with the high byte first, so the shifts run 24, 16, 8, 0; a width of 1000
    // becomes 00 00 03 e8.
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // Five bytes finish the 13-byte header (bit depth, colour type, compression, filter, interlace)
  // and four zero bytes stand in the checksum's place. The checksum is not computed, so the
  // expected costs hold only while the size reader does not verify it.
  bytes += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return pb::Image{"image/png", base::base64_encode(bytes)};
}

TEST(Estimate, MessagesTokenEstimate) {
  struct Case {
    std::vector<Message> messages;
    std::uint64_t tokens;
  };
  // The byte cases round up: 10 bytes give 3 tokens and 8 give 2. A message without blocks counts
  // as one byte, hence 1 token. The readable image costs 1000 * 750 / 750 = 1000, whatever the
  // length of its data.
  const Case cases[] = {
      {{text_message(std::string(10, 'a'))}, 3},
      {{text_message(std::string(8, 'a'))}, 2},
      {{Message{}}, 1},
      // An image whose size cannot be read costs the most an image costs.
      {{Message{{pb::Image{"image/png", "xx"}}, Role::kUser}}, 1600},
      {{Message{{png_of(1000, 750)}, Role::kUser}}, 1000},
      {{text_message("abcd"), text_message("abcde")}, 1 + 2},
  };
  for (const auto& c : cases) EXPECT_EQ(messages_token_estimate(c.messages), c.tokens);
}

// An image costs what the service counts: its pixels (the long side scaled to 1568), at most
// 1600 tokens, never its base64 text.
TEST(Estimate, ImagesCountByTheirPixels) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t tokens;
  };
  // 100x100 is 13.3 tokens, rounded up to 14. 3000x2000 scales to about 1568x1045, some 2185
  // tokens, and is cut to 1600. 20000x10 scales to 1568x0.784, about 1229 pixels, hence 2 tokens;
  // rounding the short side up to a whole pixel would give 3.
  for (const Case& c : {Case{100, 100, 14}, Case{1000, 750, 1000}, Case{1092, 1092, 1590}, Case{3000, 2000, 1600},
                        Case{1, 1, 1}, Case{20000, 10, 2}}) {
    EXPECT_EQ(image_tokens(c.w, c.h), c.tokens) << c.w << "x" << c.h;
    // The same size goes through base64 and the PNG header here, so reading the header must lead
    // to the same cost as passing the numbers directly.
    EXPECT_EQ(image_block_tokens(png_of(c.w, c.h)), c.tokens) << c.w << "x" << c.h;
  }
  // A zero side is treated like an unreadable size and costs the maximum, not nothing.
  EXPECT_EQ(image_tokens(0, 5), kImageMostTokens);
  // A megabyte of image data in a request: admitted on its pixels, the same as a tiny one.
  pb::Image big = png_of(600, 600);
  // png_of yields 33 bytes, a multiple of three, so its base64 has no padding and the appended
  // text continues it validly. The header at the front still gives 600x600.
  big.data += std::string(1400000, 'A');
  ProviderRequest small;
  small.model = "m";
  small.messages = {Message{{png_of(600, 600)}, Role::kUser}};
  ProviderRequest large = small;
  large.messages = {Message{{big}, Role::kUser}};
  EXPECT_EQ(request_admission_tokens(large), request_admission_tokens(small));
  // The image costs 600 * 600 / 750 = 480 tokens, which leaves 520 of the 1000 for the JSON around
  // it. Counted as text, the added data alone would be 350000 tokens.
  EXPECT_LT(request_admission_tokens(large), 16384u + 512u + 1000u);
}

// The estimate is measured message by message; it must equal the whole request's text.
TEST(Estimate, CountsTheWholeEstimateText) {
  ProviderRequest r;
  r.model = "m";
  r.system_text = "系统 prompt";
  // The three tools cover an absent, a true and a false last field, along with escapes, a control
  // byte, negative and fractional numbers, and empty and nested containers, since each is written
  // with a different length.
  r.tools = {
      {"glob", "find files", nlohmann::json{{"type", "object"}}, std::nullopt},
      {"read", "reads \"files\"\n\tline\x01 é", nlohmann::json{{"type", "object"}, {"n", -12}, {"f", 0.5}}, true},
      {"edit", "", nlohmann::json::parse(R"({"a":[],"b":{},"c":[1,{"d":null,"e":false}]})"), false}};
  const std::vector<Message> pool = {
      text_message("hello"),
      Message{{pb::Thinking{"hm", "sig"}, pb::ToolUse{"c1", "glob", nlohmann::json{{"pattern", "*.cc"}}}},
              Role::kAssistant},
      Message{{pb::ToolResult{"c1", provider::ToolResultContent(std::string("a.cc\n\"quoted\"")), false}}, Role::kUser},
      text_message("中文 and \u00e9"),
  };
  // Up to the pool's size, and a history long enough to be measured in pieces.
  for (std::size_t n : {0, 1, 2, 3, 4, 5000}) {
    r.messages.clear();
    for (std::size_t i = 0; i < n; ++i) r.messages.push_back(pool[i % pool.size()]);
    // A plain dump() throws on invalid UTF-8, so the messages in the pool must stay valid.
    const auto bytes = request_estimate_json(r).dump().size();
    // max_tokens is unset, so the default reserve of 16384 applies. The bytes are rounded up once
    // for the whole request; rounding each message separately would drift from this sum.
    EXPECT_EQ(request_admission_tokens(r), 16384 + (bytes + 3) / 4 + 512) << n << " messages";
  }
  // Bytes that are not UTF-8 count as their written replacement, wherever they stand.
  r.messages.insert(r.messages.begin() + 2500, text_message("\xff\xfe"));
  // The inserted message is not valid UTF-8, so the reference text needs the replacing error
  // handler. It stands amid 5000 others, away from both ends of the history.
  const auto bytes = request_estimate_json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  EXPECT_EQ(request_admission_tokens(r), 16384 + (bytes + 3) / 4 + 512);
}

// The counted size equals the length of the compactly written text, replacements included.
TEST(Estimate, CompactSizeEqualsTheWrittenText) {
  // The values aim at places where a counter can differ from the writer: the smallest int64, whose
  // magnitude does not fit in an int64; control characters written as two-character or
  // six-character escapes; 0x7f, which stays a single byte; and truncated, overlong, surrogate and
  // out-of-range UTF-8, where the number of replacements matters. Binary values have a JSON form
  // of their own.
  const nlohmann::json cases[] = {
      nullptr,
      true,
      false,
      0,
      7,
      -7,
      1234567890123,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -2.5e300,
      "",
      "plain",
      "quote \" back \\ slash / \b\f\n\r\t \x01\x1f\x7f",
      "中文 é",
      "bad \xff\xfe tail \xe4\xb8",
      "four \xf0\x9f\x98\x80 bytes, beyond \xf4\x90\x80\x80",
      "surrogate \xed\xa0\x80, overlong \xc0\xaf \xe0\x80\xaf",
      nlohmann::json::array(),
      nlohmann::json::object(),
      nlohmann::json::parse(R"({"z":[1,2,{"y":"x\ny"}],"a":{"k":[]},"\u00e9":null})"),
      nlohmann::json::binary({1, 2, 3}),
  };
  for (const auto& j : cases) {
    // The failure message is dumped with ASCII escapes so that odd bytes stay readable in the test
    // log.
    EXPECT_EQ(compact_json_size(j), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size())
        << j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

TEST(Estimate, ReservesHeadroomAndToolReferences) {
  ProviderRequest r;
  r.model = "m";
  const auto base = request_admission_tokens(r);
  const auto bytes = request_estimate_json(r).dump().size();
  EXPECT_EQ(base, 16384 + (bytes + 3) / 4 + 512);
  r.max_tokens = 8000;
  // The text is measured again after the change, so that the check isolates the reserve: 8000
  // replaces the default and is not added to it.
  const auto bytes8000 = request_estimate_json(r).dump().size();
  EXPECT_EQ(request_admission_tokens(r), 8000 + (bytes8000 + 3) / 4 + 512);

  // A reference to a tool of the request costs that tool again; an unknown one nothing.
  ProviderRequest t;
  t.model = "m";
  t.tools = {{"glob", "find files", nlohmann::json{{"type", "object"}}, std::nullopt}};
  auto with_ref = [&](std::string name) {
    ProviderRequest x = t;
    std::vector<provider::ToolResultPart> parts = {provider::ToolReferencePart{std::move(name)}};
    x.messages = {Message{{pb::ToolResult{"id", parts, false}}, Role::kUser}};
    return x;
  };
  const auto known = with_ref("glob");
  const auto unknown = with_ref("zzzz");  // same length, so the JSON is as long
  // The tool's JSON is 75 bytes, so it costs (75 + 3) / 4 = 19 tokens. It is rounded on its own
  // and then added to the request's estimate.
  const std::uint64_t tool_cost =
      (nlohmann::json{{"name", "glob"}, {"description", "find files"}, {"input_schema", {{"type", "object"}}}}
           .dump()
           .size() +
       3) /
      4;
  EXPECT_EQ(request_admission_tokens(known), request_admission_tokens(unknown) + tool_cost);
  // The term on its own: each reference is charged, every time it stands.
  ProviderRequest twice = known;
  twice.messages.push_back(twice.messages.front());
  EXPECT_EQ(tool_reference_tokens(known), tool_cost);
  EXPECT_EQ(tool_reference_tokens(twice), 2 * tool_cost);
  EXPECT_EQ(tool_reference_tokens(unknown), 0u);

  // 15904 + 4096 is exactly 20000 and still fits; one token more does not.
  EXPECT_TRUE(estimate_fits_with_headroom(15904, 20000));
  EXPECT_FALSE(estimate_fits_with_headroom(15905, 20000));
}

TEST(Estimate, AdmitRequestText) {
  ProviderRequest r;
  r.model = "m";
  const auto n = request_admission_tokens(r);
  // Admission compares the bare estimate with the window, without the 4096 headroom, so a window
  // of exactly n passes and n - 1 fails.
  EXPECT_TRUE(admit_request(n, r).has_value());
  auto e = admit_request(n - 1, r);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "context_exhausted: request admission requires " + std::to_string(n) +
                " tokens (serialized-bytes/4 estimate, output_reserve=16384, framing_reserve=512), context window is " +
                std::to_string(n - 1));
}

TEST(Degrade, NamesAndSelection) {
  EXPECT_EQ(degrade_level_name(0), "none");
  EXPECT_EQ(degrade_level_name(5), "p3_state");
  // A level above kMaxDegradeLevel still yields a name instead of failing.
  EXPECT_EQ(degrade_level_name(9), "p1_intent");
  RequestAttachments set;
  set.skill_listing_full = text_message("full");
  set.ephemeral_context = text_message("eph");
  set.opening_text = text_message("open");
  // The selection holds pointers into the set, so the checks compare addresses, and the set must
  // outlive what was selected from it.
  auto l1 = request_segments_select(set, 1);
  EXPECT_EQ(l1.skill_listing, &*set.skill_listing_full);  // no compact one
  set.skill_listing_compact = text_message("compact");
  EXPECT_EQ(request_segments_select(set, 1).skill_listing, &*set.skill_listing_compact);
  // Level 2 drops the listing even though a compact one exists, and the ephemeral context with it;
  // the opening text stays and is gone by level 5.
  auto l2 = request_segments_select(set, 2);
  EXPECT_EQ(l2.skill_listing, nullptr);
  EXPECT_EQ(l2.ephemeral_context, nullptr);
  EXPECT_NE(l2.opening_text, nullptr);
  EXPECT_EQ(request_segments_select(set, 5).opening_text, nullptr);
  // 4 percent of 20000 is 800, so the floor of 3000 wins. For the largest window, the product with
  // 4 saturates before the division, which gives UINT64_MAX / 100 instead of a wrapped value.
  EXPECT_EQ(skill_listing_full_budget(20000), 3000u);
  EXPECT_EQ(skill_listing_full_budget(1000000), 40000u);
  EXPECT_EQ(skill_listing_full_budget(UINT64_MAX), UINT64_MAX / 100);
}

TEST(Sizes, TruncateChars) {
  // The limit counts bytes: the second character takes two, so cutting at 2 would split it, and
  // the cut moves back to the character's start.
  EXPECT_EQ(truncate_chars("aé", 2), "a");
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  std::vector<provider::ToolResultPart> parts = {provider::ToolResultTextPart{"ab"},
                                                 provider::ToolReferencePart{"glob"}};
  // The parts are joined with one separator byte and the reference counts as its written form: 2 +
  // 1 + 22 = 25.
  EXPECT_EQ(tool_result_text_len(parts), 2 + 1 + std::string("[tool_reference: glob]").size());
  // The answer is false although the full length is 25, so this check does not go by
  // tool_result_text_len.
  EXPECT_FALSE(text_longer_than(parts, 2));
  EXPECT_TRUE(text_longer_than(std::string("abc"), 2));
}

TEST(Archive, WritesOnceWithReadmeAndRespectsCapAndIds) {
  testing::TempDir t;
  const fs::path log = t / "sess.jsonl";
  EXPECT_TRUE(archive_clamped_tool_output(log, "toolu_1", "full text"));
  const fs::path blobs = t / "sess" / "blobs";
  EXPECT_EQ(testing::read_file(blobs / "toolu_1.txt"), "full text");
  EXPECT_EQ(testing::read_file(blobs / "README.txt"), kArchiveReadme);
  EXPECT_EQ(kArchiveReadme.size(), 366u);
  EXPECT_EQ(testing::mode_of(blobs / "toolu_1.txt") & 0777, 0600u);
  // An existing file counts as success and keeps its first content, so archiving the same id again
  // is harmless.
  EXPECT_TRUE(archive_clamped_tool_output(log, "toolu_1", "other"));  // written once
  EXPECT_EQ(testing::read_file(blobs / "toolu_1.txt"), "full text");
  EXPECT_FALSE(archive_clamped_tool_output(log, "a/b", "x"));
  EXPECT_FALSE(archive_clamped_tool_output(log, "a.b", "x"));
  // A log of this name is refused before its side folder is created.
  EXPECT_FALSE(archive_clamped_tool_output(t / "disabled-session.jsonl", "toolu_2", "x"));
  EXPECT_FALSE(fs::exists(t / "disabled-session"));
  // Past the cap nothing is archived, however small; what is there stays.
  {
    // Seeking and writing one byte makes a file of kArchiveCapBytes - 9 bytes without writing them
    // all. The inner scope closes the stream, so the size is on disk before the next call.
    std::ofstream big(blobs / "filler.bin", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kArchiveCapBytes) - 10);
    big.put('x');
  }
  EXPECT_FALSE(archive_clamped_tool_output(log, "toolu_3", std::string(100, 'y')));
  EXPECT_TRUE(fs::exists(blobs / "toolu_1.txt"));
}

TEST(Followup, LevelSteppingThenClampingWithArchive) {
  testing::TempDir t;
  const fs::path log = t / "s.jsonl";
  std::vector<ToolOutcome> outcomes = {{"c1", std::string(40000, 'a'), false}, {"c2", std::string("small"), false}};
  std::vector<Message> conv = {
      text_message("q"), Message{{pb::ToolUse{"c1", "glob", {}}, pb::ToolUse{"c2", "glob", {}}}, Role::kAssistant}};
  std::vector<DegradeLevel> levels;
  FollowupHooks hooks;
  // The level is recorded but adds or removes nothing here, so stepping cannot shrink the request
  // and clamping has to do it.
  hooks.build = [&](std::span<const ToolOutcome> o, bool truncate, std::size_t budget, DegradeLevel level) {
    levels.push_back(level);
    ProviderRequest r;
    r.model = "m";
    r.messages = conv;
    r.messages.push_back(tool_results_message_of(o, truncate, budget));
    return r;
  };
  // About 3000 tokens, or 12000 bytes, remain for the request text, while the first result alone
  // needs 10000 tokens.
  const std::uint64_t window = 4096 + 16384 + 512 + 3000;
  hooks.fits = [&](const ProviderRequest& r) { return request_fits_with_headroom(window, r); };
  hooks.archive = [&](std::string_view id, std::string_view text) {
    return archive_clamped_tool_output(log, id, text);
  };
  auto got = admit_tool_followup(outcomes, 0, hooks);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->level, 7);
  EXPECT_TRUE(got->clamped);
  // The recovery hint is escaped in JSON, so the admitted request may pass the searched size by
  // a few bytes; it stays well inside the headroom.
  EXPECT_TRUE(request_fits_context(window, got->request));
  const auto& cut = std::get<std::string>(got->outcomes[0].content);
  EXPECT_LT(cut.size(), 40000u);
  EXPECT_NE(cut.find("expand_output(id=\"tool:c1\")"), std::string::npos);
  // A result already under the budget passes through unchanged.
  EXPECT_EQ(std::get<std::string>(got->outcomes[1].content), "small");
  EXPECT_EQ(testing::read_file(t / "s" / "blobs" / "c1.txt"), std::string(40000, 'a'));

  hooks.level_stepping = false;
  levels.clear();
  // The window is smaller than the headroom alone, so no budget can fit and the search ends at its
  // lower limit with an error.
  const std::uint64_t tiny = 100;
  hooks.fits = [&](const ProviderRequest& r) { return request_fits_with_headroom(tiny, r); };
  auto fail = admit_tool_followup(outcomes, 2, hooks);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().to_string(),
            "context_exhausted: tool follow-up cannot fit after reducing each result to 256 bytes");
  // levels was cleared before this run, so its first entry shows that building begins at the given
  // start level, not at 0.
  EXPECT_EQ(levels.front(), 2);
}

TEST(TurnRequest, FollowupThroughTheAssemblyFitsAtARaisedLevel) {
  std::vector<Message> conv = {text_message("do it"), Message{{pb::ToolUse{"c1", "glob", {}}}, Role::kAssistant}};
  RequestAttachments set;
  set.skill_listing_full = text_message(std::string(30000, 's'));
  set.ephemeral_context = text_message("eph");
  TurnRequestInputs in;
  in.request.model = "m";
  in.system_prompt_text = "SYS";
  std::vector<ToolOutcome> outcomes = {{"c1", std::string("found"), false}};
  FollowupHooks hooks;
  hooks.build = [&](std::span<const ToolOutcome> o, bool truncate, std::size_t budget, DegradeLevel level) {
    return build_turn_request(in, conv, o, truncate, budget, request_segments_select(set, level));
  };
  // About 2000 tokens remain for text, and the listing needs 7500. The set has no compact listing,
  // so level 1 still sends the full one, and level 2 is the first to fit.
  const std::uint64_t window = 16384 + 512 + 4096 + 2000;
  hooks.fits = [&](const ProviderRequest& r) { return request_fits_with_headroom(window, r); };
  auto got = admit_tool_followup(outcomes, 0, hooks);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->level, 2);  // the listing goes at level 2
  EXPECT_FALSE(got->clamped);
  // Two conversation messages and the results message; both attachments are gone at this level.
  ASSERT_EQ(got->request.messages.size(), 3u);
  const auto& results = std::get<pb::ToolResult>(got->request.messages[2].content[0]);
  EXPECT_EQ(results.tool_use_id, "c1");
  EXPECT_EQ(std::get<pb::Text>(got->request.messages[0].content[0]).text,
            "<current_request>\ndo it\n</current_request>");
}

TEST(TurnRequest, SummaryKeysAndValues) {
  ProviderRequest r;
  r.model = "m";
  r.system_text = "S";
  r.tools = {{"zeta", "", {}, std::nullopt}, {"alpha", "", {}, std::nullopt}};
  r.reasoning_effort = provider::EffortOverride::kHigh;
  r.messages = {
      Message{{pb::Text{"x <current_request_snapshot> y"}}, Role::kUser, provider::MessageOrigin::kSynthetic}};
  auto j = request_summary_json(r, true, 3);
  // The keys come out sorted because nlohmann::json keeps objects in key order. The tool names are
  // sorted too, though zeta was given first. The snapshot flag is set by a marker in the middle of
  // a message's text.
  EXPECT_EQ(j.dump(), R"({"degrade_level":3,"gov_engaged":true,"has_current_request_snapshot":true,"max_tokens":0,)"
                      R"("messages_count":1,"model":"m","reasoning_effort":{"force":"high"},"system":"S",)"
                      R"("system_segment_count":0,"tool_count":2,"tools":["alpha","zeta"]})");
}

}  // namespace
}  // namespace tevra::prompt
