/*
 * Checks the cached estimate against the plain one for requests assembled at levels 0 to 7, then
 * checks that the cache hardly grows when the same messages return. One cache serves the whole
 * test, so later levels also exercise entries left by earlier ones.
 */
#include "core/agent/governance/request_size.h"

#include <gtest/gtest.h>

#include "core/agent/governance/assembler.h"
#include "core/agent/governance/fact_log.h"
#include "core/agent/governance/test_support.h"
#include "core/prompt/admission.h"

namespace tevra::agent::governance {
namespace {

using namespace govtest;

TEST(RequestSize, CachedFiguresReproduceThePlainEstimateAtEveryLevel) {
  GovernanceState s = GovernanceState::fresh("m", true);
  push_confirmed_fact(s.data.facts, 1, FactType::kDecision, "global", "用 \"引号\" 与 \\ 反斜杠");
  s.data.summary.text = std::string(5000, 's');
  provider::Message refs;
  refs.role = provider::Role::kUser;
  refs.content.push_back(pb::ToolResult{
      "r1",
      std::vector<provider::ToolResultPart>{provider::ToolResultTextPart{"t"}, provider::ToolReferencePart{"grep"}},
      true});
  provider::Message img;
  img.role = provider::Role::kUser;
  img.content.push_back(pb::Image{"image/png", "AAAA"});
  // The control character needs a JSON escape and \xff is not valid UTF-8, so the raw string
  // length would not give the right size.
  img.content.push_back(pb::Text{"看图 \x01 控制字符 \xff 坏字节"});
  provider::Message think;
  think.role = provider::Role::kAssistant;
  think.content.push_back(pb::Thinking{"思考", "sig"});
  think.content.push_back(pb::ToolUse{"r1", "grep", {{"pattern", "a\"b"}, {"n", 1.5}}});
  std::vector<provider::Message> msgs = {
      user(std::string(9000, 'p')),         think,       refs, img, call("c2", "read_file"),
      result("c2", std::string(3000, 'r')), user("最后")};
  std::vector<provider::ToolSpec> tools = {{"grep", "search", {{"type", "object"}}, true},
                                           {"read_file", "read", {}, std::nullopt}};
  MessageSizeCache cache;
  for (std::uint8_t level = 0; level <= 7; ++level) {
    prompt::TurnContextInputs in;
    in.model = "m";
    in.tools = tools;
    // Odd levels set no token limit and levels 0, 3 and 6 switch effort off, so the frame varies
    // as well as the messages.
    in.max_tokens = level % 2 ? 0 : 1000;
    in.effort = level % 3 ? provider::EffortOverride::kInherit : provider::EffortOverride::kOff;
    auto req = assemble_governed_request(s, in, std::string("SYS"), {}, msgs, 0, level);
    EXPECT_EQ(cached_request_admission_tokens(req, cache), prompt::request_admission_tokens(req)) << int(level);
    // With no messages there is no comma to count; the single message pushed next needs none
    // either, which covers both sides of the size() > 1 check.
    req.messages.clear();
    EXPECT_EQ(cached_request_admission_tokens(req, cache), prompt::request_admission_tokens(req)) << int(level);
    req.messages.push_back(user("x"));
    EXPECT_EQ(cached_request_admission_tokens(req, cache), prompt::request_admission_tokens(req)) << int(level);
  }
  const std::size_t entries = cache.size();
  prompt::TurnContextInputs in;
  in.model = "m";
  cached_request_admission_tokens(assemble_governed_request(s, in, std::nullopt, {}, msgs, 0, 0), cache);
  // Level 0 was measured in the loop with these same messages, so at most two entries may be new.
  EXPECT_LE(cache.size(), entries + 2) << "unchanged messages are not measured again";
}

}  // namespace
}  // namespace tevra::agent::governance
