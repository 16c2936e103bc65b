// SHA-256 digests for content addressing (image blobs, tool schemas, checkpoint files) and
// integrity checks. Streaming for large files, one-shot for short texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Declared here so that users of this header do not pull in the OpenSSL headers.
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tevra::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A moved-from hasher may only be assigned to or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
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
  EVP_MD_CTX* ctx_;
};

// Opens and sets up the digest library now rather than on the first digest. A start-up thread that goes on
// to load other libraries calls it first, so that a digest elsewhere meanwhile does not wait
// behind the whole of that load for the loader.
void sha256_open_library();

// The 64 lower-case hex digits of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace tevra::base
