#include "core/base/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/base/shared_library.h"
#include "core/base/strings.h"

namespace tevra::base {
namespace {

// OpenSSL fails here only when memory runs out; nothing sensible can continue from that.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: sha256 %s failed\n", what);
  std::abort();
}

// libcrypto, opened by the first digest: most commands hash nothing, and mapping and relocating
// the library is a large part of a short run's start. It is a dependency of the TLS stack, so it
// is present wherever the program can talk to a model; without it the first digest stops the
// program with a message naming it.
struct Crypto {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
};

constexpr const char* kCryptoLibrary = "libcrypto.so.3";

Crypto open_crypto() {
  void* handle = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "fatal: cannot open %s for SHA-256: %s\n", kCryptoLibrary, last_dl_error().c_str());
    std::abort();
  }
  Crypto c;
  auto bind = [&](auto& slot, const char* symbol) {
    if (bind_symbol(handle, slot, symbol)) return;
    std::fprintf(stderr, "fatal: %s has no %s\n", kCryptoLibrary, symbol);
    std::abort();
  };
  bind(c.md_ctx_new, "EVP_MD_CTX_new");
  bind(c.md_ctx_free, "EVP_MD_CTX_free");
  bind(c.sha256, "EVP_sha256");
  bind(c.digest_init, "EVP_DigestInit_ex");
  bind(c.digest_update, "EVP_DigestUpdate");
  bind(c.digest_final, "EVP_DigestFinal_ex");
  return c;  // kept open until exit
}

const Crypto& crypto() {
  static const Crypto c = open_crypto();
  return c;
}

void start(EVP_MD_CTX* ctx) {
  if (crypto().digest_init(ctx, crypto().sha256(), nullptr) != 1) die("init");
}

}  // namespace

Sha256::Sha256() : ctx_(crypto().md_ctx_new()) {
  if (ctx_ == nullptr) die("context allocation");
  start(ctx_);
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) crypto().md_ctx_free(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) crypto().md_ctx_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (crypto().digest_update(ctx_, data.data(), data.size()) != 1) die("update");
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (crypto().digest_final(ctx_, out.data(), &len) != 1 || len != out.size()) die("final");
  start(ctx_);
  return out;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

void sha256_open_library() {
  // One digest, so that the library's own first-use set-up (its configuration file among it) is
  // done here too.
  (void)sha256_hex(std::string_view());
}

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
