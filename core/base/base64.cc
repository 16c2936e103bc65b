/*
 * Turns bytes into Base64 text and back for two alphabets that share one encoder and one decoder.
 * The public functions pick an alphabet string or its lookup table and hand the caller's padding
 * choice on. Decoding checks in a fixed order: stray bytes, length, padding, then the leftover
 * bits once the output is built; the first failure is what the caller gets. The tables are
 * computed at compile time from the same strings the encoder indexes, so the two directions cannot
 * drift apart.
 */
#include "core/base/base64.h"

#include <fmt/format.h>

#include <array>

namespace tevra::base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::uint8_t* p, std::size_t n, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters. That is exact with padding
  // and at most two too many without.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: "foo" is 0x666F6F, giving
    // 25, 38, 61, 47, which is "Zm9v".
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    // The missing bytes count as zero, so the second symbol ends in four zero bits: "f" gives 25
    // and 32, "Zg". The decoder insists on those zeros.
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  // Zero is the value of 'A', so bytes outside the alphabet need a negative mark.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

std::unexpected<Base64Error> fail(Base64Error::Kind kind, std::size_t offset = 0, std::uint8_t byte = 0) {
  return std::unexpected(Base64Error{kind, offset, byte});
}

std::expected<std::string, Base64Error> decode(std::string_view text, const Table& table, Base64Padding padding) {
  // Split off the padding first, so that "=" anywhere else is an invalid byte.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const std::size_t pads = text.size() - body;

  // A stray byte is the more useful report, so look for one before judging the length.
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) return fail(Base64Error::Kind::kInvalidByte, i, c);
  }

  const std::size_t rem = body % 4;
  // One symbol past a full group carries 6 bits, too few for a byte, so no padding could complete
  // it.
  if (rem == 1) return fail(Base64Error::Kind::kInvalidLength);
  if (pads > 0) {
    if (padding == Base64Padding::kForbidden) {
      return fail(Base64Error::Kind::kInvalidByte, body, '=');
    }
    // Two leftover symbols need "==", three need "=", and a full group needs none, so "Zm9v=" and
    // a bare "====" fail here.
    const std::size_t expected_pads = rem == 0 ? 0 : 4 - rem;
    if (pads != expected_pads) return fail(Base64Error::Kind::kInvalidPadding);
  } else if (padding == Base64Padding::kRequired && rem != 0) {
    return fail(Base64Error::Kind::kInvalidPadding);
  }

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::int8_t v = table[c];
    // Old bits are never cleared; they shift off the top of the unsigned value. At most 12 bits
    // are still pending at any time, so 32 are plenty.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // In "Zh", 'h' is 33, binary 100001; its low four bits are 0001, so the fault is reported at
    // offset 1, the last symbol.
    return fail(Base64Error::Kind::kNonZeroTrailingBits, body - 1);
  }
  return out;
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::kInvalidByte: return fmt::format("invalid byte 0x{:02x} at offset {}", byte, offset);
    case Kind::kInvalidLength: return "invalid length";
    case Kind::kInvalidPadding: return "invalid padding";
    case Kind::kNonZeroTrailingBits: return fmt::format("non-zero trailing bits at offset {}", offset);
  }
  return "invalid base64";
}

std::string base64_encode(std::string_view data, bool pad) {
  return encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), kStandard, pad);
}

std::string base64_encode(std::span<const std::uint8_t> data, bool pad) {
  return encode(data.data(), data.size(), kStandard, pad);
}

std::string base64url_encode(std::string_view data, bool pad) {
  return encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), kUrl, pad);
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text, Base64Padding padding) {
  return decode(text, kStandardTable, padding);
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text, Base64Padding padding) {
  return decode(text, kUrlTable, padding);
}

}  // namespace tevra::base
