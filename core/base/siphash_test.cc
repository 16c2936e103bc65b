/*
 * Pins the hash to fixed values, under the zero key and under a counting key, and checks that
 * cutting the input anywhere changes nothing. Since the values may be stored, a failure in the
 * fixed vectors means that hashes already written would no longer match.
 */
#include "core/base/siphash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevra::base {
namespace {

// The first byte is a NUL, so these inputs also show that the length comes from the string's size
// and not from a terminator.
std::string bytes_0_to(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash13, ZeroKeyVectors) {
  struct Case {
    std::string input;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"1234567", 0xa33d651594fdae81ULL},   // one short of a block
      {"12345678", 0x3489982430560a87ULL},  // exactly one block
      {"hello world, this is longer", 0xcfa8d92e81d367b9ULL},
      {bytes_0_to(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(siphash13(c.input), c.expected);
  }
}

TEST(SipHash13, KeyedVectorsOfTheReferenceKey) {
  // Key bytes 00..0f, messages 00..n-1.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  // The key bytes are read little-endian: 08 is the lowest byte and 0f the highest.
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::size_t n;
    std::uint64_t expected;
  };
  // Lengths 7, 15 and 63 leave seven bytes pending, the most there can be, while 0 and 8 leave
  // none.
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL}, {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL}, {15, 0xd320d86d2a519956ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& c : cases) {
    SipHasher13 h(k0, k1);
    h.write(bytes_0_to(c.n));
    EXPECT_EQ(h.finish(), c.expected) << c.n;
  }
}

TEST(SipHash13, AnySplitOfTheInputGivesTheSameHash) {
  const std::string data = bytes_0_to(64) + "tail";
  const std::uint64_t whole = siphash13(data);
  // The cuts include both ends, so an empty first piece and an empty last piece are covered. The
  // 68 bytes fill eight words and leave four bytes pending.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    SipHasher13 h;
    h.write(std::string_view(data).substr(0, cut));
    const std::uint64_t partial = h.finish();  // finish does not disturb the state
    h.write(std::string_view(data).substr(cut));
    EXPECT_EQ(h.finish(), whole) << cut;
    EXPECT_EQ(partial, siphash13(std::string_view(data).substr(0, cut)));
  }
}

}  // namespace
}  // namespace tevra::base
