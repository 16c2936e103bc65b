/*
 * Computes SipHash-1-3 over a byte stream. The constructor mixes the key into four state words,
 * write packs bytes into 64-bit words and runs one round per full word, and finish closes a copy
 * of the state with three more rounds. Bytes short of a full word wait in tail_ between calls,
 * which is why the split of the input does not matter.
 */
#include "core/base/siphash.h"

#include <bit>

namespace tevra::base {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::span<const std::uint8_t> data) {
  State s{v0_, v1_, v2_, v3_};
  for (const std::uint8_t b : data) {
    // The first byte goes into the lowest bits whatever the machine's byte order, which keeps the
    // hash the same across platforms.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * ntail_);
    if (++ntail_ == 8) {
      s.compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  length_ += data.size();
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::string_view data) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // At most seven bytes are pending, so the top byte is free for the length modulo 256; the shift
  // drops the rest. For "abc" the word is 0x0300000000636261.
  s.compress(tail_ | (length_ << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();  // three finalization rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data) {
  SipHasher13 h;
  h.write(data);
  return h.finish();
}

std::uint64_t siphash13(std::string_view data) {
  SipHasher13 h;
  h.write(data);
  return h.finish();
}

}  // namespace tevra::base
