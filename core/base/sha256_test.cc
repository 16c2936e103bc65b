#include "core/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace tevra::base {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
}

TEST(Sha256, StreamingMatchesOneShotAndRestartsAfterFinish) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += std::to_string(i) + ",";
  Sha256 h;
  for (std::size_t pos = 0; pos < data.size(); pos += 7)
    h.update(std::string_view(data).substr(pos, 7));
  EXPECT_EQ(h.finish_hex(), sha256_hex(data));
  // After finish the hasher starts from nothing again.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));

  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), sha256_hex("abc"));
}

TEST(Sha256, MovedHasherKeepsItsState) {
  Sha256 a;
  a.update("ab");
  Sha256 b = std::move(a);
  b.update("c");
  EXPECT_EQ(b.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace tevra::base
