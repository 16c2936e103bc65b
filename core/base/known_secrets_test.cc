#include "core/base/known_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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
