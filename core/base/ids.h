// Random identifiers: version-4 UUIDs from the kernel's random source, in the forms the program
// writes (hyphenated, 32 hex digits, 8-hex prefix). Used for session, checkpoint, task and
// tool-call ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tevra::base {

// Fills `out` from getrandom(2). The kernel's source does not fail once the system has booted;
// if it ever does, the process ends rather than hand out predictable ids.
void fill_random(std::span<std::uint8_t> out);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hex, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
  std::string hyphenated() const;
  // The 32 lower-case hex digits without hyphens.
  std::string simple() const;
  // The first 8 hex digits.
  std::string short_hex() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A fresh random version-4 UUID (variant 10xx).
Uuid uuid_v4();

}  // namespace tevra::base
