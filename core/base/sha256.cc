/*
 * Computes SHA-256 digests, either piece by piece or in one call that returns hex. Sha256 holds
 * the running state, a partly filled block and the count of bytes seen; update sends full blocks
 * to sha256_blocks, and finish pads the message through update, reads out the state and restarts
 * the object. sha256_blocks uses the processor's SHA instructions where it can and portable code
 * elsewhere. Both versions take and leave the state as the same eight words, so callers need not
 * know which one ran.
 */
#include "core/base/sha256.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "core/base/cpu_features.h"
#include "core/base/strings.h"

namespace tevra::base {
namespace {

// The digest is computed here rather than by a crypto library: loading one costs a short run
// more than all the digests it takes, and the road to the first request hashes (session
// folders, configuration paths) while other libraries are still loading.

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The alignment is required by _mm_load_si128 in blocks_sha_ext, which may fault on an address
// that is not a multiple of 16.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reading byte by byte works at any alignment and on any byte order. The casts come before the
// shifts so that a high first byte is not shifted into the sign bit of an int.
std::uint32_t load_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

#if defined(__x86_64__)
// The block function with the processor's SHA extensions: two rounds per instruction, the message
// schedule four words at a time. The state is kept as the instructions want it (ABEF and CDGH).
__attribute__((target("sha,sse4.1"))) void blocks_sha_ext(std::uint32_t state[8], const std::uint8_t* data,
                                                          std::size_t blocks) {
  // Reverses the bytes within each 32-bit word, because the message words are big-endian and the
  // processor is little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The letters on the right name the lanes from highest to lowest; state[0], which is A, is
  // loaded into the lowest.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);     // CDAB
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);  // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                                        // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                                             // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i w[4];
    // Each pass does four rounds, so 16 passes make 64. w is a ring of the last 16 schedule words,
    // four to a vector.
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
      }
      __m128i msg = _mm_add_epi32(w[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      // Does two rounds with the low two words of msg. The result is the new ABEF, and the old
      // ABEF serves as the new CDGH, so state0 and state1 swap roles here and swap back in the
      // second call.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Passes 3 to 14 make the 12 vectors for words 16 to 63. Pass 3 turns w[0], already prepared
      // by msg1 in pass 1, into words 16 to 19, adding words 9 to 12 through the alignr.
      if (i >= 3 && i < 15) {
        // The next four schedule words, from the ones this step and the three before it used.
        __m128i& next = w[(i + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[i % 4], w[(i + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[i % 4]);
      }
      // Moves the upper two words down, where the second call reads them.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Prepares this vector for its completion two passes later. It must follow the alignr above,
      // which still needs the vector's old words.
      if (i >= 1 && i < 13) w[(i + 3) % 4] = _mm_sha256msg1_epu32(w[(i + 3) % 4], w[i % 4]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  // Undoes the lane order set up at the start, so that the state is stored as A to H again.
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#endif

using BlockFunction = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

BlockFunction chosen_blocks() {
#if defined(__x86_64__)
  // Without both features the function would stop on an illegal instruction, so it is chosen only
  // when both are reported.
  if (cpu_features().sha && cpu_features().sse41) return &blocks_sha_ext;
#endif
  return &sha256_blocks_portable;
}

}  // namespace

void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      // s0 and s1 mix words 15 and 2 places back. The unsigned sums wrap modulo 2^32, as SHA-256
      // demands.
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, which carries the chain on to the
    // next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  // The choice is made once, at the first call; C++ makes this initialization safe when several
  // threads arrive together.
  static const BlockFunction fn = chosen_blocks();
  fn(state, data, blocks);
}

Sha256::Sha256() { restart(); }

void Sha256::restart() {
  state_ = kInitial;
  buffered_ = 0;
  total_ = 0;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  total_ += n;
  if (buffered_ > 0) {
    // Tops up the waiting block first. With 60 bytes buffered and 200 arriving, 4 complete the
    // block, 192 go through as three blocks and 4 are kept.
    const std::size_t take = std::min(n, block_.size() - buffered_);
    std::memcpy(block_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    // The block is still short, so all input has been taken; going on would be pointless, as n is
    // 0.
    if (buffered_ < block_.size()) return;
    sha256_blocks(state_.data(), block_.data(), 1);
    buffered_ = 0;
  }
  if (n >= 64) {
    // Whole blocks are hashed straight from the caller's memory, without a copy through block_.
    sha256_blocks(state_.data(), p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) {
    std::memcpy(block_.data(), p, n);
    buffered_ = n;
  }
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  // Must be taken before the padding, since update adds the padding bytes to total_ as well.
  const std::uint64_t bits = total_ * 8;
  // 0x80, zeros up to 56 bytes into a block, then the length in bits, big-endian.
  std::array<std::uint8_t, 72> tail{};
  tail[0] = 0x80;
  // pad is between 1 and 64, so the length always fits in tail: 55 buffered bytes give 1, 56 give
  // 64. For a 3-byte message it is 53, and 3 + 53 + 8 fills one block.
  const std::size_t pad = (buffered_ < 56 ? 56 - buffered_ : 120 - buffered_);
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  // This ends exactly on a block boundary, so nothing stays buffered and state_ is final.
  update(std::span<const std::uint8_t>(tail.data(), pad + 8));
  Sha256Digest out{};
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  // Comes after the state is copied out, and leaves the object ready for a new message.
  restart();
  return out;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

}  // namespace tevra::base
