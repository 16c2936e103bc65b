// SipHash-1-3 with a fixed zero key: a fast, stable 64-bit hash for values that are written to
// disk or compared across runs (cache keys, fingerprints), where the value must not change
// between processes. Not for hash tables exposed to untrusted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tevra::base {

class SipHasher13 {
 public:
  SipHasher13() : SipHasher13(0, 0) {}
  SipHasher13(std::uint64_t k0, std::uint64_t k1);

  // Feeds bytes; any split of the same bytes into calls gives the same result.
  void write(std::span<const std::uint8_t> data);
  void write(std::string_view data);
  // The hash of everything written. Does not change the state.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  std::size_t ntail_ = 0;     // 0..7
  std::uint64_t length_ = 0;  // total bytes written
};

// SipHash-1-3 of `data` under the zero key.
std::uint64_t siphash13(std::string_view data);
std::uint64_t siphash13(std::span<const std::uint8_t> data);

}  // namespace tevra::base
