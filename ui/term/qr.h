// A QR code (Model 2, error correction level L, smallest version) drawn as text with half-block
// characters: each line covers two module rows, light modules shown as blocks, no quiet zone.
// Used by the sign-in screen for the authorization URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tevra::term {

// ceil(w / 2) lines of w characters joined by "\n" (no final one), w = 17 + 4 * version; nullopt
// when no version can hold the data.
std::optional<std::string> qr_text(std::string_view data);

}  // namespace tevra::term
