/*
 * Checks the text forms against each other on a random id and against literals on fixed bytes,
 * then checks that ids differ and that a large buffer is filled to its end.
 */
#include "core/base/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tevra::base {
namespace {

bool all_lower_hex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Ids, UuidV4Forms) {
  const Uuid u = uuid_v4();
  const std::string h = u.hyphenated();
  ASSERT_EQ(h.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(h[i], '-') << h;
  EXPECT_EQ(h[14], '4') << h;                                          // version
  EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos) << h;  // variant 10xx
  std::string stripped;
  for (char c : h) {
    if (c != '-') stripped.push_back(c);
  }
  EXPECT_EQ(u.simple(), stripped);
  EXPECT_EQ(u.simple().size(), 32u);
  EXPECT_TRUE(all_lower_hex(u.simple()));
  EXPECT_EQ(u.short_hex(), u.simple().substr(0, 8));
}

TEST(Ids, KnownBytesFormat) {
  Uuid u;
  // Multiplying by 17 repeats the hex digit: 10 gives 170, 0xaa, and 15 gives 255, which still
  // fits a byte.
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(u.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(u.simple(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(u.short_hex(), "00112233");
}

TEST(Ids, FreshIdsDiffer) {
  std::set<std::string> seen;
  // The set drops duplicates, so one repeated id would leave fewer than 1000 entries.
  for (int i = 0; i < 1000; ++i) seen.insert(uuid_v4().simple());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, FillRandomCoversLargeBuffers) {
  // getrandom may return short counts for large requests; the whole buffer must still be filled.
  std::vector<std::uint8_t> buf(1 << 20, 0);
  fill_random(buf);
  std::size_t zeros = 0;
  // Only the tail is counted: a fill that stopped early would leave its initial zeros here.
  for (std::size_t i = buf.size() - 4096; i < buf.size(); ++i) zeros += buf[i] == 0 ? 1 : 0;
  EXPECT_LT(zeros, 100u);  // about 16 expected
}

}  // namespace
}  // namespace tevra::base
