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
  register_known_secret("ks-short");  // eight bytes: masked
  register_known_secret("ks-tiny");   // seven: ignored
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
      {"a ks-short b ks-tiny c", "a [REDACTED] b ks-tiny c"},
      {"ks-test-alpha-012345678", "ks-test-alpha-012345678"},  // one byte short
      {"short", "short"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_known_secrets(c.text), c.want) << c.text;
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
