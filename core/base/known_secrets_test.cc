#include "core/base/known_secrets.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"

namespace tevra::base {
namespace {

// The registry is process-wide: every value here is this test's own.
TEST(KnownSecrets, MasksRegisteredValuesWhereverTheyStand) {
  register_known_secret("  ks-test-alpha-0123456789\n");
  register_known_secret("ks-test-alpha-0123456789-longer");
  register_known_secret("ks-sh0rt");  // eight bytes: masked
  register_known_secret("ks-t1ny");   // seven: ignored
  register_known_secret("");
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases{
      {"no secret here at all", "no secret here at all"},
      {"ks-test-alpha-0123456789", "[REDACTED]"},
      {"key=ks-test-alpha-0123456789;", "key=[REDACTED];"},
      {"{\"x\":\"ks-test-alpha-0123456789-longer\"}", "{\"x\":\"[REDACTED]\"}"},
      {"ks-test-alpha-0123456789ks-test-alpha-0123456789", "[REDACTED][REDACTED]"},
      {"a ks-sh0rt b ks-t1ny c", "a [REDACTED] b ks-t1ny c"},
      {"ks-test-alpha-012345678", "ks-test-alpha-012345678"},  // one byte short
      {"short", "short"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_known_secrets(c.text), c.want) << c.text;
}

// A short value that reads as ordinary text is no secret worth masking: a word, words joined by
// the signs of names, paths and addresses, or a value without a letter. From the length at which
// tokens are made, every value counts.
TEST(KnownSecrets, ShortValuesThatReadAsTextAreNotMasked) {
  struct Case {
    std::string value;
    bool masked;
  };
  const std::vector<Case> cases{
      {"kstproduction", false},  {"ksthost.example.org", true}, {"kst-my-app-name", false},
      {"/kst/local/bin", false}, {"kst@example.com", false},    {"127.0.0.142", false},
      {"2024-01-31", false},     {"kstprodução", false},        {"kst-hunter22", true},
      {"kstPa$$word", true},     {"kstlocal:5432", true},       {"kst-longer-than-sixteen", true},
  };
  for (const Case& c : cases) {
    register_known_secret(c.value);
    const std::string text = "value: " + c.value + " end";
    EXPECT_EQ(mask_known_secrets(text), c.masked ? "value: [REDACTED] end" : text) << c.value;
  }
}

// A value is masked in every form this program writes it in: JSON's escapes (characters beyond
// ASCII kept or escaped, "/" kept or escaped) and the debug log's.
TEST(KnownSecrets, EveryEncodingTheWritersApplyIsMasked) {
  const std::string value = "ks-enc\\q\"t\tn\u00e9/\x1b-9";
  register_known_secret(value);
  const std::vector<std::string> forms{
      value,
      "ks-enc\\\\q\\\"t\\tn\u00e9/\\u001b-9",
      "ks-enc\\\\q\\\"t\\tn\\u00e9/\\u001b-9",
      "ks-enc\\\\q\\\"t\\tn\\u00e9\\/\\u001b-9",
      "ks-enc\\q\"t\tn\u00e9/\\x1b-9",
  };
  for (const std::string& form : forms) {
    EXPECT_EQ(mask_known_secrets("{\"v\":\"" + form + "\"}"), "{\"v\":\"[REDACTED]\"}") << form;
  }
  EXPECT_EQ(known_secret_encodings("plain-value-123"), std::vector<std::string>{});
}

// Text that arrives in pieces is masked whole, wherever a value is cut between pieces, and the
// pieces put together are the masked text.
TEST(KnownSecrets, AStreamMasksValuesSplitAcrossPieces) {
  const std::string value = "ks-stream-0123456789-abcdef";
  register_known_secret(value);
  const std::string text = "head " + value + " middle " + value + value + " tail\n";
  const std::string want = mask_known_secrets(text);
  for (std::size_t size : {1u, 2u, 3u, 5u, 7u, 13u, 26u, 27u, 28u, 100u}) {
    KnownSecretStream stream;
    std::string got;
    for (std::size_t at = 0; at < text.size(); at += size) {
      const std::string piece = stream.feed(std::string_view(text).substr(at, size));
      EXPECT_EQ(piece.find("ks-stream"), std::string::npos) << size;
      got += piece;
    }
    got += stream.finish();
    EXPECT_EQ(got, want) << size;
  }
}

// Every string of a JSON text, as it reads.
void strings_of(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      out.push_back(key);
      strings_of(member, out);
    }
  }
  if (v.is_array()) {
    for (const auto& member : v) strings_of(member, out);
  }
}

// In JSON the mask works on what each string reads and on its bytes as written: a value is found
// however the string's escapes write it, a value whose first letter is an escape's is masked with
// the escape, and the text stays the same JSON.
TEST(KnownSecrets, JsonIsMaskedInsideItsStringsAndStaysJson) {
  register_known_secret("nJ8-json-value-4471");  // starts with the letter of an escape
  register_known_secret("kj-q\"uote\\back-7713");
  register_known_secret("kj-\u00e9l\u00e8ve-\U0001F600-0925");
  register_known_secret("4929123456781234567");  // digits only, which JSON may carry as a number
  struct Case {
    std::string what;
    nlohmann::json value;
    std::string want;  // the masked value, as JSON
  };
  // Written as JSON three times before the record's own writing: once more than the forms
  // registered, reached by reading the record's string.
  std::string deep = "x nJ8-json-value-4471 y";
  for (int level = 0; level < 3; ++level) deep = nlohmann::json(deep).dump();
  const std::vector<Case> cases{
      {"a plain member", {{"a", "key nJ8-json-value-4471!"}}, R"({"a":"key [REDACTED]!"})"},
      // The file's bytes hold the value from the escape's letter on: the mask takes the escape too.
      {"a line feed before the letters of a value", {{"a", "x\nJ8-json-value-4471"}}, R"({"a":"x[REDACTED]"})"},
      {"a backslash before them", {{"a", "x\\nJ8-json-value-4471"}}, R"({"a":"x\\[REDACTED]"})"},
      {"quotes and backslashes in the value", {{"a", "<kj-q\"uote\\back-7713>"}}, R"({"a":"<[REDACTED]>"})"},
      {"letters beyond ASCII", {{"a", "\tkj-\u00e9l\u00e8ve-\U0001F600-0925\t"}}, R"({"a":"\t[REDACTED]\t"})"},
      {"a member name", {{"nJ8-json-value-4471", 1}}, R"({"[REDACTED]":1})"},
      {"a number of the value's digits",
       {{"n", 4929123456781234567ULL}, {"m", {-4929123456781234567LL, 7}}},
       R"({"n":"[REDACTED]","m":["-[REDACTED]",7]})"},
      {"JSON in JSON four times over", {{"a", deep}}, ""},
      {"no value at all", {{"a", "x\n\"y\"\\"}, {"b", {1, true, nullptr}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool ascii : {false, true}) {
      const std::string text = c.value.dump(-1, ' ', ascii);
      const std::string masked = mask_known_secrets_in_json(text);
      const nlohmann::json back = nlohmann::json::parse(masked, nullptr, false);
      ASSERT_FALSE(back.is_discarded()) << masked;
      EXPECT_TRUE(utf8_is_valid(masked)) << masked;
      if (!c.want.empty()) {
        EXPECT_EQ(back, nlohmann::json::parse(c.want)) << masked;
      }
      if (c.what == "no value at all") {
        EXPECT_EQ(masked, text);
      }
      for (const char* gone : {"json-value-4471", "uote", "0925", "5678123"}) {
        EXPECT_EQ(masked.find(gone), std::string::npos) << masked;
      }
    }
  }
  // Words between values (an event frame) are left as they are.
  EXPECT_EQ(mask_known_secrets_in_json("event: text\ndata: {\"delta\":\"nJ8-json-value-4471\"}\n\n"),
            "event: text\ndata: {\"delta\":\"[REDACTED]\"}\n\n");
}

// Made from the grammar of JSON strings rather than a list of known cases: texts made of the
// value, its pieces, every sign JSON escapes and letters beyond ASCII, written as JSON up to three
// times over and in either of the escapes JSON writers use, then put in records. Whatever comes
// out is JSON, holds the same strings where no value stood, and no string of it reads the value
// at any depth.
TEST(KnownSecrets, GeneratedJsonStaysJsonAndLosesEveryValue) {
  const std::string value = "kg\"7\\tq/\u00e9-generated";
  register_known_secret(value);
  const std::vector<std::string> atoms{value, value.substr(0, 5), value.substr(5), "\"", "\\",  "\n", "\t", "\x01",
                                       "/",   "\u00e9",           "\U0001F600",    "n",  "u00", "kg", " ",  "x"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int atoms_in = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < atoms_in; ++k) text += atoms[rng() % atoms.size()];
    const int levels = static_cast<int>(rng() % 4);
    for (int l = 0; l < levels; ++l) text = nlohmann::json(text).dump(-1, ' ', (rng() & 1) != 0);
    const nlohmann::json record{{"type", "tool_result"}, {"content", text}, {"list", {text, {{text, 1}}}}};
    const std::string line = record.dump(-1, ' ', (rng() & 1) != 0);
    const std::string masked = mask_known_secrets_in_json(line);
    const nlohmann::json back = nlohmann::json::parse(masked, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << line << "\n" << masked;
    ASSERT_TRUE(utf8_is_valid(masked)) << masked;
    ASSERT_EQ(masked.find(value), std::string::npos) << line << "\n" << masked;
    std::vector<std::string> strings;
    strings_of(back, strings);
    for (std::string s : strings) {
      // Read each string as the JSON it may be, as deep as it goes.
      for (int depth = 0; depth < 5; ++depth) {
        ASSERT_EQ(s.find(value), std::string::npos) << line << "\n" << masked;
        const nlohmann::json inner = nlohmann::json::parse(s, nullptr, false);
        if (inner.is_discarded() || !inner.is_string()) break;
        s = inner.get<std::string>();
      }
    }
    if (text.find("kg") == std::string::npos) {
      EXPECT_EQ(masked, line);
    }
  }
}

TEST(KnownSecrets, RegisteringWhileOthersMaskIsSafe) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string value = "ks-thread-" + std::to_string(t) + "-" + std::to_string(i) + "-value";
        register_known_secret(value);
        EXPECT_EQ(mask_known_secrets("[" + value + "]"), "[[REDACTED]]");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tevra::base
