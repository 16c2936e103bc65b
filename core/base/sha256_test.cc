/*
 * Checks the hasher against fixed digests, with input arriving in pieces, after a restart and
 * across a move, and sets the two block functions side by side. The digest table anchors the
 * values. The agreement tests compare two routes through the code, so a mistake common to both
 * routes would show only in the table.
 */
#include "core/base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the end of a block, where the padding takes one block or two.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
  }
}

TEST(Sha256, StreamingMatchesOneShotAndRestartsAfterFinish) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += std::to_string(i) + ",";
  Sha256 h;
  // Seven does not divide 64, so the pieces straddle block ends: nine of them leave 63 bytes
  // buffered, and the tenth gives one byte to that block and six to the next. substr clamps the
  // last piece, which is shorter.
  for (std::size_t pos = 0; pos < data.size(); pos += 7) h.update(std::string_view(data).substr(pos, 7));
  EXPECT_EQ(h.finish_hex(), sha256_hex(data));
  // After finish the hasher starts from nothing again.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The finish_hex above restarted the hasher too, so finishing again with nothing added gives the
  // digest of empty input.
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));

  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), sha256_hex("abc"));
}

// The block function the processor's extensions allow and the portable one agree, block count by
// block count, on varied data.
TEST(Sha256, BlockFunctionsAgree) {
  std::string data(64 * 40, '\0');
  std::uint32_t x = 0x12345678;
  for (auto& c : data) {
    // Unsigned arithmetic wraps modulo 2^32, so every run sees the same bytes. The top byte is
    // used because the low bits of such a generator repeat after short periods.
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // The largest count uses the whole 64 * 40 byte buffer; a larger one would need a larger buffer.
  for (std::size_t blocks : {1, 2, 3, 7, 40}) {
    // Each function updates its state in place, so both need their own copy of the same start. Any
    // start will do, since only agreement is tested.
    std::uint32_t chosen[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t portable[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sha256_blocks(chosen, bytes, blocks);
    sha256_blocks_portable(portable, bytes, blocks);
    EXPECT_TRUE(std::equal(std::begin(chosen), std::end(chosen), std::begin(portable))) << blocks << " blocks";
  }
}

TEST(Sha256, MovedHasherKeepsItsState) {
  Sha256 a;
  a.update("ab");
  // The two bytes do not fill a block, so the move has to carry the buffered bytes and the counts
  // as well as the state words.
  Sha256 b = std::move(a);
  b.update("c");
  EXPECT_EQ(b.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace tevra::base
