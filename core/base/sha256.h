// SHA-256 digests for content addressing (image blobs, tool schemas, checkpoint files) and
// integrity checks. Streaming for large files, one-shot for short texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tevra::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A moved-from hasher may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept = default;
  Sha256& operator=(Sha256&& other) noexcept = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds bytes to the digest.
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything added; the hasher starts over afterwards.
  Sha256Digest finish();
  // finish() as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  void restart();

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> block_{};
  std::size_t buffered_ = 0;  // bytes of block_ in use
  std::uint64_t total_ = 0;   // bytes added since the start
};

// The 64 lower-case hex digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// The block function the hasher uses, and the portable one, over whole 64-byte blocks (for tests).
void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
void sha256_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);

}  // namespace tevra::base
