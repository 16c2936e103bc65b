/*
 * Draws random bytes from the kernel, overwrites the version and variant bits, and renders the
 * bytes in order as hex, so the short form begins both longer ones.
 */
#include "core/base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/base/strings.h"

namespace tevra::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint8_t b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call leaves `done` unchanged, so the same remainder is requested again.
      if (errno == EINTR) continue;
      std::fputs("fatal: the kernel random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string Uuid::hyphenated() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, bytes[i]);
  }
  return out;
}

std::string Uuid::simple() const { return hex_lower(bytes); }

std::string Uuid::short_hex() const { return simple().substr(0, 8); }

Uuid uuid_v4() {
  Uuid u;
  fill_random(u.bytes);
  // The low four bits stay random: 0xAB becomes 0x4B.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // The low six bits stay random: 0xFF becomes 0xBF.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace tevra::base
