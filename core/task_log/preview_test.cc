#include "core/task_log/preview.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/known_secrets.h"

namespace tevra::task_log {
namespace {

using nlohmann::json;

TEST(TextPreview, CutsOnCharacterBoundaryWithMarker) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
    bool truncated;
  };
  const std::string a2048(2048, 'a');
  const Case cases[] = {
      {"abcdefghij", 4, "abcd... (total 10 bytes)", true},
      // Byte 2 is the second byte of "é": the cut steps back to 1.
      {"a\xC3\xA9"
       "def",
       2, "a... (total 6 bytes)", true},
      {a2048, 2048, a2048, false},
      {a2048 + "b", 2048, a2048 + "... (total 2049 bytes)", true},
      {"", 2048, "", false},
      {"\xE2\x82\xAC", 0, "... (total 3 bytes)", true},
  };
  for (const auto& c : cases) {
    TextPreview p = text_preview(c.text, c.limit);
    EXPECT_EQ(p.text, c.expected) << c.text.substr(0, 20);
    EXPECT_EQ(p.original_size_bytes, c.text.size());
    EXPECT_EQ(p.truncated, c.truncated);
  }
}

TEST(SecretKey, SubstringsOfFiveWordsAfterAsciiLowering) {
  struct Case {
    std::string_view key;
    bool secret;
  };
  const Case cases[] = {
      {"max_tokens", true}, {"accessToken", true}, {"client_secret_id", true},
      {"Password", true},   {"APIKEY", true},      {"x_api_key", true},
      {"API-KEY", false},   {"auth", false},       {"path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
}

TEST(CompactJsonSize, MatchesTheWrittenText) {
  const json values[] = {
      json(nullptr),
      json(true),
      json(false),
      json(-12345),
      json(18446744073709551615ull),
      json(1.5),
      json("plain"),
      json("q\"b\\s\b\f\n\r\t\x01\x1f\x7f"),
      json("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
      json::array(),
      json::object(),
      json::parse(R"({"b":[1,2,{"c":null}],"a":"x","api_key":"k"})"),
  };
  for (const auto& v : values) {
    EXPECT_EQ(compact_json_size(v), v.dump().size()) << v.dump();
  }
  EXPECT_EQ(compact_json_size(json::parse(R"({"api_key":"x","b":1})")), 21u);
}

TEST(JsonValuePreview, RedactsSecretKeysAtAnyDepth) {
  JsonValuePreview p = json_value_preview(json::parse(R"({"api_key":"x","b":1})"));
  EXPECT_EQ(p.value, json::parse(R"({"api_key":"[REDACTED]","b":1})"));
  EXPECT_EQ(p.original_size_bytes, 21u);
  EXPECT_FALSE(p.truncated);

  p = json_value_preview(
      json::parse(R"({"outer":{"Password":{"nested":"deep"},"list":[{"token":5}]},"note":"my token is here"})"));
  EXPECT_EQ(p.value["outer"]["Password"], "[REDACTED]");
  EXPECT_EQ(p.value["outer"]["list"][0]["token"], "[REDACTED]");
  // Only member names are judged: a string that mentions a secret word stays.
  EXPECT_EQ(p.value["note"], "my token is here");
}

TEST(JsonValuePreview, LongArrayEndsWithCountOfDroppedItems) {
  json array = json::array();
  for (int i = 0; i < 10000; ++i) array.push_back(i % 10);
  JsonValuePreview p = json_value_preview(array);
  ASSERT_TRUE(p.truncated);
  EXPECT_EQ(p.original_size_bytes, compact_json_size(array));
  const json& v = p.value;
  ASSERT_TRUE(v.back().is_string());
  const std::size_t kept = v.size() - 1;
  EXPECT_EQ(v.back(), "... (truncated, " + std::to_string(10000 - kept) + " more items)");
  // 4096 - 2 for the brackets, then 1 per digit and 1 per comma: after i digits 4095 - 2i
  // remain, and the walk stops at the first i where that is 32 or less.
  EXPECT_EQ(kept, 2032u);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(v[i], static_cast<int>(i % 10));
}

TEST(JsonValuePreview, LongTopLevelStringIsCutWithMarker) {
  JsonValuePreview p = json_value_preview(json(std::string(5000, 'x')));
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.original_size_bytes, 5002u);
  EXPECT_EQ(p.value, std::string(4032, 'x') + "... (total 5000 bytes)");
}

TEST(JsonValuePreview, OverBudgetOnlyBecauseOfSecretKeepsKeys) {
  json v = {{"a", 1}, {"secret", std::string(6000, 's')}, {"z", "end"}};
  JsonValuePreview p = json_value_preview(v);
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.value, json::parse(R"({"a":1,"secret":"[REDACTED]","z":"end"})"));
}

TEST(JsonValuePreview, WideObjectGetsTruncatedMemberInKeyOrder) {
  json v = json::object();
  for (int i = 0; i < 500; ++i) v["k" + std::to_string(1000 + i)] = std::string(20, 'v');
  JsonValuePreview p = json_value_preview(v);
  ASSERT_TRUE(p.truncated);
  ASSERT_TRUE(p.value.contains("_truncated"));
  const std::size_t kept = p.value.size() - 1;
  EXPECT_EQ(p.value["_truncated"], "... (truncated, " + std::to_string(500 - kept) + " more fields)");
  // The marker takes its place by byte order: "_" (0x5F) sorts before lower-case keys.
  EXPECT_EQ(p.value.begin().key(), "_truncated");
}

TEST(MaskSecrets, MasksTokensAndSecretAssignmentsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Authorization: Bearer sk-live-0123456789abcdef", "Authorization: Bearer ***"},
      {"GET https://h.example/v1?ak=AKID12345&model=m", "GET https://h.example/v1?ak=***&model=m"},
      {R"({"api_key": "sk-abc", "model": "m"})", R"({"api_key": "***", "model": "m"})"},
      {"api_key = 'sk-abc'\nmodel = 'm'", "api_key = '***'\nmodel = 'm'"},
      {"x-api-key: abcdefgh12345678", "x-api-key: ***"},
      {"PASSWORD=hunter2 make", "PASSWORD=*** make"},
      // Prose and short numbers stay.
      {"the bearer of news", "the bearer of news"},
      {"password: required", "password: required"},
      {R"({"max_tokens": 4096})", R"({"max_tokens": 4096})"},
      {"my token is here", "my token is here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

// JSON text inside a JSON string (a tool result that holds JSON, written into a request's
// messages) has its quotes escaped: the value is found at the same level, whatever the depth;
// an object or array under a secret name goes whole; what is already masked stays as it is.
// Values known to be secret are masked by value, also where no secret name stands beside them,
// and a cut never keeps the start of one.
TEST(MaskSecrets, KnownValuesWhereverTheyStand) {
  const std::string value = "preview-probe-known-secret-77";
  base::register_known_secret(value);
  EXPECT_EQ(mask_secrets("out: " + value + "\n"), "out: [REDACTED]\n");
  for (std::size_t limit = 1; limit < 40; ++limit) {
    const TextPreview p = text_preview("abc " + value + " tail", limit);
    EXPECT_EQ(p.text.find("preview-probe"), std::string::npos) << limit << ": " << p.text;
    EXPECT_EQ(p.original_size_bytes, 4 + value.size() + 5);
  }
  const JsonValuePreview j = json_value_preview(nlohmann::json{{"out", value}, {"list", {value}}});
  EXPECT_EQ(j.value.dump().find(value), std::string::npos) << j.value.dump();
  const JsonValuePreview cut = json_value_preview(nlohmann::json{{"out", std::string(5000, 'x') + value}});
  EXPECT_EQ(cut.value.dump().find("preview-probe"), std::string::npos);
}

TEST(MaskSecrets, NestedJsonTextObjectsAndMaskedValues) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {R"({"content":"{\"api_key\": \"sk-nested\", \"model\": \"m\"}"})",
       R"({"content":"{\"api_key\": \"***\", \"model\": \"m\"}"})"},
      {R"("{\\\"token\\\":\\\"deep-value\\\",\\\"x\\\":1}")", R"("{\\\"token\\\":\\\"***\\\",\\\"x\\\":1}")"},
      {R"({"secret": {"inner": "v", "more": [1, "}"]}, "model": "m"})", R"({"secret": "***", "model": "m"})"},
      {R"({"password":["a","b"]})", R"({"password":"***"})"},
      {R"({\"secret\": {\"a\": \"b\"}, \"k\": 1})", R"({\"secret\": \"***\", \"k\": 1})"},
      {R"({"api_key":"[REDACTED]","token":"***"})", R"({"api_key":"[REDACTED]","token":"***"})"},
      {R"({"secret": {"cut": "before the end)", R"({"secret": "***")"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

TEST(MaskSecrets, PreviewsNeverShowTheStartOfACutSecret) {
  // The cut falls inside the token: what is kept of it is masked.
  TextPreview p = text_preview("Bearer abcdefghijklmnopqrstuvwxyz", 12);
  EXPECT_EQ(p.text, "Bearer ***... (total 33 bytes)");
  EXPECT_EQ(p.original_size_bytes, 33u);

  JsonValuePreview args = json_value_preview(
      json{{"command", "curl -H 'Authorization: Bearer sk-live-0123456789' https://x?ak=AK1"}});
  EXPECT_EQ(args.value["command"], "curl -H 'Authorization: Bearer ***' https://x?ak=***");
}

TEST(TaskTokenUsage, TotalIsHeldAtMaximum) {
  EXPECT_EQ(task_token_usage(3, 4).total_tokens, 7u);
  EXPECT_EQ(task_token_usage(UINT64_MAX, 4).total_tokens, UINT64_MAX);
}

}  // namespace
}  // namespace tevra::task_log
