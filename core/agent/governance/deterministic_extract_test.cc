/*
 * Checks the one-line digest that shell_output_digest makes from a shell transcript, and the space
 * folding of collapse_whitespace. A row expects no digest unless its text, after leading
 * whitespace, opens with a dollar sign followed by whitespace.
 */
#include "core/agent/governance/deterministic_extract.h"

#include <gtest/gtest.h>

namespace tevra::agent::governance {
namespace {

TEST(ShellDigest, Cases) {
  struct Case {
    std::string text;
    std::size_t max;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no dollar", 50, std::nullopt},
      {"$ls", 50, std::nullopt},
      {"  \n$ cargo test (exit 0)\nrunning\ntest result: ok. 3 passed\n", 50, "cargo test；test result: ok. 3 passed"},
      {"$ cargo test (exit 0)\nfine", 50, "cargo test；exit 0"},
      {"$ cargo test (exit 0)", 50, "cargo test；exit 0"},
      {"$ sleep 9 (cancelled)", 50, "sleep 9；cancelled"},
      {"$ cd build && FOO=1 BAR=2 make check", 50, "make check"},
      {"$ 1X=2 make", 50, "1X=2 make"},
      {"$ npm test → FAILED", 50, "npm test；FAILED"},
      {"$ t\ntest result: a\nx\ntest result: b", 50, "t；test result: b"},
      {"$ t\nsome error here\nFAILED later", 50, "t；some error here"},
      {"$ t\nok\nProcess exited with code 2\n", 50, "t；Process exited with code 2"},
      {"$ aaaa bbbb cccc dddd eeee ffff ggg", 50, "aaaa bbbb cccc dddd eeee…"},
      {"$ abcdefghijklmnopqrstuvwxyz01234", 50, "abcdefghijklmnopqrstuvwxyz012…"},
      {"$ make\nerror: 1234567890", 12, "make；error:…"},
      {"$\tls", 0, "…"},
  };
  // The text is printed on a mismatch to identify the row. The 31-character command is cut to 29
  // plus the ellipsis although its limit is 50, so commands have a tighter bound of their own.
  for (const auto& c : cases) EXPECT_EQ(shell_output_digest(c.text, c.max), c.want) << c.text;
  EXPECT_EQ(collapse_whitespace("  a \t b\u3000c  "), "a b c");
}

}  // namespace
}  // namespace tevra::agent::governance
